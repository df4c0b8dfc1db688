// The built binary against the fake tunnel service and the real "everything" MCP server, over
// HTTP and over a stdio child: what crosses the wire for each kind of command.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

INSTANTIATE_TEST_SUITE_P(Channels, MainRoadTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Stdio" : "Http"; });

}  // namespace
}  // namespace grellix::e2e
