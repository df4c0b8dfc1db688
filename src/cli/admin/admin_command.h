// The `admin` command group: `admin tunnels` create, get, list, update and delete over the
// tunnel administration API, as text or (with --json) as JSON documents.
//
//   root->AddCommand(cli::admin::NewAdminCommand(env, out, err));
//
// Settings come from flags and the environment only, never from a configuration file. With
// --json a failure of a command body is written as {"error": {...}} on standard output and
// the process exits 1 with nothing on standard error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "command/command.h"

namespace grellix::cli::admin {

// A variable's value, or nullopt when it is not set. Without one, every variable reads as
// unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// `admin`, with the persistent flags --ca-bundle, --control-plane.base-url, --admin-key and
// --json, holding `tunnels`.
std::unique_ptr<command::Command> NewAdminCommand(EnvLookup env, std::ostream& out,
                                                  std::ostream& err);
// `tunnels` and its five sub-commands.
std::unique_ptr<command::Command> NewTunnelsCommand(EnvLookup env, std::ostream& out,
                                                    std::ostream& err);

// This group's own copy of the silent exit error: no text, status code (1 when code is 0).
base::Error silentExitError(int code);

}  // namespace grellix::cli::admin
