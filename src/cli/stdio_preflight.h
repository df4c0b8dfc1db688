// Checks, without starting anything, that a stdio MCP command line would start: the first
// word names an executable file, a script's #! interpreter exists, and the script or command
// behind a shell, env, launcher (nice, timeout, taskset...) or interpreter wrapper exists and
// is readable. Shells, env -S and the launchers are read as they read their own arguments.
//
//   auto path = preflightStdioCommand("bash -lc 'exec python3 app.py'");
//   if (!path) fail(path.error().what());  // "stdio MCP script \"app.py\" was not found; fix: ..."
//
// Every error names the problem and ends with a "fix:" hint; a nested check's message is
// carried whole at the end of the outer one. Only file status, one open and one read per
// file are used; bare names are looked up on this process's own PATH.
//
// Only what the check can show to be missing is refused. What it cannot read with certainty
// (a script that starts with the shell's own command or holds an expansion, an option it does
// not know, a module or inline code, a package runner, a deno subcommand or specifier) passes,
// and checkStdioCommand names it as not checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::cli {

// The resolved path of the command's first word (for "sh -c ..." the shell's path).
base::Result<std::string> preflightStdioCommand(std::string_view command);

// The preflight's answer with what it let pass unread, each as "... was not checked" (the
// texts name commands and options, never their values).
struct stdioCommandCheck {
  std::string path;
  std::vector<std::string> not_checked;
};
base::Result<stdioCommandCheck> checkStdioCommand(std::string_view command);

// The check of one argument vector at a wrapper depth (0 for the command line itself).
base::Result<std::string> preflightStdioCommandArgs(const std::vector<std::string>& argv,
                                                    int depth);

// The argv grammar of mcp.command (the configuration's own splitter).
base::Result<std::vector<std::string>> parseStdioCommandArgv(std::string_view command);

}  // namespace grellix::cli
