// The plugin commands of the built binary and the bundle's POSIX scripts, run for real:
// installs into a temporary Quarn home, the routers and wrappers under dash with stub
// programs, the stand-alone installer under python3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/subprocess.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The exact text an install appends to config.toml. Tests compare whole files against it, so a
// change in spacing, key order or the final newline of what the program writes fails here and must
// be made in both installers together.
const std::string kSection = "[plugins.\"lumbra@debug\"]\nenabled = true\n";

// What a child process left behind. The code starts at -1, which no normal exit gives, so a run
// that never took place cannot pass for success.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// The absolute path with symbolic links resolved. The tests expect this very text in the
// .grellix-bin hint the program writes about itself, so an unresolved build path that goes through
// a link would not compare equal.
std::string Binary() {
  char buf[4096];
  std::string p = std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix";
  // When realpath fails, for instance because the binary is not built, the unresolved path is
  // returned, and the error then shows up in the first Run that uses it.
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// PowerShell, when this machine has it.
std::string Pwsh() {
  auto found = base::LookPath("pwsh");
  return found ? *found : "";
}

// Gives each test its own directory tree and a way to run programs with a controlled environment.
// A typical test exports or installs the bundle with Binary(), plants stub programs with WriteExec
// or EchoStub, starts a script through Run, and then reads the results back with Read, CountFiles
// or PluginDir.
class PluginInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Children inherit the umask, and the tests check modes such as 0644 for a new config.toml and
    // look for programs in directories nobody else may write. A fixed 022 keeps a developer's own
    // umask from changing those results.
    old_umask_ = umask(022);
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/grellix-e2e-plugin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The sticky world-writable /tmp must not be the plugin root's parent for adjacency
    // checks, so everything lives one level down in a 0755 directory.
    home_ = dir_ + "/quarn";
    // The home is only named here, not created: some tests need an install to create it, and the
    // others make it themselves. The stub directory is created at once because Run puts it first
    // on PATH.
    stubs_ = dir_ + "/stubs";
    fs::create_directories(stubs_);
    // A stub quarn on PATH, as the machine would have it.
    WriteExec(stubs_ + "/quarn", "#!/bin/sh\necho quarn-stub\n");
  }
  // gtest also calls this after a fatal failure in SetUp or in the test body, so the tree is
  // removed and the umask restored in those cases too.
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }

  // The ASSERTs return from this helper only. The test goes on after a failure here, though gtest
  // still marks it as failed.
  void WriteExec(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFile(path, text, 0755));
    // chmod is not subject to the umask and also sets the mode of a file that was already there,
    // so the result is 0755 whatever the creation step did.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // A grellix stand-in that prints its arguments one per line and exits with $STUB_EXIT.
  std::string EchoStub(const std::string& path) {
    // Quoting "$@" keeps each argument whole, so the word `a b` comes out as one line, `arg:a b`.
    // An argument that contains a newline spreads over two lines, and only the first has the
    // prefix.
    WriteExec(path,
              "#!/bin/sh\nfor a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\nexit "
              "\"${STUB_EXIT:-0}\"\n");
    return path;
  }

  // Runs argv to its end and collects exit code and output. The environment list is built from
  // PATH, HOME and env alone, so a GRELLIX_BIN or QUARN_HOME set in the developer's shell is not
  // copied into it.
  Ran Run(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
          const std::string& cwd = "") {
    std::map<std::string, std::string> vars = {{"PATH", stubs_ + ":/usr/bin:/bin"},
                                               {"HOME", dir_ + "/home"}};
    // Entries of env replace the defaults of the same name. A test that passes PATH therefore
    // loses the stub directory unless it names it again.
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envv;
    for (auto& [k, v] : vars) envv.push_back(k + "=" + v);
    base::SpawnOptions o(base::ChildEnv::Entries(std::move(envv)));
    o.argv = std::move(argv);
    o.dir = cwd;
    // With a null standard input, a program that tries to read a prompt gets end of file instead
    // of waiting on the terminal.
    o.stdin_mode = base::StdioMode::kNull;
    auto r = base::RunProcess(base::Context::Background(), std::move(o));
    // A program that could not be started is reported as code -1 with the reason as its error
    // text, so the usual `<< r.err` in an assertion shows it.
    if (!r) return Ran{-1, "", r.error().what()};
    return Ran{r->status.exit_code, r->stdout_text, r->stderr_text};
  }

  // The layout is plugins/cache/<marketplace>/<plugin>/local. The words debug and lumbra are the
  // two halves of the `lumbra@debug` key in config.toml, so the path and kSection have to change
  // together.
  std::string PluginDir(const std::string& home) const {
    return home + "/plugins/cache/debug/lumbra/local";
  }
  // A file that cannot be read gives the fallback text and no failure of its own. Tests that care
  // whether a file is there ask fs::exists as well.
  static std::string Read(const std::string& p) { return base::ReadFile(p).value_or(""); }
  // Counts regular files at any depth and, among them, those with the owner's execute bit.
  // Directories are left out, since their execute bit means something else.
  static void CountFiles(const std::string& dir, int* files, int* executable) {
    *files = *executable = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      ++*files;
      if ((e.status().permissions() & fs::perms::owner_exec) != fs::perms::none) ++*executable;
    }
  }

  mode_t old_umask_ = 0;
  std::string dir_;
  std::string home_;
  std::string stubs_;
};

TEST_F(PluginInstallTest, InstallReportFilesAndUninstall) {
  // The two words are accepted in either order, and both orders must give the same text and files.
  // The home is removed at the start of each pass, so the second order also installs into nothing.
  for (std::vector<std::string> group :
       {std::vector<std::string>{"quarn", "plugin"}, std::vector<std::string>{"plugin", "quarn"}}) {
    SCOPED_TRACE(group[0]);
    fs::remove_all(home_);
    Ran in = Run({Binary(), group[0], group[1], "install", "--quarn-home", home_});
    ASSERT_EQ(in.code, 0) << in.err;
    // A successful install writes nothing to standard error, so a new warning there would fail
    // this.
    EXPECT_EQ(in.err, "");
    std::string plugin = PluginDir(home_);
    EXPECT_EQ(in.out, "Installed lumbra into " + plugin + "\nUpdated Quarn config " + home_ +
                          "/config.toml\nNext:\n"
                          "  grellix quarn assistant \"Summarize the current tunnel setup.\"\n"
                          "  grellix help plugin\n  test -f " +
                          plugin +
                          "/.quarn-plugin/plugin.json\n"
                          "  start a new Quarn session if plugins were already loaded\n");
    int files = 0, executable = 0;
    CountFiles(plugin, &files, &executable);
    EXPECT_EQ(files, 16);  // the 15 and .grellix-bin
    EXPECT_EQ(executable, 6);
    EXPECT_EQ(Read(plugin + "/.grellix-bin"), Binary() + "\n");
    // There was no config.toml before, so the new file is the section alone, with no blank line
    // ahead of it.
    EXPECT_EQ(Read(home_ + "/config.toml"), kSection);

    Ran un = Run({Binary(), group[0], group[1], "uninstall", "--quarn-home", home_});
    ASSERT_EQ(un.code, 0) << un.err;
    EXPECT_EQ(un.out, "Removed on-disk lumbra plugin bundle from " + plugin +
                          "\nRemoved on-disk Quarn config section from " + home_ +
                          "/config.toml\nNext:\n  grellix quarn plugin install\n"
                          "  restart any existing Quarn session if the plugin was already "
                          "loaded\n");
    // Uninstalling what is not there is a success with its own message, so a script may repeat the
    // command without checking first.
    Ran again = Run({Binary(), group[0], group[1], "uninstall", "--quarn-home", home_});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "Lumbra plugin is not installed in " + home_ + "\n");
  }
}

// The starting text has the section twice, once disabled and once with an extra key. Both go, with
// their keys, and one fresh section is added at the end. The run of blank lines before the second
// one shrinks to a single blank line.
TEST_F(PluginInstallTest, InstallOverDuplicatedSectionLeavesOneLast) {
  fs::create_directories(home_);
  ASSERT_TRUE(base::WriteFile(home_ + "/config.toml",
                              "model = \"m\"\n\n[plugins.\"lumbra@debug\"]\nenabled = false\n\n"
                              "[features]\nplugins = true\n\n\n[plugins.\"lumbra@debug\"]\n"
                              "enabled = true\nextra = 1\n",
                              0600));
  // QUARN_HOME from the environment this time.
  Ran in = Run({Binary(), "quarn", "plugin", "install"}, {{"QUARN_HOME", home_}});
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(Read(home_ + "/config.toml"),
            "model = \"m\"\n\n[features]\nplugins = true\n\n" + kSection);
  struct stat st;
  ASSERT_EQ(stat((home_ + "/config.toml").c_str(), &st), 0);
  // The rewritten file must keep the user's 0600. The mode of a newly made config.toml is 0644, so
  // a rewrite that forgot to carry the mode over would open the file to other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PluginInstallTest, ExportThenInstallWithItsWrapper) {
  std::string out = dir_ + "/export";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", out});
  ASSERT_EQ(ex.code, 0) << ex.err;
  EXPECT_EQ(ex.out, "Exported embedded Quarn plugin bundle to " + out + "\nNext:\n" +
                        "  macOS/Linux: cd " + out +
                        " && sh scripts/install_plugin.sh --grellix-bin /path/to/grellix\n" +
                        "  Windows PowerShell: Set-Location " + out +
                        "; powershell -NoProfile -ExecutionPolicy Bypass -File "
                        ".\\scripts\\Install-Plugin.ps1 --grellix-bin "
                        "C:\\path\\to\\grellix.exe\n");
  // An exported bundle is not tied to a program, so it carries no hint. That is why the wrapper
  // below has to be told with --grellix-bin which program to run.
  EXPECT_FALSE(fs::exists(out + "/.grellix-bin"));

  // The working directory is the export and the script path is relative, just as the printed
  // instructions tell the user to do it. dash is used because it lacks the bash extensions a POSIX
  // script must not depend on.
  Ran in =
      Run({"dash", "scripts/install_plugin.sh", "--grellix-bin", Binary(), "--quarn-home", home_},
          {}, out);
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_THAT(in.out, HasSubstr("Installed lumbra into " + PluginDir(home_) + "\n"));
  EXPECT_EQ(Read(PluginDir(home_) + "/.grellix-bin"), Binary() + "\n");
  EXPECT_EQ(Read(home_ + "/config.toml"), kSection);

  // The installed router runs the hinted binary.
  Ran help = Run({"dash", PluginDir(home_) + "/scripts/lumbra", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("every routed command gets --json"));
}

// issue 29 decided: a link planted in place of a directory of the bundle is not followed, so
// the export cannot overwrite files elsewhere.
TEST_F(PluginInstallTest, ExportDoesNotFollowAPlantedDirectoryLink) {
  // The victim file has the same name as the bundle's scripts/lumbra. If the export followed
  // shared/scripts into this directory, it would write its own router over the file.
  std::string victim = dir_ + "/victim";
  std::string shared = dir_ + "/shared";
  fs::create_directories(victim);
  fs::create_directories(shared);
  ASSERT_TRUE(base::WriteFile(victim + "/lumbra", "precious\n", 0644));
  fs::create_directory_symlink(victim, shared + "/scripts");
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", shared});
  EXPECT_EQ(ex.code, 1);
  // The success text goes to standard output, so none of it may appear when the export is refused.
  EXPECT_EQ(ex.out, "");
  EXPECT_THAT(ex.err, HasSubstr("create embedded plugin directory for " + shared +
                                "/scripts/install_plugin.py: open " + shared +
                                "/scripts: is a symbolic link (not followed)"));
  // The listing shows that no new file was put behind the link, and the read below shows that the
  // old one kept its content. Either check alone would miss the other kind of damage.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(victim)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"lumbra"});
  EXPECT_EQ(Read(victim + "/lumbra"), "precious\n");
}

// Wrong arguments and a program that cannot be found both end with 2. Once a program is found, the
// wrapper's exit code is that program's own, as the case with STUB_EXIT=7 shows.
TEST_F(PluginInstallTest, WrapperArgumentsAndMissingProgram) {
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", dir_ + "/b"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  std::string script = dir_ + "/b/scripts/install_plugin.sh";
  // tools/ is not on the PATH that Run sets, so this stub is reached only through --grellix-bin or
  // GRELLIX_BIN. The home `/q h` in the table has a space in it to show that the wrapper keeps it
  // as one argument.
  std::string stub = EchoStub(dir_ + "/tools/grellix");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out_has;
    std::string err_has;
  };
  const Case cases[] = {
      {{"--help"}, {}, 0, "Usage: sh scripts/install_plugin.sh", ""},
      {{"-h"}, {}, 0, "Usage:", ""},
      {{"--bogus"}, {}, 2, "", "unknown argument: --bogus"},
      {{"--quarn-home"}, {}, 2, "", "--quarn-home requires a value"},
      {{"--grellix-bin"}, {}, 2, "", "--grellix-bin requires a value"},
      {{}, {}, 2, "", "the grellix program was not found"},
      {{"--grellix-bin", dir_ + "/nothing"}, {}, 2, "", "--grellix-bin " + dir_ + "/nothing"},
      {{"--grellix-bin", stub, "--quarn-home", "/q h"},
       {},
       0,
       "arg:quarn\narg:plugin\narg:install\narg:--quarn-home\narg:/q h\n",
       ""},
      {{}, {{"GRELLIX_BIN", stub}}, 0, "arg:quarn\narg:plugin\narg:install\n", ""},
      {{}, {{"GRELLIX_BIN", stub}, {"STUB_EXIT", "7"}}, 7, "arg:install", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"dash", script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = Run(argv, c.env);
    // Set after the run so that a failure message also holds what the script printed.
    SCOPED_TRACE(::testing::PrintToString(c.args) + "\n" + r.out + r.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.out, HasSubstr(c.out_has));
    EXPECT_THAT(r.err, HasSubstr(c.err_has));
  }
}

// The router turns its short commands into the program's own. `status web` becomes `runtimes
// status web --json`, `remove x` becomes `runtimes rm x --json`, and admin-profiles keeps its own
// group. The first word after the router's own option must be a command, so `--json list` is
// refused.
TEST_F(PluginInstallTest, RouterMappingUnderDash) {
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", dir_ + "/r"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  std::string router = dir_ + "/r/scripts/lumbra";
  std::string stub = EchoStub(dir_ + "/tools/grellix");
  // Builds the text EchoStub prints for these words, which lets the table show the expected
  // command line instead of its printed form.
  auto argsOut = [](std::vector<std::string> words) {
    std::string s;
    for (auto& w : words) s += "arg:" + w + "\n";
    return s;
  };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact stdout
    std::string err_has;
  };
  const Case cases[] = {
      {{"status", "web"}, 0, argsOut({"runtimes", "status", "web", "--json"}), ""},
      {{"status", "web", "--json"}, 0, argsOut({"runtimes", "status", "web", "--json"}), ""},
      {{"--json", "list"}, 2, "", "unsupported lumbra command"},
      {{"create", "--alias", "a b"},
       0,
       argsOut({"runtimes", "create", "--alias", "a b", "--json"}),
       ""},
      {{"connect"}, 0, argsOut({"runtimes", "connect", "--json"}), ""},
      {{"list"}, 0, argsOut({"runtimes", "list", "--json"}), ""},
      {{"stop", "x"}, 0, argsOut({"runtimes", "stop", "x", "--json"}), ""},
      {{"disconnect", "x"}, 0, argsOut({"runtimes", "disconnect", "x", "--json"}), ""},
      {{"rm", "x"}, 0, argsOut({"runtimes", "rm", "x", "--json"}), ""},
      {{"remove", "x"}, 0, argsOut({"runtimes", "rm", "x", "--json"}), ""},
      {{"admin-profiles", "list"}, 0, argsOut({"admin-profiles", "list", "--json"}), ""},
      {{"tunnels"},
       2,
       "",
       "unsupported lumbra command; use create, connect, list, status, stop, disconnect, rm, or "
       "admin-profiles"},
  };
  // The same table for the PowerShell router where pwsh is at hand.
  std::vector<std::vector<std::string>> routers = {{"dash", router}};
  if (std::string pwsh = Pwsh(); !pwsh.empty()) {
    routers.push_back({pwsh, "-NoProfile", "-NonInteractive", "-File", router + ".ps1"});
  } else {
    // The note makes it visible in the log that a passing run did not cover the PowerShell router.
    std::cout << "[ NOTE     ] no pwsh on PATH: lumbra.ps1 is not run\n";
  }
  for (const auto& runner : routers) {
    for (const auto& c : cases) {
      std::vector<std::string> argv = runner;
      // The router's own option goes before the command and is used up there. The exact comparison
      // of standard output would show it as an extra `arg:` line if it were passed on to the
      // program.
      argv.insert(argv.end(), {"--grellix-bin", stub});
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      Ran r = Run(argv);
      SCOPED_TRACE(runner.back() + " " + ::testing::PrintToString(c.args) + "\n" + r.err);
      EXPECT_EQ(r.code, c.code);
      // Compared whole and not by substring, so an extra, missing or reordered argument fails. For
      // a refused command it also shows that the stub was not run, since the stub prints every
      // argument it gets.
      EXPECT_EQ(r.out, c.out);
      EXPECT_THAT(r.err, HasSubstr(c.err_has));
    }
  }
  // The program's status comes back.
  Ran failing = Run({"dash", router, "list"}, {{"GRELLIX_BIN", stub}, {"STUB_EXIT", "5"}});
  EXPECT_EQ(failing.code, 5);
  // A missing value stops before anything runs.
  Ran no_value = Run({"dash", router, "--grellix-bin"});
  EXPECT_EQ(no_value.code, 2);
  EXPECT_EQ(no_value.out, "");
  // Help needs no program.
  for (std::vector<std::string> help : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
    std::vector<std::string> argv = {"dash", router};
    argv.insert(argv.end(), help.begin(), help.end());
    Ran r = Run(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Usage: scripts/lumbra"));
  }
}

// The order is shown by adding one source at a time and removing none. If the newest source
// answers while all the lower ones are still in place, it ranks above them.
TEST_F(PluginInstallTest, RouterDiscoveryOrderAndSkips) {
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", dir_ + "/d"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  std::string root = dir_ + "/d";
  std::string router = root + "/scripts/lumbra";

  // Nothing anywhere: every attempt is listed, exit 2.
  Ran none = Run({"dash", router, "list"});
  EXPECT_EQ(none.code, 2);
  for (const std::string& attempt : std::vector<std::string>{
           "GRELLIX_BIN (not set)", root + "/.grellix-bin (missing)", root + "/grellix (not found)",
           root + "/bin/grellix (not found)", "grellix on PATH (not found)"}) {
    EXPECT_THAT(none.err, HasSubstr(attempt));
  }
  EXPECT_THAT(none.err, HasSubstr("never downloads, clones or runs remote binaries"));

  // PATH, then a build next to the plugin, then the hint, then GRELLIX_BIN: each wins over
  // the ones before it.
  EchoStub(stubs_ + "/grellix");
  EXPECT_EQ(Run({"dash", router, "list"}).out, "arg:runtimes\narg:list\narg:--json\n");
  // EchoStub makes the bin directory and an executable file, then the text is replaced so that
  // this program can be told from the one on PATH.
  std::string adjacent = EchoStub(root + "/bin/grellix");
  ASSERT_TRUE(base::WriteFile(adjacent, "#!/bin/sh\necho adjacent\n", 0755));
  EXPECT_EQ(Run({"dash", router, "list"}).out, "adjacent\n");
  std::string hinted = dir_ + "/hinted/grellix";
  WriteExec(hinted, "#!/bin/sh\necho hinted\n");
  // Only the first line of the hint counts. The second is there to show that it does not become
  // part of the path.
  ASSERT_TRUE(base::WriteFile(root + "/.grellix-bin", hinted + "\nignored\n", 0644));
  EXPECT_EQ(Run({"dash", router, "list"}).out, "hinted\n");
  std::string env_bin = dir_ + "/env/grellix";
  WriteExec(env_bin, "#!/bin/sh\necho env\n");
  EXPECT_EQ(Run({"dash", router, "list"}, {{"GRELLIX_BIN", env_bin}}).out, "env\n");

  // An adjacent build in a world-writable directory is skipped and named.
  fs::remove(root + "/.grellix-bin");
  fs::remove(stubs_ + "/grellix");
  // Anyone who can write the directory can replace the program in it, so the mode of the directory
  // matters and not only that of the file.
  ASSERT_EQ(chmod((root + "/bin").c_str(), 0777), 0);
  Ran skipped = Run({"dash", router, "list"});
  EXPECT_EQ(skipped.code, 2);
  EXPECT_THAT(skipped.err, HasSubstr(root + "/bin/grellix (skipped: owned by another user or in "
                                            "a world-writable directory)"));
}

TEST_F(PluginInstallTest, RouterInACheckoutFindsItsBuild) {
  // A checkout's src/plugins/lumbra finds build/ci/grellix of that checkout, not one further up.
  std::string checkout = dir_ + "/co";
  // The bundle sits three levels below the checkout, as it does in the source tree. From that
  // position the router also looks into the checkout's build directories.
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", checkout + "/src/plugins/lumbra"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  // These two stand above the checkout. The exit code 2 further down shows that the search stops
  // at the checkout's root and does not climb on to them.
  WriteExec(dir_ + "/grellix", "#!/bin/sh\necho above\n");
  WriteExec(dir_ + "/bin/grellix", "#!/bin/sh\necho above\n");
  Ran none = Run({"dash", checkout + "/src/plugins/lumbra/scripts/lumbra", "list"});
  EXPECT_EQ(none.code, 2);
  EXPECT_THAT(none.err, HasSubstr(checkout + "/build/release/grellix (not found)"));
  // The earlier run named build/release among its attempts. This one puts a program only into
  // build/ci, so both directories are known to be searched.
  WriteExec(checkout + "/build/ci/grellix", "#!/bin/sh\necho ci-build\n");
  EXPECT_EQ(Run({"dash", checkout + "/src/plugins/lumbra/scripts/lumbra", "list"}).out,
            "ci-build\n");
}

// The five scripts that look for the program, as this machine can run them: the POSIX ones
// under dash, the installer under python3, the PowerShell ones under pwsh when it is here.
struct FinderScript {
  std::string name;
  std::vector<std::string> runner;  // the interpreter and its options
  std::string rel;                  // the script below the bundle
  enum Kind { kRouter, kWrapper, kInstaller } kind;
};

// With an empty path for PowerShell the list has the three scripts that need only dash and
// python3.
std::vector<FinderScript> FinderScripts(const std::string& pwsh) {
  std::vector<FinderScript> s = {
      {"lumbra", {"dash"}, "scripts/lumbra", FinderScript::kRouter},
      {"install_plugin.sh", {"dash"}, "scripts/install_plugin.sh", FinderScript::kWrapper},
      {"install_plugin.py", {"python3"}, "scripts/install_plugin.py", FinderScript::kInstaller},
  };
  if (!pwsh.empty()) {
    std::vector<std::string> ps = {pwsh, "-NoProfile", "-NonInteractive", "-File"};
    s.push_back({"lumbra.ps1", ps, "scripts/lumbra.ps1", FinderScript::kRouter});
    s.push_back({"Install-Plugin.ps1", ps, "scripts/Install-Plugin.ps1", FinderScript::kWrapper});
  }
  return s;
}

// issue 29 decided: the same candidate rules in every script that looks for the program. A
// --grellix-bin that is unusable fails with its message instead of falling through; an empty
// or relative hint is not looked for in the current directory; a build next to the plugin is
// skipped when another user owns it or everyone can write its directory.
TEST_F(PluginInstallTest, CandidateRulesAreTheSameInEveryScript) {
  const std::string pwsh = Pwsh();
  if (pwsh.empty()) {
    std::cout << "[ NOTE     ] no pwsh on PATH: lumbra.ps1 and Install-Plugin.ps1 are not run\n";
  }
  // kNone means the search ended without a program, and kFail that the script stopped with an
  // error. No case expects kCwd: it is there so that a program wrongly taken from the current
  // directory is reported by name.
  enum Where { kNone, kExplicit, kPath, kHint, kAdjacent, kCwd, kFail };
  struct Case {
    std::string name;
    std::vector<std::string> explicit_bin;  // {"--grellix-bin", path} or empty
    // No value means that no hint file is written. That differs from a file with empty text, which
    // the scripts do find and must then reject.
    std::optional<std::string> hint;        // the .grellix-bin text
    bool path_stub;                         // a grellix on PATH
    mode_t adjacent_dir_mode;               // 0: no build next to the plugin
    bool adjacent_foreign;                  // the build belongs to another user
    // The kinds can differ. With an absolute hint the router and the installer take the hinted
    // program, while the wrapper does not read hints and takes the one on PATH.
    Where router, wrapper, installer;       // which program each kind of script takes
    std::string router_err;                 // on the routers' standard error
    std::string fail_err;                   // on the standard error of a script that fails
  };
  const std::string explicit_bin = dir_ + "/explicit/grellix";
  const std::string hinted = dir_ + "/hinted/grellix";
  const std::string missing = dir_ + "/missing/grellix";
  const std::string is_dir = dir_ + "/explicit";
  const std::string skipped =
      "/bin/grellix (skipped: owned by another user or in a world-writable directory)";
  // In the failing explicit cases a working program is on PATH on purpose, so a script that fell
  // through would succeed and be noticed. In "explicit wins" the hint, the neighbouring build and
  // PATH all offer a program, and the option must still beat them.
  const std::vector<Case> cases = {
      {"explicit that does not exist",
       {"--grellix-bin", missing},
       {},
       true,
       0,
       false,
       kFail,
       kFail,
       kFail,
       "",
       "--grellix-bin " + missing + " is not an executable file"},
      {"explicit directory",
       {"--grellix-bin", is_dir},
       {},
       true,
       0,
       false,
       kFail,
       kFail,
       kFail,
       "",
       "--grellix-bin " + is_dir + " is not an executable file"},
      {"explicit wins",
       {"--grellix-bin", explicit_bin},
       hinted + "\n",
       true,
       0755,
       false,
       kExplicit,
       kExplicit,
       kExplicit,
       "",
       ""},
      {"empty hint",
       {},
       "\n",
       false,
       0,
       false,
       kNone,
       kNone,
       kNone,
       ".grellix-bin names nothing (not an absolute path)",
       ""},
      {"empty hint file",
       {},
       "",
       false,
       0,
       false,
       kNone,
       kNone,
       kNone,
       ".grellix-bin names nothing (not an absolute path)",
       ""},
      {"relative hint",
       {},
       "grellix\n",
       false,
       0,
       false,
       kNone,
       kNone,
       kNone,
       ".grellix-bin names grellix (not an absolute path)",
       ""},
      {"absolute hint", {}, hinted + "\n", true, 0, false, kHint, kPath, kHint, "", ""},
      {"hint that is not UTF-8",
       {},
       "\xff\xfe/bin/x\n",
       false,
       0,
       false,
       kNone,
       kNone,
       kFail,
       "",
       "read grellix hint "},
      {"build next to the plugin",
       {},
       {},
       true,
       0755,
       false,
       kAdjacent,
       kAdjacent,
       kAdjacent,
       "",
       ""},
      {"build in a world-writable directory",
       {},
       {},
       false,
       0777,
       false,
       kNone,
       kNone,
       kNone,
       skipped,
       ""},
      {"build of another user", {}, {}, false, 0755, true, kNone, kNone, kNone, skipped, ""},
  };
  // These stubs ignore their arguments and print one fixed line. The output then says which file
  // ran, whatever arguments a router or wrapper passed to it.
  auto stub = [&](const std::string& path, const std::string& name) {
    WriteExec(path, "#!/bin/sh\necho chosen:" + name + "\n");
  };
  stub(explicit_bin, "explicit");
  stub(hinted, "hinted");
  // What a look into the current directory would find.
  const std::string cwd = dir_ + "/cwd";
  // The scripts run from this directory. The names grellix and nothing are the two words that the
  // messages about a relative and an empty hint contain, so a script that used either word as a
  // path would run a stub and print `chosen:cwd`.
  stub(cwd + "/grellix", "cwd");
  stub(cwd + "/nothing", "cwd");
  const std::string path_dir = dir_ + "/pathbin";
  stub(path_dir + "/grellix", "path");
  const std::map<Where, std::string> names = {{kExplicit, "explicit"},
                                              {kPath, "path"},
                                              {kHint, "hinted"},
                                              {kAdjacent, "adjacent"},
                                              {kCwd, "cwd"}};
  // The bundle is exported once and copied for each case, so a hint or neighbouring build planted
  // for one case cannot reach the next.
  const std::string pristine = dir_ + "/pristine";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", pristine});
  ASSERT_EQ(ex.code, 0) << ex.err;
  int n = 0;
  for (const auto& c : cases) {
    // Only root can give a file to another user, so for anyone else this case is left out with a
    // note in the log.
    if (c.adjacent_foreign && geteuid() != 0) {
      std::cout << "[ NOTE     ] not root: \"" << c.name << "\" needs a file of another user\n";
      continue;
    }
    // The counter goes up here, so the homes used below carry the next number: the first case has
    // its bundle in case0 and installs into qh1.
    std::string root = dir_ + "/case" + std::to_string(n++) + "/bundle";
    fs::create_directories(root);
    fs::copy(pristine, root, fs::copy_options::recursive);
    if (c.hint) {
      ASSERT_TRUE(base::WriteFile(root + "/.grellix-bin", *c.hint, 0644));
    }
    if (c.adjacent_dir_mode != 0) {
      stub(root + "/bin/grellix", "adjacent");
      // The mode is set after the stub was written because creating the directory applies the
      // umask, which would turn 0777 into 0755 and make the build acceptable.
      ASSERT_EQ(chmod((root + "/bin").c_str(), c.adjacent_dir_mode), 0);
      if (c.adjacent_foreign) {
        // The file goes to an account other than root, which is the one running the script at this
        // point. The directory keeps mode 0755, so ownership is the only reason left for the skip.
        ASSERT_EQ(chown((root + "/bin/grellix").c_str(), 65534, 65534), 0);
      }
    }
    // The stub directory stays on PATH in every case, but in this test it holds no grellix. Only
    // path_dir can supply one, and it goes first.
    std::string path = (c.path_stub ? path_dir + ":" : "") + stubs_ + ":/usr/bin:/bin";
    for (const auto& s : FinderScripts(pwsh)) {
      SCOPED_TRACE(c.name + " / " + s.name);
      std::vector<std::string> argv = s.runner;
      argv.push_back(root + "/" + s.rel);
      argv.insert(argv.end(), c.explicit_bin.begin(), c.explicit_bin.end());
      if (s.kind == FinderScript::kRouter) {
        argv.push_back("list");
      } else {
        // Without this option an installer would fall back to its default home. The scripts of one
        // case share this directory, one after the other.
        argv.insert(argv.end(), {"--quarn-home", dir_ + "/qh" + std::to_string(n)});
      }
      Ran r = Run(argv, {{"PATH", path}}, cwd);
      // Picks the column for this kind of script. Everything below works from this one expected
      // value.
      Where want = s.kind == FinderScript::kRouter    ? c.router
                   : s.kind == FinderScript::kWrapper ? c.wrapper
                                                      : c.installer;
      std::string got = r.out;
      if (s.kind == FinderScript::kInstaller) {
        // The installer runs nothing: it names the program it found.
        got = "";
        // Turns the reported path into the same `chosen:` line the stubs print, so one comparison
        // serves all three kinds. The newline in the searched text keeps a path from matching as
        // the beginning of a longer one.
        for (const auto& [where, name] : names) {
          std::string p = where == kAdjacent ? root + "/bin/grellix"
                          : where == kPath   ? path_dir + "/grellix"
                          : where == kCwd    ? cwd + "/grellix"
                          : where == kHint   ? hinted
                                             : explicit_bin;
          if (r.out.find("Grellix: " + p + "\n") != std::string::npos)
            got = "chosen:" + name + "\n";
        }
      }
      if (want == kFail) {
        // The shell and PowerShell scripts report a failed search with 2, while the Python
        // installer uses 1 for its errors.
        EXPECT_EQ(r.code, s.kind == FinderScript::kInstaller ? 1 : 2) << r.err;
        EXPECT_EQ(got, "");
        EXPECT_THAT(r.err, HasSubstr(c.fail_err));
        // The Python installer must report a bad option or an unreadable hint as a message of its
        // own, not let the exception reach the user.
        EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
      } else if (want == kNone) {
        // For the stand-alone installer a missing program is no error: it copies files and needs
        // nothing to run. The routers and wrappers cannot do their work without one and exit 2.
        EXPECT_EQ(r.code, s.kind == FinderScript::kInstaller ? 0 : 2) << r.err;
        EXPECT_EQ(got, "");
        if (s.kind != FinderScript::kInstaller) {
          EXPECT_THAT(r.err, HasSubstr("the grellix program was not found"));
        }
        if (s.kind == FinderScript::kRouter) {
          EXPECT_THAT(r.err, HasSubstr(c.router_err));
        }
        // The wrapper does not read the hint file, so messages that begin with its name are
        // expected from routers only. The message about a skipped build must come from both.
        if (s.kind == FinderScript::kWrapper && !c.router_err.starts_with(".grellix-bin")) {
          EXPECT_THAT(r.err, HasSubstr(c.router_err));
        }
      } else {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(got, "chosen:" + names.at(want) + "\n") << r.err;
      }
    }
  }
}

// Follows the Python installer through a normal install, a run from its own installed copy,
// another marketplace, refused input and a bundle with only the fallback manifest.
TEST_F(PluginInstallTest, StandaloneInstallerUnderPython) {
  std::string src = dir_ + "/src";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", src});
  ASSERT_EQ(ex.code, 0) << ex.err;
  std::string py = src + "/scripts/install_plugin.py";
  fs::create_directories(home_);
  // The plugin's header is indented here, which TOML allows, so the installer has to find it
  // despite the two spaces. The mode 0640 differs from that of a new file and shows whether it is
  // carried over.
  ASSERT_TRUE(base::WriteFile(home_ + "/config.toml",
                              "[a]\nx = 1\n  [plugins.\"lumbra@debug\"]\nenabled = false\n", 0640));

  Ran in = Run({"python3", py, "--quarn-home", home_, "--grellix-bin", Binary()});
  ASSERT_EQ(in.code, 0) << in.err;
  std::string target = PluginDir(home_);
  EXPECT_EQ(in.out, "Installed lumbra@debug\nTarget: " + target + "\nConfig: " + home_ +
                        "/config.toml\nGrellix: " + Binary() + "\n");
  EXPECT_EQ(Read(target + "/README.md"), Read(src + "/README.md"));
  EXPECT_EQ(Read(target + "/.grellix-bin"), Binary() + "\n");
  // The old disabled section is gone, and exactly one blank line stands between the kept table and
  // the new section.
  EXPECT_EQ(Read(home_ + "/config.toml"), "[a]\nx = 1\n\n" + kSection);
  struct stat st;
  ASSERT_EQ(stat((home_ + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Run again from the installed copy itself: its own tree is the source.
  Ran self = Run({"python3", target + "/scripts/install_plugin.py", "--quarn-home", home_,
                  "--grellix-bin", Binary()});
  ASSERT_EQ(self.code, 0) << self.err;
  EXPECT_TRUE(fs::exists(target + "/scripts/lumbra"));

  // Another marketplace, QUARN_HOME from the environment, no grellix anywhere.
  std::string home2 = dir_ + "/quarn2";
  // The marketplace name appears in three places that must agree: the reported plugin name, the
  // cache path and the key in config.toml. As no program was found, the report has no `Grellix:`
  // line.
  Ran other = Run({"python3", py, "--marketplace", "local-dev"}, {{"QUARN_HOME", home2}});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.out, "Installed lumbra@local-dev\nTarget: " + home2 +
                           "/plugins/cache/local-dev/lumbra/local\nConfig: " + home2 +
                           "/config.toml\n");
  EXPECT_EQ(Read(home2 + "/config.toml"), "[plugins.\"lumbra@local-dev\"]\nenabled = true\n");

  struct Bad {
    std::vector<std::string> args;
    std::string err_has;
  };
  // A manifest whose name would leave the cache.
  std::string evil = dir_ + "/evil";
  ASSERT_TRUE(base::MkdirAll(evil + "/.quarn-plugin", 0755));
  ASSERT_TRUE(base::WriteFile(evil + "/.quarn-plugin/plugin.json", R"({"name": "../../x"})", 0644));
  // No manifest of ours but a fallback one.
  std::string fallback = dir_ + "/fallback";
  ASSERT_TRUE(base::MkdirAll(fallback + "/.plugin", 0755));
  // This manifest stands where the installer looks when .quarn-plugin/plugin.json is absent. It
  // has no final newline, which matters for the comparison at the end of the test.
  ASSERT_TRUE(base::WriteFile(fallback + "/.plugin/plugin.json", R"({"name": "other"})", 0644));
  std::string empty = dir_ + "/empty";
  ASSERT_TRUE(base::MkdirAll(empty, 0755));
  const Bad bad[] = {
      {{"--marketplace", "../x"}, "marketplace must use letters"},
      {{"--source", evil}, "plugin manifest name must use letters"},
      {{"--source", empty}, "no plugin manifest with a name found"},
      {{"--grellix-bin", dir_ + "/nope"}, "is not an executable file"},
      {{"--unknown"}, "unrecognized arguments"},
  };
  std::string home3 = dir_ + "/quarn3";
  for (const auto& b : bad) {
    std::vector<std::string> argv = {"python3", py, "--quarn-home", home3};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    Ran r = Run(argv);
    SCOPED_TRACE(::testing::PrintToString(b.args));
    // Each refusal exits with 1, an unknown option too, although Python's argparse would by itself
    // exit with 2 for that.
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(b.err_has));
  }
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
  // This is where both bad names would lead: plugins/cache/../x for the marketplace and
  // plugins/cache/debug/../../x for the manifest each come down to plugins/x.
  EXPECT_FALSE(fs::exists(home3 + "/plugins/x"));

  Ran fb = Run({"python3", py, "--quarn-home", home3, "--source", fallback});
  ASSERT_EQ(fb.code, 0) << fb.err;
  // The installed copy gets its manifest in the usual place even though the source had it only in
  // .plugin, and it is written out with a final newline. The directory is named after the
  // manifest's `other`, not after lumbra.
  EXPECT_EQ(Read(home3 + "/plugins/cache/debug/other/local/.quarn-plugin/plugin.json"),
            "{\"name\": \"other\"}\n");
  EXPECT_FALSE(fs::exists(fallback + "/.quarn-plugin"));  // the source is not changed
}

// Sends words through the router that a shell changes if a single expansion is left unquoted, and
// expects each of them back as it was.
TEST_F(PluginInstallTest, RouterPassesArgumentsUnchanged) {
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", dir_ + "/r"});
  ASSERT_EQ(ex.code, 0) << ex.err;
  std::string router = dir_ + "/r/scripts/lumbra";
  std::string stub = EchoStub(dir_ + "/tools/grellix");
  // Files a glob would match if a word were expanded on the way.
  std::string cwd = dir_ + "/cwd";
  ASSERT_TRUE(base::MkdirAll(cwd, 0755));
  ASSERT_TRUE(base::WriteFile(cwd + "/f1", "", 0644));
  ASSERT_TRUE(base::WriteFile(cwd + "/f2", "", 0644));
  // A mix of spaces, quotes, glob patterns, substitutions, a newline and a backslash. The words -n
  // and -e are there because echo in many shells would take them for its own options, and `;`
  // because evaluating the words again would end the command at it.
  const std::vector<std::string> words = {"a b",       "  lead and trail  ",
                                          "",          "it's",
                                          "\"dq\"",    "*",
                                          "f?",        "[f]*",
                                          "$HOME",     "`id`",
                                          "$(id)",     "line1\nline2",
                                          "tab\there", "back\\slash",
                                          ";",         "-",
                                          "--json=x",  "-n",
                                          "-e"};
  std::vector<std::string> argv = {"dash", router, "--grellix-bin", stub, "connect"};
  argv.insert(argv.end(), words.begin(), words.end());
  Ran r = Run(argv, {}, cwd);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = "arg:runtimes\narg:connect\n";
  // The word with the newline is printed over two lines by the stub, and joining the words here
  // gives the same two lines, so it needs no special case.
  for (const auto& w : words) want += "arg:" + w + "\n";
  want += "arg:--json\n";  // --json=x is not --json
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // --json anywhere among the arguments is enough; it is not moved.
  Ran given = Run({"dash", router, "--grellix-bin", stub, "list", "--json", "a b"});
  // The router looks through all arguments for --json before adding one. It finds it in the middle
  // here, so nothing is appended and `a b` stays last.
  EXPECT_EQ(given.out, "arg:runtimes\narg:list\narg:--json\narg:a b\n");

  // A bare name is the file in the current directory that was checked, not a PATH look-up.
  WriteExec(cwd + "/grellix", "#!/bin/sh\necho here \"$@\"\n");
  // The shell looks up a command name without a slash on PATH. This stub would answer if the
  // router checked the file in the current directory but then ran the bare name.
  WriteExec(stubs_ + "/grellix", "#!/bin/sh\necho on-path\n");
  Ran bare = Run({"dash", router, "list"}, {{"GRELLIX_BIN", "grellix"}}, cwd);
  EXPECT_EQ(bare.out, "here runtimes list --json\n");
  Ran bare_flag = Run({"dash", router, "--grellix-bin", "grellix", "stop", "w"}, {}, cwd);
  EXPECT_EQ(bare_flag.out, "here runtimes stop w --json\n");
}

// Covers the three scripts that look for a program under dash and python3. An export may be
// unpacked anywhere, so what lies above it belongs to whoever can write there.
TEST_F(PluginInstallTest, NothingAboveAnExportIsRun) {
  // Executables planted in the directories above an exported bundle, and in their bin
  // sub-directories, write a marker when run.
  std::string marker = dir_ + "/ran";
  std::string root = dir_ + "/up/export";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", root});
  ASSERT_EQ(ex.code, 0) << ex.err;
  // Four programs are planted, grellix and bin/grellix in both the parent and the grandparent of
  // the export. They append to the marker, so one run of any of them is enough to create it.
  for (const std::string& d : {dir_ + "/up", dir_}) {
    for (const char* rel : {"/grellix", "/bin/grellix"}) {
      WriteExec(d + rel, "#!/bin/sh\necho planted >>'" + marker + "'\n");
    }
  }
  Ran router = Run({"dash", root + "/scripts/lumbra", "list"});
  EXPECT_EQ(router.code, 2);
  EXPECT_EQ(router.out, "");
  EXPECT_THAT(router.err, HasSubstr("the grellix program was not found"));
  // The parent must not even be listed as an attempt: it is not searched at all, as opposed to
  // being searched and rejected.
  EXPECT_THAT(router.err, Not(HasSubstr(dir_ + "/up/grellix")));
  Ran wrapper = Run({"dash", root + "/scripts/install_plugin.sh", "--quarn-home", home_});
  EXPECT_EQ(wrapper.code, 2);
  EXPECT_EQ(wrapper.out, "");
  Ran py = Run({"python3", root + "/scripts/install_plugin.py", "--quarn-home", home_});
  // The installer succeeds without a program, so the checks after it make sure that it neither
  // reported a planted one nor recorded it as the hint for later runs.
  EXPECT_EQ(py.code, 0) << py.err;
  EXPECT_THAT(py.out, Not(HasSubstr("Grellix:")));
  EXPECT_FALSE(fs::exists(PluginDir(home_) + "/.grellix-bin"));
  // Checked last, so that it covers the router, the wrapper and the installer in one go.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PluginInstallTest, InstalledRouterRunsTheHintedProgram) {
  Ran in = Run({Binary(), "quarn", "plugin", "install", "--quarn-home", home_});
  ASSERT_EQ(in.code, 0) << in.err;
  // Points the program's state and profiles into the temporary tree, so its answers do not depend
  // on what the machine's user has set up.
  std::map<std::string, std::string> env = {{"GRELLIX_STATE_DIR", dir_ + "/state"},
                                            {"GRELLIX_PROFILE_DIR", dir_ + "/profiles"}};
  // No grellix on PATH and no GRELLIX_BIN: only the hint can lead to the program. What the
  // router prints and returns is what the program gives for the routed command.
  struct Case {
    std::vector<std::string> router;
    std::vector<std::string> native;
  };
  const Case cases[] = {
      {{"list"}, {"runtimes", "list", "--json"}},
      {{"admin-profiles", "list"}, {"admin-profiles", "list", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.native[0]);
    std::vector<std::string> argv = {"dash", PluginDir(home_) + "/scripts/lumbra"};
    argv.insert(argv.end(), c.router.begin(), c.router.end());
    std::vector<std::string> native = {Binary()};
    native.insert(native.end(), c.native.begin(), c.native.end());
    // The same command is run once through the router and once directly, and the two results are
    // compared. No output has to be written into the test, and the comparison holds even where the
    // program itself answers with an error.
    Ran routed = Run(argv, env);
    Ran direct = Run(native, env);
    EXPECT_EQ(routed.code, direct.code);
    EXPECT_EQ(routed.out, direct.out);
    EXPECT_EQ(routed.err, direct.err);
    EXPECT_THAT(routed.err, Not(HasSubstr("the grellix program was not found")));
  }
  // A payload, not an error, for a built command.
  Ran profiles = Run({"dash", PluginDir(home_) + "/scripts/lumbra", "admin-profiles", "list"}, env);
  EXPECT_EQ(profiles.code, 0) << profiles.err;
  // With --json added by the router, the answer is a JSON object, so it begins with a brace.
  EXPECT_THAT(profiles.out, ::testing::StartsWith("{"));
  // With an alias recorded, `lumbra list` gives the program's `runtimes list` payload (a
  // listing creates no state directory, issue 56 decided: the test makes it).
  fs::create_directories(dir_ + "/state");
  // The content is JSON, which is also valid YAML. The alias and tunnel id written here are looked
  // for in the router's output below, which shows that real state was read.
  ASSERT_TRUE(base::WriteFile(dir_ + "/state/aliases.yaml",
                              "{\"web\": {\"alias\": \"web\", \"tunnel_id\": "
                              "\"tunnel_0123456789abcdef0123456789abcdef\"}}\n",
                              0600));
  Ran routed = Run({"dash", PluginDir(home_) + "/scripts/lumbra", "list"}, env);
  Ran direct = Run({Binary(), "runtimes", "list", "--json"}, env);
  EXPECT_EQ(routed.code, 0) << routed.err;
  EXPECT_EQ(routed.out, direct.out);
  EXPECT_EQ(routed.err, "");
  EXPECT_THAT(routed.out, HasSubstr("\"alias\": \"web\""));
  EXPECT_THAT(routed.out, HasSubstr("\"tunnel_id\": \"tunnel_0123456789abcdef0123456789abcdef\""));
}

// The program and the Python script each have their own code for editing config.toml. Giving both
// the same starting files and comparing the results byte for byte keeps the two from drifting
// apart.
TEST_F(PluginInstallTest, StandaloneInstallerConfigMatchesTheProgram) {
  std::string src = dir_ + "/src";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", src});
  ASSERT_EQ(ex.code, 0) << ex.err;
  struct Fixture {
    const char* name;
    bool exists;
    std::string text;
    mode_t mode;
  };
  // The headers under "header spellings" all name the same table by TOML's rules, with spaces,
  // comments or other quotes, and must go. Those under "lookalikes kept" name other tables or,
  // like the `["a"]` line, are part of an array, and must stay.
  const Fixture fixtures[] = {
      {"new file", false, "", 0},
      {"empty", true, "", 0600},
      {"preamble without newline", true, "model = \"m\"", 0640},
      {"duplicated and other plugins", true,
       "\n\nmodel = \"m\"\n\n\n[plugins.\"lumbra@debug\"]\nenabled = false\nx = 1\n\n"
       "[plugins.\"other@debug\"]\nenabled = true\n[plugins.\"lumbra@debug\"]\n",
       0644},
      {"header spellings", true,
       "  [plugins.\"lumbra@debug\"]  # old\r\na = 1\n[ plugins . \"lumbra@debug\" ]\nb = 2\n"
       "[plugins.'lumbra@debug']\nc = 3\n[\"plugins\".\"lumbra@debug\"]\r\nd = 4\n",
       0600},
      {"lookalikes kept", true,
       "[plugins.\"lumbra@debug\".sub]\ne = 1\n[plugins.\"lumbra@debug#x\"]\nf = 2\n"
       "[plugins.\"lumbra@debugx\"]\ng = 3\nh = [\n  [\"a\"],\n]\n",
       0644},
      {"CRLF and bytes that are not UTF-8", true,
       "k = \"\xff\xfe\"\r\n\r\n[t]\r\nv = \"\xc3\x28\"\r\n\r\n\r\n", 0600},
  };
  // The first home is for the program and the second for the Python installer, throughout this
  // test.
  std::string home_a = dir_ + "/qa";
  std::string home_b = dir_ + "/qb";
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    for (const std::string& h : {home_a, home_b}) {
      // Both homes are made anew for each fixture, so neither the config nor the plugin of the
      // previous one is left.
      fs::remove_all(h);
      fs::create_directories(h);
      if (f.exists) {
        ASSERT_TRUE(base::WriteFile(h + "/config.toml", f.text, f.mode));
        ASSERT_EQ(chmod((h + "/config.toml").c_str(), f.mode), 0);
      }
    }
    Ran program = Run({Binary(), "quarn", "plugin", "install", "--quarn-home", home_a});
    ASSERT_EQ(program.code, 0) << program.err;
    Ran py = Run({"python3", src + "/scripts/install_plugin.py", "--quarn-home", home_b,
                  "--grellix-bin", Binary()});
    ASSERT_EQ(py.code, 0) << py.err;
    std::string a = Read(home_a + "/config.toml");
    EXPECT_EQ(Read(home_b + "/config.toml"), a);
    // issue 58 decided: the section goes in with the line end of the kept text's first line.
    const bool crlf = a.find("\r\n") != std::string::npos && a.find("\r\n") + 1 == a.find('\n');
    EXPECT_THAT(a, ::testing::EndsWith(crlf ? "[plugins.\"lumbra@debug\"]\r\nenabled = true\r\n"
                                            : kSection));
    struct stat sa, sb;
    ASSERT_EQ(stat((home_a + "/config.toml").c_str(), &sa), 0);
    ASSERT_EQ(stat((home_b + "/config.toml").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, sa.st_mode & 07777);
    // An existing file keeps its mode and a new one gets 0644. The mask also takes in the set-id
    // and sticky bits, so none of those may appear either.
    EXPECT_EQ(sb.st_mode & 07777, f.exists ? f.mode : 0644u);
    EXPECT_EQ(Read(PluginDir(home_b) + "/.grellix-bin"), Read(PluginDir(home_a) + "/.grellix-bin"));
    // Only the config and the plugin cache were written: no temporary file is left.
    for (const std::string& h : {home_a, home_b}) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(h)) names.push_back(e.path().filename());
      // Directory entries come in no fixed order, so they are sorted before the comparison.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"config.toml", "plugins"})) << h;
    }
  }

  // A linked config.toml: the link stays and its target gets the new text, in both.
  for (const std::string& h : {home_a, home_b}) {
    fs::remove_all(h);
    fs::create_directories(h + "/real");
    ASSERT_TRUE(base::WriteFile(h + "/real/c.toml", "[t]\n", 0600));
    // The link is relative and is resolved from the home. Renaming a temporary file onto
    // config.toml would put a plain file in the link's place and leave real/c.toml with its old
    // text.
    fs::create_symlink("real/c.toml", h + "/config.toml");
  }
  ASSERT_EQ(Run({Binary(), "quarn", "plugin", "install", "--quarn-home", home_a}).code, 0);
  ASSERT_EQ(Run({"python3", src + "/scripts/install_plugin.py", "--quarn-home", home_b}).code, 0);
  EXPECT_TRUE(fs::is_symlink(home_b + "/config.toml"));
  EXPECT_EQ(Read(home_b + "/real/c.toml"), Read(home_a + "/real/c.toml"));
  EXPECT_EQ(Read(home_b + "/real/c.toml"), "[t]\n\n" + kSection);
}

// Quarn configurations whose other parts an install must leave as they were: values over
// several lines whose lines look like headers, and the plugin's table defined by dotted keys.
struct ConfigFixture {
  const char* name;
  std::string text;
};
// The first text holds the plugin's own header inside a multi-line string. An installer that
// searched line by line would cut the string there. The dotted keys have to go as well: TOML
// forbids defining a table by dotted keys and then again by a header, so the new section would
// make the file invalid.
const ConfigFixture kTrickyConfigs[] = {
    {"dotted keys in the preamble, multi-line values", R"(model = "m"
plugins."lumbra@debug".enabled = false
plugins.'lumbra@debug'.x = [
  1,
]
[profiles.x]
notes = """
line one
  [see docs]
  [plugins."lumbra@debug"]
line two
"""
lit = '''
[not a header]
'''
h = [
  ["x"],
  ["y"]
]
[b]
c = 1
)"},
    {"dotted keys under [plugins]",
     "[plugins]\n\"lumbra@debug\".enabled = false\n\"other@debug\".enabled = true\n"
     "[t]\nv = \"\"\"\n[plugins]\n\"\"\"\n"},
};

// issue 29 decided: after an install, by the program and by the stand-alone installer, the file
// parses with a TOML reader and every table but the plugin's holds what it held.
TEST_F(PluginInstallTest, InstallLeavesOtherTablesAsTheyWere) {
  // Importing the module in a separate run tells whether it is there. Without it nothing below
  // could be checked, so the test is skipped and not passed.
  if (Run({"python3", "-c", "import tomllib"}).code != 0) {
    GTEST_SKIP() << "python3 has no tomllib (it comes with 3.11): no TOML reader to check with";
  }
  // Parses both files, takes the plugin's table out of the second (it must be {enabled: true})
  // and out of the first, and compares what is left.
  const std::string check = R"(import sys, tomllib
with open(sys.argv[1], "rb") as f: before = tomllib.load(f)
with open(sys.argv[2], "rb") as f: after = tomllib.load(f)
mine = after.get("plugins", {}).pop("lumbra@debug", None)
if mine != {"enabled": True}: sys.exit("plugin table is %r" % (mine,))
before.get("plugins", {}).pop("lumbra@debug", None)
if "plugins" not in before and after.get("plugins") == {}: del after["plugins"]
if before != after: sys.exit("before %r\nafter  %r" % (before, after))
)";
  std::string src = dir_ + "/src";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", src});
  ASSERT_EQ(ex.code, 0) << ex.err;
  // The installers rewrite their own config.toml, so the starting text is kept in a separate file
  // to compare with.
  std::string original = dir_ + "/original.toml";
  for (const auto& f : kTrickyConfigs) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(base::WriteFile(original, f.text, 0644));
    std::vector<std::string> home_args = {dir_ + "/qa", dir_ + "/qb"};
    for (const std::string& h : home_args) {
      fs::remove_all(h);
      fs::create_directories(h);
      ASSERT_TRUE(base::WriteFile(h + "/config.toml", f.text, 0644));
    }
    Ran program = Run({Binary(), "quarn", "plugin", "install", "--quarn-home", home_args[0]});
    ASSERT_EQ(program.code, 0) << program.err;
    Ran py = Run({"python3", src + "/scripts/install_plugin.py", "--quarn-home", home_args[1]});
    ASSERT_EQ(py.code, 0) << py.err;
    for (const std::string& h : home_args) {
      Ran parsed = Run({"python3", "-c", check, original, h + "/config.toml"});
      EXPECT_EQ(parsed.code, 0) << h << ":\n" << parsed.err << Read(h + "/config.toml");
    }
    // Having the same meaning is not enough: the two installers must also produce the same bytes.
    EXPECT_EQ(Read(home_args[1] + "/config.toml"), Read(home_args[0] + "/config.toml"));
  }
}

TEST_F(PluginInstallTest, StandaloneInstallerReplacesOnlyInsideTheCache) {
  std::string src = dir_ + "/src";
  Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", src});
  ASSERT_EQ(ex.code, 0) << ex.err;
  std::string target = PluginDir(home_);
  fs::create_directories(target);
  // Not part of the bundle. It stays if the installer only copies over an existing tree and goes
  // if the tree is replaced.
  ASSERT_TRUE(base::WriteFile(target + "/stale.txt", "old\n", 0644));

  Ran in = Run({"python3", src + "/scripts/install_plugin.py", "--quarn-home", home_,
                "--grellix-bin", Binary()});
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_FALSE(fs::exists(target + "/stale.txt"));  // replaced, not merged
  int files = 0, executable = 0;
  CountFiles(target, &files, &executable);
  EXPECT_EQ(files, 16);
  EXPECT_EQ(executable, 6);
  // Lists what stands beside the installed tree. A replacement that goes through a temporary or
  // backup directory there must have cleaned it up.
  auto siblings = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(target).parent_path())) {
      names.push_back(e.path().filename());
    }
    return names;
  };
  EXPECT_EQ(siblings(), std::vector<std::string>{"local"});

  // The installed copy's own installer: its tree is the source and stays whole.
  for (int round = 0; round < 2; ++round) {
    // No program is named here, yet the hint is still right afterwards: it is found through the
    // one in the copy itself. The second round starts from a tree the first has already replaced.
    Ran self = Run({"python3", target + "/scripts/install_plugin.py", "--quarn-home", home_});
    ASSERT_EQ(self.code, 0) << self.err;
    EXPECT_THAT(self.out, HasSubstr("Target: " + target + "\n"));
    CountFiles(target, &files, &executable);
    EXPECT_EQ(files, 16);
    EXPECT_EQ(executable, 6);
    EXPECT_EQ(Read(target + "/README.md"), Read(src + "/README.md"));
    EXPECT_EQ(Read(target + "/.grellix-bin"), Binary() + "\n");
    EXPECT_EQ(siblings(), std::vector<std::string>{"local"});
  }

  // A cache directory or target that is a link leading out of the cache is refused.
  std::string outside = dir_ + "/outside";
  fs::create_directories(outside + "/lumbra/local");
  ASSERT_TRUE(base::WriteFile(outside + "/lumbra/local/keep.txt", "keep\n", 0644));
  struct Escape {
    std::string link;
    std::string to;
  };
  // The first link sits above the plugin and the second is the target itself, so checking only the
  // last part of the path would miss one of them.
  const Escape escapes[] = {
      {home_ + "/plugins/cache/debug", outside},
      {home_ + "/plugins/cache/debug/lumbra/local", outside + "/lumbra/local"},
  };
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.link);
    // remove_all deletes a link itself and does not go through it, so clearing the home leaves the
    // files outside untouched between the two cases.
    fs::remove_all(home_);
    fs::create_directories(fs::path(e.link).parent_path());
    fs::create_symlink(e.to, e.link);
    Ran r = Run({"python3", src + "/scripts/install_plugin.py", "--quarn-home", home_});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("outside " + home_ + "/plugins/cache"));
    EXPECT_EQ(Read(outside + "/lumbra/local/keep.txt"), "keep\n");
    std::vector<std::string> left;
    for (const auto& f : fs::recursive_directory_iterator(outside)) left.push_back(f.path());
    // The two directories lumbra and lumbra/local and the file keep.txt, as they were made above.
    // A fourth entry would mean that something was written through the link.
    EXPECT_EQ(left.size(), 3u);
    // The refusal has to come before config.toml is touched. Otherwise the config would enable a
    // plugin that was not installed.
    EXPECT_FALSE(fs::exists(home_ + "/config.toml"));
  }
}

// issue 48: installs and uninstalls that run at once, or an install whose writes fail midway,
// leave a whole plugin that config.toml enables, or none that it enables; `quarn status` says
// the same.
class PluginInstallStateTest : public PluginInstallTest {
 protected:
  // The bundle as export writes it, to compare an installed tree with.
  void SetUp() override {
    // The base part must run first, since it sets dir_ and the stub directory that Run uses.
    PluginInstallTest::SetUp();
    bundle_ = dir_ + "/bundle";
    Ran ex = Run({Binary(), "quarn", "plugin", "export", "--dir", bundle_});
    ASSERT_EQ(ex.code, 0) << ex.err;
  }
  // "whole", "none", or what is wrong with the tree.
  std::string TreeState() const {
    std::string target = PluginDir(home_);
    if (!fs::exists(target)) return "none";
    std::vector<std::string> want, got;
    for (const auto& e : fs::recursive_directory_iterator(bundle_)) {
      if (e.is_regular_file()) want.push_back(fs::relative(e.path(), bundle_).string());
    }
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      if (e.is_regular_file()) got.push_back(fs::relative(e.path(), target).string());
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    // The exported bundle has no hint but an installed tree must have one, so it is added to the
    // expected names and the list sorted again.
    want.push_back(".grellix-bin");
    std::sort(want.begin(), want.end());
    if (got != want) return "files: " + std::to_string(got.size());
    for (const auto& rel : want) {
      if (rel == ".grellix-bin") {
        // The hint has no counterpart in the bundle to compare with. Its expected content is the
        // path of the binary that ran the install.
        if (Read(target + "/" + rel) != Binary() + "\n") return "hint differs";
      } else if (Read(target + "/" + rel) != Read(bundle_ + "/" + rel)) {
        return rel + " differs";
      }
    }
    return "whole";
  }
  // Looks for the section's header only, which an install adds and an uninstall takes out again.
  bool Enabled() const {
    return Read(home_ + "/config.toml").find("[plugins.\"lumbra@debug\"]") != std::string::npos;
  }
  // What `quarn status --json` says of the plugin.
  std::optional<bool> StatusSaysInstalled() {
    // Without a quarn on PATH, so no app-server start is waited for.
    Ran st = Run({Binary(), "quarn", "status", "--json"},
                 {{"QUARN_HOME", home_}, {"PATH", "/usr/bin:/bin"}});
    if (st.out.find("\"plugin_installed\": true") != std::string::npos) return true;
    if (st.out.find("\"plugin_installed\": false") != std::string::npos) return false;
    ADD_FAILURE() << "quarn status: " << st.code << "\n" << st.out << st.err;
    // An empty result differs from both true and false, so the caller's comparison fails as well.
    return std::nullopt;
  }
  // Nothing but the tree and the lock beside the tree.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    fs::path parent = fs::path(PluginDir(home_)).parent_path();
    if (!fs::exists(parent)) return names;
    for (const auto& e : fs::directory_iterator(parent)) {
      std::string n = e.path().filename();
      if (n != "local" && n != ".install.lock") names.push_back(n);
    }
    return names;
  }
  std::string bundle_;
};

TEST_F(PluginInstallStateTest, InstallsAndUninstallsAtOnceLeaveAWholePluginOrNone) {
  const std::vector<std::string> install = {Binary(),  "quarn",        "plugin",
                                            "install", "--quarn-home", home_};
  const std::vector<std::string> uninstall = {Binary(),    "quarn",        "plugin",
                                              "uninstall", "--quarn-home", home_};
  // Rounds of eight processes: installs only, then installs with uninstalls among them.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Given its full size before any thread starts. Each thread then writes only its own element,
    // and the vector never moves while they run.
    std::vector<Ran> ran(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ran.size(); ++i) {
      // In odd rounds i = 1 and i = 5 uninstall, which makes two of the eight. Even rounds have
      // installs only.
      bool un = round % 2 == 1 && i % 4 == 1;
      // i and un are captured by value because both change or end with the loop pass while the
      // thread is still running.
      threads.emplace_back([&, i, un] { ran[i] = Run(un ? uninstall : install); });
    }
    for (auto& t : threads) t.join();
    // A process that meets another at work must wait or find nothing to do, and still succeed.
    // Failing because the other holds the lock is not accepted.
    for (const auto& r : ran) EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::string tree = TreeState();
    // With no uninstall among them, one of the installs finishes last and the plugin must be
    // there. In odd rounds the order decides, so both outcomes are allowed.
    if (round % 2 == 0) {
      EXPECT_EQ(tree, "whole");
    }
    EXPECT_TRUE(tree == "whole" || tree == "none") << tree;
    // The tree and the config have to agree whichever process came last. A whole tree that is not
    // enabled is as wrong as an enabled one that is missing.
    EXPECT_EQ(Enabled(), tree == "whole") << Read(home_ + "/config.toml");
    EXPECT_EQ(StatusSaysInstalled(), std::optional<bool>(tree == "whole"));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(PluginInstallStateTest, AnInstallWhoseWritesFailLeavesTheOldPluginOrNone) {
  // Under a file-size limit (SIGXFSZ ignored, so the write fails): 0 stops the first file,
  // 16 blocks cut the largest script, and config.toml is not written by either.
  auto limited = [&](int blocks, const std::string& verb) {
    // The shell sets the limit on itself and then becomes the program through exec, which keeps
    // both the limit and the ignored signal. The word after the script is its $0, so "$@" starts
    // at Binary(). The limit is for files and not for pipes, so the error message still gets out.
    return Run({"/bin/sh", "-c",
                "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$@\"", "sh",
                Binary(), "quarn", "plugin", verb, "--quarn-home", home_});
  };
  for (bool installed_before : {false, true}) {
    for (int blocks : {0, 16}) {
      SCOPED_TRACE(std::string(installed_before ? "over an install" : "into nothing") + ", " +
                   std::to_string(blocks) + " blocks");
      fs::remove_all(home_);
      fs::create_directories(home_);
      ASSERT_TRUE(base::WriteFile(home_ + "/config.toml", "[a]\nx = 1\n", 0644));
      // Taken again after the first install below, because that install changes the file. A failed
      // run is compared with the state right before it.
      std::string config_before = Read(home_ + "/config.toml");
      if (installed_before) {
        Ran in = Run({Binary(), "quarn", "plugin", "install", "--quarn-home", home_});
        ASSERT_EQ(in.code, 0) << in.err;
        config_before = Read(home_ + "/config.toml");
      }
      Ran failed = limited(blocks, "install");
      EXPECT_EQ(failed.code, 1) << failed.out;
      // The system's text for a write past the limit. It shows that the install failed for the
      // intended reason and not earlier for some other one.
      EXPECT_THAT(failed.err, HasSubstr("file too large"));
      // A failed install over an existing one must leave the old tree as it was, so the new files
      // may not be written straight into it.
      EXPECT_EQ(TreeState(), installed_before ? "whole" : "none");
      EXPECT_EQ(Read(home_ + "/config.toml"), config_before);
      EXPECT_EQ(StatusSaysInstalled(), std::optional<bool>(installed_before));
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
      // With nothing installed there is nothing to uninstall, so the last part applies only to the
      // runs that began with a plugin.
      if (!installed_before) continue;
      // An uninstall that cannot rewrite config.toml keeps the plugin whole and enabled.
      Ran un = limited(0, "uninstall");
      EXPECT_EQ(un.code, 1) << un.out;
      // Had the tree been deleted in spite of the failed config write, config.toml would go on
      // enabling a plugin that is no longer there.
      EXPECT_EQ(TreeState(), "whole");
      EXPECT_TRUE(Enabled());
      EXPECT_EQ(StatusSaysInstalled(), std::optional<bool>(true));
    }
  }
}

}  // namespace
}  // namespace grellix::e2e
