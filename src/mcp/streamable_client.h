// The streamable HTTP client transport: each message is POSTed to the endpoint; a JSON answer
// is queued for Read, an event-stream answer is read in the background and each event queued
// as it arrives (so notifications reach the reader before the final response).
//
//   auto t = mcp::NewStreamableClientTransport("https://mcp.internal/mcp", http_client);
//   auto conn = *t->Connect(ctx);     // no network I/O
//   conn->Write(ctx, call);           // returns at the answer's headers
//   while (auto m = conn->Read(ctx)) { ... }
//
// The request carries the Write's context, so the outermost round tripper can see values on
// it. A non-2xx answer is an error whose text names the status ("401 Unauthorized") but never
// the URL or the body; its status is reachable as an HttpStatusError payload. A write that
// awaits no answer (a notification, a response) succeeds on any 2xx, and its body is ignored.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mcp/transport.h"

namespace grellix::net {
class Client;
}

namespace grellix::mcp {

struct HttpStatusError {
  int status = 0;
  bool challenge = false;  // the answer carried a WWW-Authenticate challenge
};

struct StreamableClientOptions {
  // Bound of the session DELETE sent by Close.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
  // Largest JSON answer or event accepted.
  size_t max_message = 16 << 20;
};

// Marks the writes under the returned context as carrying a session of the caller's own
// client (the Mcp-Session-Id it sent along): the connection never ends that session upstream
// when it closes, since the session is not the connection's to end.
base::Context ContextWithCallerSession(const base::Context& ctx, std::string session_id);

std::shared_ptr<Transport> NewStreamableClientTransport(std::string endpoint,
                                                        std::shared_ptr<const net::Client> client,
                                                        StreamableClientOptions options = {});

}  // namespace grellix::mcp
