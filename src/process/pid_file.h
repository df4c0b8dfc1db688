// The PID file: "<pid>\n", written at start (mode 0644) and removed at stop.
//
//   if (auto hooks = process::NewPIDFileHooks("/run/grellix.pid", logger)) {
//     lifecycle->Append({.name = "pid file", .on_start = hooks->on_start,
//                        .on_stop = hooks->on_stop});
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "structlog/logger.h"

namespace grellix::process {

// The decimal process ID and one newline.
std::string PIDFileContent(int pid);

// Writes content to path with mode 0644 as base::WriteFile writes (a link or FIFO is refused,
// anything else replaced by a new file of our own); fails with
// "write pid file <path>: write <path>: <reason>".
base::Status WritePIDFile(const std::string& path, std::string_view content);

// Removes path whatever it holds; a missing file is fine; else
// "remove pid file <path>: remove <path>: <reason>".
base::Status RemovePIDFile(const std::string& path);

struct PIDFileHooks {
  std::function<base::Status(const base::Context&)> on_start;
  std::function<base::Status(const base::Context&)> on_stop;
};

// The hooks for path with the process ID read now; nothing for an empty path. The start hook
// logs Info "pid file written" with pid and path (logger gains component=process).
std::optional<PIDFileHooks> NewPIDFileHooks(const std::string& path, structlog::Logger logger);
std::optional<PIDFileHooks> NewPIDFileHooks(const std::string& path, structlog::Logger logger,
                                            int pid);

}  // namespace grellix::process
