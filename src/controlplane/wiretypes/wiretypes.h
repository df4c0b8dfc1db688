// The tunnel service's JSON records: the poll envelope, the command records and the body of a
// response post.
//
//   auto elements = wiretypes::DecodeEnvelope(body);          // raw command texts
//   auto type = wiretypes::DecodeCommandType((*elements)[0]);
//   auto raw = wiretypes::DecodeRawJSONRPCPolledCommand((*elements)[0]);
//   auto text = wiretypes::EncodeTunnelResponsePayload(payload);
//
// Decoding follows the rules of a plain JSON object decoder: unknown members are ignored, a
// member that is null counts as absent, and a member of the wrong JSON type is an error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/header_map.h"
#include "base/time.h"

namespace grellix::controlplane::wiretypes {

// CommandType values.
inline constexpr std::string_view kCommandTypeJSONRPC = "jsonrpc";
inline constexpr std::string_view kCommandTypeOAuthDiscovery = "oauth_discovery";

// ResponsePayloadType values.
inline constexpr std::string_view kResponsePayloadTypeJSONRPCResponse = "jsonrpc_response";
inline constexpr std::string_view kResponsePayloadTypeJSONRPCNotify = "jsonrpc_notify";
inline constexpr std::string_view kResponsePayloadTypeNotifyAck = "notify_ack";
inline constexpr std::string_view kResponsePayloadTypeOAuthDiscoveryResponse =
    "oauth_discovery_response";

// Members every command carries.
struct BaseRawPolledCommand {
  std::string request_id;
  std::string shard_token;
  std::string command_type;
  std::string channel;
  // The zero time when absent.
  base::SystemTime created_at{};
  // Names as received; absent when the member was.
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> headers;
};

struct RawJSONRPCPolledCommand : BaseRawPolledCommand {
  // The raw JSON-RPC message; empty when absent.
  std::string jsonrpc;
};

struct RawOauthDiscoveryPolledCommand : BaseRawPolledCommand {};

// The poll answer's commands, each as its raw JSON text. A body of null, or an object without
// commands (or with null), gives none. Empty, non-JSON and non-object bodies are errors.
base::Result<std::vector<std::string>> DecodeEnvelope(std::string_view body);

// Only command_type of one element: "" when missing or null (a null element counts as an
// object without one); an error when the element is not an object or the type is not a text.
base::Result<std::string> DecodeCommandType(std::string_view element);

base::Result<RawJSONRPCPolledCommand> DecodeRawJSONRPCPolledCommand(std::string_view element);
base::Result<RawOauthDiscoveryPolledCommand> DecodeRawOauthDiscoveryPolledCommand(
    std::string_view element);

// The body of a response post; members are written in this order, each only when the rule
// beside it holds.
struct TunnelResponsePayload {
  std::string request_id;                       // always
  std::string channel;                          // non-empty
  std::string resp_json;                        // non-empty; embedded as JSON
  std::optional<base::HeaderMap> resp_headers;  // at least one header
  int64_t resp_code = 0;                        // non-zero
  std::string resp_type;                        // always
};

// Compact JSON; fails when resp_json is not one valid JSON value.
base::Result<std::string> EncodeTunnelResponsePayload(const TunnelResponsePayload& payload);

}  // namespace grellix::controlplane::wiretypes
