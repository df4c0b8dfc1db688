// The application's "proxyhealth" module: the Checker (offered as Snapshotter too) and its
// start and stop hooks.
//
// Inputs: structlog::Logger, config::ProxyHealthConfig, config::ControlPlaneConfig,
// config::MCPConfig, config::HarpoonConfig; optionally harpoon::Registry,
// telemetry::MeterProvider and tlsconfig::Bundle.
#pragma once

#include "di/container.h"

namespace grellix::proxyhealth {

di::Option Module();

}  // namespace grellix::proxyhealth
