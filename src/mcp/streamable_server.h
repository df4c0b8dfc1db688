// The streamable HTTP transport, server side: one net::Handler that serves MCP sessions of
// one Server.
//
//   auto handler = mcp::NewStreamableHTTPHandler(server, {.loopback_only = true});
//   mux->Handle("/mcp", httpguard::WithShutdownContext(handler, shutdown_ctx));
//
// POST carries one JSON-RPC message (Content-Type application/json; Accept must allow
// application/json and text/event-stream). An initialize without Mcp-Session-Id opens a
// session and answers with its Mcp-Session-Id; every other message needs a known session
// (400 without the header, 404 for an unknown one). A call is answered on a short event stream
// that ends after the response; notifications and responses get 202. GET opens a standalone
// event stream that stays open until the client leaves or the request context ends; DELETE
// ends a session. Requests from another origin are refused with 403, and with loopback_only
// also those whose Host is not a loopback address or localhost, or whose Origin is present
// and not loopback (DNS-rebinding protection).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "net/server.h"

namespace grellix::mcp {

struct StreamableHTTPOptions {
  bool loopback_only = false;
  size_t max_body_bytes = 4 << 20;
  // The least recently used session is dropped when a new one would exceed this.
  size_t max_sessions = 1024;
};

class StreamableHTTPHandler : public net::Handler {
 public:
  StreamableHTTPHandler(std::shared_ptr<Server> server, StreamableHTTPOptions options);
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) override;
  size_t SessionCount() const;

 private:
  struct Session {
    std::string id;
    std::chrono::steady_clock::time_point last_used;
    std::map<std::string, base::CancelFn> in_flight;  // JSON id text -> cancel
  };
  void ServePost(net::ResponseWriter& w, const net::ServerRequest& r);
  void ServeGet(net::ResponseWriter& w, const net::ServerRequest& r);
  void ServeDelete(net::ResponseWriter& w, const net::ServerRequest& r);
  // The session the request names; answers 400/404 itself and gives null then.
  std::shared_ptr<Session> FindSession(net::ResponseWriter& w, const net::ServerRequest& r);
  std::shared_ptr<Session> NewSession();

  std::shared_ptr<Server> server_;
  StreamableHTTPOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

std::shared_ptr<StreamableHTTPHandler> NewStreamableHTTPHandler(std::shared_ptr<Server> server,
                                                                StreamableHTTPOptions options = {});

namespace internal {
// Whether an Origin ("http://localhost:3000") is a loopback origin.
bool IsLoopbackOrigin(std::string_view origin);
}  // namespace internal

}  // namespace grellix::mcp
