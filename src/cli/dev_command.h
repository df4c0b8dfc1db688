// The `dev` command group: developer helpers for a first local trial. Its one command,
// `dev mcp-stub`, serves the demo MCP + OAuth-metadata stub in the foreground until serving
// fails, the command's context ends, or SIGINT/SIGTERM arrives (then it shuts down cleanly
// and exits 0).
//
//   root->AddCommand(newDevCommand(out));
#pragma once

#include <memory>
#include <ostream>

#include "command/command.h"
#include "di/signals.h"

namespace grellix::cli {

// signals is where stop signals come from; none means SIGINT and SIGTERM of the process
// (blocked and taken with sigwait once the command runs). Tests inject their own.
std::unique_ptr<command::Command> newDevCommand(std::ostream& out,
                                                std::shared_ptr<di::SignalSource> signals = {});

}  // namespace grellix::cli
