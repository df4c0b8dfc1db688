// The container module "oauth": the start-up discovery state and the start hook that runs
// discovery of the main MCP server in the background.
//
// Inputs: the lifecycle, structlog::Logger, config::MCPConfig, the net::Client named
// "mcp_client", DiscoveryState and hostbus::HostRegistrationBus.
//
//   di::App::New({..., oauth::Module(), ...});
#pragma once

#include <memory>

#include "base/error.h"
#include "oauth/discovery.h"

namespace grellix::di {
class Option;
class Resolver;
}  // namespace grellix::di

namespace grellix::oauth {

inline constexpr const char* kMcpClientName = "mcp_client";

// timings shortens discovery's limits in tests.
di::Option Module(DiscoveryTimings timings = {});

// The module's start-up action: checks its inputs and registers the discovery start hook.
base::Status startOAuthDiscovery(di::Resolver& r, const DiscoveryTimings& timings = {});

}  // namespace grellix::oauth
