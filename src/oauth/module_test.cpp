/*
 * Runs the oauth module inside a real container app against a scripted HTTP server on the loopback
 * address. Harness supplies the inputs the module asks for, adds the module, and keeps the
 * discovery state and the bus queue that the container resolves. A test builds the app, checks
 * Err(), starts it, and then waits on the state, since discovery runs in the background. The
 * captured log and the queue show what discovery reported besides the state. The last test leaves
 * inputs out and expects the error straight after the build, without a start.
 */
#include "oauth/module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "di/app.h"
#include "di/container.h"
#include "hostbus/hostbus.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "oauth/test_util.h"

namespace grellix::oauth {
namespace {

using base::Context;
using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::LogCapture;
using testing::MetadataServer;
using testing::Route;

// state and queue are filled by the Invoke callback in Build, so they are null until the container
// has run it. The callback captures this, so a Harness has to stay where it is once Build has been
// called.
struct Harness {
  std::shared_ptr<LogCapture> cap = std::make_shared<LogCapture>();
  std::shared_ptr<DiscoveryState> state;
  std::shared_ptr<hostbus::SubscriberQueue> queue;
  std::unique_ptr<di::App> app;

  void Build(std::shared_ptr<config::MCPConfig> cfg, bool with_bus = true) {
    // Every peer here answers: the tries get room for a loaded machine (a try that times out
    // makes the next candidate's answer the last word).
    DiscoveryTimings t;
    t.probe_timeout = 30s;
    t.retry_timeouts = {30s, 30s, 30s};
    std::vector<di::Option> opts = {
        di::Supply(std::make_shared<structlog::Logger>(CaptureLogger(cap))),
        di::Supply(std::move(cfg)),
        di::Supply(std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                                 net::RedirectPolicy::Follow()),
                   kMcpClientName),
    };
    // Leaving these providers out is how MissingInputs gets a container with a config but no
    // registration bus.
    if (with_bus) {
      for (auto& o : hostbus::Providers()) opts.push_back(o);
    }
    opts.push_back(Module(t));
    // A state that cannot be resolved becomes the app's error through base::Fail. The queue is
    // looked up with Optional, so its absence does not fail this callback.
    opts.push_back(di::Invoke([this](di::Resolver& r) -> base::Status {
      auto s = r.Get<DiscoveryState>();
      if (!s) return base::Fail(s.error());
      state = *s;
      auto q = r.Optional<hostbus::SubscriberQueue>(hostbus::kSubscriberName);
      if (q) queue = *q;
      return base::Ok();
    }));
    app = di::App::New(std::move(opts));
  }
};

TEST(OAuthModuleTest, StartupDiscoveryRecordsAndPublishes) {
  MetadataServer srv;
  const std::string b = srv.Base();
  // The inner braces around b make a one-element JSON array, while the two-element lists that
  // begin with a string become the object's members.
  nlohmann::json doc = {{"resource", b + "/mcp"}, {"authorization_servers", {b}}};
  nlohmann::json as = {{"issuer", b}, {"token_endpoint", b + "/token"}};
  // The path of the server URL, /mcp, is appended to the well-known prefix. The issuer has no path
  // of its own, so its metadata sits at the bare well-known path.
  srv.Set("/.well-known/oauth-protected-resource/mcp", Route{.body = doc.dump()});
  srv.Set("/.well-known/oauth-authorization-server", Route{.body = as.dump()});
  auto cfg = std::make_shared<config::MCPConfig>();
  cfg->server_url = *net::ParseUrl(b + "/mcp");
  Harness h;
  h.Build(cfg);
  ASSERT_FALSE(h.app->Err().has_value()) << h.app->Err()->what();
  ASSERT_TRUE(h.app->Start(Context::Background()));
  auto got = h.state->Wait(10s);
  ASSERT_TRUE(got.ok);
  EXPECT_FALSE(got.failure) << got.failure->what();
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->url, b + "/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(got.result->status_code, 200);
  ASSERT_TRUE(got.result->auth_server_metadata);
  EXPECT_EQ(got.result->auth_server_metadata->selected_url,
            b + "/.well-known/oauth-authorization-server");
  // Both candidates are listed although the first one answered: the one with the server's path,
  // then the root one.
  EXPECT_EQ(got.urls, (std::vector<std::string>{b + "/.well-known/oauth-protected-resource/mcp",
                                                b + "/.well-known/oauth-protected-resource"}));
  ASSERT_TRUE(got.probe);
  EXPECT_TRUE(got.probe->attempted);

  // The deadline turns a bundle that never arrives into a failed assertion instead of a hung test.
  auto bundle = h.queue->Receive(Context::WithTimeout(Context::Background(), 5s).first);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->urls.size(), 6u);
  // The record is logged from the background work and may come later than the result, so this
  // polls up to 100 times with 10 ms between, about one second in all.
  for (int i = 0;
       i < 100 && h.cap->WithMessage("OAuth discovery ProtectedResourceMetaData fetched").empty();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto fetched = h.cap->WithMessage("OAuth discovery ProtectedResourceMetaData fetched");
  // The size is asserted before indexing, so a missing record ends the test here instead of
  // reading past the end of the vector.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["component"], "oauth");
  EXPECT_EQ(fetched[0]["status_code"], 200);
  auto published = h.cap->WithMessage("OAuth discovery URLs published");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["url_0"], b + "/mcp");
  EXPECT_EQ(published[0]["role_0"], "prmd-resource");
  EXPECT_EQ(published[0]["desc_5"], "Auth server token endpoint");
  EXPECT_TRUE(h.app->Stop(Context::Background()));
}

TEST(OAuthModuleTest, DisabledAndFailedDiscovery) {
  struct Case {
    std::string kind;
    bool with_url;
    std::string failure;
    bool optional;
  } cases[] = {
      {"stdio", false, "oauth discovery disabled for transport \"stdio\"", true},
      {"", false, "oauth discovery server URL is not configured", true},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::MCPConfig>();
    cfg->transport_kind = c.kind;
    Harness h;
    h.Build(cfg);
    ASSERT_FALSE(h.app->Err().has_value());
    ASSERT_TRUE(h.app->Start(Context::Background()));
    // With no server to ask, the outcome is settled by the time Start returns, so a wait of zero
    // is enough to read it.
    EXPECT_TRUE(h.state->IsDone());
    auto got = h.state->Wait(0ns);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->what(), c.failure);
    // No request was made, so there is neither a result nor a probe to pass, and the failure alone
    // decides the answer.
    EXPECT_EQ(IsOptionalDiscoveryFailure(nullptr, nullptr, &*got.failure), c.optional);
    EXPECT_TRUE(h.app->Stop(Context::Background()));
  }

  // A server without metadata: both well-known URLs answer 404 with a page: optional.
  MetadataServer srv;
  auto cfg = std::make_shared<config::MCPConfig>();
  cfg->server_url = *net::ParseUrl(srv.Base() + "/mcp");
  Harness h;
  h.Build(cfg);
  ASSERT_TRUE(h.app->Start(Context::Background()));
  auto got = h.state->Wait(10s);
  ASSERT_TRUE(got.ok);
  ASSERT_TRUE(got.failure);
  EXPECT_TRUE(IsOptionalDiscoveryFailure(got.result ? &*got.result : nullptr,
                                         got.probe ? &*got.probe : nullptr, &*got.failure))
      << got.failure->what();
  EXPECT_EQ(h.cap->WithMessage("OAuth discovery failed").size(), 1u);
  EXPECT_TRUE(h.app->Stop(Context::Background()));
}

// The wiring errors appear in Err() as soon as the app is built. The first app has a default
// config and lacks the bus; the second has no inputs at all, and its error must name the config.
TEST(OAuthModuleTest, MissingInputs) {
  Harness h;
  h.Build(std::make_shared<config::MCPConfig>(), /*with_bus=*/false);
  ASSERT_TRUE(h.app->Err().has_value());
  EXPECT_NE(h.app->Err()->what().find("oauth discovery: host registration bus is required"),
            std::string::npos)
      << h.app->Err()->what();

  auto app = di::App::New({Module()});
  ASSERT_TRUE(app->Err().has_value());
  EXPECT_NE(app->Err()->what().find("oauth discovery: mcp config is required"), std::string::npos)
      << app->Err()->what();
}

}  // namespace
}  // namespace grellix::oauth
