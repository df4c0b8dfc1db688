// `runtimes create|connect|list|status|stop|rm`: named local runtimes of `grellix run`, each
// bound to a remote tunnel, as text or (with --json) as the operation's JSON payload.
//
//   root->AddCommand(cli::newRuntimesCommandWithRuntime(env, out, err,
//                                                       session::DefaultRuntime()));
//
// An ordinary failure is an error (printed by the root, status 1, no JSON). A payload error
// (an unhealthy runtime, a stale tunnel, a failed stop) prints the payload and ends with
// status 2 under --json; without it the payload's error text is the error.
#pragma once

#include <memory>
#include <ostream>

#include "cli/root_command.h"
#include "command/command.h"
#include "quarnplugin/manager.h"
#include "quarnplugin/session/session.h"

namespace grellix::cli {

std::unique_ptr<command::Command> newRuntimesCommandWithRuntime(
    EnvLookup env, std::ostream& out, std::ostream& err, quarnplugin::session::Runtime runtime);

// The error a `runtimes` command returns for an operation's error (see the file comment); a
// payload error's payload goes to the command's standard output under --json.
base::Status maybeWritePayloadError(command::Command& cmd, bool json, const base::Error& err);

}  // namespace grellix::cli
