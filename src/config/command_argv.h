// Splitting an MCP stdio command line into words, shell-like but without a shell.
//
//   ParseCommandArgv(R"(python "my server.py" --name 'a b')")
//     -> {"python", "my server.py", "--name", "a b"}
//
// The words are base::SplitCommandWords's (single quotes keep everything literal; inside double
// quotes a backslash makes the next byte literal; outside quotes a backslash escapes and blanks
// separate words; no variables, no globbing). The stdio preflight check and the redaction of a
// shown command line use the same words, so all agree on every line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::config {

// Errors: "command is empty", "unterminated escape sequence", "unterminated quoted string".
base::Result<std::vector<std::string>> ParseCommandArgv(std::string_view line);

}  // namespace grellix::config
