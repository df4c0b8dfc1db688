/*
 * Checks readiness texts, health URLs and the running health service, from plain function calls up
 * to an assembled app. The readiness and URL tests call readinessStatus and buildHealthURL
 * directly with hand-made states. The service tests build a container app, start it on a port the
 * system picks, ask the service for the bound address and talk to it over real HTTP through Fetch.
 * The discovery and probe states are shared between test and service, so setting one changes what
 * the running listener answers. Build, Start, Addr, requests, then Stop is the order the service
 * tests follow.
 */
#include "health/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "di/app.h"
#include "di/container.h"
#include "hostbus/hostbus.h"
#include "log/secrets.h"
#include "mcp/streamable_client.h"
#include "mcpclient/probe.h"
#include "mcpclient/stdio.h"
#include "metrics/metrics.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/router.h"
#include "oauth/discovery.h"
#include "oauth/module.h"
#include "support/test_http_server.h"

namespace grellix::health {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each row gives the two states and the exact status and text expected. The rows also pin the
// precedence: with discovery pending or failed, the answer is 503 about discovery although the
// probe in those rows has succeeded.
TEST(ReadinessTest, EveryState) {
  using mcpclient::ProbeState;
  using oauth::DiscoveryState;
  // One attempt that was made and got 404. Paired with an error in the "optional failure" row, it
  // must not block readiness: the answer there moves on to the probe.
  oauth::DiscoveryResult all404;
  all404.attempts = {{.url = "u", .source = "s", .tried = true, .status_code = 404}};
  // The payload carries the 401 as a typed value beside the text. The row using it expects 200,
  // with the error's text quoted inside "ready (...)".
  Error auth = Error::New("initialize: 401 Unauthorized").WithPayload(mcp::HttpStatusError{401});
  Error timed = mcpclient::NewProbeTimeoutError(2s, base::DeadlineExceededError());
  // The present flags choose between passing a state and passing nullptr; the set flags choose
  // between a settled state and one still pending. The failure " boom \n" is expected back as
  // "boom", so surrounding blanks must be trimmed from the answer.
  struct Case {
    std::string name;
    bool discovery_present, discovery_set;
    std::optional<oauth::DiscoveryResult> result;
    std::optional<Error> discovery_failure;
    bool probe_present, probe_set;
    std::optional<Error> probe_err;
    int status;
    std::string text;
  } cases[] = {
      {"discovery pending", true, false, {}, {}, true, true, {}, 503, "oauth discovery pending"},
      {"discovery failed",
       true,
       true,
       {},
       Error::New(" boom \n"),
       true,
       true,
       {},
       503,
       "oauth discovery failed: boom"},
      {"optional failure, probe pending",
       true,
       true,
       all404,
       Error::New("x"),
       true,
       false,
       {},
       503,
       "mcp startup probe pending"},
      {"disabled transport, probe ok",
       true,
       true,
       {},
       Error::New("oauth discovery disabled for transport \"stdio\""),
       true,
       true,
       {},
       200,
       "ready"},
      {"auth required",
       true,
       true,
       {},
       {},
       true,
       true,
       auth,
       200,
       "ready (mcp initialize requires auth: initialize: 401 Unauthorized)"},
      {"probe timed out",
       true,
       true,
       {},
       {},
       true,
       true,
       timed,
       200,
       "ready (mcp startup probe timed out: mcp probe timed out after 2s: context deadline "
       "exceeded)"},
      {"probe failed",
       true,
       true,
       {},
       {},
       true,
       true,
       Error::New("connection refused"),
       503,
       "mcp probe failed: connection refused"},
      {"no states", false, false, {}, {}, false, false, {}, 200, "ready"},
  };
  for (const auto& c : cases) {
    // The states can be set once, so each row needs fresh ones.
    DiscoveryState ds;
    ProbeState ps;
    if (c.discovery_set) ds.Set(c.result, c.discovery_failure, nullptr, {});
    if (c.probe_set) ps.Set(c.probe_err);
    auto [status, text] =
        readinessStatus(c.discovery_present ? &ds : nullptr, c.probe_present ? &ps : nullptr);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// The main channel's stdio child is gone: the channel cannot serve until a restart, so the
// agent is not ready, and says which channel; another channel's child does not count.
TEST(ReadinessTest, MainStdioChildGone) {
  // Answers from a map keyed by the channel's canonical name. The bool in the pair tells a channel
  // without a recorded child apart from one whose child is known.
  struct fakeStdio : mcpclient::ChannelStdioRuntimeInfoProvider {
    std::map<std::string, mcpclient::StdioRuntimeInfo> children;
    std::pair<mcpclient::StdioRuntimeInfo, bool> StdioRuntimeInfo(
        const types::Channel& channel) const override {
      auto it = children.find(channel.Canonical().String());
      if (it == children.end()) return {{}, false};
      return {it->second, true};
    }
  };
  // Discovery is passed as null and the probe has succeeded, so the stdio child is the one thing
  // left that can change the answer.
  mcpclient::ProbeState ps;
  ps.Set(std::nullopt);
  fakeStdio stdio;
  // No child is recorded for the main channel yet; that alone must not make the agent unready.
  EXPECT_EQ(readinessStatus(nullptr, &ps, &stdio), std::make_pair(200, std::string("ready")));
  stdio.children["main"] = {42, "server", false};
  // The last field is the exited flag: docs is already gone here while main still runs, and the
  // answer stays 200.
  stdio.children["docs"] = {43, "docs", true};
  EXPECT_EQ(readinessStatus(nullptr, &ps, &stdio), std::make_pair(200, std::string("ready")));
  stdio.children["main"].exited = true;
  EXPECT_EQ(readinessStatus(nullptr, &ps, &stdio),
            std::make_pair(503, std::string("mcp channel \"main\" unavailable: stdio MCP "
                                            "command exited")));
}

TEST(HealthURLTest, Forms) {
  struct Case {
    std::string configured;
    net::BoundAddr bound;
    std::string want;
  } cases[] = {
      {":8080", {"::", 8080}, "http://localhost:8080"},
      {"127.0.0.1:0", {"127.0.0.1", 41234}, "http://127.0.0.1:41234"},
      {"0.0.0.0:9000", {"::", 9000}, "http://localhost:9000"},
      {"0.0.0.0:9000", {"0.0.0.0", 9000}, "http://localhost:9000"},
      {"[::1]:8080", {"::1", 8080}, "http://[::1]:8080"},
      {"name:8080", {"10.0.0.1", 8080}, "http://name:8080"},
      {"[::]:0", {"::1", 5}, "http://[::1]:5"},
  };
  for (const auto& c : cases) {
    auto got = buildHealthURL(c.configured, c.bound);
    ASSERT_TRUE(got) << c.configured;
    EXPECT_EQ(*got, c.want) << c.configured;
  }
  EXPECT_TRUE(isUnspecifiedHost("0.0.0.0"));
  EXPECT_TRUE(isUnspecifiedHost("::"));
  EXPECT_FALSE(isUnspecifiedHost("localhost"));
  EXPECT_FALSE(isUnspecifiedHost("127.0.0.1"));
}

// An app made of the metrics and health modules, with handles to the parts a test needs. The
// member app is declared last and so is destroyed first, while the states and handles above it
// still exist.
struct App {
  // The same objects are supplied to the container in Build, so a later Set on them is seen by the
  // running service.
  std::shared_ptr<oauth::DiscoveryState> discovery = oauth::NewDiscoveryState();
  std::shared_ptr<mcpclient::ProbeState> probe = mcpclient::NewProbeState();
  std::shared_ptr<Service> service;
  std::shared_ptr<net::ServeMux> mux;
  std::shared_ptr<telemetry::MeterProvider> meters;
  std::unique_ptr<di::App> app;

  // Fills service, mux and meters while the app is being assembled, so they can be used before
  // Start. A failed lookup shows up in app->Err(), which tests check before touching the handles.
  // The callback captures this, so the App must stay where it is.
  void Build(config::HealthConfig cfg) {
    app = di::App::New({
        di::Supply(std::make_shared<config::HealthConfig>(std::move(cfg))),
        di::Supply(discovery),
        di::Supply(probe),
        metrics::Module(),
        Module(),
        di::Invoke([this](di::Resolver& r) -> base::Status {
          auto s = r.Get<Service>();
          if (!s) return base::Fail(s.error());
          service = *s;
          auto m = r.Get<net::ServeMux>(kAdminMuxName);
          if (!m) return base::Fail(m.error());
          mux = *m;
          auto p = r.Get<telemetry::MeterProvider>();
          if (!p) return base::Fail(p.error());
          meters = *p;
          return base::Ok();
        }),
    });
  }
};

struct Got {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Makes a GET with one client shared by all calls. When no response arrives the result is a
// default Got, so status 0 means that nothing answered.
Got Fetch(const std::string& url) {
  static auto client = std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                                     net::RedirectPolicy::Follow(), 5s);
  auto req = net::NewRequest(Context::Background(), "GET", url);
  auto resp = client->Do(std::move(*req));
  if (!resp) return {};
  Got g{resp->status, resp->headers.Get("Content-Type"), ""};
  g.body = *resp->body->ReadAll();
  return g;
}

// Follows one service through its life: no address before the start, URL file and routes while
// running, file and listener gone after the stop.
TEST(HealthServiceTest, RoutesURLFileAndStop) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("health-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string url_file = (dir / "health.url").string();
  App a;
  // Port 0 lets the system choose a free port, so the real one has to be learned from Addr or from
  // the URL file.
  a.Build({.listen_addr = "127.0.0.1:0", .url_file = url_file});
  ASSERT_FALSE(a.app->Err().has_value()) << a.app->Err()->what();
  // Nothing is bound before Start. A zero timeout fails at once with the plain text, while a
  // positive one waits and names its length.
  auto early = a.service->Addr(0ns);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().what(), "health: address unavailable");
  EXPECT_EQ(a.service->Addr(20ms).error().what(), "health: address unavailable after 20ms");

  ASSERT_TRUE(a.app->Start(Context::Background()));
  auto addr = a.service->Addr(2s);
  ASSERT_TRUE(addr);
  auto url = base::ReadFile(url_file);
  ASSERT_TRUE(url);
  // The file holds the bare URL; a trailing newline would already break this equality and the URLs
  // built from it below.
  EXPECT_EQ(*url, "http://" + *addr);
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:"));
  // Exactly 0644: perms::all covers the set-id and sticky bits as well, so any extra bit fails the
  // comparison.
  EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  auto live = Fetch(*url + "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "live");
  EXPECT_EQ(live.content_type, "text/plain; charset=utf-8");

  auto pending = Fetch(*url + "/readyz");
  EXPECT_EQ(pending.status, 503);
  EXPECT_EQ(pending.body, "oauth discovery pending");
  // The gauge has to agree with /readyz: 0 while discovery is pending.
  auto metrics_pending = Fetch(*url + "/metrics");
  EXPECT_NE(metrics_pending.body.find("readiness{otel_scope_name=\"health\"} 0"), std::string::npos)
      << metrics_pending.body;

  // A server URL that is not configured counts as discovery being settled, not as a failure that
  // blocks readiness.
  a.discovery->Set(std::nullopt, Error::New("oauth discovery server URL is not configured"),
                   nullptr, {});
  a.probe->Set(std::nullopt);
  auto ready = Fetch(*url + "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready");
  // Same listener, no restart: the readiness gauge has moved from 0 to 1 because the shared states
  // were set.
  auto m = Fetch(*url + "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("target_info"), std::string::npos);
  EXPECT_NE(m.body.find("liveness{otel_scope_name=\"health\"} 1"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("readiness{otel_scope_name=\"health\"} 1"), std::string::npos) << m.body;

  // Later routes on the shared router are served by the same listener.
  a.mux->HandleFunc("/extra",
                    [](net::ResponseWriter& w, const net::ServerRequest&) { (void)w.Write("x"); });
  EXPECT_EQ(Fetch(*url + "/extra").body, "x");

  ASSERT_TRUE(a.app->Stop(Context::Background()));
  EXPECT_FALSE(base::FileExists(url_file));
  // Status 0 is Fetch's sign that no response came, so the listener has stopped answering.
  EXPECT_EQ(Fetch(*url + "/healthz").status, 0);
  EXPECT_TRUE(a.service->Addr(0ns));  // stays bound-known after shutdown
  fs::remove_all(dir);
}

// Covers a URL file that cannot be written, a symbolic link in its place, and a file that has
// vanished before the stop.
TEST(HealthServiceTest, URLFileFailuresAndRemovedFile) {
  // A directory that does not exist: the start fails and the port is free again.
  App bad;
  bad.Build({.listen_addr = "127.0.0.1:0", .url_file = "/nonexistent-dir/x/health.url"});
  // Assembly succeeds; the bad path is noticed only when the app starts.
  ASSERT_FALSE(bad.app->Err().has_value());
  auto st = bad.app->Start(Context::Background());
  ASSERT_FALSE(st);
  // Only the text up to the colon is compared here, leaving the underlying cause open.
  EXPECT_NE(st.error().what().find("write health URL file /nonexistent-dir/x/health.url: "),
            std::string::npos)
      << st.error().what();
  // The address is known although the start failed, so the listener was bound before the file was
  // written. That makes the release of the port worth checking.
  auto addr = bad.service->Addr(0ns);
  ASSERT_TRUE(addr);
  // A second server listening on the very same address proves that the failed start gave the port
  // back.
  net::HttpServer again(std::make_shared<net::ServeMux>());
  EXPECT_TRUE(again.Listen(*addr)) << *addr;

  // issue 30 decided: a link planted at the path is refused, and its target is left alone;
  // issue 41: in words that say what is there.
  fs::path dir = fs::temp_directory_path() / ("health-link-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string target = (dir / "target").string();
  ASSERT_TRUE(base::WriteFile(target, "keep", 0644));
  std::string link = (dir / "health.url").string();
  fs::create_symlink(target, link);
  App linked;
  linked.Build({.listen_addr = "127.0.0.1:0", .url_file = link});
  ASSERT_FALSE(linked.app->Err().has_value());
  auto refused = linked.app->Start(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("write health URL file " + link + ": write " + link +
                                        ": is a symbolic link (not followed)"),
            std::string::npos)
      << refused.error().what();
  // Both halves matter: the target keeps its content, and the link itself is neither replaced nor
  // removed.
  EXPECT_EQ(*base::ReadFile(target), "keep");
  EXPECT_TRUE(fs::is_symlink(link));
  fs::remove_all(dir);

  // A URL file deleted by hand before the stop is fine.
  std::string url_file =
      (fs::temp_directory_path() / ("health-rm-" + std::to_string(getpid()))).string();
  App a;
  a.Build({.listen_addr = "127.0.0.1:0", .url_file = url_file});
  ASSERT_TRUE(a.app->Start(Context::Background()));
  ASSERT_TRUE(base::FileExists(url_file));
  fs::remove(url_file);
  EXPECT_TRUE(a.app->Stop(Context::Background()));
}

// Runs the real discovery at start-up against a server that knows none of its paths, and expects
// the agent to become ready all the same.
TEST(HealthServiceTest, ReadyWithStartupDiscoveryOfAServerWithoutMetadata) {
  // Every path answers 404 with a page, as a plain MCP server without OAuth does.
  auto upstream = testsupport::TestHttpServer::Start([](const testsupport::TestRequest&) {
    testsupport::TestResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/html"}};
    r.body = "<p>Cannot GET</p>";
    return r;
  });
  auto mcp_cfg = std::make_shared<config::MCPConfig>();
  mcp_cfg->server_url = *net::ParseUrl(upstream->Url("/mcp"));
  auto probe = mcpclient::NewProbeState();
  // The probe is settled in advance, so discovery alone can hold readiness back.
  probe->Set(std::nullopt);
  std::shared_ptr<Service> service;
  std::vector<di::Option> opts = {
      di::Supply(std::make_shared<config::HealthConfig>(
          config::HealthConfig{.listen_addr = "127.0.0.1:0"})),
      di::Supply(mcp_cfg),
      di::Supply(probe),
      di::Supply(std::make_shared<structlog::Logger>()),
      di::Supply(std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                               net::RedirectPolicy::Follow()),
                 oauth::kMcpClientName),
      metrics::Module(),
      oauth::Module(),
      Module(),
      di::Invoke([&](di::Resolver& r) -> base::Status {
        auto s = r.Get<Service>();
        if (!s) return base::Fail(s.error());
        service = *s;
        return base::Ok();
      }),
  };
  // Supplies the host bus and its queue, which no other option in this list provides. Each is
  // inserted at the front, so both precede the modules, in reverse order.
  for (auto& o : hostbus::Providers()) opts.insert(opts.begin(), o);
  auto app = di::App::New(std::move(opts));
  ASSERT_FALSE(app->Err().has_value()) << app->Err()->what();
  ASSERT_TRUE(app->Start(Context::Background()));
  auto addr = service->Addr(2s);
  ASSERT_TRUE(addr);
  Got got;
  // Discovery goes on after Start returns, so the test polls, sleeping at most 500 times 10ms, or
  // 5s in total. Any other body ends the loop, including the empty one of a failed fetch, which
  // the checks below then report.
  for (int i = 0; i < 500; ++i) {
    got = Fetch("http://" + *addr + "/readyz");
    if (got.body != "oauth discovery pending") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ready");
  EXPECT_TRUE(app->Stop(Context::Background()));
}

// issue 75: every text of the health listener passes the same exit as the /api/* routes (it
// answers anyone): a registered secret (one holding a quote, a backslash and a blank) in the
// probe's error and in a metric's attribute is masked in /readyz and /metrics, and /healthz
// passes it too. With the filter off, this fails.
TEST(HealthServiceTest, Issue75NoRouteOfTheListenerBypassesTheExit) {
  const std::string secret = "Health75 \"q\\x";
  // Registered before the app is built, so the values are known as secrets before the listener
  // gives its first answer.
  log::RegisterSecrets({secret, "Metric75label"});
  App a;
  a.Build({.listen_addr = "127.0.0.1:0"});
  ASSERT_FALSE(a.app->Err().has_value()) << a.app->Err()->what();
  ASSERT_TRUE(a.app->Start(Context::Background()));
  auto addr = a.service->Addr(2s);
  ASSERT_TRUE(addr);
  const std::string url = "http://" + *addr;
  // Discovery must be settled first, otherwise /readyz would stop at "oauth discovery pending" and
  // never show the probe's error.
  a.discovery->Set(std::nullopt, Error::New("oauth discovery server URL is not configured"),
                   nullptr, {});
  a.probe->Set(
      Error::New("calling \"initialize\": user mu with password " + secret + " is unknown"));
  // Created through the app's own meter provider, so that the counter and its label appear in this
  // listener's /metrics.
  auto counter = a.meters->GetMeter("exit75").Int64Counter("exit75_total", "{count}", "x");
  ASSERT_TRUE(counter);
  (*counter)->Add(1, {{"label", "Metric75label"}});
  auto ready = Fetch(url + "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body,
            "mcp probe failed: calling \"initialize\": user mu with password "
            "[REDACTED] is unknown");
  auto m = Fetch(url + "/metrics");
  EXPECT_EQ(m.status, 200);
  // The metric must still be exported: only the label's value is masked, the line is not dropped.
  EXPECT_NE(m.body.find("exit75_total"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("Metric75"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("label=\"[REDACTED]\""), std::string::npos) << m.body;
  auto live = Fetch(url + "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "live");
  // Searches for the first word of the secret, not the whole value. A copy whose quote or
  // backslash had been escaped would no longer match the whole value, but would still contain this
  // word.
  for (const auto& body : {ready.body, m.body, live.body}) {
    EXPECT_EQ(body.find("Health75"), std::string::npos) << body;
  }
  ASSERT_TRUE(a.app->Stop(Context::Background()));
}

TEST(HealthServiceTest, MissingInputs) {
  // All shared pointers in p are null; the error names the admin mux, and no service is made.
  healthParams p;
  auto no_mux = newHealthService(p);
  ASSERT_FALSE(no_mux);
  EXPECT_EQ(no_mux.error().what(), "health: admin mux is required");
  EXPECT_EQ(Addr(nullptr, 0ns).error().what(), "health: service is nil");
}

}  // namespace
}  // namespace grellix::health
