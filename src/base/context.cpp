#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace grellix::base {
namespace internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  bool done = false;
  bool deadline_hit = false;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t executing_id = 0;
  std::thread::id executing_thread;
  // Link to the parent, dropped when this state ends or dies.
  Registration parent_link;

  // A state dropped before its deadline leaves the timer's list: the list's weak reference
  // would otherwise hold the state's memory until the deadline.
  ~CancelState();
  void Cancel(bool by_deadline);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
};

namespace {

// One thread ends every context whose deadline passes. It lives as long as the process: a
// thread still making a context while exit handlers run must never meet a destroyed timer.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Schedule(Clock::time_point at, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock(mu_);
    auto it = entries_.emplace(at, Entry{state, state.get()});
    // The timer thread only needs waking when its next end time moves earlier; most
    // deadlines are cancelled long before they pass.
    if (it == entries_.begin()) cv_.notify_one();
  }

  // By address, never locking an entry: a strong reference taken here could be the last one
  // and destroy a state (which unschedules itself) under mu_. While its entry is listed a
  // state's memory stays allocated, so no other state can have its address.
  void Unschedule(Clock::time_point at, const CancelState* state) {
    std::lock_guard lock(mu_);
    auto [lo, hi] = entries_.equal_range(at);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.raw == state) {
        entries_.erase(it);
        return;
      }
    }
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while we wait.
      const Clock::time_point when = first->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = first->second.state.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) state->Cancel(true);
      state.reset();  // its last reference may go here, never under mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  struct Entry {
    std::weak_ptr<CancelState> state;
    const CancelState* raw;
  };
  std::multimap<Clock::time_point, Entry> entries_;
  std::thread thread_;
};

std::shared_ptr<CancelState> BackgroundState() {
  static const auto state = [] {
    auto s = std::make_shared<CancelState>();
    s->cancellable = false;
    return s;
  }();
  return state;
}

}  // namespace

CancelState::~CancelState() {
  // Ended states are off the list already: by their deadline, or by Cancel.
  if (deadline && !done) DeadlineTimer::Get().Unschedule(*deadline, this);
}

void CancelState::Cancel(bool by_deadline) {
  std::unique_lock lock(mu);
  if (done || !cancellable) return;
  done = true;
  deadline_hit = by_deadline;
  cv.notify_all();
  Registration link = std::move(parent_link);
  auto dl = deadline;
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    executing_id = it->first;
    executing_thread = std::this_thread::get_id();
    callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    executing_id = 0;
    cv.notify_all();
  }
  lock.unlock();
  link.Reset();  // drop our entry from the parent (a no-op when the parent is the canceller)
  if (dl && !by_deadline) DeadlineTimer::Get().Unschedule(*dl, this);
}

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
    other.id_ = 0;
  }
  return *this;
}

bool Registration::Reset() {
  auto state = state_.lock();
  state_.reset();
  uint64_t id = id_;
  id_ = 0;
  if (!state || id == 0) return false;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id) > 0) return true;
  if (state->executing_id == id && state->executing_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return state->executing_id != id; });
  }
  return false;
}

Error CanceledError() { return Error::New("context canceled", ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error::New("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Context Context::Background() {
  static const auto node = [] {
    auto n = std::make_shared<ContextNode>();
    n->state = internal::BackgroundState();
    return std::shared_ptr<const ContextNode>(n);
  }();
  return Context(node);
}

const std::shared_ptr<CancelState>& Context::State() const {
  if (!node_) return Background().node_->state;
  return node_->state;
}

std::pair<Context, CancelFn> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFn> Context::WithDeadline(const Context& parent,
                                                   Clock::time_point deadline) {
  Context base = parent ? parent : Background();
  auto state = std::make_shared<CancelState>();
  auto parent_deadline = base.Deadline();
  if (deadline != Clock::time_point::max()) state->deadline = deadline;
  if (parent_deadline && (!state->deadline || *parent_deadline < *state->deadline)) {
    state->deadline = parent_deadline;
  }
  auto node = std::make_shared<ContextNode>();
  node->parent = base.node_;
  node->state = state;
  Context child{std::shared_ptr<const ContextNode>(node)};

  std::weak_ptr<CancelState> weak = state;
  const auto& pstate = base.State();
  if (pstate->cancellable) {
    bool parent_done = false;
    bool parent_deadline_hit = false;
    {
      std::lock_guard lock(pstate->mu);
      if (pstate->done) {
        parent_done = true;
        parent_deadline_hit = pstate->deadline_hit;
      } else {
        uint64_t id = pstate->next_id++;
        pstate->callbacks.emplace(id, [weak, pstate_weak = std::weak_ptr<CancelState>(pstate)] {
          auto s = weak.lock();
          auto p = pstate_weak.lock();
          if (s) s->Cancel(p && p->deadline_hit);
        });
        state->parent_link = Registration(pstate, id);
      }
    }
    if (parent_done) state->Cancel(parent_deadline_hit);
  }
  bool cancelled_already = false;
  {
    // A parent's cancellation can reach the child from another thread once it is linked.
    std::lock_guard lock(state->mu);
    cancelled_already = state->done;
  }
  if (state->deadline && !cancelled_already) {
    if (Clock::now() >= *state->deadline) {
      state->Cancel(true);
    } else {
      internal::DeadlineTimer::Get().Schedule(*state->deadline, state);
    }
  }
  return {child, [weak] {
            if (auto s = weak.lock()) s->Cancel(false);
          }};
}

std::pair<Context, CancelFn> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithRawValue(const Context& parent, std::type_index key,
                              std::shared_ptr<const void> value) {
  Context base = parent ? parent : Background();
  auto node = std::make_shared<ContextNode>();
  node->parent = base.node_;
  node->state = base.node_->state;
  node->key = key;
  node->value = std::move(value);
  return Context(std::shared_ptr<const ContextNode>(node));
}

const void* Context::RawValue(std::type_index key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::Done() const {
  const auto& s = State();
  if (!s->cancellable) return false;
  std::lock_guard lock(s->mu);
  return s->done;
}

Error Context::Err() const {
  const auto& s = State();
  std::lock_guard lock(s->mu);
  return s->deadline_hit ? DeadlineExceededError() : CanceledError();
}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto& s = State();
  std::lock_guard lock(s->mu);
  return s->deadline;
}

bool Context::Wait(Clock::duration d) const {
  const auto& s = State();
  std::unique_lock lock(s->mu);
  if (!s->cancellable) {
    // Background never ends: a plain sleep.
    lock.unlock();
    std::this_thread::sleep_for(d);
    return false;
  }
  return s->cv.wait_for(lock, d, [&] { return s->done; });
}

void Context::WaitDone() const {
  const auto& s = State();
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done; });
}

Registration Context::OnDone(std::function<void()> fn) const {
  const auto& s = State();
  if (!s->cancellable) return {};
  std::unique_lock lock(s->mu);
  if (s->done) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  return Registration(s, id);
}

Context MergeContexts(const Context& a, const Context& b) {
  Context base = a ? a : Context::Background();
  if (!b) return base;
  auto [child, cancel] = Context::WithCancel(base);
  // b's callback holds only a weak reference; the child's own end drops it from b.
  auto reg = std::make_shared<Registration>(b.OnDone(cancel));
  child.OnDone([reg] { reg->Reset(); }).Release();
  return child;
}

}  // namespace grellix::base
