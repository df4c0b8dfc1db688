// Handlers turn records into output.
//
// The text and JSON handlers write one line per record, as Go's log/slog TextHandler and
// JSONHandler do, except that the record time has exactly three fractional digits in both
// (RFC 3339, local zone); the default handler writes the line of Go's default logger
// ("2006/01/02 15:04:05 INFO msg key=value"). Each record is formatted once and written with
// one Write call; handlers derived with WithAttrs/WithGroup share their parent's output, and
// take a lock around the write only when the writer does not keep writes whole itself.
//
//   auto level = std::make_shared<structlog::LevelVar>();
//   auto h = structlog::NewJSONHandler(structlog::StdoutWriter(), {.level_var = level});
//   structlog::Logger log(h);
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "structlog/level.h"
#include "structlog/record.h"
#include "structlog/writer.h"

namespace grellix::structlog {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  virtual base::Status Handle(const base::Context& ctx, const Record& record) const = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

struct HandlerOptions {
  // The threshold; when level_var is set it is read on every record instead of level.
  std::shared_ptr<const LevelVar> level_var;
  Level level = Level::kInfo;
};

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions options = {});
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options = {});
// Go's default logger form, in local time; standard error when out is null.
std::shared_ptr<Handler> NewDefaultHandler(std::shared_ptr<Writer> out = nullptr,
                                           HandlerOptions options = {});

// True for the handlers of this file (text, JSON, default), whose own threshold is fixed.
bool IsBuiltinHandler(const Handler& handler);

// Receives a copy of every record that passes a tee; it cannot refuse one and must not
// block the logging thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Handle(const base::Context& ctx, const Record& record) = 0;
};

// A handler that gives the sink a copy of each record before the wrapped handler writes it.
// The copy holds the record's own attributes first, then those added with WithAttrs in the
// order they were added, without group names. Enabled is the wrapped handler's answer.
std::shared_ptr<Handler> NewTeeHandler(std::shared_ptr<Handler> base, std::shared_ptr<Sink> sink);

}  // namespace grellix::structlog
