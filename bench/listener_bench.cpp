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
// left.
//
//   build/bench/bench/grellix_listener_bench [--clients 400] [--pipeline 1] [--seconds 10]
//       [--answer-bytes 472030] [--held-heads 0] [--refused-heads 0] [--after 30]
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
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

}  // namespace

int main(int argc, char** argv) {
  int clients = 400, pipeline = 1, seconds = 10, held_heads = 0, refused_heads = 0, after = 30;
  size_t answer_bytes = 472030;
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
    } else if (flag == "--answer-bytes") {
      answer_bytes = static_cast<size_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  grellix::net::ServerOptions opts;
  opts.reserved_paths = {"/healthz", "/readyz"};
  const std::string answer(answer_bytes, 'x');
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
    std::printf("clients %d x %d requests for %zu bytes, never read; %d s\n", clients, pipeline,
                answer_bytes, seconds);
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
