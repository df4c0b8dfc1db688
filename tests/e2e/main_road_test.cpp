// The built binary against the fake tunnel service and the real "everything" MCP server, over
// HTTP and over a stdio child: what crosses the wire for each kind of command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "mcpclient/test_peers.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Agent {
 public:
  bool Start(const std::vector<std::string>& args, const std::string& log) {
    std::string bin = std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> all = {bin, "run"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"E2E_KEY=" + std::string(testsupport::kFakeAPIKey),
                                    "PATH=" + std::string(getenv("PATH")), "HOME=/nonexistent"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

json Command(const std::string& id, const std::string& channel, const json& message,
             const json& headers = json::object()) {
  json h = headers;
  h["X-Request-Id"] = {"cp-" + id};
  h["Accept"] = {"application/json, text/event-stream"};
  h["Content-Type"] = {"application/json"};
  return {{"request_id", id},   {"shard_token", "shard-" + id}, {"command_type", "jsonrpc"},
          {"channel", channel}, {"jsonrpc", message},           {"headers", h}};
}

// The posts for one command, each checked for its shard token and client request ID.
std::vector<json> PostsFor(FakeTunnelService& fake, const std::string& id, size_t want) {
  std::vector<json> out;
  auto done = [&] {
    auto posts = fake.PostsFor(id);
    if (posts.size() < want) return false;
    // A call is done with its final answer; anything else with its one post.
    auto last = json::parse(posts.back().body, nullptr, false);
    return want == 1 || (!last.is_discarded() && last["resp_type"] == "jsonrpc_response");
  };
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(20ms);
  for (const auto& p : fake.PostsFor(id)) {
    EXPECT_EQ(p.shard_token, "shard-" + id);
    EXPECT_EQ(p.headers.Get("X-Client-Request-Id"), "cp-" + id);
    out.push_back(json::parse(p.body));
  }
  return out;
}

class MainRoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(MainRoadTest, CommandsReachTheServerAndEveryPostCarriesItsShardToken) {
  const bool stdio = GetParam();
  mcpclient::testing::EverythingHttpServer http;
  std::vector<std::string> target;
  if (stdio) {
    auto argv = mcpclient::testing::EverythingStdioArgv();
    if (argv.empty()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    target = {"--mcp.command", "command=" + cmd};
  } else {
    if (!http.Start()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
    target = {"--mcp.server-url", http.Url()};
  }
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();

  std::string log = (fs::temp_directory_path() / ("grellix-e2e-" + std::to_string(getpid()) +
                                                  (stdio ? "-stdio" : "-http") + ".log"))
                        .string();
  Agent agent;
  std::vector<std::string> args = {"--control-plane.tunnel-id",
                                   std::string(testsupport::kFakeTunnelID),
                                   "--control-plane.api-key",
                                   "env:E2E_KEY",
                                   "--control-plane.base-url",
                                   (*fake)->BaseURL(),
                                   "--health.listen-addr",
                                   "127.0.0.1:0",
                                   "--log.format",
                                   "json"};
  args.insert(args.end(), target.begin(), target.end());
  ASSERT_TRUE(agent.Start(args, log));
  bool announced = false;
  for (int i = 0; i < 500 && !announced; ++i) {
    std::this_thread::sleep_for(20ms);
    announced = Slurp(log).find("grellix started") != std::string::npos;
  }
  ASSERT_TRUE(announced) << Slurp(log);
  {
    std::string text = Slurp(log);
    auto at = text.find("grellix started");
    std::string line = text.substr(at, text.find('\n', at) - at);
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

  EXPECT_EQ(agent.Stop(), 0) << Slurp(log);
  // No command got a second final answer.
  EXPECT_EQ((*fake)->PostsFor("echo").size(), 1u);
  if (!HasFailure()) fs::remove(log);
}

INSTANTIATE_TEST_SUITE_P(Channels, MainRoadTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Stdio" : "Http"; });

}  // namespace
}  // namespace grellix::e2e
