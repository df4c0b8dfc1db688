// A fixed-size worker pool with blocking submission and a timed release.
//
//   auto pool = NewFixedWorkerPool(10);
//   (*pool)->Submit([&] { handle(cmd); });   // waits while all ten workers are busy
//   (*pool)->ReleaseTimeout(std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace grellix::dispatcher::internal {

using Task = std::function<void()>;

// The queue listener's view of its pool.
class workerPool {
 public:
  virtual ~workerPool() = default;
  // The number of workers.
  virtual int Cap() const = 0;
  // Closes the pool and waits up to timeout for its workers to finish what they run; an
  // error when they did not finish in time or the pool was already closed.
  virtual base::Status ReleaseTimeout(std::chrono::nanoseconds timeout) = 0;
  // The number of workers running a task now.
  virtual int Running() const = 0;
  // Runs task on a free worker, waiting while all are busy; an error only when the pool
  // takes no more tasks (after a release).
  virtual base::Status Submit(Task task) = 0;
};

using PoolFactory = std::function<base::Result<std::shared_ptr<workerPool>>(int workers)>;

// The standard pool: size workers started at once and reused for every task. A size below
// 1 is an error. The destructor joins the workers.
base::Result<std::shared_ptr<workerPool>> NewFixedWorkerPool(int size);

}  // namespace grellix::dispatcher::internal
