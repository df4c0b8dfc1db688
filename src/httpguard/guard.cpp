/*
 * Tests whether a peer address or a Host header value means loopback or this machine, and wraps
 * HTTP handlers so that other peers get a 403. GuardedMux wraps a handler once, when its route is
 * registered; on each request the wrapper looks at remote_addr alone and either answers itself or
 * passes the request on unchanged. Peer addresses go through the strict SplitHost, which demands a
 * port, while Host values go through HostOnly, where the port is optional. Names are compared as
 * text and never resolved.
 */
#include "httpguard/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.h"

namespace grellix::httpguard {

namespace {

// The host of "host:port" as Go's net.SplitHostPort gives it, or nothing when the text does
// not split.
std::optional<std::string> SplitHost(std::string_view addr) {
  // The last colon is taken because an IPv6 host has colons of its own: in "[::1]:80" it is at 5,
  // the bracket closes at 4, and the host is the 3 characters from 1.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    // The port must follow the bracket directly. "[::1]" fails here: its last colon is at 2, not
    // 5.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = addr.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  // The port gets no other check, so an empty one passes.
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

class LoopbackGuard : public net::Handler {
 public:
  LoopbackGuard(std::shared_ptr<net::Handler> next, std::string message)
      : next_(std::move(next)), message_(std::move(message)) {}
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) override {
    // The refusal comes before next_ is touched, so a refused request never reaches the wrapped
    // handler.
    if (!IsLoopbackRequest(r)) {
      net::HttpError(w, message_, 403);
      return;
    }
    next_->Serve(w, r);
  }

 private:
  // Must not be null, as Serve calls it unchecked; Guard wraps only handlers that are set.
  std::shared_ptr<net::Handler> next_;
  std::string message_;
};

}  // namespace

bool IsLoopbackAddr(std::string_view remote_addr) {
  auto host = SplitHost(remote_addr);
  if (!host || host->empty()) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host->c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host->c_str(), &v6) != 1) return false;  // a name, or a zone
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d the IPv4 address fills bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// The host of a Host header value, lower case, without port or brackets.
std::string HostOnly(std::string_view host) {
  std::string h(base::TrimSpace(host));
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    // An unclosed bracket gives an empty host, which the callers refuse.
    h = end == std::string::npos ? std::string() : h.substr(1, end - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return base::ToLower(h);
}

// True when ip (a literal address) is an address of one of this machine's interfaces.
bool IsInterfaceAddress(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  bool is_v4 = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  if (!is_v4 && ::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, the address counts as foreign.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (is_v4 && a->ifa_addr->sa_family == AF_INET) {
      // Both sides are in network order, so they compare without conversion.
      found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (!is_v4 && a->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6,
                          sizeof v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool IsOwnHost(std::string_view host, std::string_view listen_addr) {
  if (IsLoopbackHost(host)) return true;
  std::string h = HostOnly(host);
  if (h.empty()) return false;
  if (auto listen = SplitHost(listen_addr); listen && !listen->empty()) {
    std::string l = base::ToLower(*listen);
    if (l != "0.0.0.0" && l != "::" && l == h) return true;
  }
  // Zero filled and one byte longer than the length passed on, so the name stays terminated even
  // when cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    std::string own = base::ToLower(name);
    // For "build.lan" both "build.lan" and "build" match; without a dot, substr gives the whole
    // name.
    if (h == own || h == own.substr(0, own.find('.'))) return true;
  }
  return IsInterfaceAddress(h);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = HostOnly(host);
  if (h.empty()) return false;
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackRequest(const net::ServerRequest* r) {
  return r != nullptr && IsLoopbackAddr(r->remote_addr);
}

std::shared_ptr<net::Handler> GuardedMux::Guard(std::shared_ptr<net::Handler> handler) const {
  // A null handler stays null, so the mux sees it as such and no guard is built around nothing.
  if (allow_remote || !handler) return handler;
  return std::make_shared<LoopbackGuard>(std::move(handler),
                                         message.empty() ? std::string(kDefaultMessage) : message);
}

void GuardedMux::Handle(std::string_view pattern, std::shared_ptr<net::Handler> handler) const {
  if (!mux) return;
  mux->Handle(pattern, Guard(std::move(handler)));
}

void GuardedMux::HandleStream(std::string_view pattern,
                              std::shared_ptr<net::Handler> handler) const {
  if (!mux) return;
  mux->HandleStream(pattern, Guard(std::move(handler)));
}

void GuardedMux::HandleFunc(std::string_view pattern, net::HandlerFunc::Fn fn) const {
  if (!mux) return;
  // An empty function becomes a null handler. Handle adds the guard, so it must not be added here
  // too.
  Handle(pattern, fn ? net::MakeHandler(std::move(fn)) : nullptr);
}

std::shared_ptr<net::Handler> WithShutdownContext(std::shared_ptr<net::Handler> handler,
                                                  base::Context shutdown) {
  return net::MakeHandler([handler = std::move(handler), shutdown = std::move(shutdown)](
                              net::ResponseWriter& w, const net::ServerRequest& r) {
    // Merged anew for each request, since each has its own context. The handler is dereferenced
    // unchecked and must not be null.
    r.ServeWithContext(*handler, w, base::MergeContexts(r.Context(), shutdown));
  });
}

}  // namespace grellix::httpguard
