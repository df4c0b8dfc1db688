/*
 * Implements a first-in, first-out command queue with limited room, shared between threads under
 * one mutex. Blocked producers and consumers sleep on the same condition variable, so every change
 * notifies all of them. A producer that doesn't want to block can leave a watcher instead, which
 * is called once after a command has been taken out.
 */
#include "controlplane/polled_command_queue.h"

#include <utility>

namespace grellix::controlplane {

size_t PolledCommandQueue::Length() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// The caller holds mu_. With capacity 0 and one waiting Pop, the first command fits (0 < 1) and a
// second doesn't (1 < 1).
bool PolledCommandQueue::HasRoomLocked() const {
  // Without capacity a command may only wait for a consumer that is already waiting.
  if (capacity_ == 0) return items_.size() < waiting_pops_;
  return items_.size() < capacity_;
}

bool PolledCommandQueue::Push(const base::Context& ctx, PolledCommandPtr command) {
  // The registration must outlive the lock: its removal waits for a running callback, which
  // takes the lock.
  base::Registration reg;
  if (ctx) {
    reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return HasRoomLocked() || (ctx && ctx.Done()); });
  // Room decides, not the context: a push whose context has already ended still succeeds if there
  // is a place.
  if (!HasRoomLocked()) return false;
  // Runs under the lock and before the insert, so the callback sees the command before a consumer
  // can take it.
  if (on_push_ && command) on_push_(*command);
  items_.push_back(std::move(command));
  cv_.notify_all();
  return true;
}

bool PolledCommandQueue::TryPush(PolledCommandPtr command) {
  std::lock_guard lock(mu_);
  if (!HasRoomLocked()) return false;
  if (on_push_ && command) on_push_(*command);
  items_.push_back(std::move(command));
  cv_.notify_all();
  return true;
}

bool PolledCommandQueue::TryPushBeyond(PolledCommandPtr command) {
  std::lock_guard lock(mu_);
  // Allows up to twice the capacity: with 4, commands are accepted until 8 are held. With 0, none
  // is.
  if (items_.size() >= 2 * capacity_) return false;
  if (on_push_ && command) on_push_(*command);
  items_.push_back(std::move(command));
  cv_.notify_all();
  return true;
}

void PolledCommandQueue::SetOnPush(std::function<void(const PolledCommand&)> look) {
  std::lock_guard lock(mu_);
  on_push_ = std::move(look);
}

// The caller holds mu_. Emptying the list is what limits a watcher to one call.
std::vector<PolledCommandQueue::Watcher> PolledCommandQueue::TakeWatchersLocked() {
  std::vector<Watcher> out;
  if (!watchers_.empty()) out.swap(watchers_);
  return out;
}

// Called after mu_ is released, so a callback may use the queue again.
void PolledCommandQueue::Wake(std::vector<Watcher>& watchers) {
  for (auto& w : watchers) w.wake();
}

// Room that already exists doesn't trigger the callback; only a later removal does.
std::shared_ptr<const void> PolledCommandQueue::WatchForRoom(std::function<void()> wake) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_watch_id_++;
    watchers_.push_back({id, std::move(wake)});
  }
  // The handle's deleter withdraws the watcher; the queue outlives every producer's wait.
  return std::shared_ptr<const void>(reinterpret_cast<const void*>(id), [this, id](const void*) {
    std::lock_guard lock(mu_);
    // Finds nothing if the watcher has already been woken.
    std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
  });
}

std::optional<PolledCommandPtr> PolledCommandQueue::Pop(const base::Context& ctx) {
  base::Registration reg;
  if (ctx) {
    reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  ++waiting_pops_;
  cv_.notify_all();  // a producer of an unbuffered queue may now hand over
  cv_.wait(lock, [&] { return !items_.empty() || (ctx && ctx.Done()); });
  --waiting_pops_;
  // A command that is present is delivered even when the context has ended.
  if (items_.empty()) return std::nullopt;
  PolledCommandPtr out = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  auto watchers = TakeWatchersLocked();
  lock.unlock();
  Wake(watchers);
  return out;
}

std::optional<PolledCommandPtr> PolledCommandQueue::TryPop() {
  std::unique_lock lock(mu_);
  if (items_.empty()) return std::nullopt;
  PolledCommandPtr out = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  auto watchers = TakeWatchersLocked();
  lock.unlock();
  Wake(watchers);
  return out;
}

}  // namespace grellix::controlplane
