/*
 * Tests the embedded help topics, the setup page lines and, above all, that the topics mention
 * only commands and flags the program has. For that last check the helpers pull invocations and
 * flag names out of the topic text and compare them with two sources: the real command tree and a
 * handwritten list of commands. The tree decides where it knows a command, and the list fills in
 * for the rest. Changing a topic, a command or a flag may therefore mean changing the list here
 * too.
 */
#include "cli/help_topics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "cli/root_command.h"
#include "cli/web_properties.h"

namespace grellix::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The names are expected in sorted order, and a new topic has to be added here. Each text must end
// in a newline because the help command prints it as it stands and adds none.
TEST(HelpTopicsTest, ListsTheSixTopics) {
  EXPECT_THAT(availableHelpTopics(),
              ElementsAre("doctor", "oauth", "plugin", "quickstart", "samples", "troubleshooting"));
  for (const auto& t : availableHelpTopics()) {
    auto text = loadHelpTopic(t);
    ASSERT_TRUE(text.has_value()) << t;
    EXPECT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n') << t;
  }
  EXPECT_FALSE(loadHelpTopic("").has_value());
  EXPECT_FALSE(loadHelpTopic("   ").has_value());
  EXPECT_FALSE(loadHelpTopic("nope").has_value());
  // The loader appends ".txt" itself, so a name that already has it finds nothing, while the
  // padded " samples " below is trimmed and found.
  EXPECT_FALSE(loadHelpTopic("doctor.txt").has_value());
  EXPECT_TRUE(loadHelpTopic(" samples ").has_value());
}

// Each entry covers one case: "a.tar.gz" loses only its last extension, "plain" has none to lose,
// "sub" is a directory and is skipped, and "other/d.txt" lies outside the topic directory. "b.txt"
// comes first in the input but second in the result, which shows the sorting.
TEST(HelpTopicsTest, ListingSkipsDirectoriesAndStripsExtensions) {
  static const base::EmbeddedFile files[] = {
      {"help_topics/b.txt", "b"}, {"help_topics/a.tar.gz", "a"}, {"help_topics/sub/c.txt", "c"},
      {"help_topics/plain", "p"}, {"other/d.txt", "d"},
  };
  base::EmbeddedFS fs(files);
  EXPECT_THAT(availableHelpTopicsIn(fs), ElementsAre("a.tar", "b", "plain"));
  // Without any files there is no topic directory to read, which has to give an empty list and not
  // an error.
  base::EmbeddedFS empty(std::span<const base::EmbeddedFile>{});
  EXPECT_THAT(availableHelpTopicsIn(empty), IsEmpty());
}

TEST(HelpTopicsTest, RenderReplacesEveryPlaceholder) {
  // Both install lines are spelled out again because the constants in the implementation are local
  // to its own file. A change of wording has to be made in both places.
  const std::string posix =
      "  macOS/Linux: cd /tmp/tunnel-plugin && sh scripts/install_plugin.sh --grellix-bin "
      "/path/to/grellix";
  const std::string windows =
      "  Windows PowerShell: Set-Location C:\\tmp\\tunnel-plugin; powershell -NoProfile "
      "-ExecutionPolicy Bypass -File .\\scripts\\Install-Plugin.ps1 --grellix-bin "
      "C:\\path\\to\\grellix.exe";
  // The second placeholder ends the text, so this also covers an empty remainder after the last
  // replacement.
  const std::string text =
      "a\n{{PLUGIN_BUNDLE_INSTALL_COMMAND}}\nb {{PLUGIN_BUNDLE_INSTALL_COMMAND}}";
  EXPECT_EQ(renderHelpTopicForOS(text, "linux"), "a\n" + posix + "\nb " + posix);
  EXPECT_EQ(renderHelpTopicForOS(text, "darwin"), "a\n" + posix + "\nb " + posix);
  EXPECT_EQ(renderHelpTopicForOS(text, "windows"), "a\n" + windows + "\nb " + windows);
  EXPECT_EQ(renderHelpTopicForOS("no placeholder {{X}}\n", "windows"), "no placeholder {{X}}\n");
  // loadHelpTopic renders for the running system, so this expectation holds on systems other than
  // Windows. The newlines around it require the install line to stand on a line of its own.
  EXPECT_THAT(*loadHelpTopic("plugin"), HasSubstr("\n" + posix + "\n"));
}

TEST(WebPropertiesTest, LinesAndConnectorNote) {
  // An empty header adds no line, so there are four lines here and five with "Header:" in front.
  auto lines = canonicalWebPropertyLines("");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("  Tunnels management: https://"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("  Runtime API keys: https://"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("  Admin API keys: https://"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("  Pellora connector settings: https://"));
  auto with_header = canonicalWebPropertyLines("Header:");
  ASSERT_EQ(with_header.size(), 5u);
  EXPECT_EQ(with_header[0], "Header:");

  // The note names the URL of the last property, so the order of the properties matters. A blank
  // command falls back to `grellix run`, and a given one is trimmed before it goes between the
  // backticks.
  const std::string url(webProperties().back().url);
  EXPECT_EQ(connectorSettingsRuntimeNote("  "),
            "Create or verify the connector in " + url +
                " only while `grellix run` is running. Keep the daemon up for connector "
                "discovery and every MCP call from Pellora.");
  EXPECT_THAT(connectorSettingsRuntimeNote(" grellix run --profile p "),
              HasSubstr("only while `grellix run --profile p` is running."));
  EXPECT_EQ(webProperties()[0].key, "tunnels_management_url");
  EXPECT_EQ(webProperties()[3].key, "pellora_connector_settings_url");
}

// The commands and flags of the whole program. Once every command is part of the tree, the
// test reads them from it; until then this list stands in for the missing ones.
struct SpecCommand {
  std::vector<std::string> flags;       // own flags
  std::vector<std::string> persistent;  // flags it hands down
};

// Used twice in the list below: `doctor` hands these flags down, and `run` has them as its own,
// together with the embedded stub's flags.
const std::vector<std::string>& RunConfigFlags() {
  static const std::vector<std::string> flags = {
      "--ca-bundle", "--config", "--profile", "--profile-dir", "--control-plane.base-url",
      "--control-plane.tunnel-id", "--control-plane.api-key", "--control-plane.http-proxy",
      "--control-plane.max-inflight", "--control-plane.poll-timeout",
      "--control-plane.extra-headers", "--log.level", "--log.format", "--log.file",
      "--log.http-raw-unsafe", "--health.listen-addr", "--health.url-file", "--allow-remote-ui",
      "--open-web-ui", "--admin-ui.log-buffer-events", "--pid.file", "--http-proxy",
      "--proxy.check-interval", "--mcp.server-url", "--mcp.command", "--mcp.http-proxy",
      "--mcp.client-cert", "--mcp.client-key", "--mcp.connection-max-ttl",
      "--mcp.max-concurrent-requests", "--harpoon.target", "--harpoon.allow-plaintext-http",
      "--harpoon.max-response-bytes", "--harpoon.max-redirects", "--harpoon.http-proxy",
      "--harpoon.additional-transport", "--harpoon.capture-payloads",
      "--harpoon.hosts-include-suffix", "--harpoon.hosts-include-regex",
      "--harpoon.hosts-include-loopback", "--harpoon.hosts-include-private",
      // hidden aliases
      "--control-plane-base-url", "--control-plane-tunnel-id", "--control-plane-api-key",
      "--mcp-server-url", "--mcp-command", "--health-listen-addr", "--health-url-file"};
  return flags;
}

// Keys are command paths with single spaces between the words, and "" is the root; FlagsOf relies
// on that form to find a command's ancestors. An entry without flags still matters, since its
// presence alone makes the path count as a command. The map is built once, on first use.
const std::map<std::string, SpecCommand>& SpecCommands() {
  static const std::map<std::string, SpecCommand> commands = [] {
    std::map<std::string, SpecCommand> m;
    std::vector<std::string> run = RunConfigFlags();
    for (const char* f : {"--embedded-mcp-stub", "--embedded-mcp-listen-addr",
                          "--embedded-mcp-server-name", "--embedded-mcp-server-version"}) {
      run.push_back(f);
    }
    const std::vector<std::string> scope = {"--organization-id", "--workspace-id"};
    // Takes a by value, so the scope flags are appended to a copy and scope can be reused for the
    // next command.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // These are the root's own flags and are not handed down, so by this list `grellix --version`
    // is accepted but `grellix run --version` is not.
    m[""] = {{"--version", "-v"}, {}};
    m["init"] = {{"--profile", "--sample", "--profile-dir", "--force", "--tunnel-id",
                  "--control-plane-base-url", "--control-plane-api-key-ref", "--mcp-server-url",
                  "--mcp-command", "--health-listen-addr", "--open-web-ui"},
                 {}};
    m["doctor"] = {{"--explain", "--json"}, RunConfigFlags()};
    m["run"] = {run, {}};
    m["dev"] = {};
    m["dev mcp-stub"] = {{"--listen-addr", "--server-name", "--server-version"}, {}};
    m["quarn"] = {};
    m["quarn status"] = {{"--json"}, {}};
    m["quarn assistant"] = {
        {"--cwd", "--model", "--model-provider", "--approval-policy", "--sandbox-type",
         "--developer-instructions", "--effort", "--summary", "--login-timeout"},
        {}};
    for (const char* g : {"quarn install", "quarn upgrade", "quarn uninstall"})
      m[g] = {{"--json"}, {}};
    // Gives three parent paths the same three children, for example "plugin quarn install" beside
    // "quarn plugin install".
    for (const char* p : {"quarn plugin", "plugin", "plugin quarn"}) {
      std::string base = p;
      m[base] = {};
      m[base + " install"] = {{"--quarn-home"}, {}};
      m[base + " uninstall"] = {{"--quarn-home"}, {}};
      m[base + " export"] = {{"--dir"}, {}};
    }
    m["profiles"] = {{}, {"--profile-dir"}};
    m["profiles list"] = {{"--json"}, {}};
    m["profiles add"] = {
        {"--from-file", "--force", "--sample", "--tunnel-id", "--mcp-server-url", "--mcp-command"},
        {}};
    m["profiles edit"] = {};
    m["profiles samples"] = {};
    m["profiles samples list"] = {};
    m["profiles samples show"] = {};
    m["admin-profiles"] = {{}, {"--json"}};
    m["admin-profiles list"] = {};
    m["admin-profiles set"] = {{"--control-plane-base-url", "--admin-key", "--activate"}, {}};
    m["admin-profiles activate"] = {};
    m["admin-profiles delete"] = {};
    m["runtimes"] = {{}, {"--admin-profile", "--admin-key", "--control-plane-base-url", "--json"}};
    m["runtimes create"] = {with({"--alias", "--name", "--description"}, scope), {}};
    m["runtimes connect"] = {
        with({"--alias", "--name", "--description", "--tunnel-id", "--profile", "--profile-dir",
              "--mcp-server-url", "--mcp-command", "--runtime-api-key", "--grellix-bin"},
             scope),
        {}};
    m["runtimes list"] = {with({"--tenant-id"}, scope), {}};
    for (const char* r : {"status", "stop", "disconnect", "rm", "remove"}) {
      m[std::string("runtimes ") + r] = {};
    }
    m["admin"] = {{}, {"--ca-bundle", "--control-plane.base-url", "--admin-key", "--json"}};
    m["admin tunnels"] = {};
    m["admin tunnels get"] = {scope, {}};
    m["admin tunnels list"] = {with({"--tenant-id"}, scope), {}};
    m["admin tunnels create"] = {with({"--name", "--description"}, scope), {}};
    m["admin tunnels update"] = {with({"--name", "--description"}, scope), {}};
    m["admin tunnels delete"] = {with({"--confirm"}, scope), {}};
    m["help"] = {};
    m["completion"] = {};
    for (const char* s : {"bash", "zsh", "fish", "powershell"})
      m[std::string("completion ") + s] = {};
    return m;
  }();
  return commands;
}

// The flags a command accepts: its own, those it and its ancestors hand down, and --help.
std::set<std::string> FlagsOf(const std::string& path) {
  // Help is accepted everywhere, so a path missing from the list still gets these two, plus
  // whatever its ancestors hand down.
  std::set<std::string> out = {"--help", "-h"};
  const auto& cmds = SpecCommands();
  if (auto it = cmds.find(path); it != cmds.end()) {
    out.insert(it->second.flags.begin(), it->second.flags.end());
  }
  std::string p = path;
  // Drops the last word on each round: "runtimes create" is followed by "runtimes" and then by "".
  // The test for the empty path comes after the lookup, so that the root's handed-down flags are
  // collected before the loop ends.
  while (true) {
    if (auto it = cmds.find(p); it != cmds.end()) {
      out.insert(it->second.persistent.begin(), it->second.persistent.end());
    }
    if (p.empty()) break;
    size_t sp = p.rfind(' ');
    p = sp == std::string::npos ? "" : p.substr(0, sp);
  }
  return out;
}

// The command of the real tree at path, or nullptr.
command::Command* TreeCommand(command::Command& root, const std::string& path) {
  std::istringstream words(path);
  command::Args args;
  for (std::string w; words >> w;) args.push_back(w);
  command::Args rest;
  auto [found, st] = root.Find(args, &rest);
  // Only a complete match counts. Words left over in rest, or the root returned for a path that
  // has words, mean the tree does not have this command; the root is a valid answer for the empty
  // path alone.
  if (!st || found == nullptr || !rest.empty() || (found == &root && !args.empty())) {
    return nullptr;
  }
  return found;
}

// The real tree wins where it has the command.
std::set<std::string> AcceptedFlags(command::Command& root, const std::string& path) {
  command::Command* cmd = TreeCommand(root, path);
  // A root without subcommands is treated as not yet filled in, so the empty path then uses the
  // list as well.
  if (cmd == nullptr || (path.empty() && !root.HasSubCommands())) return FlagsOf(path);
  // Both defaults are set up before the flags are visited, so that they can be part of the result.
  cmd->InitDefaultHelpFlag();
  cmd->InitDefaultVersionFlag();
  std::set<std::string> out;
  // Flag names are kept without dashes; they are put back here so that the set can be compared
  // with words from the text.
  cmd->AllFlags().VisitAll([&](command::Flag& f) {
    out.insert("--" + f.Name());
    if (!f.Shorthand().empty()) out.insert("-" + f.Shorthand());
  });
  return out;
}

// Characters that, directly before "grellix", make it the tail of a longer word or path, as in
// "/path/to/grellix". The cast is needed because std::isalnum is undefined for negative char
// values.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' ||
         c == '-';
}

// The text after each "grellix " that starts an invocation, up to the end of the line or a
// closing quote.
std::vector<std::string> Invocations(const std::string& text) {
  std::vector<std::string> out;
  const std::string key = "grellix ";
  // The search goes on one character after each hit, not after the extracted text. A line with two
  // invocations therefore gives two entries, and the first of them also contains the second.
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
    if (pos > 0 && IsWordChar(text[pos - 1])) continue;
    size_t start = pos + key.size();
    // Text that ends without a newline or quote gives npos, and the rest of the text is then
    // taken.
    size_t end = text.find_first_of("\n`\"", start);
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
  }
  return out;
}

std::vector<std::string> FlagTokens(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = text.find("--"); pos != std::string::npos; pos = text.find("--", pos + 2)) {
    // The dashes must start a word: they stand at the beginning of the text or after a space, tab,
    // newline, bracket, quote, backtick or equals sign. Dashes inside a word such as "a--b" are
    // passed over.
    if (pos > 0 && std::string_view(" \t\n(`\"=").find(text[pos - 1]) == std::string_view::npos) {
      continue;
    }
    size_t end = pos + 2;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) != 0 ||
                                 std::isdigit(static_cast<unsigned char>(text[end])) != 0 ||
                                 text[end] == '.' || text[end] == '-')) {
      ++end;
    }
    // Skips a bare "--" and anything whose first character is not a lowercase letter, such as
    // "--1".
    if (end == pos + 2 || std::islower(static_cast<unsigned char>(text[pos + 2])) == 0) continue;
    // Dots and hyphens belong to flag names, so the end of a sentence is picked up too:
    // "--profile." becomes "--profile". The trimming stops at the latest at the first letter,
    // which the check above guarantees.
    std::string f = text.substr(pos, end - pos);
    while (f.back() == '.' || f.back() == '-') f.pop_back();
    out.push_back(f);
  }
  return out;
}

// Removes punctuation from the end only, so "doctor," becomes "doctor" while the dots in
// "--log.level" stay. A word of nothing but punctuation becomes empty.
std::string StripPunctuation(std::string w) {
  while (!w.empty() && std::string_view(":,;.)").find(w.back()) != std::string_view::npos) {
    w.pop_back();
  }
  return w;
}

// Checks each topic twice. First, each invocation is split into a command path and its arguments,
// and its flags must be accepted by that very command. Then flags found anywhere in the text, also
// outside invocations, must be known to at least one command.
TEST(HelpTopicsTest, TopicsNameOnlyRealCommandsAndFlags) {
  std::ostringstream out, err;
  auto root = newRootCommand({}, out, err);
  // Adds the default help and completion commands explicitly, so that the tree lookups below can
  // find them.
  root->InitDefaultHelpCmd();
  root->InitDefaultCompletionCmd();
  const auto& cmds = SpecCommands();
  // Collected from the handwritten list alone. A flag that a topic mentions has to be listed there
  // even when the real tree already has it.
  std::set<std::string> all_flags;
  for (const auto& [path, c] : cmds) {
    all_flags.insert(c.flags.begin(), c.flags.end());
    all_flags.insert(c.persistent.begin(), c.persistent.end());
  }
  all_flags.insert({"--help", "-h"});

  for (const auto& topic : availableHelpTopics()) {
    SCOPED_TRACE(topic);
    const std::string text = *loadHelpTopic(topic);
    auto invocations = Invocations(text);
    // A topic without any invocation fails, since the loop below would otherwise pass without
    // checking anything.
    EXPECT_FALSE(invocations.empty());
    for (const auto& inv : invocations) {
      std::istringstream words(inv);
      std::vector<std::string> tokens;
      for (std::string w; words >> w;) tokens.push_back(StripPunctuation(w));
      // The command path: the longest run of words that names a command.
      std::string path;
      size_t i = 0;
      // For "doctor --explain" the path becomes "doctor" and the loop stops with i at "--explain",
      // where the argument checks below carry on.
      for (; i < tokens.size(); ++i) {
        std::string next = path.empty() ? tokens[i] : path + " " + tokens[i];
        if (cmds.count(next) == 0 && TreeCommand(*root, next) == nullptr) break;
        path = next;
      }
      // An empty path is fine only when a flag follows directly, as in "grellix --version". Topic
      // prose therefore fails here too if it puts an ordinary word after "grellix ".
      if (path.empty() && (tokens.empty() || !tokens[0].starts_with("-"))) {
        ADD_FAILURE() << "names no command: grellix " << inv;
        continue;
      }
      std::set<std::string> accepted = AcceptedFlags(*root, path);
      // The word after `help` is not part of the path, so it is checked on its own, as a topic or
      // as a listed command.
      if (path == "help" && i < tokens.size()) {
        EXPECT_TRUE(loadHelpTopic(tokens[i]).has_value() || cmds.count(tokens[i]) != 0)
            << "unknown help topic: " << tokens[i];
      }
      for (; i < tokens.size(); ++i) {
        const std::string& tok = tokens[i];
        // Operands and flag values are passed over, as are a lone "-" and "--".
        if (!tok.starts_with("-") || tok == "-" || tok == "--") continue;
        // "--profile=dev" is looked up as "--profile"; without an equals sign find gives npos and
        // the whole word is used.
        std::string name = tok.substr(0, tok.find('='));
        EXPECT_EQ(accepted.count(name), 1u) << "grellix " << path << " has no flag " << name;
      }
    }
    for (const auto& f : FlagTokens(text)) {
      EXPECT_EQ(all_flags.count(f), 1u) << "unknown flag " << f;
    }
    // The setup pages a topic lists are the program's own.
    for (const auto& p : webProperties()) {
      // A topic need not mention a page, but where a label with its colon appears, the exact URL
      // has to follow it.
      if (text.find(std::string(p.label) + ":") != std::string::npos) {
        EXPECT_THAT(text, HasSubstr(std::string(p.label) + ": " + std::string(p.url)));
      }
    }
    if (text.find("Create or verify the connector") != std::string::npos) {
      // The note may be wrapped over several lines in the topic. Each newline becomes one space,
      // so the wrapped lines must not be indented or the comparison fails.
      std::string flat = text;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      EXPECT_THAT(flat, HasSubstr(connectorSettingsRuntimeNote("")));
    }
  }
}

}  // namespace
}  // namespace grellix::cli
