// What the rest of the agent sees of the tunnel service: polled commands, the two client
// operations (Fetcher for the poller, Responder for the processor) and the tunnel metadata.
//
//   auto polled = fetcher->Poll(ctx, 5);
//   if (!polled.error) for (auto& cmd : polled.commands) queue->Push(ctx, cmd);
//   if (auto* rpc = dynamic_cast<const controlplane::JsonRpcCommand*>(cmd.get())) ...
//   auto posted = responder->PostResponse(cmd_ctx, cmd->RequestID(), &response);
//
// The command context of a post must carry the command's shard token (tunnelctx).
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "base/time.h"
#include "mcp/jsonrpc.h"
#include "types/channel.h"
#include "types/tunnel_response.h"

namespace grellix::controlplane {

// One command taken from a poll answer. Immutable; safe to share between threads.
class PolledCommand {
 public:
  virtual ~PolledCommand() = default;
  // The canonical channel ("main" when the command named none).
  virtual const types::Channel& Channel() const = 0;
  // The tunnel service's created_at; the zero time (epoch) when absent.
  virtual base::SystemTime EnqueuedAt() const = 0;
  // The hosted request's headers under canonical names; empty when none.
  virtual const base::HeaderMap& Headers() const = 0;
  // When decoding of the poll answer that held the command began.
  virtual base::SystemTime PolledAt() const = 0;
  virtual const types::RequestID& RequestID() const = 0;
  // The first non-empty Mcp-Session-Id value, if any.
  virtual std::optional<std::string> SessionID() const = 0;
  virtual const std::string& ShardToken() const = 0;
};

// A command carrying one JSON-RPC message (call, notification or response).
class JsonRpcCommand : public PolledCommand {
 public:
  virtual const mcp::Message& Message() const = 0;
};

// A request for the main channel's protected-resource metadata.
class OauthDiscoveryCommand : public PolledCommand {
 public:
  virtual bool IsOAuthDiscovery() const = 0;  // always true
};

using PolledCommandPtr = std::shared_ptr<const PolledCommand>;

// The answer of one poll. request_id is the answer's X-Request-Id (empty when none), also
// beside an error.
struct PollOutcome {
  std::vector<PolledCommandPtr> commands;
  types::TunnelServiceRequestID request_id;
  base::Status error;
};

// The answer of one response post; request_id as above. not_sent is set beside an error when
// nothing left the agent (the reply was refused before its request was sent), so the caller
// may still post another reply for the command.
struct PostOutcome {
  types::TunnelServiceRequestID request_id;
  base::Status error;
  bool not_sent = false;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // At most limit commands (a limit <= 0 asks nothing and gives none).
  virtual PollOutcome Poll(const base::Context& ctx, int limit) = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // Posts one reply for the command request_id. ctx carries the command's shard token and,
  // when known, its control-plane request ID. A 404 answer counts as success.
  virtual PostOutcome PostResponse(const base::Context& ctx, const types::RequestID& request_id,
                                   const types::TunnelResponse* response) = 0;
};

// The tunnel's identity as the tunnel service describes it. JSON (admin views) uses the
// member names "ID", "Name", "Description".
struct TunnelMetadata {
  std::string id;
  std::string name;
  std::string description;
  bool operator==(const TunnelMetadata&) const = default;
};
void to_json(nlohmann::ordered_json& j, const TunnelMetadata& m);

// What MetadataState::Wait gives: known is false while no outcome is stored.
struct MetadataOutcome {
  std::optional<TunnelMetadata> metadata;
  std::optional<base::Error> error;
  bool known = false;
};

// The set-once outcome of the start-up metadata fetch, read with a bounded wait.
//
//   auto got = state->Wait(std::chrono::seconds(2));
//   if (got.known && !got.error && got.metadata) announce(got.metadata->name);
class MetadataState {
 public:
  // Only the first call takes effect.
  void Set(std::optional<TunnelMetadata> metadata, std::optional<base::Error> error);
  // Waits at most timeout (none for <= 0) for the outcome.
  MetadataOutcome Wait(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<TunnelMetadata> metadata_;
  std::optional<base::Error> err_;
};

// Null-tolerant forms: an absent holder ignores Set and is never known.
void SetMetadata(MetadataState* state, std::optional<TunnelMetadata> metadata,
                 std::optional<base::Error> error);
MetadataOutcome WaitMetadata(const MetadataState* state, std::chrono::nanoseconds timeout);

}  // namespace grellix::controlplane
