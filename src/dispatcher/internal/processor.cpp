/*
 * Builds the dispatcher's command processor from its parameters and takes a polled command from
 * arrival to its final reply. NewProcessor checks the configuration and freezes the channel table;
 * Process then prepares contexts, logger and a commandReply, relay picks a handler by channel and
 * command type, and settle posts a 502 when a reply was due and none went out. The commandReply is
 * the state these steps share: postFinal marks it sent, and a handler may leave a cause in it for
 * settle to report. Handlers can therefore return an error without posting it. Work that waits on
 * a peer runs under the limited lifetime, while replies are posted under the longer command
 * context.
 */
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/duration.h"
#include "base/json.h"
#include "base/text.h"
#include "dispatcher/internal/mcp_processor.h"
#include "log/logger.h"
#include "log/redact.h"
#include "net/client.h"
#include "tunnelctx/tunnelctx.h"

namespace grellix::dispatcher::internal {
namespace {

using base::Context;
using base::Error;
using structlog::Logger;

// NewProcessor refuses to start unless both names are in the channel table with supportsMCP set.
// They are compared with canonical channel names, so a name added here must be in canonical form.
constexpr std::array<std::string_view, 2> kRequiredChannels = {"main", "harpoon"};

// "[a b]": names sorted in byte order.
std::string channelNames(std::vector<std::string> names) {
  // The vector was passed by value, so sorting leaves the caller's list alone. It makes the
  // message independent of table order: with both required channels missing, the list arrives as
  // main, harpoon and prints as "[harpoon main]".
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::string requiredChannelNames() {
  return channelNames(std::vector<std::string>(kRequiredChannels.begin(), kRequiredChannels.end()));
}

// Gives the metric label for a command. The type test goes by the dynamic type and ends in a fixed
// fallback, so the label has three possible values and can't multiply series.
std::string commandTypeAttribute(const controlplane::PolledCommand& command) {
  if (dynamic_cast<const controlplane::JsonRpcCommand*>(&command) != nullptr) return "jsonrpc";
  if (dynamic_cast<const controlplane::OauthDiscoveryCommand*>(&command) != nullptr) {
    return "oauth_discovery";
  }
  return "unknown";
}

// An empty id gives a default-constructed attribute, so callers can put the result straight into
// an attribute list without testing the id first.
structlog::Attr tunnelRequestIDAttr(const types::TunnelServiceRequestID& id) {
  if (id.empty()) return {};
  return structlog::String("tunnel_request_id", id.String());
}

// The error object of an oauth_discovery_response: compact, members in key order.
std::string oauthErrorObject(std::string_view code, std::string_view message,
                             std::string_view type) {
  // nlohmann reads a braced list of pairs whose first elements are strings as an object, so the
  // nested braces give {"error":{"code":...,"message":...,"type":...}}. Adding an element that is
  // not such a pair would turn that level into an array.
  nlohmann::json body = {{"error", {{"code", code}, {"message", message}, {"type", type}}}};
  return base::MarshalJSON(body);
}

}  // namespace

// The posting code uses this to tell a reply cut short by the end of its context from a real
// delivery failure, and logs the two at different levels.
bool isContextEnd(const Error& err) {
  return base::Is(err, base::ErrorKind::kCanceled) ||
         base::Is(err, base::ErrorKind::kDeadlineExceeded);
}

// The text goes into returned errors and follows the dynamic type; a command of neither known type
// gets the base name.
std::string commandTypeName(const controlplane::PolledCommand& command) {
  if (dynamic_cast<const controlplane::JsonRpcCommand*>(&command) != nullptr) {
    return "*controlplane.JsonRpcCommand";
  }
  if (dynamic_cast<const controlplane::OauthDiscoveryCommand*>(&command) != nullptr) {
    return "*controlplane.OauthDiscoveryCommand";
  }
  return "*controlplane.PolledCommand";
}

std::string messageTypeName(const mcp::Message& msg) {
  return msg.IsRequest() ? "*jsonrpc.Request" : "*jsonrpc.Response";
}

// Keeps the metric label to at most 27 values: the 26 names below and "other". The match is exact
// and case-sensitive, so "tools/call" passes through while "Tools/Call" becomes "other". Keep the
// array size equal to the number of entries: a spare slot would be an empty view, and an empty
// method would then match it instead of giving "other".
std::string boundedMethodAttribute(std::string_view method) {
  // The protocol's own method names; a hosted client can send any text, and each
  // distinct value would be a series of its own.
  static constexpr std::array<std::string_view, 26> kKnown = {
      "initialize",
      "ping",
      "tools/list",
      "tools/call",
      "resources/list",
      "resources/read",
      "resources/templates/list",
      "resources/subscribe",
      "resources/unsubscribe",
      "prompts/list",
      "prompts/get",
      "completion/complete",
      "logging/setLevel",
      "sampling/createMessage",
      "roots/list",
      "elicitation/create",
      "notifications/initialized",
      "notifications/cancelled",
      "notifications/progress",
      "notifications/message",
      "notifications/roots/list_changed",
      "notifications/resources/list_changed",
      "notifications/resources/updated",
      "notifications/tools/list_changed",
      "notifications/prompts/list_changed",
      "notifications/elicitation/complete",
  };
  for (auto known : kKnown) {
    if (known == method) return std::string(method);
  }
  return "other";
}

// Encodes a JSON-RPC error that answers request under its own id. The status shapes only the
// message text; the JSON-RPC code is the internal-error code whatever the status. A null err
// leaves the status text alone, and a null request fails, since there would be no id to answer.
base::Result<std::string> buildJSONRPCErrorResponse(const mcp::Message* request, int64_t status,
                                                    const Error* err) {
  if (request == nullptr) return base::Fail("nil request provided to build error response");
  // Zero counts as "no status known" and becomes 500. The range check precedes the narrowing cast
  // to int, so a status such as 1200 skips the lookup and takes the generic "mcp transport error"
  // text, as does a status without a text.
  int64_t code = status == 0 ? 500 : status;
  std::string text(code > 0 && code < 1000 ? net::StatusText(static_cast<int>(code)) : "");
  if (text.empty()) text = "mcp transport error";
  std::string message = err != nullptr ? text + ": " + err->what() : text;
  return mcp::Encode(mcp::NewErrorResponse(request->id, mcp::kInternalError, message));
}

std::pair<std::chrono::nanoseconds, bool> computeEndToEndLatency(base::TimeSource& clock,
                                                                 base::SystemTime t) {
  // A default-constructed time means "not set". Without this test the result would be the time
  // since the clock's epoch, and one such sample would swamp the histogram.
  if (t == base::SystemTime()) return {{}, false};
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - t);
  // A time ahead of the local clock, as when two hosts' clocks differ, gives a negative value.
  // With t two seconds ahead, elapsed is -2 s and the pair says unusable rather than reporting
  // zero.
  if (elapsed < std::chrono::nanoseconds(0)) return {{}, false};
  return {elapsed, true};
}

base::Result<processorMetrics> newProcessorMetrics(const telemetry::Meter* meter) {
  if (meter == nullptr) return base::Fail("meter cannot be nil");
  // The parameter points to a const meter, so the instruments are created through a local copy. If
  // either can't be created the whole call fails, and NewProcessor with it.
  telemetry::Meter m = *meter;
  auto latency = m.Float64Histogram(
      "command_end_to_end_latency_milliseconds", "ms",
      "Latency in milliseconds from control-plane enqueue to final response delivery.");
  if (!latency) return base::Fail(latency.error());
  auto unsupported =
      m.Int64Counter("command_unsupported_channel_total", "{count}",
                     "Count of polled commands dropped due to unsupported channels.");
  if (!unsupported) return base::Fail(unsupported.error());
  return processorMetrics{*latency, *unsupported};
}

// Records up to two samples for a command, one from enqueue and one from poll, and sets a flag for
// each so that a second call with the same flags adds nothing. The end-to-end flag is set only
// when a sample was recorded: with an unusable enqueue time it stays false, and a later call tries
// again.
void processorMetrics::recordCommandLatencies(base::TimeSource& clock, const std::string& tunnel_id,
                                              int64_t status, const telemetry::Attributes& attrs,
                                              base::SystemTime enqueued_at,
                                              base::SystemTime polled_at,
                                              latencyFlags& flags) const {
  telemetry::Attributes all = attrs;
  all.emplace_back("tunnel_id", tunnel_id);
  all.emplace_back("tunnel_service_status", status);
  if (!flags.end_to_end) {
    auto [elapsed, usable] = computeEndToEndLatency(clock, enqueued_at);
    if (usable) {
      // The sample is a copy because the poll branch below appends its own latency_type to the
      // same base list; sharing one list would put two latency_type values on the poll sample.
      auto sample = all;
      sample.emplace_back("latency_type", "enqueue_to_response");
      recordCommandEndToEndLatency(elapsed, sample);
      flags.end_to_end = true;
    }
  }
  if (!flags.poll) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - polled_at);
    all.emplace_back("latency_type", "poll_to_response");
    recordCommandEndToEndLatency(elapsed, all);
    flags.poll = true;
  }
}

void processorMetrics::recordCommandEndToEndLatency(std::chrono::nanoseconds d,
                                                    const telemetry::Attributes& attrs) const {
  // A default-constructed processorMetrics has null instruments. Both record methods then do
  // nothing, so callers need no test of their own.
  if (!commandEndToEndLatency) return;
  // Whole milliseconds, truncated towards zero.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  commandEndToEndLatency->Record(static_cast<double>(ms), attrs);
}

void processorMetrics::recordUnsupportedChannel(const telemetry::Attributes& attrs) const {
  if (unsupportedChannel) unsupportedChannel->Add(1, attrs);
}

namespace {

// Adapts the oauth package's free functions to the OAuthDiscovery interface, so that NewProcessor
// can be given another implementation. It holds nothing but the timings, which are const and
// passed to each call.
class packageDiscovery : public OAuthDiscovery {
 public:
  explicit packageDiscovery(oauth::DiscoveryTimings timings) : timings_(std::move(timings)) {}

  base::Result<std::vector<oauth::DiscoveryCandidate>> BuildOAuthDiscoveryCandidates(
      const Context& ctx, const net::Client* client, const config::Url& server_url,
      const Logger& logger) override {
    auto built = oauth::BuildOAuthDiscoveryCandidates(ctx, client, server_url, &logger, timings_);
    if (!built) return base::Fail(built.error());
    return std::move(built->candidates);
  }
  oauth::FetchOutcome FetchOAuthMetadata(const Context& ctx, const net::Client* client,
                                         const std::vector<oauth::DiscoveryCandidate>& candidates,
                                         const Logger& logger) override {
    return oauth::FetchOAuthMetadata(ctx, client, candidates, &logger, timings_);
  }
  base::Result<hostbus::URLBundle> BuildURLBundleFromPRMDWithAuthServerMetadata(
      const Context& ctx, const net::Client* client, std::string_view document,
      base::SystemTime now, const config::Url* source_url, const Logger& logger) override {
    auto built = oauth::buildURLBundleFromPRMDWithAuthServerMetadata(ctx, client, document, now,
                                                                     source_url, &logger, timings_);
    // Here error is an optional that holds a value on failure, unlike the status in a PostOutcome.
    // The bundle is dereferenced without a test of its own, so this relies on a result without an
    // error carrying one.
    if (built.error) return base::Fail(*built.error);
    return std::move(*built.bundle);
  }

 private:
  const oauth::DiscoveryTimings timings_;
};

}  // namespace

std::shared_ptr<OAuthDiscovery> NewOAuthDiscovery(oauth::DiscoveryTimings timings) {
  return std::make_shared<packageDiscovery>(std::move(timings));
}

// Checks run before anything is built, and the first failure ends the call, so a processor that
// exists has passed them all. HostBus is not among the required parts: when it is null, OAuth
// discovery still answers the caller but publishes no bundle.
base::Result<std::shared_ptr<Processor>> NewProcessor(processorParams p) {
  const auto fail = [](std::string text) { return base::Fail("dispatcher processor: " + text); };
  if (!p.Logger || !*p.Logger) return fail("nil logger");
  if (!p.TunnelResponder) return fail("nil responder");
  if (!p.MCPConfig) return fail("nil MCP config");
  // The TTL becomes the timeout of each command's lifetime. Zero or less would end that lifetime
  // at once, so one nanosecond is the least accepted.
  if (p.MCPConfig->connection_max_ttl < std::chrono::nanoseconds(1)) {
    return fail("non-positive MCP connection TTL");
  }
  if (!p.ControlPlaneCfg) return fail("nil control-plane config");
  if (!p.MeterProvider) return fail("nil meter provider");
  if (!p.OAuthHTTPClient) return fail("nil oauth http client");

  Logger logger = log::WithComponent(*p.Logger, "dispatcher");

  telemetry::Meter meter = p.MeterProvider->GetMeter("dispatcher");
  auto metrics = newProcessorMetrics(&meter);
  if (!metrics) return base::Fail(Error::Wrap(metrics.error(), "dispatcher processor"));

  const auto& kind = p.MCPConfig->transport_kind;
  // An empty transport kind is treated as streamable HTTP, which needs a server URL. Other kinds
  // may go without one, and processOauthDiscoveryCommand then refuses at run time.
  if ((kind.empty() || kind == config::kMCPTransportHTTPStreamable) && !p.MCPConfig->server_url) {
    return fail("missing MCP server URL");
  }

  std::map<types::Channel, channelConfig> channels;
  if (p.Bindings) {
    for (const auto& [name, binding] : *p.Bindings) {
      // The table is keyed by canonical names because Process looks channels up in that form. Two
      // bindings whose names differ only before normalization would share a key, so the second is
      // refused as a duplicate instead of silently replacing the first.
      types::Channel canonical = name.Canonical();
      if (canonical.empty()) {
        return fail(fmt::format("channel name {} is invalid after normalization",
                                base::Quote(name.String())));
      }
      if (channels.count(canonical) > 0) {
        return fail(fmt::format("duplicate channel {}", base::Quote(canonical.String())));
      }
      // A binding without MCP support may have a null transport, because relay turns its commands
      // away before the transport is needed.
      if (binding.SupportsMCP && !binding.Transport) {
        return fail(fmt::format("nil transport for channel {} with supportsMCP=true",
                                base::Quote(canonical.String())));
      }
      // relay serves OAuth discovery on the main channel alone, so the flag on another channel
      // would have no effect; refusing it here shows the mistake at startup.
      if (canonical.String() != types::kMainChannel && binding.SupportsOAuth) {
        return fail(fmt::format("non-main channel {} must not set supportsOAuth=true",
                                base::Quote(canonical.String())));
      }
      channels[canonical] = channelConfig{binding.Transport,
                                          {binding.SupportsMCP, binding.SupportsOAuth},
                                          binding.Priority,
                                          binding.Routable};
    }
  }

  // All missing channels are gathered before failing, so one start reports the full list. This
  // must come before the next loop, whose at() throws for a channel that is not in the table.
  std::vector<std::string> missing;
  for (auto required : kRequiredChannels) {
    if (channels.count(types::Channel(required)) == 0) missing.emplace_back(required);
  }
  if (!missing.empty()) {
    return fail(fmt::format("missing required channels {} (required channels: {})",
                            channelNames(missing), requiredChannelNames()));
  }
  for (auto required : kRequiredChannels) {
    if (!channels.at(types::Channel(required)).features.supportsMCP) {
      return fail(
          fmt::format("required channel {} must set supportsMCP=true (required channels: {})",
                      base::Quote(required), requiredChannelNames()));
    }
  }

  struct registration {
    std::string name;
    int priority;
    bool routable_now, supports_mcp, supports_oauth;
  };
  std::vector<registration> regs;
  for (const auto& [name, cfg] : channels) {
    // routable_now is a snapshot for the startup log. relay asks the predicate again for each
    // command, so a channel logged as not routable can be served later.
    regs.push_back({name.String(), cfg.priority, cfg.isRoutable(), cfg.features.supportsMCP,
                    cfg.features.supportsOAuth});
  }
  // Lower priority numbers come first and equal ones go by name. Names are unique keys of the
  // table, so the order is fully determined: (b, 1), (a, 2), (c, 1) is listed as b, c, a.
  std::stable_sort(regs.begin(), regs.end(), [](const registration& a, const registration& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.name < b.name;
  });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : regs) {
    list.push_back({{"name", r.name},
                    {"priority", r.priority},
                    {"routable_now", r.routable_now},
                    {"supports_mcp", r.supports_mcp},
                    {"supports_oauth", r.supports_oauth}});
  }
  logger.Info(Context(), "dispatcher channels registered",
              {structlog::Any("channels", std::move(list))});

  // The processor keeps a raw pointer to the clock and doesn't own it, so a clock passed in must
  // outlive the processor.
  base::TimeSource* clock = p.Clock != nullptr ? p.Clock : &base::SystemClock();
  if (!p.OAuth) p.OAuth = NewOAuthDiscovery();
  // The arguments may be evaluated in any order. That is harmless as long as no member is both
  // moved from and read here: MCPConfig and ControlPlaneCfg are only read, the others are each
  // moved once.
  return std::shared_ptr<Processor>(std::make_shared<mcpProcessor>(
      std::move(logger), std::move(channels), std::move(p.TunnelResponder),
      p.MCPConfig->connection_max_ttl, std::move(*metrics), p.ControlPlaneCfg->tunnel_id,
      std::move(p.OAuthHTTPClient), std::move(p.HostBus), std::move(p.OAuth),
      p.MCPConfig->server_url, clock));
}

// The argument must be canonical to match a key; Process makes it so. A known channel that is
// refused as unroutable keeps its name, and only names outside the table fold into "other". The
// table is const after construction, so no lock is needed.
std::string mcpProcessor::channelAttribute(const types::Channel& channel) const {
  return channels_.count(channel) > 0 ? channel.String() : "other";
}

// Runs one command to its end on the calling thread. The returned status is the relay's own
// outcome, so it can be a failure even when the caller was answered, as after a refused channel.
base::Status mcpProcessor::Process(const Context& parent,
                                   const controlplane::PolledCommandPtr& command) {
  if (!command) return base::Fail("dispatcher processor: nil command");
  // Declared ahead of the other guards, so it runs after them, and on every return below,
  // including the early one for a missing shard token. What Polled kept is keyed by the command's
  // address, so it has to go before the command can be freed and its address reused.
  struct forgetOnReturn {
    mcpProcessor* self;
    const controlplane::PolledCommand* command;
    ~forgetOnReturn() { self->forgetPolledCommand(command); }
  } forget{this, command.get()};
  Context ctx = tunnelctx::ContextWithRequestID(parent, command->RequestID().String());
  if (auto cp_id = types::NewControlPlaneRequestIDFromHeader(&command->Headers())) {
    ctx = tunnelctx::ContextWithControlPlaneCommandRequestID(ctx, *cp_id);
  }
  // This return comes before a commandReply exists and before settle, so the failure goes back to
  // Process's caller and nothing is posted.
  if (command->ShardToken().empty()) {
    return base::Fail("dispatcher processor: missing shard token for request " +
                      command->RequestID().String());
  }
  ctx = tunnelctx::ContextWithShardToken(ctx, command->ShardToken());
  // The identifiers are put into ctx before the logger is built from it. One added later in this
  // method, such as the channel, is in cmd_ctx but not in the context the logger was given.
  if (auto session = command->SessionID()) ctx = tunnelctx::ContextWithSessionID(ctx, *session);
  // A caller's credential headers stay out of this command's records, whoever repeats them.
  const log::ContextLogger logger(
      ctx, log::WithMaskedValues(logger_, log::HeaderCredentials(command->Headers())));

  // Cancelling on return ends whatever is still running under this command's context, on normal
  // and exceptional exits alike.
  auto [cmd_ctx, cancel] = Context::WithCancel(ctx);
  struct cancelOnReturn {
    base::CancelFn fn;
    ~cancelOnReturn() { fn(); }
  } guard{cancel};

  // A command that names no channel belongs to main. Other names are canonicalized to match the
  // keys of the channel table.
  types::Channel channel = command->Channel().empty() ? types::Channel(types::kMainChannel)
                                                      : command->Channel().Canonical();
  cmd_ctx = tunnelctx::ContextWithChannel(cmd_ctx, channel);

  // The one lifetime of every command, whatever its kind: nothing a peer does (silence, a
  // header and then silence, a byte now and then) holds a worker past it.
  auto [life, cancel_life] = Context::WithTimeout(cmd_ctx, connectionMaxTTL_);
  struct cancelLifeOnReturn {
    base::CancelFn fn;
    ~cancelLifeOnReturn() { fn(); }
  } life_guard{cancel_life};

  commandReply reply;
  reply.command = command.get();
  reply.channel = channel;
  reply.ctx = cmd_ctx;
  reply.life = life;
  reply.logger = logger.Get();
  // reply.request points into the command and reply.command at it, so both stay valid only while
  // the command does. The form is chosen before relay runs, so that settle knows how to answer
  // even if relay fails at its first step. A command of neither type keeps kNone and gets no
  // reply.
  if (const auto* rpc = dynamic_cast<const controlplane::JsonRpcCommand*>(command.get())) {
    // A hosted-side response answers the MCP server and expects nothing back.
    if (rpc->Message().IsRequest()) {
      reply.form = commandReply::Form::kJSONRPC;
      reply.request = &rpc->Message();
    }
  } else if (dynamic_cast<const controlplane::OauthDiscoveryCommand*>(command.get()) != nullptr) {
    reply.form = commandReply::Form::kOAuth;
    reply.attrs = {{"request_kind", "oauth_discovery"}, {"channel", channelAttribute(channel)}};
  }

  base::Status outcome = base::Ok();
  // An exception becomes a failed outcome rather than leaving this method, so settle still runs
  // and a waiting caller gets its error.
  try {
    outcome = relay(cmd_ctx, logger, *command, channel, reply);
  } catch (const std::exception& e) {
    // One command's fault ends that command only.
    logger.Error(cmd_ctx, "dispatcher relay failed", {structlog::String("error", e.what())});
    outcome = base::Fail(std::string("relay failed: ") + e.what());
  }
  // Names the time limit as the reason, but only when the relay failed, gave no cause of its own,
  // and life ended by its deadline rather than by cancellation. A more exact cause left by a
  // handler wins.
  if (!outcome && !reply.cause && life.Done() &&
      base::Is(life.Err(), base::ErrorKind::kDeadlineExceeded)) {
    reply.cause = Error::Wrap(outcome.error(), "no answer within the connection lifetime of " +
                                                   base::FormatDuration(connectionMaxTTL_));
  }
  // This must come before the return: the guards cancel cmd_ctx on the way out, and settle posts
  // nothing once that context is done.
  settle(reply, outcome);
  return outcome;
}

base::Status mcpProcessor::relay(const Context& cmd_ctx, const log::ContextLogger& logger,
                                 const controlplane::PolledCommand& command,
                                 const types::Channel& channel, commandReply& reply) {
  // Unknown, currently unroutable and non-MCP channels all get the same refusal. The test covers
  // every command type, so OAuth discovery needs supportsMCP on its channel as well as
  // supportsOAuth.
  auto it = channels_.find(channel);
  if (it == channels_.end() || !it->second.isRoutable() || !it->second.features.supportsMCP) {
    return rejectUnsupportedChannel(cmd_ctx, logger.Get(), command, channel, reply);
  }
  if (const auto* rpc = dynamic_cast<const controlplane::JsonRpcCommand*>(&command)) {
    return processJsonRpcCommand(cmd_ctx, logger, *rpc, channel, it->second, reply);
  }
  if (dynamic_cast<const controlplane::OauthDiscoveryCommand*>(&command) != nullptr) {
    if (channel.String() == types::kMainChannel && it->second.features.supportsOAuth) {
      return processOauthDiscoveryCommand(cmd_ctx, logger.Get(), reply);
    }
    return rejectUnsupportedChannel(cmd_ctx, logger.Get(), command, channel, reply);
  }
  // Process left the reply form at kNone for such a command, so this error is returned and settle
  // posts nothing.
  logger.Error(cmd_ctx, "polled command was not a JSON-RPC command");
  return base::Fail("unexpected command type " + commandTypeName(command));
}

// posted.error is a status that is true on success. Success marks the reply sent; a failure with
// not_sent true leaves it unsent, so settle may still answer; a failure with not_sent false marks
// it sent, because the outcome is unknown.
controlplane::PostOutcome mcpProcessor::postFinal(commandReply& reply, const Context& ctx,
                                                  const types::TunnelResponse& response) {
  auto posted = postResponse(*reply.command, ctx, response);
  // A post that failed once its request left may still have reached the tunnel service:
  // another reply could be a second answer, so none follows.
  if (posted.error || !posted.not_sent) reply.sent = true;
  return posted;
}

controlplane::PostOutcome mcpProcessor::postResponse(const controlplane::PolledCommand& command,
                                                     const Context& ctx,
                                                     const types::TunnelResponse& response) {
  auto posted = tunnelResponder_->PostResponse(ctx, command.RequestID(), &response);
  // The test of ctx tells the client's own timeout from the end of the command. The new error is
  // made from the text alone and not wrapped, because a wrapped one could still match
  // kDeadlineExceeded and be taken for a context end.
  if (!posted.error && base::Is(posted.error.error(), base::ErrorKind::kDeadlineExceeded) &&
      !ctx.Done()) {
    posted.error = base::Fail(
        Error::New("the post to the tunnel service timed out: " + posted.error.error().what()));
  }
  return posted;
}

// The flags live in the reply, so recording the same command again doesn't add a second sample.
// reply.command must be set, as Process does before relay.
void mcpProcessor::record(commandReply& reply, int64_t status) {
  metrics_.recordCommandLatencies(*clock_, tunnelID_.String(), status, reply.attrs,
                                  reply.command->EnqueuedAt(), reply.command->PolledAt(),
                                  reply.flags);
}

// Runs once after relay, whatever its outcome, and is the last chance to answer. The early returns
// cover a command that expects no reply, one already answered and an agent that is stopping.
void mcpProcessor::settle(commandReply& reply, const base::Status& outcome) {
  if (reply.form == commandReply::Form::kNone || reply.sent) return;
  const Logger& logger = reply.logger;
  // Tests the command's context and not its lifetime: an expired lifetime is the very case in
  // which the caller still has to be told.
  if (reply.ctx.Done()) {
    logger.Debug(reply.ctx, "command context ended before its final reply; nothing is posted",
                 {structlog::Err(reply.ctx.Err())});
    return;
  }
  // The cause named by the relay comes first, then its returned error. The last text covers a
  // relay that returned success although a reply was due and none was sent.
  Error cause = reply.cause ? *reply.cause
                : !outcome  ? outcome.error()
                            : Error::New("the relay ended without a reply");
  // A cancellation is the agent's stop, whichever part it reached first: a stdio child the
  // stop signal was passed on to can end its output before the stop reaches this command's
  // context. A stopping agent posts nothing more.
  if (base::Is(cause, base::ErrorKind::kCanceled)) {
    logger.Debug(reply.ctx, "relay canceled before its final reply; nothing is posted",
                 {structlog::Err(cause)});
    return;
  }
  // The text goes to the hosted caller: what a cause quotes of a URL or a header stays masked.
  cause = Error::New(log::RedactText(cause.what()));

  std::optional<types::TunnelResponse> response;
  if (reply.form == commandReply::Form::kJSONRPC) {
    auto payload = buildJSONRPCErrorResponse(reply.request, 502, &cause);
    if (!payload) {
      logger.Error(reply.ctx, "failed to encode terminal error response for control plane",
                   {structlog::Err(payload.error())});
      // Without a payload there is nothing to post, so the log line is the only trace of this
      // failure.
      return;
    }
    // upstream_headers is unset when the relay ended before the write's headers were known; the
    // optional is passed on as it is, and jsonRPCResponseHeaders handles both cases.
    response = types::NewTunnelResponse(
        std::move(*payload), jsonRPCResponseHeaders(reply.ctx, logger, reply.upstream_headers), 502,
        reply.channel);
  } else {
    response = types::NewOAuthDiscoveryResponse(
        oauthErrorObject("oauth_discovery_failed", cause.what(), "upstream_error"),
        base::HeaderMap(), 502, reply.channel);
  }
  auto posted = postFinal(reply, reply.ctx, *response);
  // A failed post is logged and not tried again, since settle is the last step. Latency is
  // recorded on success alone, so it measures replies that were delivered.
  if (!posted.error) {
    const Error& err = posted.error.error();
    std::vector<structlog::Attr> attrs = {structlog::Err(err),
                                          tunnelRequestIDAttr(posted.request_id)};
    if (isContextEnd(err)) {
      logger.Debug(reply.ctx,
                   "MCP connection context canceled while delivering terminal error response",
                   std::move(attrs));
    } else {
      logger.Error(reply.ctx, "failed to post terminal error response to control plane",
                   std::move(attrs));
    }
    return;
  }
  record(reply, 502);
  logger.Warn(reply.ctx, "dispatcher posted terminal downstream error response to control plane",
              {structlog::Int("status_code", 502), structlog::String("error", cause.what()),
               tunnelRequestIDAttr(posted.request_id)});
}

// Answers a refused command with status 400 in the format its type expects. final_reply is the
// command's shared state, while the local reply is the message to post.
base::Status mcpProcessor::rejectUnsupportedChannel(const Context& ctx, const Logger& logger,
                                                    const controlplane::PolledCommand& command,
                                                    const types::Channel& channel,
                                                    commandReply& final_reply) {
  Error cause = Error::New("unsupported channel " + base::Quote(channel.String()));
  logger.Error(ctx, "dispatcher received unsupported channel",
               {structlog::String("channel", channel.String())});
  // Counted before it is known whether a reply is due, so refused commands that get no answer are
  // included.
  metrics_.recordUnsupportedChannel({{"tunnel_id", tunnelID_.String()},
                                     {"channel", channelAttribute(channel)},
                                     {"command_type", commandTypeAttribute(command)}});

  const auto no_reply = [&] {
    return base::Fail(fmt::format("unsupported channel {} for command type {}",
                                  base::Quote(channel.String()), commandTypeName(command)));
  };
  std::optional<types::TunnelResponse> reply;
  if (const auto* rpc = dynamic_cast<const controlplane::JsonRpcCommand*>(&command)) {
    const mcp::Message& msg = rpc->Message();
    // A hosted-side response has no caller waiting, so the refusal is only returned to Process.
    if (!msg.IsRequest()) return no_reply();
    auto payload = buildJSONRPCErrorResponse(&msg, 400, &cause);
    // final_reply is still unsent here, so settle goes on to try a 502 carrying this error.
    if (!payload) return base::Fail(Error::Wrap(payload.error(), "build channel error response"));
    reply = types::NewTunnelResponse(std::move(*payload), base::HeaderMap(), 400, channel);
  } else if (dynamic_cast<const controlplane::OauthDiscoveryCommand*>(&command) != nullptr) {
    reply = types::NewOAuthDiscoveryResponse(
        oauthErrorObject("unsupported_channel", cause.what(), "invalid_request_error"),
        base::HeaderMap(), 400, channel);
  } else {
    return no_reply();
  }

  auto posted = postFinal(final_reply, ctx, *reply);
  if (!posted.error) {
    logger.Error(ctx, "failed to post channel error response to control plane",
                 {structlog::Err(posted.error.error()), tunnelRequestIDAttr(posted.request_id)});
    // If the post was refused before it left, settle follows with a 502; otherwise postFinal has
    // marked the reply sent and the caller gets nothing more.
    return posted.error;
  }
  // A failure even though the 400 was delivered: the command was not served, and Process returns
  // this status. settle sees the reply as sent and adds nothing.
  return base::Fail(cause);
}

// Finds candidate URLs, fetches the metadata, publishes the hosts it names if there is a bus, then
// posts the document. A failure before the post returns an error with nothing sent, and settle
// turns that into the 502 the caller sees.
base::Status mcpProcessor::processOauthDiscoveryCommand(const Context& ctx, const Logger& logger,
                                                        commandReply& final_reply) {
  if (!mcpServerURL_) return base::Fail("dispatcher processor: missing MCP server URL");
  const Context& life = final_reply.life;
  auto candidates =
      oauth_->BuildOAuthDiscoveryCandidates(life, oauthHTTPClient_.get(), *mcpServerURL_, logger);
  if (!candidates) return base::Fail(candidates.error());
  if (candidates->empty()) return base::Fail("dispatcher processor: missing OAuth metadata URLs");

  oauth::FetchOutcome fetched =
      oauth_->FetchOAuthMetadata(life, oauthHTTPClient_.get(), *candidates, logger);
  // The response decides success. If it is absent, the fetch error is used when there is one, else
  // a fixed text, so the caller's 502 has a reason either way.
  if (!fetched.response) {
    Error err = fetched.error ? *fetched.error
                              : Error::New("dispatcher processor: no OAuth metadata response");
    logger.Error(ctx, "failed to fetch OAuth discovery ProtectedResourceMetaData",
                 {structlog::Err(err)});
    return base::Fail(err);
  }
  const types::TunnelResponse& reply = *fetched.response;

  // Publishing comes before the reply, so when it succeeds the bus has the hosts before the caller
  // can act on the document. It is an extra, though: a failure to build or publish is logged as a
  // warning and the document is posted all the same.
  if (hostBus_) {
    auto bundle = oauth_->BuildURLBundleFromPRMDWithAuthServerMetadata(
        life, oauthHTTPClient_.get(), reply.Payload(), clock_->Now(),
        fetched.selected_url ? &*fetched.selected_url : nullptr, logger);
    if (!bundle) {
      logger.Warn(ctx, "failed to build OAuth discovery host bundle",
                  {structlog::Err(bundle.error())});
    } else {
      // The count is taken first because the bundle is moved into Publish and its urls can't be
      // relied on afterwards.
      auto url_count = static_cast<int64_t>(bundle->urls.size());
      if (auto st = hostBus_->Publish(life, std::move(*bundle)); !st) {
        logger.Warn(ctx, "failed to publish OAuth discovery host bundle",
                    {structlog::Err(st.error())});
      } else {
        logger.Info(ctx, "published OAuth discovery host bundle",
                    {structlog::Int("url_count", url_count)});
      }
    }
  }

  // Posted under ctx, so a document fetched just before the lifetime ran out, or a publish that
  // used up the rest of it, still reaches the caller.
  auto posted = postFinal(final_reply, ctx, reply);
  if (!posted.error) {
    const Error& err = posted.error.error();
    if (isContextEnd(err)) {
      logger.Warn(ctx, "context canceled while posting OAuth discovery response",
                  {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)});
    } else {
      logger.Error(ctx, "failed to post OAuth discovery response to control plane",
                   {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)});
      // Refused before it left (the encoder's words name internal types): the hosted
      // caller reads what happened in the agent's own words.
      if (posted.not_sent) {
        final_reply.cause = Error::New(
            "the OAuth metadata document was fetched but refused: the agent could not encode it "
            "for the tunnel service");
      }
    }
    return posted.error;
  }
  // The sample carries the fetched response's own status, where settle records 502, so the two
  // outcomes can be told apart in the metric.
  record(final_reply, reply.ResponseCode());
  logger.Info(ctx, "dispatcher delivered OAuth discovery response to control plane",
              {structlog::Int("status_code", reply.ResponseCode())});
  return base::Ok();
}

}  // namespace grellix::dispatcher::internal
