// The built binary at its limits: OAuth discovery off the main channel, back-pressure against a
// slow upstream, and SIGTERM while calls are in flight.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "harness.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/server.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeRequest;
using testsupport::FakeTunnelService;

// The defaults of control-plane.max-inflight and mcp.max-concurrent-requests.
constexpr int kQueueCapacity = 20;
constexpr int kWorkers = 10;
// (issue 72) A full queue is asked past for one command at a time up to twice its capacity, so
// that a cancellation reaches its call whatever the queue holds.
constexpr int kQueueHolds = 2 * kQueueCapacity;
constexpr int kMaxAccepted = kQueueHolds + 1 + kWorkers;

// A streamable HTTP MCP server that answers everything at once except calls of the tool "slow",
// which it holds until Open() or until the caller goes away: before any answer, or (streaming)
// after the headers of an event-stream answer, so the caller is already reading.
class GatedUpstream {
 public:
  static std::string ToolName(const json& msg) {
    auto params = msg.find("params");
    if (params == msg.end() || !params->is_object()) return "";
    auto name = params->find("name");
    return name != params->end() && name->is_string() ? name->get<std::string>() : "";
  }

  explicit GatedUpstream(bool streaming = false)
      : streaming_(streaming),
        server_([this](net::ResponseWriter& w, const net::ServerRequest& r) { Serve(w, r); }) {}
  ~GatedUpstream() { Open(); }
  GatedUpstream(const GatedUpstream&) = delete;
  GatedUpstream& operator=(const GatedUpstream&) = delete;

  std::string Url() const { return server_.Url(); }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Calls held right now.
  int Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  bool WaitHeld(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
  }
  // Waits until no call is held; then the number of held calls whose caller left before the
  // gate opened.
  int WaitSettled(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return held_ == 0; });
    return abandoned_;
  }

 private:
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) {
    auto body = r.ReadBody(1 << 20);
    json msg = body ? json::parse(*body, nullptr, false) : json();
    if (r.method != "POST" || !msg.is_object()) {
      net::NotFound(w, r);
      return;
    }
    if (!msg.contains("id")) {
      w.WriteHeader(202);
      return;
    }
    const std::string method = msg.value("method", "");
    json result = json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "gated"}, {"version", "1"}}}};
    } else if (method == "tools/call" && ToolName(msg) == "slow") {
      if (streaming_) {
        w.Headers().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        (void)w.Flush();
      }
      const base::Context ctx = r.Context();
      auto reg = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      // The bound keeps a broken test from hanging; no case waits this long.
      cv_.wait_for(lock, 120s, [&] { return open_ || ctx.Done(); });
      --held_;
      cv_.notify_all();
      if (!open_) {
        ++abandoned_;
        return;
      }
    }
    if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "done"}}})}};
    }
    const std::string answer =
        json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump();
    if (streaming_ && method == "tools/call" && ToolName(msg) == "slow") {
      (void)w.Write("event: message\ndata: " + answer + "\n\n");
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(answer);
  }

  const bool streaming_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0;
  int abandoned_ = 0;
  mcpclient::testing::FakeServer server_;  // last: stops before the state above goes
};

// A tools/call; the upstream holds the tool "slow" and answers any other at once.
json Call(int n, const std::string& tool = "slow") {
  return {{"jsonrpc", "2.0"},
          {"id", n},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", json::object()}}}};
}

std::string CallID(int n) { return "call-" + std::to_string(n); }

int PollLimit(const FakeRequest& poll) {
  const std::string key = "limit=";
  auto at = poll.query.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(poll.query.c_str() + at + key.size());
}

// The value of the first sample of `name` in the agent's /metrics, or -1.
double Metric(const Agent& agent, const std::string& name) {
  json line = json::parse(agent.LogLine("health server listening"), nullptr, false);
  if (!line.is_object() || !line["addr"].is_string()) return -1;
  net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                     10s);
  auto req = net::NewRequest(base::Context::Background(), "GET",
                             "http://" + line["addr"].get<std::string>() + "/metrics");
  if (!req) return -1;
  auto resp = client.Do(std::move(*req));
  if (!resp || resp->status != 200) return -1;
  auto body = resp->body->ReadAll(1 << 22);
  if (!body) return -1;
  std::istringstream lines(*body);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind(name, 0) != 0 || l.size() <= name.size()) continue;
    if (l[name.size()] != ' ' && l[name.size()] != '{') continue;
    return std::atof(l.c_str() + l.rfind(' ') + 1);
  }
  return -1;
}

size_t CommandsIn(const FakeRequest& poll) {
  if (poll.status != 200) return 0;
  json body = json::parse(poll.body, nullptr, false);
  return body.is_object() && body["commands"].is_array() ? body["commands"].size() : 0;
}

// The agent against the fake and one upstream, started and announced.
struct Rig {
  std::unique_ptr<FakeTunnelService> fake;
  Agent agent;

  void Start(const std::string& tag, const std::vector<std::string>& extra) {
    testsupport::FakeTunnelOptions opts;
    opts.poll_hold = 200ms;
    auto started = FakeTunnelService::Start(opts);
    ASSERT_TRUE(started) << started.error().what();
    fake = std::move(*started);
    auto args = RunArgs(*fake);
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(agent.Start(args, TempLog(tag)));
    ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  }

  // Commands the fake has handed out: queued minus still pending.
  int Accepted(int queued) const { return queued - static_cast<int>(fake->Pending()); }

  // Waits until `n` commands have left the fake; false after the timeout.
  bool WaitAccepted(int queued, int n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (Accepted(queued) < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return Accepted(queued) >= n;
  }
};

TEST(MainRoadLimitsTest, OAuthDiscoveryOffMainGetsTheUnsupportedChannelObject) {
  GatedUpstream upstream;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(
      rig.Start("oauth", {"--mcp.server-url", "channel=main,url=" + upstream.Url(),
                          "--mcp.server-url", "channel=docs,url=" + upstream.Url()}));

  struct Case {
    std::string sent;  // the command's channel
    std::string want;  // its canonical form, as the reply names it
  };
  const std::vector<Case> cases = {
      {"docs", "docs"},            // configured, but not main
      {"Docs", "docs"},            // the same channel in another case
      {"elsewhere", "elsewhere"},  // not configured at all
      {"harpoon", "harpoon"},      // reserved, with no targets
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.sent);
    const std::string id = "oauth-" + std::to_string(i);
    rig.fake->Enqueue(json{{"request_id", id},
                           {"shard_token", "shard-" + id},
                           {"command_type", "oauth_discovery"},
                           {"channel", c.sent},
                           {"headers", {{"X-Request-Id", {"cp-" + id}}}}}
                          .dump());
    auto posts = PostsFor(*rig.fake, id, 1);
    ASSERT_EQ(posts.size(), 1u);
    const json& p = posts[0];
    EXPECT_EQ(p["resp_type"], "oauth_discovery_response") << p.dump();
    EXPECT_EQ(p["resp_code"], 400) << p.dump();
    EXPECT_EQ(p["channel"], c.want) << p.dump();
    EXPECT_FALSE(p.contains("resp_headers")) << p.dump();
    const json want = {{"error",
                        {{"code", "unsupported_channel"},
                         {"message", "unsupported channel \"" + c.want + "\""},
                         {"type", "invalid_request_error"}}}};
    EXPECT_EQ(p["resp_json"], want) << p.dump();
  }
  // The object goes out compact with its keys in order.
  auto raw = rig.fake->PostsFor("oauth-0");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(
      raw[0].body.find(
          R"({"error":{"code":"unsupported_channel","message":"unsupported channel \"docs\"","type":"invalid_request_error"}})"),
      std::string::npos)
      << raw[0].body;

  EXPECT_EQ(rig.agent.Stop(), 0) << rig.agent.Log();
  if (!HasFailure()) fs::remove(rig.agent.LogPath());
}

// (issue 41) An OAuth discovery on main that fails gets one oauth_discovery_response: the
// error object of the unsupported-channel reply with code "oauth_discovery_failed", type
// "upstream_error" and status 502, whatever failed: the document refused (not found, a
// server error, invalid), refused when encoded for posting, or its server gone. A document
// that works is relayed as it came, once.
TEST(MainRoadLimitsTest, EveryOAuthDiscoveryOnMainGetsOneReply) {
  std::mutex mu;
  std::string mode = "document";
  std::string resource;
  auto upstream = std::make_unique<mcpclient::testing::FakeServer>([&](net::ResponseWriter& w,
                                                                       const net::ServerRequest&
                                                                           r) {
    if (r.method == "GET" && r.target.rfind("/.well-known/oauth-protected-resource", 0) == 0) {
      std::lock_guard lock(mu);
      w.Headers().Set("Content-Type", "application/json");
      if (mode == "not-found" || mode == "server-error") {
        w.WriteHeader(mode == "not-found" ? 404 : 500);
        (void)w.Write("no document here");
        return;
      }
      json doc = {{"resource", resource}};
      if (mode == "invalid") doc["resource"] = 5;
      std::string body = doc.dump();
      if (mode == "too-deep") {
        // An unknown member the check skips, deeper than a posted reply may nest.
        body.pop_back();
        body += R"(,"x":)" + std::string(600, '[') + std::string(600, ']') + "}";
      }
      w.WriteHeader(200);
      (void)w.Write(body);
      return;
    }
    auto body = r.ReadBody(1 << 20);
    json msg = body ? json::parse(*body, nullptr, false) : json();
    if (r.method != "POST" || !msg.is_object() || !msg.contains("id")) {
      w.WriteHeader(r.method == "POST" ? 202 : 405);
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", json::object()}}.dump());
  });
  resource = upstream->Url();
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start("oauth-main", {"--mcp.server-url", upstream->Url()}));
  Rig refused;
  testsupport::RefusingPort refusing;  // held for the whole test: nothing else can take it

  struct Case {
    std::string mode;
    std::string message;  // in the error object's message; "" for the document
  };
  const std::vector<Case> cases = {
      {"document", ""},
      {"not-found", "oauth discovery invalid metadata"},
      {"server-error", "oauth discovery invalid metadata"},
      {"invalid", "oauth discovery invalid metadata"},
      // issue 52 decided: in the agent's own words, never the encoder's type names.
      {"too-deep", "the OAuth metadata document was fetched but refused"},
      {"document", ""},
      {"refused", "Couldn't connect to server"},  // another agent, whose main server is not there
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.mode);
    Rig* on = &rig;
    if (c.mode == "refused") {
      ASSERT_NE(refusing.Port(), 0);
      const std::string down = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/mcp";
      ASSERT_NO_FATAL_FAILURE(refused.Start("oauth-refused", {"--mcp.server-url", down}));
      on = &refused;
    } else {
      std::lock_guard lock(mu);
      mode = c.mode;
    }
    const std::string id = "disc-" + std::to_string(i);
    on->fake->Enqueue(json{{"request_id", id},
                           {"shard_token", "shard-" + id},
                           {"command_type", "oauth_discovery"},
                           {"channel", "main"},
                           {"headers", {{"X-Request-Id", {"cp-" + id}}}}}
                          .dump());
    // Failed candidates are tried again with longer time limits: wait generously.
    std::vector<json> posts;
    for (int tries = 0; tries < 2 && posts.empty(); ++tries) posts = PostsFor(*on->fake, id, 1);
    ASSERT_EQ(posts.size(), 1u) << on->agent.Log();
    const json& p = posts[0];
    EXPECT_EQ(p["resp_type"], "oauth_discovery_response") << p.dump();
    EXPECT_EQ(p["channel"], "main") << p.dump();
    if (c.message.empty()) {
      EXPECT_EQ(p["resp_code"], 200) << p.dump();
      EXPECT_EQ(p["resp_json"]["resource"], resource) << p.dump();
      continue;
    }
    EXPECT_EQ(p["resp_code"], 502) << p.dump();
    EXPECT_EQ(p["resp_json"]["error"]["code"], "oauth_discovery_failed") << p.dump();
    EXPECT_EQ(p["resp_json"]["error"]["type"], "upstream_error") << p.dump();
    EXPECT_NE(p["resp_json"]["error"].value("message", "").find(c.message), std::string::npos)
        << p.dump();
    EXPECT_EQ(p["resp_json"]["error"].value("message", "").find("MarshalJSON"), std::string::npos)
        << p.dump();
  }
  EXPECT_EQ(rig.agent.Stop(), 0) << rig.agent.Log();
  EXPECT_EQ(refused.agent.Stop(), 0) << refused.agent.Log();
  // Nothing more came for any of them after its one reply.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Rig& on = cases[i].mode == "refused" ? refused : rig;
    EXPECT_EQ(on.fake->PostsFor("disc-" + std::to_string(i)).size(), 1u) << i;
  }
  if (!HasFailure()) {
    fs::remove(rig.agent.LogPath());
    fs::remove(refused.agent.LogPath());
  }
}

TEST(MainRoadLimitsTest, SlowCallsBoundWhatTheAgentAcceptsAndThePollLimitFollowsFreeSlots) {
  GatedUpstream upstream;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start("backpressure", {"--mcp.server-url", upstream.Url()}));
  ASSERT_TRUE(rig.fake->WaitForPolls(1));

  const int queued = kMaxAccepted + 14;
  for (int i = 0; i < queued; ++i) {
    rig.fake->Enqueue(Command(CallID(i), "main", Call(i)).dump());
  }
  ASSERT_TRUE(upstream.WaitHeld(kWorkers, 20s)) << upstream.Held();
  ASSERT_TRUE(rig.WaitAccepted(queued, kMaxAccepted, 20s))
      << "accepted " << rig.Accepted(queued) << "\n"
      << rig.agent.Log();

  // The fake records a poll after answering it: wait for the last answer to be on record.
  auto handed_out = [&] {
    int n = 0;
    for (const auto& poll : rig.fake->Polls()) n += static_cast<int>(CommandsIn(poll));
    return n;
  };
  (void)testsupport::WaitUntil([&] { return handed_out() >= kMaxAccepted; });

  // Full: the agent takes nothing more and stops polling, however long the calls take.
  const size_t polls_when_full = rig.fake->Polls().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.Accepted(queued), kMaxAccepted);
  EXPECT_EQ(upstream.Held(), kWorkers);
  EXPECT_EQ(rig.fake->Polls().size(), polls_when_full);
  EXPECT_TRUE(rig.fake->Posts().empty());
  // What the agent reports of itself: a full queue and every worker busy.
  EXPECT_EQ(Metric(rig.agent, "commands_queue_capacity"), kQueueCapacity);
  EXPECT_EQ(Metric(rig.agent, "commands_queue_length"), kQueueHolds);
  EXPECT_EQ(Metric(rig.agent, "dispatcher_worker_pool_capacity"), kWorkers);
  EXPECT_EQ(Metric(rig.agent, "dispatcher_worker_pool_occupancy"), kWorkers);

  // Each poll asked for at most the slots free at that moment (one past a full queue): the
  // queue holds what was handed out before, less what the listener and the workers took (no
  // call has ended yet).
  const auto polls = rig.fake->Polls();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(PollLimit(polls.front()), kQueueCapacity);
  int before = 0;
  for (const auto& poll : polls) {
    const int limit = PollLimit(poll);
    const int queue_at_least = std::max(0, before - 1 - kWorkers);
    EXPECT_GE(limit, 1) << poll.query;
    EXPECT_LE(limit, std::max(1, kQueueCapacity - queue_at_least))
        << poll.query << " after " << before;
    EXPECT_LE(static_cast<int>(CommandsIn(poll)), limit);
    before += static_cast<int>(CommandsIn(poll));
  }
  EXPECT_EQ(before, kMaxAccepted);

  // Once the calls end, polling resumes and every command gets its one answer.
  upstream.Open();
  for (int i = 0; i < queued; ++i) {
    auto posts = PostsFor(*rig.fake, CallID(i), 1);
    ASSERT_EQ(posts.size(), 1u) << CallID(i);
    EXPECT_EQ(posts[0]["resp_type"], "jsonrpc_response");
    EXPECT_EQ(posts[0]["resp_json"]["id"], i);
    EXPECT_TRUE(posts[0]["resp_json"].contains("result")) << posts[0].dump();
  }
  EXPECT_EQ(rig.fake->Pending(), 0u);
  for (const auto& poll : rig.fake->Polls()) {
    EXPECT_GE(PollLimit(poll), 1);
    EXPECT_LE(PollLimit(poll), kQueueCapacity);
  }

  EXPECT_EQ(rig.agent.Stop(), 0) << rig.agent.Log();
  EXPECT_EQ(rig.agent.Log().find("more commands polled than available slots"), std::string::npos);
  if (!HasFailure()) fs::remove(rig.agent.LogPath());
}

// The calls in flight are held either before the upstream answers or while the agent reads an
// event stream whose response has not come yet.
class SigtermTest : public ::testing::TestWithParam<bool> {};

TEST_P(SigtermTest, CancelsCallsInFlightAndDropsQueuedOnesWithoutReply) {
  const bool streaming = GetParam();
  GatedUpstream upstream(streaming);
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(streaming ? "sigterm-stream" : "sigterm",
                                    {"--mcp.server-url", upstream.Url(), "--log.level", "debug"}));

  // Traffic flows before the stop: a quick call is answered.
  rig.fake->Enqueue(Command("warm", "main", Call(-1, "quick")).dump());
  ASSERT_EQ(PostsFor(*rig.fake, "warm", 1).size(), 1u);

  const int queued = kMaxAccepted + 5;
  for (int i = 0; i < queued; ++i) {
    rig.fake->Enqueue(Command(CallID(i), "main", Call(i)).dump());
  }
  ASSERT_TRUE(upstream.WaitHeld(kWorkers, 20s)) << upstream.Held();
  ASSERT_TRUE(rig.WaitAccepted(queued, kMaxAccepted, 20s)) << rig.Accepted(queued);
  const auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  if (streaming) {
    // The upstream holds a call once its head is flushed; the agent may still be taking that
    // head in. The stop must find each held call reading.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return count(rig.agent.Log(), "dispatcher reading response from MCP server") >=
             static_cast<size_t>(kWorkers) + 1;  // the warm call read too
    })) << rig.agent.Log();
  }

  kill(rig.agent.Pid(), SIGTERM);
  // Within the stop budget (15 s) plus room for a loaded machine.
  const int code = rig.agent.Wait(30s);
  ASSERT_NE(code, -1) << "still running after SIGTERM\n" << rig.agent.Log();
  EXPECT_EQ(code, 0) << rig.agent.Log();

  // The calls in flight were cancelled upstream, and nothing was posted for any of the held
  // commands: neither the cancelled calls nor the ones queued or waiting for a worker.
  EXPECT_EQ(upstream.WaitSettled(10s), kWorkers);
  for (const auto& post : rig.fake->Posts()) {
    EXPECT_EQ(post.request_id, "warm") << post.body;
  }
  EXPECT_EQ(rig.fake->Pending(), static_cast<size_t>(queued - kMaxAccepted));
  const std::string log = rig.agent.Log();
  EXPECT_NE(log.find("poller stopped"), std::string::npos);
  EXPECT_EQ(log.find("failed to release dispatcher worker pool"), std::string::npos) << log;
  if (streaming) {
    // Reading ended by the stop: logged, never answered.
    EXPECT_EQ(count(log, "MCP connection context canceled while reading response"),
              static_cast<size_t>(kWorkers))
        << log;
    // One read for each call: the wait above counted only calls.
    EXPECT_EQ(count(log, "dispatcher reading response from MCP server"),
              static_cast<size_t>(kWorkers) + 1)
        << log;
  }
  if (!HasFailure()) fs::remove(rig.agent.LogPath());
}

INSTANTIATE_TEST_SUITE_P(InFlight, SigtermTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Reading" : "Writing"; });

}  // namespace
}  // namespace grellix::e2e
