/*
 * Hooks OAuth discovery into application start-up and runs it on one background thread. The thread
 * makes the discovery pass, builds a URL bundle from the document found, stores the outcome in the
 * shared DiscoveryState and then publishes the bundle on the host bus. A disabled or failed
 * discovery also sets the state, so that waiters are released. Such failures go to the log and the
 * state, not to the start hook, which returns Ok.
 */
#include "oauth/module.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "di/container.h"
#include "di/lifecycle.h"
#include "hostbus/hostbus.h"
#include "net/client.h"
#include "structlog/logger.h"
#include "structlog/value.h"

namespace grellix::oauth {

using base::Context;
using base::Error;
using base::Fail;

namespace {

// Start-up discovery runs on its own thread under its own budget, not the hook's context,
// and is not stopped at stop; it is ended and joined only when the application is torn down.
class startupDiscovery {
 public:
  startupDiscovery(structlog::Logger logger, std::shared_ptr<const config::MCPConfig> cfg,
                   std::shared_ptr<const net::Client> client, std::shared_ptr<DiscoveryState> state,
                   std::shared_ptr<hostbus::HostRegistrationBus> bus, DiscoveryTimings timings)
      : logger_(std::move(logger)),
        cfg_(std::move(cfg)),
        client_(std::move(client)),
        state_(std::move(state)),
        bus_(std::move(bus)),
        timings_(std::move(timings)) {
    // The run budget and the publish timeout both derive from teardown_, so a single cancel_()
    // ends whichever is active.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    teardown_ = ctx;
    cancel_ = std::move(cancel);
  }
  ~startupDiscovery() {
    // Cancel comes before join; the other way round, teardown would wait for the running step to
    // use up its own time limit.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  startupDiscovery(const startupDiscovery&) = delete;
  startupDiscovery& operator=(const startupDiscovery&) = delete;

  base::Status Start() {
    // An empty transport kind counts as streamable HTTP, so discovery is on unless another
    // transport is named.
    std::string kind = cfg_->transport_kind.empty()
                           ? std::string(config::kMCPTransportHTTPStreamable)
                           : cfg_->transport_kind;
    std::optional<Error> disabled;
    if (kind != config::kMCPTransportHTTPStreamable) {
      disabled = Error::Errorf("oauth discovery disabled for transport {}", base::Quote(kind));
    } else if (!cfg_->server_url) {
      disabled = Error::New("oauth discovery server URL is not configured");
    }
    if (disabled) {
      // The state is set although nothing ran, as a waiter would otherwise sit out its whole
      // timeout.
      state_->Set(std::nullopt, *disabled, nullptr, {});
      logger_.Debug(Context(), disabled->what());
      return base::Ok();
    }
    // thread_ stays joinable after run() has returned, until the destructor joins it, so a second
    // Start does not launch another discovery.
    if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
    return base::Ok();
  }

 private:
  void run() {
    const auto started = std::chrono::system_clock::now();
    auto [ctx, cancel] = Context::WithTimeout(
        teardown_, std::chrono::duration_cast<base::Clock::duration>(timings_.startup_budget));
    auto fail = [&](std::optional<DiscoveryResult> result, const Error& err,
                    const WWWAuthenticateProbeStatus* probe, const std::vector<std::string>& urls,
                    std::string_view msg) {
      logger_.Warn(Context(), msg, {structlog::String("error", err.what())});
      state_->Set(std::move(result), err, probe, urls);
    };

    DiscoveryPass pass =
        RunDiscoveryPass(ctx, client_.get(), cfg_->server_url, &logger_, started, timings_);
    // probe, selected and urls all refer into pass, which has to outlive the last Set call below.
    const WWWAuthenticateProbeStatus* probe = pass.probe ? &*pass.probe : nullptr;
    if (pass.failure) {
      fail(std::move(pass.result), *pass.failure, probe, pass.urls,
           pass.disabled ? "OAuth discovery disabled" : "OAuth discovery failed");
      cancel();
      return;
    }
    const Url* selected = pass.selected_url ? &*pass.selected_url : nullptr;
    auto result = std::move(pass.result);
    const std::vector<std::string>& urls = pass.urls;
    const types::TunnelResponse& response = *pass.response;

    BundleBuild built = buildURLBundleFromPRMDWithAuthServerMetadata(
        ctx, client_.get(), response.Payload(), started, selected, &logger_, timings_);
    // The start-up budget ends here. Publishing takes a timeout of its own from teardown_, so a
    // discovery that used up most of the budget can still publish.
    cancel();
    // The authorization server data has to be attached before Set, because the state keeps what it
    // was first given.
    if (result && built.auth_server) result->auth_server_metadata = std::move(built.auth_server);
    // Waiters are released before the bundle is published. A build or publish error after this
    // point is logged but does not turn the stored outcome into a failure.
    state_->Set(std::move(result), std::nullopt, probe, urls);

    if (built.error) {
      logger_.Error(Context(), "OAuth discovery bundle build failed",
                    {structlog::String("error", built.error->what())});
    } else {
      // The URLs are logged first, because Publish takes the bundle by move.
      logDiscoveredURLs(*built.bundle);
      auto [pub_ctx, pub_cancel] = Context::WithTimeout(
          teardown_, std::chrono::duration_cast<base::Clock::duration>(timings_.publish_timeout));
      auto st = hostbus::Publish(bus_, pub_ctx, std::move(*built.bundle));
      pub_cancel();
      if (!st) {
        logger_.Error(Context(), "OAuth discovery bundle publish failed",
                      {structlog::String("error", st.error().what())});
      }
    }
    // The latency runs from the start of the thread's work to this point, so it includes the
    // bundle build and the publishing.
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now() - started);
    logger_.Info(Context(), "OAuth discovery ProtectedResourceMetaData fetched",
                 {structlog::Int("status_code", response.ResponseCode()),
                  structlog::Int("latency_ms", latency.count())});
  }

  void logDiscoveredURLs(const hostbus::URLBundle& bundle) {
    if (bundle.urls.empty()) return;
    std::vector<structlog::Attr> attrs;
    for (size_t i = 0; i < bundle.urls.size(); ++i) {
      const auto& rec = bundle.urls[i];
      // The index ties url_0, role_0 and desc_0 together. An absent URL or role becomes an empty
      // string, so that each record still has all three.
      const std::string* role = rec.TagValue(hostbus::TagKeyRole);
      attrs.push_back(
          structlog::String(fmt::format("url_{}", i), rec.url ? safeURL(*rec.url) : ""));
      attrs.push_back(structlog::String(fmt::format("role_{}", i), role ? *role : ""));
      attrs.push_back(structlog::String(fmt::format("desc_{}", i), rec.description));
    }
    logger_.Info(Context(), "OAuth discovery URLs published", std::move(attrs));
  }

  structlog::Logger logger_;
  std::shared_ptr<const config::MCPConfig> cfg_;
  std::shared_ptr<const net::Client> client_;
  std::shared_ptr<DiscoveryState> state_;
  std::shared_ptr<hostbus::HostRegistrationBus> bus_;
  DiscoveryTimings timings_;
  Context teardown_;
  base::CancelFn cancel_;
  // Declared last, so that it is destroyed before the members run() uses.
  std::jthread thread_;
};

}  // namespace

// Dependencies are checked in two rounds: resolver errors are passed on first, then null pointers
// are refused with a message naming what is required.
base::Status startOAuthDiscovery(di::Resolver& r, const DiscoveryTimings& timings) {
  auto lifecycle = r.Lifecycle();
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  auto cfg = r.Optional<config::MCPConfig>();
  if (!cfg) return Fail(cfg.error());
  auto client = r.Optional<net::Client>(kMcpClientName);
  if (!client) return Fail(client.error());
  auto state = r.Optional<DiscoveryState>();
  if (!state) return Fail(state.error());
  auto bus = r.Optional<hostbus::HostRegistrationBus>();
  if (!bus) return Fail(bus.error());

  if (!lifecycle) return Fail("oauth discovery: lifecycle is required");
  if (!*cfg) return Fail("oauth discovery: mcp config is required");
  if (!*state) return Fail("oauth discovery: state is required");
  if (!*client) return Fail("oauth discovery: http client is required");
  if (!*logger) return Fail("oauth discovery: logger is required");
  if (!*bus) return Fail("oauth discovery: host registration bus is required");

  // The hook's lambda shares ownership of the task, so the task lives as long as the hook is kept.
  // Dropping the last reference runs the destructor, which cancels and joins the thread.
  auto task =
      std::make_shared<startupDiscovery>((*logger)->With({structlog::String("component", "oauth")}),
                                         *cfg, *client, *state, *bus, timings);
  lifecycle->Append(di::Hook{
      .name = "oauth discovery",
      .on_start = [task](const Context&) { return task->Start(); },
  });
  return base::Ok();
}

// Provide offers the state to other modules, and Invoke is what gets the hook registered. timings
// is captured by value because the lambda runs after this function has returned.
di::Option Module(DiscoveryTimings timings) {
  return di::Module(
      "oauth", {di::Provide([] { return NewDiscoveryState(); }),
                di::Invoke([timings](di::Resolver& r) { return startOAuthDiscovery(r, timings); },
                           "startOAuthDiscovery")});
}

}  // namespace grellix::oauth
