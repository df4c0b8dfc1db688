// Identifiers of one polled command, carried in its request context.
//
// Setters never change the context passed in: each gives a child context holding a new
// record, or the same context when nothing changes (an empty value, or the value it holds).
//
//   ctx = tunnelctx::ContextWithRequestID(ctx, "req-1");
//   ctx = tunnelctx::ContextWithRPCRequestID(ctx, tunnelctx::RPCRequestID{int64_t{7}});
//   if (auto id = tunnelctx::RequestIDFromContext(ctx)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "types/channel.h"

namespace grellix::tunnelctx {

// A JSON-RPC request id: a text or a number.
using RPCRequestID = std::variant<std::string, int64_t>;

base::Context ContextWithSessionID(const base::Context& ctx, std::string_view session_id);
base::Context ContextWithRequestID(const base::Context& ctx, std::string_view request_id);
base::Context ContextWithControlPlaneCommandRequestID(const base::Context& ctx,
                                                      const types::ControlPlaneRequestID& id);
base::Context ContextWithTunnelServiceRequestID(const base::Context& ctx,
                                                const types::TunnelServiceRequestID& id);
base::Context ContextWithShardToken(const base::Context& ctx, std::string_view shard_token);
base::Context ContextWithChannel(const base::Context& ctx, const types::Channel& channel);
// Stores a copy of the id when one is given; nullopt leaves the field as it was.
base::Context ContextWithRPCRequestID(const base::Context& ctx,
                                      const std::optional<RPCRequestID>& id);

// Each is found only when the context holds identifiers and the field is non-empty.
std::optional<std::string> SessionIDFromContext(const base::Context& ctx);
std::optional<std::string> RequestIDFromContext(const base::Context& ctx);
std::optional<types::ControlPlaneRequestID> ControlPlaneCommandRequestIDFromContext(
    const base::Context& ctx);
std::optional<types::TunnelServiceRequestID> TunnelServiceRequestIDFromContext(
    const base::Context& ctx);
std::optional<std::string> ShardTokenFromContext(const base::Context& ctx);
// Found only when an id is stored.
std::optional<RPCRequestID> RPCRequestIDFromContext(const base::Context& ctx);

}  // namespace grellix::tunnelctx
