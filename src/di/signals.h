// Stop signals: SIGINT and SIGTERM are blocked in every thread and taken by one waiting
// thread, which hands each one to its subscribers (the App's stop, a child's forwarding).
//
//   int main() {
//     if (auto st = di::BlockStopSignals(); !st) ...;   // before any thread starts
//     ...
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace grellix::di {

// Blocks SIGINT and SIGTERM in the calling thread; threads started later inherit the mask.
// Call it first in main, before any thread exists, so no other thread takes them.
base::Status BlockStopSignals();

// "SIGINT", "SIGTERM", else "signal N".
std::string SignalName(int sig);

// Where stop signals come from; tests inject their own.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Blocks until a signal arrives (its number) or Interrupt() was called (0).
  virtual int Wait() = 0;
  // Ends the current and every later Wait with 0.
  virtual void Interrupt() = 0;
};

// sigwait on SIGINT and SIGTERM.
std::shared_ptr<SignalSource> NewSigwaitSignalSource();

// Runs one thread that waits on a SignalSource and hands each signal to every subscriber.
class SignalHub {
 public:
  using Callback = std::function<void(int)>;

  explicit SignalHub(std::shared_ptr<SignalSource> source);
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // Removes its callback when destroyed or Reset(), waiting for a delivery in progress.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class SignalHub;
    SignalHub* hub_ = nullptr;
    uint64_t id_ = 0;
  };

  // The callback runs on the hub's thread with the hub's lock held: it must not block and must
  // not subscribe or unsubscribe. Subscriptions must end before the hub is destroyed.
  [[nodiscard]] Subscription Subscribe(Callback cb);

  // Starts the waiting thread (once).
  void Start();
  // Interrupts the source and joins the thread.
  void Stop();

 private:
  void Loop();
  void Unsubscribe(uint64_t id);

  std::shared_ptr<SignalSource> source_;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Callback> subscribers_;
  bool started_ = false;
  std::jthread thread_;
};

}  // namespace grellix::di
