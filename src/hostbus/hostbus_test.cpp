/*
 * Exercises the bus and its queue together: capacity and order, the ways a blocked Publish or
 * Receive ends, missing parts, and the container providers. Blocking cases use a helper thread
 * that sleeps 20ms and then makes room, cancels, closes or publishes while the main thread waits.
 * Each helper is a jthread in its own scope, so it is joined before the checks that follow the
 * scope.
 */
#include "hostbus/hostbus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "di/app.h"
#include "di/container.h"

namespace grellix::hostbus {
namespace {

using base::Context;
using namespace std::chrono_literals;

// The number ends up in the URL, so a test can tell which bundle it received. Two role tags are
// present on purpose, to show that lookup returns the first.
URLBundle BundleN(int n) {
  URLBundle b;
  URLRecord r;
  r.url = boost::urls::url("https://h/" + std::to_string(n));
  r.description = "n";
  r.tags = {{TagKeySource, "oauth"}, {TagKeyRole, "prmd-resource"}, {TagKeyRole, "second"}};
  b.urls.push_back(r);
  return b;
}

TEST(HostBusTest, SixteenSlotsThenPublishWaitsForDeadline) {
  auto queue = newHostBusSubscriber();
  EXPECT_EQ(queue->Capacity(), 16u);
  auto bus = New(queue);
  ASSERT_TRUE(bus);
  // Nobody receives, so these 16 calls succeed only because each finds a free slot.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE((*bus)->Publish(Context::Background(), BundleN(i)));
  EXPECT_EQ(queue->Size(), 16u);

  // The 17th bundle finds the queue full, and with no consumer only the 50ms deadline can end the
  // wait.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto st = (*bus)->Publish(ctx, BundleN(16));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kDeadlineExceeded));

  // The consumer takes them in order, tags as published.
  auto first = queue->Receive(Context::Background());
  ASSERT_TRUE(first);
  // Bundle 0 was published first and comes out first.
  EXPECT_EQ(first->urls.at(0).url->buffer(), "https://h/0");
  ASSERT_NE(first->urls[0].TagValue(TagKeyRole), nullptr);
  EXPECT_EQ(*first->urls[0].TagValue(TagKeyRole), "prmd-resource");
  EXPECT_EQ(first->urls[0].TagValue(TagKeyGroup), nullptr);
}

TEST(HostBusTest, WaitingPublishEndsWithRoomCancelOrClose) {
  // With a single slot, the one bundle published next is enough to make every later Publish wait.
  auto queue = std::make_shared<SubscriberQueue>(1);
  auto bus = *New(queue);
  ASSERT_TRUE(bus->Publish(Context::Background(), BundleN(0)));

  // Room made by the consumer lets the waiting publisher in.
  {
    std::jthread consumer([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(queue->TryReceive().has_value());
    });
    EXPECT_TRUE(bus->Publish(Context::Background(), BundleN(1)));
  }
  // Bundle 0 was taken and bundle 1 took its place, so the queue is full again for the cases
  // below.
  EXPECT_EQ(queue->Size(), 1u);

  // Cancellation of the caller's context.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread canceller([&, c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    // Bundle 2 is given up, not queued; the slot still holds bundle 1.
    auto st = bus->Publish(ctx, BundleN(2));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "context canceled");
  }

  // Close releases a waiting publisher; Close twice is fine.
  {
    std::jthread closer([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(bus->Close());
    });
    // The background context never ends, so Close is the only thing that can release this call.
    auto st = bus->Publish(Context::Background(), BundleN(3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "hostbus: closed");
  }
  EXPECT_TRUE(bus->Close());
  // Closing neither drains nor closes the queue.
  EXPECT_EQ(queue->Size(), 1u);
  // The slot is still occupied, which matters here: Send looks for room before it looks at closed.
  // With no room and the bus closed, it fails without waiting.
  auto full = bus->Publish(Context::Background(), BundleN(4));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().what(), "hostbus: closed");
}

// Covers both ends of a wait on an empty queue: a bundle that arrives late, and a deadline that
// passes without one.
TEST(HostBusTest, ReceiveWaitsForBundleOrContext) {
  auto queue = newHostBusSubscriber();
  auto bus = *New(queue);
  {
    std::jthread producer([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(bus->Publish(Context::Background(), BundleN(7)));
    });
    auto got = queue->Receive(Context::Background());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->urls[0].url->buffer(), "https://h/7");
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto none = queue->Receive(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "context deadline exceeded");
}

// The asymmetry is deliberate in the checks: publishing to an absent bus is an error, closing one
// succeeds.
TEST(HostBusTest, MissingQueueOrBus) {
  auto bus = New(nullptr);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().what(), "hostbus: subscriber channel is required");
  std::shared_ptr<HostRegistrationBus> absent;
  auto st = Publish(absent, Context::Background(), URLBundle{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "hostbus: subscriber channel is required");
  EXPECT_TRUE(Close(absent));
}

TEST(HostBusTest, ProvidersShareTheNamedQueue) {
  std::shared_ptr<SubscriberQueue> queue;
  std::shared_ptr<HostRegistrationBus> bus;
  auto opts = Providers();
  // Fetches both objects from the container separately, the queue by its name and the bus by its
  // type.
  opts.push_back(di::Invoke([&](di::Resolver& r) -> base::Status {
    auto q = r.Get<SubscriberQueue>(kSubscriberName);
    if (!q) return base::Fail(q.error());
    auto b = r.Get<HostRegistrationBus>();
    if (!b) return base::Fail(b.error());
    queue = *q;
    bus = *b;
    return base::Ok();
  }));
  auto app = di::App::New(std::move(opts));
  ASSERT_FALSE(app->Err().has_value()) << app->Err()->what();
  ASSERT_TRUE(queue && bus);
  ASSERT_TRUE(bus->Publish(Context::Background(), BundleN(1)));
  // The bundle published on the bus shows up in the queue fetched by name, so both providers work
  // on one queue.
  EXPECT_EQ(queue->Size(), 1u);
}

// Only the bus provider is registered, so the lookup of the named queue finds nothing and building
// the bus fails.
TEST(HostBusTest, NewHostBusWithoutQueueFails) {
  auto app = di::App::New({di::Provide([](di::Resolver& r) { return newHostBus(r); }),
                           di::Invoke([](di::Resolver& r) -> base::Status {
                             auto b = r.Get<HostRegistrationBus>();
                             if (!b) return base::Fail(b.error());
                             return base::Ok();
                           })});
  ASSERT_TRUE(app->Err().has_value());
  // Searches within the text, so the container may add words of its own around the bus's error.
  EXPECT_NE(app->Err()->what().find("hostbus: subscriber channel is required"), std::string::npos)
      << app->Err()->what();
}

}  // namespace
}  // namespace grellix::hostbus
