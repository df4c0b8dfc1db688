/*
 * Tests the module at three depths: assembled in a container and reached both in process and over
 * a real listener, the in-process transport alone with two connections, and the endpoint builder
 * on bare config. The container tests supply their own config and logger, then read results from
 * the container or from its error. Calls that would block the test run on other threads, and
 * several waits are bounded by a context or a poll limit.
 */
#include "harpoon/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/subprocess.h"
#include "di/app.h"
#include "mcp/client.h"
#include "net/router.h"
#include "net/server.h"
#include "structlog/logger.h"
#include "support/child_process.h"

namespace grellix::harpoon {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Takes one assembled app through start, an in-process call, HTTP and stop. The target list
// returned in process proves the path from config through registry to server.
TEST(ModuleTest, InMemorySessionAndLoopbackEndpoint) {
  auto cfg = std::make_shared<config::HarpoonConfig>();
  config::HarpoonTarget t;
  t.label = "wiki";
  t.base_url = *boost::urls::parse_uri("https://wiki.corp.example/api");
  cfg->targets.push_back(t);
  cfg->additional_transports.push_back("http-streamable");
  auto mux = std::make_shared<net::ServeMux>();
  std::shared_ptr<mcp::Transport> transport;
  std::shared_ptr<Registry> registry;
  auto app = di::App::New({
      di::Supply(cfg),
      di::Supply(std::make_shared<structlog::Logger>()),
      di::Supply(mux, "admin_mux"),
      Module(),
      di::Invoke([&](di::Resolver& r) -> base::Status {
        // Invoke runs while New assembles the app, so transport and registry are filled before
        // Start.
        auto tr = r.Get<mcp::Transport>(kInMemoryTransportName);
        if (!tr) return base::Fail(tr.error());
        transport = *tr;
        auto reg = r.Get<Registry>();
        if (!reg) return base::Fail(reg.error());
        registry = *reg;
        return base::Ok();
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  ASSERT_TRUE(app->Start(Context::Background()));
  EXPECT_TRUE(Routable(registry.get()));

  mcp::Client client({"t", "1"});
  auto session = client.Connect(Context::Background(), *transport);
  ASSERT_TRUE(session) << session.error().what();
  // Uses the bare connection instead of a client call, so the raw reply can be searched. Write
  // returns only after the server has answered, so the Read finds the reply queued.
  ASSERT_TRUE((*session)->connection().Write(
      Context::Background(), mcp::NewCall(mcp::JsonRpcId::Number(5), "tools/call",
                                          R"({"name":"list_targets","arguments":{}})")));
  auto reply = (*session)->connection().Read(Context::Background());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->result.find(R"("label":"wiki")"), std::string::npos) << reply->result;

  net::HttpServer http(mux);
  auto bound = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(bound);
  // Serve blocks, so it has its own thread. jthread joins at the end of the test, which needs the
  // Shutdown below to have ended Serve first.
  std::jthread serving([&] { (void)http.Serve(); });
  std::string e2e = std::string(GRELLIX_TEST_SOURCE_DIR) + "/tests/e2e";
  // Runs only where the Node SDK is installed; elsewhere the test goes on without this part.
  if (std::filesystem::exists(e2e + "/node_modules/@modelcontextprotocol/sdk")) {
    base::SpawnOptions o(base::ChildEnv::Without({}));
    o.argv = {"node", e2e + "/sdk-client.mjs", "http://" + bound->String() + kHTTPPath,
              "call_target", R"({"label":"nope","method":"GET"})"};
    o.stdout_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    // Output is read to its end before Wait, since a child blocked on a full pipe would not exit.
    // The one 60-second context covers both steps.
    auto out = (*p)->Stdout()->ReadAll(ctx);
    auto st = (*p)->Wait(ctx);
    cancel();
    ASSERT_TRUE(out && st && st->Success());
    auto doc = nlohmann::json::parse(*out);
    EXPECT_EQ(doc["serverInfo"]["name"], "harpoon");
    EXPECT_EQ(doc["tools"], nlohmann::json::parse(R"(["call_target","list_targets"])"));
    EXPECT_EQ(doc["result"]["content"][0]["text"], "label nope: unknown target");
    EXPECT_EQ(doc["result"]["isError"], true);
  }
  // A peer that is not loopback is refused.
  auto r = net::NewServerRequest("POST", kHTTPPath, "{}");
  net::ResponseRecorder w;
  mux->Serve(w, r);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "harpoon transport is restricted to loopback\n");

  // Stopping the app first cancels the streams' context, so the HTTP shutdown has no open event
  // stream to wait for.
  ASSERT_TRUE(app->Stop(Context::Background()));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  (void)http.Shutdown(ctx);
  cancel();
}

// (issue 78) Each connection of the in-process transport is answered on its own: while one
// call is held by its tool, a call on another connection is answered at once; the held call
// ends with its own context, and a closed connection's read ends.
TEST(InProcessTransportTest, CallsAreServedSideBySide) {
  auto server = std::make_shared<mcp::Server>(mcp::ServerInfo{"t", "", "1"}, "");
  std::atomic<bool> holding{false};
  server->AddTool(
      {.name = "hold",
       .handler = [&](const Context& ctx, const mcp::Json&) -> base::Result<mcp::CallToolResult> {
         holding = true;
         (void)ctx.Wait(60s);
         return mcp::CallToolResult::Text("ended", true);
       }});
  server->AddTool(
      {.name = "quick",
       .handler = [](const Context&, const mcp::Json&) -> base::Result<mcp::CallToolResult> {
         return mcp::CallToolResult::Text("quick");
       }});
  auto transport = NewInProcessTransport(server);
  auto held = *transport->Connect(Context::Background());
  auto other = *transport->Connect(Context::Background());
  auto [held_ctx, end_held] = Context::WithCancel(Context::Background());
  // Write runs the tool on its caller's thread, so the held call needs a thread of its own.
  std::jthread held_call([&, held_ctx = held_ctx] {
    EXPECT_TRUE(held->Write(held_ctx, mcp::NewCall(mcp::JsonRpcId::Number(1), "tools/call",
                                                   R"({"name":"hold","arguments":{}})")));
  });
  // Waits until the tool is truly running; otherwise the quick call could finish before there was
  // anything to hold it up.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return holding.load(); }, 10s)) << "the held call";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(other->Write(
      Context::Background(),
      mcp::NewCall(mcp::JsonRpcId::Number(1), "tools/call", R"({"name":"quick","arguments":{}})")));
  auto quick = other->Read(Context::Background());
  ASSERT_TRUE(quick) << quick.error().what();
  EXPECT_NE(quick->result.find("quick"), std::string::npos) << quick->result;
  // Far below the 60 seconds of the hold, so calls served one after another would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A notification has no answer; a read with nothing to come ends with its context.
  ASSERT_TRUE(
      other->Write(Context::Background(), mcp::NewNotification("notifications/initialized", "{}")));
  auto [short_ctx, end_short] = Context::WithTimeout(Context::Background(), 50ms);
  auto none = other->Read(short_ctx);
  end_short();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrorKind::kDeadlineExceeded)) << none.error().what();

  // Ending the context wakes the tool, which still returns a result; after the join that answer is
  // already queued.
  end_held();
  held_call.join();
  auto ended = held->Read(Context::Background());
  ASSERT_TRUE(ended) << ended.error().what();
  EXPECT_NE(ended->result.find("ended"), std::string::npos) << ended->result;

  // The delay aims to have Read blocked when Close comes. Should Close win, Read gives the same
  // closed error.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)other->Close();
  });
  auto closed = other->Read(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::ErrorKind::kClosed)) << closed.error().what();
  EXPECT_FALSE(
      other->Write(Context::Background(), mcp::NewCall(mcp::JsonRpcId::Number(2), "ping", "{}")));
}

// No health service is given, so only the parsing fallback runs: an empty host, port 0 and a
// bracketed address.
TEST(ModuleTest, Endpoint) {
  config::HealthConfig h;
  h.listen_addr = ":8080";
  EXPECT_EQ(buildHarpoonHTTPEndpoint(&h, nullptr, 0s), "http://127.0.0.1:8080/harpoon/mcp");
  h.listen_addr = "[::1]:0";
  EXPECT_EQ(buildHarpoonHTTPEndpoint(&h, nullptr, 0s), "");
  h.listen_addr = "[::1]:9";
  EXPECT_EQ(buildHarpoonHTTPEndpoint(&h, nullptr, 0s), "http://[::1]:9/harpoon/mcp");
}

// The second registration of "wiki" stops the registry, then the service, and surfaces in Err()
// without a Start.
TEST(ModuleTest, DuplicateConfiguredLabelFailsAssembly) {
  auto cfg = std::make_shared<config::HarpoonConfig>();
  config::HarpoonTarget t;
  t.label = "wiki";
  t.base_url = *boost::urls::parse_uri("https://wiki.corp.example/api");
  cfg->targets = {t, t};
  auto app =
      di::App::New({di::Supply(cfg), di::Supply(std::make_shared<structlog::Logger>()), Module()});
  ASSERT_TRUE(app->Err());
  EXPECT_NE(app->Err()->what().find("harpoon: duplicate target label \"wiki\""), std::string::npos)
      << app->Err()->what();
}

}  // namespace
}  // namespace grellix::harpoon
