/*
 * Answers HTTP/1.1 requests with whatever a test's handler returns and keeps a copy of what was
 * received. Start fills in the Impl, with a TLS context when both PEM strings are given, and
 * starts the acceptor last. For a connection the acceptor calls Serve, which does any TLS
 * handshake and hands the stream to ServeStream. That loop parses a request, stores it under mu,
 * calls the handler and writes the answer. Of hang, stall_after_head, raw and stream, the first
 * one set, in that order, decides the form of the answer.
 */
#include "support/test_http_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <mutex>

#include "support/loopback_acceptor.h"

namespace grellix::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
  TestHandler handler;
  TestServerOptions options;
  bool tls = false;
  std::unique_ptr<asio::ssl::context> ssl;

  // Guards requests. The other members above are set before the acceptor starts and are read
  // without a lock after that.
  mutable std::mutex mu;
  std::vector<TestRequest> requests;
  // Last, so that its threads are joined before the rest goes.
  LoopbackAcceptor acceptor;

  void Serve(tcp::socket& sock, int id) {
    beast::error_code ec;
    if (!tls) {
      ServeStream(sock, sock, id, "");
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    // Wraps the socket by reference, so ServeStream can still poll and read the bare descriptor
    // under the TLS session.
    asio::ssl::stream<tcp::socket&> stream(sock, *ssl);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    std::string cn;
    // Gives a reference of our own, freed below, or null when the client sent no certificate,
    // which leaves cn empty.
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(peer);
    }
    ServeStream(stream, sock, id, cn);
    stream.shutdown(ec);
  }

  // stream carries the HTTP bytes; sock is the TCP socket below it, used to notice that the peer
  // has left. Without TLS both are the same object.
  template <class Stream>
  void ServeStream(Stream& stream, tcp::socket& sock, int id, const std::string& cn) {
    // Lives as long as the connection: a read may take in the start of the next request, and those
    // bytes must still be there on the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // 64 MiB, where Beast's default for requests is 1 MiB. A larger body makes the read fail,
      // which ends the connection with nothing recorded.
      parser.body_limit(64 << 20);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& msg = parser.get();
      TestRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& field : msg) {
        req.headers.Add(std::string(field.name_string()), std::string(field.value()));
        req.header_order.emplace_back(field.name_string());
      }
      req.body = msg.body();
      req.connection = id;
      req.client_cert_cn = cn;
      {
        // Stored before the handler runs, so a client that has its answer can count on finding the
        // request in Requests(). The lock is released first, so a handler may call Requests()
        // itself.
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      TestResponse resp = handler(req);
      if (resp.hang) {
        // Wait for the peer to leave (or Stop to shut the socket down).
        char c;
        while (::recv(sock.native_handle(), &c, 1, 0) > 0) {
        }
        return;
      }
      if (resp.stall_after_head) {
        http::response<http::empty_body> head{static_cast<http::status>(resp.status), 11};
        for (const auto& [k, v] : resp.headers) head.insert(k, v);
        if (head.find(http::field::content_length) == head.end()) head.content_length(1 << 20);
        http::response_serializer<http::empty_body> sr{head};
        http::write_header(stream, sr, ec);
        if (ec) return;
        // A stall_drip of 250 ms makes poll time out every 250 ms, and each timeout sends one
        // blank; zero becomes -1, which waits without limit and sends none.
        const int wait_ms =
            resp.stall_drip.count() > 0 ? static_cast<int>(resp.stall_drip.count()) : -1;
        for (;;) {
          pollfd p{sock.native_handle(), POLLIN, 0};
          int ready = ::poll(&p, 1, wait_ms);
          if (ready < 0 && errno == EINTR) continue;
          if (ready != 0) {
            // The client left, sent more, or Stop shut the socket down.
            char c;
            if (::recv(sock.native_handle(), &c, 1, 0) <= 0) return;
            continue;
          }
          asio::write(stream, asio::buffer(" ", 1), ec);
          if (ec) return;
        }
      }
      if (resp.raw) {
        // Returning afterwards closes the connection, which is how the client learns that a
        // truncated or unframed answer is over.
        asio::write(stream, asio::buffer(resp.raw->data(), resp.raw->size()), ec);
        return;
      }
      if (resp.stream) {
        http::response<http::empty_body> head{static_cast<http::status>(resp.status), 11};
        for (const auto& [k, v] : resp.headers) head.insert(k, v);
        head.chunked(true);
        http::response_serializer<http::empty_body> sr{head};
        http::write_header(stream, sr, ec);
        if (ec) return;
        struct Writer : ResponseStream {
          Stream& s;
          explicit Writer(Stream& st) : s(st) {}
          bool Write(std::string_view chunk) override {
            // A chunk of size 0 is the end marker of a chunked body, so writing an empty one would
            // cut the answer short. "hello" goes out as "5\r\nhello\r\n".
            if (chunk.empty()) return true;
            beast::error_code e;
            asio::write(s, http::make_chunk(asio::buffer(chunk.data(), chunk.size())), e);
            return !e;
          }
        } writer(stream);
        resp.stream(writer);
        asio::write(stream, http::make_chunk_last(), ec);
        if (ec || resp.close || !msg.keep_alive()) return;
        continue;
      }
      http::response<http::string_body> out{static_cast<http::status>(resp.status), 11};
      for (const auto& [k, v] : resp.headers) out.insert(k, v);
      // A Content-Length from the handler is kept even if it disagrees with the body: 10 with the
      // body "abc" promises ten bytes and sends three.
      bool has_length = out.find(http::field::content_length) != out.end();
      out.body() = resp.body;
      if (!has_length) out.prepare_payload();
      if (resp.close) out.keep_alive(false);
      http::write(stream, out, ec);
      if (ec || resp.close || !msg.keep_alive()) return;
    }
  }
};

TestHttpServer::TestHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TestHttpServer> TestHttpServer::Start(TestHandler handler,
                                                      TestServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->tls = !impl->options.cert_pem.empty() && !impl->options.key_pem.empty();
  if (impl->tls) {
    impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const auto& o = impl->options;
    impl->ssl->use_certificate_chain(asio::buffer(o.cert_pem.data(), o.cert_pem.size()));
    impl->ssl->use_private_key(asio::buffer(o.key_pem.data(), o.key_pem.size()),
                               asio::ssl::context::pem);
    if (!o.client_ca_pem.empty()) {
      impl->ssl->add_certificate_authority(
          asio::buffer(o.client_ca_pem.data(), o.client_ca_pem.size()));
      // A client without a certificate fails the handshake, so Serve returns before any request is
      // read.
      impl->ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // The Impl stays at the same heap address when its unique_ptr moves into the server, so the
  // callback's pointer remains valid.
  Impl* raw = impl.get();
  impl->acceptor.Start([raw](tcp::socket& sock, int id) { raw->Serve(sock, id); });
  return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(impl)));
}

// A test may have called Stop already, so the acceptor's Stop has to bear a second call.
TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() { impl_->acceptor.Stop(); }

uint16_t TestHttpServer::Port() const { return impl_->acceptor.Port(); }

std::string TestHttpServer::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->acceptor.Port()) + std::string(path);
}

int TestHttpServer::Connections() const { return impl_->acceptor.Connections(); }

std::vector<TestRequest> TestHttpServer::Requests() const {
  // Connection threads may be appending, so the caller gets a copy made under the lock.
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace grellix::testsupport
