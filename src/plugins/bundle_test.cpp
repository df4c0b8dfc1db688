#include "plugins/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"

namespace grellix::plugins {
namespace {

constexpr std::string_view kBadChars =
    "lumbra manifest name must use letters, numbers, '.', '_' or '-' and must not contain path "
    "separators";

TEST(PluginSegment, Table) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"lumbra", ""},
      {"a", ""},
      {"A.b_c-9", ""},
      {std::string(128, 'x'), ""},
      {std::string(129, 'x'), std::string(kBadChars)},
      {"..", std::string(kBadChars)},
      {".", std::string(kBadChars)},
      {" lumbra", std::string(kBadChars)},
      {"lumbra\n", std::string(kBadChars)},
      {"a/b", std::string(kBadChars)},
      {"a\\b", std::string(kBadChars)},
      {".hidden", std::string(kBadChars)},
      {"-x", std::string(kBadChars)},
      {"lumbra@debug", std::string(kBadChars)},
      {"", "lumbra manifest name must be a non-empty string"},
      {" \t ", "lumbra manifest name must be a non-empty string"},
  };
  for (const auto& c : cases) {
    auto st = validatePluginSegment(c.value, "lumbra manifest name");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().what(), c.error) << c.value;
    }
  }
}

TEST(PluginManifest, EmbeddedNameIsLumbra) {
  auto name = LumbraManifest();
  ASSERT_TRUE(name) << name.error().what();
  EXPECT_EQ(*name, "lumbra");
}

TEST(PluginManifest, ParseAndNameFailures) {
  EXPECT_EQ(internal::manifestName(R"({"name":"x1","version":"2"})").value(), "x1");
  auto bad = internal::manifestName("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind("parse lumbra manifest: ", 0), 0u) << bad.error().what();
  auto wrong_kind = internal::manifestName(R"({"name":7})");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().what().rfind("parse lumbra manifest: ", 0), 0u);
  EXPECT_EQ(internal::manifestName(R"({"version":"1"})").error().what(),
            "lumbra manifest name must be a non-empty string");
  EXPECT_EQ(internal::manifestName(R"({"name":"../x"})").error().what(), kBadChars);
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/grellix-bundle-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }
  mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  mode_t old_umask_ = 0;
  std::string dir_;
};

TEST_F(ExportTest, WritesFifteenFilesWithModes) {
  ASSERT_EQ(LumbraExportFiles().size(), 15u);
  std::string out = dir_ + "/out";
  ASSERT_TRUE(base::WriteFile(dir_ + "/keep.txt", "mine", 0600));
  ASSERT_TRUE(LumbraExportToDir(out)) << "export";
  int scripts = 0;
  for (auto path : LumbraExportFiles()) {
    std::string dest = out + "/" + std::string(path.substr(7));
    auto want = LumbraFS().ReadFile(path);
    ASSERT_TRUE(want) << path;
    EXPECT_EQ(base::ReadFile(dest).value(), *want) << path;
    EXPECT_EQ(Mode(dest), IsLumbraScript(path) ? 0755u : 0644u) << path;
    scripts += IsLumbraScript(path) ? 1 : 0;
  }
  EXPECT_EQ(scripts, 6);
  EXPECT_EQ(Mode(out + "/.quarn-plugin"), 0755u);
  EXPECT_EQ(Mode(out + "/skills/lumbra/references"), 0755u);
  EXPECT_FALSE(base::FileExists(out + "/.grellix-bin"));
  EXPECT_EQ(base::ReadFile(dir_ + "/keep.txt").value(), "mine");
}

TEST_F(ExportTest, ExistingFileKeepsModeAndOthersStay) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/scripts", 0755));
  ASSERT_TRUE(base::WriteFile(dir_ + "/README.md", "old text that is longer than nothing", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/scripts/lumbra", "old", 0700));
  ASSERT_TRUE(base::WriteFile(dir_ + "/notes.txt", "mine", 0644));
  ASSERT_TRUE(LumbraExportToDir(dir_));
  EXPECT_EQ(Mode(dir_ + "/README.md"), 0600u);
  EXPECT_EQ(Mode(dir_ + "/scripts/lumbra"), 0700u);
  EXPECT_EQ(base::ReadFile(dir_ + "/README.md").value(),
            LumbraFS().ReadFile("lumbra/README.md").value());
  EXPECT_EQ(base::ReadFile(dir_ + "/notes.txt").value(), "mine");
}

TEST_F(ExportTest, FailuresNameTheFile) {
  auto empty = LumbraExportToDir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "export directory is required");

  // A link planted at a file's place is not followed.
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious", 0644));
  std::string out = dir_ + "/shared";
  ASSERT_TRUE(base::MkdirAll(out, 0755));
  ASSERT_EQ(symlink(victim.c_str(), (out + "/AGENTS.md").c_str()), 0);
  auto st = LumbraExportToDir(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "write embedded plugin file " + out + "/AGENTS.md: open " + out +
                                   "/AGENTS.md: too many levels of symbolic links");
  EXPECT_EQ(base::ReadFile(victim).value(), "precious");
  // Files before the failing one were written and stay.
  EXPECT_TRUE(base::FileExists(out + "/README.md"));

  // A file where a directory belongs.
  std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(base::MkdirAll(blocked, 0755));
  ASSERT_TRUE(base::WriteFile(blocked + "/scripts", "x", 0644));
  auto dir_err = LumbraExportToDir(blocked);
  ASSERT_FALSE(dir_err);
  EXPECT_EQ(
      dir_err.error().what().rfind(
          "create embedded plugin directory for " + blocked + "/scripts/install_plugin.py: ", 0),
      0u)
      << dir_err.error().what();

  // A bundle without one of its files.
  static const base::EmbeddedFile partial_files[] = {{"lumbra/.quarn-plugin/plugin.json", "{}"}};
  base::EmbeddedFS partial(partial_files);
  auto missing = internal::exportToDir(partial, dir_ + "/partial");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().what(),
      "read embedded plugin file lumbra/README.md: open lumbra/README.md: file does not exist");
}

// No PowerShell here: the Windows scripts are checked for what they must say.
TEST(BundleScripts, WindowsScriptsMapTheSameCommands) {
  auto ps1 = LumbraFS().ReadFile("lumbra/scripts/lumbra.ps1").value();
  for (auto word : {"'admin-profiles'", "'create'", "'connect'", "'list'", "'status'", "'stop'",
                    "'disconnect'", "'rm'", "'remove'", "'runtimes'", "--json", "--grellix-bin",
                    "GRELLIX_BIN", ".grellix-bin", "exit 2",
                    "unsupported lumbra command; use create, connect, list, status, stop, "
                    "disconnect, rm, or admin-profiles"}) {
    EXPECT_THAT(std::string(ps1), ::testing::HasSubstr(word)) << word;
  }
  auto install = LumbraFS().ReadFile("lumbra/scripts/Install-Plugin.ps1").value();
  for (auto word :
       {"--grellix-bin", "--quarn-home", "'quarn', 'plugin', 'install'", "exit 2", "GRELLIX_BIN"}) {
    EXPECT_THAT(std::string(install), ::testing::HasSubstr(word)) << word;
  }
  auto cmd = LumbraFS().ReadFile("lumbra/scripts/lumbra.cmd").value();
  EXPECT_THAT(std::string(cmd),
              ::testing::HasSubstr(
                  "powershell -NoProfile -ExecutionPolicy Bypass -File \"%~dp0lumbra.ps1\" %*"));
  EXPECT_THAT(std::string(cmd), ::testing::HasSubstr("exit /b %ERRORLEVEL%"));
}

// The program reads no such variables: the bundle names them only inside env: references.
TEST(BundleFiles, ExampleKeyNamesOnlyAsReferences) {
  for (auto path : LumbraExportFiles()) {
    std::string text(LumbraFS().ReadFile(path).value());
    for (std::string name : {"LUMBRA_ADMIN_KEY", "LUMBRA_RUNTIME_API_KEY"}) {
      for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
        EXPECT_TRUE(pos >= 4 && text.compare(pos - 4, 4, "env:") == 0)
            << path << ": " << text.substr(pos >= 20 ? pos - 20 : 0, 40);
      }
    }
  }
}

TEST(BundleFiles, SkillFrontMatterAndManifest) {
  auto skill = std::string(LumbraFS().ReadFile("lumbra/skills/lumbra/SKILL.md").value());
  EXPECT_EQ(skill.rfind("---\nname: lumbra\ndescription: ", 0), 0u);
  auto manifest = std::string(LumbraFS().ReadFile("lumbra/.quarn-plugin/plugin.json").value());
  for (auto word :
       {"\"version\": \"0.1.0\"", "\"skills\": \"./skills/\"", "\"displayName\": \"Lumbra\"",
        "\"category\": \"Developer Tools\"", "[\"Interactive\", \"Read\", \"Write\", \"Shell\"]"}) {
    EXPECT_THAT(manifest, ::testing::HasSubstr(word)) << word;
  }
}

}  // namespace
}  // namespace grellix::plugins
