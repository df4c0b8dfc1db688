// The built binary with a log sink that stops being read: standard output or standard error a
// pipe held open and never read, or a FIFO at --log.file whose reader never reads. The relay
// answers every command, the stop ends the agent within its budget, and what is lost is said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "harness.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;

enum class Sink { kStdout, kStderr, kLogFile };

struct Row {
  const char* name;
  Sink sink;
};

TEST(LogSinkTest, UnreadSinkNeverHoldsTheRelayOrTheStop) {
  const Row rows[] = {{"stdout json", Sink::kStdout},
                      {"stderr default form", Sink::kStderr},
                      {"log file FIFO", Sink::kLogFile}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FakeTunnelOptions opts;
    opts.poll_hold = 100ms;
    auto fake = FakeTunnelService::Start(opts);
    ASSERT_TRUE(fake) << fake.error().what();

    const std::string base = TempLog(std::string("sink-") + std::to_string(int(row.sink)));
    const std::string fifo = base + ".fifo";
    const std::string url_file = base + ".url";
    fs::remove(fifo);
    fs::remove(url_file);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for the whole run, never read.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    std::vector<std::string> args = RunArgs(**fake);
    args.insert(args.end(), {"--embedded-mcp-stub", "--health.url-file", url_file});
    if (row.sink == Sink::kStderr) {
      // The default form (at its own level, info): drop "--log.format json".
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--log.format") args.erase(args.begin() + i, args.begin() + i + 2);
      }
    } else {
      args.insert(args.end(), {"--log.level", "debug"});
    }
    if (row.sink == Sink::kLogFile) args.insert(args.end(), {"--log.file", fifo});
    std::string script =
        "exec " + base::ShellQuote(std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix");
    for (const auto& a : args) script += " " + base::ShellQuote(a);
    if (row.sink == Sink::kStdout) script += " >" + base::ShellQuote(fifo);
    if (row.sink == Sink::kStderr) script += " 2>" + base::ShellQuote(fifo);

    Agent agent;
    ASSERT_TRUE(
        agent.ChildProcess::Start("/bin/sh", {"-c", script}, base,
                                  {{"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
                                   {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
                                   {"HOME", "/nonexistent"}}));
    const std::string url = HealthURL(url_file);
    ASSERT_FALSE(url.empty()) << agent.Log();

    // Far more records than the pipe holds (at info about a hundred commands fill it).
    const int kCommands = 400;
    for (int i = 0; i < kCommands; ++i) {
      (*fake)->Enqueue(Command("c" + std::to_string(i), "main",
                               {{"jsonrpc", "2.0"},
                                {"id", i},
                                {"method", "initialize"},
                                {"params",
                                 {{"protocolVersion", "2025-06-18"},
                                  {"capabilities", json::object()},
                                  {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}})
                           .dump());
    }
    int answered = 0;
    for (int i = 0; i < kCommands; ++i) {
      auto posts = PostsFor(**fake, "c" + std::to_string(i), 1);
      if (posts.size() != 1 || posts[0]["resp_type"] != "jsonrpc_response") break;
      ++answered;
    }
    EXPECT_EQ(answered, kCommands);

    ASSERT_EQ(::kill(agent.Pid(), SIGTERM), 0);
    // The stop budget is 15 s; the final flush of each sink is bounded within it.
    EXPECT_EQ(agent.Wait(30s), 0) << agent.Log();
    const std::string log = agent.Log();
    if (row.sink != Sink::kStderr) {
      // Standard error says once that the sink loses records.
      size_t first = log.find("log records are being lost");
      EXPECT_NE(first, std::string::npos) << log;
      if (first != std::string::npos) {
        EXPECT_EQ(log.find("log records are being lost", first + 1), std::string::npos) << log;
      }
    }
    // The sink did fill: the pipe holds about all it can (64 KiB in pages partly filled).
    std::string held;
    char buf[8192];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) held.append(buf, n);
    EXPECT_GE(held.size(), 48u << 10);
    ::close(reader);
    fs::remove(fifo);
    fs::remove(url_file);
    if (!HasFailure()) fs::remove(base);
  }
}

}  // namespace
}  // namespace grellix::e2e
