/*
 * Runs install, uninstall, export, detection and path handling against real files under a
 * throwaway directory in /tmp. Tests shape a home, call the public functions and compare what they
 * return with the tree and config.toml left on disk. Detection gets its environment as a map,
 * which keeps the machine's own QUARN_HOME and PATH out of it. Failures are provoked by swapping
 * the embedded bundle, holding the install lock or putting a directory where a file belongs, and
 * the checks that follow look at what must still be in place.
 */
#include "quarnplugin/quarnplugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/subprocess.h"
#include "plugins/bundle.h"

namespace grellix::quarnplugin {
namespace {

namespace fs = std::filesystem;

// The map is moved into the lambda, so the lookup owns its data and can outlive the argument.
// std::less<> lets find take the string_view without building a std::string. A missing key gives
// nullopt, meaning unset, while a key mapped to blanks is set, as the second ResolveQuarnHome case
// needs.
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> m) {
  return [m = std::move(m)](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Each test gets its own directory, so none sees another's install. home_ is just a path until a
// test creates it, which lets Install and Detect be tried on a home that does not exist.
class QuarnPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinned so that the modes of files made during a test do not depend on the shell that started
    // it.
    old_umask_ = umask(022);
    // mkdtemp rewrites the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/grellix-quarnplugin-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    empty_path_ = dir_ + "/emptybin";
    // PATH points here when a case must find no quarn program, even on a machine that has one.
    fs::create_directories(empty_path_);
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }
  // Spelled out by hand and not taken from PluginTargetDir, so a changed layout fails the tests
  // instead of moving both sides at once.
  std::string PluginDir() const { return home_ + "/plugins/cache/debug/lumbra/local"; }
  // The explicit chmod makes the mode exact whatever the umask or an existing file's mode. ASSERT
  // macros return from this helper alone: a failed write marks the test as failed, but the caller
  // runs on.
  void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFile(path, data, mode));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Every file of the bundle under the plugin directory, as an install leaves them.
  void WriteBundleFiles() {
    for (std::string_view path : plugins::LumbraExportFiles()) {
      // Export paths begin with the bundle's own directory, which is cut off at the first slash:
      // lumbra/README.md becomes README.md directly under the plugin directory.
      WriteFile(PluginDir() + "/" + std::string(path.substr(path.find('/') + 1)), "x");
    }
  }
  // The names beside the plugin directory other than itself and the install lock.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    fs::path parent = fs::path(PluginDir()).parent_path();
    // directory_iterator would throw on a missing directory, and an install that made no parent
    // has left nothing to list.
    if (!fs::exists(parent)) return names;
    for (const auto& e : fs::directory_iterator(parent)) {
      std::string n = e.path().filename();
      if (n != "local" && n != ".install.lock") names.push_back(n);
    }
    return names;
  }

  mode_t old_umask_ = 0;
  std::string dir_;
  std::string home_;
  std::string empty_path_;
};

// Blanks around QUARN_HOME are trimmed and the trailing slash goes; a value of blanks alone falls
// through to HOME. rel/../q collapses to q and stays relative, so cleaning does not make a path
// absolute.
TEST(ResolveQuarnHome, Order) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"QUARN_HOME", " /q/home/ "}, {"HOME", "/h/u"}}, "/q/home"},
      {{{"QUARN_HOME", "  "}, {"HOME", "/h/u"}}, "/h/u/.quarn"},
      {{{"HOME", "/h/u/"}}, "/h/u/.quarn"},
      {{{"QUARN_HOME", "rel/../q"}}, "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveQuarnHome(MapEnv(c.env)), c.want);
}

// The manifest's name is the directory between the marketplace and the version segment. The
// fallback has the same spelling, lumbra; BadManifestNameFailsEveryOperation covers that route.
TEST(PluginTargetDir, UsesManifestName) {
  EXPECT_EQ(PluginTargetDir("/h"), "/h/plugins/cache/debug/lumbra/local");
}

// A quarn program on PATH or an existing home directory is enough for quarn_installed.
// plugin_installed asks for more: the section in config.toml and the bundle's files in place.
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
         WriteBundleFiles();
         // The blanks and the newline are there to be trimmed: binary_hint must come back as the
         // bare path.
         WriteFile(PluginDir() + "/.grellix-bin", "  " + exe + "\n");
       },
       empty_path_, true, true, exe},
      // issue 48: a tree that lost a file of the bundle is no installed plugin.
      {"a file of the bundle missing",
       [&] {
         WriteFile(home_ + "/config.toml", header);
         WriteBundleFiles();
         fs::remove(PluginDir() + "/scripts/lumbra");
       },
       empty_path_, true, false, ""},
      {"a directory in place of a file of the bundle",
       [&] {
         WriteFile(home_ + "/config.toml", header);
         WriteBundleFiles();
         // Same path, wrong kind: a check for mere existence would pass here and report a plugin
         // whose README.md cannot be read.
         fs::remove(PluginDir() + "/README.md");
         fs::create_directories(PluginDir() + "/README.md");
       },
       empty_path_, true, false, ""},
      {"indented header is not installed for detection",
       [&] {
         WriteFile(home_ + "/config.toml", " [plugins.'lumbra@debug']\n");
         WriteFile(PluginDir() + "/.quarn-plugin/plugin.json", "{}");
       },
       empty_path_, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home_, so it is emptied first; otherwise the config.toml or tree of the
    // case before would decide this one.
    fs::remove_all(home_);
    c.prepare();
    // PATH is in the map for every case, so the fallback to the process environment is not taken.
    Detection d = Detect(MapEnv({{"QUARN_HOME", home_}, {"PATH", c.path_env}}));
    // The paths are computed and not discovered, so these checks hold even in the cases where the
    // home does not exist.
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

// Resolved results are compared with paths under dir_ as written, so /tmp must not itself be a
// symbolic link. A missing target is cleaned by text alone: /missing/./x/ loses its dot and its
// trailing slash.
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

// A blank home and a missing file both give empty. The path in the hint need not exist:
// gone/../grellix is folded to grellix although neither name is on disk.
TEST_F(QuarnPluginTest, ReadInstalledBinaryHint) {
  EXPECT_EQ(ReadInstalledBinaryHint("  "), "");
  EXPECT_EQ(ReadInstalledBinaryHint(home_), "");  // missing
  WriteFile(PluginDir() + "/.grellix-bin", "\n" + dir_ + "/gone/../grellix \n");
  EXPECT_EQ(ReadInstalledBinaryHint(home_), dir_ + "/grellix");
}

// Returns the regular files at any depth and, through the pointer, how many of them the owner may
// execute. The pointer must not be null and is reset first. Directories are skipped, as their
// execute bit means search and would inflate the second count.
int CountFiles(const std::string& dir, int* executable) {
  int n = 0;
  *executable = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++n;
    if ((e.status().permissions() & fs::perms::owner_exec) != fs::perms::none) ++*executable;
  }
  return n;
}

// The install is given a symbolic link and the hint must name its target, so the hint still holds
// after the link is moved or deleted.
TEST_F(QuarnPluginTest, InstallIntoEmptyHome) {
  std::string exe = dir_ + "/bin/grellix";
  WriteFile(exe, "#!/bin/sh\n", 0755);
  std::string link = dir_ + "/grellix-link";
  ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);

  auto det = Install(home_, link);
  ASSERT_TRUE(det) << det.error().what();
  EXPECT_EQ(det->quarn_home, home_);
  EXPECT_EQ(det->plugin_dir, PluginDir());
  // The home that the install made is enough for this; no quarn program has to be set up.
  EXPECT_TRUE(det->quarn_installed);
  EXPECT_TRUE(det->plugin_installed);
  EXPECT_EQ(det->binary_hint, exe);
  int executable = 0;
  EXPECT_EQ(CountFiles(PluginDir(), &executable), 16);  // 15 and the hint
  // Files written without their modes would still pass the count above but not this one. A change
  // to the bundle's files or their modes has to be followed in both numbers.
  EXPECT_EQ(executable, 6);
  EXPECT_EQ(base::ReadFile(PluginDir() + "/.grellix-bin").value(), exe + "\n");
  EXPECT_EQ(base::ReadFile(home_ + "/config.toml").value(),
            "[plugins.\"lumbra@debug\"]\nenabled = true\n");

  // Again: the directory is replaced, stray files go, config.toml is unchanged.
  WriteFile(PluginDir() + "/stray", "x");
  ASSERT_TRUE(Install(home_, exe));
  EXPECT_FALSE(base::FileExists(PluginDir() + "/stray"));
  // Comparing the whole text shows that enabling twice adds neither a second section nor a blank
  // line.
  EXPECT_EQ(base::ReadFile(home_ + "/config.toml").value(),
            "[plugins.\"lumbra@debug\"]\nenabled = true\n");
}

TEST_F(QuarnPluginTest, InstallWithoutExecutableWritesNoHint) {
  ASSERT_TRUE(Install(home_, ""));
  EXPECT_FALSE(base::FileExists(PluginDir() + "/.grellix-bin"));
}

// A path is refused for three reasons: no execute bit, a directory, or nothing there. Each error
// names the path, and the last also carries the text of the failed stat.
TEST_F(QuarnPluginTest, BadHintFailsBeforeConfig) {
  std::string plain = dir_ + "/plain";
  WriteFile(plain, "x", 0644);
  std::string sub = dir_ + "/subdir";
  fs::create_directories(sub);
  struct Case {
    std::string exe;
    std::string error;
  };
  const Case cases[] = {
      {plain, "grellix binary is not executable: " + plain},
      {sub, "grellix binary path is a directory: " + sub},
      {dir_ + "/missing", "stat grellix binary " + dir_ + "/missing: stat " + dir_ +
                              "/missing: no such file or directory"},
  };
  WriteFile(home_ + "/config.toml", "[a]\n", 0600);
  for (const auto& c : cases) {
    auto det = Install(home_, c.exe);
    ASSERT_FALSE(det);
    EXPECT_EQ(det.error().what(), c.error);
    // issue 48: the tree was built beside its place and never moved in; config.toml was not
    // touched.
    EXPECT_FALSE(fs::exists(PluginDir()));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(base::ReadFile(home_ + "/config.toml").value(), "[a]\n");
  }
}

// issue 48: an install that fails midway leaves the plugin that was there whole (or none), and
// config.toml as it was.
TEST_F(QuarnPluginTest, AnInstallThatFailsMidwayLeavesTheOldPluginWhole) {
  // A bundle that holds its manifest and one more file: the export stops at the third.
  static const base::EmbeddedFile partial_files[] = {
      {"lumbra/.quarn-plugin/plugin.json", R"({"name": "lumbra"})"},
      {"lumbra/README.md", "partial\n"}};
  // The manifest has to be among the files: without a usable name the install would stop before it
  // built anything, and no half-written tree would be put to the test.
  base::EmbeddedFS partial(partial_files);
  // The right outcome differs: with nothing there before, no plugin directory may appear; over an
  // install, the old files must still be complete.
  for (bool installed_before : {false, true}) {
    SCOPED_TRACE(installed_before ? "over an install" : "into nothing");
    fs::remove_all(home_);
    WriteFile(home_ + "/config.toml", "[a]\n");
    if (installed_before) {
      ASSERT_TRUE(Install(home_, ""));
    }
    // Read after the first install, so the section that install wrote is part of what must not
    // change.
    std::string config = base::ReadFile(home_ + "/config.toml").value();
    {
      // The inner block ends the swap before the checks below, which need the full bundle again
      // for Detect and for the comparison of the files.
      plugins::internal::ScopedLumbraFSForTest scoped(partial);
      auto det = Install(home_, "");
      ASSERT_FALSE(det);
      // rfind from position 0 can match at the start only, which makes this a prefix test; the
      // reason after the file name is left open.
      EXPECT_EQ(det.error().what().rfind("read embedded plugin file lumbra/AGENTS.md", 0), 0u)
          << det.error().what();
    }
    EXPECT_EQ(base::ReadFile(home_ + "/config.toml").value(), config);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    Detection d = Detect(MapEnv({{"QUARN_HOME", home_}, {"PATH", empty_path_}}));
    EXPECT_EQ(d.plugin_installed, installed_before);
    if (!installed_before) {
      EXPECT_FALSE(fs::exists(PluginDir()));
      continue;
    }
    // Compared byte for byte with the bundle, so an old README.md overwritten with the partial
    // text would show.
    for (std::string_view path : plugins::LumbraExportFiles()) {
      std::string rel(path.substr(path.find('/') + 1));
      EXPECT_EQ(base::ReadFile(PluginDir() + "/" + rel).value(),
                std::string(plugins::LumbraFS().ReadFile(path).value()))
          << rel;
    }
  }
}

// issue 48: one install or uninstall at a time; a lock held past the wait is named.
TEST_F(QuarnPluginTest, TheInstallLockIsWaitedForWithinABound) {
  // This install also creates the lock file, which the open below needs because it passes no
  // O_CREAT.
  ASSERT_TRUE(Install(home_, ""));
  std::string lock = fs::path(PluginDir()).parent_path().string() + "/.install.lock";
  base::UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // flock belongs to the open file description, so this descriptor competes with the one an
  // install opens although both are in one process. An fcntl record lock is owned by the process
  // and would not block here.
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
  // Cuts the wait of up to 30 s for the rest of the test; the 300 comes back in the expected
  // message.
  internal::ScopedInstallLockWaitForTest wait(std::chrono::milliseconds(300));
  const std::string want =
      "lock plugin install: another install or uninstall held " + lock + " for 300ms";
  auto in = Install(home_, "");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().what(), want);
  auto un = Uninstall(home_);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().what(), want);
  // Neither refused call may have touched the plugin that was there.
  EXPECT_TRUE(Detect(MapEnv({{"QUARN_HOME", home_}, {"PATH", empty_path_}})).plugin_installed);
  // Once it is let go, the next one goes ahead.
  ASSERT_EQ(::flock(held.Get(), LOCK_UN), 0);
  auto again = Uninstall(home_);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_TRUE(again->removed);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A directory named config.toml fails to read for root as well, which a file with mode 0000 would
// not. The file called old stands for an earlier plugin and must survive both calls.
TEST_F(QuarnPluginTest, UnreadableConfigStopsBeforeAnyWrite) {
  fs::create_directories(home_ + "/config.toml");  // a directory: reading it fails
  WriteFile(PluginDir() + "/old", "x");
  auto det = Install(home_, "");
  ASSERT_FALSE(det);
  EXPECT_EQ(det.error().what().rfind("read Quarn config " + home_ + "/config.toml: ", 0), 0u);
  EXPECT_TRUE(base::FileExists(PluginDir() + "/old"));
  auto un = Uninstall(home_);
  ASSERT_FALSE(un);
  EXPECT_TRUE(base::FileExists(PluginDir() + "/old"));
}

// removed and config_changed are reported separately, so the table covers the tree and the section
// alone and together, then a link, a dangling link and a plain file in the plugin's place. A dash
// means uninstall must not create a config.toml.
TEST_F(QuarnPluginTest, UninstallCases) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool removed;
    bool changed;
    std::string config_after;  // "-" for no file
  };
  const std::string section = "[plugins.\"lumbra@debug\"]\nenabled = true\n";
  const std::string outside = dir_ + "/outside-tree";
  // Removing the section takes the blank line before it too: [a], an empty line and the section
  // end as [a] alone. A config that held nothing but the section stays as a file with one newline.
  const Case cases[] = {
      {"nothing installed", [] {}, false, false, "-"},
      {"config section only", [&] { WriteFile(home_ + "/config.toml", "[a]\n\n" + section); },
       false, true, "[a]\n"},
      {"directory only", [&] { WriteFile(PluginDir() + "/README.md", "x"); }, true, false, "-"},
      {"both", [&] { ASSERT_TRUE(Install(home_, "")); }, true, true, "\n"},
      // issue 56 decided: a link in the plugin's place is removed (its target stays), after
      // config.toml no longer enables it, so uninstall ends with neither.
      {"the tree through a link",
       [&] {
         ASSERT_TRUE(Install(home_, ""));
         // rename cannot replace a directory that has entries, so the target is cleared first.
         fs::remove_all(outside);
         fs::rename(PluginDir(), outside);
         fs::create_directory_symlink(outside, PluginDir());
       },
       true, true, "\n"},
      {"a dangling link",
       [&] {
         ASSERT_TRUE(Install(home_, ""));
         fs::remove_all(PluginDir());
         fs::create_directory_symlink(dir_ + "/nothing-here", PluginDir());
       },
       true, true, "\n"},
      {"a file", [&] { WriteFile(PluginDir(), "x"); }, true, false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    c.prepare();
    auto r = Uninstall(home_);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->quarn_home, home_);
    EXPECT_EQ(r->plugin_dir, PluginDir());
    EXPECT_EQ(r->plugin_name, "lumbra");
    EXPECT_EQ(r->removed, c.removed);
    EXPECT_EQ(r->config_changed, c.changed);
    // symlink_status looks at the link itself; a plain exists follows it and would say false for a
    // dangling link that is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(PluginDir())));
    if (c.config_after == "-") {
      EXPECT_FALSE(fs::exists(home_ + "/config.toml"));
    } else {
      EXPECT_EQ(base::ReadFile(home_ + "/config.toml").value(), c.config_after);
    }
  }
  // The tree the link pointed to. Later cases clear home_ alone, so it can be checked once after
  // the loop.
  EXPECT_TRUE(base::FileExists(outside + "/.quarn-plugin/plugin.json"));
}

// issue 56 decided: install and uninstall sweep, under their lock, what a killed install or
// uninstall left (their trees beside the plugin and config.toml's temporary file) before they
// write; other names stay, and a link among the leftovers goes without its target.
TEST_F(QuarnPluginTest, InstallAndUninstallSweepWhatAKilledOneLeft) {
  const std::string parent = fs::path(PluginDir()).parent_path().string();
  const std::string outside = dir_ + "/outside";
  WriteFile(outside + "/keep", "precious");
  // Each name has six characters after .local.tmp- or .local.old-, one with .old added. The
  // planted .local.tmp-mine has four there and must stay.
  const std::vector<std::string> left = {".local.tmp-Ab12Cd", ".local.old-xY9z0Q",
                                         ".local.tmp-Qq1234.old"};
  // Run before each round because the round before swept these names; making the link again where
  // it still existed would throw.
  auto plant = [&] {
    for (const auto& d : left) WriteFile(parent + "/" + d + "/README.md", "partial");
    fs::create_directory_symlink(outside, parent + "/.local.old-LiNk01");
    WriteFile(home_ + "/.config.toml.tmp-123456", "partial");
    WriteFile(parent + "/.local.tmp-mine", "not ours");
    WriteFile(home_ + "/.config.toml.bak", "not ours");
  };
  // Install goes first, so the uninstall round finds a real plugin among the leftovers.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "install" : "uninstall");
    plant();
    if (round == 0) {
      ASSERT_TRUE(Install(home_, ""));
    } else {
      ASSERT_TRUE(Uninstall(home_));
    }
    for (const auto& d : left) EXPECT_FALSE(fs::exists(parent + "/" + d)) << d;
    // Asked of the link itself, since its target is still there and a plain exists would follow
    // the link to it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent + "/.local.old-LiNk01")));
    EXPECT_FALSE(fs::exists(home_ + "/.config.toml.tmp-123456"));
    EXPECT_TRUE(fs::exists(parent + "/.local.tmp-mine"));
    EXPECT_TRUE(fs::exists(home_ + "/.config.toml.bak"));
    EXPECT_EQ(base::ReadFile(outside + "/keep").value(), "precious");
  }
}

// The hint lands directly under the given directory in the form install writes: the path and one
// newline.
TEST_F(QuarnPluginTest, ExportWritesHintOnlyForAPath) {
  std::string exe = dir_ + "/bin/grellix";
  WriteFile(exe, "#!/bin/sh\n", 0755);
  ASSERT_TRUE(Export(dir_ + "/a", ""));
  EXPECT_FALSE(base::FileExists(dir_ + "/a/.grellix-bin"));
  ASSERT_TRUE(Export(dir_ + "/b", exe));
  EXPECT_EQ(base::ReadFile(dir_ + "/b/.grellix-bin").value(), exe + "\n");
}

// The name becomes part of a path, so ../evil would lead out of its place in the cache. Install
// and Uninstall refuse it before the home is made; Detect cannot fail, so it reports an empty name
// and uses the fallback directory.
TEST_F(QuarnPluginTest, BadManifestNameFailsEveryOperation) {
  static const base::EmbeddedFile files[] = {
      {"lumbra/.quarn-plugin/plugin.json", R"({"name": "../evil"})"}};
  base::EmbeddedFS bad(files);
  plugins::internal::ScopedLumbraFSForTest scoped(bad);
  const std::string want =
      "lumbra manifest name must use letters, numbers, '.', '_' or '-' and must not contain path "
      "separators";
  auto in = Install(home_, "");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().what(), want);
  auto un = Uninstall(home_);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().what(), want);
  EXPECT_FALSE(fs::exists(home_));  // nothing written
  Detection d = Detect(MapEnv({{"QUARN_HOME", home_}, {"PATH", empty_path_}}));
  EXPECT_EQ(d.plugin_name, "");
  EXPECT_FALSE(d.plugin_installed);
  EXPECT_EQ(d.plugin_dir, PluginDir());  // the fallback name
}

}  // namespace
}  // namespace grellix::quarnplugin
