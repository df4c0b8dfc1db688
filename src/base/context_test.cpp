/*
 * Checks how an end travels between contexts, how values are looked up, and when callbacks run or
 * are dropped. Cancelling runs the linked callbacks on the calling thread, so most tests assert
 * right after the cancel call; the deadline test has to wait for the timer thread instead.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace grellix::base {
namespace {

using namespace std::chrono_literals;

struct NameKey {
  using type = std::string;
};
struct OtherKey {
  using type = int;
};

// Each WithCancel links the child through a callback in its parent's state, so an end runs down
// the chain and never up.
TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err().what(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err(), ErrorKind::kCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // Cancelling again is harmless.
  cancel_parent();
  cancel_gc();
}

TEST(ContextTest, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  // The 10s is only an upper bound: Wait returns once the 50ms deadline ends the context, and true
  // means ended, not timed out.
  EXPECT_TRUE(ctx.Wait(10s));
  // A waiter wakes before the deadline's thread has run the callback: the callback has left the
  // list by then, and removing the registration waits for it to finish.
  EXPECT_FALSE(reg.Reset());
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err().what(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), ErrorKind::kDeadlineExceeded));
  // Children of an expired context are born done, with the same cause.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  // The parent's 1h comes before the child's 2h, so the same time point is copied and the two
  // compare equal. One minute is earlier than 1h and is kept.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [shorter, c3] = Context::WithTimeout(parent, 1min);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
}

TEST(ContextTest, ValuesShadowAndShareCancellation) {
  auto [base, cancel] = Context::WithCancel(Context::Background());
  auto a = Context::WithValue<NameKey>(base, "a");
  auto b = Context::WithValue<OtherKey>(a, 7);
  auto c = Context::WithValue<NameKey>(b, "c");
  EXPECT_EQ(*a.Value<NameKey>(), "a");
  // Lookup walks from the node towards its parents and stops at the first matching key, so c's own
  // name hides a's, and a cannot see the int added below it.
  EXPECT_EQ(*c.Value<NameKey>(), "c");
  EXPECT_EQ(*c.Value<OtherKey>(), 7);
  EXPECT_EQ(a.Value<OtherKey>(), nullptr);
  EXPECT_EQ(Context().Value<NameKey>(), nullptr);
  cancel();
  // Value nodes share the state of the context they extend, so ending base ends c without any link
  // of its own.
  EXPECT_TRUE(c.Done());
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationRemoves) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0, removed_runs = 0;
  auto keep = ctx.OnDone([&] { ++runs; });
  {
    // The registration's destructor removes the callback at the end of this block. For the same
    // reason keep must stay a named variable until the cancel.
    auto gone = ctx.OnDone([&] { ++removed_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Registering on an ended context runs at once.
  int late = 0;
  auto r = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, BackgroundAndNilNeverEnd) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context().Done());
  EXPECT_FALSE(Context().Deadline().has_value());
  EXPECT_FALSE(Context::Background().Wait(1ms));
  EXPECT_TRUE(Context::Background().Same(Context::Background()));
}

TEST(ContextTest, MergeEndsWithEither) {
  auto [a, cancel_a] = Context::WithCancel(Context::Background());
  auto [b, cancel_b] = Context::WithCancel(Context::Background());
  // With a nil second context there is nothing to merge, and the first handle comes back with its
  // node unchanged.
  EXPECT_TRUE(MergeContexts(a, Context()).Same(a));
  auto m1 = MergeContexts(a, b);
  auto m2 = MergeContexts(Context(), b);
  EXPECT_FALSE(m1.Done());
  cancel_b();
  EXPECT_TRUE(m1.Done());
  EXPECT_TRUE(m2.Done());
  EXPECT_FALSE(a.Done());
}

// Whichever side takes the lock first, each callback runs exactly once: stored before the end, it
// is run by the cancelling thread; registered after it, it runs at once on its own thread.
TEST(ContextTest, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> runs{0};
    std::vector<std::jthread> threads;
    std::vector<Registration> regs(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { regs[i] = ctx.OnDone([&] { ++runs; }); });
    }
    std::jthread canceller([&] { cancel(); });
    // Clearing joins the registering threads, and the join below waits until the canceller has run
    // the stored callbacks. The count is final only after both.
    threads.clear();
    canceller.join();
    EXPECT_EQ(runs.load(), 8);
  }
}

}  // namespace
}  // namespace grellix::base
