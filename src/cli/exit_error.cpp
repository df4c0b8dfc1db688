#include "cli/exit_error.h"

namespace grellix::cli {

base::Error silentExitError(int code) {
  return base::Error::New("").WithExitCode(code == 0 ? 1 : code);
}

int exitStatus(const base::Status& outcome) {
  if (outcome) return 0;
  // An error must never look like success to the caller.
  int code = outcome.error().ExitCode().value_or(1);
  return code == 0 ? 1 : code;
}

}  // namespace grellix::cli
