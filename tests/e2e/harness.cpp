#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace grellix::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempLog(const std::string& tag) {
  return (fs::temp_directory_path() /
          ("grellix-e2e-" + std::to_string(getpid()) + "-" + tag + ".log"))
      .string();
}

Agent::~Agent() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Agent::Start(const std::vector<std::string>& args, const std::string& log,
                  const std::map<std::string, std::string>& env) {
  log_ = log;
  std::string bin = std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> vars = {
      {"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
      {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", "/nonexistent"}};
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : flat) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool Agent::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return Log().find(text) != std::string::npos;
}

std::string Agent::LogLine(const std::string& text) const {
  std::string all = Log();
  auto at = all.find(text);
  if (at == std::string::npos) return "";
  auto start = all.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  auto end = all.find('\n', at);
  return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

static int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Agent::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return ExitCode(status);
}

int Agent::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return ExitCode(status);
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

std::vector<std::string> RunArgs(const testsupport::FakeTunnelService& fake) {
  return {"run",
          "--control-plane.tunnel-id",
          fake.Options().tunnel_id,
          "--control-plane.api-key",
          "env:E2E_KEY",
          "--control-plane.base-url",
          fake.BaseURL(),
          "--health.listen-addr",
          "127.0.0.1:0",
          "--log.format",
          "json"};
}

std::vector<std::string> EverythingTargetArgs(bool stdio,
                                              mcpclient::testing::EverythingHttpServer& http) {
  if (!stdio) {
    if (!http.Start()) return {};
    return {"--mcp.server-url", http.Url()};
  }
  auto argv = mcpclient::testing::EverythingStdioArgv();
  if (argv.empty()) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return {"--mcp.command", "command=" + cmd};
}

json Command(const std::string& id, const std::string& channel, const json& message,
             const json& headers) {
  json h = headers;
  h["X-Request-Id"] = {"cp-" + id};
  h["Accept"] = {"application/json, text/event-stream"};
  h["Content-Type"] = {"application/json"};
  return {{"request_id", id},   {"shard_token", "shard-" + id}, {"command_type", "jsonrpc"},
          {"channel", channel}, {"jsonrpc", message},           {"headers", h}};
}

std::vector<json> PostsFor(testsupport::FakeTunnelService& fake, const std::string& id,
                           size_t want) {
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
    out.push_back(json::parse(p.body, nullptr, false));
  }
  return out;
}

}  // namespace grellix::e2e
