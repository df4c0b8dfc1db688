#include "controlplane/wiretypes/wiretypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "mcp/jsonrpc.h"

namespace grellix::controlplane::wiretypes {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// The JSON type of a raw value, by its first byte, as decoders name it.
std::string_view kindOf(std::string_view raw) {
  if (raw.empty()) return "value";
  switch (raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error typeError(std::string_view raw, std::string_view field, std::string_view want) {
  return Error::Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(raw), field,
                       want);
}

bool isNull(std::string_view raw) { return raw == "null"; }

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
  }
  return v;
}

// Whether a string literal decodes to text that encodes back to the same characters: valid
// UTF-8, and every surrogate escape one of a pair. (The decoder judges the rest of the grammar.)
bool echoesExactly(std::string_view raw) {
  if (base::ToValidUTF8(raw) != raw) return false;
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (raw[i + 1] != 'u' || i + 6 > raw.size()) {
      ++i;
      continue;
    }
    const uint32_t code = hex4(raw.substr(i + 2));
    if (code >= 0xDC00 && code < 0xE000) return false;
    if (code >= 0xD800 && code < 0xDC00) {
      const bool paired = i + 12 <= raw.size() && raw.substr(i + 6, 2) == "\\u" &&
                          hex4(raw.substr(i + 8)) >= 0xDC00 && hex4(raw.substr(i + 8)) < 0xE000;
      if (!paired) return false;
      i += 11;
      continue;
    }
    i += 5;
  }
  return true;
}

// A text member; null leaves out unchanged.
Status decodeString(std::string_view raw, std::string_view field, std::string& out) {
  if (isNull(raw)) return base::Ok();
  if (raw.empty() || raw.front() != '"') return Fail(typeError(raw, field, "string"));
  auto s = mcp::internal::DecodeString(raw);
  if (!s) return Fail(s.error());
  out = std::move(*s);
  return base::Ok();
}

Status decodeHeaders(
    std::string_view raw,
    std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>>& out) {
  if (isNull(raw)) return base::Ok();
  if (raw.front() != '{') return Fail(typeError(raw, "headers", "map[string][]string"));
  auto members = mcp::internal::SplitObject(raw);
  if (!members) return Fail(members.error());
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  // Each name's place in headers, so a repeated name is found at once.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(members->size());
  for (const auto& m : *members) {
    std::vector<std::string> values;
    if (!isNull(m.value)) {
      if (m.value.front() != '[') {
        return Fail(typeError(m.value, "headers", "[]string"));
      }
      auto elems = mcp::internal::SplitArray(m.value);
      if (!elems) return Fail(elems.error());
      for (auto e : *elems) {
        std::string v;
        if (auto st = decodeString(e, "headers", v); !st) return Fail(st.error());
        values.push_back(std::move(v));
      }
    }
    // A repeated name replaces the earlier one, as a map decoder does.
    auto [at, added] = index.try_emplace(m.key, headers.size());
    if (added) {
      headers.emplace_back(m.key, std::move(values));
    } else {
      headers[at->second].second = std::move(values);
    }
  }
  out = std::move(headers);
  return base::Ok();
}

Result<std::vector<mcp::internal::RawMember>> splitElement(std::string_view element) {
  auto trimmed = mcp::internal::TrimValue(element);
  if (!trimmed) return Fail(trimmed.error());
  if (isNull(*trimmed)) return std::vector<mcp::internal::RawMember>{};
  if (trimmed->front() != '{') {
    return Fail(
        Error::Errorf("json: cannot unmarshal {} into value of type command", kindOf(*trimmed)));
  }
  return mcp::internal::SplitObject(*trimmed);
}

// The base members; jsonrpc (when wanted) keeps its raw text.
Status decodeBase(const std::vector<mcp::internal::RawMember>& members, BaseRawPolledCommand& out,
                  std::string* jsonrpc) {
  for (const auto& m : members) {
    Status st = base::Ok();
    if (m.key == "request_id") {
      // The ID goes back to the service as it came: one that cannot be written back byte for
      // byte (invalid UTF-8, a lone surrogate escape) is refused (issue 78).
      if (!isNull(m.value) && !echoesExactly(m.value)) {
        return Fail(Error::New("invalid request_id: not valid UTF-8 text"));
      }
      st = decodeString(m.value, "request_id", out.request_id);
    } else if (m.key == "shard_token") {
      st = decodeString(m.value, "shard_token", out.shard_token);
    } else if (m.key == "command_type") {
      st = decodeString(m.value, "command_type", out.command_type);
    } else if (m.key == "channel") {
      st = decodeString(m.value, "channel", out.channel);
    } else if (m.key == "created_at") {
      if (isNull(m.value)) continue;
      std::string text;
      st = decodeString(m.value, "created_at", text);
      if (st) {
        auto t = base::ParseRFC3339(text);
        if (t) {
          out.created_at = *t;
        } else if (base::As<base::TimeOutOfRange>(t.error()) == nullptr) {
          return Fail(t.error());
        }
        // A time the clock cannot hold (the zero time 0001-01-01 many services write for "not
        // set" among them) is kept as no time, so no age is recorded (issue 78).
      }
    } else if (m.key == "headers") {
      st = decodeHeaders(m.value, out.headers);
    } else if (m.key == "jsonrpc" && jsonrpc != nullptr) {
      *jsonrpc = std::string(m.value);
    }
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace

Result<std::vector<std::string>> DecodeEnvelope(std::string_view body) {
  // Depth is judged per command (when each is decoded), so one over-deep command is dropped
  // alone instead of failing the poll and with it the good commands beside it.
  constexpr bool kWholeDepth = false;
  auto trimmed = mcp::internal::TrimValue(body, kWholeDepth);
  if (!trimmed) return Fail(trimmed.error());
  std::vector<std::string> out;
  if (isNull(*trimmed)) return out;
  if (trimmed->front() != '{') {
    return Fail(Error::Errorf(
        "json: cannot unmarshal {} into value of type wiretypes.PolledCommandEnvelope",
        kindOf(*trimmed)));
  }
  auto members = mcp::internal::SplitObject(*trimmed, kWholeDepth);
  if (!members) return Fail(members.error());
  std::optional<std::string_view> commands;
  for (const auto& m : *members) {
    if (m.key == "commands") commands = m.value;
  }
  if (!commands || isNull(*commands)) return out;
  if (commands->front() != '[') {
    return Fail(typeError(*commands, "commands", "[]json.RawMessage"));
  }
  auto elems = mcp::internal::SplitArray(*commands, kWholeDepth);
  if (!elems) return Fail(elems.error());
  out.reserve(elems->size());
  for (auto e : *elems) out.emplace_back(e);
  return out;
}

Result<std::string> DecodeCommandType(std::string_view element) {
  auto members = splitElement(element);
  if (!members) return Fail(members.error());
  std::string type;
  for (const auto& m : *members) {
    if (m.key != "command_type") continue;
    if (auto st = decodeString(m.value, "command_type", type); !st) return Fail(st.error());
  }
  return type;
}

Result<RawJSONRPCPolledCommand> DecodeRawJSONRPCPolledCommand(std::string_view element) {
  auto members = splitElement(element);
  if (!members) return Fail(members.error());
  RawJSONRPCPolledCommand out;
  if (auto st = decodeBase(*members, out, &out.jsonrpc); !st) return Fail(st.error());
  return out;
}

Result<RawOauthDiscoveryPolledCommand> DecodeRawOauthDiscoveryPolledCommand(
    std::string_view element) {
  auto members = splitElement(element);
  if (!members) return Fail(members.error());
  RawOauthDiscoveryPolledCommand out;
  if (auto st = decodeBase(*members, out, nullptr); !st) return Fail(st.error());
  return out;
}

Result<std::string> EncodeTunnelResponsePayload(const TunnelResponsePayload& payload) {
  std::string out = "{\"request_id\":";
  out += base::QuoteJSON(payload.request_id);
  if (!payload.channel.empty()) {
    out += ",\"channel\":";
    out += base::QuoteJSON(payload.channel);
  }
  if (!payload.resp_json.empty()) {
    auto value = mcp::internal::TrimValue(payload.resp_json);
    if (!value) {
      return Fail(
          Error::Wrap(value.error(), "json: error calling MarshalJSON for type json.RawMessage"));
    }
    out += ",\"resp_json\":";
    // What is posted is JSON, which between systems is UTF-8: bytes of a server's answer that
    // are not become U+FFFD, as the JSON writer writes them (issue 72).
    const bool ascii = std::all_of(value->begin(), value->end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0x80) == 0;
    });
    if (ascii) {
      out.append(*value);
    } else {
      out += base::ToValidUTF8(*value);
    }
  }
  if (payload.resp_headers && !payload.resp_headers->empty()) {
    out += ",\"resp_headers\":{";
    bool first = true;
    for (const auto& [name, values] : *payload.resp_headers) {
      if (!first) out += ',';
      first = false;
      out += base::QuoteJSON(name);
      out += ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += base::QuoteJSON(values[i]);
      }
      out += ']';
    }
    out += '}';
  }
  if (payload.resp_code != 0) out += fmt::format(",\"resp_code\":{}", payload.resp_code);
  out += ",\"resp_type\":";
  out += base::QuoteJSON(payload.resp_type);
  out += '}';
  return out;
}

}  // namespace grellix::controlplane::wiretypes
