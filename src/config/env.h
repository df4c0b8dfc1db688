// The environment as the configuration sees it: a lookup from a variable name to its value,
// none when the variable is not set. Every configuration operation takes one, so callers
// (and tests) can load against an environment of their own.
//
//   auto cfg = config::LoadFromFlagSet(flags, config::MapEnv({{"LOG_LEVEL", "debug"}}));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace grellix::config {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvLookup ProcessEnv();

// A fixed environment, for tests and for callers that build one.
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> values);

}  // namespace grellix::config
