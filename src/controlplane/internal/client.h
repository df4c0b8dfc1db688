// The tunnel-service client: poll, response post and metadata fetch over one HTTP client.
//
//   auto client = internal::NewTunnelServiceClient(ctx, &cfg.control_plane, cfg.tls.get(),
//                                                  &logger, &logging, meter_provider);
//   if (!client) return Fail(client.error());
//   auto polled = (*client)->Poll(ctx, 10);
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "controlplane/controlplane.h"
#include "log/options.h"
#include "net/client.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::controlplane::internal {

// The metadata answer as the tunnel service sends it.
struct TunnelMetadata {
  std::string id;
  std::string name;
  std::string description;
};

// The payload of a metadata fetch answered with a non-2xx status; the error's text is
// "controlplane client: unexpected metadata status %d" (a 3xx adds where it pointed: "302
// (redirect to host:port not followed)").
struct MetadataStatusError {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  int StatusCode() const { return status_code; }
  const std::string& Status() const { return status; }
};

// Adds the fixed headers (and the configured extra ones, which win) to every request; the key
// and the extra headers not to a redirect hop that left the first request's origin.
class controlPlaneRoundTripper : public net::RoundTripper {
 public:
  controlPlaneRoundTripper(std::shared_ptr<net::RoundTripper> base, std::string api_key,
                           std::string user_agent, std::map<std::string, std::string> extra,
                           structlog::Logger logger)
      : base_(std::move(base)),
        api_key_(std::move(api_key)),
        user_agent_(std::move(user_agent)),
        extra_headers_(std::move(extra)),
        logger_(std::move(logger)) {}
  base::Result<net::Response> RoundTrip(net::Request req) override;

 private:
  std::shared_ptr<net::RoundTripper> base_;
  std::string api_key_;
  std::string user_agent_;
  std::map<std::string, std::string> extra_headers_;
  structlog::Logger logger_;
};

// A null base means a fresh copy of the default outbound transport.
std::shared_ptr<net::RoundTripper> newControlPlaneRoundTripper(
    std::shared_ptr<net::RoundTripper> base, std::string api_key, std::string user_agent,
    std::map<std::string, std::string> extra, structlog::Logger logger);

// Sets each extra header under its canonical name; one Warn per header that replaces a
// different non-empty value.
void applyExtraHeaders(const base::Context& ctx, base::HeaderMap& headers,
                       const std::map<std::string, std::string>& extra,
                       const structlog::Logger& logger);

class TunnelServiceClient : public Fetcher, public Responder {
 public:
  PollOutcome Poll(const base::Context& ctx, int limit) override;
  PostOutcome PostResponse(const base::Context& ctx, const types::RequestID& request_id,
                           const types::TunnelResponse* response) override;
  base::Result<TunnelMetadata> FetchTunnelMetadata(const base::Context& ctx);

  const net::Url& PollEndpoint() const { return poll_endpoint_; }
  const net::Url& ResponseEndpoint() const { return response_endpoint_; }
  const net::Url& MetadataEndpoint() const { return metadata_endpoint_; }
  std::chrono::nanoseconds Timeout() const { return client_.Timeout(); }

 private:
  friend base::Result<std::shared_ptr<TunnelServiceClient>> NewTunnelServiceClient(
      const base::Context&, const config::ControlPlaneConfig*, const tlsconfig::Bundle*,
      const structlog::Logger*, const log::LoggingOptions*,
      const std::shared_ptr<telemetry::MeterProvider>&);
  TunnelServiceClient(net::Client client, net::Url poll, net::Url response, net::Url metadata,
                      structlog::Logger logger, types::TunnelID tunnel_id)
      : client_(std::move(client)),
        poll_endpoint_(std::move(poll)),
        response_endpoint_(std::move(response)),
        metadata_endpoint_(std::move(metadata)),
        logger_(std::move(logger)),
        tunnel_id_(std::move(tunnel_id)) {}

  const net::Client client_;
  const net::Url poll_endpoint_;
  const net::Url response_endpoint_;
  const net::Url metadata_endpoint_;
  const structlog::Logger logger_;
  const types::TunnelID tunnel_id_;
};

// Checks its inputs (config, base URL, tunnel ID, API key, meter provider, logger, in that
// order), builds the transport chain and logs "TunnelServiceClient created".
base::Result<std::shared_ptr<TunnelServiceClient>> NewTunnelServiceClient(
    const base::Context& ctx, const config::ControlPlaneConfig* config,
    const tlsconfig::Bundle* bundle, const structlog::Logger* logger,
    const log::LoggingOptions* logging, const std::shared_ptr<telemetry::MeterProvider>& provider);

// The base URL with its path replaced by /v1/tunnel/{id}/<suffix> style paths; query and
// fragment dropped.
net::Url endpointURL(const net::Url& base, std::initializer_list<std::string_view> segments);

}  // namespace grellix::controlplane::internal
