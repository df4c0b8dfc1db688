// The `quarn` group: everything about Quarn, the coding agent.
#pragma once

#include <memory>
#include <ostream>

#include "cli/root_command.h"
#include "command/command.h"

namespace grellix::cli {

std::unique_ptr<command::Command> newQuarnCommand(EnvLookup env, std::ostream& out,
                                                  std::ostream& err);

}  // namespace grellix::cli
