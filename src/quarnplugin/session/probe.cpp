// The launcher's health probes: two plain GETs straight to the runtime's loopback listener.
#include <algorithm>
#include <chrono>
#include <span>

#include "base/context.h"
#include "base/text.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "quarnplugin/session/session.h"

namespace grellix::quarnplugin::session {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(500);
constexpr size_t kProbeBodyLimit = 4096;

const net::Client& probeClient() {
  // No proxy function: the probes never go through a proxy, whatever the environment says.
  static const net::Client* client = [] {
    net::TransportConfig cfg;
    cfg.connect_timeout = kProbeTimeout;
    cfg.disable_compression = true;
    return new net::Client(net::NewCurlTransport(std::move(cfg)), net::RedirectPolicy::Follow(),
                           kProbeTimeout);
  }();
  return *client;
}

EndpointProbe probeEndpoint(const std::string& url) {
  EndpointProbe p;
  p.url = url;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kProbeTimeout);
  auto req = net::NewRequest(ctx, "GET", url);
  if (!req) {
    p.error = req.error().what();
    cancel();
    return p;
  }
  auto resp = probeClient().Do(std::move(*req));
  if (!resp) {
    p.error = resp.error().what();
    cancel();
    return p;
  }
  p.status_code = resp->status;
  p.ok = resp->status >= 200 && resp->status <= 299;
  // A body that fails half-way (or outlasts the deadline) still counts with what arrived.
  std::string body;
  char buf[1024];
  while (body.size() < kProbeBodyLimit) {
    size_t want = std::min(sizeof(buf), kProbeBodyLimit - body.size());
    auto n = resp->body->Read(ctx, std::span<char>(buf, want));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  p.body = std::string(base::TrimSpace(body));
  cancel();
  return p;
}

}  // namespace

HealthProbe ProbeHealthEndpoints(std::string_view health_url) {
  HealthProbe probe;
  std::string base = NormalizeHealthBaseURL(health_url);
  if (base.empty()) return probe;
  probe.base_url = base;
  probe.healthz = probeEndpoint(base + "/healthz");
  probe.readyz = probeEndpoint(base + "/readyz");
  return probe;
}

}  // namespace grellix::quarnplugin::session
