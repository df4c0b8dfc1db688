// The wire form of the app-server's lines: one JSON object per line, no `jsonrpc` member.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::quarnappserver::internal {

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// How every line read from the child is decoded; every member is optional.
struct Envelope {
  bool has_id = false;
  nlohmann::json id;        // any JSON value
  bool has_method = false;  // a method member that is not null
  std::string method;
  std::string params;  // raw JSON, empty when absent
  std::string result;  // raw JSON, empty when absent
  std::optional<RpcError> error;
};

// Strict as the app-server's own encoder is: not an object (or null), a method that is not a
// text, or an error that is not {code: integer, message: text} fails. Bytes that are not
// UTF-8 are read as U+FFFD.
base::Result<Envelope> DecodeEnvelope(std::string_view line);

// A request id from an envelope's id: a number truncated toward zero, or a text holding a
// decimal integer with an optional sign.
std::optional<int64_t> ParseRequestID(const Envelope& env);

// A request (with id) or notification line, members in alphabetical order, with its line
// feed; params null are left out. Bytes that are not UTF-8 are written as U+FFFD.
std::string EncodeLine(std::optional<int64_t> id, std::string_view method,
                       const nlohmann::json& params);

// Members of a decoded result, read strictly: absent or null gives the empty value, another
// type is an error naming the member.
base::Result<nlohmann::json> DecodeObject(std::string_view raw);
base::Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key);
base::Result<std::optional<bool>> BoolMember(const nlohmann::json& obj, std::string_view key);
// A whole number (a fraction is an error); 0 when absent.
base::Result<int64_t> IntMember(const nlohmann::json& obj, std::string_view key);
// A nested object; an empty object when absent or null.
base::Result<nlohmann::json> ObjectMember(const nlohmann::json& obj, std::string_view key);

}  // namespace grellix::quarnappserver::internal
