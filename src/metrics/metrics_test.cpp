/*
 * Checks the metrics module from registration to the bytes on the wire, and the measuring
 * transport with a fake one behind it. The HTTP part uses a plain socket and small decoders, so
 * that chunking and compression stay visible. The module test works on the process-wide registry
 * and provider and takes its collector out at the end; the transport test uses a provider of its
 * own and reads it directly.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/metric_family.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "di/app.h"
#include "di/container.h"
#include "metrics/instrument.h"
#include "net/client.h"

namespace grellix::metrics {
namespace {

// One raw HTTP/1.1 exchange, so the test sees exactly what goes over the wire.
std::string RawGet(uint16_t port, const std::string& extra_headers) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Gives an empty string on a failed connect, which then fails the caller's status line check
  // with no separate error path.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return "";
  }
  // "Connection: close" makes the server end the stream, which is what ends the read loop below.
  // Each line in extra_headers must bring its own CRLF, as the last CRLF here closes the header
  // block.
  std::string req =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers + "\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 selects the largest window and the added 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    // The output buffer is reused in each round, and sizeof(buf) - avail_out is the part inflate
    // filled. Z_STREAM_END ends the loop, and so does an error; then the text decoded so far is
    // returned and the comparison in the test fails.
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

// The body of a response that is either chunked or sized; enough for our handler's answers.
std::string Body(const std::string& resp) {
  size_t head_end = resp.find("\r\n\r\n");
  if (head_end == std::string::npos) return "";
  std::string head = resp.substr(0, head_end);
  std::string body = resp.substr(head_end + 4);
  if (head.find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    // For "5\r\nhello\r\n0\r\n\r\n" the first eol is 1 and len is 5, so the data starts at 3 and
    // pos becomes 1 + 2 + 5 + 2 = 10. There the size 0 ends the loop. Sizes are hexadecimal.
    size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += body.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

TEST(MetricsTest, AttributesForRequest) {
  struct Case {
    std::string url;
    std::string want;
  };
  // Covers a query that is dropped, a missing path that becomes "/", and an escape that stays
  // escaped.
  const Case cases[] = {
      {"https://tunnel.example/v1/tunnel/abc/poll?wait=30", "/v1/tunnel/abc/poll"},
      {"https://tunnel.example", "/"},
      {"https://tunnel.example/", "/"},
      {"http://mcp.internal:8080/a%20b/mcp", "/a%20b/mcp"},
  };
  for (const auto& c : cases) {
    auto req = net::NewRequest(base::Context::Background(), "GET", c.url);
    ASSERT_TRUE(req) << c.url;
    auto attrs = MetricAttributesForRequest(&*req);
    ASSERT_EQ(attrs.size(), 1u) << c.url;
    EXPECT_EQ(attrs[0].key, "http.route");
    EXPECT_EQ(attrs[0].value, c.want) << c.url;
  }
  EXPECT_TRUE(MetricAttributesForRequest(nullptr).empty());
  // A default-built request has an empty URL, which must give no attribute at all rather than "/".
  net::Request no_url;
  EXPECT_TRUE(MetricAttributesForRequest(&no_url).empty());
}

TEST(MetricsTest, ModuleProvidesProviderAndExporterAndShutsDownAtStop) {
  std::shared_ptr<telemetry::MeterProvider> provider;
  std::shared_ptr<MetricsExporter> exporter;
  // The invoked function copies both objects out, and the checks below find them set before Start
  // is called.
  auto app = di::App::New({
      Module(),
      di::Invoke([&](di::Resolver& r) -> base::Status {
        auto p = r.Get<telemetry::MeterProvider>();
        if (!p) return base::Fail(p.error());
        auto e = r.Get<MetricsExporter>();
        if (!e) return base::Fail(e.error());
        provider = *p;
        exporter = *e;
        return base::Ok();
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  ASSERT_TRUE(provider);
  ASSERT_TRUE(exporter);
  EXPECT_EQ(telemetry::GlobalMeterProvider(), provider);
  ASSERT_TRUE(app->Start(base::Context::Background()));

  auto counter = provider->GetMeter("controlplane")
                     .Int64Counter("commands_poll_cycles", "{count}", "Poll cycles.")
                     .value();
  // A counter with the value 3 gives the rendering a known line to search for; the exposition adds
  // "_total" to its name.
  counter->Add(3);
  telemetry::Exposition e = RenderMetrics();
  EXPECT_EQ(e.content_encoding, "");
  EXPECT_NE(e.body.find("commands_poll_cycles_total{otel_scope_name=\"controlplane\"} 3\n"),
            std::string::npos)
      << e.body;
  EXPECT_NE(e.body.find("# TYPE target_info gauge\n"), std::string::npos);

  // Served over HTTP: plain without Accept-Encoding, gzip when asked for.
  auto server = std::make_shared<net::HttpServer>(exporter);
  auto bound = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().what();
  std::jthread serving([&] { (void)server->Serve(); });
  // Port 0 was requested, so the real port comes from what Listen returned.
  std::string plain = RawGet(bound->port, "");
  EXPECT_EQ(plain.rfind("HTTP/1.1 200", 0), 0u) << plain;
  EXPECT_NE(plain.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);
  // Compares with a fresh rendering, so no metric may change between the request and this line.
  EXPECT_EQ(Body(plain), RenderMetrics().body);
  std::string zipped = RawGet(bound->port, "Accept-Encoding: gzip\r\n");
  EXPECT_NE(zipped.find("Content-Encoding: gzip\r\n"), std::string::npos) << zipped;
  EXPECT_EQ(Gunzip(Body(zipped)), RenderMetrics().body);
  // Shutdown has to come before the join, which waits for Serve to return.
  ASSERT_TRUE(server->Shutdown(base::Context::Background()));
  serving.join();

  ASSERT_TRUE(app->Stop(base::Context::Background()));
  EXPECT_TRUE(provider->Collect().empty());  // the stop hook shut the provider down
  // The registry outlives this test, so the collector is removed to keep it out of later
  // renderings in the same process.
  telemetry::DefaultRegistry().Unregister(provider->Collector());
}

TEST(MetricsTest, InstrumentedRoundTripperRecordsSizesAndDuration) {
  auto provider = telemetry::MeterProvider::New();
  // Answers without any network. The body has exactly 12 bytes, the number expected for the
  // response size.
  auto fake =
      std::make_shared<net::RoundTripperFunc>([](net::Request) -> base::Result<net::Response> {
        net::Response resp;
        resp.status = 204;
        resp.body = net::NewStringBodyReader("twelve bytes");
        return resp;
      });
  auto rt = NewInstrumentedRoundTripper(fake, provider, MetricAttributesForRequest);
  auto req = net::NewRequest(base::Context::Background(), "POST",
                             "https://tunnel.example:8443/v1/tunnel/abc/response", "{\"a\":1}");
  ASSERT_TRUE(req);
  {
    // The enclosing block matters: the response size is added when the body is destroyed, so resp
    // must be gone before Collect runs.
    auto resp = rt->RoundTrip(std::move(*req));
    ASSERT_TRUE(resp);
    // The body has to be read as well, since only bytes that were read are counted.
    EXPECT_EQ(resp->body->ReadAll().value(), "twelve bytes");
  }
  std::string text = telemetry::SerializeText(provider->Collect());
  // The expected labels are in alphabetical order with dots turned into underscores, not in the
  // order in which RoundTrip adds them.
  const std::string labels =
      "{http_method=\"POST\",http_route=\"/v1/tunnel/abc/response\",http_status_code=\"204\","
      "net_peer_name=\"tunnel.example\",net_peer_port=\"8443\","
      "otel_scope_name=\"grellix/net/http\"}";
  // The request body {"a":1} is 7 bytes long.
  EXPECT_NE(text.find("http_client_request_size_bytes_total" + labels + " 7\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("http_client_response_size_bytes_total" + labels + " 12\n"),
            std::string::npos);
  EXPECT_NE(text.find("http_client_duration_milliseconds_count" + labels + " 1\n"),
            std::string::npos);
  EXPECT_EQ(NewInstrumentedRoundTripper(nullptr, provider), nullptr);
}

}  // namespace
}  // namespace grellix::metrics
