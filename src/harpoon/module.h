// The container module "harpoon": the registry, call history and Server, the in-process MCP
// transport named "harpoon_in_memory_transport" (the dispatcher's `harpoon` channel, routable
// while Routable() holds), and, when configured, `/harpoon/mcp` on the admin mux for loopback
// clients.
//
//   di::App::New(..., harpoon::Module(), ...);
//
// Inputs: config::HarpoonConfig, structlog::Logger, optionally telemetry::MeterProvider,
// config::HealthConfig, health::Service, the net::ServeMux "admin_mux", tlsconfig::Bundle and
// the group "harpoon_target_registrars" of TargetRegistrar.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "di/container.h"
#include "harpoon/registry.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace grellix::health {
class Service;
}

namespace grellix::harpoon {

inline constexpr const char* kInMemoryTransportName = "harpoon_in_memory_transport";
inline constexpr const char* kGuardedMuxName = "harpoon_guarded_mux";
inline constexpr const char* kTargetRegistrarsGroup = "harpoon_target_registrars";
inline constexpr const char* kHTTPPath = "/harpoon/mcp";
inline constexpr const char* kLoopbackMessage = "harpoon transport is restricted to loopback";

// May register further targets at assembly.
struct TargetRegistrar {
  std::function<base::Status(Registry&)> fn;
};

// Whether the `harpoon` channel can be routed: the registry has targets.
inline bool Routable(const Registry* registry) { return Count(registry) > 0; }

// "http://<addr>/harpoon/mcp" from the health service's address (waiting up to wait), else
// from the configured listen address when it has a fixed port, else "".
std::string buildHarpoonHTTPEndpoint(const config::HealthConfig* health,
                                     const health::Service* service, std::chrono::nanoseconds wait);

// The in-process transport of the `harpoon` channel. Every Connect gives a connection of its
// own: a call written to it is answered by server on the writer's thread, under the writer's
// context (its deadline and its end), and the answer is read back from it; anything else
// written is taken and has no answer. Calls are served side by side, as `/harpoon/mcp` serves
// them, so one caller's slow target holds no other caller (issue 78).
std::shared_ptr<mcp::Transport> NewInProcessTransport(std::shared_ptr<mcp::Server> server);

di::Option Module();

}  // namespace grellix::harpoon
