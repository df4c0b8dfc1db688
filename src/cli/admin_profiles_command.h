// `admin-profiles list|set|activate|delete`: the admin profiles that the `runtimes` commands
// use, as text or (with --json) as the operation's JSON payload.
//
//   root->AddCommand(cli::newAdminProfilesCommandWithRuntime(env, out, err,
//                                                            session::DefaultRuntime()));
#pragma once

#include <memory>
#include <ostream>

#include "cli/root_command.h"
#include "command/command.h"
#include "quarnplugin/session/session.h"

namespace grellix::cli {

std::unique_ptr<command::Command> newAdminProfilesCommandWithRuntime(
    EnvLookup env, std::ostream& out, std::ostream& err, quarnplugin::session::Runtime runtime);

}  // namespace grellix::cli
