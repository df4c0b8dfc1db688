// The container module "harpoon": the registry, call history and Server, the in-process MCP
// session behind the named mcp::Transport "harpoon_in_memory_transport" (the dispatcher's
// `harpoon` channel, routable while Routable() holds), and, when configured, `/harpoon/mcp` on
// the admin mux for loopback clients.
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

di::Option Module();

}  // namespace grellix::harpoon
