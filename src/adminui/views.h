// The status views of the admin UI: what the running agent is configured to do and how its
// start-up checks went. Each view is rebuilt on every request from the configuration and the
// live components, never blocks on a start-up state (at most a 10 ms wait) and never fails: a
// missing component leaves its members out.
//
//   nlohmann::ordered_json j = buildStatus(server.params);       // /api/status
//   auto rows = BuildChannelStatuses(mcp, registry, stdio, probe);
//   auto [selected, count] = deriveAuthServerSelection(&result);
//
// Configured URLs shown as text lose their user information and pass through redactString;
// stdio command lines lose credential-like arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adminui/ui.h"
#include "base/time.h"
#include "controlplane/controlplane.h"
#include "oauth/discovery.h"
#include "proxy/proxy.h"
#include "proxyhealth/checker.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::adminui {

// How long a view waits for a set-once start-up state.
inline constexpr std::chrono::milliseconds kViewStateWait{10};

inline constexpr std::string_view kRawHTTPWarning =
    "Raw HTTP logging is enabled; sensitive data may be exposed.";
inline constexpr std::string_view kAuthServerMetadataMode =
    "authorization_servers[0] only (source of truth)";
// The pid detail of a stdio channel whose child is not known yet (an em dash).
inline constexpr std::string_view kUnknownPID = "\u2014";

// "external" or "builtin".
using MCPServerKind = std::string;
inline constexpr std::string_view kServerKindExternal = "external";
inline constexpr std::string_view kServerKindBuiltin = "builtin";

struct ChannelStatusDetail {
  std::string key;
  std::string value;
  bool operator==(const ChannelStatusDetail&) const = default;
};

struct ChannelStatus {
  std::string name;
  bool enabled = false;
  MCPServerKind server_kind;
  std::string transport_kind;  // omitted when empty
  std::string probe_status;    // main only: pending, ok, auth-required, timeout, failed
  std::string probe_error;
  std::string reason;
  std::vector<ChannelStatusDetail> details;
};

struct statusResponse {
  std::string version;
  base::SystemTime started_at{};
  int64_t uptime_seconds = 0;
  std::string health_listen_addr;
  std::string control_plane_base_url;
  std::string control_plane_tunnel_id;
  int64_t control_plane_max_inflight = 0;
  std::string control_plane_poll_timeout;
  std::string mcp_server_url;
  std::vector<std::string> mcp_resource_metadata_urls;
  std::vector<ChannelStatus> channels;
  std::optional<proxy::RouteSummary> control_plane_route;
  std::vector<proxy::RouteSummary> mcp_routes;
  bool raw_http_logging_enabled = false;
  std::optional<controlplane::TunnelMetadata> tunnel_metadata;
  std::string tunnel_metadata_error;
  std::vector<std::string> warnings;
};

struct systemResponse {
  tlsconfig::TrustReport tls;
  std::vector<proxy::IdentityRecord> proxy_identity_map;
  std::vector<proxyhealth::RouteHealthSummary> proxy_health;
  std::string main_channel_probe_status;
  std::string main_channel_probe_error;
};

struct oauthStatusResponse {
  std::vector<std::string> discovery_urls;
  std::optional<oauth::DiscoveryResult> metadata;
  std::string error;
  bool pending = false;
  std::optional<oauth::WWWAuthenticateProbeStatus> www_authenticate_probe;
  std::string metadata_source;  // not_advertised, www_authenticate, well_known
  std::string auth_server_metadata_mode{kAuthServerMetadataMode};
  int64_t authorization_server_count = 0;
  std::string selected_authorization_server;
};

struct harpoonStatusResponse {
  bool enabled = false;
  std::string reason;
  bool capture_payloads = false;
  bool allow_plaintext_http = false;
  int64_t max_response_bytes = 0;
  int64_t max_redirects = 0;
  std::vector<proxy::RouteSummary> proxy_routes;
};

struct harpoonTargetResponse {
  std::string label;
  std::string url;
  std::string description;
  std::string category;
  std::string source;
  std::vector<std::string> tags;
  std::string inclusion_reason;
};

struct harpoonCallResponse {
  base::SystemTime timestamp{};
  std::string label;
  std::string url;
  std::string method;
  int64_t status = 0;
  int64_t latency_ms = 0;
  int64_t req_bytes = 0;
  int64_t resp_bytes = 0;
  std::string error;
  // Only while payload capture is on.
  bool with_bodies = false;
  std::string request_body;
  std::string response_body;
  std::string response_body_transformed;
  bool body_is_base64 = false;
};

// JSON in declared member order; "omitted when empty" members are left out.
void to_json(nlohmann::ordered_json& j, const ChannelStatusDetail& d);
void to_json(nlohmann::ordered_json& j, const ChannelStatus& c);
void to_json(nlohmann::ordered_json& j, const statusResponse& s);
void to_json(nlohmann::ordered_json& j, const systemResponse& s);
// The header maps of the metadata and of each authorization-server attempt are redacted by
// header name, and their body_text passes through redactString.
void to_json(nlohmann::ordered_json& j, const oauthStatusResponse& o);
void to_json(nlohmann::ordered_json& j, const harpoonStatusResponse& h);
void to_json(nlohmann::ordered_json& j, const harpoonTargetResponse& t);
void to_json(nlohmann::ordered_json& j, const harpoonCallResponse& c);

// A configured URL as views show it: without user information, through redactString.
std::string viewURLText(const boost::urls::url_view& url);

// The views. `p` is the route inputs; every optional input may be null.
statusResponse buildStatus(const routeParams& p);
std::vector<ChannelStatus> BuildChannelStatuses(
    const config::MCPConfig* mcp, const harpoon::Registry* registry,
    const mcpclient::ChannelStdioRuntimeInfoProvider* stdio, const mcpclient::ProbeState* probe);
systemResponse buildSystem(const routeParams& p);
oauthStatusResponse buildOAuthStatus(const routeParams& p);
// The first entry of the metadata body's authorization_servers and their number; empty and 0
// when the body is empty, not a JSON object or has no such list.
std::pair<std::string, int64_t> deriveAuthServerSelection(const oauth::DiscoveryResult* result);
harpoonStatusResponse buildHarpoonStatus(const harpoon::Registry* registry,
                                         const config::HarpoonConfig* harpoon,
                                         const proxyhealth::Snapshotter* checker);
std::vector<proxy::RouteSummary> harpoonProxyRoutes(const proxyhealth::Snapshotter* checker);
// Null without a registry.
std::optional<std::vector<harpoonTargetResponse>> buildHarpoonTargets(
    const harpoon::Registry* registry);
// Null without a call history or while it is empty. Captured bodies go through redactString
// (the rule and the run's literal secrets).
std::optional<std::vector<harpoonCallResponse>> buildHarpoonCalls(
    const harpoon::CallBuffer* calls, const config::HarpoonConfig* harpoon, std::string_view label,
    int limit);

namespace internal {
// The main probe as the views show it; status empty without a probe state.
struct probeView {
  enum Kind { kNone, kAuthRequired, kTimeout, kFailed };
  std::string status;
  std::string error;
  Kind kind = kNone;
};
probeView mainProbeStatus(const mcpclient::ProbeState* probe);

// The pieces of the channel rows, exposed for tests.
ChannelStatus buildChannelStatus(const config::MCPChannelBinding& binding,
                                 const mcpclient::ChannelStdioRuntimeInfoProvider* stdio);
ChannelStatus buildFallbackMainChannelStatus(
    const config::MCPConfig* mcp, const mcpclient::ChannelStdioRuntimeInfoProvider* stdio);
void fillStdioRuntimeDetails(ChannelStatus* row, const types::Channel& channel,
                             std::string configured,
                             const mcpclient::ChannelStdioRuntimeInfoProvider* stdio);
void applyMainChannelProbeStatus(ChannelStatus* row, const mcpclient::ProbeState* probe);
ChannelStatus buildHarpoonChannelStatus(const harpoon::Registry* registry);
}  // namespace internal

// The routes.
void handleStatus(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleSystem(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleOAuth(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleHarpoonStatus(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleHarpoonTargets(const adminServer& s, net::ResponseWriter& w,
                          const net::ServerRequest& r);
void handleHarpoonCalls(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);

}  // namespace grellix::adminui
