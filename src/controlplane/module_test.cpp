/*
 * Tests the metadata state and the command queue directly, then the whole module inside a
 * container. The module tests run against a fake tunnel service and compare three things: the
 * state, the queue and the captured log records. Settings in cfg_ must be changed before App(),
 * which copies them, and the fake is scripted before Start so that the first requests already meet
 * the script. Log records are read after Stop, when both background tasks have finished.
 */
#include "controlplane/module.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "controlplane/internal/client.h"
#include "controlplane/internal/polled_command.h"
#include "controlplane/test_util.h"
#include "di/app.h"
#include "log/options.h"
#include "support/fake_tunnel_service.h"
#include "telemetry/telemetry.h"

namespace grellix::controlplane {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTunnelService;

// Covers the three ways a wait can end: no outcome within the limit, an outcome arriving during
// the wait, and an outcome already there.
TEST(MetadataStateTest, SetOnceAndBoundedWaits) {
  MetadataState state;
  // A zero limit turns Wait into a plain look at the current state.
  auto unknown = state.Wait(0ns);
  EXPECT_FALSE(unknown.known);
  EXPECT_FALSE(state.Wait(20ms).known);

  // Sets the value about 100 ms into a wait that allows 10 s, so a pass shows that Set wakes the
  // waiter early.
  std::jthread later([&] {
    std::this_thread::sleep_for(100ms);
    state.Set(TunnelMetadata{"t1", "Name", "Desc"}, std::nullopt);
  });
  auto got = state.Wait(10s);
  ASSERT_TRUE(got.known);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.metadata, (TunnelMetadata{"t1", "Name", "Desc"}));

  // The first outcome stands: this later error is dropped, and the checks below still find the
  // name and no error.
  state.Set(std::nullopt, base::Error::New("late"));
  auto again = state.Wait(0ns);
  EXPECT_TRUE(again.known);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.metadata->name, "Name");

  // The free functions accept a null state and report it as unknown.
  EXPECT_FALSE(WaitMetadata(nullptr, 10ms).known);
  SetMetadata(nullptr, TunnelMetadata{}, std::nullopt);  // no effect, no crash
}

// Walks a queue of capacity 2 through full, blocked, drained and empty, then repeats the handover
// with capacity 0.
TEST(PolledCommandQueueTest, BoundedFIFOWithContextEndedWaits) {
  PolledCommandQueue q(2);
  auto a = std::make_shared<const internal::basePolledCommand>(internal::baseFields{});
  auto b = std::make_shared<const internal::basePolledCommand>(internal::baseFields{});
  auto bg = base::Context::Background();
  EXPECT_TRUE(q.Push(bg, a));
  EXPECT_TRUE(q.TryPush(b));
  // Both places are taken, so a third command is refused at once and the length stays 2.
  EXPECT_FALSE(q.TryPush(a));
  EXPECT_EQ(q.Length(), 2u);
  {
    // Nobody pops here, so Push waits until the 50 ms context ends and then returns false without
    // adding the command.
    auto [ctx, cancel] = base::Context::WithTimeout(bg, 50ms);
    EXPECT_FALSE(q.Push(ctx, a));
    cancel();
  }
  // The delay gives the Push below time to find the queue full and start waiting.
  std::jthread consumer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*q.Pop(bg), a);
  });
  EXPECT_TRUE(q.Push(bg, a));  // waits for the consumer
  consumer.join();
  // The consumer took the first a, which left b, and the waiting Push then added a behind it. The
  // order now is b, a.
  EXPECT_EQ(*q.TryPop(), b);
  EXPECT_EQ(*q.Pop(bg), a);
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 50ms);
  EXPECT_FALSE(q.Pop(ctx).has_value());
  cancel();

  // With capacity 0 and no consumer waiting, TryPush has no room. Push succeeds only once the
  // taker is inside Pop.
  PolledCommandQueue handover(0);
  EXPECT_FALSE(handover.TryPush(a));
  std::jthread taker([&] { EXPECT_EQ(*handover.Pop(bg), a); });
  EXPECT_TRUE(handover.Push(bg, a));
}

// Follows one watcher that is kept and one that is withdrawn through two removals.
TEST(PolledCommandQueueTest, RoomWatchersWakeOnceWhenACommandLeaves) {
  PolledCommandQueue q(1);
  auto a = std::make_shared<const internal::basePolledCommand>(internal::baseFields{});
  ASSERT_TRUE(q.TryPush(a));
  int woken = 0, withdrawn = 0;
  auto watch = q.WatchForRoom([&] { ++woken; });
  // Dropping the returned handle at once withdraws this watcher, so its counter must stay at 0.
  q.WatchForRoom([&] { ++withdrawn; }).reset();
  ASSERT_TRUE(q.TryPop());
  EXPECT_EQ(woken, 1);
  // The second removal finds no watcher left, because the first one emptied the list; woken
  // therefore stays at 1.
  ASSERT_TRUE(q.TryPush(a));
  ASSERT_TRUE(q.Pop(base::Context::Background()));
  EXPECT_EQ(woken, 1);  // once only
  EXPECT_EQ(withdrawn, 0);
}

// Gives each test its own fake service, config, log capture and queue. The test and the container
// share the queue and the state, so results can be read without asking the container.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeTunnelService::Start({.poll_hold = 100ms});
    ASSERT_TRUE(f) << f.error().what();
    fake_ = std::move(*f);
    cfg_.base_url = *net::ParseUrl(fake_->BaseURL());
    cfg_.tunnel_id = types::TunnelID(fake_->Options().tunnel_id);
    cfg_.api_key = fake_->Options().api_key;
    cfg_.poll_timeout = 5s;
    std::tie(logger_, cap_) = testing::CaptureLogger();
  }
  // Builds the container without starting it. No tlsconfig::Bundle is supplied, so these tests
  // also cover the client's path for an absent one. Passing false leaves the queue out.
  std::unique_ptr<di::App> App(bool with_queue = true) {
    std::vector<di::Option> opts = {
        di::Supply(std::make_shared<config::ControlPlaneConfig>(cfg_)),
        di::Supply(std::make_shared<log::LoggingOptions>()),
        di::Supply(std::make_shared<structlog::Logger>(logger_)),
        di::Supply(provider_),
    };
    if (with_queue) opts.push_back(di::Supply(queue_));
    opts.push_back(Module());
    // Picks up the module's MetadataState during construction; until App() has run, state_ is
    // null.
    opts.push_back(di::Invoke([this](di::Resolver& r) -> base::Status {
      auto s = r.Get<MetadataState>();
      if (!s) return base::Fail(s.error());
      state_ = *s;
      return base::Ok();
    }));
    return di::App::New(std::move(opts));
  }
  // The context is cancelled as soon as Start returns. Tasks that depended on it would die here,
  // so the tests also show that they run on contexts of their own.
  base::Status Start(di::App& app) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto st = app.Start(ctx);
    cancel();
    return st;
  }
  // The 10 s limit reaches the stop hooks: a task that ignores its cancel makes Stop return an
  // error instead of hanging the test.
  base::Status Stop(di::App& app) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto st = app.Stop(ctx);
    cancel();
    return st;
  }
  // Returns the first match, or SIZE_MAX, which is larger than any real index, when the message
  // was not logged.
  size_t IndexOf(std::string_view msg) {
    auto recs = cap_->Records();
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].message == msg) return i;
    }
    return SIZE_MAX;
  }

  std::unique_ptr<FakeTunnelService> fake_;
  config::ControlPlaneConfig cfg_;
  structlog::Logger logger_;
  std::shared_ptr<testing::CaptureHandler> cap_;
  std::shared_ptr<telemetry::MeterProvider> provider_ = telemetry::MeterProvider::New();
  std::shared_ptr<PolledCommandQueue> queue_ = std::make_shared<PolledCommandQueue>(4);
  std::shared_ptr<MetadataState> state_;
};

// The normal run from start to stop: one metadata request, one command delivered, and log records
// in the expected order.
TEST_F(ModuleTest, FetchesMetadataOnceAndFeedsTheQueueUntilStopped) {
  fake_->Enqueue(
      R"({"request_id":"r1","shard_token":"s1","command_type":"jsonrpc","jsonrpc":{"jsonrpc":"2.0","id":1,"method":"ping"}})");
  auto app = App();
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  ASSERT_TRUE(Start(*app));
  auto got = state_->Wait(10s);
  ASSERT_TRUE(got.known);
  ASSERT_TRUE(got.metadata);
  EXPECT_EQ(got.metadata->name, "Fake tunnel");
  // The limit keeps a lost command from blocking the test for good; Pop then returns nothing and
  // the assertion below fails.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto cmd = queue_->Pop(ctx);
  cancel();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ((*cmd)->RequestID().String(), "r1");

  ASSERT_TRUE(Stop(*app));
  auto fetched = cap_->WithMessage("tunnel metadata fetched");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].Attr("component"), "controlplane");
  EXPECT_EQ(fetched[0].Attr("tunnel_id"), fake_->Options().tunnel_id);
  auto route = cap_->WithMessage("control-plane route resolved");
  ASSERT_EQ(route.size(), 1u);
  EXPECT_EQ(route[0].Attr("route_kind"), "control_plane");
  EXPECT_EQ(route[0].Attr("route_name"), "control-plane");
  EXPECT_EQ(route[0].Attr("target_host"), "127.0.0.1:" + std::to_string(fake_->Port()));
  EXPECT_EQ(route[0].Attr("route_mode"), "direct");

  // These hold because the hooks log before they launch the thread and before they cancel it.
  EXPECT_LT(IndexOf("starting control-plane poller"), IndexOf("poller started"));
  EXPECT_LT(IndexOf("stopping control-plane poller"), IndexOf("poller stopped"));
  EXPECT_EQ(cap_->WithMessage("poller stopped").at(0).Attr("reason"), "context canceled");
  size_t metadata_requests = 0;
  // Adds 1 for each request whose path has the metadata prefix and 0 for the others, so polls
  // don't count.
  for (const auto& r : fake_->Requests()) metadata_requests += r.path.starts_with("/v1/tunnels/");
  EXPECT_EQ(metadata_requests, 1u);
}

// A 404 must not fail Start; it becomes a known outcome that has an error and no metadata.
TEST_F(ModuleTest, AFailedMetadataFetchIsKeptWithItsStatus) {
  fake_->SetMetadata({.status = 404, .body = R"({"error":"not found"})"});
  auto app = App();
  ASSERT_FALSE(app->Err());
  ASSERT_TRUE(Start(*app));
  auto got = state_->Wait(10s);
  ASSERT_TRUE(got.known);
  EXPECT_FALSE(got.metadata);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->what(), "controlplane client: unexpected metadata status 404");
  // The stored error keeps its concrete type, so a reader of the state can still get at the status
  // code.
  EXPECT_NE(base::As<internal::MetadataStatusError>(*got.error), nullptr);
  ASSERT_TRUE(Stop(*app));
  auto warns = cap_->WithMessage("tunnel metadata fetch failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Attr("status_code"), "404");
  EXPECT_EQ(warns[0].Attr("status"), "404 Not Found");
  // The warning carries the error's words, which name where a refused redirect pointed (issue
  // 45).
  EXPECT_EQ(warns[0].Attr("error"), "controlplane client: unexpected metadata status 404");
}

// Stops the app while the metadata request hangs, which takes the task's cancelled branch.
TEST_F(ModuleTest, StoppingDuringTheMetadataFetchLeavesItUnknownAndQuiet) {
  fake_->SetMetadata({.hang = true});
  auto app = App();
  ASSERT_FALSE(app->Err());
  ASSERT_TRUE(Start(*app));
  // A poll arriving while the fetch is stuck shows that the two tasks don't wait for each other.
  ASSERT_TRUE(fake_->WaitForPolls(1));
  EXPECT_FALSE(state_->Wait(100ms).known);
  // Stop can succeed only if the cancel breaks off the hanging request within the 10 s limit.
  auto st = Stop(*app);
  EXPECT_TRUE(st) << st.error().what();
  // The cancelled branch stores nothing and logs nothing, so the state is still unknown and no
  // warning appears.
  EXPECT_FALSE(state_->Wait(0ns).known);
  EXPECT_TRUE(cap_->WithMessage("tunnel metadata fetch failed").empty());
  EXPECT_TRUE(cap_->WithMessage("poll failed; backing off").empty());
}

TEST_F(ModuleTest, PollingSurvivesErrorsResetsAndHangsWithoutLosingACommand) {
  // Only the scripted hang is meant to reach the poll timeout; the other polls get room to
  // answer on a loaded machine, so none times out (or drops the command) by its own slowness.
  cfg_.poll_timeout = 3s;
  // The fake answers the first polls with a 500, a reset and a hang; the queued command has to
  // survive all three.
  fake_->ScriptPolls({{.status = 500, .body = "busy"}, {.reset = true}, {.hang = true}});
  fake_->Enqueue(R"({"request_id":"r1","shard_token":"s1","command_type":"oauth_discovery"})");
  auto app = App();
  ASSERT_FALSE(app->Err());
  ASSERT_TRUE(Start(*app));
  // The hang alone uses up the 3 s poll timeout and backoffs come on top, so 20 s leaves ample
  // room.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto cmd = queue_->Pop(ctx);
  cancel();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ((*cmd)->RequestID().String(), "r1");
  ASSERT_TRUE(Stop(*app));

  auto failed = cap_->WithMessage("poll failed; backing off");
  // Only the 500 and the reset are logged as failures. The hang has its own message, checked
  // below, which makes three faults in all but a single recovery record.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Attr("error"), "controlplane client: unexpected status 500");
  EXPECT_TRUE(failed[0].Attr("tunnel_request_id")->starts_with("treq-"));
  EXPECT_TRUE(failed[1].Attr("error")->starts_with("controlplane client: read poll response: "));
  auto timed_out = cap_->WithMessage("poll timed out; backing off");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].Attr("poll_timeout_ms"), "3000");
  EXPECT_EQ(cap_->WithMessage("poller recovered; polling operational").size(), 1u);
}

// Both faults must appear from building the container alone; Start is not called.
TEST_F(ModuleTest, WiringFaults) {
  auto no_queue = App(false);
  ASSERT_TRUE(no_queue->Err());
  EXPECT_NE(no_queue->Err()->what().find("controlplane poller: dispatcher queue is nil"),
            std::string::npos)
      << no_queue->Err()->what();

  // Changes only the next app, since the first one was built from its own copy of cfg_.
  cfg_.api_key.clear();
  auto no_key = App();
  ASSERT_TRUE(no_key->Err());
  EXPECT_NE(no_key->Err()->what().find("controlplane client: control-plane.api-key is required"),
            std::string::npos)
      << no_key->Err()->what();
}

}  // namespace
}  // namespace grellix::controlplane
