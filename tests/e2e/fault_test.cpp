// The built binary under faults: a tunnel service that fails, resets and hangs its polls or
// refuses posts; upstreams that are slow, cut their streams, answer garbage or die mid-call;
// SIGTERM while commands are in flight. Whatever happens, every post carries its command's
// shard token, no command gets two final answers, and a call answered upstream is answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fault_peers.h"
#include "harness.h"
#include "support/fake_tunnel_service.h"
#include "support/test_http_server.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelOptions;
using testsupport::FakeTunnelService;
using testsupport::PollScript;
using testsupport::WaitUntil;

std::unique_ptr<FakeTunnelService> StartFake() {
  FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  EXPECT_TRUE(fake) << fake.error().what();
  return fake ? std::move(*fake) : nullptr;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool HasFinal(const FakeTunnelService& fake, const std::string& id) {
  for (const auto& p : fake.PostsFor(id)) {
    if (IsFinal(json::parse(p.body, nullptr, false))) return true;
  }
  return false;
}

void ExpectAnswer(const std::vector<json>& posts, const std::string& id) {
  ASSERT_FALSE(posts.empty()) << id;
  const json& last = posts.back();
  EXPECT_EQ(last["resp_type"], "jsonrpc_response") << last.dump();
  EXPECT_EQ(last["resp_json"]["id"], id) << last.dump();
  EXPECT_TRUE(last["resp_json"].contains("result")) << last.dump();
}

// An agent-built JSON-RPC error for call `id`; `code` 0 accepts any status. The Content-Type is
// the upstream's when it sent one with an error status, else JSON.
void ExpectErrorReply(const std::vector<json>& posts, const std::string& id, int code,
                      const std::string& content_type = "application/json") {
  ASSERT_FALSE(posts.empty()) << id;
  const json& last = posts.back();
  EXPECT_EQ(last["resp_type"], "jsonrpc_response") << last.dump();
  EXPECT_EQ(last["resp_json"]["id"], id) << last.dump();
  EXPECT_EQ(last["resp_json"]["error"]["code"], -32603) << last.dump();
  EXPECT_FALSE(last["resp_json"]["error"].value("message", "").empty()) << last.dump();
  EXPECT_EQ(last["resp_headers"]["Content-Type"], json::array({content_type})) << last.dump();
  if (code != 0) {
    EXPECT_EQ(last["resp_code"], code) << last.dump();
  }
  if (last["resp_code"] == 502) {
    EXPECT_EQ(last["resp_json"]["error"].value("message", "").rfind("Bad Gateway: ", 0), 0u)
        << last.dump();
  }
}

// --- The tunnel service's polls fail ------------------------------------------------------

struct PollCase {
  std::string name;
  std::vector<PollScript> scripts;
  size_t failed = 0;     // "poll failed; backing off" records
  size_t timed_out = 0;  // "poll timed out; backing off" records
};

PollScript Status(int status) { return PollScript{.status = status, .body = "busy"}; }
PollScript Reset() { return PollScript{.reset = true}; }
PollScript Hang() { return PollScript{.hang = true}; }

class PollFaultTest : public ::testing::TestWithParam<PollCase> {};

// Polls fail in a row while accepted calls are still running upstream: the agent backs off
// with a warning for each failure, says once that polling works again, and answers every
// command (in flight during the faults, queued during them, queued after them) exactly once.
TEST_P(PollFaultTest, BacksOffRecoversOnceAndLosesNoCommand) {
  const PollCase& tc = GetParam();
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(),
                                                "--control-plane.poll-timeout", "2s"}),
                          TempLog("poll-" + tc.name)));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  std::set<std::string> ids;
  auto enqueue = [&](const std::string& prefix, const json& args) {
    for (int i = 0; i < 5; ++i) {
      std::string id = prefix + std::to_string(i);
      fake->Enqueue(ToolCall(id, "ok", args).dump());
      ids.insert(id);
    }
  };
  auto all_answered = [&] {
    for (const auto& id : ids) {
      if (!HasFinal(*fake, id)) return false;
    }
    return true;
  };
  enqueue("inflight-", {{"delay_ms", 1500}});
  ASSERT_TRUE(WaitUntil([&] {
    size_t n = 0;
    for (const auto& cp : upstream.Received()) n += cp.rfind("cp-inflight-", 0) == 0 ? 1 : 0;
    return n == 5;
  })) << agent.Log();
  fake->ScriptPolls(tc.scripts);
  enqueue("queued-", json::object());
  ASSERT_TRUE(WaitUntil(all_answered)) << agent.Log();
  enqueue("after-", json::object());
  ASSERT_TRUE(WaitUntil(all_answered)) << agent.Log();
  const std::string metrics = MetricsText(agent);
  EXPECT_EQ(MetricSum(metrics, "commands_poll_errors_total", R"(error_kind="other")"),
            static_cast<double>(tc.failed))
      << metrics;
  EXPECT_EQ(MetricSum(metrics, "commands_poll_errors_total", R"(error_kind="timeout")"),
            static_cast<double>(tc.timed_out))
      << metrics;
  EXPECT_EQ(MetricSum(metrics, "commands_polled_total"), 15.0) << metrics;
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  auto posts = CheckPosts(*fake, ids);
  for (const auto& id : ids) {
    EXPECT_EQ(posts[id].size(), 1u) << id;
    ExpectAnswer(posts[id], id);
  }

  auto records = LogRecords(agent);
  EXPECT_EQ(CountLog(records, "poll failed; backing off"), tc.failed) << agent.Log();
  EXPECT_EQ(CountLog(records, "poll timed out; backing off"), tc.timed_out) << agent.Log();
  EXPECT_EQ(CountLog(records, "poller recovered; polling operational"), 1u) << agent.Log();
  bool recovered = false;
  for (const auto& r : records) {
    const std::string msg = r.value("msg", "");
    if (msg == "poll failed; backing off" || msg == "poll timed out; backing off") {
      EXPECT_FALSE(recovered) << "a backoff after the recovery: " << r.dump();
      EXPECT_EQ(r["level"], "WARN") << r.dump();
      EXPECT_TRUE(r.contains("retry_in_ms")) << r.dump();
      EXPECT_TRUE(r.contains("tunnel_request_id")) << r.dump();
      if (msg == "poll timed out; backing off") {
        EXPECT_EQ(r["poll_timeout_ms"], 2000) << r.dump();
      }
    }
    if (msg == "poller recovered; polling operational") recovered = true;
  }
  if (!HasFailure()) fs::remove(agent.LogPath());
}

INSTANTIATE_TEST_SUITE_P(
    Polls, PollFaultTest,
    ::testing::Values(
        PollCase{"Burst5xx", {Status(500), Status(502), Status(503), Status(500)}, 4, 0},
        PollCase{"Resets", {Reset(), Reset(), Reset()}, 3, 0},
        PollCase{"HangsPastThePollTimeout", {Hang(), Hang()}, 0, 2},
        PollCase{"Mixed", {Status(500), Reset(), Hang(), Status(429)}, 3, 1}),
    [](const auto& p) { return p.param.name; });

// A poll answered with a redirect to another port or host is a failed poll (issue 41): the
// warning says the status and where it pointed, nothing reaches that target, and the agent
// answers the next command.
TEST(TunnelServiceFaultTest, APollRedirectIsAFailedPollThatCarriesNothingAway) {
  McpUpstream upstream;
  auto target = testsupport::TestHttpServer::Start(
      [](const testsupport::TestRequest&) { return testsupport::TestResponse{}; });
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(
      Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(), "--control-plane.extra-headers",
                            "X-Custom-Token: xh-planted"}),
      TempLog("poll-redirect")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  const std::string target_host = "127.0.0.1:" + std::to_string(target->Port());
  const std::string other_host = "localhost:" + std::to_string(target->Port());
  fake->ScriptPolls({
      PollScript{.status = 302, .headers = {{"Location", target->Url("/stolen")}}},
      PollScript{.status = 307, .headers = {{"Location", "http://" + other_host + "/stolen"}}},
      PollScript{.status = 308, .headers = {{"Location", target->Url("/stolen")}}},
  });
  auto poll_errors = [&] {
    std::vector<std::string> errors;
    for (const auto& r : LogRecords(agent)) {
      if (r.value("msg", "") == "poll failed; backing off") errors.push_back(r.value("error", ""));
    }
    return errors;
  };
  ASSERT_TRUE(WaitUntil([&] { return poll_errors().size() >= 3; })) << agent.Log();
  fake->Enqueue(ToolCall("after-redirects", "ok", json::object()).dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "after-redirects"); })) << agent.Log();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  EXPECT_TRUE(target->Requests().empty());
  auto errors = poll_errors();
  ASSERT_EQ(errors.size(), 3u) << agent.Log();
  EXPECT_EQ(errors[0], "controlplane client: unexpected status 302 (redirect to " + target_host +
                           " not followed)");
  EXPECT_EQ(errors[1], "controlplane client: unexpected status 307 (redirect to " + other_host +
                           " not followed)");
  EXPECT_EQ(errors[2], "controlplane client: unexpected status 308 (redirect to " + target_host +
                           " not followed)");
  EXPECT_EQ(agent.Log().find("xh-planted"), std::string::npos);
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// The tunnel service hands out more commands than asked for, with defective records among
// them: the agent says so, drops the defective ones without an answer, and answers every good
// one exactly once.
TEST(TunnelServiceFaultTest, OverLimitAnswersAndDefectiveRecordsLoseNoGoodCommand) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetIgnoreLimit(true);
  const json valid = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const std::vector<std::pair<std::string, std::string>> defective = {
      {"42", "control-plane command dropped: invalid payload"},
      {R"({"request_id":"no-type","shard_token":"shard-no-type"})",
       "control-plane command dropped: missing command_type"},
      {R"({"request_id":"bogus","shard_token":"shard-bogus","command_type":"bogus"})",
       "control-plane command dropped: unknown command_type"},
      {json{{"request_id", "old-rpc"},
            {"shard_token", "shard-old-rpc"},
            {"command_type", "jsonrpc"},
            {"jsonrpc", {{"jsonrpc", "1.0"}, {"id", 1}, {"method", "x"}}}}
           .dump(),
       "control-plane command dropped: invalid jsonrpc payload"},
      {json{{"request_id", "no-shard"}, {"command_type", "jsonrpc"}, {"jsonrpc", valid}}.dump(),
       "control-plane command dropped: invalid jsonrpc payload"},
      // Nested deeper than the JSON reader goes: dropped alone, the poll stands.
      {R"({"request_id":"deep","shard_token":"shard-deep","command_type":"jsonrpc","jsonrpc":)" +
           std::string(600, '[') + std::string(600, ']') + "}",
       "control-plane command dropped: invalid payload"},
  };
  std::set<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    std::string id = "good-" + std::to_string(i);
    ids.insert(id);
    fake->Enqueue(ToolCall(id, "ok").dump());
    if (i % 10 == 0) fake->Enqueue(defective[(i / 10) % defective.size()].first);
  }

  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(),
                                                "--control-plane.max-inflight", "5"}),
                          TempLog("over-limit")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& id : ids) {
      if (!HasFinal(*fake, id)) return false;
    }
    return true;
  })) << agent.Log();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  auto posts = CheckPosts(*fake, ids);
  for (const auto& id : ids) {
    EXPECT_EQ(posts[id].size(), 1u) << id;
    ExpectAnswer(posts[id], id);
  }
  auto records = LogRecords(agent);
  EXPECT_GE(CountLog(records,
                     "more commands polled than available slots. tunnel-service is not "
                     "respecting limit request and overflowing client"),
            1u)
      << agent.Log();
  std::map<std::string, size_t> drops;
  for (int i = 0; i < 60; i += 10) ++drops[defective[(i / 10) % defective.size()].second];
  for (const auto& [msg, n] : drops) EXPECT_EQ(CountLog(records, msg), n) << msg;
  EXPECT_EQ(CountLog(records, "poll failed; backing off"), 0u) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// The one metadata fetch at start fails, answers garbage or hangs: the agent announces itself
// without the tunnel's name, warns once (not when it stops while the fetch is still held) and
// serves commands all the same.
struct MetadataCase {
  std::string name;
  testsupport::MetadataScript script;
  bool warn = true;  // else: the agent stops while the fetch hangs
};

class MetadataFaultTest : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataFaultTest, TheAgentServesCommandsWithoutTheMetadata) {
  const MetadataCase& tc = GetParam();
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetMetadata(tc.script);
  Agent agent;
  ASSERT_TRUE(
      agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(),
                                        "--control-plane.poll-timeout", tc.warn ? "2s" : "30s"}),
                  TempLog("metadata-" + tc.name)));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  EXPECT_EQ(agent.LogLine("grellix started").find("Fake tunnel"), std::string::npos);
  fake->Enqueue(ToolCall("call", "ok").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "call"); })) << agent.Log();
  if (tc.warn) {
    ASSERT_TRUE(agent.WaitForLog("tunnel metadata fetch failed")) << agent.Log();
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  auto posts = CheckPosts(*fake, {"call"});
  ExpectAnswer(posts["call"], "call");
  auto records = LogRecords(agent);
  EXPECT_EQ(CountLog(records, "tunnel metadata fetch failed"), tc.warn ? 1u : 0u) << agent.Log();
  EXPECT_EQ(CountLog(records, "tunnel metadata fetched"), 0u) << agent.Log();
  for (const auto& r : records) {
    if (r.value("msg", "") == "tunnel metadata fetch failed" && tc.script.status >= 400) {
      EXPECT_EQ(r["status_code"], tc.script.status) << r.dump();
    }
  }
  if (!HasFailure()) fs::remove(agent.LogPath());
}

INSTANTIATE_TEST_SUITE_P(Metadata, MetadataFaultTest,
                         ::testing::Values(MetadataCase{"Status500", {.status = 500, .body = "{}"}},
                                           MetadataCase{"Garbage",
                                                        {.status = 200, .body = "<html>"}},
                                           MetadataCase{"HangPastThePollTimeout", {.hang = true}},
                                           MetadataCase{"HangUntilStop", {.hang = true}, false}),
                         [](const auto& p) { return p.param.name; });

// --- Posts fail or answer 404 ----------------------------------------------------------------

// One command at a time, each with the status the fake gives to its posts. A failed post is
// not retried and ends the command (a failed notification post ends the call with the
// terminal error); a 404 counts as delivered.
TEST(PostFaultTest, FailedPostsAreNotRetriedAnd404CountsAsDelivered) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(
      agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url()}), TempLog("posts")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  struct Case {
    std::string id;
    json command;
    std::vector<int> statuses;        // what the fake answers to the command's posts
    std::vector<std::string> expect;  // resp_type of every post, in order
    std::string log;                  // a record the fault leaves
  };
  const json note =
      Command("note-500", "main", {{"jsonrpc", "2.0"}, {"method", "notifications/x"}});
  const std::vector<Case> cases = {
      {"final-500",
       ToolCall("final-500", "ok"),
       {500},
       {"jsonrpc_response"},
       "failed to post response to control plane"},
      {"final-404",
       ToolCall("final-404", "ok"),
       {404},
       {"jsonrpc_response"},
       "response already fulfilled or unknown request"},
      // (issue 41) the call left without its answer gets the terminal error.
      {"notify-500",
       ToolCall("notify-500", "notify"),
       {500},
       {"jsonrpc_notify", "jsonrpc_response"},
       "failed to forward notification to control plane"},
      {"notify-404",
       ToolCall("notify-404", "notify"),
       {404},
       {"jsonrpc_notify", "jsonrpc_response"},
       ""},
      {"note-500",
       note,
       {500},
       {"notify_ack"},
       "failed to acknowledge notification with control plane"},
      {"healthy", ToolCall("healthy", "ok"), {}, {"jsonrpc_response"}, ""},
  };
  std::set<std::string> ids;
  for (const auto& tc : cases) ids.insert(tc.id);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    const size_t before = CountLog(LogRecords(agent), tc.log);
    fake->ScriptPostStatuses(tc.statuses);
    fake->Enqueue(tc.command.dump());
    ASSERT_TRUE(WaitUntil([&] { return fake->PostsFor(tc.id).size() >= tc.expect.size(); }))
        << agent.Log();
    if (!tc.log.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return CountLog(LogRecords(agent), tc.log) > before; }))
          << agent.Log();
    }
  }
  // The last command was answered after every fault, so the agent is done with the others.
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  auto posts = CheckPosts(*fake, ids);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    std::vector<std::string> types;
    for (const auto& p : posts[tc.id]) types.push_back(p.value("resp_type", ""));
    EXPECT_EQ(types, tc.expect);
  }
  ExpectAnswer(posts["final-404"], "final-404");
  ExpectAnswer(posts["notify-404"], "notify-404");
  ExpectErrorReply(posts["notify-500"], "notify-500", 502, "text/event-stream");
  ExpectAnswer(posts["healthy"], "healthy");
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// issue 72 decided: a refused or late post costs its command only, on every kind of channel.
// A stdio child that answers at once ("ok"), after a progress notification ("notify"), after
// arguments.secs ("slow"), or with bytes that are not UTF-8 in a log notification and in its
// answer ("bytes").
constexpr const char* kPostFaultPeer = R"PY(import json, sys, threading
lock = threading.Lock()
def send(data):
    with lock:
        sys.stdout.buffer.write(data + b"\n")
        sys.stdout.buffer.flush()
def answer(i, text):
    send(json.dumps({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": text}]}}).encode())
for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if msg.get("method") != "tools/call":
        if "id" in msg:
            send(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {}}).encode())
        continue
    p = msg.get("params") or {}
    i, name, args = msg["id"], p.get("name"), p.get("arguments") or {}
    token = (p.get("_meta") or {}).get("progressToken", "none")
    if name == "notify":
        send(json.dumps({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": token, "progress": 1}}).encode())
        threading.Timer(0.3, answer, (i, "notify")).start()
    elif name == "slow":
        threading.Timer(float(args.get("secs", 1)), answer, (i, "slow")).start()
    elif name == "bytes":
        send(b'{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"caf\xe9"}}')
        send(b'{"jsonrpc":"2.0","id":' + json.dumps(i).encode() + b',"result":{"content":[{"type":"text","text":"g\xff\xfen caf\xe9"}]}}')
    else:
        answer(i, "ok")
)PY";

enum class PostChannel { kStdio, kHttp, kHarpoon };

class PostChannelFaultTest : public ::testing::TestWithParam<PostChannel> {};

// Every post fault of one command on one channel: the final answer's post refused with 400,
// 413, 429, 500 or 503, a progress notification's post refused, a post held past the call's
// lifetime and one held past the client's own timeout (issue 78: an Error that says the post
// timed out, one for the command). Each command ends as PostFaultTest pins (no retry; a
// notification's refused post gets the terminal error), and the channel goes on: the next
// calls on it are answered and /readyz stays 200. Bytes that are not UTF-8 in an answer and a
// notification are posted as JSON (U+FFFD).
TEST_P(PostChannelFaultTest, ARefusedOrLatePostCostsOnlyItsCommand) {
  const PostChannel kind = GetParam();
  const bool harpoon = kind == PostChannel::kHarpoon;
  McpUpstream upstream;
  // Harpoon's target: answers after 3 s.
  mcpclient::testing::FakeServer slow_target(
      [](net::ResponseWriter& w, const net::ServerRequest& r) {
        if (r.Context().Wait(3s)) return;
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(R"({"slow":true})");
      });
  const std::string peer = TempLog("post-fault-peer") + ".py";
  {
    std::ofstream out(peer, std::ios::trunc);
    out << kPostFaultPeer;
  }
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The post's own client gives up after 2 s; a call lives 4 s.
  auto args = Join(RunArgs(*fake),
                   {"--control-plane.poll-timeout", "2s", "--mcp.connection-max-ttl", "4s"});
  if (kind != PostChannel::kHttp) {
    args = Join(args, {"--mcp.command", "command=python3 " + peer});
  } else {
    args = Join(args, {"--mcp.server-url", upstream.Url()});
  }
  if (harpoon) {
    args = Join(args, {"--harpoon.allow-plaintext-http", "--harpoon.target",
                       "label=slow,url=" + slow_target.Url("/slow")});
  }
  Agent agent;
  ASSERT_TRUE(agent.Start(args, TempLog("post-channel")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  const std::string channel = harpoon ? "harpoon" : "main";
  int n = 0;
  // A quick call, or (slow) one that answers after 3 s.
  auto call = [&](const std::string& id, const std::string& tool,
                  const std::string& request_id_header = "") {
    json msg;
    if (harpoon) {
      json params = tool == "slow" ? json{{"name", "call_target"},
                                          {"arguments", {{"label", "slow"}, {"method", "GET"}}}}
                                   : json{{"name", "list_targets"}, {"arguments", json::object()}};
      msg = {{"jsonrpc", "2.0"}, {"id", ++n}, {"method", "tools/call"}, {"params", params}};
    } else {
      json arguments = tool == "slow" ? json{{"secs", 3}, {"delay_ms", 3000}} : json::object();
      json params = {{"name", tool}, {"arguments", arguments}};
      if (tool == "notify") params["_meta"] = {{"progressToken", "cp-" + id}};
      msg = {{"jsonrpc", "2.0"}, {"id", ++n}, {"method", "tools/call"}, {"params", params}};
    }
    json command = Command(id, channel, msg);
    if (!request_id_header.empty()) command["headers"]["X-Request-Id"] = {request_id_header};
    fake->Enqueue(command.dump());
  };
  struct Row {
    std::string id;
    std::string tool;
    std::string resp_type;  // the post the fake answers with `script`
    testsupport::PostScript script;
    std::vector<int> statuses;  // what the fake answered each of its posts, in order
  };
  std::vector<Row> rows;
  for (int status : {400, 413, 429, 500, 503}) {
    rows.push_back({"final-" + std::to_string(status),
                    "ok",
                    "jsonrpc_response",
                    {.status = status},
                    {status}});
  }
  // Held past the client's own 2 s: the agent gave up (0: the fake saw the client leave).
  rows.push_back({"timeout", "ok", "jsonrpc_response", {.delay = 3s}, {0}});
  if (!harpoon) {
    // The call is left without its answer: the terminal error, taken.
    rows.push_back({"progress-503", "notify", "jsonrpc_notify", {.status = 503}, {503, 200}});
    rows.push_back({"bytes", "bytes", "", {}, {200, 200}});
  }
  for (const auto& row : rows) {
    if (!row.resp_type.empty()) fake->ScriptPostFor(row.id, row.resp_type, row.script);
    call(row.id, row.tool);
  }
  auto settled = [&](const Row& row) {
    auto posts = fake->PostsFor(row.id);
    if (posts.size() < row.statuses.size()) return false;
    for (size_t i = 0; i < row.statuses.size(); ++i) {
      if (posts[i].status != row.statuses[i]) return false;
    }
    return true;
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(WaitUntil([&] { return settled(row); }, 20s))
        << row.id << " did not get its posts\n"
        << agent.Log();
  }
  // Held past the call's 4 s lifetime, after a 3 s answer: the post ends with the lifetime.
  const Row late{"late", "slow", "jsonrpc_response", {.delay = 3s}, {0}};
  fake->ScriptPostFor(late.id, late.resp_type, late.script);
  call(late.id, late.tool);
  ASSERT_TRUE(WaitUntil([&] { return settled(late); }, 20s)) << agent.Log();
  rows.push_back(late);
  ASSERT_TRUE(agent.WaitForLog("MCP connection TTL reached while delivering response"))
      << agent.Log();

  {
    // The agent refuses the post itself: a caller's X-Request-Id holding CR LF cannot be a
    // header of the post. The command is lost (logged), and the channel lives on.
    const std::string id = "bad-request-id";
    call(id, "ok", "cp-bad\r\nid");
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& r : LogRecords(agent)) {
            // Over HTTP the header fails the upstream write first: its error reply's post.
            if (r.value("msg", "").starts_with("failed to post") &&
                r.dump().find(id) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        20s))
        << agent.Log();
    EXPECT_TRUE(fake->PostsFor(id).empty());
  }
  // The channel lives: the next calls are answered.
  for (const std::string id : {"after-1", "after-2"}) {
    call(id, "ok");
    ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, id); }, 20s)) << id << "\n" << agent.Log();
    auto posts = fake->PostsFor(id);
    auto last = json::parse(posts.back().body, nullptr, false);
    EXPECT_EQ(last["resp_code"], 200) << posts.back().body;
    EXPECT_TRUE(last["resp_json"].contains("result")) << posts.back().body;
  }
  if (kind != PostChannel::kHttp) {  // (the HTTP upstream has no OAuth documents to be ready)
    auto [ready, reason] = Readyz(agent);
    EXPECT_EQ(ready, 200) << reason;
  }
  // No post is tried twice, and nothing follows a final one.
  for (const auto& row : rows) {
    EXPECT_EQ(fake->PostsFor(row.id).size(), row.statuses.size()) << row.id;
  }
  if (!harpoon) {
    // What is posted is JSON: the bytes that are not UTF-8 became U+FFFD.
    auto posts = fake->PostsFor("bytes");
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& p : posts) {
      auto doc = json::parse(p.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << p.body;
      EXPECT_NE(doc["resp_json"].dump().find("caf\xEF\xBF\xBD"), std::string::npos) << p.body;
    }
    auto final = json::parse(posts[1].body);
    EXPECT_EQ(final["resp_json"]["result"]["content"][0]["text"],
              "g\xEF\xBF\xBD\xEF\xBF\xBDn caf\xEF\xBF\xBD");
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  const auto records = LogRecords(agent);
  EXPECT_EQ(CountLog(records,
                     "mcp channel connection closed; the channel stays unusable until "
                     "grellix restarts"),
            0u);
  // (issue 78) The post that timed out is one Error of its command, saying so.
  size_t timed_out = 0;
  for (const auto& r : records) {
    if (r.value("msg", "") == "failed to post response to control plane" &&
        r.value("level", "") == "ERROR" &&
        r.dump().find("the post to the tunnel service timed out") != std::string::npos) {
      ++timed_out;
    }
  }
  EXPECT_EQ(timed_out, 1u) << agent.Log();
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(peer);
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, PostChannelFaultTest,
                         ::testing::Values(PostChannel::kStdio, PostChannel::kHttp,
                                           PostChannel::kHarpoon),
                         [](const auto& p) {
                           switch (p.param) {
                             case PostChannel::kStdio:
                               return std::string("Stdio");
                             case PostChannel::kHttp:
                               return std::string("Http");
                             default:
                               return std::string("Harpoon");
                           }
                         });

// issue 72 decided: with every worker, the listener's hand and the queue taken by calls that
// never answer, and one more, each caller's cancellation still reaches its call at once (the
// poller asks past a full queue for one command at a time), and another channel's call is
// answered meanwhile; nothing waits for the 60 s lifetime.
TEST(PostFaultTest, CancellationsReachTheirCallsWhateverTheQueueHolds) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  constexpr int kWorkers = 2, kQueue = 2;
  Agent agent;
  ASSERT_TRUE(agent.Start(
      Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(), "--mcp.server-url",
                            "channel=other,url=" + upstream.Url(), "--mcp.max-concurrent-requests",
                            std::to_string(kWorkers), "--control-plane.max-inflight",
                            std::to_string(kQueue), "--mcp.connection-max-ttl", "60s"}),
      TempLog("cancel-cliff")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  // The workers, the listener's hand and the queue, and one more.
  const int calls = kWorkers + 1 + kQueue + 1;
  for (int i = 0; i < calls; ++i) {
    const std::string id = "stall-" + std::to_string(i);
    fake->Enqueue(Command(id, "main",
                          {{"jsonrpc", "2.0"},
                           {"id", 500 + i},
                           {"method", "tools/call"},
                           {"params", {{"name", "stall"}, {"arguments", json::object()}}}})
                      .dump());
  }
  ASSERT_TRUE(WaitUntil([&] { return fake->Pending() == 0; }, 20s))
      << "the agent did not take every call\n"
      << agent.Log();
  ASSERT_TRUE(WaitUntil([&] { return upstream.Received().size() >= kWorkers; }, 20s))
      << agent.Log();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    fake->Enqueue(Command("cancel-" + std::to_string(i), "main",
                          {{"jsonrpc", "2.0"},
                           {"method", "notifications/cancelled"},
                           {"params", {{"requestId", 500 + i}, {"reason", "user"}}}})
                      .dump());
  }
  fake->Enqueue(ToolCall("other", "ok", json::object(), "other").dump());
  for (int i = 0; i < calls; ++i) {
    const std::string id = "stall-" + std::to_string(i);
    ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, id); }, 20s)) << id << "\n" << agent.Log();
    ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "cancel-" + std::to_string(i)); }, 20s))
        << i << "\n"
        << agent.Log();
  }
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "other"); }, 20s)) << agent.Log();
  // Well within the lifetime: no call waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  std::set<std::string> ids = {"other"};
  for (int i = 0; i < calls; ++i) {
    ids.insert("stall-" + std::to_string(i));
    ids.insert("cancel-" + std::to_string(i));
  }
  auto posts = CheckPosts(*fake, ids);
  for (int i = 0; i < calls; ++i) {
    const std::string id = "stall-" + std::to_string(i);
    SCOPED_TRACE(id);
    ASSERT_EQ(posts[id].size(), 1u);
    EXPECT_EQ(posts[id].back()["resp_code"], 502);
    EXPECT_EQ(posts[id].back()["resp_json"]["id"], 500 + i);
    EXPECT_EQ(posts[id].back()["resp_json"]["error"]["message"],
              "Bad Gateway: the caller cancelled the call");
    EXPECT_EQ(posts["cancel-" + std::to_string(i)].back()["resp_type"], "notify_ack");
  }
  ExpectAnswer(posts["other"], "other");
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// --- Upstreams misbehave ---------------------------------------------------------------------

enum class Outcome { kAnswer, kError, kNothing };

// Any number of notifications, at least one.
constexpr size_t kSome = static_cast<size_t>(-1);

struct UpstreamCase {
  std::string tool;
  std::string channel = "main";
  Outcome outcome = Outcome::kAnswer;
  size_t notifications = 0;  // jsonrpc_notify posts before the final answer, or kSome
  int code = 0;              // resp_code of the error reply; 0 accepts any
  std::string log;           // for kNothing: the record that says the call ended
  std::string content_type = "application/json";  // of the error reply
  std::string message;                            // in the error reply's message, when given
  size_t header_bytes = 0;                        // a forwarded header of this size, when given
};

// All faults at once on one agent: each call ends as its fault calls for, and the channel
// keeps working for the next call.
TEST(UpstreamFaultTest, EachCallEndsAsItsFaultCallsFor) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  testsupport::RefusingPort refusing;
  const int closed = refusing.Port();
  ASSERT_NE(closed, 0);
  const std::string down = "http://127.0.0.1:" + std::to_string(closed) + "/mcp";

  const std::vector<UpstreamCase> cases = {
      {"ok"},
      {"slow"},
      {"notify", "main", Outcome::kAnswer, 1},
      // (issue 41) a call whose relay ends without the answer gets the terminal error: an
      // event stream silent or flooding until the lifetime, an answer with another id, a
      // request in place of the answer.
      {"stall", "main", Outcome::kError, 0, 502, "", "text/event-stream",
       "within the connection lifetime of 4s"},
      {"flood", "main", Outcome::kError, kSome, 502, "", "text/event-stream",
       "within the connection lifetime of 4s"},
      {"ask", "main", Outcome::kError, 0, 502, "", "text/event-stream",
       "MCP server sent the request \"roots/list\" instead of a response"},
      // The terminal error keeps an event stream's Content-Type, as a final answer would.
      {"half-stream", "main", Outcome::kError, 1, 502, "", "text/event-stream"},
      // A 200 whose body is cut or not JSON is a failed write: 502, never the 200 it came with.
      {"cut", "main", Outcome::kError, 0, 502},
      {"garbage", "main", Outcome::kError, 0, 502},
      {"garbage-event", "main", Outcome::kError, 0, 502, "", "text/event-stream"},
      {"http-500", "main", Outcome::kError, 0, 500, "", "text/plain"},
      {"wrong-id", "main", Outcome::kError, 0, 502, "", "application/json", "not the call's ID"},
      {"ok", "down", Outcome::kError, 0, 502},
      // (issue 41) a forwarded head over curl's buffer names the limit it passed.
      {"big-head", "main", Outcome::kError, 0, 502, "", "application/json",
       "request headers exceed 1000000 bytes", 1100 * 1000},
  };

  Agent agent;
  ASSERT_TRUE(agent.Start(
      Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(), "--mcp.server-url",
                            "url=" + down + ",channel=down", "--mcp.connection-max-ttl", "4s"}),
      TempLog("upstream")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  std::set<std::string> ids;
  auto id_of = [](const UpstreamCase& tc) { return tc.channel + "-" + tc.tool; };
  for (const auto& tc : cases) {
    ids.insert(id_of(tc));
    json cmd = ToolCall(id_of(tc), tc.tool, json::object(), tc.channel);
    if (tc.header_bytes > 0) cmd["headers"]["X-Big"] = {std::string(tc.header_bytes, 'h')};
    fake->Enqueue(cmd.dump());
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(id_of(tc));
    if (tc.outcome == Outcome::kNothing) {
      EXPECT_TRUE(agent.WaitForLog(tc.log)) << agent.Log();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return HasFinal(*fake, id_of(tc)); })) << agent.Log();
    }
  }
  // Both ended calls closed only their own connections: main still answers.
  ids.insert("after");
  fake->Enqueue(ToolCall("after", "ok").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "after"); })) << agent.Log();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  auto posts = CheckPosts(*fake, ids);
  for (const auto& tc : cases) {
    const std::string id = id_of(tc);
    SCOPED_TRACE(id);
    const auto& got = posts[id];
    if (tc.outcome == Outcome::kNothing) {
      EXPECT_TRUE(got.empty()) << got.size();
      continue;
    }
    if (tc.notifications == kSome) {
      ASSERT_GE(got.size(), 2u);
    } else {
      ASSERT_EQ(got.size(), tc.notifications + 1);
    }
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i]["resp_type"], "jsonrpc_notify") << got[i].dump();
    }
    if (tc.outcome == Outcome::kAnswer) {
      ExpectAnswer(got, id);
    } else {
      ExpectErrorReply(got, id, tc.code, tc.content_type);
      EXPECT_NE(got.back()["resp_json"]["error"].value("message", "").find(tc.message),
                std::string::npos)
          << got.back().dump();
    }
  }
  ExpectAnswer(posts["after"], "after");
  // A call the upstream answered completely was answered.
  for (const auto& cp : upstream.Answered()) {
    if (cp.empty()) continue;  // the agent's own start-up probe
    EXPECT_TRUE(posts.count(cp.substr(3)) > 0) << cp;
  }
  if (!HasFailure()) fs::remove(agent.LogPath());
}

struct StdioCase {
  std::string tool;
  Outcome outcome = Outcome::kError;
  std::string log;  // the record that says how the call ended ("": its final answer)
  // After the fault: "closed" (the one connection is gone: not ready, later calls fail),
  // "lives" (later calls are answered).
  std::string after = "closed";
};

class StdioFaultTest : public ::testing::TestWithParam<StdioCase> {};

// A stdio server that exits in the middle of a call: the call gets the terminal error; the
// agent stays up and the channel, whose one connection is closed now, answers later calls with
// an error. One that answers with another id: (issue 46) that answer is dropped and the call
// ends by its lifetime with the terminal error; (issue 52) the connection stays open and a
// later call is answered. A line that is no answer is skipped and the call answered (issue
// 66), and the channel lives on.
TEST_P(StdioFaultTest, EachFaultEndsTheCallAsItShould) {
  const StdioCase& tc = GetParam();
  const std::string script = WriteDyingStdioServer("stdio-" + tc.tool);
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--mcp.command", "command=sh " + script,
                                                "--mcp.connection-max-ttl", "3s"}),
                          TempLog("stdio-" + tc.tool)));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  fake->Enqueue(ToolCall("before", "echo").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "before"); })) << agent.Log();
  fake->Enqueue(ToolCall("fault", tc.tool).dump());
  if (!tc.log.empty()) {
    ASSERT_TRUE(agent.WaitForLog(tc.log)) << agent.Log();
  }
  if (tc.outcome != Outcome::kNothing) {
    ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "fault"); })) << agent.Log();
  }
  fake->Enqueue(ToolCall("later", "echo").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "later"); })) << agent.Log();
  EXPECT_EQ(agent.Wait(200ms), -1) << "the agent ended with its child:\n" << agent.Log();
  // Without its child (it died, or ended with its input once the connection closed) the main
  // channel cannot serve again: not ready, naming the channel.
  auto [ready, reason] = Readyz(agent);
  if (tc.after == "closed") {
    EXPECT_EQ(ready, 503) << reason;
    EXPECT_NE(reason.find("\"main\""), std::string::npos) << reason;
  } else {
    EXPECT_EQ(ready, 200) << reason;
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  auto posts = CheckPosts(*fake, {"before", "fault", "later"});
  EXPECT_EQ(posts["before"].size(), 1u);
  ExpectAnswer(posts["before"], "before");
  if (tc.outcome == Outcome::kAnswer) {
    EXPECT_EQ(posts["fault"].size(), 1u);
    ExpectAnswer(posts["fault"], "fault");
  } else if (tc.outcome == Outcome::kError) {
    // A notification written before the exit may or may not be read before the end of file.
    ASSERT_GE(posts["fault"].size(), 1u);
    ASSERT_LE(posts["fault"].size(), 2u);
    if (posts["fault"].size() == 2) {
      EXPECT_EQ(posts["fault"][0]["resp_type"], "jsonrpc_notify");
    }
    ExpectErrorReply(posts["fault"], "fault", 502);
  } else {
    EXPECT_EQ(posts.count("fault"), 0u);
  }
  EXPECT_EQ(posts["later"].size(), 1u);
  if (tc.after == "lives") {
    ExpectAnswer(posts["later"], "later");
  } else {
    ExpectErrorReply(posts["later"], "later", 0);
  }
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(script);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, StdioFaultTest,
    ::testing::Values(
        StdioCase{"die", Outcome::kError,
                  "stdio MCP command exited; grellix remains running in degraded mode"},
        // issue 66 decided: a line that is no answer (not a JSON object naming the call) is
        // skipped and logged, and the call gets its answer; (issue 52) one call's lost answer
        // costs only that call.
        StdioCase{"garbage", Outcome::kAnswer,
                  "skipped a line from the stdio MCP command that is not JSON-RPC", "lives"},
        StdioCase{"wrong-id", Outcome::kError,
                  "dropped an MCP server answer that belongs to no waiting call", "lives"}),
    [](const auto& p) {
      std::string name = p.param.tool;
      std::erase(name, '-');
      return name;
    });

// A stdio server that logs the ID of every message it reads (as written, one per line) to its
// first argument, and answers each call with the text "<tool>-of-<that id>": the tool "twice"
// answers twice (FIRST and SECOND), "foreign" sends an answer with another ID first, "noid"
// an error answer without an ID first.
std::string WriteIdLoggingStdioServer(const std::string& tag) {
  fs::path path =
      fs::temp_directory_path() / ("grellix-e2e-" + std::to_string(getpid()) + "-" + tag + ".sh");
  std::ofstream out(path);
  out << R"SH(#!/bin/sh
seen="$1"
answer() {
  printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"%s"}]}}\n' "$1" "$2"
}
while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\("[^"]*"\|[0-9-]*\),.*/\1/p')
  [ -n "$id" ] || continue
  printf '%s\n' "$id" >> "$seen"
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"ids","version":"1"}}}\n' "$id" ;;
    *'"name":"twice"'*)
      answer "$id" "FIRST-of-$id"
      answer "$id" "SECOND-of-$id" ;;
    *'"name":"foreign"'*)
      answer '"someone-else"' "FOREIGN"
      answer "$id" "foreign-of-$id" ;;
    *'"name":"noid"'*)
      printf '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"NOID"}}\n'
      answer "$id" "noid-of-$id" ;;
    *)
      answer "$id" "echo-of-$id" ;;
  esac
done
)SH";
  return path.string();
}

// (issue 46) On the one shared connection of a stdio channel, each call goes to the child
// under an ID of the agent's own, and its answer comes back under the hosted ID exactly as the
// hosted caller sent it (a number, a string, the same text in both kinds, the same ID from two
// callers). A second answer to a call, an answer with a foreign ID and one without an ID are
// dropped and logged: no later caller gets them, and the channel lives on.
TEST(StdioIdTest, EachCallGetsItsOwnAnswerUnderItsOwnID) {
  const std::string script = WriteIdLoggingStdioServer("stdio-ids");
  const std::string seen_path = script + ".seen";
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(
      agent.Start(Join(RunArgs(*fake), {"--mcp.command", "command=sh " + script + " " + seen_path}),
                  TempLog("stdio-ids")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  struct Caller {
    std::string request;  // the command's request ID
    json id;              // its JSON-RPC ID
    std::string tool;
    std::string text;  // the answer's text starts with this
  };
  // Each caller goes after the one before it was answered, so the strays of the one before
  // are already waiting in the pipe when it writes.
  const std::vector<Caller> callers = {
      {"a", 1, "twice", "FIRST-of-"},  {"b", 1, "echo", "echo-of-"},
      {"c", "1", "echo", "echo-of-"},  {"d", "s-1", "foreign", "foreign-of-"},
      {"e", 7, "noid", "noid-of-"},    {"f", 1, "echo", "echo-of-"},
      {"g", "", "twice", "FIRST-of-"}, {"h", -3, "echo", "echo-of-"},
  };
  std::set<std::string> ids;
  for (const auto& c : callers) {
    ids.insert(c.request);
    fake->Enqueue(Command(c.request, "main",
                          {{"jsonrpc", "2.0"},
                           {"id", c.id},
                           {"method", "tools/call"},
                           {"params", {{"name", c.tool}, {"arguments", json::object()}}}})
                      .dump());
    ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, c.request); })) << agent.Log();
  }
  EXPECT_EQ(Readyz(agent).first, 200) << Readyz(agent).second;
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  // Read after the exit, which writes out what the log's writer still held.
  auto records = LogRecords(agent);

  auto posts = CheckPosts(*fake, ids);
  std::vector<std::string> own_texts;
  for (const auto& c : callers) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(posts[c.request].size(), 1u);
    const json& p = posts[c.request][0];
    EXPECT_EQ(p["resp_type"], "jsonrpc_response") << p.dump();
    EXPECT_EQ(p["resp_code"], 200) << p.dump();
    // The ID exactly as sent: same kind, same text.
    EXPECT_EQ(p["resp_json"]["id"], c.id) << p.dump();
    EXPECT_EQ(p["resp_json"]["id"].is_string(), c.id.is_string()) << p.dump();
    const std::string text = p["resp_json"]["result"]["content"][0].value("text", "");
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    own_texts.push_back(text.substr(text.find("-of-") + 4));
  }
  // The child saw plain numbers of the agent's own, each once, and each answer is the one to
  // the ID the child saw for that call.
  std::ifstream in(seen_path);
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());
  for (const auto& s : seen) {
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
  }
  for (const auto& t : own_texts) EXPECT_EQ(distinct.count(t), 1u) << t;
  // SECOND twice and FOREIGN: dropped and logged, never delivered; NOID is no message at all,
  // so the reader skips its line.
  EXPECT_EQ(CountLog(records, "dropped an MCP server answer that belongs to no waiting call"), 3u)
      << agent.Log();
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(script);
    fs::remove(seen_path);
  }
}

// --- A peer that stalls, at every step of OAuth discovery ----------------------------------

// One origin that is the MCP server, the metadata host a challenge names and the authorization
// server. step says where it stalls: "mcp" (everything, the MCP server itself), "prm" (the
// metadata the probe's challenge names, and the well-known forms), "as" (the authorization
// server of the document), "none". Where it stalls it answers with stall; elsewhere it answers
// as a working server: JSON-RPC calls, 202 for notifications, 405 for the probe (401 with the
// challenge at step "prm"), the document at the well-known forms, 404 for the rest.
class StallingOrigin {
 public:
  StallingOrigin() {
    server_ = testsupport::TestHttpServer::Start(
        [this](const testsupport::TestRequest& r) { return Serve(r); });
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void Set(std::string step, testsupport::TestResponse stall) {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
    stall_ = std::move(stall);
  }

 private:
  testsupport::TestResponse Serve(const testsupport::TestRequest& r) {
    std::string step;
    testsupport::TestResponse stall;
    {
      std::lock_guard lock(mu_);
      step = step_;
      stall = stall_;
    }
    const std::string path = r.target.substr(0, r.target.find('?'));
    testsupport::TestResponse out;
    out.headers.push_back({"Content-Type", "application/json"});
    const bool jsonrpc = r.method == "POST" && !r.body.empty();
    if (path == "/mcp") {
      if (step == "mcp") return stall;
      if (!jsonrpc) {
        out.status = step == "prm" ? 401 : 405;
        if (step == "prm") {
          out.headers.push_back(
              {"WWW-Authenticate", "Bearer resource_metadata=\"" + Base() + "/prm\""});
        }
        return out;
      }
      json msg = json::parse(r.body, nullptr, false);
      if (!msg.is_object() || !msg.contains("id")) {
        out.status = 202;
        return out;
      }
      json result = {{"content", {{{"type", "text"}, {"text", "ok"}}}}};
      if (msg.value("method", "") == "initialize") {
        result = {{"protocolVersion", "2025-06-18"},
                  {"capabilities", {{"tools", json::object()}}},
                  {"serverInfo", {{"name", "stalling"}, {"version", "1"}}}};
      }
      out.body = json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump();
      return out;
    }
    if (path == "/prm" && step == "prm") return stall;
    if (path.rfind("/.well-known/oauth-protected-resource", 0) == 0) {
      if (step == "mcp" || step == "prm") return stall;
      out.body =
          json{{"resource", Base() + "/mcp"}, {"authorization_servers", {Base() + "/as"}}}.dump();
      return out;
    }
    const bool as_doc = path.find("oauth-authorization-server") != std::string::npos ||
                        path.find("openid-configuration") != std::string::npos;
    if (as_doc && step == "as") return stall;
    out.status = 404;
    out.body = "{}";
    return out;
  }

  std::mutex mu_;
  std::string step_ = "none";
  testsupport::TestResponse stall_;
  std::unique_ptr<testsupport::TestHttpServer> server_;  // last: stops before the rest goes
};

// An oauth_discovery command on main with request ID `id`, shard token "shard-<id>" and
// X-Request-Id "cp-<id>".
json DiscoveryCommand(const std::string& id) {
  return {{"request_id", id},
          {"shard_token", "shard-" + id},
          {"command_type", "oauth_discovery"},
          {"channel", "main"},
          {"headers", {{"X-Request-Id", {"cp-" + id}}}}};
}

struct StallKind {
  std::string name;
  testsupport::TestResponse response;
};

std::vector<StallKind> StallKinds() {
  testsupport::TestResponse silent;
  silent.hang = true;
  testsupport::TestResponse head;
  head.stall_after_head = true;
  head.headers.push_back({"Content-Type", "application/json"});
  testsupport::TestResponse drip = head;
  drip.stall_drip = 1s;
  return {{"silent", silent}, {"head then silent", head}, {"one byte a second", drip}};
}

// (issue 46) Every command of every kind ends within the connection lifetime (3s here),
// whatever a peer does at any step of OAuth discovery: silent after the request, silent after
// its head, or one byte a second. The table crosses those peers with the steps (the MCP server,
// the metadata host its challenge names, the authorization server) and, at each, the command
// kinds: OAuth discovery, calls with a number and a string ID, a notification. Each gets
// exactly one final answer: the 502 error object for a discovery whose document never came,
// the document itself when only the authorization server stalled, the terminal error for a
// call to a stalled MCP server (and for a notification it never took), the acknowledgement of
// a notification it took with a 200 head, and the answers of a working one.
TEST(OAuthDiscoveryFaultTest, EveryCommandEndsWithinTheLifetimeWhereverAPeerStalls) {
  StallingOrigin origin;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", origin.Base() + "/mcp",
                                                "--mcp.connection-max-ttl", "3s"}),
                          TempLog("oauth-stall")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  std::set<std::string> ids;
  for (const auto& kind : StallKinds()) {
    for (const std::string step : {"mcp", "prm", "as"}) {
      SCOPED_TRACE(kind.name + " / " + step);
      origin.Set(step, kind.response);
      std::string tag = kind.name + "-" + step;
      std::replace(tag.begin(), tag.end(), ' ', '-');
      const std::string disc = "disc-" + tag, num = "num-" + tag, str = "str-" + tag,
                        note = "note-" + tag;
      for (const auto& id : {disc, num, str, note}) ids.insert(id);
      fake->Enqueue(DiscoveryCommand(disc).dump());
      fake->Enqueue(Command(num, "main",
                            {{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "tools/call"},
                             {"params", {{"name", "x"}, {"arguments", json::object()}}}})
                        .dump());
      fake->Enqueue(Command(str, "main",
                            {{"jsonrpc", "2.0"},
                             {"id", "s-1"},
                             {"method", "tools/call"},
                             {"params", {{"name", "x"}, {"arguments", json::object()}}}})
                        .dump());
      fake->Enqueue(
          Command(note, "main", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})
              .dump());
      // Generous: the lifetime is 3s; anything held past a minute is the fault itself.
      for (const auto& id : {disc, num, str, note}) {
        EXPECT_TRUE(WaitUntil([&] { return HasFinal(*fake, id); })) << id << "\n" << agent.Log();
      }
      auto posts = CheckPosts(*fake, ids);
      const json d = posts[disc].empty() ? json() : posts[disc].back();
      EXPECT_EQ(d["resp_type"], "oauth_discovery_response") << d.dump();
      if (step == "as") {
        EXPECT_EQ(d["resp_code"], 200) << d.dump();
        EXPECT_EQ(d["resp_json"]["resource"], origin.Base() + "/mcp") << d.dump();
      } else {
        EXPECT_EQ(d["resp_code"], 502) << d.dump();
        EXPECT_EQ(d["resp_json"]["error"]["code"], "oauth_discovery_failed") << d.dump();
      }
      for (const auto& [id, rpc_id] : {std::pair{num, json(1)}, std::pair{str, json("s-1")}}) {
        ASSERT_EQ(posts[id].size(), 1u) << id;
        const json& p = posts[id][0];
        EXPECT_EQ(p["resp_type"], "jsonrpc_response") << p.dump();
        EXPECT_EQ(p["resp_json"]["id"], rpc_id) << p.dump();
        EXPECT_EQ(p["resp_code"], step == "mcp" ? 502 : 200) << p.dump();
        EXPECT_EQ(p["resp_json"].contains("result"), step != "mcp") << p.dump();
      }
      ASSERT_EQ(posts[note].size(), 1u);
      const json& n = posts[note][0];
      if (step == "mcp" && kind.response.hang) {
        EXPECT_EQ(n["resp_type"], "jsonrpc_response") << n.dump();
        EXPECT_EQ(n["resp_code"], 502) << n.dump();
      } else if (step == "mcp") {
        // The head said 200: the notification was taken; what the body does is ignored.
        EXPECT_EQ(n["resp_type"], "notify_ack") << n.dump();
        EXPECT_EQ(n["resp_code"], 200) << n.dump();
      } else {
        EXPECT_EQ(n["resp_type"], "notify_ack") << n.dump();
        EXPECT_EQ(n["resp_code"], 202) << n.dump();
      }
    }
  }
  origin.Set("none", {});
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// (issue 46) More OAuth discoveries held by a silent metadata host than the agent takes in at
// once (control-plane.max-inflight and the workers, 2 each): each ends by its lifetime with one
// error object, and an unrelated call queued behind them is answered.
TEST(OAuthDiscoveryFaultTest, SilentDiscoveriesPastTheInflightLimitLeaveOtherCommandsAnswered) {
  StallingOrigin origin;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(
      Join(RunArgs(*fake),
           {"--mcp.server-url", origin.Base() + "/mcp", "--mcp.connection-max-ttl", "2s",
            "--control-plane.max-inflight", "2", "--mcp.max-concurrent-requests", "2"}),
      TempLog("oauth-flood")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  testsupport::TestResponse silent;
  silent.hang = true;
  origin.Set("prm", silent);

  std::set<std::string> ids = {"after"};
  for (int i = 0; i < 8; ++i) {
    const std::string id = "disc-" + std::to_string(i);
    ids.insert(id);
    fake->Enqueue(DiscoveryCommand(id).dump());
  }
  fake->Enqueue(ToolCall("after", "x").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "after"); })) << agent.Log();
  for (const auto& id : ids) {
    EXPECT_TRUE(WaitUntil([&] { return HasFinal(*fake, id); })) << id;
  }
  origin.Set("none", {});
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  auto posts = CheckPosts(*fake, ids);
  ExpectAnswer(posts["after"], "after");
  for (const auto& id : ids) {
    if (id == "after") continue;
    ASSERT_EQ(posts[id].size(), 1u) << id;
    EXPECT_EQ(posts[id][0]["resp_code"], 502) << posts[id][0].dump();
    EXPECT_EQ(posts[id][0]["resp_json"]["error"]["code"], "oauth_discovery_failed");
  }
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// (issue 46) A forwarded notification that the MCP server accepts with any 2xx is
// acknowledged with that status, whatever body or content type came with it; a call's answer
// is still decoded and checked.
TEST(UpstreamFaultTest, ANotificationAcceptedWithAny2xxIsAcknowledged) {
  auto upstream = testsupport::TestHttpServer::Start([](const testsupport::TestRequest& r) {
    testsupport::TestResponse out;
    json msg = json::parse(r.body, nullptr, false);
    const std::string mode = r.headers.Get("X-Mode");
    if (!msg.is_object()) {
      out.status = 405;
      return out;
    }
    if (mode.empty() || msg.value("method", "") == "initialize") {
      out.headers.push_back({"Content-Type", "application/json"});
      if (!msg.contains("id")) {
        out.status = 202;
        return out;
      }
      out.body = json{{"jsonrpc", "2.0"},
                      {"id", msg["id"]},
                      {"result",
                       {{"protocolVersion", "2025-06-18"},
                        {"capabilities", json::object()},
                        {"serverInfo", {{"name", "acks"}, {"version", "1"}}}}}}
                     .dump();
      return out;
    }
    auto colon = mode.find(':');
    out.status = std::stoi(mode.substr(0, colon));
    const std::string kind = mode.substr(colon + 1);
    if (kind == "json") {
      out.headers.push_back({"Content-Type", "application/json"});
      out.body = R"({"jsonrpc":"2.0","result":{}})";
    } else if (kind == "json-id") {
      out.headers.push_back({"Content-Type", "application/json"});
      out.body = R"({"jsonrpc":"2.0","id":99,"result":{}})";
    } else if (kind == "json-null") {
      out.headers.push_back({"Content-Type", "application/json"});
      out.body = "null";
    } else if (kind == "text") {
      out.headers.push_back({"Content-Type", "text/plain"});
      out.body = "accepted";
    } else if (kind == "html") {
      out.headers.push_back({"Content-Type", "text/html"});
      out.body = "<p>accepted</p>";
    } else if (kind == "sse") {
      out.headers.push_back({"Content-Type", "text/event-stream"});
    }
    return out;
  });
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream->Url("/mcp")}),
                          TempLog("notify-2xx")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  struct Case {
    std::string mode;  // "<status>:<body kind>"
    int code;          // of the acknowledgement
  };
  std::vector<Case> cases;
  for (int status : {200, 201, 202, 204}) {
    for (const char* kind : {"json", "json-id", "json-null", "text", "html", "sse", "empty"}) {
      // A 204 carries no body.
      if (status == 204 && std::string(kind) != "empty") continue;
      cases.push_back({std::to_string(status) + ":" + kind, status});
    }
  }
  std::set<std::string> ids = {"call-text"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "note-" + std::to_string(i);
    ids.insert(id);
    fake->Enqueue(Command(id, "main", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                          {{"X-Mode", {cases[i].mode}}})
                      .dump());
  }
  // A call answered 200 text/plain is still a failed write.
  fake->Enqueue(Command("call-text", "main",
                        {{"jsonrpc", "2.0"}, {"id", "call-text"}, {"method", "tools/list"}},
                        {{"X-Mode", {"200:text"}}})
                    .dump());
  for (const auto& id : ids) {
    EXPECT_TRUE(WaitUntil([&] { return HasFinal(*fake, id); })) << id << "\n" << agent.Log();
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  auto posts = CheckPosts(*fake, ids);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    const auto& got = posts["note-" + std::to_string(i)];
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["resp_type"], "notify_ack") << got[0].dump();
    EXPECT_EQ(got[0]["resp_code"], cases[i].code) << got[0].dump();
  }
  ExpectErrorReply(posts["call-text"], "call-text", 502, "text/plain");
  EXPECT_NE(posts["call-text"]
                .back()["resp_json"]["error"]
                .value("message", "")
                .find("unexpected content type \"text/plain\""),
            std::string::npos)
      << posts["call-text"].back().dump();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// --- Connection lifetime and hosted sessions ------------------------------------------------

// A call whose answer could not be posted closes its connection; the session it named is the
// hosted client's, so no DELETE ends it upstream and the next call in it is answered.
TEST(HostedSessionTest, AFailedPostLeavesTheHostedSessionOpen) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url()}),
                          TempLog("hosted-session")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  const json session = {{"Mcp-Session-Id", {"hosted-1"}}};
  auto call = [&](const std::string& id) {
    return Command(id, "main",
                   {{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", {{"name", "ok"}, {"arguments", json::object()}}}},
                   session);
  };
  fake->ScriptPostStatuses({500, 500, 500});
  for (const char* id : {"lost-0", "lost-1", "lost-2"}) {
    const size_t before = CountLog(LogRecords(agent), "failed to post response to control plane");
    fake->Enqueue(call(id).dump());
    ASSERT_TRUE(WaitUntil([&] {
      return CountLog(LogRecords(agent), "failed to post response to control plane") > before;
    })) << agent.Log();
  }
  fake->Enqueue(call("after").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "after"); })) << agent.Log();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  ExpectAnswer(CheckPosts(*fake, {"lost-0", "lost-1", "lost-2", "after"})["after"], "after");
  for (const auto& m : upstream.Methods()) {
    EXPECT_NE(m.rfind("DELETE", 0), 0u) << "the hosted session was ended upstream: " << m;
  }
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// An upstream that never sends its answer's headers: the connection lifetime bounds the
// write too, so the stuck calls get the failed write's 502 and free their workers for the next
// command.
TEST(LifetimeTest, AHungUpstreamFreesItsWorkersWithinTheLifetime) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(
      Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(), "--mcp.connection-max-ttl", "1s",
                            "--mcp.max-concurrent-requests", "2"}),
      TempLog("hung-upstream")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  for (const char* id : {"hung-0", "hung-1"}) {
    fake->Enqueue(ToolCall(id, "slow", {{"delay_ms", 60000}}).dump());
  }
  ASSERT_TRUE(WaitUntil([&] { return upstream.Received().size() >= 2; })) << agent.Log();
  fake->Enqueue(ToolCall("normal", "ok").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "normal"); }, 20s)) << agent.Log();
  ASSERT_TRUE(
      WaitUntil([&] { return HasFinal(*fake, "hung-0") && HasFinal(*fake, "hung-1"); }, 20s))
      << agent.Log();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  auto posts = CheckPosts(*fake, {"hung-0", "hung-1", "normal"});
  ExpectErrorReply(posts["hung-0"], "hung-0", 502);
  ExpectErrorReply(posts["hung-1"], "hung-1", 502);
  ExpectAnswer(posts["normal"], "normal");
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// A stdio call past the connection lifetime is dropped without closing the channel's one
// connection: the calls waiting behind it end with their own lifetime (502), a call on main
// is answered meanwhile, and the next call on the channel, once the late answer came and was
// dropped, gets its own answer.
TEST(LifetimeTest, AStdioCallPastTheLifetimeLeavesTheChannelUsable) {
  const std::string script = WriteDyingStdioServer("stdio-lifetime");
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(
      Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(), "--mcp.command",
                            "channel=local,command=sh " + script, "--mcp.connection-max-ttl", "3s",
                            "--mcp.max-concurrent-requests", "5"}),
      TempLog("stdio-lifetime")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  std::set<std::string> ids = {"slow", "main-call", "next"};
  fake->Enqueue(ToolCall("slow", "slow-4", json::object(), "local").dump());
  ASSERT_TRUE(WaitUntil([&] { return !fake->PostsFor("slow").empty(); })) << agent.Log();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "wait-" + std::to_string(i);
    ids.insert(id);
    fake->Enqueue(ToolCall(id, "echo", json::object(), "local").dump());
  }
  fake->Enqueue(ToolCall("main-call", "ok").dump());
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& id : ids) {
      if (id != "slow" && id != "next" && !HasFinal(*fake, id)) return false;
    }
    return true;
  })) << agent.Log();
  ASSERT_TRUE(agent.WaitForLog("MCP connection TTL reached; stopping response forwarding"))
      << agent.Log();
  fake->Enqueue(ToolCall("next", "echo", json::object(), "local").dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "next"); })) << agent.Log();
  // (Readiness is about main; the fixture upstream has no discovery document, so only the
  // absence of a lost channel is checked.)
  EXPECT_EQ(Readyz(agent).second.find("unavailable"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  auto posts = CheckPosts(*fake, ids);
  // (issue 41) its notifications, then the terminal error of the lifetime.
  ExpectErrorReply(posts["slow"], "slow", 502);
  for (size_t i = 0; i + 1 < posts["slow"].size(); ++i) {
    EXPECT_EQ(posts["slow"][i]["resp_type"], "jsonrpc_notify") << posts["slow"][i].dump();
  }
  for (int i = 0; i < 3; ++i) {
    const std::string id = "wait-" + std::to_string(i);
    ExpectErrorReply(posts[id], id, 502);
  }
  ExpectAnswer(posts["main-call"], "main-call");
  ExpectAnswer(posts["next"], "next");
  // main did not wait for the busy channel: it was answered before any waiter gave up.
  std::vector<std::string> order;
  for (const auto& p : fake->Posts()) order.push_back(p.request_id);
  auto first = [&](const std::string& id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  for (int i = 0; i < 3; ++i) EXPECT_LT(first("main-call"), first("wait-" + std::to_string(i)));
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(script);
  }
}

// --- SIGTERM under load ----------------------------------------------------------------------

// SIGTERM while every worker is busy and commands wait in the queue: the agent exits 0 within
// its stop bound; posted answers are answers the upstream gave, at most one per command; calls
// the upstream had answered well before the signal were delivered; queued commands that never
// reached the upstream got nothing.
TEST(ShutdownFaultTest, SigtermUnderLoadLosesNoDeliveredAnswer) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(
      agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url()}), TempLog("sigterm")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  constexpr int kCommands = 600;
  std::set<std::string> ids;
  for (int i = 0; i < kCommands; ++i) {
    std::string id = "load-" + std::to_string(i);
    ids.insert(id);
    fake->Enqueue(ToolCall(id, "ok", {{"delay_ms", 20}}).dump());
  }
  ASSERT_TRUE(WaitUntil([&] { return fake->Posts().size() >= 150; })) << agent.Log();
  ASSERT_GT(fake->Pending(), 0u) << "the load ended before the signal";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Log();

  auto posts = CheckPosts(*fake, ids);
  const auto answered = upstream.Answered();
  const auto received = upstream.Received();
  for (const auto& [id, got] : posts) {
    EXPECT_EQ(got.size(), 1u) << id;
    ExpectAnswer(got, id);
    EXPECT_TRUE(answered.count("cp-" + id) > 0) << "an answer the upstream never gave: " << id;
  }
  for (const auto& [cp, at] : upstream.AnsweredAt()) {
    if (cp.empty() || signalled - at < 2s)
      continue;  // may still have been on its way at the signal
    EXPECT_TRUE(posts.count(cp.substr(3)) > 0) << "lost the answer of " << cp;
  }
  for (const auto& id : ids) {
    if (received.count("cp-" + id) == 0) {
      EXPECT_EQ(posts.count(id), 0u) << id;
    }
  }
  auto records = LogRecords(agent);
  EXPECT_EQ(CountLog(records, "poller stopped"), 1u) << agent.Log();
  EXPECT_EQ(CountLog(records, "poll failed; backing off"), 0u) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// SIGTERM while every worker waits on an upstream that never answers and more commands wait
// in the queue: the stop ends the calls, the agent exits 0 by itself, and nothing is posted
// for the stuck or the queued commands.
TEST(ShutdownFaultTest, SigtermWithEveryWorkerStuckExitsAndPostsNothing) {
  McpUpstream upstream;
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  constexpr int kWorkers = 4;
  Agent agent;
  ASSERT_TRUE(
      agent.Start(Join(RunArgs(*fake), {"--mcp.server-url", upstream.Url(),
                                        "--mcp.max-concurrent-requests", std::to_string(kWorkers)}),
                  TempLog("sigterm-stuck")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  std::set<std::string> ids;
  for (int i = 0; i < kWorkers; ++i) {
    ids.insert("stuck-" + std::to_string(i));
    fake->Enqueue(ToolCall("stuck-" + std::to_string(i), "stall").dump());
  }
  for (int i = 0; i < 10; ++i) {
    ids.insert("queued-" + std::to_string(i));
    fake->Enqueue(ToolCall("queued-" + std::to_string(i), "ok").dump());
  }
  ASSERT_TRUE(WaitUntil([&] {
    size_t n = 0;
    for (const auto& cp : upstream.Received()) n += cp.rfind("cp-stuck-", 0) == 0 ? 1 : 0;
    return n == kWorkers && fake->Pending() == 0;
  })) << agent.Log();
  ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Log();
  EXPECT_TRUE(CheckPosts(*fake, ids).empty());
  for (const auto& cp : upstream.Received()) {
    EXPECT_NE(cp.rfind("cp-queued-", 0), 0u) << "a queued command ran after the stuck ones";
  }
  EXPECT_EQ(CountLog(LogRecords(agent), "poller stopped"), 1u) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What arrives on fd until a response head is complete, the peer closes or limit passes.
std::string ReadResponseHead(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// issue 35: a local client that sends a request head and only part of its body holds no stop:
// SIGTERM ends the agent with status 0 (it used to wait out the health server's budget and
// exit 1), on the health route and on an admin route alike.
TEST(ShutdownFaultTest, SigtermWithAHalfSentRequestBodyExitsZero) {
  const std::vector<std::string> routes = {"/healthz", "/api/status"};
  for (size_t i = 0; i < routes.size(); ++i) {
    const std::string& route = routes[i];
    SCOPED_TRACE(route);
    auto fake = StartFake();
    ASSERT_TRUE(fake);
    const std::string url_file = TempLog("halfbody-" + std::to_string(i)) + ".url";
    fs::remove(url_file);
    Agent agent;
    ASSERT_TRUE(
        agent.Start(Join(RunArgs(*fake), {"--embedded-mcp-stub", "--health.url-file", url_file}),
                    TempLog("halfbody")));
    ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
    const std::string url = HealthURL(url_file);
    const size_t colon = url.rfind(':');
    ASSERT_NE(colon, std::string::npos) << url;
    int fd = ConnectLoopback(std::stoi(url.substr(colon + 1)));
    ASSERT_GE(fd, 0);
    const std::string request = "POST " + route +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: 100\r\n\r\nab";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Both routes answer without reading the body, so the answer shows the head was read; the
    // server is then draining the body the client never finishes.
    const std::string head = ReadResponseHead(fd, 30s);
    ASSERT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << head << agent.Log();
    ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
    EXPECT_EQ(agent.Wait(60s), 0) << agent.Log();
    EXPECT_EQ(agent.Log().find("did not finish in time"), std::string::npos) << agent.Log();
    close(fd);
    if (!HasFailure()) fs::remove(agent.LogPath());
  }
}

// issue 35: the files the agent writes at a user's path (the health URL file, the PID file)
// are files of the agent's own even where another user planted a file others can write at
// that path in a shared sticky directory.
TEST(PlantedFileTest, FilesAtUserPathsAreTheAgentsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const fs::path shared =
      fs::temp_directory_path() / ("grellix-sticky-" + std::to_string(getpid()));
  fs::remove_all(shared);
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string url_file = (shared / "h.url").string();
  const std::string pid_file = (shared / "grellix.pid").string();
  for (const std::string& path : {url_file, pid_file}) {
    std::ofstream(path) << "planted\n";
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  ASSERT_TRUE(agent.Start(Join(RunArgs(*fake), {"--embedded-mcp-stub", "--health.url-file",
                                                url_file, "--pid.file", pid_file}),
                          TempLog("planted-files")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  const std::string url = HealthURL(url_file);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const struct {
    std::string path;
    std::string want;
  } files[] = {{url_file, url}, {pid_file, std::to_string(agent.Pid()) + "\n"}};
  for (const auto& f : files) {
    struct stat st;
    ASSERT_EQ(lstat(f.path.c_str(), &st), 0) << f.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f.path;
    EXPECT_EQ(st.st_uid, geteuid()) << f.path;
    EXPECT_EQ(st.st_mode & 0022, 0u) << f.path;  // nobody else may rewrite it
    std::string got = testsupport::Slurp(f.path);
    while (f.path == url_file && !got.empty() && (got.back() == '\n' || got.back() == '/')) {
      got.pop_back();
    }
    EXPECT_EQ(got, f.want) << f.path;
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  // Both are removed at the stop; nothing else is left in the directory.
  EXPECT_TRUE(fs::is_empty(shared)) << agent.Log();
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove_all(shared);
  }
}

// --- The real "everything" server, slow ------------------------------------------------------

struct RealCase {
  bool stdio = false;
  bool sigterm = false;  // else: a call that outlives the connection lifetime
};

class RealServerFaultTest : public ::testing::TestWithParam<RealCase> {};

// Long-running calls on the real server over HTTP and stdio: one within the connection
// lifetime gets its progress and its answer; one past it gets its progress so far and no
// answer, and the next call gets exactly one final answer; SIGTERM during a long call stops
// the agent (and its child) with nothing more posted for that call.
TEST_P(RealServerFaultTest, SlowCallsEndByTheirLifetimeOrTheStop) {
  const RealCase& rc = GetParam();
  mcpclient::testing::EverythingHttpServer http;
  auto target = EverythingTargetArgs(rc.stdio, http);
  if (target.empty()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Agent agent;
  // The lifetime bounds every call, the first one's start of the stdio child included: room
  // for a loaded machine, and the long call below outlives it.
  ASSERT_TRUE(agent.Start(Join(Join(RunArgs(*fake), target), {"--mcp.connection-max-ttl", "10s"}),
                          TempLog(std::string("real-") + (rc.stdio ? "stdio" : "http"))));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  fake->Enqueue(Command("init", "main",
                        {{"jsonrpc", "2.0"},
                         {"id", "init"},
                         {"method", "initialize"},
                         {"params",
                          {{"protocolVersion", "2025-06-18"},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}})
                    .dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "init"); })) << agent.Log();
  json session = json::object();
  {
    auto init = json::parse(fake->PostsFor("init").back().body);
    if (init["resp_headers"].contains("Mcp-Session-Id")) {
      session["Mcp-Session-Id"] = init["resp_headers"]["Mcp-Session-Id"];
    }
  }
  fake->Enqueue(Command("ready", "main",
                        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session)
                    .dump());
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "ready"); })) << agent.Log();
  auto long_call = [&](const std::string& id, double seconds, int steps) {
    fake->Enqueue(Command(id, "main",
                          {{"jsonrpc", "2.0"},
                           {"id", id},
                           {"method", "tools/call"},
                           {"params",
                            {{"name", "trigger-long-running-operation"},
                             {"arguments", {{"duration", seconds}, {"steps", steps}}},
                             {"_meta", {{"progressToken", id}}}}}},
                          session)
                      .dump());
  };
  long_call("within", 1, 2);
  ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "within"); })) << agent.Log();

  std::set<std::string> ids = {"init", "ready", "within", "long"};
  if (rc.sigterm) {
    long_call("long", 60, 60);
    ASSERT_TRUE(WaitUntil([&] { return !fake->PostsFor("long").empty(); })) << agent.Log();
    ASSERT_EQ(kill(agent.Pid(), SIGTERM), 0);
    EXPECT_EQ(agent.Wait(60s), 0) << agent.Log();
  } else {
    // Past the 10 s lifetime, but over before the next call's own lifetime ends.
    long_call("long", 15, 5);
    ASSERT_TRUE(agent.WaitForLog("MCP connection TTL reached; stopping response forwarding"))
        << agent.Log();
    ids.insert("next");
    fake->Enqueue(Command("next", "main",
                          {{"jsonrpc", "2.0"},
                           {"id", "next"},
                           {"method", "tools/call"},
                           {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}},
                          session)
                      .dump());
    ASSERT_TRUE(WaitUntil([&] { return HasFinal(*fake, "next"); })) << agent.Log();
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  }

  auto posts = CheckPosts(*fake, ids);
  ExpectAnswer(posts["init"], "init");
  EXPECT_EQ(posts["ready"].size(), 1u);
  // Its two progress notifications, in order, before the answer; a stdio server may send
  // other notifications (log messages) meanwhile, and they are forwarded too.
  ExpectAnswer(posts["within"], "within");
  int progress = 0;
  for (size_t i = 0; i + 1 < posts["within"].size(); ++i) {
    const json& p = posts["within"][i];
    EXPECT_EQ(p["resp_type"], "jsonrpc_notify") << p.dump();
    if (p["resp_json"]["method"] == "notifications/progress") {
      EXPECT_EQ(p["resp_json"]["params"]["progress"], ++progress) << p.dump();
    }
  }
  EXPECT_EQ(progress, 2);
  // Past the lifetime (issue 41): its notifications, then the terminal error; stopped:
  // nothing more than its notifications.
  for (size_t i = 0; i < posts["long"].size(); ++i) {
    if (!rc.sigterm && i + 1 == posts["long"].size()) break;
    EXPECT_EQ(posts["long"][i]["resp_type"], "jsonrpc_notify") << posts["long"][i].dump();
  }
  if (!rc.sigterm) {
    ASSERT_FALSE(posts["long"].empty());
    const json& last = posts["long"].back();
    EXPECT_EQ(last["resp_type"], "jsonrpc_response") << last.dump();
    EXPECT_EQ(last["resp_code"], 502) << last.dump();
    EXPECT_EQ(last["resp_json"]["id"], "long") << last.dump();
    EXPECT_EQ(last["resp_json"]["error"]["message"],
              "Bad Gateway: no response from MCP server within the connection lifetime of 10s")
        << last.dump();
    EXPECT_EQ(posts["next"].size(), 1u);
    // The call past its lifetime was dropped without ending the hosted session (HTTP) or
    // the channel's one connection (stdio, where its late answer was read and dropped): the
    // next call in the session gets its own answer.
    ExpectAnswer(posts["next"], "next");
  }
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// Sends bytes to 127.0.0.1:port (as far as the peer takes them) and reads until the peer
// closes or limit passes.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// The port of the first "127.0.0.1:<port>" in text, or 0.
int LoopbackPort(const std::string& text) {
  const std::string at = "127.0.0.1:";
  auto i = text.find(at);
  if (i == std::string::npos) return 0;
  i += at.size();
  int port = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') port = port * 10 + (text[i++] - '0');
  return port;
}

// The agent with every listener (health routes, /harpoon/mcp, /ui, the embedded stub) and a
// `dev mcp-stub` beside it, and the routes a client reaches on them.
struct Listeners {
  std::unique_ptr<FakeTunnelService> fake;
  Agent agent;
  Agent stub;
  int health = 0, embedded = 0, dev = 0;

  struct Place {
    std::string name;
    int port;
    std::string method, path;
  };
  std::vector<Place> Places() const {
    return {
        {"health", health, "GET", "/healthz"}, {"harpoon", health, "POST", "/harpoon/mcp"},
        {"ui", health, "GET", "/ui"},          {"embedded stub", embedded, "POST", "/mcp"},
        {"dev mcp-stub", dev, "POST", "/mcp"},
    };
  }
  // The agent answers /healthz and the stub answers.
  bool Alive() const {
    auto h = RawExchange(
        health, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 20s);
    auto d =
        RawExchange(dev, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 20s);
    return h.rfind("HTTP/1.1 200 OK", 0) == 0 && d.rfind("HTTP/1.1 ", 0) == 0;
  }
  void Stop() {
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    EXPECT_EQ(stub.Stop(), 0) << stub.Log();
    if (!::testing::Test::HasFailure()) {
      fs::remove(agent.LogPath());
      fs::remove(stub.LogPath());
    }
  }
};

// Starts them; a failed start is a test failure.
// With token: the UI token is masked in every record (issue 53), so it is taken where a person
// gets it, from the launcher page the agent hands the browser opener.
void StartListeners(Listeners& l, const std::string& name, std::string* token = nullptr) {
  l.fake = StartFake();
  ASSERT_TRUE(l.fake);
  const std::string url_file = TempLog(name) + ".url";
  fs::remove(url_file);
  std::vector<std::string> args = {"--embedded-mcp-stub", "--health.url-file", url_file,
                                   "--harpoon.additional-transport", "http-streamable"};
  std::map<std::string, std::string> env;
  const fs::path opener = TempLog(name) + ".bin";
  const std::string page = TempLog(name) + ".page";
  if (token != nullptr) {
    fs::remove_all(opener);
    fs::remove(page);
    fs::create_directories(opener);
    std::ofstream(opener / "xdg-open") << "#!/bin/sh\ncat \"$1\" > '" << page << "'\n";
    fs::permissions(opener / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env["PATH"] = opener.string() + ":" + (path ? path : "/usr/bin:/bin");
    args.push_back("--open-web-ui");
  }
  ASSERT_TRUE(l.agent.Start(Join(RunArgs(*l.fake), args), TempLog(name), env));
  ASSERT_TRUE(l.agent.WaitForLog("grellix started")) << l.agent.Log();
  if (token != nullptr) {
    std::smatch m;
    std::string launcher;
    (void)WaitUntil([&] {
      launcher = Slurp(page);
      return std::regex_search(launcher, m, std::regex("#token=([0-9a-f]{64})"));
    });
    ASSERT_TRUE(std::regex_search(launcher, m, std::regex("#token=([0-9a-f]{64})")))
        << l.agent.Log();
    *token = m[1].str();
  }
  l.health = LoopbackPort(HealthURL(url_file));
  l.embedded = LoopbackPort(l.agent.LogLine("  MCP URL: "));
  ASSERT_GT(l.health, 0) << l.agent.Log();
  ASSERT_GT(l.embedded, 0) << l.agent.Log();
  ASSERT_TRUE(l.stub.Start({"dev", "mcp-stub"}, TempLog(name + "-stub")));
  ASSERT_TRUE(l.stub.WaitForLog("MCP URL: ")) << l.stub.Log();
  l.dev = LoopbackPort(l.stub.LogLine("MCP URL: "));
  ASSERT_GT(l.dev, 0) << l.stub.Log();
}

// issue 41: no client input ends the process. A field name or value over the parser's field
// cap, an oversized trailer or more fields than the head limit holds, sent to each listener of
// the agent (health routes, /harpoon/mcp, /ui, the embedded stub) and to `dev mcp-stub`, or
// forwarded by the tunnel service to the embedded stub, gets an answer (431 for a head) or a
// closed connection, and afterwards the agent still answers /healthz and the stub answers.
TEST(ListenerFaultTest, OversizedHeadsAndTrailersLeaveEveryListenerAnswering) {
  Listeners l;
  ASSERT_NO_FATAL_FAILURE(StartListeners(l, "listener-fault"));
  auto& fake = l.fake;
  const auto places = l.Places();
  const std::string big(70000, 'a');
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  struct Kind {
    std::string name;
    std::string fields;   // extra head fields
    std::string trailer;  // "" for a request without a body
    bool head_refused;    // answered 431
  };
  const std::vector<Kind> kinds = {
      {"name", big + ": v\r\n", "", true},
      {"value", "X-Big: " + big + "\r\n", "", true},
      {"trailer name", "", big + ": v\r\n", false},
      {"trailer value", "", "X-T: " + big + "\r\n", false},
      {"many fields", many, "", true},
  };
  auto alive = [&] { return l.Alive(); };
  for (const auto& place : places) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(place.name + ", " + kind.name);
      std::string req = place.method + " " + place.path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(place.port) +
                        "\r\nContent-Type: application/json\r\n" + kind.fields;
      if (kind.trailer.empty()) {
        req += "Content-Length: 0\r\n\r\n";
      } else {
        req += "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + kind.trailer + "\r\n";
      }
      const std::string got = RawExchange(place.port, req, 20s);
      // Past the head limit the server may close before the whole head is in, and the answer
      // can be lost to the reset; a field over its cap is answered.
      if (kind.head_refused && kind.name != "many fields") {
        EXPECT_EQ(got.rfind("HTTP/1.1 431 Request Header Fields Too Large", 0), 0u) << got;
      }
      ASSERT_TRUE(alive()) << l.agent.Log() << l.stub.Log();
    }
  }
  // Through the tunnel service: a hosted command whose forwarded header is over the cap.
  const json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const std::vector<std::pair<std::string, json>> hosted = {
      {"hosted-value", {{"X-Big", {big}}}},
      {"hosted-name", {{std::string(70000, 'N'), {"v"}}}},
  };
  for (const auto& [id, headers] : hosted) {
    SCOPED_TRACE(id);
    fake->Enqueue(Command(id, "main", list, headers).dump());
    auto posts = PostsFor(*fake, id, 1);
    ASSERT_FALSE(posts.empty());
    // The stub's refusal reaches the caller as the command's answer.
    EXPECT_NE(posts.back().dump().find("431"), std::string::npos) << posts.back().dump();
    ASSERT_TRUE(alive()) << l.agent.Log();
  }
  l.Stop();
}

// issue 44: a chunked body of many one-byte chunks (up to what one read brings and past it) is
// read by a loop on every listener, whether its route reads the body (the MCP routes) or not
// (/healthz, /ui); after each row every listener still answers.
TEST(ListenerFaultTest, ManySmallChunksLeaveEveryListenerAnswering) {
  Listeners l;
  ASSERT_NO_FATAL_FAILURE(StartListeners(l, "listener-chunks"));
  for (const auto& place : l.Places()) {
    for (int n : {1, 2000, 3000, 65536 / 6 + 1, 50000}) {
      SCOPED_TRACE(place.name + ", " + std::to_string(n) + " chunks");
      std::string req =
          place.method + " " + place.path +
          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(place.port) +
          "\r\nContent-Type: application/json\r\nAccept: application/json, "
          "text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < n; ++i) req += "1\r\n \r\n";
      req += "0\r\n\r\n";
      const std::string got = RawExchange(place.port, req, 30s);
      EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got.substr(0, 200);
      ASSERT_TRUE(l.Alive()) << l.agent.Log() << l.stub.Log();
    }
  }
  l.Stop();
}

// issue 44: the MCP GET streams of /harpoon/mcp, the embedded stub and `dev mcp-stub` are capped
// by the listener as the admin UI's streams are: past 32 held streams one more gets 503, and
// meanwhile the UI, the stub's other routes and /healthz answer.
TEST(ListenerFaultTest, HeldMCPStreamsAreCappedOnEveryListener) {
  Listeners l;
  ASSERT_NO_FATAL_FAILURE(StartListeners(l, "listener-streams"));
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  auto head = [](const std::string& method, const std::string& path, int port) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  };
  const std::vector<std::pair<std::string, int>> mcp = {
      {"/harpoon/mcp", l.health}, {"/mcp", l.embedded}, {"/mcp", l.dev}};
  for (const auto& [path, port] : mcp) {
    SCOPED_TRACE(path + " on " + std::to_string(port));
    const std::string answer = RawExchange(
        port,
        head("POST", path, port) +
            "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(init.size()) + "\r\n\r\n" + init,
        20s);
    const std::string at = "Mcp-Session-Id: ";
    const auto i = answer.find(at);
    ASSERT_NE(i, std::string::npos) << answer;
    const std::string session =
        answer.substr(i + at.size(), answer.find("\r\n", i) - i - at.size());
    const std::string get = head("GET", path, port) +
                            "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n";
    std::vector<int> held;
    for (int k = 0; k < 32; ++k) {
      const int fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
      ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
      ASSERT_EQ(ReadResponseHead(fd, 20s).rfind("HTTP/1.1 200 OK", 0), 0u) << k;
    }
    const std::string over =
        RawExchange(port, get.substr(0, get.size() - 2) + "Connection: close\r\n\r\n", 20s);
    EXPECT_EQ(over.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << over;
    EXPECT_NE(over.find("too many open event streams"), std::string::npos) << over;
    EXPECT_TRUE(l.Alive()) << l.agent.Log();
    const std::string ui = RawExchange(
        l.health, head("GET", "/api/status", l.health) + "Connection: close\r\n\r\n", 20s);
    EXPECT_EQ(ui.rfind("HTTP/1.1 200 OK", 0), 0u) << ui.substr(0, 200);
    const std::string jwks =
        RawExchange(port, head("GET", "/jwks", port) + "Connection: close\r\n\r\n", 20s);
    if (port != l.health) {
      EXPECT_EQ(jwks.rfind("HTTP/1.1 200 OK", 0), 0u) << jwks;
    }
    for (int fd : held) close(fd);
  }
  l.Stop();
}

// issue 55: slow request bodies on a route whose handler reads them hold at most as many of the
// listener's connections as the route's streams may: 260 tokenless bodies that never arrive on
// /harpoon/mcp, the token holder's PUT /api/log-level, the embedded stub's /mcp and `dev
// mcp-stub`'s /mcp are answered 503 past 32, and meanwhile /healthz, the UI, the token holder,
// a hosted command through the embedded stub and the stubs' other routes answer.
TEST(ListenerFaultTest, SlowBodiesOnAReadingRouteLeaveTheOtherRoutesAnswering) {
  Listeners l;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(StartListeners(l, "listener-slow-bodies", &token));
  auto head = [](const std::string& method, const std::string& path, int port) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  };
  const std::string level = R"({"level":"info"})";
  const std::string put_level = head("PUT", "/api/log-level", l.health) +
                                "X-Grellix-Token: " + token + "\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(level.size()) + "\r\n\r\n" +
                                level;
  struct Route {
    std::string name;
    int port;
    std::string method, path, extra;
  };
  const std::vector<Route> routes = {
      {"harpoon", l.health, "POST", "/harpoon/mcp", ""},
      {"log level", l.health, "PUT", "/api/log-level", "X-Grellix-Token: " + token + "\r\n"},
      {"embedded stub", l.embedded, "POST", "/mcp", ""},
      {"dev mcp-stub", l.dev, "POST", "/mcp", ""},
  };
  const json init = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-03-26"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  int hosted = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const std::string slow = head(route.method, route.path, route.port) + route.extra +
                             "Content-Length: 100000\r\n\r\n{";
    std::vector<int> fds;
    for (int i = 0; i < 260; ++i) {
      const int fd = ConnectLoopback(route.port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(send(fd, slow.data(), slow.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(slow.size()));
    }
    // Every one past the cap is answered and closed; the others wait for their bodies.
    size_t refused = 0, answered = 0;
    std::vector<bool> done(fds.size(), false);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (answered < fds.size() - size_t{32} && std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (done[i]) continue;
        pollfd p{fds[i], POLLIN, 0};
        if (poll(&p, 1, 0) != 1) continue;
        const std::string got = ReadResponseHead(fds[i], 5s);
        done[i] = true;
        ++answered;
        if (got.rfind("HTTP/1.1 503 Service Unavailable", 0) == 0) ++refused;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answered, fds.size() - size_t{32});
    EXPECT_EQ(refused, answered);
    // The other routes answer.
    EXPECT_TRUE(l.Alive()) << l.agent.Log();
    for (const auto& [port, req] : std::vector<std::pair<int, std::string>>{
             {l.health, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
             {l.health, "GET /ui HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
             {l.health, put_level},
             {l.embedded,
              "GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: "
              "127.0.0.1\r\nConnection: close\r\n\r\n"},
             {l.dev, "GET /jwks HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
         }) {
      const std::string got = RawExchange(port, req, 20s);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u)
          << req.substr(0, 40) << ": " << got.substr(0, 300);
    }
    const std::string id = "hosted-" + std::to_string(++hosted);
    l.fake->Enqueue(Command(id, "main", init).dump());
    auto posts = PostsFor(*l.fake, id, 1);
    ASSERT_FALSE(posts.empty()) << l.agent.Log();
    EXPECT_NE(posts.back().dump().find("protocolVersion"), std::string::npos)
        << posts.back().dump();
    for (int fd : fds) close(fd);
  }
  l.Stop();
}

INSTANTIATE_TEST_SUITE_P(Channels, RealServerFaultTest,
                         ::testing::Values(RealCase{false, false}, RealCase{false, true},
                                           RealCase{true, false}, RealCase{true, true}),
                         [](const auto& p) {
                           return std::string(p.param.stdio ? "Stdio" : "Http") +
                                  (p.param.sigterm ? "Sigterm" : "PastLifetime");
                         });

}  // namespace
}  // namespace grellix::e2e
