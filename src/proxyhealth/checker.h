// Proxy health: which proxy each outbound route uses, and whether that proxy still tunnels.
//
// The routes (control plane, MCP channels, Harpoon targets) are resolved once, at construction.
// A loop thread checks every proxied route at start and then every interval: a TCP dial to the
// proxy (a TLS handshake for an https:// proxy) and an HTTP CONNECT to the route's target. The
// outcome is data (state, history, metrics), never an error.
//
//   auto checker = proxyhealth::internal::newChecker({.logger = &logger, .harpoon = &hc, ...});
//   (*checker)->Start();
//   for (const auto& s : (*checker)->HealthSummaries()) ... s.health_state ...
//   (*checker)->Stop();  // returns at once; a later Start or the destructor joins the thread
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "proxy/proxy.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"

namespace grellix::harpoon {
class Registry;
}
namespace grellix::tlsconfig {
struct Bundle;
}
namespace grellix::di {
class Lifecycle;
}

namespace grellix::proxyhealth {

// "healthy", "unhealthy", "direct", "not_checked" (a SOCKS proxy: the check speaks HTTP
// CONNECT only, so it never dials one).
using HealthState = std::string;
inline constexpr const char* kHealthy = "healthy";
inline constexpr const char* kUnhealthy = "unhealthy";
inline constexpr const char* kDirect = "direct";
inline constexpr const char* kNotChecked = "not_checked";

// The outcome of one check.
struct CheckRecord {
  base::SystemTime timestamp;  // when the check began
  bool success = false;
  int64_t tcp_duration_ms = 0;
  int64_t connect_duration_ms = 0;
  std::string error_phase;           // "tcp", "connect"
  std::string error_reason;          // "missing_proxy_host", "timeout", "bad_status", ...
  std::string http_status_category;  // "2xx", "4xx", ...
};

// One route's state for the admin UI.
struct RouteHealthSummary {
  proxy::RouteSummary route;
  HealthState health_state;
  std::optional<base::SystemTime> last_check;
  std::optional<base::SystemTime> last_success;
  std::vector<CheckRecord> history;  // oldest first, at most 10
};

// JSON in the documented member order; times are local RFC 3339 with the offset.
void to_json(nlohmann::ordered_json& j, const CheckRecord& r);
void to_json(nlohmann::ordered_json& j, const RouteHealthSummary& s);

// What the admin UI reads; safe from any thread.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // One per route, in no defined order.
  virtual std::vector<RouteHealthSummary> HealthSummaries() const = 0;
  // One per distinct proxy, in no defined order.
  virtual std::vector<proxy::IdentityRecord> IdentityMap() const = 0;
  // One per route, in route order.
  virtual std::vector<proxy::RouteSummary> RouteSummaries() const = 0;
};

inline constexpr size_t kHistoryLimit = 10;
inline constexpr std::chrono::seconds kDefaultCheckInterval{60};
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kExchangeTimeout{5};

// What a check needs beyond the route; the defaults are the production values.
struct CheckOptions {
  std::chrono::nanoseconds dial_timeout = kDialTimeout;
  std::chrono::nanoseconds exchange_timeout = kExchangeTimeout;
  // Trust for https:// proxies: the system roots plus the bundle's certificates; the system
  // roots alone when null.
  std::shared_ptr<const tlsconfig::Bundle> tls;
};

// The constructor's inputs. Only the logger is required.
struct CheckerParams {
  const structlog::Logger* logger = nullptr;
  const config::ProxyHealthConfig* proxy_health = nullptr;
  const config::ControlPlaneConfig* control_plane = nullptr;
  const config::MCPConfig* mcp = nullptr;
  const config::HarpoonConfig* harpoon = nullptr;
  std::shared_ptr<const harpoon::Registry> registry;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;
  std::shared_ptr<const tlsconfig::Bundle> tls;
  // Injectable for tests: the proxy variables, the clock, the time-outs and the interval.
  proxy::EnvLookup env;                              // unset: the process environment
  base::TimeSource* clock = nullptr;                 // unset: the system clock
  std::optional<std::chrono::nanoseconds> interval;  // unset: from the configuration
  std::chrono::nanoseconds dial_timeout = kDialTimeout;
  std::chrono::nanoseconds exchange_timeout = kExchangeTimeout;
};

class Checker;

namespace internal {

struct checkerMetrics;

// What the gauges observe of one route.
struct gaugeSample {
  std::string proxy_id;
  HealthState state;
  std::optional<base::SystemTime> last_check;
  std::optional<base::SystemTime> last_success;
};

// The module constructor: "proxyhealth checker requires a non-nil logger" without a logger,
// or the error of creating an instrument.
base::Result<std::shared_ptr<Checker>> newChecker(const CheckerParams& params);

// Registers Start and Stop as the lifecycle's hooks; nothing without either argument.
void startChecker(di::Lifecycle* lifecycle, const std::shared_ptr<Checker>& checker);

// The routes in route order: control plane, MCP bindings, Harpoon targets.
std::vector<proxy::Route> buildRoutes(const CheckerParams& params, const proxy::EnvLookup& env);

// Whether the check can speak to the route's proxy: an http or https one.
bool checkable(const proxy::Route& route);

// One check of a proxied route, started at `start`. `ctx` ends the dial and the exchange. A
// proxy that is not checkable is never dialled.
CheckRecord checkProxyRoute(const base::Context& ctx, const proxy::Route& route,
                            base::SystemTime start, const CheckOptions& options);

// "CONNECT <target> HTTP/1.1\r\nHost: <target>\r\n[Proxy-Authorization: Basic ...\r\n]\r\n".
std::string connectRequest(const proxy::Route& route);

// kind ":" name.
std::string statusKey(const proxy::Route& route);

}  // namespace internal

class Checker : public Snapshotter {
 public:
  ~Checker() override;
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Begins the check loop; nothing while it runs.
  void Start();
  // Ends the loop without waiting for a check in progress.
  void Stop();

  // In route order.
  std::vector<RouteHealthSummary> HealthSummaries() const override;
  std::vector<proxy::IdentityRecord> IdentityMap() const override;
  std::vector<proxy::RouteSummary> RouteSummaries() const override;

  // One cycle over all routes on the calling thread (the loop's body).
  void RunOnce(const base::Context& ctx);
  std::chrono::nanoseconds Interval() const { return interval_; }

 private:
  struct routeStatus {
    HealthState state;
    std::optional<base::SystemTime> last_check;
    std::optional<base::SystemTime> last_success;
    std::vector<CheckRecord> history;
  };

  Checker();
  friend base::Result<std::shared_ptr<Checker>> internal::newChecker(const CheckerParams& params);

  void loop(const base::Context& ctx);
  void recordResult(const proxy::Route& route, const CheckRecord& record);
  void recordDirect(const proxy::Route& route);
  std::vector<internal::gaugeSample> healthSnapshot() const;

  structlog::Logger logger_;
  std::chrono::nanoseconds interval_{kDefaultCheckInterval};
  std::vector<proxy::Route> routes_;
  std::vector<proxy::IdentityRecord> identity_;
  CheckOptions check_options_;
  base::TimeSource* clock_ = nullptr;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, routeStatus> statuses_;

  std::mutex run_mu_;
  bool started_ = false;
  base::CancelFn cancel_;
  std::jthread thread_;

  // Last: its callback reads the statuses, so it goes first.
  std::unique_ptr<internal::checkerMetrics> metrics_;
};

}  // namespace grellix::proxyhealth
