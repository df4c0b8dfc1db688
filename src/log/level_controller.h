// The run-time log level shared by every handler of the application logger.
//
//   auto ctl = log::NewLevelController(&options);            // start level from configuration
//   auto lvl = (*ctl)->SetString(" DEBUG ");                 // the admin UI's route
//   (*ctl)->LevelString();                                   // "debug"
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/options.h"
#include "structlog/level.h"

namespace grellix::log {

class LevelController {
 public:
  explicit LevelController(structlog::Level start)
      : level_var_(std::make_shared<structlog::LevelVar>(start)) {}

  const std::shared_ptr<structlog::LevelVar>& LevelVar() const { return level_var_; }
  structlog::Level Level() const { return level_var_->Get(); }
  // "debug", "info", "warn", "error", or the nearest one below with an offset ("warn+1").
  std::string LevelString() const;
  void Set(structlog::Level level) { level_var_->Set(level); }
  // Stores the parsed level and gives it; on failure the level stays as it was.
  base::Result<structlog::Level> SetString(std::string_view text);

 private:
  std::shared_ptr<structlog::LevelVar> level_var_;
};

// "logging config is nil" without options.
base::Result<std::shared_ptr<LevelController>> NewLevelController(const LoggingOptions* config);

// The level's lower-case name; "info" for an absent controller.
std::string LevelString(const LevelController* controller);

// debug, info or warn (trimmed, any case); otherwise
// "unsupported log level %q (expected one of: debug, info, warn)".
base::Result<structlog::Level> ParseRuntimeLogLevel(std::string_view text);

}  // namespace grellix::log
