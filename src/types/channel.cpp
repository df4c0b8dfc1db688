#include "types/channel.h"

#include <fmt/format.h>

#include "base/text.h"

namespace grellix::types {
namespace {

bool IsValidCanonicalName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

template <class ID>
std::optional<ID> RequestIDFromHeader(const HeaderMap* headers) {
  if (headers == nullptr) return std::nullopt;
  auto values = headers->Values("X-Request-Id");
  if (values.empty() || values.front().empty()) return std::nullopt;
  return ID(values.front());
}

}  // namespace

Channel Channel::Canonical() const {
  return Channel(base::ToLower(base::TrimSpace(name_)));
}

base::Result<Channel> NormalizeChannel(std::string_view text) {
  Channel canonical = Channel(text).Canonical();
  if (canonical.empty()) return Channel(kMainChannel);
  if (IsValidCanonicalName(canonical.String())) return canonical;
  return base::Fail(fmt::format("invalid channel {}", base::Quote(text)));
}

std::optional<ControlPlaneRequestID> NewControlPlaneRequestIDFromHeader(const HeaderMap* headers) {
  return RequestIDFromHeader<ControlPlaneRequestID>(headers);
}
std::optional<ControlPlaneRequestID> NewControlPlaneRequestIDFromHeader(
    const std::optional<HeaderMap>& headers) {
  return RequestIDFromHeader<ControlPlaneRequestID>(headers ? &*headers : nullptr);
}
std::optional<TunnelServiceRequestID> NewTunnelServiceRequestIDFromHeader(
    const HeaderMap* headers) {
  return RequestIDFromHeader<TunnelServiceRequestID>(headers);
}
std::optional<TunnelServiceRequestID> NewTunnelServiceRequestIDFromHeader(
    const std::optional<HeaderMap>& headers) {
  return RequestIDFromHeader<TunnelServiceRequestID>(headers ? &*headers : nullptr);
}

}  // namespace grellix::types
