// TunnelResponse: one reply for the control-plane client to post.
//
// Built only through the four constructors, one per response type, and never changed after.
//
//   auto r = types::NewTunnelResponse(R"({"jsonrpc":"2.0","id":1,"result":{}})", headers, 200,
//                                     types::Channel("main"));
//   if (auto st = r.Validate(); !st) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "types/channel.h"

namespace grellix::types {

// What a TunnelResponse carries; values 0 to 3.
enum ResponseType : int {
  ResponseTypeJSONRPCResponse = 0,
  ResponseTypeJSONRPCNotification = 1,
  ResponseTypeNotificationAck = 2,
  ResponseTypeOAuthDiscoveryResponse = 3,
};

class TunnelResponse;
TunnelResponse NewTunnelResponse(std::string payload, const std::optional<HeaderMap>& headers,
                                 int64_t response_code, types::Channel channel);
TunnelResponse NewJSONRPCNotification(std::string payload, const std::optional<HeaderMap>& headers,
                                      int64_t response_code, types::Channel channel);
TunnelResponse NewNotificationAck(const std::optional<HeaderMap>& headers, int64_t response_code,
                                  types::Channel channel);
TunnelResponse NewOAuthDiscoveryResponse(std::string payload,
                                         const std::optional<HeaderMap>& headers,
                                         int64_t response_code, types::Channel channel);

namespace internal {
TunnelResponse MakeTunnelResponse(std::string payload, const std::optional<HeaderMap>& headers,
                                  int64_t response_code, ResponseType type, types::Channel channel);
// A deep copy; an absent map stays absent.
std::optional<HeaderMap> cloneHeaders(const std::optional<HeaderMap>& headers);
}  // namespace internal

class TunnelResponse {
 public:
  // The JSON payload as given, byte for byte; empty for an acknowledgement.
  const std::string& Payload() const { return response_; }
  ResponseType Type() const { return response_type_; }
  int64_t ResponseCode() const { return response_code_; }
  // A new copy on every call; absent when the record was built without headers.
  std::optional<HeaderMap> Headers() const { return internal::cloneHeaders(headers_); }
  const types::Channel& Channel() const { return channel_; }
  // The checks run before posting.
  base::Status Validate() const;

 private:
  friend TunnelResponse internal::MakeTunnelResponse(std::string, const std::optional<HeaderMap>&,
                                                     int64_t, ResponseType, types::Channel);
  TunnelResponse() = default;

  std::string response_;
  std::optional<HeaderMap> headers_;
  int64_t response_code_ = 0;
  ResponseType response_type_ = ResponseTypeJSONRPCResponse;
  types::Channel channel_;
};

// Validate for a record that may be missing: "tunnel response is nil".
base::Status Validate(const TunnelResponse* response);
// The record's channel; empty for a missing record.
types::Channel ChannelOf(const TunnelResponse* response);

}  // namespace grellix::types
