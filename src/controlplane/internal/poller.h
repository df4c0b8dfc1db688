// The poller: long-polls the tunnel service for as many commands as the queue has room for,
// queues them with back-pressure and backs off while polls fail. While the queue is full it
// asks for one command at a time until the queue holds twice its capacity, so that a
// caller's cancellation still reaches its call (issue 72).
//
//   auto poller = internal::NewPoller(queue, fetcher, &logger, &meter, 30s, 0ns, 0ns);
//   std::jthread t([&] { (*poller)->Run(ctx); });   // returns when ctx ends
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "controlplane/controlplane.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"

namespace grellix::controlplane::internal {

class Poller {
 public:
  virtual ~Poller() = default;
  virtual void Run(const base::Context& ctx) = 0;
};

// What the poller needs of the command queue.
class queue {
 public:
  virtual ~queue() = default;
  virtual int64_t Capacity() const = 0;
  virtual int64_t Length() const = 0;
  // True when the command was queued, false when it was not (ctx ended).
  virtual bool Enqueue(const base::Context& ctx, PolledCommandPtr command) = 0;
  // Without waiting, past the capacity up to twice it (issue 72); false when there is no such
  // room (a queue that has none).
  virtual bool EnqueueBeyond(PolledCommandPtr command) {
    (void)command;
    return false;
  }
  // Calls wake once when a command next leaves the queue, so that a wait for a free slot ends
  // as soon as one frees; dropping the handle withdraws it. A queue that cannot tell returns
  // null, and the wait then lasts its full step.
  virtual std::shared_ptr<const void> WatchForSlot(std::function<void()> wake) {
    (void)wake;
    return nullptr;
  }
};

// Seams for tests: the clock the waits and the success time use, and the backoff's random
// source (uniform in [0, 1)).
struct PollerOptions {
  base::TimeSource* clock = nullptr;
  std::function<double()> random;
};

// A null logger means the process's default logger; non-positive durations take 30 s (poll
// timeout), 200 ms and 10 s (backoff bounds).
base::Result<std::shared_ptr<Poller>> NewPoller(
    std::shared_ptr<queue> q, std::shared_ptr<Fetcher> fetcher, const structlog::Logger* logger,
    const telemetry::Meter* meter, std::chrono::nanoseconds poll_timeout,
    std::chrono::nanoseconds backoff_min, std::chrono::nanoseconds backoff_max,
    PollerOptions options = {});

}  // namespace grellix::controlplane::internal
