/*
 * Runs MCP servers as child processes, one per channel, and talks to them over pipes on their
 * stdin and stdout. Build asks the factory for the channel's record, whose Transport makes the
 * pipes and registers two lifecycle hooks; the child is spawned only when the start hook runs.
 * From then on a forwarder thread passes SIGINT and SIGTERM on to the child and a watcher thread
 * waits for its exit. Both threads and the stop hook meet in State, where the stop signal and the
 * stopping flag tell the agent's own stop from a child that ended by itself.
 */
#include "mcpclient/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/subprocess.h"
#include "base/text.h"
#include "di/lifecycle.h"
#include "di/signals.h"
#include "log/redact.h"
#include "mcpclient/forwarding.h"

namespace grellix::mcpclient {
namespace {

using base::Context;

// The child's output pipe as the IO transport reads it. Once the agent has passed a stop signal
// on to the child, the end of its output is part of the agent's own stop: the calls waiting
// on it read a cancellation, as their contexts are about to end, not a server fault to answer.
class stdioEOFReader : public mcp::ByteReader {
 public:
  stdioEOFReader(std::shared_ptr<base::PipeReader> reader,
                 std::shared_ptr<const std::atomic<int>> stop_signal)
      : reader_(std::move(reader)), stop_signal_(std::move(stop_signal)) {}
  // A read of 0 bytes into a non-empty buffer is the end of the pipe and becomes an error; 0 bytes
  // for an empty buffer is an ordinary result, since nothing was asked for. Read errors pass
  // through unchanged.
  base::Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (!reader_) return base::Fail(endOfOutput());
    auto n = reader_->Read(ctx, buf.data(), buf.size());
    if (!n) return n;
    if (*n == 0 && !buf.empty()) return base::Fail(endOfOutput());
    return n;
  }
  base::Status Close() override { return reader_ ? reader_->Close() : base::Ok(); }

 private:
  // Loads the signal once, so the test and the text agree even if the forwarder stores another
  // meanwhile. With 0 the caller gets the plain EOF; with SIGTERM stored it gets an error of kind
  // kCanceled.
  base::Error endOfOutput() const {
    const int sig = stop_signal_->load();
    if (sig == 0) return mcp::ErrEOF();
    return base::Error::New("EOF: stdio MCP command stopped by " + di::SignalName(sig),
                            base::ErrorKind::kCanceled);
  }

  std::shared_ptr<base::PipeReader> reader_;
  // Shared with State and written by the forwarder thread, hence atomic; this side only reads it.
  std::shared_ptr<const std::atomic<int>> stop_signal_;
};

// The child's input pipe as the IO transport writes it.
class stdioErrWriter : public mcp::ByteWriter {
 public:
  explicit stdioErrWriter(std::shared_ptr<base::PipeWriter> writer) : writer_(std::move(writer)) {}
  base::Status Write(const Context& ctx, std::string_view data) override {
    if (!writer_) {
      return base::Fail(
          base::Error::New("io: read/write on closed pipe", base::ErrorKind::kClosed));
    }
    return writer_->Write(ctx, data);
  }
  base::Result<size_t> WriteSome(const Context& ctx, std::string_view data) override {
    if (!writer_) {
      return base::Fail(
          base::Error::New("io: read/write on closed pipe", base::ErrorKind::kClosed));
    }
    return writer_->WriteSome(ctx, data);
  }
  base::Status Close() override { return writer_ ? writer_->Close() : base::Ok(); }

 private:
  // State holds the same writer, and both stop and waitForExit close it, so a write can find the
  // pipe closed by another thread.
  std::shared_ptr<base::PipeWriter> writer_;
};

class StdioProvider : public TransportProvider {
 public:
  explicit StdioProvider(std::shared_ptr<StdioCommandTransportFactory> registry)
      : registry_(std::move(registry)) {}
  // Only command_args decides whether there is something to run; command merely supplies the
  // label. A second Build for the same channel gets the same record, and so the same pipes and
  // child, wrapped in a new shared-connection transport.
  base::Result<std::shared_ptr<mcp::Transport>> Build(const TransportBuildParams& p) override {
    if (!registry_ || p.binding.command_args.empty()) {
      return base::Fail("mcpclient: stdio transport requires mcp.command");
    }
    config::MCPConfig cfg;
    cfg.command = p.binding.command;
    cfg.command_args = p.binding.command_args;
    auto record = registry_->transportForChannel(p.binding.channel);
    auto io = record->Transport(&cfg);
    if (!io) return base::Fail(io.error());
    structlog::Logger logger = registry_->logger();
    if (logger) logger = logger.With({structlog::String("component", "mcpclient")});
    return NewSharedConnectionTransport(*io, {record->channel(), logger});
  }
  config::MCPTransportKind Kind() const override { return std::string(config::kMCPTransportStdio); }

 private:
  std::shared_ptr<StdioCommandTransportFactory> registry_;
};

std::string PipeErrorText(int err) { return std::string("pipe: ") + std::strerror(err); }

// Joins with single spaces and no quoting, so the result is for display only: {"a b", "c"} gives
// "a b c", which cannot be split back.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

// Unset values are left out instead of written as zero or empty: a command labelled "srv" that has
// not started gives {"command":"srv"}.
void to_json(nlohmann::json& j, const StdioRuntimeInfo& info) {
  j = nlohmann::json::object();
  if (info.pid != 0) j["pid"] = info.pid;
  if (!info.command.empty()) j["command"] = info.command;
}

namespace {

// The agent's environment without the tunnel API key: a stdio server is a program of its
// own and has no business with the agent's credentials.
base::ChildEnv childEnvironment(std::vector<std::string> withheld) {
  // The caller's names and the tunnel key names are removed in one pass; the list is taken by
  // value so that it can be extended here.
  const auto& key_names = base::TunnelKeyVariables();
  withheld.insert(withheld.end(), key_names.begin(), key_names.end());
  return base::ChildEnv::Without(withheld);
}

}  // namespace

// Everything guarded by mu, plus the two background tasks.
struct StdioCommandTransport::State {
  mutable std::mutex mu;
  // Set once Transport has made both pipes; until then start has nothing to do.
  std::optional<base::SpawnOptions> cmd;
  std::vector<std::string> argv;
  std::shared_ptr<base::PipeWriter> stdin_w;   // ours
  std::shared_ptr<base::PipeReader> stdout_r;  // ours
  base::UniqueFd child_stdin;                  // the child's ends, until it starts
  base::UniqueFd child_stdout;
  std::shared_ptr<mcp::Transport> transport;
  std::shared_ptr<base::Process> proc;
  // Stays 0 until the spawn succeeds and keeps its value after the exit, which exited reports.
  int64_t pid = 0;
  // Set before the spawn is tried, so a failed start is not repeated; proc then stays null.
  bool started = false;
  bool stopping = false;  // the agent itself ends the child
  // The stop signal last passed on to the child (0: none).
  std::shared_ptr<std::atomic<int>> stop_signal = std::make_shared<std::atomic<int>>(0);
  std::string command_label;

  // waitDone: the exit result, offered once.
  std::condition_variable done_cv;
  bool exited = false;
  std::optional<base::Error> exit_error;

  // Signal forwarding.
  struct Signals {
    // A mutex of its own, so that the signal callback and the forwarder never contend for State's
    // mu.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> queue;
    bool closed = false;
  };
  std::shared_ptr<Signals> signals;
  std::unique_ptr<di::SignalHub::Subscription> subscription;
  std::jthread forwarder;

  base::CancelFn cancel_watch;
  Context watch_ctx;
  std::jthread watcher;
};

StdioCommandTransport::StdioCommandTransport(std::string channel, structlog::Logger logger,
                                             std::shared_ptr<di::Lifecycle> lifecycle,
                                             std::shared_ptr<di::Shutdowner> shutdowner,
                                             std::shared_ptr<di::SignalHub> signals,
                                             std::vector<std::string> withheld_env)
    : channel_(std::move(channel)),
      logger_(logger ? logger.With({structlog::String("component", "mcpclient"),
                                    structlog::String("transport", "stdio")})
                     : logger),
      lifecycle_(std::move(lifecycle)),
      shutdowner_(std::move(shutdowner)),
      signals_(std::move(signals)),
      withheld_env_(std::move(withheld_env)),
      s_(std::make_unique<State>()) {
  // The watch has its own context because it must outlast the start hook; the destructor cancels
  // it.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s_->watch_ctx = ctx;
  s_->cancel_watch = cancel;
}

// Both threads must be gone before State is destroyed. The watcher uses this object directly and
// may be waiting for a child that is still running, so its context is cancelled before the join;
// without that the join would last until the child exits.
StdioCommandTransport::~StdioCommandTransport() {
  stopSignalForwarding();
  if (s_->cancel_watch) s_->cancel_watch();
  if (s_->watcher.joinable()) s_->watcher.join();
}

// The first successful call builds everything; later calls return the same transport and take
// nothing from their cfg, though it must still pass the checks. A failure on the way leaves
// transport empty, so the next call starts over. Nothing is spawned here.
base::Result<std::shared_ptr<mcp::Transport>> StdioCommandTransport::Transport(
    const config::MCPConfig* cfg) {
  if (cfg == nullptr) return base::Fail("mcpclient: mcp config is required for stdio transport");
  if (cfg->command_args.empty()) {
    return base::Fail("mcpclient: mcp.command is required for stdio transport");
  }
  if (!lifecycle_) return base::Fail("mcpclient: lifecycle is required for stdio transport");

  std::lock_guard lock(s_->mu);
  if (s_->transport) return s_->transport;

  // Its environment (the withheld set) is taken when it starts.
  base::SpawnOptions opts(base::ChildEnv::Entries({}));
  opts.argv = cfg->command_args;
  opts.stdin_mode = base::StdioMode::kFd;
  opts.stdout_mode = base::StdioMode::kFd;
  // The server's diagnostics go straight to the agent's own stderr and never mix with the protocol
  // on stdout.
  opts.stderr_mode = base::StdioMode::kInherit;

  // Our ends wait with poll and are non-blocking; the child's ends stay blocking, as
  // programs expect of their standard streams.
  int in_fds[2];
  // Close-on-exec keeps these ends out of other children, such as another channel's command. A
  // stray copy of a write end would keep the reader from ever seeing the end of the pipe.
  if (::pipe2(in_fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Error::Wrap(base::Error::New(PipeErrorText(errno)),
                                        "mcpclient: stdio command stdin pipe"));
  }
  // Index 0 of a pipe is its read end and 1 its write end, so the child reads from 0 here and
  // writes to 1 below. The owners close what is already open on an early return.
  base::UniqueFd child_stdin(in_fds[0]);
  auto stdin_w = std::make_shared<base::PipeWriter>(base::UniqueFd(in_fds[1]), "|1");
  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    // Saved first, since the Close below may change errno.
    int err = errno;
    (void)stdin_w->Close();
    return base::Fail(base::Error::Wrap(base::Error::New(PipeErrorText(err)),
                                        "mcpclient: stdio command stdout pipe"));
  }
  // State is filled only now that both pipes exist, so a failed call leaves no half-built record
  // behind.
  s_->cmd = std::move(opts);
  s_->argv = cfg->command_args;
  s_->stdin_w = std::move(stdin_w);
  s_->child_stdin = std::move(child_stdin);
  s_->stdout_r = std::make_shared<base::PipeReader>(base::UniqueFd(out_fds[0]), "|0");
  s_->child_stdout = base::UniqueFd(out_fds[1]);
  // The label is shown (log records, the status view): credential words never reach it.
  s_->command_label = log::RedactCommandLine(base::TrimSpace(cfg->command));
  // A blank command falls back to the arguments, redacted word by word before they are joined.
  if (s_->command_label.empty()) {
    s_->command_label = JoinArgs(log::RedactCommandArgs(cfg->command_args));
  }

  // A line the agent cannot decode fails the call that waits for it, in the decoder's words,
  // and is logged; the channel goes on.
  mcp::IoTransportOptions io_opts;
  io_opts.fail_undecodable = true;
  io_opts.finish_write = finish_write_;
  // At once, then at most once every 10 s with the count skipped since (issue 72): a server
  // that logs to its output on every request would flood the log otherwise.
  struct skipRecords {
    std::mutex mu;
    int64_t skipped = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  // The handler owns copies of the logger and channel and shares the counter, so it does not
  // depend on this object, and copies of the handler still count together.
  io_opts.on_skip = [logger = logger_, channel = channel_,
                     records = std::make_shared<skipRecords>()](std::string_view line,
                                                                const base::Error& err) {
    const auto now = std::chrono::steady_clock::now();
    int64_t skipped = 0;
    {
      std::lock_guard held(records->mu);
      // The count includes the current line. For skips at 0, 3, 7 and 12 s, the first logs 1, the
      // next two only count, and the one at 12 s logs 3. The lock is released before logging.
      ++records->skipped;
      if (records->last && now - *records->last < std::chrono::seconds(10)) return;
      records->last = now;
      skipped = std::exchange(records->skipped, 0);
    }
    logger.Warn(Context(), "skipped a line from the stdio MCP command that is not JSON-RPC",
                {structlog::String("channel", channel), structlog::Err(err),
                 structlog::Int("line_bytes", static_cast<int64_t>(line.size())),
                 structlog::Int64("skipped", skipped)});
  };
  s_->transport =
      mcp::NewIoTransport(std::make_shared<stdioEOFReader>(s_->stdout_r, s_->stop_signal),
                          std::make_shared<stdioErrWriter>(s_->stdin_w), std::move(io_opts));

  // The hooks hold only a weak reference: this object owns a share of the lifecycle, so a strong
  // one would tie the two into a cycle. Once the object is gone both hooks simply succeed. The
  // object must itself be owned by a shared_ptr for this to work.
  std::weak_ptr<StdioCommandTransport> self = weak_from_this();
  lifecycle_->Append(di::Hook{"stdio MCP command (channel " + channel_ + ")",
                              [self](const Context& ctx) -> base::Status {
                                auto t = self.lock();
                                return t ? t->start(ctx) : base::Ok();
                              },
                              [self](const Context& ctx) -> base::Status {
                                auto t = self.lock();
                                return t ? t->stop(ctx) : base::Ok();
                              }});
  return s_->transport;
}

base::Status StdioCommandTransport::start(const Context& /*ctx*/) {
  std::optional<base::SpawnOptions> opts;
  base::UniqueFd child_in;
  base::UniqueFd child_out;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cmd || s_->started) return base::Ok();
    s_->started = true;
    opts = *s_->cmd;
    // The child's ends move into locals, so the spawn can run without the lock and this function
    // alone closes them.
    child_in = std::move(s_->child_stdin);
    child_out = std::move(s_->child_stdout);
  }
  opts->stdin_fd = child_in.Get();
  opts->stdout_fd = child_out.Get();
  opts->env = childEnvironment(withheld_env_);
  auto proc = base::Process::Spawn(std::move(*opts));
  // The child holds its own copies now; ours would keep its output open after it exits.
  child_in.Reset();
  // Both ends are closed before the result is checked, so a failed spawn releases them too.
  child_out.Reset();
  if (!proc) return base::Fail(base::Error::Wrap(proc.error(), "mcpclient: start stdio command"));
  std::string label;
  {
    std::lock_guard lock(s_->mu);
    // Shared, because the forwarder, the watcher and stop each use the process without holding mu.
    s_->proc = std::shared_ptr<base::Process>(std::move(*proc));
    s_->pid = s_->proc->Pid();
    label = s_->command_label;
  }
  logger_.Info(Context(), "stdio MCP command started", {structlog::String("command", label)});
  startSignalForwarding();
  // Capturing this is enough, since the destructor joins the thread.
  s_->watcher = std::jthread([this] { waitForExit(); });
  return base::Ok();
}

void StdioCommandTransport::startSignalForwarding() {
  if (!signals_) return;
  std::shared_ptr<State::Signals> q;
  std::shared_ptr<base::Process> proc;
  {
    std::lock_guard lock(s_->mu);
    // Needs a running process, and does nothing while forwarding is already set up.
    if (!s_->proc || s_->signals) return;
    s_->signals = std::make_shared<State::Signals>();
    q = s_->signals;
    proc = s_->proc;
  }
  auto sub = std::make_unique<di::SignalHub::Subscription>(signals_->Subscribe([q](int sig) {
    if (sig != SIGINT && sig != SIGTERM) return;
    {
      std::lock_guard lock(q->mu);
      if (q->closed || q->queue.size() >= 2) return;  // capacity 2; a full queue drops
      q->queue.push_back(sig);
    }
    q->cv.notify_one();
  }));
  // The thread works only on the shared objects it captured, not on this object, so it needs no
  // State lock.
  std::jthread forwarder([q, proc, stop_signal = s_->stop_signal] {
    for (;;) {
      int sig;
      {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [&] { return q->closed || !q->queue.empty(); });
        // An empty queue here means closed. Signals queued before the close are therefore still
        // delivered before the thread ends.
        if (q->queue.empty()) return;
        sig = q->queue.front();
        q->queue.pop_front();
      }
      // Stored before the signal is sent: the child may close its output or exit at once, and both
      // the reader and waitForExit must already see that as the agent's own stop.
      stop_signal->store(sig);
      (void)proc->Signal(sig);
    }
  });
  std::lock_guard lock(s_->mu);
  s_->subscription = std::move(sub);
  s_->forwarder = std::move(forwarder);
}

// Called by both stop and the destructor. The parts are moved out under the lock, so a second call
// finds nothing to do, and the join runs without the lock.
void StdioCommandTransport::stopSignalForwarding() {
  std::shared_ptr<State::Signals> q;
  std::unique_ptr<di::SignalHub::Subscription> sub;
  std::jthread forwarder;
  {
    std::lock_guard lock(s_->mu);
    q = std::move(s_->signals);
    sub = std::move(s_->subscription);
    forwarder = std::move(s_->forwarder);
  }
  // Unsubscribing comes first so that no new signals arrive while the forwarder drains its queue.
  if (sub) sub->Reset();
  if (q) {
    {
      std::lock_guard lock(q->mu);
      // Changed under the queue's mutex, or the forwarder could test the old value, miss the
      // notification and sleep on, and the join below would hang.
      q->closed = true;
    }
    q->cv.notify_all();
  }
  if (forwarder.joinable()) forwarder.join();
}

void StdioCommandTransport::waitForExit() {
  std::shared_ptr<base::Process> proc;
  std::shared_ptr<base::PipeWriter> stdin_w;
  std::string label;
  {
    std::lock_guard lock(s_->mu);
    proc = s_->proc;
    stdin_w = s_->stdin_w;
    label = s_->command_label;
  }
  if (!proc) return;
  // Waits without mu, as this can last for the child's whole life and stop and the status view
  // need the lock.
  auto st = proc->Wait(s_->watch_ctx);
  if (!st && s_->watch_ctx.Done()) return;  // the record is going away
  std::optional<base::Error> exit_error;
  // A failed wait and an unsuccessful exit both count as an error and are logged as a warning; a
  // successful exit leaves exit_error empty.
  if (!st) {
    exit_error = st.error();
  } else if (!st->Success()) {
    exit_error = base::Error::New(st->String());
  }
  // Writes to a child that is gone fail at once from now on.
  if (stdin_w) (void)stdin_w->Close();
  const char* msg = "stdio MCP command exited; grellix remains running in degraded mode";
  bool stopping;
  {
    std::lock_guard lock(s_->mu);
    // The stop signal passed on to the child is the agent's own stop too, which may end the
    // child before the stop hook runs (issue 78).
    stopping = s_->stopping || s_->stop_signal->load() != 0;
  }
  if (stopping) {
    // Our own stop: nothing degraded about it.
    logger_.Debug(Context::Background(), "stdio MCP command stopped",
                  {structlog::String("command", label)});
  } else if (exit_error) {
    logger_.Warn(
        Context::Background(), msg,
        {structlog::String("command", label), structlog::String("error", exit_error->what())});
  } else {
    logger_.Info(Context::Background(), msg, {structlog::String("command", label)});
  }
  {
    // Set after the log record is written, so once stop sees the exit, the record is already out.
    std::lock_guard lock(s_->mu);
    if (!s_->exited) {
      s_->exited = true;
      s_->exit_error = exit_error;
    }
  }
  s_->done_cv.notify_all();
}

base::Status StdioCommandTransport::stop(const Context& ctx) {
  // Ends forwarding first, so the SIGTERM below is the last signal sent from here.
  stopSignalForwarding();
  std::shared_ptr<base::Process> proc;
  std::shared_ptr<base::PipeWriter> stdin_w;
  bool started;
  {
    std::lock_guard lock(s_->mu);
    proc = s_->proc;
    stdin_w = s_->stdin_w;
    started = s_->started;
    // Must be set before the pipe is closed and the signal sent, as either may end the child and
    // waitForExit then reads this flag to choose its message.
    s_->stopping = true;
  }
  // Never started, or the spawn failed: there is no child to wait for.
  if (!started || !proc) return base::Ok();
  if (stdin_w) (void)stdin_w->Close();
  (void)proc->Signal(SIGTERM);
  // Taking and releasing mu before notifying closes a gap: if the context ended between the
  // waiter's test and its sleep, a bare notification would be lost and the wait could go on past
  // the deadline.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(s_->mu); }
    s_->done_cv.notify_all();
  });
  // Declared after reg, so it is released before reg is destroyed; the callback needs the same
  // mutex.
  std::unique_lock lock(s_->mu);
  s_->done_cv.wait(lock, [&] { return s_->exited || ctx.Done(); });
  // The exit is checked first, so a child that ends just as the context does still counts as a
  // clean stop. Otherwise the context's error is returned, and the watcher goes on waiting for the
  // child.
  if (s_->exited) return base::Ok();
  return base::Fail(ctx.Err());
}

StdioRuntimeInfo StdioCommandTransport::StdioRuntimeInfo() const {
  std::lock_guard lock(s_->mu);
  // The namespace is spelled out because inside this method the plain name means the method
  // itself.
  mcpclient::StdioRuntimeInfo info;
  info.command = s_->command_label;
  if (info.command.empty() && s_->cmd) info.command = JoinArgs(s_->argv);
  info.pid = s_->pid;
  info.exited = s_->exited;
  return info;
}

StdioCommandTransportFactory::StdioCommandTransportFactory(
    structlog::Logger logger, std::shared_ptr<di::Lifecycle> lifecycle,
    std::shared_ptr<di::Shutdowner> shutdowner, std::shared_ptr<di::SignalHub> signals,
    std::vector<std::string> withheld_env)
    : logger_(std::move(logger)),
      lifecycle_(std::move(lifecycle)),
      shutdowner_(std::move(shutdowner)),
      signals_(std::move(signals)),
      withheld_env_(std::move(withheld_env)) {}

StdioCommandTransportFactory::~StdioCommandTransportFactory() = default;

std::shared_ptr<StdioCommandTransport> StdioCommandTransportFactory::transportForChannel(
    const types::Channel& channel) {
  std::lock_guard lock(mu_);
  // Spellings with the same canonical form share one key, and so one child process.
  std::string key = channel.Canonical().String();
  // Inserts an empty slot for a new key, filled below under the same lock, so two callers cannot
  // create two records.
  auto& slot = transports_[key];
  if (!slot) {
    slot = std::make_shared<StdioCommandTransport>(key, logger_, lifecycle_, shutdowner_, signals_,
                                                   withheld_env_);
  }
  return slot;
}

// Only looks the channel up and never creates a record; false means that none was made. It takes
// mu_ and then the record's own mutex, an order that new code has to keep to avoid a deadlock.
std::pair<StdioRuntimeInfo, bool> StdioCommandTransportFactory::StdioRuntimeInfo(
    const types::Channel& channel) const {
  std::lock_guard lock(mu_);
  auto it = transports_.find(channel.Canonical().String());
  if (it == transports_.end()) return {{}, false};
  return {it->second->StdioRuntimeInfo(), true};
}

std::shared_ptr<TransportProvider> NewStdioTransportProvider(
    std::shared_ptr<StdioCommandTransportFactory> registry) {
  return std::make_shared<StdioProvider>(std::move(registry));
}

}  // namespace grellix::mcpclient
