#include "mcp/client.h"

#include <gtest/gtest.h>

#include <thread>

namespace grellix::mcp {
namespace {

using base::Context;

// A scripted server on the far end of an in-memory pair.
void ServeInitialize(Transport& server, std::string version, bool ping_first) {
  auto conn = *server.Connect(Context::Background());
  auto init = conn->Read(Context::Background());
  ASSERT_TRUE(init);
  ASSERT_EQ(init->method, "initialize");
  if (ping_first) {
    ASSERT_TRUE(conn->Write(Context::Background(), NewCall(JsonRpcId::String("p"), "ping", "")));
    auto pong = conn->Read(Context::Background());
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id, JsonRpcId::String("p"));
    EXPECT_EQ(pong->result, "{}");
    ASSERT_TRUE(conn->Write(Context::Background(), NewNotification("notifications/message", "{}")));
  }
  ASSERT_TRUE(conn->Write(
      Context::Background(),
      NewResult(init->id, R"({"protocolVersion":")" + version +
                              R"(","capabilities":{},"serverInfo":{"name":"s","version":"1"}})")));
  if (version == "1999-01-01") return;
  auto initialized = conn->Read(Context::Background());
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->method, "notifications/initialized");
}

TEST(ClientTest, HandshakeAnswersPingsAndRecordsServer) {
  auto pair = NewInMemoryTransports();
  std::jthread server([&] { ServeInitialize(*pair.server, "2025-06-18", true); });
  Client client({"grellix", "test"});
  auto session = client.Connect(Context::Background(), *pair.client);
  ASSERT_TRUE(session) << session.error().what();
  EXPECT_EQ((*session)->InitializeResult().protocol_version, "2025-06-18");
  ASSERT_TRUE((*session)->InitializeResult().server_info);
  EXPECT_EQ((*session)->InitializeResult().server_info->name, "s");
  server.join();
  EXPECT_TRUE((*session)->Close());
}

TEST(ClientTest, UnsupportedVersionAndContextEndFail) {
  {
    auto pair = NewInMemoryTransports();
    std::jthread server([&] { ServeInitialize(*pair.server, "1999-01-01", false); });
    auto session = Client({"grellix", "test"}).Connect(Context::Background(), *pair.client);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().what(), "unsupported protocol version \"1999-01-01\"");
  }
  {
    auto pair = NewInMemoryTransports();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
    auto session = Client({"grellix", "test"}).Connect(ctx, *pair.client);
    ASSERT_FALSE(session);
    EXPECT_TRUE(base::Is(session.error(), base::ErrorKind::kDeadlineExceeded));
  }
}

}  // namespace
}  // namespace grellix::mcp
