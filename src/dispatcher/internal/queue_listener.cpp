/*
 * Builds the listener that drains the polled-command queue into a worker pool, and runs its loop.
 * Construction checks every dependency, creates the pool, registers gauges that read it, then
 * makes the listener. Each Start adds a thread that pops a command, tags a context with its IDs
 * and submits it; if submission fails, that same thread processes the command. Ending the context
 * stops the loop, which releases the pool before Wait can return. The owner must end the context
 * before destroying the listener, since the destructor joins those threads.
 */
#include "dispatcher/internal/queue_listener.h"

#include "log/logger.h"
#include "tunnelctx/tunnelctx.h"

namespace grellix::dispatcher::internal {

using base::Context;

base::Result<std::unique_ptr<queueListenerMetrics>> newQueueListenerMetrics(
    const telemetry::Meter* meter, std::shared_ptr<workerPool> pool) {
  if (meter == nullptr) return base::Fail("dispatcher queue listener: nil meter");
  if (!pool) return base::Fail("dispatcher queue listener: nil worker pool");
  telemetry::Meter m = *meter;
  auto capacity = m.Int64ObservableGauge("dispatcher_worker_pool_capacity", "{count}",
                                         "Capacity of the dispatcher worker pool.");
  if (!capacity) return base::Fail(capacity.error());
  auto occupancy =
      m.Int64ObservableGauge("dispatcher_worker_pool_occupancy", "{count}",
                             "Current occupancy (running workers) of the dispatcher worker pool.");
  if (!occupancy) return base::Fail(occupancy.error());
  auto out = std::make_unique<queueListenerMetrics>();
  out->workerPoolCapacity = *capacity;
  out->workerPoolOccupancy = *occupancy;
  // The callback holds the pool weakly: the listener owns it.
  std::weak_ptr<workerPool> weak = pool;
  auto reg = m.RegisterCallback(
      [weak, cap = *capacity, occ = *occupancy](telemetry::Observer& o) {
        // The locked pointer keeps the pool alive for both readings; once the pool is gone,
        // nothing is reported.
        auto p = weak.lock();
        if (!p) return;
        o.Observe(*cap, p->Cap());
        o.Observe(*occ, p->Running());
      },
      {**capacity, **occupancy});
  if (!reg) return base::Fail(reg.error());
  out->registration = std::move(*reg);
  return out;
}

// Supplies the fixed-size pool as the factory and adds context to its error; the checks all happen
// in newQueueListener.
base::Result<std::shared_ptr<QueueListener>> NewQueueListener(
    std::shared_ptr<const structlog::Logger> logger, std::shared_ptr<Processor> processor,
    std::shared_ptr<controlplane::PolledCommandQueue> queue,
    std::shared_ptr<const config::MCPConfig> mcp,
    std::shared_ptr<telemetry::MeterProvider> meter_provider) {
  return newQueueListener(std::move(logger), std::move(processor), std::move(queue), std::move(mcp),
                          std::move(meter_provider),
                          [](int workers) -> base::Result<std::shared_ptr<workerPool>> {
                            auto pool = NewFixedWorkerPool(workers);
                            if (!pool) {
                              return base::Fail(base::Error::Wrap(
                                  pool.error(), "dispatcher queue listener: create worker pool"));
                            }
                            return pool;
                          });
}

base::Result<std::shared_ptr<QueueListener>> newQueueListener(
    std::shared_ptr<const structlog::Logger> logger, std::shared_ptr<Processor> processor,
    std::shared_ptr<controlplane::PolledCommandQueue> queue,
    std::shared_ptr<const config::MCPConfig> mcp,
    std::shared_ptr<telemetry::MeterProvider> meter_provider, PoolFactory factory) {
  const auto fail = [](std::string text) {
    return base::Fail("dispatcher queue listener: " + text);
  };
  // The pointer is tested before the logger it points to. All these checks precede the factory
  // call, so a rejected argument never leaves a pool behind.
  if (!logger || !*logger) return fail("nil logger");
  if (!processor) return fail("nil processor");
  if (!queue) return fail("nil queue");
  if (!mcp) return fail("nil MCP config");
  if (mcp->max_concurrent_requests <= 0) return fail("non-positive max concurrent requests");
  if (!meter_provider) return fail("nil meter provider");
  if (!factory) return fail("nil pool factory");

  // Far beyond any real pool; keeps the conversion to the pool's int safe.
  int workers = mcp->max_concurrent_requests > 100000
                    ? 100000
                    : static_cast<int>(mcp->max_concurrent_requests);
  // The count is between 1 and 100000 here: a setting of 8 gives 8 workers, 250000 gives 100000.
  auto pool = factory(workers);
  if (!pool) return base::Fail(pool.error());

  structlog::Logger component = log::WithComponent(*logger, "dispatcher");
  telemetry::Meter meter = meter_provider->GetMeter("dispatcher");
  // The pool is copied here because it is moved into the listener below. A factory that succeeds
  // with a null pool is rejected inside this call.
  auto metrics = newQueueListenerMetrics(&meter, *pool);
  if (!metrics) return base::Fail(base::Error::Wrap(metrics.error(), "dispatcher queue listener"));

  return std::make_shared<QueueListener>(std::move(component), std::move(processor),
                                         std::move(queue), std::move(*pool), std::move(*metrics));
}

QueueListener::~QueueListener() {
  // The hook holds a raw processor pointer, and the shared queue may outlive this listener, so it
  // is removed first.
  if (queue_) queue_->SetOnPush(nullptr);
  tasks_.clear();  // joins; the owner cancels the context first
  metrics_.reset();
}

void QueueListener::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Counted before the thread exists, so a Wait right after Start cannot see zero and return
  // early.
  ++running_;
  tasks_.emplace_back([this, ctx] {
    run(ctx);
    {
      std::lock_guard done(mu_);
      --running_;
    }
    // Notifying without the lock relies on the destructor joining this thread before cv_ is
    // destroyed.
    cv_.notify_all();
  });
}

void QueueListener::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void QueueListener::run(const Context& ctx) {
  // Runs on every way out of the loop, before running_ drops, so Wait also covers the release, up
  // to release_timeout_. A failed release is only logged.
  struct releaseOnExit {
    QueueListener* self;
    ~releaseOnExit() {
      if (auto st = self->pool_->ReleaseTimeout(self->release_timeout_); !st) {
        self->logger_.Warn(Context(), "failed to release dispatcher worker pool",
                           {structlog::Err(st.error())});
      }
    }
  } release{this};

  // Commands still queued when the context ends stay there, unanswered.
  while (!ctx.Done()) {
    auto next = queue_->Pop(ctx);
    // A failed Pop ends the loop; it is not retried.
    if (!next || ctx.Done()) break;
    controlplane::PolledCommandPtr command = std::move(*next);
    if (!command) continue;

    Context cmd_ctx = tunnelctx::ContextWithRequestID(ctx, command->RequestID().String());
    // The session ID is optional; without one the context carries only the request ID.
    if (auto session = command->SessionID()) {
      cmd_ctx = tunnelctx::ContextWithSessionID(cmd_ctx, *session);
    }
    log::ContextLogger logger(cmd_ctx, logger_);

    // Everything is captured by value: the loop moves on to the next command while the worker
    // runs, and the processor copy keeps it alive if a task outlasts the listener.
    auto submitted = pool_->Submit([processor = processor_, cmd_ctx, command, logger] {
      if (auto st = processor->Process(cmd_ctx, command); !st) {
        logger.Warn(cmd_ctx, "failed to process polled command", {structlog::Err(st.error())});
      }
    });
    if (!submitted) {
      logger.Error(cmd_ctx, "failed to submit polled command to worker pool",
                   {structlog::Err(submitted.error())});
      // The task got copies, so command and cmd_ctx are still valid. Running inline holds up this
      // thread's next Pop until Process returns.
      if (auto st = processor_->Process(cmd_ctx, command); !st) {
        logger.Warn(cmd_ctx,
                    "failed to process polled command (inline fallback after submit failure)",
                    {structlog::Err(st.error())});
      }
    }
  }
}

}  // namespace grellix::dispatcher::internal
