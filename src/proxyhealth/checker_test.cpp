#include "proxyhealth/checker.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/metric_family.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "command/flagset.h"
#include "config/env.h"
#include "config/load.h"
#include "di/lifecycle.h"
#include "harpoon/registry.h"
#include "proxyhealth/internal/dial.h"
#include "structlog/handler.h"
#include "support/child_process.h"
#include "support/test_pki.h"
#include "support/test_proxy.h"
#include "telemetry/telemetry.h"
#include "tlsconfig/tlsconfig.h"
#include "transport/transport.h"

namespace grellix::proxyhealth {
namespace {

using namespace std::chrono_literals;
using internal::checkProxyRoute;
using testing::HasSubstr;
using testing::Not;
using testsupport::ProxyRecord;
using testsupport::ProxyScript;
using testsupport::TestProxy;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kAuthRequired = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";

class MemoryWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

proxy::EnvLookup NoEnv() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

boost::urls::url Url(std::string_view text) { return boost::urls::url(text); }

proxy::Route ProxiedRoute(std::string_view proxy_url,
                          std::string_view target = "http://127.0.0.1:9/") {
  std::optional<boost::urls::url_view> dest;
  boost::urls::url target_url(target);
  if (!target.empty()) dest = target_url;
  boost::urls::url p(proxy_url);
  return proxy::ResolveRoute(proxy::RouteKind::kHarpoonTarget, "t", dest, boost::urls::url_view(p),
                             "config", NoEnv());
}

// An answer is waited for generously (a loaded machine, TLS handshakes with the system roots
// loaded per check under the sanitizers); only a proxy that never answers meets the short bound.
CheckOptions FastOptions(std::shared_ptr<const tlsconfig::Bundle> tls = nullptr,
                         bool never_answers = false) {
  CheckOptions o;
  o.dial_timeout = 2s;
  o.exchange_timeout = never_answers ? 300ms : 10s;
  o.tls = std::move(tls);
  return o;
}

std::unique_ptr<TestProxy> ScriptedProxy(ProxyScript script,
                                         const testsupport::TestPki* pki = nullptr) {
  testsupport::TestProxyOptions o;
  if (pki != nullptr) {
    o.cert_pem = pki->server.cert;
    o.key_pem = pki->server.key;
  }
  o.script = [script](const ProxyRecord&) { return script; };
  return TestProxy::Start(std::move(o));
}

std::shared_ptr<const tlsconfig::Bundle> BundleWith(const std::string& ca_pem) {
  auto bundle = tlsconfig::LoadBundle(testsupport::WriteTempFile("ca.pem", ca_pem));
  EXPECT_TRUE(bundle) << bundle.error().what();
  return *bundle;
}

struct OutcomeCase {
  std::string name;
  ProxyScript script;
  bool success;
  std::string phase, reason, category;
};

TEST(CheckProxyRouteTest, OutcomesOfTheConnectExchange) {
  const std::vector<OutcomeCase> cases = {
      {"established", ProxyScript::Reply(std::string(kEstablished)), true, "", "", "2xx"},
      {"407", ProxyScript::Reply(std::string(kAuthRequired)), false, "connect", "bad_status",
       "4xx"},
      {"502 without reason", ProxyScript::Reply("HTTP/1.1 502\r\n"), false, "connect", "bad_status",
       "5xx"},
      {"garbage", ProxyScript::Reply("garbage\r\n"), false, "connect", "connect_error", ""},
      {"no line end", ProxyScript::Reply("HTTP/1.1 200 OK"), false, "connect", "connect_error", ""},
      {"close", ProxyScript::Close(), false, "connect", "connect_error", ""},
      {"silence", ProxyScript::Silence(), false, "connect", "timeout", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ScriptedProxy(c.script);
    auto start = base::SystemClock().Now();
    const bool silent = c.name == "silence";
    CheckRecord rec = checkProxyRoute(base::Context::Background(), ProxiedRoute(p->Url()), start,
                                      FastOptions(nullptr, silent));
    EXPECT_EQ(rec.timestamp, start);
    EXPECT_EQ(rec.success, c.success);
    EXPECT_EQ(rec.error_phase, c.phase);
    EXPECT_EQ(rec.error_reason, c.reason);
    EXPECT_EQ(rec.http_status_category, c.category);
    // A proxy notes the request before it answers; a silent one may note it after the check
    // gave up.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return p->Records().size() == 1; }));
    EXPECT_EQ(p->Records()[0].method, "CONNECT");
    EXPECT_EQ(p->Records()[0].target, "127.0.0.1:9");
  }
}

TEST(CheckProxyRouteTest, SilentProxyTimesOutAfterTheExchangeDeadline) {
  auto p = ScriptedProxy(ProxyScript::Silence());
  CheckRecord rec = checkProxyRoute(base::Context::Background(), ProxiedRoute(p->Url()),
                                    base::SystemClock().Now(), FastOptions(nullptr, true));
  EXPECT_EQ(rec.error_reason, "timeout");
  EXPECT_GE(rec.connect_duration_ms, 300);
}

TEST(CheckProxyRouteTest, FailuresBeforeTheExchange) {
  struct Case {
    std::string name;
    proxy::Route route;
    std::string phase, reason;
  };
  proxy::Route no_proxy_host = ProxiedRoute("http://127.0.0.1:1");
  no_proxy_host.proxy_host_port.clear();
  const std::vector<Case> cases = {
      {"refused", ProxiedRoute("http://127.0.0.1:" + std::to_string(testsupport::RefusedPort())),
       "tcp", "dial_error"},
      {"missing proxy host", no_proxy_host, "tcp", "missing_proxy_host"},
      {"missing target host", ProxiedRoute("http://127.0.0.1:1", ""), "connect",
       "missing_target_host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRecord rec = checkProxyRoute(base::Context::Background(), c.route,
                                      base::SystemClock().Now(), FastOptions());
    EXPECT_FALSE(rec.success);
    EXPECT_EQ(rec.error_phase, c.phase);
    EXPECT_EQ(rec.error_reason, c.reason);
    EXPECT_EQ(rec.http_status_category, "");
    EXPECT_EQ(rec.connect_duration_ms, 0);
  }
}

TEST(CheckProxyRouteTest, RequestBytesWithAndWithoutUserInformation) {
  struct Case {
    std::string userinfo;
    std::string auth_line;
  };
  const std::vector<Case> cases = {
      {"", ""},
      // base64("alice:s3cret") and base64("bob:")
      {"alice:s3cret@", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
      {"bob@", "Proxy-Authorization: Basic Ym9iOg==\r\n"},
      {"bob:@", "Proxy-Authorization: Basic Ym9iOg==\r\n"},
      // Percent-encoded user information is sent decoded.
      {"a%40b:p%3Aw@", "Proxy-Authorization: Basic YUBiOnA6dw==\r\n"},
  };
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    std::string url = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(p->Port());
    proxy::Route route = ProxiedRoute(url, "https://[::1]:8443/mcp");
    std::string want = "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n" + c.auth_line + "\r\n";
    EXPECT_EQ(internal::connectRequest(route), want);
    CheckRecord rec = checkProxyRoute(base::Context::Background(), route, base::SystemClock().Now(),
                                      FastOptions());
    EXPECT_TRUE(rec.success);
    EXPECT_EQ(p->Records().back().raw_head, want);
  }
}

TEST(CheckProxyRouteTest, HttpsProxyGetsTheConnectInsideTLS) {
  auto pki = testsupport::NewTestPki();
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kAuthRequired)), &pki);
  std::string url = "https://user:pw@127.0.0.1:" + std::to_string(p->Port());
  CheckRecord rec =
      checkProxyRoute(base::Context::Background(), ProxiedRoute(url), base::SystemClock().Now(),
                      FastOptions(BundleWith(pki.ca.CertPem())));
  EXPECT_EQ(rec.error_phase, "connect");
  EXPECT_EQ(rec.error_reason, "bad_status");
  EXPECT_EQ(rec.http_status_category, "4xx");
  ASSERT_EQ(p->Records().size(), 1u);
  EXPECT_TRUE(p->Records()[0].tls);
  EXPECT_EQ(p->Records()[0].raw_head,
            "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
}

TEST(CheckProxyRouteTest, HttpsProxyWithAnUntrustedCertificateIsATLSError) {
  auto pki = testsupport::NewTestPki();
  testsupport::TestCa other("another CA");
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)), &pki);
  std::string url = "https://user:pw@127.0.0.1:" + std::to_string(p->Port());
  struct Case {
    std::string name;
    std::shared_ptr<const tlsconfig::Bundle> tls;
  };
  const std::vector<Case> cases = {{"system roots only", nullptr},
                                   {"another CA's bundle", BundleWith(other.CertPem())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckRecord rec = checkProxyRoute(base::Context::Background(), ProxiedRoute(url),
                                      base::SystemClock().Now(), FastOptions(c.tls));
    EXPECT_FALSE(rec.success);
    EXPECT_EQ(rec.error_phase, "connect");
    EXPECT_EQ(rec.error_reason, "tls_error");
    EXPECT_EQ(rec.http_status_category, "");
  }
  // The credentials never reached the proxy.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return p->FailedHandshakes() == 2; }));
  EXPECT_TRUE(p->Records().empty());
}

TEST(CheckProxyRouteTest, CertificateMustNameTheProxyHost) {
  auto pki = testsupport::NewTestPki();
  auto leaf = pki.ca.Issue(
      {.common_name = "elsewhere", .dns_names = {"elsewhere.test"}, .server_auth = true});
  testsupport::TestProxyOptions o;
  o.cert_pem = leaf.cert;
  o.key_pem = leaf.key;
  auto p = TestProxy::Start(std::move(o));
  CheckRecord rec = checkProxyRoute(
      base::Context::Background(), ProxiedRoute("https://127.0.0.1:" + std::to_string(p->Port())),
      base::SystemClock().Now(), FastOptions(BundleWith(pki.ca.CertPem())));
  EXPECT_EQ(rec.error_reason, "tls_error");
}

TEST(CheckProxyRouteTest, PlainClientOfATLSProxyDoesNotHang) {
  // An http:// URL for a proxy that speaks TLS: the proxy never sends a status line.
  auto pki = testsupport::NewTestPki();
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)), &pki);
  CheckRecord rec = checkProxyRoute(base::Context::Background(),
                                    ProxiedRoute("http://127.0.0.1:" + std::to_string(p->Port())),
                                    base::SystemClock().Now(), FastOptions(nullptr, true));
  EXPECT_FALSE(rec.success);
  EXPECT_EQ(rec.error_phase, "connect");
}

TEST(CheckProxyRouteTest, CancelledContextEndsTheWaitAtOnce) {
  auto p = ScriptedProxy(ProxyScript::Silence());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  CheckOptions o = FastOptions();
  o.exchange_timeout = 30s;
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto began = std::chrono::steady_clock::now();
  checkProxyRoute(ctx, ProxiedRoute(p->Url()), base::SystemClock().Now(), o);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// issue 30 decided: the name lookup is bounded by the dial's deadline and its loop's context.
TEST(DialTCPTest, AHangingNameLookupEndsAtTheDeadlineOrTheContext) {
  // A name service that answers only when the test lets it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  internal::Resolver hanging = [gate](const char*, const char*, const addrinfo*, addrinfo**) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return EAI_AGAIN;
  };
  struct Case {
    bool cancel;
    internal::IoOutcome want;
  } cases[] = {{false, internal::IoOutcome::kTimeout}, {true, internal::IoOutcome::kCanceled}};
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    internal::Waker waker(ctx);
    auto deadline = std::chrono::steady_clock::now() + (c.cancel ? 60s : 200ms);
    std::jthread canceller([cancel = cancel, on = c.cancel] {
      if (!on) return;
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto began = std::chrono::steady_clock::now();
    auto got = internal::dialTCP("proxy.invalid:3128", deadline, waker, hanging);
    EXPECT_EQ(got.outcome, c.want) << c.cancel;
    EXPECT_EQ(got.fd, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();

  // The usual lookup still dials.
  auto p = ScriptedProxy(ProxyScript::Silence());
  internal::Waker waker(base::Context::Background());
  std::string port = p->Url().substr(p->Url().rfind(':') + 1);
  auto got = internal::dialTCP("localhost:" + port, std::chrono::steady_clock::now() + 5s, waker);
  ASSERT_EQ(got.outcome, internal::IoOutcome::kOk);
  ::close(got.fd);
}

TEST(ParseStatusLineTest, Fields) {
  struct Case {
    std::string line;
    bool success;
    std::string category;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n", true, "2xx", ""},
      {"  HTTP/1.0 204\n", true, "2xx", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n", false, "4xx",
       "proxy connect failed: HTTP/1.1 407 Proxy Authentication Required\r\n"},
      {"foo bar\n", false, "bxx", "proxy connect failed: foo bar\n"},
      {"garbage\n", false, "", "invalid proxy response: garbage\n"},
      {"\r\n", false, "", "invalid proxy response: \r\n"},
      {"HTTP/1.1  200\n", false, "", "invalid proxy response: HTTP/1.1  200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = internal::parseStatusLine(c.line);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.status_category, c.category);
    EXPECT_EQ(r.error, c.error);
  }
}

// A checker over configured sections, with a fake clock and no proxy variables.
struct Fixture {
  std::shared_ptr<MemoryWriter> log_out = std::make_shared<MemoryWriter>();
  structlog::Logger logger{structlog::NewJSONHandler(log_out)};
  base::FakeClock clock;
  config::ProxyHealthConfig proxy_health;
  config::ControlPlaneConfig control_plane;
  config::MCPConfig mcp;
  config::HarpoonConfig harpoon;
  std::shared_ptr<telemetry::MeterProvider> provider = telemetry::MeterProvider::New();
  std::shared_ptr<const harpoon::Registry> registry;
  proxy::EnvLookup env = NoEnv();
  bool has_control_plane = true;

  CheckerParams Params() {
    CheckerParams p;
    p.logger = &logger;
    p.proxy_health = &proxy_health;
    p.control_plane = has_control_plane ? &control_plane : nullptr;
    p.mcp = &mcp;
    p.harpoon = &harpoon;
    p.registry = registry;
    p.meter_provider = provider;
    p.env = env;
    p.clock = &clock;
    p.dial_timeout = 2s;
    p.exchange_timeout = 10s;
    return p;
  }
  std::shared_ptr<Checker> Make() {
    auto c = internal::newChecker(Params());
    EXPECT_TRUE(c) << c.error().what();
    return c ? *c : nullptr;
  }
  std::string Metrics() { return telemetry::SerializeText(provider->Collect()); }
};

nlohmann::ordered_json ToJSON(const RouteHealthSummary& s) { return nlohmann::ordered_json(s); }

TEST(CheckerTest, RequiresALogger) {
  CheckerParams p;
  auto c = internal::newChecker(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(std::string(c.error().what()), "proxyhealth checker requires a non-nil logger");
  structlog::Logger none;
  p.logger = &none;
  EXPECT_FALSE(internal::newChecker(p));
}

TEST(CheckerTest, NoProxyAnywhereMeansDirectRoutesAndNoMetrics) {
  Fixture f;
  f.control_plane.base_url = Url("https://api.example.test");
  config::MCPChannelBinding http_binding;
  http_binding.channel = types::Channel("Main");
  http_binding.server_url = Url("http://127.0.0.1:7/mcp");
  config::MCPChannelBinding stdio_binding;
  stdio_binding.channel = types::Channel("tools");
  stdio_binding.transport_kind = "stdio";
  stdio_binding.command = "server";
  f.mcp.channel_bindings = {http_binding, stdio_binding};
  f.harpoon.targets = {{"", "", Url("https://wiki.example.test:8443/api")}};
  auto c = f.Make();
  c->RunOnce(base::Context::Background());

  auto routes = c->RouteSummaries();
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].kind, "control_plane");
  EXPECT_EQ(routes[0].name, "control-plane");
  EXPECT_EQ(routes[0].target, "api.example.test:443");
  EXPECT_EQ(routes[1].kind, "mcp_channel");
  EXPECT_EQ(routes[1].name, "main");
  EXPECT_EQ(routes[2].name, "tools");
  EXPECT_EQ(routes[2].target, "");
  EXPECT_EQ(routes[3].kind, "harpoon_target");
  EXPECT_EQ(routes[3].name, "wiki.example.test");

  ASSERT_EQ(c->HealthSummaries().size(), 4u);
  for (const auto& s : c->HealthSummaries()) {
    EXPECT_EQ(s.health_state, "direct") << s.route.name;
    EXPECT_FALSE(s.last_check);
    EXPECT_FALSE(ToJSON(s).contains("last_check"));
    EXPECT_FALSE(ToJSON(s).contains("history"));
  }
  EXPECT_THAT(f.Metrics(), Not(HasSubstr("proxy_health_state{")));
}

TEST(CheckerTest, StdioBindingHasNoDestinationAndIsNeverDialled) {
  Fixture f;
  f.has_control_plane = false;
  config::MCPChannelBinding stdio_binding;
  stdio_binding.channel = types::Channel("main");
  stdio_binding.transport_kind = "stdio";
  stdio_binding.command = "server";
  f.mcp.channel_bindings = {stdio_binding};
  f.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY") return "http://127.0.0.1:1";
    return std::nullopt;
  };
  auto c = f.Make();
  c->RunOnce(base::Context::Background());
  auto s = c->HealthSummaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].health_state, "direct");
  EXPECT_TRUE(s[0].history.empty());
}

TEST(CheckerTest, ProxyAnswering407MakesTheRouteUnhealthyAndCountsAFailure) {
  Fixture f;
  f.has_control_plane = false;
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kAuthRequired)));
  f.harpoon.targets = {{"wiki", "", Url("https://127.0.0.1:9/")}};
  f.harpoon.http_proxy = Url("http://u:secret@" + p->Url().substr(7));
  f.harpoon.http_proxy_source = config::ProxySource("harpoon.http-proxy");
  auto c = f.Make();
  {
    auto s = c->HealthSummaries();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].health_state, "unhealthy");  // before its first check
  }
  c->RunOnce(base::Context::Background());
  auto s = c->HealthSummaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].health_state, "unhealthy");
  ASSERT_TRUE(s[0].last_check);
  EXPECT_EQ(*s[0].last_check, f.clock.Now());
  EXPECT_FALSE(s[0].last_success);
  ASSERT_EQ(s[0].history.size(), 1u);
  EXPECT_EQ(s[0].history[0].error_reason, "bad_status");
  EXPECT_EQ(s[0].history[0].http_status_category, "4xx");

  auto j = ToJSON(s[0]);
  EXPECT_EQ(j["route"]["proxy_url"], "http://" + p->Url().substr(7));
  EXPECT_EQ(j["route"]["proxy_source"], "harpoon.http-proxy");
  EXPECT_THAT(j.dump(), Not(HasSubstr("secret")));
  EXPECT_EQ(j["history"][0]["success"], false);
  EXPECT_EQ(j["history"][0]["error_phase"], "connect");

  std::string id = s[0].route.proxy_id;
  std::string metrics = f.Metrics();
  EXPECT_THAT(metrics, HasSubstr("proxy_check_failures_total{otel_scope_name=\"proxyhealth\","
                                 "phase=\"connect\",proxy_id=\"" +
                                 id + "\",reason=\"bad_status\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("proxy_health_state{otel_scope_name=\"proxyhealth\",proxy_id=\"" +
                                 id + "\"} 0"));
  EXPECT_THAT(metrics, HasSubstr("proxy_last_check_timestamp{"));
  EXPECT_THAT(metrics, Not(HasSubstr("proxy_last_success_timestamp{")));
  // A phase is sampled only when it took a millisecond or more, which a loopback 407 often
  // does not: the histogram shows exactly when the record has a duration.
  const bool timed = s[0].history[0].tcp_duration_ms > 0 || s[0].history[0].connect_duration_ms > 0;
  EXPECT_EQ(metrics.find("proxy_check_phase_duration_seconds_count{") != std::string::npos, timed)
      << metrics;
  EXPECT_THAT(metrics, Not(HasSubstr("secret")));
}

TEST(CheckerTest, HealthyRouteReportsItsSuccess) {
  Fixture f;
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)));
  f.control_plane.base_url = Url("http://127.0.0.1:9/");
  f.control_plane.http_proxy = Url(p->Url());
  auto c = f.Make();
  c->RunOnce(base::Context::Background());
  auto s = c->HealthSummaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].health_state, "healthy");
  ASSERT_TRUE(s[0].last_success);
  EXPECT_EQ(*s[0].last_success, *s[0].last_check);
  std::string id = s[0].route.proxy_id;
  std::string metrics = f.Metrics();
  EXPECT_THAT(metrics, HasSubstr("proxy_health_state{otel_scope_name=\"proxyhealth\",proxy_id=\"" +
                                 id + "\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("proxy_last_success_timestamp{otel_scope_name=\"proxyhealth\","
                                 "proxy_id=\"" +
                                 id + "\"} 1700000000"));
  EXPECT_THAT(metrics, Not(HasSubstr("proxy_check_failures_total{")));
}

TEST(CheckerTest, MissingTargetIsRecordedButNotCounted) {
  Fixture f;
  f.control_plane.http_proxy = Url("http://127.0.0.1:1");  // no base URL
  auto c = f.Make();
  c->RunOnce(base::Context::Background());
  auto s = c->HealthSummaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].health_state, "unhealthy");
  ASSERT_EQ(s[0].history.size(), 1u);
  EXPECT_EQ(s[0].history[0].error_reason, "missing_target_host");
  EXPECT_THAT(f.Metrics(), Not(HasSubstr("proxy_check_failures_total{")));
}

TEST(CheckerTest, ElevenChecksKeepTheLastTen) {
  Fixture f;
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)));
  f.control_plane.base_url = Url("http://127.0.0.1:9/");
  f.control_plane.http_proxy = Url(p->Url());
  auto c = f.Make();
  std::vector<base::SystemTime> times;
  for (int i = 0; i < 11; ++i) {
    times.push_back(f.clock.Now());
    c->RunOnce(base::Context::Background());
    f.clock.Advance(1s);
  }
  auto s = c->HealthSummaries();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].history.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(s[0].history[i].timestamp, times[i + 1]);
  EXPECT_EQ(*s[0].last_check, times.back());
}

TEST(CheckerTest, RoutesThroughOneProxyGiveOneIdentityRecord) {
  Fixture f;
  f.control_plane.base_url = Url("https://cp.example.test");
  f.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return "http://Proxy.Example.test:3128";
    return std::nullopt;
  };
  config::MCPChannelBinding b;
  b.channel = types::Channel("main");
  b.server_url = Url("https://mcp.example.test/mcp");
  b.http_proxy = Url("http://user:pw@proxy.example.test:3128");
  b.http_proxy_source = config::ProxySource("mcp.http-proxy");
  f.mcp.channel_bindings = {b};
  f.harpoon.targets = {{"wiki", "", Url("https://wiki.example.test/")}};
  auto c = f.Make();
  auto ids = c->IdentityMap();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].proxy_url, "http://proxy.example.test:3128");
  EXPECT_EQ(ids[0].proxy_source, "env:HTTPS_PROXY");
  EXPECT_THAT(f.log_out->Text(), HasSubstr("\"msg\":\"proxy identity map\""));
  EXPECT_THAT(f.log_out->Text(), HasSubstr("\"component\":\"proxyhealth\""));
  EXPECT_THAT(f.log_out->Text(), Not(HasSubstr("pw")));
}

TEST(CheckerTest, RegistryTargetsReplaceTheConfiguredOnes) {
  Fixture f;
  f.has_control_plane = false;
  f.harpoon.targets = {{"configured", "", Url("https://configured.example.test/")}};
  auto reg = harpoon::NewRegistryWithLimit(&f.logger, false, {}, 100);
  ASSERT_TRUE(reg);
  ASSERT_TRUE((*reg)->RegisterTarget({.Label = "b", .BaseURL = Url("https://b.example.test/")}));
  ASSERT_TRUE((*reg)->RegisterTarget({.Label = "a", .BaseURL = Url("https://a.example.test/")}));
  f.registry = *reg;
  auto c = f.Make();
  // Registered later: never checked.
  ASSERT_TRUE((*reg)->RegisterTarget({.Label = "c", .BaseURL = Url("https://c.example.test/")}));
  auto routes = c->RouteSummaries();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].name, "b");
  EXPECT_EQ(routes[1].name, "a");
}

TEST(CheckerTest, IntervalFromTheConfigurationOrSixtySeconds) {
  struct Case {
    std::chrono::nanoseconds configured;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{0s, 60s}, {-5s, 60s}, {5s, 5s}}) {
    Fixture f;
    f.proxy_health.check_interval = c.configured;
    EXPECT_EQ(f.Make()->Interval(), c.want);
  }
  Fixture f;
  CheckerParams p = f.Params();
  p.proxy_health = nullptr;
  EXPECT_EQ((*internal::newChecker(p))->Interval(), 60s);
}

TEST(CheckerTest, LoopChecksAtStartThenEveryIntervalAndRestarts) {
  Fixture f;
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)));
  f.control_plane.base_url = Url("http://127.0.0.1:9/");
  f.control_plane.http_proxy = Url(p->Url());
  f.proxy_health.check_interval = 30s;
  auto c = f.Make();
  di::Lifecycle lc;
  internal::startChecker(&lc, c);
  ASSERT_EQ(lc.Size(), 1u);

  c->Start();
  c->Start();  // already running: nothing
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->Records().size() == 1 && f.clock.Sleepers() == 1; }));
  f.clock.Advance(30s);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->Records().size() == 2; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.clock.Sleepers() == 1; }));
  c->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.clock.Sleepers() == 0; }));
  f.clock.Advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->Records().size(), 2u);

  c->Start();  // a new loop: checks at once
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->Records().size() == 3; }));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return c->HealthSummaries()[0].history.size() == 3; }));
  c.reset();  // the destructor stops and joins
}

TEST(CheckerTest, StopReturnsWhileACheckWaits) {
  Fixture f;
  auto p = ScriptedProxy(ProxyScript::Silence());
  f.control_plane.base_url = Url("http://127.0.0.1:9/");
  f.control_plane.http_proxy = Url(p->Url());
  CheckerParams params = f.Params();
  params.exchange_timeout = 30s;
  auto c = *internal::newChecker(params);
  c->Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->Records().size() == 1; }));
  auto began = std::chrono::steady_clock::now();
  c->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(CheckerTest, SummariesAreSafeWhileTheLoopRuns) {
  Fixture f;
  auto p = ScriptedProxy(ProxyScript::Reply(std::string(kEstablished)));
  f.control_plane.base_url = Url("http://127.0.0.1:9/");
  f.control_plane.http_proxy = Url(p->Url());
  CheckerParams params = f.Params();
  params.interval = 1ms;
  params.clock = nullptr;  // the real clock: cycles come quickly
  auto c = *internal::newChecker(params);
  c->Start();
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done) {
      (void)c->HealthSummaries();
      (void)f.Metrics();
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return p->Records().size() >= 20; }));
  done = true;
  reader.join();
  c->Stop();
  EXPECT_LE(c->HealthSummaries()[0].history.size(), 10u);
}

// A proxy is read once: the route, its view, the proxy checker and the connection use one
// reading with the port written out (issue 54 decided this). The table below is generated over
// proxy spellings x places (each proxy variable, --http-proxy and each section's flag, a
// channel's http-proxy=) x {http target, https tunnel}, and judged by where real listeners on
// 127.0.0.1 see the request and the check, not by what the code reports.

// A listener on 127.0.0.1 that notes the first bytes of every connection, then answers an
// HTTP request (200; a CONNECT: "200 Connection established") and closes. What it notes is
// noted before it answers, so a client that got an answer (or lost the connection) finds it.
class Recorder {
 public:
  // port 0: the kernel's choice. A fixed port still held by an earlier test is waited for.
  static std::unique_ptr<Recorder> Bind(uint16_t port) {
    auto r = std::unique_ptr<Recorder>(new Recorder());
    r->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(r->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool bound = false;
    for (int i = 0; i < 300 && !bound; ++i) {
      bound = ::bind(r->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (!bound) std::this_thread::sleep_for(100ms);
    }
    if (!bound || ::listen(r->fd_, 64) != 0) return nullptr;
    socklen_t len = sizeof addr;
    ::getsockname(r->fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    r->port_ = ntohs(addr.sin_port);
    r->thread_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->serve(stop); });
    return r;
  }
  ~Recorder() {
    // A port that could not be bound leaves no thread to end.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(heads_, {});
  }

 private:
  Recorder() = default;

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head = readHead(conn);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      std::string_view answer;
      if (head.starts_with("CONNECT ")) {
        answer = "HTTP/1.1 200 Connection established\r\n\r\n";
      } else if (head.find("HTTP/1.1\r\n") != std::string::npos) {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      }
      if (!answer.empty()) (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    }
  }

  // An HTTP head up to its blank line; any other opening (TLS, SOCKS) as the bytes that came
  // before the client waited for an answer.
  static std::string readHead(int conn) {
    std::string head;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      bool http = head.empty() || std::isupper(static_cast<unsigned char>(head[0]));
      int wait = http ? static_cast<int>(std::max<int64_t>(left.count(), 0)) : 100;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::jthread thread_;
};

// Where a proxy setting is given: a variable of the process, or a flag (a channel's own
// http-proxy= when flag is empty), and the route it serves.
struct Place {
  std::string variable;
  std::string flag;
  proxy::RouteKind kind;
  std::string Name() const {
    return !variable.empty() ? variable : !flag.empty() ? flag : "channel http-proxy=";
  }
};

const Place kPlaces[] = {
    {"HTTP_PROXY", "", proxy::RouteKind::kControlPlane},
    {"http_proxy", "", proxy::RouteKind::kControlPlane},
    {"HTTPS_PROXY", "", proxy::RouteKind::kControlPlane},
    {"https_proxy", "", proxy::RouteKind::kControlPlane},
    {"", "--http-proxy", proxy::RouteKind::kControlPlane},
    {"", "--control-plane.http-proxy", proxy::RouteKind::kControlPlane},
    {"", "--mcp.http-proxy", proxy::RouteKind::kMCPChannel},
    {"", "--harpoon.http-proxy", proxy::RouteKind::kHarpoonTarget},
    {"", "", proxy::RouteKind::kMCPChannel},
};

// One proxy spelling and what it means, written down here apart from the code: the port the
// proxy is on (0: the spelling names no proxy the agent uses), whether only the environment
// takes it (the flags take http and https URLs only) and whether the checker speaks to it.
struct Spelling {
  std::string text;  // "P" stands for the recorder's port
  uint16_t port;     // kEphemeral, 80, 443, 1080, or 0
  bool env_only = false;
  bool checked = true;  // the checker dials it (http, https)
};

constexpr uint16_t kEphemeral = 1;

std::vector<Spelling> spellings() {
  std::vector<Spelling> out = {
      {"http://127.0.0.1:P", kEphemeral},
      {"HTTP://127.0.0.1:P", kEphemeral},
      {"http://px:pw-54@127.0.0.1:P", kEphemeral},
      {"http://127.0.0.1:P/", kEphemeral},
      {"http://[::ffff:127.0.0.1]:P", kEphemeral},
      {"https://127.0.0.1:P", kEphemeral},
      // No port: the scheme's, in the view, the check and the connection alike.
      {"http://127.0.0.1", 80},
      {"http://127.0.0.1:", 80},
      {"http://px:pw-54@127.0.0.1", 80},
      {"http://[::ffff:127.0.0.1]", 80},
      {"https://127.0.0.1", 443},
      // No scheme: http, in the environment only.
      {"127.0.0.1:P", kEphemeral, true},
      {"px:pw-54@127.0.0.1:P", kEphemeral, true},
      {"127.0.0.1", 80, true},
      // One slash, three slashes: no host, so no proxy (never a host named "http").
      {"http:/127.0.0.1:P", 0},
      {"https:/127.0.0.1:P", 0},
      {"http:///127.0.0.1:P", 0},
      {"http:127.0.0.1:P", 0},
  };
  // SOCKS: the transport speaks it, the checker does not.
  for (const char* s : {"socks4", "socks4a", "socks5", "socks5h"}) {
    out.push_back({std::string(s) + "://px:pw-54@127.0.0.1:P", kEphemeral, true, false});
  }
  out.push_back({"socks5h://127.0.0.1", 1080, true, false});
  // Schemes no transport speaks: never used, never dialled.
  for (const char* s : {"gopher", "ftp", "file", "ldap", "http+unix", "socks"}) {
    out.push_back({std::string(s) + "://px:pw-54@127.0.0.1:P", 0});
  }
  return out;
}

std::string withPort(std::string text, uint16_t port) {
  if (size_t at = text.find(":P"); at != std::string::npos) {
    text.replace(at, 2, ":" + std::to_string(port));
  }
  return text;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (!name_.empty()) ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (!name_.empty()) ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
};

TEST(ProxyReadingTest, EverySpellingAtEveryPlaceGoesWhereTheRouteSays) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  auto at_port = Recorder::Bind(0);
  auto at_80 = Recorder::Bind(80);
  auto at_443 = Recorder::Bind(443);
  auto at_1080 = Recorder::Bind(1080);
  auto target = Recorder::Bind(0);
  ASSERT_TRUE(at_port && at_80 && at_443 && at_1080 && target) << "a listener could not bind";
  Recorder* proxies[] = {at_port.get(), at_80.get(), at_443.get(), at_1080.get()};
  auto recorderFor = [&](uint16_t port) -> Recorder* {
    switch (port) {
      case 80:
        return at_80.get();
      case 443:
        return at_443.get();
      case 1080:
        return at_1080.get();
      default:
        return at_port.get();
    }
  };
  const std::string target_host_port = "127.0.0.1:" + std::to_string(target->Port());

  std::vector<std::string> faults;
  auto fault = [&](const std::string& row, const std::string& what) {
    if (faults.size() < 40) faults.push_back(row + ": " + what);
  };
  for (const Spelling& sp : spellings()) {
    const std::string proxy_text = withPort(sp.text, at_port->Port());
    for (const Place& place : kPlaces) {
      for (const std::string scheme : {"http", "https"}) {
        const std::string row = place.Name() + "=" + proxy_text + " x " + scheme + " target";
        const std::string dest = scheme + "://" + target_host_port + "/t";
        const bool env = !place.variable.empty();
        const bool channel = !env && place.flag.empty();
        // Which variables a destination reads: https ones for https only.
        const bool read_here =
            !env || scheme == "https" || base::EqualFoldASCII(place.variable, "HTTP_PROXY");
        const bool refused_at_load = !env && (sp.env_only || sp.port == 0);
        const bool proxied = read_here && sp.port != 0 && !refused_at_load;

        ScopedEnv set_env(place.variable, proxy_text);
        command::FlagSet fs("run");
        config::RegisterFlags(fs);
        std::string server_url = "url=" + dest;
        if (channel) server_url += ",http-proxy=" + proxy_text;
        std::vector<std::string> args = {"--control-plane.base-url",
                                         dest,
                                         "--control-plane.tunnel-id",
                                         "tunnel_0123456789abcdef0123456789abcdef",
                                         "--mcp.server-url",
                                         server_url,
                                         "--harpoon.target",
                                         "label=t54,url=" + dest,
                                         "--harpoon.allow-plaintext-http"};
        if (!place.flag.empty()) {
          args.push_back(place.flag);
          args.push_back(proxy_text);
        }
        ASSERT_TRUE(fs.Parse(args)) << row;
        auto cfg = config::LoadFromFlagSet(fs, config::MapEnv({{"CONTROL_PLANE_API_KEY", "k"}}));
        if (refused_at_load) {
          if (cfg) fault(row, "loaded; a flag takes only an http(s) URL with a host");
          for (Recorder* r : proxies) {
            if (!r->Take().empty()) fault(row, "a proxy listener was reached");
          }
          continue;
        }
        if (!cfg) {
          fault(row, std::string("refused at load: ") + cfg.error().what());
          continue;
        }

        // The connection: the transport the place's client builds.
        const std::optional<config::Url>* explicit_proxy = &cfg->control_plane.http_proxy;
        if (place.kind == proxy::RouteKind::kMCPChannel) {
          explicit_proxy = &cfg->mcp.channel_bindings.at(0).http_proxy;
        } else if (place.kind == proxy::RouteKind::kHarpoonTarget) {
          explicit_proxy = &cfg->harpoon.http_proxy;
        }
        auto rt = transport::CloneDefaultWithBundle(nullptr);
        ASSERT_TRUE(rt) << row;
        std::optional<boost::urls::url_view> proxy_view;
        if (*explicit_proxy) proxy_view = boost::urls::url_view(**explicit_proxy);
        auto proxied_rt = transport::ApplyProxy(*rt, proxy_view);
        ASSERT_TRUE(proxied_rt) << row << ": " << proxied_rt.error().what();
        {
          auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
          auto req = net::NewRequest(ctx, "GET", dest);
          ASSERT_TRUE(req) << row;
          auto resp = (*proxied_rt)->RoundTrip(std::move(*req));
          if (resp) (void)resp->body->ReadAll(ctx);
          cancel();
        }
        Recorder* expected = proxied ? recorderFor(sp.port) : target.get();
        std::vector<std::string> seen = expected->Take();
        if (seen.size() != 1) {
          fault(row, "the request reached the expected listener " + std::to_string(seen.size()) +
                         " times");
        } else if (proxied && sp.checked && seen[0].find(target_host_port) == std::string::npos &&
                   !seen[0].starts_with("\x16")) {
          fault(row, "the proxy was not asked for the target: " + seen[0].substr(0, 60));
        }
        for (Recorder* r : proxies) {
          if (r != expected && !r->Take().empty()) fault(row, "the request reached another port");
        }
        if (expected != target.get() && !target->Take().empty()) {
          fault(row, "the request went direct as well");
        }

        // The route, its view and the check, as the running agent builds them.
        auto log_out = std::make_shared<MemoryWriter>();
        structlog::Logger logger(structlog::NewJSONHandler(log_out));
        CheckerParams params;
        params.logger = &logger;
        params.control_plane = &cfg->control_plane;
        params.mcp = &cfg->mcp;
        params.harpoon = &cfg->harpoon;
        params.dial_timeout = 2s;
        params.exchange_timeout = 2s;
        auto checker = internal::newChecker(params);
        ASSERT_TRUE(checker) << row;
        const proxy::Route* route = nullptr;
        auto routes = internal::buildRoutes(params, proxy::ProcessEnv());
        for (const auto& r : routes) {
          if (r.kind == place.kind) route = &r;
        }
        ASSERT_NE(route, nullptr) << row;
        const std::string want_host_port =
            "127.0.0.1:" + std::to_string(recorderFor(sp.port)->Port());
        if (proxied) {
          if (route->route_mode != proxy::RouteMode::kProxy) fault(row, "the route says direct");
          // The view's port is the connection's: an IPv6 spelling keeps its own host text.
          std::string view_port = route->proxy_host_port.substr(route->proxy_host_port.rfind(':'));
          if (view_port != want_host_port.substr(want_host_port.rfind(':'))) {
            fault(row, "the route names " + route->proxy_host_port);
          }
          if (route->proxy_url_redact.find(view_port) == std::string::npos) {
            fault(row, "the view names " + route->proxy_url_redact);
          }
        } else if (route->route_mode != proxy::RouteMode::kDirect) {
          fault(row, "the route names the proxy " + route->proxy_url_redact);
        }
        (*checker)->RunOnce(base::Context::Background());
        std::vector<std::string> checks = recorderFor(sp.port)->Take();
        size_t connects_for_target = 0;
        for (const auto& head : checks) {
          if (head.find("CONNECT " + target_host_port) != std::string::npos ||
              head.starts_with("\x16")) {
            ++connects_for_target;
          }
        }
        if (proxied && sp.checked && connects_for_target == 0) {
          fault(row, "the checker did not check the proxy the connection uses");
        }
        if ((!proxied || !sp.checked) && !checks.empty()) {
          fault(row, "the checker dialled a proxy the route does not check");
        }
        for (Recorder* r : proxies) {
          if (r != recorderFor(sp.port) && !r->Take().empty()) {
            fault(row, "the checker dialled another port");
          }
        }
        (void)target->Take();
        // An environment value that names no usable proxy is said once, without its password.
        const std::string text = log_out->Text();
        const bool ignored = env && read_here && sp.port == 0;
        const std::string said = "proxy variable ignored";
        size_t count = 0;
        for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) {
          ++count;
        }
        if (ignored && count != 1)
          fault(row, "the ignored variable was said " + std::to_string(count) + " times");
        if (!ignored && count != 0) fault(row, "a variable was said to be ignored");
        if (text.find("pw-54") != std::string::npos) fault(row, "the proxy password was logged");
      }
    }
  }
  EXPECT_THAT(faults, ::testing::IsEmpty());
}

}  // namespace
}  // namespace grellix::proxyhealth
