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
#include <vector>

namespace grellix::config {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvLookup ProcessEnv();

// A fixed environment, for tests and for callers that build one.
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> values);

// The variables a child the agent starts (a stdio MCP server, the app-server) never gets: the
// tunnel key's own (CONTROL_PLANE_API_KEY, VELMAR_API_KEY), the one an env: reference of the
// key names, and every variable of environ whose value is the resolved key, whatever its name.
std::vector<std::string> WithheldChildVariables(std::string_view api_key,
                                                std::string_view api_key_env,
                                                const std::vector<std::string>& environ_entries);
// The same over the process environment.
std::vector<std::string> WithheldChildVariables(std::string_view api_key,
                                                std::string_view api_key_env);

}  // namespace grellix::config
