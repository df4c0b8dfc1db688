#include "base/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/duration.h"
#include "base/exit_cleanup.h"
#include "base/file.h"
#include "base/text.h"

extern char** environ;

namespace grellix::base {
namespace {

// Why the child could not enter dir (0: it can, or no directory was asked for).
int DirectoryError(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), X_OK) != 0) return errno;
  return 0;
}

UniqueFd MakeEventFd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void Notify(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof(one));
  (void)n;
}

// A per-call wake-up for a context that can end: readable once ctx is done.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx) {
    if (!ctx) return;
    efd_ = MakeEventFd();
    if (!efd_) return;
    int fd = efd_.Get();
    reg_ = ctx.OnDone([fd] { Notify(fd); });
  }
  ~ContextWake() { reg_.Reset(); }  // before efd_ closes
  int Fd() const { return efd_.Get(); }

 private:
  UniqueFd efd_;
  Registration reg_;
};

// Polls fd for events together with the extra wake descriptors (-1 entries are skipped).
// Gives the index of the first ready entry, 0 being fd.
Result<int> PollAny(int fd, short events, int wake1, int wake2, int timeout_ms = -1) {
  struct pollfd pfds[3];
  int n = 0;
  int map[3];
  auto add = [&](int f, short ev, int idx) {
    if (f < 0) return;
    pfds[n] = {f, ev, 0};
    map[n++] = idx;
  };
  add(fd, events, 0);
  add(wake1, POLLIN, 1);
  add(wake2, POLLIN, 2);
  for (;;) {
    int rc = ::poll(pfds, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New("poll: " + ErrnoText(errno)));
    }
    if (rc == 0) return -1;
    // Wake-ups win over data so that Close and ctx end are prompt.
    for (int i = n - 1; i >= 0; --i) {
      if (pfds[i].revents != 0) return map[i];
    }
  }
}

bool IsExecutable(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// The kind of a start failure that no retry changes: no program (or no directory) is at the
// path, it may not be used, or what is there is no program the system runs (a directory, a
// loop of links, a name too long, an unknown format). The last group is not "not found", so
// that a message offering to install the program is not shown for them.
ErrorKind startErrorKind(int err) {
  if (err == ENOENT || err == ENOTDIR) return ErrorKind::kNotFound;
  if (err == EACCES || err == EPERM) return ErrorKind::kPermission;
  if (err == EISDIR || err == ELOOP || err == ENAMETOOLONG || err == ENOEXEC) {
    return ErrorKind::kUnsupported;
  }
  return ErrorKind::kNone;
}

// A program that is there but whose start the system answers "no such file or directory" is a
// script whose interpreter is missing: its first line names it (a carriage return of Windows
// line ends kept, as the system reads it). Nothing for anything else.
std::string missingInterpreterNote(const std::string& path, int err) {
  if (err != ENOENT) return "";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  char buf[256];
  ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
  std::string_view head(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (!head.starts_with("#!")) return "";
  head.remove_prefix(2);
  head = head.substr(0, head.find('\n'));
  std::string_view rest = head;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::string_view interpreter = rest.substr(0, rest.find_first_of(" \t"));
  std::string note =
      fmt::format(" (the interpreter its first line names, {}, is missing", Quote(interpreter));
  if (head.ends_with('\r'))
    note += "; the line ends with a carriage return: convert the file to Unix line ends";
  return note + ")";
}

Error ExecError(std::string_view file, std::string_view reason, ErrorKind kind = ErrorKind::kNone) {
  return Error::New(fmt::format("exec: {}: {}", Quote(file), reason), kind);
}

// Writes that may hit a vanished reader: SIGPIPE is blocked on this thread for the call and
// a SIGPIPE raised by it is consumed, so the process never sees it.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

std::string SignalName(int sig) {
  const char* name = strsignal(sig);
  std::string s = name ? name : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace internal {

PipeEnd::PipeEnd(UniqueFd fd, std::string name)
    : fd_(std::move(fd)), close_event_(MakeEventFd()), name_(std::move(name)) {
  if (fd_) {
    int flags = ::fcntl(fd_.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
  }
}

PipeEnd::~PipeEnd() { (void)Close(); }

bool PipeEnd::Enter() {
  std::lock_guard lock(mu_);
  if (closed_.load()) return false;
  ++in_flight_;
  return true;
}

void PipeEnd::Leave() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) cv_.notify_all();
}

Status PipeEnd::WaitReady(const Context& ctx, short events) {
  if (ctx && ctx.Done()) return Fail(ctx.Err());
  ContextWake wake(ctx);
  auto ready = PollAny(fd_.Get(), events, close_event_.Get(), wake.Fd());
  if (!ready) return Fail(ready.error());
  if (*ready == 1 || closed_.load()) return Fail(ClosedWriterError(name_));
  if (*ready == 2) return Fail(ctx.Err());
  return Ok();
}

Status PipeEnd::Close() {
  std::unique_lock lock(mu_);
  if (closed_.exchange(true)) return Ok();
  if (close_event_) Notify(close_event_.Get());
  cv_.wait(lock, [&] { return in_flight_ == 0; });
  fd_.Reset();
  return Ok();
}

}  // namespace internal

PipeReader::PipeReader(UniqueFd fd, std::string name) : end_(std::move(fd), std::move(name)) {}

Result<size_t> PipeReader::Read(const Context& ctx, char* buf, size_t len) {
  if (!end_.Enter()) {
    return Fail(
        Error::New(fmt::format("read {}: file already closed", end_.Name()), ErrorKind::kClosed));
  }
  struct Leave {
    internal::PipeEnd& e;
    ~Leave() { e.Leave(); }
  } leave{end_};
  if (len == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(end_.Fd(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return Fail(Error::New(fmt::format("read {}: {}", end_.Name(), ErrnoText(errno))));
    }
    if (auto st = end_.WaitReady(ctx, POLLIN); !st) {
      if (Is(st.error(), ErrorKind::kClosed)) {
        return Fail(Error::New(fmt::format("read {}: file already closed", end_.Name()),
                               ErrorKind::kClosed));
      }
      return Fail(st.error());
    }
  }
}

Result<std::string> PipeReader::ReadAll(const Context& ctx, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = Read(ctx, buf, sizeof(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (limit > 0 && out.size() > limit) {
      return Fail(Error::Errorf("read {}: output exceeds {} bytes", "pipe", limit));
    }
  }
}

PipeWriter::PipeWriter(UniqueFd fd, std::string name) : end_(std::move(fd), std::move(name)) {}

Status PipeWriter::Write(const Context& ctx, std::string_view data) {
  do {
    auto n = WriteSome(ctx, data);
    if (!n) return Fail(n.error());
    data.remove_prefix(*n);
  } while (!data.empty());
  return Ok();
}

Result<size_t> PipeWriter::WriteSome(const Context& ctx, std::string_view data) {
  if (!end_.Enter()) return Fail(ClosedWriterError(end_.Name()));
  struct Leave {
    internal::PipeEnd& e;
    ~Leave() { e.Leave(); }
  } leave{end_};
  if (data.empty()) return size_t{0};
  while (true) {
    ssize_t n = WriteNoSigpipe(end_.Fd(), data.data(), data.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) continue;
    if (errno == EINTR) continue;
    if (errno == EPIPE) {
      return Fail(
          Error::New(fmt::format("write {}: broken pipe", end_.Name()), ErrorKind::kClosed));
    }
    if (errno != EAGAIN) {
      return Fail(Error::New(fmt::format("write {}: {}", end_.Name(), ErrnoText(errno))));
    }
    if (auto st = end_.WaitReady(ctx, POLLOUT); !st) return Fail(st.error());
  }
}

Result<size_t> PipeWriter::Write(std::string_view data) {
  if (auto st = Write(Context(), data); !st) return Fail(st.error());
  return data.size();
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::New("pipe: " + ErrnoText(errno)));
  return Pipe{std::make_shared<PipeReader>(UniqueFd(fds[0]), "|0"),
              std::make_shared<PipeWriter>(UniqueFd(fds[1]), "|1")};
}

Result<std::string> LookPath(std::string_view file, const std::optional<std::string>& path_env) {
  int err = 0;
  if (file.find('/') != std::string_view::npos) {
    std::string p(file);
    if (IsExecutable(p, &err)) return p;
    // A directory or another failure is neither "not found" nor a permission denial.
    return Fail(ExecError(file, ErrnoText(err), startErrorKind(err)));
  }
  std::string path;
  if (path_env) {
    path = *path_env;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  // An empty PATH names no directory (an empty element of a longer one is ".").
  if (!file.empty() && !path.empty()) {
    for (const std::string& dir_entry : Split(path, ":")) {
      std::string dir = dir_entry.empty() ? "." : dir_entry;
      std::string candidate = JoinPath({dir, file});
      if (!IsExecutable(candidate, &err)) continue;
      if (candidate[0] != '/') {
        return Fail(ExecError(file, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
  }
  return Fail(ExecError(file, "executable file not found in $PATH", ErrorKind::kNotFound));
}

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", exit_code);
}

Result<std::unique_ptr<Process>> Process::Spawn(SpawnOptions o) {
  if (o.argv.empty()) return Fail(Error::New("exec: no command", ErrorKind::kInvalidArgument));
  auto path = LookPath(o.argv[0]);
  if (!path) return Fail(path.error());

  std::unique_ptr<Process> proc(new Process());
  proc->path_ = *path;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // Child ends of the pipes; closed in the parent once the child has them.
  UniqueFd child_ends[3];
  const StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  const int given[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case StdioMode::kInherit:
        break;
      case StdioMode::kNull:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        break;
      case StdioMode::kFd:
        if (given[target] < 0) {
          return Fail(Error::New("exec: a descriptor is required for StdioMode::kFd",
                                 ErrorKind::kInvalidArgument));
        }
        posix_spawn_file_actions_adddup2(&actions, given[target], target);
        break;
      case StdioMode::kPipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::New("pipe: " + ErrnoText(errno)));
        if (target == 0) {
          child_ends[0].Reset(fds[0]);
          proc->stdin_ = std::make_shared<PipeWriter>(UniqueFd(fds[1]), "|1");
        } else {
          child_ends[target].Reset(fds[1]);
          auto reader = std::make_shared<PipeReader>(UniqueFd(fds[0]), "|0");
          (target == 1 ? proc->stdout_ : proc->stderr_) = std::move(reader);
        }
        posix_spawn_file_actions_adddup2(&actions, child_ends[target].Get(), target);
        break;
      }
    }
  }
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.dir.c_str());
  // Also covers descriptors that other libraries opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (auto& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  std::optional<std::vector<std::string>> entries = o.env.Get();
  if (entries) {
    for (auto& e : *entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, proc->path_.c_str(), &actions, &attr, argv.data(), env);
  for (auto& end : child_ends) end.Reset();
  if (rc != 0) {
    // posix_spawn gives one errno for a failed chdir and a failed exec alike: name the
    // directory when it is the one that cannot be entered.
    if (int dir_err = DirectoryError(o.dir); dir_err != 0) {
      return Fail(Error::New(fmt::format("chdir {}: {}", o.dir, ErrnoText(dir_err)),
                             startErrorKind(dir_err)));
    }
    return Fail(Error::New(fmt::format("fork/exec {}: {}{}", proc->path_, ErrnoText(rc),
                                       missingInterpreterNote(proc->path_, rc)),
                           startErrorKind(rc)));
  }
  proc->pid_ = pid;
  proc->pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (proc->pidfd_) ::fcntl(proc->pidfd_.Get(), F_SETFD, FD_CLOEXEC);
  return proc;
}

Process::~Process() {
  std::lock_guard lock(mu_);
  // A child that is still running is the owner's to wait for; reap it if it has ended.
  if (!status_ && pid_ > 0) TryReapLocked();
}

bool Process::TryReapLocked() {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ExitStatus st;
  if (r < 0) {
    // Reaped elsewhere (a SIGCHLD handler or waitpid(-1)): the status is lost.
    st.exit_code = -1;
  } else if (WIFEXITED(wstatus)) {
    st.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    st.signal = WTERMSIG(wstatus);
  }
  status_ = st;
  return true;
}

std::optional<ExitStatus> Process::Exited() {
  std::lock_guard lock(mu_);
  if (!status_) TryReapLocked();
  return status_;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  ContextWake wake(ctx);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (status_ || TryReapLocked()) return *status_;
    }
    if (ctx && ctx.Done()) return Fail(ctx.Err());
    // Without a pidfd (old kernels) fall back to a short poll interval.
    auto ready = PollAny(pidfd_.Get(), POLLIN, -1, wake.Fd(), pidfd_ ? -1 : 20);
    if (!ready) return Fail(ready.error());
  }
}

Status Process::WaitEnded(const Context& ctx) {
  ContextWake wake(ctx);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (status_) return Ok();
      siginfo_t info{};
      int rc;
      do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (rc < 0 && errno == EINTR);
      // ECHILD: reaped elsewhere, so it has ended too.
      if ((rc == 0 && info.si_pid == pid_) || (rc < 0 && errno == ECHILD)) return Ok();
    }
    if (ctx && ctx.Done()) return Fail(ctx.Err());
    auto ready = PollAny(pidfd_.Get(), POLLIN, -1, wake.Fd(), pidfd_ ? -1 : 20);
    if (!ready) return Fail(ready.error());
  }
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_ || TryReapLocked()) return Fail(Error::New("os: process already finished"));
  int rc = pidfd_
               ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0))
               : ::kill(pid_, sig);
  if (rc != 0) {
    if (errno == ESRCH) return Fail(Error::New("os: process already finished"));
    return Fail(Error::New(fmt::format("signal {}: {}", pid_, ErrnoText(errno))));
  }
  return Ok();
}

Status Process::Kill() { return Signal(SIGKILL); }

bool IsLastingStartError(const Error& err) {
  return Is(err, ErrorKind::kNotFound) || Is(err, ErrorKind::kPermission) ||
         Is(err, ErrorKind::kUnsupported);
}

const std::vector<std::string>& TunnelKeyVariables() {
  static const std::vector<std::string> names = {"CONTROL_PLANE_API_KEY", "VELMAR_API_KEY"};
  return names;
}

ChildEnv ChildEnv::Entries(std::vector<std::string> entries) {
  return ChildEnv(std::move(entries));
}

ChildEnv ChildEnv::Without(const std::vector<std::string>& names) {
  return ChildEnv(EnvironmentWithout(names));
}

ChildEnv ChildEnv::WholeForRuntime() { return ChildEnv(std::nullopt); }

Result<RunOutput> RunProcess(const Context& ctx, SpawnOptions options,
                             std::optional<std::string> input) {
  if (input) options.stdin_mode = StdioMode::kPipe;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kPipe;
  bool own_group = options.new_session;
  auto spawned = Process::Spawn(std::move(options));
  if (!spawned) return Fail(spawned.error());
  Process& p = **spawned;
  RunOutput out;
  Result<std::string> err_text = std::string();
  {
    std::jthread writer;
    if (input) {
      writer = std::jthread([&] {
        // A child that does not read its input is not an error of ours.
        (void)p.Stdin()->Write(ctx, *input);
        (void)p.Stdin()->Close();
      });
    }
    std::jthread err_reader([&] { err_text = p.Stderr()->ReadAll(ctx); });
    auto text = p.Stdout()->ReadAll(ctx);
    if (text) out.stdout_text = std::move(*text);
  }
  if (ctx && ctx.Done()) {
    // Not reaped yet, so its pid still names its group: a wrapper's children go with it.
    if (own_group) (void)::kill(-p.Pid(), SIGKILL);
    (void)p.Kill();
    (void)p.Wait(Context());
    return Fail(ctx.Err());
  }
  if (err_text) out.stderr_text = std::move(*err_text);
  auto st = p.Wait(ctx);
  if (!st) {
    (void)p.Kill();
    (void)p.Wait(Context());
    return Fail(st.error());
  }
  out.status = *st;
  return out;
}

std::vector<std::string> EnvironmentWithout(
    const std::vector<std::string>& names, const std::optional<std::vector<std::string>>& entries) {
  std::vector<std::string> all;
  if (entries) {
    all = *entries;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  }
  std::vector<std::string> out;
  for (auto& entry : all) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The last limit bytes of text.
void keepTail(std::string& text, size_t limit) {
  if (text.size() > limit) text.erase(0, text.size() - limit);
}

// The last non-blank line of at most limit bytes in what is fed, trimmed.
class LastLine {
 public:
  explicit LastLine(size_t limit) : limit_(limit) {}
  void Feed(std::string_view data) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!overlong_) {
        partial_.append(piece.substr(0, limit_ + 1 - partial_.size()));
        overlong_ = partial_.size() > limit_;
      }
      if (nl == std::string_view::npos) return;
      take();
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without its line feed counts too.
  std::string End() {
    take();
    return found_;
  }

 private:
  void take() {
    std::string_view text = TrimSpace(partial_);
    if (!overlong_ && !text.empty()) found_ = std::string(text);
    partial_.clear();
    overlong_ = false;
  }
  size_t limit_;
  std::string partial_;
  bool overlong_ = false;
  std::string found_;
};

}  // namespace

CommandAnswer CommandOutput(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::nanoseconds timeout, ChildEnv env, size_t output_limit,
                            bool own_session) {
  SpawnOptions opts(std::move(env));
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdin_mode = StdioMode::kNull;
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kPipe;
  opts.new_session = own_session;
  auto spawned = Process::Spawn(std::move(opts));
  if (!spawned) return CommandAnswer{.output = {}, .status = Fail(spawned.error())};
  Process& p = **spawned;
  // The process's end (a signal that ends it) takes the probe's group with it too.
  const int exit_group = own_session ? RegisterExitGroup(p.Pid(), std::chrono::nanoseconds(0)) : -1;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(),
                                            std::chrono::duration_cast<Clock::duration>(timeout));
  std::string out_text, err_text;
  LastLine out_last(output_limit);
  Status ended = Ok();
  {
    // The readers keep the tail of what they got. Once reading stops they take what the pipe
    // already holds, and no more than one pipe's worth: a writer that outlives the group (a
    // child that left the session) cannot keep them reading. Only reads begun after the stop
    // count: a read that ended just before it took nothing of what the pipe holds.
    auto [read_ctx, stop_reading] = Context::WithCancel(Context::Background());
    auto reader = [rctx = read_ctx, output_limit](PipeReader& pipe, std::string& text,
                                                  LastLine* last) {
      char buf[16 * 1024];
      size_t after_stop = 0;
      bool retried = false;
      for (;;) {
        const bool stopped = rctx.Done();
        auto n = pipe.Read(rctx, buf, sizeof(buf));
        if (!n && rctx.Done() && !retried) {
          // The stop may have woken a wait that had data coming with it. Once reading has
          // stopped a Read takes what the pipe holds without waiting: one more tells.
          retried = true;
          continue;
        }
        if (!n || *n == 0) break;
        if (last != nullptr) last->Feed(std::string_view(buf, *n));
        text.append(buf, *n);
        if (text.size() > 2 * output_limit + sizeof(buf)) keepTail(text, output_limit);
        if (stopped && (after_stop += *n) >= 4 * sizeof(buf)) break;
      }
      keepTail(text, output_limit);
    };
    std::jthread out_reader(reader, std::ref(*p.Stdout()), std::ref(out_text), &out_last);
    std::jthread err_reader(reader, std::ref(*p.Stderr()), std::ref(err_text), nullptr);
    ended = p.WaitEnded(ctx);
    // Not reaped yet, so its pid still names its group: a wrapper's children go with it, at
    // once, so that what they write after its exit does not become its answer.
    if (own_session) (void)::kill(-p.Pid(), SIGKILL);
    ForgetExitGroup(exit_group);
    if (!ended) (void)p.Kill();
    stop_reading();
  }
  auto st = p.Wait(Context());
  cancel();
  std::string output(TrimSpace(out_text + err_text));
  keepTail(output, output_limit);
  output = std::string(TrimSpace(output));
  auto answer = [&](Status status) {
    return CommandAnswer{.output = output, .last_line = out_last.End(), .status = status};
  };
  if (!ended) {
    if (Is(ended.error(), ErrorKind::kDeadlineExceeded)) {
      return answer(Fail(Error::New(fmt::format("timed out after {}", FormatDuration(timeout)),
                                    ErrorKind::kTimeout)));
    }
    return answer(Fail(ended.error()));
  }
  if (!st) return answer(Fail(st.error()));
  if (!st->Success()) return answer(Fail(output.empty() ? st->String() : output));
  return answer(Ok());
}

}  // namespace grellix::base
