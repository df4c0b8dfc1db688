// The local listener under clients that never read their answers: how long /healthz takes
// while a burst of them is served, and what the burst costs the process.
//
// An in-process net::HttpServer with the health listener's settings (256 connections, /healthz
// and /readyz reserved) serves /big, an answer of --answer-bytes (the size of a full
// /api/logs?limit=100000), and /healthz. --clients connections each send --pipeline requests for
// /big and never read; meanwhile a probe asks for /healthz every 100 ms for --seconds, each on a
// new connection. Then it prints the probes' latencies, the resident memory before, at the end
// of the burst, at its peak and 3 s after the clients left, and the kernel's TCP memory (pages,
// /proc/net/sockstat). With --held-heads K, K connections instead each send a head of about
// 1 MiB (3,990 fields of 250 bytes, under the head limit) for a request whose body never comes, so
// its handler waits with the head held, for --seconds; it prints how many were refused and the same
// RSS figures. With --refused-heads K, K connections each send a head just over the limit (4,092
// fields of 250 bytes, 1,058,869 bytes in all), which is refused 431, and are held for --seconds.
// In every mode the memory is read again 5 s and --after seconds (default 30) after the clients
// left. --view builds /big per request the way the admin views build a large answer, from
// records of about 300 bytes that add up to --answer-bytes: "reserved" as they do since issue 77
// (what it will hold reserved on the listener before it is built, each record encoded on its own
// into the text, the copies freed, then the exit filter's copy), "tree" as they did before (the
// copied records, a JSON tree of the whole, its text and the filter's copy, nothing reserved).
//
//   build/bench/bench/grellix_listener_bench [--clients 400] [--pipeline 1] [--seconds 10]
//       [--answer-bytes 472030] [--view none|reserved|tree] [--held-heads 0]
//       [--refused-heads 0] [--after 30]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "net/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// One /healthz on a new connection: the time until its answer is complete, or -1.
double ProbeMs(uint16_t port) {
  const auto start = Clock::now();
  int fd = Connect(port);
  if (fd < 0) return -1;
  SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.find("live") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

long TcpMemPages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(" mem ");
    if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
      return std::atol(line.c_str() + at + 5);
  }
  return -1;
}

// What a view takes per record: its fields, as the record buffer keeps them.
struct Record {
  int64_t seq = 0;
  std::string message;
  nlohmann::json attrs;
};

nlohmann::ordered_json RecordJSON(const Record& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["seq"] = r.seq;
  j["time"] = "2026-12-18T04:00:00.123456789Z";
  j["level"] = "INFO";
  j["message"] = r.message;
  j["attrs"] = nlohmann::ordered_json(r.attrs);
  return j;
}

// Records of about 300 bytes of JSON each, adding up to about bytes.
std::vector<Record> MakeRecords(size_t bytes) {
  std::vector<Record> out;
  for (size_t total = 0; total < bytes;) {
    Record r;
    r.seq = static_cast<int64_t>(out.size());
    r.message = "dispatcher forwarded command to MCP server";
    r.attrs = {{"component", "dispatcher"},
               {"request_id", "req-" + std::to_string(out.size())},
               {"cmd_request_id", "cp-req-" + std::to_string(out.size())},
               {"tunnel_id", "tunnel_0123456789abcdef0123456789abcdef"}};
    total += grellix::base::MarshalJSON(RecordJSON(r)).size();
    out.push_back(std::move(r));
  }
  return out;
}

// The exit filter's copy of the text, as it writes it.
void WriteFiltered(grellix::net::ResponseWriter& w, std::string_view text) {
  std::string copy(text);
  (void)w.Write(copy);
}

// /big the way the views build it since issue 77: reserved before it is built.
void ServeReservedView(grellix::net::ResponseWriter& w, const std::vector<Record>& records,
                       size_t estimate) {
  constexpr size_t kCost = 3;  // adminui::kLargeViewCost
  if (!w.Reserve(kCost * estimate)) return;
  std::string body;
  {
    std::vector<Record> copied(records);
    body = R"({"events":[)";
    for (size_t i = 0; i < copied.size(); ++i) {
      if (i > 0) body.push_back(',');
      body += grellix::base::MarshalJSON(RecordJSON(copied[i]));
    }
    body += "]}\n";
  }
  if (!w.Reserve(kCost * body.size())) return;
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  WriteFiltered(w, body);
}

// /big the way the views built it before: a tree of the whole, nothing reserved.
void ServeTreeView(grellix::net::ResponseWriter& w, const std::vector<Record>& records) {
  std::vector<Record> copied(records);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["events"] = nlohmann::ordered_json::array();
  for (const auto& r : copied) j["events"].push_back(RecordJSON(r));
  std::string body = grellix::base::MarshalJSON(j) + "\n";
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  WriteFiltered(w, body);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 400, pipeline = 1, seconds = 10, held_heads = 0, refused_heads = 0, after = 30;
  size_t answer_bytes = 472030;
  std::string view = "none";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--clients") {
      clients = std::atoi(argv[i + 1]);
    } else if (flag == "--pipeline") {
      pipeline = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--held-heads") {
      held_heads = std::atoi(argv[i + 1]);
    } else if (flag == "--refused-heads") {
      refused_heads = std::atoi(argv[i + 1]);
    } else if (flag == "--after") {
      after = std::max(5, std::atoi(argv[i + 1]));
    } else if (flag == "--view") {
      view = argv[i + 1];
      if (view != "none" && view != "reserved" && view != "tree") {
        std::fprintf(stderr, "--view is none, reserved or tree\n");
        return 2;
      }
    } else if (flag == "--answer-bytes") {
      answer_bytes = static_cast<size_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  grellix::net::ServerOptions opts;
  opts.reserved_paths = {"/healthz", "/readyz"};
  const std::string answer(view == "none" ? answer_bytes : 0, 'x');
  const std::vector<Record> records =
      view == "none" ? std::vector<Record>{} : MakeRecords(answer_bytes);
  const size_t estimate = answer_bytes;  // what the record buffer's reckoning gives
  grellix::net::HttpServer server(
      grellix::net::MakeHandler(
          [&](grellix::net::ResponseWriter& w, const grellix::net::ServerRequest& r) {
            if (r.path == "/healthz" || r.path == "/readyz") {
              (void)w.Write("live");
              return;
            }
            if (r.path == "/hold") {
              (void)r.ReadBody(1 << 20);  // until the client leaves
              return;
            }
            if (view == "reserved") return ServeReservedView(w, records, estimate);
            if (view == "tree") return ServeTreeView(w, records);
            // Built per request, as a handler building its JSON answer does.
            (void)w.Write(std::string(answer));
          }),
      opts);
  auto bound = server.Listen("127.0.0.1:0");
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().what().c_str());
    return 1;
  }
  std::jthread serving([&] { (void)server.Serve(); });
  const uint16_t port = bound->port;
  const long rss_before = StatusKb("VmRSS:");

  std::string requests;
  for (int i = 0; i < pipeline; ++i) requests += "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int heads = held_heads > 0 ? held_heads : refused_heads;
  if (heads > 0) {
    clients = heads;
    requests = "POST /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n";
    for (int i = 0; i < (held_heads > 0 ? 3990 : 4092); ++i) {
      requests += "h" + std::to_string(i) + ": " + std::string(250, 'v') + "\r\n";
    }
    requests += "\r\n";
  }
  std::vector<int> silent;
  std::jthread burst([&] {
    for (int i = 0; i < clients; ++i) {
      int fd = Connect(port);
      if (fd < 0) continue;
      // A small receive buffer, as a client that never reads soon has.
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      if (heads == 0) SendAll(fd, requests);
      silent.push_back(fd);
    }
    // Heads arrive side by side, as from clients of their own: 64 KiB on each connection in
    // turn. A connection the server has closed (its head refused) takes no more.
    constexpr size_t kStep = 64 << 10;
    for (size_t off = 0; heads > 0 && off < requests.size(); off += kStep) {
      const std::string piece = requests.substr(off, kStep);
      for (int fd : silent) SendAll(fd, piece);
    }
  });
  std::vector<double> probes;
  int failed = 0;
  long tcp_peak = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto next = Clock::now() + 100ms;
    double ms = ProbeMs(port);
    if (ms < 0) {
      ++failed;
    } else {
      probes.push_back(ms);
    }
    tcp_peak = std::max(tcp_peak, TcpMemPages());
    std::this_thread::sleep_until(next);
  }
  burst.join();
  const long rss_end = StatusKb("VmRSS:");
  const long rss_peak = StatusKb("VmHWM:");
  int refused = 0;
  for (int fd : silent) {
    char buf[64] = {};
    pollfd p{fd, POLLIN, 0};
    if (heads > 0 && ::poll(&p, 1, 0) == 1 && ::recv(fd, buf, sizeof(buf) - 1, 0) > 0 &&
        std::string(buf).find(held_heads > 0 ? " 503 " : " 431 ") != std::string::npos) {
      ++refused;
    }
    ::close(fd);
  }
  const auto left = Clock::now();
  std::this_thread::sleep_until(left + 5s);
  const long rss_after5 = StatusKb("VmRSS:");
  std::this_thread::sleep_until(left + std::chrono::seconds(after));
  const long rss_after = StatusKb("VmRSS:");
  auto [ctx, cancel] =
      grellix::base::Context::WithTimeout(grellix::base::Context::Background(), 5s);
  (void)server.Shutdown(ctx);
  cancel();

  std::sort(probes.begin(), probes.end());
  auto at = [&](double q) {
    if (probes.empty()) return -1.0;
    return probes[std::min(probes.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(probes.size())))];
  };
  const auto over = std::count_if(probes.begin(), probes.end(), [](double v) { return v > 100; });
  if (held_heads > 0) {
    std::printf("%d held heads of %zu bytes, %d refused 503; %d s\n", held_heads, requests.size(),
                refused, seconds);
  } else if (refused_heads > 0) {
    std::printf("%d heads over the limit of %zu bytes, %d refused 431; %d s\n", refused_heads,
                requests.size(), refused, seconds);
  } else {
    std::printf("clients %d x %d requests for %zu bytes (view %s), never read; %d s\n", clients,
                pipeline, answer_bytes, view.c_str(), seconds);
  }
  std::printf(
      "/healthz probes: %zu answered, %d failed; median %.1f ms, p99 %.1f ms, worst %.1f ms, "
      "%ld over 100 ms\n",
      probes.size(), failed, at(0.5), at(0.99), probes.empty() ? -1.0 : probes.back(),
      static_cast<long>(over));
  std::printf(
      "RSS: %ld kB before, %ld kB at the end of the burst, %ld kB peak, %ld kB 5 s after, %ld kB "
      "%d s after; kernel TCP memory peak %ld pages\n",
      rss_before, rss_end, rss_peak, rss_after5, rss_after, after, tcp_peak);
  return failed == 0 ? 0 : 1;
}
