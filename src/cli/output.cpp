#include "cli/output.h"

#include "base/text.h"

namespace grellix::cli {

base::Status flushStdout(std::ostream& out) {
  out.flush();
  if (!out) return base::Fail("write standard output: I/O error");
  return base::Ok();
}

base::Status writeStdout(std::ostream& out, std::string_view text) {
  out << text;
  return flushStdout(out);
}

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace grellix::cli
