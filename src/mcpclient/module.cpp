/*
 * Wires the MCP client side into the container and builds the main channel's client, transport and
 * HTTP client. The provider functions resolve their inputs from the container and hand them to
 * plain constructors such as newMcpClient, which check what is required. The transport providers
 * are gathered as a group into one factory, and that factory then builds the main channel's
 * transport from the binding MainBinding picks. Module registers all of this together with the
 * start-up probe.
 */
#include "mcpclient/module.h"

#include "config/env.h"
#include "di/lifecycle.h"
#include "di/signals.h"
#include "mcpclient/probe.h"
#include "mcpclient/stdio.h"
#include "net/client.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"
#include "version/version.h"

namespace grellix::mcpclient {

// A binding made for the main channel is returned whole. The top-level settings are used only when
// there is none and are not merged in: a main binding without a server_url does not get
// cfg.server_url.
config::MCPChannelBinding MainBinding(const config::MCPConfig& cfg) {
  if (const auto* b = cfg.ChannelBindingFor(types::kMainChannel)) return *b;
  config::MCPChannelBinding b;
  b.channel = types::Channel(types::kMainChannel);
  b.transport_kind = cfg.transport_kind;
  b.server_url = cfg.server_url;
  b.command = cfg.command;
  b.command_args = cfg.command_args;
  return b;
}

// Takes raw pointers because the container may have no value for an input; each null becomes an
// error here before anything is built.
base::Result<McpClientRecord> newMcpClient(const config::MCPConfig* cfg,
                                           const config::LoggingConfig* logging,
                                           const structlog::Logger* logger,
                                           const telemetry::MeterProvider* meter_provider,
                                           ChannelTransportFactory* factory) {
  if (cfg == nullptr) return base::Fail("mcpclient: mcp config is required");
  if (logging == nullptr || logger == nullptr || meter_provider == nullptr || factory == nullptr) {
    return base::Fail(
        "mcpclient: logger, logging config, meter provider, and transport factory are required");
  }
  auto client = std::make_shared<mcp::Client>(mcp::Implementation{"grellix", version::Version()});
  config::MCPChannelBinding binding = MainBinding(*cfg);
  // An empty kind counts as streamable HTTP. The name serves only the check below; the factory
  // still gets the binding with its kind left as it was.
  const std::string kind = binding.transport_kind.empty()
                               ? std::string(config::kMCPTransportHTTPStreamable)
                               : binding.transport_kind;
  // Streamable HTTP needs a URL and stdio needs command_args. Other kinds pass this check, and it
  // is for the factory to accept or refuse them.
  if ((kind == config::kMCPTransportHTTPStreamable && !binding.server_url) ||
      (kind == config::kMCPTransportStdio && binding.command_args.empty())) {
    return base::Fail("mcpclient: main channel binding is required");
  }
  auto transport = factory->Build(binding);
  if (!transport) return base::Fail(transport.error());
  // Made from the same binding as the transport, so both follow the same channel settings.
  auto http = factory->HTTPClientForBinding(binding);
  if (!http) return base::Fail(http.error());
  return McpClientRecord{client, *transport, *http};
}

namespace {

// Each optional input is checked in two steps: a failed result is an error from the container and
// is passed on, while a null pointer inside a good result means the input is absent. Without a
// logger a default one is used; shutdowner and hub go on as they came.
base::Result<std::shared_ptr<StdioCommandTransportFactory>> newStdioCommandTransportFactoryProvider(
    di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  auto shutdowner = r.Optional<di::Shutdowner>();
  if (!shutdowner) return base::Fail(shutdowner.error());
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return base::Fail(logger.error());
  auto hub = r.Optional<di::SignalHub>();
  if (!hub) return base::Fail(hub.error());
  auto cp = r.Optional<config::ControlPlaneConfig>();
  if (!cp) return base::Fail(cp.error());
  // The tunnel key under any name that holds it, as for the app-server child.
  std::vector<std::string> withheld =
      *cp ? config::WithheldChildVariables((*cp)->api_key, (*cp)->api_key_env)
          : config::WithheldChildVariables("", "");
  return std::make_shared<StdioCommandTransportFactory>(
      *logger ? **logger : structlog::Logger(), lifecycle, *shutdowner, *hub, std::move(withheld));
}

// Resolves the inputs one by one and stops at the first container error. Absent inputs stay null
// in the parameters, which leaves the decision about them to NewChannelTransportFactory.
base::Result<std::shared_ptr<ChannelTransportFactory>> newChannelTransportFactory(di::Resolver& r) {
  FactoryParams p;
  auto cfg = r.Optional<config::MCPConfig>();
  if (!cfg) return base::Fail(cfg.error());
  auto logging = r.Optional<config::LoggingConfig>();
  if (!logging) return base::Fail(logging.error());
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return base::Fail(logger.error());
  auto meters = r.Optional<telemetry::MeterProvider>();
  if (!meters) return base::Fail(meters.error());
  auto bundle = r.Optional<tlsconfig::Bundle>();
  if (!bundle) return base::Fail(bundle.error());
  auto providers = r.Group<TransportProvider>(kTransportProvidersGroup);
  if (!providers) return base::Fail(providers.error());
  p.config = *cfg;
  p.logging = *logging;
  // The logger is held by value, so an absent one must not be dereferenced; the default in
  // FactoryParams then stays.
  if (*logger) p.logger = **logger;
  p.meter_provider = *meters;
  p.tls_bundle = *bundle;
  p.providers = std::move(*providers);
  return NewChannelTransportFactory(std::move(p));
}

// Absent inputs are passed on as null, so newMcpClient reports them with its own message. The
// shared pointers held here keep the objects alive for the length of that call.
base::Result<McpClientRecord> newMcpClientProvider(di::Resolver& r) {
  auto cfg = r.Optional<config::MCPConfig>();
  if (!cfg) return base::Fail(cfg.error());
  auto logging = r.Optional<config::LoggingConfig>();
  if (!logging) return base::Fail(logging.error());
  auto logger = r.Optional<structlog::Logger>();
  if (!logger) return base::Fail(logger.error());
  auto meters = r.Optional<telemetry::MeterProvider>();
  if (!meters) return base::Fail(meters.error());
  auto factory = r.Optional<ChannelTransportFactory>();
  if (!factory) return base::Fail(factory.error());
  return newMcpClient(cfg->get(), logging->get(), logger->get(), meters->get(), factory->get());
}

}  // namespace

di::Option Module() {
  // The names given to ProvideRecord follow the order of McpClientRecord: client and transport are
  // unnamed, and the HTTP client in third place is registered as kMcpClientName.
  std::vector<di::Option> opts = {
      di::ProvideRecord(newMcpClientProvider,
                        {di::Unnamed(), di::Unnamed(), di::Named(kMcpClientName)}),
      di::Provide(newStdioCommandTransportFactoryProvider),
      di::Provide(
          [](di::Resolver& r) -> base::Result<std::shared_ptr<ChannelStdioRuntimeInfoProvider>> {
            // Hands out the stdio registry itself under its interface type, so the runtime
            // information comes from the same object that the stdio provider uses.
            auto registry = r.Optional<StdioCommandTransportFactory>();
            if (!registry) return base::Fail(registry.error());
            return std::shared_ptr<ChannelStdioRuntimeInfoProvider>(*registry);
          }),
      di::Provide(newChannelTransportFactory),
      di::ProvideGroup(kTransportProvidersGroup, [] { return NewStreamableTransportProvider(); }),
      di::ProvideGroup(kTransportProvidersGroup,
                       [](di::Resolver& r) -> base::Result<std::shared_ptr<TransportProvider>> {
                         // The injected transport is optional, so the provider may be made with a
                         // null one.
                         auto injected = r.Optional<mcp::Transport>(kInjectedTransportName);
                         if (!injected) return base::Fail(injected.error());
                         return NewInjectableTransportProvider(*injected);
                       }),
      di::ProvideGroup(kTransportProvidersGroup,
                       [](di::Resolver& r) -> base::Result<std::shared_ptr<TransportProvider>> {
                         // Uses Get, not Optional: this module provides the registry itself, so
                         // failing to resolve it is an error.
                         auto registry = r.Get<StdioCommandTransportFactory>();
                         if (!registry) return base::Fail(registry.error());
                         return NewStdioTransportProvider(*registry);
                       }),
  };
  // The start-up probe: its state first, then its start-up action.
  for (auto& o : ProbeOptions()) opts.push_back(std::move(o));
  return di::Module("mcpclient", std::move(opts));
}

}  // namespace grellix::mcpclient
