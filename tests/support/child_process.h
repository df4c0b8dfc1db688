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
#include <vector>

namespace grellix::testsupport {

// A file's contents, or "" when unreadable.
std::string Slurp(const std::string& path);

// Runs fn in a forked child (after a resource limit or a change of user there, say) and gives
// the text it returned; none when the child is not done within bound, and then it is killed.
// For rows that must end at once: a blocking open would hang the child, not the test.
// Fork with no thread of the test's own running: a thread at the fork can hold a lock, the
// sanitizer allocator's say, that the child then waits on for ever. (Not checked here: the
// contexts' timer, idle, outlives the test that started it when a binary runs whole.)
std::optional<std::string> RunInChild(const std::function<std::string()>& fn,
                                      std::chrono::milliseconds bound = std::chrono::seconds(30));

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
  // Waits for a line containing `text` in the log; false after `timeout`. The default is
  // generous: a sanitizer build of the agent on a loaded machine can take seconds to start.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The first log line containing `text`, or "".
  std::string LogLine(const std::string& text) const;
  std::string Log() const { return Slurp(log_); }
  const std::string& LogPath() const { return log_; }
  pid_t Pid() const { return pid_; }

  // Sends `sig` and waits for the exit; the exit code, 128+signal, or -1 without a child.
  int Stop(int sig = 15 /* SIGTERM */);
  // Waits up to `timeout` for the process to end by itself; -1 when it did not.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::string log_;
};

}  // namespace grellix::testsupport
