#include "transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <map>

#include "support/test_http_server.h"
#include "support/test_pki.h"
#include "support/test_proxy.h"

namespace grellix::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::TestHttpServer;
using testsupport::TestProxy;
using testsupport::TestRequest;
using testsupport::TestResponse;
using testsupport::WriteTempFile;

// An HTTPS server with the test PKI that answers "hello <client certificate CN>".
std::unique_ptr<TestHttpServer> startServer(const testsupport::TestPki& pki,
                                            std::string client_ca_pem = "") {
  testsupport::TestServerOptions options;
  options.cert_pem = pki.server.cert;
  options.key_pem = pki.server.key;
  options.client_ca_pem = std::move(client_ca_pem);
  return TestHttpServer::Start(
      [](const TestRequest& r) {
        TestResponse resp;
        resp.body = "hello " + r.client_cert_cn;
        return resp;
      },
      options);
}

// A loopback port nothing listens on.
uint16_t closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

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

  static const testsupport::TestPki& Pki() {
    static const testsupport::TestPki pki = testsupport::NewTestPki();
    return pki;
  }
  static std::shared_ptr<const tlsconfig::Bundle> TestBundle() {
    auto bundle = tlsconfig::LoadBundle(WriteTempFile("ca.pem", Pki().ca.CertPem()));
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
  auto server = startServer(Pki());
  auto without = get(CloneDefault(), server->Url());
  EXPECT_FALSE(without.has_value());

  auto bundle = TestBundle();
  auto rt = CloneDefaultWithBundle(bundle.get());
  ASSERT_TRUE(rt.has_value()) << rt.error().what();
  auto with = get(*rt, server->Url());
  ASSERT_TRUE(with.has_value()) << with.error().what();
  EXPECT_EQ(*with, "hello ");
}

TEST_F(TransportTest, ServerRequiringClientCertificateAcceptsTheConfiguredOne) {
  testsupport::TestCa client_ca("client CA");
  testsupport::CertOptions options;
  options.common_name = "grellix-agent";
  options.client_auth = true;
  testsupport::PemPair client = client_ca.Issue(options);
  auto server = startServer(Pki(), client_ca.CertPem());
  auto base = CloneDefaultWithBundle(TestBundle().get());
  ASSERT_TRUE(base.has_value());

  EXPECT_FALSE(get(*base, server->Url()).has_value());

  auto cert = tlsconfig::LoadClientCertificate(WriteTempFile("c.crt", client.cert),
                                               WriteTempFile("c.key", client.key));
  ASSERT_TRUE(cert.has_value()) << cert.error().what();
  auto rt = ApplyClientCertificate(*base, cert->get());
  ASSERT_TRUE(rt.has_value()) << rt.error().what();
  auto body = get(*rt, server->Url());
  ASSERT_TRUE(body.has_value()) << body.error().what();
  EXPECT_EQ(*body, "hello grellix-agent");
}

TEST_F(TransportTest, ProxyRoutesFollowTheRouteRule) {
  auto server = startServer(Pki());
  auto proxy = TestProxy::Start();
  std::string proxy_host_port = "127.0.0.1:" + std::to_string(proxy->Port());
  auto bundle = TestBundle();
  std::string target = "127.0.0.1:" + std::to_string(server->Port());

  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::string explicit_proxy;
    bool tunnelled;
  };
  const std::vector<Case> cases = {
      {"no proxy anywhere", {}, "", false},
      {"scheme-less HTTPS_PROXY", {{"HTTPS_PROXY", proxy_host_port}}, "", true},
      {"HTTP_PROXY serves https", {{"HTTP_PROXY", proxy->Url()}}, "", true},
      {"NO_PROXY bypasses the host",
       {{"HTTPS_PROXY", proxy_host_port}, {"NO_PROXY", "localhost,127.0.0.1"}},
       "",
       false},
      {"explicit proxy ignores NO_PROXY",
       {{"NO_PROXY", "*"}},
       "http://agent:s3cret@" + proxy_host_port,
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
    boost::urls::url destination = parse(server->Url());
    proxy::Route route = proxy::ResolveRoute(proxy::RouteKind::kMCPChannel, "main",
                                             boost::urls::url_view(destination), explicit_view,
                                             "mcp.http-proxy", envOf(c.env));
    EXPECT_EQ(route.route_mode == proxy::RouteMode::kProxy, c.tunnelled) << c.what;

    auto body = get(rt, server->Url());
    ASSERT_TRUE(body.has_value()) << c.what << ": " << body.error().what();
    EXPECT_EQ(*body, "hello ") << c.what;
    std::vector<testsupport::ProxyRecord> records = proxy->Records();
    if (c.tunnelled) {
      ASSERT_EQ(records.size(), seen + 1) << c.what;
      EXPECT_EQ(records.back().method, "CONNECT") << c.what;
      EXPECT_EQ(records.back().target, target) << c.what;
      seen = records.size();
    } else {
      EXPECT_EQ(records.size(), seen) << c.what;
    }
  }
  // Credentials of the explicit proxy go to the proxy, as basic authentication, and only there.
  std::vector<testsupport::ProxyRecord> records = proxy->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().headers.Get("Proxy-Authorization"), "Basic YWdlbnQ6czNjcmV0");
  EXPECT_EQ(records.front().headers.Get("Proxy-Authorization"), "");
  for (const TestRequest& r : server->Requests()) {
    EXPECT_EQ(r.headers.Get("Proxy-Authorization"), "");
  }
}

TEST_F(TransportTest, ProcessEnvironmentIsReadByTheDefaultTransport) {
  auto upstream = TestHttpServer::Start([](const TestRequest&) {
    TestResponse resp;
    resp.body = "plain upstream";
    return resp;
  });
  auto proxy = TestProxy::Start();
  setenv("HTTP_PROXY", proxy->Url().c_str(), 1);
  RoundTripperPtr rt = CloneDefault();
  unsetenv("HTTP_PROXY");
  auto body = get(rt, upstream->Url("/x"));
  ASSERT_TRUE(body.has_value()) << body.error().what();
  EXPECT_EQ(*body, "plain upstream");
  ASSERT_EQ(proxy->Records().size(), 1u);
  EXPECT_EQ(proxy->Records()[0].method, "GET");
  EXPECT_EQ(proxy->Records()[0].target, upstream->Url("/x"));
}

TEST_F(TransportTest, ProxyFailureDoesNotShowCredentials) {
  boost::urls::url proxy_url =
      parse("http://agent:s3cret@127.0.0.1:" + std::to_string(closedPort()));
  auto rt = ApplyProxy(CloneDefault(), boost::urls::url_view(proxy_url));
  ASSERT_TRUE(rt.has_value());
  auto body = get(*rt, "https://upstream.invalid/");
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().what(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(body.error().what(), Not(HasSubstr("agent")));
}

}  // namespace
}  // namespace grellix::transport
