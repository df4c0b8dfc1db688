#include "transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tlsconfig/testing/test_certs.h"

namespace grellix::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using tlsconfig::testing::CertKey;
using tlsconfig::testing::MakeCA;
using tlsconfig::testing::MakeLeaf;
using tlsconfig::testing::WriteTempFile;

// Accepts on 127.0.0.1 and runs each connection on its own thread; joins them all on
// destruction.
class Listener {
 public:
  explicit Listener(std::function<void(tcp::socket)> handle)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handle_(std::move(handle)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::jthread([this] { acceptLoop(); });
  }
  ~Listener() {
    stopping_ = true;
    // Wake the blocking accept.
    try {
      asio::io_context io;
      tcp::socket wake(io);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    accept_thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, s = std::move(socket)]() mutable {
        try {
          handle_(std::move(s));
        } catch (...) {
        }
      });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket)> handle_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::jthread> connections_;
  std::jthread accept_thread_;
};

std::string response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// An HTTPS server that answers every request with "hello <client CN>" and closes.
class TlsServer {
 public:
  TlsServer(const CertKey& server, const std::string& client_ca_pem)
      : ctx_(ssl::context::tls_server) {
    ctx_.use_certificate_chain(asio::buffer(server.cert_pem));
    ctx_.use_private_key(asio::buffer(server.key_pem), ssl::context::pem);
    if (!client_ca_pem.empty()) {
      ctx_.add_certificate_authority(asio::buffer(client_ca_pem));
      ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    listener_ = std::make_unique<Listener>([this](tcp::socket s) { serve(std::move(s)); });
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(listener_->Port()); }
  int Handshakes() const { return handshakes_; }

 private:
  void serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
    stream.handshake(ssl::stream_base::server);
    ++handshakes_;
    std::string cn;
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
      cn = buf;
      X509_free(peer);
    }
    asio::streambuf head;
    asio::read_until(stream, head, "\r\n\r\n");
    asio::write(stream, asio::buffer(response("hello " + cn)));
    boost::system::error_code ec;
    stream.shutdown(ec);
  }

  ssl::context ctx_;
  std::atomic<int> handshakes_{0};
  std::unique_ptr<Listener> listener_;
};

// A forward proxy: CONNECT is tunnelled to the named 127.0.0.1 port; a plain proxied request
// is answered by the proxy itself. Records each request line and Proxy-Authorization value.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = std::make_unique<Listener>([this](tcp::socket s) { serve(std::move(s)); });
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Authorizations() const {
    std::lock_guard lock(mu_);
    return auths_;
  }

 private:
  void serve(tcp::socket client) {
    asio::streambuf head;
    asio::read_until(client, head, "\r\n\r\n");
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    size_t end = text.find("\r\n\r\n") + 4;
    std::string leftover = text.substr(end);
    text.resize(end);
    std::string line = text.substr(0, text.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
      size_t auth = text.find("Proxy-Authorization: ");
      if (auth != std::string::npos) {
        size_t from = auth + sizeof("Proxy-Authorization: ") - 1;
        auths_.push_back(text.substr(from, text.find("\r\n", from) - from));
      }
    }
    if (line.rfind("CONNECT ", 0) != 0) {
      asio::write(client, asio::buffer(response("from proxy")));
      return;
    }
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    std::string port = target.substr(target.rfind(':') + 1);
    tcp::socket upstream(client.get_executor());
    upstream.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))));
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    if (!leftover.empty()) asio::write(upstream, asio::buffer(leftover));
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      char buf[8192];
      boost::system::error_code ec;
      for (;;) {
        size_t n = from.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(to, asio::buffer(buf, n), ec);
        if (ec) break;
      }
      to.shutdown(tcp::socket::shutdown_send, ec);
    };
    std::jthread up([&] { pump(client, upstream); });
    pump(upstream, client);
  }

  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> auths_;
  std::unique_ptr<Listener> listener_;
};

boost::urls::url parse(std::string_view text) {
  return boost::urls::url(boost::urls::parse_uri_reference(text).value());
}

// GET url through rt; the body, or the error text.
base::Result<std::string> get(const RoundTripperPtr& rt, const std::string& url) {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto req = net::NewRequest(ctx, "GET", url);
  if (!req) return base::Fail(req.error());
  auto resp = rt->RoundTrip(std::move(*req));
  if (!resp) return base::Fail(resp.error());
  auto body = resp->body->ReadAll(ctx);
  cancel();
  return body;
}

proxy::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
  }

  static const CertKey& CA() {
    static const CertKey ca = MakeCA("Transport Test CA");
    return ca;
  }
  static const CertKey& ServerCert() {
    static const CertKey cert = MakeLeaf(CA(), "localhost", {"127.0.0.1", "localhost"}, false);
    return cert;
  }
  static std::shared_ptr<const tlsconfig::Bundle> TestBundle() {
    auto bundle = tlsconfig::LoadBundle(WriteTempFile("ca.pem", CA().cert_pem));
    EXPECT_TRUE(bundle.has_value());
    return bundle ? *bundle : nullptr;
  }
};

TEST_F(TransportTest, NothingToApplyGivesTheSameTransport) {
  RoundTripperPtr base = CloneDefault();
  tlsconfig::Bundle empty_bundle;
  for (const RoundTripperPtr& rt : {base, RoundTripperPtr()}) {
    EXPECT_EQ(ApplyBundle(rt, nullptr).value(), rt);
    EXPECT_EQ(ApplyBundle(rt, &empty_bundle).value(), rt);
    EXPECT_EQ(ApplyClientCertificate(rt, nullptr).value(), rt);
    EXPECT_EQ(ApplyProxy(rt, std::nullopt).value(), rt);
  }
}

TEST_F(TransportTest, OnlyCurlTransportsCanBeDerived) {
  auto bundle = TestBundle();
  boost::urls::url proxy_url = parse("http://user:secret@127.0.0.1:1");
  auto wrapper = std::make_shared<net::RoundTripperFunc>(
      [](net::Request) -> base::Result<net::Response> { return base::Fail("unused"); });

  auto nil = ApplyProxy(nullptr, boost::urls::url_view(proxy_url));
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().what(), "base transport is nil");
  EXPECT_EQ(ApplyBundle(nullptr, bundle.get()).error().what(), "base transport is nil");

  auto wrapped = ApplyBundle(wrapper, bundle.get());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().what(), "unsupported transport type grellix::net::RoundTripperFunc");
  EXPECT_THAT(ApplyProxy(wrapper, boost::urls::url_view(proxy_url)).error().what(),
              Not(HasSubstr("secret")));

  // The transport passed in keeps its settings.
  RoundTripperPtr base = CloneDefault();
  auto derived = ApplyBundle(base, bundle.get());
  ASSERT_TRUE(derived.has_value());
  EXPECT_NE(*derived, base);
  EXPECT_TRUE(static_cast<net::CurlTransport&>(*base).Config().extra_root_cas_pem.empty());
  EXPECT_EQ(static_cast<net::CurlTransport&>(**derived).Config().extra_root_cas_pem,
            bundle->extra_cas->PEM());
}

TEST_F(TransportTest, TestCAIsTrustedOnlyWithTheBundle) {
  TlsServer server(ServerCert(), "");
  auto without = get(CloneDefault(), server.URL());
  EXPECT_FALSE(without.has_value());

  auto bundle = TestBundle();
  auto rt = CloneDefaultWithBundle(bundle.get());
  ASSERT_TRUE(rt.has_value()) << rt.error().what();
  auto with = get(*rt, server.URL());
  ASSERT_TRUE(with.has_value()) << with.error().what();
  EXPECT_EQ(*with, "hello ");
}

TEST_F(TransportTest, ServerRequiringClientCertificateAcceptsTheConfiguredOne) {
  CertKey client_ca = MakeCA("Client CA");
  CertKey client = MakeLeaf(client_ca, "grellix-agent", {}, true);
  TlsServer server(ServerCert(), client_ca.cert_pem);
  auto base = CloneDefaultWithBundle(TestBundle().get());
  ASSERT_TRUE(base.has_value());

  EXPECT_FALSE(get(*base, server.URL()).has_value());

  auto cert = tlsconfig::LoadClientCertificate(WriteTempFile("c.crt", client.cert_pem),
                                               WriteTempFile("c.key", client.key_pem));
  ASSERT_TRUE(cert.has_value()) << cert.error().what();
  auto rt = ApplyClientCertificate(*base, cert->get());
  ASSERT_TRUE(rt.has_value()) << rt.error().what();
  auto body = get(*rt, server.URL());
  ASSERT_TRUE(body.has_value()) << body.error().what();
  EXPECT_EQ(*body, "hello grellix-agent");
}

TEST_F(TransportTest, ProxyRoutesFollowTheRouteRule) {
  TlsServer server(ServerCert(), "");
  ConnectProxy proxy;
  auto bundle = TestBundle();
  std::string target = server.URL().substr(std::string("https://").size());

  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::string explicit_proxy;
    bool tunnelled;
  };
  const std::vector<Case> cases = {
      {"no proxy anywhere", {}, "", false},
      {"scheme-less HTTPS_PROXY", {{"HTTPS_PROXY", proxy.HostPort()}}, "", true},
      {"HTTP_PROXY serves https", {{"HTTP_PROXY", "http://" + proxy.HostPort()}}, "", true},
      {"NO_PROXY bypasses the host",
       {{"HTTPS_PROXY", proxy.HostPort()}, {"NO_PROXY", "localhost,127.0.0.1"}},
       "",
       false},
      {"explicit proxy ignores NO_PROXY",
       {{"NO_PROXY", "*"}},
       "http://agent:s3cret@" + proxy.HostPort(),
       true},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    RoundTripperPtr rt = CloneDefaultWith(envOf(c.env));
    rt = ApplyBundle(rt, bundle.get()).value();
    std::optional<boost::urls::url> explicit_url;
    if (!c.explicit_proxy.empty()) explicit_url = parse(c.explicit_proxy);
    std::optional<boost::urls::url_view> explicit_view;
    if (explicit_url) explicit_view = boost::urls::url_view(*explicit_url);
    rt = ApplyProxy(rt, explicit_view).value();

    // What the route reports is what the transport does.
    proxy::Route route = proxy::ResolveRoute(proxy::RouteKind::kMCPChannel, "main",
                                             boost::urls::url_view(parse(server.URL())),
                                             explicit_view, "mcp.http-proxy", envOf(c.env));
    EXPECT_EQ(route.route_mode == proxy::RouteMode::kProxy, c.tunnelled) << c.what;

    auto body = get(rt, server.URL());
    ASSERT_TRUE(body.has_value()) << c.what << ": " << body.error().what();
    EXPECT_EQ(*body, "hello ") << c.what;
    std::vector<std::string> requests = proxy.Requests();
    if (c.tunnelled) {
      ASSERT_EQ(requests.size(), seen + 1) << c.what;
      EXPECT_EQ(requests.back(), "CONNECT " + target + " HTTP/1.1") << c.what;
      seen = requests.size();
    } else {
      EXPECT_EQ(requests.size(), seen) << c.what;
    }
  }
  // Credentials of the explicit proxy go to the proxy, as basic authentication.
  ASSERT_EQ(proxy.Authorizations().size(), 1u);
  EXPECT_EQ(proxy.Authorizations()[0], "Basic YWdlbnQ6czNjcmV0");
}

TEST_F(TransportTest, ProcessEnvironmentIsReadByTheDefaultTransport) {
  ConnectProxy proxy;
  setenv("HTTP_PROXY", proxy.HostPort().c_str(), 1);
  RoundTripperPtr rt = CloneDefault();
  unsetenv("HTTP_PROXY");
  auto body = get(rt, "http://upstream.invalid/x");
  ASSERT_TRUE(body.has_value()) << body.error().what();
  EXPECT_EQ(*body, "from proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0], "GET http://upstream.invalid/x HTTP/1.1");
}

TEST_F(TransportTest, ProxyFailureDoesNotShowCredentials) {
  // A port nothing listens on: bind one, then close it.
  uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  boost::urls::url proxy_url = parse("http://agent:s3cret@127.0.0.1:" + std::to_string(port));
  auto rt = ApplyProxy(CloneDefault(), boost::urls::url_view(proxy_url));
  ASSERT_TRUE(rt.has_value());
  auto body = get(*rt, "https://upstream.invalid/");
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().what(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(body.error().what(), Not(HasSubstr("agent")));
}

}  // namespace
}  // namespace grellix::transport
