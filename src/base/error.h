// Errors as values.
//
// An Error carries its text, an optional wrapped cause (the text reads "outer: cause" and the
// cause stays reachable for Is/As), an optional exit code, a kind, and an optional typed payload.
//
//   Result<int> Parse(std::string_view s) {
//     if (s.empty()) return Fail(Error::New("config: empty value"));
//     return 42;
//   }
//   auto r = Parse(""); if (!r) return Fail(Error::Wrap(r.error(), "load"));
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace grellix::base {

enum class ErrorKind {
  kNone,
  kCanceled,
  kDeadlineExceeded,
  kNotFound,
  kExists,
  kPermission,
  kClosed,
  kEndOfStream,
  kTimeout,
  kInvalidArgument,
  kUnsupported,
};

class [[nodiscard]] Error {
 public:
  static Error New(std::string text, ErrorKind kind = ErrorKind::kNone);
  template <class... Args>
  static Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // "prefix: cause".
  static Error Wrap(const Error& cause, std::string_view prefix);
  // The cause stays reachable but the text is given whole ("configure: %w; hint").
  static Error WrapText(const Error& cause, std::string text);

  const std::string& what() const { return text_; }
  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  // The exit code belongs to this value only; wrapping does not inherit it.
  std::optional<int> ExitCode() const { return exit_code_; }

  Error WithExitCode(int code) const;
  Error WithKind(ErrorKind kind) const;
  template <class T>
  Error WithPayload(T value) const {
    Error e = *this;
    e.payload_ = std::make_shared<const std::any>(std::move(value));
    return e;
  }
  // The payload of this value only (see As for the chain).
  template <class T>
  const T* Payload() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}

  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
  std::optional<int> exit_code_;
  std::shared_ptr<const std::any> payload_;
};

// True when the error or any of its causes has the kind.
bool Is(const Error& err, ErrorKind kind);

// The first payload of type T along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = e->Payload<T>()) return p;
  }
  return nullptr;
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error::New(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace grellix::base
