// The application: assembles options, builds the event logger, runs the start-up actions, then
// starts and stops the lifecycle hooks within their budgets.
//
//   int main() {
//     (void)di::BlockStopSignals();
//     auto app = di::App::New({LoggerModule(), HealthModule(), di::Invoke(announce)});
//     (void)app->Run();   // returns after a clean stop; failures end the process with status 1
//   }
//
// Every app supplies three values of its own: the Lifecycle, a Shutdowner and the SignalHub
// (for components that forward stop signals, such as child processes).
//
// Start hooks run in registration order, stop hooks in reverse. A failed start stops the
// started hooks again; a failed or overrun start or stop ends the process with status 1, an
// overrun without waiting for the hook that is still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "di/container.h"
#include "di/event.h"
#include "di/lifecycle.h"
#include "di/signals.h"

namespace grellix::di {

namespace internal {
class Graph;
struct PhaseState;
}  // namespace internal

inline constexpr std::chrono::seconds kDefaultStartTimeout{15};
inline constexpr std::chrono::seconds kDefaultStopTimeout{15};

// Ends what the process registered for its end (base::EndAtExit: the coding agent's process
// groups, its own files), flushes every sink writer, then ends the process at once (no static
// destructors, no waiting for threads still running).
[[noreturn]] void ExitProcess(int code);

class App {
 public:
  // Never null; a failed build is kept in Err().
  static std::unique_ptr<App> New(std::vector<Option> options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The build failure (a provider, a start-up action, the event logger or an Error option).
  const std::optional<base::Error>& Err() const { return err_; }

  // Runs the start hooks in order within ctx; on a failure or when ctx ends, stops the
  // started hooks again in reverse and gives the error. Returns when ctx ends even if a hook
  // is still running.
  base::Status Start(const base::Context& ctx);
  // Runs the stop hooks of the started hooks in reverse within ctx; a failing hook does not
  // keep the others from running. Returns when ctx ends even if a hook is still running.
  base::Status Stop(const base::Context& ctx);

  // Start within the start budget, wait for SIGINT/SIGTERM (or Shutdowner), stop within the
  // stop budget. Any failure ends the process with status 1 through the exit function; when
  // that returns (tests), the error is given with exit code 1.
  base::Status Run();

  // Ends the wait of Run, as a signal would.
  void Shutdown(std::string reason = "shutdown");

  std::shared_ptr<di::Lifecycle> Lifecycle() const { return lifecycle_; }

 private:
  App();
  void Build(const std::vector<Option>& options);
  void LogEvent(Event event);
  void FailBuild(const base::Error& err);
  void Exit(int code);
  // The name of the hook a start (or stop) phase runs first, so that a budget spent before the
  // phase's thread runs names that hook.
  std::string FirstHookName(bool starting);
  std::optional<base::Error> RunStopHooks(const base::Context& ctx,
                                          const std::shared_ptr<internal::PhaseState>& phase);
  base::Status WaitPhase(const base::Context& ctx,
                         const std::shared_ptr<internal::PhaseState>& phase);
  void FinishPhase(const std::shared_ptr<internal::PhaseState>& phase,
                   std::optional<base::Error> failure);
  void Spawn(std::function<void()> fn);
  std::string CurrentCaller() const;

  std::unique_ptr<internal::Graph> graph_;
  std::optional<base::Error> err_;
  std::shared_ptr<di::Lifecycle> lifecycle_;
  std::shared_ptr<SignalHub> hub_;

  std::chrono::nanoseconds start_timeout_ = kDefaultStartTimeout;
  std::chrono::nanoseconds stop_timeout_ = kDefaultStopTimeout;
  std::function<void(int)> exit_;

  // Events: buffered until the event logger exists.
  std::mutex log_mu_;
  std::shared_ptr<EventLogger> logger_;
  std::vector<Event> buffered_;

  // Hooks started and not yet stopped: entries [0, num_started_). Also guards the phases.
  std::mutex hooks_mu_;
  std::condition_variable phase_cv_;
  size_t num_started_ = 0;
  bool overran_ = false;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::optional<std::string> stop_reason_;

  std::mutex workers_mu_;
  std::vector<std::jthread> workers_;
};

}  // namespace grellix::di
