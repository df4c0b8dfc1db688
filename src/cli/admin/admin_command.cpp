#include "cli/admin/admin_command.h"

#include <utility>

#include "config/load.h"

namespace grellix::cli::admin {

base::Error silentExitError(int code) {
  return base::Error::New("").WithExitCode(code == 0 ? 1 : code);
}

std::unique_ptr<command::Command> NewAdminCommand(EnvLookup env, std::ostream& out,
                                                  std::ostream& err) {
  if (!env) env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto cmd =
      command::Command::New("admin", "Administrative operations for the tunnel control plane");
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  config::RegisterAdminFlags(cmd->PersistentFlags());
  cmd->AddCommand(NewTunnelsCommand(std::move(env), out, err));
  return cmd;
}

}  // namespace grellix::cli::admin
