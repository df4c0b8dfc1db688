// The MCP conformance suite's server scenarios against the built binary's MCP servers:
// /harpoon/mcp on the health listener, the embedded demo stub of `run`, and `dev mcp-stub`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Each server under test is run against these names in order. A name goes verbatim into --scenario
// and also into the temp log name, so it has to be usable in a file name.
const std::vector<std::string> kScenarios = {"server-initialize", "ping", "tools-list",
                                             "dns-rebinding-protection"};

// The conformance program, or "" when the npm peers are not installed.
std::string ConformanceCli() {
  // An empty result makes the calling test skip instead of fail.
  std::string dir = mcpclient::testing::E2eDir();
  if (dir.empty()) return "";
  std::string cli = dir + "/node_modules/@modelcontextprotocol/conformance/dist/index.js";
  return fs::exists(cli) ? cli : "";
}

// The exit code stays -1 unless the process was waited for successfully, so a failed open, a
// failed spawn or a timeout can't pass for a clean run.
struct ScenarioRun {
  int exit_code = -1;
  std::string output;
};

// `conformance server --url <url> --scenario <name>`: exit 0 when every check passed.
ScenarioRun RunScenario(const std::string& cli, const std::string& url,
                        const std::string& scenario) {
  ScenarioRun run;
  const std::string tag = "conformance-" + scenario;
  const std::string log = TempLog(tag);
  const fs::path results = fs::path(TempLog(tag + "-results")).replace_extension("");
  base::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return run;
  base::SpawnOptions o(base::ChildEnv::Without({}));
  o.argv = {"node",       cli,      "server",       "--url",         url,
            "--scenario", scenario, "--output-dir", results.string()};
  o.stdin_mode = base::StdioMode::kNull;
  // Both streams share one descriptor and therefore one file offset, so errors land among the
  // normal output in written order instead of overwriting it.
  o.stdout_mode = base::StdioMode::kFd;
  o.stdout_fd = fd.Get();
  o.stderr_mode = base::StdioMode::kFd;
  o.stderr_fd = fd.Get();
  auto p = base::Process::Spawn(std::move(o));
  if (!p) {
    run.output = p.error().what();
    return run;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 120s);
  auto st = (*p)->Wait(ctx);
  cancel();
  if (!st) {
    (void)(*p)->Kill();
    // The first context has already been cancelled, so collecting the killed child needs a new
    // one, limited to 10 seconds.
    auto [kctx, kcancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    (void)(*p)->Wait(kctx);
    run.output = "conformance did not finish: " + st.error().what() + "\n";
  } else {
    run.exit_code = st->exit_code;
  }
  // Appending keeps the timeout message in front of whatever the child managed to print.
  run.output += Slurp(log);
  fs::remove(log);
  fs::remove_all(results);
  return run;
}

void ExpectScenariosPass(const std::string& cli, const std::string& url) {
  for (const auto& scenario : kScenarios) {
    auto run = RunScenario(cli, url, scenario);
    // EXPECT rather than ASSERT lets the remaining scenarios run after one fails, and the message
    // carries that scenario's whole output.
    EXPECT_EQ(run.exit_code, 0) << scenario << " against " << url << ":\n" << run.output;
  }
}

// The text after `prefix` on the first log line that holds it.
std::string AfterPrefix(const Agent& agent, const std::string& prefix) {
  std::string line = agent.LogLine(prefix);
  // For example, with the 9-character prefix "MCP URL: " and the line "  MCP URL: U", the match is
  // at 2 and substr(11) gives "U". A line without the prefix gives "".
  auto at = line.find(prefix);
  return at == std::string::npos ? "" : line.substr(at + prefix.size());
}

TEST(ConformanceTest, HarpoonEndpointAndEmbeddedStub) {
  const std::string cli = ConformanceCli();
  if (cli.empty()) GTEST_SKIP() << "npm conformance suite not installed (run scripts/setup)";
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = testsupport::FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();

  // Declared after the fake service, so the agent is destroyed first and its tunnel peer outlives
  // it even when an ASSERT returns early.
  Agent agent;
  auto args = RunArgs(**fake);
  args.insert(args.end(),
              {"--embedded-mcp-stub", "--harpoon.additional-transport", "http-streamable"});
  ASSERT_TRUE(agent.Start(args, TempLog("conformance-run")));
  ASSERT_TRUE(agent.WaitForLog("harpoon enabled")) << agent.Log();
  // With exceptions turned off, a malformed line yields a discarded value, and the next assertion
  // can show the raw text.
  auto enabled = json::parse(agent.LogLine("harpoon enabled"), nullptr, false);
  ASSERT_FALSE(enabled.is_discarded()) << agent.LogLine("harpoon enabled");
  const std::string harpoon = enabled.value("http_endpoint", "");
  ASSERT_FALSE(harpoon.empty()) << enabled.dump();
  // There is no separate wait for this line: it must already be logged when "harpoon enabled"
  // appears.
  const std::string stub = AfterPrefix(agent, "  MCP URL: ");
  ASSERT_FALSE(stub.empty()) << agent.Log();

  ExpectScenariosPass(cli, harpoon);
  ExpectScenariosPass(cli, stub);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  // A failed scenario or a non-zero stop keeps the agent log on disk for diagnosis.
  if (!HasFailure()) fs::remove(agent.LogPath());
}

TEST(ConformanceTest, DevMCPStub) {
  const std::string cli = ConformanceCli();
  if (cli.empty()) GTEST_SKIP() << "npm conformance suite not installed (run scripts/setup)";
  Agent stub;
  ASSERT_TRUE(stub.Start({"dev", "mcp-stub"}, TempLog("conformance-dev-stub")));
  // The URL is read right after this wait, so the stub has to print it no later than this text.
  ASSERT_TRUE(stub.WaitForLog("velmar tunnel")) << stub.Log();
  const std::string url = AfterPrefix(stub, "MCP URL: ");
  ASSERT_FALSE(url.empty()) << stub.Log();

  ExpectScenariosPass(cli, url);
  EXPECT_EQ(stub.Stop(), 0) << stub.Log();
  if (!HasFailure()) fs::remove(stub.LogPath());
}

}  // namespace
}  // namespace grellix::e2e
