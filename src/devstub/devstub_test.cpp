/*
 * Tests the development MCP stub over HTTP with a curl client, through its request handler alone,
 * and through its own wait and shutdown calls. The first test reads the metadata documents of a
 * started stub and, where the Node SDK is installed, runs an SDK client against it as a child
 * process. The handler test opens no socket, so it can claim whatever Host and Origin it likes.
 * The last test fixes how a wait behaves before and after a shutdown.
 */
#include "devstub/devstub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "net/client.h"
#include "net/curl_transport.h"

namespace grellix::devstub {
namespace {

using base::Context;
using namespace std::chrono_literals;

TEST(DevStubTest, DocumentsAndSDKClient) {
  auto stub = startDevMCPStub(" ", "", "");
  ASSERT_TRUE(stub) << stub.error().what();
  const std::string base = (*stub)->BaseURL();
  net::Client client(net::NewCurlTransport({}), net::RedirectPolicy::Follow());
  auto get = [&](const std::string& url) {
    auto resp = client.Do(*net::NewRequest(Context::Background(), "GET", url));
    EXPECT_TRUE(resp);
    return nlohmann::json::parse(*resp->body->ReadAll());
  };
  auto prm = get((*stub)->ProtectedResourceMetadataURL());
  EXPECT_EQ(prm["resource"], base + "/mcp");
  EXPECT_EQ(prm["authorization_servers"][0], base);
  EXPECT_EQ(get((*stub)->AuthorizationServerMetadataURL())["jwks_uri"], base + "/jwks");
  auto missing = client.Do(*net::NewRequest(Context::Background(), "GET", base + "/token"));
  EXPECT_EQ(missing->status, 404);

  std::string e2e = std::string(GRELLIX_TEST_SOURCE_DIR) + "/tests/e2e";
  // The SDK part needs the npm package under tests/e2e; without it the test still checks the
  // documents above and the shutdown below.
  if (std::filesystem::exists(e2e + "/node_modules/@modelcontextprotocol/sdk")) {
    base::SpawnOptions o(base::ChildEnv::Without({}));
    o.argv = {"node", e2e + "/sdk-client.mjs", (*stub)->MCPURL(), "uppercase",
              R"({"input":"velmar tunnel"})"};
    o.stdout_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p);
    // One 60 second budget covers both reading the output and waiting for the exit.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    // The pipe is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    auto out = (*p)->Stdout()->ReadAll(ctx);
    auto st = (*p)->Wait(ctx);
    cancel();
    ASSERT_TRUE(out && st && st->Success());
    auto doc = nlohmann::json::parse(*out);
    EXPECT_EQ(doc["serverInfo"]["name"], "mcp-stub");
    EXPECT_EQ(doc["result"]["structuredContent"]["uppercase"], "VELMAR TUNNEL");
    // Every tool declares the schema of its structured result (the SDK client checks the
    // result against it).
    EXPECT_EQ(doc["outputSchemas"], nlohmann::json({"echo", "server_info", "uppercase"}));
  }
  EXPECT_TRUE((*stub)->Shutdown(Context::Background()));
  // A repeated shutdown must succeed as well.
  EXPECT_TRUE((*stub)->Shutdown(Context::Background()));
}

TEST(DevStubTest, LoopbackOnlyRefusesForeignHostAndOrigin) {
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  struct Case {
    bool loopback_only;
    const char* host;
    const char* origin;  // "" for none
    int want;
  };
  // With the option on, a loopback Host does not excuse a foreign Origin (second row), while a
  // missing Origin is accepted (fourth row).
  const Case cases[] = {
      {true, "evil.example.com", "http://evil.example.com", 403},
      {true, "127.0.0.1:9000", "http://evil.example.com", 403},
      {true, "127.0.0.1:9000", "http://127.0.0.1:9000", 200},
      {true, "localhost:9000", "", 200},
      // Without the option a same-origin request to any host name is served.
      {false, "evil.example.com", "http://evil.example.com", 200},
  };
  for (const auto& c : cases) {
    auto handler = newDevMCPStubHandler("n", "v", c.loopback_only);
    auto req = net::NewServerRequest("POST", "/mcp", init);
    req.host = c.host;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    if (*c.origin != 0) req.headers.Set("Origin", c.origin);
    net::ResponseRecorder w;
    handler->Serve(w, req);
    EXPECT_EQ(w.Code(), c.want) << c.host << " " << c.origin << ": " << w.Body();
  }
}

TEST(DevStubTest, WaitGivesTheServeResultOnceOrEndsWithItsContext) {
  auto stub = startDevMCPStub("", "", "");
  ASSERT_TRUE(stub);
  // Cancelled before the wait begins, so with the stub still serving the wait must come back empty
  // instead of blocking.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE((*stub)->Wait(ctx).has_value());
  EXPECT_TRUE((*stub)->Shutdown(Context::Background()));
  auto after = (*stub)->Wait(Context::Background());
  // The outer optional tells whether a serve result arrived, the inner status whether serving
  // ended well.
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace grellix::devstub
