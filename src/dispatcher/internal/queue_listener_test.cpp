/*
 * Tests the worker pool on its own and then the queue listener that moves polled commands from a
 * bounded queue onto such a pool. The listener tests share a fixture that joins a queue, a log
 * capture, a meter provider and a processor whose commands block on a gate, so a test can freeze
 * the system in a known state and count what is running, held and queued. Work starts with Start
 * and a cancellable context, and each started listener is cancelled first and then waited for.
 * Since threads progress on their own, expected states are polled for with Eventually, while short
 * sleeps give unwanted progress a chance to show.
 */
#include "dispatcher/internal/queue_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "dispatcher/internal/test_util.h"
#include "dispatcher/internal/worker_pool.h"

namespace grellix::dispatcher::internal {
namespace {

using namespace dispatcher::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Waits up to 10 s for pred.
template <class F>
bool Eventually(F pred) {
  // 1000 rounds of 10 ms make up the 10 s; a predicate that already holds returns without
  // sleeping.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so that a change during the final sleep still counts.
  return pred();
}

// A gate that tasks wait on until it opens.
class gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // Returns at once when the gate is already open. Nothing closes it again, so one Open also
    // lets later waiters through.
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Submit admits a task while size minus running minus queued is above zero. With two workers the
// second task sees 2 - 0 - 1 = 1 at worst and gets in; the third sees 2 - 2 - 0 = 0 and waits.
TEST(WorkerPool, SubmissionBlocksWhileAllWorkersAreBusy) {
  auto built = NewFixedWorkerPool(2);
  ASSERT_TRUE(built);
  auto pool = *built;
  EXPECT_EQ(pool->Cap(), 2);
  gate g;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->Submit([&] {
      g.Wait();
      ++done;
    }));
  }
  // Submit returns once the task is queued, possibly before a worker has picked it up, so the
  // running count has to be polled.
  EXPECT_TRUE(Eventually([&] { return pool->Running() == 2; }));
  std::atomic<bool> third_submitted{false};
  // Submitted from its own thread, because this call blocks until the gate opens and would
  // otherwise stop the test from opening it.
  std::jthread submitter([&] {
    EXPECT_TRUE(pool->Submit([&] { ++done; }));
    third_submitted = true;
  });
  // Gives a Submit that wrongly does not block time to return and set the flag.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third_submitted);  // still waiting for a free worker
  g.Open();
  submitter.join();
  EXPECT_TRUE(Eventually([&] { return done == 3; }));
  // A task raises done before its worker lowers the running count, so the count can lag behind
  // done == 3 for a moment.
  EXPECT_TRUE(Eventually([&] { return pool->Running() == 0; }));
  EXPECT_TRUE(pool->ReleaseTimeout(1s));

  // The first release left the pool marked closed, so a second one fails at once instead of
  // waiting for the workers again.
  auto again = pool->ReleaseTimeout(1s);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().what(), HasSubstr("already closed"));
  // Closing also ends the wait for a free worker, so a late Submit gets an error rather than
  // blocking.
  EXPECT_FALSE(pool->Submit([] {}));
  EXPECT_FALSE(NewFixedWorkerPool(0));
}

// The only worker sits in a task that does not end, so the count of live workers stays at 1 and
// the timed wait runs out after 50 ms.
TEST(WorkerPool, ReleaseGivesUpAfterItsTimeout) {
  auto pool = *NewFixedWorkerPool(1);
  gate g;
  ASSERT_TRUE(pool->Submit([&] { g.Wait(); }));
  EXPECT_TRUE(Eventually([&] { return pool->Running() == 1; }));
  auto st = pool->ReleaseTimeout(50ms);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), HasSubstr("timed out"));
  g.Open();  // the destructor then joins the worker
}

// Holds every command until released; counts what it saw.
class gatedProcessor : public Processor {
 public:
  // Counts the command as started, records it, waits at the gate if hold is set, then counts it as
  // finished. The started count rises before the lists are filled, so a test that needs complete
  // lists should wait for finished instead.
  base::Status Process(const base::Context& ctx,
                       const controlplane::PolledCommandPtr& command) override {
    ++started;
    {
      std::lock_guard lock(mu_);
      // The identifier and its context are added under one lock, so seen[i] and contexts[i] belong
      // to the same command even when several workers record at once.
      seen.push_back(command->RequestID().String());
      contexts.push_back(ctx);
    }
    if (hold) {
      // A cancelled context opens the same gate as Release. The gate is shared, so the first
      // cancellation frees every held command, and later ones pass straight through.
      auto reg = ctx.OnDone([this] { g_.Open(); });
      g_.Wait();
    }
    // Counted before the failure is returned, so finished includes failed commands.
    ++finished;
    if (fail) return base::Fail("processing failed");
    return base::Ok();
  }
  void Release() { g_.Open(); }
  // Records the command as it enters the queue, before a worker may be free for it; Process
  // records separately, in the order of execution.
  void Polled(const controlplane::PolledCommand& command) override {
    std::lock_guard lock(mu_);
    polled.push_back(command.RequestID().String());
  }

  std::atomic<bool> hold{true};
  std::atomic<bool> fail{false};
  std::atomic<int> started{0}, finished{0};
  std::mutex mu_;
  std::vector<std::string> seen;
  std::vector<std::string> polled;  // in the order the queue took them
  std::vector<base::Context> contexts;

 private:
  gate g_;
};

struct listenerFixture {
  // Without a factory the listener is built through the public constructor function; with one, the
  // test supplies the pool, as the refusing pool test does.
  explicit listenerFixture(int workers, size_t capacity, PoolFactory factory = nullptr) {
    mcp.max_concurrent_requests = workers;
    queue = std::make_shared<controlplane::PolledCommandQueue>(capacity);
    auto logger = std::make_shared<structlog::Logger>(logs);
    auto mcp_ptr = std::make_shared<config::MCPConfig>(mcp);
    auto built = factory ? newQueueListener(logger, processor, queue, mcp_ptr, meters, factory)
                         : NewQueueListener(logger, processor, queue, mcp_ptr, meters);
    EXPECT_TRUE(built) << built.error().what();
    listener = *built;
  }
  std::string Metrics() { return telemetry::SerializeText(meters->Collect()); }

  config::MCPConfig mcp;
  std::shared_ptr<captureHandler> logs = std::make_shared<captureHandler>();
  std::shared_ptr<gatedProcessor> processor = std::make_shared<gatedProcessor>();
  std::shared_ptr<telemetry::MeterProvider> meters = telemetry::MeterProvider::New();
  std::shared_ptr<controlplane::PolledCommandQueue> queue;
  std::shared_ptr<QueueListener> listener;
};

// The number appears in the request ID, the session header and the JSON-RPC id, so a test can work
// out one from another: command 3 is req-3 with session sess-3.
controlplane::PolledCommandPtr Cmd(int i) {
  commandFields f;
  f.request_id = "req-" + std::to_string(i);
  f.headers.Set("Mcp-Session-Id", "sess-" + std::to_string(i));
  return Call(f, i, "tools/call");
}

// Stalls all workers and checks that the listener stops taking commands, then releases them and
// checks that all eight were processed with their own contexts.
TEST(QueueListener, BackPressureHoldsCapacityPlusOnePlusWorkers) {
  listenerFixture fx(/*workers=*/3, /*capacity=*/4);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  fx.listener->Start(ctx);
  // The producer side, as the poller would: eight fit (three on workers, one in the
  // listener's hand, four queued); the ninth finds no room.
  for (int i = 0; i < 8; ++i) {
    // The deadline bounds each push, so a listener that stops draining too early fails the test
    // instead of hanging it.
    auto [push_ctx, stop] = Context::WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(fx.queue->Push(push_ctx, Cmd(i)));
    stop();
  }
  // Both counts together place every command: 8 pushed less 3 started and 4 queued leaves the one
  // the listener holds.
  EXPECT_TRUE(Eventually([&] { return fx.processor->started == 3 && fx.queue->Length() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fx.queue->TryPush(Cmd(99)));
  EXPECT_EQ(fx.processor->started, 3);
  {
    // (issue 66) every command was shown to the processor as it entered the queue, the ones
    // that wait for a worker too (a cancellation among them reaches its call at once).
    std::lock_guard lock(fx.processor->mu_);
    ASSERT_EQ(fx.processor->polled.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(fx.processor->polled[static_cast<size_t>(i)], "req-" + std::to_string(i));
    }
  }
  auto text = fx.Metrics();
  // A missing series becomes an empty string and fails the match, instead of an empty optional
  // being dereferenced.
  EXPECT_THAT(MetricLine(text, "dispatcher_worker_pool_capacity{").value_or(""), HasSubstr("} 3"));
  EXPECT_THAT(MetricLine(text, "dispatcher_worker_pool_occupancy{").value_or(""), HasSubstr("} 3"));

  // The gate stays open from here on, so the five commands that had not started run through
  // without stopping.
  fx.processor->Release();
  EXPECT_TRUE(Eventually([&] { return fx.processor->finished == 8; }));
  {
    std::lock_guard lock(fx.processor->mu_);
    // Taken in queue order (workers may then start them in any order); each context
    // carries the command's identifiers.
    auto seen = fx.processor->seen;
    // Only the first three entries are sorted here: those commands occupied all workers until the
    // release, so no later one can be among them.
    std::sort(seen.begin(), seen.begin() + 3);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"req-0", "req-1", "req-2"}));
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(seen[static_cast<size_t>(i)], "req-" + std::to_string(i));
    }
    for (size_t i = 0; i < fx.processor->contexts.size(); ++i) {
      auto& c = fx.processor->contexts[i];
      auto id = tunnelctx::RequestIDFromContext(c);
      ASSERT_TRUE(id);
      // Compares with the processor's own list, because the local copy has been sorted and no
      // longer lines up with the contexts.
      EXPECT_EQ(*id, fx.processor->seen[i]);
      // Dropping the four characters of "req-" leaves the number, so req-5 must carry sess-5.
      EXPECT_EQ(tunnelctx::SessionIDFromContext(c), "sess-" + id->substr(4));
    }
  }
  cancel();
  fx.listener->Wait();
}

TEST(QueueListener, StopCancelsInFlightCommandsAndLeavesQueuedOnes) {
  listenerFixture fx(2, 5);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  fx.listener->Start(ctx);
  // Eight is exactly what fits: two on workers, one held by the listener and five queued. The
  // later pushes wait until the listener has made room.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(fx.queue->Push(Context::Background(), Cmd(i)));
  EXPECT_TRUE(Eventually([&] { return fx.processor->started == 2; }));
  cancel();
  fx.listener->Wait();  // the in-flight commands end with their contexts
  EXPECT_EQ(fx.processor->finished, fx.processor->started.load());
  // At most the one held by the listener got through after the cancel; the rest stay queued.
  EXPECT_LE(fx.processor->started, 3);
  EXPECT_GE(fx.queue->Length(), 5u);
  EXPECT_FALSE(fx.logs->Find("failed to release dispatcher worker pool"));
}

TEST(QueueListener, ReleaseThatTimesOutIsLogged) {
  listenerFixture fx(1, 1);
  fx.listener->SetReleaseTimeoutForTest(50ms);
  // This processor ignores its context until released.
  auto stubborn = std::make_shared<gate>();
  struct ignoringProcessor : Processor {
    std::shared_ptr<gate> g;
    base::Status Process(const base::Context&, const controlplane::PolledCommandPtr&) override {
      g->Wait();
      return base::Ok();
    }
  };
  auto p = std::make_shared<ignoringProcessor>();
  p->g = stubborn;
  auto mcp = std::make_shared<config::MCPConfig>(fx.mcp);
  // A second listener on the fixture's queue, logs and meters. Only this one is started, so it is
  // the one that takes the command.
  auto listener =
      *NewQueueListener(std::make_shared<structlog::Logger>(fx.logs), p, fx.queue, mcp, fx.meters);
  listener->SetReleaseTimeoutForTest(50ms);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  listener->Start(ctx);
  ASSERT_TRUE(fx.queue->Push(Context::Background(), Cmd(1)));
  EXPECT_TRUE(Eventually([&] { return fx.queue->Length() == 0; }));
  // An empty queue shows that the listener took the command, not that a worker has begun it; the
  // pause covers that step.
  std::this_thread::sleep_for(20ms);
  cancel();
  // Has to return although the worker is still blocked. The gate opens only after the log check,
  // since opening it earlier would let the release finish in time.
  listener->Wait();
  EXPECT_TRUE(fx.logs->Find("failed to release dispatcher worker pool"));
  stubborn->Open();
}

// A pool that takes nothing.
class refusingPool : public workerPool {
 public:
  int Cap() const override { return 1; }
  base::Status ReleaseTimeout(std::chrono::nanoseconds) override { return base::Ok(); }
  int Running() const override { return 0; }
  // Fails without running or keeping the task, which leaves the listener to deal with the command
  // itself.
  base::Status Submit(Task) override { return base::Fail("pool is closed"); }
};

TEST(QueueListener, FailedSubmissionRunsTheCommandInline) {
  listenerFixture fx(1, 2, [](int) -> base::Result<std::shared_ptr<workerPool>> {
    return std::shared_ptr<workerPool>(std::make_shared<refusingPool>());
  });
  // Nothing in this test opens the gate before the command must finish, so holding is turned off;
  // the failure gives the listener an error to log.
  fx.processor->hold = false;
  fx.processor->fail = true;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  fx.listener->Start(ctx);
  ASSERT_TRUE(fx.queue->Push(Context::Background(), Cmd(1)));
  EXPECT_TRUE(Eventually([&] { return fx.processor->finished == 1; }));
  cancel();
  fx.listener->Wait();
  EXPECT_TRUE(fx.logs->Find("failed to submit polled command to worker pool"));
  // Looked up only after Wait: finished rises before Process returns, so the warning about its
  // result may come later than that count.
  auto warn =
      fx.logs->Find("failed to process polled command (inline fallback after submit failure)");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->attrs["error"], "processing failed");
  EXPECT_EQ(warn->attrs["request_id"], "req-1");
}

// Each call spoils one argument and keeps the rest valid, so the message shows which check fired.
TEST(QueueListener, ConstructionChecks) {
  auto logger = std::make_shared<structlog::Logger>(std::make_shared<captureHandler>());
  auto processor = std::make_shared<gatedProcessor>();
  auto queue = std::make_shared<controlplane::PolledCommandQueue>(1);
  config::MCPConfig zero;
  config::MCPConfig ten;
  ten.max_concurrent_requests = 10;
  auto meters = telemetry::MeterProvider::New();
  auto mcp0 = std::make_shared<config::MCPConfig>(zero);
  auto mcp10 = std::make_shared<config::MCPConfig>(ten);
  // Success reads as "ok", so a constructor that wrongly accepts its arguments shows up as a plain
  // text mismatch.
  const auto msg = [](const base::Result<std::shared_ptr<QueueListener>>& r) {
    return r ? std::string("ok") : r.error().what();
  };
  const std::string p = "dispatcher queue listener: ";
  EXPECT_EQ(msg(NewQueueListener(nullptr, processor, queue, mcp10, meters)), p + "nil logger");
  EXPECT_EQ(msg(NewQueueListener(logger, nullptr, queue, mcp10, meters)), p + "nil processor");
  EXPECT_EQ(msg(NewQueueListener(logger, processor, nullptr, mcp10, meters)), p + "nil queue");
  EXPECT_EQ(msg(NewQueueListener(logger, processor, queue, nullptr, meters)), p + "nil MCP config");
  EXPECT_EQ(msg(NewQueueListener(logger, processor, queue, mcp0, meters)),
            p + "non-positive max concurrent requests");
  EXPECT_EQ(msg(NewQueueListener(logger, processor, queue, mcp10, nullptr)),
            p + "nil meter provider");
  EXPECT_EQ(msg(newQueueListener(logger, processor, queue, mcp10, meters, nullptr)),
            p + "nil pool factory");
  // The factory's own error comes through without the listener's prefix.
  EXPECT_EQ(msg(newQueueListener(logger, processor, queue, mcp10, meters,
                                 [](int) -> base::Result<std::shared_ptr<workerPool>> {
                                   return base::Fail("no threads");
                                 })),
            "no threads");
  auto ok = NewQueueListener(logger, processor, queue, mcp10, meters);
  ASSERT_TRUE(ok);
  // The capacity is reported as soon as the listener is built; Start has not been called here.
  EXPECT_THAT(telemetry::SerializeText(meters->Collect()),
              HasSubstr("dispatcher_worker_pool_capacity{otel_scope_name=\"dispatcher\"} 10"));
}

}  // namespace
}  // namespace grellix::dispatcher::internal
