// Lifecycle hooks and the shutdown handle.
//
// Constructors append hooks while they run, so hooks start in construction order and stop in
// reverse:
//
//   auto lc = r.Lifecycle();
//   lc->Append({.name = "health server",
//               .on_start = [srv](const base::Context& ctx) { return srv->Listen(ctx); },
//               .on_stop = [srv](const base::Context& ctx) { return srv->Shutdown(ctx); }});
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace grellix::di {

class App;

using HookFn = std::function<base::Status(const base::Context&)>;

// Either function may be empty; a hook without on_start counts as started.
struct Hook {
  std::string name;
  HookFn on_start;
  HookFn on_stop;
};

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Safe from any thread; a hook appended by a start hook still starts in this run.
  void Append(Hook hook);

  size_t Size() const;

 private:
  friend class App;
  struct Entry {
    Hook hook;
    std::string caller;
  };
  // Copies the entry so the caller can run it without the lock.
  bool EntryAt(size_t i, Entry* out) const;
  // Drops the hooks, and with them what they hold (components often hold the lifecycle).
  void Clear();

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  // Names the constructor or start-up action that is running, for the hook's events.
  std::function<std::string()> caller_;
};

// Asks a running App to stop, as a stop signal would.
class Shutdowner {
 public:
  explicit Shutdowner(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}
  void Shutdown() const {
    if (shutdown_) shutdown_();
  }

 private:
  std::function<void()> shutdown_;
};

}  // namespace grellix::di
