// JSON-RPC forwarding: one command to its channel's MCP server and every answer back.
#include <algorithm>
#include <cctype>

#include "base/duration.h"
#include "base/text.h"
#include "dispatcher/internal/mcp_processor.h"
#include "log/logger.h"
#include "tunnelctx/tunnelctx.h"

namespace grellix::dispatcher::internal {

using base::Context;
using base::Error;
using base::HeaderMap;
using structlog::Attr;
using structlog::Logger;

// Relays one JSON-RPC command to its MCP server and posts what comes back. processJsonRpcCommand
// connects and writes, then acknowledges a notification, posts an upstream error, or lets
// forwardResponses read until a call's answer arrives; commandState carries the command's state
// between these steps. Calls and cancellations are matched through maps and lists guarded by
// inFlightMu_. Polled files them before a worker takes the command, and processing picks that
// result up. A relay that ends without a final answer leaves its reason in reply.cause.
struct mcpProcessor::commandState {
  Context ctx;
  // The command's lifetime (commandReply::life) with the call's identifiers: connect, write
  // and reading all run under it, so a hung upstream frees its worker when the lifetime passes.
  Context life;
  Logger logger;
  // Held by reference, as are request and reply, so all three must outlive this state.
  const controlplane::JsonRpcCommand& command;
  const mcp::Message& request;
  types::Channel channel;
  // Stays 0 until the write returns, then holds the normalized status that the replies are posted
  // with.
  int status = 0;
  std::optional<HeaderMap> upstream_headers;
  // The command's final reply; its context and logger follow the ones above.
  commandReply& reply;
  // A call's entry among the calls in flight; its caller may cancel it.
  inFlightCall* call = nullptr;

  // A notification has no entry, so this is false for it.
  bool cancelledByCaller() const { return call != nullptr && call->cancelled; }
  // The command's lifetime (the one in reply, not a context below it) has passed.
  bool lifetimeReached() const {
    // Both tests are needed: a context that was cancelled is done as well, but only a passed
    // deadline counts as the lifetime.
    return reply.life.Done() && base::Is(reply.life.Err(), base::ErrorKind::kDeadlineExceeded);
  }

  // Changes the context and logger here and in reply together, so whatever settles the reply logs
  // with the same identifiers.
  void setContext(Context c, Logger l) {
    ctx = std::move(c);
    logger = std::move(l);
    reply.ctx = ctx;
    reply.logger = logger;
  }
};

namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kJSONContentType = "application/json";

std::string idText(const mcp::JsonRpcId& id) {
  switch (id.kind) {
    case mcp::JsonRpcId::Kind::kString:
      return id.text;
    case mcp::JsonRpcId::Kind::kNumber:
      return std::to_string(id.number);
    default:
      return id.ToJson();
  }
}

// Keeps a numeric ID numeric in the log, so the number 7 and the string "7" can be told apart.
Attr jsonRPCIDAttr(std::string key, const mcp::JsonRpcId& id) {
  if (id.kind == mcp::JsonRpcId::Kind::kNumber) return structlog::Int(std::move(key), id.number);
  if (id.kind == mcp::JsonRpcId::Kind::kString) return structlog::String(std::move(key), id.text);
  return structlog::String(std::move(key), id.ToJson());
}

std::vector<Attr> messageSummaryAttrs(const mcp::Message& msg) {
  std::vector<Attr> out;
  if (msg.IsResponse()) {
    out.push_back(structlog::String("message_kind", "response"));
    out.push_back(structlog::Bool("has_error", !msg.error.empty()));
  } else {
    out.push_back(structlog::String("message_kind", "request"));
    out.push_back(structlog::String("method", msg.method));
    out.push_back(structlog::Bool("is_call", msg.IsCall()));
  }
  if (msg.id.IsSet()) out.push_back(structlog::String("id", idText(msg.id)));
  return out;
}

// Describes the response and adds the call's method, which a response does not carry itself.
std::vector<Attr> jsonRPCResponseCorrelationAttrs(const mcp::Message& call,
                                                  const mcp::Message& response) {
  std::vector<Attr> out = messageSummaryAttrs(response);
  out.push_back(structlog::String("rpc_method", call.method));
  if (response.id.IsSet()) out.push_back(jsonRPCIDAttr("rpc_response_id", response.id));
  if (!response.error.empty()) {
    std::string message;
    if (auto rpc_err = response.Error()) {
      out.push_back(structlog::Int("rpc_error_code", rpc_err->code));
      message = rpc_err->message;
    }
    // An error that does not parse, or parses with an empty message, is logged as its raw text
    // instead.
    if (message.empty()) message = response.error;
    if (!message.empty()) out.push_back(structlog::String("rpc_error_message", message));
  }
  return out;
}

telemetry::Attributes requestKindAttributes(const mcp::Message& request) {
  telemetry::Attributes out;
  out.emplace_back("request_kind", request.IsCall() ? "call" : "notification");
  if (!request.method.empty()) {
    // The method is text chosen by the caller, so it passes through boundedMethodAttribute before
    // it becomes a metric attribute.
    out.emplace_back("request_method", boundedMethodAttribute(request.method));
  }
  return out;
}

Attr tunnelRequestIDAttr(const types::TunnelServiceRequestID& id) {
  // An empty attribute lets callers put the result into a list without checking the ID first.
  if (id.empty()) return {};
  return structlog::String("tunnel_request_id", id.String());
}

std::vector<Attr> concat(std::vector<Attr> a, const std::vector<Attr>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A message without any member: what a connection would give for "nothing" without an error.
bool isEmptyMessage(const mcp::Message& msg) {
  // Params are not looked at: a message with params alone still counts as empty.
  return !msg.id.IsSet() && msg.method.empty() && msg.result.empty() && msg.error.empty();
}

// The key of a call in flight: its channel, its hosted ID by value and its caller's session.
// Neither a channel name nor an ID's JSON holds a line feed, so the key up to its second one
// names the ID on the channel whatever the session.
std::string inFlightKey(const types::Channel& channel, const std::optional<std::string>& session,
                        mcp::JsonRpcId id) {
  // Works on the by-value copy: without the spelling, 1 and 1.0 give one key, so a cancellation
  // finds its call however the ID was written. On channel "billing" with ID 7 and session "s1" the
  // key is "billing\n7\ns1"; without a session it ends after the second line feed.
  id.spelling.clear();
  return channel.String() + '\n' + id.ToJson() + '\n' + session.value_or("");
}

std::string_view idOnChannel(std::string_view key) {
  // From "billing\n7\ns1" this keeps "billing\n7\n". The closing line feed stays so that ID 7 does
  // not also match 70. The view points into key, which must outlive it.
  return key.substr(0, key.find('\n', key.find('\n') + 1) + 1);
}

Error callerCancelledError() { return Error::New("the caller cancelled the call"); }

// How long, and how many, cancellations that named no call are remembered for their call.
constexpr auto kRememberCancelFor = std::chrono::seconds(5);
// Both limits also apply to the list of calls that ended lately, see noteEnded.
constexpr size_t kRememberedCancels = 256;

std::optional<tunnelctx::RPCRequestID> rpcRequestID(const mcp::JsonRpcId& id) {
  if (id.kind == mcp::JsonRpcId::Kind::kNumber) return tunnelctx::RPCRequestID(id.number);
  if (id.kind == mcp::JsonRpcId::Kind::kString) return tunnelctx::RPCRequestID(id.text);
  // A null or unset ID gives no request ID for the context.
  return std::nullopt;
}

}  // namespace

// A caller's own non-empty Accept is kept. Otherwise both forms a streamable HTTP server may
// answer in are offered, and the other headers stay as they were. The result is set on each path,
// even for null headers.
std::optional<HeaderMap> ensureDefaultAcceptHeader(const HeaderMap* headers) {
  if (headers != nullptr && !headers->Get("Accept").empty()) return *headers;
  HeaderMap out = headers != nullptr ? *headers : HeaderMap();
  out.Set("Accept", "application/json, text/event-stream");
  return out;
}

bool isSSEContentType(std::string_view content_type) {
  if (content_type.empty()) return false;
  std::string v(base::TrimSpace(content_type));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A prefix test on the trimmed, lowercased value, so " Text/Event-Stream; charset=utf-8" matches
  // despite its parameter.
  return v.rfind("text/event-stream", 0) == 0;
}

// Examples: a failed write with 0 or 200 gives 502, a failed one with 404 stays 404, a successful
// one without a status gives 200, and a successful 202 stays 202.
int normalizeTransportStatusCode(int status, bool failed) {
  // A write that failed never reads as a success, whatever status came with it (a 200 whose
  // body could not be decoded, say); error statuses of the upstream pass as they are.
  if (failed && status < 400) return 502;
  if (status == 0) return 200;
  return status;
}

// Starts from the upstream headers, so others such as the session ID pass through. An event-stream
// Content-Type is kept; an absent or different one becomes application/json.
HeaderMap mcpProcessor::jsonRPCResponseHeaders(const Context& ctx, const Logger& logger,
                                               const std::optional<HeaderMap>& headers) const {
  HeaderMap out = headers ? *headers : HeaderMap();
  std::string original = out.Get(kContentType);
  if (original.empty() || !isSSEContentType(original)) {
    if (logger.Enabled(ctx, structlog::Level::kDebug)) {
      logger.Debug(ctx, "overriding Content-Type header",
                   {structlog::String("original", original.empty() ? "<empty>" : original),
                    structlog::String("new", std::string(kJSONContentType))});
    }
    out.Set(kContentType, std::string(kJSONContentType));
  }
  return out;
}

std::vector<Attr> mcpProcessor::mcpServerURLAttrs() const {
  if (!mcpServerURL_) return {};
  const auto& u = *mcpServerURL_;
  std::vector<Attr> out = {
      structlog::String("mcp_server_scheme", std::string(u.scheme())),
      structlog::String("mcp_server_host", std::string(u.encoded_host_and_port())),
      structlog::String("mcp_server_path", std::string(u.encoded_path())),
  };
  // Only the presence of a query is logged, since its text may hold credentials.
  if (u.has_query()) out.push_back(structlog::Bool("mcp_server_query_redacted", true));
  return out;
}

// A returned Ok does not mean an answer was posted: a cancelled call, or a relay that stopped
// while reading, also returns Ok and leaves its reason in reply.cause. Failures are returned when
// the payload has the wrong type, an error reply cannot be encoded, a final post fails, or a
// notification cannot connect.
base::Status mcpProcessor::processJsonRpcCommand(const Context& ctx,
                                                 const log::ContextLogger& logger,
                                                 const controlplane::JsonRpcCommand& command,
                                                 const types::Channel& channel,
                                                 const channelConfig& cfg, commandReply& reply) {
  const mcp::Message& request = command.Message();
  // Notifications count as requests here; a response is refused before anything is registered or
  // connected.
  if (!request.IsRequest()) {
    logger.Error(ctx, "polled command payload was not a JSON-RPC request",
                 {structlog::String("type", messageTypeName(request))});
    return base::Fail("unexpected command type " + messageTypeName(request));
  }
  // A call logs with its RPC request ID too, so it never needs the command's own logger.
  commandState st{ctx,     Context(), request.IsCall() ? Logger() : logger.Get(),
                  command, request,   channel,
                  0,       {},        reply};
  if (request.IsCall()) {
    Context call_ctx = tunnelctx::ContextWithRPCRequestID(st.ctx, rpcRequestID(request.id));
    // Built from the base logger with the new context, so the RPC request ID is among the logged
    // identifiers.
    st.setContext(call_ctx, log::LoggerWithContextIdentifiers(call_ctx, logger.Base()));
  } else {
    st.setContext(st.ctx, st.logger);
  }
  reply.attrs = requestKindAttributes(request);
  reply.attrs.emplace_back("channel", channelAttribute(channel));
  // The command's lifetime (given in Process) with the call's identifiers.
  st.life = request.IsCall()
                ? tunnelctx::ContextWithRPCRequestID(reply.life, rpcRequestID(request.id))
                : reply.life;

  // Takes the call out of the in-flight map on whichever return ends the processing. For a
  // notification the iterator stays unset and nothing happens.
  struct leaveInFlight {
    mcpProcessor* self;
    std::optional<inFlightMap::iterator> at;
    ~leaveInFlight() {
      if (!at) return;
      std::lock_guard lock(self->inFlightMu_);
      // Must precede the erase, because the key lives in the erased entry. Under one lock, a
      // cancellation sees the call either in flight or just ended, with no gap between.
      self->noteEnded((*at)->first);
      self->inFlight_.erase(*at);
    }
  } in_flight{this, std::nullopt};
  // Shares ownership of the entry's object, which st.call only points to.
  std::shared_ptr<inFlightCall> call;
  // Turns false only for a cancellation that names several calls; calls and other notifications
  // leave it true.
  bool tied = true;
  if (request.IsCall()) {
    // Gives the call a context of its own below the lifetime, so its caller can end it without
    // touching reply.life.
    auto [call_life, end_call] = Context::WithCancel(st.life);
    st.life = call_life;
    // Entering the call, storing its end function and checking the cancelled flag form one locked
    // step. A cancellation therefore either came before, and is seen in the flag, or comes after
    // and finds end set.
    std::lock_guard lock(inFlightMu_);
    in_flight.at = enterInFlight(command, inFlightKey(channel, command.SessionID(), request.id));
    call = (*in_flight.at)->second;
    // Lets the connection reach the words of the cancellation, which lookAtCancel stores before it
    // ends this context.
    st.life = mcpclient::ContextWithCallerCancellation(st.life, call->words);
    call->end = end_call;
    // A cancellation that came before this point had no end function to call, so its effect is
    // made up for here.
    if (call->cancelled) end_call();
    st.call = call.get();
  } else if (auto id = mcp::CancelledRequestID(request)) {
    std::lock_guard lock(inFlightMu_);
    // Ends the named call on this side. The cancellation itself still goes on to the server below
    // unless several calls share the key.
    tied = lookAtCancel(command, inFlightKey(channel, command.SessionID(), *id));
  }
  if (st.cancelledByCaller()) {
    // Cancelled while it waited for a worker (or before it came): it is never written.
    st.logger.Info(st.ctx, "the caller cancelled the call before it was written; its relay ends");
    // Nothing is posted here; the cause is left for whoever settles the reply.
    reply.cause = callerCancelledError();
    return base::Ok();
  }
  if (!tied) {
    // Several callers' calls run under the ID it names: which one it meant cannot be told, so
    // no server is told to stop any of them.
    st.logger.Info(st.ctx,
                   "a cancellation names several calls in flight on the channel; not written");
    // Nothing was written, so there are no upstream headers or status to pass on, and 200 is given
    // outright.
    auto ack = types::NewNotificationAck(std::nullopt, 200, channel);
    auto posted = postFinal(reply, st.ctx, ack);
    if (!posted.error) return posted.error;
    record(reply, 200);
    return base::Ok();
  }

  auto conn = cfg.transport->Connect(st.life);
  if (!conn) {
    const Error& err = conn.error();
    st.logger.Error(st.ctx, "failed to connect to MCP transport", {structlog::Err(err)});
    // A notification has no ID to answer under, so the failure goes back to the caller of this
    // method instead of into a JSON-RPC error.
    if (request.IsNotification()) return base::Fail(Error::Wrap(err, "connect"));
    // A connect failure has no upstream status; 502 stands for the unreachable server in the
    // payload, the reply and the record.
    auto payload = buildJSONRPCErrorResponse(&request, 502, &err);
    if (!payload) {
      st.logger.Error(st.ctx, "failed to encode MCP error response",
                      {structlog::Err(payload.error())});
      return base::Fail(Error::Wrap(payload.error(), "encode error response"));
    }
    HeaderMap headers;
    headers.Set(kContentType, std::string(kJSONContentType));
    auto error_reply = types::NewTunnelResponse(std::move(*payload), headers, 502, channel);
    auto posted = postFinal(reply, st.ctx, error_reply);
    if (!posted.error) {
      st.logger.Error(
          st.ctx, "failed to post error response to control plane",
          {structlog::Err(posted.error.error()), tunnelRequestIDAttr(posted.request_id)});
      return posted.error;
    }
    // Recorded only after the post succeeded; the other paths keep the same order.
    record(reply, 502);
    st.logger.Warn(
        st.ctx,
        "dispatcher failed to connect to MCP transport; posted error response to control plane",
        concat({structlog::Int("status_code", 502), structlog::String("channel", channel.String()),
                structlog::String("rpc_method", request.method), structlog::Err(err)},
               concat(mcpServerURLAttrs(), {tunnelRequestIDAttr(posted.request_id)})));
    return base::Ok();
  }

  auto headers = ensureDefaultAcceptHeader(&command.Headers());
  mcpclient::WriteOutcome out = (*conn)->Write(st.life, headers, request);
  // out.error tests true on success, so its negation says the write failed.
  st.status = normalizeTransportStatusCode(out.status, !out.error);
  st.upstream_headers = out.headers;
  // Copied to the reply as well, so the headers remain available after this state is gone.
  reply.upstream_headers = out.headers;
  // Covers two cases: the write itself failed, or it succeeded and the server answered with an
  // error status.
  if (!out.error || st.status >= 400) return postUpstreamError(st, out);

  // An initialize call usually comes without a session and learns it from the response header.
  // From here on the logs and the reads carry it; a session already in the context is not
  // replaced.
  if (!tunnelctx::SessionIDFromContext(st.ctx)) {
    if (auto session = mcpclient::FindHeaderValue(st.upstream_headers, "Mcp-Session-Id")) {
      Context session_ctx = tunnelctx::ContextWithSessionID(st.ctx, *session);
      st.life = tunnelctx::ContextWithSessionID(st.life, *session);
      st.setContext(session_ctx, log::LoggerWithContextIdentifiers(session_ctx, logger.Base()));
    }
  }

  if (request.IsCall()) {
    // Reports nothing back: a relay that stopped early has put its reason into reply.cause, so Ok
    // follows either way.
    forwardResponses(st, **conn);
    st.logger.Info(st.ctx, "dispatcher forwarded command to MCP server");
    return base::Ok();
  }

  st.logger.Debug(st.ctx,
                  "dispatcher forwarded notification to MCP server; acknowledging without waiting "
                  "for response. conn.Write returned w/o error");
  auto ack = types::NewNotificationAck(st.upstream_headers, st.status, channel);
  auto posted = postFinal(reply, st.ctx, ack);
  if (!posted.error) {
    const Error& err = posted.error.error();
    // Decides only the log level; the same error is returned in both cases.
    if (isContextEnd(err)) {
      st.logger.Warn(st.ctx, "context canceled while acknowledging notification",
                     {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)});
    } else {
      st.logger.Error(st.ctx, "failed to acknowledge notification with control plane",
                      {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)});
    }
    return posted.error;
  }
  record(reply, st.status);
  st.logger.Info(st.ctx, "dispatcher acknowledged notification with control plane");
  return base::Ok();
}

// Answers the command with a JSON-RPC error when the write failed or the server gave an error
// status. st.status is at least 400 here, because a failed write below that was already turned
// into 502.
base::Status mcpProcessor::postUpstreamError(commandState& st,
                                             const mcpclient::WriteOutcome& outcome) {
  // Null when the write succeeded and only the status tells of the error.
  const Error* write_err = outcome.error ? nullptr : &outcome.error.error();
  // A write the caller's cancellation or the lifetime ended says so in the relay's words.
  std::optional<Error> worded;
  if (write_err != nullptr && isContextEnd(*write_err)) {
    // The caller's cancellation is asked about first, as it is the more exact reason. A context
    // that ended for another cause, such as a stop of the agent, keeps its original error.
    if (st.cancelledByCaller()) {
      worded = callerCancelledError();
    } else if (st.lifetimeReached() || base::Is(*write_err, base::ErrorKind::kDeadlineExceeded)) {
      worded = lifetimeError();
    }
    // write_err now points into worded, which therefore has to live until the log line at the end.
    if (worded) write_err = &*worded;
  }
  auto payload = buildJSONRPCErrorResponse(&st.request, st.status, write_err);
  if (!payload) {
    st.logger.Error(st.ctx, "failed to encode MCP error response",
                    {structlog::Err(payload.error())});
    return base::Fail(Error::Wrap(payload.error(), "encode error response"));
  }
  HeaderMap headers = st.upstream_headers ? *st.upstream_headers : HeaderMap();
  // Fills in a missing type only; one sent by the server stays, whatever it is.
  if (headers.Get(kContentType).empty()) headers.Set(kContentType, std::string(kJSONContentType));
  std::string content_type = headers.Get(kContentType);
  auto reply = types::NewTunnelResponse(std::move(*payload), headers, st.status, st.channel);
  // Posted under st.ctx rather than st.life, since the end of st.life may be the very reason for
  // this error.
  auto posted = postFinal(st.reply, st.ctx, reply);
  if (!posted.error) {
    st.logger.Error(st.ctx, "failed to post error response to control plane",
                    {structlog::Err(posted.error.error()), tunnelRequestIDAttr(posted.request_id)});
    return posted.error;
  }
  record(st.reply, st.status);
  std::vector<Attr> attrs = {structlog::Int("status_code", st.status),
                             structlog::String("channel", st.channel.String()),
                             structlog::String("rpc_method", st.request.method)};
  attrs = concat(std::move(attrs), mcpServerURLAttrs());
  if (write_err != nullptr) attrs.push_back(structlog::Err(*write_err));
  attrs.push_back(structlog::String("response_content_type", content_type));
  attrs.push_back(tunnelRequestIDAttr(posted.request_id));
  st.logger.Warn(st.ctx,
                 "dispatcher received MCP upstream error; posted error response to control plane",
                 std::move(attrs));
  return base::Ok();
}

// Reads until the call's answer arrives, posting each notification on the way in the order it was
// read. At most one final reply is posted; the other ways out set the cause and close the
// connection.
void mcpProcessor::forwardResponses(commandState& st, ForwardingConnection& conn) {
  // Reading goes on under the lifetime the connect and the write started. Every way out
  // without the final answer leaves its cause for settle: the terminal error, or nothing
  // when the cause is a cancellation.
  const Context& read_ctx = st.life;
  bool delivered = false;
  const auto ttl_reached = [&] { return st.lifetimeReached(); };
  const auto end_with = [&](Error cause) { st.reply.cause = std::move(cause); };

  std::optional<mcp::Message> response;
  st.logger.Debug(st.ctx, "dispatcher reading response from MCP server");
  for (;;) {
    auto msg = conn.Read(read_ctx);
    if (!msg) {
      const Error& err = msg.error();
      // Checked before the kind of error, because a cancelled call's read fails with a context end
      // that would otherwise pass for a stop.
      if (st.cancelledByCaller()) {
        st.logger.Info(st.ctx, "the caller cancelled the call; its relay ends");
        end_with(callerCancelledError());
      } else if (base::Is(err, base::ErrorKind::kClosed) ||
                 base::Is(err, base::ErrorKind::kEndOfStream)) {
        st.logger.Debug(st.ctx, "MCP connection closed while reading response",
                        {structlog::Err(err)});
        end_with(err);
      } else if (isContextEnd(err)) {
        // The lifetime is the one deadline of the chain (a stop cancels); the contexts below
        // it may learn of its end before it says so itself.
        if (ttl_reached() || base::Is(err, base::ErrorKind::kDeadlineExceeded)) {
          st.logger.Info(st.ctx, "MCP connection TTL reached; stopping response forwarding");
          end_with(lifetimeError());
        } else {
          // The agent is stopping: settle posts nothing for a cancellation, even when it came
          // from a peer the stop ended before this command's context.
          st.logger.Debug(st.ctx, "MCP connection context canceled while reading response",
                          {structlog::Err(err)});
          end_with(err);
        }
      } else {
        st.logger.Error(st.ctx, "failed to read response from MCP server", {structlog::Err(err)});
        end_with(err);
      }
      break;
    }
    // Without this check such a message would fall through the tests below and be taken for the
    // response.
    if (isEmptyMessage(*msg)) {
      Error err = Error::New("received nil message from MCP server without error");
      st.logger.Error(st.ctx, "received nil message from MCP server without error");
      end_with(err);
      break;
    }
    if (msg->IsNotification()) {
      auto forwarded = forwardNotification(st, *msg);
      // Only a posted notification lets reading go on; one failed post ends the relay, so no later
      // message is sent past a gap.
      if (forwarded) continue;
      end_with(Error::Wrap(forwarded.error(), "forward notification"));
      break;
    }
    // Notifications were handled above, so this is a call from the server to its client, which
    // this relay does not carry.
    if (msg->IsRequest()) {
      st.logger.Error(
          st.ctx, "received non-response message from MCP server",
          concat(messageSummaryAttrs(*msg), {structlog::String("type", messageTypeName(*msg))}));
      end_with(Error::New("MCP server sent the request " + base::Quote(msg->method) +
                          " instead of a response"));
      break;
    }
    response = std::move(*msg);
    break;
  }

  if (response) {
    if (st.logger.Enabled(st.ctx, structlog::Level::kDebug)) {
      st.logger.Debug(st.ctx, "dispatcher received response from MCP server",
                      jsonRPCResponseCorrelationAttrs(st.request, *response));
    }
    // The answer goes back under the hosted ID as the caller spelled it (1.0 stays 1.0).
    if (response->id.IsSet() && response->id == st.request.id) response->id = st.request.id;
    // Encoded after the ID was put back in the caller's spelling, so the payload shows that
    // spelling.
    std::string encoded = mcp::Encode(*response);
    if (encoded.empty()) {
      Error err = Error::New("encoded response from MCP server was empty");
      st.logger.Error(st.ctx, "failed to encode response from MCP server", {structlog::Err(err)});
      end_with(err);
    } else if (response->id.IsSet() && response->id == st.request.id) {
      auto reply = types::NewTunnelResponse(
          std::move(encoded), jsonRPCResponseHeaders(st.ctx, st.logger, st.upstream_headers),
          st.status, st.channel);
      // Uses the call's own context, so the lifetime and the caller's cancellation bound this post
      // as well as the reads.
      auto posted = postFinal(st.reply, read_ctx, reply);
      if (!posted.error) {
        const Error& err = posted.error.error();
        std::vector<Attr> attrs = {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)};
        if (isContextEnd(err)) {
          if (ttl_reached()) {
            st.logger.Info(st.ctx, "MCP connection TTL reached while delivering response", attrs);
          } else {
            st.logger.Debug(st.ctx, "MCP connection context canceled while delivering response",
                            attrs);
          }
        } else {
          st.logger.Error(st.ctx, "failed to post response to control plane", attrs);
        }
        end_with(Error::Wrap(err, "post response"));
      } else {
        record(st.reply, st.status);
        if (st.logger.Enabled(st.ctx, structlog::Level::kDebug)) {
          std::vector<Attr> attrs = {structlog::Bool("finalResponse", true),
                                     structlog::Int("status_code", st.status),
                                     structlog::String("channel", st.channel.String())};
          attrs = concat(std::move(attrs), jsonRPCResponseCorrelationAttrs(st.request, *response));
          attrs.push_back(tunnelRequestIDAttr(posted.request_id));
          st.logger.Debug(st.ctx, "dispatcher delivered response to control plane",
                          std::move(attrs));
        }
        delivered = true;
      }
    } else {
      st.logger.Error(st.ctx, "Received response without valid ID",
                      jsonRPCResponseCorrelationAttrs(st.request, *response));
      // A wrong or absent ID ends the relay; the message is dropped and no further one is read.
      end_with(Error::New("MCP server answered with the ID " + response->id.ToJson() +
                          ", not the call's ID " + st.request.id.ToJson()));
    }
  }

  // By now each path that failed to deliver has set its cause, so a close that fails is only
  // logged. After a delivered answer nothing is closed here.
  if (!delivered) {
    if (auto closed = conn.Close(); !closed) {
      st.logger.Warn(st.ctx, "failed to close MCP connection after early response forwarding exit",
                     {structlog::Err(closed.error())});
    }
  }
}

// Shared by the write and the read paths, so callers see one wording for a passed lifetime.
Error mcpProcessor::lifetimeError() const {
  return Error::New("no response from MCP server within the connection lifetime of " +
                    base::FormatDuration(connectionMaxTTL_));
}

// Registers a call, or applies a cancellation, at the moment it is polled. Workers may take
// commands in another order, so waiting until processing could let a cancellation look for a call
// that is not entered yet.
void mcpProcessor::Polled(const controlplane::PolledCommand& command) {
  const auto* rpc = dynamic_cast<const controlplane::JsonRpcCommand*>(&command);
  if (rpc == nullptr) return;
  const mcp::Message& msg = rpc->Message();
  // Must lead to the same channel name that processing uses, or the keys of a call and its
  // cancellation would differ.
  types::Channel channel = command.Channel().empty() ? types::Channel(types::kMainChannel)
                                                     : command.Channel().Canonical();
  if (msg.IsCall()) {
    std::lock_guard lock(inFlightMu_);
    // Entries are found by the command's address, which a later command may reuse; a leftover
    // would otherwise be taken for the new command's own.
    forgetPolled(&command);
    polledCalls_[&command] = enterInFlight(*rpc, inFlightKey(channel, command.SessionID(), msg.id));
    return;
  }
  auto id = mcp::CancelledRequestID(msg);
  // Any other notification needs no entry.
  if (!id || !msg.IsNotification()) return;
  std::lock_guard lock(inFlightMu_);
  forgetPolled(&command);
  // Since C++17 the right side runs before the subscript creates the entry, so lookAtCancel does
  // not find an entry made by this very line. The stored result spares processing a second look.
  polledCancels_[&command] = lookAtCancel(command, inFlightKey(channel, command.SessionID(), *id));
}

// Expects inFlightMu_ to be held. A call dropped here was never taken up by processing, so it is
// not noted as ended.
void mcpProcessor::forgetPolled(const controlplane::PolledCommand* command) {
  if (auto polled = polledCalls_.find(command); polled != polledCalls_.end()) {
    inFlight_.erase(polled->second);
    polledCalls_.erase(polled);
  }
  polledCancels_.erase(command);
}

// Takes the lock that forgetPolled relies on, for callers that do not hold it.
void mcpProcessor::forgetPolledCommand(const controlplane::PolledCommand* command) {
  std::lock_guard lock(inFlightMu_);
  forgetPolled(command);
}

// Expects inFlightMu_ to be held. Returns the entry made when the command was polled, or makes one
// now.
mcpProcessor::inFlightMap::iterator mcpProcessor::enterInFlight(
    const controlplane::JsonRpcCommand& command, const std::string& key) {
  if (auto polled = polledCalls_.find(&command); polled != polledCalls_.end()) {
    auto at = polled->second;
    // Hands the entry over: from here the caller removes it from inFlight_, and forgetPolled can
    // no longer erase it while the call runs.
    polledCalls_.erase(polled);
    return at;
  }
  auto call = std::make_shared<inFlightCall>();
  // A cancellation that came shortly before its call marks it from the start, and processing then
  // ends before it connects.
  call->cancelled = takeRemembered(key);
  // Calls with equal keys stand side by side, which is how lookAtCancel can tell that an ID is
  // ambiguous.
  return inFlight_.emplace(key, std::move(call));
}

// Expects inFlightMu_ to be held. Returns false only if several calls share the key, and then
// touches none of them. True means that one call was ended or that none was found; in both cases
// the cancellation may still be written to the server.
bool mcpProcessor::lookAtCancel(const controlplane::PolledCommand& command,
                                const std::string& key) {
  // A cancellation is looked at once, when it is polled (or, when it was not, when it is
  // processed): a second look could find the other caller's call left alone under the ID.
  if (auto looked = polledCancels_.find(&command); looked != polledCancels_.end()) {
    const bool tied = looked->second;
    polledCancels_.erase(looked);
    return tied;
  }
  // The full key includes the session, so only calls from the same session, or equally without
  // one, are found.
  auto [first, last] = inFlight_.equal_range(key);
  if (first == last) {
    const auto now = std::chrono::steady_clock::now();
    // Early only when nothing else explains it (issue 72): one naming a call that ended lately
    // under its key is late (the second cancellation of a call the first ended, too), and one
    // naming the ID of another session's call in flight is that caller's mismatch. Neither is
    // remembered: it would end another caller's later call.
    const bool late = std::any_of(ended_.begin(), ended_.end(), [&](const rememberedCancel& e) {
      return e.key == key && e.until > now;
    });
    const std::string_view named = idOnChannel(key);
    // A prefix sorts before the longer keys that begin with it, so the first entry not below it
    // decides the question. For "billing\n7\n" that may be "billing\n7\ns2". The exact key has no
    // entry at this point, so a match belongs to another session.
    auto other = inFlight_.lower_bound(std::string(named));
    const bool mismatched = other != inFlight_.end() && other->first.starts_with(named);
    if (late || mismatched) return true;
    // Its call may be a step behind it: remembered briefly, so that call ends when it comes.
    while (!remembered_.empty() &&
           (remembered_.front().until <= now || remembered_.size() >= kRememberedCancels)) {
      // Each entry lives equally long, so the front expires first. A full list of 256 drops its
      // oldest to make room, and the push below brings it back to 256.
      remembered_.pop_front();
    }
    remembered_.push_back({key, now + kRememberCancelFor});
    return true;
  }
  // Only a call the cancellation names alone: two callers' calls under one ID stay running.
  if (std::next(first) != last) return false;
  if (const auto* rpc = dynamic_cast<const controlplane::JsonRpcCommand*>(&command)) {
    // Stored before end is called, so whoever is woken by the ended context already finds the
    // words.
    first->second->words->Set(rpc->Message().params);
  }
  // Also set before end: the read that fails next asks cancelledByCaller to tell this from a stop
  // of the agent.
  first->second->cancelled = true;
  // Empty while the call waits for a worker; processJsonRpcCommand then notices the flag when it
  // sets end.
  if (first->second->end) first->second->end();
  return true;
}

// Remembers the key of a call that finished, cancelled or not, so a cancellation arriving within
// five seconds is seen as late and not kept for a future call under that key. Expects inFlightMu_
// to be held.
void mcpProcessor::noteEnded(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  while (!ended_.empty() && (ended_.front().until <= now || ended_.size() >= kRememberedCancels)) {
    ended_.pop_front();
  }
  ended_.push_back({key, now + kRememberCancelFor});
}

bool mcpProcessor::takeRemembered(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  // Expired entries may still be in the list, because they are removed only when a new one is
  // added; hence the time check.
  auto it = std::find_if(remembered_.begin(), remembered_.end(),
                         [&](const rememberedCancel& r) { return r.key == key && r.until > now; });
  if (it == remembered_.end()) return false;
  // Used up by the first call that matches, so one early cancellation ends one call.
  remembered_.erase(it);
  return true;
}

// Posts one message on the way to the answer. On failure the caller stops reading and wraps the
// returned error as the cause.
base::Status mcpProcessor::forwardNotification(commandState& st, const mcp::Message& notification) {
  st.logger.Debug(st.ctx,
                  "dispatcher received notification from MCP server; forwarding to control plane",
                  messageSummaryAttrs(notification));
  std::string encoded = mcp::Encode(notification);
  if (encoded.empty()) {
    Error err = Error::New("encoded notification from MCP server was empty");
    st.logger.Error(st.ctx, "failed to encode notification from MCP server", {structlog::Err(err)});
    return base::Fail(err);
  }
  HeaderMap headers = st.upstream_headers ? *st.upstream_headers : HeaderMap();
  // Without an upstream type the message is labelled as part of an event stream, unlike a final
  // reply, which defaults to JSON.
  if (headers.Get(kContentType).empty()) headers.Set(kContentType, "text/event-stream");
  auto reply = types::NewJSONRPCNotification(std::move(encoded), headers, st.status, st.channel);
  // Goes through postResponse and not postFinal, because the command's final reply is still to
  // come.
  auto posted = postResponse(st.command, st.ctx, reply);
  if (!posted.error) {
    const Error& err = posted.error.error();
    if (isContextEnd(err)) {
      st.logger.Warn(st.ctx, "context canceled while forwarding notification to control plane",
                     {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)});
    } else {
      st.logger.Error(st.ctx, "failed to forward notification to control plane",
                      {structlog::Err(err), tunnelRequestIDAttr(posted.request_id)});
    }
    return posted.error;
  }
  return base::Ok();
}

}  // namespace grellix::dispatcher::internal
