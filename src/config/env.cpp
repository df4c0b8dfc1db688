#include "config/env.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace grellix::config {

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The one place that reads the process environment.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> values) {
  auto shared =
      std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(values));
  return [shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace grellix::config
