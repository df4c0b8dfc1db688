#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace grellix::version::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(VersionTest, SemanticVersionPrecedence) {
  struct Case {
    std::string build, embedded, want;
  };
  for (const auto& c : std::vector<Case>{{"0.0.1", "0.0.9\n", "0.0.9"},
                                         {"1.2.3", "0.0.9\n", "1.2.3"},
                                         {" 1.2.3 ", "", "1.2.3"},
                                         {"", "0.0.7\n", "0.0.7"},
                                         {"", "", "0.0.1"},
                                         {"0.0.1", " \n", "0.0.1"}}) {
    EXPECT_EQ(EffectiveSemanticVersion(c.build, c.embedded), c.want) << c.build;
  }
}

TEST(VersionTest, ComputeWithoutCommit) {
  Inputs in;
  in.build_semantic_version = "0.0.1";
  in.embedded_version_text = "0.0.7\n";
  in.cwd = "/nonexistent-grellix-dir";
  in.git = [](const std::string&, const std::vector<std::string>&) { return std::string(); };
  Values v = Compute(in);
  EXPECT_EQ(v.semantic_version, "0.0.7");
  EXPECT_EQ(v.git_sha, "");
  EXPECT_EQ(v.version, "0.0.7");
  EXPECT_EQ(v.user_agent, "vmq-grellix/0.0.7");
}

TEST(VersionTest, CommitSources) {
  const std::string sha(40, 'a');
  Inputs in;
  in.embedded_version_text = "0.0.7\n";
  in.build_settings = {{"vcs", "git"}, {"vcs.revision", ""}, {"vcs.revision", "b" + sha.substr(1)}};
  EXPECT_EQ(Compute(in).git_sha, "b" + sha.substr(1));
  in.build_git_sha = sha;
  Values v = Compute(in);
  EXPECT_EQ(v.git_sha, sha);
  EXPECT_EQ(v.version, "0.0.7+" + sha);
  EXPECT_EQ(v.user_agent, "vmq-grellix/0.0.7+" + sha);
}

TEST(VersionTest, CandidateDirs) {
  EXPECT_THAT(GitCandidateDirs("/src/version/version.cpp", "bin/grellix", "/opt/g/grellix", "/w"),
              ElementsAre("/src/version", "/opt/g", "/w"));
  EXPECT_THAT(GitCandidateDirs("version.cpp", "/usr/bin/grellix", "", ""), ElementsAre("/usr/bin"));
}

class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/grellix-version-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/.git");
    fs::create_directories(root_ + "/src/deep");
  }
  void TearDown() override { fs::remove_all(root_); }
  void WriteModule(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }

  std::string root_;
};

TEST_F(CheckoutTest, WalksParentsAndChecksTheModuleFile) {
  EXPECT_EQ(FindGitRootByWalkingParents(root_ + "/src/deep/"), root_);
  EXPECT_EQ(FindGitRootByWalkingParents(""), "");

  std::vector<std::string> calls;
  GitRunner git = [&](const std::string& dir, const std::vector<std::string>& args) {
    calls.push_back(dir + " " + args.back());
    // git itself cannot tell the root here, so the walk decides.
    return args.back() == "HEAD" ? std::string(" cafe\n") : std::string();
  };
  std::vector<std::string> dirs = {root_ + "/src/deep", root_ + "/src", ""};
  EXPECT_EQ(DetectGitSHAFromCandidateDirs(dirs, git), "");  // no module file yet
  WriteModule("api/grellix/grellix.module", "// marker\n  module grellix  \n");
  calls.clear();
  EXPECT_EQ(DetectGitSHAFromCandidateDirs(dirs, git), "cafe");
  EXPECT_THAT(calls, ElementsAre(root_ + "/src/deep --show-toplevel", root_ + " HEAD"));
  // Another module does not qualify.
  WriteModule("api/grellix/grellix.module", "module grellix/other\n");
  EXPECT_FALSE(IsGrellixGitRoot(root_));
  WriteModule("grellix.module", "module grellix\n");
  EXPECT_TRUE(IsGrellixGitRoot(root_));
}

TEST(VersionTest, RealGitFailureIsEmpty) {
  EXPECT_EQ(RunGitCommandWithExec("/nonexistent-grellix-dir", {"rev-parse", "HEAD"}), "");
}

TEST(VersionTest, ProcessValuesAreConsistent) {
  InitVersion("/usr/bin/grellix");
  EXPECT_FALSE(SemanticVersion().empty());
  EXPECT_EQ(Version(), BuildVersion(SemanticVersion(), GitSHA()));
  EXPECT_EQ(UserAgent(), "vmq-grellix/" + Version());
}

}  // namespace
}  // namespace grellix::version::internal
