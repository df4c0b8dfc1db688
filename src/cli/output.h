// Writing a command's output, checked.
//
//   if (auto st = writeStdout(cmd.OutOrStdout(), text); !st) return st;  // exit 1
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::cli {

// Writes text and flushes; a lost write is "write standard output: I/O error".
base::Status writeStdout(std::ostream& out, std::string_view text);
// Flushes what was already written to out, with the same check.
base::Status flushStdout(std::ostream& out);

// Trimmed of surrounding white space (Go's strings.TrimSpace).
std::string trim(std::string_view s);

}  // namespace grellix::cli
