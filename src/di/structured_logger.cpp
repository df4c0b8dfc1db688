/*
 * Flattens each container event into one log record: the event's own fields first, then the
 * runtime and the error if present.
 */
#include "di/structured_logger.h"

#include "structlog/value.h"

namespace grellix::di {

void StructuredEventLogger::LogEvent(const Event& event) {
  EventRecord r = DescribeEvent(event);
  std::vector<structlog::Attr> attrs;
  attrs.reserve(r.fields.size() + 2);
  for (auto& [k, v] : r.fields) attrs.push_back(structlog::String(k, std::move(v)));
  if (r.runtime) attrs.push_back(structlog::Duration("runtime", *r.runtime));
  if (r.err) attrs.push_back(structlog::String("error", r.err->what()));
  base::Context ctx;
  structlog::Level level;
  {
    // Context and level are copied under the lock and the record is written after it is released,
    // so a slow log writer does not hold up the setters. Later changes affect only later events.
    std::lock_guard lock(mu_);
    ctx = ctx_;
    level = r.err ? error_level_ : level_;
  }
  logger_.Log(ctx, level, r.message, std::move(attrs));
}

void StructuredEventLogger::UseContext(base::Context ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

void StructuredEventLogger::UseLogLevel(structlog::Level level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

void StructuredEventLogger::UseErrorLevel(structlog::Level level) {
  std::lock_guard lock(mu_);
  error_level_ = level;
}

}  // namespace grellix::di
