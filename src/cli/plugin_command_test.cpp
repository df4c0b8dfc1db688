/*
 * Runs the quarn plugin commands in process through runMain, with string streams and an
 * environment made from a map, and checks the exit status, the text and the files left on disk.
 * The fixture gives each test a fresh temporary directory, with a Quarn home below it that does
 * not exist until a command or the test creates it. The export test runs its commands in a child
 * process, because some rows change limits and user ids that hold for a whole process. The last
 * group collects the command lines quoted in the bundle's documents and parses them with the real
 * command tree without running them, so documents and commands cannot drift apart.
 */
#include "cli/plugin_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "cli/root_command.h"
#include "config/command_argv.h"
#include "plugins/bundle.h"
#include "support/child_process.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// status is what runMain returned, or -1 when RunCliBounded got no usable reply from its child.
// RunCliBounded leaves out empty, so only err can be checked there.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A name missing from vars reads as unset, not as an empty value, and the lookup never falls back
// to the test process's own environment. The lambda holds its own copy of vars.
Outcome RunCli(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
  std::ostringstream out, err;
  auto env = [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  int status = runMain(args, env, out, err);
  return {status, out.str(), err.str()};
}

// Owns one temporary directory per test and the process umask for as long as the test runs. home_
// is only a path at first: tests that need the directory beforehand create it themselves.
class PluginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed so that file modes do not depend on the shell that starts the test: a file created
    // with 0644 stays 0644 under 022 but would become 0600 under 077.
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/grellix-plugin-cmd-test-XXXXXX";
    // mkdtemp replaces the X characters in the buffer it is given, so the template must be a
    // writable array, and dir_ may be copied from it only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/quarn";
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    // The umask belongs to the whole process and would otherwise carry over into later tests of
    // this binary.
    umask(old_umask_);
  }
  // The directory install is expected to fill below home_. Reports and file checks both build on
  // it, so a change of layout is made here once.
  std::string PluginDir() const { return home_ + "/plugins/cache/debug/lumbra/local"; }

  mode_t old_umask_ = 0;
  std::string dir_;
  std::string home_;
};

// Goes through install, uninstall and a second uninstall, once for each spelling of the command.
// Both rounds share one home, so the second also shows that installing works again after an
// uninstall. The expected text is the same for both, and names the visible spelling even when the
// hidden one was used.
TEST_F(PluginCommandTest, InstallUninstallReports) {
  for (std::vector<std::string> prefix :
       {std::vector<std::string>{"quarn", "plugin"}, std::vector<std::string>{"plugin", "quarn"}}) {
    SCOPED_TRACE(prefix[0]);
    // Copies the prefix on each call, so verbs do not pile up: "install" gives quarn plugin
    // install in the first round and plugin quarn install in the second.
    auto args = [&](std::string verb) {
      auto a = prefix;
      a.push_back(verb);
      return a;
    };
    // The home comes from QUARN_HOME of the command's environment.
    Outcome in = RunCli(args("install"), {{"QUARN_HOME", home_}});
    // Fatal, because the steps below need an installed bundle and would only add misleading
    // failures.
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.err, "");
    EXPECT_EQ(in.out, "Installed lumbra into " + PluginDir() + "\n" + "Updated Quarn config " +
                          home_ + "/config.toml\n" +
                          "Next:\n"
                          "  grellix quarn assistant \"Summarize the current tunnel setup.\"\n"
                          "  grellix help plugin\n"
                          "  test -f " +
                          PluginDir() +
                          "/.quarn-plugin/plugin.json\n"
                          "  start a new Quarn session if plugins were already loaded\n");
    // Install records the running executable, followed by a newline. In this test that is the test
    // binary itself, which is why the expected value is computed and not written out.
    EXPECT_EQ(base::ReadFile(PluginDir() + "/.grellix-bin").value(),
              currentExecutablePath() + "\n");

    // Names the home by flag where the install used the variable, so finding the bundle also
    // proves that both ways lead to the same directory.
    Outcome un2 = RunCli({prefix[0], prefix[1], "uninstall", "--quarn-home", home_});
    ASSERT_EQ(un2.status, 0) << un2.err;
    EXPECT_EQ(un2.out, "Removed on-disk lumbra plugin bundle from " + PluginDir() + "\n" +
                           "Removed on-disk Quarn config section from " + home_ +
                           "/config.toml\n"
                           "Next:\n"
                           "  grellix quarn plugin install\n"
                           "  restart any existing Quarn session if the plugin was already "
                           "loaded\n");
    // With neither bundle nor config section left, uninstall still succeeds, but with a one-line
    // report and no next steps.
    Outcome again = RunCli({prefix[0], prefix[1], "uninstall", "--quarn-home", home_});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Lumbra plugin is not installed in " + home_ + "\n");
  }
}

// A config section without a bundle, as after someone deleted the directory by hand. Uninstall
// must still remove the section and report each half separately, and not answer that nothing is
// installed.
TEST_F(PluginCommandTest, UninstallWithSectionOnly) {
  fs::create_directories(home_);
  ASSERT_TRUE(base::WriteFile(home_ + "/config.toml", "[plugins.\"lumbra@debug\"]\n", 0644));
  Outcome o = RunCli({"quarn", "plugin", "uninstall", "--quarn-home", home_});
  ASSERT_EQ(o.status, 0) << o.err;
  // Only the first two lines are compared; the next steps are covered by the install and uninstall
  // test.
  EXPECT_THAT(o.out, ::testing::StartsWith(
                         "No on-disk lumbra plugin bundle found in " + PluginDir() + "\n" +
                         "Removed on-disk Quarn config section from " + home_ + "/config.toml\n"));
}

TEST_F(PluginCommandTest, ExportReportAndDirRules) {
  // The blank in the name is what makes the quoting in the printed cd command matter: unquoted, a
  // shell would see two words.
  std::string out = dir_ + "/export dir";
  Outcome o = RunCli({"quarn", "plugin", "export", "--dir", out});
  ASSERT_EQ(o.status, 0) << o.err;
  // issue 32 decided: the printed shell command quotes the directory.
  EXPECT_EQ(o.out, "Exported embedded Quarn plugin bundle to " + out + "\n" + "Next:\n" +
                       "  macOS/Linux: cd '" + out + "'" +
                       " && sh scripts/install_plugin.sh --grellix-bin /path/to/grellix\n" +
                       "  Windows PowerShell: Set-Location " + out +
                       "; powershell -NoProfile -ExecutionPolicy Bypass -File "
                       ".\\scripts\\Install-Plugin.ps1 --grellix-bin C:\\path\\to\\grellix.exe\n");
  EXPECT_TRUE(base::FileExists(out + "/scripts/lumbra"));
  // Only an install knows which executable to record. An exported bundle gets it later, through
  // the --grellix-bin option shown in the report.
  EXPECT_FALSE(base::FileExists(out + "/.grellix-bin"));

  // A value of blanks alone is refused with the same message as a missing flag, and nothing
  // reaches standard output.
  Outcome blank = RunCli({"plugin", "quarn", "export", "--dir", "  "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "--dir is required\n");
  EXPECT_EQ(RunCli({"quarn", "plugin", "export"}).err, "--dir is required\n");

  // The value is used as given, blanks included.
  std::string padded = dir_ + "/padded ";
  // Blanks are ignored only when deciding whether the value is empty. The path itself is not
  // trimmed, so the files must land in the directory whose name ends in a blank.
  Outcome p = RunCli({"quarn", "plugin", "export", "--dir", padded});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(p.out,
              ::testing::StartsWith("Exported embedded Quarn plugin bundle to " + padded + "\n"));
  EXPECT_TRUE(base::FileExists(padded + "/README.md"));
}

// Runs the command in a child, after before() ran there (a resource limit, another user); a
// child still running after a generous bound is killed and the row fails, as a blocking open
// would hang it.
Outcome RunCliBounded(const std::vector<std::string>& args, const std::function<void()>& before) {
  // The child's memory is not shared with the test, so the outcome travels back as text: the
  // status, a newline, then the error output. A reply of "1\nwrite x" becomes status 1 with err
  // "write x". The callback runs first, inside the child, so its changes never touch the test
  // process.
  auto text = testsupport::RunInChild([&] {
    if (before) before();
    Outcome o = RunCli(args);
    return std::to_string(o.status) + "\n" + o.err;
  });
  if (!text) ADD_FAILURE() << base::Join(args, " ") << ": still running after 30s";
  size_t nl = text.value_or("").find('\n');
  // No reply, or one without a newline, gives -1. The rows expect 0 or 1, so the caller's status
  // check fails as well.
  if (nl == std::string::npos) return {-1, "", text.value_or("")};
  return {std::stoi(text->substr(0, nl)), "", text->substr(nl + 1)};
}

// issue 48: the export writes every file through the one writer. Generated over what is at a
// file's place x the places (a top-level file, the manifest, a script): a regular file or a
// second name of one is replaced by a new file (the other name keeps its text), a link, FIFO,
// socket or directory is refused in the writer's words and left as it was, and a write that
// fails (a full disk, a directory it may not write) leaves the old file whole. No temporary
// file is left anywhere.
TEST_F(PluginCommandTest, ExportWritesEveryFileThroughTheOneWriter) {
  // Root is not held back by directory permission bits, so the row with the unwritable directory
  // has to hand the tree to another user and export as that user.
  const bool root = ::geteuid() == 0;
  // One way of occupying a file's place. The rows below fill these fields by position, so a new
  // field belongs at the end or every row has to change.
  struct Kind {
    std::string name;
    std::string words;  // empty: the export succeeds
    std::function<void(const std::string& path)> plant;
    std::function<void()> before;  // in the exporting child
    // Where the export stops: the planted place, the first file it writes (a full disk) or
    // the first in the planted place's directory (one it may not write). A file it stops at
    // other than the planted one holds an earlier export's text too.
    enum class Stop { kHere, kFirstFile, kFirstInDirectory } stop = Stop::kHere;
  };
  // Works out which file the error must name. It walks the bundle's list in order and takes the
  // first match, so it relies on the export writing in that same order. For scripts/lumbra and
  // kFirstInDirectory that is the first listed file directly in scripts, which need not be lumbra
  // itself.
  auto stopsAt = [](Kind::Stop stop, const std::string& out, const std::string& place) {
    if (stop == Kind::Stop::kHere) return out + "/" + place;
    for (std::string_view file : plugins::LumbraExportFiles()) {
      // List entries start with the bundle's own directory, which the export leaves out:
      // lumbra/README.md is written as README.md.
      std::string rel(file.substr(std::string_view("lumbra/").size()));
      if (stop == Kind::Stop::kFirstFile ||
          fs::path(rel).parent_path() == fs::path(place).parent_path()) {
        return out + "/" + rel;
      }
    }
    return std::string();
  };
  const std::string notes = dir_ + "/notes.md";
  const std::string old = "my notes\n";
  // These descriptors are set by the rows that open them and stay open while the export runs. The
  // loop closes them and puts back -1, which means that the row has none.
  int reader = -1;
  std::string socket_path;
  int socket_fd = -1;
  // The bundle's other directories stay writable (by the other user, where root runs the
  // test), so the export reaches this file and fails there.
  auto unwritable = [&](const std::string& path) {
    ASSERT_TRUE(base::WriteFile(path, old, 0644));
    // Recovers the export directory from the planted path by taking the first component below
    // dir_: for dir_/export29/scripts/lumbra that is export29.
    const fs::path out = fs::path(dir_) / *fs::relative(path, dir_).begin();
    for (const char* sub : {".quarn-plugin", "scripts", "skills/lumbra/references"}) {
      fs::create_directories(out / sub);
    }
    // The whole tree must belong to the other user, or the export would fail earlier than the
    // planted directory. lchown acts on a link itself and not on its target. The iterator does not
    // yield the starting directory, hence the separate call below.
    if (root) {
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::lchown(out.c_str(), 65534, 65534), 0);
    }
    // Comes last, since the file and the subdirectories could not be created afterwards by an
    // ordinary user. Mode 0555 still allows reading and entering the directory but no new entry in
    // it.
    ASSERT_EQ(::chmod(fs::path(path).parent_path().c_str(), 0555), 0);
  };
  // Rows with empty words expect success, the others the exact refusal, where {P} stands for the
  // path at which the export stops. Each row runs at each of the places listed below.
  const std::vector<Kind> kinds = {
      {"regular file",
       "",
       [&](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, old, 0600)); },
       {}},
      {"hard link",
       "",
       [&](const std::string& p) { ASSERT_EQ(::link(notes.c_str(), p.c_str()), 0); },
       {}},
      {"link to a file",
       "write {P}: is a symbolic link (not followed)",
       [&](const std::string& p) { fs::create_symlink(notes, p); },
       {}},
      {"dangling link",
       "write {P}: is a symbolic link (not followed)",
       [&](const std::string& p) { fs::create_symlink(dir_ + "/nowhere", p); },
       {}},
      {"FIFO without a reader",
       "write {P}: is a FIFO, not a regular file",
       [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       {}},
      {"FIFO with a reader",
       "write {P}: is a FIFO, not a regular file",
       [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         // O_NONBLOCK lets the reading end open at once although no writer exists. With a reader
         // present, opening the FIFO for writing would succeed, so this row catches a writer that
         // relies on that open failing.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       {}},
      {"socket",
       "write {P}: is a socket, not a regular file",
       [&](const std::string& p) {
         socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(socket_fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a short fixed array, and the copy below includes the terminating zero, so
         // the path must be strictly shorter than the array.
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         socket_path = p;
       },
       {}},
      {"directory",
       "write {P}: is a directory",
       [&](const std::string& p) { fs::create_directories(p + "/inside"); },
       {}},
      {"full disk", "write {P}: file too large",
       [&](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, old, 0644)); },
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         // A file size limit of zero makes the first byte written to a regular file fail with
         // "file too large", much as a full disk stops a write. The signal is ignored above
         // because its default action would kill the child before it could report.
         struct rlimit rl {
           0, 0
         };
         ::setrlimit(RLIMIT_FSIZE, &rl);
       },
       Kind::Stop::kFirstFile},
      // Root may write anywhere: the child gives up root for another user first.
      {"unwritable directory", "open {P}: permission denied", unwritable,
       [root] {
         // The group is changed first, because a process that has given up root may no longer
         // change it. If either call fails the child exits without a reply, so the export never
         // runs as root by mistake.
         if (root &&
             (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
           ::_exit(3);
         }
       },
       Kind::Stop::kFirstInDirectory},
  };
  const std::string places[] = {"README.md", ".quarn-plugin/plugin.json", "scripts/lumbra"};
  // Where another user runs the export, the way down must be open to it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Numbers a new export directory for each combination, so nothing planted or written by one row
  // is seen by the next.
  int row = 0;
  for (const auto& k : kinds) {
    for (const auto& place : places) {
      SCOPED_TRACE(k.name + " at " + place);
      const std::string out = dir_ + "/export" + std::to_string(row++);
      const std::string path = out + "/" + place;
      const std::string embedded = "lumbra/" + place;
      // Written again for each row, so that a row that changed it through a link does not make the
      // later ones fail too.
      ASSERT_TRUE(base::WriteFile(notes, old, 0644));
      // Equals path except in the last two kinds. For a full disk at scripts/lumbra it is the
      // first file of the bundle, so both parent directories are created below.
      const std::string fails_at = stopsAt(k.stop, out, place);
      fs::create_directories(fs::path(fails_at).parent_path());
      fs::create_directories(fs::path(path).parent_path());
      // Gives the file at which the export stops some earlier text, so that a writer that empties
      // the old file before failing is noticed.
      if (fails_at != path) {
        ASSERT_TRUE(base::WriteFile(fails_at, old, 0644));
      }
      k.plant(path);
      struct stat before;
      // lstat looks at the link itself, so for the link rows the inode compared later is the
      // link's and not that of notes.md.
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);

      // The planted directory gets its write permission back right after the run, whatever the
      // result, so that TearDown can delete the tree.
      Outcome o = RunCliBounded({"quarn", "plugin", "export", "--dir", out}, k.before);
      ::chmod(fs::path(path).parent_path().c_str(), 0755);
      if (k.words.empty()) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(base::ReadFile(path).value_or("?"),
                  std::string(plugins::LumbraFS().ReadFile(embedded).value()));
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // A new inode shows that a new file took over the name. For the hard link the count drops
        // from 2 to 1, so the name is no longer shared with notes.md.
        EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
        EXPECT_EQ(after.st_nlink, 1u);
        // Our own file keeps its mode.
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      } else {
        std::string words = k.words;
        // The path appears twice in the message: once from the export command and once in the
        // writer's own words. Words for a failing row must contain {P}, since replace throws when
        // find has no match.
        words.replace(words.find("{P}"), 3, fails_at);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "write embedded plugin file " + fails_at + ": " + words + "\n");
        struct stat after;
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "what was there stays";
        // Only a regular file has text to compare; reading a planted FIFO here could block.
        if (S_ISREG(after.st_mode)) {
          EXPECT_EQ(base::ReadFile(path).value_or("?"), old);
        }
        if (fails_at != path) {
          EXPECT_EQ(base::ReadFile(fails_at).value_or("?"), old) << "the old file was cut";
        }
      }
      // Checked for every row, but it matters for the links and the hard link, where writing in
      // place would change this file under its other name.
      EXPECT_EQ(base::ReadFile(notes).value_or("?"), old) << "written through";
      EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
      if (reader >= 0) {
        char buf[16];
        // Zero means end of file: no writer is left and no bytes are waiting. Anything the export
        // had written would be returned here instead.
        EXPECT_EQ(::read(reader, buf, sizeof(buf)), 0) << "something was written into the FIFO";
        ::close(reader);
        reader = -1;
      }
      if (socket_fd >= 0) {
        ::close(socket_fd);
        socket_fd = -1;
      }
      // Covers the successful and the failed rows alike, in all subdirectories. It relies on the
      // writer's temporary names containing ".tmp-".
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      }
    }
  }
}

// A standard output that takes nothing.
class FullBuf : public std::streambuf {
 protected:
  // Both ways into the buffer must refuse: single characters arrive through overflow, longer text
  // through xsputn. The stream then only records an error state, so a command that does not check
  // it would still return 0.
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The order gives each report its turn: the first uninstall has something to remove, the second
// finds nothing, and both reports must fail with status 1 when they cannot be written.
TEST_F(PluginCommandTest, FailedReportWriteFails) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"quarn", "plugin", "install", "--quarn-home", home_},
        std::vector<std::string>{"quarn", "plugin", "uninstall", "--quarn-home", home_},
        std::vector<std::string>{"quarn", "plugin", "uninstall", "--quarn-home", home_},
        std::vector<std::string>{"quarn", "plugin", "export", "--dir", dir_ + "/x"}}) {
    SCOPED_TRACE(args[2]);
    FullBuf buf;
    std::ostream out(&buf);
    std::ostringstream err;
    int status = runMain(
        args, [](std::string_view) { return std::nullopt; }, out, err);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(err.str(), HasSubstr("write standard output: I/O error"));
  }
}

TEST_F(PluginCommandTest, HelpListsQuarnNotPlugin) {
  Outcome o = RunCli({"--help"});
  EXPECT_THAT(o.out, HasSubstr("\n  quarn          Use the Quarn assistant surface and inspect "
                               "CLI/app-server/plugin wiring\n"));
  // The two leading blanks and the trailing one match a row of the command list only, so the word
  // plugin in the description of quarn does not count.
  EXPECT_THAT(o.out, Not(HasSubstr("\n  plugin ")));
  Outcome q = RunCli({"quarn", "--help"});
  EXPECT_THAT(q.out, HasSubstr("Install, uninstall, or export the embedded Quarn plugin bundle"));
  Outcome p = RunCli({"quarn", "plugin", "--help"});
  EXPECT_THAT(p.out, HasSubstr("  export      Export the embedded Lumbra Quarn plugin bundle to "
                               "disk\n"));
  EXPECT_THAT(p.out, HasSubstr("  install     Install the embedded Lumbra Quarn plugin into "
                               "QUARN_HOME\n"));
  EXPECT_THAT(p.out, HasSubstr("  uninstall   Remove the embedded Lumbra Quarn plugin from "
                               "QUARN_HOME\n"));
  // Hidden commands are left out of the list but still answer --help with their flags.
  Outcome i = RunCli({"plugin", "quarn", "install", "--help"});
  EXPECT_THAT(i.out,
              HasSubstr("--quarn-home string   Override QUARN_HOME for plugin installation"));
}

// The expected ending is the file name of the test binary, so renaming that build target means
// changing it here.
TEST(CurrentExecutablePath, NamesThisTest) {
  std::string p = currentExecutablePath();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(p.ends_with("/grellix_cli_test")) << p;
}

// Commands the bundle's documents name that are not part of the tree yet. Remove an entry
// when its command is built; the test below fails while a built command stays listed.
const std::vector<std::string> kPendingCommands = {};

// Every `grellix ...` command line that the bundle's documents quote: the lines of fenced
// code blocks and the inline code spans that start with "grellix ".
std::vector<std::pair<std::string, std::string>> quotedCommandLines() {
  // Each entry pairs the document's path with the command text, so that a failure can say where
  // the line stands.
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto path : plugins::LumbraExportFiles()) {
    if (!path.ends_with(".md")) continue;
    std::string text(plugins::LumbraFS().ReadFile(path).value());
    bool in_block = false;
    for (const auto& raw : base::Split(text, "\n")) {
      std::string line(base::TrimSpace(raw));
      // Any line starting with three backquotes switches the state, with or without a language
      // name after them. The state starts afresh for each document.
      if (line.starts_with("```")) {
        in_block = !in_block;
        continue;
      }
      if (in_block) {
        if (line.starts_with("grellix ")) lines.emplace_back(std::string(path), line);
        continue;
      }
      // Pairs backquotes from left to right and goes on after the closing one. From "use `grellix
      // help` or `x`" it keeps only the first span. An unpaired backquote ends the line, and spans
      // do not cross lines.
      for (size_t pos = line.find('`'); pos != std::string::npos;) {
        size_t end = line.find('`', pos + 1);
        if (end == std::string::npos) break;
        std::string span = line.substr(pos + 1, end - pos - 1);
        if (span.starts_with("grellix ")) lines.emplace_back(std::string(path), span);
        pos = line.find('`', end + 1);
      }
    }
  }
  return lines;
}

// Compares whole words from the start: an entry "a b" covers "a b c" but not "a bc". With an empty
// list nothing is pending.
bool isPending(const std::vector<std::string>& words) {
  for (const auto& pending : kPendingCommands) {
    auto parts = base::Split(pending, " ");
    if (words.size() >= parts.size() && std::equal(parts.begin(), parts.end(), words.begin())) {
      return true;
    }
  }
  return false;
}

TEST(BundleCommandLines, ParseWithTheCommandTree) {
  auto lines = quotedCommandLines();
  // Guards against a collector that finds nothing, with which the loop below would pass without
  // testing anything.
  ASSERT_GT(lines.size(), 20u);
  size_t checked = 0;
  for (const auto& [file, line] : lines) {
    SCOPED_TRACE(file + ": " + line);
    // A span may end in "..." (a family of commands) or hold placeholders in <>.
    if (line.find("...") != std::string::npos) continue;
    auto argv = config::ParseCommandArgv(line);
    ASSERT_TRUE(argv) << argv.error().what();
    // Drops the program name. The first element exists because every collected line starts with
    // "grellix ".
    std::vector<std::string> args(argv->begin() + 1, argv->end());
    if (isPending(args)) continue;

    std::ostringstream out, err;
    // Parsing changes the flags of the tree, so each line gets a new one. No environment lookup is
    // needed because nothing is run.
    auto root = newRootCommand(nullptr, out, err);
    std::vector<std::string> rest;
    auto [cmd, found] = root->Find(args, &rest);
    ASSERT_TRUE(found) << found.error().what();
    // Ending at the root is right only for lines such as `grellix --help`. Otherwise the first
    // word is not a known command.
    if (cmd == root.get()) {
      ASSERT_TRUE(!args.empty() && args[0].starts_with("-"));
    }
    // Added when a command runs: --help everywhere, --version on the root.
    cmd->InitDefaultHelpFlag();
    if (cmd == root.get()) cmd->InitDefaultVersionFlag();
    auto& flags = cmd->AllFlags();
    auto parsed = flags.Parse(rest);
    ASSERT_TRUE(parsed) << parsed.error().what();
    // A group takes no arguments of its own, so a word left over here is a subcommand that does
    // not exist. Runnable commands apply their own argument rule below.
    if (!cmd->Runnable()) {
      EXPECT_TRUE(flags.Args().empty()) << "unknown command under " << cmd->CommandPath();
    } else if (cmd->args) {
      auto ok = cmd->args(*cmd, flags.Args());
      EXPECT_TRUE(ok) << ok.error().what();
    }
    ++checked;
  }
  // Skipped lines are not counted, so this fails if the skips above come to swallow nearly
  // everything.
  EXPECT_GT(checked, 5u);
}

TEST(BundleCommandLines, PendingCommandsAreNotBuiltYet) {
  std::ostringstream out, err;
  auto root = newRootCommand(nullptr, out, err);
  for (const auto& pending : kPendingCommands) {
    auto words = base::Split(pending, " ");
    std::vector<std::string> rest;
    auto [cmd, found] = root->Find(words, &rest);
    // Finding some command is not enough, since the search may stop at a parent: for "quarn x" it
    // could return quarn with x left over. Only the full path with nothing left counts as built.
    bool built =
        found && cmd != nullptr && rest.empty() && cmd->CommandPath() == "grellix " + pending;
    EXPECT_FALSE(built) << pending << " is built now: drop it from kPendingCommands";
  }
}

}  // namespace
}  // namespace grellix::cli
