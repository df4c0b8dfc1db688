/*
 * Turns blocked SIGINT and SIGTERM into callbacks on one thread. BlockStopSignals must run before
 * other threads start; then SignalHub::Start launches Loop, which alternates between the source's
 * Wait and delivery to subscribers until Wait returns 0. Stop makes that happen through Interrupt
 * and then joins. The hub's lock covers the subscriber map and each delivery, while the sigwait
 * source has its own lock for its interrupt state.
 */
#include "di/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <optional>

namespace grellix::di {
namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

class SigwaitSignalSource final : public SignalSource {
 public:
  int Wait() override {
    sigset_t set = StopSignalSet();
    // The waiting thread must hold them blocked for sigwait, whatever main did.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
      std::lock_guard lock(mu_);
      if (interrupted_) return 0;
      // Checking the flag and publishing the thread under one lock means Interrupt either is seen
      // here or finds a thread to signal. If it signals before sigwait is reached, the blocked
      // SIGTERM stays pending and sigwait takes it at once.
      waiter_ = pthread_self();
    }
    int sig = 0;
    const int rc = sigwait(&set, &sig);
    std::lock_guard lock(mu_);
    waiter_.reset();
    // The flag is checked before sig, so the SIGTERM sent by Interrupt is not reported as a real
    // stop request.
    if (interrupted_ || rc != 0) return 0;
    return sig;
  }

  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    // A thread-directed SIGTERM ends this thread's sigwait; it is blocked there and the thread
    // leaves at once, so nothing else sees it.
    if (waiter_) pthread_kill(*waiter_, SIGTERM);
  }

 private:
  std::mutex mu_;
  bool interrupted_ = false;
  std::optional<pthread_t> waiter_;
};

}  // namespace

base::Status BlockStopSignals() {
  sigset_t set = StopSignalSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Fail(base::Error::Errorf("block stop signals: {}", std::strerror(rc)));
  }
  return base::Ok();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::shared_ptr<SignalSource> NewSigwaitSignalSource() {
  return std::make_shared<SigwaitSignalSource>();
}

SignalHub::SignalHub(std::shared_ptr<SignalSource> source) : source_(std::move(source)) {}

SignalHub::~SignalHub() { Stop(); }

SignalHub::Subscription& SignalHub::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    hub_ = other.hub_;
    id_ = other.id_;
    other.hub_ = nullptr;
    other.id_ = 0;
  }
  return *this;
}

void SignalHub::Subscription::Reset() {
  if (hub_ != nullptr) hub_->Unsubscribe(id_);
  hub_ = nullptr;
  id_ = 0;
}

SignalHub::Subscription SignalHub::Subscribe(Callback cb) {
  std::lock_guard lock(mu_);
  Subscription s;
  s.hub_ = this;
  // Ids start at 1 and rise, so the map delivers in subscription order.
  s.id_ = next_id_++;
  subscribers_.emplace(s.id_, std::move(cb));
  return s;
}

void SignalHub::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void SignalHub::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this] { Loop(); });
}

void SignalHub::Stop() {
  {
    // The lock is released before the join, since Loop needs it to finish a delivery. A second
    // call after the join finds the thread not joinable and returns.
    std::lock_guard lock(mu_);
    if (!started_ || !thread_.joinable()) return;
  }
  source_->Interrupt();
  thread_.join();
}

void SignalHub::Loop() {
  for (;;) {
    const int sig = source_->Wait();
    if (sig == 0) return;
    std::lock_guard lock(mu_);
    for (auto& [id, cb] : subscribers_) cb(sig);
  }
}

}  // namespace grellix::di
