#include "harpoon/module.h"

#include <gtest/gtest.h>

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

namespace grellix::harpoon {
namespace {

using base::Context;
using namespace std::chrono_literals;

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
  ASSERT_TRUE((*session)->connection().Write(
      Context::Background(), mcp::NewCall(mcp::JsonRpcId::Number(5), "tools/call",
                                          R"({"name":"list_targets","arguments":{}})")));
  auto reply = (*session)->connection().Read(Context::Background());
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->result.find(R"("label":"wiki")"), std::string::npos) << reply->result;

  net::HttpServer http(mux);
  auto bound = http.Listen("127.0.0.1:0");
  ASSERT_TRUE(bound);
  std::jthread serving([&] { (void)http.Serve(); });
  std::string e2e = std::string(GRELLIX_TEST_SOURCE_DIR) + "/tests/e2e";
  if (std::filesystem::exists(e2e + "/node_modules/@modelcontextprotocol/sdk")) {
    base::SpawnOptions o(base::ChildEnv::Without({}));
    o.argv = {"node", e2e + "/sdk-client.mjs", "http://" + bound->String() + kHTTPPath,
              "call_target", R"({"label":"nope","method":"GET"})"};
    o.stdout_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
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

  ASSERT_TRUE(app->Stop(Context::Background()));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  (void)http.Shutdown(ctx);
  cancel();
}

TEST(ModuleTest, Endpoint) {
  config::HealthConfig h;
  h.listen_addr = ":8080";
  EXPECT_EQ(buildHarpoonHTTPEndpoint(&h, nullptr, 0s), "http://127.0.0.1:8080/harpoon/mcp");
  h.listen_addr = "[::1]:0";
  EXPECT_EQ(buildHarpoonHTTPEndpoint(&h, nullptr, 0s), "");
  h.listen_addr = "[::1]:9";
  EXPECT_EQ(buildHarpoonHTTPEndpoint(&h, nullptr, 0s), "http://[::1]:9/harpoon/mcp");
}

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
