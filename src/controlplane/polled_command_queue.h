// The bounded FIFO between the poller (its one producer) and the dispatcher's queue listener
// (its one consumer). It is never closed; blocking calls end with their context.
//
//   auto q = std::make_shared<controlplane::PolledCommandQueue>(20);
//   if (!q->Push(ctx, cmd)) return;          // ctx ended while the queue was full
//   auto next = q->Pop(ctx);                  // nullopt when ctx ended first
//
// A capacity of 0 holds nothing: Push hands the command over only to a waiting Pop.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "controlplane/controlplane.h"

namespace grellix::controlplane {

class PolledCommandQueue {
 public:
  explicit PolledCommandQueue(size_t capacity) : capacity_(capacity) {}
  PolledCommandQueue(const PolledCommandQueue&) = delete;
  PolledCommandQueue& operator=(const PolledCommandQueue&) = delete;

  size_t Capacity() const { return capacity_; }
  // Commands waiting in the queue now.
  size_t Length() const;
  // Waits for room; false when ctx ended first (the command is then not queued).
  bool Push(const base::Context& ctx, PolledCommandPtr command);
  // Without waiting; false when full.
  bool TryPush(PolledCommandPtr command);
  // Without waiting, past the capacity while the queue holds fewer than twice its capacity:
  // what the poller asks for one at a time while the queue is full, so that a cancellation
  // still reaches its call (issue 72). False when that room is taken too.
  bool TryPushBeyond(PolledCommandPtr command);
  // Waits for a command; nullopt when ctx ended first.
  std::optional<PolledCommandPtr> Pop(const base::Context& ctx);
  // Without waiting.
  std::optional<PolledCommandPtr> TryPop();

  // Calls wake once, without the queue's lock, when a command next leaves the queue, so a
  // producer waiting for a free slot can stop waiting. Dropping the returned handle withdraws
  // it; wake may still be running then, so it must be safe to call late (a context's cancel
  // function is).
  std::shared_ptr<const void> WatchForRoom(std::function<void()> wake);

  // Calls look for every command as it enters the queue, under the queue's lock, before any
  // consumer can take it (the consumer's look at each command as it is polled); an empty
  // function stops that. look must not use the queue.
  void SetOnPush(std::function<void(const PolledCommand&)> look);

 private:
  struct Watcher {
    uint64_t id;
    std::function<void()> wake;
  };

  bool HasRoomLocked() const;
  // Under mu_: the watchers to call once the lock is released.
  std::vector<Watcher> TakeWatchersLocked();
  static void Wake(std::vector<Watcher>& watchers);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PolledCommandPtr> items_;
  size_t waiting_pops_ = 0;
  std::vector<Watcher> watchers_;
  uint64_t next_watch_id_ = 1;
  std::function<void(const PolledCommand&)> on_push_;
};

}  // namespace grellix::controlplane
