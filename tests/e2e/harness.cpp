/*
 * Runs the built grellix binary against a fake tunnel service and collects what it posts back. A
 * test passes RunArgs plus its own flags to Agent::Start, queues the JSON from Command on the
 * fake, then reads the replies with PostsFor, which finds them by the same request ID. The waits
 * do not fail by themselves: a timeout shows as an empty or short result, which the caller has to
 * check.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace grellix::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string HealthURL(const std::string& path) {
  // Written once the listener is bound, which a sanitizer build under load can take a while to
  // reach.
  std::string url;
  (void)testsupport::WaitUntil([&] { return !(url = Slurp(path)).empty(); },
                               std::chrono::seconds(120));
  while (!url.empty() && (url.back() == '\n' || url.back() == '/')) url.pop_back();
  return url;
}

std::string TempLog(const std::string& tag) {
  return (fs::temp_directory_path() /
          ("grellix-e2e-" + std::to_string(getpid()) + "-" + tag + ".log"))
      .string();
}

bool Agent::Start(const std::vector<std::string>& args, const std::string& log,
                  const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = {
      {"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
      {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", "/nonexistent"}};
  // Applied last, so a test can replace any of the defaults above, PATH and the key included.
  for (const auto& [k, v] : env) vars[k] = v;
  return ChildProcess::Start(std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix", args, log, vars);
}

// "env:E2E_KEY" names the variable that Agent::Start sets. Each flag and its value are
// neighbouring elements, and a test may search for a flag and overwrite the element after it, so
// keep them as pairs.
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
  // Header values are arrays of strings. The three set here replace entries of the same name in
  // the caller's headers.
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
    // `want` must be at least 1, because the last post is read next.
    if (posts.size() < want) return false;
    // A call is done with its final answer; anything else with its one post.
    auto last = json::parse(posts.back().body, nullptr, false);
    return want == 1 || (!last.is_discarded() && last["resp_type"] == "jsonrpc_response");
  };
  (void)testsupport::WaitUntil(done);
  // Read again after the wait, so a timeout still returns the posts that did arrive.
  for (const auto& p : fake.PostsFor(id)) {
    EXPECT_EQ(p.shard_token, "shard-" + id);
    EXPECT_EQ(p.headers.Get("X-Client-Request-Id"), "cp-" + id);
    out.push_back(json::parse(p.body, nullptr, false));
  }
  return out;
}

}  // namespace grellix::e2e
