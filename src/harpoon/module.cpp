/*
 * Builds the Harpoon service inside the container and exposes its MCP server in process and, if
 * configured, over HTTP. newHarpoonService fills the registry, then makes the server around it and
 * the transport around the server; its start hook only logs. registerAdditionalTransport mounts
 * the same server on the guarded mux and ends its streams on stop. In-process connections share
 * the server but have their own lock, answer queue and closed flag, so a Write puts in what a Read
 * takes out.
 */
#include "harpoon/module.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/context.h"
#include "harpoon/server.h"
#include "health/health.h"
#include "hostbus/hostbus.h"
#include "httpguard/guard.h"
#include "log/logger.h"
#include "mcp/server.h"
#include "mcp/streamable_server.h"
#include "mcp/transport.h"
#include "net/router.h"
#include "proxy/proxy.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"
#include "transport/transport.h"

namespace grellix::harpoon {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Declared in autoreg.cpp.
Status startHostRegistration(di::Resolver& r);

namespace {

// One caller's end of the in-process transport. Write does the server's work itself and queues the
// answer; Read takes answers in queue order. Close discards unread answers, and since Write queues
// nothing once closed_ is set, a closed connection has an empty queue.
class inProcessConnection : public mcp::Connection {
 public:
  explicit inProcessConnection(std::shared_ptr<mcp::Server> server) : server_(std::move(server)) {}

  base::Status Write(const Context& ctx, const mcp::Message& msg) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(mcp::ErrConnectionClosed());
    }
    // Handle runs without mu_, so a slow tool blocks neither Read nor Close on this connection. A
    // null context is replaced by the background one.
    auto reply = server_->Handle(ctx ? ctx : Context::Background(), msg);
    if (!reply) return base::Ok();
    {
      std::lock_guard lock(mu_);
      // Close may have come while Handle was running; the answer is then dropped and the writer
      // gets the closed error.
      if (closed_) return Fail(mcp::ErrConnectionClosed());
      answers_.push_back(std::move(*reply));
    }
    cv_.notify_all();
    return base::Ok();
  }

  base::Result<mcp::Message> Read(const Context& ctx) override {
    base::Registration reg;
    if (ctx) {
      // Taking mu_ before the notify closes a gap: without it the context could end after the
      // reader tested its condition but before it slept, and the wakeup would be lost. reg is set
      // up before lock is taken and, being declared first, is destroyed after it, so the callback
      // does not meet a mu_ held by its own setup or teardown.
      reg = ctx.OnDone([this] {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !answers_.empty() || (ctx && ctx.Done()); });
    // A queued answer wins over an ended context, so an answer that is already there is still
    // delivered.
    if (!answers_.empty()) {
      mcp::Message out = std::move(answers_.front());
      answers_.pop_front();
      return out;
    }
    if (closed_) return Fail(mcp::ErrConnectionClosed());
    return Fail(ctx.Err());
  }

  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      answers_.clear();
    }
    cv_.notify_all();
    return base::Ok();
  }

  std::string SessionID() const override { return ""; }

 private:
  const std::shared_ptr<mcp::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<mcp::Message> answers_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

class inProcessTransport : public mcp::Transport {
 public:
  explicit inProcessTransport(std::shared_ptr<mcp::Server> server) : server_(std::move(server)) {}
  base::Result<std::shared_ptr<mcp::Connection>> Connect(const Context& /*ctx*/) override {
    return std::shared_ptr<mcp::Connection>(std::make_shared<inProcessConnection>(server_));
  }

 private:
  const std::shared_ptr<mcp::Server> server_;
};

using Outputs = std::tuple<std::shared_ptr<Server>, std::shared_ptr<Registry>,
                           std::shared_ptr<CallBuffer>, std::shared_ptr<mcp::Transport>>;

// Resolves its inputs before building anything. A failed lookup is passed on as an error, while an
// input that is simply absent comes back null; only the config and the logger are then refused,
// and the rest may be null.
Result<Outputs> newHarpoonService(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  auto provider = r.Optional<telemetry::MeterProvider>();
  if (!provider) return Fail(provider.error());
  auto cfg = r.Optional<config::HarpoonConfig>();
  if (!cfg) return Fail(cfg.error());
  auto health_cfg = r.Optional<config::HealthConfig>();
  if (!health_cfg) return Fail(health_cfg.error());
  auto health_svc = r.Optional<health::Service>();
  if (!health_svc) return Fail(health_svc.error());
  auto bundle = r.Optional<tlsconfig::Bundle>();
  if (!bundle) return Fail(bundle.error());
  auto registrars = r.Group<TargetRegistrar>(kTargetRegistrarsGroup);
  if (!registrars) return Fail(registrars.error());

  if (!*cfg) return Fail(Error::New("harpoon: config is required"));
  if (!*logger) return Fail(Error::New("harpoon: logger is required"));
  const config::HarpoonConfig& hc = **cfg;

  std::vector<Target> targets;
  for (const auto& t : hc.targets) {
    Target target;
    target.Label = t.label;
    target.Description = t.description;
    target.Category = "config";
    target.Source = "config";
    target.BaseURL = t.base_url;
    targets.push_back(std::move(target));
  }
  auto registry = NewRegistryWithLimit(logger->get(), hc.allow_plaintext_http, targets,
                                       static_cast<long long>(kDefaultRegistryLimit));
  if (!registry) return Fail(registry.error());
  // Configured targets are in the registry before the registrars run, so a registrar that reuses a
  // configured label meets the duplicate error and assembly fails.
  for (const auto& reg : *registrars) {
    if (reg && reg->fn) {
      if (auto st = reg->fn(**registry); !st) return Fail(st.error());
    }
  }
  auto calls = std::make_shared<CallBuffer>(kCallHistoryCapacity);

  std::vector<ServerOption> options;
  if (*provider) options.push_back(WithMeter((*provider)->GetMeter("harpoon")));
  auto rt = transport::CloneDefaultWithBundle(bundle->get());
  if (!rt) return Fail(rt.error());
  std::optional<boost::urls::url_view> proxy;
  if (hc.http_proxy) proxy = boost::urls::url_view(*hc.http_proxy);
  auto proxied = transport::ApplyProxy(*rt, proxy);
  if (!proxied) return Fail(proxied.error());
  options.push_back(WithHTTPTransport(*proxied));
  std::shared_ptr<health::Service> svc = *health_svc;
  if (svc) {
    // Harpoon never calls the agent's own health/admin listener.
    auto bound = [svc] {
      auto addr = svc->Addr(std::chrono::nanoseconds(0));
      return addr ? *addr : std::string();
    };
    options.push_back(WithSelfAddressCheck(ListenerSelfCheck(bound)));
    options.push_back(WithSelfPeerCheck(ListenerPeerCheck(bound)));
  }
  auto server = NewServer(&hc, *registry, calls, logger->get(), options);
  if (!server) return Fail(server.error());

  auto channel = NewInProcessTransport((*server)->MCPServer());

  structlog::Logger comp = log::WithComponent(**logger, "harpoon");
  std::shared_ptr<Registry> reg = *registry;
  std::shared_ptr<const config::HarpoonConfig> cfg_ptr = *cfg;
  std::shared_ptr<const config::HealthConfig> hcfg = *health_cfg;
  // The start hook runs after this function has returned, so it captures shared pointers and its
  // own logger copy by value.
  lifecycle->Append(
      {.name = "harpoon server",
       .on_start = [comp, reg, cfg_ptr, hcfg, svc](const Context&) -> Status {
         const bool http =
             cfg_ptr->AdditionalTransportEnabled(config::kHarpoonTransportHTTPStreamable);
         std::vector<std::string> transports = {"in_memory"};
         if (http) transports.push_back("http_streamable");
         nlohmann::json summary = nlohmann::json::array();
         for (const auto& m : reg->SummarizeTargets()) summary.push_back(m);
         // With HTTP on, building the endpoint may hold up the start by as much as two seconds
         // while the health service finds its address.
         comp.Info(Context(), "harpoon enabled",
                   {structlog::Int("target_count", static_cast<int64_t>(reg->Count())),
                    structlog::Bool("allow_plaintext_http", cfg_ptr->allow_plaintext_http),
                    structlog::Strings("transports", transports),
                    structlog::String("http_endpoint",
                                      http ? buildHarpoonHTTPEndpoint(hcfg.get(), svc.get(),
                                                                      std::chrono::seconds(2))
                                           : std::string()),
                    structlog::Any("targets", summary)});
         std::optional<boost::urls::url_view> proxy_view;
         if (cfg_ptr->http_proxy) proxy_view = boost::urls::url_view(*cfg_ptr->http_proxy);
         for (const auto& t : reg->Targets()) {
           std::optional<boost::urls::url_view> dest;
           if (t.BaseURL) dest = boost::urls::url_view(*t.BaseURL);
           auto route =
               proxy::ResolveRoute(proxy::RouteKind::kHarpoonTarget, t.Label, dest, proxy_view,
                                   cfg_ptr->http_proxy_source.String(), proxy::ProcessEnv());
           std::vector<structlog::Attr> attrs = {
               structlog::String("route_kind", "harpoon_target"),
               structlog::String("route_name", t.Label),
               structlog::String("target_host",
                                 t.BaseURL ? std::string(t.BaseURL->encoded_host()) : "")};
           for (auto& a : proxy::LogFields(route)) attrs.push_back(std::move(a));
           comp.Info(Context(), "harpoon route resolved", std::move(attrs));
         }
         return base::Ok();
       }});
  return Outputs{*server, *registry, calls, channel};
}

Result<std::shared_ptr<httpguard::GuardedMux>> newHarpoonGuardedMux(di::Resolver& r) {
  auto mux = r.Optional<net::ServeMux>(health::kAdminMuxName);
  if (!mux) return Fail(mux.error());
  auto ui = r.Optional<config::AdminUIConfig>();
  if (!ui) return Fail(ui.error());
  // The admin UI's remote-access setting does not apply to Harpoon.
  return std::make_shared<httpguard::GuardedMux>(
      httpguard::GuardedMux{.mux = *mux, .allow_remote = false, .message = kLoopbackMessage});
}

// Leaves the mux alone when the config is absent, the HTTP transport is not enabled or there is no
// Server. Only past those tests are a lifecycle and a logger required, so an in-memory setup does
// without them here.
Status registerAdditionalTransport(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  auto guarded = r.Get<httpguard::GuardedMux>(kGuardedMuxName);
  if (!guarded) return Fail(guarded.error());
  auto cfg = r.Optional<config::HarpoonConfig>();
  if (!cfg) return Fail(cfg.error());
  if (!*cfg || !(*cfg)->AdditionalTransportEnabled(config::kHarpoonTransportHTTPStreamable)) {
    return base::Ok();
  }
  auto server = r.Optional<Server>();
  if (!server) return Fail(server.error());
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  if (!*server) return base::Ok();
  if (!lifecycle) {
    return Fail(Error::New("harpoon: lifecycle is required for http-streamable transport"));
  }
  if (!*logger)
    return Fail(Error::New("harpoon: logger is required for http-streamable transport"));
  // One context spans the HTTP requests of this transport. The stop hook cancels it, which lets
  // WithShutdownContext end event streams that could otherwise stay open.
  auto [shutdown, cancel] = Context::WithCancel(Context::Background());
  lifecycle->Append({.name = "harpoon streamable transport",
                     .on_start = nullptr,
                     .on_stop = [cancel](const Context&) -> Status {
                       cancel();
                       return base::Ok();
                     }});
  // Loopback is demanded twice: by this handler and by the guarded mux, built with allow_remote
  // false.
  auto handler = mcp::NewStreamableHTTPHandler((*server)->MCPServer(), {.loopback_only = true});
  // Its GET opens an event stream: the listener caps them (503 past the cap).
  (*guarded)->HandleStream(kHTTPPath, httpguard::WithShutdownContext(handler, shutdown));
  log::WithComponent(**logger, "harpoon")
      .Info(Context(), "harpoon streamable transport enabled",
            {structlog::String("path", kHTTPPath)});
  return base::Ok();
}

}  // namespace

// The live address comes first since it holds the port really bound, even when the configured one
// is 0. The fallback works only on the configured text and gives "" rather than guess a port.
std::string buildHarpoonHTTPEndpoint(const config::HealthConfig* health_cfg,
                                     const health::Service* service,
                                     std::chrono::nanoseconds wait) {
  if (service != nullptr) {
    auto addr = service->Addr(wait);
    if (addr && !addr->empty()) return "http://" + *addr + kHTTPPath;
  }
  if (health_cfg == nullptr || health_cfg->listen_addr.empty()) return "";
  const std::string& listen = health_cfg->listen_addr;
  std::string host, port;
  if (!listen.empty() && listen.front() == '[') {
    // For "[::1]:9" the "]:" is at index 4, so host is "::1" and port is "9". The brackets come
    // back below because the host has a colon.
    auto end = listen.find("]:");
    if (end == std::string::npos) return "";
    host = listen.substr(1, end - 1);
    port = listen.substr(end + 2);
  } else {
    auto colon = listen.rfind(':');
    // More than one colon without brackets, as in "::1:80", leaves the border between host and
    // port unclear.
    if (colon == std::string::npos || listen.find(':') != colon) return "";
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (port.empty() || port == "0") return "";
  // An empty host means all interfaces to a listener, which is no address for a client to dial, so
  // loopback stands in.
  if (host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port + kHTTPPath;
}

std::shared_ptr<mcp::Transport> NewInProcessTransport(std::shared_ptr<mcp::Server> server) {
  return std::make_shared<inProcessTransport>(std::move(server));
}

di::Option Module() {
  // ProvideRecord pairs its keys with the Outputs tuple by position, so the order Server,
  // Registry, CallBuffer, Transport must match; only the transport is named.
  std::vector<di::Option> opts = {
      di::ProvideRecord(newHarpoonService, {di::Unnamed(), di::Unnamed(), di::Unnamed(),
                                            di::Named(kInMemoryTransportName)}),
      di::ProvideNamed(kGuardedMuxName, newHarpoonGuardedMux),
  };
  for (auto& o : hostbus::Providers()) opts.push_back(std::move(o));
  opts.push_back(di::Invoke(registerAdditionalTransport, "registerAdditionalTransport"));
  opts.push_back(di::Invoke(startHostRegistration, "startHostRegistration"));
  return di::Module("harpoon", std::move(opts));
}

}  // namespace grellix::harpoon
