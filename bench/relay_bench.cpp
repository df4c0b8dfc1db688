// Relay benchmark: the built `grellix run` between the fake tunnel service and a fast local
// MCP server, all on 127.0.0.1.
//
// Four measurements, one after the other:
//   direct   N_lat tools/call POSTs straight to the upstream with the project's HTTP client,
//            one at a time: the baseline round trip;
//   relay    N_lat tools/call commands through the agent, one at a time: enqueue at the fake
//            to the final post arriving back at it;
//   paced    the direct calls again, each after a pause as long as the relay's median: what a
//            call costs when it starts on idle cores, as each relayed command does;
//   load     N commands with up to C outstanding at the fake: commands per second.
// Then the agent's peak resident memory (VmHWM) is read from /proc.
//
// With --upstream-delay the upstream holds each tools/call that long before it answers (a
// slower server: the agent's share of a call).
//
//   grellix_relay_bench [--n 5000] [--latency-n 1000] [--concurrency 16] [--grellix PATH]
//                       [--upstream-delay 1ms] [--agent-arg ARG]... [--keep-log]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/server.h"
#include "support/child_process.h"
#include "support/fake_tunnel_service.h"

namespace {

namespace fs = std::filesystem;
using namespace grellix;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Flags {
  int n = 5000;
  int latency_n = 1000;
  int concurrency = 16;
  std::chrono::nanoseconds upstream_delay{0};
  std::string grellix = GRELLIX_BINARY;
  std::vector<std::string> agent_args;
  bool keep_log = false;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: grellix_relay_bench [--n N] [--latency-n N] [--concurrency C] "
               "[--grellix PATH] [--upstream-delay D] [--agent-arg ARG]... [--keep-log]\n",
               why.c_str());
  std::exit(2);
}

int PositiveInt(const std::string& flag, const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 10'000'000) {
    Usage(flag + ": want a positive number, got \"" + text + "\"");
  }
  return static_cast<int>(v);
}

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(a + ": missing value");
      return argv[++i];
    };
    if (a == "--n") {
      f.n = PositiveInt(a, value());
    } else if (a == "--latency-n") {
      f.latency_n = PositiveInt(a, value());
    } else if (a == "--concurrency") {
      f.concurrency = PositiveInt(a, value());
    } else if (a == "--upstream-delay") {
      const char* text = value();
      auto d = base::ParseDuration(text);
      if (!d || d->count() < 0) Usage(a + ": want a duration such as 1ms, got \"" + text + "\"");
      f.upstream_delay = *d;
    } else if (a == "--grellix") {
      f.grellix = value();
    } else if (a == "--agent-arg") {
      f.agent_args.emplace_back(value());
    } else if (a == "--keep-log") {
      f.keep_log = true;
    } else if (a == "-h" || a == "--help") {
      Usage("relays tools/call commands through grellix run and reports its overhead");
    } else {
      Usage("unknown flag " + a);
    }
  }
  return f;
}

// A fast MCP server: initialize and tools/call are answered with a small JSON body (tools/call
// after `delay`), notifications with 202, anything else 404.
class Upstream {
 public:
  explicit Upstream(std::chrono::nanoseconds delay)
      : server_(net::MakeHandler([delay](net::ResponseWriter& w, const net::ServerRequest& r) {
          Serve(w, r, delay);
        })) {}
  ~Upstream() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    (void)server_.Shutdown(ctx);
  }
  bool Start() {
    auto bound = server_.Listen("127.0.0.1:0");
    if (!bound) {
      std::fprintf(stderr, "upstream: %s\n", bound.error().what().c_str());
      return false;
    }
    port_ = bound->port;
    serving_ = std::jthread([this] { (void)server_.Serve(); });
    return true;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  static void Serve(net::ResponseWriter& w, const net::ServerRequest& r,
                    std::chrono::nanoseconds delay) {
    auto body = r.ReadBody(1 << 20);
    json msg = body ? json::parse(*body, nullptr, false) : json();
    if (r.method != "POST" || !msg.is_object()) {
      net::NotFound(w, r);
      return;
    }
    if (!msg.contains("id")) {
      w.WriteHeader(202);
      return;
    }
    json result = json::object();
    if (msg.value("method", "") == "initialize") {
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "bench-upstream"}, {"version", "1"}}}};
    } else if (msg.value("method", "") == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "pong"}}})}};
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump());
  }

  net::HttpServer server_;
  uint16_t port_ = 0;
  std::jthread serving_;
};

// `grellix run` as a child, output to a log file.
class Agent : public testsupport::ChildProcess {
 public:
  bool Start(const std::string& bin, const std::vector<std::string>& args, const std::string& log) {
    return ChildProcess::Start(bin, args, log,
                               {{"BENCH_KEY", std::string(testsupport::kFakeAPIKey)},
                                {"HOME", "/nonexistent"},
                                {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}});
  }
  // A field of /proc/<pid>/status in kB ("VmHWM"), or -1.
  long StatusKB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }
  // User plus system CPU seconds used so far, or -1.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(Pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the command name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

json ToolsCall(int64_t id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "ping"}, {"arguments", {{"seq", id}}}}}};
}

std::string Command(int64_t seq) {
  const std::string id = "bench-" + std::to_string(seq);
  return json{{"request_id", id},
              {"shard_token", "shard-" + id},
              {"command_type", "jsonrpc"},
              {"channel", "main"},
              {"jsonrpc", ToolsCall(seq)},
              {"headers",
               {{"X-Request-Id", {"cp-" + id}},
                {"Accept", {"application/json, text/event-stream"}},
                {"Content-Type", {"application/json"}}}}}
      .dump();
}

struct Stats {
  double median_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};

Stats Summarise(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  s.median_us = us[us.size() / 2];
  size_t p99 = (us.size() * 99 + 99) / 100;  // ceil(0.99 n), 1-based
  s.p99_us = us[std::min(us.size(), std::max<size_t>(p99, 1)) - 1];
  double sum = 0;
  for (double v : us) sum += v;
  s.mean_us = sum / static_cast<double>(us.size());
  return s;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Direct round trips to the upstream: POST, status, whole body. With a pause, each call starts
// that long after the last one ended, as the relay's one-at-a-time commands do.
bool MeasureDirect(const std::string& url, int n, std::vector<double>& out,
                   Clock::duration pause = Clock::duration::zero()) {
  net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                     10s);
  for (int i = 0; i < n; ++i) {
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    auto t0 = Clock::now();
    auto req = net::NewRequest(base::Context::Background(), "POST", url,
                               ToolsCall(1'000'000'000 + i).dump());
    if (!req) {
      std::fprintf(stderr, "direct: %s\n", req.error().what().c_str());
      return false;
    }
    req->headers.Set("Content-Type", "application/json");
    req->headers.Set("Accept", "application/json, text/event-stream");
    auto resp = client.Do(std::move(*req));
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "direct: %s\n",
                   (resp ? resp->StatusLine() : resp.error().what()).c_str());
      return false;
    }
    auto body = resp->body->ReadAll(1 << 20);
    if (!body || body->find("pong") == std::string::npos) {
      std::fprintf(stderr, "direct: bad body\n");
      return false;
    }
    out.push_back(Micros(Clock::now() - t0));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Flags flags = ParseFlags(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  Upstream upstream(flags.upstream_delay);
  if (!upstream.Start()) return 1;
  testsupport::FakeTunnelOptions opts;
  opts.poll_hold = 1s;
  auto fake_or = testsupport::FakeTunnelService::Start(opts);
  if (!fake_or) {
    std::fprintf(stderr, "fake tunnel service: %s\n", fake_or.error().what().c_str());
    return 1;
  }
  auto& fake = **fake_or;

  const std::string log =
      (fs::temp_directory_path() / ("grellix-relay-bench-" + std::to_string(getpid()) + ".log"))
          .string();
  std::vector<std::string> args = {"run",
                                   "--control-plane.tunnel-id",
                                   fake.Options().tunnel_id,
                                   "--control-plane.api-key",
                                   "env:BENCH_KEY",
                                   "--control-plane.base-url",
                                   fake.BaseURL(),
                                   "--health.listen-addr",
                                   "127.0.0.1:0",
                                   "--mcp.server-url",
                                   upstream.Url()};
  args.insert(args.end(), flags.agent_args.begin(), flags.agent_args.end());
  Agent agent;
  if (!agent.Start(flags.grellix, args, log) || !agent.WaitForLog("grellix started", 30s)) {
    std::fprintf(stderr, "grellix did not start; see %s\n", log.c_str());
    return 1;
  }

  int64_t seq = 0;
  size_t posted = 0;
  // One command at a time; the time from enqueue to its final post.
  auto relay_one = [&]() -> double {
    auto t0 = Clock::now();
    fake.Enqueue(Command(seq++));
    if (!fake.WaitForPosts(posted + 1, 10s)) return -1;
    ++posted;
    return Micros(Clock::now() - t0);
  };

  // Warm up both paths: connections, the upstream session, caches.
  std::vector<double> ignored;
  for (int i = 0; i < 50; ++i) {
    if (relay_one() < 0) {
      std::fprintf(stderr, "warm-up command got no answer; see %s\n", log.c_str());
      return 1;
    }
  }
  if (!MeasureDirect(upstream.Url(), 50, ignored)) return 1;

  std::vector<double> direct;
  if (!MeasureDirect(upstream.Url(), flags.latency_n, direct)) return 1;
  std::vector<double> relay;
  for (int i = 0; i < flags.latency_n; ++i) {
    double us = relay_one();
    if (us < 0) {
      std::fprintf(stderr, "command %lld got no answer; see %s\n", static_cast<long long>(seq - 1),
                   log.c_str());
      return 1;
    }
    relay.push_back(us);
  }
  // The same direct calls, each after a pause as long as a relayed command takes: on a machine
  // where waking an idle core is dear, this is what one exchange costs at the relay's pace.
  const auto relay_median = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::micro>(Summarise(relay).median_us));
  std::vector<double> paced;
  if (!MeasureDirect(upstream.Url(), flags.latency_n, paced, relay_median)) return 1;

  // Load: keep up to C commands outstanding at the fake until N are answered.
  const size_t load_start = posted;
  const size_t load_end = load_start + static_cast<size_t>(flags.n);
  size_t enqueued = load_start;
  const double cpu0 = agent.CpuSeconds();
  auto t0 = Clock::now();
  while (posted < load_end) {
    while (enqueued < load_end && enqueued - posted < static_cast<size_t>(flags.concurrency)) {
      fake.Enqueue(Command(seq++));
      ++enqueued;
    }
    if (!fake.WaitForPosts(posted + 1, 30s)) {
      std::fprintf(stderr, "load: stalled at %zu of %d answers; see %s\n", posted - load_start,
                   flags.n, log.c_str());
      return 1;
    }
    ++posted;
  }
  const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double load_cpu = agent.CpuSeconds() - cpu0;

  const long hwm_kb = agent.StatusKB("VmHWM");
  const long rss_kb = agent.StatusKB("VmRSS");
  const int code = agent.Stop();

  // Every command got exactly one post, its final 200 answer.
  size_t ok = 0, other = 0;
  std::map<std::string, int> per_id;
  for (const auto& p : fake.Posts()) {
    json b = json::parse(p.body, nullptr, false);
    ++per_id[p.request_id];
    if (!b.is_discarded() && b["resp_type"] == "jsonrpc_response" && b["resp_code"] == 200 &&
        b["resp_json"].contains("result")) {
      ++ok;
    } else {
      ++other;
    }
  }
  bool once =
      per_id.size() == static_cast<size_t>(seq) &&
      std::all_of(per_id.begin(), per_id.end(), [](const auto& e) { return e.second == 1; });

  const Stats d = Summarise(direct);
  const Stats r = Summarise(relay);
  const Stats dp = Summarise(paced);
  std::printf("grellix relay benchmark\n");
  std::printf("  agent                %s\n", flags.grellix.c_str());
  std::printf("  commands             %d latency (sequential), %d load (concurrency %d)\n",
              flags.latency_n, flags.n, flags.concurrency);
  std::printf("  upstream delay       %.0f us per tools/call\n",
              std::chrono::duration<double, std::micro>(flags.upstream_delay).count());
  std::printf("  direct upstream      median %8.1f us   p99 %8.1f us   mean %8.1f us\n",
              d.median_us, d.p99_us, d.mean_us);
  std::printf("  direct, paced        median %8.1f us   p99 %8.1f us   mean %8.1f us\n",
              dp.median_us, dp.p99_us, dp.mean_us);
  std::printf("  through the agent    median %8.1f us   p99 %8.1f us   mean %8.1f us\n",
              r.median_us, r.p99_us, r.mean_us);
  std::printf("  added by the agent   median %8.1f us   p99 %8.1f us\n", r.median_us - d.median_us,
              r.p99_us - d.p99_us);
  std::printf("  agent / direct       median %.2fx\n",
              d.median_us > 0 ? r.median_us / d.median_us : 0.0);
  std::printf("  throughput           %.0f commands/s (%d in %.2f s)\n", flags.n / load_s, flags.n,
              load_s);
  std::printf("  agent CPU under load  %.2f s user+system (%.0f us per command)\n", load_cpu,
              load_cpu * 1e6 / flags.n);
  std::printf("  agent memory         VmHWM %ld kB, VmRSS at end %ld kB\n", hwm_kb, rss_kb);
  std::printf("  answers              %zu ok, %zu other, one post per command: %s; exit %d\n", ok,
              other, once ? "yes" : "NO", code);

  const bool good = once && other == 0 && code == 0;
  if (good && !flags.keep_log) {
    fs::remove(log);
  } else {
    std::printf("  agent log            %s\n", log.c_str());
  }
  return good ? 0 : 1;
}
