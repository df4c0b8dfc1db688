/*
 * Writes command output and returns the flush result, since a buffered stream may show a lost
 * write only then.
 */
#include "cli/output.h"

#include "base/text.h"
#include "command/command.h"

namespace grellix::cli {

base::Status flushStdout(std::ostream& out) { return command::FlushOutput(out); }

base::Status writeStdout(std::ostream& out, std::string_view text) {
  out << text;
  return flushStdout(out);
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace grellix::cli
