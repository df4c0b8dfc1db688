/*
 * Drives the channel transport factory through its public calls and checks what is shared, what is
 * cached, which error comes back and what reaches the log. Most tests describe channels with
 * Binding and get a factory from Make, which wires in a capturing log handler. CountingProvider
 * replaces real transports where only the number and identity of builds matter, while the proxy
 * test sends a real request through local servers. Make reads capture_ and bundle_ when it is
 * called, so a test that needs others must set them first.
 */
#include "mcpclient/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mcpclient/forwarding.h"
#include "mcpclient/module.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "support/test_http_server.h"
#include "support/test_pki.h"
#include "support/test_proxy.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using config::MCPChannelBinding;
using namespace std::chrono_literals;

// Without a url the server_url stays unset, which the missing-URL cases depend on. A malformed url
// makes the boost constructor throw.
MCPChannelBinding Binding(std::string channel, std::string kind,
                          std::optional<std::string> url = std::nullopt) {
  MCPChannelBinding b;
  b.channel = types::Channel(std::move(channel));
  b.transport_kind = std::move(kind);
  if (url) b.server_url = boost::urls::url(*url);
  return b;
}

// Builds a fresh in-memory transport per build, counting builds; fails while fail is set.
class CountingProvider : public TransportProvider {
 public:
  explicit CountingProvider(std::string kind) : kind_(std::move(kind)) {}
  base::Result<std::shared_ptr<mcp::Transport>> Build(const TransportBuildParams& p) override {
    // Counted before the failure check, so failed attempts are included; FailuresAreNotCached
    // needs that to see two.
    ++builds;
    last_client = p.http_client;
    // Holds the first build open so that the other threads arrive while it is running. Without the
    // pause they could simply find the cached transport, and the test would say nothing about
    // shared builds.
    std::this_thread::sleep_for(50ms);
    if (fail) return base::Fail("provider failed");
    // A new pair for each build, so comparing pointers reveals a second build. The server end is
    // dropped, which is fine because no test connects these transports.
    return mcp::NewInMemoryTransports().client;
  }
  config::MCPTransportKind Kind() const override { return kind_; }
  // Atomic because builds run on the test's worker threads, and would overlap if the sharing
  // broke.
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<net::Client> last_client;

 private:
  std::string kind_;
};

class FactoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChannelTransportFactory> Make(
      std::vector<std::shared_ptr<TransportProvider>> providers,
      std::vector<MCPChannelBinding> bindings = {}, config::LoggingConfig logging = {}) {
    auto cfg = std::make_shared<config::MCPConfig>();
    cfg->channel_bindings = std::move(bindings);
    FactoryParams p;
    p.config = cfg;
    p.logging = std::make_shared<config::LoggingConfig>(logging);
    p.logger = structlog::Logger(capture_);
    p.meter_provider = telemetry::MeterProvider::New();
    p.providers = std::move(providers);
    p.tls_bundle = bundle_;
    // Reports every variable as unset, so the logged routes do not depend on the machine. Leaving
    // it null would make the constructor fall back to the process environment.
    p.env = [](const std::string&) { return std::optional<std::string>(); };
    auto f = NewChannelTransportFactory(std::move(p));
    EXPECT_TRUE(f) << f.error().what();
    return *f;
  }
  std::shared_ptr<testing::CaptureHandler> capture_ = std::make_shared<testing::CaptureHandler>();
  // Null unless a test sets it, which the factory accepts.
  std::shared_ptr<const tlsconfig::Bundle> bundle_;
};

TEST_F(FactoryTest, ConcurrentFirstBuildsShareOneBuild) {
  auto provider = std::make_shared<CountingProvider>("fake");
  auto f = Make({provider});
  // Sized before the threads start: each one writes its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::shared_ptr<mcp::Transport>> got(8);
  {
    // jthread joins in its destructor, so leaving this scope guarantees that all eight results are
    // in place before they are compared.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&g, &f] { g = *f->Build(Binding("tools", "fake")); });
    }
  }
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(provider->builds, 1);
  // Cached under the canonical channel.
  EXPECT_EQ(*f->Build(Binding("  TOOLS ", "fake")), got[0]);
  // Still one after the call with "  TOOLS ", so that call was answered from the cache and not by
  // an equal rebuild.
  EXPECT_EQ(provider->builds, 1);

  // Three spaces canonicalize to an empty name, which is refused before a provider is chosen.
  auto blank = f->Build(Binding("   ", "fake"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().what(), "mcpclient: invalid channel name");
}

// The first call raises the count to 1 and stores nothing; the second finds no entry, runs the
// provider again and makes it 2.
TEST_F(FactoryTest, FailuresAreNotCached) {
  auto provider = std::make_shared<CountingProvider>("fake");
  provider->fail = true;
  auto f = Make({provider});
  auto first = f->Build(Binding("main", "fake"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().what(), "provider failed");
  provider->fail = false;
  EXPECT_TRUE(f->Build(Binding("main", "fake")));
  EXPECT_EQ(provider->builds, 2);
}

TEST_F(FactoryTest, BuildErrors) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<TransportProvider>> providers;
    MCPChannelBinding binding;
    std::string want;
  };
  // The null between the two "fake" providers must be skipped for the duplicate to be found.
  // "Stdio" keeps its capital in the message because kinds are not normalized, and the empty kind
  // selects the streamable provider, which then misses its URL.
  const std::vector<Case> cases = {
      {"duplicate kind",
       {std::make_shared<CountingProvider>("fake"), nullptr,
        std::make_shared<CountingProvider>("fake")},
       Binding("main", "fake"),
       R"(mcpclient: multiple transport providers registered for "fake")"},
      {"no provider",
       {NewStreamableTransportProvider()},
       Binding("main", "Stdio"),
       R"(mcpclient: no transport provider registered for "Stdio")"},
      {"streamable without url",
       {NewStreamableTransportProvider()},
       Binding("main", ""),
       "mcpclient: server URL is required for http-streamable transport"},
      {"in-memory without injected transport",
       {NewInjectableTransportProvider(nullptr)},
       Binding("main", "in-memory"),
       "mcpclient: in-memory transport requires injected transport"},
  };
  for (const auto& tc : cases) {
    auto f = Make(tc.providers);
    auto t = f->Build(tc.binding);
    ASSERT_FALSE(t) << tc.name;
    EXPECT_EQ(t.error().what(), tc.want) << tc.name;
  }

  // Empty parameters are refused before the constructor runs, so the error comes back as a result.
  auto missing = NewChannelTransportFactory(FactoryParams{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            "mcpclient: channel transport factory requires config, logging, logger, and meter "
            "provider");
}

TEST_F(FactoryTest, HttpClientsPerStreamableChannelAndOneShared) {
  // No providers are needed, since HTTPClientForBinding never consults them. Clients are only
  // created here, so nothing has to listen on the URLs.
  auto f = Make({});
  auto a = *f->HTTPClientForBinding(Binding("a", "", "http://127.0.0.1:1/mcp"));
  auto a2 = *f->HTTPClientForBinding(Binding(" A ", "http-streamable", "http://127.0.0.1:1/mcp"));
  auto b = *f->HTTPClientForBinding(Binding("b", "", "http://127.0.0.1:1/mcp"));
  // Uses channel "a" again, but the stdio kind leads to the shared key instead of "channel:a".
  // That is why it equals s2 and differs from the client above.
  auto s1 = *f->HTTPClientForBinding(Binding("a", "stdio"));
  auto s2 = *f->HTTPClientForBinding(Binding("x", "in-memory"));
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, a);
  // Zero means the client sets no time limit of its own.
  EXPECT_EQ(s1->Timeout(), std::chrono::nanoseconds(0));
  // Refused because the empty kind is streamable and needs a channel key; a stdio binding with a
  // blank name would get the shared client.
  auto blank = f->HTTPClientForBinding(Binding(" ", ""));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().what(), "mcpclient: invalid channel name");
}

// The streamable channel's requests go through its own explicit proxy and present its client
// certificate, whichever binding was built first; the shared client of other kinds has neither.
TEST_F(FactoryTest, StreamableChannelUsesItsProxyAndClientCertificate) {
  auto pki = testsupport::NewTestPki();
  auto upstream = testsupport::TestHttpServer::Start(
      [](const testsupport::TestRequest&) {
        testsupport::TestResponse r;
        r.status = 202;
        return r;
      },
      {pki.server.cert, pki.server.key, pki.ca.CertPem()});
  auto proxy = testsupport::TestProxy::Start();
  auto bundle = tlsconfig::LoadBundle(testsupport::WriteTempFile("ca.pem", pki.ca.CertPem()));
  ASSERT_TRUE(bundle) << bundle.error().what();
  // Must be set before Make, or the client would not trust the certificate issued by the test CA.
  bundle_ = *bundle;
  auto cert =
      tlsconfig::LoadClientCertificate(testsupport::WriteTempFile("client.pem", pki.client.cert),
                                       testsupport::WriteTempFile("client.key", pki.client.key));
  ASSERT_TRUE(cert) << cert.error().what();

  auto stdio = Binding("local", "stdio");
  // The command is never started: this binding is used only for its HTTP client and its route
  // record.
  stdio.command_args = {"true"};
  auto remote = Binding("Remote", "", upstream->Url("/mcp"));
  remote.http_proxy = boost::urls::url(proxy->Url());
  remote.http_proxy_source = config::ProxySource("http-proxy");
  remote.client_certificate = *cert;

  auto f = Make({NewStreamableTransportProvider()}, {stdio, remote});
  // Asks for the shared client first. If all kinds used one cache entry, the remote channel would
  // now receive a client without proxy or certificate, and the checks below would fail.
  ASSERT_TRUE(f->HTTPClientForBinding(stdio));
  auto t = f->Build(remote);
  ASSERT_TRUE(t) << t.error().what();
  // The forwarding transport is what carries the X-Request-Id header given to Write down to the
  // HTTP request, where the upstream's record is checked for it.
  auto conn = *NewForwardingTransport(*t)->Connect(Context::Background());
  auto out = conn->Write(Context::Background(), HeaderMap{{"X-Request-Id", {"r1"}}},
                         mcp::NewNotification("notifications/initialized", "{}"));
  ASSERT_TRUE(out.error) << out.error.error().what();
  EXPECT_EQ(out.status, 202);
  auto records = proxy->Records();
  ASSERT_EQ(records.size(), 1u);
  // An https target is tunnelled, so the proxy sees only CONNECT with host and port. TLS runs end
  // to end through the tunnel, which is how the client certificate reaches the upstream.
  EXPECT_EQ(records[0].method, "CONNECT");
  EXPECT_EQ(records[0].target, "127.0.0.1:" + std::to_string(upstream->Port()));
  auto requests = upstream->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].client_cert_cn, "grellix-test-client");
  EXPECT_EQ(requests[0].headers.Get("X-Request-Id"), "r1");

  // These records were written when Make constructed the factory, one per binding in the
  // configured order: index 0 is stdio and index 1 is remote.
  auto routes = capture_->WithMessage("mcp channel route resolved");
  ASSERT_EQ(routes.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : routes[1].attrs) keys.push_back(k);
  // The order matters as well as the names: the logger's component comes first, then the fixed
  // attributes, the certificate path, and last the fields from proxy::LogFields.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"component", "channel", "transport", "mtls_enabled",
                                      "route_kind", "route_name", "target_host", "mtls_cert_path",
                                      "route_mode", "proxy_source", "proxy_url", "proxy_id"}));
  // The binding says "Remote"; the log shows the canonical name.
  EXPECT_EQ(routes[1].Attr("channel"), "remote");
  EXPECT_EQ(routes[1].Attr("transport"), "http-streamable");
  EXPECT_EQ(routes[1].Attr("mtls_enabled"), "true");
  EXPECT_EQ(routes[1].Attr("route_mode"), "proxy");
  EXPECT_EQ(routes[0].Attr("transport"), "stdio");
  EXPECT_EQ(routes[0].Attr("target_host"), "");
}

TEST_F(FactoryTest, RawMessageLoggingOnlyAtDebugWithRawHttp) {
  // Raw HTTP is on for both levels, so only the level decides: -4 lets debug records through and 0
  // does not.
  for (int level : {-4, 0}) {
    // A fresh handler for each level, taken over by the Make call below, so the records of one
    // pass cannot count in the other.
    capture_ = std::make_shared<testing::CaptureHandler>();
    auto pair = mcp::NewInMemoryTransports();
    config::LoggingConfig logging;
    logging.level = level;
    logging.http_raw_unsafe = true;
    auto f = Make({NewInjectableTransportProvider(pair.client)}, {}, logging);
    auto t = f->Build(Binding("mem", "in-memory"));
    ASSERT_TRUE(t);
    auto conn = *(*t)->Connect(Context::Background());
    ASSERT_TRUE(conn->Write(Context::Background(),
                            mcp::NewNotification("notifications/initialized", "{}")));
    std::vector<testing::CapturedRecord> raw;
    for (auto& r : capture_->Records()) {
      // raw_http is the attribute decorateTransport puts on its logger, so this picks out the
      // message records alone.
      if (r.Attr("transport") == "raw_http") raw.push_back(r);
    }
    if (level == 0) {
      EXPECT_TRUE(raw.empty());
      continue;
    }
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].level, structlog::Level::kDebug);
    // The text ends at the closing brace because slogWriter strips the line ending.
    EXPECT_EQ(raw[0].message,
              R"(write: {"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    EXPECT_EQ(raw[0].Attr("component"), "mcpclient");
  }
}

TEST_F(FactoryTest, MainClientNeedsAUsableMainBinding) {
  struct Case {
    std::string name;
    config::MCPConfig cfg;
    std::string want;
  };
  config::MCPConfig no_url;
  config::MCPConfig stdio_no_cmd;
  stdio_no_cmd.transport_kind = "stdio";
  config::MCPConfig in_memory;
  in_memory.channel_bindings = {Binding("main", "in-memory")};
  const std::vector<Case> cases = {
      {"streamable without url", no_url, "mcpclient: main channel binding is required"},
      {"stdio without command", stdio_no_cmd, "mcpclient: main channel binding is required"},
      {"in-memory", in_memory, "mcpclient: in-memory transport requires injected transport"},
  };
  // The injectable provider holds no transport, so the in-memory case passes the binding check and
  // fails in the provider's build instead.
  auto f = Make({NewStreamableTransportProvider(), NewInjectableTransportProvider(nullptr)});
  config::LoggingConfig logging;
  structlog::Logger logger(capture_);
  auto meters = telemetry::MeterProvider::New();
  for (const auto& tc : cases) {
    auto r = newMcpClient(&tc.cfg, &logging, &logger, meters.get(), f.get());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().what(), tc.want) << tc.name;
  }
  auto none = newMcpClient(nullptr, &logging, &logger, meters.get(), f.get());
  EXPECT_EQ(none.error().what(), "mcpclient: mcp config is required");
  config::MCPConfig ok;
  ok.server_url = boost::urls::url("http://127.0.0.1:1/mcp");
  // The config is valid here, so the null factory is the only thing left to refuse.
  auto missing = newMcpClient(&ok, &logging, &logger, meters.get(), nullptr);
  EXPECT_EQ(
      missing.error().what(),
      "mcpclient: logger, logging config, meter provider, and transport factory are required");
  auto built = newMcpClient(&ok, &logging, &logger, meters.get(), f.get());
  ASSERT_TRUE(built) << built.error().what();
  // Compares pointers: the main client must use the very HTTP client the factory caches for the
  // main channel, not a second one built alike.
  EXPECT_EQ(std::get<2>(*built), *f->HTTPClientForBinding(MainBinding(ok)));
}

}  // namespace
}  // namespace grellix::mcpclient
