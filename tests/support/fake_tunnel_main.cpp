// grellix-fake-tunnel: the fake tunnel service as a program, for end-to-end runs.
//
//   grellix-fake-tunnel [--port N] [--tunnel-id ID] [--api-key KEY] [--poll-hold-ms MS]
//
// Prints its base URL on the first line of standard output, then serves until SIGINT or
// SIGTERM. POST /test/enqueue queues a command; GET /test/responses lists the posts.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/fake_tunnel_service.h"

int main(int argc, char** argv) {
  using grellix::testsupport::FakeTunnelOptions;
  FakeTunnelOptions options;
  options.control_routes = true;
  std::string port = "0";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "grellix-fake-tunnel: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      port = value();
    } else if (arg == "--tunnel-id") {
      options.tunnel_id = value();
    } else if (arg == "--api-key") {
      options.api_key = value();
    } else if (arg == "--poll-hold-ms") {
      options.poll_hold = std::chrono::milliseconds(std::atoi(value().c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: grellix-fake-tunnel [--port N] [--tunnel-id ID] [--api-key KEY] "
                   "[--poll-hold-ms MS]\n");
      return 2;
    }
  }
  // Loopback only: this is a test double.
  options.listen_addr = "127.0.0.1:" + port;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto fake = grellix::testsupport::FakeTunnelService::Start(options);
  if (!fake) {
    std::fprintf(stderr, "grellix-fake-tunnel: %s\n", fake.error().what().c_str());
    return 1;
  }
  std::printf("%s\n", (*fake)->BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*fake)->Stop();
  return 0;
}
