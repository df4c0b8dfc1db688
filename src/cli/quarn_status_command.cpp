/*
 * Finds out whether the Quarn CLI is installed, working and signed in, prints that as text or
 * JSON, and also builds the install, upgrade and uninstall guides. inspectQuarnStatus gathers
 * everything into one QuarnStatusReport, which quarnStatusJSON or printQuarnStatus then renders
 * without probing again. The inspection runs from cheap to costly: install advice, plugin files,
 * PATH lookup, two short commands, and last a live app-server. It returns at the first stage that
 * rules out the later ones, leaving their fields at their defaults. Once a start has been tried,
 * stopBridge runs before the report is returned.
 */
#include "cli/quarn_status_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <utility>

#include "adminui/quarn.h"
#include "base/duration.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/plugin_command.h"
#include "cli/quarn_workspace.h"
#include "quarnplugin/manager.h"
#include "quarnplugin/quarnplugin.h"

namespace grellix::cli {

namespace {

using base::Status;
using command::Command;
using nlohmann::ordered_json;

std::optional<std::string> pathOf(const EnvLookup& env) {
  // An EnvLookup may hold no function, and calling an empty std::function throws, so that case
  // becomes "no PATH given".
  if (!env) return std::nullopt;
  return env("PATH");
}

bool commandAvailable(const EnvLookup& env, std::string_view name) {
  return base::LookPath(name, pathOf(env)).has_value();
}

// Any action other than "upgrade" or "uninstall" falls through to the install command. The result
// refers into m, so m has to outlive it; the entries of quarnInstallMethods do.
const std::string& commandFor(const QuarnInstallMethod& m, std::string_view action) {
  if (action == "upgrade") return m.upgrade_command;
  if (action == "uninstall") return m.uninstall_command;
  return m.install_command;
}

bool jsonFlag(Command& cmd) {
  // A flag that cannot be read counts as false, so the command falls back to text output.
  auto v = cmd.Flags().GetBool("json");
  return v && *v;
}

// Leaves the key out when the value is empty, so JSON readers must treat a missing key as "nothing
// to report". Only a truly empty string is dropped; one made of spaces is kept.
void putText(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Skips blank lines, which lets callers put optionalLine results straight into the list without
// checking them first.
void section(std::ostream& out, std::string_view title, const std::vector<std::string>& lines) {
  out << title << ":\n";
  for (const auto& line : lines) {
    if (!base::TrimSpace(line).empty()) out << "  " << line << "\n";
  }
}

// Returns an empty string for a blank value, which section then drops. A path of "/usr/bin/quarn"
// under the label "Path" gives "Path: /usr/bin/quarn".
std::string optionalLine(std::string_view label, const std::string& value) {
  if (base::TrimSpace(value).empty()) return "";
  return fmt::format("{}: {}", label, value);
}

// Ends the bridge's child before the report goes out, whatever the start did.
void stopBridge(quarnappserver::Bridge& bridge, base::Clock::time_point deadline) {
  // The deadline is a point in time, not a duration, so the caller decides when the clock starts.
  // It hangs off a fresh background context because the start and thread contexts are already
  // cancelled by then.
  auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), deadline);
  (void)bridge.Stop(ctx);
  cancel();
}

// One ephemeral thread with the assistant's settings and no model or provider.
Status probeQuarnAssistantReady(const base::Context& ctx, quarnappserver::Bridge& bridge,
                                const std::string& cwd, const std::string& instructions) {
  quarnappserver::ThreadStartParams params;
  params.cwd = cwd;
  params.approval_policy = "never";
  params.sandbox_type = "danger-full-access";
  params.developer_instructions = instructions;
  // Only success or failure matters here: the returned thread is dropped and no message is sent to
  // it. Success shows that the app-server accepts a thread with these settings.
  auto started = bridge.StartThread(ctx, params);
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

}  // namespace

const std::vector<QuarnInstallMethod>& quarnInstallMethods() {
  // The order matters, since preferredQuarnInstallMethod picks entries by index: 0 is homebrew and
  // 1 is npm. Being static, the list is built once and references into it stay valid while
  // commands run.
  static const std::vector<QuarnInstallMethod> methods = {
      {"homebrew", "brew install quarn", "brew upgrade quarn", "brew uninstall quarn"},
      {"npm", "npm install -g @velmar/quarn", "npm i -g @velmar/quarn@latest",
       "npm uninstall -g @velmar/quarn"},
  };
  return methods;
}

// npm wins when both tools are on PATH, and is also the answer when neither is, so callers get a
// usable method in every case. Homebrew is chosen only if brew is found and npm is not.
const QuarnInstallMethod& preferredQuarnInstallMethod(const EnvLookup& env) {
  const auto& methods = quarnInstallMethods();
  if (commandAvailable(env, "npm")) return methods[1];
  if (commandAvailable(env, "brew")) return methods[0];
  return methods[1];
}

// The caller sets the output limit because version and help output are capped differently.
base::CommandAnswer readCommandOutput(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::nanoseconds timeout,
                                      const std::vector<std::string>& env, size_t output_limit) {
  // A wrapper that does not exec leaves its children behind unless its end or the time-out
  // ends the whole group.
  return base::CommandOutput(program, args, timeout, base::ChildEnv::Entries(env), output_limit,
                             /*own_session=*/true);
}

// Reduces the output to a single line and leaves the status untouched, so a caller can still use
// the line after a time-out.
base::CommandAnswer readCommandLineOutput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::nanoseconds timeout,
                                          const std::vector<std::string>& env) {
  auto answer = readCommandOutput(program, args, timeout, env, base::kVersionOutputLimit);
  // Its own last line (issue 73): what it wrote by the time it exited, so a background job it
  // started and that writes later does not count.
  if (!answer.last_line.empty()) {
    answer.output = std::move(answer.last_line);
    return answer;
  }
  std::string last;
  auto lines = base::Split(answer.output, "\n");
  // Walks back from the end to the last line that is not blank. For "notice\n1.4.2\n\n" the two
  // empty pieces at the end are skipped and "1.4.2" is kept. If every line is blank, the output
  // becomes empty.
  for (auto it = lines.rbegin(); it != lines.rend() && last.empty(); ++it) {
    last = std::string(base::TrimSpace(*it));
  }
  answer.output = std::move(last);
  return answer;
}

ordered_json quarnStatusJSON(const QuarnStatusReport& r) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the output.
  ordered_json j = ordered_json::object();
  j["state"] = r.state;
  j["docs_url"] = r.docs_url;
  j["detected"] = r.detected;
  putText(j, "path", r.path);
  putText(j, "version", r.version);
  j["app_server_supported"] = r.app_server_supported;
  putText(j, "app_server_support_error", r.app_server_support_error);
  putText(j, "bridge_error", r.bridge_error);
  putText(j, "last_error", r.last_error);
  j["plugin_installed"] = r.plugin_installed;
  putText(j, "plugin_dir", r.plugin_dir);
  putText(j, "plugin_binary_hint", r.plugin_binary_hint);
  putText(j, "current_grellix_path", r.current_grellix_path);
  // Left out when no comparison was made, which is different from false, where the two paths were
  // compared and differ.
  if (r.plugin_matches_current_binary) {
    j["plugin_matches_current_binary"] = *r.plugin_matches_current_binary;
  }
  putText(j, "plugin_reinstall_command", r.plugin_reinstall_command);
  putText(j, "preferred_install_method", r.preferred_install_method);
  putText(j, "recommended_install_command", r.recommended_install_command);
  putText(j, "recommended_upgrade_command", r.recommended_upgrade_command);
  putText(j, "recommended_uninstall_command", r.recommended_uninstall_command);
  if (!r.fallback_install_commands.empty()) {
    j["fallback_install_commands"] = r.fallback_install_commands;
  }
  j["bridge_ready"] = r.bridge_ready;
  putText(j, "assistant_state", r.assistant_state);
  putText(j, "assistant_error", r.assistant_error);
  if (r.snapshot) j["snapshot"] = *r.snapshot;
  return j;
}

// Fills the report stage by stage and reports failures through its fields rather than an error
// return. A caller therefore has to read state, detected and the error texts to learn how far it
// got.
QuarnStatusReport inspectQuarnStatus(const EnvLookup& env, const QuarnStatusOptions& options) {
  QuarnStatusReport r;
  r.docs_url = std::string(kQuarnDocsURL);
  const QuarnInstallMethod& preferred = preferredQuarnInstallMethod(env);
  r.preferred_install_method = preferred.name;
  r.recommended_install_command = preferred.install_command;
  r.recommended_upgrade_command = preferred.upgrade_command;
  r.recommended_uninstall_command = preferred.uninstall_command;
  // With npm preferred, the fallback list holds just "brew install quarn".
  for (const auto& m : quarnInstallMethods()) {
    if (m.name != preferred.name) r.fallback_install_commands.push_back(m.install_command);
  }

  // Runs before the search for quarn itself, so the plugin fields are filled even when the CLI is
  // not on PATH.
  quarnplugin::Detection det = quarnplugin::Detect(env);
  r.plugin_installed = det.plugin_installed;
  r.plugin_dir = det.plugin_dir;
  r.plugin_binary_hint = det.binary_hint;
  // The option lets a caller supply the path in place of the running program's own.
  std::string exe = options.executable_path ? options.executable_path() : currentExecutablePath();
  if (!exe.empty()) {
    if (auto normalized = quarnplugin::NormalizeBinaryPath(exe)) {
      r.current_grellix_path = *normalized;
      // The hint is compared as plain text with the normalized path, so a different spelling of
      // the same file counts as a mismatch. Without a hint or a normalized path the match stays
      // unset and no reinstall is suggested.
      if (!det.binary_hint.empty()) {
        r.plugin_matches_current_binary = det.binary_hint == r.current_grellix_path;
        if (!*r.plugin_matches_current_binary) {
          r.plugin_reinstall_command = std::string(quarnplugin::kInstallHint);
        }
      }
    }
  }

  auto quarn = base::LookPath("quarn", pathOf(env));
  // Without the CLI there is nothing to probe, so state keeps the value the report was created
  // with.
  if (!quarn) return r;
  r.detected = true;
  r.path = *quarn;
  // Built before the probes: they run with its child's environment, the tunnel key withheld.
  quarnappserver::BridgeOptions bopts = options.bridge;
  // An environment set in the options wins; otherwise the bridge uses the same lookup as the rest
  // of the inspection.
  if (!bopts.env) bopts.env = env;
  // Has to come before NewBridge, because bopts is moved into that call and child_env is read from
  // it here.
  auto withheld = quarnChildWithheldVariables(env, bopts.child_env);
  auto bridge = quarnappserver::NewBridge(nullptr, {}, std::move(withheld), std::move(bopts));
  const std::vector<std::string>& probe_env = bridge->ChildEnvironment();
  auto version =
      readCommandLineOutput(*quarn, {"--version"}, options.probe_command_timeout, probe_env);
  // A failed version check does not end the inspection. Unless it timed out after printing
  // something, the version just stays empty.
  if (version.status) {
    r.version = version.output;
  } else if (base::Is(version.status.error(), base::ErrorKind::kTimeout) &&
             !version.output.empty()) {
    // What it printed before it outlived the time-out is still its version.
    r.version = fmt::format("{} (--version {})", version.output, version.status.error().what());
  }
  // Support is judged by whether this command succeeds; its output is not looked at. A time-out
  // therefore also counts as "unsupported". The bridge has not been started yet, so this return
  // needs no stopBridge.
  if (auto help = readCommandOutput(*quarn, {"app-server", "--help"}, options.probe_command_timeout,
                                    probe_env, base::kHelpOutputLimit);
      !help.status) {
    r.state = "unsupported";
    r.app_server_support_error = help.status.error().what();
    return r;
  }
  r.app_server_supported = true;

  {
    auto [ctx, cancel] = base::Context::WithTimeout(
        base::Context::Background(),
        std::chrono::duration_cast<base::Clock::duration>(options.start_budget));
    auto started = bridge->EnsureStarted(ctx);
    cancel();
    if (!started) {
      // The bridge's last error is read before stopBridge, while it still describes the failed
      // start. The stop gets its own budget, counted from now.
      r.state = "error";
      r.bridge_error = started.error().what();
      r.last_error = std::string(base::TrimSpace(bridge->processStatus().last_error));
      stopBridge(*bridge, base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(
                                                   options.failed_stop_budget));
      return r;
    }
  }
  // Fixed right after the start, so the time spent on the snapshot and the thread probe counts
  // against the stop as well. With a 5 s allowance and a 2 s probe, about 3 s remain for stopping.
  auto stop_deadline = base::Clock::now() +
                       std::chrono::duration_cast<base::Clock::duration>(options.stop_after_start);

  quarnappserver::Snapshot snapshot = bridge->Snapshot();
  r.bridge_ready = snapshot.ready;
  // Redaction works on a copy because the account and login checks below need the original values.
  // The JSON output carries the redacted copy.
  quarnappserver::Snapshot shown = snapshot;
  adminui::redactQuarnSnapshot(&shown);
  r.snapshot = ordered_json(shown);
  r.account = snapshot.account;
  // An account with a blank type counts as no account. That alone does not mean logged out: the
  // app-server must also say that it requires sign-in, and a missing answer is taken as no.
  // Otherwise the thread probe decides.
  bool logged_out = !snapshot.account || base::TrimSpace(snapshot.account->type).empty();
  if (logged_out && snapshot.requires_velmar_auth.value_or(false)) {
    r.state = "logged_out";
    r.assistant_state = "logged_out";
  } else {
    std::string cwd = assistantWorkingDirectory("", env);
    std::string instructions = buildQuarnCLIDeveloperInstructions(cwd, "");
    auto [ctx, cancel] = base::Context::WithTimeout(
        base::Context::Background(),
        std::chrono::duration_cast<base::Clock::duration>(options.thread_budget));
    Status probed = probeQuarnAssistantReady(ctx, *bridge, cwd, instructions);
    cancel();
    if (!probed) {
      // The app-server did start, so a refused thread is reported as "bridge_ready" with the
      // assistant unavailable, not as "error".
      r.state = "bridge_ready";
      r.assistant_state = "unavailable";
      r.assistant_error = probed.error().what();
    } else {
      r.state = "ready";
      r.assistant_state = "ready";
    }
  }
  // Reached by the logged-out, unavailable and ready outcomes alike, so none of them leaves
  // without stopping the child.
  stopBridge(*bridge, stop_deadline);
  return r;
}

namespace {

void writeQuarnStatus(std::ostream& out, const QuarnStatusReport& r) {
  section(out, "Quarn",
          {"State: " + r.state, optionalLine("Path", r.path), optionalLine("Version", r.version)});
  // Only the install command and docs are useful without the CLI, so the text ends here and leaves
  // out the plugin fields, which the JSON still has.
  if (!r.detected) {
    out << "\n";
    section(out, "Commands", {"Install: " + r.recommended_install_command, "Docs: " + r.docs_url});
    return;
  }

  std::vector<std::string> plugin;
  if (r.plugin_installed) {
    plugin.push_back("Status: installed");
    plugin.push_back(optionalLine("Dir", r.plugin_dir));
    plugin.push_back(optionalLine("Binary hint", r.plugin_binary_hint));
    if (!r.current_grellix_path.empty()) {
      plugin.push_back("Current grellix: " + r.current_grellix_path);
    }
    if (r.plugin_matches_current_binary) {
      plugin.push_back(fmt::format("Matches current grellix: {}",
                                   *r.plugin_matches_current_binary ? "true" : "false"));
      // Both lines appear only on a real mismatch, as the command is filled in just for that case.
      if (!*r.plugin_matches_current_binary && !r.plugin_reinstall_command.empty()) {
        plugin.push_back(
            "Quarn will keep routing lumbra through the binary hint above until you repoint the "
            "plugin.");
        plugin.push_back("Reinstall plugin to use this binary: " + r.plugin_reinstall_command);
      }
    }
  } else {
    plugin.push_back("Status: not installed");
    plugin.push_back(optionalLine("Expected dir", r.plugin_dir));
  }
  out << "\n";
  section(out, "Lumbra plugin", plugin);

  std::vector<std::string> bridge;
  if (r.app_server_supported) {
    bridge.push_back("app-server: supported");
  } else {
    // A blank reason is shown as "-", giving "app-server: unavailable (-)" instead of empty
    // brackets.
    std::string why(base::TrimSpace(r.app_server_support_error));
    bridge.push_back(fmt::format("app-server: unavailable ({})", why.empty() ? "-" : why));
  }
  bridge.push_back(optionalLine("Bridge error", r.bridge_error));
  bridge.push_back(optionalLine("Bridge last error", r.last_error));
  if (r.bridge_ready) bridge.push_back("Bridge: ready");
  bridge.push_back(optionalLine("Assistant readiness", r.assistant_state));
  bridge.push_back(optionalLine("Assistant error", r.assistant_error));
  if (r.app_server_supported) bridge.push_back("Assistant: grellix quarn assistant");
  // A blank email becomes "-" and the plan is added only if present, so an account with just the
  // plan "pro" prints "Account: - (pro)".
  if (r.account) {
    std::string email(base::TrimSpace(r.account->email));
    std::string line = "Account: " + (email.empty() ? std::string("-") : email);
    if (!base::TrimSpace(r.account->plan_type).empty()) {
      line += " (" + r.account->plan_type + ")";
    }
    bridge.push_back(line);
  }
  if (!r.plugin_installed) {
    bridge.push_back(
        "Note: Bridge and Assistant readiness reflect Quarn itself, not plugin files on disk. If "
        "you just uninstalled lumbra, already-running Quarn sessions may still have the "
        "previously loaded plugin until restart.");
  }
  out << "\n";
  section(out, "Quarn app / bridge", bridge);

  out << "\n";
  section(out, "Commands",
          {"Install: " + r.recommended_install_command, "Upgrade: " + r.recommended_upgrade_command,
           "Uninstall: " + r.recommended_uninstall_command, "Docs: " + r.docs_url});
}

}  // namespace

void printQuarnStatus(std::ostream& out, const QuarnStatusReport& r, bool terminal) {
  // What the app-server and the probes said goes out as it came, except to a terminal.
  std::ostringstream text;
  writeQuarnStatus(text, r);
  out << (terminal ? base::VisibleControls(text.str()) : text.str());
}

std::unique_ptr<Command> newQuarnStatusCommand(EnvLookup env, std::ostream& out,
                                               std::ostream& err) {
  auto cmd = Command::New("status",
                          "Report Quarn discovery, app-server availability, login state, and "
                          "plugin wiring");
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->args = command::NoArgs();
  cmd->Flags().Bool("json", false, "Emit JSON output");
  // The handler keeps its own env because it runs after this function has returned.
  cmd->run = [env = std::move(env)](Command& c, const command::Args&) -> Status {
    QuarnStatusReport report = inspectQuarnStatus(env);
    std::ostream& o = c.OutOrStdout();
    if (jsonFlag(c)) return quarnplugin::writeJSON(o, quarnStatusJSON(report));
    // The descriptor is checked only if the stream really is std::cout. A stream supplied by a
    // caller is not treated as a terminal, even when the process has one.
    printQuarnStatus(o, report, &o == &std::cout && ::isatty(STDOUT_FILENO) == 1);
    return flushStdout(o);
  };
  return cmd;
}

std::unique_ptr<Command> newQuarnGuideCommand(std::string action, std::string short_desc,
                                              std::string intro, EnvLookup env, std::ostream& out,
                                              std::ostream& err) {
  // action is copied here, not moved, because the handler below captures it as well.
  auto cmd = Command::New(action, std::move(short_desc));
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->args = command::NoArgs();
  cmd->Flags().Bool("json", false, "Emit JSON output");
  cmd->run = [action, intro = std::move(intro), env = std::move(env)](
                 Command& c, const command::Args&) -> Status {
    const QuarnInstallMethod& preferred = preferredQuarnInstallMethod(env);
    std::ostream& o = c.OutOrStdout();
    if (jsonFlag(c)) {
      ordered_json methods = ordered_json::array();
      for (const auto& m : quarnInstallMethods()) {
        // A braced list of pairs that start with strings becomes a JSON object, so each method is
        // one object in the array. The JSON lists all three commands per method, whatever the
        // action.
        methods.push_back({{"name", m.name},
                           {"install_command", m.install_command},
                           {"upgrade_command", m.upgrade_command},
                           {"uninstall_command", m.uninstall_command}});
      }
      ordered_json j = {{"action", action},
                        {"docs_url", std::string(kQuarnDocsURL)},
                        {"methods", methods},
                        {"preferred_method", preferred.name}};
      return quarnplugin::writeJSON(o, j);
    }
    o << intro << "\n";
    o << "Preferred on this host: " << preferred.name << "\n";
    o << "  " << commandFor(preferred, action) << "\n";
    o << "Fallbacks:\n";
    for (const auto& m : quarnInstallMethods()) {
      // The preferred method was printed above, so it is skipped here. For "upgrade" with npm
      // preferred, the one fallback line is "homebrew: brew upgrade quarn".
      if (m.name != preferred.name) o << "  " << m.name << ": " << commandFor(m, action) << "\n";
    }
    o << "Docs: " << kQuarnDocsURL << "\n";
    return flushStdout(o);
  };
  return cmd;
}

}  // namespace grellix::cli
