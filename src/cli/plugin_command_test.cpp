#include "cli/plugin_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "cli/root_command.h"
#include "config/command_argv.h"
#include "plugins/bundle.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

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

class PluginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/grellix-plugin-cmd-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/quarn";
  }
  void TearDown() override {
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    umask(old_umask_);
  }
  std::string PluginDir() const { return home_ + "/plugins/cache/debug/lumbra/local"; }

  mode_t old_umask_ = 0;
  std::string dir_;
  std::string home_;
};

TEST_F(PluginCommandTest, InstallUninstallReports) {
  for (std::vector<std::string> prefix :
       {std::vector<std::string>{"quarn", "plugin"}, std::vector<std::string>{"plugin", "quarn"}}) {
    SCOPED_TRACE(prefix[0]);
    auto args = [&](std::string verb) {
      auto a = prefix;
      a.push_back(verb);
      return a;
    };
    // The home comes from QUARN_HOME of the command's environment.
    Outcome in = RunCli(args("install"), {{"QUARN_HOME", home_}});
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
    EXPECT_EQ(base::ReadFile(PluginDir() + "/.grellix-bin").value(),
              currentExecutablePath() + "\n");

    Outcome un2 = RunCli({prefix[0], prefix[1], "uninstall", "--quarn-home", home_});
    ASSERT_EQ(un2.status, 0) << un2.err;
    EXPECT_EQ(un2.out, "Removed on-disk lumbra plugin bundle from " + PluginDir() + "\n" +
                           "Removed on-disk Quarn config section from " + home_ +
                           "/config.toml\n"
                           "Next:\n"
                           "  grellix quarn plugin install\n"
                           "  restart any existing Quarn session if the plugin was already "
                           "loaded\n");
    Outcome again = RunCli({prefix[0], prefix[1], "uninstall", "--quarn-home", home_});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Lumbra plugin is not installed in " + home_ + "\n");
  }
}

TEST_F(PluginCommandTest, UninstallWithSectionOnly) {
  fs::create_directories(home_);
  ASSERT_TRUE(base::WriteFile(home_ + "/config.toml", "[plugins.\"lumbra@debug\"]\n", 0644));
  Outcome o = RunCli({"quarn", "plugin", "uninstall", "--quarn-home", home_});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith(
                         "No on-disk lumbra plugin bundle found in " + PluginDir() + "\n" +
                         "Removed on-disk Quarn config section from " + home_ + "/config.toml\n"));
}

TEST_F(PluginCommandTest, ExportReportAndDirRules) {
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
  EXPECT_FALSE(base::FileExists(out + "/.grellix-bin"));

  Outcome blank = RunCli({"plugin", "quarn", "export", "--dir", "  "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "--dir is required\n");
  EXPECT_EQ(RunCli({"quarn", "plugin", "export"}).err, "--dir is required\n");

  // The value is used as given, blanks included.
  std::string padded = dir_ + "/padded ";
  Outcome p = RunCli({"quarn", "plugin", "export", "--dir", padded});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_THAT(p.out,
              ::testing::StartsWith("Exported embedded Quarn plugin bundle to " + padded + "\n"));
  EXPECT_TRUE(base::FileExists(padded + "/README.md"));
}

// A standard output that takes nothing.
class FullBuf : public std::streambuf {
 protected:
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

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
  Outcome i = RunCli({"plugin", "quarn", "install", "--help"});
  EXPECT_THAT(i.out,
              HasSubstr("--quarn-home string   Override QUARN_HOME for plugin installation"));
}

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
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto path : plugins::LumbraExportFiles()) {
    if (!path.ends_with(".md")) continue;
    std::string text(plugins::LumbraFS().ReadFile(path).value());
    bool in_block = false;
    for (const auto& raw : base::Split(text, "\n")) {
      std::string line(base::TrimSpace(raw));
      if (line.starts_with("```")) {
        in_block = !in_block;
        continue;
      }
      if (in_block) {
        if (line.starts_with("grellix ")) lines.emplace_back(std::string(path), line);
        continue;
      }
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
  ASSERT_GT(lines.size(), 20u);
  size_t checked = 0;
  for (const auto& [file, line] : lines) {
    SCOPED_TRACE(file + ": " + line);
    // A span may end in "..." (a family of commands) or hold placeholders in <>.
    if (line.find("...") != std::string::npos) continue;
    auto argv = config::ParseCommandArgv(line);
    ASSERT_TRUE(argv) << argv.error().what();
    std::vector<std::string> args(argv->begin() + 1, argv->end());
    if (isPending(args)) continue;

    std::ostringstream out, err;
    auto root = newRootCommand(nullptr, out, err);
    std::vector<std::string> rest;
    auto [cmd, found] = root->Find(args, &rest);
    ASSERT_TRUE(found) << found.error().what();
    if (cmd == root.get()) {
      ASSERT_TRUE(!args.empty() && args[0].starts_with("-"));
    }
    // Added when a command runs: --help everywhere, --version on the root.
    cmd->InitDefaultHelpFlag();
    if (cmd == root.get()) cmd->InitDefaultVersionFlag();
    auto& flags = cmd->AllFlags();
    auto parsed = flags.Parse(rest);
    ASSERT_TRUE(parsed) << parsed.error().what();
    if (!cmd->Runnable()) {
      EXPECT_TRUE(flags.Args().empty()) << "unknown command under " << cmd->CommandPath();
    } else if (cmd->args) {
      auto ok = cmd->args(*cmd, flags.Args());
      EXPECT_TRUE(ok) << ok.error().what();
    }
    ++checked;
  }
  EXPECT_GT(checked, 5u);
}

TEST(BundleCommandLines, PendingCommandsAreNotBuiltYet) {
  std::ostringstream out, err;
  auto root = newRootCommand(nullptr, out, err);
  for (const auto& pending : kPendingCommands) {
    auto words = base::Split(pending, " ");
    std::vector<std::string> rest;
    auto [cmd, found] = root->Find(words, &rest);
    bool built =
        found && cmd != nullptr && rest.empty() && cmd->CommandPath() == "grellix " + pending;
    EXPECT_FALSE(built) << pending << " is built now: drop it from kPendingCommands";
  }
}

}  // namespace
}  // namespace grellix::cli
