#include "quarnplugin/quarnplugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file.h"

namespace grellix::quarnplugin {
namespace {

namespace fs = std::filesystem;

EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> m) {
  return [m = std::move(m)](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

class QuarnPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/grellix-quarnplugin-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    empty_path_ = dir_ + "/emptybin";
    fs::create_directories(empty_path_);
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }
  std::string PluginDir() const { return home_ + "/plugins/cache/debug/lumbra/local"; }
  void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFile(path, data, mode));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  mode_t old_umask_ = 0;
  std::string dir_;
  std::string home_;
  std::string empty_path_;
};

TEST(ResolveQuarnHome, Order) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"QUARN_HOME", " /q/home/ "}, {"HOME", "/home/u"}}, "/q/home"},
      {{{"QUARN_HOME", "  "}, {"HOME", "/home/u"}}, "/home/u/.quarn"},
      {{{"HOME", "/home/u/"}}, "/home/u/.quarn"},
      {{{"QUARN_HOME", "rel/../q"}}, "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveQuarnHome(MapEnv(c.env)), c.want);
}

TEST(PluginTargetDir, UsesManifestName) {
  EXPECT_EQ(PluginTargetDir("/h"), "/h/plugins/cache/debug/lumbra/local");
}

TEST_F(QuarnPluginTest, DetectTable) {
  std::string stub_dir = dir_ + "/stubbin";
  WriteFile(stub_dir + "/quarn", "#!/bin/sh\nexit 0\n", 0755);
  std::string exe = dir_ + "/bin/grellix";
  WriteFile(exe, "#!/bin/sh\n", 0755);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string path_env;
    bool quarn_installed;
    bool plugin_installed;
    std::string hint;
  };
  const std::string header = "[plugins.\"lumbra@debug\"]\nenabled = true\n";
  const Case cases[] = {
      {"nothing", [] {}, empty_path_, false, false, ""},
      {"quarn on PATH only", [] {}, stub_dir, true, false, ""},
      {"home directory", [&] { fs::create_directories(home_); }, empty_path_, true, false, ""},
      {"config only", [&] { WriteFile(home_ + "/config.toml", header); }, empty_path_, true, false,
       ""},
      {"manifest without section",
       [&] {
         WriteFile(home_ + "/config.toml", "[features]\n");
         WriteFile(PluginDir() + "/.quarn-plugin/plugin.json", "{}");
       },
       empty_path_, true, false, ""},
      {"installed with hint",
       [&] {
         WriteFile(home_ + "/config.toml", "a = 1\n\n" + header);
         WriteFile(PluginDir() + "/.quarn-plugin/plugin.json", "{}");
         WriteFile(PluginDir() + "/.grellix-bin", "  " + exe + "\n");
       },
       empty_path_, true, true, exe},
      {"indented header is not installed for detection",
       [&] {
         WriteFile(home_ + "/config.toml", " [plugins.'lumbra@debug']\n");
         WriteFile(PluginDir() + "/.quarn-plugin/plugin.json", "{}");
       },
       empty_path_, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    c.prepare();
    Detection d = Detect(MapEnv({{"QUARN_HOME", home_}, {"PATH", c.path_env}}));
    EXPECT_EQ(d.quarn_home, home_);
    EXPECT_EQ(d.config_path, home_ + "/config.toml");
    EXPECT_EQ(d.plugin_dir, PluginDir());
    EXPECT_EQ(d.plugin_name, "lumbra");
    EXPECT_EQ(d.quarn_installed, c.quarn_installed);
    EXPECT_EQ(d.plugin_installed, c.plugin_installed);
    EXPECT_EQ(d.binary_hint, c.hint);
    EXPECT_EQ(d.install_hint, "grellix quarn plugin install");
  }
}

TEST_F(QuarnPluginTest, NormalizeBinaryPath) {
  std::string real = dir_ + "/real/grellix";
  WriteFile(real, "x", 0755);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);

  EXPECT_EQ(NormalizeBinaryPath("").value(), "");
  EXPECT_EQ(NormalizeBinaryPath("  ").value(), "");
  EXPECT_EQ(NormalizeBinaryPath(" " + link + "\n").value(), real);
  EXPECT_EQ(NormalizeBinaryPath(dir_ + "/real/../real/grellix").value(), real);
  EXPECT_EQ(NormalizeBinaryPath(dir_ + "/missing/./x/").value(), dir_ + "/missing/x");
  EXPECT_EQ(NormalizeBinaryPath("no-such-file-here").value(),
            std::string(cwd) + "/no-such-file-here");
}

TEST_F(QuarnPluginTest, ReadInstalledBinaryHint) {
  EXPECT_EQ(ReadInstalledBinaryHint("  "), "");
  EXPECT_EQ(ReadInstalledBinaryHint(home_), "");  // missing
  WriteFile(PluginDir() + "/.grellix-bin", "\n" + dir_ + "/gone/../grellix \n");
  EXPECT_EQ(ReadInstalledBinaryHint(home_), dir_ + "/grellix");
}

}  // namespace
}  // namespace grellix::quarnplugin
