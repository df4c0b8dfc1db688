/*
 * Writes an event as one JSON object. The fixed members go through an ordered object, so they keep
 * the order of insertion, while the payload is already JSON text and is spliced in last without
 * being parsed.
 */
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "quarnappserver/bridge.h"

namespace grellix::quarnappserver {

namespace {

// Drops the white space between tokens and escapes <, > and & inside strings, as the
// admin API writes every other text.
std::string compactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  // Only strings and white space are tracked, so the input must already be valid JSON.
  for (char c : raw) {
    if (in_string) {
      // The character after a backslash is copied as it is, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '<' || c == '>' || c == '&') {
        out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(c));
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string MarshalEvent(const Event& e) {
  nlohmann::ordered_json j;
  j["seq"] = e.seq;
  j["time"] = base::FormatRFC3339(e.time, base::TimePrecision::kNanos);
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("source", e.source);
  text("method", e.method);
  text("thread_id", e.thread_id);
  text("turn_id", e.turn_id);
  text("item_id", e.item_id);
  text("summary", e.summary);
  text("delta", e.delta);
  std::string out = base::MarshalJSON(j);
  if (!e.payload.empty()) {
    // The comma is valid because seq and time are always present before it.
    out.pop_back();  // the closing brace
    out += ",\"payload\":" + compactJSON(e.payload) + "}";
  }
  return out;
}

}  // namespace grellix::quarnappserver
