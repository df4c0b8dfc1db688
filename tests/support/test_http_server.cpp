#include "support/test_http_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace grellix::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TestHttpServer::Impl {
  TestHandler handler;
  TestServerOptions options;
  bool tls = false;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;
  uint16_t port = 0;

  mutable std::mutex mu;
  bool stopping = false;
  int connections = 0;
  std::vector<TestRequest> requests;
  std::set<int> open_fds;
  std::list<std::jthread> threads;
  std::jthread accept_thread;

  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      int id = ++connections;
      open_fds.insert(sock.native_handle());
      threads.emplace_back(
          [this, id, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
            Serve(*s, id);
            std::lock_guard l(mu);
            open_fds.erase(s->native_handle());
          });
    }
  }

  void Serve(tcp::socket& sock, int id) {
    beast::error_code ec;
    if (!tls) {
      ServeStream(sock, sock, id, "");
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(sock, *ssl);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    std::string cn;
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(peer);
    }
    ServeStream(stream, sock, id, cn);
    stream.shutdown(ec);
  }

  template <class Stream>
  void ServeStream(Stream& stream, tcp::socket& sock, int id, const std::string& cn) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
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
      if (resp.raw) {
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
      impl->ssl->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(impl)));
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  threads.clear();  // joins
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t TestHttpServer::Port() const { return impl_->port; }

std::string TestHttpServer::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int TestHttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace grellix::testsupport
