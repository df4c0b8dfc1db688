/*
 * Wires the dispatcher into the dependency container. The command queue is sized from the control
 * plane config, and two providers add channel bindings to one group: the configured MCP channels
 * and Harpoon's. The group is checked and turned into a table keyed by canonical channel, which
 * the processor receives, and the queue listener joins processor and queue. Once the container
 * resolves the listener, a lifecycle hook starts it and stops it. Configuration errors come back
 * as failed results from the providers.
 */
#include "dispatcher/module.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/text.h"
#include "controlplane/controlplane.h"
#include "harpoon/registry.h"
#include "hostbus/hostbus.h"
#include "log/logger.h"
#include "mcpclient/factory.h"
#include "mcpclient/forwarding.h"
#include "net/client.h"
#include "telemetry/telemetry.h"

namespace grellix::dispatcher {
namespace {

using base::Fail;

// The table is rejected unless both channels are present and support MCP.
constexpr std::array<std::string_view, 2> kRequiredChannels = {"main", "harpoon"};

// Takes its own copy to sort, so messages read the same whatever order the names came in: main and
// harpoon give "[harpoon main]".
std::string namesList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::string requiredList() {
  return namesList(std::vector<std::string>(kRequiredChannels.begin(), kRequiredChannels.end()));
}

}  // namespace

// The capacity is the configured number of requests in flight. A missing config, zero or a
// negative number gives 1, so the queue has room for at least one command.
std::shared_ptr<controlplane::PolledCommandQueue> newPolledCommandQueue(
    const config::ControlPlaneConfig* control_plane) {
  size_t capacity = 1;
  if (control_plane != nullptr && control_plane->max_in_flight_requests > 0) {
    // The check above has ruled out negative values, which this cast would turn into huge ones.
    capacity = static_cast<size_t>(control_plane->max_in_flight_requests);
  }
  return std::make_shared<controlplane::PolledCommandQueue>(capacity);
}

// Builds one binding per configured channel, or a single main one when none is configured. It does
// not look for duplicates; newProcessorChannelBindings does that once all members of the group are
// together.
base::Result<std::vector<std::shared_ptr<dispatcherChannelBinding>>> newConfiguredChannelBindings(
    const config::MCPConfig* mcp, const TransportBuilder& build) {
  if (mcp == nullptr) return Fail("dispatcher: MCP config is required");
  // Calling an empty std::function throws, so the lack of a factory is reported as an error here.
  if (!build) return Fail("dispatcher: channel transport factory is required");
  // A copy, so that the fallback below can be added without touching the shared config.
  std::vector<config::MCPChannelBinding> bindings = mcp->channel_bindings;
  // A config without a channel list describes one server in its top-level fields; they become the
  // binding of the main channel.
  if (bindings.empty()) {
    config::MCPChannelBinding main;
    main.channel = types::Channel(types::kMainChannel);
    main.transport_kind = mcp->transport_kind;
    main.server_url = mcp->server_url;
    main.command = mcp->command;
    main.command_args = mcp->command_args;
    bindings.push_back(std::move(main));
  }
  std::vector<std::shared_ptr<dispatcherChannelBinding>> out;
  for (const auto& binding : bindings) {
    auto transport = build(binding);
    // The first transport that cannot be built fails the whole set; no partial list is returned.
    if (!transport) return Fail(transport.error());
    auto b = std::make_shared<dispatcherChannelBinding>();
    b->Channel = binding.channel.Canonical();
    b->Priority = 0;
    b->Transport = *transport;
    b->SupportsMCP = true;
    // Only main may serve OAuth discovery; newProcessorChannelBindings rejects any other channel
    // that claims it.
    b->SupportsOAuth = b->Channel.String() == types::kMainChannel;
    b->Serialized = mcpclient::NeedsSerializedForwarding(binding);
    out.push_back(std::move(b));
  }
  return out;
}

// The transport may be null here. As the binding claims MCP support, newProcessorChannelBindings
// then refuses it with an error that names the channel.
std::shared_ptr<dispatcherChannelBinding> newHarpoonChannelBinding(
    const harpoonChannelBindingParams& params) {
  auto b = std::make_shared<dispatcherChannelBinding>();
  b->Channel = types::Channel(types::kHarpoonChannel);
  // Each call connects on its own and is answered on its own, as Harpoon's HTTP endpoint
  // answers it: no call on the channel waits for another (issue 78).
  b->Transport = params.HarpoonTransport;
  // The count is asked for on each check rather than once, so targets registered after start-up
  // make the channel routable. Without a count function it is not routable.
  b->Routable = [count = params.HarpoonTargetCount] { return count && count() > 0; };
  b->SupportsMCP = true;
  b->SupportsOAuth = false;
  b->Serialized = false;
  return b;
}

// Checks each member alone first and the set as a whole afterwards. Any failure returns an error
// instead of a partly filled table.
base::Result<internal::ChannelBindings> newProcessorChannelBindings(
    const std::vector<std::shared_ptr<dispatcherChannelBinding>>& bindings,
    const structlog::Logger& logger) {
  internal::ChannelBindings out;
  // Keeps the name as each binding spelled it, so a duplicate error can show both spellings even
  // though they normalise to the same channel.
  std::map<types::Channel, std::string> seen_as;
  for (const auto& member : bindings) {
    if (!member) continue;
    types::Channel canonical = member->Channel.Canonical();
    // A name can be non-empty and still normalise to nothing; the message therefore quotes the
    // original.
    if (canonical.empty()) {
      return Fail(fmt::format("dispatcher: channel name {} is invalid after normalization",
                              base::Quote(member->Channel.String())));
    }
    if (auto it = seen_as.find(canonical); it != seen_as.end()) {
      return Fail(fmt::format("dispatcher: duplicate channel {} from bindings {} and {}",
                              base::Quote(canonical.String()), base::Quote(it->second),
                              base::Quote(member->Channel.String())));
    }
    if (member->SupportsMCP && !member->Transport) {
      return Fail(fmt::format("dispatcher: nil transport for channel {} with supportsMCP=true",
                              base::Quote(canonical.String())));
    }
    if (canonical.String() != types::kMainChannel && member->SupportsOAuth) {
      return Fail(fmt::format("dispatcher: non-main channel {} must not set supportsOAuth=true",
                              base::Quote(canonical.String())));
    }
    // Stays null for a binding without a transport, which gets this far only if it does not claim
    // MCP support.
    std::shared_ptr<mcpclient::ForwardingTransport> forwarding;
    if (member->Transport) {
      // stdio and other shared connections, so that concurrent calls never read each other's
      // answers.
      const bool serialized = member->Serialized;
      forwarding = mcpclient::NewForwardingTransport(member->Transport, serialized);
      // The serializing layer goes around the forwarding transport and is given the channel name
      // and the logger. Bindings that are not serialized skip it, so their calls do not wait for
      // one another here.
      if (serialized) {
        forwarding =
            mcpclient::NewSerializedForwardingTransport(forwarding, {canonical.String(), logger});
      }
    }
    // Stored under the canonical name, which is how the checks for required channels below look it
    // up.
    out[canonical] = internal::ChannelBinding{forwarding, member->Priority, member->Routable,
                                              member->SupportsMCP, member->SupportsOAuth};
    seen_as[canonical] = member->Channel.String();
  }
  // Collects all missing names before failing, so one error lists them together: an empty group
  // reports "[harpoon main]".
  std::vector<std::string> missing;
  for (auto required : kRequiredChannels) {
    if (out.count(types::Channel(required)) == 0) missing.emplace_back(required);
  }
  if (!missing.empty()) {
    return Fail(fmt::format("dispatcher: missing required channels {} (required channels: {})",
                            namesList(missing), requiredList()));
  }
  // Runs after the check for missing channels, so the lookup with at cannot throw.
  for (auto required : kRequiredChannels) {
    if (!out.at(types::Channel(required)).SupportsMCP) {
      return Fail(fmt::format(
          "dispatcher: required channel {} must set supportsMCP=true (required channels: {})",
          base::Quote(required), requiredList()));
    }
  }
  return out;
}

// Only registers the hooks; the listener begins when the lifecycle runs its start hook. Both hooks
// hold the listener, so it stays alive until the lifecycle lets go of them.
base::Status startQueueListener(const std::shared_ptr<di::Lifecycle>& lifecycle,
                                const std::shared_ptr<internal::QueueListener>& listener) {
  if (!listener) return Fail("dispatcher: queue listener is nil");
  if (!lifecycle) return Fail("dispatcher: lifecycle is nil");
  // Not the start hook's context: the listener outlives start-up.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  lifecycle->Append(di::Hook{
      .name = "dispatcher queue listener",
      .on_start =
          [listener, ctx = ctx](const base::Context&) {
            listener->Start(ctx);
            return base::Ok();
          },
      .on_stop =
          [listener, cancel = cancel](const base::Context&) {
            // Cancel has to come first: it tells the listener to stop, and Wait then blocks until
            // it has. The other way round, Wait would have nothing to end it.
            cancel();
            listener->Wait();
            return base::Ok();
          },
  });
  return base::Ok();
}

// Most dependencies are asked for as optional. An absent one arrives as null and is left to the
// function that uses it, which can fall back or fail with a message of its own; an error from the
// resolver itself is passed on at once.
di::Option Module() {
  using R = di::Resolver;
  return di::Module(
      "dispatcher",
      {
          di::Provide([](R& r) -> base::Result<std::shared_ptr<controlplane::PolledCommandQueue>> {
            auto cp = r.Optional<config::ControlPlaneConfig>();
            if (!cp) return Fail(cp.error());
            auto meters = r.Optional<telemetry::MeterProvider>();
            if (!meters) return Fail(meters.error());
            // A null config is fine here; the queue then gets a capacity of 1.
            return newPolledCommandQueue(cp->get());
          }),
          di::ProvideGroup(
              kChannelBindingsGroup,
              [](R& r) -> base::Result<std::vector<std::shared_ptr<dispatcherChannelBinding>>> {
                auto mcp = r.Optional<config::MCPConfig>();
                if (!mcp) return Fail(mcp.error());
                auto factory = r.Optional<mcpclient::ChannelTransportFactory>();
                if (!factory) return Fail(factory.error());
                // Left empty when there is no factory, which newConfiguredChannelBindings reports
                // as an error.
                TransportBuilder build;
                if (*factory) {
                  build = [f = *factory](const config::MCPChannelBinding& b) {
                    return f->Build(b);
                  };
                }
                return newConfiguredChannelBindings(mcp->get(), build);
              }),
          di::ProvideGroup(kChannelBindingsGroup,
                           [](R& r) -> base::Result<std::shared_ptr<dispatcherChannelBinding>> {
                             harpoonChannelBindingParams p;
                             auto transport = r.Optional<mcp::Transport>(kHarpoonTransportName);
                             if (!transport) return Fail(transport.error());
                             p.HarpoonTransport = *transport;
                             auto registry = r.Optional<harpoon::Registry>();
                             if (!registry) return Fail(registry.error());
                             if (*registry) {
                               // The lambda shares ownership of the registry, so the binding can
                               // ask for the count as long as it exists. Without a registry the
                               // function stays empty and the channel is not routable.
                               p.HarpoonTargetCount = [reg = *registry] { return reg->Count(); };
                             }
                             return newHarpoonChannelBinding(p);
                           }),
          di::Provide([](R& r) -> base::Result<std::shared_ptr<internal::ChannelBindings>> {
            // Gathers what both group providers above contributed, so the configured channels and
            // Harpoon's are checked against each other.
            auto members = r.Group<dispatcherChannelBinding>(kChannelBindingsGroup);
            if (!members) return Fail(members.error());
            auto logger = r.Optional<structlog::Logger>();
            if (!logger) return Fail(logger.error());
            auto table = newProcessorChannelBindings(
                *members,
                *logger ? log::WithComponent(**logger, "dispatcher") : structlog::Logger());
            if (!table) return Fail(table.error());
            return std::make_shared<internal::ChannelBindings>(std::move(*table));
          }),
          di::Provide([](R& r) -> base::Result<std::shared_ptr<internal::Processor>> {
            internal::processorParams p;
            auto logger = r.Optional<structlog::Logger>();
            if (!logger) return Fail(logger.error());
            p.Logger = *logger;
            auto bindings = r.Optional<internal::ChannelBindings>();
            if (!bindings) return Fail(bindings.error());
            // The processor parameters get their own copy of the table; without one they keep the
            // default.
            if (*bindings) p.Bindings = **bindings;
            auto responder = r.Optional<controlplane::Responder>();
            if (!responder) return Fail(responder.error());
            p.TunnelResponder = *responder;
            auto mcp = r.Optional<config::MCPConfig>();
            if (!mcp) return Fail(mcp.error());
            p.MCPConfig = *mcp;
            auto http = r.Optional<net::Client>("mcp_client");
            if (!http) return Fail(http.error());
            p.OAuthHTTPClient = *http;
            auto bus = r.Optional<hostbus::HostRegistrationBus>();
            if (!bus) return Fail(bus.error());
            p.HostBus = *bus;
            auto cp = r.Optional<config::ControlPlaneConfig>();
            if (!cp) return Fail(cp.error());
            p.ControlPlaneCfg = *cp;
            auto meters = r.Optional<telemetry::MeterProvider>();
            if (!meters) return Fail(meters.error());
            p.MeterProvider = *meters;
            return internal::NewProcessor(std::move(p));
          }),
          di::Provide([](R& r) -> base::Result<std::shared_ptr<internal::QueueListener>> {
            auto logger = r.Optional<structlog::Logger>();
            if (!logger) return Fail(logger.error());
            // The processor and the queue are fetched with Get, so failing to obtain them ends
            // here. A null logger, MCP config or meter provider is turned down by NewQueueListener
            // instead.
            auto processor = r.Get<internal::Processor>();
            if (!processor) return Fail(processor.error());
            auto queue = r.Get<controlplane::PolledCommandQueue>();
            if (!queue) return Fail(queue.error());
            auto mcp = r.Optional<config::MCPConfig>();
            if (!mcp) return Fail(mcp.error());
            auto meters = r.Optional<telemetry::MeterProvider>();
            if (!meters) return Fail(meters.error());
            return internal::NewQueueListener(*logger, *processor, *queue, *mcp, *meters);
          }),
          di::Invoke(
              [](R& r) -> base::Status {
                // Asking for the listener makes the container build it and, through its provider,
                // the processor and the queue.
                auto listener = r.Get<internal::QueueListener>();
                if (!listener) return Fail(listener.error());
                return startQueueListener(r.Lifecycle(), *listener);
              },
              "startQueueListener"),
      });
}

}  // namespace grellix::dispatcher
