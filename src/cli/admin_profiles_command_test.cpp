// `admin-profiles` with the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/subprocess.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

class AdminProfilesCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/grellix-adminprofiles-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/state";
  }
  void TearDown() override { fs::remove_all(dir_); }
  base::SpawnOptions options(const std::vector<std::string>& args) {
    base::SpawnOptions o(base::ChildEnv::Entries(
        {"GRELLIX_STATE_DIR=" + root_, "HOME=" + dir_, "PATH=/usr/bin:/bin"}));
    o.argv = {GRELLIX_TEST_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return o;
  }
  Outcome run(const std::vector<std::string>& args) {
    auto r = base::RunProcess(base::Context::Background(), options(args));
    if (!r) return {};
    return {r->status.exit_code, r->stdout_text, r->stderr_text};
  }
  std::string dir_, root_;
};

TEST_F(AdminProfilesCommandTest, SetListActivateDelete) {
  Outcome empty = run({"admin-profiles", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No admin profiles found in " + root_ + "/admin_profiles.yaml\n");
  Outcome empty_json = run({"admin-profiles", "list", "--json"});
  EXPECT_EQ(empty_json.code, 0);
  auto doc = nlohmann::json::parse(empty_json.out);
  EXPECT_EQ(doc["profiles"], nlohmann::json::array());
  EXPECT_EQ(empty_json.out.substr(0, 24), "{\n  \"active_profile\": \"\"");
  EXPECT_FALSE(fs::exists(root_));

  Outcome set = run({"admin-profiles", "set", "Prod"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Saved admin profile prod (https://api.velmar.com)\n");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/admin_profiles.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(run({"admin-profiles", "set", "other", "--activate=false", "--control-plane-base-url",
                 "https://b.example"})
                .code,
            0);
  EXPECT_EQ(run({"admin-profiles", "list"}).out,
            "other\thttps://b.example\nprod\thttps://api.velmar.com\t(active)\n");

  Outcome literal = run({"admin-profiles", "set", "x", "--admin-key", "sk-literal-123"});
  EXPECT_EQ(literal.code, 1);
  EXPECT_EQ(literal.out, "");
  EXPECT_EQ(literal.err, "admin profile x admin_key must be an env:NAME or file:/path reference\n");

  Outcome activated = run({"admin-profiles", "activate", "Other"});
  EXPECT_EQ(activated.out, "Activated admin profile other\n");
  // issue 67: the mark is not what runtimes commands select; the note says what is.
  EXPECT_EQ(activated.err,
            "note: runtimes commands choose their admin profile by --admin-profile, the alias's "
            "recorded profile or LUMBRA_ADMIN_PROFILE, else \"default\", not by the active mark: "
            "use --admin-profile other or export LUMBRA_ADMIN_PROFILE=other\n");
  EXPECT_NE(set.err.find("use --admin-profile prod or export LUMBRA_ADMIN_PROFILE=prod\n"),
            std::string::npos)
      << set.err;
  EXPECT_EQ(run({"admin-profiles", "--json", "activate", "other"}).err, "");
  Outcome ghost = run({"admin-profiles", "--json", "activate", "ghost"});
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.out, "");
  EXPECT_EQ(ghost.err, "admin profile ghost is not known\n");
  EXPECT_EQ(run({"admin-profiles", "set"}).code, 1);

  Outcome del = run({"admin-profiles", "delete", "Other"});
  EXPECT_EQ(del.out, "Deleted admin profile Other\n");
  auto list = nlohmann::json::parse(run({"admin-profiles", "list", "--json"}).out);
  EXPECT_EQ(list["active_profile"], "prod");
  EXPECT_EQ(list["profiles"][0]["active"], true);
  // The mark on "default" is what runtimes commands fall back to: nothing to say.
  EXPECT_EQ(run({"admin-profiles", "set", "default"}).err, "");
}

// issue 41: a base URL's user information is never shown by set or list, in text or JSON;
// the file keeps the URL as written, so the profile still works.
TEST_F(AdminProfilesCommandTest, StoredURLPasswordsAreNotShown) {
  const std::string urls[] = {
      "http://u:pw5ecret@127.0.0.1:9",     "https://u:pw5ecret@tunnels.example/base",
      "HTTP://u:pw5ecret@tunnels.example", "http://u%40corp:p%3Apw5ecret@127.0.0.1:9/x",
      "http://:pw5ecret@127.0.0.1:9",      "http://pw5ecret@127.0.0.1:9",
      "https://u:pw5ecret@[::1]:8443",
  };
  int n = 0;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    std::string name = "ap" + std::to_string(n++);
    std::vector<Outcome> shown;
    for (bool json : {false, true}) {
      std::vector<std::string> set = {
          "admin-profiles", "set", name, "--admin-key", "env:K", "--control-plane-base-url", url};
      std::vector<std::string> list = {"admin-profiles", "list"};
      if (json) {
        set.push_back("--json");
        list.push_back("--json");
      }
      shown.push_back(run(set));
      shown.push_back(run(list));
    }
    for (const auto& o : shown) {
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_EQ(o.out.find("pw5ecret"), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find("pw5ecret"), std::string::npos) << o.err;
      EXPECT_NE(o.out.find("[REDACTED]"), std::string::npos) << o.out;
    }
    auto stored = base::ReadFile(root_ + "/admin_profiles.yaml");
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(url), std::string::npos) << *stored;
  }
}

// issue 48: user information with a raw "@" (an e-mail as the user, "@" in the password) runs to
// the last "@" before the host: set, list and activate show no part of the password, in text
// or JSON, whether or not the URL is one the manager takes.
TEST_F(AdminProfilesCommandTest, UserInfoWithARawAtShowsNoPassword) {
  const std::string forms[] = {"me@corp.example:pw-SECRET20", "u:p@ss-SECRET03", "a@b:SECRET18@c"};
  const std::pair<std::string, std::string> places[] = {{"http", "127.0.0.1:9"},
                                                        {"HTTP", "[::1]:9"}};
  int n = 0;
  for (const auto& info : forms) {
    for (const auto& [scheme, host] : places) {
      const std::string url = scheme + "://" + info + "@" + host;
      SCOPED_TRACE(url);
      const std::string name = "raw" + std::to_string(n);
      // set and activate in text and JSON in turn; list in both.
      const std::string set_format = n % 2 ? "--json" : "--json=false";
      const std::string activate_format = n % 2 ? "--json=false" : "--json";
      ++n;
      const std::vector<std::vector<std::string>> commands = {
          {"admin-profiles", "set", name, "--admin-key", "env:K", "--control-plane-base-url", url,
           set_format},
          {"admin-profiles", "list"},
          {"admin-profiles", "list", "--json"},
          {"admin-profiles", "activate", name, activate_format},
      };
      for (const auto& args : commands) {
        Outcome o = run(args);
        for (const std::string& shown : {o.out, o.err}) {
          for (std::string_view secret : {"SECRET", "ss-", "b:"}) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << args[1] << ": " << shown;
          }
        }
      }
    }
  }
}

TEST_F(AdminProfilesCommandTest, LegacyFileIsRead) {
  fs::create_directories(root_);
  ASSERT_TRUE(base::WriteFile(
      root_ + "/admin_profiles.yaml",
      R"({"default": {"control_plane_base_url": "https://a", "admin_key": "env:K"}})", 0600));
  EXPECT_EQ(run({"admin-profiles", "list"}).out, "\thttps://a\n");  // the stored name is empty
}

TEST_F(AdminProfilesCommandTest, ConcurrentSetsAllLand) {
  fs::create_directories(root_);
  std::vector<std::unique_ptr<base::Process>> procs;
  for (int i = 0; i < 20; ++i) {
    auto o = options({"admin-profiles", "set", "p" + std::to_string(i)});
    o.stdout_mode = o.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p);
    procs.push_back(std::move(*p));
  }
  for (auto& p : procs) {
    auto st = p->Wait(base::Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 0);
  }
  auto list = nlohmann::json::parse(run({"admin-profiles", "list", "--json"}).out);
  EXPECT_EQ(list["profiles"].size(), 20u);
}

}  // namespace
}  // namespace grellix::cli
