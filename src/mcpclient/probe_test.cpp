/*
 * Checks the start-up probe at three levels: whole handshakes over real HTTP, the ProbeState
 * alone, and the options in a built di::App. ProbeRun carries the first group: it calls
 * runStartupProbe on the test's own thread, so the outcome and the log records are complete when
 * Run returns. The failure cases use local FakeServer handlers, while the success case needs an
 * installed npm server and is skipped without it. The module test instead probes a loopback port
 * through the application's start hook and must wait for the background result.
 */
#include "mcpclient/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "di/app.h"
#include "di/container.h"
#include "mcp/client.h"
#include "mcp/streamable_client.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "net/curl_transport.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;
using testing::CaptureHandler;
using testing::EverythingHttpServer;
using testing::FakeServer;

// A fresh log and state for one probe. The state keeps only its first outcome, so each case makes
// its own ProbeRun instead of calling Run twice.
struct ProbeRun {
  std::shared_ptr<CaptureHandler> log = std::make_shared<CaptureHandler>();
  std::shared_ptr<ProbeState> state = NewProbeState();

  void Run(const std::string& url, std::chrono::nanoseconds limit,
           const Context& ctx = Context::Background()) {
    auto client = std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                                net::RedirectPolicy::Follow());
    auto transport = mcp::NewStreamableClientTransport(url, client);
    mcp::Client mcp_client({"grellix", "test"});
    // Capturing the locals by reference is enough: runStartupProbe returns only after the
    // connecting step has returned.
    ProbeConnectFn connect = [&](const Context& c) { return mcp_client.Connect(c, *transport); };
    runStartupProbe(ctx, limit, connect, structlog::Logger(log), state);
  }
};

TEST(ProbeTest, RealServerInitializes) {
  EverythingHttpServer server;
  if (!server.Start()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
  ProbeRun run;
  run.Run(server.Url(), 10s);
  // A zero limit suffices here, as Run has already recorded the outcome.
  auto out = run.state->Wait(0ns);
  ASSERT_TRUE(out.ok);
  EXPECT_FALSE(out.err) << out.err->what();
  auto init = run.log->WithMessage("mcp session initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_FALSE(init[0].Attr("protocol_version").empty());
  EXPECT_FALSE(init[0].Attr("server_name").empty());
  EXPECT_TRUE(run.log->WithMessage("failed to close mcp session").empty());
}

TEST(ProbeTest, FailureKinds) {
  // 401 with a challenge: the library's error, classified as authorization required.
  FakeServer unauthorized([](net::ResponseWriter& w, const net::ServerRequest&) {
    w.Headers().Set("WWW-Authenticate", "Bearer resource_metadata=\"http://x/y\"");
    w.WriteHeader(401);
  });
  ProbeRun auth;
  auth.Run(unauthorized.Url(), 5s);
  auto a = auth.state->Wait(0ns);
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(IsAuthRequiredProbeError(&*a.err)) << a.err->what();
  EXPECT_EQ(AsProbeTimeoutError(*a.err), nullptr);
  EXPECT_EQ(auth.log->WithMessage("failed to connect to mcp").size(), 1u);

  // A challenge with another status (403 insufficient scope) also asks for authorization;
  // a bare 403 does not.
  for (bool challenge : {true, false}) {
    // The status stays 403 in both rounds, so only the header can change the verdict, which must
    // equal the flag.
    FakeServer forbidden([challenge](net::ResponseWriter& w, const net::ServerRequest&) {
      if (challenge) w.Headers().Set("WWW-Authenticate", "Bearer error=\"insufficient_scope\"");
      w.WriteHeader(403);
    });
    ProbeRun run;
    run.Run(forbidden.Url(), 5s);
    auto out = run.state->Wait(0ns);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(IsAuthRequiredProbeError(&*out.err), challenge) << out.err->what();
  }

  // A server that never answers: the timeout record, not authorization.
  FakeServer silent(
      [](net::ResponseWriter&, const net::ServerRequest& r) { r.Context().Wait(10s); });
  // The handler holds the request for up to 10 s, so the 100 ms limit ends the wait first.
  ProbeRun slow;
  slow.Run(silent.Url(), 100ms);
  auto s = slow.state->Wait(0ns);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->what(), "mcp probe timed out after 100ms: context deadline exceeded");
  const ProbeTimeoutError* pte = AsProbeTimeoutError(Error::Wrap(*s.err, "outer"));
  ASSERT_NE(pte, nullptr);
  EXPECT_EQ(pte->timeout, 100ms);
  // The timeout record must not hide its cause: the kind of the deadline error still shows
  // through.
  EXPECT_TRUE(base::Is(*s.err, base::ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(IsAuthRequiredProbeError(&*s.err));
  EXPECT_EQ(slow.log->WithMessage("mcp probe timed out").size(), 1u);

  // A refused connection whose text may hold any digits is a plain failure.
  std::string refused;
  {
    // The server lives only inside this block, so that its URL is left pointing at a port that no
    // longer accepts.
    FakeServer gone([](net::ResponseWriter&, const net::ServerRequest&) {});
    refused = gone.Url();
  }
  ProbeRun down;
  down.Run(refused, 5s);
  auto d = down.state->Wait(0ns);
  ASSERT_TRUE(d.err);
  EXPECT_FALSE(IsAuthRequiredProbeError(&*d.err)) << d.err->what();
  EXPECT_FALSE(IsAuthRequiredProbeError(nullptr));
  // Port 4011 contains the digits 401, so a search of the text would wrongly take this refusal for
  // a demand for authorization.
  Error digits = Error::New("Failed to connect to 10.0.0.5 port 4011: Connection refused");
  EXPECT_FALSE(IsAuthRequiredProbeError(&digits));

  // Cancellation (the stop hook) while the probe runs.
  ProbeRun stopped;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels about 50 ms into a probe that may take 10 s, so the context and not the limit ends the
  // wait.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  stopped.Run(silent.Url(), 10s, ctx);
  auto c = stopped.state->Wait(0ns);
  ASSERT_TRUE(c.err);
  // The 10s in the text is the configured limit, not the time waited, which was about 50 ms.
  EXPECT_EQ(c.err->what(), "mcp probe timed out after 10s: context canceled");
  EXPECT_TRUE(base::Is(*c.err, base::ErrorKind::kCanceled));
}

TEST(ProbeStateTest, SetOnceAndWait) {
  auto st = NewProbeState();
  EXPECT_FALSE(st->IsDone());
  auto start = std::chrono::steady_clock::now();
  // A pending state blocks for the full limit and then reports ok false.
  EXPECT_FALSE(st->Wait(10ms).ok);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  st->Set(Error::New("first"));
  auto first = st->Wait(0ns);
  // A later success must replace neither the error nor its time of recording.
  st->Set(std::nullopt);
  auto again = st->Wait(10ms);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.err->what(), "first");
  EXPECT_EQ(again.checked_at, first.checked_at);
}

TEST(ProbeModuleTest, StdioSkipsAndStreamableRegistersAHook) {
  // done_at_build says whether building the app alone records the outcome; a non-empty error is
  // the text a failed build must contain. The empty kind with a URL takes the same path as
  // http-streamable.
  struct Case {
    std::string kind;
    bool with_url;
    bool done_at_build;
    std::string error;
  } cases[] = {
      {"stdio", false, true, ""},
      {"http-streamable", false, false,
       "mcpclient: server URL is required for http-streamable transport"},
      {"", true, false, ""},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<config::MCPConfig>();
    cfg->transport_kind = c.kind;
    if (c.with_url) {
      // User information and an api_key value are planted here for the check of the logged target
      // below.
      cfg->server_url = config::Url("http://ops:pw@127.0.0.1:1/mcp?api_key=sk-1&region=eu");
    }
    auto log = std::make_shared<CaptureHandler>();
    std::shared_ptr<ProbeState> state;
    auto opts = ProbeOptions(200ms);
    opts.insert(opts.begin(),
                {di::Supply(cfg), di::Supply(std::make_shared<structlog::Logger>(log)),
                 di::Supply(std::make_shared<mcp::Client>(mcp::Implementation{"grellix", "test"})),
                 di::Supply(mcp::NewStreamableClientTransport(
                     "http://127.0.0.1:1/mcp",
                     std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                                   net::RedirectPolicy::Follow())))});
    opts.push_back(di::Invoke([&](di::Resolver& r) -> base::Status {
      auto s = r.Get<ProbeState>();
      if (!s) return base::Fail(s.error());
      state = *s;
      return base::Ok();
    }));
    auto app = di::App::New(std::move(opts));
    SCOPED_TRACE(c.kind);
    if (!c.error.empty()) {
      ASSERT_TRUE(app->Err().has_value());
      EXPECT_NE(app->Err()->what().find(c.error), std::string::npos) << app->Err()->what();
      continue;
    }
    ASSERT_FALSE(app->Err().has_value()) << app->Err()->what();
    EXPECT_EQ(state->IsDone(), c.done_at_build);
    if (c.done_at_build) {
      auto skip = log->WithMessage("Skipping MCP probe for transport");
      ASSERT_EQ(skip.size(), 1u);
      EXPECT_EQ(skip[0].Attr("transport"), "stdio");
      EXPECT_EQ(skip[0].Attr("component"), "");
      continue;
    }
    ASSERT_TRUE(app->Start(Context::Background()));
    // The hook probes in the background, so Start may return first; 5 s leaves ample room beyond
    // the 200 ms limit.
    auto out = state->Wait(5s);
    ASSERT_TRUE(out.ok);
    ASSERT_TRUE(out.err);  // nothing listens on port 1
    auto probing = log->WithMessage("Probing MCP server");
    ASSERT_EQ(probing.size(), 1u);
    EXPECT_EQ(probing[0].Attr("component"), "mcpclient");
    // Neither user information nor a credential-like query value is logged.
    EXPECT_EQ(probing[0].Attr("target"), "http://127.0.0.1:1/mcp?api_key=***&region=eu");
    ASSERT_TRUE(app->Stop(Context::Background()));
  }
}

}  // namespace
}  // namespace grellix::mcpclient
