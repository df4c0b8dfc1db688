/*
 * Builds event-stream frames as text and sends them through the ResponseWriter. WriteEvent and
 * WriteComment both split their text with ForEachLine, so every line gets its own prefix, and pass
 * the finished frame to Send.
 */
#include "net/sse_writer.h"

#include <string>

namespace grellix::net {

namespace {

// Joins what stood around a break: "log\ndata: x" becomes "logdata: x".
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Calls fn for each line of s; "\r\n", "\n" and "\r" end lines. An empty s is one empty line.
template <class Fn>
void ForEachLine(std::string_view s, Fn fn) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      fn(s.substr(start, i - start));
      // Steps over the LF so that a CRLF pair ends one line, not two.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // The rest after the last break counts as a line even when empty: "a\n" gives "a" and "".
  fn(s.substr(start));
}

}  // namespace

void SseWriter::SetHeaders(ResponseWriter& w) {
  auto& h = w.Headers();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream");
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (!h.Has("Connection")) h.Set("Connection", "keep-alive");
}

std::string SseWriter::FormatEvent(std::string_view event, std::string_view data,
                                   std::string_view id) {
  std::string frame;
  if (!event.empty()) frame += "event: " + OneLine(event) + "\n";
  if (!id.empty()) frame += "id: " + OneLine(id) + "\n";
  // Empty data still writes one "data: " line, without which SseReader would dispatch no event.
  ForEachLine(data, [&](std::string_view line) {
    frame += "data: ";
    frame += line;
    frame += "\n";
  });
  frame += "\n";
  return frame;
}

base::Status SseWriter::WriteEvent(std::string_view event, std::string_view data,
                                   std::string_view id) {
  return Send(FormatEvent(event, data, id));
}

base::Status SseWriter::WriteComment(std::string_view text) {
  std::string frame;
  ForEachLine(text, [&](std::string_view line) {
    frame += ": ";
    frame += line;
    frame += "\n";
  });
  frame += "\n";
  return Send(frame);
}

base::Status SseWriter::Send(std::string_view frame) {
  // A failed write returns at once, without a flush.
  if (auto st = w_.Write(frame); !st) return st;
  return w_.Flush();
}

}  // namespace grellix::net
