/*
 * Serves the help texts embedded in the program: lists their names, loads one by name with the
 * install line of the running system filled in, and builds the command that prints them. That
 * command tries its argument as a topic first, then as a command of the tree, and otherwise fails
 * with an error that lists the topics.
 */
#include "cli/help_topics.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "cli/output.h"

namespace grellix::cli {

namespace {

constexpr std::string_view kTopicDir = "help_topics";
constexpr std::string_view kPlaceholder = "{{PLUGIN_BUNDLE_INSTALL_COMMAND}}";
constexpr std::string_view kWindowsInstall =
    "  Windows PowerShell: Set-Location C:\\tmp\\tunnel-plugin; powershell -NoProfile "
    "-ExecutionPolicy Bypass -File .\\scripts\\Install-Plugin.ps1 --grellix-bin "
    "C:\\path\\to\\grellix.exe";
constexpr std::string_view kPosixInstall =
    "  macOS/Linux: cd /tmp/tunnel-plugin && sh scripts/install_plugin.sh --grellix-bin "
    "/path/to/grellix";

}  // namespace

std::vector<std::string> availableHelpTopicsIn(const base::EmbeddedFS& fs) {
  std::vector<std::string> names;
  auto entries = fs.ReadDir(kTopicDir);
  if (!entries) return names;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    // Cuts at the last dot only, so "a.tar.gz" is listed as "a.tar"; a name without a dot stays
    // whole.
    size_t dot = e.name.rfind('.');
    names.push_back(dot == std::string::npos ? e.name : e.name.substr(0, dot));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> availableHelpTopics() { return availableHelpTopicsIn(HelpTopicsFS()); }

std::string renderHelpTopicForOS(std::string_view text, std::string_view os) {
  std::string_view line = os == "windows" ? kWindowsInstall : kPosixInstall;
  std::string out;
  size_t pos = 0;
  while (true) {
    // pos marks the end of the source text already copied. The search resumes behind the
    // placeholder in the source, not in the output, so inserted text is not scanned again.
    size_t at = text.find(kPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(line);
    pos = at + kPlaceholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view currentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::optional<std::string> loadHelpTopic(std::string_view name) {
  // A blank name stops here, before a path is built from it. The extension is added below, so
  // "doctor.txt" would look for "doctor.txt.txt" and give nullopt.
  std::string_view topic = base::TrimSpace(name);
  if (topic.empty()) return std::nullopt;
  auto text = HelpTopicsFS().ReadFile(fmt::format("{}/{}.txt", kTopicDir, topic));
  if (!text) return std::nullopt;
  return renderHelpTopicForOS(*text, currentOS());
}

std::unique_ptr<command::Command> newHelpCommand() {
  auto help = command::Command::New("help [topic|command]",
                                    "Show help for an agent-first topic or subcommand");
  // With at most one argument let through, args[0] is the whole request.
  help->args = command::MaximumNArgs(1);
  help->run = [](command::Command& cmd, const command::Args& args) -> base::Status {
    command::Command& root = cmd.Root();
    if (args.empty()) return root.Help();
    std::string name(base::TrimSpace(args[0]));
    if (auto topic = loadHelpTopic(name)) {
      return writeStdout(cmd.OutOrStdout(), *topic);
    }
    // The argument as given must name a command; the root itself (nothing matched) and the
    // help command do not count.
    command::Args rest;
    auto [found, st] = root.Find({args[0]}, &rest);
    if (st && found != nullptr && found != &root && found != &cmd && rest.empty()) {
      return found->Help();
    }
    return base::Fail(base::Error::Errorf("unknown help topic {}; available topics: {}",
                                          base::Quote(name),
                                          base::Join(availableHelpTopics(), ", ")));
  };
  return help;
}

}  // namespace grellix::cli
