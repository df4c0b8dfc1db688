// The system view: the trust store, the proxies and the main channel's start-up probe.
#include <nlohmann/json.hpp>

#include "adminui/views.h"

namespace grellix::adminui {

// Null sources are allowed. Without proxy_health both proxy fields stay empty, and the probe state
// is passed on as a plain pointer.
systemResponse buildSystem(const routeParams& p) {
  systemResponse s;
  s.tls = tlsconfig::BuildTrustReport(p.tls_bundle.get());
  if (p.proxy_health) {
    s.proxy_identity_map = p.proxy_health->IdentityMap();
    s.proxy_health = p.proxy_health->HealthSummaries();
  }
  auto probe = internal::mainProbeStatus(p.mcp_probe_state.get());
  s.main_channel_probe_status = probe.status;
  s.main_channel_probe_error = probe.error;
  return s;
}

// Writes tls in every case and leaves out whatever is empty, so a client must read a missing key
// as nothing to report. The ordered object keeps the keys in the order set here.
void to_json(nlohmann::ordered_json& j, const systemResponse& s) {
  j = nlohmann::ordered_json::object();
  j["tls"] = s.tls;
  if (!s.proxy_identity_map.empty()) j["proxy_identity_map"] = s.proxy_identity_map;
  if (!s.proxy_health.empty()) j["proxy_health"] = s.proxy_health;
  if (!s.main_channel_probe_status.empty()) {
    j["main_channel_probe_status"] = s.main_channel_probe_status;
  }
  if (!s.main_channel_probe_error.empty())
    j["main_channel_probe_error"] = s.main_channel_probe_error;
}

// Builds a new report for each request, so nothing is cached between calls.
void handleSystem(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest&) {
  writeJSON(w, 200, buildSystem(s.params), s.params.logger);
}

}  // namespace grellix::adminui
