// Incremental parsing of a text/event-stream body (the WHATWG event-stream format).
//
//   net::SseReader events(*resp.body);
//   for (;;) {
//     auto ev = events.Next(ctx);
//     if (!ev) break;  // kind kEndOfStream at the end of the body
//     Handle(ev->event, ev->data);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "net/client.h"

namespace grellix::net {

struct SseEvent {
  // "message" when the stream gave no event field.
  std::string event = "message";
  // The data lines joined by "\n".
  std::string data;
  // The last event ID seen on the stream so far (it carries over to later events).
  std::string id;
  // A retry field of this event, in milliseconds.
  std::optional<int64_t> retry;
};

class SseReader {
 public:
  // Lines longer than max_line bytes and events with more than that much data are an error.
  explicit SseReader(BodyReader& body, size_t max_line = 16 << 20);

  // The next event. The end of the body gives kind kEndOfStream (an unfinished event is
  // dropped); a body error or the end of ctx is returned as it is.
  Result<SseEvent> Next(const Context& ctx);

 private:
  // One line out of buf_, without its terminator; nullopt when no complete line is buffered.
  std::optional<std::string> TakeLine();
  // True when the line finished an event that is to be dispatched.
  bool ProcessLine(std::string_view line, SseEvent& out);

  BodyReader& body_;
  size_t max_line_;
  std::string buf_;
  size_t scan_ = 0;
  bool skip_lf_ = false;
  bool first_line_ = true;
  std::string last_id_;
  std::string event_type_;
  std::string data_;
  bool has_data_ = false;
  std::optional<int64_t> retry_;
};

}  // namespace grellix::net
