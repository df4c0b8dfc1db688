/*
 * Serves liveness, readiness and metrics over a dedicated HTTP listener and exposes the first two
 * as gauges. newHealthService registers the routes on the admin mux, creates the gauges and hooks
 * Start and Stop into the lifecycle. Start binds the address, publishes it to callers waiting in
 * Addr, writes the URL to a file if one is configured, and then serves on a background thread that
 * Stop joins. The /readyz route and the readiness gauge both call readinessStatus on the same
 * shared OAuth, probe and stdio states, so they follow the same rules.
 */
#include "health/health.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/exit_cleanup.h"
#include "base/file.h"
#include "base/text.h"
#include "di/container.h"
#include "di/lifecycle.h"
#include "log/secrets.h"
#include "mcpclient/probe.h"
#include "mcpclient/stdio.h"
#include "metrics/metrics.h"
#include "net/router.h"
#include "oauth/discovery.h"
#include "structlog/value.h"

namespace grellix::health {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Wait is called with this only after IsDone has returned true, so a readiness request does not
// sit waiting for discovery or a probe to finish.
constexpr auto kStateWait = std::chrono::milliseconds(10);
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

std::string sanitizeReadinessError(const Error* err) {
  if (err == nullptr) return "";
  return std::string(base::TrimSpace(err->what()));
}

// Go-style host/port split: "[::1]:80" -> "::1", "80"; ":80" -> "", "80".
bool splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    // Traced on "[::1]:80": end is 4, addr[5] is the colon, and the parts are "::1" and "80". The
    // size test comes before addr[end + 1] is read and makes "[::1]" without a port fail.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return false;
    }
    *host = std::string(addr.substr(1, end - 1));
    *port = std::string(addr.substr(end + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return true;
}

// Liveness and readiness answer from the listener's reserved threads when every connection
// slot is taken (by streams, slow clients or anything else).
net::ServerOptions withProbePaths(net::ServerOptions o) {
  // These must match the paths newHealthService registers. /metrics is not listed, so it gets no
  // reserved thread.
  o.reserved_paths = {"/healthz", "/readyz"};
  return o;
}

// The health listener's exit (issue 75): /healthz, /readyz and /metrics answer anyone, so
// every byte they write passes the run's literal secrets as the /api/* answers do
// (log::ApplyRunSecretsInDocument), whatever built it: a probe error a server filled with the
// credentials it was sent, a route path.
class secretFilter final : public net::ResponseWriter {
 public:
  explicit secretFilter(net::ResponseWriter& w) : w_(w) {}
  base::HeaderMap& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Status Write(std::string_view bytes) override {
    std::string text(bytes);
    log::ApplyRunSecretsInDocument(&text);
    return w_.Write(text);
  }
  base::Status Flush() override { return w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  bool Closed() const override { return w_.Closed(); }
  bool Reserve(size_t bytes) override { return w_.Reserve(bytes); }

 private:
  net::ResponseWriter& w_;
};

// A health route as registered: behind the filter, so no route of the listener bypasses it. The
// route is asked for a plain text (no Accept-Encoding): a compressed answer could not be masked.
std::shared_ptr<net::Handler> filtered(std::shared_ptr<net::Handler> handler) {
  return net::MakeHandler(
      [handler = std::move(handler)](net::ResponseWriter& w, const net::ServerRequest& r) {
        secretFilter exit(w);
        // Without the header the request goes through as it is; otherwise it is copied, since r is
        // const, and the header is removed from the copy.
        if (!r.headers.Has("Accept-Encoding")) {
          handler->Serve(exit, r);
          return;
        }
        net::ServerRequest plain = r;
        plain.headers.Del("Accept-Encoding");
        handler->Serve(exit, plain);
      });
}

// CreateGauges has to succeed before Start, whose callback dereferences both gauges. The lifecycle
// hook drives Start and Stop, while Addr may be waiting on another thread, so the state they share
// is guarded by bound_mu_.
class healthService : public Service {
 public:
  explicit healthService(healthParams p)
      : configured_addr_(p.health_config.listen_addr.empty() ? ":8080"
                                                             : p.health_config.listen_addr),
        url_file_config_(p.health_config.url_file),
        logger_(p.logger.With({structlog::String("component", "health")})),
        meter_provider_(std::move(p.meter_provider)),
        oauth_state_(std::move(p.oauth_state)),
        probe_state_(std::move(p.mcp_probe_state)),
        stdio_info_(std::move(p.stdio_info)),
        server_(std::make_unique<net::HttpServer>(p.admin_mux, withProbePaths(p.server_options))) {}

  ~healthService() override {
    // Close comes first so that Serve returns; joining a thread that is still serving would hang.
    // The thread uses server_ and logger_, so it must end before the members are destroyed.
    server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  Status CreateGauges() {
    meter_ = meter_provider_ ? meter_provider_->GetMeter("health") : telemetry::Meter();
    auto live =
        meter_.Int64ObservableGauge("liveness", "", "Reports 1 when the grellix process is live");
    if (!live) return Fail(Error::Wrap(live.error(), "create liveness gauge"));
    auto ready = meter_.Int64ObservableGauge("readiness", "",
                                             "Reports 1 when the grellix reports readiness");
    if (!ready) return Fail(Error::Wrap(ready.error(), "create readiness gauge"));
    liveness_ = *live;
    readiness_ = *ready;
    return base::Ok();
  }

  // Waits up to timeout for Start to bind the listener; a zero or negative timeout only checks the
  // current state. wait_for releases the lock while waiting, so markBound can take it, and tests
  // bound_ again on each wakeup, so a spurious one does not end the wait.
  Result<std::string> Addr(std::chrono::nanoseconds timeout) const override {
    std::unique_lock lock(bound_mu_);
    if (timeout > std::chrono::nanoseconds(0)) {
      if (!bound_cv_.wait_for(lock, timeout, [&] { return bound_; })) {
        return Fail(
            Error::Errorf("health: address unavailable after {}", base::FormatDuration(timeout)));
      }
    }
    if (!bound_ || addr_.empty()) return Fail("health: address unavailable");
    return addr_;
  }

  Status Start(const Context&) {
    // The registration is a member, removed (waiting for a running collection) before the
    // states it reads are destroyed.
    auto reg = meter_.RegisterCallback(
        [this](telemetry::Observer& o) {
          o.Observe(*liveness_, 1);
          auto [status, text] =
              readinessStatus(oauth_state_.get(), probe_state_.get(), stdio_info_.get());
          o.Observe(*readiness_, status == 200 ? 1 : 0);
        },
        {*liveness_, *readiness_});
    if (!reg) return Fail(reg.error());
    gauge_reg_ = std::move(*reg);

    // Binding happens here and not on the thread, so an address already in use fails Start itself,
    // and Addr can answer before serving begins.
    auto bound = server_->Listen(configured_addr_);
    if (!bound) return Fail(bound.error());
    markBound(bound->String());

    if (!url_file_config_.empty()) {
      auto url = buildHealthURL(configured_addr_, *bound);
      if (!url) {
        server_->Close();
        return Fail(Error::Wrap(url.error(), "determine health URL"));
      }
      // The help text suggests a fixed name in /tmp, where another user may plant a link.
      if (auto st = base::WriteFile(url_file_config_, *url, 0644); !st) {
        server_->Close();
        return Fail(
            Error::Wrap(st.error(), fmt::format("write health URL file {}", url_file_config_)));
      }
      {
        // Recorded only after the write succeeded, so removeURLFile does not delete a file this
        // service has not written.
        std::lock_guard lock(bound_mu_);
        url_file_ = url_file_config_;
        // However the program ends, the file goes with it (issue 73).
        url_exit_file_ = base::RegisterExitFile({.name = url_file_config_});
      }
      logger_.Info(Context(),
                   fmt::format("🩺 HEALTH URL: {} (written to {})", *url, url_file_config_),
                   {structlog::String("url", *url), structlog::String("path", url_file_config_)});
    }
    logger_.Info(Context(), "health server listening",
                 {structlog::String("addr", bound->String())});
    // Joined by Stop or the destructor, so it may use this.
    serving_ = std::jthread([this] {
      auto st = server_->Serve();
      if (!st) {
        logger_.Error(Context(), "health server error",
                      {structlog::String("error", st.error().what())});
      }
    });
    return base::Ok();
  }

  // Collects failures instead of returning at the first, so the join and the file removal run even
  // when Shutdown fails. In that case Close ends the serving; without it the join below could
  // block.
  Status Stop(const Context& ctx) {
    std::vector<std::string> failures;
    if (auto st = server_->Shutdown(ctx); !st) {
      failures.push_back(st.error().what());
      server_->Close();
    }
    if (serving_.joinable()) serving_.join();
    if (auto st = removeURLFile(); !st) failures.push_back(st.error().what());
    if (failures.empty()) return base::Ok();
    return Fail(base::Join(failures, "\n"));
  }

 private:
  void markBound(std::string addr) {
    std::lock_guard lock(bound_mu_);
    if (bound_) return;
    addr_ = std::move(addr);
    bound_ = true;
    bound_cv_.notify_all();
  }

  Status removeURLFile() {
    std::string path;
    int exit_file = -1;
    {
      std::lock_guard lock(bound_mu_);
      path = url_file_;
      // Taking the handle and leaving -1 behind uses it only once. A second call goes through
      // std::remove, finds no file and gets ENOENT, which counts as success below, so removal can
      // be repeated.
      exit_file = std::exchange(url_exit_file_, -1);
    }
    if (path.empty()) return base::Ok();
    const int err = exit_file >= 0 ? base::RemoveExitFile(exit_file)
                                   : (std::remove(path.c_str()) != 0 ? errno : 0);
    if (err != 0 && err != ENOENT) {
      return Fail(Error::Wrap(base::PathError("remove", path, err),
                              fmt::format("remove health URL file {}", path)));
    }
    return base::Ok();
  }

  const std::string configured_addr_;
  const std::string url_file_config_;
  structlog::Logger logger_;
  std::shared_ptr<telemetry::MeterProvider> meter_provider_;
  std::shared_ptr<oauth::DiscoveryState> oauth_state_;
  std::shared_ptr<mcpclient::ProbeState> probe_state_;
  std::shared_ptr<mcpclient::ChannelStdioRuntimeInfoProvider> stdio_info_;
  telemetry::Meter meter_;
  std::shared_ptr<telemetry::Int64ObservableGauge> liveness_;
  std::shared_ptr<telemetry::Int64ObservableGauge> readiness_;
  // Declared after the states, the meter and the gauges: members are destroyed in reverse order,
  // so the callback is unregistered while what it reads still exists.
  telemetry::CallbackRegistration gauge_reg_;
  std::unique_ptr<net::HttpServer> server_;
  std::jthread serving_;

  // Guards bound_, addr_, url_file_ and url_exit_file_. It is mutable because Addr is const and
  // still has to lock.
  mutable std::mutex bound_mu_;
  mutable std::condition_variable bound_cv_;
  bool bound_ = false;
  std::string addr_;
  std::string url_file_;
  int url_exit_file_ = -1;
};

}  // namespace

Result<std::string> Addr(const Service* service, std::chrono::nanoseconds timeout) {
  if (service == nullptr) return Fail("health: service is nil");
  return service->Addr(timeout);
}

// Checks the stdio command, then OAuth discovery, then the startup probe, and returns the first
// blocking reason with 503, so an exited command is reported even while discovery is pending. A
// null pointer skips its check; three nulls give 200.
std::pair<int, std::string> readinessStatus(
    const oauth::DiscoveryState* oauth_state, const mcpclient::ProbeState* probe_state,
    const mcpclient::ChannelStdioRuntimeInfoProvider* stdio_info) {
  if (stdio_info != nullptr) {
    auto [info, known] = stdio_info->StdioRuntimeInfo(types::Channel(types::kMainChannel));
    if (known && info.exited) {
      return {503, "mcp channel \"main\" unavailable: stdio MCP command exited"};
    }
  }
  if (oauth_state != nullptr) {
    if (!oauth_state->IsDone()) return {503, "oauth discovery pending"};
    auto out = oauth_state->Wait(kStateWait);
    // Result and probe may be absent and are then passed as null. A failure judged optional does
    // not block readiness and falls through to the probe check.
    if (out.ok && out.failure &&
        !oauth::IsOptionalDiscoveryFailure(out.result ? &*out.result : nullptr,
                                           out.probe ? &*out.probe : nullptr, &*out.failure)) {
      return {503, "oauth discovery failed: " + sanitizeReadinessError(&*out.failure)};
    }
  }
  if (probe_state != nullptr) {
    if (!probe_state->IsDone()) return {503, "mcp startup probe pending"};
    auto out = probe_state->Wait(kStateWait);
    if (out.ok && out.err) {
      std::string text = sanitizeReadinessError(&*out.err);
      // A probe that needs auth or timed out still counts as ready, with the reason kept in the
      // text; other probe errors give 503.
      if (mcpclient::IsAuthRequiredProbeError(&*out.err)) {
        return {200, "ready (mcp initialize requires auth: " + text + ")"};
      }
      if (mcpclient::AsProbeTimeoutError(*out.err) != nullptr) {
        return {200, "ready (mcp startup probe timed out: " + text + ")"};
      }
      return {503, "mcp probe failed: " + text};
    }
  }
  return {200, "ready"};
}

bool isUnspecifiedHost(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
    return buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0;
  }
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    for (unsigned char b : buf) {
      if (b != 0) return false;
    }
    return true;
  }
  return false;
}

std::string preferredHealthHost(std::string_view configured, const net::BoundAddr& bound) {
  std::string host;
  std::string port;
  if (splitHostPort(configured, &host, &port) && !host.empty() && !isUnspecifiedHost(host)) {
    return host;
  }
  if (!bound.ip.empty() && !isUnspecifiedHost(bound.ip)) return bound.ip;
  return "localhost";
}

// The port comes from the bound address and not from the configured text, so it is the one in use.
// Host "::1" with port 80 becomes [::1]:80; without the brackets the port would run into the
// address.
Result<std::string> buildHealthURL(std::string_view configured, const net::BoundAddr& bound) {
  if (bound.ip.empty()) return Fail("listener address is not a TCP address");
  std::string host = preferredHealthHost(configured, bound);
  if (host.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", host, bound.port);
  }
  return fmt::format("http://{}:{}", host, bound.port);
}

std::shared_ptr<net::ServeMux> newAdminMux() { return std::make_shared<net::ServeMux>(); }

Result<std::shared_ptr<Service>> newHealthService(healthParams p) {
  if (!p.admin_mux) return Fail("health: admin mux is required");
  // These are copied out before p is moved into the service below; the handlers then share
  // ownership of the states they read.
  auto mux = p.admin_mux;
  auto lifecycle = p.lifecycle;
  auto exporter = p.metric_exporter;
  auto oauth_state = p.oauth_state;
  auto probe_state = p.mcp_probe_state;
  auto stdio_info = p.stdio_info;

  mux->Handle("/healthz",
              filtered(net::MakeHandler([](net::ResponseWriter& w, const net::ServerRequest&) {
                w.Headers().Set("Content-Type", std::string(kTextPlain));
                w.WriteHeader(200);
                (void)w.Write("live");
              })));
  mux->Handle("/readyz",
              filtered(net::MakeHandler([oauth_state, probe_state, stdio_info](
                                            net::ResponseWriter& w, const net::ServerRequest&) {
                auto [status, text] =
                    readinessStatus(oauth_state.get(), probe_state.get(), stdio_info.get());
                w.Headers().Set("Content-Type", std::string(kTextPlain));
                w.WriteHeader(status);
                (void)w.Write(text);
              })));
  if (exporter) mux->Handle("/metrics", filtered(exporter));

  auto svc = std::make_shared<healthService>(std::move(p));
  // Runs before the hook is appended, so a failure leaves nothing for the lifecycle to start.
  if (auto st = svc->CreateGauges(); !st) return Fail(st.error());
  if (lifecycle) {
    // Both lambdas hold svc, which keeps the service alive as long as the hook exists. With no
    // lifecycle, nothing here calls Start.
    lifecycle->Append(di::Hook{
        .name = "health server",
        .on_start = [svc](const Context& ctx) { return svc->Start(ctx); },
        .on_stop = [svc](const Context& ctx) { return svc->Stop(ctx); },
    });
  }
  return std::shared_ptr<Service>(svc);
}

namespace {

// Stops at the first dependency that fails to resolve. Those fetched with Optional may come back
// empty: without a logger the default stays, and a missing probe or stdio provider drops that
// readiness check, but a missing mux makes newHealthService fail.
Result<std::shared_ptr<Service>> newHealthServiceProvider(di::Resolver& r) {
  healthParams p;
  p.lifecycle = r.Lifecycle();
  auto exporter = r.Get<metrics::MetricsExporter>();
  if (!exporter) return Fail(exporter.error());
  p.metric_exporter = *exporter;
  auto cfg = r.Get<config::HealthConfig>();
  if (!cfg) return Fail(cfg.error());
  p.health_config = **cfg;
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  if (*logger) p.logger = **logger;
  auto meters = r.Get<telemetry::MeterProvider>();
  if (!meters) return Fail(meters.error());
  p.meter_provider = *meters;
  auto mux = r.Optional<net::ServeMux>(kAdminMuxName);
  if (!mux) return Fail(mux.error());
  p.admin_mux = *mux;
  auto oauth_state = r.Get<oauth::DiscoveryState>();
  if (!oauth_state) return Fail(oauth_state.error());
  p.oauth_state = *oauth_state;
  auto probe = r.Optional<mcpclient::ProbeState>();
  if (!probe) return Fail(probe.error());
  p.mcp_probe_state = *probe;
  auto stdio_info = r.Optional<mcpclient::ChannelStdioRuntimeInfoProvider>();
  if (!stdio_info) return Fail(stdio_info.error());
  p.stdio_info = *stdio_info;
  return newHealthService(std::move(p));
}

}  // namespace

// The mux has to be provided under the name newHealthServiceProvider looks up; under another name
// that lookup would not find it.
di::Option Module() {
  return di::Module("health", {di::ProvideNamed(kAdminMuxName, [] { return newAdminMux(); }),
                               di::Provide(newHealthServiceProvider)});
}

}  // namespace grellix::health
