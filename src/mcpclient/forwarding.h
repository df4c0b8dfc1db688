// Forwarding connections: what the dispatcher holds per channel.
//
// A ForwardingConnection writes a JSON-RPC message with the headers that came with the
// command, sending them upstream in place of the MCP library's own, and gives back the
// upstream HTTP status and a copy of the response headers (0 and none without HTTP), also
// beside an error, so an authorization challenge can be relayed.
//
//   auto fwd = mcpclient::NewForwardingTransport(channel_transport);
//   if (mcpclient::NeedsSerializedForwarding(binding)) fwd = NewSerializedForwardingTransport(fwd);
//   auto conn = fwd->Connect(ctx);
//   auto out = (*conn)->Write(ctx, headers, msg);   // out.status, out.headers, out.error
//   while (auto m = (*conn)->Read(ctx)) { ... until the call's response ... }
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "mcp/transport.h"
#include "structlog/logger.h"

namespace grellix::config {
struct MCPChannelBinding;
}

namespace grellix::mcpclient {

using base::HeaderMap;

struct WriteOutcome {
  int status = 0;                    // 0 when no HTTP exchange took place
  std::optional<HeaderMap> headers;  // the last upstream response's headers; absent when none
  base::Status error;
};

class ForwardingConnection {
 public:
  virtual ~ForwardingConnection() = default;
  virtual base::Status Close() = 0;
  // The next message; on any error (the end of ctx included) the connection is closed.
  virtual base::Result<mcp::Message> Read(const base::Context& ctx) = 0;
  // On a write error the connection is closed; a nil ctx fails with "context is nil",
  // status 0 and nothing written.
  virtual WriteOutcome Write(const base::Context& ctx, const std::optional<HeaderMap>& headers,
                             const mcp::Message& msg) = 0;
};

class ForwardingTransport {
 public:
  virtual ~ForwardingTransport() = default;
  virtual base::Result<std::shared_ptr<ForwardingConnection>> Connect(const base::Context& ctx) = 0;
};

// Forwarding over any MCP transport. shared: base hands every caller the one connection of
// the channel (stdio, in-process); a read or write that ends with its context then leaves
// that connection open instead of closing it for all, and Close leaves it open too: only a
// read or write error of the connection itself closes it (issue 72).
std::shared_ptr<ForwardingTransport> NewForwardingTransport(std::shared_ptr<mcp::Transport> base,
                                                            bool shared = false);

// Lets one JSON-RPC call be in flight at a time over base, and makes what one call does cost
// only that call. A call holds the channel-wide lock from its write until its answer, a failed
// read, an upstream status of 400 or more, or the close of its connection; anything else
// written holds it only for the write. A waiting writer waits until its context ends (the
// write then fails with the context's error, status 0).
// - Each call is written with an ID of the agent's own (a number, never reused on the
//   channel), and a progress token it names with one of the agent's own too; its answer and
//   its progress come back under the hosted ID and token, exactly as they came. An answer
//   whose ID belongs to no waiting call is dropped (logged at Warn unless it is the late
//   answer of an abandoned call), never delivered.
// - A call whose read ends with its context, or that is closed before its answer came (its
//   caller gave up, a post of its notification failed), is abandoned: its connection is not
//   closed (Close only releases), the server is sent a cancellation naming its own ID, and
//   the next call is written at once. A line the connection could not decode that carries
//   the waiting call's own ID (over-long ones included) fails that call with the decoder's
//   words and leaves the channel usable; one that carries another ID is dropped like any
//   other answer.
// - What has arrived while no call waited is read and dropped before the next call's write. A
//   notification that names a call (progress token; the request ID of the server's
//   cancellation) reaches that call while it waits and is otherwise dropped (logged at Warn at
//   most once every 10 s, with the count dropped); one that names none goes to the call that
//   waits (it cannot be told apart).
// - A request from the server is answered at once with -32601 "not supported through the
//   agent" (logged once per channel), or not at all when the server has no room for it now;
//   the call goes on waiting for its answer. A write the server reads none of reads (and drops
//   or refuses) what the server writes meanwhile, so a server that writes before it reads
//   never holds it.
// - A notifications/cancelled ends the read or lock wait of the one call it names (by hosted
//   ID and the caller's Mcp-Session-Id, where none matches only none) with "the caller
//   cancelled the call", then is written without the lock, naming that call's own ID. One that
//   names no call of the channel, or several, is not written and ends none (its ID could be
//   another caller's own).
// Meant for a shared base (NewForwardingTransport(..., true)).
struct SerializedOptions {
  std::string channel;       // named in the log record of a dropped answer
  structlog::Logger logger;  // may be empty: nothing is logged
};
std::shared_ptr<ForwardingTransport> NewSerializedForwardingTransport(
    std::shared_ptr<ForwardingTransport> base, SerializedOptions options = {});

// The params of a caller's notifications/cancelled, set by whoever ends a call's context for
// that caller, before it ends it (the dispatcher). A shared connection whose call ends so tells
// the server in the caller's words, under the call's own ID, rather than in its own.
class CallerCancellation {
 public:
  void Set(std::string params);
  std::optional<std::string> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> params_;
};
base::Context ContextWithCallerCancellation(const base::Context& ctx,
                                            std::shared_ptr<CallerCancellation> cancellation);

// Channels whose forwarding transport must be wrapped in NewSerializedForwardingTransport:
// those over one shared connection that does not route responses to callers (stdio, and the
// in-memory kind). The dispatcher also wraps the "harpoon" channel, which has no binding.
bool NeedsSerializedForwarding(const config::MCPChannelBinding& binding);

// One cached connection for every Connect (held across the base connect, so concurrent
// first connects make one). Closing it clears the cache (only when it still holds that very
// connection) and closes the base connection; the next Connect connects the base again.
// The first close is logged at Error naming the channel, since the bases this wraps (a
// child's pipes, an in-process pipe pair) cannot be reopened.
struct SharedConnectionOptions {
  std::string channel;
  structlog::Logger logger;
};
std::shared_ptr<mcp::Transport> NewSharedConnectionTransport(std::shared_ptr<mcp::Transport> base,
                                                             SharedConnectionOptions options = {});

// The first value of the named header (canonical lookup); nothing when the map is empty or
// that value is empty. A value stored under a non-canonical key is not found.
std::optional<std::string> FindHeaderValue(const HeaderMap& headers, std::string_view name);
std::optional<std::string> FindHeaderValue(const std::optional<HeaderMap>& headers,
                                           std::string_view name);

}  // namespace grellix::mcpclient
