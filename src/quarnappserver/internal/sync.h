// Small concurrency helpers of the bridge: a one-shot latch, a bounded mailbox that never
// blocks its sender, and a group of owned threads that the owner joins.
//
//   Mailbox<int> box(1);  box.TrySend(7);          // false when full or closed
//   auto v = box.Receive(ctx, deadline);           // the item, kClosed, or ctx/deadline error
//   Latch done;  done.Close();  done.Wait(ctx);    // true once closed
//   TaskGroup tasks;  tasks.Go([] { ... });  tasks.JoinAll();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace grellix::quarnappserver::internal {

using base::Clock;

// Waits on cv (with lock held on mu) until ready() holds, ctx ends or the deadline passes.
// Gives 0 when ready, 1 when ctx ended, 2 at the deadline. The caller registers nothing: the
// context's end is forwarded to cv by a callback that takes mu, so no wake-up is lost.
template <class Ready>
int WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              const base::Context& ctx, std::optional<Clock::time_point> deadline, Ready ready) {
  if (ready()) return 0;
  base::Registration reg;
  if (ctx) {
    std::mutex* mu = lock.mutex();
    lock.unlock();  // OnDone may run the callback at once, and it takes mu
    reg = ctx.OnDone([mu, &cv] {
      std::lock_guard g(*mu);
      cv.notify_all();
    });
    lock.lock();
  }
  int result = 0;
  for (;;) {
    if (ready()) break;
    if (ctx && ctx.Done()) {
      result = 1;
      break;
    }
    if (deadline) {
      if (cv.wait_until(lock, *deadline) == std::cv_status::timeout && !ready()) {
        result = (ctx && ctx.Done()) ? 1 : 2;
        break;
      }
    } else {
      cv.wait(lock);
    }
  }
  lock.unlock();
  reg.Reset();  // waits for a callback in flight, which needs mu
  lock.lock();
  return result;
}

class Latch {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True once closed; false when ctx ends (or the deadline passes) first.
  bool Wait(const base::Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    return WaitUntil(lock, cv_, ctx, deadline, [&] { return closed_; }) == 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

template <class T>
class Mailbox {
 public:
  explicit Mailbox(size_t capacity) : capacity_(capacity) {}

  // Never blocks: false when the mailbox is full or closed.
  bool TrySend(T value) {
    bool was_empty;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      was_empty = items_.empty();
      items_.push_back(std::move(value));
    }
    // Receivers wait only on an empty mailbox; woken outside the lock, they need not wait
    // for ours.
    if (was_empty) cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // The next item; once closed and drained, kClosed; the context's error when it ends;
  // "context deadline exceeded" at the deadline.
  base::Result<T> Receive(const base::Context& ctx,
                          std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    int r = WaitUntil(lock, cv_, ctx, deadline, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      return v;
    }
    if (r == 1) return base::Fail(ctx.Err());
    if (r == 2) return base::Fail(base::DeadlineExceededError());
    return base::Fail(base::Error::New("channel closed", base::ErrorKind::kClosed));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

// Threads owned by one object. Finished threads are joined when the next one starts; the
// owner's JoinAll waits for the rest, including threads that running tasks start meanwhile.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  void Go(std::function<void()> fn);
  void JoinAll();
  size_t Running();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace grellix::quarnappserver::internal
