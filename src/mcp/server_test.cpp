/*
 * Drives a Server through an in-memory connection pair and checks the replies a client would see.
 * The fixture runs Serve on a background thread with two tools: one that echoes, with schemas on
 * both sides, and one that blocks until its context ends. Most tests send a call and read the next
 * message as its reply, so they keep at most one other call open, and that one stays silent
 * meanwhile. TearDown cancels the serving context and then joins the thread.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mcp/client.h"

namespace grellix::mcp {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Builds a tool whose outcome depends on the repeated message: "bad" returns structured content
// that breaks the output schema, "fail" makes the handler itself fail, and other text succeeds.
Tool EchoTool() {
  Tool t;
  t.name = "echo";
  t.title = "Echo";
  t.description = "Echo a message.";
  t.input_schema = Json::parse(
      R"({"type":"object","properties":{"message":{"type":"string"},"times":{"type":"integer","default":1}},"required":["message"],"additionalProperties":false})");
  t.output_schema = Json::parse(
      R"({"type":"object","properties":{"echo":{"type":"string"}},"required":["echo"]})");
  t.handler = [](const Context&, const Json& args) -> base::Result<CallToolResult> {
    std::string out;
    // times is read without a check because the schema default has been filled in by the time the
    // handler runs.
    for (int i = 0; i < args["times"].get<int>(); ++i) out += args["message"].get<std::string>();
    if (out == "bad") {
      CallToolResult r = CallToolResult::Text(out);
      // Lacks the required echo member, so the server must refuse the result although the handler
      // succeeded.
      r.structured_content = Json{{"wrong", 1}};
      return r;
    }
    if (out == "fail") return base::Fail("echo: refused");
    CallToolResult r = CallToolResult::Text(out);
    r.structured_content = Json{{"echo", out}};
    return r;
  };
  return t;
}

// Members are initialised in declaration order, so serve_pair_ must stay ahead of the context and
// cancel function taken from it, and server_ ahead of the thread that uses it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddTool(EchoTool());
    Tool slow;
    slow.name = "slow";
    slow.handler = [this](const Context& ctx, const Json&) -> base::Result<CallToolResult> {
      started_ = true;
      // The flag is set when Wait reports true, which the cancellation test expects once the
      // call's context has been cancelled.
      if (ctx.Wait(30s)) cancelled_ = true;
      return CallToolResult::Text("done");
    };
    server_.AddTool(slow);
    serving_ = std::jthread([this] {
      auto conn = *pair_.server->Connect(Context::Background());
      (void)server_.Serve(serve_ctx_, conn);
    });
    client_ = *pair_.client->Connect(Context::Background());
  }
  void TearDown() override {
    // Cancelling comes first because Serve reads until its context or the stream ends, and the
    // join would otherwise keep waiting.
    cancel_serve_();
    serving_.join();
  }

  // Returns the next message whatever its id, so it fits as long as no other reply can arrive in
  // between. A failed read records a test failure and gives back an empty message, which lets the
  // caller go on.
  Message Call(int id, const std::string& method, const std::string& params) {
    EXPECT_TRUE(
        client_->Write(Context::Background(), NewCall(JsonRpcId::Number(id), method, params)));
    auto reply = client_->Read(Context::Background());
    EXPECT_TRUE(reply);
    return reply ? *reply : Message{};
  }

  InMemoryTransports pair_ = NewInMemoryTransports();
  Server server_{{"test", "Test Server", "1.2.3"}, "Use echo."};
  std::pair<Context, base::CancelFn> serve_pair_ = Context::WithCancel(Context::Background());
  Context serve_ctx_ = serve_pair_.first;
  base::CancelFn cancel_serve_ = serve_pair_.second;
  std::jthread serving_;
  std::shared_ptr<Connection> client_;
  // Atomic because the handler sets them on a call thread while the test polls them from its own.
  std::atomic<bool> started_{false}, cancelled_{false};
};

// Compares the whole result text, so member order counts as well: title has to stand between name
// and version.
TEST_F(ServerTest, InitializeIsRepeatableAndNegotiates) {
  auto a = Call(1, "initialize", R"({"protocolVersion":"2025-03-26","capabilities":{}})");
  EXPECT_EQ(
      a.result,
      R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"test","title":"Test Server","version":"1.2.3"},"instructions":"Use echo."})");
  // An unsupported version is answered with the latest one, not with an error.
  auto b = Call(2, "initialize", R"({"protocolVersion":"1990-01-01"})");
  EXPECT_NE(b.result.find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  EXPECT_EQ(Call(3, "ping", "").result, "{}");
  EXPECT_EQ(Call(4, "nope", "").Error()->code, kMethodNotFound);
}

TEST_F(ServerTest, ToolsListSortedByName) {
  auto list = Call(1, "tools/list", "{}");
  auto j = Json::parse(list.result);
  ASSERT_EQ(j["tools"].size(), 2u);
  EXPECT_EQ(j["tools"][0]["name"], "echo");
  EXPECT_EQ(j["tools"][0]["title"], "Echo");
  EXPECT_TRUE(j["tools"][0].contains("outputSchema"));
  EXPECT_EQ(j["tools"][1]["name"], "slow");
  // The slow tool leaves output_schema null, so the listing must omit the member instead of
  // sending null.
  EXPECT_FALSE(j["tools"][1].contains("outputSchema"));
}

// Walks through the outcomes of tools/call: success with a default, refused arguments, an unknown
// tool, refused output and a failing handler.
TEST_F(ServerTest, ToolCallDefaultsValidationAndErrors) {
  auto ok = Call(1, "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})");
  EXPECT_EQ(ok.result,
            R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"echo":"hi"}})");
  // "a" repeated twice gives "aa", which shows that a supplied value wins over the default of 1.
  auto twice = Call(2, "tools/call", R"({"name":"echo","arguments":{"message":"a","times":2}})");
  EXPECT_NE(twice.result.find(R"("echo":"aa")"), std::string::npos);

  // message is required and has no default, so validation fails before the handler runs.
  EXPECT_EQ(Call(3, "tools/call", R"({"name":"echo","arguments":{}})").Error()->code,
            kInvalidParams);
  EXPECT_EQ(Call(4, "tools/call", R"({"name":"missing"})").Error()->code, kInvalidParams);
  EXPECT_EQ(Call(5, "tools/call", R"({"name":"echo","arguments":{"message":"bad"}})").Error()->code,
            kInternalError);
  // A handler failure is a tool error result, and its output is not validated.
  auto failed = Call(6, "tools/call", R"({"name":"echo","arguments":{"message":"fail"}})");
  EXPECT_EQ(failed.result,
            R"({"content":[{"type":"text","text":"echo: refused"}],"isError":true})");
}

TEST_F(ServerTest, CancelledNotificationEndsTheCall) {
  ASSERT_TRUE(client_->Write(Context::Background(),
                             NewCall(JsonRpcId::String("s"), "tools/call", R"({"name":"slow"})")));
  // Generous bounds: what is under test is that each comes, not how soon.
  const auto wait_for = [](const std::atomic<bool>& flag) {
    // 2000 polls of 10 ms allow about 20 s, less than the 30 s the slow tool waits.
    for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag.load();
  };
  // The call must be running before it is cancelled, because a notification that matches no
  // running call is ignored.
  ASSERT_TRUE(wait_for(started_));
  // Other calls are answered while the slow one runs.
  EXPECT_EQ(Call(9, "ping", "").result, "{}");
  ASSERT_TRUE(client_->Write(Context::Background(),
                             NewNotification("notifications/cancelled", R"({"requestId":"s"})")));
  // Checks the handler's flag instead of a reply, so the test does not depend on what a cancelled
  // call sends back.
  EXPECT_TRUE(wait_for(cancelled_));
}

TEST_F(ServerTest, WorksWithTheClientHandshake) {
  Client client({"grellix", "t"});
  auto session = client.Connect(Context::Background(), *pair_.client);
  ASSERT_TRUE(session) << session.error().what();
  // Asserted before the dereference below, since the server info may be absent.
  ASSERT_TRUE((*session)->InitializeResult().server_info);
  EXPECT_EQ((*session)->InitializeResult().server_info->name, "test");
}

}  // namespace
}  // namespace grellix::mcp
