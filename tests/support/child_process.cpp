/*
 * Runs a program or a function in a child process and picks loopback ports for tests. Start sends
 * a program's output to a log file, and WaitForLog and LogLine read that whole file again each
 * time, so a child never blocks on an unread pipe. pid_ ties the ChildProcess methods together:
 * above 0 it names a child not yet reaped, and -1 means there is none. RunInChild forks instead,
 * and takes its result back through a pipe.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace grellix::testsupport {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::Start(const std::string& bin, const std::vector<std::string>& args,
                         const std::string& log, const std::map<std::string, std::string>& env) {
  log_ = log;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Stderr becomes a duplicate of descriptor 1 rather than a second open of the log, so both share
  // one file offset and neither overwrites the other. This has to follow the open above.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once the vector of strings is complete, since growing it could
  // move them. The strings must also stay alive until posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : flat) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // After a failed spawn the content of pid_ is unspecified; -1 keeps the other methods from
  // signalling an unrelated process.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool ChildProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Log().find(text) != std::string::npos) return true;
    // A child that has ended writes nothing more (looked at, not reaped: Stop and Wait reap).
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 while the child still runs, and then si_pid stays 0;
    // only a matching si_pid means it has ended.
    if (pid_ > 0 && ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The child may have written the text after the last read and then ended, so the log is read
  // once more.
  return Log().find(text) != std::string::npos;
}

std::string ChildProcess::LogLine(const std::string& text) const {
  std::string all = Log();
  auto at = all.find(text);
  if (at == std::string::npos) return "";
  // For the log "a\nbc ready\nd" and the text "ready", at is 5, the newline before it is at 1 and
  // the one after at 10, so the result is substr(2, 8), "bc ready".
  auto start = all.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  auto end = all.find('\n', at);
  return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// An exit with 3 gives 3, and an end by SIGKILL (9) gives 137.
static int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int code = Wait(120s);
  // Wait gives -1 only when it reaped nothing, as ExitCode is never negative, so the child is
  // still there to kill.
  if (code < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return code;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Once reaped, the pid can be given to another process, so it must not be signalled again.
      pid_ = -1;
      return ExitCode(status);
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port lets the kernel choose the port, and getsockname reads the choice back.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

int FreeFixedPort() {
  int low = 32768;
  {
    // If the file cannot be opened, low keeps 32768.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> low;
  }
  if (low <= 2048) return 0;
  std::random_device rd;
  // With low at 32768 the span is 8000 and the loop covers ports 32767 down to 24768. With low at
  // 2049 it is 1024, and the lowest port is 1025, above the privileged ones.
  const int span = std::min(low - 1025, 8000);
  const int offset = static_cast<int>(rd() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = low - 1 - (offset + i) % span;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

std::optional<std::string> RunInChild(const std::function<std::string()>& fn,
                                      std::chrono::milliseconds bound) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return std::nullopt;
  }
  // The child has to leave through _exit: returning would run the rest of the test in a second
  // process, and exit would run the atexit handlers copied from the parent.
  if (pid == 0) {
    ::close(p[0]);
    std::string text = fn();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(p[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // End of file on the pipe marks the end of the text, which is why the parent first closes its
  // own write end. A child that crashes also closes the pipe, and the result is then whatever it
  // had written.
  std::optional<std::string> text = std::string();
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd pfd {
      p[0], POLLIN, 0
    };
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      text.reset();
      break;
    }
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  // Reaps the child on both ways out of the loop, finished or killed.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace grellix::testsupport
