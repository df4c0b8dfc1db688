#include "cli/quarn_command.h"

#include "cli/plugin_command.h"

namespace grellix::cli {

std::unique_ptr<command::Command> newQuarnCommand(EnvLookup env, std::ostream& out,
                                                  std::ostream& err) {
  auto quarn = command::Command::New(
      "quarn", "Use the Quarn assistant surface and inspect CLI/app-server/plugin wiring");
  quarn->SetOut(&out);
  quarn->SetErr(&err);
  // Children, in this order, as each is built: status, assistant, plugin, install, upgrade,
  // uninstall.
  quarn->AddCommand(newQuarnPluginCommand(std::move(env), out, err));
  return quarn;
}

}  // namespace grellix::cli
