// issue 77: what a large answer costs the listener is counted before it is built. With a full
// record buffer and a full capture history, local clients that never read the large views
// (`/api/logs?limit=5000`, the support bundle, `/api/harpoon/calls` with captured bodies) over
// HTTP/1.1 and HTTP/1.0 keep the agent's memory within the answers' bound plus a margin; every
// client gets a whole answer or a whole 503; `/healthz` answers throughout; the memory comes
// back after; a client reading slowly past the write limit gets its answer whole; and a stop
// during such a burst ends at once with status 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_peers.h"
#include "harness.h"
#include "mcpclient/test_peers.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;

constexpr int kFillCommands = 2500;
constexpr int kHistoryCalls = 100;
constexpr size_t kHistoryBody = 20000;
// The listener's bound on what answers hold (max_held_answer_bytes).
constexpr long kAnswersBoundKiB = 32 * 1024;
// What else a burst may cost: a thread and its stack per connection, the sanitizer's own
// bookkeeping, the allocator's caches. Before issue 77 these rows took the agent hundreds of
// megabytes past its start.
constexpr long kMarginKiB = 96 * 1024;

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// One connection to 127.0.0.1:port with a 4 KiB receive buffer that sends one request and then
// reads nothing until asked.
class Client {
 public:
  Client(uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcv = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    std::string_view left = request;
    while (!left.empty()) {
      ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads to the peer's close, up to timeout; pause_per_kib slows the reading down.
  void ReadAll(std::chrono::milliseconds timeout, std::chrono::microseconds pause_per_kib = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[1024];
    while (!eof && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        reset = n < 0 && errno == ECONNRESET;
        eof = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (pause_per_kib.count() > 0) std::this_thread::sleep_for(pause_per_kib);
    }
  }

  std::string got;
  bool eof = false;
  bool reset = false;

 private:
  int fd_ = -1;
};

// The body of an answer in got, unchunked; nullopt when it is not whole (a chunked body without
// its last chunk, a length not reached, a close-delimited body ended by a reset or not ended).
std::optional<std::string> WholeBody(const Client& c) {
  const size_t head_end = c.got.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  const std::string head = c.got.substr(0, head_end + 2);
  std::string rest = c.got.substr(head_end + 4);
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    std::string body;
    size_t at = 0;
    for (;;) {
      const size_t line_end = rest.find("\r\n", at);
      if (line_end == std::string::npos) return std::nullopt;
      const size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
      if (size == 0)
        return rest.compare(line_end, 4, "\r\n\r\n") == 0 ? std::optional(body) : std::nullopt;
      if (rest.size() < line_end + 2 + size + 2) return std::nullopt;
      body += rest.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
  }
  if (auto cl = head.find("\r\nContent-Length: "); cl != std::string::npos) {
    const size_t n = std::stoul(head.substr(cl + 18));
    return rest.size() == n ? std::optional(rest) : std::nullopt;
  }
  if (!c.eof || c.reset) return std::nullopt;
  return rest;
}

enum class Outcome { kWhole200, kWhole503, kOther };

Outcome Classify(const Client& c, bool gzip) {
  if ((c.got.starts_with("HTTP/1.1 503 ") || c.got.starts_with("HTTP/1.0 503 ")) && c.eof &&
      !c.reset && c.got.ends_with("too many answers waiting for their clients")) {
    return Outcome::kWhole503;
  }
  if (!c.got.starts_with("HTTP/1.1 200 ") && !c.got.starts_with("HTTP/1.0 200 ")) {
    return Outcome::kOther;
  }
  auto body = WholeBody(c);
  if (!body) return Outcome::kOther;
  if (gzip) return body->starts_with("\x1f\x8b") ? Outcome::kWhole200 : Outcome::kOther;
  return json::accept(*body) ? Outcome::kWhole200 : Outcome::kOther;
}

std::string Request(const std::string& target, bool http11) {
  return "GET " + target + (http11 ? " HTTP/1.1" : " HTTP/1.0") +
         "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// One harpoon session through the tunnel.
class HarpoonChannel {
 public:
  explicit HarpoonChannel(FakeTunnelService& fake) : fake_(fake) {}
  json Send(const std::string& method, const json& params) {
    const std::string id = "h-" + std::to_string(++next_);
    Enqueue(id, method, params);
    auto posts = PostsFor(fake_, id, 1);
    return posts.empty() ? json() : posts.back();
  }
  void Enqueue(const std::string& id, const std::string& method, const json& params) {
    json msg = {{"jsonrpc", "2.0"}, {"id", ++next_}, {"method", method}, {"params", params}};
    fake_.Enqueue(Command(id, "harpoon", msg).dump());
  }
  void Notify(const std::string& method) {
    const std::string id = "h-note-" + std::to_string(++next_);
    fake_.Enqueue(Command(id, "harpoon", {{"jsonrpc", "2.0"}, {"method", method}}).dump());
    (void)PostsFor(fake_, id, 1);
  }

 private:
  FakeTunnelService& fake_;
  int next_ = 0;
};

// /healthz on a new connection every 100 ms: the slowest answer, and probes not answered 200.
class Prober {
 public:
  explicit Prober(uint16_t port)
      : thread_([this, port](std::stop_token st) {
          while (!st.stop_requested()) {
            const auto start = std::chrono::steady_clock::now();
            Client c(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            c.ReadAll(10s);
            const auto took = std::chrono::steady_clock::now() - start;
            worst_ms_ = std::max<long>(
                worst_ms_, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
            ++probes_;
            if (!c.got.starts_with("HTTP/1.1 200 ")) ++failed_;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  long WorstMs() const { return worst_ms_; }
  int Probes() const { return probes_; }
  int Failed() const { return failed_; }

 private:
  std::atomic<long> worst_ms_{0};
  std::atomic<int> probes_{0};
  std::atomic<int> failed_{0};
  std::jthread thread_;
};

// The agent's peak resident memory since the last call (VmHWM, reset through clear_refs).
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

TEST(ListenerBurstTest, LargeViewsCostTheListenerAtMostItsBound) {
  McpUpstream upstream;
  // The Harpoon target answers every call with kHistoryBody bytes.
  mcpclient::testing::FakeServer target([](net::ResponseWriter& w, const net::ServerRequest& r) {
    (void)r.ReadBody(1 << 20);
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write(std::string(kHistoryBody, 'r'));
  });
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string url_file = TempLog("burst-url");
  auto args = RunArgs(**fake);
  args.insert(args.end(), {"--mcp.server-url", upstream.Url(), "--mcp.max-concurrent-requests",
                           "10", "--control-plane.max-inflight", "20", "--health.url-file",
                           url_file, "--harpoon.allow-plaintext-http", "--harpoon.capture-payloads",
                           "--harpoon.target", "label=bin,url=" + target.Url("/b")});
  Agent agent;
  ASSERT_TRUE(agent.Start(args, TempLog("burst"), MeasuredEnv()));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  const std::string health = HealthURL(url_file);
  ASSERT_FALSE(health.empty()) << agent.Log();
  const auto port = static_cast<uint16_t>(std::stoi(health.substr(health.rfind(':') + 1)));
  const pid_t pid = agent.Pid();

  // A full capture history, then a full record buffer.
  HarpoonChannel harpoon(**fake);
  ASSERT_EQ(harpoon
                .Send("initialize", {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", json::object()},
                                     {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}})
                .value("resp_type", ""),
            "jsonrpc_response");
  harpoon.Notify("notifications/initialized");
  std::set<std::string> ids;
  for (int i = 0; i < kHistoryCalls; ++i) {
    ids.insert("call-" + std::to_string(i));
    harpoon.Enqueue(
        "call-" + std::to_string(i), "tools/call",
        {{"name", "call_target"},
         {"arguments",
          {{"label", "bin"}, {"method", "POST"}, {"body", std::string(kHistoryBody, 'q')}}}});
  }
  for (int i = 0; i < kFillCommands; ++i) {
    ids.insert("fill-" + std::to_string(i));
    (*fake)->Enqueue(ToolCall("fill-" + std::to_string(i), "ok").dump());
  }
  std::set<std::string> missing;
  const auto fill_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::this_thread::sleep_for(200ms);
        missing = ids;
        for (const auto& post : (*fake)->Posts()) missing.erase(post.request_id);
        return missing.empty();
      },
      300s))
      << "the history and the buffer were not filled: " << missing.size() << " commands, first "
      << *missing.begin() << ", unanswered";
  std::cout << "filled in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - fill_started)
                   .count()
            << " ms\n";

  auto fetch = [&](const std::string& path) {
    Client c(port, Request(path, true));
    c.ReadAll(60s);
    return WholeBody(c).value_or("");
  };
  const size_t logs_bytes = fetch("/api/logs?limit=5000").size();
  const size_t calls_bytes = fetch("/api/harpoon/calls").size();
  ASSERT_TRUE(fetch("/api/logs/export").starts_with("\x1f\x8b")) << "no support bundle";
  ASSERT_GT(logs_bytes, 300u * 1000) << "the record buffer is not full";
  ASSERT_GT(calls_bytes, kHistoryCalls * 2 * kHistoryBody) << "the capture history is not full";

  // A reader of about 260 kB at 8 kB/s, for longer than the 30 s write limit: it takes bytes, so
  // it is not cut. The events the limit keeps are about a fixed size each.
  const int slow_limit = static_cast<int>(260.0 * 1000 * 2000 / static_cast<double>(logs_bytes));
  std::jthread slow_reader;
  Client slow(port, Request("/api/logs?limit=" + std::to_string(slow_limit), false));
  const auto slow_started = std::chrono::steady_clock::now();
  slow_reader = std::jthread([&] { slow.ReadAll(120s, 125ms); });

  std::this_thread::sleep_for(1s);
  const long start = ProcStatus(pid);
  ResetPeak(pid);
  Prober prober(port);

  struct Row {
    std::string target;
    bool http11;
    int clients;
    bool gzip;
  };
  // Fewer clients for the calls view, whose answers are megabytes each.
  const std::vector<Row> rows = {
      {"/api/logs?limit=5000", true, 48, false}, {"/api/logs?limit=5000", false, 48, false},
      {"/api/logs/export", true, 48, true},      {"/api/logs/export", false, 48, true},
      {"/api/harpoon/calls", true, 16, false},   {"/api/harpoon/calls", false, 16, false},
  };
  std::vector<std::vector<std::unique_ptr<Client>>> clients(rows.size());
  for (int k = 0; k < 48; ++k) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (k < rows[i].clients) {
        clients[i].push_back(
            std::make_unique<Client>(port, Request(rows[i].target, rows[i].http11)));
      }
    }
  }
  // The burst is held unread while the refused are answered and the admitted wait in writes.
  long held = 0;
  for (int i = 0; i < 30; ++i) {
    held = std::max(held, ProcStatus(pid));
    std::this_thread::sleep_for(100ms);
  }
  int admitted = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].target + (rows[i].http11 ? " HTTP/1.1" : " HTTP/1.0"));
    int whole = 0, refused = 0;
    for (auto& c : clients[i]) {
      c->ReadAll(60s);
      switch (Classify(*c, rows[i].gzip)) {
        case Outcome::kWhole200:
          ++whole;
          break;
        case Outcome::kWhole503:
          ++refused;
          break;
        case Outcome::kOther:
          ADD_FAILURE() << "neither a whole answer nor a whole 503: " << c->got.substr(0, 300)
                        << " … (" << c->got.size() << " bytes, "
                        << (c->reset ? "reset"
                            : c->eof ? "closed"
                                     : "open")
                        << ")";
      }
    }
    std::cout << rows[i].target << (rows[i].http11 ? " HTTP/1.1: " : " HTTP/1.0: ") << whole
              << " whole, " << refused << " × 503\n";
    admitted += whole;
  }
  // The rows share the bound, so one row may have none admitted; the burst as a whole has.
  EXPECT_GT(admitted, 0);
  const long peak = ProcStatus(pid, "VmHWM");
  clients.clear();
  prober.Stop();
  std::cout << "burst: RSS " << MiB(start) << " MiB before, " << MiB(held) << " MiB held, peak "
            << MiB(peak) << " MiB; /healthz worst " << prober.WorstMs() << " ms of "
            << prober.Probes() << " probes\n";
  EXPECT_LE(peak, start + kAnswersBoundKiB + kMarginKiB)
      << "before " << MiB(start) << " MiB, peak " << MiB(peak) << " MiB";
  EXPECT_EQ(prober.Failed(), 0);
  EXPECT_GT(prober.Probes(), 10);
  // Generous for a sanitizer build sharing two cores; before issue 77 probes waited seconds.
  EXPECT_LE(prober.WorstMs(), 2000);
  // What the burst took comes back once its connections are gone.
  long after = 0;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        after = ProcStatus(pid);
        return after <= start + 32 * 1024;
      },
      20s))
      << "before " << MiB(start) << " MiB, after " << MiB(after) << " MiB";

  slow_reader.join();
  const auto slow_took = std::chrono::steady_clock::now() - slow_started;
  EXPECT_EQ(Classify(slow, false), Outcome::kWhole200)
      << slow.got.size() << " bytes, " << (slow.reset ? "reset" : "closed");
  EXPECT_GT(slow_took, 30s) << "the reader did not outlast the write limit";

  // A stop while never-readers hold large answers ends at once, with status 0.
  std::vector<std::unique_ptr<Client>> silent;
  for (int k = 0; k < 48; ++k) {
    silent.push_back(std::make_unique<Client>(port, Request("/api/logs?limit=5000", k % 2 == 0)));
  }
  for (int k = 0; k < 8; ++k) {
    silent.push_back(std::make_unique<Client>(port, Request("/api/harpoon/calls", true)));
  }
  std::this_thread::sleep_for(2s);
  const auto stop_started = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  const auto stop_took = std::chrono::steady_clock::now() - stop_started;
  std::cout << "stop during the burst: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count() << " ms\n";
  // Before issue 77 the stop ran out its 15 s budget and failed with status 1. Within the
  // budget is the bound: on two cores shared with the sanitizers and other suites the stop has
  // taken up to 9 s, on a quiet machine 1-3 s.
  EXPECT_LT(stop_took, 14s);
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(url_file);
  }
}

}  // namespace
}  // namespace grellix::e2e
