// The processor's implementation, shared by processor.cpp (routing, the OAuth relay, the
// unsupported-channel reply) and forwarding.cpp (JSON-RPC forwarding).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/internal/processor.h"
#include "log/logger.h"
#include "structlog/value.h"

namespace grellix::dispatcher::internal {

struct channelFeatures {
  bool supportsMCP = false;
  bool supportsOAuth = false;
};

struct channelConfig {
  std::shared_ptr<ForwardingTransport> transport;
  channelFeatures features;
  int priority = 0;
  RoutablePredicate routable;

  bool isRoutable() const { return !routable || routable(); }
};

// Per command: whether the end-to-end and the poll samples have been recorded.
struct latencyFlags {
  bool end_to_end = false;
  bool poll = false;
};

// The one final reply of a command: its answer, its error or its acknowledgement. Every final
// post goes through mcpProcessor::postFinal; when the relay ends and none went out, settle
// posts the terminal error (502), so a hosted caller is always answered, and only once.
struct commandReply {
  enum class Form {
    kNone,     // the command takes no reply (a hosted-side response)
    kJSONRPC,  // a JSON-RPC error response for `request`
    kOAuth,    // an oauth_discovery_response error object
  };
  const controlplane::PolledCommand* command = nullptr;
  Form form = Form::kNone;
  const mcp::Message* request = nullptr;
  types::Channel channel;
  // The command's context and logger; forwarding adds the identifiers it learns. Replies are
  // posted under it, so the terminal error still goes out once the lifetime has passed.
  base::Context ctx;
  // The command's lifetime: its context limited to the connection lifetime, given to every
  // command of every kind in Process. Every step that waits on a peer (connect, write, read,
  // OAuth discovery and its fetches, the bus publish) runs under it.
  base::Context life;
  structlog::Logger logger;
  // The write's headers, which the JSON-RPC terminal error carries as a final answer would.
  std::optional<base::HeaderMap> upstream_headers;
  // Why the relay ended without a reply, when the relay said so; else its returned error.
  std::optional<base::Error> cause;
  telemetry::Attributes attrs;
  latencyFlags flags;
  // A final reply was sent (delivered, or its post failed after it left the agent).
  bool sent = false;
};

struct processorMetrics {
  std::shared_ptr<telemetry::Histogram<double>> commandEndToEndLatency;
  std::shared_ptr<telemetry::Counter<int64_t>> unsupportedChannel;

  void recordCommandLatencies(base::TimeSource& clock, const std::string& tunnel_id, int64_t status,
                              const telemetry::Attributes& attrs, base::SystemTime enqueued_at,
                              base::SystemTime polled_at, latencyFlags& flags) const;
  void recordCommandEndToEndLatency(std::chrono::nanoseconds d,
                                    const telemetry::Attributes& attrs) const;
  void recordUnsupportedChannel(const telemetry::Attributes& attrs) const;
};

base::Result<processorMetrics> newProcessorMetrics(const telemetry::Meter* meter);

// The time since t and whether it is usable (t set, not in the future).
std::pair<std::chrono::nanoseconds, bool> computeEndToEndLatency(base::TimeSource& clock,
                                                                 base::SystemTime t);

class mcpProcessor : public Processor {
 public:
  mcpProcessor(structlog::Logger logger, std::map<types::Channel, channelConfig> channels,
               std::shared_ptr<controlplane::Responder> responder,
               std::chrono::nanoseconds connection_max_ttl, processorMetrics metrics,
               types::TunnelID tunnel_id, std::shared_ptr<net::Client> oauth_http_client,
               std::shared_ptr<hostbus::HostRegistrationBus> host_bus,
               std::shared_ptr<OAuthDiscovery> oauth, std::optional<config::Url> mcp_server_url,
               base::TimeSource* clock)
      : logger_(std::move(logger)),
        channels_(std::move(channels)),
        tunnelResponder_(std::move(responder)),
        connectionMaxTTL_(connection_max_ttl),
        metrics_(std::move(metrics)),
        tunnelID_(std::move(tunnel_id)),
        oauthHTTPClient_(std::move(oauth_http_client)),
        hostBus_(std::move(host_bus)),
        oauth_(std::move(oauth)),
        mcpServerURL_(std::move(mcp_server_url)),
        clock_(clock) {}

  base::Status Process(const base::Context& ctx,
                       const controlplane::PolledCommandPtr& command) override;
  void Polled(const controlplane::PolledCommand& command) override;

 private:
  struct commandState;

  // Routes the command; every final reply it posts goes through postFinal.
  base::Status relay(const base::Context& ctx, const log::ContextLogger& logger,
                     const controlplane::PolledCommand& command, const types::Channel& channel,
                     commandReply& reply);
  base::Status rejectUnsupportedChannel(const base::Context& ctx, const structlog::Logger& logger,
                                        const controlplane::PolledCommand& command,
                                        const types::Channel& channel, commandReply& reply);
  // Discovery and publishing run under reply.life; the reply is posted under ctx.
  base::Status processOauthDiscoveryCommand(const base::Context& ctx,
                                            const structlog::Logger& logger, commandReply& reply);
  // Posts response as the command's final reply; a reply refused before it was sent leaves
  // the command to settle.
  controlplane::PostOutcome postFinal(commandReply& reply, const base::Context& ctx,
                                      const types::TunnelResponse& response);
  // Every post of a command goes through here. A post that ran into the client's own timeout
  // while ctx lives says so in an error of no context kind, so it is logged at Error like any
  // other failed post; only the end of ctx itself takes the quieter paths (issue 78).
  controlplane::PostOutcome postResponse(const controlplane::PolledCommand& command,
                                         const base::Context& ctx,
                                         const types::TunnelResponse& response);
  // After the relay: the terminal error when no final reply was sent, unless the agent is
  // stopping (the command's context has ended, or the relay ended by a cancellation): a
  // stopping agent posts nothing more.
  void settle(commandReply& reply, const base::Status& outcome);

  // forwarding.cpp
  base::Status processJsonRpcCommand(const base::Context& ctx, const log::ContextLogger& logger,
                                     const controlplane::JsonRpcCommand& command,
                                     const types::Channel& channel, const channelConfig& cfg,
                                     commandReply& reply);
  base::Status postUpstreamError(commandState& st, const mcpclient::WriteOutcome& outcome);
  void forwardResponses(commandState& st, ForwardingConnection& conn);
  base::Status forwardNotification(commandState& st, const mcp::Message& notification);
  base::HeaderMap jsonRPCResponseHeaders(const base::Context& ctx, const structlog::Logger& logger,
                                         const std::optional<base::HeaderMap>& headers) const;
  std::vector<structlog::Attr> mcpServerURLAttrs() const;

  void record(commandReply& reply, int64_t status);
  // The channel as a metric attribute: a channel of the table by name, anything else "other".
  std::string channelAttribute(const types::Channel& channel) const;

  const structlog::Logger logger_;
  const std::map<types::Channel, channelConfig> channels_;
  const std::shared_ptr<controlplane::Responder> tunnelResponder_;
  const std::chrono::nanoseconds connectionMaxTTL_;
  const processorMetrics metrics_;
  const types::TunnelID tunnelID_;
  const std::shared_ptr<net::Client> oauthHTTPClient_;
  const std::shared_ptr<hostbus::HostRegistrationBus> hostBus_;
  const std::shared_ptr<OAuthDiscovery> oauth_;
  const std::optional<config::Url> mcpServerURL_;
  base::TimeSource* const clock_;

  // The calls in flight, from their poll to the end of their relay, by channel, caller
  // session and hosted ID, so that the caller's cancellation ends the call it names at once,
  // wherever that call waits (forwarding.cpp). Under inFlightMu_.
  struct inFlightCall {
    base::CancelFn end;  // set when its relay begins
    std::atomic<bool> cancelled{false};
    // The caller's cancellation, for the server (set before end is called).
    std::shared_ptr<mcpclient::CallerCancellation> words =
        std::make_shared<mcpclient::CallerCancellation>();
  };
  using inFlightMap = std::multimap<std::string, std::shared_ptr<inFlightCall>>;
  // A cancellation's key, remembered until its deadline when it named no call.
  struct rememberedCancel {
    std::string key;
    std::chrono::steady_clock::time_point until;
  };
  // "no response from MCP server within the connection lifetime of <ttl>": every late error.
  base::Error lifetimeError() const;
  // Under inFlightMu_: the entry of a call (the one Polled made, else a new one).
  inFlightMap::iterator enterInFlight(const controlplane::JsonRpcCommand& command,
                                      const std::string& key);
  // Under inFlightMu_: looks at a cancellation once; false when it names several calls of
  // its channel (it is then not written either).
  bool lookAtCancel(const controlplane::PolledCommand& command, const std::string& key);
  // Under inFlightMu_: true (and forgotten) when a cancellation that named no call named key.
  bool takeRemembered(const std::string& key);
  // Under inFlightMu_: the call under key has ended (its relay is over).
  void noteEnded(const std::string& key);
  // What Polled kept of a command its relay did not take (a command for another channel, one
  // refused before its relay); forgetPolled under inFlightMu_.
  void forgetPolled(const controlplane::PolledCommand* command);
  void forgetPolledCommand(const controlplane::PolledCommand* command);
  std::mutex inFlightMu_;
  inFlightMap inFlight_;
  // Calls polled whose relay has not begun, and cancellations looked at when polled (true
  // when tied to a call or to none, false when several calls matched), by command.
  std::map<const controlplane::PolledCommand*, inFlightMap::iterator> polledCalls_;
  std::map<const controlplane::PolledCommand*, bool> polledCancels_;
  std::deque<rememberedCancel> remembered_;
  // The keys of calls that ended within the memory's time (at most as many as it holds).
  std::deque<rememberedCancel> ended_;
};

// %T of a command or a message, as the messages print it.
std::string commandTypeName(const controlplane::PolledCommand& command);
std::string messageTypeName(const mcp::Message& msg);

// True for the end of a context (cancelled or deadline exceeded).
bool isContextEnd(const base::Error& err);

}  // namespace grellix::dispatcher::internal
