// The built binary against the fake tunnel service and the real "everything" MCP server, over
// HTTP and over a stdio child: what crosses the wire for each kind of command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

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

INSTANTIATE_TEST_SUITE_P(Channels, MainRoadTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Stdio" : "Http"; });

}  // namespace
}  // namespace grellix::e2e
