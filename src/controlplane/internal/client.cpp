/*
 * Talks to the tunnel service over HTTP and turns its answers into outcomes for the caller. The
 * factory checks the configuration, derives three endpoint URLs and stacks the transport from the
 * inside out: proxied base, metrics, optional raw dump, then the layer that adds the key and the
 * headers. Polls, response posts and metadata fetches go through that one stack under one timeout,
 * with redirects handed back as failed calls. Bodies that get decoded are read under a size bound
 * chosen beforehand. The client's fields are const and calls keep their working data in locals.
 */
#include "controlplane/internal/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "controlplane/internal/polled_command.h"
#include "controlplane/wiretypes/wiretypes.h"
#include "log/logger.h"
#include "log/round_tripper.h"
#include "metrics/instrument.h"
#include "metrics/metrics.h"
#include "transport/transport.h"
#include "tunnelctx/tunnelctx.h"
#include "version/version.h"

namespace grellix::controlplane::internal {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// Stands in for a configured poll timeout of zero or less.
constexpr std::chrono::seconds kDefaultTimeout{30};
// What is read of an error answer before it is dropped, so the connection can be reused.
constexpr size_t kDrainLimit = 1 << 20;
// A poll answer is read under limit commands of kMaxCommandBody each (the message cap of a
// channel), and never under less than kMaxPollBody: whatever the service answers to a poll of
// limit commands the agent can handle is read, and an endless body or a bomb stops there. A
// larger answer is a failed poll, and nothing past the bound is read (issue 78). However many
// commands a poll asks for, no answer is read past kPollBodyCeiling.
constexpr size_t kMaxPollBody = 64 << 20;
// Multiplied by the limit in pollBodyBound; the product exceeds the 64 MiB floor from a limit of 5
// upwards (80 MiB).
constexpr size_t kMaxCommandBody = 16 << 20;
constexpr size_t kPollBodyCeiling = size_t{512} << 20;
// The metadata answer is three short strings: read to the end of its first JSON value, which
// must end within this bound.
constexpr size_t kMaxMetadataBody = 8 << 10;

// A limit of 3 gives 48 MiB and is raised to 64 MiB, a limit of 20 gives 320 MiB, and from 32 on
// the result stays at 512 MiB.
size_t pollBodyBound(int limit) {
  // The max comes before the cast: a negative limit cast directly would wrap to a huge size_t and
  // select the ceiling instead of the floor.
  const size_t wanted = static_cast<size_t>(std::max(limit, 0)) * kMaxCommandBody;
  return std::clamp(wanted, kMaxPollBody, kPollBodyCeiling);
}

// The read result is dropped on purpose: the call has already failed on its status, and a read
// error would add nothing to that.
void drain(const base::Context& ctx, net::Response& resp) {
  (void)resp.body->ReadAll(ctx, kDrainLimit);
}

// "302 (redirect to host:port not followed)": a refused redirect says where it pointed.
std::string statusWords(const net::Response& resp) {
  std::string words = std::to_string(resp.status);
  // Without a refused redirect the text is empty and the bare number is returned, such as "500".
  if (std::string redirect = net::RedirectNotFollowed(resp); !redirect.empty()) {
    words += " (" + redirect + ")";
  }
  return words;
}

// Gives the id-carrying log contexts a parent to derive from when the caller passed an unset
// context. The request itself still goes out with the caller's own ctx.
base::Context orBackground(const base::Context& ctx) {
  return ctx ? ctx : base::Context::Background();
}

// Decides whether plain http deserves the warning about an unencrypted key. The IPv6 loopback is
// matched with and without its brackets.
bool isLoopbackHost(const net::Url& url) {
  std::string host = base::ToLower(url.host());
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // The prefix alone would also match a DNS name such as "127.example.com", so the host must have
  // parsed as an IPv4 literal too.
  return host.rfind("127.", 0) == 0 && url.host_type() == boost::urls::host_type::ipv4;
}

std::string_view payloadType(types::ResponseType type) {
  switch (type) {
    case types::ResponseTypeJSONRPCResponse:
      return wiretypes::kResponsePayloadTypeJSONRPCResponse;
    case types::ResponseTypeJSONRPCNotification:
      return wiretypes::kResponsePayloadTypeJSONRPCNotify;
    case types::ResponseTypeNotificationAck:
      return wiretypes::kResponsePayloadTypeNotifyAck;
    case types::ResponseTypeOAuthDiscoveryResponse:
      return wiretypes::kResponsePayloadTypeOAuthDiscoveryResponse;
  }
  // Reached for a value outside the enumerators above. With no default label, compilers can warn
  // when an enumerator is added but not handled.
  return "";
}

// Where the first JSON value of text ends, once all of it is there. Only the brackets and
// strings are followed: decodeMetadata judges the value itself.
std::optional<size_t> firstValueEnd(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  // Nullopt means "not complete yet", so the caller reads on; blank text counts as incomplete too.
  if (i == std::string_view::npos) return std::nullopt;
  const char lead = text[i];
  if (lead != '{' && lead != '[' && lead != '"') {
    // A number or a literal ends at the first byte that cannot belong to it.
    size_t end = text.find_first_of(" \t\r\n,:[]{}\"", i + 1);
    // "12 " ends at 2, but "12" alone has no known end, because more digits could follow in the
    // next read.
    if (end == std::string_view::npos) return std::nullopt;
    return end;
  }
  // Both bracket kinds share one counter, so "[}" counts as closed here and is left for the JSON
  // parser to reject.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that \" does not close the string. A backslash at the very
        // end of the text moves i past the size and the loop ends as incomplete.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the whole value; inside an object or array the scan goes
        // on.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // For {"a":[1]} x the depth runs 1, 2, 1, 0 and the result is 9, the index just past the
      // closing brace.
      if (--depth <= 0) return i + 1;
    }
  }
  return std::nullopt;
}

// The metadata body up to the end of its first JSON value (or of the body), read under
// kMaxMetadataBody: a longer Content-Length or a value that has not ended by then fails the
// fetch, and what follows a value is never read.
Result<std::string> readMetadataBody(const base::Context& ctx, net::Response& resp) {
  auto larger = [] { return Error::Errorf("larger than {} bytes", kMaxMetadataBody); };
  // A declared length is judged before a byte is read. The sign test comes first because a
  // negative length would become a huge number in the cast.
  if (resp.content_length > 0 && static_cast<uint64_t>(resp.content_length) > kMaxMetadataBody) {
    return Fail(larger());
  }
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    // The scan starts again from the first byte after each read. That stays cheap because out
    // never grows past 8193 bytes.
    if (auto end = firstValueEnd(out)) {
      // A value ending exactly at 8192 bytes is accepted; one ending at 8193 falls through to the
      // size check and fails.
      if (*end <= kMaxMetadataBody) return out.substr(0, *end);
    }
    if (out.size() > kMaxMetadataBody) return Fail(larger());
    // Allows one byte beyond the bound, which tells a full buffer from an overlong one: with 8192
    // bytes held, want is 1. The size check above keeps the subtraction from wrapping and want
    // from being zero.
    const size_t want = std::min(buf.size(), kMaxMetadataBody + 1 - out.size());
    auto n = resp.body->Read(ctx, std::span<char>(buf.data(), want));
    if (!n) {
      // The end of the body completes a bare number, whose end the scan cannot see. An empty or
      // cut-off text is returned as well and then fails in decodeMetadata.
      if (base::Is(n.error(), base::ErrorKind::kEndOfStream)) return out;
      return Fail(n.error());
    }
    out.append(buf.data(), *n);
  }
}

Result<TunnelMetadata> decodeMetadata(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  // An empty or blank body, as with a 204, gets this short error instead of the parser's message.
  if (first == std::string_view::npos) return Fail(Error::New("EOF"));
  nlohmann::json doc;
  try {
    // Only the first JSON value counts; what follows it is ignored.
    std::istringstream in{std::string(body.substr(first))};
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  TunnelMetadata out;
  // A null document counts as one with no fields: success, with the three strings left empty.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(Error::Errorf(
        "json: cannot unmarshal {} into value of type internal.TunnelMetadata", doc.type_name()));
  }
  // Pairs each key with the member it fills. Other keys are ignored, so {"id":"t","x":[1]} sets id
  // and leaves name and description empty.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &out.id},
                            {"name", &out.name},
                            {"description", &out.description}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    // Nothing is converted to text: {"name":5} fails with "cannot unmarshal number into field name
    // of type string".
    if (!it->is_string()) {
      return Fail(Error::Errorf("json: cannot unmarshal {} into field {} of type string",
                                it->type_name(), key));
    }
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

void applyExtraHeaders(const base::Context& ctx, base::HeaderMap& headers,
                       const std::map<std::string, std::string>& extra,
                       const structlog::Logger& logger) {
  for (const auto& [name, value] : extra) {
    const std::string existing = headers.Get(name);
    // Setting the same value again passes silently. The record below gives the header's name but
    // not its value, which may be a credential.
    if (!existing.empty() && existing != value) {
      logger.Warn(ctx, "control-plane extra header overrides existing header",
                  {structlog::String("header", name)});
    }
    headers.Set(name, value);
  }
}

// Works on its own copy of the request, and the order of the steps sets the precedence: fixed
// headers, then the key, then the configured extras, which can replace either.
Result<net::Response> controlPlaneRoundTripper::RoundTrip(net::Request req) {
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", user_agent_);
  req.headers.Set("X-Grellix-Name", "vmq-grellix");
  req.headers.Set("X-Grellix-Version", version::Version());
  // The key and the extra headers go to the tunnel service's own origin only.
  if (!req.left_origin) {
    req.headers.Set("Authorization", "Bearer " + api_key_);
    applyExtraHeaders(req.ctx, req.headers, extra_headers_, logger_);
  }
  return base_->RoundTrip(std::move(req));
}

std::shared_ptr<net::RoundTripper> newControlPlaneRoundTripper(
    std::shared_ptr<net::RoundTripper> base, std::string api_key, std::string user_agent,
    std::map<std::string, std::string> extra, structlog::Logger logger) {
  if (!base) base = transport::CloneDefault();
  return std::make_shared<controlPlaneRoundTripper>(std::move(base), std::move(api_key),
                                                    std::move(user_agent), std::move(extra),
                                                    std::move(logger));
}

net::Url endpointURL(const net::Url& base, std::initializer_list<std::string_view> segments) {
  net::Url u = base;
  u.remove_query();
  u.remove_fragment();
  u.set_path("/");
  std::vector<boost::core::string_view> segs;
  for (auto s : segments) segs.emplace_back(s.data(), s.size());
  // The segments are assigned in decoded form and the URL library escapes them, so a slash inside
  // an id stays within its segment instead of splitting the path.
  u.segments().assign(segs.begin(), segs.end());
  if (!u.is_path_absolute()) u.set_path_absolute(true);
  return u;
}

Result<std::shared_ptr<TunnelServiceClient>> NewTunnelServiceClient(
    const base::Context& ctx, const config::ControlPlaneConfig* config,
    const tlsconfig::Bundle* bundle, const structlog::Logger* logger,
    const log::LoggingOptions* logging, const std::shared_ptr<telemetry::MeterProvider>& provider) {
  // Null pointers are refused before they are dereferenced, and the first failing check decides
  // the message.
  if (config == nullptr) return Fail("controlplane client: config is required");
  if (config->base_url.empty()) {
    return Fail("controlplane client: control-plane.base-url is required");
  }
  if (config->tunnel_id.empty()) {
    return Fail("controlplane client: control-plane.tunnel-id is required");
  }
  if (config->api_key.empty())
    return Fail("controlplane client: control-plane.api-key is required");
  if (!provider) return Fail("controlplane client: meter provider is required");
  if (logger == nullptr) return Fail("controlplane client: logger is required");

  const std::string& id = config->tunnel_id.String();
  net::Url poll = endpointURL(config->base_url, {"v1", "tunnel", id, "poll"});
  net::Url response = endpointURL(config->base_url, {"v1", "tunnel", id, "response"});
  // The metadata path uses the plural "tunnels", unlike the poll and response paths.
  net::Url metadata = endpointURL(config->base_url, {"v1", "tunnels", id});

  auto rt = transport::CloneDefaultWithBundle(bundle);
  if (!rt) return Fail(Error::Wrap(rt.error(), "controlplane client"));
  // A url_view owns no text: it borrows from config->http_proxy, which has to stay alive until
  // ApplyProxy returns.
  std::optional<boost::urls::url_view> proxy;
  if (config->http_proxy) proxy = *config->http_proxy;
  auto proxied = transport::ApplyProxy(*rt, proxy);
  if (!proxied) return Fail(Error::Wrap(proxied.error(), "controlplane client"));
  auto instrumented =
      metrics::NewInstrumentedRoundTripper(*proxied, provider, metrics::MetricAttributesForRequest);
  std::shared_ptr<net::RoundTripper> dumped = instrumented;
  // The dump wraps the metrics layer and sits below the header layer, so the requests it is handed
  // already carry the key and the extra headers.
  if (logging != nullptr && logging->http_raw_unsafe) {
    auto rt_dump = log::NewRoundTripper(instrumented, *logger, logging, "controlplane");
    if (!rt_dump) return Fail(Error::Wrap(rt_dump.error(), "controlplane client"));
    dumped = *rt_dump;
  }
  std::map<std::string, std::string> extra;
  if (config->extra_headers) extra = *config->extra_headers;
  auto chain = newControlPlaneRoundTripper(dumped, config->api_key, version::UserAgent(),
                                           std::move(extra), *logger);

  tlsconfig::LogBundleUsage(*logger, bundle);
  // The timeout is set on the shared client, so it governs posts and metadata fetches as well as
  // polls.
  const auto timeout = config->poll_timeout > std::chrono::nanoseconds::zero()
                           ? config->poll_timeout
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultTimeout);
  // The key would follow a redirect to wherever it points: a 3xx is a failed call instead.
  net::Client client(chain, net::RedirectPolicy::None(), timeout);

  // The API key would cross the network in the clear.
  if (config->base_url.scheme_id() == boost::urls::scheme::http &&
      !isLoopbackHost(config->base_url)) {
    // This warns and carries on; a plain http base URL does not stop construction.
    logger->Warn(ctx,
                 "control-plane base URL uses plain http to a non-loopback host; the API key is "
                 "sent unencrypted",
                 {structlog::String("base_url", net::RedactUrl(config->base_url))});
  }
  logger->Info(
      ctx, "TunnelServiceClient created",
      {structlog::String("tunnel_id", id), structlog::String("poll_endpoint", net::RedactUrl(poll)),
       structlog::String("response_endpoint", net::RedactUrl(response)),
       structlog::String("metadata_endpoint", net::RedactUrl(metadata)),
       structlog::Int64("timeout_ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())});
  // The constructor is private and this function is a friend, so it calls new directly;
  // std::make_shared could not reach the constructor.
  return std::shared_ptr<TunnelServiceClient>(
      new TunnelServiceClient(std::move(client), std::move(poll), std::move(response),
                              std::move(metadata), *logger, config->tunnel_id));
}

// A 200 is decoded into commands, a 204 is a success with none, and any other status is an error.
// The service's request id is stored before the status is looked at, so failed outcomes carry it
// too when the header was there.
PollOutcome TunnelServiceClient::Poll(const base::Context& ctx, int limit) {
  PollOutcome out;
  // The untouched outcome counts as a success without commands, and no request is made.
  if (limit <= 0) return out;
  net::Request req;
  req.method = "GET";
  req.url = poll_endpoint_;
  req.url.set_query(fmt::format("limit={}", limit));
  req.ctx = ctx;
  auto resp = client_.Do(std::move(req));
  if (!resp) {
    // Passed on without a prefix, unlike the transport errors of the other two calls.
    out.error = Fail(resp.error());
    return out;
  }
  // This context is for decoding and its log records, so that a dropped command can be traced to
  // the poll that brought it.
  base::Context dctx = orBackground(ctx);
  if (auto rid = types::NewTunnelServiceRequestIDFromHeader(&resp->headers)) {
    out.request_id = *rid;
    dctx = tunnelctx::ContextWithTunnelServiceRequestID(dctx, *rid);
  }
  if (resp->status == 200) {
    // Taken once the headers are in and before the body is read, so a slow download does not shift
    // it.
    const base::SystemTime polled_at = std::chrono::system_clock::now();
    auto body = net::ReadBodyWithin(ctx, *resp, pollBodyBound(limit));
    if (!body) {
      out.error = Fail(Error::Wrap(body.error(), "controlplane client: read poll response"));
      return out;
    }
    auto commands = decodeCommands(dctx, *body, limit, polled_at, logger_);
    if (!commands) {
      out.error = Fail(commands.error());
      return out;
    }
    out.commands = std::move(*commands);
    return out;
  }
  if (resp->status == 204) return out;
  drain(ctx, *resp);
  out.error = Fail(Error::Errorf("controlplane client: unexpected status {}", statusWords(*resp)));
  return out;
}

// Everything that can be checked locally is checked before client_.Do, and such a failure sets
// not_sent. From Do onwards the flag stays false, because the service may already have received
// the answer.
PostOutcome TunnelServiceClient::PostResponse(const base::Context& ctx,
                                              const types::RequestID& request_id,
                                              const types::TunnelResponse* response) {
  PostOutcome out;
  auto fail = [&](Error err) {
    out.error = Fail(std::move(err));
    return out;
  };
  // Refused before anything is sent.
  auto refuse = [&](Error err) {
    out.not_sent = true;
    return fail(std::move(err));
  };
  if (request_id.empty()) {
    return refuse(Error::New("controlplane responder: requestID is required"));
  }
  if (response == nullptr) {
    return refuse(Error::New("controlplane responder: response is required"));
  }
  // Also catches a malformed channel name, while an empty one gets through to the check below.
  if (auto st = response->Validate(); !st) {
    return refuse(Error::Wrap(st.error(), "controlplane responder"));
  }
  if (response->Channel().empty()) {
    return refuse(Error::New("controlplane responder: channel is required"));
  }
  wiretypes::TunnelResponsePayload payload;
  payload.request_id = request_id.String();
  payload.channel = response->Channel().String();
  payload.resp_json = response->Payload();
  payload.resp_headers = response->Headers();
  payload.resp_code = response->ResponseCode();
  payload.resp_type = std::string(payloadType(response->Type()));
  auto body = wiretypes::EncodeTunnelResponsePayload(payload);
  // Encoding can fail for a payload that passed validation, for example one nested too deeply.
  if (!body) return refuse(Error::Wrap(body.error(), "controlplane responder: marshal payload"));

  net::Request req;
  req.method = "POST";
  req.url = response_endpoint_;
  req.body = std::move(*body);
  req.ctx = ctx;
  req.headers.Set("Content-Type", "application/json");
  // Optional: without an id in the context the header is left out, whereas a missing shard token
  // refuses the post.
  if (auto cmd_id = tunnelctx::ControlPlaneCommandRequestIDFromContext(ctx)) {
    req.headers.Set("X-Client-Request-Id", cmd_id->String());
  }
  auto shard = tunnelctx::ShardTokenFromContext(ctx);
  if (!shard || shard->empty()) {
    return refuse(Error::New("controlplane responder: shard token is required"));
  }
  req.headers.Set("X-Tunnel-Shard-Token", *shard);
  // Last check before sending: a context that has already ended is reported as not sent, while one
  // that ends during Do gives a plain failure.
  if (ctx.Done()) return refuse(Error::Wrap(ctx.Err(), "controlplane responder: post response"));

  auto resp = client_.Do(std::move(req));
  if (!resp) return fail(Error::Wrap(resp.error(), "controlplane responder: post response"));
  base::Context lctx = orBackground(ctx);
  if (auto rid = types::NewTunnelServiceRequestIDFromHeader(&resp->headers)) {
    out.request_id = *rid;
    lctx = tunnelctx::ContextWithTunnelServiceRequestID(lctx, *rid);
  }
  lctx = tunnelctx::ContextWithRequestID(lctx, request_id.String());
  const log::ContextLogger log(lctx, logger_);
  if (resp->status == 200) {
    log.Debug(lctx, "posted response to control-plane");
    return out;
  }
  // Counts as a success with a warning, so the caller gets no error for an answer the service no
  // longer waits for.
  if (resp->status == 404) {
    log.Warn(lctx, "response already fulfilled or unknown request");
    return out;
  }
  // Other statuses are errors even within 2xx: a 202 fails here.
  drain(ctx, *resp);
  out.error =
      Fail(Error::Errorf("controlplane responder: unexpected status {}", statusWords(*resp)));
  return out;
}

Result<TunnelMetadata> TunnelServiceClient::FetchTunnelMetadata(const base::Context& ctx) {
  net::Request req;
  req.method = "GET";
  req.url = metadata_endpoint_;
  req.ctx = ctx;
  auto resp = client_.Do(std::move(req));
  if (!resp) return Fail(Error::Wrap(resp.error(), "controlplane client: fetch tunnel metadata"));
  // Accepts the whole 2xx range, unlike the other two calls. A 204 passes here and then fails in
  // decoding with "EOF", as it has no body.
  if (resp->status >= 200 && resp->status <= 299) {
    auto body = readMetadataBody(ctx, *resp);
    if (!body) return Fail(Error::Wrap(body.error(), "controlplane client: read tunnel metadata"));
    auto meta = decodeMetadata(*body);
    if (!meta)
      return Fail(Error::Wrap(meta.error(), "controlplane client: decode tunnel metadata"));
    return meta;
  }
  drain(ctx, *resp);
  // The status travels as a typed payload as well as in the text, so callers can get at it with
  // base::As instead of parsing the message.
  return Fail(
      Error::Errorf("controlplane client: unexpected metadata status {}", statusWords(*resp))
          .WithPayload(MetadataStatusError{resp->status, resp->StatusLine()}));
}

}  // namespace grellix::controlplane::internal
