// JSON-RPC 2.0 messages with raw pass-through of params, result and error.
//
// The bytes of `params`, `result` and `error` are kept exactly as received, so forwarding
// never changes a number's spelling or the order of an object's members.
//
//   auto msg = mcp::Decode(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
//   if (msg && msg->IsCall()) { ... mcp::Encode(*msg) ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::mcp {

// An ID equals another only when kind and value are equal: 7 is not "7".
struct JsonRpcId {
  enum class Kind { kNone, kString, kNumber };
  Kind kind = Kind::kNone;
  std::string text;    // kString
  int64_t number = 0;  // kNumber
  // kNumber: the text as it came when it differs from the plain integer ("1.0", "-0", "1e2"),
  // so that the ID goes back as it came; empty otherwise.
  std::string spelling;

  static JsonRpcId None() { return {}; }
  static JsonRpcId String(std::string s) { return {Kind::kString, std::move(s), 0}; }
  static JsonRpcId Number(int64_t n) { return {Kind::kNumber, {}, n}; }

  bool IsSet() const { return kind != Kind::kNone; }
  // The JSON text of the ID ("7", "\"7\"", "null"; a number as it came).
  std::string ToJson() const;
  bool operator==(const JsonRpcId& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::kString) return text == o.text;
    if (kind == Kind::kNumber) return number == o.number;
    return true;
  }
};

// A raw JSON value; empty means the member was absent.
using RawJson = std::string;

struct RpcError {
  int64_t code = 0;
  std::string message;
  RawJson data;
};

struct Message {
  JsonRpcId id;
  std::string method;
  RawJson params;
  RawJson result;
  RawJson error;

  bool IsRequest() const { return !method.empty(); }
  bool IsCall() const { return IsRequest() && id.IsSet(); }
  bool IsNotification() const { return IsRequest() && !id.IsSet(); }
  bool IsResponse() const { return method.empty(); }
  // The parsed error member, when there is one and it has the JSON-RPC shape.
  std::optional<RpcError> Error() const;
};

// One message from a JSON text. A text with "method" is a request; one with "result" or
// "error" is a response; anything else is an error.
base::Result<Message> Decode(std::string_view text);
// True for Decode's error on a response whose ID is null or absent (JSON-RPC's answer to a
// request whose ID could not be read): well-formed, but it answers no call.
bool IsResponseWithoutID(const base::Error& err);
// One message or a batch (a JSON array of messages), in order.
base::Result<std::vector<Message>> DecodeBatch(std::string_view text);
// Members in the order jsonrpc, id, method, params, result, error; absent ones left out.
std::string Encode(const Message& msg);

Message NewCall(JsonRpcId id, std::string method, RawJson params);
Message NewNotification(std::string method, RawJson params);
Message NewResult(JsonRpcId id, RawJson result);
Message NewErrorResponse(JsonRpcId id, int64_t code, std::string_view message, RawJson data = {});

// The request ID a notifications/cancelled names (params.requestId), read as any ID is.
std::optional<JsonRpcId> CancelledRequestID(const Message& msg);

// Standard JSON-RPC error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

namespace internal {
// Splits a JSON object into its members, keeping each value's raw text. Validates the whole
// text as JSON (depth-limited unless limit_depth is false: an envelope whose members are
// judged on their own). Keys are decoded.
struct RawMember {
  std::string key;
  std::string_view value;
};
base::Result<std::vector<RawMember>> SplitObject(std::string_view text, bool limit_depth = true);
base::Result<std::vector<std::string_view>> SplitArray(std::string_view text,
                                                       bool limit_depth = true);
// Decodes one JSON string literal.
base::Result<std::string> DecodeString(std::string_view raw);
// Validates one JSON value and returns it without surrounding white space.
base::Result<std::string_view> TrimValue(std::string_view text, bool limit_depth = true);
// One JSON-RPC ID from its raw JSON text (null is JsonRpcId::None()).
base::Result<JsonRpcId> ParseID(std::string_view raw);
// A JSON string literal, escaped as Go's encoding/json does.
std::string QuoteJsonString(std::string_view s);
}  // namespace internal

}  // namespace grellix::mcp
