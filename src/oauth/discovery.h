// OAuth protected-resource discovery (RFC 9728) from inside the network.
//
// The well-known candidates of the MCP server URL, a WWW-Authenticate probe that may name the
// metadata URL, an ordered fetch over the candidates with a retry pass when every candidate
// timed out, and the set-once record of start-up discovery.
//
//   auto cands = oauth::BuildOAuthDiscoveryCandidates(ctx, client.get(), server_url, &logger);
//   auto fetched = oauth::FetchOAuthMetadata(ctx, client.get(), cands->candidates, &logger);
//   if (fetched.response) post(*fetched.response);   // fetched.attempts in every case
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "oauth/auth_server.h"
#include "types/tunnel_response.h"

namespace grellix::net {
class Client;
}
namespace grellix::structlog {
class Logger;
}

namespace grellix::oauth {

using Url = boost::urls::url;
using SystemTime = std::chrono::system_clock::time_point;

// Where a candidate URL came from.
using DiscoverySource = std::string;
inline constexpr std::string_view kSourceWWWAuthenticate = "www_authenticate";
inline constexpr std::string_view kSourceWellKnownPath = "well_known_path";
inline constexpr std::string_view kSourceWellKnownRoot = "well_known_root";

inline constexpr std::string_view kWellKnownProtectedResource =
    "/.well-known/oauth-protected-resource";

struct DiscoveryCandidate {
  std::optional<Url> url;
  DiscoverySource source;
};

struct DiscoveryAttempt {
  std::string url;
  DiscoverySource source;
  bool tried = false;
  int status_code = 0;
  std::string error;
  bool selected = false;
};

struct WWWAuthenticateProbeStatus {
  bool attempted = false;
  std::string url;
  std::string error;
};

struct DiscoveryResult {
  std::string url;
  SystemTime fetched_at{};
  int status_code = 0;
  std::optional<base::HeaderMap> headers;
  // The document when it is valid JSON (raw bytes), else body_text when not empty.
  std::string body;
  std::string body_text;
  std::vector<DiscoveryAttempt> attempts;
  std::optional<AuthServerMetadataFetchResult> auth_server_metadata;
};

nlohmann::ordered_json ToJSON(const DiscoveryAttempt& attempt);
nlohmann::ordered_json ToJSON(const WWWAuthenticateProbeStatus& status);
nlohmann::ordered_json ToJSON(const DiscoveryResult& result);

// Time limits of discovery; tests shorten them.
struct DiscoveryTimings {
  // Shared by both requests of the WWW-Authenticate probe.
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(1);
  // Per-try deadlines: the first pass tries each candidate once under the first of them, the
  // retry pass up to all of them (the timeout-retry send). Every fetch ends within its own.
  std::vector<std::chrono::nanoseconds> retry_timeouts = {
      std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)};
  // Start-up discovery's own budget, and its publish limit.
  std::chrono::nanoseconds startup_budget = std::chrono::seconds(5);
  std::chrono::nanoseconds publish_timeout = std::chrono::seconds(1);
};

// Largest protected-resource document read; a longer body fails like a read failure.
inline constexpr size_t kMaxMetadataBody = 1 << 20;

// The well-known metadata URLs of a server URL: the path form (when the server has a path),
// then the root form. None for no URL.
std::vector<Url> BuildResourceMetadataURLs(const std::optional<Url>& server_url);
std::vector<Url> BuildResourceMetadataURLs(const Url* server_url);

struct DiscoveryCandidates {
  std::vector<DiscoveryCandidate> candidates;
  std::optional<WWWAuthenticateProbeStatus> probe;
};

// Probes the server for a resource_metadata challenge, then lists the candidates: the probe's
// URL first, then the well-known ones, without duplicates. Fails only without a logger
// ("oauth discovery: logger is required"); no server URL gives nothing.
base::Result<DiscoveryCandidates> BuildOAuthDiscoveryCandidates(
    const base::Context& ctx, const net::Client* client, const std::optional<Url>& server_url,
    const structlog::Logger* logger, const DiscoveryTimings& timings = {});

struct FetchOutcome {
  // On success: the oauth_discovery_response with the document as received.
  std::optional<types::TunnelResponse> response;
  std::optional<Url> selected_url;
  // One per usable candidate, also on failure (empty only without a client).
  std::vector<DiscoveryAttempt> attempts;
  std::optional<base::Error> error;
};

// Fetches the first acceptable document over the candidates. The logger may be null.
FetchOutcome FetchOAuthMetadata(const base::Context& ctx, const net::Client* client,
                                const std::vector<DiscoveryCandidate>& candidates,
                                const structlog::Logger* logger,
                                const DiscoveryTimings& timings = {});

// Discovery is switched off, or the server offers no protected-resource metadata at all.
bool IsOptionalDiscoveryFailure(const DiscoveryResult* result,
                                const WWWAuthenticateProbeStatus* probe,
                                const base::Error* failure);

// Start-up discovery's pass, which readiness judges: the candidates (after the WWW-Authenticate
// probe), then the fetch over them. `failure` is what readiness is given (nothing on success);
// `disabled` says it came before any fetch. doctor runs the same pass to give readiness's verdict
// (issue 76).
struct DiscoveryPass {
  std::optional<DiscoveryResult> result;
  std::optional<WWWAuthenticateProbeStatus> probe;
  std::vector<std::string> urls;
  std::optional<base::Error> failure;
  bool disabled = false;
  std::optional<types::TunnelResponse> response;
  std::optional<Url> selected_url;
};
DiscoveryPass RunDiscoveryPass(const base::Context& ctx, const net::Client* client,
                               const std::optional<Url>& server_url,
                               const structlog::Logger* logger, SystemTime started,
                               const DiscoveryTimings& timings = {});

// Nothing when there is neither a response nor an attempt.
std::optional<DiscoveryResult> BuildDiscoveryResult(const types::TunnelResponse* response,
                                                    const Url* selected_url, SystemTime started,
                                                    const std::vector<DiscoveryAttempt>& attempts);

// Checks a protected-resource metadata document ("decode protected resource metadata: ...",
// "protected resource metadata missing resource", "parse authorization server[0] ...").
base::Status validateProtectedResourceMetadata(std::string_view body);

// The URL text shown in records, logs and errors: the URL without user information.
std::string safeURL(const Url& url);

struct DiscoveryOutcome {
  std::optional<DiscoveryResult> result;
  std::optional<WWWAuthenticateProbeStatus> probe;
  std::vector<std::string> urls;
  std::optional<base::Error> failure;
  bool ok = false;
};

// The set-once record of start-up discovery, read by readiness and the admin UI.
class DiscoveryState {
 public:
  DiscoveryState() = default;
  DiscoveryState(const DiscoveryState&) = delete;
  DiscoveryState& operator=(const DiscoveryState&) = delete;

  // The first call wins.
  void Set(std::optional<DiscoveryResult> result, std::optional<base::Error> failure,
           const WWWAuthenticateProbeStatus* probe, const std::vector<std::string>& urls);
  // Waits up to limit for the outcome; ok false when it is not set by then.
  DiscoveryOutcome Wait(std::chrono::nanoseconds limit) const;
  bool IsDone() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  DiscoveryOutcome outcome_;
};

std::shared_ptr<DiscoveryState> NewDiscoveryState();

}  // namespace grellix::oauth
