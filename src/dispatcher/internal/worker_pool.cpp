#include "dispatcher/internal/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace grellix::dispatcher::internal {
namespace {

class fixedWorkerPool : public workerPool {
 public:
  explicit fixedWorkerPool(int size) : size_(size) {
    workers_.reserve(static_cast<size_t>(size));
    alive_ = size;
    for (int i = 0; i < size; ++i) workers_.emplace_back([this] { work(); });
  }

  ~fixedWorkerPool() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_cv_.notify_all();
    space_cv_.notify_all();
    workers_.clear();  // joins
  }

  int Cap() const override { return size_; }

  int Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }

  base::Status Submit(Task task) override {
    std::unique_lock lock(mu_);
    // A task is handed over only when a worker is free to take it at once, so submitters
    // wait here rather than piling tasks up.
    space_cv_.wait(
        lock, [&] { return closed_ || size_ - running_ - static_cast<int>(tasks_.size()) > 0; });
    if (closed_) return base::Fail("dispatcher worker pool: pool is closed");
    tasks_.push_back(std::move(task));
    lock.unlock();
    work_cv_.notify_one();
    return base::Ok();
  }

  base::Status ReleaseTimeout(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail("dispatcher worker pool: pool already closed");
    closed_ = true;
    work_cv_.notify_all();
    space_cv_.notify_all();
    if (!done_cv_.wait_for(lock, timeout, [&] { return alive_ == 0; })) {
      return base::Fail("dispatcher worker pool: release timed out with " +
                        std::to_string(running_) + " workers still running");
    }
    return base::Ok();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
      // Tasks handed over before the close still run.
      if (tasks_.empty()) break;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the worker counts as free
      lock.lock();
      --running_;
      space_cv_.notify_one();
    }
    --alive_;
    done_cv_.notify_all();
  }

  const int size_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable space_cv_;
  std::condition_variable done_cv_;
  std::deque<Task> tasks_;
  int running_ = 0;
  int alive_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

}  // namespace

base::Result<std::shared_ptr<workerPool>> NewFixedWorkerPool(int size) {
  if (size < 1) return base::Fail("dispatcher worker pool: size must be positive");
  return std::shared_ptr<workerPool>(std::make_shared<fixedWorkerPool>(size));
}

}  // namespace grellix::dispatcher::internal
