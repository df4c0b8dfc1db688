// The local HTTP listener: liveness (/healthz), readiness (/readyz) and metrics (/metrics) on
// the shared router admin_mux, which the admin UI and Harpoon add their routes to; the two
// health gauges, the health URL file and the bound address for other components.
//
//   di::App::New({..., health::Module()});
//   auto svc = r.Get<health::Service>();        // built during assembly
//   auto addr = (*svc)->Addr(2s);               // "127.0.0.1:8080" once bound
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "net/server.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"

namespace grellix::di {
class Lifecycle;
class Option;
class Resolver;
}  // namespace grellix::di
namespace grellix::metrics {
class MetricsExporter;
}
namespace grellix::net {
class ServeMux;
}
namespace grellix::oauth {
class DiscoveryState;
}
namespace grellix::mcpclient {
class ProbeState;
class ChannelStdioRuntimeInfoProvider;
}  // namespace grellix::mcpclient

namespace grellix::health {

inline constexpr const char* kAdminMuxName = "admin_mux";

class Service {
 public:
  virtual ~Service() = default;
  // The bound listener address; waits up to timeout (none when timeout <= 0).
  virtual base::Result<std::string> Addr(std::chrono::nanoseconds timeout) const = 0;
};

// Addr on a service that may be absent: "health: service is nil".
base::Result<std::string> Addr(const Service* service, std::chrono::nanoseconds timeout);

struct healthParams {
  std::shared_ptr<di::Lifecycle> lifecycle;
  std::shared_ptr<metrics::MetricsExporter> metric_exporter;
  config::HealthConfig health_config;
  structlog::Logger logger;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;
  std::shared_ptr<net::ServeMux> admin_mux;
  std::shared_ptr<oauth::DiscoveryState> oauth_state;
  std::shared_ptr<mcpclient::ProbeState> mcp_probe_state;  // optional
  // optional: tells whether the main channel's stdio child is gone
  std::shared_ptr<mcpclient::ChannelStdioRuntimeInfoProvider> stdio_info;
  // Test seam: the server's limits.
  net::ServerOptions server_options;
};

std::shared_ptr<net::ServeMux> newAdminMux();
base::Result<std::shared_ptr<Service>> newHealthService(healthParams params);

// The module "health": admin_mux and the Service.
di::Option Module();

// Readiness from the two set-once states (either may be null) and, when given, the main
// channel's stdio child: 503 naming the channel once that child is gone, since the channel
// cannot serve again until grellix restarts. Status and text.
std::pair<int, std::string> readinessStatus(
    const oauth::DiscoveryState* oauth_state, const mcpclient::ProbeState* probe_state,
    const mcpclient::ChannelStdioRuntimeInfoProvider* stdio_info = nullptr);

// The URL other programs use to reach the listener, from the configured listen address and
// the bound one: http://host:port.
base::Result<std::string> buildHealthURL(std::string_view configured, const net::BoundAddr& bound);
std::string preferredHealthHost(std::string_view configured, const net::BoundAddr& bound);
// True only for a literal IP address that is unspecified (0.0.0.0, ::).
bool isUnspecifiedHost(std::string_view host);

}  // namespace grellix::health
