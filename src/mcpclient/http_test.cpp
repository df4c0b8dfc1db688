// Forwarding over streamable HTTP: the real "everything" peer, and a fake one for faults.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mcpclient/factory.h"
#include "mcpclient/forwarding.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "telemetry/telemetry.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using mcp::JsonRpcId;
using mcp::Message;
using namespace std::chrono_literals;

// The streamable HTTP provider is the one transport registered, so bindings built with this
// factory have to resolve to it. The log handler is a capturing one, which keeps test output
// quiet.
std::shared_ptr<ChannelTransportFactory> MakeFactory() {
  FactoryParams p;
  p.config = std::make_shared<config::MCPConfig>();
  p.logging = std::make_shared<config::LoggingConfig>();
  p.logger = structlog::Logger(std::make_shared<testing::CaptureHandler>());
  p.meter_provider = telemetry::MeterProvider::New();
  p.providers = {NewStreamableTransportProvider()};
  return *NewChannelTransportFactory(p);
}

// Builds channel main's transport for url and wraps it, so a test can hand headers to Write and
// gets status and headers back. Each call makes its own factory, so two tests share nothing
// through it.
std::shared_ptr<ForwardingTransport> Forwarding(const std::string& url) {
  config::MCPChannelBinding b;
  b.channel = types::Channel("main");
  b.server_url = boost::urls::url(url);
  auto t = MakeFactory()->Build(b);
  EXPECT_TRUE(t) << t.error().what();
  return NewForwardingTransport(*t);
}

// Plays the hosted side by hand against a real peer, in the order the protocol asks for:
// initialize, then notifications/initialized, then the tool call. The test is skipped, not failed,
// when the peer cannot be started.
TEST(EverythingHttpTest, ForwardedCallStreamsProgressAndGivesBackStatusAndHeaders) {
  testing::EverythingHttpServer server;
  if (!server.Start()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
  auto fwd = Forwarding(server.Url());
  // One 30 s limit covers the whole exchange, so a peer that stops answering fails the next step
  // instead of blocking the run.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);

  // initialize, with the hosted side's headers.
  auto conn = *fwd->Connect(ctx);
  auto init = conn->Write(
      ctx, HeaderMap{{"X-Request-Id", {"r1"}}},
      mcp::NewCall(
          JsonRpcId::Number(1), "initialize",
          R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
  ASSERT_TRUE(init.error) << init.error.error().what();
  EXPECT_EQ(init.status, 200);
  // The session ID has to be taken from the response headers here, because the connections opened
  // below are new ones and learn of the session only through the headers they are given.
  auto session = FindHeaderValue(init.headers, "mcp-session-id");
  ASSERT_TRUE(session);
  auto init_resp = conn->Read(ctx);
  ASSERT_TRUE(init_resp) << init_resp.error().what();
  EXPECT_EQ(init_resp->id, JsonRpcId::Number(1));

  // Every command opens its own connection; the session travels in the forwarded headers.
  HeaderMap headers{{"Mcp-Session-Id", {*session}}, {"Mcp-Protocol-Version", {"2025-06-18"}}};
  auto note = (*fwd->Connect(ctx))
                  ->Write(ctx, headers, mcp::NewNotification("notifications/initialized", "{}"));
  ASSERT_TRUE(note.error) << note.error.error().what();
  // Streamable HTTP acknowledges a notification with 202 and no message, so nothing is read from
  // this connection.
  EXPECT_EQ(note.status, 202);

  auto call_conn = *fwd->Connect(ctx);
  auto call = call_conn->Write(
      ctx, headers,
      mcp::NewCall(
          JsonRpcId::Number(2), "tools/call",
          R"({"name":"trigger-long-running-operation","arguments":{"duration":0.3,"steps":3},"_meta":{"progressToken":"tok"}})"));
  ASSERT_TRUE(call.error) << call.error.error().what();
  EXPECT_EQ(call.status, 200);
  ASSERT_TRUE(call.headers);
  EXPECT_EQ(call.headers->Get("Content-Type"), "text/event-stream");
  int progress = 0;
  // Progress notifications come on the same stream ahead of the answer. The loop passes over
  // notifications, counting the progress ones, and the first other message must be the answer to
  // call 2; a read error, the deadline included, ends the test.
  for (;;) {
    auto m = call_conn->Read(ctx);
    ASSERT_TRUE(m) << m.error().what();
    if (m->IsNotification()) {
      if (m->method == "notifications/progress") {
        ++progress;
        // The token is searched for with its quotes, as a JSON string, which shows that _meta
        // reached the peer with the type it was sent in.
        EXPECT_NE(m->params.find("\"tok\""), std::string::npos) << m->params;
      }
      continue;
    }
    EXPECT_EQ(m->id, JsonRpcId::Number(2));
    EXPECT_NE(m->result.find("Long running operation completed"), std::string::npos);
    break;
  }
  // The call asks for 3 steps over 0.3 s, and the peer reports each step once.
  EXPECT_EQ(progress, 3);
}

// A fake upstream: answers by the test's choice and records what it saw.
struct Seen {
  // Guards requests, which the server's handler fills while the test body reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, HeaderMap>> requests;  // method, headers
  void Add(const net::ServerRequest& r) {
    std::lock_guard lock(mu);
    requests.emplace_back(r.method, r.headers);
  }
  // Returns a copy made under the lock, so the caller can walk it while a late request is still
  // being added.
  std::vector<std::pair<std::string, HeaderMap>> All() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// A refused write still returns the upstream's status and headers beside its error, so that a
// caller can pass the authentication challenge on.
TEST(FakeHttpTest, UnauthorizedIsRelayedAndClosesTheConnection) {
  Seen seen;
  testing::FakeServer server([&](net::ResponseWriter& w, const net::ServerRequest& r) {
    seen.Add(r);
    // A session DELETE gets a plain 200, so the 401 below answers only the forwarded message.
    if (r.method == "DELETE") {
      w.WriteHeader(200);
      return;
    }
    w.Headers().Set("Www-Authenticate",
                    R"(Bearer resource_metadata="http://127.0.0.1/.well-known/x")");
    w.Headers().Set("Mcp-Session-Id", "s-401");
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write(R"({"error":"invalid_token"})");
  });
  auto conn = *Forwarding(server.Url())->Connect(Context::Background());
  auto out =
      conn->Write(Context::Background(), HeaderMap{{"Authorization", {"Bearer hosted-token"}}},
                  mcp::NewCall(JsonRpcId::Number(1), "tools/list", "{}"));
  ASSERT_FALSE(out.error);
  EXPECT_NE(out.error.error().what().find("401 Unauthorized"), std::string::npos);
  // Error text tends to end up in logs, so the forwarded token must not appear in it.
  EXPECT_EQ(out.error.error().what().find("hosted-token"), std::string::npos);
  EXPECT_EQ(out.status, 401);
  ASSERT_TRUE(out.headers);
  // The header was set as Www-Authenticate and is looked up in another letter case, so this also
  // checks that the lookup ignores case.
  EXPECT_EQ(FindHeaderValue(out.headers, "WWW-Authenticate"),
            R"(Bearer resource_metadata="http://127.0.0.1/.well-known/x")");
  // The test has not called Close: the failed write alone must have closed the connection, and a
  // read then reports that at once instead of waiting.
  auto after = conn->Read(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::ErrorKind::kClosed)) << after.error().what();

  auto requests = seen.All();
  // The count is a lower bound because a DELETE may follow the POST. The POST is sent first, so
  // entry 0 is the one that must hold the forwarded header.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].second.Get("Authorization"), "Bearer hosted-token");
  // The session DELETE of the close carries no forwarded headers.
  for (const auto& [method, headers] : requests) {
    if (method == "DELETE") {
      EXPECT_FALSE(headers.Has("Authorization"));
    }
  }
}

TEST(FakeHttpTest, StalledStreamEndsWithTheReadingContext) {
  std::atomic<int> handlers_done{0};
  testing::FakeServer server([&](net::ResponseWriter& w, const net::ServerRequest& r) {
    // Only the POST gets the stalled stream; other methods the client may use are refused, so they
    // cannot hang as well.
    if (r.method != "POST") {
      w.WriteHeader(405);
      return;
    }
    w.Headers().Set("Content-Type", "text/event-stream");
    // Status and headers are flushed with no event after them. That lets the write finish with 200
    // while the read still has nothing to return.
    w.WriteHeader(200);
    (void)w.Flush();
    // Keeps the response open until the request's context ends, looking again every 20 ms.
    while (!r.Context().Wait(20ms)) {
    }
    ++handlers_done;
  });
  auto conn = *Forwarding(server.Url())->Connect(Context::Background());
  // Only the read is meant to end by its context; the write that opens the stream gets room.
  auto [write_ctx, cancel_write] = Context::WithTimeout(Context::Background(), 60s);
  auto out =
      conn->Write(write_ctx, std::nullopt, mcp::NewCall(JsonRpcId::Number(1), "tools/list", "{}"));
  ASSERT_TRUE(out.error) << out.error.error().what();
  EXPECT_EQ(out.status, 200);
  // The short limit is created only after the write has returned, so a slow start cannot use up
  // any of the 300 ms.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto msg = conn->Read(ctx);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::ErrorKind::kDeadlineExceeded)) << msg.error().what();
  // The expired read also closes the connection. This second read has no deadline of its own, so
  // it could wait forever on the stalled stream if the connection were still open.
  EXPECT_TRUE(base::Is(conn->Read(Context::Background()).error(), base::ErrorKind::kClosed));
}

// Garbage and truncated answers end the call with an error on that connection, nothing more.
TEST(FakeHttpTest, BadAnswersFailTheConnection) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
  };
  // The first body is no JSON at all, the second is a valid notification followed by the end of
  // the stream, and the third is a well-formed event whose data is a cut-off array.
  const std::vector<Case> cases = {
      {"garbage json", "application/json", "{not json"},
      {"stream closed before the answer", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"},
      {"garbage event", "text/event-stream", "data: [1,\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::FakeServer server([&](net::ResponseWriter& w, const net::ServerRequest& r) {
      (void)r.ReadBody(1 << 20);
      w.Headers().Set("Content-Type", tc.content_type);
      w.WriteHeader(200);
      (void)w.Write(tc.body);
    });
    auto conn = *Forwarding(server.Url())->Connect(Context::Background());
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto out = conn->Write(ctx, std::nullopt, mcp::NewCall(JsonRpcId::Number(1), "x", "{}"));
    // The bad answer may show up at the write or only at the read. Both are accepted, but either
    // way the connection must be closed afterwards.
    if (!out.error) {  // refused at the write
      EXPECT_TRUE(base::Is(conn->Read(ctx).error(), base::ErrorKind::kClosed));
      continue;
    }
    EXPECT_EQ(out.status, 200);
    // Passes over the progress notification that the second case delivers before its stream ends;
    // the message after it must be an error.
    base::Result<Message> m = conn->Read(ctx);
    while (m && m->IsNotification()) m = conn->Read(ctx);
    ASSERT_FALSE(m);
    // A deadline error here would mean that the bad answer was ignored and the read sat out the 10
    // s limit.
    EXPECT_FALSE(base::Is(m.error(), base::ErrorKind::kDeadlineExceeded)) << m.error().what();
    EXPECT_TRUE(base::Is(conn->Read(ctx).error(), base::ErrorKind::kClosed));
  }
}

// An answer with an ID that is not the call's still ends the call on a serialized channel.
TEST(FakeHttpTest, WrongResponseIdReleasesTheSerializedChannel) {
  testing::FakeServer server([&](net::ResponseWriter& w, const net::ServerRequest& r) {
    (void)r.ReadBody(1 << 20);
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"jsonrpc":"2.0","id":999,"result":{}})");
  });
  auto fwd = NewSerializedForwardingTransport(Forwarding(server.Url()));
  // This connection is never closed explicitly and stays in scope to the end of the test, so only
  // the end of its call can free the channel for the second one.
  auto first = *fwd->Connect(Context::Background());
  ASSERT_TRUE(first
                  ->Write(Context::Background(), std::nullopt,
                          mcp::NewCall(JsonRpcId::Number(1), "tools/list", "{}"))
                  .error);
  // (issue 46) The answer with another ID is dropped, never delivered; the connection then has
  // nothing more to read, and that ends the call.
  auto resp = first->Read(Context::Background());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrorKind::kEndOfStream)) << resp.error().what();

  std::atomic<bool> done{false};
  std::jthread second([&] {
    auto c = *fwd->Connect(Context::Background());
    (void)c->Write(Context::Background(), std::nullopt,
                   mcp::NewCall(JsonRpcId::Number(2), "tools/list", "{}"));
    (void)c->Close();
    done = true;
  });
  // Allows up to 1000 x 10 ms = 10 s for the second call and stops waiting as soon as done is set.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
}

// issue 52 decided: a JSON-RPC POST is never sent again as a GET. A 301, 302 or 303 is not
// followed and fails the message with its status, so no other request's 2xx acknowledges a
// notification; a 307 or 308 is followed with the body, as before.
TEST(FakeHttpTest, ARedirectNeverTurnsAMessageIntoAGet) {
  // Guards moved and redirect_status, which the test body and the server's handler share.
  std::mutex mu;
  std::vector<std::string> moved;  // "METHOD body" of what reached the redirect target
  int redirect_status = 0;
  testing::FakeServer server([&](net::ResponseWriter& w, const net::ServerRequest& r) {
    auto body = r.ReadBody(1 << 20);
    if (r.method == "DELETE") {
      w.WriteHeader(200);
      return;
    }
    // The request is recorded before it is answered, so its entry is already in moved when the
    // client's write returns.
    if (r.path == "/other") {
      {
        std::lock_guard lock(mu);
        moved.push_back(r.method + " " + body.value_or(""));
      }
      // A message turned into a GET would get a 200 here and pass for delivered, which is the very
      // mix-up the test must be able to notice.
      if (r.method == "GET") {
        w.Headers().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        (void)w.Write("a GET page");
        return;
      }
      // The ID matches the call sent below, so a followed redirect ends in a valid answer.
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(R"({"jsonrpc":"2.0","id":1,"result":{}})");
      return;
    }
    int status;
    {
      std::lock_guard lock(mu);
      status = redirect_status;
    }
    // The location is relative, so the redirect stays on the same origin.
    w.Headers().Set("Location", "/other");
    w.WriteHeader(status);
  });
  // Five statuses, each with a notification and a call, make ten rounds against one server.
  for (int status : {301, 302, 303, 307, 308}) {
    for (bool call : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (call ? " call" : " notification"));
      {
        // Set before the round's connection is opened, so nothing recorded in an earlier round
        // counts for this one.
        std::lock_guard lock(mu);
        redirect_status = status;
        moved.clear();
      }
      auto conn = *Forwarding(server.Url())->Connect(Context::Background());
      const Message msg = call ? mcp::NewCall(JsonRpcId::Number(1), "tools/list", "{}")
                               : mcp::NewNotification("notifications/initialized", "{}");
      auto out = conn->Write(Context::Background(), std::nullopt, msg);
      const bool followed = status == 307 || status == 308;
      std::vector<std::string> got;
      {
        std::lock_guard lock(mu);
        got = moved;
      }
      if (followed) {
        EXPECT_TRUE(out.error) << out.error.error().what();
        ASSERT_EQ(got.size(), 1u);
        // Method and body must both survive the redirect, the body exactly as encoded.
        EXPECT_EQ(got[0], "POST " + mcp::Encode(msg));
      } else {
        ASSERT_FALSE(out.error);
        // For a 302 the error text must contain "request failed: 302".
        EXPECT_NE(out.error.error().what().find("request failed: " + std::to_string(status)),
                  std::string::npos)
            << out.error.error().what();
        EXPECT_EQ(out.status, status);
        // got[0] is evaluated only when the expectation fails, and then the list has an entry.
        EXPECT_TRUE(got.empty()) << got[0];
      }
      (void)conn->Close();
    }
  }
}

}  // namespace
}  // namespace grellix::mcpclient
