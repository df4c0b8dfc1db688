// The channel transport factory: one MCP transport per configured channel and one HTTP client
// per streamable-HTTP channel, built once and kept for the life of the process.
//
//   auto factory = mcpclient::NewChannelTransportFactory(
//       {cfg, logging, logger, meters, bundle, {NewStreamableTransportProvider(), ...}});
//   auto transport = (*factory)->Build(binding);              // cached under the channel
//   auto http = (*factory)->HTTPClientForBinding(binding);    // its HTTP client
//
// The HTTP chain of an MCP client, innermost first: the default transport with the CA bundle,
// the binding's client certificate, its explicit proxy, client metrics, raw HTTP dumps (when
// enabled), and the forwarding round tripper that applies a forwarded write's headers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "mcp/transport.h"
#include "structlog/logger.h"

namespace grellix::net {
class Client;
class RoundTripper;
}  // namespace grellix::net
namespace grellix::telemetry {
class MeterProvider;
}
namespace grellix::tlsconfig {
struct Bundle;
struct ClientCertificate;
}  // namespace grellix::tlsconfig

namespace grellix::mcpclient {

struct TransportBuildParams {
  std::shared_ptr<const config::MCPConfig> config;
  config::MCPChannelBinding binding;
  std::shared_ptr<net::Client> http_client;
};

class TransportProvider {
 public:
  virtual ~TransportProvider() = default;
  virtual base::Result<std::shared_ptr<mcp::Transport>> Build(
      const TransportBuildParams& params) = 0;
  virtual config::MCPTransportKind Kind() const = 0;
};

// Kind http-streamable: the streamable-HTTP client transport on the binding's server URL.
std::shared_ptr<TransportProvider> NewStreamableTransportProvider();
// Kind in-memory: a shared-connection transport over the injected transport (null: every
// build fails with "mcpclient: in-memory transport requires injected transport").
std::shared_ptr<TransportProvider> NewInjectableTransportProvider(
    std::shared_ptr<mcp::Transport> injected);

namespace internal {
// Concurrent first calls for one key share one build; failures are not kept.
template <class V>
class SingleFlight;
}  // namespace internal

struct FactoryParams {
  std::shared_ptr<const config::MCPConfig> config;
  std::shared_ptr<const config::LoggingConfig> logging;
  structlog::Logger logger;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;
  std::shared_ptr<const tlsconfig::Bundle> tls_bundle;  // may be null
  std::vector<std::shared_ptr<TransportProvider>> providers;
  // The process environment when null (proxy variables of the route log).
  std::function<std::optional<std::string>(const std::string&)> env;
};

class ChannelTransportFactory {
 public:
  explicit ChannelTransportFactory(FactoryParams params);
  ~ChannelTransportFactory();

  // The channel's transport, built on first use and cached under the canonical channel.
  base::Result<std::shared_ptr<mcp::Transport>> Build(const config::MCPChannelBinding& binding);
  // One client per streamable-HTTP channel (its proxy and client certificate); one shared
  // client without either for every other kind.
  base::Result<std::shared_ptr<net::Client>> HTTPClientForBinding(
      const config::MCPChannelBinding& binding);

 private:
  void logProxyConfig();
  base::Result<std::shared_ptr<mcp::Transport>> buildTransport(
      const config::MCPChannelBinding& binding, const std::string& key);
  base::Result<std::shared_ptr<net::Client>> buildClient(const config::MCPChannelBinding* binding);
  std::shared_ptr<mcp::Transport> decorateTransport(std::shared_ptr<mcp::Transport> t);

  FactoryParams p_;
  structlog::Logger logger_;  // with component=mcpclient
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<mcp::Transport>> transports_;
  std::map<std::string, std::shared_ptr<net::Client>> http_clients_;
  std::unique_ptr<internal::SingleFlight<std::shared_ptr<mcp::Transport>>> transport_group_;
  std::unique_ptr<internal::SingleFlight<std::shared_ptr<net::Client>>> http_client_group_;
};

// "mcpclient: channel transport factory requires config, logging, logger, and meter provider"
// when one of those is missing.
base::Result<std::shared_ptr<ChannelTransportFactory>> NewChannelTransportFactory(
    FactoryParams params);

// The HTTP chain of an MCP client (see the file comment); errors of the first three steps
// read "mcpclient: <cause>".
base::Result<std::shared_ptr<net::RoundTripper>> BuildMcpHTTPTransport(
    const structlog::Logger& logger, const config::LoggingConfig& logging,
    std::shared_ptr<telemetry::MeterProvider> meter_provider, const tlsconfig::Bundle* bundle,
    const tlsconfig::ClientCertificate* cert, const std::optional<config::Url>& proxy);

}  // namespace grellix::mcpclient
