// The dispatcher end to end over a real MCP server: the npm "everything" server over
// streamable HTTP, reached through the module's own bindings, the processor and the listener.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dispatcher/internal/test_util.h"
#include "dispatcher/module.h"
#include "mcpclient/factory.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"

namespace grellix::dispatcher {
namespace {

using namespace dispatcher::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Sends five JSON-RPC messages through the queue, listener and processor to a live streamable HTTP
// server and checks what the recording responder was given. The initialize reply must come first,
// because its headers hold the session ID that the later commands carry. The two tool calls and
// the call on an unbound channel are then pushed without waiting in between, so the posts are
// grouped by request ID and order is checked only within a request.
TEST(EverythingHttp, CommandsThroughTheListenerGetTheirPostsInOrder) {
  mcpclient::testing::EverythingHttpServer server;
  // A missing peer skips the test instead of failing it.
  if (!server.Start()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";

  auto logs = std::make_shared<captureHandler>();
  auto logger = std::make_shared<structlog::Logger>(logs);
  auto meters = telemetry::MeterProvider::New();
  config::MCPConfig mcp;
  mcp.transport_kind = std::string(config::kMCPTransportHTTPStreamable);
  mcp.server_url = config::Url(server.Url());
  // Far longer than the 0.3 s operation below, so no command here is meant to reach its lifetime.
  mcp.connection_max_ttl = 30s;
  mcp.max_concurrent_requests = 4;
  auto mcp_ptr = std::make_shared<config::MCPConfig>(mcp);

  mcpclient::FactoryParams fp;
  fp.config = mcp_ptr;
  fp.logging = std::make_shared<config::LoggingConfig>();
  fp.logger = *logger;
  fp.meter_provider = meters;
  fp.providers = {mcpclient::NewStreamableTransportProvider()};
  auto factory = mcpclient::NewChannelTransportFactory(fp);
  ASSERT_TRUE(factory) << factory.error().what();

  auto configured = newConfiguredChannelBindings(
      mcp_ptr.get(), [f = *factory](const config::MCPChannelBinding& b) { return f->Build(b); });
  ASSERT_TRUE(configured) << configured.error().what();
  harpoonChannelBindingParams hp;
  hp.HarpoonTransport = mcp::NewInMemoryTransports().client;
  configured->push_back(newHarpoonChannelBinding(hp));
  auto table = newProcessorChannelBindings(*configured);
  ASSERT_TRUE(table) << table.error().what();

  auto responder = std::make_shared<recordingResponder>();
  internal::processorParams pp;
  pp.Logger = logger;
  pp.Bindings = *table;
  pp.TunnelResponder = responder;
  pp.MCPConfig = mcp_ptr;
  pp.OAuthHTTPClient = std::make_shared<net::Client>(nullptr, net::RedirectPolicy::Follow());
  config::ControlPlaneConfig cp;
  cp.tunnel_id = types::TunnelID("tunnel_e2e");
  pp.ControlPlaneCfg = std::make_shared<config::ControlPlaneConfig>(cp);
  pp.MeterProvider = meters;
  auto processor = internal::NewProcessor(std::move(pp));
  ASSERT_TRUE(processor) << processor.error().what();

  auto queue = newPolledCommandQueue(&cp);
  auto listener = internal::NewQueueListener(logger, *processor, queue, mcp_ptr, meters);
  ASSERT_TRUE(listener) << listener.error().what();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  (*listener)->Start(ctx);

  // ASSERT_TRUE returns from the enclosing function, here the lambda, so a failed push is recorded
  // and the test body goes on to its next wait.
  const auto push = [&](controlplane::PolledCommandPtr c) {
    ASSERT_TRUE(queue->Push(base::Context::Background(), std::move(c)));
  };
  commandFields init;
  init.request_id = "req-init";
  init.shard_token = "shard-init";
  push(Call(
      init, 1, "initialize",
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"hosted","version":"1"}})"));
  ASSERT_TRUE(responder->WaitPosts(1));
  auto first = responder->Posts().at(0);
  ASSERT_EQ(first.code, 200) << first.payload;
  ASSERT_TRUE(first.headers);
  std::string session = first.headers->Get("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());

  commandFields f;
  f.headers.Set("Mcp-Session-Id", session);
  f.headers.Set("Mcp-Protocol-Version", "2025-06-18");
  f.request_id = "req-initialized";
  f.shard_token = "shard-1";
  push(Notification(f, "notifications/initialized"));
  // The processor posts this ack only after its write to the server returned, so the tool calls
  // cannot overtake the initialized notification.
  ASSERT_TRUE(responder->WaitPosts(2));
  f.request_id = "req-long";
  f.shard_token = "shard-2";
  // The progressToken asks the server for progress notifications; three steps should give progress
  // 1, 2 and 3 ahead of the result.
  push(Call(
      f, 2, "tools/call",
      R"({"name":"trigger-long-running-operation","arguments":{"duration":0.3,"steps":3},"_meta":{"progressToken":"tok"}})"));
  f.request_id = "req-echo";
  f.shard_token = "shard-3";
  push(Call(f, 3, "tools/call", R"({"name":"echo","arguments":{"message":"hi"}})"));
  f.request_id = "req-nowhere";
  f.shard_token = "shard-4";
  // Set last because f is reused: the earlier commands leave the channel at its default.
  f.channel = "billing";
  push(Call(f, 4, "tools/list"));
  // ack, 3 progress + response, echo response, unsupported reply.
  ASSERT_TRUE(responder->WaitPosts(2 + 4 + 1 + 1));
  // Stopping only after the eighth post keeps the cancellation from cutting off a relay that the
  // checks need.
  cancel();
  (*listener)->Wait();

  std::map<std::string, std::vector<post>> by_request;
  for (const auto& p : responder->Posts()) by_request[p.request_id].push_back(p);

  ASSERT_EQ(by_request["req-initialized"].size(), 1u);
  EXPECT_EQ(by_request["req-initialized"][0].type, types::ResponseTypeNotificationAck);
  // The ack carries the status the server gave the write; 200 would stand here if the transport
  // had reported none.
  EXPECT_EQ(by_request["req-initialized"][0].code, 202);

  const auto& lng = by_request["req-long"];
  // Fatal on a mismatch, since lng[3] is read below.
  ASSERT_EQ(lng.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lng[static_cast<size_t>(i)].type, types::ResponseTypeJSONRPCNotification);
    auto n = json::parse(lng[static_cast<size_t>(i)].payload);
    EXPECT_EQ(n["method"], "notifications/progress");
    EXPECT_EQ(n["params"]["progress"], i + 1);
  }
  EXPECT_EQ(lng[3].type, types::ResponseTypeJSONRPCResponse);
  EXPECT_EQ(json::parse(lng[3].payload)["id"], 2);
  for (const auto& p : lng) EXPECT_EQ(p.shard_token, "shard-2");

  const auto& echo = by_request["req-echo"];
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(json::parse(echo[0].payload)["result"]["content"][0]["text"], "Echo: hi");
  EXPECT_EQ(echo[0].shard_token, "shard-3");

  const auto& nowhere = by_request["req-nowhere"];
  ASSERT_EQ(nowhere.size(), 1u);
  // No binding exists for "billing", yet its caller still gets an answer, on the channel it named.
  EXPECT_EQ(nowhere[0].code, 400);
  EXPECT_EQ(nowhere[0].channel, "billing");
}

}  // namespace
}  // namespace grellix::dispatcher
