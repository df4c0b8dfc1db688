// `grellix quarn status` (is Quarn installed, can it serve the assistant, is the plugin wired
// to this binary) and the guides `quarn install`, `quarn upgrade` and `quarn uninstall`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"
#include "cli/root_command.h"
#include "command/command.h"
#include "quarnappserver/bridge.h"

namespace grellix::cli {

inline constexpr std::string_view kQuarnDocsURL = "https://developers.velmar.com/quarn/cli";

struct QuarnInstallMethod {
  std::string name;
  std::string install_command;
  std::string upgrade_command;
  std::string uninstall_command;
};

// homebrew, then npm.
const std::vector<QuarnInstallMethod>& quarnInstallMethods();
// npm when `npm` is on PATH, else homebrew when `brew` is, else npm.
const QuarnInstallMethod& preferredQuarnInstallMethod(const EnvLookup& env);

struct QuarnStatusReport {
  std::string state = "missing";
  std::string docs_url;
  bool detected = false;
  std::string path;
  std::string version;
  bool app_server_supported = false;
  std::string app_server_support_error;
  std::string bridge_error;
  // The bridge's own last error when its start failed (what bridge_error, the wait's error,
  // does not say).
  std::string last_error;
  bool plugin_installed = false;
  std::string plugin_dir;
  std::string plugin_binary_hint;
  std::string current_grellix_path;
  std::optional<bool> plugin_matches_current_binary;
  std::string plugin_reinstall_command;
  std::string preferred_install_method;
  std::string recommended_install_command;
  std::string recommended_upgrade_command;
  std::string recommended_uninstall_command;
  std::vector<std::string> fallback_install_commands;
  bool bridge_ready = false;
  std::string assistant_state;
  std::string assistant_error;
  // The bridge's snapshot as JSON (taken once the bridge started), and its account for the
  // text report.
  std::optional<nlohmann::ordered_json> snapshot;
  std::optional<quarnappserver::Account> account;
};

nlohmann::ordered_json quarnStatusJSON(const QuarnStatusReport& report);

// Bounds of one inspection; the defaults are the command's, tests shorten them.
struct QuarnStatusOptions {
  std::chrono::nanoseconds probe_command_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds start_budget = std::chrono::seconds(15);
  std::chrono::nanoseconds thread_budget = std::chrono::seconds(5);
  // Stopping the bridge after a start that never succeeded.
  std::chrono::nanoseconds failed_stop_budget = std::chrono::seconds(2);
  // Stopping after a successful start: until this long after it.
  std::chrono::nanoseconds stop_after_start = std::chrono::seconds(5);
  // This program's path; unset asks the system.
  std::function<std::string()> executable_path;
  // The bridge's options; the environment lookup is filled in when unset.
  quarnappserver::BridgeOptions bridge;
};

QuarnStatusReport inspectQuarnStatus(const EnvLookup& env, const QuarnStatusOptions& options = {});
// The text report; on a terminal the control characters of what the app-server said are
// made visible.
void printQuarnStatus(std::ostream& out, const QuarnStatusReport& report, bool terminal = false);

// base::CommandOutput of the program in a session of its own (its end or the time-out ends
// its whole process group). env: the whole environment it gets (the app-server child's).
base::CommandAnswer readCommandOutput(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::nanoseconds timeout,
                                      const std::vector<std::string>& env, size_t output_limit);
// readCommandOutput of a version (at most kVersionOutputLimit bytes), its output the first
// non-blank line of its stdout of at most that length (issue 63: a line a background job it
// started wrote after it is not its version), else the last non-blank line of all it wrote,
// trimmed.
base::CommandAnswer readCommandLineOutput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<std::string>& env);

std::unique_ptr<command::Command> newQuarnStatusCommand(EnvLookup env, std::ostream& out,
                                                        std::ostream& err);
// action is install, upgrade or uninstall.
std::unique_ptr<command::Command> newQuarnGuideCommand(std::string action, std::string short_desc,
                                                       std::string intro, EnvLookup env,
                                                       std::ostream& out, std::ostream& err);

}  // namespace grellix::cli
