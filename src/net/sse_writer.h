// Server-sent events on a ResponseWriter: one frame per event, flushed at once.
//
//   net::SseWriter::SetHeaders(w);       // text/event-stream, no-cache, keep-alive
//   net::SseWriter sse(w);
//   if (auto st = sse.WriteEvent("log", json, "7"); !st) return;   // client gone
//   (void)sse.WriteComment("ping");                               // ": ping\n\n"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/server.h"

namespace grellix::net {

class SseWriter {
 public:
  explicit SseWriter(ResponseWriter& w) : w_(w) {}

  // Sets Content-Type "text/event-stream", Cache-Control "no-cache" and Connection
  // "keep-alive", each unless the handler already set it. Writes nothing.
  static void SetHeaders(ResponseWriter& w);

  // "event: <event>\nid: <id>\ndata: <line>\n...\n" (event and id only when non-empty; one
  // data line per line of data), then a flush. Line breaks in event and id are dropped, so
  // they cannot start fields of their own.
  base::Status WriteEvent(std::string_view event, std::string_view data, std::string_view id = {});
  // ": <text>\n\n" (one comment line per line of text), then a flush.
  base::Status WriteComment(std::string_view text);

  // The frame WriteEvent sends.
  static std::string FormatEvent(std::string_view event, std::string_view data,
                                 std::string_view id = {});

 private:
  base::Status Send(std::string_view frame);

  ResponseWriter& w_;
};

}  // namespace grellix::net
