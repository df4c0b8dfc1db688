// A stand-in for `grellix run` in launcher tests. Invoked as
//   grellix-fake-runtime run --profile-dir D --profile N
// it reads D/N.yaml (the JSON runtime profile), listens on 127.0.0.1:0, writes
// "http://127.0.0.1:<port>" to health.url_file, answers /healthz (200) and /readyz (200, or
// 503 with FAKE_RUNTIME_NOT_READY=1) and removes the file on SIGTERM.
//
// Knobs (environment): FAKE_RUNTIME_EXIT_CODE=n exits at once with n;
// FAKE_RUNTIME_NO_URL_FILE=1 never writes the file; FAKE_RUNTIME_IGNORE_SIGTERM=1 ignores
// SIGTERM; FAKE_RUNTIME_ENV_DUMP=path writes the environment (one entry a line) and
// path.argv the arguments (one a line) before anything else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

// Runs as a single thread through a fixed course: environment knobs first, then the profile,
// SIGTERM handling, the listening socket, the URL file and last a poll loop that answers one
// connection at a time. The signal handler and the loop share only g_term_pipe, which turns a
// signal into an ordinary poll event. The URL file is written after listen has succeeded, so
// whoever reads the address from it can already connect.
extern char** environ;

namespace {

int g_term_pipe[2] = {-1, -1};

// Runs in signal context, where few calls besides write are allowed. The byte stays in the pipe,
// so a signal that arrives before the loop starts polling is not lost.
void onTerm(int) {
  char c = 't';
  (void)!write(g_term_pipe[1], &c, 1);
}

bool knob(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == "1";
}

// Serves one request from a single read and leaves closing fd to main. The blank after each path
// makes the match exact: "GET /healthz " gets 200, while "GET /healthz?x=1 " gets 404.
void answer(int fd, bool ready) {
  char buf[2048];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  if (n <= 0) return;
  buf[n] = '\0';
  std::string req(buf);
  int status = 404;
  std::string body = "not found";
  if (req.rfind("GET /healthz ", 0) == 0) {
    status = 200;
    body = "ok";
  } else if (req.rfind("GET /readyz ", 0) == 0) {
    status = ready ? 200 : 503;
    body = ready ? "ready" : "mcp startup probe pending";
  }
  std::string text =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  (void)!write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dump = std::getenv("FAKE_RUNTIME_ENV_DUMP"); dump != nullptr && *dump) {
    std::ofstream env_out(dump);
    for (char** e = environ; *e != nullptr; ++e) env_out << *e << "\n";
    std::ofstream argv_out(std::string(dump) + ".argv");
    for (int i = 0; i < argc; ++i) argv_out << argv[i] << "\n";
  }
  // Comes after the dump, so a run told to exit still leaves its environment and arguments on
  // disk.
  if (const char* code = std::getenv("FAKE_RUNTIME_EXIT_CODE"); code != nullptr && *code) {
    return std::atoi(code);
  }
  std::string dir, name;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--profile-dir") dir = argv[i + 1];
    if (std::string(argv[i]) == "--profile") name = argv[i + 1];
  }
  std::ifstream in(dir + "/" + name + ".yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  // A missing profile reads as empty text, which fails to parse just as broken JSON does, so both
  // end with exit code 1.
  nlohmann::json profile = nlohmann::json::parse(ss.str(), nullptr, false);
  if (profile.is_discarded()) {
    std::fprintf(stderr, "fake runtime: cannot read profile %s/%s.yaml\n", dir.c_str(),
                 name.c_str());
    return 1;
  }
  std::string url_file = profile.value("/health/url_file"_json_pointer, std::string());

  if (pipe(g_term_pipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = knob("FAKE_RUNTIME_IGNORE_SIGTERM") ? SIG_IGN : onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  // A signal mask survives exec, so a SIGTERM blocked by the parent would stay pending here and
  // never reach the handler.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(ls, 16) != 0) {
    std::perror("fake runtime: listen");
    return 1;
  }
  socklen_t len = sizeof(addr);
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  if (!url_file.empty() && !knob("FAKE_RUNTIME_NO_URL_FILE")) {
    std::ofstream(url_file) << url;
  }
  std::printf("fake runtime listening on %s\n", url.c_str());
  std::fflush(stdout);
  bool ready = !knob("FAKE_RUNTIME_NOT_READY");
  for (;;) {
    pollfd fds[2] = {{ls, POLLIN, 0}, {g_term_pipe[0], POLLIN, 0}};
    // The signal itself can interrupt poll with EINTR; the next round then finds the byte in the
    // pipe.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        answer(c, ready);
        close(c);
      }
    }
  }
  if (!url_file.empty()) unlink(url_file.c_str());
  return 0;
}
