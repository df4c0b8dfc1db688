// The checker's own network leg: a TCP dial with a deadline that a context can end, and the
// CONNECT exchange over the plain socket or a TLS session with the proxy.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace grellix::tlsconfig {
struct Bundle;
}

namespace grellix::proxyhealth::internal {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoOutcome { kOk, kTimeout, kCanceled, kError };

// An eventfd that becomes readable when the context ends, for poll().
class Waker {
 public:
  explicit Waker(const base::Context& ctx);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  base::Registration registration_;
};

// Owns a socket descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct DialResult {
  IoOutcome outcome = IoOutcome::kError;
  int fd = -1;  // non-blocking, close-on-exec; the caller owns it on kOk
};

// getaddrinfo's shape; a test seam for a slow name service.
using Resolver =
    std::function<int(const char* host, const char* port, const addrinfo* hints, addrinfo** found)>;

// Dials host:port (an IPv6 host in brackets) over every address it resolves to, in order. The
// name lookup is bounded by the same deadline and waker as the connect.
DialResult dialTCP(std::string_view host_port, Deadline deadline, const Waker& waker,
                   const Resolver& resolver = nullptr);

struct ExchangeResult {
  IoOutcome outcome = IoOutcome::kError;
  bool success = false;         // a 2xx status line
  std::string status_category;  // "2xx", "4xx", ...: set whenever a status was read
  std::string error;            // "invalid proxy response: ...", "proxy connect failed: ..."
  bool tls_failed = false;      // the handshake with an https:// proxy failed
};

// Sends request and reads the first line of the answer.
ExchangeResult exchangePlain(const Socket& conn, std::string_view request, Deadline deadline,
                             const Waker& waker);
// The same inside a TLS session with the proxy, whose certificate must be valid for host
// (a name or an IP address) under the system roots plus bundle's certificates.
ExchangeResult exchangeTLS(const Socket& conn, const std::string& host,
                           const tlsconfig::Bundle* bundle, std::string_view request,
                           Deadline deadline, const Waker& waker);

// Reads a status line: fields split at blanks, at most three. Exposed for tests.
ExchangeResult parseStatusLine(std::string_view raw_line);

// Standard Base64 with padding.
std::string base64(std::string_view data);

}  // namespace grellix::proxyhealth::internal
