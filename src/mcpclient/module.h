// The container module "mcpclient": the channel transport factory with its three transport
// providers (group "mcp_transport_providers": http-streamable, in-memory, stdio), the stdio
// child registry (also as ChannelStdioRuntimeInfoProvider), and the main MCP client with the
// main channel's transport and, under the name "mcp_client", its HTTP client.
//
// Inputs: config::MCPConfig, config::LoggingConfig, structlog::Logger, telemetry::MeterProvider,
// optionally tlsconfig::Bundle and the named mcp::Transport "mcp_injected_transport"; the
// container's Lifecycle, Shutdowner and SignalHub.
//
// The start-up probe's state and action are not part of this file; they join the module
// where the probe is built.
#pragma once

#include <memory>
#include <tuple>

#include "base/error.h"
#include "di/container.h"
#include "mcp/client.h"
#include "mcp/transport.h"
#include "mcpclient/factory.h"

namespace grellix::net {
class Client;
}

namespace grellix::mcpclient {

inline constexpr const char* kTransportProvidersGroup = "mcp_transport_providers";
inline constexpr const char* kMcpClientName = "mcp_client";
inline constexpr const char* kInjectedTransportName = "mcp_injected_transport";

using McpClientRecord = std::tuple<std::shared_ptr<mcp::Client>, std::shared_ptr<mcp::Transport>,
                                   std::shared_ptr<net::Client>>;

// The MCP client ("grellix", Version()), the main channel's transport and its HTTP client.
base::Result<McpClientRecord> newMcpClient(const config::MCPConfig* cfg,
                                           const config::LoggingConfig* logging,
                                           const structlog::Logger* logger,
                                           const telemetry::MeterProvider* meter_provider,
                                           ChannelTransportFactory* factory);

// The binding of channel main, or one made from the top-level MCP settings.
config::MCPChannelBinding MainBinding(const config::MCPConfig& cfg);

di::Option Module();

}  // namespace grellix::mcpclient
