#include "log/round_tripper.h"

#include <gtest/gtest.h>

#include <mutex>

#include "log/internal/redact.h"

namespace grellix::log {
namespace {

class CaptureSink : public structlog::Sink {
 public:
  void Handle(const base::Context&, const structlog::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::string Dump(size_t i) const {
    for (const auto& a : records.at(i).attrs) {
      if (a.key == "dump" || a.key == "error") return a.value.AsString();
    }
    return "";
  }
  std::mutex mu;
  std::vector<structlog::Record> records;
};

class NullWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

// Counts reads, to prove an event stream is not drained by the dump.
class CountingReader : public net::BodyReader {
 public:
  explicit CountingReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
    ++reads;
    if (data_.empty()) return base::Fail(net::EndOfStream());
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.erase(0, n);
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
};

class RoundTripperTest : public ::testing::Test {
 protected:
  structlog::Logger Logger() {
    auto var = std::make_shared<structlog::LevelVar>(structlog::Level::kDebug);
    return structlog::Logger(structlog::NewTeeHandler(
        structlog::NewJSONHandler(std::make_shared<NullWriter>(), {.level_var = var}), sink_));
  }

  std::shared_ptr<net::RoundTripper> Wrap(std::shared_ptr<net::RoundTripper> base) {
    LoggingOptions opts{.http_raw_unsafe = true};
    auto rt = NewRoundTripper(std::move(base), Logger(), &opts, "controlplane");
    EXPECT_TRUE(rt);
    return *rt;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(RoundTripperTest, WiringFaultsAndOff) {
  auto base = std::make_shared<net::RoundTripperFunc>(
      [](net::Request) -> base::Result<net::Response> { return base::Fail("unused"); });
  LoggingOptions off;
  EXPECT_EQ(NewRoundTripper(nullptr, Logger(), &off, "").error().what(),
            "log.NewRoundTripper: base transport is required");
  EXPECT_EQ(NewRoundTripper(base, structlog::Logger(), &off, "").error().what(),
            "log.NewRoundTripper: logger is required");
  EXPECT_EQ(NewRoundTripper(base, Logger(), nullptr, "").error().what(),
            "log.NewRoundTripper: logging config is required");
  auto same = NewRoundTripper(base, Logger(), &off, "x");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), base.get());
}

TEST_F(RoundTripperTest, DumpsRedactWhileTrafficKeepsCredentials) {
  const std::string poll_answer =
      R"({"commands":[{"request_id":"r1","shard_token":"st-secret","headers":)"
      R"({"Authorization":["Bearer user-secret"],"Accept":["*/*"]}}]})";
  net::Request seen;
  auto base = std::make_shared<net::RoundTripperFunc>([&](net::Request req) {
    seen = req;
    net::Response resp;
    resp.status = 200;
    resp.reason = "OK";
    resp.proto = "HTTP/1.1";
    resp.headers.Set("Content-Type", "application/json");
    resp.headers.Set("Set-Cookie", "session=cookie-secret");
    resp.body = net::NewStringBodyReader(poll_answer);
    return base::Result<net::Response>(std::move(resp));
  });
  auto rt = Wrap(base);
  auto req =
      net::NewRequest({}, "POST", "https://user:pw@tunnel.example:8443/v1/poll?limit=3&api_key=k1",
                      R"({"proxy":"http://bob:hunter2@proxy.corp:3128","n":1})");
  ASSERT_TRUE(req);
  req->headers.Set("Authorization", "Bearer api-secret");
  req->headers.Set("X-Grellix-API-Key", "key-secret");
  req->headers.Set("X-Tunnel-Shard-Token", "st-secret");
  // issue 30 decided: one header-name rule, the snapshot's, for the raw dump too.
  req->headers.Set("X-Custom-Token", "xa-PLANTED-XAUTH-N14");
  req->headers.Set("X-Session-Secret", "ss-secret");
  req->headers.Set("Content-Type", "application/json");
  auto resp = rt->RoundTrip(std::move(*req));
  ASSERT_TRUE(resp) << resp.error().what();

  // What travels on is unchanged.
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer api-secret");
  EXPECT_EQ(seen.headers.Get("X-Grellix-Api-Key"), "key-secret");
  EXPECT_EQ(seen.body.Bytes(), R"({"proxy":"http://bob:hunter2@proxy.corp:3128","n":1})");
  auto body = resp->body->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, poll_answer);

  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_EQ(sink_->records[0].message, "raw http request");
  EXPECT_EQ(sink_->records[1].message, "raw http response");
  EXPECT_EQ(sink_->Dump(0),
            "POST /v1/poll?limit=3&api_key=[REDACTED] HTTP/1.1\r\n"
            "Host: tunnel.example:8443\r\n"
            "Content-Length: 52\r\n"
            "Authorization: [REDACTED]\r\n"
            "Content-Type: application/json\r\n"
            "X-Custom-Token: [REDACTED]\r\n"
            "X-Grellix-Api-Key: [REDACTED]\r\n"
            "X-Session-Secret: [REDACTED]\r\n"
            "X-Tunnel-Shard-Token: [REDACTED]\r\n"
            "\r\n"
            R"({"proxy":"http://[REDACTED]@proxy.corp:3128","n":1})");
  EXPECT_EQ(sink_->Dump(1),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Set-Cookie: [REDACTED]\r\n"
            "\r\n"
            R"({"commands":[{"request_id":"r1","shard_token":"[REDACTED]","headers":)"
            R"({"Authorization":["[REDACTED]"],"Accept":["*/*"]}}]})");
  for (const auto& r : sink_->records) {
    ASSERT_FALSE(r.attrs.empty());
    EXPECT_EQ(r.attrs.back().key, "component");
    EXPECT_EQ(r.attrs.back().value.AsString(), "controlplane");
  }
}

TEST_F(RoundTripperTest, TransportErrorHasNoResponseDump) {
  auto base =
      std::make_shared<net::RoundTripperFunc>([](net::Request) -> base::Result<net::Response> {
        return base::Fail("dial tcp 127.0.0.1:1: connection refused");
      });
  auto req = net::NewRequest({}, "GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(req);
  auto resp = Wrap(base)->RoundTrip(std::move(*req));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().what(), "dial tcp 127.0.0.1:1: connection refused");
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(sink_->Dump(0), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
}

TEST_F(RoundTripperTest, EventStreamIsNotBuffered) {
  CountingReader* reader = nullptr;
  auto base = std::make_shared<net::RoundTripperFunc>([&](net::Request) {
    net::Response resp;
    resp.status = 200;
    resp.reason = "OK";
    resp.proto = "HTTP/1.1";
    resp.headers.Set("Content-Type", "text/event-stream; charset=utf-8");
    auto r = std::make_unique<CountingReader>("event: message\ndata: {}\n\n");
    reader = r.get();
    resp.body = std::move(r);
    return base::Result<net::Response>(std::move(resp));
  });
  auto req = net::NewRequest({}, "GET", "http://127.0.0.1:9/mcp");
  ASSERT_TRUE(req);
  auto resp = Wrap(base)->RoundTrip(std::move(*req));
  ASSERT_TRUE(resp);
  EXPECT_EQ(reader->reads, 0);
  EXPECT_EQ(*resp->body->ReadAll(), "event: message\ndata: {}\n\n");
  EXPECT_EQ(sink_->Dump(1),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n\r\n"
            "[event stream: body not dumped]");
}

TEST_F(RoundTripperTest, ReaderBodiesAndFailedReadsAreHandedOnWhole) {
  // A failing response body: the dump fails, the reader still gets every byte and the error.
  class FailingReader : public net::BodyReader {
   public:
    base::Result<size_t> Read(const base::Context&, std::span<char> buf) override {
      if (!sent_) {
        sent_ = true;
        std::copy_n("part", 4, buf.data());
        return 4;
      }
      return base::Fail("connection reset by peer");
    }

   private:
    bool sent_ = false;
  };
  std::string sent_body;
  auto base = std::make_shared<net::RoundTripperFunc>([&](net::Request req) {
    sent_body = req.body.Bytes();
    net::Response resp;
    resp.status = 502;
    resp.reason = "Bad Gateway";
    resp.body = std::make_unique<FailingReader>();
    return base::Result<net::Response>(std::move(resp));
  });
  auto req = net::NewRequest(
      {}, "PUT", "http://127.0.0.1:9/x",
      net::Body(std::shared_ptr<net::BodyReader>(net::NewStringBodyReader("a=1&x=2"))));
  ASSERT_TRUE(req);
  auto resp = Wrap(base)->RoundTrip(std::move(*req));
  ASSERT_TRUE(resp);
  EXPECT_EQ(sent_body, "a=1&x=2");
  EXPECT_NE(sink_->Dump(0).find("Content-Length: 7\r\n\r\na=1&x=2"), std::string::npos)
      << sink_->Dump(0);
  char buf[16];
  auto n = resp->body->Read({}, std::span<char>(buf, sizeof(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "part");
  auto err = resp->body->Read({}, std::span<char>(buf, sizeof(buf)));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().what(), "connection reset by peer");
  ASSERT_EQ(sink_->records.size(), 2u);
  EXPECT_EQ(sink_->records[1].message, "failed to dump raw http response");
  EXPECT_EQ(sink_->records[1].level, structlog::Level::kWarn);
  EXPECT_EQ(sink_->Dump(1), "connection reset by peer");
}

TEST(RedactTest, Bodies) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      // Unchanged JSON keeps its exact bytes.
      {"{ \"a\" : 1.50 }", "{ \"a\" : 1.50 }"},
      {R"({"api_key":"k","nested":{"X-Api-Key":["v"],"cookie":"c","password":"p"}})",
       R"({"api_key":"[REDACTED]","nested":{"X-Api-Key":["[REDACTED]"],"cookie":"[REDACTED]",)"
       R"("password":"[REDACTED]"}})"},
      {R"({"params":{"note":"Bearer abc.def"}})", R"({"params":{"note":"[REDACTED]"}})"},
      {R"({"text":"basic usage of tokens"})", R"({"text":"basic usage of tokens"})"},
      {"Authorization: Bearer abc\napikey=xyz&shard_token=s1",
       "Authorization: [REDACTED]\napikey=[REDACTED]&shard_token=[REDACTED]"},
      {"see http://u:p@h/ and {\"password\": \"x",
       "see http://[REDACTED]@h/ and "
       "{\"password\": \"[REDACTED]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::RedactBody(in), want) << in;
}

// A body nested past the dump's bound is withheld with a word instead of walked (a peer's
// deep answer ended the process); one at the bound is redacted as before. Every depth ×
// container × place of the credential.
TEST(RedactTest, DeepBodiesAreWithheldPastTheBound) {
  const std::string secret = "Sdeep-7731";
  for (size_t depth : {size_t{1}, internal::kMaxBodyDepth - 1, internal::kMaxBodyDepth,
                       internal::kMaxBodyDepth + 1, size_t{100000}, size_t{500000}}) {
    for (bool objects : {false, true}) {
      for (bool innermost : {false, true}) {
        SCOPED_TRACE(std::to_string(depth) + (objects ? " objects" : " arrays") +
                     (innermost ? " innermost" : " outside"));
        std::string open, close;
        // The outer object is the first level.
        for (size_t i = 1; i < depth; ++i) {
          open += objects ? R"({"k":)" : "[";
          close += objects ? "}" : "]";
        }
        const std::string member = R"("token":")" + secret + R"(")";
        const std::string inner = innermost ? "{" + member + "}" : "1";
        const std::string body =
            "{" + (innermost ? "" : member + ",") + R"("a":)" + open + inner + close + "}";
        const std::string out = internal::RedactBody(body);
        EXPECT_EQ(out.find(secret), std::string::npos);
        const bool withheld = depth + (innermost ? 1 : 0) > internal::kMaxBodyDepth;
        EXPECT_EQ(out.rfind("[body withheld: JSON nested deeper than 512 levels, ", 0) == 0,
                  withheld)
            << out.substr(0, 120);
        if (!withheld) {
          EXPECT_NE(out.find("[REDACTED]"), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace grellix::log
