// JSON-RPC forwarding: the posts each outcome calls for, on scripted connections and on a
// real in-process MCP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "di/internal/test_support.h"
#include "di/lifecycle.h"
#include "di/signals.h"
#include "dispatcher/internal/processor.h"
#include "dispatcher/internal/test_util.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "mcpclient/stdio.h"
#include "net/client.h"

namespace grellix::dispatcher::internal {
namespace {

using namespace dispatcher::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The payloads are compared as parsed values, so key order and spacing don't matter. A payload
// that isn't valid JSON makes parse throw, which fails the test instead of comparing as unequal.
json J(const std::string& s) { return json::parse(s); }

// The invariant of every command: any number of notifications, then at most one final
// answer, which comes last; every post carries the command's shard token.
void ExpectWellFormed(const std::vector<post>& posts, const std::string& shard) {
  // Whatever is not a notification counts as final here, an acknowledgement as well as a response.
  // The function takes the posts of one command; posts of several commands mixed together would
  // count as several finals.
  int finals = 0;
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].shard_token, shard) << "post " << i;
    if (posts[i].type != types::ResponseTypeJSONRPCNotification) {
      ++finals;
      // The subtraction can't wrap below zero, since the loop body runs only when there is at
      // least one post.
      EXPECT_EQ(i, posts.size() - 1) << "a final answer that is not last";
    }
  }
  // Zero finals pass as well, because a command stopped by the agent ends without one. A test that
  // needs exactly one has to check the number of posts itself.
  EXPECT_LE(finals, 1);
}

// Wires a processor to a recording responder and a capturing logger, so that a test can judge a
// command by what was posted and logged. Build copies the current logs_ and responder_ pointers
// into the processor. A test that wants fresh ones must therefore replace them before calling
// Build; a processor built earlier goes on writing to the old objects.
class ForwardingFixture : public ::testing::Test {
 protected:
  // The default lifetime of ten minutes is far longer than a test runs, so a test that doesn't
  // pass its own ttl can't be ended by the lifetime.
  std::shared_ptr<Processor> Build(std::shared_ptr<ForwardingTransport> main,
                                   std::chrono::nanoseconds ttl = std::chrono::minutes(10)) {
    processorParams p;
    p.Logger = std::make_shared<structlog::Logger>(logs_);
    ChannelBindings b;
    // Both channels are bound to the same transport, so the test's one scripted or real server
    // stands behind each of them. The posts checked in the outcome table are expected to name
    // "main".
    b[types::Channel("main")] = {main, 0, nullptr, true, true};
    b[types::Channel("harpoon")] = {main, 0, [] { return false; }, true, false};
    p.Bindings = b;
    p.TunnelResponder = responder_;
    config::MCPConfig mcp;
    // The query is there to be looked for: ConnectFailure checks that host and path are logged,
    // that the query is marked as redacted, and that the word "secret" turns up in no log
    // attribute.
    mcp.server_url = config::Url("https://mcp.corp:8443/mcp?key=secret");
    mcp.connection_max_ttl = ttl;
    p.MCPConfig = std::make_shared<config::MCPConfig>(mcp);
    p.OAuthHTTPClient = std::make_shared<net::Client>(nullptr, net::RedirectPolicy::Follow());
    config::ControlPlaneConfig cp;
    cp.tunnel_id = types::TunnelID("tunnel_t");
    p.ControlPlaneCfg = std::make_shared<config::ControlPlaneConfig>(cp);
    p.MeterProvider = meters_;
    auto built = NewProcessor(std::move(p));
    // The error text is streamed only when the expectation fails, so error() isn't called on a
    // processor that was built.
    EXPECT_TRUE(built) << built.error().what();
    return *built;
  }

  std::shared_ptr<captureHandler> logs_ = std::make_shared<captureHandler>();
  std::shared_ptr<recordingResponder> responder_ = std::make_shared<recordingResponder>();
  std::shared_ptr<telemetry::MeterProvider> meters_ = telemetry::MeterProvider::New();
};

// Builds a header map with Add, so a name given twice keeps both values. Names may come out in
// another letter case than they went in: the 401 row passes "WWW-Authenticate" and expects
// "Www-Authenticate" in the post.
HeaderMap H(std::initializer_list<std::pair<std::string, std::string>> kv) {
  HeaderMap h;
  for (auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// One post a scenario expects. The comparison covers the whole header map, so a header that is
// posted but not listed here fails the test just as a missing one does.
struct expectedPost {
  types::ResponseType type;
  int64_t code;
  std::string payload;                         // JSON, compared semantically; empty: none
  std::map<std::string, std::string> headers;  // exactly these (first values)
};

// One command and all that should follow from it. The rows are aggregate-initialized in the order
// of these fields, so a new field belongs at the end, with a default, or every row has to change.
struct scenario {
  std::string name;
  // True sends a tools/call with the ID 7, false sends a notification, which has no ID and
  // therefore expects an error body without one.
  bool call = true;
  mcpclient::WriteOutcome write;
  // What the connection yields, in order, after the write. A call with an empty list gets nothing
  // to read, which is how the lifetime row makes the read last until its 50 ms are over.
  std::vector<base::Result<mcp::Message>> reads;
  std::vector<expectedPost> posts;
  // Whether the relay must have closed the connection at least once. The rows expect it after a
  // read that went wrong or ran out of time, and not after a proper answer or a failed write.
  bool closed = false;
  std::string log;  // a record that must be there
  std::chrono::nanoseconds ttl = std::chrono::minutes(10);
};

// Builds what the scripted write returns. Status, headers and error are independent of each other,
// so a row can pair a 200 with an error, or give an error with no status at all (0).
mcpclient::WriteOutcome Outcome(int status, std::optional<HeaderMap> headers = std::nullopt,
                                std::optional<base::Error> err = std::nullopt) {
  mcpclient::WriteOutcome o;
  o.status = status;
  o.headers = std::move(headers);
  if (err) o.error = base::Fail(*err);
  return o;
}

// Runs each row through a processor of its own and compares the posts field by field. The rows pin
// how the write outcome becomes the posted code: 0 without an error is posted as 200, 0 with an
// error as 502, 401 with an error stays 401, and 200 with an error becomes 502.
TEST_F(ForwardingFixture, PostsForEachOutcome) {
  const auto sse =
      H({{"Content-Type", "text/event-stream; charset=utf-8"}, {"Mcp-Session-Id", "s-1"}});
  const auto progress = mcp::NewNotification("notifications/progress", R"({"progress":1})");
  const auto progress2 = mcp::NewNotification("notifications/progress", R"({"progress":2})");
  // The ID 7 is the one the loop below gives its call. The relay takes a response as the answer
  // only when the ID agrees in value and in kind, so the string "7" in a later row is refused.
  const auto result = mcp::NewResult(mcp::JsonRpcId::Number(7), R"({"content":[]})");
  const std::string progress_json =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string progress2_json =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2}})";
  const std::string result_json = R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})";

  // When the upstream sends no Content-Type, the default depends on the post: in the row whose
  // stream ends early, the notification goes out as text/event-stream and the final error as
  // application/json. When the upstream did send one, a forwarded message keeps it, and so does
  // the error made from a plain status 500.
  std::vector<scenario> cases = {
      {"event stream: notifications then the response",
       true,
       Outcome(200, sse),
       {progress, progress2, result},
       {{types::ResponseTypeJSONRPCNotification,
         200,
         progress_json,
         {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Mcp-Session-Id", "s-1"}}},
        {types::ResponseTypeJSONRPCNotification,
         200,
         progress2_json,
         {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Mcp-Session-Id", "s-1"}}},
        {types::ResponseTypeJSONRPCResponse,
         200,
         result_json,
         {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Mcp-Session-Id", "s-1"}}}},
       false},
      {"stdio: no status, no headers",
       true,
       Outcome(0),
       {result},
       {{types::ResponseTypeJSONRPCResponse,
         200,
         result_json,
         {{"Content-Type", "application/json"}}}},
       false,
       "overriding Content-Type header"},
      {"json answer keeps a notification's own content type",
       true,
       Outcome(200, H({{"Content-Type", "application/json"}})),
       {progress, result},
       {{types::ResponseTypeJSONRPCNotification,
         200,
         progress_json,
         {{"Content-Type", "application/json"}}},
        {types::ResponseTypeJSONRPCResponse,
         200,
         result_json,
         {{"Content-Type", "application/json"}}}},
       false},
      {"401 with a challenge",
       true,
       Outcome(401, H({{"WWW-Authenticate", R"(Bearer resource_metadata="x")"}}),
               base::Error::New("401 Unauthorized")),
       {},
       {{types::ResponseTypeJSONRPCResponse,
         401,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Unauthorized: 401 Unauthorized"}})",
         {{"Content-Type", "application/json"},
          {"Www-Authenticate", R"(Bearer resource_metadata="x")"}}}},
       false,
       "dispatcher received MCP upstream error; posted error response to control plane"},
      {"write failed without status",
       true,
       Outcome(0, std::nullopt, base::Error::New("broken pipe")),
       {},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: broken pipe"}})",
         {{"Content-Type", "application/json"}}}},
       false},
      // A failed write never reads as a success, whatever status it came with.
      {"200 whose body could not be decoded",
       true,
       Outcome(200, H({{"Content-Type", "application/json"}}),
               base::Error::New("decode response: invalid character")),
       {},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: decode response: invalid character"}})",
         {{"Content-Type", "application/json"}}}},
       false},
      {"status 500 without error keeps the upstream content type",
       true,
       Outcome(500, H({{"Content-Type", "text/plain"}})),
       {},
       {{types::ResponseTypeJSONRPCResponse,
         500,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal Server Error"}})",
         {{"Content-Type", "text/plain"}}}},
       false},
      // (issue 41) every call that ends without its answer gets the terminal error.
      {"response id of another kind",
       true,
       Outcome(200),
       {mcp::NewResult(mcp::JsonRpcId::String("7"), "{}")},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: MCP server answered with the ID \"7\", not the call's ID 7"}})",
         {{"Content-Type", "application/json"}}}},
       true,
       "Received response without valid ID"},
      {"stream ends before the answer",
       true,
       Outcome(200),
       {progress, base::Fail(mcp::ErrEOF())},
       {{types::ResponseTypeJSONRPCNotification,
         200,
         progress_json,
         {{"Content-Type", "text/event-stream"}}},
        {types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: EOF"}})",
         {{"Content-Type", "application/json"}}}},
       true,
       "MCP connection closed while reading response"},
      {"other read failure",
       true,
       Outcome(200),
       {base::Fail(base::Error::New("bad frame"))},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: bad frame"}})",
         {{"Content-Type", "application/json"}}}},
       true,
       "failed to read response from MCP server"},
      {"the server asks something",
       true,
       Outcome(200),
       {mcp::NewCall(mcp::JsonRpcId::Number(1), "sampling/createMessage", "{}")},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: MCP server sent the request \"sampling/createMessage\" instead of a response"}})",
         {{"Content-Type", "application/json"}}}},
       true,
       "received non-response message from MCP server"},
      {"connection lifetime passes",
       true,
       Outcome(200),
       {},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Bad Gateway: no response from MCP server within the connection lifetime of 50ms"}})",
         {{"Content-Type", "application/json"}}}},
       true,
       "MCP connection TTL reached; stopping response forwarding",
       std::chrono::milliseconds(50)},
      {"hosted notification accepted",
       false,
       Outcome(202, H({{"Date", "today"}})),
       {},
       {{types::ResponseTypeNotificationAck, 202, "", {{"Date", "today"}}}},
       false,
       "dispatcher acknowledged notification with control plane"},
      {"hosted notification refused",
       false,
       Outcome(0, std::nullopt, base::Error::New("refused")),
       {},
       {{types::ResponseTypeJSONRPCResponse,
         502,
         R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Bad Gateway: refused"}})",
         {{"Content-Type", "application/json"}}}},
       false},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh recorders for each row, set before Build takes them; otherwise posts and log records
    // of earlier rows would be counted here too.
    responder_ = std::make_shared<recordingResponder>();
    logs_ = std::make_shared<captureHandler>();
    auto conn = std::make_shared<scriptedConnection>();
    conn->write = c.write;
    for (auto& r : c.reads) conn->reads.push_back(r);
    auto processor = Build(std::make_shared<scriptedTransport>(conn), c.ttl);
    // The fields stay at their defaults, and the shard token "shard-A" checked below is the one
    // such a command carries.
    commandFields f;
    auto cmd = c.call ? Call(f, 7, "tools/call", R"({"name":"echo"})")
                      : Notification(f, "notifications/initialized");
    // Success here means that the command was dealt with, not that the upstream answered: the rows
    // that end in a 401, 500 or 502 post expect it too.
    auto st = processor->Process(Context::Background(), cmd);
    EXPECT_TRUE(st) << st.error().what();
    auto posts = responder_->Posts();
    ExpectWellFormed(posts, "shard-A");
    // Has to be an ASSERT: the loop below indexes c.posts with the index of the actual posts and
    // would run past its end if there were more of them.
    ASSERT_EQ(posts.size(), c.posts.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(posts[i].type, c.posts[i].type);
      EXPECT_EQ(posts[i].code, c.posts[i].code);
      EXPECT_EQ(posts[i].channel, "main");
      // An empty expectation means that no body was posted. It is handled apart because parsing an
      // empty string as JSON would throw.
      if (c.posts[i].payload.empty()) {
        EXPECT_TRUE(posts[i].payload.empty());
      } else {
        EXPECT_EQ(J(posts[i].payload), J(c.posts[i].payload));
      }
      // Reduces the posted headers to the first value of each name. Absent headers give an empty
      // map, and a name without values gives an empty string, since front() on an empty list is
      // undefined.
      std::map<std::string, std::string> got;
      if (posts[i].headers) {
        for (const auto& [k, v] : *posts[i].headers) got[k] = v.empty() ? "" : v.front();
      }
      EXPECT_EQ(got, c.posts[i].headers);
    }
    // Compares whether the connection was closed, not how often, so a relay that closes it twice
    // passes as well.
    EXPECT_EQ(conn->Closes() > 0, c.closed);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_->Find(c.log)) << c.log;
    }
  }
}

// (issue 41) However the relay of a call ends, the call gets exactly one final reply: its
// answer when one was sent, else the terminal error (502, the call's id, "Bad Gateway: " and
// the cause) with the headers a final answer would have had; never a second one.
TEST_F(ForwardingFixture, EveryEndingGetsExactlyOneFinalReply) {
  // The way the upstream answered the write. Each wire is run with each ending, 3 by 11
  // combinations, to show that the final reply doesn't depend on the kind of transport.
  struct wire {
    std::string name;
    mcpclient::WriteOutcome write;
    // Expected on the answer and on the terminal error alike: on the event stream wire even the
    // 502 goes out as text/event-stream.
    std::string content_type;  // of a final reply
  };
  const std::vector<wire> wires = {
      {"event stream", Outcome(200, H({{"Content-Type", "text/event-stream"}})),
       "text/event-stream"},
      {"json", Outcome(200, H({{"Content-Type", "application/json"}})), "application/json"},
      {"stdio", Outcome(0), "application/json"},
  };
  const auto note = [] { return mcp::NewNotification("notifications/progress", "{}"); };
  // One way for the relay of a call to end, with the cause expected in the error. The same text
  // serves for the posted message, after the prefix "Bad Gateway: ", and for the error attribute
  // of the log record.
  struct ending {
    std::string name;
    std::vector<base::Result<mcp::Message>> reads;
    std::string cause;  // "" for the answer itself
    // How many notifications the responder is expected to record. With the final reply that makes
    // notifications + 1 posts, for example 4 in the row that sends three until the lifetime
    // passes. A refused notification isn't recorded, so that row has 0.
    size_t notifications = 0;
    // Set up the responder: 'r' refuses the final answer before sending, 'n' refuses the
    // notifications, 'f' fails every post after sending.
    char responder = ' ';
    // When not empty, the scripted connection throws this text once its reads are used up. The
    // relay has to catch it and report it as "relay failed: " and the text, so the call still gets
    // its reply.
    std::string throw_past_script;
    // Only a row meant to end by the lifetime gets a short one: under it, every other row's
    // posts would race the lifetime too.
    bool until_lifetime = false;
  };
  // Carries the ID 7 of the call made below. The rows that answer with 8, with the string "7" or
  // with no ID differ from it in just that point.
  const auto answer = mcp::NewResult(mcp::JsonRpcId::Number(7), R"({"content":[]})");
  const std::vector<ending> endings = {
      {"answer", {note(), answer}, "", 1},
      {"id of another kind",
       {mcp::NewResult(mcp::JsonRpcId::String("7"), "{}")},
       R"(MCP server answered with the ID "7", not the call's ID 7)"},
      {"another call's id",
       {note(), mcp::NewResult(mcp::JsonRpcId::Number(8), "{}")},
       "MCP server answered with the ID 8, not the call's ID 7",
       1},
      {"no id",
       {mcp::NewResult(mcp::JsonRpcId::None(), "{}")},
       "MCP server answered with the ID null, not the call's ID 7"},
      {"stream closed", {note(), base::Fail(mcp::ErrEOF())}, "EOF", 1},
      {"silent until the lifetime",
       {},
       "no response from MCP server within the connection "
       "lifetime of 100ms",
       0,
       ' ',
       "",
       true},
      {"notifications until the lifetime",
       {note(), note(), note()},
       "no response from MCP server within the connection lifetime of 100ms",
       3,
       ' ',
       "",
       true},
      {"server request",
       {mcp::NewCall(mcp::JsonRpcId::Number(1), "roots/list", "{}")},
       R"(MCP server sent the request "roots/list" instead of a response)"},
      {"notification refused",
       {note(), answer},
       "forward notification: controlplane responder: marshal payload: refused",
       0,
       'n'},
      {"answer refused",
       {answer},
       "post response: controlplane responder: marshal payload: refused",
       0,
       'r'},
      {"exception", {note()}, "relay failed: boom", 1, ' ', "boom"},
  };
  for (const auto& w : wires) {
    for (const auto& e : endings) {
      SCOPED_TRACE(w.name + " / " + e.name);
      responder_ = std::make_shared<recordingResponder>();
      logs_ = std::make_shared<captureHandler>();
      if (e.responder == 'r') {
        // Refuses by code, so the answer with its 200 is turned away while the terminal error with
        // its 502 gets through. The row that uses this has no notifications, which would be
        // refused by the same test.
        responder_->Refuse([](const types::TunnelResponse& r) { return r.ResponseCode() != 502; });
      } else if (e.responder == 'n') {
        // Refuses by type, so that the terminal error which follows the refused notification can
        // still be posted.
        responder_->Refuse([](const types::TunnelResponse& r) {
          return r.Type() == types::ResponseTypeJSONRPCNotification;
        });
      }
      auto conn = std::make_shared<scriptedConnection>();
      conn->write = w.write;
      for (const auto& r : e.reads) conn->reads.push_back(r);
      conn->throw_past_script = e.throw_past_script;
      // The 100 ms here and the "100ms" in the expected causes above belong together; change one
      // and the other must follow.
      auto processor =
          Build(std::make_shared<scriptedTransport>(conn),
                e.until_lifetime ? std::chrono::milliseconds(100) : std::chrono::minutes(10));
      (void)processor->Process(Context::Background(), Call({}, 7, "tools/call"));
      auto posts = responder_->Posts();
      ExpectWellFormed(posts, "shard-A");
      // Guards the call of back() below, which is undefined on an empty list, and rules out a
      // second final reply.
      ASSERT_EQ(posts.size(), e.notifications + 1);
      const post& last = posts.back();
      EXPECT_EQ(last.type, types::ResponseTypeJSONRPCResponse);
      EXPECT_EQ(last.headers->Get("Content-Type"), w.content_type);
      // The row that ends with the answer itself: the server's message must arrive unchanged, and
      // no terminal error may have been logged. The checks after this block are for the 502 rows,
      // hence the continue.
      if (e.cause.empty()) {
        EXPECT_EQ(last.code, 200);
        EXPECT_EQ(J(last.payload), J(mcp::Encode(answer)));
        EXPECT_FALSE(
            logs_->Find("dispatcher posted terminal downstream error response to "
                        "control plane"));
        continue;
      }
      EXPECT_EQ(last.code, 502);
      EXPECT_EQ(J(last.payload),
                json({{"jsonrpc", "2.0"},
                      {"id", 7},
                      {"error", {{"code", -32603}, {"message", "Bad Gateway: " + e.cause}}}}));
      auto warn =
          logs_->Find("dispatcher posted terminal downstream error response to control plane");
      ASSERT_TRUE(warn);
      // The log has the bare cause, without the "Bad Gateway: " of the posted message, and the ID
      // as the text "7" where the payload has the number 7.
      EXPECT_EQ(warn->attrs["error"], e.cause);
      EXPECT_EQ(warn->attrs["rpc_request_id"], "7");
    }
  }

  // A final answer whose post failed once sent may have arrived: nothing follows it.
  responder_ = std::make_shared<recordingResponder>();
  // FailWith makes posts fail after they were sent, unlike Refuse, which turns them away before.
  // That difference decides what follows: a refused answer is replaced by a 502, a failed one is
  // left alone.
  responder_->FailWith(base::Error::New("controlplane responder: unexpected status 500"));
  auto conn = std::make_shared<scriptedConnection>();
  conn->write = Outcome(200);
  conn->reads.push_back(answer);
  ASSERT_TRUE(Build(std::make_shared<scriptedTransport>(conn))
                  ->Process(Context::Background(), Call({}, 7, "tools/call")));
  // The one failure is the answer's own post. Had a terminal error been tried after it, that would
  // have failed too and the count would be 2.
  EXPECT_EQ(responder_->Failed(), 1);
}

// (issue 41) A stopping agent posts nothing more: a call whose context ends gets no terminal
// error, whatever ended its reading.
TEST_F(ForwardingFixture, NoTerminalErrorOnceTheCommandContextEnded) {
  // Without the EOF nothing is scripted, so the ended context is what stops the relay. With it the
  // connection also offers a read error that would earn a 502 on a live context, and the ended
  // context must win.
  for (bool eof : {false, true}) {
    SCOPED_TRACE(eof);
    responder_ = std::make_shared<recordingResponder>();
    auto conn = std::make_shared<scriptedConnection>();
    conn->write = Outcome(200);
    if (eof) conn->reads.push_back(base::Fail(mcp::ErrEOF()));
    auto processor = Build(std::make_shared<scriptedTransport>(conn));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before Process is called, so the outcome doesn't hang on how far the relay has got
    // when the cancellation comes.
    cancel();
    (void)processor->Process(ctx, Call({}, 7, "tools/call"));
    EXPECT_TRUE(responder_->Posts().empty());
    // Refused posts are not among Posts(), so an empty list alone wouldn't show that nothing was
    // tried. The two counters do.
    EXPECT_EQ(responder_->Failed() + responder_->Refused(), 0);
  }
}

// A stopping agent posts nothing more, whichever part its stop reaches first: a peer the
// stop ended (a stdio child the stop signal was passed on to) ends the read with a
// cancellation while the command's context is still live, and the call gets no terminal
// error. A peer that ends by itself still gets the call its 502.
TEST_F(ForwardingFixture, NoTerminalErrorWhenTheStopEndsThePeerBeforeTheCommandContext) {
  const auto note = [] { return mcp::NewNotification("notifications/progress", "{}"); };
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped by the agent" : "ended by itself");
    responder_ = std::make_shared<recordingResponder>();
    logs_ = std::make_shared<captureHandler>();
    auto conn = std::make_shared<scriptedConnection>();
    conn->write = Outcome(0);
    conn->reads.push_back(note());
    // Both errors speak of an EOF; what sets them apart is the kind. The one of kind kCanceled
    // stands for a stop and ends the relay quietly, the plain EOF is a failure of the peer and is
    // reported to the caller.
    conn->reads.push_back(
        base::Fail(stopped ? base::Error::New("EOF: stdio MCP command stopped by SIGTERM",
                                              base::ErrorKind::kCanceled)
                           : mcp::ErrEOF()));
    auto processor = Build(std::make_shared<scriptedTransport>(conn));
    // The context is the background one and never ends, so the relay can tell the two cases apart
    // by the read error alone.
    ASSERT_TRUE(processor->Process(Context::Background(), Call({}, 7, "tools/call")));
    auto posts = responder_->Posts();
    ExpectWellFormed(posts, "shard-A");
    if (stopped) {
      // The progress read before the stop was posted and remains the only post. It shows that the
      // relay was already running, so the missing final reply isn't a command that never started.
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].type, types::ResponseTypeJSONRPCNotification);
      EXPECT_EQ(responder_->Failed() + responder_->Refused(), 0);
      EXPECT_TRUE(logs_->Find("relay canceled before its final reply; nothing is posted"));
      EXPECT_FALSE(
          logs_->Find("dispatcher posted terminal downstream error response to control plane"));
    } else {
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[1].code, 502);
      EXPECT_EQ(J(posts[1].payload)["error"]["message"], "Bad Gateway: EOF");
    }
  }
}

// A failed connect is treated differently for the two kinds of command: a call is answered with a
// 502 and Process succeeds, a notification gets a 502 without an ID and Process returns the error
// as well.
TEST_F(ForwardingFixture, ConnectFailure) {
  auto transport = std::make_shared<scriptedTransport>(std::make_shared<scriptedConnection>());
  transport->connect_error = base::Error::New("dial tcp 127.0.0.1:1: connection refused");
  auto processor = Build(transport);
  ASSERT_TRUE(processor->Process(Context::Background(), Call({}, 3, "tools/list")));
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, 502);
  EXPECT_EQ(
      J(posts[0].payload),
      J(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Bad Gateway: dial tcp 127.0.0.1:1: connection refused"}})"));
  EXPECT_EQ(posts[0].headers->Get("Content-Type"), "application/json");
  // Content-Type is the whole header set: with no connection there was no upstream answer to take
  // others from.
  EXPECT_EQ(posts[0].headers->size(), 1u);
  auto warn = logs_->Find(
      "dispatcher failed to connect to MCP transport; posted error response to control plane");
  ASSERT_TRUE(warn);
  // The main server's URL is described without its query.
  EXPECT_EQ(warn->attrs["mcp_server_host"], "mcp.corp:8443");
  EXPECT_EQ(warn->attrs["mcp_server_path"], "/mcp");
  EXPECT_EQ(warn->attrs["mcp_server_query_redacted"], "true");
  // Goes through every attribute of every captured record, not only the warning, so a new log line
  // that includes the full URL fails here.
  for (const auto& l : logs_->Lines()) {
    for (const auto& [k, v] : l.attrs) EXPECT_THAT(v, ::testing::Not(HasSubstr("secret")));
  }

  // (issue 41) A notification whose connect fails gets the terminal error too, without an id.
  auto st =
      processor->Process(Context::Background(), Notification({}, "notifications/initialized"));
  // The notification's error has the prefix "connect: ", in the returned error and in the posted
  // message alike; the call's message above goes without it.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "connect: dial tcp 127.0.0.1:1: connection refused");
  posts = responder_->Posts();
  // The responder keeps what it has recorded, so the call's post is still at index 0 and the
  // notification's is at index 1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].code, 502);
  EXPECT_EQ(
      J(posts[1].payload),
      J(R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Bad Gateway: connect: dial tcp 127.0.0.1:1: connection refused"}})"));
}

// Checks both directions of the header flow: the command's headers and a default Accept go to the
// server, and the session ID from the server's reply ends up in the log record. The second call
// shows that the default gives way to an Accept the command brings itself.
TEST_F(ForwardingFixture, HeadersWrittenAndSessionLearned) {
  auto conn = std::make_shared<scriptedConnection>();
  conn->write = Outcome(200, H({{"Mcp-Session-Id", "learned-1"}}));
  conn->reads.push_back(mcp::NewResult(mcp::JsonRpcId::Number(7), "{}"));
  auto processor = Build(std::make_shared<scriptedTransport>(conn));
  commandFields f;
  f.headers.Set("Authorization", "Bearer user");
  ASSERT_TRUE(processor->Process(Context::Background(), Call(f, 7, "tools/list")));
  auto written = conn->WrittenHeaders();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(written->Get("Authorization"), "Bearer user");
  EXPECT_EQ(f.headers.Get("Accept"), "");  // the command's own map stays as it was
  auto done = logs_->Find("dispatcher forwarded command to MCP server");
  ASSERT_TRUE(done);
  // The command had no session header, so the ID can only have come from the headers of the write
  // outcome.
  EXPECT_EQ(done->attrs["session_id"], "learned-1");
  EXPECT_EQ(done->attrs["rpc_request_id"], "7");

  // The same scripted connection serves the second call, so its answer is added to the script
  // before Process is called, with the ID 8 that call uses.
  conn->reads.push_back(mcp::NewResult(mcp::JsonRpcId::Number(8), "{}"));
  f.headers.Set("Accept", "text/event-stream");
  ASSERT_TRUE(processor->Process(Context::Background(), Call(f, 8, "tools/list")));
  EXPECT_EQ(conn->WrittenHeaders()->Get("Accept"), "text/event-stream");
}

// A notification that can't be posted ends the relay: the answer already waiting in the script is
// not read, and the connection is closed.
TEST_F(ForwardingFixture, NotificationPostFailureEndsTheCallWithoutAFinalAnswer) {
  auto conn = std::make_shared<scriptedConnection>();
  conn->write = Outcome(200);
  conn->reads.push_back(mcp::NewNotification("notifications/progress", "{}"));
  conn->reads.push_back(mcp::NewResult(mcp::JsonRpcId::Number(7), "{}"));
  auto processor = Build(std::make_shared<scriptedTransport>(conn));
  // Works although the processor is already built, because it shares this responder object;
  // assigning a new responder_ at this point would have no effect on it. Both the notification and
  // the terminal error fail on it, hence two failures below, whereas a failed final answer leaves
  // just one.
  responder_->FailWith(base::Error::New("controlplane responder: unexpected status 500"));
  ASSERT_TRUE(processor->Process(Context::Background(), Call({}, 7, "tools/call")));
  EXPECT_TRUE(logs_->Find("failed to forward notification to control plane"));
  EXPECT_EQ(conn->Closes(), 1);
  // The answer is second in the script. If this record showed up, the relay would have gone on
  // reading after the failed post.
  EXPECT_FALSE(logs_->Find("dispatcher received response from MCP server"));
  // (issue 41) the call's terminal error is tried once (and fails here as well).
  EXPECT_EQ(responder_->Failed(), 2);
  EXPECT_TRUE(logs_->Find("failed to post terminal error response to control plane"));
}

// The context ends while the read is waiting. The two log checks keep this apart from a passed
// lifetime, which also ends a silent read but owes the caller a 502.
TEST_F(ForwardingFixture, CancelledWhileReadingPostsNothing) {
  auto conn = std::make_shared<scriptedConnection>();
  conn->write = Outcome(200);
  auto processor = Build(std::make_shared<scriptedTransport>(conn));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Nothing is scripted to read, so Process stays in the read until this thread cancels after 30
  // ms. The capture copies the cancel function, and the jthread joins when the test leaves its
  // scope.
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
  });
  ASSERT_TRUE(processor->Process(ctx, Call({}, 7, "tools/call")));
  EXPECT_TRUE(responder_->Posts().empty());
  EXPECT_TRUE(logs_->Find("MCP connection context canceled while reading response"));
  EXPECT_FALSE(logs_->Find("MCP connection TTL reached; stopping response forwarding"));
}

// A real MCP server in process, reached through the in-memory pair the way `harpoon` is.
class InProcessServer {
 public:
  // Registers the two tools, then makes an in-memory pair and serves its server end on a thread of
  // its own. The client end is kept for the test to wrap in whatever transport it examines.
  InProcessServer() : server_({"test-server", "", "1.0.0"}, "") {
    server_.AddTool(
        {.name = "echo",
         .description = "echoes",
         .input_schema = mcp::Json::parse(
             R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})"),
         .handler = [](const Context&, const mcp::Json& args) -> base::Result<mcp::CallToolResult> {
           return mcp::CallToolResult::Text("Echo: " + args["message"].get<std::string>());
         }});
    // A tool that stays busy, for the tests that need a call in flight. It counts itself in before
    // it waits, so a test can tell that the call has reached the server and not merely been sent.
    server_.AddTool({.name = "wait",
                     .description = "waits until cancelled",
                     .handler = [this](const Context& ctx,
                                       const mcp::Json&) -> base::Result<mcp::CallToolResult> {
                       ++waits;
                       // Returns early when the call's context ends and gives up after 5 s
                       // otherwise, so a cancellation that doesn't arrive slows a test down but
                       // can't hang it.
                       ctx.Wait(std::chrono::seconds(5));
                       return mcp::CallToolResult::Text("late");
                     }});
    auto pair = mcp::NewInMemoryTransports();
    client_ = pair.client;
    auto conn = pair.server->Connect(Context::Background());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The context and the connection are captured by value, because the constructor's locals are
    // gone while the thread still runs.
    thread_ = std::jthread([this, ctx = ctx, c = *conn] { (void)server_.Serve(ctx, c); });
  }
  ~InProcessServer() {
    // The order matters: Serve has to be told to stop first. Assigning an empty jthread then joins
    // the old thread, which would wait without end if Serve were still serving.
    cancel_();
    thread_ = {};
  }
  std::shared_ptr<mcp::Transport> client() const { return client_; }
  // Atomic because the tool's handler raises it on the server's side while the test's thread polls
  // it.
  std::atomic<int> waits{0};  // calls of "wait" begun

 private:
  mcp::Server server_;
  std::shared_ptr<mcp::Transport> client_;
  base::CancelFn cancel_;
  // Declared last, so it is set up after the members its function uses and would be destroyed
  // before them.
  std::jthread thread_;
};

// Runs the path of a real session: initialize, the initialized notification, then calls from
// several threads. They share one connection, so what is at stake is that no answer goes to the
// wrong caller.
TEST_F(ForwardingFixture, RealInProcessServer) {
  InProcessServer upstream;
  auto shared = mcpclient::NewSharedConnectionTransport(upstream.client(), {"main", {}});
  auto transport =
      mcpclient::NewSerializedForwardingTransport(mcpclient::NewForwardingTransport(shared));
  auto processor = Build(transport);

  ASSERT_TRUE(processor->Process(
      Context::Background(),
      Call(
          {}, 1, "initialize",
          R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"hosted","version":"1"}})")));
  ASSERT_TRUE(
      processor->Process(Context::Background(), Notification({}, "notifications/initialized")));

  // Concurrent calls on the one shared connection each get their own answer.
  constexpr int kCalls = 6;
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      commandFields f;
      // Request ID, shard token, JSON-RPC ID and message are all derived from i, so any mix-up
      // shows. For i = 3 they are "call-3", "shard-3", 103 and "m3", and the expected text is
      // "Echo: m3".
      f.request_id = "call-" + std::to_string(i);
      f.shard_token = "shard-" + std::to_string(i);
      auto st = processor->Process(
          Context::Background(),
          Call(f, 100 + i, "tools/call",
               R"({"name":"echo","arguments":{"message":"m)" + std::to_string(i) + R"("}})"));
      EXPECT_TRUE(st) << st.error().what();
    });
  }
  // Destroying the jthreads joins them, so all the calls have finished before the posts are read.
  callers.clear();

  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 2u + kCalls);
  EXPECT_EQ(posts[0].type, types::ResponseTypeJSONRPCResponse);
  EXPECT_EQ(posts[0].code, 200);
  EXPECT_EQ(J(posts[0].payload)["result"]["serverInfo"]["name"], "test-server");
  EXPECT_EQ(posts[1].type, types::ResponseTypeNotificationAck);
  // The in-memory transport has no HTTP status to pass on, so the acknowledgement has the code
  // 200, where the hosted row of the outcome table hands on its 202.
  EXPECT_EQ(posts[1].code, 200);
  for (size_t i = 2; i < posts.size(); ++i) {
    const auto& p = posts[i];
    // The threads finish in no fixed order, so a post is matched by its request ID, not its
    // position. substr(5) drops "call-", and "call-3" gives 3.
    int n = std::stoi(p.request_id.substr(5));
    EXPECT_EQ(p.shard_token, "shard-" + std::to_string(n));
    auto body = J(p.payload);
    EXPECT_EQ(body["id"], 100 + n);
    EXPECT_EQ(body["result"]["content"][0]["text"], "Echo: m" + std::to_string(n));
    EXPECT_EQ(p.headers->Get("Content-Type"), "application/json");
  }
}

// The tool would answer after 5 s but the lifetime is 2 s, so a real server that is merely slow
// has to lead to the same 502 as a silent scripted connection.
TEST_F(ForwardingFixture, RealServerSlowerThanTheConnectionLifetime) {
  InProcessServer upstream;
  auto shared = mcpclient::NewSharedConnectionTransport(upstream.client(), {"main", {}});
  auto transport =
      mcpclient::NewSerializedForwardingTransport(mcpclient::NewForwardingTransport(shared));
  // The lifetime also covers connecting and writing; it is still well short of the tool's 5s,
  // so the read is what it ends.
  auto processor = Build(transport, std::chrono::seconds(2));
  ASSERT_TRUE(processor->Process(Context::Background(),
                                 Call({}, 1, "tools/call", R"({"name":"wait","arguments":{}})")));
  // (issue 41) the lifetime ends the call with the terminal error.
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, 502);
  EXPECT_THAT(
      J(posts[0].payload)["error"]["message"].get<std::string>(),
      StartsWith("Bad Gateway: no response from MCP server within the connection lifetime"));
  EXPECT_TRUE(logs_->Find("MCP connection TTL reached; stopping response forwarding"));
}

// issue 52 decided: a hosted cancellation ends the relay of the call it names at once, with
// the one final answer the call is owed, and the in-process call stops with it; the channel
// serves the next call at once. Table: who the cancellation comes from × what follows.
TEST_F(ForwardingFixture, ACancellationEndsItsCallsRelayAtOnce) {
  // A row starts a call of "wait" in session sess-A and has a cancellation for its ID come from
  // the session named here.
  struct Case {
    std::string name;
    std::string cancel_session;  // the cancelling command's Mcp-Session-Id
    bool ends;                   // the call is ended by it
    // Only the call the cancellation passes by is meant to end by its lifetime.
    std::chrono::milliseconds ttl;
  };
  // The minute in the first row is longer than the tool's 5 s, so the lifetime can't be what ended
  // that call. In the second the cancellation must have no effect, and the 2 s lifetime ends the
  // call before the tool does.
  const std::vector<Case> cases = {
      {"the caller's own session", "sess-A", true, std::chrono::minutes(1)},
      {"another session", "sess-B", false, std::chrono::seconds(2)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    responder_ = std::make_shared<recordingResponder>();
    InProcessServer upstream;
    // What the server is sent.
    std::mutex written_mu;
    std::vector<std::string> written;
    // Wraps the client end to record the lines that pass. The callback can run on a thread other
    // than the test's, hence the lock, and it refers to locals, which must outlive the transports
    // that call it.
    auto logged = mcp::NewLoggingTransport(upstream.client(), [&](std::string_view line) {
      std::lock_guard lock(written_mu);
      written.emplace_back(line);
    });
    auto shared = mcpclient::NewSharedConnectionTransport(logged, {"main", {}});
    auto processor = Build(mcpclient::NewSerializedForwardingTransport(
                               mcpclient::NewForwardingTransport(shared, true)),
                           tc.ttl);
    commandFields call;
    call.request_id = "call";
    call.headers = H({{"Mcp-Session-Id", "sess-A"}});
    // Process blocks until the call has ended, so it needs its own thread while the test sends the
    // cancellation.
    std::jthread waiting([&] {
      (void)processor->Process(Context::Background(),
                               Call(call, 41, "tools/call", R"({"name":"wait","arguments":{}})"));
    });
    // Waits up to 10 s (1000 times 10 ms) for the tool to begin. Without this the cancellation
    // could come before the call was written, which is a different case with its own test.
    for (int i = 0; i < 1000 && upstream.waits == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(upstream.waits, 1);
    commandFields cancel;
    cancel.request_id = "cancel";
    cancel.headers = H({{"Mcp-Session-Id", tc.cancel_session}});
    auto note = std::make_shared<fakeJsonRpcCommand>(
        cancel,
        mcp::NewNotification("notifications/cancelled", R"({"requestId":41,"reason":"user"})"));
    processor->Polled(*note);  // what the queue listener does as it is polled
    ASSERT_TRUE(processor->Process(Context::Background(), note));
    // The final reply is posted before Process returns, so joining here makes sure that it is in
    // the list read next.
    waiting.join();
    std::map<std::string, post> by_request;
    // Later posts replace earlier ones of the same request, so the map holds the last post of each
    // command.
    for (const auto& p : responder_->Posts()) by_request[p.request_id] = p;
    ASSERT_EQ(by_request.count("call"), 1u);
    ASSERT_EQ(by_request.count("cancel"), 1u);
    EXPECT_EQ(by_request["cancel"].type, types::ResponseTypeNotificationAck);
    const auto& ended = by_request["call"];
    EXPECT_EQ(ended.code, 502);
    // The message tells which of the two ended the call. The "2s" is the ttl of the second row in
    // the table above.
    EXPECT_EQ(J(ended.payload)["error"]["message"],
              tc.ends ? "Bad Gateway: the caller cancelled the call"
                      : "Bad Gateway: no response from MCP server within the connection lifetime "
                        "of 2s");
    // (issue 66) the server is told once, in the caller's words when the caller cancelled.
    {
      std::lock_guard lock(written_mu);
      std::vector<std::string> cancels;
      for (const auto& w : written) {
        if (w.find("notifications/cancelled") != std::string::npos) cancels.push_back(w);
      }
      // One and no more in either row. The other session's cancellation is acknowledged but not
      // passed on to the server, so the single line in that row is the one sent when the lifetime
      // ended the call.
      ASSERT_EQ(cancels.size(), 1u);
      EXPECT_NE(cancels[0].find(tc.ends ? R"("reason":"user")" : "the caller stopped waiting"),
                std::string::npos)
          << cancels[0];
    }
    // The next call is answered.
    responder_ = std::make_shared<recordingResponder>();
    // A new processor on the same shared connection: an answer here shows that the ended call left
    // the connection usable and nobody holding the channel.
    processor = Build(mcpclient::NewSerializedForwardingTransport(
                          mcpclient::NewForwardingTransport(shared, true)),
                      std::chrono::seconds(10));
    ASSERT_TRUE(processor->Process(
        Context::Background(),
        Call({}, 42, "tools/call", R"({"name":"echo","arguments":{"message":"next"}})")));
    auto posts = responder_->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].code, 200);
  }
}

// issue 66 decided: a cancellation is looked at as it is polled, so it reaches its call while
// that call waits for a worker or is a step ahead of it in the same poll, and one that names
// no call yet is remembered for the call that follows; it ends only the one call it can be
// tied to (the same session, none matching only none; never one of two calls under the ID).
// Table: (call's session, cancel's session) × one or two calls under the ID × which of the
// polled commands a worker takes first, judged by which call ends and that every other call is
// answered; plus a cancellation polled before its call.
TEST_F(ForwardingFixture, ACancellationReachesItsCallWhereverItWaits) {
  // A pair of sessions, with tied saying whether a lone call under the ID is ended by the
  // cancellation. An empty string means that the command has no session header.
  struct Sessions {
    std::string call, cancel;
    bool tied;
  };
  const std::vector<Sessions> sessions = {{"sess-A", "", false},
                                          {"", "sess-B", false},
                                          {"sess-A", "sess-B", false},
                                          {"", "", true},
                                          {"sess-A", "sess-A", true}};
  auto fields = [](std::string request_id, const std::string& session) {
    commandFields f;
    f.request_id = std::move(request_id);
    // An empty session sends no header at all, not a header with an empty value.
    if (!session.empty()) f.headers = H({{"Mcp-Session-Id", session}});
    return f;
  };
  auto cancelOf = [&](int64_t id, const std::string& session) {
    return std::make_shared<fakeJsonRpcCommand>(
        fields("cancel", session),
        mcp::NewNotification("notifications/cancelled",
                             R"({"requestId":)" + std::to_string(id) + R"(,"reason":"user"})"));
  };
  auto echo = [&](std::string request_id, int64_t id, const std::string& session) {
    return Call(fields(std::move(request_id), session), id, "tools/call",
                R"({"name":"echo","arguments":{"message":"m"}})");
  };
  // One server and one processor serve the whole table, so whatever a row left behind would meet
  // the next one. That is why the IDs below are not reused.
  InProcessServer upstream;
  auto shared = mcpclient::NewSharedConnectionTransport(upstream.client(), {"main", {}});
  auto processor = Build(
      mcpclient::NewSerializedForwardingTransport(mcpclient::NewForwardingTransport(shared, true)),
      std::chrono::seconds(10));
  int64_t id = 100;
  for (const auto& ss : sessions) {
    for (bool two : {false, true}) {
      for (bool cancel_first : {false, true}) {
        SCOPED_TRACE("call session '" + ss.call + "', cancel session '" + ss.cancel + "'" +
                     (two ? ", two calls" : "") +
                     (cancel_first ? ", the cancel processed first" : ", the call first"));
        const size_t seen = responder_->Posts().size();
        // The 5 session pairs by 2 by 2 make 20 rows, with the IDs 101 to 120.
        ++id;
        // Polled in one poll: the call, the second call under the ID (the cancel's caller's),
        // then the cancellation; none of them has a worker yet.
        std::vector<controlplane::PolledCommandPtr> polled = {echo("a", id, ss.call)};
        // The second call has the session of the cancellation. In the rows that are not tied this
        // gives the cancellation its one exact match; in the tied rows there are then two equal
        // candidates, and neither may be ended.
        if (two) polled.push_back(echo("c", id, ss.cancel));
        polled.push_back(cancelOf(id, ss.cancel));
        // All the commands are polled before the first is processed, so a cancellation finds its
        // call by what Polled noted, not by a relay that is already running.
        for (const auto& c : polled) processor->Polled(*c);
        // Moves the cancellation from the end to the front and keeps the calls in their order: a,
        // c, cancel becomes cancel, a, c.
        if (cancel_first) std::rotate(polled.begin(), polled.end() - 1, polled.end());
        for (const auto& c : polled) ASSERT_TRUE(processor->Process(Context::Background(), c));
        std::map<std::string, post> by_request;
        auto posts = responder_->Posts();
        for (size_t k = seen; k < posts.size(); ++k) by_request[posts[k].request_id] = posts[k];
        // Each command, the cancellation included, must have posted under its own request ID; with
        // two calls that makes three entries.
        ASSERT_EQ(by_request.size(), polled.size());
        EXPECT_EQ(by_request["cancel"].type, types::ResponseTypeNotificationAck);
        auto judge = [&](const std::string& request_id, bool ends) {
          SCOPED_TRACE(request_id);
          const auto& p = by_request[request_id];
          if (ends) {
            EXPECT_EQ(p.code, 502);
            EXPECT_EQ(J(p.payload)["error"]["message"],
                      "Bad Gateway: the caller cancelled the call");
          } else {
            EXPECT_EQ(p.code, 200);
            EXPECT_EQ(J(p.payload)["result"]["content"][0]["text"], "Echo: m");
          }
        };
        // For example, sess-A with sess-A ends "a" when it is alone, but with a second call both
        // are answered. With sess-A against no session "a" is answered in either case, and "c",
        // which has no session either, is the one that ends.
        judge("a", ss.tied && !two);
        if (two) judge("c", !ss.tied);
      }
    }
  }
  // A cancellation polled a step before its call ends that call when it comes.
  const size_t seen = responder_->Posts().size();
  auto cancel = cancelOf(900, "sess-A");
  // Uses "wait" instead of "echo", since the waits counter then shows whether the call got as far
  // as the server.
  auto call =
      Call(fields("late", "sess-A"), 900, "tools/call", R"({"name":"wait","arguments":{}})");
  processor->Polled(*cancel);
  processor->Polled(*call);
  ASSERT_TRUE(processor->Process(Context::Background(), cancel));
  ASSERT_TRUE(processor->Process(Context::Background(), call));
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), seen + 2);
  // The two commands were processed one after the other, so the acknowledgement is at seen and the
  // call's reply at seen + 1.
  EXPECT_EQ(posts[seen + 1].code, 502);
  EXPECT_EQ(J(posts[seen + 1].payload)["error"]["message"],
            "Bad Gateway: the caller cancelled the call");
  EXPECT_EQ(upstream.waits, 0);  // never written
}

// issue 72 decided: a cancellation is kept for a later call only when nothing else explains
// it. A late one (its call answered), a second one (its call ended by the first) and one naming
// the ID of another session's call in flight are never kept: the next call of another caller
// under that ID is answered. One polled a step before its call still ends that call.
TEST_F(ForwardingFixture, ALateOrMismatchedCancellationIsNeverKept) {
  auto fields = [](std::string request_id, const std::string& session) {
    commandFields f;
    f.request_id = std::move(request_id);
    if (!session.empty()) f.headers = H({{"Mcp-Session-Id", session}});
    return f;
  };
  // Numbers the cancellations, so each has a request ID of its own and the loop at the end can
  // look up each acknowledgement.
  int cancels = 0;
  auto cancelOf = [&](int64_t id, const std::string& session) {
    return std::make_shared<fakeJsonRpcCommand>(
        fields("cancel-" + std::to_string(++cancels), session),
        mcp::NewNotification("notifications/cancelled",
                             R"({"requestId":)" + std::to_string(id) + R"(,"reason":"user"})"));
  };
  auto callOf = [&](std::string request_id, int64_t id, const std::string& session,
                    const std::string& tool) {
    return Call(fields(std::move(request_id), session), id, "tools/call",
                R"({"name":")" + tool + R"(","arguments":{"message":"m"}})");
  };
  InProcessServer upstream;
  auto shared = mcpclient::NewSharedConnectionTransport(upstream.client(), {"main", {}});
  auto processor = Build(
      mcpclient::NewSerializedForwardingTransport(mcpclient::NewForwardingTransport(shared, true)),
      std::chrono::seconds(10));
  // Polls and processes a command in one step, so commands passed to it one after another don't
  // overlap in the queue.
  auto process = [&](const controlplane::PolledCommandPtr& c) {
    processor->Polled(*c);
    EXPECT_TRUE(processor->Process(Context::Background(), c));
  };
  // Returns the first post of a request. The tools used here send no notifications, so that is the
  // final one. Without a match it returns an empty post, which then fails the caller's checks.
  auto finalOf = [&](const std::string& request_id) {
    for (const auto& p : responder_->Posts()) {
      if (p.request_id == request_id) return p;
    }
    return post{};
  };
  auto answered = [&](const std::string& request_id) {
    SCOPED_TRACE(request_id);
    auto p = finalOf(request_id);
    EXPECT_EQ(p.code, 200);
    EXPECT_EQ(J(p.payload)["result"]["content"][0]["text"], "Echo: m");
  };
  auto cancelled = [&](const std::string& request_id) {
    SCOPED_TRACE(request_id);
    auto p = finalOf(request_id);
    EXPECT_EQ(p.code, 502);
    EXPECT_EQ(J(p.payload)["error"]["message"], "Bad Gateway: the caller cancelled the call");
  };
  // Runs a call of "wait" in the background until its first cancellation comes.
  auto waiting = [&](std::string request_id, int64_t id, const std::string& session) {
    // The counter runs on over the whole test, so the beginning of this call is seen as a rise
    // above its value from before.
    const int before = upstream.waits;
    auto c = callOf(std::move(request_id), id, session, "wait");
    processor->Polled(*c);
    // The command is captured by value because the thread outlives this function. The processor is
    // captured by reference and outlives the thread, which the caller joins within the test.
    std::jthread t([&processor, c] { (void)processor->Process(Context::Background(), c); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (upstream.waits <= before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(upstream.waits, before) << "the wait call did not begin within 10 s";
    // The caller has to keep the thread: dropping it joins at once and would hold the test up
    // until the call ends.
    return t;
  };
  {
    SCOPED_TRACE("a late cancellation");
    process(callOf("x1", 950, "", "echo"));
    answered("x1");
    // The call was answered before this cancellation came. If it were kept, y1, with the same ID
    // and likewise no session, would be the call it ended.
    process(cancelOf(950, ""));
    process(callOf("y1", 950, "", "echo"));
    answered("y1");
  }
  {
    SCOPED_TRACE("a second cancellation");
    {
      // The inner block is what waits: t is joined at its end, so x2 has its final reply before it
      // is looked at, and the second cancellation below finds no call in flight.
      auto t = waiting("x2", 951, "");
      process(cancelOf(951, ""));
    }
    cancelled("x2");
    process(cancelOf(951, ""));
    process(callOf("y2", 951, "", "echo"));
    answered("y2");
  }
  {
    SCOPED_TRACE("a cancellation naming another session's call");
    {
      auto t = waiting("x3", 952, "sess-A");
      // Comes while x3 is in flight under the same ID, which explains it, so it is neither applied
      // nor kept. The next line ends x3 from its own session, and y3, which has the session and ID
      // of this one, must still be answered.
      process(cancelOf(952, "sess-B"));
      process(cancelOf(952, "sess-A"));
    }
    cancelled("x3");
    process(callOf("y3", 952, "sess-B", "echo"));
    answered("y3");
  }
  {
    SCOPED_TRACE("an early cancellation");
    // The counterpart of the rows above: no call with the ID 953 has been seen, so this
    // cancellation is kept and ends y4. Without it, a processor that kept none at all would pass
    // the test.
    process(cancelOf(953, ""));
    process(callOf("y4", 953, "", "echo"));
    cancelled("y4");
  }
  // Every cancellation was acknowledged.
  for (int i = 1; i <= cancels; ++i) {
    EXPECT_EQ(finalOf("cancel-" + std::to_string(i)).type, types::ResponseTypeNotificationAck) << i;
  }
}

// issue 52 decided: every late error of a call says the lifetime in the same words, whichever
// step the lifetime ended (the read of a running call, the wait for a shared channel's call).
TEST_F(ForwardingFixture, TheLifetimeHasOneWordingOnEveryLateError) {
  InProcessServer upstream;
  auto shared = mcpclient::NewSharedConnectionTransport(upstream.client(), {"main", {}});
  auto processor = Build(
      mcpclient::NewSerializedForwardingTransport(mcpclient::NewForwardingTransport(shared, true)),
      std::chrono::milliseconds(300));
  {
    // Three calls compete for a channel whose transport is serialized, and the tool takes longer
    // than the 300 ms, so the lifetime can end some of them while they still wait for their turn.
    // The enclosing block joins the threads before the posts are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] {
        commandFields f;
        f.request_id = "late-" + std::to_string(i);
        (void)processor->Process(Context::Background(),
                                 Call(f, i, "tools/call", R"({"name":"wait","arguments":{}})"));
      });
    }
  }
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  // The threads finish in any order and all replies must read the same, so the position of a post
  // doesn't matter.
  for (const auto& p : posts) {
    EXPECT_EQ(p.code, 502);
    EXPECT_EQ(J(p.payload)["error"]["message"],
              "Bad Gateway: no response from MCP server within the connection lifetime of 300ms")
        << p.request_id;
  }
}

// A stdio child that gets the agent's stop signal ends its call's reading before the stop
// reaches the command's context; here that context never ends. The call gets its progress
// and nothing more: a stopping agent posts no terminal error.
TEST_F(ForwardingFixture, StdioChildStoppedBeforeTheCommandContextGetsNothingMore) {
  // The hub takes its signals from a fake, so the SIGTERM sent below reaches the hub without being
  // raised in the test process.
  auto signals = std::make_shared<di::testing::FakeSignals>();
  auto hub = std::make_shared<di::SignalHub>(signals);
  hub->Start();
  auto registry = std::make_shared<mcpclient::StdioCommandTransportFactory>(
      structlog::Logger(logs_), std::make_shared<di::Lifecycle>(), nullptr, hub);
  mcpclient::TransportBuildParams params;
  params.binding.channel = types::Channel("main");
  params.binding.command = "progress, then wait";
  // The shell reads the one line that holds the call, writes a progress notification and then
  // loops without ever answering, so the call can end only by the signal or by the lifetime of 60
  // s. The short sleeps keep a sleep left behind by the killed shell down to about 50 ms.
  params.binding.command_args = {
      "/bin/sh", "-c",
      R"(read line; echo '{"jsonrpc":"2.0","method":"notifications/progress","params":{}}'; )"
      "while :; do sleep 0.05; done"};
  auto io = mcpclient::NewStdioTransportProvider(registry)->Build(params);
  ASSERT_TRUE(io) << io.error().what();
  auto child = registry->transportForChannel(types::Channel("main"));
  // The child is started here by hand and must be running before the processor below connects to
  // it.
  ASSERT_TRUE(child->start(Context::Background()));
  auto processor = Build(mcpclient::NewSerializedForwardingTransport(
                             mcpclient::NewForwardingTransport(*io, true), {"main", {}}),
                         std::chrono::seconds(60));
  {
    std::jthread call(
        [&] { EXPECT_TRUE(processor->Process(Context::Background(), Call({}, 7, "tools/call"))); });
    EXPECT_TRUE(responder_->WaitPosts(1));  // the progress: the call is being read
    // Sent only after the progress was posted, so the relay is known to be reading when the child
    // goes. The block then joins the thread, and Process must have returned success.
    signals->Send(SIGTERM);
  }
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].type, types::ResponseTypeJSONRPCNotification);
  EXPECT_EQ(responder_->Failed() + responder_->Refused(), 0);
  EXPECT_TRUE(logs_->Find("relay canceled before its final reply; nothing is posted"));

  // Bounds the stop to 10 s, so a child that doesn't go away fails the test instead of hanging it.
  auto [stop_ctx, cancel_stop] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(child->stop(stop_ctx));
  cancel_stop();
  // The test lets go of the child and of the factory before it stops the hub that the factory was
  // given.
  child.reset();
  registry.reset();
  hub->Stop();
}

}  // namespace
}  // namespace grellix::dispatcher::internal
