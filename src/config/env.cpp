#include "config/env.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/subprocess.h"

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

std::vector<std::string> WithheldChildVariables(std::string_view api_key,
                                                std::string_view api_key_env,
                                                const std::vector<std::string>& environ_entries) {
  std::vector<std::string> names = base::TunnelKeyVariables();
  auto add = [&](std::string_view name) {
    if (name.empty()) return;
    for (const auto& n : names) {
      if (n == name) return;
    }
    names.emplace_back(name);
  };
  add(api_key_env);
  if (api_key.empty()) return names;
  for (const std::string& entry : environ_entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(entry).substr(eq + 1) == api_key)
      add(std::string_view(entry).substr(0, eq));
  }
  return names;
}

std::vector<std::string> WithheldChildVariables(std::string_view api_key,
                                                std::string_view api_key_env) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return WithheldChildVariables(api_key, api_key_env, entries);
}

}  // namespace grellix::config
