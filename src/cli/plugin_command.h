// `grellix quarn plugin install|uninstall|export` and the hidden compatibility group
// `grellix plugin quarn install|uninstall|export`.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/root_command.h"
#include "command/command.h"

namespace grellix::cli {

// The running executable's path as the system reports it; empty when it cannot be found.
std::string currentExecutablePath();

// The `plugin` group under `quarn`.
std::unique_ptr<command::Command> newQuarnPluginCommand(EnvLookup env, std::ostream& out,
                                                        std::ostream& err);
// The hidden top-level `plugin` group holding a hidden `quarn` group with the same children.
std::unique_ptr<command::Command> newPluginCommand(EnvLookup env, std::ostream& out,
                                                   std::ostream& err);

}  // namespace grellix::cli
