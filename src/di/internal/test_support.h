// Shared pieces of the container's tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "di/app.h"

namespace grellix::di::testing {

// Thread-safe list of what happened, in order.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> WithPrefix(const std::string& prefix) const {
    std::vector<std::string> out;
    // Items() locks and returns a copy, so this method takes no lock itself; the mutex is not
    // recursive. With prefix "start:", the item "start:poller" yields "poller".
    for (const auto& s : Items()) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s.substr(prefix.size()));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Records the hook's start and stop as "start:<name>" and "stop:<name>".
inline Hook RecordingHook(Recorder& rec, const std::string& name, bool start = true,
                          bool stop = true) {
  // A false flag leaves that function empty. The lambdas copy name but refer to rec, so the
  // recorder must outlive the hook.
  Hook h{name, nullptr, nullptr};
  if (start) {
    h.on_start = [&rec, name](const base::Context&) {
      rec.Add("start:" + name);
      return base::Ok();
    };
  }
  if (stop) {
    h.on_stop = [&rec, name](const base::Context&) {
      rec.Add("stop:" + name);
      return base::Ok();
    };
  }
  return h;
}

// Keeps every event, for checks on what the container reported.
class CapturingLogger : public EventLogger {
 public:
  void LogEvent(const Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  template <class E>
  std::vector<E> OfType() const {
    std::vector<E> out;
    // Works on a copy, so the lock is free while the events are filtered; their order of arrival
    // is kept.
    for (const auto& e : Events()) {
      if (const E* p = std::get_if<E>(&e)) out.push_back(*p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A signal source the test feeds.
class FakeSignals : public SignalSource {
 public:
  int Wait() override {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a Send or Interrupt that came first is not
    // missed.
    cv_.wait(lock, [&] { return interrupted_ || !queue_.empty(); });
    // Interruption wins over queued signals and stays set, so later waits return 0 at once; 0
    // means that no signal came.
    if (interrupted_) return 0;
    int sig = queue_.front();
    queue_.pop_front();
    return sig;
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void Send(int sig) {
    std::lock_guard lock(mu_);
    // Queued signals wait for the reader, so a test may send SIGTERM before anything calls Wait.
    queue_.push_back(sig);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  bool interrupted_ = false;
};

}  // namespace grellix::di::testing
