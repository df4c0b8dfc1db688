/*
 * Checks what the command line prints and which exit status it gives, at two levels: most tests
 * call runMain inside the test process with string streams, and the last one spawns the built
 * executable with its output sent to temporary files. Both helpers return the same status and
 * texts, so the expectations read alike. The test of error outcomes calls executeRoot directly
 * instead, because it has to hang a failing command of its own on the tree.
 */
#include "cli/root_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/exit_error.h"
#include "cli/help_topics.h"
#include "cli/web_properties.h"
#include "version/version.h"

extern char** environ;

namespace grellix::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written out in full, so a change to the topics or their order in the error text has to be made
// here too. It has no newline; each expectation adds the one executeRoot prints.
const char kUnknownTopics[] =
    "available topics: doctor, oauth, plugin, quickstart, samples, troubleshooting";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Takes args without the program name. The lookup reports every variable as unset, so the caller's
// environment does not reach commands through it. Since err is not std::cerr, executeRoot writes
// the error line straight to the stream and leaves control characters as they are.
Outcome RunCli(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  int status = runMain(args, env, out, err);
  return {status, out.str(), err.str()};
}

TEST(RootCommandTest, NoArgumentsPrintsRootHelp) {
  Outcome o = RunCli({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The long description ends without a newline, so the first of these two ends its last line and
  // the second makes the blank line.
  EXPECT_THAT(o.out, StartsWith(rootCommandLong() + "\n\nUsage:\n  grellix [command]\n"));
  EXPECT_THAT(o.out, HasSubstr("Canonical setup URLs:\n  Tunnels management: "));
  // The newlines on both sides make each topic match a whole line, not the start of a longer one.
  for (const auto& topic : availableHelpTopics()) {
    EXPECT_THAT(o.out, HasSubstr("\n  grellix help " + topic + "\n")) << topic;
  }
  EXPECT_THAT(o.out,
              HasSubstr("  help           Show help for an agent-first topic or subcommand\n"));
  EXPECT_THAT(o.out, HasSubstr("  -v, --version   version for grellix\n"));
  // "help" without a topic is the same page.
  EXPECT_EQ(RunCli({"help"}).out, o.out);
}

TEST(RootCommandTest, LongDescriptionLines) {
  std::string want =
      "Grellix for the Velmar MCP control plane.\n"
      "Use it to connect a local or private MCP server to the Velmar control plane over an "
      "outbound tunnel.\n"
      "When it starts, it runs the long-lived tunnel daemon and exposes local operator surfaces "
      "at /healthz, /readyz, and /ui.\n"
      "Fastest Quarn terminal path: grellix quarn assistant \"Summarize what grellix is doing in "
      "this checkout.\"\n"
      "\n"
      "Canonical setup URLs:\n";
  for (const auto& p : webProperties()) {
    want += "  " + std::string(p.label) + ": " + std::string(p.url) + "\n";
  }
  // Each URL line already ends in a newline, so the leading one here gives the blank separator.
  // The last topic has none, as rootCommandLong puts newlines only between lines.
  want +=
      "\nAgent-first help topics:\n"
      "  grellix help doctor\n  grellix help oauth\n  grellix help plugin\n"
      "  grellix help quickstart\n  grellix help samples\n  grellix help troubleshooting";
  EXPECT_EQ(rootCommandLong(), want);
}

TEST(RootCommandTest, VersionFlag) {
  // Follows the build: with a commit identifier the text has the form "1.2.0 (git sha: abc)",
  // otherwise it is the version alone.
  std::string want = version::GitSHA().empty()
                         ? version::Version()
                         : version::Version() + " (git sha: " + version::GitSHA() + ")";
  EXPECT_EQ(versionText(), want);
  for (const char* flag : {"--version", "-v"}) {
    Outcome o = RunCli({flag});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, want + "\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(RootCommandTest, HelpCommandCases) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, unless empty
    std::string err;
  };
  const std::string doctor = *loadHelpTopic("doctor");
  // A topic is trimmed before lookup: "  doctor\t" finds doctor, and "  " is reported as "". One
  // argument with an inner space is looked up whole, while two arguments fail the count check and
  // never reach the lookup.
  std::vector<Case> cases = {
      {{"help", "doctor"}, 0, doctor, ""},
      {{"help", "  doctor\t"}, 0, doctor, ""},
      {{"help", "nope"},
       1,
       "",
       std::string("unknown help topic \"nope\"; ") + kUnknownTopics + "\n"},
      {{"help", "help"},
       1,
       "",
       std::string("unknown help topic \"help\"; ") + kUnknownTopics + "\n"},
      {{"help", "  "}, 1, "", std::string("unknown help topic \"\"; ") + kUnknownTopics + "\n"},
      {{"help", "admin tunnels"},
       1,
       "",
       std::string("unknown help topic \"admin tunnels\"; ") + kUnknownTopics + "\n"},
      {{"help", "admin", "tunnels"}, 1, "", "accepts at most 1 arg(s), received 2\n"},
      {{"nope"}, 1, "", "unknown command \"nope\" for \"grellix\"\n"},
      {{"--nope"}, 1, "", "unknown flag: --nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.status, c.status);
    // Failing rows have an empty out, which is compared too: an error must leave standard output
    // untouched.
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// A name that is no topic falls back to the command's own help, as completion does. Plugin is both
// a topic and a command, and the topic page is the one printed.
TEST(RootCommandTest, HelpFindsCommandsAndPluginTopicWins) {
  Outcome o = RunCli({"help", "completion"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("Usage:\n  grellix completion [command]\n"));
  Outcome plugin = RunCli({"help", "plugin"});
  EXPECT_EQ(plugin.status, 0);
  EXPECT_THAT(plugin.out, HasSubstr("\n  macOS/Linux: cd /tmp/tunnel-plugin && sh "
                                    "scripts/install_plugin.sh --grellix-bin /path/to/grellix\n"));
  EXPECT_THAT(plugin.out, ::testing::Not(HasSubstr("{{")));
}

TEST(RootCommandTest, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Outcome o = RunCli({"completion", shell});
    EXPECT_EQ(o.status, 0) << shell;
    EXPECT_THAT(o.out, HasSubstr("grellix")) << shell;
    EXPECT_THAT(o.out, HasSubstr("completion")) << shell;
  }
}

TEST(ExitStatusTest, OnlyTheTopLevelErrorCarriesTheStatus) {
  struct Case {
    std::string label;
    base::Status outcome;
    int status;
    std::string err;
  };
  // A code counts only on the outermost error: silentExitError(3) wrapped in "outer" gives 1, and
  // its empty text leaves "outer: " to print. A code of zero on an error also becomes 1, so a
  // failure does not look like success to a shell.
  std::vector<Case> cases = {
      {"silent 2", base::Fail(silentExitError(2)), 2, ""},
      {"silent 0", base::Fail(silentExitError(0)), 1, ""},
      {"plain", base::Fail("boom"), 1, "boom\n"},
      {"empty text", base::Fail(""), 1, ""},
      {"wrapped silent", base::Fail(base::Error::Wrap(silentExitError(3), "outer")), 1,
       "outer: \n"},
      {"own code", base::Fail(base::Error::New("bad").WithExitCode(4)), 4, "bad\n"},
      {"code zero", base::Fail(base::Error::New("bad").WithExitCode(0)), 1, "bad\n"},
      {"success", base::Ok(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream out, err;
    // The lookup is an empty std::function, which throws if called; the command run here does not
    // use it. Each case gets a new tree, so "fail" is added once per root.
    auto root = newRootCommand({}, out, err);
    auto child = command::Command::New("fail", "fails");
    base::Status outcome = c.outcome;
    child->run = [outcome](command::Command&, const command::Args&) { return outcome; };
    root->AddCommand(std::move(child));
    EXPECT_EQ(executeRoot(*root, {"fail"}, err), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// The built program, run as a user would.
Outcome RunBinary(const std::vector<std::string>& args) {
  const char* dir = std::getenv("GRELLIX_BINARY_DIR");
  std::string bin = dir != nullptr ? std::string(dir) + "/grellix" : GRELLIX_TEST_BINARY;
  // Writable arrays, because mkstemp replaces the X's in place. With files in place of pipes, the
  // child cannot block on a full pipe while the parent waits for it before reading.
  char out_path[] = "/tmp/grellix-out-XXXXXX";
  char err_path[] = "/tmp/grellix-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The argv pointers refer to these strings, so the vector must be complete before they are taken
  // and must outlive the spawn.
  std::vector<std::string> store = {bin};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  // The status stays -1 when the spawn fails or the child is ended by a signal, which no real exit
  // status equals.
  Outcome o{-1, "", ""};
  if (rc == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  // Opens the file afresh by its path, so reading starts at the beginning, then deletes it; a path
  // can be read only once.
  auto slurp = [](const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path);
    return ss.str();
  };
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

TEST(BinaryTest, EndToEndCases) {
  Outcome root = RunBinary({});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  EXPECT_THAT(root.out, HasSubstr("Canonical setup URLs:\n"));
  for (const auto& topic : availableHelpTopics()) {
    EXPECT_THAT(root.out, HasSubstr("  grellix help " + topic + "\n"));
  }

  for (const char* flag : {"--version", "-v"}) {
    Outcome v = RunBinary({flag});
    EXPECT_EQ(v.status, 0);
    // Only the start is compared, since a commit identifier may follow. The next two checks
    // together require exactly one newline, at the very end.
    EXPECT_THAT(v.out, StartsWith(version::SemanticVersion()));
    EXPECT_EQ(v.out.back(), '\n');
    EXPECT_EQ(v.out.find('\n'), v.out.size() - 1);
  }

  Outcome doctor = RunBinary({"help", "doctor"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_EQ(doctor.out, *loadHelpTopic("doctor"));

  Outcome nope = RunBinary({"help", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.out, "");
  EXPECT_EQ(nope.err, std::string("unknown help topic \"nope\"; ") + kUnknownTopics + "\n");

  Outcome count = RunBinary({"help", "admin", "tunnels"});
  EXPECT_EQ(count.status, 1);
  EXPECT_EQ(count.out, "");
  EXPECT_EQ(count.err, "accepts at most 1 arg(s), received 2\n");
}

}  // namespace
}  // namespace grellix::cli
