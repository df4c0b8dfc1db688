/*
 * Turns the bytes of a body into events. Next drains the complete lines of buf_ through TakeLine
 * into ProcessLine and reads more only when none is left. Fields gather in members until a blank
 * line closes the event, so an event may span many reads.
 */
#include "net/sse_reader.h"

#include <array>
#include <string_view>

namespace grellix::net {

SseReader::SseReader(BodyReader& body, size_t max_line) : body_(body), max_line_(max_line) {}

std::optional<std::string> SseReader::TakeLine() {
  // A CR that ended the previous line may be followed by the LF of a CRLF pair.
  if (skip_lf_ && !buf_.empty()) {
    if (buf_.front() == '\n') buf_.erase(0, 1);
    // Cleared only once a byte has arrived, since the LF may come in a later read.
    skip_lf_ = false;
  }
  size_t end = buf_.find_first_of("\r\n", scan_);
  if (end == std::string::npos) {
    // The next search starts here, so bytes already searched are not searched again.
    scan_ = buf_.size();
    return std::nullopt;
  }
  std::string line = buf_.substr(0, end);
  size_t next = end + 1;
  if (buf_[end] == '\r') {
    if (next < buf_.size()) {
      if (buf_[next] == '\n') ++next;
    } else {
      // The line is returned without waiting to see whether an LF follows.
      skip_lf_ = true;
    }
  }
  buf_.erase(0, next);
  scan_ = 0;
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  }
  return line;
}

bool SseReader::ProcessLine(std::string_view line, SseEvent& out) {
  if (line.empty()) {
    // A block without data is dropped with its type and retry, but last_id_ stays.
    if (!has_data_) {
      event_type_.clear();
      retry_.reset();
      return false;
    }
    out = SseEvent{};
    if (!event_type_.empty()) out.event = std::move(event_type_);
    out.data = std::move(data_);
    out.id = last_id_;
    out.retry = retry_;
    event_type_.clear();
    data_.clear();
    has_data_ = false;
    retry_.reset();
    return true;
  }
  if (line.front() == ':') return false;  // comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_type_ = value;
  } else if (field == "data") {
    // Testing data_.empty() instead would lose the break after an empty first data line.
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // Eighteen digits always fit in int64_t, so stoll cannot throw.
    bool digits = !value.empty() && value.size() <= 18;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) retry_ = std::stoll(std::string(value));
  }
  return false;
}

Result<SseEvent> SseReader::Next(const Context& ctx) {
  std::array<char, 8 << 10> chunk;
  SseEvent ev;
  for (;;) {
    while (auto line = TakeLine()) {
      if (ProcessLine(*line, ev)) return ev;
      if (data_.size() > max_line_) return base::Fail("sse: event too large");
    }
    // Only an unfinished line is left in buf_ here.
    if (buf_.size() > max_line_) return base::Fail("sse: line too long");
    auto n = body_.Read(ctx, chunk);
    if (!n) return base::Fail(n.error());
    buf_.append(chunk.data(), *n);
  }
}

}  // namespace grellix::net
