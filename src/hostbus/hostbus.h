// The host registration bus: OAuth discovery hands the URLs it finds to Harpoon.
//
// Producers (start-up discovery, the dispatcher's OAuth relay) Publish bundles; the one
// consumer (Harpoon's host registration loop) Receives them from the shared subscriber
// queue. A producer waits only for room in the small queue, never for registration.
//
//   auto queue = std::make_shared<hostbus::SubscriberQueue>();   // 16 slots
//   auto bus = hostbus::New(queue);                              // Result<shared_ptr<...>>
//   (*bus)->Publish(ctx, bundle);          // waits for room, ctx's end or Close
//   auto next = queue->Receive(loop_ctx);  // consumer side
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace grellix::di {
class Option;
class Resolver;
}  // namespace grellix::di

namespace grellix::hostbus {

// The kind of a tag. 0 is not used.
enum TagKey : int {
  TagKeySource = 1,  // where the URL came from ("oauth")
  TagKeyRole = 2,    // the URL's role in the login ("token-endpoint", ...)
  TagKeyIndex = 3,   // authorization-server index, decimal text
  TagKeyGroup = 4,   // "auth-server:<group id>:<index>"
};

struct Tag {
  TagKey key{};
  std::string value;

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct URLRecord {
  // An absolute URL; consumers skip records without one.
  std::optional<boost::urls::url> url;
  std::string description;
  // Ordered; readers take the first tag of a key.
  std::vector<Tag> tags;

  // The value of the first tag with key, or nullptr.
  const std::string* TagValue(TagKey key) const;
};

struct URLBundle {
  std::chrono::system_clock::time_point fetched_at;
  std::vector<URLRecord> urls;
};

// The bounded FIFO between the bus and its consumer.
class SubscriberQueue {
 public:
  static constexpr size_t kCapacity = 16;

  explicit SubscriberQueue(size_t capacity = kCapacity);
  SubscriberQueue(const SubscriberQueue&) = delete;
  SubscriberQueue& operator=(const SubscriberQueue&) = delete;

  // Places the bundle when there is room; otherwise waits until there is, until ctx ends
  // (its error) or until closed ends ("hostbus: closed"). A nil closed never ends.
  base::Status Send(const base::Context& ctx, URLBundle bundle, const base::Context& closed);
  // The oldest bundle; waits for one until ctx ends (its error).
  base::Result<URLBundle> Receive(const base::Context& ctx);
  // The oldest bundle when there is one, without waiting.
  std::optional<URLBundle> TryReceive();

  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<URLBundle> items_;
};

class HostRegistrationBus {
 public:
  virtual ~HostRegistrationBus() = default;
  // Always succeeds; later calls do nothing. Queued bundles stay in the queue.
  virtual base::Status Close() = 0;
  // Waits until the bundle is queued, ctx ends (its error) or the bus is closed
  // ("hostbus: closed"); when several can happen at once any one may be taken.
  virtual base::Status Publish(const base::Context& ctx, URLBundle bundle) = 0;
};

inline constexpr std::string_view kErrSubscriberRequired =
    "hostbus: subscriber channel is required";
inline constexpr std::string_view kErrClosed = "hostbus: closed";

// The bus over a queue; "hostbus: subscriber channel is required" without one.
base::Result<std::shared_ptr<HostRegistrationBus>> New(std::shared_ptr<SubscriberQueue> queue);

// Publish and Close that accept an absent bus.
base::Status Publish(const std::shared_ptr<HostRegistrationBus>& bus, const base::Context& ctx,
                     URLBundle bundle);
base::Status Close(const std::shared_ptr<HostRegistrationBus>& bus);

// The container name of the subscriber queue.
inline constexpr std::string_view kSubscriberName = "harpoon_hostbus_subscriber";

// Providers for Harpoon's module: the queue under kSubscriberName, and the bus over it
// (offered as HostRegistrationBus).
std::shared_ptr<SubscriberQueue> newHostBusSubscriber();
base::Result<std::shared_ptr<HostRegistrationBus>> newHostBus(di::Resolver& r);
// Both providers, in that order.
std::vector<di::Option> Providers();

}  // namespace grellix::hostbus
