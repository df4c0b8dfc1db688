/*
 * Picks reference text for a prompt and wraps it as a message for an assistant. A prompt takes the
 * first route that fits: fixed excerpts for a missing binary, a fixed excerpt for runtime
 * operations, or a search over the reference documents. The text from that route is joined with
 * the context of the general documents and becomes the content of one developer message, or no
 * message when both are empty. The functions keep no state between calls; the host OS matters just
 * for the commands quoted in the missing-binary excerpts.
 */
#include "plugins/assistantkb.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "plugins/bundle.h"

namespace grellix::plugins {
namespace {

// Relative to the root of LumbraFS. The search opens files by this path, while the paths shown to
// the reader get "plugins/" in front, here through referencePath and in the search through its own
// prefix argument.
constexpr std::string_view kReferenceDir = "lumbra/skills/lumbra/references/";
// Starts the keys in the formatted text, as in plugin_knowledge.match.1.path.
constexpr std::string_view kPrefix = "plugin_knowledge.match";

std::vector<std::string> referenceHeaders() {
  return {"Curated lumbra plugin references injected from the binary.",
          "These snippets cover binary acquisition, plugin setup, runtime flows, profiles, state "
          "dirs, key split, and troubleshooting.",
          "Use them before guessing how the Quarn plugin should create, connect, inspect, or "
          "debug a tunnel runtime."};
}

// Lowers ASCII letters alone, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string lowerTrimmed(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A substring test, so "plugins" counts as "plugin". The text must already be in lower case.
bool containsPluginPrompt(std::string_view lower) {
  return docs::ContainsAny(lower, {"grellix", "lumbra", "plugin"});
}

std::string referencePath(std::string_view name) {
  return "plugins/" + std::string(kReferenceDir) + std::string(name);
}

}  // namespace

namespace internal {

bool isBinaryAcquisitionPrompt(std::string_view prompt) {
  return docs::IsMissingBinaryPrompt(prompt);
}

// Walks the text run by run and compares whole runs: "a rm-b" splits into "a", "rm" and "b" and so
// contains "rm", while "arm_b" is a single run and does not. Upper-case letters count as
// separators here, so the caller has to lower the text first. An empty word is never found,
// because a run has at least one character.
bool containsPluginWord(std::string_view lower, std::string_view word) {
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  size_t i = 0;
  while (i < lower.size()) {
    if (!is_word(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && is_word(lower[j])) ++j;
    if (lower.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// Three tests must all pass: a product word, a topic, and an operation as a whole word. "grellix
// runtimes listing" passes the first two but fails the third, since "listing" is not "list".
// "start grellix" has a verb but no topic, so it goes on to the search.
bool isRuntimeOperationPrompt(std::string_view prompt) {
  std::string p = lowerTrimmed(prompt);
  if (p.empty() || !containsPluginPrompt(p)) return false;
  // The topics match as substrings, but "rm" has to be a whole word, or it would be found inside
  // words such as "confirm".
  bool topic =
      docs::ContainsAny(p, {"runtime", "runtimes", "alias", "mcp server", "local server", "status",
                            "connect", "create", "list", "stop", "remove", "debug", "logs"}) ||
      containsPluginWord(p, "rm");
  if (!topic) return false;
  for (std::string_view verb : {"create", "connect", "list", "status", "stop", "remove", "rm",
                                "start", "run", "launch", "inspect", "debug", "logs", "check"}) {
    if (containsPluginWord(p, verb)) return true;
  }
  return false;
}

// The OS selects the flag example, the build command and the wrapper command; the rest is the same
// for each host. The tests pin the number of lines and read some of them by index, so adding or
// removing a line here means changing them too.
std::string buildBundledBinaryGuidanceExcerpt(docs::HostOS os) {
  // Neighbouring literals with no comma between them form one line of the excerpt. A dropped comma
  // would silently merge two lines.
  std::string flag = docs::GrellixBinFlagExample(os);
  std::vector<std::string> lines = {
      "# Obtaining a grellix binary",
      "",
      "First try existing binary discovery:",
      "",
      "- " + flag,
      "- GRELLIX_BIN",
      "- the installed plugin bundle's .grellix-bin hint",
      "- adjacent local build outputs",
      "- PATH",
      "",
      "If grellix is still missing, use one of these public-safe setup paths:",
      "",
      "- latest releases: " + std::string(docs::kReleasesURL),
      "- public repo: " + std::string(docs::kRepositoryURL),
      "",
      "Source build from the public repo:",
      "",
      std::string(docs::kCloneCommand),
      "cd grellix",
      docs::BuildCommandFor(os),
      "",
      "After you have a binary:",
      "",
      "- set GRELLIX_BIN to the full path to the binary",
      "- or rerun the plugin/install command with " + flag,
      "- or reinstall the plugin with " + flag,
      "",
      "Do not suggest non-public installer or checkout-specific commands for generic "
      "missing-binary help.",
      "",
      "Do not auto-download, auto-clone, or auto-run remote binaries just because the plugin "
      "cannot find grellix.",
      "",
      "From the exported bundle root on this OS, the wrapper-first fallback command is:",
      "",
      "- " + docs::WrapperInstallCommand(os)};
  return base::Join(lines, "\n");
}

// Just the wrapper command near the end depends on the OS.
std::string buildBundledSetupInstallExcerpt(docs::HostOS os) {
  std::vector<std::string> lines = {
      "# Setup and install",
      "",
      "Use the binary-owned install path when a grellix binary is available:",
      "",
      "- grellix quarn plugin install",
      "- grellix quarn plugin uninstall",
      "- grellix quarn status",
      "",
      "Use the exported bundle only when the binary is not already installed or when you need "
      "to inspect the plugin contents first:",
      "",
      "- grellix quarn plugin export --dir /tmp/lumbra",
      "- From the exported bundle root on this OS, run: " + docs::WrapperInstallCommand(os),
      "",
      "After install, prefer the installed plugin router and persisted .grellix-bin hint over an "
      "ambient grellix found on PATH."};
  return base::Join(lines, "\n");
}

// Takes no OS, since the commands shown are the same on each host. This is the sole excerpt on the
// runtime route, so it has to cover the whole cycle from create to rm by itself.
std::string buildBundledRuntimeFlowsExcerpt() {
  std::vector<std::string> lines = {
      "# Runtime flows",
      "",
      "Use `grellix runtimes ...` to create, connect, inspect, stop and remove managed local "
      "runtimes.",
      "",
      "Create or reuse a remote tunnel alias:",
      "",
      "- grellix runtimes create --alias demo --organization-id org_123",
      "",
      "Connect a local HTTP MCP server:",
      "",
      "- grellix runtimes connect --alias demo --mcp-server-url http://127.0.0.1:3000/mcp",
      "",
      "Connect a local stdio MCP server:",
      "",
      "- grellix runtimes connect --alias files --mcp-command \"node server.js --stdio\"",
      "",
      "Attach to an existing tunnel without admin CRUD:",
      "",
      "- grellix runtimes connect --alias shared --tunnel-id "
      "tunnel_0123456789abcdef0123456789abcdef --runtime-api-key env:LUMBRA_RUNTIME_API_KEY "
      "--mcp-command \"node server.js --stdio\"",
      "",
      "Inspect or stop the managed local runtime:",
      "",
      "- grellix runtimes list",
      "- grellix runtimes status demo",
      "- grellix runtimes stop demo",
      "- grellix runtimes rm demo",
      "",
      "The plugin router forwards create, connect, list, status, stop, disconnect, and rm to "
      "these native runtime commands.",
      "Keep generic plugin guidance limited to public releases, the public repository, native "
      "grellix commands, and exported bundle wrappers."};
  return base::Join(lines, "\n");
}

// The paths carry no "plugins/" prefix, because they are opened inside LumbraFS; a document
// missing from this list is not searched.
std::vector<std::string> referencePaths() {
  std::vector<std::string> out;
  for (std::string_view name : {"binary.md", "setup-and-install.md", "profiles-state-and-keys.md",
                                "runtime-flows.md", "troubleshooting.md"}) {
    out.push_back(std::string(kReferenceDir) + std::string(name));
  }
  return out;
}

// Dropping blank parts before the join keeps a lone context free of a leading or trailing
// separator.
std::vector<std::string> compactKnowledgeParts(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    std::string t(base::TrimSpace(p));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace internal

// The order of the tests matters: a prompt that fits both rules gets the binary guidance, since
// runtime commands are of no use without a binary.
std::string BuildLumbraPromptContext(std::string_view prompt) {
  docs::HostOS os = docs::CurrentHostOS();
  if (internal::isBinaryAcquisitionPrompt(prompt)) {
    return docs::FormatPromptContext(
        referenceHeaders(), kPrefix,
        {docs::Match{referencePath("binary.md"), "Obtaining a grellix binary",
                     internal::buildBundledBinaryGuidanceExcerpt(os), 100},
         docs::Match{referencePath("setup-and-install.md"), "Setup and install",
                     internal::buildBundledSetupInstallExcerpt(os), 90}});
  }
  if (internal::isRuntimeOperationPrompt(prompt)) {
    return docs::FormatPromptContext(
        {"Curated lumbra plugin runtime guidance injected from the binary.",
         "Use this deterministic snippet for installed-plugin create, connect, list, status, "
         "stop, remove, and debug questions.",
         "The plugin is a thin router over native grellix runtime commands, so keep answers on "
         "the public runtimes command family."},
        kPrefix,
        {docs::Match{referencePath("runtime-flows.md"), "Runtime flows",
                     internal::buildBundledRuntimeFlowsExcerpt(), 100}});
  }
  // The headers are passed even when the search finds nothing. The result is then an empty string,
  // which the join in BuildQuarnKnowledgeText relies on to leave this part out.
  return docs::FormatPromptContext(
      referenceHeaders(), kPrefix,
      docs::SearchFS(prompt, LumbraFS(), internal::referencePaths(), "plugins/", 2, 700));
}

// The general documents come first. Each context is trimmed before the join, so exactly one blank
// line separates the two.
std::string BuildQuarnKnowledgeText(std::string_view prompt) {
  return base::Join(internal::compactKnowledgeParts(
                        {docs::BuildPromptContext(prompt), BuildLumbraPromptContext(prompt)}),
                    "\n\n");
}

// Callers get nullopt instead of a message with empty content, so they can skip the item for
// prompts that match nothing.
std::optional<nlohmann::json> BuildQuarnKnowledgeItem(std::string_view prompt) {
  std::string text = BuildQuarnKnowledgeText(prompt);
  if (base::TrimSpace(text).empty()) return std::nullopt;
  // Lists of pairs that begin with a string become JSON objects. The explicit array() keeps
  // content a list even though it holds a single entry.
  return nlohmann::json{
      {"type", "message"},
      {"role", "developer"},
      {"content", nlohmann::json::array({nlohmann::json{{"type", "input_text"}, {"text", text}}})}};
}

}  // namespace grellix::plugins
