// Loopback guard for routes of the local HTTP listener, and merged request lifetimes.
//
//   httpguard::GuardedMux admin{.mux = admin_mux, .allow_remote = cfg.allow_remote,
//                               .message = "admin UI is restricted to loopback; ..."};
//   admin.HandleFunc("/api/logs", ServeLogs);   // 403 for peers that are not loopback
//
// Only the TCP peer decides; forwarding headers are never consulted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/router.h"
#include "net/server.h"

namespace grellix::httpguard {

inline constexpr std::string_view kDefaultMessage =
    "access is restricted to loopback; set --allow-remote-ui to override";

// Registers routes on mux, behind the loopback guard unless allow_remote. Without a mux
// nothing is registered. An empty message means kDefaultMessage.
struct GuardedMux {
  std::shared_ptr<net::ServeMux> mux;
  bool allow_remote = false;
  std::string message;

  void Handle(std::string_view pattern, std::shared_ptr<net::Handler> handler) const;
  void HandleFunc(std::string_view pattern, net::HandlerFunc::Fn fn) const;
  // A stream route (net::ServeMux::HandleStream): the guard inside the route's stream cap.
  void HandleStream(std::string_view pattern, std::shared_ptr<net::Handler> handler) const;

 private:
  std::shared_ptr<net::Handler> Guard(std::shared_ptr<net::Handler> handler) const;
};

// True when the request's TCP peer is a loopback address: 127.0.0.0/8, ::1, or an IPv4
// loopback address in IPv6-mapped form. False for no request.
bool IsLoopbackRequest(const net::ServerRequest* r);
inline bool IsLoopbackRequest(const net::ServerRequest& r) { return IsLoopbackRequest(&r); }
// The same test on a "host:port" text: no port, a host name or a zone give false.
bool IsLoopbackAddr(std::string_view remote_addr);
// Whether a Host header value, with or without port, is "localhost", a 127/8 address or ::1
// (also in IPv6-mapped form). A name that only resolves to loopback is not (DNS rebinding).
bool IsLoopbackHost(std::string_view host);
// Whether a Host header value, with or without port, names this machine: a loopback host, the
// configured listen host (the host part of listen_addr, unless it is a wildcard), the
// machine's own host name (in full or its first label) or an address of one of its interfaces.
// For listeners open to other machines, where a page after DNS rebinding sends a foreign name.
bool IsOwnHost(std::string_view host, std::string_view listen_addr);

// A context that ends when either ends; a nil first reads as Background, a nil second gives
// the first unchanged.
using base::MergeContexts;

// Serves handler with each request's context merged with shutdown, so long requests end
// when either the client leaves or the application stops.
std::shared_ptr<net::Handler> WithShutdownContext(std::shared_ptr<net::Handler> handler,
                                                  base::Context shutdown);

}  // namespace grellix::httpguard
