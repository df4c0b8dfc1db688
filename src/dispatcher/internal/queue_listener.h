// The queue listener: the command queue's only consumer. It takes each polled command and
// hands it to a fixed-size worker pool, on which the processor handles it. Submission blocks
// while every worker is busy, so the queue fills and the poller stops asking for more. Each
// command is shown to the processor (Processor::Polled) as it enters the queue, so a
// cancellation never waits behind the commands before it.
//
//   auto listener = NewQueueListener(logger, processor, queue, mcp_cfg, meters);
//   (*listener)->Start(ctx);   // returns at once
//   cancel(); (*listener)->Wait();
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "controlplane/polled_command_queue.h"
#include "dispatcher/internal/processor.h"
#include "dispatcher/internal/worker_pool.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"

namespace grellix::dispatcher::internal {

struct queueListenerMetrics {
  std::shared_ptr<telemetry::Int64ObservableGauge> workerPoolCapacity;
  std::shared_ptr<telemetry::Int64ObservableGauge> workerPoolOccupancy;
  telemetry::CallbackRegistration registration;
};

base::Result<std::unique_ptr<queueListenerMetrics>> newQueueListenerMetrics(
    const telemetry::Meter* meter, std::shared_ptr<workerPool> pool);

class QueueListener {
 public:
  QueueListener(structlog::Logger logger, std::shared_ptr<Processor> processor,
                std::shared_ptr<controlplane::PolledCommandQueue> queue,
                std::shared_ptr<workerPool> pool, std::unique_ptr<queueListenerMetrics> metrics)
      : logger_(std::move(logger)),
        processor_(std::move(processor)),
        queue_(std::move(queue)),
        pool_(std::move(pool)),
        metrics_(std::move(metrics)) {
    // Every command is looked at as it is polled, before it waits in the queue or for a
    // worker: a cancellation reaches its call wherever that call waits.
    if (queue_ && processor_) {
      queue_->SetOnPush([p = processor_.get()](const controlplane::PolledCommand& command) {
        p->Polled(command);
      });
    }
  }
  ~QueueListener();
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;

  // Starts a listener task that runs until ctx ends; returns at once.
  void Start(const base::Context& ctx);
  // Returns when every listener task has ended.
  void Wait();

  // How long the end of the loop waits for busy workers (10 s).
  void SetReleaseTimeoutForTest(std::chrono::nanoseconds d) { release_timeout_ = d; }

 private:
  void run(const base::Context& ctx);

  const structlog::Logger logger_;
  const std::shared_ptr<Processor> processor_;
  const std::shared_ptr<controlplane::PolledCommandQueue> queue_;
  const std::shared_ptr<workerPool> pool_;
  // Before the pool goes: the gauge callback reads it.
  std::unique_ptr<queueListenerMetrics> metrics_;
  std::chrono::nanoseconds release_timeout_ = std::chrono::seconds(10);

  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // the wait group of the listener tasks
  std::vector<std::jthread> tasks_;
};

base::Result<std::shared_ptr<QueueListener>> NewQueueListener(
    std::shared_ptr<const structlog::Logger> logger, std::shared_ptr<Processor> processor,
    std::shared_ptr<controlplane::PolledCommandQueue> queue,
    std::shared_ptr<const config::MCPConfig> mcp,
    std::shared_ptr<telemetry::MeterProvider> meter_provider);

// The constructor proper; the factory lets tests put in another pool.
base::Result<std::shared_ptr<QueueListener>> newQueueListener(
    std::shared_ptr<const structlog::Logger> logger, std::shared_ptr<Processor> processor,
    std::shared_ptr<controlplane::PolledCommandQueue> queue,
    std::shared_ptr<const config::MCPConfig> mcp,
    std::shared_ptr<telemetry::MeterProvider> meter_provider, PoolFactory factory);

}  // namespace grellix::dispatcher::internal
