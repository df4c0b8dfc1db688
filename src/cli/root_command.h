// The program's root command and the entry point's algorithm.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"

namespace grellix::cli {

// A variable's value, or nullopt when it is not set. Every command that reads the
// environment is handed this, so tests can replace it.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup processEnvLookup();

std::string rootCommandLong();
// Version, with " (git sha: <sha>)" when a commit identifier is known.
std::string versionText();

std::unique_ptr<command::Command> newRootCommand(EnvLookup env, std::ostream& out,
                                                 std::ostream& err);

// Executes root with args and gives the exit status; a non-empty error text goes to err
// with a newline, and nothing else is printed.
int executeRoot(command::Command& root, const std::vector<std::string>& args, std::ostream& err);

// Runs the command that args (without the program name) names and gives the exit status;
// a non-empty error text goes to err with a newline.
int runMain(const std::vector<std::string>& args, EnvLookup env, std::ostream& out,
            std::ostream& err);

}  // namespace grellix::cli
