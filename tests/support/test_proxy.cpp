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
#include <list>
#include <mutex>
#include <set>
#include <thread>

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
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;

  mutable std::mutex mu;
  bool stopping = false;
  std::vector<ProxyRecord> records;
  std::set<int> open_fds;
  std::list<std::jthread> threads;
  std::jthread accept_thread;

  void Track(int fd) {
    std::lock_guard lock(mu);
    open_fds.insert(fd);
    if (stopping) ::shutdown(fd, SHUT_RDWR);
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      open_fds.insert(sock.native_handle());
      threads.emplace_back([this, s = std::make_shared<tcp::socket>(std::move(sock))] {
        Serve(*s);
        Untrack(s->native_handle());
      });
    }
  }

  static void Reply(tcp::socket& client, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(client, res, ec);
  }

  bool Dial(tcp::socket& upstream, std::string_view host, std::string_view port_text) {
    beast::error_code ec;
    tcp::resolver resolver(io);
    std::string h(host);
    if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    auto results = resolver.resolve(h, std::string(port_text), ec);
    if (ec) return false;
    asio::connect(upstream, results, ec);
    if (ec) return false;
    Track(upstream.native_handle());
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
    tcp::socket upstream(io);
    struct Untracker {
      Impl* impl;
      tcp::socket& s;
      ~Untracker() {
        if (s.is_open()) impl->Untrack(s.native_handle());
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
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<TestProxy>(new TestProxy(std::move(impl)));
}

TestProxy::~TestProxy() { Stop(); }

void TestProxy::Stop() {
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
  threads.clear();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t TestProxy::Port() const { return impl_->port; }

std::string TestProxy::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ProxyRecord> TestProxy::Records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

}  // namespace grellix::testsupport
