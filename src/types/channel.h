// Routing channels and the string identifiers of tunnels and requests.
//
//   auto ch = types::NormalizeChannel("  Billing ");   // Channel("billing")
//   types::NormalizeChannel("");                       // Channel("main")
//   types::Channel("MAIN ").Canonical() == types::Channel("main")
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/header_map.h"

namespace grellix::types {

using base::HeaderMap;

// The default channel, taken when a command names none.
inline constexpr std::string_view kMainChannel = "main";
// The reserved channel of the embedded Harpoon server.
inline constexpr std::string_view kHarpoonChannel = "harpoon";

// The name of a routing channel, compared by callers in canonical form.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::string name) : name_(std::move(name)) {}
  explicit Channel(std::string_view name) : name_(name) {}
  explicit Channel(const char* name) : name_(name) {}

  const std::string& String() const { return name_; }
  bool empty() const { return name_.empty(); }
  // Trimmed and lower-cased by Unicode rules; no default and no validation.
  Channel Canonical() const;

  auto operator<=>(const Channel&) const = default;
  bool operator==(const Channel&) const = default;

 private:
  std::string name_;
};

// The canonical channel, "main" for an empty one; "invalid channel %q" (the text as given)
// when it does not match ^[a-z0-9_-]{1,64}$.
base::Result<Channel> NormalizeChannel(std::string_view text);

// A plain text identifier; Tag only keeps the kinds apart.
template <class Tag>
class TextID {
 public:
  TextID() = default;
  explicit TextID(std::string value) : value_(std::move(value)) {}
  explicit TextID(std::string_view value) : value_(value) {}
  explicit TextID(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  auto operator<=>(const TextID&) const = default;
  bool operator==(const TextID&) const = default;

 private:
  std::string value_;
};

// The tunnel this agent serves.
using TunnelID = TextID<struct TunnelIDTag>;
// One queued command, as the tunnel service names it.
using RequestID = TextID<struct RequestIDTag>;
// The hosted side's request ID carried in a command's X-Request-Id header.
using ControlPlaneRequestID = TextID<struct ControlPlaneRequestIDTag>;
// The tunnel service's X-Request-Id of one HTTP exchange.
using TunnelServiceRequestID = TextID<struct TunnelServiceRequestIDTag>;

// The first value under X-Request-Id; nullopt when the map is absent, the header is missing
// or its first value is empty.
std::optional<ControlPlaneRequestID> NewControlPlaneRequestIDFromHeader(const HeaderMap* headers);
std::optional<ControlPlaneRequestID> NewControlPlaneRequestIDFromHeader(
    const std::optional<HeaderMap>& headers);
std::optional<TunnelServiceRequestID> NewTunnelServiceRequestIDFromHeader(const HeaderMap* headers);
std::optional<TunnelServiceRequestID> NewTunnelServiceRequestIDFromHeader(
    const std::optional<HeaderMap>& headers);

}  // namespace grellix::types

template <>
struct std::hash<grellix::types::Channel> {
  size_t operator()(const grellix::types::Channel& c) const noexcept {
    return std::hash<std::string>()(c.String());
  }
};
template <class Tag>
struct std::hash<grellix::types::TextID<Tag>> {
  size_t operator()(const grellix::types::TextID<Tag>& id) const noexcept {
    return std::hash<std::string>()(id.String());
  }
};
