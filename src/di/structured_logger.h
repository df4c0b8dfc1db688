// The standard event logger over a structured logger: one record per container event, at the
// ordinary level, or at the failure level when the event carries an error.
//
//   auto events = std::make_shared<di::StructuredEventLogger>(app_logger);
//   events->UseLogLevel(structlog::Level::kDebug);
#pragma once

#include <mutex>

#include "base/context.h"
#include "di/event.h"
#include "structlog/level.h"
#include "structlog/logger.h"

namespace grellix::di {

class StructuredEventLogger : public EventLogger {
 public:
  explicit StructuredEventLogger(structlog::Logger logger) : logger_(std::move(logger)) {}

  void LogEvent(const Event& event) override;

  // The context records are written with (none by default).
  void UseContext(base::Context ctx);
  // The level of events without an error (info by default).
  void UseLogLevel(structlog::Level level);
  // The level of events with an error (error by default).
  void UseErrorLevel(structlog::Level level);

 private:
  structlog::Logger logger_;
  std::mutex mu_;
  base::Context ctx_;
  structlog::Level level_ = structlog::Level::kInfo;
  structlog::Level error_level_ = structlog::Level::kError;
};

}  // namespace grellix::di
