/*
 * Opens a TCP connection to a proxy, sends it one prepared request and judges the first line of
 * the reply, in plain text or over TLS. dialTCP resolves and connects, then exchangePlain or
 * exchangeTLS borrows the connected Socket; both end in exchange and parseStatusLine. Sockets are
 * non-blocking, and waits for readiness go through waitFd, which watches the deadline and the
 * Waker's eventfd together. An IoOutcome other than kOk travels up unchanged, so callers can tell
 * a timeout or a cancellation from a failed connection.
 */
#include "proxyhealth/internal/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::proxyhealth::internal {

namespace {

// A status line longer than this is not a proxy speaking HTTP.
constexpr size_t kMaxLine = 64 << 10;

// Waits until fd has one of events, the deadline passes or the waker fires.
IoOutcome waitFd(int fd, short events, Deadline deadline, const Waker& waker) {
  for (;;) {
    // Rounding up keeps a remainder such as 0.3 ms at 1 ms; rounded down to 0 it would make the
    // loop spin until the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    // The cap keeps the value within int for a distant deadline, and the loop works out the rest
    // again. With 2500 ms left, the polls last about 1000, 1000 and 500 ms. A deadline already
    // past still gets one poll with timeout 0, so a ready descriptor wins over kTimeout.
    int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1000));
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoOutcome::kError;
    }
    // The waker is checked first, so cancellation wins when both descriptors are ready.
    if (fds[1].revents != 0) return IoOutcome::kCanceled;
    // Error and hang-up events count as ready too; the caller's next call on the descriptor then
    // reports the real failure.
    if (fds[0].revents != 0) return IoOutcome::kOk;
    if (left.count() <= 0) return IoOutcome::kTimeout;
  }
}

// Splits at the colon after the bracket, or else at the last colon. For "[::1]:8080" the bracket
// closes at index 4, so the host is the 3 characters from index 1, "::1", and the port starts at
// index 6. An empty host or port is refused, though the output strings may already have been
// written by then.
bool splitHostPort(std::string_view host_port, std::string& host, std::string& port) {
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos || close + 1 >= host_port.size() ||
        host_port[close + 1] != ':') {
      return false;
    }
    host = std::string(host_port.substr(1, close - 1));
    port = std::string(host_port.substr(close + 2));
  } else {
    size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(host_port.substr(0, colon));
    port = std::string(host_port.substr(colon + 1));
  }
  return !host.empty() && !port.empty();
}

std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// One direction of I/O over a plain socket or a TLS session.
class Stream {
 public:
  // Borrows both handles and closes neither, so they must outlive the Stream. A null ssl selects
  // plain send and recv.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  IoOutcome WriteAll(std::string_view data, Deadline deadline, const Waker& waker) const {
    while (!data.empty()) {
      if (ssl_ == nullptr) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that could end the process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (auto w = waitFd(fd_, POLLOUT, deadline, waker); w != IoOutcome::kOk) return w;
          continue;
        }
        return IoOutcome::kError;
      }
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // After the wait data is unchanged, so the loop repeats SSL_write with the same buffer and
      // length, as OpenSSL requires of a retry.
      if (auto w = waitSSL(n, deadline, waker); w != IoOutcome::kOk) return w;
    }
    return IoOutcome::kOk;
  }

  // Reads until a LF; the line keeps its line end.
  IoOutcome ReadLine(std::string& line, Deadline deadline, const Waker& waker) const {
    char buf[4096];
    for (;;) {
      // Appends to line and may read past the LF, so on kOk the string holds at least one LF and
      // possibly bytes after it.
      if (line.find('\n') != std::string::npos) return IoOutcome::kOk;
      // The limit is tested between reads, so line can exceed kMaxLine by up to one buffer before
      // the error is returned.
      if (line.size() > kMaxLine) return IoOutcome::kError;
      if (ssl_ == nullptr) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          line.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (auto w = waitFd(fd_, POLLIN, deadline, waker); w != IoOutcome::kOk) return w;
          continue;
        }
        return IoOutcome::kError;  // closed before the line ended, or reset
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        line.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (auto w = waitSSL(n, deadline, waker); w != IoOutcome::kOk) return w;
    }
  }

  // After an SSL call returned ret: waits for what it wants, or reports the failure.
  IoOutcome waitSSL(int ret, Deadline deadline, const Waker& waker) const {
    int err = SSL_get_error(ssl_, ret);
    // The wanted direction need not match the call: a TLS write may have to read first, and the
    // reverse. kOk here means only that the same SSL call should be repeated.
    if (err == SSL_ERROR_WANT_READ) return waitFd(fd_, POLLIN, deadline, waker);
    if (err == SSL_ERROR_WANT_WRITE) return waitFd(fd_, POLLOUT, deadline, waker);
    // SSL_get_error also looks at the thread's error queue, so entries left behind could distort
    // the result of a later SSL call on this thread.
    ERR_clear_error();
    return IoOutcome::kError;
  }

 private:
  int fd_;
  SSL* ssl_;
};

ExchangeResult exchange(const Stream& stream, std::string_view request, Deadline deadline,
                        const Waker& waker) {
  ExchangeResult out;
  if (auto w = stream.WriteAll(request, deadline, waker); w != IoOutcome::kOk) {
    out.outcome = w;
    return out;
  }
  std::string line;
  if (auto w = stream.ReadLine(line, deadline, waker); w != IoOutcome::kOk) {
    out.outcome = w;
    return out;
  }
  // ReadLine returned kOk, so the LF is there; this cuts off whatever arrived after it, such as
  // the first headers.
  line.resize(line.find('\n') + 1);
  return parseStatusLine(line);
}

// One deleter type with two overloads serves both the context and the session pointers.
struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Returns null only if the context can't be created. Roots from the bundle replace the system's
// default paths rather than adding to them; the defaults apply when the bundle is null or has no
// roots.
std::unique_ptr<SSL_CTX, SSLDeleter> newClientContext(const tlsconfig::Bundle* bundle) {
  std::unique_ptr<SSL_CTX, SSLDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (bundle != nullptr && bundle->root_cas && !bundle->root_cas->Empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const std::string& der : bundle->root_cas->DER()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      // An entry that doesn't parse is skipped, and the remaining roots still load.
      if (cert == nullptr) continue;
      X509_STORE_add_cert(store, cert);
      // The store takes its own reference, so the one from d2i_X509 has to be released here.
      X509_free(cert);
    }
    ERR_clear_error();
  } else {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  return ctx;
}

}  // namespace

Waker::Waker(const base::Context& ctx) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = fd_;
  // The callback captures the descriptor's number, not this object. Nothing in this code reads the
  // counter back, so after one write the eventfd stays readable and later waits also end with
  // kCanceled.
  registration_ = ctx.OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

Waker::~Waker() {
  // The registration has to go before the close: the callback knows only a number, which the
  // system may give to another file once it is closed.
  registration_.Reset();
  if (fd_ >= 0) ::close(fd_);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// One name lookup on a thread of its own, so the dial can stop waiting for it: a lookup cannot
// be interrupted, and one given up on ends by itself and frees what it found.
struct Lookup {
  std::mutex mu;
  bool done = false;
  int rc = EAI_FAIL;
  addrinfo* found = nullptr;
  int event_fd = -1;

  // Runs when the last shared_ptr goes, whether that is the waiter's or the thread's, so the
  // eventfd stays open for a lookup that finishes after the wait was given up.
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
    if (event_fd >= 0) ::close(event_fd);
  }
};

// The addresses of host:port (numeric port), or the outcome that ended the wait for them.
IoOutcome resolve(const std::string& host, const std::string& port, Deadline deadline,
                  const Waker& waker, const Resolver& resolver, AddrList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  lookup->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->event_fd < 0) return IoOutcome::kError;
  // Everything is captured by value because the detached thread can outlive this call and its
  // arguments.
  std::thread([lookup, host, port, hints, resolver] {
    addrinfo* found = nullptr;
    int rc = resolver(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    // The list is kept only on success, since its pointer has no defined meaning after a failed
    // lookup. It is later released with freeaddrinfo, so a custom resolver must return a list that
    // function can free.
    lookup->found = rc == 0 ? found : nullptr;
    lookup->done = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(lookup->event_fd, &one, sizeof one);
  }).detach();
  IoOutcome w = waitFd(lookup->event_fd, POLLIN, deadline, waker);
  std::lock_guard lock(lookup->mu);
  // done decides, not the wait's outcome: a lookup that finished just as the wait ended is still
  // used.
  if (!lookup->done) return w == IoOutcome::kOk ? IoOutcome::kError : w;
  if (lookup->rc != 0 || lookup->found == nullptr) return IoOutcome::kError;
  list.reset(lookup->found);
  // Ownership has moved to list; without this reset ~Lookup would free the same addresses again.
  lookup->found = nullptr;
  return IoOutcome::kOk;
}

}  // namespace

// Tries the addresses in the order the resolver gave them, under one deadline for the whole dial.
// On success the caller owns out.fd.
DialResult dialTCP(std::string_view host_port, Deadline deadline, const Waker& waker,
                   const Resolver& resolver) {
  DialResult out;
  std::string host, port;
  if (!splitHostPort(host_port, host, port)) return out;
  AddrList list(nullptr, &::freeaddrinfo);
  IoOutcome r =
      resolve(host, port, deadline, waker, resolver ? resolver : Resolver(::getaddrinfo), list);
  if (r != IoOutcome::kOk) {
    out.outcome = r;
    return out;
  }
  addrinfo* found = list.get();
  // resolve can hand back addresses that arrived as time ran out, so the deadline is checked again
  // before connecting.
  if (std::chrono::steady_clock::now() >= deadline) {
    out.outcome = IoOutcome::kTimeout;
    return out;
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Owns the descriptor from here on, so each continue or early return closes it; Release gives
    // it up once connected.
    Socket sock(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      IoOutcome w = waitFd(fd, POLLOUT, deadline, waker);
      // These two end the whole dial, as they would hit the next address as well; other failures
      // move on to it.
      if (w == IoOutcome::kTimeout || w == IoOutcome::kCanceled) {
        out.outcome = w;
        return out;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // A refused connection also makes the socket writable, so SO_ERROR has to tell whether the
      // connect succeeded.
      if (w != IoOutcome::kOk || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
          err != 0) {
        continue;
      }
    }
    out.outcome = IoOutcome::kOk;
    out.fd = sock.Release();
    return out;
  }
  return out;
}

ExchangeResult exchangePlain(const Socket& conn, std::string_view request, Deadline deadline,
                             const Waker& waker) {
  return exchange(Stream(conn.fd(), nullptr), request, deadline, waker);
}

ExchangeResult exchangeTLS(const Socket& conn, const std::string& host,
                           const tlsconfig::Bundle* bundle, std::string_view request,
                           Deadline deadline, const Waker& waker) {
  ExchangeResult out;
  // Set ahead of the setup steps, so an early return from any of them counts as a TLS failure.
  out.tls_failed = true;
  auto ctx = newClientContext(bundle);
  if (!ctx) return out;
  std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(ctx.get()));
  // SSL_set_fd doesn't pass ownership: freeing the session leaves the descriptor open for conn to
  // close.
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd()) != 1) return out;
  std::string name = stripBrackets(host);
  in6_addr addr6{};
  in_addr addr4{};
  if (::inet_pton(AF_INET, name.c_str(), &addr4) == 1 ||
      ::inet_pton(AF_INET6, name.c_str(), &addr6) == 1) {
    // An IP address is matched against the certificate's address entries and sends no server name,
    // as that extension carries only DNS names. A mismatch makes the handshake fail, because peer
    // verification is on.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set1_host(ssl.get(), name.c_str());
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  }
  Stream stream(conn.fd(), ssl.get());
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    IoOutcome w = stream.waitSSL(r, deadline, waker);
    if (w == IoOutcome::kOk) continue;
    out.outcome = w;
    // A handshake that ran out of time (or was stopped) is not a TLS failure.
    out.tls_failed = w == IoOutcome::kError;
    return out;
  }
  // Replaces the whole result, including the tls_failed set above, so later errors are those of
  // the exchange.
  out = exchange(stream, request, deadline, waker);
  return out;
}

ExchangeResult parseStatusLine(std::string_view raw_line) {
  ExchangeResult out;
  // outcome tells only that a line was read; success and error carry the proxy's verdict, even for
  // a malformed line.
  out.outcome = IoOutcome::kOk;
  std::vector<std::string> parts = base::SplitN(base::TrimSpace(raw_line), " ", 3);
  if (parts.size() < 2 || parts[1].empty()) {
    out.error = "invalid proxy response: " + std::string(raw_line);
    return out;
  }
  // Only the first character of the code counts: "HTTP/1.1 407 Proxy Authentication Required"
  // gives "4xx" and an error holding the raw line, while 200 gives "2xx" and success.
  out.status_category = parts[1].substr(0, 1) + "xx";
  if (parts[1][0] == '2') {
    out.success = true;
    return out;
  }
  out.error = "proxy connect failed: " + std::string(raw_line);
  return out;
}

std::string base64(std::string_view data) { return base::Base64Encode(data); }

}  // namespace grellix::proxyhealth::internal
