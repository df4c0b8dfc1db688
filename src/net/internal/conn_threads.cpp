#include "net/internal/conn_threads.h"

#include <exception>
#include <utility>

namespace grellix::net::internal {

ConnThreads::ConnThreads(std::chrono::milliseconds idle_keep)
    : idle_keep_(idle_keep), maker_([this] { Make(); }) {}

ConnThreads::~ConnThreads() { Stop(); }

void ConnThreads::Post(Task task, NoThread no_thread, bool urgent) {
  {
    std::lock_guard lock(mu_);
    auto& queue = urgent ? urgent_ : normal_;
    queue.push_back(Job{std::move(task), std::move(no_thread)});
    if (QueuedLocked() > idle_) {
      maker_cv_.notify_one();
      return;
    }
  }
  work_cv_.notify_one();
}

void ConnThreads::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  maker_cv_.notify_all();
  if (maker_.joinable()) maker_.join();
}

size_t ConnThreads::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t ConnThreads::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool ConnThreads::TakeLocked(Job& job) {
  auto& queue = !urgent_.empty() ? urgent_ : normal_;
  if (queue.empty()) return false;
  job = std::move(queue.front());
  queue.pop_front();
  return true;
}

void ConnThreads::Make() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto all_ended = [&] {
      return stopping_ && threads_.empty() && ended_.empty() && QueuedLocked() == 0;
    };
    maker_cv_.wait(lock, [&] { return !ended_.empty() || QueuedLocked() > idle_ || all_ended(); });
    if (!ended_.empty()) {
      std::list<std::jthread> ended;
      ended.swap(ended_);
      lock.unlock();
      ended.clear();  // joins
      lock.lock();
    }
    while (QueuedLocked() > idle_) {
      // The new thread counts as idle from here: it takes a job as soon as it runs.
      auto self = threads_.emplace(threads_.end());
      ++idle_;
      std::string error;
      lock.unlock();
      try {
        *self = std::jthread([this, self] { Work(self); });
      } catch (const std::exception& e) {
        error = e.what();
      }
      lock.lock();
      if (error.empty()) continue;
      // No thread now: the newest job goes without one; those before it wait for a thread
      // that ends its task, or for the next one made.
      threads_.erase(self);
      --idle_;
      if (QueuedLocked() <= idle_) continue;
      auto& queue = !normal_.empty() ? normal_ : urgent_;
      Job job = std::move(queue.back());
      queue.pop_back();
      lock.unlock();
      try {
        job.no_thread(error);
      } catch (...) {
        // The poster's callback ends its connection; nothing more can be done for it here.
      }
      lock.lock();
    }
    if (all_ended()) return;
  }
}

void ConnThreads::Work(Worker self) {
  std::unique_lock lock(mu_);
  for (;;) {
    Job job;
    if (TakeLocked(job)) {
      --idle_;
      lock.unlock();
      job.task();
      job = Job{};  // what the task held goes before the thread waits again
      lock.lock();
      ++idle_;
      continue;
    }
    if (stopping_) break;
    bool woken =
        work_cv_.wait_for(lock, idle_keep_, [&] { return stopping_ || QueuedLocked() > 0; });
    if (!woken) break;  // idle for idle_keep_: the thread goes
  }
  --idle_;
  ended_.splice(ended_.end(), threads_, self);
  maker_cv_.notify_one();
}

}  // namespace grellix::net::internal
