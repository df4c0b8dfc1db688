// Context: cancellation, deadlines and request-scoped values.
//
// A Context is a cheap handle to an immutable node. A default-constructed Context is nil
// (explicit operator bool); most layers treat nil as Background.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(2));
//   auto reg = ctx.OnDone([&] { transfer.Abort(); });
//   if (ctx.Wait(std::chrono::milliseconds(100))) return Fail(ctx.Err());
//
// Values are typed by a key struct:  struct RequestIDKey { using type = std::string; };
//   auto c = Context::WithValue<RequestIDKey>(ctx, "req-1");
//   const std::string* id = c.Value<RequestIDKey>();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace grellix::base {

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

using CancelFn = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Removes an OnDone callback when destroyed (waiting for it if it is running on another
// thread), unless Release()d, in which case the callback stays until the context ends.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }

  // Removes the callback now; true when it had not run (and now never will).
  bool Reset();
  void Release() {
    state_.reset();
    id_ = 0;
  }

 private:
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;

  static Context Background();
  static std::pair<Context, CancelFn> WithCancel(const Context& parent);
  static std::pair<Context, CancelFn> WithDeadline(const Context& parent,
                                                   Clock::time_point deadline);
  static std::pair<Context, CancelFn> WithTimeout(const Context& parent, Clock::duration d);

  template <class Key>
  static Context WithValue(const Context& parent, typename Key::type value) {
    auto holder = std::make_shared<const typename Key::type>(std::move(value));
    return WithRawValue(parent, std::type_index(typeid(Key)), std::move(holder));
  }
  template <class Key>
  const typename Key::type* Value() const {
    return static_cast<const typename Key::type*>(RawValue(std::type_index(typeid(Key))));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool Done() const;
  // "context canceled" (kCanceled) or "context deadline exceeded" (kDeadlineExceeded); only
  // meaningful once Done().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Waits up to d; true when the context ended (possibly before the call).
  bool Wait(Clock::duration d) const;
  // Blocks until the context ends (for ever for Background and nil).
  void WaitDone() const;
  // Runs fn once when the context ends, on the cancelling thread; at once when already done.
  // A context that can never end keeps no callback.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;
  bool Same(const Context& other) const { return node_ == other.node_; }

 private:
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  static Context WithRawValue(const Context& parent, std::type_index key,
                              std::shared_ptr<const void> value);
  const void* RawValue(std::type_index key) const;
  const std::shared_ptr<internal::CancelState>& State() const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// A context that ends when either a or b ends; nil a reads as Background, nil b gives a.
Context MergeContexts(const Context& a, const Context& b);

// The error used for cancellation and deadline ends.
Error CanceledError();
Error DeadlineExceededError();

}  // namespace grellix::base
