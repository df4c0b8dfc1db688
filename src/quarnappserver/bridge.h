// The client of Quarn's app-server: runs `quarn app-server` (or the configured command) as a
// child process and talks to it over the child's standard input and output, one JSON message
// per line, in JSON-RPC shape without a `jsonrpc` member.
//
//   auto bridge = quarnappserver::NewBridge();             // no lifecycle, no logger
//   if (auto st = bridge->EnsureStarted(ctx); !st) return st;
//   auto events = bridge->Subscribe(ctx);                   // 128 events of room
//   while (auto ev = events->Receive(ctx)) Show(*ev);
//
// The child is started on demand (EnsureStarted), never restarted by itself, and ended after a
// failed start, by Stop, or when the last reference to the bridge goes: each time it is sent
// SIGTERM, and SIGKILL after a grace period; when the bridge goes every thread is joined. It
// runs in a session (so a process group) of its own and every signal goes to the group; once
// it has exited, what is left of the group gets SIGTERM and, after the exit drain, SIGKILL, and
// its output readers are closed, so a descendant holding its pipes keeps no end waiting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/env.h"
#include "quarnappserver/protocol.h"
#include "structlog/logger.h"

namespace grellix::di {
class Lifecycle;
}

namespace grellix::quarnappserver {

namespace internal {
class Latch;
class TaskGroup;
struct Envelope;
template <class T>
class Mailbox;
}  // namespace internal

// The child's command line, fixed when the bridge is built.
struct CommandConfig {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const CommandConfig&) const = default;
};

// The command line from GRELLIX_QUARN_APP_SERVER_CWD, _COMMAND, _CMD and _ARGS and a lookup
// of the program on the lookup's PATH; `quarn app-server` through `zsh -lc` when Quarn is not
// on PATH. A program given with a slash is always started as itself. An empty lookup reads
// the process environment.
CommandConfig DefaultCommandConfig(const config::EnvLookup& env = {});

// One word for the zsh fallback's command line. The form is double quotes, with `"`, `\`, `$`
// and backtick escaped, so the default reads `"quarn" "app-server"`; it is kept on purpose
// rather than single quotes for every word: zsh expands nothing inside it (no `$(...)`, no
// backticks, no variables). A word holding a control or other non-printable character or
// invalid UTF-8 goes in single quotes instead, which zsh takes byte for byte.
std::string QuoteAll(std::string_view word);

// One entry of the bridge's event stream.
struct Event {
  int64_t seq = 0;
  base::SystemTime time{};
  std::string source;  // lifecycle, notification, stdout or stderr
  std::string method;  // lifecycle step, notification method, decode/error or stderr
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string summary;
  std::string delta;
  std::string payload;  // raw JSON: the received line, or a line as a JSON string
};

// The admin API's JSON form of an event (compact; empty members left out; the payload
// spliced in as it is, compacted).
std::string MarshalEvent(const Event& event);

// The receiving end of a subscription. Closed once the subscription's context ends (or the
// bridge goes); events already queued can still be received.
class EventChannel {
 public:
  explicit EventChannel(std::shared_ptr<internal::Mailbox<Event>> box);
  // The next event; kClosed once closed and drained, the context's error, or "context
  // deadline exceeded" once the deadline passes first.
  base::Result<Event> Receive(const base::Context& ctx,
                              std::optional<base::Clock::time_point> deadline = std::nullopt);
  std::optional<Event> TryReceive();
  bool Closed() const;
  size_t Queued() const;

 private:
  std::shared_ptr<internal::Mailbox<Event>> box_;
};

// Timings and limits; the defaults are the production values, tests shorten them.
struct BridgeOptions {
  // The command line; nullopt computes DefaultCommandConfig(env).
  std::optional<CommandConfig> command;
  // The environment the command configuration and the program lookup read (PATH); empty
  // reads the process environment.
  config::EnvLookup env;
  // The child's environment as "NAME=value" entries before withheld names are dropped;
  // nullopt takes the process environment when the bridge is built.
  std::optional<std::vector<std::string>> child_env;
  // One start: the initialize handshake and the account read.
  std::chrono::nanoseconds start_budget = std::chrono::seconds(20);
  // Warmup and the lifecycle start hook.
  std::chrono::nanoseconds warmup_budget = std::chrono::seconds(20);
  // The longest EnsureStarted waits, the one each operation makes included, before it fails
  // with "context deadline exceeded" (the caller's context can end it sooner); zero: as long
  // as the caller's context lasts.
  std::chrono::nanoseconds start_wait = std::chrono::nanoseconds::zero();
  // The longest wait for one reply.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
  // A background account refresh.
  std::chrono::nanoseconds refresh_budget = std::chrono::seconds(10);
  // The pause before a start that follows a failed one: doubling up to the maximum.
  std::chrono::nanoseconds restart_backoff_initial = std::chrono::milliseconds(250);
  std::chrono::nanoseconds restart_backoff_max = std::chrono::seconds(5);
  // Whenever a child is ended (a failed start, Stop, the bridge going): SIGTERM, then SIGKILL
  // for a child still alive after this.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);
  // How long an exit watcher lets the stdout reader finish the lines the child wrote last.
  std::chrono::nanoseconds exit_drain = std::chrono::seconds(1);
  size_t stdout_max_line = 8 << 20;
  size_t stderr_max_line = 2 << 20;
};

// The process side as the snapshot shows it.
struct ProcessStatus {
  pid_t pid = 0;
  bool running = false;
  bool starting = false;
  bool ready = false;
  std::string last_error;
  base::SystemTime started_at{};
  base::SystemTime last_exit_at{};
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static constexpr size_t kEventHistory = 512;
  static constexpr size_t kSubscriberBuffer = 128;
  static constexpr size_t kStderrTail = 32;

  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Returns once the app-server is ready, starting it when needed (one start at a time,
  // shared by concurrent callers, retried after a pause while the caller waits); otherwise
  // the context's error, or a deadline error once options().start_wait has passed. A start's
  // own error shows in the events and the status (last_error). A start that no retry can
  // change (the program or the working directory is not there or may not be used) ends the
  // wait at once with its own error.
  base::Status EnsureStarted(const base::Context& ctx);
  // EnsureStarted in the background with its own budget; returns at once.
  void Warmup();
  // Ends the background waits (Warmup, the start hook) and the start in progress, closes the
  // children's stdin, sends them SIGTERM, SIGKILL after kill_grace (sooner once the context
  // ends), and waits for their exit watchers or the context's end. A later EnsureStarted
  // starts again.
  base::Status Stop(const base::Context& ctx);

  // Events published from now on, until ctx ends.
  std::shared_ptr<EventChannel> Subscribe(const base::Context& ctx);
  // The newest n events (all kept ones for n <= 0), oldest first.
  std::vector<Event> RecentEvents(int n) const;
  // The newest n lines of the stderr tail (all of it for n < 1), oldest first.
  std::vector<std::string> RecentStderr(int n) const;
  // "recent stderr: a | b; recent bridge events: process/ready quarn app-server ready".
  std::string RecentDiagnosticSummary(int n) const;

  // ---- The protocol operations. Each makes sure the app-server runs first (EnsureStarted
  // with ctx; its error is returned unchanged).

  // A deep copy of the state.
  quarnappserver::Snapshot Snapshot() const;
  // account/login/start of type pelloraDeviceCode; the login becomes pending.
  base::Result<DeviceCodeLoginResult> StartDeviceCodeLogin(const base::Context& ctx);
  // account/login/cancel of login_id (blank: the current login's).
  base::Status CancelLogin(const base::Context& ctx, std::string_view login_id);
  // An ephemeral thread; it becomes the current thread and clears the turn.
  base::Result<ThreadStartResult> StartThread(const base::Context& ctx,
                                              const ThreadStartParams& params);
  // A turn on params.thread_id (blank: the current thread).
  base::Result<TurnStartResult> StartTurn(const base::Context& ctx, const TurnStartParams& params);
  // thread/inject_items; an empty list sends nothing.
  base::Status InjectThreadItems(const base::Context& ctx, std::string_view thread_id,
                                 const std::vector<nlohmann::json>& items);

  const CommandConfig& commandConfig() const { return cfg_; }
  // The environment its child gets, the withheld names dropped: every other program started
  // for the coding agent (the `quarn` probes) gets the same.
  const std::vector<std::string>& ChildEnvironment() const { return child_env_; }
  ProcessStatus processStatus() const;
  ProtocolState protocolState() const;

  // ---- Building blocks of the protocol operations (this package only) ----

  // Sends one request and waits for its reply (at most request_timeout): the raw result, or
  // "<method>: <message>" for an error reply. `params` null sends none. request first makes
  // sure the app-server runs; requestNoEnsure serves the requests of a start itself.
  base::Result<std::string> request(const base::Context& ctx, std::string_view method,
                                    const nlohmann::json& params);
  base::Result<std::string> requestNoEnsure(const base::Context& ctx, std::string_view method,
                                            const nlohmann::json& params);
  base::Status notify(const base::Context& ctx, std::string_view method,
                      const nlohmann::json& params);
  void publish(Event event);
  // The error of a thread or turn operation with the recent diagnostics appended; a
  // deadline expiry stays one. Ok stays Ok.
  base::Error stageRequestError(std::string_view method, std::chrono::nanoseconds timeout,
                                const base::Error& err) const;
  base::Status stageRequestError(std::string_view method, std::chrono::nanoseconds timeout,
                                 const base::Status& st) const;
  // The time left until ctx's deadline (0 once passed), at most `maximum`.
  static std::chrono::nanoseconds boundedTimeout(const base::Context& ctx,
                                                 std::chrono::nanoseconds maximum);
  const BridgeOptions& options() const { return opts_; }

 private:
  friend std::shared_ptr<Bridge> NewBridge(std::shared_ptr<di::Lifecycle>, structlog::Logger,
                                           std::vector<std::string>, BridgeOptions);
  struct Child;
  struct StartAttempt;
  using Envelope = internal::Envelope;
  using ReplyBox = internal::Mailbox<Envelope>;

  Bridge(structlog::Logger logger, std::vector<std::string> withheld_env, BridgeOptions opts);
  void runStart(std::shared_ptr<StartAttempt> startup, base::Context epoch);
  void warmup(std::chrono::nanoseconds budget);
  // EnsureStarted for a wait begun under `wait_epoch` (null: any epoch); once a Stop has
  // replaced that epoch it launches nothing.
  base::Status ensureStarted(const base::Context& ctx, const base::Context& wait_epoch);
  // `lasting` is set when no child ran for a reason a retry cannot change.
  base::Status startProcess(const base::Context& ctx, bool& lasting);
  void readStdout(const std::shared_ptr<Child>& child);
  void readStderr(const std::shared_ptr<Child>& child);
  void waitForExit(const std::shared_ptr<Child>& child);
  void handleLine(const std::string& line);
  void appendStderrLine(std::string_view line);
  void forgetPending(int64_t id);
  // The one way a child ends (a failed start, Stop, the destructor): stdin closed and
  // SIGTERM, then SIGKILL for each still running after kill_grace or once ctx ends; returns
  // once every one is reaped.
  void endChildren(const std::vector<std::shared_ptr<Child>>& children, const base::Context& ctx);

  // Part of the protocol layer (protocol.cpp).
  base::Status initializeProcess(const base::Context& ctx);
  base::Status refreshAccountState(const base::Context& ctx);
  // One background refresh at a time; a request while one runs makes it run once more.
  void refreshAccountInBackground();
  void handleEnvelope(const std::string& line, const Envelope& env);
  // One per kind of the app-server's own lines that changes the state; each also describes
  // the line's event.
  void onTurnNotification(const nlohmann::json& params, Event& ev);
  void onThreadStarted(const nlohmann::json& params, Event& ev);
  void onAccountUpdated(const nlohmann::json& params, Event& ev);
  // True when the login it settles succeeded (the account is worth reading again).
  bool onLoginCompleted(const nlohmann::json& params, Event& ev);

  structlog::Logger logger_;
  mutable std::shared_mutex mu_;
  CommandConfig cfg_;
  BridgeOptions opts_;
  std::optional<std::string> path_env_;  // the PATH the program is looked up on
  std::vector<std::string> child_env_;

  std::shared_ptr<Child> child_;                  // the current child
  std::vector<std::shared_ptr<Child>> children_;  // every child not yet reaped
  bool running_ = false;
  // A start attempt is under way (what the snapshot shows as starting).
  bool starting_ = false;
  // A start task exists, from its launch through the pause after a failed start to its end:
  // one at a time.
  bool start_pending_ = false;
  bool ready_ = false;
  std::shared_ptr<StartAttempt> startup_;
  bool shutting_down_ = false;
  bool closing_ = false;  // the bridge is being destroyed
  bool warming_ = false;
  bool refreshing_ = false;
  bool refresh_again_ = false;
  // A login completion can overtake the reply to its account/login/start: while a start
  // waits, a completion that matches no current login is kept for the start whose reply
  // names its login id (or for the next one to finish, when it names none).
  struct EarlyLoginCompletion {
    std::optional<std::string> login_id;  // none given: any login's
    bool success = false;
    std::string error;
  };
  int login_starts_ = 0;
  std::vector<EarlyLoginCompletion> early_logins_;
  std::string last_error_;
  base::SystemTime started_at_{};
  base::SystemTime last_exit_at_{};
  ProtocolState protocol_;
  base::Backoff restart_backoff_;
  base::Clock::time_point next_start_at_{};

  std::vector<Event> event_history_;
  size_t event_next_ = 0;
  size_t event_count_ = 0;
  std::vector<std::shared_ptr<internal::Mailbox<Event>>> subscribers_;
  std::unordered_map<int64_t, std::shared_ptr<ReplyBox>> pending_;
  std::atomic<int64_t> request_seq_{0};
  std::atomic<int64_t> event_seq_{0};
  std::deque<std::string> process_stderr_;

  base::Context life_;  // ends when the bridge goes; every task of ours runs under it
  base::CancelFn cancel_life_;
  // A child of life_ that Stop ends and replaces: the starts and background waits begun
  // before a Stop run under it (guarded by mu_).
  base::Context epoch_;
  base::CancelFn cancel_epoch_;
  std::unique_ptr<internal::TaskGroup> tasks_;
};

// A new bridge that launches nothing yet. Given a lifecycle it registers one hook pair: the
// start hook warms the bridge up in the background and returns at once, the stop hook calls
// Stop. Without a logger the bridge's logger discards everything. The variables named in
// `withheld_env` are left out of the child's environment.
std::shared_ptr<Bridge> NewBridge(std::shared_ptr<di::Lifecycle> lifecycle = nullptr,
                                  structlog::Logger logger = {},
                                  std::vector<std::string> withheld_env = {},
                                  BridgeOptions options = {});

}  // namespace grellix::quarnappserver
