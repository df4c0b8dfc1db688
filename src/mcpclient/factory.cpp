/*
 * Builds, for each configured channel, the MCP transport and the HTTP client under it, and keeps
 * both in maps keyed by the canonical channel. Build looks in the transport map, then lets one
 * caller per key run buildTransport, which picks a provider by kind, gets the HTTP client, calls
 * the provider and adds message logging when enabled. HTTPClientForBinding follows the same steps
 * with its own map and flight group, ending in buildClient and BuildMcpHTTPTransport. mu_ guards
 * both maps and is released while anything is built, so the client lookup nested inside a
 * transport build can take it again.
 */
#include "mcpclient/factory.h"

#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "log/logger.h"
#include "log/options.h"
#include "log/round_tripper.h"
#include "mcp/streamable_client.h"
#include "mcpclient/forwarding.h"
#include "mcpclient/internal/carrier.h"
#include "mcpclient/internal/single_flight.h"
#include "metrics/instrument.h"
#include "metrics/metrics.h"
#include "net/client.h"
#include "proxy/proxy.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"
#include "transport/transport.h"

namespace grellix::mcpclient {
namespace {

using base::Error;
using config::MCPChannelBinding;

// Kinds compare exactly; the empty kind is http-streamable.
std::string KindOf(const MCPChannelBinding& b) {
  return b.transport_kind.empty() ? std::string(config::kMCPTransportHTTPStreamable)
                                  : b.transport_kind;
}

// Spellings with one canonical form share a key: "  TOOLS " and "tools" reach the same cache
// entry. A blank name gives an empty key, which Build refuses for every kind.
std::string ChannelKey(const MCPChannelBinding& b) { return b.channel.Canonical().String(); }

// Holds no state. The URL is checked at build time, so a binding without one does not stop the
// factory from being created and fails only when its channel is first built.
class StreamableProvider : public TransportProvider {
 public:
  base::Result<std::shared_ptr<mcp::Transport>> Build(const TransportBuildParams& p) override {
    if (!p.binding.server_url) {
      return base::Fail("mcpclient: server URL is required for http-streamable transport");
    }
    return mcp::NewStreamableClientTransport(std::string(p.binding.server_url->buffer()),
                                             p.http_client);
  }
  config::MCPTransportKind Kind() const override {
    return std::string(config::kMCPTransportHTTPStreamable);
  }
};

// Each Build wraps the same injected transport anew, so callers of a channel share one connection
// only because the factory caches the wrapper.
class InjectableProvider : public TransportProvider {
 public:
  explicit InjectableProvider(std::shared_ptr<mcp::Transport> injected)
      : injected_(std::move(injected)) {}
  base::Result<std::shared_ptr<mcp::Transport>> Build(const TransportBuildParams& p) override {
    // NewSharedConnectionTransport returns null for a null base, which would otherwise leave here
    // as a successful result holding no transport.
    if (!injected_) return base::Fail("mcpclient: in-memory transport requires injected transport");
    return NewSharedConnectionTransport(
        injected_, {p.binding.channel.Canonical().String(), structlog::Logger()});
  }
  config::MCPTransportKind Kind() const override {
    return std::string(config::kMCPTransportInMemory);
  }

 private:
  std::shared_ptr<mcp::Transport> injected_;
};

// Indexes the whole list before looking up the kind, so a duplicate registration fails every
// build, even one for another kind. Null entries are skipped.
base::Result<std::shared_ptr<TransportProvider>> selectTransportProvider(
    const std::string& kind, const std::vector<std::shared_ptr<TransportProvider>>& providers) {
  std::map<std::string, std::shared_ptr<TransportProvider>> by_kind;
  for (const auto& p : providers) {
    if (!p) continue;
    auto k = p->Kind();
    // emplace keeps the existing entry and reports false when the kind is taken, so neither
    // registration silently wins.
    if (!by_kind.emplace(k, p).second) {
      return base::Fail(Error::Errorf("mcpclient: multiple transport providers registered for {}",
                                      base::Quote(k)));
    }
  }
  auto it = by_kind.find(kind);
  if (it == by_kind.end()) {
    return base::Fail(
        Error::Errorf("mcpclient: no transport provider registered for {}", base::Quote(kind)));
  }
  return it->second;
}

// Every line of the message-logging transport becomes one debug record.
mcp::LineSink slogWriter(structlog::Logger logger) {
  // The sink owns its logger because it is called after this function has returned. Line endings
  // are cut so they do not end up in the record: "{}\r\n" is logged as "{}".
  return [logger = std::move(logger)](std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    logger.Debug(base::Context(), line);
  };
}

// Channel keys start with "channel:", so no channel name can collide with this one. The hex escape
// ends at the "s", which is not a hex digit.
const std::string kSharedClientKey = "\x01shared";

}  // namespace

std::shared_ptr<TransportProvider> NewStreamableTransportProvider() {
  return std::make_shared<StreamableProvider>();
}

std::shared_ptr<TransportProvider> NewInjectableTransportProvider(
    std::shared_ptr<mcp::Transport> injected) {
  return std::make_shared<InjectableProvider>(std::move(injected));
}

// The bundle, certificate and proxy steps each replace rt and must come before the wrapping, which
// leaves only the RoundTripper interface to work with. A null bundle or certificate and an empty
// proxy are accepted.
base::Result<std::shared_ptr<net::RoundTripper>> BuildMcpHTTPTransport(
    const structlog::Logger& logger, const config::LoggingConfig& logging,
    std::shared_ptr<telemetry::MeterProvider> meter_provider, const tlsconfig::Bundle* bundle,
    const tlsconfig::ClientCertificate* cert, const std::optional<config::Url>& proxy) {
  auto rt = transport::CloneDefaultWithBundle(bundle);
  if (!rt) return base::Fail(Error::Wrap(rt.error(), "mcpclient"));
  rt = transport::ApplyClientCertificate(*rt, cert);
  if (!rt) return base::Fail(Error::Wrap(rt.error(), "mcpclient"));
  // The view does not own its text; it points into the proxy argument, which outlives the call.
  std::optional<boost::urls::url_view> proxy_view;
  if (proxy) proxy_view = *proxy;
  rt = transport::ApplyProxy(*rt, proxy_view);
  if (!rt) return base::Fail(Error::Wrap(rt.error(), "mcpclient"));
  // The later wrappers go around this one, so a request passes forwarding first and is measured
  // and dumped after that step.
  std::shared_ptr<net::RoundTripper> chain = metrics::NewInstrumentedRoundTripper(
      *rt, std::move(meter_provider), metrics::MetricAttributesForRequest);
  log::LoggingOptions options;
  options.level = static_cast<structlog::Level>(logging.level);
  options.http_raw_unsafe = logging.http_raw_unsafe;
  structlog::Logger dump_logger = logger.With({structlog::String("component", "mcpclient"),
                                               structlog::String("transport", "forwarding_rt")});
  auto logged = log::NewRoundTripper(chain, dump_logger, &options, "");
  if (!logged) return base::Fail(logged.error());
  return std::shared_ptr<net::RoundTripper>(
      std::make_shared<internal::ForwardingRoundTripper>(std::move(*logged)));
}

// Checks nothing itself; NewChannelTransportFactory does that first. logProxyConfig runs last
// because it reads both the env function and logger_ set just before it.
ChannelTransportFactory::ChannelTransportFactory(FactoryParams params)
    : p_(std::move(params)),
      transport_group_(std::make_unique<internal::SingleFlight<std::shared_ptr<mcp::Transport>>>()),
      http_client_group_(std::make_unique<internal::SingleFlight<std::shared_ptr<net::Client>>>()) {
  if (!p_.env) p_.env = proxy::ProcessEnv();
  logger_ = log::WithComponent(p_.logger, "mcpclient");
  logProxyConfig();
}

// Defined here because the header only declares SingleFlight, and unique_ptr needs the complete
// type to delete it.
ChannelTransportFactory::~ChannelTransportFactory() = default;

base::Result<std::shared_ptr<ChannelTransportFactory>> NewChannelTransportFactory(
    FactoryParams params) {
  // Providers may be empty: the factory is still created, and each Build then fails with "no
  // transport provider registered".
  if (!params.config || !params.logging || !params.logger || !params.meter_provider) {
    return base::Fail(
        "mcpclient: channel transport factory requires config, logging, logger, and meter "
        "provider");
  }
  return std::make_shared<ChannelTransportFactory>(std::move(params));
}

// Purely a report, one record per configured binding. The resolved route is not kept; buildClient
// takes the proxy from the binding itself.
void ChannelTransportFactory::logProxyConfig() {
  if (!logger_ || !p_.config) return;
  for (const auto& b : p_.config->channel_bindings) {
    const std::string channel = ChannelKey(b);
    const std::string kind = KindOf(b);
    std::optional<boost::urls::url_view> target;
    // Other kinds have no HTTP target, so their target_host is logged as an empty string.
    if (kind == config::kMCPTransportHTTPStreamable && b.server_url) target = *b.server_url;
    std::optional<boost::urls::url_view> explicit_proxy;
    if (b.http_proxy) explicit_proxy = *b.http_proxy;
    proxy::Route route = proxy::ResolveRoute(proxy::RouteKind::kMCPChannel, channel, target,
                                             explicit_proxy, b.http_proxy_source.String(), p_.env);
    std::vector<structlog::Attr> attrs = {
        structlog::String("channel", channel),
        structlog::String("transport", kind),
        structlog::Bool("mtls_enabled", b.client_certificate != nullptr),
        structlog::String("route_kind", std::string(proxy::String(route.kind))),
        structlog::String("route_name", route.name),
        structlog::String("target_host", route.target_host_port),
    };
    if (b.client_certificate) {
      attrs.push_back(structlog::String("mtls_cert_path", b.client_certificate->cert_path));
    }
    for (auto& a : proxy::LogFields(route)) attrs.push_back(std::move(a));
    logger_.Info(base::Context(), "mcp channel route resolved", std::move(attrs));
  }
}

// A cache hit looks only at the channel. A later binding with the same channel but another URL or
// kind gets the transport built first.
base::Result<std::shared_ptr<mcp::Transport>> ChannelTransportFactory::Build(
    const MCPChannelBinding& binding) {
  const std::string key = ChannelKey(binding);
  if (key.empty()) return base::Fail("mcpclient: invalid channel name");
  {
    std::lock_guard lock(mu_);
    if (auto it = transports_.find(key); it != transports_.end()) return it->second;
  }
  return transport_group_->Do(key, [&]() -> base::Result<std::shared_ptr<mcp::Transport>> {
    {
      // Looks again because a caller can miss above and arrive here after an earlier flight has
      // finished. Without this it would build a second transport and replace the one already
      // handed out.
      std::lock_guard lock(mu_);
      if (auto it = transports_.find(key); it != transports_.end()) return it->second;
    }
    return buildTransport(binding, key);
  });
}

// Runs inside the flight for key. Nothing is stored until every step has succeeded, so a failed
// build is tried again by the next call.
base::Result<std::shared_ptr<mcp::Transport>> ChannelTransportFactory::buildTransport(
    const MCPChannelBinding& binding, const std::string& key) {
  auto provider = selectTransportProvider(KindOf(binding), p_.providers);
  if (!provider) return base::Fail(provider.error());
  auto client = HTTPClientForBinding(binding);
  if (!client) return base::Fail(client.error());
  auto built = (*provider)->Build(TransportBuildParams{p_.config, binding, *client});
  if (!built) return base::Fail(built.error());
  auto transport = decorateTransport(std::move(*built));
  std::lock_guard lock(mu_);
  // The decorated transport is the one cached, so later callers get the same message logging.
  transports_[key] = transport;
  return transport;
}

std::shared_ptr<mcp::Transport> ChannelTransportFactory::decorateTransport(
    std::shared_ptr<mcp::Transport> t) {
  // Levels rise with severity and both settings are required: with raw HTTP on, level -4 wraps the
  // transport and level 0 returns it as it came.
  if (!p_.logging || !p_.logging->http_raw_unsafe ||
      p_.logging->level > static_cast<int>(structlog::Level::kDebug)) {
    return t;
  }
  return mcp::NewLoggingTransport(
      std::move(t), slogWriter(logger_.With({structlog::String("transport", "raw_http")})));
}

base::Result<std::shared_ptr<net::Client>> ChannelTransportFactory::HTTPClientForBinding(
    const MCPChannelBinding& binding) {
  std::string key;
  // Stays null for other kinds, so the shared client never picks up the proxy or certificate of
  // whichever binding asked first.
  const MCPChannelBinding* with_route = nullptr;
  if (KindOf(binding) == config::kMCPTransportHTTPStreamable) {
    std::string channel = ChannelKey(binding);
    // Checked before the prefix is added, since "channel:" alone would no longer be empty.
    if (channel.empty()) return base::Fail("mcpclient: invalid channel name");
    key = "channel:" + channel;
    with_route = &binding;
  } else {
    key = kSharedClientKey;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = http_clients_.find(key); it != http_clients_.end()) return it->second;
  }
  return http_client_group_->Do(key, [&]() -> base::Result<std::shared_ptr<net::Client>> {
    {
      // The same second look as in Build, for a client stored between the first look and this
      // flight.
      std::lock_guard lock(mu_);
      if (auto it = http_clients_.find(key); it != http_clients_.end()) return it->second;
    }
    auto client = buildClient(with_route);
    if (!client) return client;
    std::lock_guard lock(mu_);
    http_clients_[key] = *client;
    return client;
  });
}

base::Result<std::shared_ptr<net::Client>> ChannelTransportFactory::buildClient(
    const MCPChannelBinding* binding) {
  static const config::LoggingConfig kNoLogging;
  // Passes the plain logger, not logger_, because BuildMcpHTTPTransport adds the component
  // attribute itself.
  auto rt = BuildMcpHTTPTransport(p_.logger, p_.logging ? *p_.logging : kNoLogging,
                                  p_.meter_provider, p_.tls_bundle.get(),
                                  binding ? binding->client_certificate.get() : nullptr,
                                  binding ? binding->http_proxy : std::nullopt);
  if (!rt) return base::Fail(rt.error());
  // No overall timeout: every deadline comes from the request's context. Redirects are
  // followed as a plain client does; credentials stay with the first origin.
  return std::make_shared<net::Client>(std::move(*rt), net::RedirectPolicy::Follow());
}

}  // namespace grellix::mcpclient
