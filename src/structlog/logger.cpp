/*
 * Checks the level before a record is built, then hands the record to the handler. Deriving a
 * logger wraps a newly derived handler and leaves the original as it was. The default logger's
 * handler sits in one slot that is loaded and stored atomically, so it can be replaced while other
 * threads log.
 */
#include "structlog/logger.h"

#include <atomic>
#include <chrono>

namespace grellix::structlog {

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

bool Logger::Enabled(const base::Context& ctx, Level level) const {
  return handler_ && handler_->Enabled(ctx, level);
}

void Logger::Log(const base::Context& ctx, Level level, std::string_view msg,
                 std::vector<Attr> attrs) const {
  // Also covers a missing handler, so the pointer is valid below.
  if (!Enabled(ctx, level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  // A failed write has nowhere better to go than the output that failed.
  (void)handler_->Handle(ctx, r);
}

namespace {
std::shared_ptr<Handler>& DefaultSlot() {
  // Built on first use, so it is ready even for code that logs during static initialization.
  static std::shared_ptr<Handler> h = NewDefaultHandler();
  return h;
}
}  // namespace

Logger Default() { return Logger(std::atomic_load(&DefaultSlot())); }

void SetDefault(Logger logger) {
  // A logger without a handler restores the default one, so the slot never becomes null.
  auto h = logger.handler() ? logger.handler() : NewDefaultHandler();
  std::atomic_store(&DefaultSlot(), std::move(h));
}

}  // namespace grellix::structlog
