#include "types/tunnel_response.h"

#include <fmt/format.h>

namespace grellix::types {

namespace internal {

TunnelResponse MakeTunnelResponse(std::string payload, const std::optional<HeaderMap>& headers,
                                  int64_t response_code, ResponseType type,
                                  types::Channel channel) {
  TunnelResponse r;
  r.response_ = std::move(payload);
  r.headers_ = cloneHeaders(headers);
  r.response_code_ = response_code;
  r.response_type_ = type;
  r.channel_ = std::move(channel);
  return r;
}

std::optional<HeaderMap> cloneHeaders(const std::optional<HeaderMap>& headers) {
  // Value semantics: the copy shares no storage with the source.
  return headers;
}

}  // namespace internal

TunnelResponse NewTunnelResponse(std::string payload, const std::optional<HeaderMap>& headers,
                                 int64_t response_code, types::Channel channel) {
  return internal::MakeTunnelResponse(std::move(payload), headers, response_code,
                                      ResponseTypeJSONRPCResponse, std::move(channel));
}

TunnelResponse NewJSONRPCNotification(std::string payload, const std::optional<HeaderMap>& headers,
                                      int64_t response_code, types::Channel channel) {
  return internal::MakeTunnelResponse(std::move(payload), headers, response_code,
                                      ResponseTypeJSONRPCNotification, std::move(channel));
}

TunnelResponse NewNotificationAck(const std::optional<HeaderMap>& headers, int64_t response_code,
                                  types::Channel channel) {
  return internal::MakeTunnelResponse({}, headers, response_code, ResponseTypeNotificationAck,
                                      std::move(channel));
}

TunnelResponse NewOAuthDiscoveryResponse(std::string payload,
                                         const std::optional<HeaderMap>& headers,
                                         int64_t response_code, types::Channel channel) {
  return internal::MakeTunnelResponse(std::move(payload), headers, response_code,
                                      ResponseTypeOAuthDiscoveryResponse, std::move(channel));
}

base::Status TunnelResponse::Validate() const {
  switch (response_type_) {
    case ResponseTypeJSONRPCResponse:
      if (response_.empty()) return base::Fail("jsonrpc response is required");
      break;
    case ResponseTypeJSONRPCNotification:
      if (response_.empty()) return base::Fail("jsonrpc notification is required");
      break;
    case ResponseTypeNotificationAck:
      if (!response_.empty()) {
        return base::Fail("notification acknowledgments must not include a jsonrpc response");
      }
      break;
    case ResponseTypeOAuthDiscoveryResponse:
      if (response_.empty()) return base::Fail("oauth discovery response is required");
      break;
    default:
      return base::Fail(fmt::format("unknown response type {}", static_cast<int>(response_type_)));
  }
  if (!channel_.empty()) {
    auto normalized = NormalizeChannel(channel_.String());
    if (!normalized) return base::Fail(normalized.error());
  }
  return base::Ok();
}

base::Status Validate(const TunnelResponse* response) {
  if (response == nullptr) return base::Fail("tunnel response is nil");
  return response->Validate();
}

types::Channel ChannelOf(const TunnelResponse* response) {
  return response == nullptr ? types::Channel() : response->Channel();
}

}  // namespace grellix::types
