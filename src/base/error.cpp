/*
 * Builds errors as values: wrapping puts new text over a shared copy of the cause, the With
 * methods alter a copy, and Is walks the chain from the outermost error inwards.
 */
#include "base/error.h"

namespace grellix::base {

Error Error::New(std::string text, ErrorKind kind) {
  Error e(std::move(text));
  e.kind_ = kind;
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.text_;
  return WrapText(cause, std::move(text));
}

Error Error::WrapText(const Error& cause, std::string text) {
  Error e(std::move(text));
  // Kind, exit code and payload stay unset on the outer error.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithExitCode(int code) const {
  Error e = *this;
  e.exit_code_ = code;
  return e;
}

Error Error::WithKind(ErrorKind kind) const {
  Error e = *this;
  e.kind_ = kind;
  return e;
}

bool Is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

}  // namespace grellix::base
