/*
 * Exercises the call pipeline end to end: real HTTP servers on local ports answer calls that go
 * through a registry, the curl transport and the Server, and each check compares the returned
 * value with what the test server received, the call history and the metrics text. The fixture
 * builds one registry and Server over a scripted set of paths, and the tool tests extend it with
 * an MCP client and a serving thread over an in-memory pair. Separate tests cover TLS scheme
 * mismatches, refusal of the agent's own listener, the listener address decision and the history
 * ring. Within the fixture the HTTP server has to start first, because the target URLs contain its
 * address.
 */
#include "harpoon/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <prometheus/metric_family.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/client.h"
#include "mcp/server.h"
#include "net/curl_transport.h"
#include "support/test_http_server.h"
#include "support/test_pki.h"
#include "version/version.h"

namespace grellix::harpoon {
namespace {

using base::Context;
using mcp::Json;
using namespace std::chrono_literals;
using testsupport::TestRequest;
using testsupport::TestResponse;

// The string must be a valid absolute URI with a scheme, since the parse result is dereferenced
// without a check.
Url U(std::string_view s) { return Url(*boost::urls::parse_uri(s)); }

// Decodes up to the first character outside the alphabet, so '=' padding simply ends the input.
// The count in bits starts at -8 and reaches zero or more once a whole byte is available. For
// "Ym9v", 'Y' (24) and 'm' (38) give 1574 with bits at 4, and 1574 >> 4 is 98, 'b'; the next
// character brings bits to 2 and yields 'o'. The 0xFF mask drops the bits of bytes already
// written.
std::string Unbase64(std::string_view in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

TestResponse Redirect(int status, std::string location) {
  TestResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// A target server with echo, redirect chains, large, slow and failing answers.
class Fixture : public ::testing::Test {
 protected:
  // The handler reads server_ while answering, which works because no request is made until Start
  // has returned and server_ is assigned. The targets are built after that for the same reason:
  // their URLs need the server's address.
  void SetUp() override {
    server_ = testsupport::TestHttpServer::Start([this](const TestRequest& r) {
      TestResponse resp;
      // Matching is on the path without its query, so both /big targets share one branch; that
      // branch goes back to the full target for the size.
      std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/echo") {
        // Besides echoing the request, the answer carries the URL of a registered target in
        // "next", which gives the response rewriting something to replace.
        Json j = {{"method", r.method},
                  {"ua", r.headers.Get("User-Agent")},
                  {"accept", r.headers.Get("Accept")},
                  {"x_api_key", r.headers.Get("X-Api-Key")},
                  {"authorization", r.headers.Get("Authorization")},
                  {"body", r.body},
                  {"big", 12345678901234567890.0},
                  {"next", server_->Url("/r1")}};
        resp.body = j.dump();
        resp.headers = {{"Content-Type", "application/json"}};
      } else if (path == "/r1") {
        // The chain is r1, r2, r3, echo: three redirects in all. It mixes relative and absolute
        // Location values, so both have to resolve to registered URLs for the chain to finish.
        resp = Redirect(302, "/r2");
      } else if (path == "/r2") {
        resp = Redirect(307, server_->Url("/r3"));
      } else if (path == "/r3") {
        resp = Redirect(302, "/echo");
      } else if (path == "/away") {
        resp = Redirect(302, "/not-registered");
      } else if (path == "/big") {
        // "/big?n=" is 7 characters long, so substr(7) leaves the number: "/big?n=1001" answers
        // with 1001 bytes.
        resp.body = std::string(static_cast<size_t>(std::stoi(r.target.substr(7))), 'x');
      } else if (path == "/hang") {
        resp.hang = true;
      } else if (path == "/stall") {
        // Sends part of the body and then pauses for longer than the 300ms timeout the test uses,
        // so the failure falls in the body read and not in the wait for an answer.
        resp.stream = [](testsupport::ResponseStream& s) {
          s.Write("partial");
          std::this_thread::sleep_for(1500ms);
        };
      } else if (path == "/500") {
        resp.status = 500;
        resp.body = "boom";
      } else if (path == "/self") {
        // 9007199254740993 is 2^53 + 1, which a double cannot hold. It comes back intact only if
        // the rewriting keeps integers as integers.
        resp.body =
            R"({"token_endpoint": ")" + server_->Url("/echo") + R"(", "n": 9007199254740993})";
      } else {
        resp.status = 404;
      }
      return resp;
    });
    structlog::Logger logger;
    std::vector<Target> targets;
    for (auto p : {"/echo", "/r1", "/r2", "/r3", "/away", "/big?n=1000", "/big?n=1001", "/hang",
                   "/stall", "/500", "/self"}) {
      Target t;
      // The label is the path without its leading slash and with '?' and '=' turned into '-', so
      // "/big?n=1000" is called as "big-n-1000". Tests refer to targets by these labels, and the
      // list test counts all 11 of them.
      std::string label = p + 1;
      for (char& c : label) {
        if (c == '?' || c == '=') c = '-';
      }
      t.Label = label;
      t.Source = "config";
      t.BaseURL = U(server_->Url(p));
      targets.push_back(t);
    }
    auto reg = NewRegistryWithLimit(&logger, true, targets, 10000);
    ASSERT_TRUE(reg) << reg.error().what();
    registry_ = *reg;
    cfg_.allow_plaintext_http = true;
    // The /big targets sit on either side of this ceiling, at 1000 and 1001 bytes. The argument
    // checks and the tool schema tests also expect this exact number.
    cfg_.max_response_bytes = 1000;
    // The history checks on request and response bodies need payload capture turned on.
    cfg_.capture_payloads = true;
    provider_ = telemetry::MeterProvider::New();
    auto srv = NewServer(
        &cfg_, registry_, nullptr, &logger,
        {WithMeter(provider_->GetMeter("harpoon")), WithHTTPTransport(net::NewCurlTransport({}))});
    ASSERT_TRUE(srv) << srv.error().what();
    srv_ = *srv;
  }

  // Fills in GET when the test leaves the method empty. Tests that are about the arguments
  // themselves call callTarget directly.
  tl::expected<CallTargetResponse, ToolError> Call(CallTargetRequest req) {
    if (req.Method.empty()) req.Method = "GET";
    return srv_->callTarget(Context::Background(), req);
  }

  // Collects at the moment of the call, so it must run after the calls whose counters the test
  // looks for.
  std::string Metrics() { return telemetry::SerializeText(provider_->Collect()); }

  config::HarpoonConfig cfg_;
  std::unique_ptr<testsupport::TestHttpServer> server_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<telemetry::MeterProvider> provider_;
  std::shared_ptr<Server> srv_;
};

// Every case must fail during argument checking or request building. The two checks after the loop
// prove it: the test server saw no request and the history stayed empty.
TEST_F(Fixture, RefusesBadArgumentsBeforeSending) {
  struct Case {
    CallTargetRequest req;
    std::string want;
  };
  auto R = [](std::string label, std::string method = "GET") {
    CallTargetRequest r;
    r.Label = std::move(label);
    r.Method = std::move(method);
    return r;
  };
  std::vector<Case> cases;
  // An empty label is reported as "unknown", while an unregistered one is quoted back as given.
  cases.push_back({R(""), "label unknown: label is required"});
  cases.push_back({R("nope"), "label nope: unknown target"});
  cases.push_back({R("echo", "DELETE"), "label echo: invalid method"});
  // The same request is changed and pushed again; push_back stores a copy, so earlier cases keep
  // their values. The timeouts 99 and 120001 are one step outside the accepted range of 100 to
  // 120000ms.
  auto t = R("echo");
  t.TimeoutMS = 0;
  cases.push_back({t, "label echo: timeout must be positive"});
  t.TimeoutMS = 99;
  cases.push_back({t, "label echo: timeout must be at least 100ms"});
  t.TimeoutMS = 120001;
  cases.push_back({t, "label echo: timeout must be at most 120000ms"});
  auto m = R("echo");
  m.MaxResponseBytes = 1001;
  cases.push_back({m, "label echo: max_response_bytes must be less than or equal to 1000"});
  m.MaxResponseBytes = 0;
  cases.push_back({m, "label echo: max_response_bytes must be positive"});
  auto d = R("echo");
  // The fixture sets no redirect limit, so the default of 5 applies and 6 is the first value
  // refused. Zero is a legal value, which is why the lower bound is tested with -1.
  d.MaxRedirects = 6;
  cases.push_back({d, "label echo: max_redirects must be less than or equal to 5"});
  d.MaxRedirects = -1;
  cases.push_back({d, "label echo: max_redirects must be non-negative"});
  // The spaces around the label are trimmed and the lower-case method is accepted, so the case
  // gets as far as the body check. There the 10-byte request body is measured against the caller's
  // max_response_bytes of 9.
  auto b = R(" echo ", "post");
  b.Body = std::string(10, 'b');
  b.MaxResponseBytes = 9;
  cases.push_back({b, "label echo: request body exceeds size limit"});
  auto crlf = R("echo");
  // A line break in a header value would start a second header on the wire. The call fails with
  // the general text, without saying which header caused it.
  crlf.Headers["Accept"] = "a\r\nX-Injected: 1";
  cases.push_back({crlf, "label echo: request failed"});
  for (const auto& c : cases) {
    auto out = srv_->callTarget(Context::Background(), c.req);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().Error(), c.want);
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(srv_->CallHistory()->Size(), 0u);
  auto text = Metrics();
  EXPECT_NE(text.find(R"(label="unknown",otel_scope_name="harpoon",outcome="invalid_input")"),
            std::string::npos)
      << text;
  // A label that is not registered is counted under "unknown", so callers cannot create new metric
  // series by inventing labels.
  EXPECT_EQ(text.find(R"(label="nope")"), std::string::npos);
  // follow_redirects false skips the redirect bounds.
  auto nf = R("echo");
  nf.FollowRedirects = false;
  nf.MaxRedirects = 99;
  EXPECT_TRUE(srv_->callTarget(Context::Background(), nf));
}

TEST_F(Fixture, SendsFilteredHeadersAndRewritesTheAnswer) {
  CallTargetRequest req;
  req.Label = "echo";
  req.Method = "post";
  req.Body = "hi";
  // Three outcomes are covered: Accept is forwarded even when spelled in lower case, X-Api-Key is
  // dropped, and User-Agent is replaced by the agent's own.
  req.Headers = {{"accept", "application/json"}, {"X-Api-Key", "k"}, {"User-Agent", "evil"}};
  auto out = Call(req);
  ASSERT_TRUE(out) << out.error().Error();
  EXPECT_EQ(out->StatusCode, 200);
  auto sent = server_->Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.headers.Get("Accept"), "application/json");
  EXPECT_EQ(sent.headers.Get("X-Api-Key"), "");
  EXPECT_EQ(sent.headers.Get("User-Agent"), version::UserAgent());
  auto body = Unbase64(out->BodyBase64);
  // The next member is a target URL: rewritten, members sorted, compact.
  EXPECT_NE(body.find(R"("next":"harpoon://r1")"), std::string::npos) << body;
  EXPECT_GT(out->BodySize, static_cast<int64_t>(body.size()));
  auto history = srv_->CallHistory()->Snapshot(0, "");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, 200);
  EXPECT_EQ(history[0].Method, "POST");
  EXPECT_EQ(history[0].RequestBody, "hi");
  EXPECT_FALSE(history[0].ResponseBodyTransformed.empty());
}

TEST_F(Fixture, Redirects) {
  auto r = [](std::string label, std::optional<int64_t> max, std::optional<bool> follow = {}) {
    CallTargetRequest req;
    req.Label = std::move(label);
    req.MaxRedirects = max;
    req.FollowRedirects = follow;
    return req;
  };
  // Three redirects are needed to reach /echo, so a limit of 3 succeeds and 2 fails. A limit of 0
  // fails on the first redirect: it is taken literally and not replaced by the default.
  auto chain = Call(r("r1", 3));
  ASSERT_TRUE(chain) << chain.error().Error();
  EXPECT_EQ(chain->StatusCode, 200);
  // The history keeps the URL the call ended on, not the one registered under the label.
  EXPECT_EQ(srv_->CallHistory()->Snapshot(1, "")[0].URL, server_->Url("/echo"));

  auto limited = Call(r("r1", 2));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().msg, "redirect limit exceeded");
  auto zero = Call(r("r1", 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().msg, "redirect limit exceeded");

  auto unfollowed = Call(r("r2", std::nullopt, false));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->StatusCode, 307);
  EXPECT_EQ(unfollowed->Headers.Get("Location"), "harpoon://r3");

  size_t before = server_->Requests().size();
  auto blocked = Call(r("away", std::nullopt));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().msg, "redirect blocked");
  EXPECT_EQ(server_->Requests().size(), before + 1);  // never called the unregistered URL
  // The caller only sees "redirect blocked"; the history entry also names the URL that was
  // refused.
  EXPECT_EQ(srv_->CallHistory()->Snapshot(1, "away")[0].Error,
            "redirect blocked: " + server_->Url("/not-registered") + " not in allow list");
}

TEST_F(Fixture, LimitsTimeoutsAndStatuses) {
  CallTargetRequest exact;
  exact.Label = "big-n-1000";
  auto ok = Call(exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->BodySize, 1000);

  CallTargetRequest over;
  over.Label = "big-n-1001";
  auto big = Call(over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg, "response exceeds size limit");
  // The recorded count stops at the ceiling of 1000, although the target sent 1001 bytes.
  EXPECT_EQ(srv_->CallHistory()->Snapshot(1, "")[0].RespBytes, 1000);

  CallTargetRequest hang;
  hang.Label = "hang";
  // No answer arrives within 300ms, so the caller gets "request failed" and the history gives the
  // reason as "timeout". The stall case below has the same timeout but fails with another message,
  // because part of the body has already arrived.
  hang.TimeoutMS = 300;
  auto timed_out = Call(hang);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().msg, "request failed");
  EXPECT_EQ(srv_->CallHistory()->Snapshot(1, "")[0].Error, "timeout");

  CallTargetRequest stall;
  stall.Label = "stall";
  stall.TimeoutMS = 300;
  auto read_fail = Call(stall);
  ASSERT_FALSE(read_fail);
  EXPECT_EQ(read_fail.error().msg, "response read failed");

  CallTargetRequest five;
  five.Label = "500";
  auto err = Call(five);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->StatusCode, 500);
  // An HTTP error status is still a completed call: the outcome is "success" and only status_class
  // shows the 5xx.
  EXPECT_NE(Metrics().find(
                R"(label="500",otel_scope_name="harpoon",outcome="success",status_class="5xx")"),
            std::string::npos);

  CallTargetRequest self;
  self.Label = "self";
  auto kept = Call(self);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Unbase64(kept->BodyBase64),
            R"({"n":9007199254740993,"token_endpoint":"harpoon://echo"})");
}

TEST(HarpoonTLSTest, SchemeMismatchAndSelfListener) {
  auto pki = testsupport::NewTestPki();
  testsupport::TestServerOptions opts;
  opts.cert_pem = pki.server.cert;
  opts.key_pem = pki.server.key;
  // Declared before it is assigned because the handler captures it by reference and needs its URL
  // once requests arrive.
  std::unique_ptr<testsupport::TestHttpServer> server;
  server = testsupport::TestHttpServer::Start(
      [&](const TestRequest& r) {
        if (r.target == "/down") {
          std::string http = server->Url("/down");
          // Replaces the 5 characters of "https" with "http", leaving host, port and path as
          // registered. Only the scheme differs, so the refusal reports a mismatch and not a URL
          // missing from the allow list.
          http.replace(0, 5, "http");
          return Redirect(302, http);
        }
        TestResponse ok;
        ok.body = "secure";
        return ok;
      },
      opts);
  structlog::Logger logger;
  Target down;
  down.Label = "down";
  down.BaseURL = U(server->Url("/down"));
  Target plain;
  plain.Label = "plain";
  plain.BaseURL = U(server->Url("/plain"));
  auto reg = NewRegistryWithLimit(&logger, false, {down, plain}, 10);
  ASSERT_TRUE(reg);
  config::HarpoonConfig cfg;
  net::TransportConfig tc;
  // The server's certificate comes from the test's own authority, so the transport has to be given
  // that root to verify it.
  tc.extra_root_cas_pem = pki.ca.CertPem();
  const std::string listener = "127.0.0.1:" + std::to_string(server->Port());
  auto srv =
      NewServer(&cfg, *reg, nullptr, &logger, {WithHTTPTransport(net::NewCurlTransport(tc))});
  ASSERT_TRUE(srv);
  CallTargetRequest req;
  req.Label = "down";
  req.Method = "GET";
  auto out = (*srv)->callTarget(Context::Background(), req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().msg,
            "redirect blocked: scheme mismatch (allowlisted https, redirected to http)");
  // Shows that the target can be called without the guard, so the refusal below can only come from
  // the self-address check.
  req.Label = "plain";
  ASSERT_TRUE((*srv)->callTarget(Context::Background(), req));

  // The same target when it is the agent's own listener.
  auto guarded = NewServer(&cfg, *reg, nullptr, &logger,
                           {WithHTTPTransport(net::NewCurlTransport(tc)),
                            WithSelfAddressCheck(ListenerSelfCheck([&] { return listener; }))});
  ASSERT_TRUE(guarded);
  size_t before = server->Requests().size();
  auto refused = (*guarded)->callTarget(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "request failed");
  // An unchanged request count means the call was stopped before anything reached the server.
  EXPECT_EQ(server->Requests().size(), before);
}

// Other spellings of the listener's address pass the text check but not the check on the
// address actually connected to; nothing reaches the listener, and other targets still work.
TEST(HarpoonSelfListenerTest, RefusedByTheConnectedAddress) {
  auto listener_server = testsupport::TestHttpServer::Start([](const TestRequest&) {
    TestResponse ok;
    ok.body = "metrics";
    return ok;
  });
  auto other =
      testsupport::TestHttpServer::Start([](const TestRequest&) { return TestResponse{}; });
  const std::string port = std::to_string(listener_server->Port());
  const std::string listener = "127.0.0.1:" + port;
  structlog::Logger logger;
  std::vector<Target> targets;
  for (const auto& [label, url] : std::vector<std::pair<std::string, std::string>>{
           {"decimal", "http://2130706433:" + port + "/metrics"},
           {"mapped", "http://[::ffff:7f00:1]:" + port + "/metrics"},
           {"other", other->Url("/")}}) {
    Target t;
    t.Label = label;
    t.BaseURL = U(url);
    targets.push_back(t);
  }
  auto reg = NewRegistryWithLimit(&logger, true, targets, 10);
  ASSERT_TRUE(reg) << reg.error().what();
  config::HarpoonConfig cfg;
  auto srv = NewServer(&cfg, *reg, nullptr, &logger,
                       {WithHTTPTransport(net::NewCurlTransport({})),
                        WithSelfAddressCheck(ListenerSelfCheck([&] { return listener; })),
                        WithSelfPeerCheck(ListenerPeerCheck([&] { return listener; }))});
  ASSERT_TRUE(srv);
  for (const char* label : {"decimal", "mapped"}) {
    CallTargetRequest req;
    req.Label = label;
    req.Method = "GET";
    auto out = (*srv)->callTarget(Context::Background(), req);
    ASSERT_FALSE(out) << label;
    EXPECT_EQ(out.error().msg, "request failed") << label;
  }
  EXPECT_TRUE(listener_server->Requests().empty());
  CallTargetRequest ok;
  ok.Label = "other";
  ok.Method = "GET";
  EXPECT_TRUE((*srv)->callTarget(Context::Background(), ok));
}

TEST(ListenerPeerTest, EveryAddressTheListenerServes) {
  struct Case {
    std::string bound;
    std::string ip;
    int port;
    bool self;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "::ffff:127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "0.0.0.0", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8081, false},
      {"127.0.0.1:8080", "127.0.0.2", 8080, false},
      {"127.0.0.1:8080", "10.1.2.3", 8080, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "127.0.0.1", 8080, false},
      {"0.0.0.0:8080", "127.0.0.9", 8080, true},
      {"0.0.0.0:8080", "::ffff:7f00:1", 8080, true},
      {"0.0.0.0:8080", "::1", 8080, true},
      {"0.0.0.0:8080", "192.0.2.7", 8080, false},  // not an address of this host
      {"[::]:8080", "127.0.0.1", 8080, true},
      {"[::]:8080", "::", 8080, true},
      {"[::]:8080", "127.0.0.1", 9090, false},
      {"localhost:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "", 8080, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsListenerPeer(c.bound, {c.ip, c.port}), c.self) << c.bound << " " << c.ip;
  }
  // With a wildcard bind the host's own interface addresses are the listener too.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read. Only IPv4 entries are tried, which is what the buffer and the cast below are sized
    // for.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    EXPECT_TRUE(IsListenerPeer("0.0.0.0:8080", {buf, 8080})) << buf;
  }
  freeifaddrs(list);
}

TEST(CallBufferTest, RingAndSnapshot) {
  CallBuffer buf(100);
  // One entry more than the capacity: entry 0 is overwritten, leaving 100 as the newest and 1 as
  // the oldest.
  for (int i = 0; i < 101; ++i) {
    CallEntry e;
    e.Label = i % 2 == 0 ? "even" : "odd";
    e.Status = i;
    buf.RecordCall(e);
  }
  auto all = buf.Snapshot(0, "");
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().Status, 100);
  EXPECT_EQ(all.back().Status, 1);
  // The limit counts matching entries, not entries looked at: odd and even alternate, yet three
  // odd ones come back. The label is trimmed before comparing.
  auto odd = buf.Snapshot(3, " odd ");
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].Status, 99);
  EXPECT_TRUE(buf.Snapshot(0, "none").empty());
  // With no capacity, recording must drop the entry quietly and a snapshot must be empty.
  CallBuffer zero(0);
  zero.RecordCall(CallEntry{});
  EXPECT_TRUE(zero.Snapshot(0, "").empty());
  CallEntry e;
  e.Label = "a";
  e.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  // Empty error and body texts are left out, while url, method and the numeric fields appear even
  // when empty or zero.
  EXPECT_EQ(
      CallEntryJSON(e).dump(),
      R"({"timestamp":"1970-01-01T00:00:01Z","label":"a","url":"","method":"","status":0,"latency_ms":0,"req_bytes":0,"resp_bytes":0})");
}

// The tools through the MCP layer over the in-memory pair.
class ToolsTest : public Fixture {
 protected:
  // The base set-up comes first because it creates srv_. Serving needs its own thread, since
  // Connect waits for the initialisation answer that this thread produces.
  void SetUp() override {
    Fixture::SetUp();
    mcp_ = srv_->MCPServer();
    serving_ = std::jthread([this] {
      auto conn = *pair_.server->Connect(Context::Background());
      (void)mcp_->Serve(serve_ctx_.first, conn);
    });
    mcp::Client client({"test", "1"});
    auto session = client.Connect(Context::Background(), *pair_.client);
    ASSERT_TRUE(session) << session.error().what();
    session_ = std::move(*session);
  }
  // Cancelling must come before the join: the thread's function takes no stop token, so the
  // cancelled context is what tells Serve to end.
  void TearDown() override {
    serve_ctx_.second();
    serving_.join();
  }
  // Writes the request straight to the connection, so a test can send arguments the schema forbids
  // and look at the raw reply. It takes the next message read as the answer, so calls must be made
  // one at a time.
  mcp::Message Rpc(const std::string& method, const Json& params) {
    static int id = 100;
    EXPECT_TRUE(session_->connection().Write(
        Context::Background(), mcp::NewCall(mcp::JsonRpcId::Number(++id), method, params.dump())));
    auto reply = session_->connection().Read(Context::Background());
    EXPECT_TRUE(reply);
    return reply ? *reply : mcp::Message{};
  }
  // For calls that must succeed at the protocol level. A tool failure still passes through here,
  // as a result with isError set.
  Json Result(const std::string& method, const Json& params) {
    auto m = Rpc(method, params);
    EXPECT_TRUE(m.error.empty()) << m.error;
    return m.result.empty() ? Json() : Json::parse(m.result);
  }

  std::shared_ptr<mcp::Server> mcp_;
  mcp::InMemoryTransports pair_ = mcp::NewInMemoryTransports();
  std::pair<Context, base::CancelFn> serve_ctx_ = Context::WithCancel(Context::Background());
  std::jthread serving_;
  std::unique_ptr<mcp::Session> session_;
};

TEST_F(ToolsTest, ListsToolsWithBoundsAndCallsThem) {
  auto init = Json::parse(session_->InitializeResult().raw);
  EXPECT_EQ(init["serverInfo"]["name"], "harpoon");
  EXPECT_EQ(init["serverInfo"]["title"], "Harpoon (Constrained HTTP Client)");
  EXPECT_EQ(init["instructions"], kInstructions);

  auto tools = Result("tools/list", Json::object())["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "call_target");
  EXPECT_EQ(tools[1]["name"], "list_targets");
  auto props = tools[0]["inputSchema"]["properties"];
  // The schema is built from the configured limits, so clients see the fixture's 1000 bytes and
  // the default of 5 redirects.
  EXPECT_EQ(props["max_response_bytes"]["maximum"], 1000);
  EXPECT_EQ(props["max_response_bytes"]["default"], 1000);
  EXPECT_EQ(props["max_redirects"]["default"], 5);
  EXPECT_EQ(tools[0]["outputSchema"]["properties"]["body_size_bytes"]["maximum"], 1000);
  EXPECT_EQ(tools[1]["annotations"],
            Json::parse(R"({"readOnlyHint":true,"idempotentHint":true,"openWorldHint":false})"));

  // Each set breaks one schema rule: missing label, lower-case method, unknown member, timeout
  // below 100, and a space in a header name. These fail as protocol errors. The schema is stricter
  // than callTarget, which accepts a lower-case method.
  for (const auto& bad :
       {Json{{"method", "GET"}}, Json{{"label", "echo"}, {"method", "get"}},
        Json{{"label", "echo"}, {"method", "GET"}, {"url", "x"}},
        Json{{"label", "echo"}, {"method", "GET"}, {"timeout_ms", 50}},
        Json{{"label", "echo"}, {"method", "GET"}, {"headers", {{"a b", "1"}}}}}) {
    auto m = Rpc("tools/call", {{"name", "call_target"}, {"arguments", bad}});
    ASSERT_TRUE(m.Error()) << bad.dump();
    EXPECT_EQ(m.Error()->code, mcp::kInvalidParams);
  }

  auto ok = Result("tools/call",
                   {{"name", "call_target"}, {"arguments", {{"label", "500"}, {"method", "GET"}}}});
  EXPECT_EQ(ok["structuredContent"]["truncated"], false);
  EXPECT_EQ(ok["structuredContent"]["status_code"], 500);
  auto text = ok["content"][0]["text"].get<std::string>();
  // The text form leaves out "truncated" when it is false, while the structured form always has to
  // carry it here. The body is "boom" in base64.
  EXPECT_EQ(text.find("truncated"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text)["body_base64"], "Ym9vbQ==");

  // The arguments are well formed, so the failure is a tool result with isError set and not a
  // protocol error.
  auto unknown = Result("tools/call", {{"name", "call_target"},
                                       {"arguments", {{"label", "zzz"}, {"method", "GET"}}}});
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["content"][0]["text"], "label zzz: unknown target");

  // Categories match regardless of case and the blank one is ignored, so all 11 targets are
  // listed, with the first registered at the front.
  auto listed = Result(
      "tools/call", {{"name", "list_targets"}, {"arguments", {{"categories", {"Config", " "}}}}});
  EXPECT_EQ(listed["structuredContent"]["targets"].size(), 11u);
  EXPECT_EQ(
      listed["structuredContent"]["targets"][0],
      Json::parse(
          R"({"label":"echo","category":"config","source":"config","allowed_methods":["GET","POST","PUT"]})"));
  auto none =
      Result("tools/call", {{"name", "list_targets"}, {"arguments", {{"sources", {"elsewhere"}}}}});
  // No match gives an empty array, not null or a missing member.
  EXPECT_EQ(none["structuredContent"], Json::parse(R"({"targets":[]})"));
}

}  // namespace
}  // namespace grellix::harpoon
