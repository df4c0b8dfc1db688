#include "mcpclient/forwarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "config/config.h"
#include "mcpclient/internal/carrier.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "structlog/handler.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using mcp::JsonRpcId;
using mcp::Message;
using namespace std::chrono_literals;

// ---- header carrier and forwarding round tripper ----

TEST(HeaderCarrierTest, NilContextAndCopies) {
  auto none = internal::ContextWithHeaders(Context(), HeaderMap{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "context is nil");

  HeaderMap h{{"X-A", {"1"}}, {"X-Empty", {}}};
  auto carried = internal::ContextWithHeaders(Context::Background(), h);
  ASSERT_TRUE(carried);
  h.Set("X-A", "changed");
  EXPECT_EQ(carried->carrier->RequestHeaders()->Get("X-A"), "1");
  EXPECT_TRUE(carried->carrier->RequestHeaders()->Has("X-Empty"));
  EXPECT_EQ(internal::CarrierFromContext(carried->ctx), carried->carrier);
  auto [status, resp] = carried->carrier->ResponseStatusAndHeaders();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(resp.has_value());

  auto absent = internal::ContextWithHeaders(Context::Background(), std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->carrier->RequestHeaders().has_value());
  EXPECT_EQ(internal::CarrierFromContext(Context::Background()), nullptr);
}

net::Response OkResponse(int status, HeaderMap headers) {
  net::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = net::NewStringBodyReader("");
  return r;
}

TEST(ForwardingRoundTripperTest, CarriedHeadersReplaceAddAndRemove) {
  std::vector<net::Request> seen;
  int calls = 0;
  auto base = std::make_shared<net::RoundTripperFunc>([&](net::Request req) {
    seen.push_back(req);
    ++calls;
    return base::Result<net::Response>(
        OkResponse(200 + calls, HeaderMap{{"Mcp-Session-Id", {"s" + std::to_string(calls)}}}));
  });
  internal::ForwardingRoundTripper rt(base);

  HeaderMap carried{{"Accept", {"application/json"}}, {"X-Request-Id", {"r1", "r2"}},
                    {"mcp-session-id", {}},           {"Host", {"evil.example"}},
                    {"Content-Length", {"1"}},        {"Transfer-Encoding", {"chunked"}}};
  auto c = internal::ContextWithHeaders(Context::Background(), carried);
  ASSERT_TRUE(c);
  auto req = net::NewRequest(c->ctx, "POST", "http://127.0.0.1:1/mcp", "{}");
  ASSERT_TRUE(req);
  req->headers.Set("Accept", "application/json, text/event-stream");
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Mcp-Session-Id", "library");
  ASSERT_TRUE(rt.RoundTrip(*req));
  ASSERT_EQ(seen.size(), 1u);
  const HeaderMap& sent = seen[0].headers;
  EXPECT_EQ(std::vector<std::string>(sent.Values("Accept").begin(), sent.Values("Accept").end()),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent.Values("X-Request-Id").size(), 2u);
  EXPECT_EQ(sent.Get("Content-Type"), "application/json");
  EXPECT_FALSE(sent.Has("Mcp-Session-Id"));
  EXPECT_FALSE(sent.Has("Host"));
  EXPECT_FALSE(sent.Has("Content-Length"));
  EXPECT_FALSE(sent.Has("Transfer-Encoding"));

  // The last response under the same context wins.
  ASSERT_TRUE(rt.RoundTrip(*req));
  auto [status, headers] = c->carrier->ResponseStatusAndHeaders();
  EXPECT_EQ(status, 202);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->Get("Mcp-Session-Id"), "s2");

  // A request without a carrier passes unchanged.
  auto plain = net::NewRequest(Context::Background(), "GET", "http://127.0.0.1:1/x");
  plain->headers.Set("Accept", "text/plain");
  ASSERT_TRUE(rt.RoundTrip(*plain));
  EXPECT_EQ(seen.back().headers.Get("Accept"), "text/plain");
}

TEST(ForwardingRoundTripperTest, SendErrorStoresNothing) {
  auto base = std::make_shared<net::RoundTripperFunc>(
      [](net::Request) -> base::Result<net::Response> { return base::Fail("dial failed"); });
  internal::ForwardingRoundTripper rt(base);
  auto c = internal::ContextWithHeaders(Context::Background(), HeaderMap{});
  auto req = net::NewRequest(c->ctx, "POST", "http://127.0.0.1:1/mcp", "{}");
  auto resp = rt.RoundTrip(*req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().what(), "dial failed");
  EXPECT_EQ(c->carrier->ResponseStatusAndHeaders().first, 0);
}

// Forwarded credentials follow the HTTP client's redirect rule: kept while the hops stay on
// the first request's origin, dropped once one leaves it, a subdomain or another port
// included (issue 41). Other forwarded headers go on.
TEST(ForwardingRoundTripperTest, CredentialsStayWithTheFirstOriginOnRedirects) {
  struct Case {
    std::vector<std::string> locations;  // one redirect per entry
    std::vector<bool> credentials_kept;  // per hop after the first
  };
  const Case cases[] = {
      {{"http://first.test/next"}, {true}},
      {{"HTTP://FIRST.test:80/next"}, {true}},
      {{"http://api.first.test/next"}, {false}},
      {{"http://first.test:8080/next"}, {false}},
      {{"https://first.test/next"}, {false}},
      {{"http://other.test/next"}, {false}},
      {{"http://notfirst.test/next"}, {false}},
      // Once dropped, credentials stay dropped, also back on the first host.
      {{"http://other.test/next", "http://first.test/back"}, {false, false}},
  };
  for (const auto& tc : cases) {
    const std::string name = tc.locations.back();
    std::vector<net::Request> seen;
    auto base = std::make_shared<net::RoundTripperFunc>([&](net::Request req) {
      seen.push_back(req);
      if (seen.size() <= tc.locations.size()) {
        return base::Result<net::Response>(
            OkResponse(307, HeaderMap{{"Location", {tc.locations[seen.size() - 1]}}}));
      }
      return base::Result<net::Response>(OkResponse(200, {}));
    });
    net::Client client(std::make_shared<internal::ForwardingRoundTripper>(base),
                       net::RedirectPolicy::Follow());
    auto c = internal::ContextWithHeaders(Context::Background(),
                                          HeaderMap{{"Authorization", {"Bearer secret"}},
                                                    {"Cookie", {"sid=1"}},
                                                    {"X-Api-Key", {"k1"}},
                                                    {"X-CSRFToken", {"csrf1"}},
                                                    {"Authentication", {"authn1"}},
                                                    {"X-Request-Id", {"r1"}},
                                                    {"Mcp-Session-Id", {"sess-1"}},
                                                    {"Last-Event-Id", {"ev-1"}},
                                                    {"Mcp-Protocol-Version", {"2025-06-18"}}});
    auto req = net::NewRequest(c->ctx, "POST", "http://first.test/mcp", "{}");
    ASSERT_TRUE(client.Do(std::move(*req))) << name;
    ASSERT_EQ(seen.size(), tc.locations.size() + 1) << name;
    EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer secret");
    for (size_t hop = 1; hop < seen.size(); ++hop) {
      const bool kept = tc.credentials_kept[hop - 1];
      EXPECT_EQ(seen[hop].headers.Has("Authorization"), kept) << name;
      EXPECT_EQ(seen[hop].headers.Has("Cookie"), kept) << name;
      EXPECT_EQ(seen[hop].headers.Has("X-Api-Key"), kept) << name;
      // Past the first origin only the protocol's own headers cross, whatever the others are
      // named (issue 45: X-Request-Id stayed on every hop before).
      EXPECT_EQ(seen[hop].headers.Has("X-CSRFToken"), kept) << name;
      EXPECT_EQ(seen[hop].headers.Has("Authentication"), kept) << name;
      EXPECT_EQ(seen[hop].headers.Has("X-Request-Id"), kept) << name;
      // The session is the first server's (issue 54 decided this).
      EXPECT_EQ(seen[hop].headers.Has("Mcp-Session-Id"), kept) << name;
      EXPECT_EQ(seen[hop].headers.Has("Last-Event-Id"), kept) << name;
      EXPECT_EQ(seen[hop].headers.Get("Mcp-Protocol-Version"), "2025-06-18") << name;
    }
    EXPECT_EQ(c->carrier->ResponseStatusAndHeaders().first, 200);
  }
}

TEST(FindHeaderValueTest, Cases) {
  HeaderMap canonical{{"Mcp-Session-Id", {"abc", "def"}}};
  HeaderMap raw_key;
  raw_key.Raw()["mcp-session-id"] = {"abc"};
  HeaderMap empty_first{{"Mcp-Session-Id", {"", "x"}}};
  EXPECT_EQ(FindHeaderValue(canonical, "mcp-session-id"), "abc");
  EXPECT_EQ(FindHeaderValue(raw_key, "mcp-session-id"), std::nullopt);
  EXPECT_EQ(FindHeaderValue(empty_first, "Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(FindHeaderValue(HeaderMap{}, "Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(FindHeaderValue(std::optional<HeaderMap>(), "Mcp-Session-Id"), std::nullopt);
}

TEST(NeedsSerializedForwardingTest, StdioAndInMemory) {
  config::MCPChannelBinding b;
  for (const auto& [kind, want] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"http-streamable", false}, {"stdio", true}, {"in-memory", true}}) {
    b.transport_kind = kind;
    EXPECT_EQ(NeedsSerializedForwarding(b), want) << kind;
  }
}

// ---- forwarding over MCP connections ----

// An MCP transport over a scripted stream shared by all its connections.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> inbox;
  std::vector<Message> written;
  int connects = 0;
  int closes = 0;
  bool fail_writes = false;
  bool closed = false;

  void Push(Message m) {
    {
      std::lock_guard lock(mu);
      inbox.push_back(std::move(m));
    }
    cv.notify_all();
  }
};

class ScriptConnection : public mcp::Connection {
 public:
  explicit ScriptConnection(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Status Write(const Context&, const Message& msg) override {
    std::lock_guard lock(s_->mu);
    if (s_->fail_writes || s_->closed) return base::Fail(mcp::ErrConnectionClosed());
    s_->written.push_back(msg);
    return base::Ok();
  }
  base::Result<Message> Read(const Context& ctx) override {
    auto reg = ctx.OnDone([s = s_] {
      { std::lock_guard lock(s->mu); }
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->inbox.empty() || s_->closed || ctx.Done(); });
    if (s_->closed) return base::Fail(mcp::ErrConnectionClosed());
    if (s_->inbox.empty()) return base::Fail(ctx.Err());
    Message m = s_->inbox.front();
    s_->inbox.pop_front();
    return m;
  }
  base::Status Close() override {
    {
      std::lock_guard lock(s_->mu);
      ++s_->closes;
      s_->closed = true;
    }
    s_->cv.notify_all();
    return base::Ok();
  }
  std::string SessionID() const override { return ""; }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptTransport : public mcp::Transport {
 public:
  explicit ScriptTransport(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Result<std::shared_ptr<mcp::Connection>> Connect(const Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->connects;
    return std::shared_ptr<mcp::Connection>(std::make_shared<ScriptConnection>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

Message Call(int64_t id) { return mcp::NewCall(JsonRpcId::Number(id), "tools/list", "{}"); }

TEST(ForwardingTransportTest, WithoutHttpGivesStatusZeroAndNoHeaders) {
  auto s = std::make_shared<Script>();
  auto fwd = NewForwardingTransport(std::make_shared<ScriptTransport>(s));
  auto conn = fwd->Connect(Context::Background());
  ASSERT_TRUE(conn);
  auto out = (*conn)->Write(Context::Background(), HeaderMap{{"X-A", {"1"}}}, Call(1));
  EXPECT_TRUE(out.error);
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(out.headers.has_value());

  // A nil context writes nothing and does not close.
  auto nil = (*conn)->Write(Context(), std::nullopt, Call(2));
  ASSERT_FALSE(nil.error);
  EXPECT_EQ(nil.error.error().what(), "context is nil");
  EXPECT_EQ(s->written.size(), 1u);
  EXPECT_EQ(s->closes, 0);

  // A read that outlives its context closes the connection.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto msg = (*conn)->Read(ctx);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(s->closes, 1);
}

TEST(ForwardingTransportTest, WriteErrorClosesTheConnection) {
  auto s = std::make_shared<Script>();
  s->fail_writes = true;
  auto conn =
      *NewForwardingTransport(std::make_shared<ScriptTransport>(s))->Connect(Context::Background());
  auto out = conn->Write(Context::Background(), std::nullopt, Call(1));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(s->closes, 1);
}

// ---- serialized forwarding ----

// A forwarding transport whose writes give a chosen status, reading from a Script shared as a
// channel's connection is (what serialized forwarding is meant for).
class StatusTransport : public ForwardingTransport {
 public:
  StatusTransport(std::shared_ptr<Script> s, std::shared_ptr<std::atomic<int>> status)
      : inner_(NewForwardingTransport(std::make_shared<ScriptTransport>(s), true)),
        status_(std::move(status)) {}
  base::Result<std::shared_ptr<ForwardingConnection>> Connect(const Context& ctx) override {
    auto c = inner_->Connect(ctx);
    if (!c) return c;
    struct Conn : ForwardingConnection {
      std::shared_ptr<ForwardingConnection> base;
      std::shared_ptr<std::atomic<int>> status;
      base::Status Close() override { return base->Close(); }
      base::Result<Message> Read(const Context& ctx) override { return base->Read(ctx); }
      WriteOutcome Write(const Context& ctx, const std::optional<HeaderMap>& h,
                         const Message& m) override {
        WriteOutcome out = base->Write(ctx, h, m);
        out.status = status->load();
        if (out.status >= 400) out.error = base::Fail("401 Unauthorized");
        return out;
      }
    };
    auto conn = std::make_shared<Conn>();
    conn->base = *c;
    conn->status = status_;
    return std::shared_ptr<ForwardingConnection>(conn);
  }

 private:
  std::shared_ptr<ForwardingTransport> inner_;
  std::shared_ptr<std::atomic<int>> status_;
};

class SerializedTest : public ::testing::Test {
 public:
  void SetUp() override {
    status_ = std::make_shared<std::atomic<int>>(0);
    // Each connection has its own stream, so releases are driven per connection.
    transport_ = NewSerializedForwardingTransport(std::make_shared<RoutingTransport>(this));
  }

  // Connects hand out the scripts in order.
  class RoutingTransport : public ForwardingTransport {
   public:
    explicit RoutingTransport(SerializedTest* t) : t_(t) {}
    base::Result<std::shared_ptr<ForwardingConnection>> Connect(const Context& ctx) override {
      auto s = std::make_shared<Script>();
      t_->scripts_.push_back(s);
      return StatusTransport(s, t_->status_).Connect(ctx);
    }

   private:
    SerializedTest* t_;
  };

  std::shared_ptr<ForwardingConnection> Connect() {
    return *transport_->Connect(Context::Background());
  }

  // Writes msg on another thread; done turns true when the write returned.
  struct PendingWrite {
    std::atomic<bool> done{false};
    std::jthread thread;
    bool DoneWithin(std::chrono::milliseconds d) {
      auto until = std::chrono::steady_clock::now() + d;
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      return done;
    }
  };
  std::unique_ptr<PendingWrite> WriteAsync(std::shared_ptr<ForwardingConnection> conn, Message m) {
    auto p = std::make_unique<PendingWrite>();
    p->thread = std::jthread([conn, m, flag = &p->done] {
      (void)conn->Write(Context::Background(), std::nullopt, m);
      *flag = true;
    });
    return p;
  }

  std::shared_ptr<std::atomic<int>> status_;
  std::vector<std::shared_ptr<Script>> scripts_;
  std::shared_ptr<ForwardingTransport> transport_;
};

TEST_F(SerializedTest, ACallHoldsTheLockUntilItsResponse) {
  struct Case {
    std::string name;
    std::function<void(SerializedTest&, ForwardingConnection&, Script&)> release;
  };
  const std::vector<Case> cases = {
      {"matching response",
       [](SerializedTest&, ForwardingConnection& c, Script& s) {
         s.Push(mcp::NewResult(s.written.back().id, "{}"));
         ASSERT_TRUE(c.Read(Context::Background()));
       }},
      // (issue 46) An answer with another ID is dropped and does not end the call; its own
      // answer does.
      {"response with another id, then its own",
       [](SerializedTest&, ForwardingConnection& c, Script& s) {
         s.Push(mcp::NewResult(JsonRpcId::String("1"), "{}"));
         s.Push(mcp::NewResult(s.written.back().id, "{}"));
         auto got = c.Read(Context::Background());
         ASSERT_TRUE(got);
         EXPECT_EQ(got->id, JsonRpcId::Number(1));
       }},
      {"close", [](SerializedTest&, ForwardingConnection& c, Script&) { (void)c.Close(); }},
      // The call is abandoned: its late answer is dropped whenever it comes.
      {"read that outlives its context",
       [](SerializedTest& t, ForwardingConnection& c, Script& s) {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
         ASSERT_FALSE(c.Read(ctx));
         t.scripts_.back()->Push(mcp::NewResult(s.written.back().id, "{}"));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scripts_.clear();
    auto first = Connect();
    ASSERT_TRUE(first->Write(Context::Background(), std::nullopt, Call(1)).error);
    Script& s1 = *scripts_.back();

    auto second = Connect();
    auto call = WriteAsync(second, Call(2));
    // A server notification read meanwhile does not end the call.
    s1.Push(mcp::NewNotification("notifications/progress", "{}"));
    ASSERT_TRUE(first->Read(Context::Background()));
    EXPECT_FALSE(call->DoneWithin(100ms));

    tc.release(*this, *first, s1);
    EXPECT_TRUE(call->DoneWithin(10s));
    // Let the second call's lock go too.
    (void)second->Close();
    call->thread.join();
  }
}

TEST_F(SerializedTest, NotificationsHoldTheLockOnlyForTheirWrite) {
  auto first = Connect();
  ASSERT_TRUE(first->Write(Context::Background(), std::nullopt, Call(1)).error);
  auto other = Connect();
  auto note = WriteAsync(other, mcp::NewNotification("notifications/initialized", "{}"));
  EXPECT_FALSE(note->DoneWithin(100ms));
  scripts_[0]->Push(mcp::NewResult(scripts_[0]->written.back().id, "{}"));
  ASSERT_TRUE(first->Read(Context::Background()));
  EXPECT_TRUE(note->DoneWithin(10s));
  // The notification released at once: a new call goes through.
  auto third = Connect();
  auto call = WriteAsync(third, Call(3));
  EXPECT_TRUE(call->DoneWithin(10s));
  (void)third->Close();
}

TEST_F(SerializedTest, ErrorStatusOrWriteErrorReleasesAtOnce) {
  *status_ = 401;
  auto first = Connect();
  auto out = first->Write(Context::Background(), std::nullopt, Call(1));
  EXPECT_EQ(out.status, 401);
  EXPECT_FALSE(out.error);
  *status_ = 0;
  auto second = Connect();
  auto call = WriteAsync(second, Call(2));
  EXPECT_TRUE(call->DoneWithin(10s));
  call->thread.join();

  // second holds the lock for call 2; its write error on a closed stream releases.
  (void)second->Close();
  auto third = Connect();
  scripts_.back()->fail_writes = true;
  EXPECT_FALSE(third->Write(Context::Background(), std::nullopt, Call(3)).error);
  auto fourth = Connect();
  auto last = WriteAsync(fourth, Call(4));
  EXPECT_TRUE(last->DoneWithin(10s));
  (void)fourth->Close();
}

// A writer waiting for the lock gives up when its own context ends: the write fails with that
// error, status 0, and nothing is written.
TEST_F(SerializedTest, WaitingForTheLockEndsWithTheWritersContext) {
  auto first = Connect();
  ASSERT_TRUE(first->Write(Context::Background(), std::nullopt, Call(1)).error);
  auto second = Connect();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto out = second->Write(ctx, std::nullopt, Call(2));
  ASSERT_FALSE(out.error);
  EXPECT_TRUE(base::Is(out.error.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(scripts_.back()->written.empty());
  // The holder is unaffected, and the lock still works for the next writer.
  scripts_[0]->Push(mcp::NewResult(scripts_[0]->written.back().id, "{}"));
  ASSERT_TRUE(first->Read(Context::Background()));
  auto third = Connect();
  auto call = WriteAsync(third, Call(3));
  EXPECT_TRUE(call->DoneWithin(10s));
  (void)third->Close();
}

// Over one shared pipe pair: a call whose read outlives its context is abandoned without
// closing the channel; what the abandoned one still gets (its notifications and its late
// answer) is dropped, and the next call gets its own answer.
TEST(SharedSerializedTest, AnAbandonedCallLeavesTheChannelUsable) {
  auto pair = mcp::NewInMemoryTransports();
  auto fwd = NewSerializedForwardingTransport(
      NewForwardingTransport(NewSharedConnectionTransport(pair.client), true));
  auto server = *pair.server->Connect(Context::Background());

  auto slow = *fwd->Connect(Context::Background());
  ASSERT_TRUE(slow->Write(Context::Background(), std::nullopt, Call(1)).error);
  auto slow_seen = server->Read(Context::Background());
  ASSERT_TRUE(slow_seen);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto timed_out = slow->Read(ctx);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(slow->Close());  // what forwarding does when it gives up; the channel stays

  // Its late traffic arrives; the next call must not take it for its own.
  ASSERT_TRUE(
      server->Write(Context::Background(), mcp::NewNotification("notifications/progress", "{}")));
  ASSERT_TRUE(server->Write(Context::Background(), mcp::NewResult(slow_seen->id, "{}")));
  auto next = *fwd->Connect(Context::Background());
  std::jthread answer([&] {
    // The abandoned call's cancellation comes first.
    for (auto got = server->Read(Context::Background()); got;
         got = server->Read(Context::Background())) {
      if (got->method == "tools/list") {
        (void)server->Write(Context::Background(), mcp::NewResult(got->id, R"({"mine":true})"));
        return;
      }
    }
  });
  ASSERT_TRUE(next->Write(Context::Background(), std::nullopt, Call(2)).error);
  auto mine = next->Read(Context::Background());
  ASSERT_TRUE(mine) << mine.error().what();
  EXPECT_EQ(mine->id, JsonRpcId::Number(2));
  EXPECT_EQ(mine->result, R"({"mine":true})");
}

// (issue 46) On a shared connection every call goes out under an ID of the agent's own and its
// answer comes back under the hosted ID exactly as it came (numbers and strings, the same text
// in both kinds, the same ID from two callers). A second answer to a call or an answer with a
// foreign ID is dropped and logged, never taken for the next caller's. (An answer without an
// ID never decodes into a message; the stdio end-to-end test sends one.)
TEST(SharedSerializedTest, EachCallGoesOutUnderAnOwnIDAndOnlyItsAnswerComesBack) {
  auto pair = mcp::NewInMemoryTransports();
  struct capture : structlog::Writer {
    std::mutex mu;
    std::string text;
    base::Result<size_t> Write(std::string_view data) override {
      std::lock_guard lock(mu);
      text.append(data);
      return data.size();
    }
    size_t Count(std::string_view needle) {
      std::lock_guard lock(mu);
      size_t n = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
      return n;
    }
  };
  auto records = std::make_shared<capture>();
  auto handler = structlog::NewJSONHandler(records);
  auto fwd = NewSerializedForwardingTransport(
      NewForwardingTransport(NewSharedConnectionTransport(pair.client), true),
      {"local", structlog::Logger(handler)});
  auto server = *pair.server->Connect(Context::Background());

  // What the server sends before the call's own answer, per row.
  struct stray {
    std::string name;
    std::function<std::vector<Message>(const Message& seen, const std::vector<JsonRpcId>& before)>
        make;
  };
  const std::vector<stray> strays = {
      {"nothing",
       [](const Message&, const std::vector<JsonRpcId>&) { return std::vector<Message>{}; }},
      {"a second answer to the call before",
       [](const Message&, const std::vector<JsonRpcId>& before) {
         std::vector<Message> out;
         if (!before.empty()) out.push_back(mcp::NewResult(before.back(), R"({"stale":true})"));
         return out;
       }},
      {"the hosted ID itself",
       [](const Message&, const std::vector<JsonRpcId>&) {
         return std::vector<Message>{mcp::NewResult(JsonRpcId::Number(1), R"({"stale":true})"),
                                     mcp::NewResult(JsonRpcId::String("1"), R"({"stale":true})")};
       }},
      {"foreign IDs",
       [](const Message&, const std::vector<JsonRpcId>&) {
         return std::vector<Message>{
             mcp::NewResult(JsonRpcId::String("someone-else"), R"({"stale":true})"),
             mcp::NewErrorResponse(JsonRpcId::Number(424242), mcp::kInvalidRequest, "not yours")};
       }},
  };
  const std::vector<JsonRpcId> hosted = {
      JsonRpcId::Number(1),     JsonRpcId::Number(1),   JsonRpcId::String("1"),
      JsonRpcId::String("s-1"), JsonRpcId::Number(0),   JsonRpcId::Number(-7),
      JsonRpcId::String(""),    JsonRpcId::String("1"), JsonRpcId::Number(9007199254740993)};
  std::vector<JsonRpcId> seen_ids;
  size_t dropped = 0;
  for (const auto& sr : strays) {
    for (const auto& id : hosted) {
      SCOPED_TRACE(sr.name + " / " + id.ToJson());
      auto conn = *fwd->Connect(Context::Background());
      std::vector<Message> extra;
      std::jthread peer([&] {
        auto seen = server->Read(Context::Background());
        if (!seen) return;
        extra = sr.make(*seen, seen_ids);
        seen_ids.push_back(seen->id);
        for (const auto& m : extra) (void)server->Write(Context::Background(), m);
        (void)server->Write(Context::Background(),
                            mcp::NewResult(seen->id, R"({"mine":)" + seen->id.ToJson() + "}"));
      });
      ASSERT_TRUE(
          conn->Write(Context::Background(), std::nullopt, mcp::NewCall(id, "tools/call", "{}"))
              .error);
      auto got = conn->Read(Context::Background());
      peer.join();
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->id, id);
      EXPECT_EQ(got->id.ToJson(), id.ToJson());
      // The answer is the one to the ID the server saw for this call.
      EXPECT_EQ(got->result, R"({"mine":)" + seen_ids.back().ToJson() + "}");
      dropped += extra.size();
    }
  }
  // The server saw only numbers of the agent's own, each once.
  for (size_t i = 0; i < seen_ids.size(); ++i) {
    EXPECT_EQ(seen_ids[i].kind, JsonRpcId::Kind::kNumber) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(seen_ids[i] == seen_ids[j]) << i << " " << j;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(records->Count("dropped an MCP server answer that belongs to no waiting call"), dropped)
      << records->text;
}

// ---- shared connection ----

TEST(SharedConnectionTest, OneConnectionUntilClosed) {
  auto s = std::make_shared<Script>();
  auto capture = std::make_shared<testing::CaptureHandler>();
  auto shared = NewSharedConnectionTransport(std::make_shared<ScriptTransport>(s),
                                             {"tools", structlog::Logger(capture)});
  std::vector<std::shared_ptr<mcp::Connection>> conns(8);
  {
    std::vector<std::jthread> threads;
    for (auto& c : conns) {
      threads.emplace_back([&c, &shared] { c = *shared->Connect(Context::Background()); });
    }
  }
  for (auto& c : conns) EXPECT_EQ(c, conns[0]);
  EXPECT_EQ(s->connects, 1);

  auto old = conns[0];
  ASSERT_TRUE(old->Close());
  auto fresh = *shared->Connect(Context::Background());
  EXPECT_NE(fresh, old);
  EXPECT_EQ(s->connects, 2);
  // Closing the old one again leaves the newer one cached.
  (void)old->Close();
  EXPECT_EQ(*shared->Connect(Context::Background()), fresh);
  EXPECT_EQ(s->connects, 2);

  (void)fresh->Close();
  auto errors = capture->WithMessage(
      "mcp channel connection closed; the channel stays unusable until grellix restarts");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, structlog::Level::kError);
  EXPECT_EQ(errors[0].Attr("channel"), "tools");
}

// Over a pipe pair that cannot be reopened, a failed read leaves the channel failing.
TEST(SharedConnectionTest, ChannelFailsAfterAReadOutlivedItsContext) {
  auto pair = mcp::NewInMemoryTransports();
  auto fwd = NewForwardingTransport(NewSharedConnectionTransport(pair.client));
  auto conn = *fwd->Connect(Context::Background());
  // The read must begin before its context ends (one that begins on an ended context only
  // looks, and keeps the connection): the deadline leaves a loaded machine time to begin it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  ASSERT_FALSE(ctx.Done());
  ASSERT_FALSE(conn->Read(ctx));
  auto next = fwd->Connect(Context::Background());
  if (!next) return;  // failing at connect is failing too
  EXPECT_FALSE((*next)->Write(Context::Background(), std::nullopt, Call(1)).error);
  auto again = *fwd->Connect(Context::Background());
  // Bounded, so that a channel left open fails the test rather than holding it.
  auto [bounded, cancel_bounded] = Context::WithTimeout(Context::Background(), 30s);
  auto read = again->Read(bounded);
  ASSERT_FALSE(read);
  EXPECT_FALSE(base::Is(read.error(), base::ErrorKind::kDeadlineExceeded)) << read.error().what();
}

}  // namespace
}  // namespace grellix::mcpclient
