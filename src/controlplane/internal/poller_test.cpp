/*
 * Tests the poller's loop without network access or real backoff delays. A scripted fetcher plays
 * one outcome per poll and then blocks, a fake queue controls what is accepted, and a fake clock
 * moves the waits on by hand. The fixture wires these into a poller on its own thread; a test
 * starts it, waits for a known point such as the n-th poll or a sleeper, then checks limits,
 * captured log lines and exported metrics. Two tests use PolledCommandQueue through queueAdapter
 * instead, since FakeQueue offers neither room beyond the capacity nor a watch for slots.
 */
#include "controlplane/internal/poller.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <deque>
#include <sstream>
#include <thread>

#include "controlplane/internal/polled_command.h"
#include "controlplane/module.h"
#include "controlplane/test_util.h"

namespace grellix::controlplane::internal {
namespace {

using namespace std::chrono_literals;

// One poll's outcome. block is looked at first, then error; commands are delivered only if neither
// is set.
struct Scripted {
  std::vector<PolledCommandPtr> commands;
  std::string request_id;
  std::optional<base::Error> error;
  bool block = false;  // wait for the poll's context to end, then give its error
};

// Shared between the test's thread and the poller's, so the script and the limits are touched only
// under mu_.
class FakeFetcher : public Fetcher {
 public:
  PollOutcome Poll(const base::Context& ctx, int limit) override {
    Scripted s;
    {
      std::unique_lock lock(mu_);
      // Recorded at the start of the poll, so WaitForPolls(n) tells that the n-th poll has begun,
      // not that its result has been handled.
      limits_.push_back(limit);
      cv_.notify_all();
      if (script_.empty()) {
        // Once the script has run out, the poll hangs until its context ends. This keeps the loop
        // from spinning and holds the metrics still while a test reads them.
        s.block = true;
      } else {
        s = std::move(script_.front());
        script_.pop_front();
      }
    }
    PollOutcome out;
    out.request_id = types::TunnelServiceRequestID(s.request_id);
    if (s.block) {
      // Waits outside the lock, so that the test can still call Add and Limits during a blocked
      // poll.
      ctx.WaitDone();
      out.error = base::Fail(ctx.Err());
      return out;
    }
    if (s.error) {
      out.error = base::Fail(*s.error);
      return out;
    }
    out.commands = std::move(s.commands);
    return out;
  }
  void Add(Scripted s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  std::vector<int> Limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }
  bool WaitForPolls(size_t n) {
    std::unique_lock lock(mu_);
    // The limit of 10 s of real time makes a stuck poller a failed assertion instead of a hanging
    // test.
    return cv_.wait_for(lock, 10s, [&] { return limits_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Scripted> script_;
  std::vector<int> limits_;
};

// Leaves EnqueueBeyond and WatchForSlot at their defaults, so a wait for a slot takes its full
// step on the fake clock. Capacity is only reported and not enforced: Enqueue goes by accept_
// alone and can fill the queue past it.
class FakeQueue : public queue {
 public:
  explicit FakeQueue(int64_t capacity) : capacity_(capacity) {}
  int64_t Capacity() const override { return capacity_; }
  int64_t Length() const override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(items_.size());
  }
  bool Enqueue(const base::Context& ctx, PolledCommandPtr command) override {
    {
      std::lock_guard lock(mu_);
      if (accept_ != 0) {
        // A negative count is never reduced, which makes -1 mean no limit.
        if (accept_ > 0) --accept_;
        items_.push_back(std::move(command));
        cv_.notify_all();
        return true;
      }
      blocked_ = true;
      cv_.notify_all();
    }
    // The lock is released by now; otherwise Length and WaitBlocked would be stuck for as long as
    // the enqueue blocks.
    ctx.WaitDone();
    return false;
  }
  // -1: accept everything; n: accept n more, then block until the context ends.
  void Accept(int n) {
    std::lock_guard lock(mu_);
    accept_ = n;
  }
  void Fill(size_t n) {
    std::lock_guard lock(mu_);
    // Null entries suffice, since only their number matters to Length.
    for (size_t i = 0; i < n; ++i) items_.push_back(nullptr);
  }
  void PopOne() {
    std::lock_guard lock(mu_);
    // Needs a non-empty queue, as pop_front on an empty deque is undefined.
    items_.pop_front();
  }
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return blocked_; });
  }

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PolledCommandPtr> items_;
  int accept_ = -1;
  bool blocked_ = false;
};

// With the default times the command counts as having none, so the poller records no age for it.
PolledCommandPtr Command(std::string id, base::SystemTime enqueued = {},
                         base::SystemTime polled = {}) {
  baseFields f;
  f.requestID = types::RequestID(std::move(id));
  f.enqueued = enqueued;
  f.polledAt = polled;
  f.shardToken = "s";
  f.channel = types::Channel("main");
  return std::make_shared<const jsonRpcCommand>(std::move(f), mcp::Message{});
}

// A command of no known kind.
class UntypedCommand : public PolledCommand {
 public:
  const types::Channel& Channel() const override { return channel_; }
  base::SystemTime EnqueuedAt() const override { return {}; }
  const base::HeaderMap& Headers() const override { return headers_; }
  base::SystemTime PolledAt() const override { return {}; }
  const types::RequestID& RequestID() const override { return id_; }
  std::optional<std::string> SessionID() const override { return std::nullopt; }
  const std::string& ShardToken() const override { return shard_; }

 private:
  // The accessors return references, so the values they refer to have to live in the object.
  types::Channel channel_{"main"};
  base::HeaderMap headers_;
  types::RequestID id_{"u"};
  std::string shard_ = "s";
};

class PollerTest : public ::testing::Test {
 protected:
  // Can be called again within a test to replace the queue, fetcher, logger and poller, but only
  // after Stop: the running thread still uses poller_ and ctx_. The meter provider stays, so
  // metrics carry over from one start to the next.
  void Start(int64_t capacity, std::function<double()> random = nullptr) {
    queue_ = std::make_shared<FakeQueue>(capacity);
    StartOn(queue_, std::move(random));
  }
  void StartOn(std::shared_ptr<queue> q, std::function<double()> random = nullptr) {
    fetcher_ = std::make_shared<FakeFetcher>();
    std::tie(logger_, cap_) = testing::CaptureLogger();
    meter_ = provider_->GetMeter("controlplane");
    // Zero backoff bounds select the defaults of 200 ms and 10 s, which the backoff test counts
    // on.
    auto p = NewPoller(std::move(q), fetcher_, &logger_, &meter_, 5s, 0ns, 0ns,
                       {.clock = &clock_, .random = std::move(random)});
    ASSERT_TRUE(p) << p.error().what();
    poller_ = *p;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void Run() {
    thread_ = std::jthread([this] {
      poller_->Run(ctx_);
      done_ = true;
    });
  }
  void Stop() {
    cancel_();
    // The check for joinable lets TearDown call Stop again after a test has already done so.
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    // ConstructorErrors never starts a poller and so leaves cancel_ unset.
    if (cancel_) Stop();
  }
  // The value of one exposition line that starts with name and holds label.
  double Metric(std::string_view name, std::string_view label = "") {
    std::istringstream in(telemetry::SerializeText(provider_->Collect()));
    std::string line;
    while (std::getline(in, line)) {
      // The brace closes the name, so that "commands_age_seconds" does not match
      // "commands_age_seconds_count". An empty label is found in any line. The first match wins,
      // and -1 tells that the series does not exist.
      if (line.starts_with(std::string(name) + "{") && line.find(label) != std::string::npos) {
        return std::stod(line.substr(line.rfind(' ') + 1));
      }
    }
    return -1;
  }
  // Lets the poller's current wait pass.
  void PassSleep(std::chrono::nanoseconds d) {
    // The poller must already be asleep, or the clock would move on before the wait has begun and
    // the wait would not be ended by it.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
  }

  base::FakeClock clock_;
  std::shared_ptr<telemetry::MeterProvider> provider_ = telemetry::MeterProvider::New();
  telemetry::Meter meter_;
  std::shared_ptr<FakeQueue> queue_;
  std::shared_ptr<FakeFetcher> fetcher_;
  structlog::Logger logger_;
  std::shared_ptr<testing::CaptureHandler> cap_;
  std::shared_ptr<Poller> poller_;
  base::Context ctx_;
  base::CancelFn cancel_;
  std::jthread thread_;
  std::atomic<bool> done_{false};
};

TEST_F(PollerTest, ConstructorErrors) {
  auto q = std::make_shared<FakeQueue>(1);
  auto f = std::make_shared<FakeFetcher>();
  auto m = provider_->GetMeter("controlplane");
  EXPECT_EQ(NewPoller(nullptr, f, nullptr, &m, 0ns, 0ns, 0ns).error().what(),
            "controlplane internal poller: queue cannot be nil");
  EXPECT_EQ(NewPoller(q, nullptr, nullptr, &m, 0ns, 0ns, 0ns).error().what(),
            "controlplane internal poller: fetcher cannot be nil");
  // This message comes from newPollerMetrics and so lacks the prefix of the other two.
  EXPECT_EQ(NewPoller(q, f, nullptr, nullptr, 0ns, 0ns, 0ns).error().what(), "meter cannot be nil");
  // A null logger and zero durations are no errors; they select defaults.
  EXPECT_TRUE(NewPoller(q, f, nullptr, &m, 0ns, 0ns, 0ns));
}

TEST_F(PollerTest, LimitFollowsFreeSlotsAndAZeroCapacityQueueAsksForOne) {
  Start(0);
  Run();
  ASSERT_TRUE(fetcher_->WaitForPolls(1));
  EXPECT_EQ(fetcher_->Limits().at(0), 1);
  // The first poller has to end before Start replaces the members its thread uses.
  Stop();

  Start(5);
  // Three of five slots are taken, so the limit has to be 5 - 3 = 2.
  queue_->Fill(3);
  Run();
  ASSERT_TRUE(fetcher_->WaitForPolls(1));
  EXPECT_EQ(fetcher_->Limits().at(0), 2);
}

// (issue 72) A queue is full for the poller at twice its capacity; from its capacity on it is
// asked past for one command at a time (see AFullQueueIsAskedPastOneCommandAtATime).
TEST_F(PollerTest, AFullQueueIsNotPolledUntilASlotFrees) {
  Start(2);
  // Four entries are twice the capacity of 2, the point at which even single commands are no
  // longer asked for.
  queue_->Fill(4);
  Run();
  // Each round lets one full 100 ms step pass; the short real sleep gives the poller time to poll
  // if it wrongly would.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(100ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fetcher_->Limits().empty());
  EXPECT_EQ(Metric("commands_poll_cycles_total"), -1);  // never added to
  EXPECT_EQ(Metric("commands_poll_last_successful_timestamp_seconds"), 0);
  EXPECT_EQ(Metric("commands_queue_capacity"), 2);
  EXPECT_EQ(Metric("commands_queue_length"), 4);
  // Leaves three entries, still above the capacity but below 4, so the next poll asks for one
  // command beyond it.
  queue_->PopOne();
  // FakeQueue cannot announce the freed slot, so the poller notices it only after its step, and
  // the clock has to be moved until it does. The number of tries is bounded, so a failure cannot
  // loop forever.
  for (int i = 0; i < 1000 && fetcher_->Limits().empty(); ++i) {
    clock_.Advance(100ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fetcher_->WaitForPolls(1));
  EXPECT_EQ(fetcher_->Limits().at(0), 1);
  EXPECT_EQ(Metric("commands_poll_cycles_total"), 1);
}

TEST_F(PollerTest, BackoffGrowsWithJitterAndResetsAfterASuccess) {
  // The fixed random value makes the jitter repeatable and close to its upper end, so that the
  // growth of the delays shows.
  Start(1, [] { return 0.99; });
  const auto other = base::Error::New("controlplane client: unexpected status 500");
  // The script makes polls 1 to 3 fail, 4 and 5 succeed, 6 time out and 7 succeed; poll 8 finds no
  // entry and blocks. Only the four failures lead to a sleep, hence the list 1, 2, 3, 6 below.
  for (int i = 0; i < 3; ++i)
    fetcher_->Add({.request_id = "t" + std::to_string(i), .error = other});
  fetcher_->Add({.request_id = "t-ok"});
  fetcher_->Add({});
  fetcher_->Add({.error = base::Error::New("poll timed out", base::ErrorKind::kDeadlineExceeded)});
  fetcher_->Add({});
  Run();
  // Each wait ends before the next poll starts, on the poller's own thread.
  for (size_t polls : {1, 2, 3, 6}) {
    ASSERT_TRUE(fetcher_->WaitForPolls(polls));
    // 10 s is the default upper bound of the backoff, so one advance covers any of the delays.
    PassSleep(10s);
  }
  ASSERT_TRUE(fetcher_->WaitForPolls(8));

  auto failed = cap_->WithMessage("poll failed; backing off");
  ASSERT_EQ(failed.size(), 3u);
  // The lower end stays at 200 ms while the upper end doubles: just under 200 x 2 = 400 for the
  // second delay and 200 x 4 = 800 for the third.
  const int64_t bounds[][2] = {{200, 200}, {200, 399}, {200, 799}};
  for (size_t i = 0; i < 3; ++i) {
    const int64_t ms = std::stoll(*failed[i].Attr("retry_in_ms"));
    EXPECT_GE(ms, bounds[i][0]);
    EXPECT_LE(ms, bounds[i][1]);
    EXPECT_EQ(failed[i].Attr("tunnel_request_id"), "t" + std::to_string(i));
    EXPECT_EQ(failed[i].Attr("error"), other.what());
  }
  // More than 400 ms is out of reach for the second delay, so this shows that the third has grown
  // further.
  EXPECT_GT(std::stoll(*failed[2].Attr("retry_in_ms")), 400);

  auto timed_out = cap_->WithMessage("poll timed out; backing off");
  ASSERT_EQ(timed_out.size(), 1u);
  // Back at the lower bound, although three failures came earlier: the successes in between reset
  // the backoff.
  EXPECT_EQ(timed_out[0].Attr("retry_in_ms"), "200");
  EXPECT_EQ(timed_out[0].Attr("poll_timeout_ms"), "5000");
  // The scripted timeout has no request id, and the poller logs a placeholder for it.
  EXPECT_EQ(timed_out[0].Attr("tunnel_request_id"), "missing_request_id");

  auto recovered = cap_->WithMessage("poller recovered; polling operational");
  ASSERT_EQ(recovered.size(), 2u);  // once after each run of failures
  EXPECT_EQ(recovered[0].Attr("tunnel_request_id"), "t-ok");
  // Poll 7 carried no request id; unlike the failure lines, the recovery line then omits the
  // attribute.
  EXPECT_EQ(recovered[1].Count("tunnel_request_id"), 0);

  EXPECT_EQ(Metric("commands_poll_errors_total", "error_kind=\"other\""), 3);
  EXPECT_EQ(Metric("commands_poll_errors_total", "error_kind=\"timeout\""), 1);
  // Three plain failures and one timeout; the latency of failed polls is recorded too.
  EXPECT_EQ(Metric("commands_poll_latency_seconds_count", "error=\"true\""), 4);
  EXPECT_GT(Metric("commands_poll_last_successful_timestamp_seconds"), 0);
}

TEST_F(PollerTest, CancellingDuringAPollEndsQuietly) {
  Start(3);
  Run();
  ASSERT_TRUE(fetcher_->WaitForPolls(1));
  // The script is empty, so the poll is blocked when the context ends. It gives the cancellation
  // as its error, and Run leaves before counting it.
  Stop();
  EXPECT_TRUE(done_);
  EXPECT_TRUE(cap_->WithMessage("poll failed; backing off").empty());
  // -1 means that the counter was never added to, as opposed to a value of 0.
  EXPECT_EQ(Metric("commands_poll_errors_total"), -1);
  auto stopped = cap_->WithMessage("poller stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Attr("reason"), "context canceled");
  EXPECT_EQ(cap_->WithMessage("poller started").size(), 1u);
}

// issue 72 decided: the calls a full queue holds may wait a lifetime; the poller goes on asking
// for one command at a time, queued past the capacity, until the queue holds twice it, so that
// a caller's cancellation reaches its call whatever the queue holds.
TEST_F(PollerTest, AFullQueueIsAskedPastOneCommandAtATime) {
  auto q = std::make_shared<PolledCommandQueue>(2);
  std::vector<std::string> looked;
  // Records the order in which commands are pushed, by the test or by the poller.
  q->SetOnPush([&](const PolledCommand& c) { looked.push_back(c.RequestID().String()); });
  ASSERT_TRUE(q->TryPush(Command("x")));
  ASSERT_TRUE(q->TryPush(Command("y")));
  StartOn(std::make_shared<queueAdapter>(q, structlog::Logger()));
  // The queue starts full with 2 entries. Commands a and b raise it to 3 and 4, where the poller
  // stops; c stays in the script until a slot frees.
  fetcher_->Add({.commands = {Command("a")}});
  fetcher_->Add({.commands = {Command("b")}});
  fetcher_->Add({.commands = {Command("c")}});
  Run();
  ASSERT_TRUE(fetcher_->WaitForPolls(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // at twice its capacity: waiting for a slot
  EXPECT_EQ(fetcher_->Limits(), (std::vector<int>{1, 1}));
  EXPECT_EQ(q->Length(), 4u);
  // At 4 entries, twice the capacity, the push is refused, so d must not show up in the list at
  // the end.
  EXPECT_FALSE(q->TryPushBeyond(Command("d")));
  ASSERT_TRUE(q->TryPop());
  ASSERT_TRUE(fetcher_->WaitForPolls(3));
  EXPECT_EQ(fetcher_->Limits().at(2), 1);
  // Joins the thread before looked is read. c is queued even if the cancellation comes first,
  // because the fetcher hands out scripted commands regardless of the context and EnqueueBeyond
  // takes none.
  Stop();
  // Every command was looked at once, as it was queued.
  EXPECT_EQ(looked, (std::vector<std::string>{"x", "y", "a", "b", "c"}));
}

TEST_F(PollerTest, AWaitForAFreeSlotEndsAsSoonAsOneFrees) {
  auto q = std::make_shared<PolledCommandQueue>(2);
  ASSERT_TRUE(q->TryPush(Command("x")));
  ASSERT_TRUE(q->TryPush(Command("y")));
  // Two more entries beyond the capacity bring the queue to 4, where the poller waits instead of
  // asking for one more.
  ASSERT_TRUE(q->TryPushBeyond(Command("x2")));
  ASSERT_TRUE(q->TryPushBeyond(Command("y2")));
  StartOn(std::make_shared<queueAdapter>(q, structlog::Logger()));
  Run();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Real time for a wrong poll to show itself before the limits are checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fetcher_->Limits().empty());
  EXPECT_EQ(Metric("commands_poll_cycles_total"), -1);
  // The fake clock never moves: only the freed slot can end the wait.
  ASSERT_TRUE(q->TryPop());
  ASSERT_TRUE(fetcher_->WaitForPolls(1));
  EXPECT_EQ(fetcher_->Limits().at(0), 1);
  EXPECT_EQ(Metric("commands_poll_cycles_total"), 1);
}

TEST_F(PollerTest, CancellingWhileEnqueueingCountsTheRestAsDropped) {
  Start(4);
  // Command a is accepted and b blocks inside Enqueue until the context ends.
  queue_->Accept(1);
  fetcher_->Add({.commands = {Command("a"), Command("b"), Command("c"), Command("d")}});
  Run();
  // Makes sure that the cancellation hits the poller inside the enqueue of b and not earlier,
  // which would change the counts.
  ASSERT_TRUE(queue_->WaitBlocked());
  Stop();
  EXPECT_EQ(Metric("commands_polled_total"), 4);
  EXPECT_EQ(Metric("commands_enqueued_total"), 1);
  // b, c and d: the blocked command counts as dropped along with those never offered, and 1 + 3
  // gives the 4 polled.
  EXPECT_EQ(Metric("commands_queue_drops_total", "drop_reason=\"context_canceled\""), 3);
}

TEST_F(PollerTest, OverflowUntypedCommandsAndAges) {
  Start(2);
  const auto polled = base::SystemTime(std::chrono::seconds(1800000000));
  // Four commands for two slots, one per case: a has a valid age of 1.5 s, b has no enqueue time,
  // c was enqueued 5 s after it was polled, and the last has no type.
  fetcher_->Add(
      {.commands = {Command("a", polled - 1500ms, polled), Command("b", {}, polled),
                    Command("c", polled + 5s, polled), std::make_shared<UntypedCommand>()}});
  Run();
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the queue is now over-full
  auto overflow = cap_->WithMessage(
      "more commands polled than available slots. tunnel-service is not respecting limit request "
      "and overflowing client");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].Attr("polled"), "4");
  EXPECT_EQ(overflow[0].Attr("available"), "2");
  EXPECT_EQ(cap_->WithMessage("dropping command with unknown type").size(), 1u);
  // The surplus is not discarded: a, b and c are all queued, although the limit was 2.
  EXPECT_EQ(Metric("commands_enqueued_total"), 3);
  EXPECT_EQ(Metric("commands_queue_drops_total", "drop_reason=\"invalid_command_type\""), 1);
  // Only a yields an age; b and c are skipped, and the untyped command is dropped before its age
  // is looked at.
  EXPECT_EQ(Metric("commands_age_seconds_count"), 1);
  EXPECT_DOUBLE_EQ(Metric("commands_age_seconds_sum"), 1.5);
}

}  // namespace
}  // namespace grellix::controlplane::internal
