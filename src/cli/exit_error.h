// Exit statuses of the program.
#pragma once

#include "base/error.h"

namespace grellix::cli {

// For a command that has already written its own error report (a JSON error document, a
// failing doctor report): no text, only the status (code, or 1 when code is 0).
base::Error silentExitError(int code);

// The process status for a command's outcome: 0 without an error, else the error's own exit
// code (of the top-level value only; never 0), else 1.
int exitStatus(const base::Status& outcome);

}  // namespace grellix::cli
