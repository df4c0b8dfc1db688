// A program run as a child process with stdout and stderr to one log file and stdin from
// /dev/null, for the end-to-end tests and the benchmarks.
//
//   testsupport::ChildProcess p;
//   p.Start("/path/grellix", {"run", ...}, "/tmp/x.log", {{"PATH", "/usr/bin"}});
//   p.WaitForLog("grellix started");
//   int code = p.Stop();  // SIGTERM; the exit code, or 128+signal
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace grellix::testsupport {

// A file's contents, or "" when unreadable.
std::string Slurp(const std::string& path);

// Polls `done` every 20 ms until it holds; false when it still does not after `timeout`. The
// default is generous, for a sanitizer build sharing two cores: it costs only a failing row.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs fn in a forked child (after a resource limit or a change of user there, say) and gives
// the text it returned; none when the child is not done within bound, and then it is killed.
// For rows that must end at once: a blocking open would hang the child, not the test.
// Fork with no thread of the test's own running: a thread at the fork can hold a lock, the
// sanitizer allocator's say, that the child then waits on for ever. (Not checked here: the
// contexts' timer, idle, outlives the test that started it when a binary runs whole.)
std::optional<std::string> RunInChild(const std::function<std::string()>& fn,
                                      std::chrono::milliseconds bound = std::chrono::seconds(30));

// A loopback port that refuses every connection: bound and never listened on, so no other
// socket can take it while it is held. Port() is 0 when no port could be bound.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port free a moment ago, from below the kernel's ephemeral range, so neither a
// listener bound to port 0 nor an outgoing connection takes it before the test binds it.
int FreeFixedPort();

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();

  // Starts `bin args...` with exactly the environment `env`.
  bool Start(const std::string& bin, const std::vector<std::string>& args, const std::string& log,
             const std::map<std::string, std::string>& env);
  // Waits for a line containing `text` in the log; false after `timeout`, or as soon as the
  // child has ended without writing it. The default is generous: a sanitizer build of the agent
  // sharing two cores with other agents can take tens of seconds to start.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // The first log line containing `text`, or "".
  std::string LogLine(const std::string& text) const;
  std::string Log() const { return Slurp(log_); }
  const std::string& LogPath() const { return log_; }
  pid_t Pid() const { return pid_; }

  // Sends `sig` and waits for the exit; the exit code, 128+signal, or -1 without a child or
  // when it has not ended within two minutes (it is then killed and reaped).
  int Stop(int sig = 15 /* SIGTERM */);
  // Waits up to `timeout` for the process to end by itself; -1 when it did not.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::string log_;
};

}  // namespace grellix::testsupport
