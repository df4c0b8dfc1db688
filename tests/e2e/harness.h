// Helpers for the end-to-end tests: the built grellix binary as a child process, tunnel
// commands in the poll envelope's form, and waiting for the posts a command gets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcpclient/test_peers.h"
#include "support/child_process.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {

using testsupport::Slurp;

// A log path under the temp directory, unique to this process and tag.
std::string TempLog(const std::string& tag);

// The health URL the agent wrote to `path` (--health.url-file), without its trailing newline
// and slash; "" when none was written within ~10 s.
std::string HealthURL(const std::string& path);

// The built binary, run with stdout and stderr to one log file.
class Agent : public testsupport::ChildProcess {
 public:
  // Starts `grellix <args...>` (args include the command, e.g. "run"). The environment has
  // PATH, HOME=/nonexistent, E2E_KEY=<the fake's API key> and `env` on top.
  bool Start(const std::vector<std::string>& args, const std::string& log,
             const std::map<std::string, std::string>& env = {});
};

// The usual flags of `run` against the fake: tunnel ID, key by reference, base URL, health on
// an ephemeral loopback port, JSON logs.
std::vector<std::string> RunArgs(const testsupport::FakeTunnelService& fake);

// The flags that make the everything server the main target: started over HTTP in `http`, or
// as a stdio child. Empty when the npm peer is not installed.
std::vector<std::string> EverythingTargetArgs(bool stdio,
                                              mcpclient::testing::EverythingHttpServer& http);

// One command of the poll envelope with request ID `id`, shard token "shard-<id>" and
// X-Request-Id "cp-<id>".
nlohmann::json Command(const std::string& id, const std::string& channel,
                       const nlohmann::json& message,
                       const nlohmann::json& headers = nlohmann::json::object());

// Waits (up to a minute) for the posts of command `id`: its final answer, or `want` posts. Each
// post is checked for its shard token and client request ID.
std::vector<nlohmann::json> PostsFor(testsupport::FakeTunnelService& fake, const std::string& id,
                                     size_t want);

}  // namespace grellix::e2e
