/*
 * Tests the streamable HTTP handler at three levels: over a real loopback server with the
 * project's HTTP client, over a raw socket for bodies that client would not send, and by calling
 * the handler directly where Host must be forged. The fixture starts a fresh server with an echo
 * tool for each test and shuts it down afterwards. Tests that need a session first post kInit and
 * carry the returned session ID in later requests.
 */
#include "mcp/streamable_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/subprocess.h"
#include "net/client.h"
#include "net/curl_transport.h"

namespace grellix::mcp {
namespace {

using base::Context;
using namespace std::chrono_literals;

// The name, instructions and tool name set here are the values SDKClient expects to read back.
std::shared_ptr<Server> EchoServer() {
  auto s = std::make_shared<Server>(ServerInfo{"echo-server", "", "9.9"}, "Say something.");
  Tool t;
  t.name = "echo";
  t.input_schema = Json::parse(
      R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  t.handler = [](const Context&, const Json& args) -> base::Result<CallToolResult> {
    return CallToolResult::Text(args["text"].get<std::string>());
  };
  s->AddTool(t);
  return s;
}

class StreamableServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback checks are on for every test, so requests need a loopback Host to get past
    // them.
    handler_ = NewStreamableHTTPHandler(EchoServer(), {.loopback_only = true});
    http_ = std::make_unique<net::HttpServer>(handler_);
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide; the real one is
    // read back from bound.
    auto bound = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound);
    url_ = "http://" + bound->String() + "/mcp";
    // Serve blocks while the server runs, so it gets its own thread.
    serving_ = std::jthread([this] { (void)http_->Serve(); });
  }
  void TearDown() override {
    // Shutdown has to come before the fixture is destroyed, because the serving thread is joined
    // there and ends only when Serve returns.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)http_->Shutdown(ctx);
    cancel();
  }

  // The body is left as a stream for the caller, which lets a test hold a response that has not
  // ended yet.
  net::Response Send(std::string method, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
    auto req = net::NewRequest(Context::Background(), method, url_, net::Body(std::move(body)));
    EXPECT_TRUE(req);
    for (auto& [k, v] : headers) req->headers.Set(k, v);
    net::Client client(net::NewCurlTransport({}), net::RedirectPolicy::Follow());
    auto resp = client.Do(std::move(*req));
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().what());
    return std::move(*resp);
  }

  std::shared_ptr<StreamableHTTPHandler> handler_;
  std::unique_ptr<net::HttpServer> http_;
  std::string url_;
  // Declared last, so it is destroyed and joined first, while the server it uses still exists.
  std::jthread serving_;
};

// The order matters: test cases pick Content-Type as index 0 and Accept as index 1 to replace one
// of them.
const std::vector<std::pair<std::string, std::string>> kPostHeaders = {
    {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

TEST_F(StreamableServerTest, SessionsAndStatuses) {
  auto init = Send("POST", kInit, kPostHeaders);
  ASSERT_EQ(init.status, 200);
  std::string session = init.headers.Get("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(init.headers.Get("Content-Type"), "text/event-stream");
  auto body = init.body->ReadAll();
  ASSERT_TRUE(body);
  // Checks the event framing and the start of the message together: ID 1 comes from kInit, and
  // "result" rules out an error reply.
  EXPECT_NE(body->find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\""),
            std::string::npos)
      << *body;

  // Takes the headers by value, so the session ID is added to a copy and kPostHeaders stays as it
  // is.
  auto with = [&](std::vector<std::pair<std::string, std::string>> h) {
    h.push_back({"Mcp-Session-Id", session});
    return h;
  };
  struct Case {
    std::string name, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // The rows share one session and run in order: "delete" ends it, and "after delete" gets 404 for
  // that reason. New rows that need the session belong before "delete". Each refused POST spoils
  // one thing and keeps the rest valid, so its status points to a single check.
  const std::vector<Case> cases = {
      {"notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       with(kPostHeaders), 202},
      {"call", "POST", ping, with(kPostHeaders), 200},
      {"no session", "POST", ping, kPostHeaders, 400},
      {"unknown session",
       "POST",
       ping,
       {kPostHeaders[0], kPostHeaders[1], {"Mcp-Session-Id", "nope"}},
       404},
      {"wrong type", "POST", ping, with({{"Content-Type", "text/plain"}, kPostHeaders[1]}), 415},
      {"accept json only", "POST", ping, with({kPostHeaders[0], {"Accept", "application/json"}}),
       406},
      {"bad json", "POST", "{", with(kPostHeaders), 400},
      {"bad version", "POST", ping,
       with({kPostHeaders[0], kPostHeaders[1], {"Mcp-Protocol-Version", "1999-01-01"}}), 400},
      {"cross origin", "POST", ping,
       with({kPostHeaders[0], kPostHeaders[1], {"Origin", "http://evil.example"}}), 403},
      {"fetch site", "POST", ping,
       with({kPostHeaders[0], kPostHeaders[1], {"Sec-Fetch-Site", "cross-site"}}), 403},
      {"put", "PUT", "", with({}), 405},
      {"delete", "DELETE", "", with({}), 200},
      {"after delete", "POST", ping, with(kPostHeaders), 404},
  };
  for (const auto& c : cases) {
    auto resp = Send(c.method, c.body, c.headers);
    EXPECT_EQ(resp.status, c.want) << c.name;
  }
}

// What a raw client gets for one request on a new connection, read to the server's close.
std::string RawExchange(const std::string& url, const std::string& request) {
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // If the connection fails, the result stays empty and the caller's prefix check reports it. The
  // result of send is dropped, since a server that refuses a body may stop reading early.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);  // a body cut short ends here
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Each wait is limited to ten seconds, so a silent server yields what has arrived instead of
    // hanging the test.
    while (::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// issue 77: a malformed or cut chunked body is a bad request (400); only a body past
// max_body_bytes is 413.
TEST_F(StreamableServerTest, AMalformedBodyIs400AndOnlyAnOverLongOne413) {
  // No Content-Length is sent, so the chunk sizes alone say where the body ends. No session ID is
  // needed, because the body is read before sessions are looked at.
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string init(kInit);
  // 5 MiB against the default limit of 4 MiB. Spaces after a JSON value are legal, so size is the
  // only thing wrong with that body.
  const std::string big(5 << 20, ' ');
  struct Row {
    std::string name, body;
    std::string want;
  };
  // Eighteen f digits are 72 bits, more than a 64-bit size holds. In "helloX0" the X stands where
  // the line end after five bytes belongs. The cut row announces the full length of kInit but
  // sends ten bytes before the sending side closes.
  const std::vector<Row> rows = {
      {"hex prefix", "0x5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"size too long", "ffffffffffffffffff\r\nx\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"data without its CRLF", "5\r\nhelloX0\r\n\r\n", "HTTP/1.1 400 "},
      {"cut", fmt::format("{:x}\r\n{}", init.size(), init.substr(0, 10)), "HTTP/1.1 400 "},
      {"past the limit",
       fmt::format("{:x}\r\n{}{}\r\n0\r\n\r\n", big.size() + init.size(), init, big),
       "HTTP/1.1 413 "},
  };
  for (const auto& row : rows) {
    const std::string got = RawExchange(url_, head + row.body);
    EXPECT_TRUE(got.starts_with(row.want)) << row.name << ": " << got.substr(0, 200);
  }
}

TEST_F(StreamableServerTest, DNSRebindingHostRefused) {
  // The transport sets Host itself, so the handler is called directly here.
  for (std::string host : {"attacker.example:8080", "127.0.0.1.nip.io"}) {
    auto r = net::NewServerRequest("POST", "/mcp", kInit);
    // The peer address is loopback, as it would be in a rebinding attempt, so the refusal has to
    // come from Host.
    r.remote_addr = "127.0.0.1:5000";
    r.host = host;
    for (auto& [k, v] : kPostHeaders) r.headers.Set(k, v);
    net::ResponseRecorder w;
    handler_->Serve(w, r);
    EXPECT_EQ(w.Code(), 403) << host;
  }
  auto r = net::NewServerRequest("POST", "/mcp", kInit);
  // This Host passes, which leaves Origin as the reason for the 403.
  r.host = "localhost:9";
  for (auto& [k, v] : kPostHeaders) r.headers.Set(k, v);
  r.headers.Set("Origin", "http://evil.example");
  net::ResponseRecorder w;
  handler_->Serve(w, r);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_TRUE(internal::IsLoopbackOrigin("http://127.0.0.1:5173"));
  EXPECT_FALSE(internal::IsLoopbackOrigin("http://localhost.evil.example"));
  // Browsers send the word "null" for opaque origins; it has no scheme and is refused.
  EXPECT_FALSE(internal::IsLoopbackOrigin("null"));
}

TEST_F(StreamableServerTest, StandaloneStreamEndsAtShutdown) {
  auto init = Send("POST", kInit, kPostHeaders);
  std::string session = init.headers.Get("Mcp-Session-Id");
  // Returns while the stream is still open, because the handler flushes its headers before it
  // starts waiting.
  auto stream = Send("GET", "", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}});
  ASSERT_EQ(stream.status, 200);
  std::jthread stopper([this] {
    // The delay gives ReadAll below time to start, so the shutdown meets a stream that is being
    // read.
    std::this_thread::sleep_for(200ms);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)http_->Shutdown(ctx);
    cancel();
  });
  // Keeps a stream that never ends from hanging the test; ReadAll then stops at ten seconds and
  // the check below fails.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto rest = stream.body->ReadAll(ctx);
  EXPECT_FALSE(ctx.Done());  // ended by the shutdown, well before the timeout
  cancel();
}

// The SDK client from npm against the handler.
TEST_F(StreamableServerTest, SDKClient) {
  std::string e2e = std::string(GRELLIX_TEST_SOURCE_DIR) + "/tests/e2e";
  if (!std::filesystem::exists(e2e + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "tests/e2e/node_modules is missing";
  }
  base::SpawnOptions o(base::ChildEnv::Without({}));
  o.argv = {"node", e2e + "/sdk-client.mjs", url_, "echo", R"({"text":"hi there"})"};
  o.stdout_mode = base::StdioMode::kPipe;
  auto p = base::Process::Spawn(std::move(o));
  ASSERT_TRUE(p) << p.error().what();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  // Output is read to its end before Wait, since a child blocked on a full pipe would never exit.
  // Both steps share the 60 seconds.
  auto out = (*p)->Stdout()->ReadAll(ctx);
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_TRUE(out);
  ASSERT_TRUE(st && st->Success()) << *out;
  // The whole output is parsed as one document, so the script may print nothing else to stdout.
  auto doc = Json::parse(*out);
  EXPECT_EQ(doc["serverInfo"]["name"], "echo-server");
  EXPECT_EQ(doc["instructions"], "Say something.");
  EXPECT_EQ(doc["tools"], Json::parse(R"(["echo"])"));
  EXPECT_EQ(doc["result"]["content"][0]["text"], "hi there");
  EXPECT_EQ(handler_->SessionCount(), 0u);  // the client ended its session
}

}  // namespace
}  // namespace grellix::mcp
