// The container module "dispatcher": the command queue, the channel bindings of every
// configured MCP channel and of the reserved `harpoon` channel, the processor and the queue
// listener, whose start and stop hooks it registers.
//
//   di::App::New(..., dispatcher::Module(), controlplane::Module(), ...);
//
// Inputs: config::ControlPlaneConfig (optional), config::MCPConfig, structlog::Logger,
// telemetry::MeterProvider, mcpclient::ChannelTransportFactory, controlplane::Responder, the
// net::Client "mcp_client"; optionally the mcp::Transport "harpoon_in_memory_transport" and
// harpoon::Registry and hostbus::HostRegistrationBus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "controlplane/polled_command_queue.h"
#include "di/container.h"
#include "dispatcher/internal/processor.h"
#include "dispatcher/internal/queue_listener.h"
#include "mcp/transport.h"
#include "structlog/logger.h"

namespace grellix::dispatcher {

inline constexpr const char* kChannelBindingsGroup = "dispatcher_channel_bindings";
inline constexpr const char* kHarpoonTransportName = "harpoon_in_memory_transport";

// One member of the group dispatcher_channel_bindings.
struct dispatcherChannelBinding {
  types::Channel Channel;
  int Priority = 0;
  std::shared_ptr<mcp::Transport> Transport;  // may be absent
  internal::RoutablePredicate Routable;       // empty: always routable
  bool SupportsMCP = false;
  bool SupportsOAuth = false;
  // One call at a time: the channel's connection is shared and does not route answers to
  // their callers (stdio children, in-process servers).
  bool Serialized = false;
};

// Capacity max-inflight when the settings are present and it is positive, else 1.
std::shared_ptr<controlplane::PolledCommandQueue> newPolledCommandQueue(
    const config::ControlPlaneConfig* control_plane);

using TransportBuilder =
    std::function<base::Result<std::shared_ptr<mcp::Transport>>(const config::MCPChannelBinding&)>;
// One binding per configured channel (an implicit `main` from the top-level settings when
// none is configured), each with the transport build gives it.
base::Result<std::vector<std::shared_ptr<dispatcherChannelBinding>>> newConfiguredChannelBindings(
    const config::MCPConfig* mcp, const TransportBuilder& build);

struct harpoonChannelBindingParams {
  std::shared_ptr<mcp::Transport> HarpoonTransport;  // optional
  // The number of Harpoon targets; empty while there is no registry.
  std::function<size_t()> HarpoonTargetCount;
};
// `harpoon` over Harpoon's in-process transport (a connection for each call, none shared),
// routable while Harpoon has targets.
std::shared_ptr<dispatcherChannelBinding> newHarpoonChannelBinding(
    const harpoonChannelBindingParams& params);

// The processor's table: canonical channel -> forwarding transport and features. The logger
// (may be empty) names answers a shared connection drops.
base::Result<internal::ChannelBindings> newProcessorChannelBindings(
    const std::vector<std::shared_ptr<dispatcherChannelBinding>>& bindings,
    const structlog::Logger& logger = {});

// Registers the listener's hooks: start runs it on a context of its own, stop cancels that
// context and waits for the listener (the pool's release included).
base::Status startQueueListener(const std::shared_ptr<di::Lifecycle>& lifecycle,
                                const std::shared_ptr<internal::QueueListener>& listener);

di::Option Module();

}  // namespace grellix::dispatcher
