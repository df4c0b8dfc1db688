// The built binary against the fake tunnel service and the real "everything" MCP server, over
// HTTP and over a stdio child: what crosses the wire for each kind of command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/subprocess.h"
#include "harness.h"
#include "mcpclient/test_peers.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;

class MainRoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(MainRoadTest, CommandsReachTheServerAndEveryPostCarriesItsShardToken) {
  const bool stdio = GetParam();
  mcpclient::testing::EverythingHttpServer http;
  auto target = EverythingTargetArgs(stdio, http);
  if (target.empty()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();

  if (!stdio) {
    // issue 67: the server has no OAuth metadata (404 on every candidate), which readiness takes
    // as optional; doctor says the same, by flags and through the sample profile made for it.
    std::string home = (fs::temp_directory_path() / "grellix-e2e-doctor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    auto tool = [&](std::vector<std::string> args, const std::string& tag) {
      Agent cmd;
      std::string log = TempLog(tag);
      EXPECT_TRUE(cmd.Start(args, log, {{"HOME", home}}));
      int code = cmd.Wait(60s);
      return std::make_pair(code, cmd.Log());
    };
    auto flags = RunArgs(**fake);
    flags[0] = "doctor";
    flags.insert(flags.end(), target.begin(), target.end());
    auto [code, out] = tool(flags, "doctor-flags");
    EXPECT_EQ(code, 0) << out;
    const std::string optional =
        "PASS no protected-resource metadata; OAuth discovery is optional for this server\n";
    EXPECT_NE(out.find(optional), std::string::npos) << out;
    auto [init_code, init_out] =
        tool({"init", "--sample", "sample_mcp_remote_no_auth", "--profile", "noauth", "--tunnel-id",
              (*fake)->Options().tunnel_id, "--mcp-server-url", http.Url(),
              "--control-plane-base-url", (*fake)->BaseURL(), "--control-plane-api-key-ref",
              "env:E2E_KEY", "--health-listen-addr", "127.0.0.1:0"},
             "doctor-init");
    ASSERT_EQ(init_code, 0) << init_out;
    auto [profile_code, profile_out] = tool({"doctor", "--profile", "noauth"}, "doctor-profile");
    EXPECT_EQ(profile_code, 0) << profile_out;
    EXPECT_NE(profile_out.find(optional), std::string::npos) << profile_out;
    EXPECT_NE(profile_out.find("\nRESULT ok\n"), std::string::npos) << profile_out;
    fs::remove_all(home);
  }

  Agent agent;
  auto args = RunArgs(**fake);
  args.insert(args.end(), target.begin(), target.end());
  ASSERT_TRUE(agent.Start(args, TempLog(stdio ? "stdio" : "http")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  {
    // The announcement waits two seconds for the tunnel's metadata; a loaded machine can fetch
    // it later, and then its own record names the tunnel.
    std::string line = agent.LogLine("grellix started");
    if (line.find(R"("name":"Fake tunnel")") == std::string::npos) {
      ASSERT_TRUE(agent.WaitForLog("tunnel metadata fetched")) << agent.Log();
      line = agent.LogLine("tunnel metadata fetched");
    }
    EXPECT_NE(line.find(R"("name":"Fake tunnel")"), std::string::npos) << line;
  }

  (*fake)->Enqueue(Command("init", "main",
                           {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params",
                             {{"protocolVersion", "2025-06-18"},
                              {"capabilities", json::object()},
                              {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}})
                       .dump());
  auto init = PostsFor(**fake, "init", 1);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["resp_type"], "jsonrpc_response");
  EXPECT_EQ(init[0]["resp_json"]["id"], 1);
  json session = json::object();
  if (!stdio) {
    ASSERT_TRUE(init[0]["resp_headers"].contains("Mcp-Session-Id")) << init[0].dump();
    session["Mcp-Session-Id"] = init[0]["resp_headers"]["Mcp-Session-Id"];
  }

  (*fake)->Enqueue(Command("note", "main",
                           {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session)
                       .dump());
  auto note = PostsFor(**fake, "note", 1);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0]["resp_type"], "notify_ack");

  (*fake)->Enqueue(Command("call", "main",
                           {{"jsonrpc", "2.0"},
                            {"id", "c-2"},
                            {"method", "tools/call"},
                            {"params",
                             {{"name", "trigger-long-running-operation"},
                              {"arguments", {{"duration", 0.3}, {"steps", 3}}},
                              {"_meta", {{"progressToken", "tok"}}}}}},
                           session)
                       .dump());
  auto call = PostsFor(**fake, "call", 4);
  ASSERT_GE(call.size(), 4u);
  // Every notification comes before the one final answer; the progress ones in order.
  int progress = 0;
  for (size_t i = 0; i + 1 < call.size(); ++i) {
    EXPECT_EQ(call[i]["resp_type"], "jsonrpc_notify") << call[i].dump();
    if (call[i]["resp_json"]["method"] == "notifications/progress") {
      EXPECT_EQ(call[i]["resp_json"]["params"]["progress"], ++progress);
    }
  }
  EXPECT_EQ(progress, 3);
  EXPECT_EQ(call.back()["resp_type"], "jsonrpc_response");
  EXPECT_EQ(call.back()["resp_json"]["id"], "c-2");

  (*fake)->Enqueue(
      Command("echo", "main",
              {{"jsonrpc", "2.0"},
               {"id", 3},
               {"method", "tools/call"},
               {"params", {{"name", "echo"}, {"arguments", {{"message", "hello from grellix"}}}}}},
              session)
          .dump());
  auto echo = PostsFor(**fake, "echo", 1);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_NE(echo[0]["resp_json"].dump().find("hello from grellix"), std::string::npos);

  (*fake)->Enqueue(
      Command("lost", "nope", {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/list"}}).dump());
  auto lost = PostsFor(**fake, "lost", 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["resp_code"], 400);
  EXPECT_TRUE(lost[0]["resp_json"].contains("error"));

  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  // No command got a second final answer.
  EXPECT_EQ((*fake)->PostsFor("echo").size(), 1u);
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// issue 66 decided: two MCP SDK clients whose request IDs run in step share the stdio channel
// (which gives neither a session); B aborts its own call while A's runs. B's cancellation names
// two calls and is tied to neither: A's call is answered, never ended by B.
TEST(SharedChannelRelayTest, OneSDKClientsCancellationNeverEndsTheOthersCall) {
  mcpclient::testing::EverythingHttpServer http;
  auto target = EverythingTargetArgs(true, http);
  if (target.empty()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  opts.control_routes = true;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  Agent agent;
  auto args = RunArgs(**fake);
  args.insert(args.end(), target.begin(), target.end());
  ASSERT_TRUE(agent.Start(args, TempLog("relay-clients")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  const std::string e2e = std::string(GRELLIX_TEST_SOURCE_DIR) + "/tests/e2e";
  base::SpawnOptions o(base::ChildEnv::Without({}));
  o.argv = {"node", e2e + "/sdk-relay-clients.mjs", (*fake)->BaseURL(), "main", "3"};
  o.stdout_mode = base::StdioMode::kPipe;
  auto p = base::Process::Spawn(std::move(o));
  ASSERT_TRUE(p) << p.error().what();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto out = (*p)->Stdout()->ReadAll(ctx);
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_TRUE(out && st && st->Success()) << agent.Log();
  auto doc = json::parse(*out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *out;
  EXPECT_TRUE(doc["A"]["ok"].get<bool>()) << doc.dump();
  EXPECT_NE(doc["A"].value("text", "").find("Long running operation completed"), std::string::npos)
      << doc.dump();
  EXPECT_FALSE(doc["B"]["ok"].get<bool>()) << doc.dump();
  EXPECT_NE(doc["B"].value("error", "").find("B cancels its own call"), std::string::npos)
      << doc.dump();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) fs::remove(agent.LogPath());
}

// A stdio MCP server of the test's own; it logs every message it reads to the file named by its
// argument. Tools: ok, slow (answers after secs unless cancelled), emit (writes the given line,
// %ID% naming the call's own ID and %BIG% that many bytes, then answers), flood (writes n server
// requests without reading meanwhile, then answers).
constexpr const char* kLinePeer = R"PY(import json, sys, threading
log = open(sys.argv[1], "a", buffering=1)
lock = threading.Lock()
cancelled = set()
def send(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
def answer(i, text):
    if i not in cancelled:
        send(json.dumps({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": text}]}}))
for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    p = msg.get("params") or {}
    log.write(json.dumps({"method": msg.get("method"), "id": msg.get("id"), "params": p}) + "\n")
    if msg.get("method") == "notifications/cancelled":
        cancelled.add(p.get("requestId"))
    if msg.get("method") != "tools/call":
        continue
    i, name, args = msg["id"], p.get("name"), p.get("arguments") or {}
    tag = args.get("tag", "")
    if name == "ok":
        answer(i, "ok " + tag)
    elif name == "slow":
        threading.Timer(float(args.get("secs", 1)), answer, (i, "slow " + tag)).start()
    elif name == "emit":
        send(args["line"].replace("%ID%", json.dumps(i)).replace("%BIG%", "a" * int(args.get("big", 0))))
        threading.Timer(0.2, answer, (i, "emit " + tag)).start()
    elif name == "flood":
        for n in range(int(args["n"])):
            send(json.dumps({"jsonrpc": "2.0", "id": "flood-%d" % n, "method": "ping"}))
        answer(i, "flood " + tag)
)PY";

// issue 66 decided, through the built binary and its one worker on a real stdio child: a line
// that is no answer costs nothing, an over-long answer only its call, a child that floods
// requests without reading nothing; a cancellation reaches its call while that call waits for
// the worker, and the call is never written.
TEST(SharedChannelRelayTest, ALineOrACancellationCostsOnlyItsCall) {
  const std::string peer = TempLog("line-peer") + ".py";
  const std::string peer_log = TempLog("line-peer-read");
  {
    std::ofstream out(peer, std::ios::trunc);
    out << kLinePeer;
  }
  fs::remove(peer_log);
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  Agent agent;
  auto args = RunArgs(**fake);
  args.insert(args.end(),
              {"--mcp.command", "command=python3 " + peer + " " + peer_log,
               "--mcp.max-concurrent-requests", "1", "--mcp.connection-max-ttl", "30s"});
  ASSERT_TRUE(agent.Start(args, TempLog("line-agent")));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();

  int n = 0;
  auto call = [&](const std::string& tool, json arguments, const json& headers = json::object()) {
    const std::string id = "c" + std::to_string(++n);
    arguments["tag"] = id;
    (*fake)->Enqueue(Command(id, "main",
                             {{"jsonrpc", "2.0"},
                              {"id", n},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}},
                             headers)
                         .dump());
    return id;
  };
  // The final answer, not a notification posted before it (a line may carry both).
  auto final_of = [&](const std::string& id) {
    json final;
    (void)testsupport::WaitUntil([&] {
      for (const auto& post : (*fake)->PostsFor(id)) {
        auto body = json::parse(post.body, nullptr, false);
        if (!body.is_discarded() && body.value("resp_type", "") != "jsonrpc_notify") final = body;
      }
      return !final.is_null();
    });
    return final;
  };
  auto answered = [&](const std::string& id, const std::string& words) {
    auto p = final_of(id);
    EXPECT_EQ(p["resp_code"], 200) << p.dump().substr(0, 400);
    EXPECT_NE(p["resp_json"].dump().find(words), std::string::npos) << p.dump().substr(0, 400);
  };
  auto failed = [&](const std::string& id, const std::string& words) {
    auto p = final_of(id);
    EXPECT_EQ(p["resp_code"], 502) << p.dump().substr(0, 400);
    EXPECT_NE(p["resp_json"]["error"]["message"].get<std::string>().find(words), std::string::npos)
        << p.dump().substr(0, 400);
  };

  const std::vector<std::string> stray = {"debug: handling the call", "42", "[1,2,3]",
                                          R"({"hello":1})", "\xEF\xBB\xBF{}",
                                          // (issue 72) an array naming no waiting call
                                          R"([{"jsonrpc":"2.0","id":"someone-else","result":{}}])"};
  for (const auto& line : stray) {
    SCOPED_TRACE(line);
    std::string id = call("emit", {{"line", line}});
    answered(id, "emit " + id);
  }
  // issue 72 decided: a line that holds the waiting call's own answer is that call's line,
  // as an array's element or glued behind another object: answered from it (not by the
  // child's later answer), or failed at once.
  const std::string own =
      R"({"jsonrpc":"2.0","id":%ID%,"result":{"content":[{"type":"text","text":"own answer"}]}})";
  const std::vector<std::string> own_lines = {
      "[" + own + "]",
      R"([{"jsonrpc":"2.0","id":"someone-else","result":{}},)" + own + "]",
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})" +
          own,
  };
  for (const auto& line : own_lines) {
    SCOPED_TRACE(line);
    std::string id = call("emit", {{"line", line}});
    answered(id, "own answer");
  }
  {
    SCOPED_TRACE("its own malformed answer in an array");
    std::string id = call("emit", {{"line", R"([{"jsonrpc":"2.0","id":%ID%,"result":{"x":}}])"}});
    failed(id, "decode response");
    std::string next = call("ok", json::object());
    answered(next, "ok " + next);
  }
  {
    SCOPED_TRACE("its own 17 MiB answer");
    std::string id = call(
        "emit",
        {{"line", R"({"result":{"text":"%BIG%"},"jsonrpc":"2.0","id":%ID%})"}, {"big", 17 << 20}});
    failed(id, "message line exceeds 16777216 bytes");
    std::string next = call("ok", json::object());
    answered(next, "ok " + next);
  }
  {
    SCOPED_TRACE("a flood of requests while the child does not read");
    std::string id = call("flood", {{"n", 20000}});
    answered(id, "flood " + id);
    std::string next = call("ok", json::object());
    answered(next, "ok " + next);
  }
  {
    SCOPED_TRACE("a call cancelled while it waits for the one worker");
    const json session = {{"Mcp-Session-Id", {"sess-X"}}};
    std::string holder = call("slow", {{"secs", 2}});
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return Slurp(peer_log).find(holder) != std::string::npos; }));
    std::string waiting = call("slow", {{"secs", 0.5}}, session);
    const int waiting_id = n;
    (*fake)->Enqueue(Command("cancel", "main",
                             {{"jsonrpc", "2.0"},
                              {"method", "notifications/cancelled"},
                              {"params", {{"requestId", waiting_id}, {"reason", "user"}}}},
                             session)
                         .dump());
    failed(waiting, "the caller cancelled the call");
    answered(holder, "slow " + holder);
    auto ack = PostsFor(**fake, "cancel", 1);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0]["resp_type"], "notify_ack");
    std::string next = call("ok", json::object());
    answered(next, "ok " + next);
    // The cancelled call was never written.
    EXPECT_EQ(Slurp(peer_log).find("\"" + waiting + "\""), std::string::npos);
  }
  {
    // issue 72 decided: a late cancellation (its call answered) and a second one are never kept
    // for a later call: another session-less caller's call under the same ID is answered.
    SCOPED_TRACE("a late and a second cancellation, then another caller under the ID");
    std::string first = call("ok", json::object());
    const int shared_id = n;
    answered(first, "ok " + first);
    for (const std::string cancel : {"late-cancel", "second-cancel"}) {
      (*fake)->Enqueue(Command(cancel, "main",
                               {{"jsonrpc", "2.0"},
                                {"method", "notifications/cancelled"},
                                {"params", {{"requestId", shared_id}, {"reason", "user"}}}})
                           .dump());
      auto ack = PostsFor(**fake, cancel, 1);
      ASSERT_EQ(ack.size(), 1u);
      EXPECT_EQ(ack[0]["resp_type"], "notify_ack");
    }
    (*fake)->Enqueue(Command("other-caller", "main",
                             {{"jsonrpc", "2.0"},
                              {"id", shared_id},
                              {"method", "tools/call"},
                              {"params", {{"name", "ok"}, {"arguments", {{"tag", "other"}}}}}})
                         .dump());
    answered("other-caller", "ok other");
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(peer);
    fs::remove(peer_log);
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, MainRoadTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Stdio" : "Http"; });

}  // namespace
}  // namespace grellix::e2e
