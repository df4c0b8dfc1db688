#include "tunnelctx/tunnelctx.h"

#include <functional>
#include <memory>

namespace grellix::tunnelctx {
namespace {

struct identifiers {
  std::string sessionID;
  std::string requestID;
  types::ControlPlaneRequestID controlPlaneCommandRequestID;
  types::TunnelServiceRequestID tunnelServiceRequestID;
  std::string shardToken;
  // Shared so that a stored id is compared by identity, as a reference.
  std::shared_ptr<const RPCRequestID> rpcRequestID;
  types::Channel channel;

  bool operator==(const identifiers&) const = default;
};

struct contextKey {
  using type = identifiers;
};

std::pair<identifiers, bool> identifiersFromContext(const base::Context& ctx) {
  if (!ctx) return {identifiers{}, false};
  const identifiers* stored = ctx.Value<contextKey>();
  if (stored == nullptr) return {identifiers{}, false};
  return {*stored, true};
}

base::Context withIdentifiers(const base::Context& ctx,
                              const std::function<void(identifiers&)>& change) {
  base::Context root = ctx ? ctx : base::Context::Background();
  identifiers current = identifiersFromContext(root).first;
  identifiers next = current;
  change(next);
  if (next == current) return root;
  return base::Context::WithValue<contextKey>(root, std::move(next));
}

}  // namespace

base::Context ContextWithSessionID(const base::Context& ctx, std::string_view session_id) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (!session_id.empty()) ids.sessionID = session_id;
  });
}

base::Context ContextWithRequestID(const base::Context& ctx, std::string_view request_id) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (!request_id.empty()) ids.requestID = request_id;
  });
}

base::Context ContextWithControlPlaneCommandRequestID(const base::Context& ctx,
                                                      const types::ControlPlaneRequestID& id) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (!id.empty()) ids.controlPlaneCommandRequestID = id;
  });
}

base::Context ContextWithTunnelServiceRequestID(const base::Context& ctx,
                                                const types::TunnelServiceRequestID& id) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (!id.empty()) ids.tunnelServiceRequestID = id;
  });
}

base::Context ContextWithShardToken(const base::Context& ctx, std::string_view shard_token) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (!shard_token.empty()) ids.shardToken = shard_token;
  });
}

base::Context ContextWithChannel(const base::Context& ctx, const types::Channel& channel) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (!channel.empty()) ids.channel = channel;
  });
}

base::Context ContextWithRPCRequestID(const base::Context& ctx,
                                      const std::optional<RPCRequestID>& id) {
  return withIdentifiers(ctx, [&](identifiers& ids) {
    if (id) ids.rpcRequestID = std::make_shared<const RPCRequestID>(*id);
  });
}

namespace {
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

std::optional<std::string> SessionIDFromContext(const base::Context& ctx) {
  return NonEmpty(identifiersFromContext(ctx).first.sessionID);
}

std::optional<std::string> RequestIDFromContext(const base::Context& ctx) {
  return NonEmpty(identifiersFromContext(ctx).first.requestID);
}

std::optional<types::ControlPlaneRequestID> ControlPlaneCommandRequestIDFromContext(
    const base::Context& ctx) {
  auto id = identifiersFromContext(ctx).first.controlPlaneCommandRequestID;
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<types::TunnelServiceRequestID> TunnelServiceRequestIDFromContext(
    const base::Context& ctx) {
  auto id = identifiersFromContext(ctx).first.tunnelServiceRequestID;
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> ShardTokenFromContext(const base::Context& ctx) {
  return NonEmpty(identifiersFromContext(ctx).first.shardToken);
}

std::optional<RPCRequestID> RPCRequestIDFromContext(const base::Context& ctx) {
  auto ids = identifiersFromContext(ctx).first;
  if (!ids.rpcRequestID) return std::nullopt;
  return *ids.rpcRequestID;
}

}  // namespace grellix::tunnelctx
