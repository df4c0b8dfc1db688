/*
 * Drives small command trees from argument vectors and checks what they return, print and run.
 * Except for the argument checkers, the tests build a Tree whose root writes to string streams and
 * whose leaf commands log their calls in ran. Exec sets the arguments and executes from the root,
 * so routing, flag parsing, argument checks and output are exercised together. The streams and ran
 * accumulate over calls on one tree, so a test needs a new Tree or a cleared stream to look at one
 * call alone. The completion tests also generate scripts directly, and one runs the bash script in
 * a real shell.
 */
#include "command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace grellix::command {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree: root (persistent --profile) > admin (persistent --admin-key) > tunnels > list.
struct Tree {
  // A Tree must stay where it was built: the root keeps the addresses of out and err, and the run
  // functions capture this.
  std::unique_ptr<Command> root;
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> ran;  // "path:args"
  // list and run are borrowed pointers into commands that root owns, and are valid only as long as
  // it lives.
  Command* list = nullptr;
  Command* run = nullptr;

  Tree() {
    root = Command::New("app", "An app");
    root->long_desc = "An app that does things.";
    root->version = "1.2.3";
    root->SetOut(&out);
    root->SetErr(&err);
    root->PersistentFlags().String("profile", "", "Profile to use");

    auto admin = Command::New("admin", "Administrative operations");
    admin->PersistentFlags().String("admin-key", "", "Admin key reference");
    auto tunnels = Command::New("tunnels", "Manage tunnels");
    auto list_cmd = Command::New("list", "List tunnels");
    list_cmd->aliases = {"ls"};
    list_cmd->args = NoArgs();
    list_cmd->Flags().Bool("json", false, "Write JSON");
    list_cmd->run = Record();
    // AddCommand returns the added child. Its address stays good when tunnels and admin are moved
    // into their parents below, because only the owning pointers move. Each child is attached
    // before its parent is handed over, since the local pointer is null afterwards.
    list = &tunnels->AddCommand(std::move(list_cmd));
    admin->AddCommand(std::move(tunnels));
    root->AddCommand(std::move(admin));

    auto run_cmd = Command::New("run", "Run the thing");
    run_cmd->Flags().Duration("wait", std::chrono::seconds(30), "How long to wait");
    run_cmd->args = MaximumNArgs(1);
    run_cmd->run = Record();
    run = &root->AddCommand(std::move(run_cmd));

    auto secret = Command::New("secret", "Hidden helper");
    secret->hidden = true;
    // No argument check is set here, so this command takes any arguments.
    secret->run = Record();
    root->AddCommand(std::move(secret));
  }

  // Gives a run function that logs the command's path and arguments instead of doing work. The
  // path uses real names, so a call through the alias ls is logged under list. Brackets keep
  // argument boundaries visible: "a b" gives [a b], while "a", "b" gives [a][b].
  RunFunc Record() {
    return [this](Command& cmd, const Args& args) -> base::Status {
      std::string line = cmd.CommandPath() + ":";
      for (const auto& a : args) line += "[" + a + "]";
      ran.push_back(line);
      // Holds only if the context passed to ExecuteContext reached the command that runs. EXPECT
      // is needed because ASSERT returns void and cannot be used in a function that returns a
      // Status.
      EXPECT_TRUE(static_cast<bool>(cmd.Context()));
      return base::Ok();
    };
  }

  base::Status Exec(std::vector<std::string> args) {
    root->SetArgs(std::move(args));
    return root->ExecuteContext(base::Context::Background());
  }
};

TEST(CommandTest, RoutesToNestedCommandsWithInheritedFlags) {
  Tree t;
  // The value p1 stands before the first command name, so the search must know that --profile
  // takes a value; otherwise p1 would be taken for a command. What is left for routing is admin,
  // tunnels, ls.
  ASSERT_TRUE(t.Exec({"--profile", "p1", "admin", "--admin-key=env:K", "tunnels", "ls", "--json"}));
  EXPECT_THAT(t.ran, ::testing::ElementsAre("app admin tunnels list:"));
  EXPECT_TRUE(t.list->Flags().Changed("json"));
  EXPECT_EQ(t.list->Flags().Name(), "list");
  EXPECT_EQ(*t.list->Flags().GetString("profile"), "p1");
  // The persistent flag object is shared, so its owner sees the value too.
  EXPECT_EQ(*t.root->PersistentFlags().GetString("profile"), "p1");
  EXPECT_TRUE(t.err.str().empty());
  EXPECT_TRUE(t.out.str().empty());
}

TEST(CommandTest, LocalFlagShadowsInheritedOne) {
  Tree t;
  // Defined after the command joined the tree, as builders may do.
  t.run->Flags().String("profile", "local", "Run's own profile");
  ASSERT_TRUE(t.Exec({"run", "--profile", "x"}));
  EXPECT_EQ(*t.run->Flags().GetString("profile"), "x");
  // The value must land in run's own flag only; the root's flag of the same name stays untouched
  // and is no longer listed as inherited.
  EXPECT_FALSE(t.root->PersistentFlags().Changed("profile"));
  EXPECT_FALSE(t.run->InheritedFlags()->Lookup("profile"));
}

TEST(CommandTest, ArgumentAndFlagErrorsAreReturnedNotPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases fail at different points: argument count, a stray argument on a leaf, an unknown
  // name at the root, a value that does not parse, a persistent flag from another branch
  // (--admin-key belongs to admin, not run), and a flag at the end with no value.
  for (const auto& c : std::vector<Case>{
           {{"run", "a", "b"}, "accepts at most 1 arg(s), received 2"},
           {{"admin", "tunnels", "list", "x"},
            R"(unknown command "x" for "app admin tunnels list")"},
           {{"nope"}, R"(unknown command "nope" for "app")"},
           {{"run", "--wait", "soon"},
            R"(invalid argument "soon" for "--wait" flag: time: invalid duration "soon")"},
           {{"run", "--admin-key=x"}, "unknown flag: --admin-key"},
           {{"run", "--wait"}, "flag needs an argument: --wait"},
       }) {
    Tree t;
    auto st = t.Exec(c.args);
    // The failure message reads the first argument, so every case needs at least one.
    ASSERT_FALSE(st) << c.args[0];
    EXPECT_EQ(st.error().what(), c.error);
    EXPECT_TRUE(t.ran.empty());
    EXPECT_EQ(t.err.str(), "");
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(CommandTest, ArgCheckers) {
  Command cmd("x", "");
  struct Case {
    ArgsFunc fn;
    size_t n;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {ExactArgs(2), 2, ""},
           {ExactArgs(2), 1, "accepts 2 arg(s), received 1"},
           {MinimumNArgs(1), 0, "requires at least 1 arg(s), only received 0"},
           {RangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
           {RangeArgs(1, 2), 2, ""},
           {ArbitraryArgs(), 9, ""},
           {NoArgs(), 0, ""},
       }) {
    // Builds n copies of "a", as the checkers are judged by count alone. Both bounds of a range
    // are inclusive: RangeArgs(1, 2) accepts 2 and refuses 3. An empty error in the table means
    // success.
    auto st = c.fn(cmd, Args(c.n, "a"));
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
  }
}

TEST(CommandTest, RootWithoutCommandPrintsHelp) {
  Tree t;
  ASSERT_TRUE(t.Exec({}));
  // help, completion, --help and --version are not defined by Tree; execution adds them. The
  // hidden command is absent, and both lists are sorted by name.
  const std::string want =
      "An app that does things.\n"
      "\n"
      "Usage:\n"
      "  app [command]\n"
      "\n"
      "Available Commands:\n"
      "  admin       Administrative operations\n"
      "  completion  Generate the autocompletion script for the specified shell\n"
      "  help        Help about any command\n"
      "  run         Run the thing\n"
      "\n"
      "Flags:\n"
      "  -h, --help             help for app\n"
      "      --profile string   Profile to use\n"
      "  -v, --version          version for app\n"
      "\n"
      "Use \"app [command] --help\" for more information about a command.\n";
  EXPECT_EQ(t.out.str(), want);
}

TEST(CommandTest, SubcommandHelpShowsLocalAndGlobalFlags) {
  Tree t;
  ASSERT_TRUE(t.Exec({"admin", "tunnels", "list", "--help"}));
  const std::string want =
      "List tunnels\n"
      "\n"
      "Usage:\n"
      "  app admin tunnels list [flags]\n"
      "\n"
      "Aliases:\n"
      "  list, ls\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for list\n"
      "      --json   Write JSON\n"
      "\n"
      "Global Flags:\n"
      "      --admin-key string   Admin key reference\n"
      "      --profile string     Profile to use\n";
  EXPECT_EQ(t.out.str(), want);
  // The help flag ends the call before the command's run function.
  EXPECT_TRUE(t.ran.empty());
}

TEST(CommandTest, GroupWithoutRunPrintsItsHelp) {
  Tree t;
  ASSERT_TRUE(t.Exec({"admin"}));
  EXPECT_THAT(t.out.str(), HasSubstr("Usage:\n  app admin [command]\n"));
  // The description starts 12 columns after the name starts, although tunnels has only 7 letters,
  // so the name column has a minimum width.
  EXPECT_THAT(t.out.str(), HasSubstr("  tunnels     Manage tunnels\n"));
}

TEST(CommandTest, VersionFlagUsesTemplate) {
  for (const char* flag : {"--version", "-v"}) {
    Tree t;
    t.root->SetVersionTemplate("{{.Version}}\n");
    ASSERT_TRUE(t.Exec({flag}));
    EXPECT_EQ(t.out.str(), "1.2.3\n");
  }
  // With no template set, the default text is used, which includes the command's name.
  Tree t;
  ASSERT_TRUE(t.Exec({"--version"}));
  EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
}

TEST(CommandTest, HiddenCommandRunsButIsNotListed) {
  Tree t;
  ASSERT_TRUE(t.Exec({"secret", "a"}));
  EXPECT_THAT(t.ran, ::testing::ElementsAre("app secret:[a]"));
  // Clears the buffer so that the check below sees only the help text.
  t.out.str("");
  ASSERT_TRUE(t.Exec({"--help"}));
  EXPECT_THAT(t.out.str(), Not(HasSubstr("secret")));
}

TEST(CommandTest, ReplaceableHelpUsageAndHelpCommand) {
  Tree t;
  // SetOut was called on the root alone, so this text reaches t.out only because run inherits its
  // parent's stream.
  t.run->SetHelpFunc([](Command& cmd, const Args&) { cmd.OutOrStdout() << "custom help\n"; });
  ASSERT_TRUE(t.Exec({"run", "-h"}));
  EXPECT_EQ(t.out.str(), "custom help\n");

  Tree h;
  auto help = Command::New("help [topic]", "Custom help");
  help->args = MaximumNArgs(1);
  help->run = [](Command& cmd, const Args& args) -> base::Status {
    cmd.OutOrStdout() << "topic " << (args.empty() ? "-" : args[0]) << "\n";
    return base::Ok();
  };
  h.root->SetHelpCommand(std::move(help));
  ASSERT_TRUE(h.Exec({"help", "x"}));
  EXPECT_EQ(h.out.str(), "topic x\n");
  // A replacement help command goes through the same argument check as any other command.
  auto st = h.Exec({"help", "a", "b"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "accepts at most 1 arg(s), received 2");
}

TEST(CommandTest, DefaultHelpCommandFindsCommands) {
  Tree t;
  ASSERT_TRUE(t.Exec({"help", "run"}));
  EXPECT_THAT(t.out.str(), HasSubstr("Usage:\n  app run [flags]\n"));
  auto st = t.Exec({"help", "nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), R"(unknown help topic "nope")");
}

TEST(CommandTest, ErrorsPrintedWhenNotSilenced) {
  Tree t;
  // Both commands are switched because each has its own flag, true by default. silence_usage stays
  // true, so the error line is the whole output.
  t.root->silence_errors = false;
  t.run->silence_errors = false;
  ASSERT_FALSE(t.Exec({"run", "a", "b"}));
  EXPECT_EQ(t.err.str(), "Error: accepts at most 1 arg(s), received 2\n");
}

TEST(CommandTest, RequiredFlagsAndPersistentPreRun) {
  Tree t;
  ASSERT_TRUE(t.run->MarkFlagRequired("wait"));
  // The 30 second default of --wait does not count as the flag being given.
  auto st = t.Exec({"run"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), R"(required flag(s) "wait" not set)");

  Tree p;
  std::string seen;
  p.root->persistent_pre_run = [&](Command& cmd, const Args&) -> base::Status {
    // The hook is set on the root but receives the command being executed, hence "app run". Its
    // failure is returned as is and keeps run from being called.
    seen = cmd.CommandPath();
    return base::Fail("pre-run failed");
  };
  st = p.Exec({"run"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "pre-run failed");
  EXPECT_EQ(seen, "app run");
  EXPECT_TRUE(p.ran.empty());
}

TEST(CommandTest, DoubleDashKeepsArgumentsAway) {
  Tree t;
  // Read as a flag, --wait would fail for lack of a value. After the double dash it is a plain
  // argument, and the dash itself is not passed on.
  ASSERT_TRUE(t.Exec({"run", "--", "--wait"}));
  EXPECT_THAT(t.ran, ::testing::ElementsAre("app run:[--wait]"));
}

TEST(CompletionTest, ScriptsNameCommandsAndFlags) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Tree t;
    ASSERT_TRUE(t.Exec({"completion", shell}));
    const std::string script = t.out.str();
    EXPECT_THAT(script, HasSubstr("admin tunnels"));
    EXPECT_THAT(script, HasSubstr("list"));
    EXPECT_THAT(script, HasSubstr("json"));
    EXPECT_THAT(script, HasSubstr("profile"));
    EXPECT_THAT(script, Not(HasSubstr("secret")));
  }
  Tree t;
  auto bad = GenerateCompletion(*t.root, "tcsh");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unsupported shell tcsh");
}

// issue 35: a completion script that cannot be written fails the command, as every other
// output does.
TEST(CompletionTest, AScriptThatCannotBeWrittenFails) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Tree t;
    // badbit stays set until cleared, so writes to this stream fail and the command has to report
    // it through its Status.
    t.out.setstate(std::ios::badbit);
    auto st = t.Exec({"completion", shell});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "write standard output: I/O error");
  }
}

// Loads the bash script in a real bash and asks it to complete a few command lines.
TEST(CompletionTest, BashScriptCompletes) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  Tree t;
  auto script = GenerateCompletion(*t.root, "bash");
  ASSERT_TRUE(script);
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/grellix-completion-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    // The inner scope closes the file, which flushes the script to disk before bash reads it.
    std::ofstream f(path);
    f << *script;
    // Sets by hand the variables bash fills in during completion. COMP_CWORD counts from 0, so 3
    // is "ad"; the word p before it is the value of --profile and must not be taken for a command.
    f << "COMP_WORDS=(app --profile p ad); COMP_CWORD=3; _app_completions; "
         "echo \"1:${COMPREPLY[*]}\"\n";
    // An empty last word asks for every candidate below admin tunnels.
    f << "COMP_WORDS=(app admin tunnels \"\"); COMP_CWORD=3; _app_completions; "
         "echo \"2:${COMPREPLY[*]}\"\n";
    // The alias ls has to resolve to list for --json to be offered.
    f << "COMP_WORDS=(app admin tunnels ls --j); COMP_CWORD=4; _app_completions; "
         "echo \"3:${COMPREPLY[*]}\"\n";
  }
  std::string cmd = std::string("bash ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) output.append(buf, n);
  // EXPECT lets the test go on to remove the temporary file even when bash fails.
  EXPECT_EQ(pclose(p), 0);
  std::remove(path);
  EXPECT_EQ(output, "1:admin\n2:list --admin-key --help -h --profile\n3:--json\n");
}

}  // namespace
}  // namespace grellix::command
