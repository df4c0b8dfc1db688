#include "cli/root_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/text.h"
#include "cli/admin/admin_command.h"
#include "cli/admin_profiles_command.h"
#include "cli/dev_command.h"
#include "cli/doctor_command.h"
#include "cli/exit_error.h"
#include "cli/help_topics.h"
#include "cli/plugin_command.h"
#include "cli/profiles_command.h"
#include "cli/quarn_command.h"
#include "cli/run_command.h"
#include "cli/runtimes_command.h"
#include "cli/web_properties.h"
#include "log/redact.h"
#include "log/secrets.h"
#include "structlog/writer.h"
#include "version/version.h"

namespace grellix::cli {

EnvLookup processEnvLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string rootCommandLong() {
  std::vector<std::string> lines = {
      "Grellix for the Velmar MCP control plane.",
      "Use it to connect a local or private MCP server to the Velmar control plane over an "
      "outbound tunnel.",
      "When it starts, it runs the long-lived tunnel daemon and exposes local operator surfaces "
      "at /healthz, /readyz, and /ui.",
      "Fastest Quarn terminal path: grellix quarn assistant \"Summarize what grellix is doing in "
      "this checkout.\"",
      "",
  };
  for (auto& l : canonicalWebPropertyLines("Canonical setup URLs:")) lines.push_back(std::move(l));
  lines.emplace_back("");
  lines.emplace_back("Agent-first help topics:");
  for (const auto& t : availableHelpTopics()) lines.push_back(fmt::format("  grellix help {}", t));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string versionText() {
  if (!version::GitSHA().empty()) {
    return fmt::format("{} (git sha: {})", version::Version(), version::GitSHA());
  }
  return version::Version();
}

std::unique_ptr<command::Command> newRootCommand(EnvLookup env, std::ostream& out,
                                                 std::ostream& err) {
  auto root = command::Command::New("grellix", "Grellix for the Velmar MCP control plane");
  root->long_desc = rootCommandLong();
  root->version = versionText();
  root->SetVersionTemplate("{{.Version}}\n");
  root->SetOut(&out);
  root->SetErr(&err);
  // main prints the one error line; the parser prints nothing of its own.
  root->silence_errors = true;
  root->silence_usage = true;

  // Children, in this order, as each is built: init, doctor, run, dev, quarn, profiles,
  // admin-profiles, runtimes, plugin (hidden), admin. Each takes env, out and err, e.g.
  //   root->AddCommand(newInitCommand(env, out, err));
  root->AddCommand(newInitCommand(env, out, err));
  root->AddCommand(newDoctorCommand(env, out, err));
  root->AddCommand(newRunCommand(env));
  root->AddCommand(newDevCommand(out));
  root->AddCommand(newQuarnCommand(env, out, err));
  root->AddCommand(newProfilesCommand(env, out, err));
  root->AddCommand(
      newAdminProfilesCommandWithRuntime(env, out, err, quarnplugin::session::DefaultRuntime()));
  root->AddCommand(
      newRuntimesCommandWithRuntime(env, out, err, quarnplugin::session::DefaultRuntime()));
  root->AddCommand(newPluginCommand(env, out, err));
  root->AddCommand(admin::NewAdminCommand(env, out, err));

  root->SetHelpCommand(newHelpCommand());
  // The completion command joins when the tree runs (command::NewCompletionCommand).
  return root;
}

int executeRoot(command::Command& root, const std::vector<std::string>& args, std::ostream& err) {
  root.SetArgs(args);
  // Commands other than run never end by themselves; run brings its own signal handling.
  base::Status outcome = root.ExecuteContext(base::Context::Background());
  if (!outcome && !outcome.error().what().empty()) {
    // An error can carry a peer's text (an app-server's message, its stderr lines): a terminal
    // gets its control characters made visible.
    bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
    // Whichever path produced it (a configuration error, a start failure quoting a word of a
    // command), it goes through the rule and shows none of the run's literal secrets.
    const std::string text = log::RedactText(outcome.error().what());
    const std::string line = (terminal ? base::VisibleControls(text) : text) + "\n";
    // The process's standard error goes through the one bounded writer, so a paused terminal
    // holds no exit (issue 73); the exit writes it out within its bound.
    if (&err == &std::cerr) {
      (void)structlog::StderrWriter()->Write(line);
    } else {
      err << line;
    }
  }
  return exitStatus(outcome);
}

int runMain(const std::vector<std::string>& args, EnvLookup env, std::ostream& out,
            std::ostream& err) {
  auto root = newRootCommand(std::move(env), out, err);
  int status = executeRoot(*root, args, err);
  out.flush();
  err.flush();
  return status;
}

}  // namespace grellix::cli
