/*
 * Builds the `quarn` command group by creating the parent and attaching its children to it. The
 * parent has no run handler of its own here, so the work is done in the child commands. All of
 * them get the same environment lookup and output streams, which lets a caller redirect the whole
 * group at once.
 */
#include "cli/quarn_command.h"

#include "cli/plugin_command.h"
#include "cli/quarn_assistant_command.h"
#include "cli/quarn_status_command.h"

namespace grellix::cli {

std::unique_ptr<command::Command> newQuarnCommand(EnvLookup env, std::ostream& out,
                                                  std::ostream& err) {
  auto quarn = command::Command::New(
      "quarn", "Use the Quarn assistant surface and inspect CLI/app-server/plugin wiring");
  quarn->SetOut(&out);
  quarn->SetErr(&err);
  // Children, in this order: status, assistant, plugin, install, upgrade, uninstall.
  quarn->AddCommand(newQuarnStatusCommand(env, out, err));
  quarn->AddCommand(newQuarnAssistantCommand(env, out, err));
  quarn->AddCommand(newQuarnPluginCommand(env, out, err));
  // The three guide commands share one builder, which picks the shell commands to print from this
  // first argument.
  quarn->AddCommand(newQuarnGuideCommand(
      "install", "Show official Quarn CLI install commands",
      "Install Quarn with one of the supported package managers below.", env, out, err));
  quarn->AddCommand(newQuarnGuideCommand(
      "upgrade", "Show official Quarn CLI upgrade commands",
      "Upgrade Quarn using the same package manager that installed it.", env, out, err));
  quarn->AddCommand(newQuarnGuideCommand(
      "uninstall", "Show official Quarn CLI uninstall commands",
      "Remove Quarn with the same package manager that installed it.", env, out, err));
  return quarn;
}

}  // namespace grellix::cli
