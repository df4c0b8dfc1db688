// The application logger: output form and destination, the shared level, the sink copy,
// the tunnel ID, request identifiers and component loggers.
//
//   auto built = log::NewLoggerWithLevelController(&options, structlog::StdoutWriter(), ctl);
//   structlog::Logger app = built->logger;
//   auto dispatcher = log::WithComponent(app, "dispatcher");
//   log::LoggerWithContextIdentifiers(ctx, dispatcher).Info(ctx, "command done");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "log/level_controller.h"
#include "log/options.h"
#include "structlog/handler.h"
#include "structlog/logger.h"
#include "structlog/writer.h"

namespace grellix::log {

// The sink receives a copy of every record that passes the level (the admin UI's buffer).
using Sink = structlog::Sink;

// A log file opened for appending. Records go through a bounded queue that one thread writes
// to the file (structlog::SinkWriter): a reader that stops, a full disk or a FIFO held unread
// costs records (dropped whole and counted), never a caller's wait. After Close, records go
// to standard error instead of a closed descriptor.
class LogFile : public structlog::Writer {
 public:
  // "open log file: open <path>: <reason>". The open never waits: a FIFO with a reader is
  // taken, one without a reader is refused at once ("... is a FIFO with no reader").
  static base::Result<std::shared_ptr<LogFile>> Open(const std::string& path);
  ~LogFile() override;

  base::Result<size_t> Write(std::string_view data) override;
  bool KeepsWritesWhole() const override { return true; }
  void SetLossNotice(structlog::LossNotice notice) override;
  // Writes what is queued within a second, then closes. A second Close fails with
  // "close <path>: file already closed" (kind kClosed).
  base::Status Close();
  const std::string& path() const { return path_; }
  // Records the file lost.
  uint64_t Lost() const;

 private:
  LogFile(std::string path, std::shared_ptr<structlog::SinkWriter> sink)
      : path_(std::move(path)), sink_(std::move(sink)) {}

  std::string path_;
  // Held shared by the writes, alone by Close while it takes the sink away.
  mutable std::shared_mutex mu_;
  std::shared_ptr<structlog::SinkWriter> sink_;
  uint64_t lost_at_close_ = 0;
};

struct BuiltLogger {
  structlog::Logger logger;
  // The file to close at the end; null when the output is not a file.
  std::shared_ptr<LogFile> file;
};

// Builds the logger for the options: with a format, text or JSON lines on the file or on out
// (standard output when null) with the controller's level; without one, the default logger's
// form on standard error filtered by the controller's level.
base::Result<BuiltLogger> NewLoggerWithLevelController(const LoggingOptions* config,
                                                       std::shared_ptr<structlog::Writer> out,
                                                       std::shared_ptr<LevelController> ctl);

// Closes the file; a failure other than "already closed" is logged at Error as
// "close log file" through the default logger.
void CloseIfNeeded(const std::shared_ptr<LogFile>& file);

// The default-form handler (base, or the default logger's handler when null) behind the shared
// level variable; base itself without a variable.
std::shared_ptr<structlog::Handler> newDefaultHandler(
    std::shared_ptr<structlog::Handler> base, std::shared_ptr<const structlog::LevelVar> var,
    structlog::Level start);

// The inputs of the application logger.
struct LoggerParams {
  const LoggingOptions* config = nullptr;
  // The tunnel ID of the control-plane settings; empty adds no tunnel_id.
  std::string tunnel_id;
  std::shared_ptr<LevelController> level_control;
  // Optional: where text and JSON lines go without a file (standard output when null).
  std::shared_ptr<structlog::Writer> default_writer;
  // Optional: the admin UI's log buffer.
  std::shared_ptr<Sink> sink;
  // Registers the stop hook that closes the log file (called only when a file was opened).
  std::function<void(std::function<base::Status(const base::Context&)> on_stop)> append_stop_hook;
};

// The application logger: built, teed to the sink, with tunnel_id, and the file's close
// registered as a stop hook.
base::Result<structlog::Logger> NewLogger(const LoggerParams& params);

// The logger whose records lose these values, in the run list's spellings (CredentialSpellings:
// as written, percent-decoded and -encoded, escapes in either case...), before any sink sees
// them: the credentials one command carries (its credential headers) are masked in that
// command's records, wherever a peer repeats them. No values: the logger itself.
structlog::Logger WithMaskedValues(const structlog::Logger& logger,
                                   const std::vector<std::string>& values);
// The credentials of a request's headers: the value of every header IsSensitiveName takes, the
// credential after its scheme word ("Bearer T" gives T too), a Basic value's decoded
// "user:password" and password, and each cookie's value of a Cookie header.
std::vector<std::string> HeaderCredentials(const base::HeaderMap& headers);

// The logger with the context's request_id, cmd_request_id, tunnel_request_id,
// rpc_request_id and session_id, in that order, each only when present.
structlog::Logger LoggerWithContextIdentifiers(const base::Context& ctx,
                                               const structlog::Logger& logger);

// LoggerWithContextIdentifiers built by the first record that passes the level: most of a
// command's loggers never write, and building one formats a derived handler. A value like a
// Logger, for one thread at a time; copies build their own.
class ContextLogger {
 public:
  ContextLogger() = default;
  ContextLogger(base::Context ctx, structlog::Logger logger)
      : ctx_(std::move(ctx)), base_(std::move(logger)) {}

  // The logger with the identifiers.
  const structlog::Logger& Get() const;
  // The logger it was made from, without the identifiers: for a narrower context's own.
  const structlog::Logger& Base() const { return base_; }

  bool Enabled(const base::Context& ctx, structlog::Level level) const {
    return base_.Enabled(ctx, level);
  }
  void Log(const base::Context& ctx, structlog::Level level, std::string_view msg,
           std::vector<structlog::Attr> attrs = {}) const {
    if (Enabled(ctx, level)) Get().Log(ctx, level, msg, std::move(attrs));
  }
  void Debug(const base::Context& ctx, std::string_view msg,
             std::vector<structlog::Attr> attrs = {}) const {
    Log(ctx, structlog::Level::kDebug, msg, std::move(attrs));
  }
  void Info(const base::Context& ctx, std::string_view msg,
            std::vector<structlog::Attr> attrs = {}) const {
    Log(ctx, structlog::Level::kInfo, msg, std::move(attrs));
  }
  void Warn(const base::Context& ctx, std::string_view msg,
            std::vector<structlog::Attr> attrs = {}) const {
    Log(ctx, structlog::Level::kWarn, msg, std::move(attrs));
  }
  void Error(const base::Context& ctx, std::string_view msg,
             std::vector<structlog::Attr> attrs = {}) const {
    Log(ctx, structlog::Level::kError, msg, std::move(attrs));
  }

 private:
  base::Context ctx_;
  structlog::Logger base_;
  mutable std::optional<structlog::Logger> built_;
};

// The logger with component=<name>; the logger itself for an empty name.
structlog::Logger WithComponent(const structlog::Logger& logger, std::string_view name);

}  // namespace grellix::log
