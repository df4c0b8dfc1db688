/*
 * Probes the HTTP and HTTPS proxies that routes go through, by dialing the proxy and sending it a
 * CONNECT for the route's target, and keeps a status with a bounded history per route. newChecker
 * resolves the routes from configuration and seeds the statuses; startChecker ties Start and Stop
 * to the lifecycle. Start runs loop on a thread, which calls RunOnce on a fixed interval, and
 * results land through recordResult. Two locks split the state: run_mu_ guards the thread and its
 * cancellation, mu_ guards the statuses shared with the summaries and the metrics callback. Routes
 * and identity map stay unchanged after construction, so they are read without a lock.
 */
#include "proxyhealth/checker.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "di/lifecycle.h"
#include "harpoon/registry.h"
#include "log/logger.h"
#include "proxyhealth/internal/dial.h"
#include "proxyhealth/internal/metrics.h"
#include "structlog/internal/format.h"

namespace grellix::proxyhealth {

using base::Context;
using base::SystemTime;

namespace {

std::string localTime(SystemTime t) {
  std::string out;
  structlog::internal::AppendRFC3339Nano(out, t);
  return out;
}

// The returned view borrows the text of the URL passed in, so that URL must outlive it.
std::optional<boost::urls::url_view> viewOf(const std::optional<config::Url>& url) {
  if (!url) return std::nullopt;
  return boost::urls::url_view(*url);
}

// An empty URL means "not configured".
std::optional<boost::urls::url_view> viewOfSet(const config::Url& url) {
  if (url.empty()) return std::nullopt;
  return boost::urls::url_view(url);
}

// State shown before the first check. A proxied route that can be probed starts as unhealthy and
// turns healthy on its first success; one that can't be probed stays at kNotChecked, because
// RunOnce skips it.
HealthState initialState(const proxy::Route& route) {
  if (route.route_mode != proxy::RouteMode::kProxy) return kDirect;
  return internal::checkable(route) ? kUnhealthy : kNotChecked;
}

}  // namespace

// Zero durations and empty strings are left out, while timestamp and success are written in all
// cases. Durations are whole milliseconds, so a dial of 0.4 ms is stored as 0 and its field is
// absent, just as when no dial took place.
void to_json(nlohmann::ordered_json& j, const CheckRecord& r) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = localTime(r.timestamp);
  j["success"] = r.success;
  if (r.tcp_duration_ms != 0) j["tcp_duration_ms"] = r.tcp_duration_ms;
  if (r.connect_duration_ms != 0) j["connect_duration_ms"] = r.connect_duration_ms;
  if (!r.error_phase.empty()) j["error_phase"] = r.error_phase;
  if (!r.error_reason.empty()) j["error_reason"] = r.error_reason;
  if (!r.http_status_category.empty()) j["http_status_category"] = r.http_status_category;
}

// A route without a check yet has no last_check, last_success or history keys, so readers must
// treat them as optional.
void to_json(nlohmann::ordered_json& j, const RouteHealthSummary& s) {
  j = nlohmann::ordered_json::object();
  j["route"] = s.route;
  j["health_state"] = s.health_state;
  if (s.last_check) j["last_check"] = localTime(*s.last_check);
  if (s.last_success) j["last_success"] = localTime(*s.last_success);
  if (!s.history.empty()) j["history"] = s.history;
}

namespace internal {

// The scheme comparison ignores ASCII case: "HTTPS" passes, "socks5" does not, and a route without
// a proxy URL fails at once.
bool checkable(const proxy::Route& route) {
  if (!route.proxy_url) return false;
  std::string_view scheme = route.proxy_url->scheme();
  return base::EqualFoldASCII(scheme, "http") || base::EqualFoldASCII(scheme, "https");
}

// Joins kind and name, so equal names under different kinds stay apart. Two routes with the same
// kind and name share one entry in statuses_.
std::string statusKey(const proxy::Route& route) {
  return std::string(proxy::String(route.kind)) + ":" + route.name;
}

// Resolves routes in a fixed order: control plane, MCP channels, harpoon targets. A null config
// section adds no routes. The summaries later follow this same order.
std::vector<proxy::Route> buildRoutes(const CheckerParams& params, const proxy::EnvLookup& env) {
  std::vector<proxy::Route> routes;
  if (const config::ControlPlaneConfig* cp = params.control_plane) {
    routes.push_back(proxy::ResolveRoute(proxy::RouteKind::kControlPlane, "control-plane",
                                         viewOfSet(cp->base_url), viewOf(cp->http_proxy),
                                         cp->http_proxy_source.String(), env));
  }
  if (const config::MCPConfig* mcp = params.mcp) {
    for (const config::MCPChannelBinding& b : mcp->channel_bindings) {
      std::optional<boost::urls::url_view> target;
      // An empty transport kind counts as streamable HTTP. Bindings with another transport still
      // get a route, but with no target URL.
      if (b.transport_kind.empty() || b.transport_kind == config::kMCPTransportHTTPStreamable) {
        target = viewOf(b.server_url);
      }
      routes.push_back(
          proxy::ResolveRoute(proxy::RouteKind::kMCPChannel, b.channel.Canonical().String(), target,
                              viewOf(b.http_proxy), b.http_proxy_source.String(), env));
    }
  }
  if (const config::HarpoonConfig* hc = params.harpoon) {
    // collectHarpoonTargets: the registry's targets when there is one, else the configured.
    std::vector<harpoon::Target> targets;
    if (params.registry) {
      targets = params.registry->Targets();
    } else {
      for (const config::HarpoonTarget& t : hc->targets) {
        harpoon::Target target;
        target.Label = t.label;
        target.Description = t.description;
        target.Source = "config";
        target.BaseURL = t.base_url;
        targets.push_back(std::move(target));
      }
    }
    for (const harpoon::Target& t : targets) {
      std::string name = t.Label;
      // An unlabelled target is named after its base URL's host, so it still gets a telling status
      // key; with neither label nor base URL the name stays empty.
      if (name.empty() && t.BaseURL) name = std::string(t.BaseURL->host());
      std::optional<boost::urls::url_view> target;
      // This view points into the local targets vector, which lives until the loop over it is
      // done.
      if (t.BaseURL && !t.BaseURL->empty()) target = boost::urls::url_view(*t.BaseURL);
      routes.push_back(proxy::ResolveRoute(proxy::RouteKind::kHarpoonTarget, std::move(name),
                                           target, viewOf(hc->http_proxy),
                                           hc->http_proxy_source.String(), env));
    }
  }
  return routes;
}

// Builds the full request, including the blank line that ends the headers. Credentials in the
// proxy URL become a Basic header: user "u" with password "p" encodes "u:p" as "dTpw". With no
// password the colon stays, giving "u:", as Basic authentication requires the separator.
std::string connectRequest(const proxy::Route& route) {
  const std::string& target = route.target_host_port;
  std::string auth;
  if (route.proxy_url && route.proxy_url->has_userinfo()) {
    std::string credentials =
        std::string(route.proxy_url->user()) + ":" +
        (route.proxy_url->has_password() ? std::string(route.proxy_url->password())
                                         : std::string());
    auth = "Proxy-Authorization: Basic " + base64(credentials) + "\r\n";
  }
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + auth + "\r\n";
}

// Runs one probe and reports failure through the record's phase and reason instead of an error
// return. Input checks come first and return before any network work, leaving both durations at
// their initial values. The wall-clock start serves just as the timestamp; durations and deadlines
// use the steady clock, so clock adjustments don't distort them.
CheckRecord checkProxyRoute(const Context& ctx, const proxy::Route& route, SystemTime start,
                            const CheckOptions& options) {
  CheckRecord rec;
  rec.timestamp = start;
  if (route.proxy_host_port.empty()) {
    rec.error_phase = "tcp";
    rec.error_reason = "missing_proxy_host";
    return rec;
  }
  if (route.target_host_port.empty()) {
    rec.error_phase = "connect";
    rec.error_reason = "missing_target_host";
    return rec;
  }
  if (!checkable(route)) {
    rec.error_phase = "tcp";
    rec.error_reason = "not_checked";
    return rec;
  }
  auto elapsed_ms = [](std::chrono::steady_clock::time_point since) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - since)
                                    .count());
  };

  Waker waker(ctx);
  auto dial_start = std::chrono::steady_clock::now();
  DialResult dialed = dialTCP(route.proxy_host_port, dial_start + options.dial_timeout, waker);
  rec.tcp_duration_ms = elapsed_ms(dial_start);
  if (dialed.outcome != IoOutcome::kOk) {
    rec.error_phase = "tcp";
    rec.error_reason = dialed.outcome == IoOutcome::kTimeout ? "timeout" : "dial_error";
    return rec;
  }
  Socket conn(dialed.fd);

  auto exchange_start = std::chrono::steady_clock::now();
  // The exchange gets its own time budget, counted from the end of the dial. With a 5 s dial limit
  // and a 10 s exchange limit, a probe may take about 15 s.
  auto deadline = exchange_start + options.exchange_timeout;
  ExchangeResult answer;
  bool tls = route.proxy_url && base::EqualFoldASCII(route.proxy_url->scheme(), "https");
  if (tls) {
    std::string host(route.proxy_url->host());
    answer = exchangeTLS(conn, host, options.tls.get(), connectRequest(route), deadline, waker);
  } else {
    answer = exchangePlain(conn, connectRequest(route), deadline, waker);
  }
  // For an https proxy this duration covers the whole exchangeTLS call, not just the CONNECT
  // reply.
  rec.connect_duration_ms = elapsed_ms(exchange_start);
  rec.http_status_category = answer.status_category;
  if (answer.outcome == IoOutcome::kOk && answer.success) {
    rec.success = true;
    return rec;
  }
  rec.error_phase = "connect";
  // Order matters: a TLS failure wins over the rest, and a status that did arrive is reported as
  // bad_status even if the outcome was a timeout. What remains is split into timeout and
  // connect_error.
  if (answer.tls_failed) {
    rec.error_reason = "tls_error";
  } else if (!answer.status_category.empty()) {
    rec.error_reason = "bad_status";
  } else if (answer.outcome == IoOutcome::kTimeout) {
    rec.error_reason = "timeout";
  } else {
    rec.error_reason = "connect_error";
  }
  return rec;
}

base::Result<std::shared_ptr<Checker>> newChecker(const CheckerParams& params) {
  if (params.logger == nullptr || !*params.logger) {
    return base::Fail("proxyhealth checker requires a non-nil logger");
  }
  std::shared_ptr<Checker> c(new Checker());
  c->logger_ = log::WithComponent(*params.logger, "proxyhealth");
  c->clock_ = params.clock != nullptr ? params.clock : &base::SystemClock();
  // An explicit interval wins, then a positive configured one; otherwise interval_ keeps the
  // default it was constructed with.
  if (params.interval) {
    c->interval_ = *params.interval;
  } else if (params.proxy_health != nullptr && params.proxy_health->check_interval.count() > 0) {
    c->interval_ = params.proxy_health->check_interval;
  }
  c->check_options_.dial_timeout = params.dial_timeout;
  c->check_options_.exchange_timeout = params.exchange_timeout;
  c->check_options_.tls = params.tls;
  c->routes_ = buildRoutes(params, params.env ? params.env : proxy::ProcessEnv());
  c->identity_ = proxy::BuildIdentityMap(c->routes_);
  for (const proxy::Route& route : c->routes_) {
    c->statuses_[statusKey(route)] = Checker::routeStatus{initialState(route), {}, {}, {}};
  }
  // A proxy variable that names no usable proxy: said once, since every route it would have
  // served goes direct without a word.
  std::vector<std::string> ignored;
  for (const proxy::Route& route : c->routes_) ignored.push_back(route.env_proxy_ignored);
  proxy::WarnIgnoredEnvProxies(c->logger_, ignored);
  if (!c->identity_.empty()) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& r : c->identity_) {
      records.push_back(
          {{"proxy_id", r.proxy_id}, {"proxy_url", r.proxy_url}, {"proxy_source", r.proxy_source}});
    }
    c->logger_.Info(Context(), "proxy identity map", {structlog::Any("records", records)});
  }
  if (params.meter_provider) {
    // The callback holds a raw pointer because the checker owns metrics_; a shared_ptr here would
    // form a cycle and the checker would never be destroyed. The destructor resets metrics_ to end
    // the callback in time.
    auto metrics = newCheckerMetrics(params.meter_provider->GetMeter("proxyhealth"),
                                     [raw = c.get()] { return raw->healthSnapshot(); });
    if (!metrics) return base::Fail(metrics.error());
    c->metrics_ = std::move(*metrics);
  }
  return c;
}

// Does nothing if either argument is null. Both hooks capture the shared_ptr, so the checker lives
// at least as long as the registered hooks.
void startChecker(di::Lifecycle* lifecycle, const std::shared_ptr<Checker>& checker) {
  if (lifecycle == nullptr || !checker) return;
  lifecycle->Append({.name = "proxy health",
                     .on_start =
                         [checker](const Context&) {
                           checker->Start();
                           return base::Ok();
                         },
                     .on_stop =
                         [checker](const Context&) {
                           checker->Stop();
                           return base::Ok();
                         }});
}

}  // namespace internal

Checker::Checker() = default;

// The loop uses a raw this, so its thread must be joined before members go away. Cancelling first
// lets the join finish without waiting out the interval.
Checker::~Checker() {
  std::jthread thread;
  {
    std::lock_guard lock(run_mu_);
    if (cancel_) cancel_();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  // Unregisters the collector's callback before the statuses it reads go.
  metrics_.reset();
}

void Checker::Start() {
  std::jthread previous;
  std::lock_guard lock(run_mu_);
  if (started_) return;
  // A stopped loop may still be finishing its check; it ends promptly now that its context
  // is cancelled.
  previous = std::move(thread_);
  // Joining under run_mu_ can't deadlock, since loop never takes that lock, and it keeps two loops
  // from running side by side after a quick Stop and Start.
  if (previous.joinable()) previous.join();
  // A cancelled context stays cancelled, so a restart needs a new one.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  started_ = true;
  thread_ = std::jthread([this, ctx = ctx] { loop(ctx); });
}

// Cancels without waiting: a check in progress may still be winding down on return. The thread is
// joined by the next Start or by the destructor.
void Checker::Stop() {
  std::lock_guard lock(run_mu_);
  if (cancel_) cancel_();
  started_ = false;
}

void Checker::loop(const Context& ctx) {
  // A ticker: one cycle now, then one per tick; a tick that comes during a cycle is kept,
  // further ones are dropped.
  SystemTime next = clock_->Now() + interval_;
  RunOnce(ctx);
  while (!ctx.Done()) {
    SystemTime now = clock_->Now();
    if (now < next) {
      if (!clock_->Sleep(ctx, next - now)) return;
      // Advancing from the planned tick, not from the current time, keeps cycles on the original
      // grid.
      next += interval_;
    } else {
      // Skips past the ticks that have gone by and runs once for them. With a 60 s interval, a
      // tick due at 60 and a cycle ending at 130, missed is 70/60 + 1 = 2, so next becomes 180 and
      // a cycle starts at once.
      auto missed = (now - next) / interval_ + 1;
      next += missed * interval_;
    }
    RunOnce(ctx);
  }
}

void Checker::RunOnce(const Context& ctx) {
  for (const proxy::Route& route : routes_) {
    if (ctx.Done()) return;
    if (route.route_mode != proxy::RouteMode::kProxy) {
      recordDirect(route);
      continue;
    }
    if (!internal::checkable(route)) continue;
    CheckRecord rec = internal::checkProxyRoute(ctx, route, clock_->Now(), check_options_);
    // A check cut short by Stop says nothing about the proxy.
    if (ctx.Done()) return;
    recordResult(route, rec);
  }
}

// A failure leaves last_success as it was, so readers can see how long a proxy has been down.
void Checker::recordResult(const proxy::Route& route, const CheckRecord& record) {
  {
    std::unique_lock lock(mu_);
    auto it = statuses_.find(internal::statusKey(route));
    if (it == statuses_.end()) return;
    routeStatus& st = it->second;
    st.last_check = record.timestamp;
    if (record.success) {
      st.last_success = record.timestamp;
      st.state = kHealthy;
    } else {
      st.state = kUnhealthy;
    }
    st.history.push_back(record);
    // Drops entries from the front, so the oldest go first and the history stays in time order.
    if (st.history.size() > kHistoryLimit) {
      st.history.erase(st.history.begin(),
                       st.history.begin() + static_cast<long>(st.history.size() - kHistoryLimit));
    }
  }
  // Runs after mu_ is released, because the metrics side takes mu_ itself through healthSnapshot.
  if (metrics_) metrics_->Record(route.proxy_id, record);
}

void Checker::recordDirect(const proxy::Route& route) {
  std::unique_lock lock(mu_);
  auto it = statuses_.find(internal::statusKey(route));
  if (it != statuses_.end()) it->second.state = kDirect;
}

// Called by the metrics collector on its own schedule; the shared lock lets it run beside
// HealthSummaries and gives one consistent view across routes.
std::vector<internal::gaugeSample> Checker::healthSnapshot() const {
  std::vector<internal::gaugeSample> out;
  std::shared_lock lock(mu_);
  out.reserve(routes_.size());
  for (const proxy::Route& route : routes_) {
    auto it = statuses_.find(internal::statusKey(route));
    if (it == statuses_.end()) continue;
    out.push_back(
        {route.proxy_id, it->second.state, it->second.last_check, it->second.last_success});
  }
  return out;
}

// Copies each history under the lock, so the result stays valid and unchanged while later checks
// go on.
std::vector<RouteHealthSummary> Checker::HealthSummaries() const {
  std::vector<RouteHealthSummary> out;
  std::shared_lock lock(mu_);
  out.reserve(routes_.size());
  for (const proxy::Route& route : routes_) {
    auto it = statuses_.find(internal::statusKey(route));
    if (it == statuses_.end()) continue;
    const routeStatus& st = it->second;
    out.push_back({proxy::Summary(route), st.state, st.last_check, st.last_success, st.history});
  }
  return out;
}

std::vector<proxy::IdentityRecord> Checker::IdentityMap() const { return identity_; }

std::vector<proxy::RouteSummary> Checker::RouteSummaries() const {
  std::vector<proxy::RouteSummary> out;
  out.reserve(routes_.size());
  for (const proxy::Route& route : routes_) out.push_back(proxy::Summary(route));
  return out;
}

}  // namespace grellix::proxyhealth
