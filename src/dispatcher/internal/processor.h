// The processor: what happens to each polled command.
//
// Process attaches the command's identifiers to its context, canonicalises its channel, looks
// the channel up and then forwards a JSON-RPC command upstream, relays an OAuth discovery on
// `main`, or posts the unsupported-channel reply. Every reply leaves through the Responder, and
// a command that takes a reply gets exactly one final reply: when the relay ends without one
// sent, the 502 terminal error (a JSON-RPC error response, or the OAuth error object).
//
//   auto p = NewProcessor(params);             // checks the channel table once
//   auto st = (*p)->Process(listener_ctx, cmd); // every post is done when it returns
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "controlplane/controlplane.h"
#include "hostbus/hostbus.h"
#include "mcp/jsonrpc.h"
#include "mcpclient/forwarding.h"
#include "oauth/discovery.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"
#include "types/channel.h"
#include "types/tunnel_response.h"

namespace grellix::net {
class Client;
}

namespace grellix::dispatcher::internal {

using mcpclient::ForwardingConnection;
using mcpclient::ForwardingTransport;

class Processor {
 public:
  virtual ~Processor() = default;
  // Every reply for the command is posted before this returns; the error is only logged.
  virtual base::Status Process(const base::Context& ctx,
                               const controlplane::PolledCommandPtr& command) = 0;
  // Called for every command as it is polled, before it waits in the queue or for a worker
  // (see QueueListener): a call is then in flight, so that a cancellation reaches it wherever
  // it waits; a hosted cancellation ends the relay of the one call it names at once, so it
  // never waits behind that call, and one that names no call is remembered briefly for the
  // call it names.
  virtual void Polled(const controlplane::PolledCommand& /*command*/) {}
};

// Answers whether a channel can take commands now; asked at every lookup.
using RoutablePredicate = std::function<bool()>;

struct ChannelBinding {
  std::shared_ptr<ForwardingTransport> Transport;
  int Priority = 0;
  RoutablePredicate Routable;  // empty: always routable
  bool SupportsMCP = false;
  bool SupportsOAuth = false;
};

using ChannelBindings = std::map<types::Channel, ChannelBinding>;

// The OAuth component's three discovery functions, as the relay calls them: the oauth
// package's (NewOAuthDiscovery), or a test's own.
class OAuthDiscovery {
 public:
  virtual ~OAuthDiscovery() = default;
  // The protected-resource metadata URLs to try for the MCP server URL.
  virtual base::Result<std::vector<oauth::DiscoveryCandidate>> BuildOAuthDiscoveryCandidates(
      const base::Context& ctx, const net::Client* client, const config::Url& server_url,
      const structlog::Logger& logger) = 0;
  // On success the response is an oauth_discovery_response on `main` with the document, the
  // upstream headers and status.
  virtual oauth::FetchOutcome FetchOAuthMetadata(
      const base::Context& ctx, const net::Client* client,
      const std::vector<oauth::DiscoveryCandidate>& candidates,
      const structlog::Logger& logger) = 0;
  // The host bundle of the login the document describes.
  virtual base::Result<hostbus::URLBundle> BuildURLBundleFromPRMDWithAuthServerMetadata(
      const base::Context& ctx, const net::Client* client, std::string_view document,
      base::SystemTime now, const config::Url* source_url, const structlog::Logger& logger) = 0;
};

// The oauth package's functions with the given timings (the standard ones by default).
std::shared_ptr<OAuthDiscovery> NewOAuthDiscovery(oauth::DiscoveryTimings timings = {});

struct processorParams {
  std::shared_ptr<const structlog::Logger> Logger;
  // Absent when nothing provides it.
  std::optional<ChannelBindings> Bindings;
  std::shared_ptr<controlplane::Responder> TunnelResponder;
  std::shared_ptr<const config::MCPConfig> MCPConfig;
  // The main channel's HTTP client (`mcp_client`); used only by the OAuth relay.
  std::shared_ptr<net::Client> OAuthHTTPClient;
  // Optional: the host registration bus.
  std::shared_ptr<hostbus::HostRegistrationBus> HostBus;
  std::shared_ptr<const config::ControlPlaneConfig> ControlPlaneCfg;
  std::shared_ptr<telemetry::MeterProvider> MeterProvider;
  // The relay's discovery functions; NewOAuthDiscovery() when null.
  std::shared_ptr<OAuthDiscovery> OAuth;
  // Optional: the wall clock of the latency samples (the system clock when null).
  base::TimeSource* Clock = nullptr;
};

base::Result<std::shared_ptr<Processor>> NewProcessor(processorParams params);

// The JSON-RPC error response for request: code -32603 and the reason phrase of status
// (that of 500 for 0, "mcp transport error" for an unknown status), then ": " and the error's
// text when one is given. No `id` member when the request has none.
base::Result<std::string> buildJSONRPCErrorResponse(const mcp::Message* request, int64_t status,
                                                    const base::Error* err);

// Header rules of forwarded replies.
std::optional<base::HeaderMap> ensureDefaultAcceptHeader(const base::HeaderMap* headers);
bool isSSEContentType(std::string_view content_type);
// The status of a forwarded write: 502 for a failed write below 400, 200 for a successful
// one without HTTP (0), otherwise the upstream's.
int normalizeTransportStatusCode(int status, bool failed);

// Bounded metric attribute values: MCP methods by name, anything else "other".
std::string boundedMethodAttribute(std::string_view method);

}  // namespace grellix::dispatcher::internal
