#include "quarnappserver/bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/duration.h"
#include "base/exit_cleanup.h"
#include "base/file.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "di/lifecycle.h"
#include "quarnappserver/internal/envelope.h"
#include "quarnappserver/internal/stream.h"
#include "quarnappserver/internal/sync.h"

namespace grellix::quarnappserver {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

namespace {

constexpr std::string_view kExitedMessage = "quarn app-server exited";

base::SystemTime Now() { return std::chrono::system_clock::now(); }

}  // namespace

// ---- The child ----

struct Bridge::Child {
  std::shared_ptr<base::Process> proc;
  pid_t pid = 0;
  std::shared_ptr<internal::StdinWriter> stdin_writer;
  std::shared_ptr<base::PipeReader> out;
  std::shared_ptr<base::PipeReader> err;
  internal::Latch wait_done;
  internal::Latch stdout_done;
  internal::Latch stderr_done;
  std::atomic<bool> stopped_by_failed_start{false};
  // Its group in the table the process's end goes through (base/exit_cleanup.h): a signal that
  // ends the program, or an exit past the stop budget, ends the group too.
  int exit_group = -1;

  // The child leads a process group of its own (a session leader cannot leave it): a signal
  // goes to the group, so what the app-server started ends with it. A descendant that made
  // a session of its own is beyond this. Once the child is reaped its number names the
  // group as long as one member is left.
  void SignalGroup(int sig) {
    if (::kill(-pid, sig) != 0) (void)proc->Signal(sig);
  }
  void Terminate() {
    stdin_writer->Close();
    SignalGroup(SIGTERM);
  }
  // The output pipes, which a descendant may hold open: their readers end.
  void CloseOutput() {
    (void)out->Close();
    (void)err->Close();
  }
};

// ---- EventChannel ----

EventChannel::EventChannel(std::shared_ptr<internal::Mailbox<Event>> box) : box_(std::move(box)) {}
base::Result<Event> EventChannel::Receive(const Context& ctx,
                                          std::optional<base::Clock::time_point> deadline) {
  return box_->Receive(ctx, deadline);
}
std::optional<Event> EventChannel::TryReceive() { return box_->TryReceive(); }
bool EventChannel::Closed() const { return box_->Closed(); }
size_t EventChannel::Queued() const { return box_->Size(); }

// ---- Construction and destruction ----

Bridge::Bridge(structlog::Logger logger, std::vector<std::string> withheld_env, BridgeOptions opts)
    : logger_(logger.With({structlog::String("component", "quarnappserver")})),
      opts_(std::move(opts)),
      restart_backoff_({.initial = opts_.restart_backoff_initial,
                        .multiplier = 2,
                        .max = opts_.restart_backoff_max}),
      event_history_(kEventHistory),
      tasks_(std::make_unique<internal::TaskGroup>()) {
  config::EnvLookup env = opts_.env ? opts_.env : config::ProcessEnv();
  cfg_ = opts_.command ? *opts_.command : DefaultCommandConfig(env);
  path_env_ = env("PATH");
  if (!path_env_) path_env_ = std::string();

  child_env_ = base::EnvironmentWithout(withheld_env, opts_.child_env);
  auto [life, cancel] = Context::WithCancel(Context::Background());
  life_ = life;
  cancel_life_ = cancel;
  std::tie(epoch_, cancel_epoch_) = Context::WithCancel(life_);
}

Bridge::~Bridge() {
  std::vector<std::shared_ptr<Child>> children;
  std::vector<std::shared_ptr<internal::Mailbox<Event>>> subscribers;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    shutting_down_ = true;
    children = children_;
  }
  cancel_life_();
  endChildren(children, Context::Background());
  // A descendant may still hold the output pipes open; the readers must end anyway. A child
  // no longer listed had them closed by its exit watcher.
  for (auto& c : children) c->CloseOutput();
  tasks_->JoinAll();
  {
    std::unique_lock lock(mu_);
    subscribers.swap(subscribers_);
  }
  for (auto& s : subscribers) s->Close();
}

void Bridge::endChildren(const std::vector<std::shared_ptr<Child>>& children, const Context& ctx) {
  for (auto& c : children) c->Terminate();
  auto [grace, cancel_grace] = Context::WithTimeout(ctx, opts_.kill_grace);
  for (auto& c : children) {
    if (!c->proc->Wait(grace)) {
      c->SignalGroup(SIGKILL);
      (void)c->proc->Kill();
      (void)c->proc->Wait(Context());
    }
  }
  cancel_grace();
}

std::shared_ptr<Bridge> NewBridge(std::shared_ptr<di::Lifecycle> lifecycle,
                                  structlog::Logger logger, std::vector<std::string> withheld_env,
                                  BridgeOptions options) {
  std::shared_ptr<Bridge> bridge(
      new Bridge(std::move(logger), std::move(withheld_env), std::move(options)));
  if (lifecycle) {
    std::weak_ptr<Bridge> weak = bridge;
    lifecycle->Append(di::Hook{"quarn app-server bridge",
                               [weak](const Context&) -> Status {
                                 // Its own budget: the start takes nothing from the application's
                                 // start budget.
                                 if (auto b = weak.lock()) b->warmup(b->opts_.start_budget);
                                 return base::Ok();
                               },
                               [weak](const Context& ctx) -> Status {
                                 auto b = weak.lock();
                                 return b ? b->Stop(ctx) : base::Ok();
                               }});
  }
  return bridge;
}

// ---- Starting ----

// One start attempt, shared by its waiters: `done` closes when it ends, and a failure that no
// retry can change is kept for them (written before `done` closes).
struct Bridge::StartAttempt {
  internal::Latch done;
  std::optional<Error> lasting_error;
};

Status Bridge::EnsureStarted(const Context& ctx) {
  if (opts_.start_wait <= std::chrono::nanoseconds::zero()) return ensureStarted(ctx, Context());
  {
    std::shared_lock lock(mu_);
    if (ready_) return base::Ok();
  }
  auto [wait, cancel] = Context::WithTimeout(ctx, opts_.start_wait);
  Status st = ensureStarted(wait, Context());
  cancel();
  return st;
}

Status Bridge::ensureStarted(const Context& ctx, const Context& wait_epoch) {
  for (;;) {
    std::shared_ptr<StartAttempt> startup;
    bool launch = false;
    Context epoch;
    {
      std::unique_lock lock(mu_);
      if (ready_) return base::Ok();
      // A wait that ended, or a background wait that a Stop ended, launches no new start,
      // even when the attempt it waited for ended first.
      if (ctx.Done()) return Fail(ctx.Err());
      if (wait_epoch && !wait_epoch.Same(epoch_)) return Fail(base::CanceledError());
      if (!start_pending_) {
        start_pending_ = true;
        startup_ = std::make_shared<StartAttempt>();
        launch = true;
        epoch = epoch_;
      }
      startup = startup_;
    }
    if (launch) tasks_->Go([this, startup, epoch] { runStart(startup, epoch); });
    if (!startup->done.Wait(ctx)) return Fail(ctx.Err());
    if (startup->lasting_error) return Fail(*startup->lasting_error);
  }
}

void Bridge::Warmup() { warmup(opts_.warmup_budget); }

void Bridge::warmup(std::chrono::nanoseconds budget) {
  Context epoch;
  {
    std::unique_lock lock(mu_);
    if (warming_ || closing_) return;  // one background start wait is enough
    warming_ = true;
    epoch = epoch_;
  }
  tasks_->Go([this, budget, epoch] {
    // Stop ends this wait, and with it the retries it would cause.
    auto [ctx, cancel] = Context::WithTimeout(epoch, budget);
    (void)ensureStarted(ctx, epoch);
    cancel();
    std::unique_lock lock(mu_);
    warming_ = false;
  });
}

void Bridge::runStart(std::shared_ptr<StartAttempt> startup, Context epoch) {
  base::Clock::time_point not_before;
  {
    std::shared_lock lock(mu_);
    not_before = next_start_at_;
  }
  auto wait = not_before - base::Clock::now();
  if (epoch.Done() || (wait > base::Clock::duration::zero() && epoch.Wait(wait))) {
    // Stopped (or the bridge is going) before this attempt began: no attempt, no failure.
    {
      std::unique_lock lock(mu_);
      start_pending_ = false;
    }
    startup->done.Close();
    return;
  }
  // The pause after a failed start is not starting: the bridge is idle until the attempt.
  {
    std::unique_lock lock(mu_);
    starting_ = true;
  }
  auto [ctx, cancel] = Context::WithTimeout(epoch, opts_.start_budget);
  bool lasting = false;
  Status st = startProcess(ctx, lasting);
  cancel();
  if (st) {
    publish(Event{
        .source = "lifecycle", .method = "process/ready", .summary = "quarn app-server ready"});
    std::unique_lock lock(mu_);
    starting_ = false;
    start_pending_ = false;
    ready_ = true;
    last_error_.clear();
    restart_backoff_.Reset();
    next_start_at_ = {};
  } else {
    {
      std::unique_lock lock(mu_);
      starting_ = false;
      start_pending_ = false;
      ready_ = false;
      last_error_ = st.error().what();
      next_start_at_ = base::Clock::now() + restart_backoff_.Next();
    }
    publish(Event{.source = "lifecycle", .method = "process/error", .summary = st.error().what()});
    if (lasting) startup->lasting_error = st.error();
  }
  startup->done.Close();
}

Status Bridge::startProcess(const Context& ctx, bool& lasting) {
  int fds[3][2];
  const char* names[3] = {"stdin pipe", "stdout pipe", "stderr pipe"};
  base::UniqueFd ends[3][2];
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(fds[i], O_CLOEXEC) != 0) {
      return Fail(Error::Wrap(Error::New("pipe: " + base::ErrnoText(errno)), names[i]));
    }
    ends[i][0].Reset(fds[i][0]);
    ends[i][1].Reset(fds[i][1]);
  }
  auto path = base::LookPath(cfg_.command, path_env_);
  if (!path) {
    lasting = base::IsLastingStartError(path.error());
    return Fail(Error::Wrap(path.error(), "start process"));
  }
  base::SpawnOptions so(base::ChildEnv::Entries(child_env_));
  so.argv.push_back(*path);
  so.argv.insert(so.argv.end(), cfg_.args.begin(), cfg_.args.end());
  so.dir = cfg_.cwd;
  so.stdin_mode = so.stdout_mode = so.stderr_mode = base::StdioMode::kFd;
  so.stdin_fd = ends[0][0].Get();
  so.stdout_fd = ends[1][1].Get();
  so.stderr_fd = ends[2][1].Get();
  // Its own session, so its own process group: the stop's signals reach what it starts.
  so.new_session = true;
  auto proc = base::Process::Spawn(std::move(so));
  // The child has its own copies; ours would keep its output open after it exits.
  ends[0][0].Reset();
  ends[1][1].Reset();
  ends[2][1].Reset();
  if (!proc) {
    lasting = base::IsLastingStartError(proc.error());
    return Fail(Error::Wrap(proc.error(), "start process"));
  }

  auto c = std::make_shared<Child>();
  c->proc = std::shared_ptr<base::Process>(std::move(*proc));
  c->pid = c->proc->Pid();
  c->exit_group = base::RegisterExitGroup(c->pid, opts_.kill_grace);
  c->stdin_writer = std::make_shared<internal::StdinWriter>(
      std::make_shared<base::PipeWriter>(base::UniqueFd(ends[0][1].Release()), "|1"));
  c->out = std::make_shared<base::PipeReader>(base::UniqueFd(ends[1][0].Release()), "|0");
  c->err = std::make_shared<base::PipeReader>(base::UniqueFd(ends[2][0].Release()), "|0");
  bool closing;
  {
    std::unique_lock lock(mu_);
    closing = closing_;
    if (!closing) {
      child_ = c;
      children_.push_back(c);
      running_ = true;
      started_at_ = Now();
    }
  }
  if (closing) {
    // The bridge is going away and has already stopped the children it knew of.
    c->stdin_writer->Close();
    c->SignalGroup(SIGKILL);
    (void)c->proc->Wait(Context());
    base::ForgetExitGroup(c->exit_group);
    return Fail(Error::New("start process: bridge closed"));
  }
  tasks_->Go([this, c] { c->stdin_writer->Run(); });
  tasks_->Go([this, c] { readStdout(c); });
  tasks_->Go([this, c] { readStderr(c); });
  tasks_->Go([this, c] { waitForExit(c); });

  Status st = initializeProcess(ctx);
  if (st) {
    std::shared_lock lock(mu_);
    // A child that answered and exited at once is no ready app-server.
    if (child_ != c) st = Fail(Error::New(std::string(kExitedMessage)));
  }
  if (!st) {
    c->stopped_by_failed_start.store(true);
    // Ended before the next attempt can begin: a failed start leaves no child behind.
    endChildren({c}, life_);
    // The app-server starts through a login shell, so a missing quarn is the shell's 127
    // (command not found) or 126 (found, not executable): every retry would end the same way.
    if (auto exited = c->proc->Exited();
        exited && (exited->exit_code == 127 || exited->exit_code == 126)) {
      lasting = true;
      std::vector<std::string> words = {cfg_.command};
      words.insert(words.end(), cfg_.args.begin(), cfg_.args.end());
      st = Fail(Error::Errorf(
          "Quarn is not installed ({} exited {}: {}); `grellix quarn install` shows how to "
          "install it",
          base::ShellJoin(words), exited->exit_code,
          exited->exit_code == 127 ? "command not found" : "found but not executable"));
    }
  }
  return st;
}

// ---- The child's three watchers ----

void Bridge::readStdout(const std::shared_ptr<Child>& c) {
  internal::LineScanner lines(c->out, opts_.stdout_max_line);
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      const Error& e = line.error();
      if (!base::Is(e, base::ErrorKind::kEndOfStream) && !base::Is(e, base::ErrorKind::kClosed)) {
        std::unique_lock lock(mu_);
        last_error_ = "stdout read failed: " + e.what();
      }
      break;
    }
    if (line->too_long) {
      // The line is skipped; the lines after it are still read.
      std::unique_lock lock(mu_);
      last_error_ = "stdout read failed: token too long";
      continue;
    }
    std::string_view text = base::TrimSpace(line->text);
    if (text.empty()) continue;
    handleLine(std::string(text));
  }
  c->stdout_done.Close();
}

void Bridge::handleLine(const std::string& line) {
  auto decoded = internal::DecodeEnvelope(line);
  if (!decoded) {
    publish(Event{.source = "stdout",
                  .method = "decode/error",
                  .summary = line,
                  .payload = base::QuoteJSON(line)});
    return;
  }
  Envelope env = std::move(*decoded);
  // A message with a method is the app-server's own request or notification, whatever id
  // it carries.
  if (!env.has_method) {
    if (auto id = internal::ParseRequestID(env)) {
      std::shared_ptr<ReplyBox> box;
      {
        std::unique_lock lock(mu_);
        auto it = pending_.find(*id);
        if (it != pending_.end()) {
          box = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (box) {
        (void)box->TrySend(std::move(env));
        return;
      }
    }
  }
  handleEnvelope(line, env);
}

void Bridge::readStderr(const std::shared_ptr<Child>& c) {
  internal::LineScanner lines(c->err, opts_.stderr_max_line);
  for (;;) {
    auto line = lines.Next();
    if (!line) break;
    // An over-long line is dropped; reading goes on so that the child never blocks on a
    // full stderr pipe.
    if (line->too_long) continue;
    appendStderrLine(line->text);
    publish(Event{.source = "stderr",
                  .method = "stderr",
                  .summary = line->text,
                  .payload = base::QuoteJSON(line->text)});
  }
  c->stderr_done.Close();
}

void Bridge::waitForExit(const std::shared_ptr<Child>& c) {
  auto st = c->proc->Wait(Context());
  c->stdin_writer->Close();
  // What it started ends with it: SIGTERM now, SIGKILL after the exit drain.
  c->SignalGroup(SIGTERM);
  // Let a reply written just before the exit reach its request first.
  const auto drained = base::Clock::now() + opts_.exit_drain;
  (void)c->stdout_done.Wait(life_, drained);
  (void)c->stderr_done.Wait(life_, drained);
  c->SignalGroup(SIGKILL);
  base::ForgetExitGroup(c->exit_group);
  // A descendant outside the group (its own session) may hold the pipes still.
  c->CloseOutput();
  bool clean = st && st->Success();
  std::string exit_text = st ? st->String() : st.error().what();
  bool current = false;
  std::vector<std::shared_ptr<ReplyBox>> waiting;
  {
    std::unique_lock lock(mu_);
    children_.erase(std::remove(children_.begin(), children_.end(), c), children_.end());
    if (child_ == c) {
      current = true;
      for (auto& [id, box] : pending_) waiting.push_back(std::move(box));
      pending_.clear();
      ready_ = false;
      running_ = false;
      child_.reset();
      last_exit_at_ = Now();
      if (!clean && !shutting_down_ && !c->stopped_by_failed_start.load()) {
        last_error_ = exit_text;
      }
    }
  }
  for (auto& box : waiting) {
    Envelope env;
    env.error = internal::RpcError{0, std::string(kExitedMessage)};
    (void)box->TrySend(std::move(env));
  }
  if (current) {
    publish(Event{.source = "lifecycle",
                  .method = "process/exited",
                  .summary = clean ? std::string(kExitedMessage) : exit_text});
  }
  c->wait_done.Close();
}

// ---- Stopping ----

Status Bridge::Stop(const Context& ctx) {
  std::shared_ptr<StartAttempt> startup;
  base::CancelFn end_epoch;
  {
    std::unique_lock lock(mu_);
    shutting_down_ = true;
    if (start_pending_) startup = startup_;
    end_epoch = std::move(cancel_epoch_);
    std::tie(epoch_, cancel_epoch_) = Context::WithCancel(life_);
  }
  end_epoch();  // a start in progress fails and ends its own child
  // Once ctx has ended the children still get their SIGKILL below.
  bool start_ended = !startup || startup->done.Wait(ctx);
  std::vector<std::shared_ptr<Child>> children;
  {
    std::shared_lock lock(mu_);
    children = children_;
  }
  endChildren(children, ctx);
  if (!start_ended) return Fail(ctx.Err());
  for (auto& c : children) {
    if (!c->wait_done.Wait(ctx)) return Fail(ctx.Err());
  }
  return base::Ok();
}

// ---- Requests ----

Result<std::string> Bridge::request(const Context& ctx, std::string_view method,
                                    const json& params) {
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  return requestNoEnsure(ctx, method, params);
}

void Bridge::forgetPending(int64_t id) {
  std::unique_lock lock(mu_);
  pending_.erase(id);
}

Result<std::string> Bridge::requestNoEnsure(const Context& ctx, std::string_view method,
                                            const json& params) {
  int64_t id = ++request_seq_;
  std::string line = internal::EncodeLine(id, method, params);
  auto box = std::make_shared<ReplyBox>(1);
  std::shared_ptr<internal::StdinWriter> writer;
  {
    std::unique_lock lock(mu_);
    if (!child_) return Fail(Error::New("quarn app-server stdin unavailable"));
    pending_[id] = box;  // before the write, so the reply always finds its id
    writer = child_->stdin_writer;
  }
  if (auto st = writer->Write(ctx, std::move(line)); !st) {
    forgetPending(id);
    return Fail(Error::Wrap(st.error(), "write request"));
  }
  auto reply = box->Receive(ctx, base::Clock::now() + opts_.request_timeout);
  if (!reply) {
    forgetPending(id);  // a reply that comes later is handled as a notification
    return Fail(reply.error());
  }
  if (reply->error) {
    return Fail(Error::Errorf("{}: {}", method, base::TrimSpace(reply->error->message)));
  }
  return std::move(reply->result);
}

Status Bridge::notify(const Context& ctx, std::string_view method, const json& params) {
  std::string line = internal::EncodeLine(std::nullopt, method, params);
  std::shared_ptr<internal::StdinWriter> writer;
  {
    std::shared_lock lock(mu_);
    if (child_) writer = child_->stdin_writer;
  }
  if (!writer) return Fail(Error::New("quarn app-server stdin unavailable"));
  return writer->Write(ctx, std::move(line));
}

// ---- Events ----

void Bridge::publish(Event event) {
  event.seq = ++event_seq_;
  if (event.time == base::SystemTime{}) event.time = Now();
  std::unique_lock lock(mu_);
  event_history_[event_next_] = event;
  event_next_ = (event_next_ + 1) % kEventHistory;
  event_count_ = std::min(event_count_ + 1, kEventHistory);
  // Never waits: a full subscriber misses this event.
  for (auto& s : subscribers_) (void)s->TrySend(event);
}

std::shared_ptr<EventChannel> Bridge::Subscribe(const Context& ctx) {
  auto box = std::make_shared<internal::Mailbox<Event>>(kSubscriberBuffer);
  {
    std::unique_lock lock(mu_);
    if (closing_) {
      box->Close();
      return std::make_shared<EventChannel>(box);
    }
    subscribers_.push_back(box);
  }
  tasks_->Go([this, box, ctx] {
    base::MergeContexts(ctx, life_).WaitDone();
    std::unique_lock lock(mu_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), box),
                       subscribers_.end());
    // Under the lock, so no publisher offers an event to a closed channel.
    box->Close();
  });
  return std::make_shared<EventChannel>(box);
}

std::vector<Event> Bridge::RecentEvents(int n) const {
  std::shared_lock lock(mu_);
  size_t count = event_count_;
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  std::vector<Event> out;
  out.reserve(count);
  size_t first = (event_next_ + kEventHistory - count) % kEventHistory;
  for (size_t i = 0; i < count; ++i) out.push_back(event_history_[(first + i) % kEventHistory]);
  return out;
}

void Bridge::appendStderrLine(std::string_view line) {
  std::string_view text = base::TrimSpace(line);
  if (text.empty()) return;
  std::unique_lock lock(mu_);
  process_stderr_.emplace_back(text);
  while (process_stderr_.size() > kStderrTail) process_stderr_.pop_front();
}

std::vector<std::string> Bridge::RecentStderr(int n) const {
  std::shared_lock lock(mu_);
  size_t count = process_stderr_.size();
  if (n >= 1 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  return std::vector<std::string>(process_stderr_.end() - static_cast<std::ptrdiff_t>(count),
                                  process_stderr_.end());
}

std::string Bridge::RecentDiagnosticSummary(int n) const {
  auto events = RecentEvents(n);
  auto stderr_lines = RecentStderr(n);
  std::vector<std::string> parts;
  if (!stderr_lines.empty()) parts.push_back("recent stderr: " + base::Join(stderr_lines, " | "));
  std::vector<std::string> entries;
  for (const auto& e : events) {
    if (e.source == "stderr") continue;
    std::string method(base::TrimSpace(e.method));
    std::string summary(base::TrimSpace(e.summary));
    if (!method.empty() && !summary.empty() && method != summary) {
      entries.push_back(method + " " + summary);
    } else if (!method.empty()) {
      entries.push_back(method);
    } else if (!summary.empty()) {
      entries.push_back(summary);
    }
  }
  if (!entries.empty()) parts.push_back("recent bridge events: " + base::Join(entries, " | "));
  return base::Join(parts, "; ");
}

ProcessStatus Bridge::processStatus() const {
  std::shared_lock lock(mu_);
  ProcessStatus s;
  s.pid = child_ ? child_->pid : 0;
  s.running = running_;
  s.starting = starting_;
  s.ready = ready_;
  s.last_error = last_error_;
  s.started_at = started_at_;
  s.last_exit_at = last_exit_at_;
  return s;
}

quarnappserver::Snapshot Bridge::Snapshot() const {
  std::shared_lock lock(mu_);
  quarnappserver::Snapshot s;
  s.command = cfg_.command;
  s.command_args = cfg_.args;
  s.command_cwd = cfg_.cwd;
  s.pid = child_ ? child_->pid : 0;
  s.running = running_;
  s.starting = starting_;
  s.ready = ready_;
  s.initialized = ready_;
  s.last_error = last_error_;
  s.started_at = started_at_;
  s.last_exit_at = last_exit_at_;
  s.initialize_info = protocol_.initialize;
  s.auth_method = protocol_.auth_method;
  s.requires_velmar_auth = protocol_.requires_auth;
  s.account = protocol_.account;
  s.login = protocol_.login;
  s.thread = protocol_.thread;
  s.turn = protocol_.turn;
  return s;
}

ProtocolState Bridge::protocolState() const {
  std::shared_lock lock(mu_);
  return protocol_;
}

// ---- Diagnostics for the protocol operations ----

std::chrono::nanoseconds Bridge::boundedTimeout(const Context& ctx,
                                                std::chrono::nanoseconds maximum) {
  auto deadline = ctx ? ctx.Deadline() : std::nullopt;
  if (!deadline) return maximum;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - base::Clock::now());
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::min(left, maximum);
}

Error Bridge::stageRequestError(std::string_view method, std::chrono::nanoseconds timeout,
                                const Error& err) const {
  std::string detail(base::TrimSpace(err.what()));
  std::string prefix = std::string(method) + ":";
  if (detail.rfind(prefix, 0) == 0)
    detail = std::string(base::TrimSpace(detail.substr(prefix.size())));
  bool deadline = base::Is(err, base::ErrorKind::kDeadlineExceeded);
  std::string head;
  if (deadline) {
    // Rounded to the millisecond, halves away from zero.
    auto ms = std::llround(static_cast<double>(timeout.count()) / 1e6);
    head = fmt::format("{} timed out after {}", method,
                       base::FormatDuration(std::chrono::milliseconds(ms)));
    detail.clear();
  } else {
    head = std::string(method) + " failed";
  }
  if (!detail.empty() && detail != "context deadline exceeded") head += ": " + detail;
  // A deadline's cause goes before the summary, so that it never reads as the last event's.
  if (deadline) head += ": " + err.what();
  if (std::string summary = RecentDiagnosticSummary(6); !summary.empty()) head += "; " + summary;
  if (deadline) return Error::WrapText(err, head);
  return Error::New(head);
}

Status Bridge::stageRequestError(std::string_view method, std::chrono::nanoseconds timeout,
                                 const Status& st) const {
  if (st) return st;
  return Fail(stageRequestError(method, timeout, st.error()));
}

}  // namespace grellix::quarnappserver
