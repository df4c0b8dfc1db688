// The application's "process" module: writes the PID file at start, removes it at stop.
#pragma once

#include <memory>

#include "config/config.h"
#include "di/container.h"
#include "di/lifecycle.h"
#include "structlog/logger.h"

namespace grellix::process {

// Module "process": one start-up action that registers the PID file's hooks.
di::Option Module();

namespace internal {

struct pidFileParams {
  std::shared_ptr<di::Lifecycle> lifecycle;
  std::shared_ptr<const config::ProcessConfig> config;  // may be absent
  structlog::Logger logger;
};

// Registers the start and stop hooks of the PID file; nothing without a configuration or
// with an empty path. Never fails.
void registerPIDFile(const pidFileParams& params);

}  // namespace internal

}  // namespace grellix::process
