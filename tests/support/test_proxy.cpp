#include "support/test_proxy.h"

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
#include <mutex>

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

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Copies bytes both ways until either side closes.
void Pump(int a, int b) {
  char buf[16 << 10];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

struct TestProxy::Impl {
  mutable std::mutex mu;
  std::vector<ProxyRecord> records;
  // Last, so that its threads are joined before the rest goes.
  LoopbackAcceptor acceptor;

  static void Reply(tcp::socket& client, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(client, res, ec);
  }

  bool Dial(tcp::socket& upstream, std::string_view host, std::string_view port_text) {
    beast::error_code ec;
    tcp::resolver resolver(acceptor.Io());
    std::string h(host);
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    auto results = resolver.resolve(h, std::string(port_text), ec);
    if (ec) return false;
    asio::connect(upstream, results, ec);
    if (ec) return false;
    acceptor.Track(upstream.native_handle());
    return true;
  }

  void Serve(tcp::socket& client) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    beast::error_code ec;
    http::read(client, buffer, parser, ec);
    if (ec) return;
    auto& msg = parser.get();
    ProxyRecord rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& field : msg) {
      rec.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mu);
      records.push_back(rec);
    }
    tcp::socket upstream(acceptor.Io());
    struct Untracker {
      Impl* impl;
      tcp::socket& s;
      ~Untracker() {
        if (s.is_open()) impl->acceptor.Untrack(s.native_handle());
      }
    } untrack{this, upstream};
    if (msg.method() == http::verb::connect) {
      std::string_view target = msg.target();
      size_t colon = target.rfind(':');
      if (colon == std::string_view::npos) return Reply(client, http::status::bad_request);
      std::string_view host = target.substr(0, colon);
      if (!IsLoopbackHost(host)) return Reply(client, http::status::forbidden);
      if (!Dial(upstream, host, target.substr(colon + 1))) {
        return Reply(client, http::status::bad_gateway);
      }
      static constexpr std::string_view kEstablished =
          "HTTP/1.1 200 Connection established\r\n\r\n";
      if (!WriteAll(client.native_handle(), kEstablished.data(), kEstablished.size())) return;
      // Bytes the client sent after its CONNECT belong to the tunnel.
      auto rest = buffer.data();
      if (rest.size() > 0 &&
          !WriteAll(upstream.native_handle(), static_cast<const char*>(rest.data()), rest.size())) {
        return;
      }
      Pump(client.native_handle(), upstream.native_handle());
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
      msg.erase(http::field::proxy_authorization);
      msg.erase("Proxy-Connection");
      msg.keep_alive(false);
      http::write(upstream, msg, ec);
      if (ec) return;
      // Relay the answer until the origin closes.
      char buf[16 << 10];
      for (;;) {
        ssize_t n = ::recv(upstream.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!WriteAll(client.native_handle(), buf, static_cast<size_t>(n))) break;
      }
    }
  }
};

TestProxy::TestProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TestProxy> TestProxy::Start() {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->acceptor.Start([raw](tcp::socket& sock, int) { raw->Serve(sock); });
  return std::unique_ptr<TestProxy>(new TestProxy(std::move(impl)));
}

TestProxy::~TestProxy() { Stop(); }

void TestProxy::Stop() { impl_->acceptor.Stop(); }

uint16_t TestProxy::Port() const { return impl_->acceptor.Port(); }

std::string TestProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.Port());
}

std::vector<ProxyRecord> TestProxy::Records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

}  // namespace grellix::testsupport
