/*
 * Exercises the log endpoints in two ways: through an in-process recorder for the plain answers,
 * and over a loopback socket for the live stream. The recorder tests send requests through the
 * fixture and compare status, body and the level left behind. The socket tests start the
 * application, serve its mux on a second thread and read the frames with a small client.
 * Subscribing happens on the server's side, so several of them poll the buffer's subscriber count
 * before they log or check. The server is closed before its thread is joined, since that thread
 * sits in Serve.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "adminui/test_fixture.h"
#include "adminui/ui.h"
#include "log/secrets.h"
#include "structlog/handler.h"

namespace grellix::adminui {
namespace {

using namespace std::chrono_literals;
using testing::AdminFixture;
using testing::kTestToken;

// Reports the full length as written, so the JSON handler sees each write succeed while nothing is
// printed.
class NullWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

// Sets no level, so the record keeps the default of structlog::Record. The tests pass it straight
// to the buffer's Handle, without a logger in between.
structlog::Record rec(std::string msg, std::vector<structlog::Attr> attrs = {}) {
  structlog::Record r;
  r.time = std::chrono::system_clock::now();
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

class LogRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tee sends each record to the JSON handler, which is bound to the controller's level
    // variable, and to the fixture's buffer. That is how a test can read back what the level route
    // logged.
    auto h =
        structlog::NewTeeHandler(structlog::NewJSONHandler(std::make_shared<NullWriter>(),
                                                           {.level_var = f_.level->LevelVar()}),
                                 f_.buffer);
    logger_ = structlog::Logger(h);
    routeParams p;
    p.logger = logger_;
    f_.Register(p);
  }

  // The default headers satisfy both the token and the content type check. A test that wants one
  // of them to fail passes its own full set, as the map replaces the defaults and is not merged
  // with them.
  std::unique_ptr<net::ResponseRecorder> Put(std::string body,
                                             std::map<std::string, std::string> headers = {
                                                 {"X-Grellix-Token", kTestToken},
                                                 {"Content-Type", "application/json"}}) {
    return f_.Do({.method = "PUT",
                  .target = "/api/log-level",
                  .body = std::move(body),
                  .headers = std::move(headers)});
  }

  AdminFixture f_;
  structlog::Logger logger_;
};

TEST_F(LogRoutesTest, RecentEventsWithLimits) {
  // "admin ui enabled" went to the buffer through the logger; start from a fresh one.
  auto empty = LogBuffer::New(10);
  // This second fixture registers without a logger of the test's own, and its buffer is swapped
  // before Register so that the routes are built on the empty one.
  AdminFixture g;
  g.buffer = empty;
  g.Register();
  auto w = g.Get("/api/logs");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "{\"events\":null}\n");
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");

  // 300 events go into ten places, so m290 to m299 remain. The answers run from oldest to newest,
  // which is why the last element is m299 whatever the limit.
  for (int i = 0; i < 300; ++i) empty->Handle({}, rec("m" + std::to_string(i)));
  struct {
    std::string target;
    size_t want;
  } cases[] = {{"/api/logs", 10},
               {"/api/logs?limit=3", 3},
               {"/api/logs?limit=0", 10},
               {"/api/logs?limit=x", 10},
               {"/api/logs?limit=100000", 10}};
  for (const auto& tc : cases) {
    auto got = nlohmann::json::parse(g.Get(tc.target)->Body());
    ASSERT_EQ(got["events"].size(), tc.want) << tc.target;
    EXPECT_EQ(got["events"].back()["message"], "m299");
  }
  auto three = nlohmann::json::parse(g.Get("/api/logs?limit=3")->Body());
  // Sequence numbers go on counting past evicted events: the 300 events end at 300, so the last
  // three are 298, 299 and 300.
  EXPECT_EQ(three["events"][0]["seq"], 298);
}

TEST_F(LogRoutesTest, LevelReadAndChanged) {
  auto w = f_.Get("/api/log-level");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "{\"level\":\"info\",\"supported_levels\":[\"debug\",\"info\",\"warn\"]}\n");

  // The blanks and capitals show that the controller normalises the name before it compares, and
  // the answer carries the normalised form.
  auto put = Put(R"({"level":" WARN "})");
  EXPECT_EQ(put->Code(), 200) << put->Body();
  EXPECT_EQ(put->Body(),
            "{\"level\":\"warn\",\"supported_levels\":[\"debug\",\"info\",\"warn\"]}\n");
  EXPECT_EQ(f_.level->LevelString(), "warn");
  // Logged at the new level, so it passes the new threshold.
  auto last = f_.buffer->Recent(1).at(0);
  EXPECT_EQ(last.message, "runtime log level updated");
  EXPECT_EQ(last.level, structlog::Level::kWarn);
  EXPECT_EQ((*last.attrs)["previous_level"], "info");
  EXPECT_EQ((*last.attrs)["new_level"], "warn");
  EXPECT_EQ((*last.attrs)["component"], "adminui");
}

TEST_F(LogRoutesTest, BadChangesLeaveTheLevel) {
  const std::map<std::string, std::string> json_no_token = {{"Content-Type", "application/json"}};
  const std::map<std::string, std::string> token_no_json = {{"X-Grellix-Token", kTestToken},
                                                            {"Content-Type", "text/plain"}};
  // No headers means the defaults of Put, and an empty text means that just the status is
  // compared. The body of kMaxJSONBodyBytes + 10 blanks goes over the size limit before it could
  // be judged as JSON.
  struct {
    std::string body;
    std::optional<std::map<std::string, std::string>> headers;
    int code;
    std::string text;
  } cases[] = {
      {"", std::nullopt, 400, "decode request: EOF"},
      {R"({"level":"error"})", std::nullopt, 400,
       R"(unsupported log level "error" (expected one of: debug, info, warn))"},
      {R"({"level":"debug","x":1})", std::nullopt, 400,
       R"(decode request: json: unknown field "x")"},
      {R"({"level":"debug"}{"level":"debug"})", std::nullopt, 400,
       "decode request: request body must contain exactly one JSON object"},
      {R"({"level":5})", std::nullopt, 400, ""},
      {R"(["debug"])", std::nullopt, 400, ""},
      {std::string(kMaxJSONBodyBytes + 10, ' '), std::nullopt, 400,
       "decode request: http: request body too large"},
      {R"({"level":"debug"})", json_no_token, 403, std::string(kTokenMessage)},
      {R"({"level":"debug"})", token_no_json, 415, std::string(kContentTypeMessage)},
  };
  // The level is not reset between cases, so a change that was wrongly accepted would show at once
  // in its own case and in the later ones.
  for (const auto& tc : cases) {
    auto w = tc.headers ? Put(tc.body, *tc.headers) : Put(tc.body);
    EXPECT_EQ(w->Code(), tc.code) << tc.body.substr(0, 40);
    if (!tc.text.empty()) {
      EXPECT_EQ(w->Body(), tc.text + "\n");
    }
    EXPECT_EQ(f_.level->LevelString(), "info");
  }
  // Sent without token or content type: the method is judged first, so the answer is 405 and not
  // 403.
  auto post = f_.Do({.method = "POST", .target = "/api/log-level"});
  EXPECT_EQ(post->Code(), 405);
  EXPECT_EQ(post->Body(), "method not allowed\n");
  EXPECT_EQ(post->SentHeaders().Get("Allow"), "GET, PUT");
}

TEST(LogLevelRouteTest, NoControllerIsCheckedBeforeTheMethod) {
  AdminFixture g;
  // Filled by hand with no level_control, which the route has to report by itself. The lambda
  // below is mutable because it adds the lifecycle to its copy and then moves that copy into
  // registerRoutes.
  routeParams q;
  q.admin_mux = g.mux;
  q.buffer = g.buffer;
  q.token = g.token;
  auto app = di::App::New({di::Invoke([q](di::Resolver& r) mutable {
    q.lifecycle = r.Lifecycle();
    return registerRoutes(std::move(q));
  })});
  ASSERT_FALSE(app->Err());
  auto w = g.Do({.method = "POST", .target = "/api/log-level"});
  // A POST would be a 405 if the method were looked at first; 500 shows that the controller check
  // comes before it.
  EXPECT_EQ(w->Code(), 500);
  EXPECT_EQ(w->Body(), "runtime log level control unavailable\n");
}

TEST_F(LogRoutesTest, SecretsNeverReachTheRecentEvents) {
  AdminFixture g;
  // The secrets are registered before the event is handled, and the event carries one in its
  // message and the other in an attribute, so both places are covered.
  log::RegisterSecrets({kTestToken, "the-runtime-key-123"});
  g.buffer = LogBuffer::New(10);
  g.Register();
  g.buffer->Handle({}, rec("ui " + kTestToken, {structlog::String("k", "the-runtime-key-123")}));
  auto body = g.Get("/api/logs")->Body();
  EXPECT_EQ(body.find(kTestToken), std::string::npos) << body;
  EXPECT_EQ(body.find("the-runtime-key-123"), std::string::npos) << body;
  // Shows that the event did reach the answer. Without it, an empty view would pass the two checks
  // above.
  EXPECT_NE(body.find("[REDACTED]"), std::string::npos) << body;
}

// A raw HTTP client: the stream's frames as they arrive.
class RawClient {
 public:
  // A failed connect does not throw; the result is kept for connected(), and later sends on the
  // socket fail.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second Close harmless, which the destructor relies on after
    // an explicit one.
    fd_ = -1;
  }
  bool Send(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process. A partial send counts as failure.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Reads until `want` has arrived (true) or the peer closes or the time runs out (false).
  bool ReadUntil(const std::string& want, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The search covers all text received since the connection opened. So a match split over two
    // reads is found, and text that came with an earlier call matches at once without reading.
    while (got_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Less than a millisecond left is cut to 0 and ends the wait here. This also keeps a
      // negative value from poll, which would take it as no time limit.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        // Set for an orderly close and for a receive error alike; WaitEnd counts either as the end
        // of the response.
        closed_ = true;
        return false;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // True when the server ends the response (the connection closes or the chunked body ends).
  bool WaitEnd(std::chrono::milliseconds limit = 5s) {
    // The text searched for is the zero-length chunk that ends a chunked body. A server that
    // closes the connection without it is caught by closed_.
    return ReadUntil("\r\n0\r\n\r\n", limit) || closed_;
  }
  bool connected() const { return connected_; }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routeParams p;
    // Short, so that a test can wait for a ping without slowing the run.
    p.ping_interval = 100ms;
    f_.Register(p);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto st = f_.app->Start(ctx);
    ASSERT_TRUE(st) << st.error().what();
    server_ = std::make_unique<net::HttpServer>(f_.mux);
    // Port 0 lets the system pick a free port; the bound one is read back and used by the clients
    // and in the Host header.
    auto bound = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().what();
    port_ = bound->port;
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  // Close makes Serve return, and assigning an empty jthread then joins the old one. In the other
  // order the join would wait for a Serve that nothing ends. The null check covers a SetUp that
  // stopped before the server was made.
  void TearDown() override {
    if (server_) server_->Close();
    serving_ = {};
  }
  std::string Request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  }
  // The count changes on the server's threads, some time after the client acts, so it is polled:
  // 500 rounds of 10 ms, about 5 seconds at most.
  bool WaitSubscribers(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (f_.buffer->Subscribers() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  AdminFixture f_;
  std::unique_ptr<net::HttpServer> server_;
  std::jthread serving_;
  uint16_t port_ = 0;
};

TEST_F(LogStreamTest, FramesPingsAndTheStopContext) {
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Request("/api/logs/stream")));
  // Without this wait the event could be handled before the stream has subscribed.
  ASSERT_TRUE(WaitSubscribers(1));
  f_.buffer->Handle({}, rec("hello <world>", {structlog::String("k", "v")}));
  // The blank line may end a ping, as these come every 100 ms, so the event's own text is awaited
  // next.
  ASSERT_TRUE(c.ReadUntil("\n\n", 5s));
  ASSERT_TRUE(c.ReadUntil("hello")) << c.got();
  EXPECT_NE(c.got().find("Content-Type: text/event-stream"), std::string::npos) << c.got();
  EXPECT_NE(c.got().find("Cache-Control: no-cache"), std::string::npos);
  int64_t seq = f_.buffer->Recent(1)[0].seq;
  // With sequence number 1 this is the line "event: log", then "id: 1", then data that begins with
  // seq 1 and the time. It pins the order of the JSON members too.
  std::string frame = "event: log\nid: " + std::to_string(seq) +
                      "\ndata: {\"seq\":" + std::to_string(seq) + ",\"time\":\"";
  EXPECT_NE(c.got().find(frame), std::string::npos) << c.got();
  EXPECT_NE(c.got().find("\"message\":\"hello \\u003cworld\\u003e\",\"attrs\":{\"k\":\"v\"}}\n\n"),
            std::string::npos)
      << c.got();
  EXPECT_TRUE(c.ReadUntil(": ping\n\n", 5s)) << c.got();

  // Stopping the application ends the open stream and frees its queue.
  auto stopped = f_.app->Stop(base::Context::Background());
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_TRUE(c.WaitEnd()) << c.got();
  EXPECT_TRUE(WaitSubscribers(0));
}

// issue 30 decided: the headers are written and flushed at once, before any event or ping.
TEST(LogStreamHeadersTest, HeadersArriveBeforeTheFirstEventOrPing) {
  AdminFixture f;
  f.Register();  // the 15 s ping
  ASSERT_TRUE(f.app->Start(base::Context::Background()));
  net::HttpServer server(f.mux);
  auto bound = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().what();
  std::jthread serving([&] { (void)server.Serve(); });
  RawClient c(bound->port);
  ASSERT_TRUE(c.Send("GET /api/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The 5 second limit is well below the 15 second ping and nothing is logged here, so the headers
  // must have been flushed on their own.
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", 5s)) << c.got();
  EXPECT_TRUE(c.got().starts_with("HTTP/1.1 200 OK\r\n")) << c.got();
  EXPECT_NE(c.got().find("Content-Type: text/event-stream"), std::string::npos) << c.got();
  (void)f.app->Stop(base::Context::Background());
  // Needed before the scope ends: the thread is destroyed first and joins, which waits until Serve
  // has returned.
  server.Close();
}

// issue 30 decided: at most 32 live streams; more get 503, and a closed stream gives its place
// back. Issue 41 decided: the cap is per route, so full log streams leave the assistant's
// stream its own places.
TEST_F(LogStreamTest, OpenStreamsAreCapped) {
  // Holding the clients keeps their connections open, and with them the places they take.
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(open.back()->Send(Request("/api/logs/stream")));
    // Waiting for each set of headers makes sure the stream has its place before the next one
    // asks, so the 33rd request is the refused one.
    ASSERT_TRUE(open.back()->ReadUntil("\r\n\r\n", 10s)) << i << open.back()->got();
    ASSERT_TRUE(open.back()->got().starts_with("HTTP/1.1 200 OK")) << open.back()->got();
  }
  RawClient refused(port_);
  ASSERT_TRUE(refused.Send(Request("/api/logs/stream")));
  ASSERT_TRUE(refused.ReadUntil("too many open event streams\n", 10s)) << refused.got();
  EXPECT_TRUE(refused.got().starts_with("HTTP/1.1 503 Service Unavailable")) << refused.got();
  RawClient assistant(port_);
  ASSERT_TRUE(assistant.Send(Request("/api/quarn/events/stream?token=" + kTestToken)));
  // The fixture has no bridge: the route itself answers, past the cap.
  EXPECT_TRUE(assistant.ReadUntil("quarn bridge unavailable\n", 10s)) << assistant.got();

  open.pop_back();
  ASSERT_TRUE(WaitSubscribers(31));
  // The subscriber count may drop before the place itself is given back, so the request is
  // repeated. Each round uses a fresh client, whose socket closes at the end of the round if it
  // was refused.
  for (int i = 0; i < 500; ++i) {
    RawClient again(port_);
    ASSERT_TRUE(again.Send(Request("/api/logs/stream")));
    ASSERT_TRUE(again.ReadUntil("\r\n\r\n", 10s)) << again.got();
    if (again.got().starts_with("HTTP/1.1 200 OK")) break;
    ASSERT_LT(i, 499) << "the closed stream's place never came back";
    std::this_thread::sleep_for(10ms);
  }
  (void)f_.app->Stop(base::Context::Background());
}

TEST_F(LogStreamTest, ClosedClientFreesItsQueue) {
  {
    // The inner scope ends the client: its destructor closes the socket, and the server has to
    // notice that without the application being stopped.
    RawClient c(port_);
    ASSERT_TRUE(c.Send(Request("/api/logs/stream")));
    ASSERT_TRUE(WaitSubscribers(1));
  }
  EXPECT_TRUE(WaitSubscribers(0));
  (void)f_.app->Stop(base::Context::Background());
}

TEST_F(LogStreamTest, NoStreamWithoutFlushing) {
  net::ResponseRecorder w;
  struct NoFlush : net::ResponseRecorder {
    bool CanFlush() const override { return false; }
  } nf;
  // Built by hand and served straight through the mux, so there is no connection to supply the
  // peer address and host; both are set to loopback values here.
  auto r = net::NewServerRequest("GET", "/api/logs/stream");
  r.remote_addr = "127.0.0.1:1";
  r.host = "127.0.0.1:1";
  f_.mux->Serve(nf, r);
  EXPECT_EQ(nf.Code(), 500);
  EXPECT_EQ(nf.Body(), "streaming unsupported\n");
  (void)f_.app->Stop(base::Context::Background());
}

}  // namespace
}  // namespace grellix::adminui
