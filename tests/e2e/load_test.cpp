// Thousands of commands through the fake tunnel service to a fast local upstream with every
// worker busy: each gets exactly its one answer, and the agent's resident memory stays flat
// once warm. GRELLIX_SOAK_SECONDS=<n> turns on a soak of n seconds of the same load.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fault_peers.h"
#include "harness.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelOptions;
using testsupport::FakeTunnelService;

// Passed to the agent as its limit of concurrent MCP requests; the load test also allows this many
// more threads at the end than at the warm sample.
constexpr int kWorkers = 10;
// Passed as the agent's in-flight limit, so it is also the largest limit a poll may carry.
constexpr int kInFlight = 20;
// Growth allowed between the warm sample and the last: generous, since allocator caches and
// the sanitizer's bookkeeping settle slowly.
constexpr long kSlackKiB = 32 * 1024;

// Takes KiB: 1536 gives 1.5.
double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Start must succeed before any other method but TheAgent, since fake_ is null until then. Members
// are destroyed in reverse order, so agent_ goes before the fake service and the upstream it was
// pointed at.
class LoadRun {
 public:
  bool Start(const std::string& tag) {
    FakeTunnelOptions opts;
    opts.poll_hold = 200ms;
    auto fake = FakeTunnelService::Start(opts);
    if (!fake) return false;
    fake_ = std::move(*fake);
    auto args = RunArgs(*fake_);
    const std::vector<std::string> more = {"--mcp.server-url",
                                           upstream_.Url(),
                                           "--mcp.max-concurrent-requests",
                                           std::to_string(kWorkers),
                                           "--control-plane.max-inflight",
                                           std::to_string(kInFlight)};
    args.insert(args.end(), more.begin(), more.end());
    return agent_.Start(args, TempLog(tag), MeasuredEnv()) && agent_.WaitForLog("grellix started");
  }

  void Enqueue(int n) {
    for (int i = 0; i < n; ++i) {
      // The counter runs on across calls, so batches never share an id: two calls with 500 give
      // c-0 to c-499, then c-500 to c-999. CheckAllAnswered relies on that to tell a duplicate
      // answer from a second command.
      std::string id = "c-" + std::to_string(next_++);
      ids_.insert(id);
      fake_->Enqueue(ToolCall(id, "ok").dump());
    }
  }

  // Every command has exactly one post, its answer; the poll never asked for more than the
  // queue holds.
  void CheckAllAnswered() {
    auto posts = CheckPosts(*fake_, ids_);
    size_t answered = 0;
    for (const auto& id : ids_) {
      const auto& got = posts[id];
      EXPECT_EQ(got.size(), 1u) << id;
      // EXPECT_EQ above does not end the check, so the size is tested again before got[0] is read.
      // An answer without a result, such as a JSON-RPC error, is not counted.
      if (got.size() == 1 && got[0]["resp_type"] == "jsonrpc_response" &&
          got[0]["resp_json"]["id"] == id && got[0]["resp_json"].contains("result")) {
        ++answered;
      }
    }
    EXPECT_EQ(answered, ids_.size());
    for (const auto& poll : fake_->Polls()) {
      // Reads the number after the first '=': "limit=20" gives 20. Text that is not a number gives
      // 0 and fails the lower bound.
      int limit = std::atoi(poll.query.substr(poll.query.find('=') + 1).c_str());
      EXPECT_GE(limit, 1) << poll.query;
      EXPECT_LE(limit, kInFlight) << poll.query;
    }
  }

  FakeTunnelService& Fake() { return *fake_; }
  Agent& TheAgent() { return agent_; }
  size_t Commands() const { return ids_.size(); }

 private:
  McpUpstream upstream_;
  std::unique_ptr<FakeTunnelService> fake_;
  Agent agent_;
  std::set<std::string> ids_;
  int next_ = 0;
};

TEST(LoadTest, ThousandsOfCommandsAtFullWorkerCountKeepMemoryFlat) {
  constexpr int kCommands = 3000;
  constexpr size_t kWarmUp = 500;
  LoadRun run;
  ASSERT_TRUE(run.Start("load")) << run.TheAgent().Log();
  const pid_t pid = run.TheAgent().Pid();
  const auto started = std::chrono::steady_clock::now();
  run.Enqueue(kCommands);

  ASSERT_TRUE(run.Fake().WaitForPosts(kWarmUp, 120s)) << run.TheAgent().Log();
  // Sampled with at least 500 answers in, so start-up growth counts in the baseline and not
  // against the agent.
  const long warm = ProcStatus(pid);
  const long warm_threads = ProcStatus(pid, "Threads");
  const long warm_fds = OpenFds(pid);
  long last = warm;
  const auto until = std::chrono::steady_clock::now() + 240s;
  // The 250 ms wait doubles as the sampling interval; the loop ends as soon as all posts are in,
  // or fails the test after 240 s.
  while (!run.Fake().WaitForPosts(kCommands, 250ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "load did not finish";
    last = ProcStatus(pid);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  last = ProcStatus(pid);
  const long peak = ProcStatus(pid, "VmHWM");
  std::cout << "load: " << kCommands << " commands in " << seconds << " s ("
            << static_cast<int>(kCommands / seconds) << "/s); RSS warm " << MiB(warm)
            << " MiB, last " << MiB(last) << " MiB, peak " << MiB(peak) << " MiB\n";
  RecordProperty("commands_per_second", static_cast<int>(kCommands / seconds));
  RecordProperty("rss_peak_kib", static_cast<int>(peak));

  ASSERT_GT(warm, 0);
  // With a warm sample of 100 MiB the limit is 150 + 32 = 182 MiB. The peak is only reported, not
  // checked.
  EXPECT_LE(last, warm * 3 / 2 + kSlackKiB)
      << "warm " << MiB(warm) << " MiB, last " << MiB(last) << " MiB";
  // Read before Stop, while the agent is still running to serve them.
  const std::string metrics = MetricsText(run.TheAgent());
  // Equality also catches a command that was polled twice.
  EXPECT_EQ(MetricSum(metrics, "commands_polled_total"), kCommands) << metrics;
  EXPECT_EQ(MetricSum(metrics, "commands_enqueued_total"), kCommands) << metrics;
  EXPECT_EQ(MetricSum(metrics, "commands_poll_errors_total"), 0) << metrics;
  // Neither threads nor connections pile up per command.
  EXPECT_LE(ProcStatus(pid, "Threads"), warm_threads + kWorkers);
  EXPECT_LE(OpenFds(pid), warm_fds + 2 * kInFlight);
  EXPECT_EQ(run.TheAgent().Stop(), 0) << run.TheAgent().Log();
  // Checked after the agent has exited, so a late second answer is in the posts too.
  run.CheckAllAnswered();
  if (!HasFailure()) fs::remove(run.TheAgent().LogPath());
}

// Off by default: GRELLIX_SOAK_SECONDS=<n> keeps the load up for n seconds, prints a memory
// sample every 10 s, and checks the same invariants at the end.
TEST(LoadTest, Soak) {
  const char* env = std::getenv("GRELLIX_SOAK_SECONDS");
  // Unset, zero, negative or non-numeric values all skip the test.
  const long soak = env ? std::atol(env) : 0;
  if (soak <= 0) GTEST_SKIP() << "set GRELLIX_SOAK_SECONDS to run the soak";
  LoadRun run;
  ASSERT_TRUE(run.Start("soak")) << run.TheAgent().Log();
  const pid_t pid = run.TheAgent().Pid();
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::seconds(soak);
  // A tenth of the soak but at least 10 s: 600 s warms up for 60 s, 30 s for 10 s.
  const auto warm_at = started + std::chrono::seconds(std::max(10L, soak / 10));
  long warm = 0, last = 0;
  auto next_sample = started + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // Topping up only below 200 keeps work queued while holding the backlog under 700, so the
    // queue does not grow with the soak's length.
    if (run.Fake().Pending() < 200) run.Enqueue(500);
    std::this_thread::sleep_for(50ms);
    const auto now = std::chrono::steady_clock::now();
    // Zero means not sampled yet, so the baseline is taken once.
    if (warm == 0 && now >= warm_at) warm = ProcStatus(pid);
    if (now >= next_sample) {
      last = ProcStatus(pid);
      std::cout << "soak: "
                << std::chrono::duration_cast<std::chrono::seconds>(now - started).count() << " s, "
                << run.Fake().Posts().size() << " answers, RSS " << MiB(last) << " MiB\n"
                << std::flush;
      // Stepping from the previous due time, not from now, keeps the samples from drifting by the
      // loop's 50 ms sleeps.
      next_sample += 10s;
    }
  }
  // Commands still queued at the deadline must be answered before the stop, or CheckAllAnswered
  // would count them as missing.
  ASSERT_TRUE(run.Fake().WaitForPosts(run.Commands(), 120s)) << "the queued load did not drain";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  last = ProcStatus(pid);
  std::cout << "soak: " << run.Commands() << " commands in " << seconds << " s ("
            << static_cast<int>(run.Commands() / seconds) << "/s); RSS warm " << MiB(warm)
            << " MiB, last " << MiB(last) << " MiB, peak " << MiB(ProcStatus(pid, "VmHWM"))
            << " MiB\n";
  ASSERT_GT(warm, 0);
  EXPECT_LE(last, warm * 3 / 2 + kSlackKiB);
  EXPECT_EQ(run.TheAgent().Stop(), 0);
  run.CheckAllAnswered();
  if (!HasFailure()) fs::remove(run.TheAgent().LogPath());
}

}  // namespace
}  // namespace grellix::e2e
