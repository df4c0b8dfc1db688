/*
 * Turns the body of a poll answer into typed command values. decodeCommands opens the envelope,
 * reads the type of each element, picks the decoder for that type and passes the raw record to the
 * matching convert function; both convert functions fill the common part through buildBase.
 * Failure has two levels: a bad envelope fails the whole call, while a bad element is logged and
 * skipped so that its neighbours still get through. polled_at is handed down unchanged, so the
 * commands of one answer carry the same poll time.
 */
#include "controlplane/internal/polled_command.h"

#include "log/logger.h"
#include "types/channel.h"

namespace grellix::controlplane::internal {

using base::Error;
using base::Fail;
using base::Result;

// The first failed check decides the error, so a record that lacks both request_id and shard_token
// reports only the former.
Result<baseFields> buildBase(base::SystemTime polled_at,
                             const wiretypes::BaseRawPolledCommand& raw) {
  if (raw.request_id.empty()) return Fail("missing request_id");
  if (raw.shard_token.empty()) return Fail("missing shard_token");
  baseFields f;
  if (raw.headers) {
    for (const auto& [name, values] : *raw.headers) {
      for (const auto& v : values) f.headers.Add(name, v);
      // A name that came with no values is still present.
      if (values.empty() && !f.headers.Has(name)) {
        // Indexing the raw map creates the entry with an empty value list. This path bypasses Add,
        // so the key is put into canonical form here.
        f.headers.Raw()[base::CanonicalHeaderKey(name)];
      }
    }
  }
  auto channel = types::NormalizeChannel(raw.channel);
  if (!channel) return Fail(Error::Wrap(channel.error(), "invalid channel"));
  // Only the first value counts, because the loop breaks after one pass: the values "" and "abc"
  // leave sessionID unset instead of yielding "abc".
  for (const auto& v : f.headers.Values("Mcp-Session-Id")) {
    if (!v.empty()) f.sessionID = v;
    break;
  }
  f.requestID = types::RequestID(raw.request_id);
  f.enqueued = raw.created_at;
  f.polledAt = polled_at;
  f.shardToken = raw.shard_token;
  f.channel = std::move(*channel);
  return f;
}

Result<PolledCommandPtr> convertRawCommand(base::SystemTime polled_at,
                                           const wiretypes::RawJSONRPCPolledCommand& raw) {
  if (raw.jsonrpc.empty()) return Fail("missing jsonrpc payload");
  // The payload is decoded before the common fields, so a record with a broken payload and no
  // request_id reports the payload.
  auto msg = mcp::Decode(raw.jsonrpc);
  if (!msg) return Fail(Error::Wrap(msg.error(), "invalid jsonrpc payload"));
  auto fields = buildBase(polled_at, raw);
  if (!fields) return Fail(fields.error());
  return std::make_shared<const jsonRpcCommand>(std::move(*fields), std::move(*msg));
}

Result<PolledCommandPtr> convertRawOauthDiscoveryCommand(
    base::SystemTime polled_at, const wiretypes::RawOauthDiscoveryPolledCommand& raw) {
  auto fields = buildBase(polled_at, raw);
  if (!fields) return Fail(fields.error());
  return std::make_shared<const oauthDiscoveryCommand>(std::move(*fields));
}

Result<std::vector<PolledCommandPtr>> decodeCommands(const base::Context& ctx,
                                                     std::string_view body, int limit,
                                                     base::SystemTime polled_at,
                                                     const structlog::Logger& logger) {
  auto elements = wiretypes::DecodeEnvelope(body);
  if (!elements) {
    return Fail(Error::Wrap(elements.error(), "controlplane client: decode poll response"));
  }
  std::vector<PolledCommandPtr> out;
  if (elements->empty()) return out;
  // An overlong answer is only logged, not cut: with a limit of 2 and five elements, up to five
  // commands are still returned.
  if (static_cast<int64_t>(elements->size()) > limit) {
    logger.Error(ctx, "control-plane returned more commands than requested limit",
                 {structlog::Int("limit", limit),
                  structlog::Int("total", static_cast<int64_t>(elements->size()))});
  }
  const log::ContextLogger log(ctx, logger);
  for (const auto& element : *elements) {
    // The type is read on its own first, because it decides which full decoder the element goes
    // through.
    auto type = wiretypes::DecodeCommandType(element);
    if (!type) {
      log.Warn(ctx, "control-plane command dropped: invalid payload",
               {structlog::Err(type.error())});
      continue;
    }
    if (type->empty()) {
      log.Warn(ctx, "control-plane command dropped: missing command_type");
      continue;
    }
    if (*type == wiretypes::kCommandTypeJSONRPC) {
      constexpr std::string_view kMsg = "control-plane command dropped: invalid jsonrpc payload";
      auto raw = wiretypes::DecodeRawJSONRPCPolledCommand(element);
      if (!raw) {
        log.Warn(ctx, kMsg, {structlog::Err(raw.error())});
        continue;
      }
      auto cmd = convertRawCommand(polled_at, *raw);
      if (!cmd) {
        // The raw record did decode here, so its request_id can identify the dropped command in
        // the log. It is empty when that is the missing field.
        log.Warn(ctx, kMsg,
                 {structlog::String("request_id", raw->request_id), structlog::Err(cmd.error())});
        continue;
      }
      out.push_back(std::move(*cmd));
    } else if (*type == wiretypes::kCommandTypeOAuthDiscovery) {
      constexpr std::string_view kMsg =
          "control-plane command dropped: invalid oauth_discovery payload";
      auto raw = wiretypes::DecodeRawOauthDiscoveryPolledCommand(element);
      if (!raw) {
        log.Warn(ctx, kMsg, {structlog::Err(raw.error())});
        continue;
      }
      auto cmd = convertRawOauthDiscoveryCommand(polled_at, *raw);
      if (!cmd) {
        log.Warn(ctx, kMsg,
                 {structlog::String("request_id", raw->request_id), structlog::Err(cmd.error())});
        continue;
      }
      out.push_back(std::move(*cmd));
    } else {
      log.Warn(ctx, "control-plane command dropped: unknown command_type",
               {structlog::String("command_type", *type)});
    }
  }
  return out;
}

}  // namespace grellix::controlplane::internal
