/*
 * Supplies the container with the control-plane client, the metadata state and the poller, and
 * ties two background tasks to its start and stop hooks. Providers build the shared objects; the
 * two invoked functions only append hooks that capture them. A start hook launches a thread and
 * returns without waiting for the network, while the stop hook cancels that thread's context and
 * waits for its finished signal. Both hooks of a task share one taskRunner, which holds the
 * context, the signal and the thread.
 */
#include "controlplane/module.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "config/config.h"
#include "controlplane/internal/client.h"
#include "log/logger.h"
#include "log/options.h"
#include "proxy/proxy.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::controlplane {

namespace {

using base::Fail;
using base::Result;
using base::Status;

// Value of the "component" attribute on this module's log records; the module test compares
// against it.
constexpr std::string_view kComponent = "controlplane";

// A task beside the container's start and stop: its own cancellable context (not derived from
// any hook's) and a finished signal the stop hook waits for.
struct taskState {
  // Guards finished. The condition variable is notified both when the task ends and when a stop
  // context ends.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  // The task thread calls this as its last step. Setting the flag under the lock keeps a waiter
  // from missing it between its check and its sleep.
  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
  // True when the task finished before stop_ctx ended.
  bool WaitFinished(const base::Context& stop_ctx) {
    // Declared before the lock so that it is destroyed after the lock is released: the callback
    // takes mu, and removing the registration while holding mu could wait on a callback that can't
    // proceed.
    base::Registration reg;
    if (stop_ctx) {
      reg = stop_ctx.OnDone([this] {
        // Nothing is written here, yet the lock matters: it keeps this wake-up from falling
        // between the waiter's look at Done and its sleep, where it would be lost.
        std::lock_guard lock(mu);
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    // With a null stop_ctx only finished can end the wait. If the task finishes just as the
    // context ends, the result is still true, because finished is what gets returned.
    cv.wait(lock, [&] { return finished || (stop_ctx && stop_ctx.Done()); });
    return finished;
  }
};

// Owns the task's thread: dropping the runner cancels the task and joins it.
struct taskRunner {
  // Starts from Background, so the end of a start hook's context leaves the task running.
  taskRunner() {
    auto [c, cancel_fn] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancel_fn;
  }
  ~taskRunner() {
    // Cancelling has to come before the join. A jthread would join by itself, but its own stop
    // request doesn't reach a task that watches only ctx, and the join would then wait on work
    // nobody had ended.
    cancel();
    if (thread.joinable()) thread.join();
  }
  base::Context ctx;
  base::CancelFn cancel;
  std::shared_ptr<taskState> state = std::make_shared<taskState>();
  std::jthread thread;
};

// Cancels first, then waits. If stop_ctx ends before the task does, its error is returned and the
// thread is left to the runner's destructor, which joins it.
Status stopTask(taskRunner& runner, const base::Context& stop_ctx) {
  runner.cancel();
  if (runner.state->WaitFinished(stop_ctx)) return base::Ok();
  return Fail(stop_ctx.Err());
}

// The new state holds no outcome; it stays unknown until the metadata task calls Set.
Result<std::shared_ptr<MetadataState>> newMetadataState() {
  return std::make_shared<MetadataState>();
}

using clientResult = std::tuple<std::shared_ptr<Fetcher>, std::shared_ptr<Responder>,
                                std::shared_ptr<internal::TunnelServiceClient>>;

// Optional keeps two cases apart: a failed lookup is an error and ends construction, while an
// absent input arrives as a null pointer.
Result<clientResult> newTunnelServiceClient(di::Resolver& r) {
  auto cfg = r.Optional<config::ControlPlaneConfig>();
  if (!cfg) return Fail(cfg.error());
  auto bundle = r.Optional<tlsconfig::Bundle>();
  if (!bundle) return Fail(bundle.error());
  auto logging = r.Optional<log::LoggingOptions>();
  if (!logging) return Fail(logging.error());
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  auto provider = r.Optional<telemetry::MeterProvider>();
  if (!provider) return Fail(provider.error());

  // Kept in an optional so that one variable serves both cases: its address is passed when a
  // logger exists, and null when it doesn't.
  std::optional<structlog::Logger> component;
  if (*logger) component = log::WithComponent(**logger, kComponent);
  auto client = internal::NewTunnelServiceClient(base::Context::Background(), cfg->get(),
                                                 bundle->get(), component ? &*component : nullptr,
                                                 logging->get(), *provider);
  if (!client) return Fail(client.error());

  const config::ControlPlaneConfig& cp = **cfg;
  std::optional<boost::urls::url_view> proxy_url;
  if (cp.http_proxy) proxy_url = *cp.http_proxy;
  // The client is already built at this point; the route is resolved here for the log record
  // alone.
  proxy::Route route =
      proxy::ResolveRoute(proxy::RouteKind::kControlPlane, "control-plane", cp.base_url, proxy_url,
                          cp.http_proxy_source.String(), proxy::ProcessEnv());
  std::vector<structlog::Attr> attrs = {
      structlog::String("route_kind", std::string(proxy::String(route.kind))),
      structlog::String("route_name", route.name),
      structlog::String("target_host", route.target_host_port)};
  for (auto& a : proxy::LogFields(route)) attrs.push_back(std::move(a));
  if (component) {
    component->Info(base::Context::Background(), "control-plane route resolved", std::move(attrs));
  }
  // The same client fills all three slots, so fetching, responding and the metadata request share
  // one object.
  return clientResult{*client, *client, *client};
}

Result<std::shared_ptr<internal::Poller>> newPoller(di::Resolver& r) {
  auto cfg = r.Optional<config::ControlPlaneConfig>();
  if (!cfg) return Fail(cfg.error());
  auto q = r.Optional<PolledCommandQueue>();
  if (!q) return Fail(q.error());
  // Optional lets a missing queue through as null, and this check turns it into a named error
  // while the container is being built, before any hook runs.
  if (!*q) return Fail("controlplane poller: dispatcher queue is nil");
  auto fetcher = r.Get<Fetcher>();
  if (!fetcher) return Fail(fetcher.error());
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  auto provider = r.Optional<telemetry::MeterProvider>();
  if (!provider) return Fail(provider.error());

  std::optional<structlog::Logger> component;
  if (*logger) component = log::WithComponent(**logger, kComponent);
  auto adapter =
      std::make_shared<internal::queueAdapter>(*q, component ? *component : structlog::Logger());
  std::optional<telemetry::Meter> meter;
  if (*provider) meter = (*provider)->GetMeter("controlplane");
  // A missing config falls back to a default-constructed one, whose timeout and backoff values
  // then reach the poller.
  const config::ControlPlaneConfig cp = *cfg ? **cfg : config::ControlPlaneConfig{};
  return internal::NewPoller(adapter, *fetcher, component ? &*component : nullptr,
                             meter ? &*meter : nullptr, cp.poll_timeout, cp.poll_backoff_min,
                             cp.poll_backoff_max);
}

// Runs while the container is built and sends no request itself. A fetch that fails later doesn't
// fail the start; its error ends up in MetadataState.
Status runMetadataFetch(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  auto logger = r.Get<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  auto client = r.Get<internal::TunnelServiceClient>();
  if (!client) return Fail(client.error());
  auto state = r.Get<MetadataState>();
  if (!state) return Fail(state.error());

  const structlog::Logger log = log::WithComponent(**logger, kComponent);
  auto runner = std::make_shared<taskRunner>();
  lifecycle->Append(
      {.name = "controlplane metadata fetch",
       .on_start = [runner, log, client = *client, state = *state](const base::Context&) -> Status {
         // The thread gets the runner's context and state, not the runner. Were it to hold the
         // runner, the last reference could be dropped on this very thread, which would then try
         // to join itself.
         runner->thread = std::jthread([ctx = runner->ctx, done = runner->state, log, client,
                                        state] {
           auto meta = client->FetchTunnelMetadata(ctx);
           if (meta) {
             state->Set(TunnelMetadata{meta->id, meta->name, meta->description}, std::nullopt);
             log.Info(
                 ctx, "tunnel metadata fetched",
                 {structlog::String("tunnel_id", meta->id), structlog::String("name", meta->name),
                  structlog::String("description", meta->description)});
           } else if (base::Is(meta.error(), base::ErrorKind::kCanceled)) {
             // Stopped before the answer came: the outcome stays unknown.
           } else if (const auto* se = base::As<internal::MetadataStatusError>(meta.error())) {
             // The error's words name where a refused redirect pointed.
             log.Warn(ctx, "tunnel metadata fetch failed",
                      {structlog::Int("status_code", se->StatusCode()),
                       structlog::String("status", se->Status()), structlog::Err(meta.error())});
             // Storing the error makes the outcome known without metadata, so waiters return at
             // once instead of using up their time limit.
             state->Set(std::nullopt, meta.error());
           } else {
             log.Warn(ctx, "tunnel metadata fetch failed", {structlog::Err(meta.error())});
             state->Set(std::nullopt, meta.error());
           }
           // Reached from every branch, the cancelled one included, and after Set, so a stop that
           // returns Ok finds the outcome settled.
           done->Finish();
         });
         return base::Ok();
       },
       .on_stop = [runner](const base::Context& stop_ctx) { return stopTask(*runner, stop_ctx); }});
  return base::Ok();
}

// Same pattern as the metadata task, except that the work goes on until the runner's context is
// cancelled.
Status runPoller(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  auto logger = r.Get<structlog::Logger>();
  if (!logger) return Fail(logger.error());
  auto poller = r.Get<internal::Poller>();
  if (!poller) return Fail(poller.error());

  const structlog::Logger log = log::WithComponent(**logger, kComponent);
  auto runner = std::make_shared<taskRunner>();
  lifecycle->Append(
      {.name = "controlplane poller",
       .on_start = [runner, log, poller = *poller](const base::Context& ctx) -> Status {
         // Logged before the thread exists, so this record comes ahead of the poller's own; the
         // stop message likewise precedes the cancel.
         log.Info(ctx, "starting control-plane poller");
         // This ctx is the runner's and hides the hook's parameter: polling has to outlive the
         // start call.
         runner->thread = std::jthread([ctx = runner->ctx, done = runner->state, poller] {
           poller->Run(ctx);
           done->Finish();
         });
         return base::Ok();
       },
       .on_stop =
           [runner, log](const base::Context& stop_ctx) {
             log.Info(stop_ctx, "stopping control-plane poller");
             return stopTask(*runner, stop_ctx);
           }});
  return base::Ok();
}

}  // namespace

// The invoked functions request the client and the poller, so construction faults show up as the
// app's error before Start.
di::Option Module() {
  return di::Module("controlplane", {
                                        di::Provide(newMetadataState),
                                        di::ProvideRecord(newTunnelServiceClient),
                                        di::Provide(newPoller),
                                        di::Invoke(runMetadataFetch, "runMetadataFetch"),
                                        di::Invoke(runPoller, "runPoller"),
                                    });
}

}  // namespace grellix::controlplane
