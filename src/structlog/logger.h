// Logger: a cheap value over a handler.
//
//   structlog::Logger log = app_logger.With({structlog::String("component", "dispatcher")});
//   log.Info(ctx, "command done", {structlog::String("request_id", id)});
//   log.Debug(base::Context(), "no request context");   // a nil context is fine
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "structlog/handler.h"

namespace grellix::structlog {

class Logger {
 public:
  // A logger without a handler discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  explicit operator bool() const { return handler_ != nullptr; }

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

  bool Enabled(const base::Context& ctx, Level level) const;
  void Log(const base::Context& ctx, Level level, std::string_view msg,
           std::vector<Attr> attrs = {}) const;
  void Debug(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(ctx, Level::kDebug, msg, std::move(attrs));
  }
  void Info(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(ctx, Level::kInfo, msg, std::move(attrs));
  }
  void Warn(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(ctx, Level::kWarn, msg, std::move(attrs));
  }
  void Error(const base::Context& ctx, std::string_view msg, std::vector<Attr> attrs = {}) const {
    Log(ctx, Level::kError, msg, std::move(attrs));
  }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger: the default handler on standard error at info until
// SetDefault replaces it.
Logger Default();
void SetDefault(Logger logger);

}  // namespace grellix::structlog
