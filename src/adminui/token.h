// The run's admin UI token: 64 hexadecimal digits from 32 random bytes, made once per run.
// The web UI URL carries it; requests that change state must send it back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::adminui {

class UIToken {
 public:
  explicit UIToken(std::string value) : value_(std::move(value)) {}
  // A fresh token from the system's random source.
  static base::Result<std::shared_ptr<UIToken>> Generate();

  const std::string& Value() const { return value_; }
  // Compares in constant time; an empty token matches nothing.
  bool Matches(std::string_view candidate) const;

 private:
  std::string value_;
};

}  // namespace grellix::adminui
