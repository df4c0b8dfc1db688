// Child processes: posix_spawn with a clean signal state, close-on-exec descriptors, pipes
// that honour a Context, and pidfd tracking.
//
//   SpawnOptions o(ChildEnv::Without(withheld));
//   o.argv = {"cat"};  o.stdin_mode = o.stdout_mode = StdioMode::kPipe;
//   auto p = Process::Spawn(std::move(o));  if (!p) return Fail(p.error());
//   (*p)->Stdin()->Write(ctx, "hello\n");  (*p)->Stdin()->Close();
//   auto out = (*p)->Stdout()->ReadAll(ctx);  auto st = (*p)->Wait(ctx);
//
// The child starts with an empty signal mask and default signal dispositions, so a parent
// that blocks SIGTERM for its signal thread still gets children that die on SIGTERM. Every
// descriptor this file opens is close-on-exec; only the three standard ones reach the child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"

namespace grellix::base {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

namespace internal {
// Shared by both pipe ends: the descriptor, a close signal that wakes blocked calls, and a
// count of calls in flight so the descriptor is closed only when none uses it.
class PipeEnd {
 public:
  PipeEnd(UniqueFd fd, std::string name);
  ~PipeEnd();
  // Waits until fd has `events` or the pipe is closed or ctx ends.
  Status WaitReady(const Context& ctx, short events);
  Status Close();
  bool Closed() const { return closed_.load(); }
  int Fd() const { return fd_.Get(); }
  const std::string& Name() const { return name_; }
  bool Enter();  // false when closed
  void Leave();

 private:
  UniqueFd fd_;
  UniqueFd close_event_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
};
}  // namespace internal

// The read end of a pipe. Read gives 0 at the end of the stream. A Close from another thread
// wakes a blocked Read, which then fails with kClosed ("read |0: file already closed").
class PipeReader {
 public:
  PipeReader(UniqueFd fd, std::string name);
  Result<size_t> Read(const Context& ctx, char* buf, size_t len);
  // Reads to the end of the stream; more than limit bytes (when limit > 0) is an error.
  Result<std::string> ReadAll(const Context& ctx, size_t limit = 0);
  Status Close() { return end_.Close(); }
  bool Closed() const { return end_.Closed(); }
  int Fd() const { return end_.Fd(); }

 private:
  internal::PipeEnd end_;
};

// The write end of a pipe; also a Writer (writes without a context). A reader that went away
// gives kClosed ("write |1: broken pipe"); SIGPIPE is kept from the process.
class PipeWriter : public Writer {
 public:
  PipeWriter(UniqueFd fd, std::string name);
  Status Write(const Context& ctx, std::string_view data);
  // A first part of data (at least one byte unless it fails), waiting for room until ctx ends.
  Result<size_t> WriteSome(const Context& ctx, std::string_view data);
  Result<size_t> Write(std::string_view data) override;
  Status Close() override { return end_.Close(); }
  bool Closed() const { return end_.Closed(); }
  int Fd() const { return end_.Fd(); }

 private:
  internal::PipeEnd end_;
};

// A pipe pair (both ends close-on-exec).
struct Pipe {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
Result<Pipe> MakePipe();

// Go exec.LookPath: a name with a slash is checked as it is (kNotFound when it does not
// exist, kPermission when it may not be executed); otherwise each PATH entry is tried, an
// empty element meaning ".", and entries that are directories or not executable are passed
// over. Errors: exec: "x": executable file not found in $PATH (kNotFound). A hit relative to
// the working directory is refused, as Go refuses it:
// exec: "x": cannot run executable found relative to current directory.
// path_env: the PATH to search; nullopt reads the process's PATH.
Result<std::string> LookPath(std::string_view file,
                             const std::optional<std::string>& path_env = std::nullopt);

enum class StdioMode { kInherit, kPipe, kNull, kFd };

// The variables that hold the tunnel key under their own names; every withheld set holds them.
const std::vector<std::string>& TunnelKeyVariables();

// What a child's environment is. Every spawn names one and none is the default, so the
// whole environment (the tunnel key in it) reaches only a child whose caller asks for it.
class ChildEnv {
 public:
  // Exactly these "NAME=value" entries.
  static ChildEnv Entries(std::vector<std::string> entries);
  // The process's environment without the variables named (the run's withheld set: the key's
  // variables, the one its env: reference names and every copy of its value).
  static ChildEnv Without(const std::vector<std::string>& names);
  // The process's whole environment, the tunnel key included: only for the runtime manager's
  // children, whose runtime needs the key.
  static ChildEnv WholeForRuntime();
  // nullopt: the process's own, as it is at the spawn.
  const std::optional<std::vector<std::string>>& Get() const { return entries_; }

 private:
  explicit ChildEnv(std::optional<std::vector<std::string>> entries)
      : entries_(std::move(entries)) {}
  std::optional<std::vector<std::string>> entries_;
};

struct SpawnOptions {
  explicit SpawnOptions(ChildEnv child_env) : env(std::move(child_env)) {}
  // argv[0] is the program; without a slash it is looked up on the parent's PATH.
  std::vector<std::string> argv;
  ChildEnv env;
  // Working directory; empty keeps the parent's.
  std::string dir;
  StdioMode stdin_mode = StdioMode::kInherit;
  StdioMode stdout_mode = StdioMode::kInherit;
  StdioMode stderr_mode = StdioMode::kInherit;
  // For kFd: descriptors the child gets as 0, 1, 2 (borrowed; the caller keeps them).
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child in a session of its own (detached from the terminal's signals).
  bool new_session = false;
};

struct ExitStatus {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool Success() const { return exit_code == 0; }
  // Go's ProcessState.String: "exit status 1", "signal: terminated".
  std::string String() const;
};

class Process {
 public:
  // Errors: the LookPath error, "chdir <dir>: <reason>" when the working directory cannot be
  // entered, or "fork/exec <path>: <reason>". A failure that no retry changes (the program or
  // the directory is not there, or may not be used) is one IsLastingStartError takes.
  static Result<std::unique_ptr<Process>> Spawn(SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Path() const { return path_; }
  // Null unless the stream was asked for as a pipe.
  const std::shared_ptr<PipeWriter>& Stdin() const { return stdin_; }
  const std::shared_ptr<PipeReader>& Stdout() const { return stdout_; }
  const std::shared_ptr<PipeReader>& Stderr() const { return stderr_; }

  // Waits for the child to end and reaps it; ends with ctx.Err() when ctx ends first (the
  // child keeps running). Later calls give the same status.
  Result<ExitStatus> Wait(const Context& ctx);
  // Waits for the child to end without reaping it, so that until Wait its pid still names it
  // and the process group it leads; ends with ctx.Err() when ctx ends first.
  Status WaitEnded(const Context& ctx);
  // The status once reaped.
  std::optional<ExitStatus> Exited();
  // Sends sig unless the child has been reaped ("os: process already finished").
  Status Signal(int sig);
  Status Kill();

 private:
  Process() = default;
  bool TryReapLocked();

  pid_t pid_ = -1;
  std::string path_;
  UniqueFd pidfd_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  std::shared_ptr<PipeWriter> stdin_;
  std::shared_ptr<PipeReader> stdout_;
  std::shared_ptr<PipeReader> stderr_;
};

// True for an error of LookPath or Process::Spawn that a retry cannot change: the program or
// the working directory is not there (kNotFound: missing, a directory, a loop of links), may
// not be used (kPermission), or is no program the system can run (kUnsupported: exec format
// error). A wait for a start ends on it at once instead of retrying.
bool IsLastingStartError(const Error& err);

// Runs a command to its end: stdin gets `input` (then EOF), stdout and stderr are captured.
// When ctx ends the child is killed (with its whole process group when it was started in a
// session of its own) and the ctx error returned. A child that exits non-zero
// is not an error here: look at status.
struct RunOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};
Result<RunOutput> RunProcess(const Context& ctx, SpawnOptions options,
                             std::optional<std::string> input = std::nullopt);

// The environment entries ("NAME=value"; nullopt: the process's) without the variables named.
std::vector<std::string> EnvironmentWithout(
    const std::vector<std::string>& names,
    const std::optional<std::vector<std::string>>& entries = std::nullopt);

// What CommandOutput read, and how the run ended.
struct CommandAnswer {
  // Its output, stdout then stderr, trimmed: what was read by the time it exited (or ran out
  // of time), at most the last output_limit bytes of each stream.
  std::string output;
  // The last non-blank line of its stdout of at most output_limit bytes, trimmed, of what it
  // wrote by the time it exited (a line a child it left behind writes later does not count;
  // issue 73).
  std::string last_line;
  // Ok, or why it gave no answer: it could not start; it exited non-zero (the error holds the
  // output, or the exit status's text when there was none); it ran past the timeout ("timed
  // out after 5s", kTimeout; output keeps what it wrote before).
  Status status;
};

// Runs program with args (stdin empty) for at most timeout, then kills it. The answer is the
// direct child's: once it has exited, only what its pipes already hold is read, so a child it
// left behind (that may keep them open) neither delays nor changes it. own_session: it runs in
// a session of its own, and its end or the time-out ends its whole process group (the
// children of a wrapper that does not exec included).
CommandAnswer CommandOutput(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::nanoseconds timeout, ChildEnv env, size_t output_limit,
                            bool own_session);
// The output_limit of a probe: a version is one short line; a help text (or the usage error
// shown when it fails) is longer.
inline constexpr size_t kVersionOutputLimit = 256;
inline constexpr size_t kHelpOutputLimit = 4096;

}  // namespace grellix::base
