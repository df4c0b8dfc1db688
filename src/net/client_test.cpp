#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "net/curl_transport.h"
#include "net/sse_reader.h"
#include "support/redirect_stage.h"
#include "support/test_http_server.h"
#include "support/test_pki.h"
#include "support/test_proxy.h"
#include "support/url_spellings.h"

namespace grellix::net {
namespace {

using base::Context;
using base::ErrorKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

constexpr auto kGenerous = std::chrono::seconds(20);

Request MakeRequest(std::string method, const std::string& url, Body body = {},
                    Context ctx = Context::Background()) {
  auto req = NewRequest(ctx, method, url, std::move(body));
  EXPECT_TRUE(req.has_value()) << (req ? "" : req.error().what());
  return std::move(*req);
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Waits (generously) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TestResponse Echo(const TestRequest& r) {
  TestResponse resp;
  resp.headers = {{"Content-Type", "text/plain"}, {"X-Multi", "a"}, {"X-Multi", "b"}};
  resp.body = r.method + " " + r.target + " " + r.body;
  return resp;
}

TEST(CurlTransportTest, RequestsRoundTripWithOnlyTheirOwnHeaders) {
  auto server = TestHttpServer::Start(Echo);
  auto transport = NewCurlTransport({});
  struct Case {
    std::string method;
    Body body;
    std::string want_body;
    std::optional<std::string> want_length;  // Content-Length the server saw
  };
  const std::vector<Case> cases = {
      {"GET", {}, "GET /p?q=1 ", std::nullopt},
      {"GET", Body(std::string()), "GET /p?q=1 ", std::nullopt},
      {"POST", Body("{\"a\":1}"), "POST /p?q=1 {\"a\":1}", "7"},
      {"POST", {}, "POST /p?q=1 ", "0"},
      {"PUT", Body(std::shared_ptr<BodyReader>(NewStringBodyReader("streamed"))),
       "PUT /p?q=1 streamed", "8"},
      {"DELETE", {}, "DELETE /p?q=1 ", std::nullopt},
      {"PATCH", Body("x"), "PATCH /p?q=1 x", "1"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.method, server->Url("/p?q=1#frag"), c.body);
    req.headers.Set("X-Api-Key", "k1");
    req.headers.Add("X-Twice", "1");
    req.headers.Add("X-Twice", "2");
    req.headers.Set("X-Empty", "");
    req.headers.Set("Host", "evil.example");   // decided by the transport
    req.headers.Set("Content-Length", "999");  // decided by the transport
    req.headers.Set("Accept-Encoding", "br");  // decided by the transport
    auto resp = transport->RoundTrip(std::move(req));
    ASSERT_TRUE(resp.has_value()) << c.method << ": " << resp.error().what();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->reason, "OK");
    EXPECT_EQ(resp->proto, "HTTP/1.1");
    EXPECT_EQ(resp->headers.Get("content-type"), "text/plain");
    EXPECT_THAT(resp->headers.Values("X-Multi"), ElementsAre("a", "b"));
    auto body = resp->body->ReadAll();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.want_body);

    TestRequest seen = server->Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.headers.Get("Host"), "127.0.0.1:" + std::to_string(server->Port()));
    EXPECT_EQ(seen.headers.Get("X-Api-Key"), "k1");
    EXPECT_THAT(seen.headers.Values("X-Twice"), ElementsAre("1", "2"));
    EXPECT_TRUE(seen.headers.Has("X-Empty")) << c.method;
    EXPECT_EQ(seen.headers.Get("Accept-Encoding"), "gzip");
    if (c.want_length) {
      EXPECT_EQ(seen.headers.Get("Content-Length"), *c.want_length) << c.method;
    } else {
      EXPECT_FALSE(seen.headers.Has("Content-Length")) << c.method;
    }
    std::vector<std::string> names;
    for (const auto& [k, v] : seen.headers) names.push_back(k);
    std::vector<std::string> want = {"Accept-Encoding", "Host", "X-Api-Key", "X-Empty", "X-Twice"};
    if (c.want_length) want.push_back("Content-Length");
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(want)) << c.method;
  }
}

// issue 38: schemes compare without case, so a base URL written HTTP:// reaches its server.
TEST(CurlTransportTest, ASchemeInAnyCaseIsHTTP) {
  auto server = TestHttpServer::Start(Echo);
  auto transport = NewCurlTransport({});
  Client client(transport, RedirectPolicy::Follow());
  const std::string url = server->Url("/p");
  ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
  for (const std::string scheme : {"HTTP", "HtTp", "http"}) {
    SCOPED_TRACE(scheme);
    auto resp = client.Do(MakeRequest("GET", scheme + url.substr(4)));
    ASSERT_TRUE(resp.has_value()) << resp.error().what();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body->ReadAll().value(), "GET /p ");
  }
}

// issue 38: one rule for a base URL our client can use, with parse failures in words.
TEST(ParseUrlTest, HTTPURLWithHost) {
  const std::string rule = "must be an http or https URL with a host";
  struct Case {
    std::string text, want;  // want: the URL parsed, or the error
  } cases[] = {
      {"https://h.example:8443/prefix/", "https://h.example:8443/prefix/"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://localhost:1234", "http://localhost:1234"},
      {"HTTP://127.0.0.1:5/", "http://127.0.0.1:5/"},
      {"hTTpS://u:p@h/x?q=1", "https://u:p@h/x?q=1"},
      {"htps://api.example.com", rule},
      {"ftp://x", rule},
      {"http://", rule},
      {"http://:8080", rule},
      {"http:///x", rule},
      {"localhost:8080", rule},
      {"127.0.0.1:8080", "parse URL: the scheme is missing (such as https://)"},
      {"not a url", "parse URL: the scheme is missing (such as https://)"},
      {"", "parse URL: the scheme is missing (such as https://)"},
      {"https://[::1", "parse URL: the host's \"[\" is not closed"},
      {"https://u@[::1/p", "parse URL: the host's \"[\" is not closed"},
      {"http://h:99999/", "parse URL: invalid port \":99999\" after host"},
      {"http://h/a b", "parse URL: a blank is not allowed in a URL (write it as %20)"},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPURLWithHost(c.text);
    if (c.want.rfind("http", 0) == 0) {  // a URL, not an error
      ASSERT_TRUE(got) << c.text << ": " << got.error().what();
      EXPECT_EQ(got->buffer(), c.want);
      EXPECT_TRUE(IsHTTPURLWithHost(*got));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().what(), c.want) << c.text;
    }
  }
}

TEST(CurlTransportTest, HeadHasNoBodyAndAsksForNoGzip) {
  auto server = TestHttpServer::Start([](const TestRequest&) {
    TestResponse r;
    r.headers = {{"Content-Length", "42"}};
    return r;
  });
  auto resp = NewCurlTransport({})->RoundTrip(MakeRequest("HEAD", server->Url("/")));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  EXPECT_EQ(resp->content_length, 42);
  EXPECT_EQ(*resp->body->ReadAll(), "");
  EXPECT_FALSE(server->Requests().back().headers.Has("Accept-Encoding"));
}

TEST(CurlTransportTest, InvalidRequestsAreRefusedWithoutLeakingValues) {
  auto transport = NewCurlTransport({});
  Request bad_value = MakeRequest("GET", "http://127.0.0.1:1/");
  bad_value.headers.Set("Authorization", "Bearer secret\r\nX-Injected: 1");
  auto r1 = transport->RoundTrip(std::move(bad_value));
  ASSERT_FALSE(r1.has_value());
  EXPECT_THAT(r1.error().what(), HasSubstr("Authorization"));
  EXPECT_THAT(r1.error().what(), Not(HasSubstr("secret")));

  Request bad_scheme = MakeRequest("GET", "file:///etc/passwd");
  auto r2 = transport->RoundTrip(std::move(bad_scheme));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().what(), "unsupported protocol scheme \"file\"");

  Client client(transport, RedirectPolicy::Follow());
  auto r3 = client.Do(MakeRequest("GET", "http://user:hunter2@127.0.0.1:1/x?token=t0ken"));
  ASSERT_FALSE(r3.has_value());
  EXPECT_THAT(r3.error().what(), HasSubstr("Get \"http://127.0.0.1:1/x\": "));
  EXPECT_THAT(r3.error().what(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(r3.error().what(), Not(HasSubstr("t0ken")));
}

// (issue 41) A request head over curl's buffer is refused before anything is sent, with the
// limit it passed (curl itself would say "Out of memory"); one just under it goes out (the
// test server may refuse a head that large: only the connection is counted).
TEST(CurlTransportTest, AnOversizedRequestHeadNamesItsLimit) {
  auto server = TestHttpServer::Start(Echo);
  struct Case {
    std::string name;
    std::vector<size_t> values;  // sizes of X-Big-<i> values
    bool sent;
  };
  const std::vector<Case> cases = {
      {"one field of 1.1 MB", {1100 * 1000}, false},
      {"many fields over 1 MB", std::vector<size_t>(40, 30 * 1000), false},
      {"a field of 1 MiB", {1 << 20}, false},
      {"just under", {990 * 1000}, true},
      {"small", {100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own for each case, so that a sent request shows as a connection.
    Client fresh(NewCurlTransport({}), RedirectPolicy::None());
    const int before = server->Connections();
    Request req = MakeRequest("GET", server->Url("/big"));
    for (size_t i = 0; i < c.values.size(); ++i) {
      req.headers.Set("X-Big-" + std::to_string(i), std::string(c.values[i], 'h'));
    }
    auto resp = fresh.Do(std::move(req));
    if (c.sent) {
      if (!resp) {
        EXPECT_THAT(resp.error().what(), Not(HasSubstr("request headers exceed")));
      }
      EXPECT_TRUE(Eventually([&] { return server->Connections() > before; }));
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().what(), HasSubstr("request headers exceed 1000000 bytes"));
    EXPECT_THAT(resp.error().what(), Not(HasSubstr("Out of memory")));
    EXPECT_TRUE(base::Is(resp.error(), ErrorKind::kInvalidArgument));
    EXPECT_EQ(server->Connections(), before);
  }
}

TEST(CurlTransportTest, BodyStreamsBeforeTheServerFinishes) {
  std::promise<void> first_read;
  auto first_read_done = first_read.get_future().share();
  auto server = TestHttpServer::Start([&](const TestRequest&) {
    TestResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [first_read_done](testsupport::ResponseStream& out) {
      out.Write("data: one\n\n");
      // The second event is only sent once the client has seen the first.
      first_read_done.wait_for(kGenerous);
      out.Write("data: two\n\n");
    };
    return r;
  });
  auto resp = NewCurlTransport({})->RoundTrip(MakeRequest("GET", server->Url("/events")));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_FALSE(resp->headers.Has("Transfer-Encoding"));
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  SseReader events(*resp->body);
  auto one = events.Next(Context::Background());
  ASSERT_TRUE(one.has_value()) << one.error().what();
  EXPECT_EQ(one->data, "one");
  first_read.set_value();
  auto two = events.Next(Context::Background());
  ASSERT_TRUE(two.has_value()) << two.error().what();
  EXPECT_EQ(two->data, "two");
  auto end = events.Next(Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), ErrorKind::kEndOfStream)) << end.error().what();
}

TEST(CurlTransportTest, SlowReaderGetsEveryByteThroughBackPressure) {
  const size_t kChunks = 256;
  auto server = TestHttpServer::Start([&](const TestRequest&) {
    TestResponse r;
    r.stream = [&](testsupport::ResponseStream& out) {
      for (size_t i = 0; i < kChunks; ++i) {
        out.Write(std::string(16 << 10, static_cast<char>('a' + i % 26)));
      }
    };
    return r;
  });
  TransportConfig cfg;
  cfg.max_buffered_body = 32 << 10;
  auto resp = NewCurlTransport(cfg)->RoundTrip(MakeRequest("GET", server->Url("/big")));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = resp->body->Read(Context::Background(), buf);
    if (!n) {
      ASSERT_TRUE(base::Is(n.error(), ErrorKind::kEndOfStream)) << n.error().what();
      break;
    }
    got.append(buf.data(), *n);
    if (got.size() % (256 << 10) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(got.size(), kChunks * (16 << 10));
  for (size_t i = 0; i < kChunks; ++i) {
    ASSERT_EQ(got[i * (16 << 10)], static_cast<char>('a' + i % 26)) << i;
  }
}

TEST(CurlTransportTest, GzipBodiesAreDecodedAndTheirHeadersDropped) {
  const std::string text(10000, 'z');
  auto server = TestHttpServer::Start([&](const TestRequest& r) {
    TestResponse resp;
    if (r.target == "/gzip") {
      resp.headers = {{"Content-Encoding", "gzip"}};
      resp.body = Gzip(text);
    } else {
      resp.headers = {{"Content-Encoding", "br"}};
      resp.body = "opaque";
    }
    return resp;
  });
  auto transport = NewCurlTransport({});
  auto gz = transport->RoundTrip(MakeRequest("GET", server->Url("/gzip")));
  ASSERT_TRUE(gz.has_value()) << gz.error().what();
  EXPECT_TRUE(gz->uncompressed);
  EXPECT_FALSE(gz->headers.Has("Content-Encoding"));
  EXPECT_FALSE(gz->headers.Has("Content-Length"));
  EXPECT_EQ(gz->content_length, -1);
  EXPECT_EQ(*gz->body->ReadAll(), text);

  // Encodings we did not ask for pass through untouched.
  auto other = transport->RoundTrip(MakeRequest("GET", server->Url("/br")));
  ASSERT_TRUE(other.has_value()) << other.error().what();
  EXPECT_FALSE(other->uncompressed);
  EXPECT_EQ(other->headers.Get("Content-Encoding"), "br");
  EXPECT_EQ(*other->body->ReadAll(), "opaque");
}

TEST(CurlTransportTest, OddResponsesOnTheWire) {
  auto server = TestHttpServer::Start([](const TestRequest& r) {
    TestResponse resp;
    if (r.target == "/interim") {
      resp.raw =
          "HTTP/1.1 100 Continue\r\n\r\n"
          "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
          "HTTP/1.1 201 Made\r\nX-Folded: one\r\n  two\r\nContent-Length: 2\r\n\r\nok";
    } else if (r.target == "/truncated") {
      resp.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    } else {
      resp.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip at all";
    }
    return resp;
  });
  auto transport = NewCurlTransport({});
  auto interim = transport->RoundTrip(MakeRequest("GET", server->Url("/interim")));
  ASSERT_TRUE(interim.has_value()) << interim.error().what();
  EXPECT_EQ(interim->status, 201);
  EXPECT_EQ(interim->reason, "Made");
  EXPECT_EQ(interim->StatusLine(), "201 Made");
  EXPECT_FALSE(interim->headers.Has("Link"));
  EXPECT_EQ(interim->headers.Get("X-Folded"), "one two");
  EXPECT_EQ(*interim->body->ReadAll(), "ok");

  auto truncated = transport->RoundTrip(MakeRequest("GET", server->Url("/truncated")));
  ASSERT_TRUE(truncated.has_value()) << truncated.error().what();
  auto partial = truncated->body->ReadAll();
  EXPECT_FALSE(partial.has_value());

  auto corrupt = transport->RoundTrip(MakeRequest("GET", server->Url("/corrupt")));
  ASSERT_TRUE(corrupt.has_value()) << corrupt.error().what();
  auto decoded = corrupt->body->ReadAll();
  ASSERT_FALSE(decoded.has_value());
  EXPECT_THAT(decoded.error().what(), HasSubstr("gzip"));
}

TEST(CurlTransportTest, ConnectionsAreKeptAlive) {
  auto server = TestHttpServer::Start(Echo);
  auto transport = NewCurlTransport({});
  for (int i = 0; i < 3; ++i) {
    auto resp = transport->RoundTrip(MakeRequest("GET", server->Url("/k")));
    ASSERT_TRUE(resp.has_value()) << resp.error().what();
    ASSERT_TRUE(resp->body->ReadAll().has_value());
  }
  EXPECT_EQ(server->Connections(), 1);
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, reqs[2].connection);
}

TEST(CurlTransportTest, TransfersRunSideBySide) {
  auto server = TestHttpServer::Start([](const TestRequest& r) {
    TestResponse resp;
    if (r.target == "/hang") {
      resp.hang = true;
      return resp;
    }
    if (r.target == "/stream") {
      resp.stream = [](testsupport::ResponseStream& out) {
        for (int i = 0; i < 50; ++i) out.Write(std::string(1000, 's'));
      };
      return resp;
    }
    resp.body = r.target;
    return resp;
  });
  auto transport = NewCurlTransport({});
  auto [hang_ctx, cancel_hang] = Context::WithCancel(Context::Background());
  std::jthread hanging([&, ctx = hang_ctx] {
    auto r = transport->RoundTrip(MakeRequest("GET", server->Url("/hang"), {}, ctx));
    EXPECT_FALSE(r.has_value());
  });
  struct CancelOnExit {
    base::CancelFn fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel_hang};
  // A body abandoned half-way gives its handle back for later transfers.
  for (int i = 0; i < 3; ++i) {
    auto r = transport->RoundTrip(MakeRequest("GET", server->Url("/stream")));
    ASSERT_TRUE(r.has_value()) << r.error().what();
    std::array<char, 10> buf;
    ASSERT_TRUE(r->body->Read(Context::Background(), buf).has_value());
  }
  std::vector<std::jthread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/w" + std::to_string(w) + "/" + std::to_string(i);
        auto r = transport->RoundTrip(MakeRequest("GET", server->Url(path)));
        if (r && r->body->ReadAll().value_or("") == path) ++ok;
      }
    });
  }
  workers.clear();
  EXPECT_EQ(ok.load(), 20);
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testsupport::TestPki(testsupport::NewTestPki()); }
  static void TearDownTestSuite() { delete pki_; }
  static testsupport::TestPki* pki_;
};
testsupport::TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, ExtraRootsAreNeededToReachTheServer) {
  auto server =
      TestHttpServer::Start(Echo, {.cert_pem = pki_->server.cert, .key_pem = pki_->server.key});
  auto without = NewCurlTransport({})->RoundTrip(MakeRequest("GET", server->Url("/")));
  ASSERT_FALSE(without.has_value());
  EXPECT_THAT(without.error().what(), HasSubstr("certificate"));

  TransportConfig cfg;
  cfg.extra_root_cas_pem = pki_->ca.CertPem();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string url = "https://" + std::string(host) + ":" + std::to_string(server->Port()) + "/";
    auto with = NewCurlTransport(cfg)->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(with.has_value()) << host << ": " << with.error().what();
    EXPECT_EQ(with->status, 200);
  }
}

TEST_F(TlsTest, ClientCertificateIsPresentedWhenRequired) {
  auto server = TestHttpServer::Start(Echo, {.cert_pem = pki_->server.cert,
                                             .key_pem = pki_->server.key,
                                             .client_ca_pem = pki_->ca.CertPem()});
  TransportConfig cfg;
  cfg.extra_root_cas_pem = pki_->ca.CertPem();
  auto refused = NewCurlTransport(cfg)->RoundTrip(MakeRequest("GET", server->Url("/")));
  EXPECT_FALSE(refused.has_value());

  cfg.client_cert_pem = pki_->client.cert;
  cfg.client_key_pem = pki_->client.key;
  auto accepted = NewCurlTransport(cfg)->RoundTrip(MakeRequest("GET", server->Url("/")));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().what();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(server->Requests().back().client_cert_cn, "grellix-test-client");
}

TEST_F(TlsTest, ProxyCarriesTunnelsAndPlainRequests) {
  auto tls_server =
      TestHttpServer::Start(Echo, {.cert_pem = pki_->server.cert, .key_pem = pki_->server.key});
  auto plain_server = TestHttpServer::Start(Echo);
  auto proxy = testsupport::TestProxy::Start();

  TransportConfig cfg;
  cfg.extra_root_cas_pem = pki_->ca.CertPem();
  std::vector<std::string> asked;
  std::mutex asked_mu;
  const std::string proxy_url = proxy->Url();
  const std::string bypass_port = std::to_string(plain_server->Port());
  cfg.proxy = [&](const Url& dest) -> std::optional<std::string> {
    std::lock_guard lock(asked_mu);
    asked.emplace_back(dest.buffer());
    // The plain server's /direct path goes without the proxy.
    if (dest.path() == "/direct") return std::nullopt;
    return proxy_url;
  };
  auto transport = NewCurlTransport(cfg);

  auto tunnelled = transport->RoundTrip(MakeRequest("POST", tls_server->Url("/t"), "hi"));
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().what();
  EXPECT_EQ(*tunnelled->body->ReadAll(), "POST /t hi");
  auto proxied = transport->RoundTrip(MakeRequest("GET", plain_server->Url("/p?x=1")));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().what();
  EXPECT_EQ(*proxied->body->ReadAll(), "GET /p?x=1 ");
  auto direct = transport->RoundTrip(MakeRequest("GET", plain_server->Url("/direct")));
  ASSERT_TRUE(direct.has_value()) << direct.error().what();
  ASSERT_TRUE(direct->body->ReadAll().has_value());

  auto records = proxy->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].method, "CONNECT");
  EXPECT_EQ(records[0].target, "127.0.0.1:" + std::to_string(tls_server->Port()));
  EXPECT_EQ(records[1].method, "GET");
  EXPECT_EQ(records[1].target, plain_server->Url("/p?x=1"));
  EXPECT_EQ(tls_server->Requests().size(), 1u);
  EXPECT_EQ(asked.size(), 3u);

  // A fixed proxy with credentials authenticates to it; the credentials reach no error text.
  TransportConfig creds;
  creds.proxy = FixedProxy("http://alice:s3cret@127.0.0.1:" + std::to_string(proxy->Port()));
  auto with_creds = NewCurlTransport(creds)->RoundTrip(MakeRequest("GET", plain_server->Url("/c")));
  ASSERT_TRUE(with_creds.has_value()) << with_creds.error().what();
  EXPECT_THAT(proxy->Records().back().headers.Get("Proxy-Authorization"), HasSubstr("Basic "));
  TransportConfig dead;
  dead.proxy = FixedProxy("http://alice:s3cret@127.0.0.1:1");
  auto failed = Client(NewCurlTransport(dead), RedirectPolicy::Follow())
                    .Do(MakeRequest("GET", plain_server->Url("/c")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().what(), Not(HasSubstr("s3cret")));
}

// curl quotes the proxy it refuses, user information included; none of it reaches the error.
TEST(CurlTransportTest, RefusedProxiesLeaveTheirCredentialsOutOfTheError) {
  auto server = TestHttpServer::Start(Echo);
  const std::vector<std::string> proxies = {
      "http://alice:s3cret@proxy.corp:99999",
      "ftp://alice:s3cret@proxy.corp:3128",
      "http://alice:s3cret@[::1:3128",
  };
  for (const auto& p : proxies) {
    TransportConfig cfg;
    cfg.proxy = FixedProxy(p);
    auto failed = Client(NewCurlTransport(cfg), RedirectPolicy::Follow())
                      .Do(MakeRequest("GET", server->Url("/c")));
    ASSERT_FALSE(failed.has_value()) << p;
    EXPECT_THAT(failed.error().what(), Not(HasSubstr("s3cret"))) << p;
    EXPECT_THAT(failed.error().what(), Not(HasSubstr("alice"))) << p;
  }
}

TEST(CurlTransportTest, CancellingTheContextEndsAHangingTransfer) {
  auto server = TestHttpServer::Start([](const TestRequest&) {
    TestResponse r;
    r.hang = true;
    return r;
  });
  auto transport = NewCurlTransport({});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&, c = cancel] {
    Eventually([&] { return !server->Requests().empty(); });
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = transport->RoundTrip(MakeRequest("GET", server->Url("/hang"), {}, ctx));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrorKind::kCanceled)) << resp.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerous);
}

TEST(CurlTransportTest, CancellingTheContextEndsAStreamingBody) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server = TestHttpServer::Start([&](const TestRequest&) {
    TestResponse r;
    r.stream = [released](testsupport::ResponseStream& out) {
      out.Write("first");
      released.wait_for(kGenerous);
    };
    return r;
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto resp = NewCurlTransport({})->RoundTrip(MakeRequest("GET", server->Url("/s"), {}, ctx));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  std::array<char, 64> buf;
  auto n = resp->body->Read(Context::Background(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.data(), *n), "first");
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto next = resp->body->Read(Context::Background(), buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(base::Is(next.error(), ErrorKind::kCanceled)) << next.error().what();

  // A read's own context only ends that wait.
  release.set_value();
}

TEST(CurlTransportTest, ReadContextEndsOnlyTheWait) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server = TestHttpServer::Start([&](const TestRequest&) {
    TestResponse r;
    r.stream = [released](testsupport::ResponseStream& out) {
      released.wait_for(kGenerous);
      out.Write("late");
    };
    return r;
  });
  auto resp = NewCurlTransport({})->RoundTrip(MakeRequest("GET", server->Url("/s")));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  auto [read_ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  std::array<char, 64> buf;
  auto timed_out = resp->body->Read(read_ctx, buf);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), ErrorKind::kDeadlineExceeded));
  release.set_value();
  auto rest = resp->body->ReadAll();
  ASSERT_TRUE(rest.has_value()) << rest.error().what();
  EXPECT_EQ(*rest, "late");
}

TEST(CurlTransportTest, ResponseHeaderTimeout) {
  auto server = TestHttpServer::Start([](const TestRequest&) {
    TestResponse r;
    r.hang = true;
    return r;
  });
  TransportConfig cfg;
  cfg.response_header_timeout = std::chrono::milliseconds(50);
  auto resp = NewCurlTransport(cfg)->RoundTrip(MakeRequest("GET", server->Url("/")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrorKind::kTimeout)) << resp.error().what();
}

TEST(ClientTest, OverallTimeoutEndsTheRequest) {
  auto server = TestHttpServer::Start([](const TestRequest&) {
    TestResponse r;
    r.hang = true;
    return r;
  });
  Client client(NewCurlTransport({}), RedirectPolicy::Follow(), std::chrono::milliseconds(50));
  auto resp = client.Do(MakeRequest("GET", server->Url("/slow")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrorKind::kDeadlineExceeded)) << resp.error().what();
  EXPECT_THAT(resp.error().what(), HasSubstr("Client.Timeout exceeded"));
}

// "/r/N" redirects N more times with the status given in ?code=, then answers with the
// request it saw.
TestResponse Redirector(const TestRequest& r) {
  TestResponse resp;
  std::string target = r.target;
  std::string code = "302";
  if (auto q = target.find("?code="); q != std::string::npos) {
    code = target.substr(q + 6);
    target = target.substr(0, q);
  }
  if (target.starts_with("/r/")) {
    int n = std::stoi(target.substr(3));
    if (n > 0) {
      resp.status = std::stoi(code);
      resp.headers = {{"Location", "/r/" + std::to_string(n - 1) + "?code=" + code}};
      return resp;
    }
  }
  if (target == "/cross") {
    resp.status = 302;
    resp.headers = {{"Location", r.headers.Get("X-Next")}};
    return resp;
  }
  if (target == "/noloc") {
    resp.status = 302;
    return resp;
  }
  resp.body = r.method + " " + r.body + " auth=" + r.headers.Get("Authorization") +
              " type=" + r.headers.Get("Content-Type");
  return resp;
}

// The check sees the address each hop actually connected to, and a refusal ends the request
// before the server gets anything on that connection.
TEST(ClientTest, PeerCheckSeesEveryConnectedAddressAndCanRefuse) {
  auto target = TestHttpServer::Start(Echo);
  auto hop = TestHttpServer::Start([&](const TestRequest&) {
    TestResponse resp;
    resp.status = 302;
    resp.headers = {{"Location", target->Url("/landed")}};
    return resp;
  });
  std::mutex mu;
  std::vector<std::string> seen;
  const int refused_port = target->Port();
  auto ctx = ContextWithPeerCheck(Context::Background(), [&](const PeerAddr& peer) -> Status {
    std::lock_guard lock(mu);
    seen.push_back(peer.ip + ":" + std::to_string(peer.port));
    if (peer.port == refused_port) return base::Fail("refused: own listener");
    return base::Ok();
  });
  Client client(NewCurlTransport({}), RedirectPolicy::Follow());
  auto resp = client.Do(MakeRequest("GET", hop->Url("/go"), {}, ctx));
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().what(), HasSubstr("refused: own listener"));
  EXPECT_THAT(seen, ElementsAre("127.0.0.1:" + std::to_string(hop->Port()),
                                "127.0.0.1:" + std::to_string(target->Port())));
  EXPECT_EQ(hop->Requests().size(), 1u);
  EXPECT_TRUE(target->Requests().empty());
  // A reused connection is checked again; without a check nothing is asked.
  seen.clear();
  auto again = client.Do(MakeRequest("GET", hop->Url("/go"), {}, ctx));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(seen.size(), 2u);
  auto plain = client.Do(MakeRequest("GET", hop->Url("/go")));
  ASSERT_TRUE(plain.has_value()) << plain.error().what();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ClientTest, RedirectsGoThroughTheWholeChainForTenRequests) {
  auto server = TestHttpServer::Start(Redirector);
  auto curl = NewCurlTransport({});
  std::atomic<int> hops{0};
  auto counting = std::make_shared<RoundTripperFunc>([&](Request req) {
    ++hops;
    req.headers.Set("X-Decorated", "1");
    return curl->RoundTrip(std::move(req));
  });
  Client client(counting, RedirectPolicy::Follow());

  // Ten requests: nine redirects are followed, the tenth is refused.
  auto nine = client.Do(MakeRequest("GET", server->Url("/r/9")));
  ASSERT_TRUE(nine.has_value()) << nine.error().what();
  EXPECT_EQ(nine->status, 200);
  EXPECT_EQ(hops.load(), 10);
  EXPECT_EQ(std::string(nine->url.path()), "/r/0");
  EXPECT_EQ(server->Requests().back().headers.Get("X-Decorated"), "1");

  hops = 0;
  auto ten = client.Do(MakeRequest("GET", server->Url("/r/10")));
  ASSERT_FALSE(ten.has_value());
  EXPECT_THAT(ten.error().what(), HasSubstr("stopped after 10 redirects"));
  EXPECT_THAT(ten.error().what(), HasSubstr("Get \"http://127.0.0.1:"));
  EXPECT_EQ(hops.load(), 10);

  auto no_location = client.Do(MakeRequest("GET", server->Url("/noloc")));
  ASSERT_TRUE(no_location.has_value());
  EXPECT_EQ(no_location->status, 302);
}

TEST(ClientTest, RedirectMethodAndBodyRules) {
  auto server = TestHttpServer::Start(Redirector);
  Client client(NewCurlTransport({}), RedirectPolicy::Follow());
  struct Case {
    std::string method;
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POST", "301", "GET  auth= type=text/plain"},
      {"POST", "302", "GET  auth= type=text/plain"},
      {"POST", "303", "GET  auth= type=text/plain"},
      {"PUT", "303", "GET  auth= type=text/plain"},
      {"POST", "307", "POST payload auth= type=text/plain"},
      {"PUT", "308", "PUT payload auth= type=text/plain"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.method, server->Url("/r/2?code=" + c.code), "payload");
    req.headers.Set("Content-Type", "text/plain");
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().what();
    EXPECT_EQ(*resp->body->ReadAll(), c.want) << c.method << " " << c.code;
  }
  // A streamed body cannot be sent again: the 307 itself comes back.
  Request streamed = MakeRequest("POST", server->Url("/r/1?code=307"),
                                 Body(std::shared_ptr<BodyReader>(NewStringBodyReader("s"))));
  auto resp = client.Do(std::move(streamed));
  ASSERT_TRUE(resp.has_value()) << resp.error().what();
  EXPECT_EQ(resp->status, 307);
}

TEST(ClientTest, CredentialsStayWithTheFirstHost) {
  auto server = TestHttpServer::Start(Redirector);
  Client client(NewCurlTransport({}), RedirectPolicy::Follow());
  const std::string port = std::to_string(server->Port());
  struct Case {
    std::string next;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/final", "Bearer t"},
      {"http://localhost:" + port + "/final", ""},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", server->Url("/cross"));
    req.headers.Set("Authorization", "Bearer t");
    req.headers.Set("X-Next", c.next);
    auto resp = client.Do(std::move(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().what();
    EXPECT_EQ(*resp->body->ReadAll(), "GET  auth=" + c.want_auth + " type=") << c.next;
  }
}

TEST(ClientTest, CheckRedirectDecides) {
  auto server = TestHttpServer::Start(Redirector);
  std::vector<size_t> seen_via;
  auto transport = NewCurlTransport({});
  Client decides(transport, RedirectPolicy::Check([&](const Request& next,
                                                      const std::vector<Request>& via) -> Status {
                   seen_via.push_back(via.size());
                   if (next.url.path() == "/r/1") return base::Fail(UseLastResponse());
                   return base::Ok();
                 }));
  auto last = decides.Do(MakeRequest("GET", server->Url("/r/3")));
  ASSERT_TRUE(last.has_value()) << last.error().what();
  EXPECT_EQ(last->status, 302);
  EXPECT_EQ(std::string(last->url.path()), "/r/2");
  EXPECT_THAT(seen_via, ElementsAre(1u, 2u));

  Client blocks(transport,
                RedirectPolicy::Check([](const Request&, const std::vector<Request>&) -> Status {
                  return base::Fail("redirect blocked");
                }));
  auto blocked = blocks.Do(MakeRequest("GET", server->Url("/r/3")));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().what(), HasSubstr("redirect blocked"));
}

// Credentials stay with the first request's origin (issue 41): every redirect status x every
// destination x every credential spelling, the caller's own headers and a decorator's alike.
// The policy that follows none hands the 3xx back and names only where it pointed. Past the
// origin only the protocol's own headers cross, so a name no rule knows stays too (issue 45:
// X-Request-Id no longer crosses; issue 54: nor do Mcp-Session-Id and Last-Event-Id).
TEST(ClientTest, RedirectTableKeepsCredentialsWithTheOrigin) {
  const std::vector<std::pair<std::string, std::string>> credentials = {
      {"Authorization", "Bearer planted-auth"},
      {"Cookie", "sid=planted-cookie"},
      {"X-Api-Key", "planted-apikey"},
      {"X-Custom-Token", "planted-extra"},
      {"X-Tunnel-Shard-Token", "planted-shard"},
      {"Proxy-Authorization", "Basic planted-proxy"},
      {"Www-Authenticate", "planted-www"},
      {"Cookie2", "planted-cookie2"},
      {"X-CSRFToken", "planted-csrf"},
      {"X-Authtoken", "planted-authtoken"},
      {"Authentication", "planted-authn"},
      {"X-Jwt", "planted-jwt"},
      {"X-Request-Id", "r1"},
      // The first server's session stays with it too (issue 54 decided this).
      {"Mcp-Session-Id", "planted-session"},
      {"Last-Event-Id", "planted-event"},
  };
  TransportConfig cfg;
  cfg.extra_root_cas_pem = testsupport::RedirectStage::CaPem();
  std::shared_ptr<RoundTripper> transport = NewCurlTransport(cfg);
  // A credential-adding layer, as the tunnel-service and MCP clients have.
  auto decorated = std::make_shared<RoundTripperFunc>([transport](Request req) {
    if (!req.left_origin) req.headers.Set("X-Decorator-Key", "planted-decorator");
    return transport->RoundTrip(std::move(req));
  });
  const Client follow(decorated, RedirectPolicy::Follow());
  const Client none(decorated, RedirectPolicy::None());
  for (const auto& row : testsupport::RedirectRows()) {
    auto stage = testsupport::RedirectStage::Start(row);
    auto request = [&] {
      Request req = MakeRequest("POST", stage->OriginUrl("/start?token=q-secret"), "payload");
      for (const auto& [name, value] : credentials) req.headers.Set(name, value);
      req.headers.Set("Accept", "application/json");
      req.headers.Set("Mcp-Protocol-Version", "2025-06-18");
      return req;
    };
    const bool same = row.destination == testsupport::RedirectDestination::kSameOrigin;

    auto resp = follow.Do(request());
    ASSERT_TRUE(resp.has_value()) << row.name << ": " << resp.error().what();
    EXPECT_EQ(resp->status, 200) << row.name;
    auto landed = stage->Landed();
    ASSERT_EQ(landed.size(), 1u) << row.name;
    for (const auto& [name, value] : credentials) {
      EXPECT_EQ(landed[0].headers.Has(name), same) << row.name << " " << name;
    }
    EXPECT_EQ(landed[0].headers.Has("X-Decorator-Key"), same) << row.name;
    EXPECT_EQ(landed[0].headers.Get("Accept"), "application/json") << row.name;
    EXPECT_EQ(landed[0].headers.Get("Mcp-Protocol-Version"), "2025-06-18") << row.name;

    auto refused = none.Do(request());
    ASSERT_TRUE(refused.has_value()) << row.name << ": " << refused.error().what();
    EXPECT_EQ(refused->status, row.status) << row.name;
    EXPECT_EQ(stage->Landed().size(), 1u) << row.name;
    EXPECT_EQ(RedirectNotFollowed(*refused),
              "redirect to " + stage->TargetHostPort() + " not followed")
        << row.name;
  }
}

// A first origin on an IPv4 literal and its scheme's default port (http://10.0.0.5/mcp),
// redirected to every host spelling written after that literal: the hop goes where curl reads
// the Location, and carries the credentials only when that is the first origin (issue 45). No
// listener may hold port 80 here, so the table checks the hop the client hands its transport.
TEST(ClientTest, AnIPv4FirstOriginOnItsDefaultPortKeepsCredentialsFromEveryOtherName) {
  const std::vector<std::string> credentials = {"Authorization", "Cookie",      "X-Api-Key",
                                                "X-CSRFToken",   "X-Authtoken", "Authentication",
                                                "X-Jwt",         "X-Team-Hint"};
  for (const char* first : {"http://127.0.0.1/mcp", "https://127.0.0.1/mcp", "http://10.0.0.5/mcp",
                            "https://192.168.1.10/mcp"}) {
    const Url first_url = *ParseUrl(first);
    const std::string ip(first_url.encoded_host());
    const std::string scheme(first_url.scheme());
    std::vector<std::string> locations = {"/same", "same2", "?q"};
    for (const auto& host : testsupport::HostSpellings(ip)) {
      for (const char* port : {"", ":80", ":443", ":4444"}) {
        for (const std::string& prefix :
             {scheme + "://", std::string("//"), std::string("http://"), std::string("https://")}) {
          locations.push_back(prefix + host + port + "/steal");
        }
      }
    }
    for (const auto& location : locations) {
      struct Hop {
        std::string url;
        HeaderMap headers;
        bool left_origin = false;
      };
      std::vector<Hop> hops;
      auto transport = std::make_shared<RoundTripperFunc>([&](Request req) -> Result<Response> {
        hops.push_back({std::string(req.url.buffer()), req.headers, req.left_origin});
        Response resp;
        resp.status = hops.size() == 1 ? 302 : 200;
        if (hops.size() == 1) resp.headers.Set("Location", location);
        resp.url = req.url;
        resp.body = NewStringBodyReader("");
        return resp;
      });
      auto request = [&] {
        Request req = MakeRequest("POST", first, "{}");
        for (const auto& name : credentials) req.headers.Set(name, "planted");
        req.headers.Set("Accept", "application/json");
        return req;
      };
      const bool relative = !location.starts_with("//") && !location.starts_with("http");
      const std::string absolute = location.starts_with("//") ? scheme + ":" + location : location;
      const auto curl = testsupport::CurlReads(absolute);
      const std::string row = std::string(first) + " -> " + location;

      auto refused = Client(transport, RedirectPolicy::None()).Do(request());
      ASSERT_TRUE(refused.has_value()) << row << ": " << refused.error().what();
      const std::string words = RedirectNotFollowed(*refused);
      hops.clear();

      auto resp = Client(transport, RedirectPolicy::Follow()).Do(request());
      if (hops.size() < 2) {
        // Refused by the reader: nothing went anywhere, and the words say so.
        EXPECT_FALSE(resp.has_value()) << row;
        EXPECT_EQ(words, "redirect to an unreadable Location not followed") << row;
        continue;
      }
      ASSERT_TRUE(resp.has_value()) << row << ": " << resp.error().what();
      ASSERT_EQ(hops.size(), 2u) << row;
      const auto went = testsupport::CurlReads(hops[1].url);
      bool same = relative;
      if (!relative) {
        ASSERT_TRUE(curl.ok) << row << " was followed to " << hops[1].url;
        EXPECT_EQ(testsupport::CurlHostPort(went), testsupport::CurlHostPort(curl)) << row;
        EXPECT_EQ(base::ToLower(words),
                  "redirect to " + testsupport::CurlHostPort(curl) + " not followed")
            << row;
        const std::string default_port = curl.scheme == "https" ? "443" : "80";
        same = curl.scheme == scheme && base::ToLower(curl.host) == ip &&
               (curl.port.empty() ? default_port : curl.port) == default_port;
      }
      EXPECT_EQ(hops[1].left_origin, !same) << row;
      for (const auto& name : credentials) {
        EXPECT_EQ(hops[1].headers.Has(name), same) << row << " " << name;
      }
      EXPECT_EQ(hops[1].headers.Get("Accept"), "application/json") << row;
    }
  }
}

// A redirect that is not followed says its status and where it pointed, even when its
// Location cannot be read (issue 45).
TEST(ClientTest, ARefusedRedirectSaysItsStatusWhateverTheLocationHolds) {
  const std::vector<std::string> unreadable = {
      "http://h x/",     "http:\\\\h/x", "/a\tb", "http://[::1",      "http://[fe80::1%25eth0]/",
      "http://h:99999/", "\xff/x",       " /x",   "http://h\\@evil/", "http://%zz/"};
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& location : unreadable) {
      auto transport = std::make_shared<RoundTripperFunc>([&](Request req) -> Result<Response> {
        Response resp;
        resp.status = status;
        resp.headers.Set("Location", location);
        resp.url = req.url;
        resp.body = NewStringBodyReader("");
        return resp;
      });
      const std::string row = std::to_string(status) + " " + location;
      auto refused =
          Client(transport, RedirectPolicy::None()).Do(MakeRequest("GET", "http://127.0.0.1:9/p"));
      ASSERT_TRUE(refused.has_value()) << row << ": " << refused.error().what();
      EXPECT_EQ(refused->status, status) << row;
      EXPECT_EQ(RedirectNotFollowed(*refused), "redirect to an unreadable Location not followed")
          << row;
      auto failed = Client(transport, RedirectPolicy::Follow())
                        .Do(MakeRequest("GET", "http://127.0.0.1:9/p"));
      ASSERT_FALSE(failed.has_value()) << row;
      EXPECT_EQ(failed.error().what(),
                "Get \"http://127.0.0.1:9/p\": failed to parse Location header of a " +
                    std::to_string(status) +
                    " response (redirect to an unreadable Location not followed)")
          << row;
    }
  }
}

TEST(ClientTest, OriginAndCredentialHeaderRules) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"http://h.test/x", "http://h.test/y?q", true},
      {"http://h.test/x", "HTTP://H.TEST:80/", true},
      {"https://h.test/", "https://h.test:443/", true},
      {"https://h.test/", "http://h.test/", false},
      {"http://h.test/", "http://h.test:8080/", false},
      {"http://h.test/", "http://api.h.test/", false},
      {"http://127.0.0.1:5/", "http://localhost:5/", false},
      {"http://[::1]:5/", "http://[::1]:5/z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(*ParseUrl(c.a), *ParseUrl(c.b)), c.same) << c.a << " " << c.b;
  }
  for (std::string_view name : {"Authorization", "authorization", "Proxy-Authorization", "Cookie",
                                "Cookie2", "Www-Authenticate", "X-Api-Key", "X-Custom-Token",
                                "X-Tunnel-Shard-Token", "X-Client-Secret", "Api-Key"}) {
    EXPECT_TRUE(IsCredentialHeader(name)) << name;
  }
  for (std::string_view name : {"Accept", "Content-Type", "X-Request-Id", "Mcp-Session-Id",
                                "User-Agent", "X-Client-Request-Id"}) {
    EXPECT_FALSE(IsCredentialHeader(name)) << name;
  }
  // Past the first origin only the protocol's own headers go on (issue 45), and not the
  // session's: its ID is the first server's (issue 54 decided this).
  for (std::string_view name : {"Accept", "accept", "Content-Type", "User-Agent",
                                "Mcp-Protocol-Version", "MCP-Protocol-Version"}) {
    EXPECT_TRUE(CrossesOrigin(name)) << name;
  }
  for (std::string_view name :
       {"Authorization", "Cookie", "X-Api-Key", "X-CSRFToken", "X-Authtoken", "Authentication",
        "X-Jwt", "X-Session", "X-Request-Id", "Proxy-Authorization", "Origin", "Referer",
        "Mcp-Session-Id", "mcp-session-id", "Last-Event-ID", "Last-Event-Id"}) {
    EXPECT_FALSE(CrossesOrigin(name)) << name;
  }
  Response no_redirect;
  no_redirect.status = 200;
  EXPECT_EQ(RedirectNotFollowed(no_redirect), "");
  Response bare;
  bare.status = 302;
  EXPECT_EQ(RedirectNotFollowed(bare), "redirect without Location");
  Response with_secrets;
  with_secrets.status = 307;
  with_secrets.url = *ParseUrl("https://svc.test/v1/poll");
  with_secrets.headers.Set("Location", "http://u:pw@evil.test:81/p?token=t#f");
  EXPECT_EQ(RedirectNotFollowed(with_secrets), "redirect to evil.test:81 not followed");
}

}  // namespace
}  // namespace grellix::net
