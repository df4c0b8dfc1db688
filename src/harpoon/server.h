// Harpoon's Server: the call_target pipeline (one bounded HTTP call to a registered target),
// the list_targets filter, the call history and the metrics, and the MCP server objects that
// carry the two tools.
//
//   auto srv = harpoon::NewServer(&cfg, registry, nullptr, &logger,
//                                 {harpoon::WithMeter(meter), harpoon::WithHTTPTransport(rt)});
//   auto mcp_server = (*srv)->MCPServer();   // serve it over any mcp::Connection
//   (*srv)->CallHistory()->Snapshot(0, "");  // newest first
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "config/config.h"
#include "harpoon/registry.h"
#include "mcp/schema.h"
#include "net/client.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"

namespace grellix::mcp {
class Server;
}

namespace grellix::harpoon {

inline constexpr int64_t kDefaultMaxResponseBytes = 102400;
inline constexpr int64_t kDefaultMaxRedirects = 5;
inline constexpr size_t kCallHistoryCapacity = 100;

struct CallTargetRequest {
  std::string Label;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::optional<int64_t> TimeoutMS;
  std::optional<int64_t> MaxResponseBytes;
  std::optional<bool> FollowRedirects;
  std::optional<int64_t> MaxRedirects;
};

struct CallTargetResponse {
  int StatusCode = 0;
  base::HeaderMap Headers;
  std::string BodyBase64;
  int64_t BodySize = 0;
  bool Truncated = false;
};

// A failed call; Error() is "label <label|unknown>: <msg>".
struct ToolError {
  std::string label;
  std::string msg;
  std::string redirectURL;
  std::string reason;
  std::string redirectMismatchKind;
  std::string redirectExpectedURL;
  std::string redirectExpectedScheme;
  std::string redirectActualScheme;
  std::string Error() const;
};

ToolError newToolError(std::string label, std::string msg);
ToolError newRedirectBlockedError(std::string label, std::string redirect_url,
                                  const std::optional<RedirectMismatchDetails>& details);
// The ToolError carried by err or one of its causes.
const ToolError* asToolError(const base::Error& err);
// The short failure text for logs and history ("timeout", "redirect limit exceeded", ...).
std::string classifyRequestError(const base::Error* err);

struct CallEntry {
  std::chrono::system_clock::time_point Timestamp;
  std::string Label;
  std::string URL;  // redacted
  std::string Method;
  int Status = 0;
  int64_t LatencyMS = 0;
  int64_t ReqBytes = 0;
  int64_t RespBytes = 0;
  std::string Error;
  std::string RequestBody;
  std::string ResponseBody;
  std::string ResponseBodyTransformed;
  bool BodyIsBase64 = false;
};
// The entry's JSON object, keys in the documented order, empty ones omitted.
mcp::Json CallEntryJSON(const CallEntry& e);

// A ring of the most recent calls.
class CallBuffer {
 public:
  explicit CallBuffer(size_t capacity = kCallHistoryCapacity);
  void RecordCall(CallEntry entry);
  // Newest first; limit <= 0 or above the capacity means the capacity; a non-empty label
  // (trimmed) keeps only that label's entries. Empty when nothing is stored: callers that
  // show "no history" as null ask Size().
  std::vector<CallEntry> Snapshot(int limit, std::string_view label) const;
  // About what Snapshot(limit, label) holds (its entries' texts), without copying them.
  size_t SnapshotBytes(int limit, std::string_view label) const;
  size_t Size() const;
  size_t Capacity() const { return entries_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<CallEntry> entries_;
  size_t next_ = 0;
  size_t count_ = 0;
};

// Tells whether a URL points at the agent's own health/admin listener, which Harpoon never
// calls.
using SelfAddressCheck = std::function<bool(const Url& url)>;

struct serverOptions {
  telemetry::Meter meter;
  std::shared_ptr<net::RoundTripper> httpTransport;
  SelfAddressCheck isSelf;
  net::PeerCheck selfPeer;
};
using ServerOption = std::function<void(serverOptions*)>;
ServerOption WithMeter(telemetry::Meter meter);
ServerOption WithHTTPTransport(std::shared_ptr<net::RoundTripper> transport);
ServerOption WithSelfAddressCheck(SelfAddressCheck check);
// Checked on the address each connection of a call (redirects included) actually reached.
ServerOption WithSelfPeerCheck(net::PeerCheck check);

// A check from the listener's bound "host:port": loopback, localhost and unspecified hosts
// (and the bound host itself) on that port count as the listener. Only the URL's text is
// looked at, so it is an early refusal; ListenerPeerCheck is the one that holds.
SelfAddressCheck ListenerSelfCheck(std::function<std::string()> bound_addr);

// Refuses a connection to the listener's port on any address the listener serves: its bound
// address, or with a wildcard bind (0.0.0.0, ::) any loopback, unspecified or local interface
// address of this host; IPv4-mapped IPv6 peers count as their IPv4 address.
net::PeerCheck ListenerPeerCheck(std::function<std::string()> bound_addr);
// The decision itself, for a bound "host:port" and a connected peer.
bool IsListenerPeer(std::string_view bound_addr, const net::PeerAddr& peer);

struct serverMetrics {
  std::shared_ptr<telemetry::Counter<int64_t>> callTotal;
  std::shared_ptr<telemetry::Histogram<double>> callLatency;
  std::shared_ptr<telemetry::Histogram<int64_t>> responseSize;
};
base::Result<serverMetrics> newServerMetrics(telemetry::Meter* meter);

struct listTargetsFilters {
  std::optional<std::vector<std::string>> categories;
  std::optional<std::vector<std::string>> sources;
  std::vector<std::string> tags;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(config::HarpoonConfig cfg, std::shared_ptr<Registry> registry,
         std::shared_ptr<CallBuffer> calls, structlog::Logger logger, serverOptions options,
         serverMetrics metrics);

  // A new MCP server object with the identity, instructions and both tools; every object
  // shares this Server.
  std::shared_ptr<mcp::Server> MCPServer();

  tl::expected<CallTargetResponse, ToolError> callTarget(const base::Context& ctx,
                                                         const CallTargetRequest& req);
  mcp::Json listTargets(const std::vector<std::string>& categories,
                        const std::vector<std::string>& sources,
                        const std::vector<std::string>& tags) const;

  const std::shared_ptr<Registry>& registry() const { return registry_; }
  const std::shared_ptr<CallBuffer>& CallHistory() const { return calls_; }
  const config::HarpoonConfig& Config() const { return cfg_; }
  int64_t ResponseCeiling() const;
  int64_t RedirectCeiling() const;

 private:
  struct callRecord {
    std::string label, url, method;
    int status = 0;
    int64_t req_bytes = 0, resp_bytes = 0;
    std::string error;
    std::chrono::steady_clock::time_point start;
    const CallTargetRequest* req = nullptr;
    std::string body;
    std::optional<std::string> rewritten;
  };
  void recordCall(const callRecord& rec);
  void recordCallMetrics(std::string_view label, int status, std::string_view outcome,
                         int64_t response_bytes, std::chrono::steady_clock::time_point start);

  config::HarpoonConfig cfg_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CallBuffer> calls_;
  structlog::Logger logger_;
  std::shared_ptr<net::RoundTripper> httpTransport_;
  SelfAddressCheck isSelf_;
  net::PeerCheck selfPeer_;
  serverMetrics metrics_;
};

// Checks: "harpoon: config is required", "harpoon: registry is required", "harpoon: logger is
// required"; a missing history gets one of 100 entries; "harpoon: init metrics: %w".
base::Result<std::shared_ptr<Server>> NewServer(const config::HarpoonConfig* cfg,
                                                std::shared_ptr<Registry> registry,
                                                std::shared_ptr<CallBuffer> calls,
                                                const structlog::Logger* logger,
                                                const std::vector<ServerOption>& options);

// The Harpoon instructions announced at initialisation.
extern const char* const kInstructions;

namespace internal {
std::string Base64(std::string_view data);
bool ValidUTF8(std::string_view s);
}  // namespace internal

}  // namespace grellix::harpoon
