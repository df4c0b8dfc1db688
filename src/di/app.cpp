/*
 * Builds an application from its options and runs its hooks on worker threads, so that the calling
 * thread can give up on a hook that outlasts its budget. Build registers the providers, makes the
 * event logger and runs the start-up actions; Run then goes through Start, a wait for a stop
 * reason, and Stop. Each start, stop or roll-back has a PhaseState shared by its worker and the
 * waiting caller, and hooks_mu_ decides which of them acts when the budget ends. The count
 * num_started_ carries over from one phase to the next and tells the stop hooks where to begin.
 */
#include "di/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/exit_cleanup.h"
#include "di/internal/graph.h"
#include "structlog/writer.h"

namespace grellix::di {

namespace internal {

// One run of start, stop or roll-back hooks on a worker thread. Guarded by App::hooks_mu_.
struct PhaseState {
  bool done = false;
  // Set by the context's callback; when done is set too, done wins.
  bool ctx_ended = false;
  bool abandoned = false;     // the caller stopped waiting; run no further hook
  bool rolling_back = false;  // a start failed and the worker is stopping the started hooks
  std::string current;        // the hook running now
  // Meaningful only once done is set; empty then means success.
  std::optional<base::Error> failure;
};

}  // namespace internal

namespace {

using internal::OptionData;

// Gives nothing for no errors and a lone error unchanged. Several become one error built on the
// first, with the texts joined in order: "c: close failed" and "b: close failed" give "c: close
// failed; b: close failed".
std::optional<base::Error> Combine(const std::vector<base::Error>& errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.what();
  }
  return base::Error::WrapText(errs.front(), std::move(text));
}

base::Status ToStatus(const std::optional<base::Error>& err) {
  if (err) return base::Fail(*err);
  return base::Ok();
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              t0);
}

// A start-up action held back until all providers are registered, so it may use a type that a
// later option provides.
struct PendingInvoke {
  std::string label;
  std::string module;
  std::function<base::Status(Resolver&)> fn;
};

// An unset field leaves the app's default in place. The logger field points into the option list,
// which must outlive this struct.
struct Settings {
  std::optional<std::chrono::nanoseconds> start_timeout;
  std::optional<std::chrono::nanoseconds> stop_timeout;
  std::function<void(int)> exit;
  std::shared_ptr<SignalSource> signals;
  const OptionData* logger = nullptr;
};

// Walks modules depth first and overwrites as it goes, so the last setting wins wherever it is
// nested: StartTimeout(10s) followed by StartTimeout(500ms) leaves 500ms.
void CollectSettings(const std::vector<Option>& options, Settings& s) {
  for (const auto& opt : options) {
    const OptionData& d = opt.Data();
    switch (d.kind) {
      case OptionData::Kind::kModule:
        CollectSettings(d.children, s);
        break;
      case OptionData::Kind::kStartTimeout:
        s.start_timeout = d.timeout;
        break;
      case OptionData::Kind::kStopTimeout:
        s.stop_timeout = d.timeout;
        break;
      case OptionData::Kind::kExit:
        s.exit = d.exit;
        break;
      case OptionData::Kind::kSignalSource:
        s.signals = d.signals;
        break;
      case OptionData::Kind::kLogger:
        s.logger = &d;
        break;
      default:
        break;
    }
  }
}

}  // namespace

void ExitProcess(int code) {
  // A hook may still be running (a stop past its budget): what the program started for the
  // coding agent and its own files go first, then what every sink still queues (the record
  // of why it ends among it) is written, since _Exit runs no exit handler (issue 73).
  base::EndAtExit();
  structlog::FlushWriters();
  // Writes out what C streams still buffer, which _Exit does not promise to do.
  std::fflush(nullptr);
  std::_Exit(code);
}

App::App() : lifecycle_(std::make_shared<di::Lifecycle>()) {}

// The order matters: the hub stops first so that no signal calls into a dying app, then the
// workers are joined because they read the hook list and the members, and only then are the hooks
// and the graph released. A hook that never returns makes this block for good.
App::~App() {
  if (hub_) hub_->Stop();
  {
    // The threads are moved out first so that workers_mu_ is not held during the joins.
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(workers_mu_);
      workers.swap(workers_);
    }
    workers.clear();  // joins
  }
  lifecycle_->Clear();
  graph_.reset();
}

std::unique_ptr<App> App::New(std::vector<Option> options) {
  std::unique_ptr<App> app(new App());
  app->Build(options);
  return app;
}

// Called from the caller's thread and from workers. The lock is held while the logger runs, so
// events reach it one at a time, and a logger must not log through the app again.
void App::LogEvent(Event event) {
  std::lock_guard lock(log_mu_);
  if (logger_) {
    logger_->LogEvent(event);
  } else {
    buffered_.push_back(std::move(event));
  }
}

void App::FailBuild(const base::Error& err) {
  if (!err_) err_ = err;
}

std::string App::CurrentCaller() const { return graph_ ? graph_->CurrentCaller() : ""; }

// Collects provider, option and logger errors and reports them together, but stops at the first
// start-up action that fails. The settings are gathered in a pass of their own, so a timeout or
// exit function counts wherever it stands in the list.
void App::Build(const std::vector<Option>& options) {
  Settings settings;
  CollectSettings(options, settings);
  if (settings.start_timeout) start_timeout_ = *settings.start_timeout;
  if (settings.stop_timeout) stop_timeout_ = *settings.stop_timeout;
  exit_ = settings.exit ? settings.exit : [](int code) { ExitProcess(code); };
  hub_ =
      std::make_shared<SignalHub>(settings.signals ? settings.signals : NewSigwaitSignalSource());
  // Without a logger of its own the app logs as text on stderr from the start.
  if (settings.logger == nullptr) logger_ = NewTextEventLogger();

  graph_ =
      std::make_unique<internal::Graph>([this](Event e) { LogEvent(std::move(e)); }, lifecycle_);
  {
    // Lets the lifecycle ask the graph who is running, which is how hook events come to name a
    // caller.
    std::lock_guard lock(lifecycle_->mu_);
    lifecycle_->caller_ = [this] { return CurrentCaller(); };
  }

  std::vector<base::Error> errors;
  // Registers one provider and logs the outcome. A failure is kept in errors and the walk goes on,
  // so one build can report several bad providers.
  auto add = [&](internal::ProviderSpec spec, const std::string& module) {
    const bool supplied = spec.ready.has_value();
    // Outputs and label are copied now because spec is moved into the graph below.
    std::vector<std::string> outputs;
    for (const auto& out : spec.outputs) {
      for (const auto& offer : out.offers) {
        outputs.push_back(offer.group ? DescribeGroup(offer.key) : Describe(offer.key));
      }
    }
    std::string label = spec.label;
    auto st = graph_->Add(std::move(spec), module);
    std::optional<base::Error> err;
    if (!st) {
      err = st.error();
      errors.push_back(st.error());
    }
    if (supplied) {
      LogEvent(Supplied{outputs.empty() ? label : outputs.front(), module, err});
    } else {
      LogEvent(Provided{label, outputs, module, err});
    }
  };
  auto builtin = [&](auto value) {
    internal::ProviderSpec spec = Supply(std::move(value)).Data().provider;
    add(std::move(spec), "");
  };
  builtin(lifecycle_);
  // Shutdown is called without an argument, so the stop reason becomes "shutdown".
  builtin(std::make_shared<Shutdowner>([this] { Shutdown(); }));
  builtin(hub_);

  // Providers register in option order (which is the order of group members); start-up
  // actions run module by module, a module's nested modules before its own actions.
  std::vector<PendingInvoke> invokes;
  std::function<void(const std::vector<Option>&, const std::string&)> visit =
      [&](const std::vector<Option>& opts, const std::string& module) {
        // Holding a module's own actions until its list is done puts nested ones first: action A,
        // a module with action B, then action C run as B, A, C.
        std::vector<PendingInvoke> own;
        for (const auto& opt : opts) {
          const OptionData& d = opt.Data();
          switch (d.kind) {
            case OptionData::Kind::kProvide:
              add(d.provider, module);
              break;
            case OptionData::Kind::kInvoke:
              own.push_back({d.label, module, d.invoke});
              break;
            case OptionData::Kind::kError:
              errors.push_back(*d.error);
              break;
            case OptionData::Kind::kModule:
              visit(d.children, d.module_name);
              break;
            default:
              break;
          }
        }
        for (auto& inv : own) invokes.push_back(std::move(inv));
      };
  visit(options, "");

  if (settings.logger != nullptr) {
    auto built = graph_->CallLogger(settings.logger->label, settings.logger->logger);
    // LogEvent takes a null logger to mean that none exists yet and would buffer for ever, so a
    // null result counts as a failure.
    if (built && *built == nullptr) {
      built = base::Fail(base::Error::New("di: event logger constructor gave no logger"));
    }
    // Held until the replay is over, so no new event can get ahead of the buffered ones.
    std::lock_guard lock(log_mu_);
    std::optional<base::Error> err;
    if (built) {
      logger_ = *built;
    } else {
      // The events so far and the failure go to stderr in the default form.
      logger_ = NewTextEventLogger();
      err = built.error();
      errors.push_back(built.error());
    }
    for (const auto& e : buffered_) logger_->LogEvent(e);
    buffered_.clear();
    // Goes straight to the logger because LogEvent would lock log_mu_ a second time.
    logger_->LogEvent(LoggerInitialized{settings.logger->label, err});
  }

  // With any error so far, no start-up action runs.
  if (auto err = Combine(errors)) {
    FailBuild(*err);
    return;
  }

  for (const auto& inv : invokes) {
    LogEvent(Invoking{inv.label, inv.module});
    auto st = graph_->Call(inv.label, inv.fn);
    LogEvent(Invoked{inv.label, inv.module, st ? std::nullopt : std::optional(st.error())});
    if (!st) {
      FailBuild(st.error());
      return;
    }
  }
}

// Blocks until the worker finishes the phase or ctx ends, whichever is seen first. Giving up marks
// the phase as abandoned; the worker reads that mark between hooks and starts no more of them.
base::Status App::WaitPhase(const base::Context& ctx,
                            const std::shared_ptr<internal::PhaseState>& phase) {
  // An empty context is taken as one that never ends.
  const base::Context c = ctx ? ctx : base::Context::Background();
  // Registered before hooks_mu_ is taken, since the callback locks it too. The callback holds its
  // own reference to the phase.
  base::Registration reg = c.OnDone([this, phase] {
    std::lock_guard lock(hooks_mu_);
    phase->ctx_ended = true;
    phase_cv_.notify_all();
  });
  std::unique_lock lock(hooks_mu_);
  phase_cv_.wait(lock, [&] { return phase->done || phase->ctx_ended; });
  // Checked before ctx_ended, so a phase that finishes just as its budget ends keeps its real
  // result.
  if (phase->done) {
    auto failure = phase->failure;
    lock.unlock();
    return ToStatus(failure);
  }
  phase->abandoned = true;
  // Copied under the lock, because the worker may still change it.
  const std::string current = phase->current;
  lock.unlock();
  return base::Fail(
      base::Error::Wrap(c.Err(), fmt::format("hook \"{}\" did not finish in time", current)));
}

// Threads are kept, not detached, so that the destructor can join them before the members they use
// go away.
void App::Spawn(std::function<void()> fn) {
  std::lock_guard lock(workers_mu_);
  workers_.emplace_back(std::move(fn));
}

void App::FinishPhase(const std::shared_ptr<internal::PhaseState>& phase,
                      std::optional<base::Error> failure) {
  std::lock_guard lock(hooks_mu_);
  // The failure is stored before done is set, both under the lock, so a woken waiter reads a
  // complete result.
  phase->failure = std::move(failure);
  phase->done = true;
  phase_cv_.notify_all();
}

// Looks from num_started_ upwards for a start and downwards for a stop, skipping hooks without the
// matching function. Gives an empty name when there is none.
std::string App::FirstHookName(bool starting) {
  size_t started = 0;
  {
    std::lock_guard lock(hooks_mu_);
    started = num_started_;
  }
  di::Lifecycle::Entry entry;
  if (starting) {
    for (size_t i = started; lifecycle_->EntryAt(i, &entry); ++i) {
      if (entry.hook.on_start) return entry.hook.name;
    }
    return "";
  }
  for (size_t i = started; i > 0; --i) {
    if (lifecycle_->EntryAt(i - 1, &entry) && entry.hook.on_stop) return entry.hook.name;
  }
  return "";
}

// Stops hooks from the last started to the first and gathers their errors in that order. Ends
// early only when the phase is abandoned.
std::optional<base::Error> App::RunStopHooks(const base::Context& ctx,
                                             const std::shared_ptr<internal::PhaseState>& phase) {
  std::vector<base::Error> errors;
  for (;;) {
    size_t i = 0;
    {
      std::lock_guard lock(hooks_mu_);
      if (phase->abandoned || num_started_ == 0) break;
      // Lowered before the hook runs, so a hook is taken for stopping once, even if it fails or
      // hangs. With three started, i goes 2, 1, 0.
      i = --num_started_;
    }
    di::Lifecycle::Entry entry;
    if (!lifecycle_->EntryAt(i, &entry)) continue;
    if (!entry.hook.on_stop) continue;
    {
      std::lock_guard lock(hooks_mu_);
      phase->current = entry.hook.name;
    }
    LogEvent(OnStopExecuting{entry.hook.name, entry.caller});
    const auto t0 = std::chrono::steady_clock::now();
    auto st = entry.hook.on_stop(ctx);
    LogEvent(OnStopExecuted{entry.hook.name, entry.caller, Since(t0),
                            st ? std::nullopt : std::optional(st.error())});
    if (!st) errors.push_back(st.error());
  }
  return Combine(errors);
}

// A worker runs the hooks while this thread waits. Whoever finds the failure rolls back: the
// worker when a hook fails, this thread when the budget ends first.
base::Status App::Start(const base::Context& ctx) {
  if (err_) {
    LogEvent(Started{err_});
    return base::Fail(*err_);
  }
  auto phase = std::make_shared<internal::PhaseState>();
  phase->current = FirstHookName(true);
  Spawn([this, ctx, phase] {
    std::optional<base::Error> failure;
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(hooks_mu_);
        if (phase->abandoned) return;
        i = num_started_;
      }
      di::Lifecycle::Entry entry;
      // Looked up afresh each round, so a hook appended by a running start hook is still found.
      if (!lifecycle_->EntryAt(i, &entry)) break;
      if (entry.hook.on_start) {
        {
          std::lock_guard lock(hooks_mu_);
          phase->current = entry.hook.name;
        }
        LogEvent(OnStartExecuting{entry.hook.name, entry.caller});
        const auto t0 = std::chrono::steady_clock::now();
        auto st = entry.hook.on_start(ctx);
        LogEvent(OnStartExecuted{entry.hook.name, entry.caller, Since(t0),
                                 st ? std::nullopt : std::optional(st.error())});
        if (!st) {
          // Leaving the loop here skips the count below, so the failed hook's own stop function is
          // not called.
          failure = st.error();
          break;
        }
      }
      std::lock_guard lock(hooks_mu_);
      // Given up on: this hook is left to itself and the caller rolls back the others.
      if (phase->abandoned) return;
      // A hook without a start function is counted too, so its stop function runs later.
      num_started_ = i + 1;
    }
    if (failure) {
      {
        std::lock_guard lock(hooks_mu_);
        // Checking abandoned and setting rolling_back under one lock keeps the worker and the
        // caller from both rolling back.
        if (phase->abandoned) return;
        phase->rolling_back = true;
      }
      LogEvent(RollingBack{*failure});
      // Runs on the start's own context, so this roll-back shares what is left of the start
      // budget.
      auto stop_err = RunStopHooks(ctx, phase);
      LogEvent(RolledBack{stop_err});
      if (stop_err) failure = Combine({*failure, *stop_err});
    }
    FinishPhase(phase, std::move(failure));
  });

  auto st = WaitPhase(ctx, phase);
  bool rollback = false;
  {
    std::lock_guard lock(hooks_mu_);
    // If the worker was already rolling back when time ran out, no second roll-back begins.
    rollback = phase->abandoned && !phase->rolling_back;
    if (phase->abandoned) overran_ = true;
  }
  if (rollback) {
    // Stop what did start, within a stop budget of its own, without waiting for the hook that
    // is still running.
    st = base::Fail(base::Error::Wrap(st.error(), "start"));
    LogEvent(RollingBack{st.error()});
    // The start's context has ended, so the roll-back needs a fresh one.
    auto [rctx, cancel] = base::Context::WithTimeout(base::Context::Background(), stop_timeout_);
    auto rb = std::make_shared<internal::PhaseState>();
    Spawn([this, rctx = rctx, rb] { FinishPhase(rb, RunStopHooks(rctx, rb)); });
    auto rst = WaitPhase(rctx, rb);
    cancel();
    LogEvent(RolledBack{rst ? std::nullopt : std::optional(rst.error())});
  }
  LogEvent(Started{st ? std::nullopt : std::optional(st.error())});
  return st;
}

base::Status App::Stop(const base::Context& ctx) {
  auto phase = std::make_shared<internal::PhaseState>();
  phase->current = FirstHookName(false);
  Spawn([this, ctx, phase] { FinishPhase(phase, RunStopHooks(ctx, phase)); });
  auto st = WaitPhase(ctx, phase);
  {
    std::lock_guard lock(hooks_mu_);
    if (phase->abandoned) {
      overran_ = true;
      st = base::Fail(base::Error::Wrap(st.error(), "stop"));
    }
  }
  LogEvent(Stopped{st ? std::nullopt : std::optional(st.error())});
  return st;
}

// The first reason is kept and later calls change nothing. A call made before Run waits is not
// lost, since the reason stays set.
void App::Shutdown(std::string reason) {
  std::lock_guard lock(stop_mu_);
  if (!stop_reason_) stop_reason_ = std::move(reason);
  stop_cv_.notify_all();
}

void App::Exit(int code) {
  {
    std::lock_guard lock(log_mu_);
    // Flushed before exit_, which by default does not return.
    if (logger_) logger_->Flush();
  }
  exit_(code);
}

base::Status App::Run() {
  // Ends Run on a failure. Where the exit function returns, the caller gets the error with exit
  // code 1.
  auto fail = [this](const base::Error& err, SignalHub::Subscription& sub) -> base::Status {
    bool overran = false;
    {
      std::lock_guard lock(hooks_mu_);
      overran = overran_;
    }
    // An overrun leaves a hook running: end at once. Otherwise every thread is done first.
    if (!overran) {
      sub.Reset();
      hub_->Stop();
    }
    Exit(1);
    return base::Fail(err.WithExitCode(1));
  };

  // Subscribed before the hub starts so that an early signal is seen. A signal during start only
  // records the reason, and Run acts on it once the start is over.
  SignalHub::Subscription sub = hub_->Subscribe([this](int sig) { Shutdown(SignalName(sig)); });
  hub_->Start();

  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), start_timeout_);
    auto st = Start(ctx);
    cancel();
    // A failed build comes out here as well, since Start returns it without running a hook.
    if (!st) return fail(st.error(), sub);
  }

  std::string reason;
  {
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait(lock, [&] { return stop_reason_.has_value(); });
    reason = *stop_reason_;
  }
  LogEvent(Stopping{reason});

  // The stop budget starts counting only now, however long the app has run.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), stop_timeout_);
  auto st = Stop(ctx);
  cancel();
  if (!st) return fail(st.error(), sub);
  sub.Reset();
  hub_->Stop();
  return base::Ok();
}

}  // namespace grellix::di
