// The container module "controlplane": the tunnel-service client (as Fetcher, Responder and
// TunnelServiceClient), the poller over the dispatcher's PolledCommandQueue, the one-shot
// tunnel metadata fetch kept in MetadataState, and the hooks that run both.
//
//   di::App::New({..., dispatcher::Module(), controlplane::Module(), ...});
//
// Inputs: config::ControlPlaneConfig, tlsconfig::Bundle (optional), log::LoggingOptions
// (optional), structlog::Logger, telemetry::MeterProvider, PolledCommandQueue.
#pragma once
#include <memory>

#include "base/context.h"
#include "controlplane/internal/poller.h"
#include "controlplane/polled_command_queue.h"
#include "di/container.h"
#include "structlog/logger.h"

namespace grellix::controlplane {

di::Option Module();

namespace internal {

// The command queue as the poller sees it; Enqueue waits while the queue is full.
class queueAdapter : public queue {
 public:
  queueAdapter(std::shared_ptr<PolledCommandQueue> q, structlog::Logger logger)
      : queue_(std::move(q)), logger_(std::move(logger)) {}
  int64_t Capacity() const override { return static_cast<int64_t>(queue_->Capacity()); }
  int64_t Length() const override { return static_cast<int64_t>(queue_->Length()); }
  bool Enqueue(const base::Context& ctx, PolledCommandPtr command) override {
    return queue_->Push(ctx, std::move(command));
  }
  bool EnqueueBeyond(PolledCommandPtr command) override {
    return queue_->TryPushBeyond(std::move(command));
  }
  std::shared_ptr<const void> WatchForSlot(std::function<void()> wake) override {
    return queue_->WatchForRoom(std::move(wake));
  }

 private:
  std::shared_ptr<PolledCommandQueue> queue_;
  structlog::Logger logger_;
};

}  // namespace internal

}  // namespace grellix::controlplane
