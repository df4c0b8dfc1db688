// The dumping round tripper over the real transport and a real peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "log/round_tripper.h"
#include "net/curl_transport.h"
#include "support/test_http_server.h"

namespace grellix::log {
namespace {

using namespace std::chrono_literals;

// Checks a logging HTTP round tripper against a local server, so that what travels on the wire can
// be compared with what reaches the log. Dumping builds the client over the curl transport and
// sends its records to a sink that keeps messages and "dump" attributes in memory. One test echoes
// a credential and expects it intact on the wire but masked in both dumps. The other holds a
// streamed response open halfway to exercise reading it piece by piece while dumping is on.
class CaptureSink : public structlog::Sink {
 public:
  void Handle(const base::Context&, const structlog::Record& r) override {
    std::lock_guard lock(mu);
    messages.push_back(r.message);
    for (const auto& a : r.attrs) {
      if (a.key == "dump") dumps.push_back(a.value.AsString());
    }
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> dumps;
};

// Reports the full length as written and drops the bytes, so the text handler sees success without
// producing output.
class NullWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

// Returns null when the round tripper cannot be built. The caller keeps its own reference to the
// sink to inspect the records afterwards.
std::shared_ptr<net::RoundTripper> Dumping(std::shared_ptr<CaptureSink> sink) {
  auto var = std::make_shared<structlog::LevelVar>(structlog::Level::kDebug);
  structlog::Logger logger(structlog::NewTeeHandler(
      structlog::NewTextHandler(std::make_shared<NullWriter>(), {.level_var = var}), sink));
  LoggingOptions opts{.http_raw_unsafe = true};
  auto rt = NewRoundTripper(net::NewCurlTransport({}), logger, &opts, "mcpclient");
  return rt ? *rt : nullptr;
}

TEST(RoundTripperWireTest, SendsRealCredentialsAndDumpsRedacted) {
  auto server = testsupport::TestHttpServer::Start([](const testsupport::TestRequest& r) {
    testsupport::TestResponse resp;
    resp.headers.push_back({"Content-Type", "application/json"});
    // Echoing the header puts the credential into the response body too, so the response dump has
    // something to mask.
    resp.body = R"({"echo":")" + r.headers.Get("Authorization") + R"("})";
    return resp;
  });
  auto sink = std::make_shared<CaptureSink>();
  auto rt = Dumping(sink);
  ASSERT_TRUE(rt);
  auto req = net::NewRequest({}, "POST", server->Url("/mcp"), R"({"jsonrpc":"2.0"})");
  ASSERT_TRUE(req);
  req->headers.Set("Authorization", "Bearer real-secret");
  req->headers.Set("Content-Type", "application/json");
  auto resp = rt->RoundTrip(std::move(*req));
  ASSERT_TRUE(resp) << resp.error().what();
  auto body = resp->body->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"echo":"Bearer real-secret"})");
  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].headers.Get("Authorization"), "Bearer real-secret");
  EXPECT_EQ(server->Requests()[0].body, R"({"jsonrpc":"2.0"})");

  std::lock_guard lock(sink->mu);
  // Stops here on any other count, since the checks below index the request dump at 0 and the
  // response dump at 1.
  ASSERT_EQ(sink->dumps.size(), 2u);
  for (const auto& d : sink->dumps) EXPECT_EQ(d.find("real-secret"), std::string::npos) << d;
  EXPECT_NE(sink->dumps[0].find("Authorization: [REDACTED]\r\n"), std::string::npos);
  EXPECT_NE(sink->dumps[1].find(R"({"echo":"[REDACTED]"})"), std::string::npos) << sink->dumps[1];
}

TEST(RoundTripperWireTest, EventStreamArrivesAsItComes) {
  // Declared before the server, so these outlive it: the stream callback uses all three by
  // reference.
  std::mutex mu;
  std::condition_variable cv;
  bool first_read = false;
  auto server = testsupport::TestHttpServer::Start([&](const testsupport::TestRequest&) {
    testsupport::TestResponse resp;
    resp.headers.push_back({"Content-Type", "text/event-stream"});
    resp.stream = [&](testsupport::ResponseStream& s) {
      s.Write("data: one\n\n");
      // The second event waits until the client has seen the first one.
      std::unique_lock lock(mu);
      // The predicate also covers a notification sent before this wait begins.
      cv.wait_for(lock, 30s, [&] { return first_read; });
      s.Write("data: two\n\n");
    };
    return resp;
  });
  auto rt = Dumping(std::make_shared<CaptureSink>());
  auto req = net::NewRequest({}, "GET", server->Url("/mcp"));
  ASSERT_TRUE(req);
  auto resp = rt->RoundTrip(std::move(*req));
  ASSERT_TRUE(resp) << resp.error().what();
  std::string got;
  char buf[256];
  // A read may return part of an event, so pieces accumulate until the first is whole.
  while (got.find("one\n\n") == std::string::npos) {
    auto n = resp->body->Read({}, std::span<char>(buf, sizeof(buf)));
    ASSERT_TRUE(n) << n.error().what();
    got.append(buf, *n);
  }
  {
    std::lock_guard lock(mu);
    first_read = true;
  }
  cv.notify_all();
  auto rest = resp->body->ReadAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(got + *rest, "data: one\n\ndata: two\n\n");
}

}  // namespace
}  // namespace grellix::log
