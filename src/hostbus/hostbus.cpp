/*
 * Carries URL bundles from publishers to a consumer through a bounded queue with one mutex and one
 * condition variable. The bus passes each Publish on to the queue's Send, together with a private
 * context that Close cancels. Closing therefore releases blocked publishers, while the queue and
 * the bundles in it stay available to Receive. The container builds the queue under a name, and
 * the bus looks it up by that name.
 */
#include "hostbus/hostbus.h"

#include <atomic>
#include <utility>

#include "di/container.h"

namespace grellix::hostbus {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

const std::string* URLRecord::TagValue(TagKey key) const {
  for (const auto& t : tags) {
    if (t.key == key) return &t.value;
  }
  return nullptr;
}

// A capacity of 0 becomes 1: with 0 no bundle would ever fit, and Send could end only by
// cancellation or close.
SubscriberQueue::SubscriberQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

Status SubscriberQueue::Send(const Context& ctx, URLBundle bundle, const Context& closed) {
  // Wake-ups take the lock before notifying, so a waiter cannot miss one between its check
  // and its wait.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  Context c = ctx ? ctx : Context::Background();
  // Declared before the lock: a registration's destructor may wait for a running callback,
  // which takes the lock.
  base::Registration ctx_reg;
  base::Registration closed_reg;
  std::unique_lock lock(mu_);
  for (bool registered = false;;) {
    // Room is tested first, so a bundle that fits is queued even when closed or ctx has already
    // ended.
    if (items_.size() < capacity_) {
      items_.push_back(std::move(bundle));
      cv_.notify_all();
      return Ok();
    }
    if (closed && closed.Done()) {
      return Fail(Error::New(std::string(kErrClosed), base::ErrorKind::kClosed));
    }
    if (c.Done()) return Fail(c.Err());
    // Callbacks are registered only when the first pass finds no room, and with mu_ released
    // because wake takes it. The continue repeats every test, since room or an end may have come
    // while the lock was free.
    if (!registered) {
      registered = true;
      lock.unlock();
      ctx_reg = c.OnDone(wake);
      if (closed) closed_reg = closed.OnDone(wake);
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
}

Result<URLBundle> SubscriberQueue::Receive(const Context& ctx) {
  Context c = ctx ? ctx : Context::Background();
  auto reg = c.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (!items_.empty()) {
      URLBundle b = std::move(items_.front());
      items_.pop_front();
      // Publishers and receivers wait on the same cv_, so waking just one could pick another
      // receiver and leave a publisher asleep beside a free slot.
      cv_.notify_all();
      return b;
    }
    // Tested after the queue, so a bundle already waiting is delivered even if ctx has ended.
    if (c.Done()) return Fail(c.Err());
    cv_.wait(lock);
  }
}

std::optional<URLBundle> SubscriberQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  URLBundle b = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return b;
}

size_t SubscriberQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

namespace {

class hostRegistrationBus : public HostRegistrationBus {
 public:
  explicit hostRegistrationBus(std::shared_ptr<SubscriberQueue> queue) : queue_(std::move(queue)) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    closed_ = ctx;
    close_ = std::move(cancel);
  }

  Status Close() override {
    // The exchange lets only the first caller run close_, even when several call at once.
    if (!closing_.exchange(true)) close_();
    return Ok();
  }

  Status Publish(const Context& ctx, URLBundle bundle) override {
    if (!queue_) return Fail(std::string(kErrSubscriberRequired));
    return queue_->Send(ctx, std::move(bundle), closed_);
  }

 private:
  std::shared_ptr<SubscriberQueue> queue_;
  Context closed_;
  base::CancelFn close_;
  std::atomic<bool> closing_{false};
};

}  // namespace

Result<std::shared_ptr<HostRegistrationBus>> New(std::shared_ptr<SubscriberQueue> queue) {
  if (!queue) return Fail(std::string(kErrSubscriberRequired));
  return std::shared_ptr<HostRegistrationBus>(
      std::make_shared<hostRegistrationBus>(std::move(queue)));
}

Status Publish(const std::shared_ptr<HostRegistrationBus>& bus, const Context& ctx,
               URLBundle bundle) {
  if (!bus) return Fail(std::string(kErrSubscriberRequired));
  return bus->Publish(ctx, std::move(bundle));
}

Status Close(const std::shared_ptr<HostRegistrationBus>& bus) {
  if (!bus) return Ok();
  return bus->Close();
}

std::shared_ptr<SubscriberQueue> newHostBusSubscriber() {
  return std::make_shared<SubscriberQueue>(SubscriberQueue::kCapacity);
}

Result<std::shared_ptr<HostRegistrationBus>> newHostBus(di::Resolver& r) {
  // A queue that is absent, not failed, arrives as null and is turned into kErrSubscriberRequired
  // by New.
  auto queue = r.Optional<SubscriberQueue>(kSubscriberName);
  if (!queue) return Fail(queue.error());
  return New(*queue);
}

std::vector<di::Option> Providers() {
  return {di::ProvideNamed(std::string(kSubscriberName), [] { return newHostBusSubscriber(); }),
          di::Provide([](di::Resolver& r) { return newHostBus(r); })};
}

}  // namespace grellix::hostbus
