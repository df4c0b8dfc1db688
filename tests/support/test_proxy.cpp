/*
 * Acts as an HTTP proxy for tests, reached over plain TCP or TLS, and forwards to loopback names
 * only. Serve does any handshake and ServeConn then handles a single request per connection: it
 * splits off the head, parses it, stores a ProxyRecord under mu and asks the test's script what to
 * do. Unless the script replies, closes or stays silent, a CONNECT is dialled and its bytes pumped
 * both ways, while any other request is rewritten for the origin and the answer relayed. Conn
 * hides whether the client leg is encrypted; the upstream leg is a bare socket.
 */
#include "support/test_proxy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "support/loopback_acceptor.h"

namespace grellix::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

bool WriteAllFd(int fd, const char* data, size_t len) {
  while (len > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The client leg: a plain socket or a TLS session over it.
struct Conn {
  // Neither member is owned: the socket belongs to the acceptor's callback and the session to
  // Serve.
  int fd = -1;
  SSL* ssl = nullptr;

  // A closed peer gives 0 on a plain socket and -1 under TLS, so callers must treat every result
  // up to zero as the end.
  ssize_t Read(char* buf, size_t len) const {
    if (ssl == nullptr) return ::recv(fd, buf, len, 0);
    int n = SSL_read(ssl, buf, static_cast<int>(len));
    return n > 0 ? n : -1;
  }
  bool Write(std::string_view data) const {
    if (ssl == nullptr) return WriteAllFd(fd, data.data(), data.size());
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes that OpenSSL has already decrypted are invisible to poll on the descriptor.
  bool Pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

// Copies bytes both ways until either side closes.
void Pump(const Conn& client, int upstream) {
  char buf[16 << 10];
  pollfd fds[2] = {{client.fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    // Asked before polling: with decrypted bytes waiting and the socket quiet, the endless poll
    // below could block while the client waits for its data to be passed on.
    bool client_ready = client.Pending();
    if (!client_ready) {
      if (::poll(fds, 2, -1) < 0) return;
      // Any event counts, not just POLLIN: after a hang-up or error the read returns zero or less
      // and ends the tunnel.
      client_ready = fds[0].revents != 0;
    } else {
      // The client already has data, so upstream gets a look without waiting. Clearing revents
      // first keeps a failed poll from leaving an old value behind.
      fds[1].revents = 0;
      ::poll(&fds[1], 1, 0);
    }
    if (client_ready) {
      ssize_t n = client.Read(buf, sizeof buf);
      if (n <= 0) return;
      if (!WriteAllFd(upstream, buf, static_cast<size_t>(n))) return;
    }
    if (fds[1].revents != 0) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!client.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// Reads up to and including the empty line that ends a request head; the bytes after it stay
// in rest. False when the client leaves first or the head grows beyond 64 KiB.
bool ReadHead(const Conn& conn, std::string& head, std::string& rest) {
  char buf[4096];
  std::string data;
  for (;;) {
    // Searches all the data again after each read, so an ending split as "\r\n\r" and "\n" is
    // still found.
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end + 4);
      rest = data.substr(end + 4);
      return true;
    }
    // Tested after the search and before the next read, so a head can reach 65536 + 4096 = 69632
    // bytes and still pass if its end is in that last read.
    if (data.size() > (64u << 10)) return false;
    ssize_t n = conn.Read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

void FreeCtx(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

// Uses the first certificate of cert_pem and sends no further chain. The context takes its own
// references to certificate and key, so the local ones are freed; the caller owns the returned
// context.
SSL_CTX* NewServerCtx(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (ctx == nullptr || cert == nullptr || key == nullptr ||
      SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::abort();  // a broken test certificate is a broken test
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

struct TestProxy::Impl {
  TestProxyOptions options;
  std::unique_ptr<SSL_CTX, decltype(&FreeCtx)> ssl_ctx{nullptr, &FreeCtx};

  // Guards records and failed_handshakes.
  mutable std::mutex mu;
  std::vector<ProxyRecord> records;
  int failed_handshakes = 0;
  // Last, so that its threads are joined before the rest goes.
  LoopbackAcceptor acceptor;

  // Sends a bare status with Content-Length: 0 and Connection: close. It is formatted to text
  // first because the client leg may be an OpenSSL session, which Beast cannot write to directly.
  static void Reply(const Conn& client, http::status status) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    client.Write(out.str());
  }

  bool Dial(tcp::socket& upstream, std::string_view host, std::string_view port_text) {
    beast::error_code ec;
    tcp::resolver resolver(acceptor.Io());
    std::string h(host);
    // The resolver wants the address without brackets: "[::1]" has five characters, and three from
    // index 1 give "::1".
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    auto results = resolver.resolve(h, std::string(port_text), ec);
    if (ec) return false;
    asio::connect(upstream, results, ec);
    if (ec) return false;
    acceptor.Track(upstream.native_handle());
    return true;
  }

  void Serve(tcp::socket& sock) {
    Conn conn{sock.native_handle(), nullptr};
    if (!ssl_ctx) return ServeConn(conn);
    SSL* ssl = SSL_new(ssl_ctx.get());
    SSL_set_fd(ssl, sock.native_handle());
    if (SSL_accept(ssl) != 1) {
      // OpenSSL's error queue belongs to the thread, so entries left here could be mistaken for
      // the failure of a later call.
      ERR_clear_error();
      SSL_free(ssl);
      std::lock_guard lock(mu);
      ++failed_handshakes;
      return;
    }
    conn.ssl = ssl;
    ServeConn(conn);
    // Sends close_notify so that the client sees an orderly end, without waiting for the client's
    // own.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  void ServeConn(const Conn& client) {
    std::string head, rest;
    if (!ReadHead(client, head, rest)) return;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::error_code ec;
    // Gets the head alone, so bytes after it stay in rest. A CONNECT without a body is complete at
    // this point, skips the loop below and leaves rest for the tunnel.
    parser.put(asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return Reply(client, http::status::bad_request);
    // A body (plain requests only) follows the head.
    while (!parser.is_done()) {
      if (!rest.empty()) {
        size_t used = parser.put(asio::buffer(rest), ec);
        // need_more just means that the bytes so far end in the middle of something; they stay in
        // rest until more arrive.
        if (ec && ec != http::error::need_more) return;
        rest.erase(0, used);
        if (parser.is_done()) break;
        // The parser may stop before the end of what it was given, so it is offered the remainder
        // again; the socket is read once it can use nothing more.
        if (used > 0) continue;
      }
      char buf[16 << 10];
      ssize_t n = client.Read(buf, sizeof buf);
      if (n <= 0) return;
      rest.append(buf, static_cast<size_t>(n));
    }
    auto& msg = parser.get();
    ProxyRecord rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& field : msg) {
      rec.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    rec.raw_head = head;
    rec.tls = client.ssl != nullptr;
    {
      std::lock_guard lock(mu);
      // Stored before the script decides, so requests that are refused or dropped are recorded
      // too. The script then runs without the lock and may call Records().
      records.push_back(rec);
    }
    tcp::socket upstream(acceptor.Io());
    // Declared after upstream and so destroyed before it: the descriptor is untracked while still
    // open, before its number can be reused for another socket.
    struct Untracker {
      Impl* impl;
      tcp::socket& s;
      ~Untracker() {
        if (s.is_open()) impl->acceptor.Untrack(s.native_handle());
      }
    } untrack{this, upstream};
    const bool connect = msg.method() == http::verb::connect;
    const auto& decide = connect ? options.script : options.plain_script;
    // With no script set for this kind of request, it is forwarded.
    ProxyScript script = decide ? decide(rec) : ProxyScript::Tunnel();
    switch (script.action) {
      case ProxyScript::Action::kReply:
        client.Write(script.reply);
        return;
      case ProxyScript::Action::kClose:
        return;
      case ProxyScript::Action::kSilence: {
        char buf[4096];
        // Discards what the client sends until it leaves or the socket is shut down.
        while (client.Read(buf, sizeof buf) > 0) {
        }
        return;
      }
      case ProxyScript::Action::kTunnel:
        break;
    }
    if (connect) {
      std::string_view target = msg.target();
      // The last colon separates the port, since IPv6 hosts contain colons: "[::1]:443" splits
      // into "[::1]" and "443".
      size_t colon = target.rfind(':');
      if (colon == std::string_view::npos) return Reply(client, http::status::bad_request);
      std::string_view host = target.substr(0, colon);
      if (!IsLoopbackHost(host)) return Reply(client, http::status::forbidden);
      if (!Dial(upstream, host, target.substr(colon + 1))) {
        return Reply(client, http::status::bad_gateway);
      }
      // Sent once the upstream connection stands, so a failed dial can still be reported as 502.
      // Everything after the empty line is tunnel data.
      if (!client.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      // Bytes the client sent after its CONNECT belong to the tunnel.
      if (!rest.empty() && !WriteAllFd(upstream.native_handle(), rest.data(), rest.size())) {
        return;
      }
      Pump(client, upstream.native_handle());
    } else {
      auto url = boost::urls::parse_absolute_uri(msg.target());
      if (!url || url->scheme() != "http") return Reply(client, http::status::bad_request);
      if (!IsLoopbackHost(url->host())) return Reply(client, http::status::forbidden);
      std::string port_text = url->has_port() ? std::string(url->port()) : "80";
      if (!Dial(upstream, url->host(), port_text)) {
        return Reply(client, http::status::bad_gateway);
      }
      std::string origin_target(url->encoded_path());
      if (origin_target.empty()) origin_target = "/";
      if (url->has_query()) origin_target += "?" + std::string(url->encoded_query());
      msg.target(origin_target);
      // Meant for the proxy, not the origin. The record was copied earlier and still has these
      // headers.
      msg.erase(http::field::proxy_authorization);
      msg.erase("Proxy-Connection");
      // Asks the origin to close after its answer. The relay below does not parse the response, so
      // that close is its sign that the answer is complete.
      msg.keep_alive(false);
      http::write(upstream, msg, ec);
      if (ec) return;
      // Relay the answer until the origin closes.
      char buf[16 << 10];
      for (;;) {
        ssize_t n = ::recv(upstream.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!client.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
  }
};

TestProxy::TestProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TestProxy> TestProxy::Start(TestProxyOptions options) {
  auto impl = std::make_unique<Impl>();
  if (!options.cert_pem.empty() && !options.key_pem.empty()) {
    impl->ssl_ctx.reset(NewServerCtx(options.cert_pem, options.key_pem));
  }
  // Moved after the PEM strings have been read and before the acceptor starts, as connections read
  // options without a lock.
  impl->options = std::move(options);
  Impl* raw = impl.get();
  impl->acceptor.Start([raw](tcp::socket& sock, int) { raw->Serve(sock); });
  return std::unique_ptr<TestProxy>(new TestProxy(std::move(impl)));
}

TestProxy::~TestProxy() { Stop(); }

void TestProxy::Stop() { impl_->acceptor.Stop(); }

uint16_t TestProxy::Port() const { return impl_->acceptor.Port(); }

std::string TestProxy::Url() const {
  return std::string(impl_->ssl_ctx ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->acceptor.Port());
}

std::vector<ProxyRecord> TestProxy::Records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

int TestProxy::Connections() const { return impl_->acceptor.Connections(); }

int TestProxy::FailedHandshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed_handshakes;
}

// Lets the system pick a free port by binding to 0, then closes the listener, so connecting to it
// is refused for as long as no other socket takes the port.
uint16_t RefusedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace grellix::testsupport
