/*
 * Drives the command processor through its public entry points and checks what it posts, logs,
 * counts and returns for JSON-RPC commands, OAuth discoveries and commands it cannot serve. The
 * fixture holds the configuration and the test doubles; Params turns them into constructor
 * parameters, so a test changes the fixture or the returned struct before calling NewProcessor.
 * The responder, log handler, clock, connections and harpoon flag stay shared with the built
 * processor, which lets a test script or inspect them between commands. Process posts before it
 * returns, so results are read straight after the call without waiting. Discovery tests plug in
 * fakeDiscovery in place of the real fetches.
 */
#include "dispatcher/internal/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "dispatcher/internal/test_util.h"
#include "net/client.h"

namespace grellix::dispatcher::internal {
namespace {

using namespace dispatcher::testing;
using nlohmann::json;
using ::testing::HasSubstr;

// Comparing parsed values ignores whitespace and member order, so expectations can be laid out
// freely. Malformed text throws, which fails the test instead of comparing equal to something
// else.
json J(const std::string& s) { return json::parse(s); }

// A processor over scripted channels: main (with OAuth), docs, and harpoon (routable while
// harpoon_routable is set).
class ProcessorFixture : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so edits to mcp_ or bindings_ in one test cannot
  // leak into another. The lifetime has to be positive, because NewProcessor rejects a zero one.
  void SetUp() override {
    mcp_.server_url = config::Url("http://127.0.0.1:1/mcp?token=secret");
    mcp_.connection_max_ttl = std::chrono::minutes(10);
    cp_.tunnel_id = types::TunnelID("tunnel_test");
    main_conn_ = std::make_shared<scriptedConnection>();
    main_ = std::make_shared<scriptedTransport>(main_conn_);
    harpoon_conn_ = std::make_shared<scriptedConnection>();
    // The values follow the field order of ChannelBinding: transport, priority, routable
    // predicate, MCP, OAuth. A null predicate means the channel can be routed at any time. main
    // and docs share one transport and therefore one scripted connection; they differ only in
    // OAuth support, which is what makes a discovery on docs unsupported.
    bindings_[types::Channel("main")] = {main_, 0, nullptr, true, true};
    bindings_[types::Channel("docs")] = {main_, 0, nullptr, true, false};
    // The predicate captures the fixture and reads the flag when asked, so a processor built
    // earlier sees a later change even though it received a copy of bindings_. The processor must
    // not be used after the fixture is gone.
    bindings_[types::Channel("harpoon")] = {std::make_shared<scriptedTransport>(harpoon_conn_), 0,
                                            [this] { return harpoon_routable_.load(); }, true,
                                            false};
  }

  // Copies mcp_, cp_ and bindings_ as they are now: changes made to them after this call do not
  // reach the processor. Replacing the responder_ pointer also has to happen first. HostBus stays
  // empty and OAuth null, which selects no host bus and the standard discovery functions unless a
  // test sets them. Clock is a raw pointer to a fixture member.
  processorParams Params() {
    processorParams p;
    p.Logger = std::make_shared<structlog::Logger>(logs_);
    p.Bindings = bindings_;
    p.TunnelResponder = responder_;
    p.MCPConfig = std::make_shared<config::MCPConfig>(mcp_);
    p.OAuthHTTPClient = std::make_shared<net::Client>(nullptr, net::RedirectPolicy::Follow());
    p.ControlPlaneCfg = std::make_shared<config::ControlPlaneConfig>(cp_);
    p.MeterProvider = meters_;
    p.Clock = &clock_;
    return p;
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. A failed construction
  // therefore yields null, and the caller has to stop on that before calling Process.
  std::shared_ptr<Processor> Build() {
    auto p = NewProcessor(Params());
    EXPECT_TRUE(p) << p.error().what();
    return p ? *p : nullptr;
  }

  // The text is a snapshot, so it has to be taken after the commands whose counts or samples are
  // being checked.
  std::string Metrics() { return telemetry::SerializeText(meters_->Collect()); }

  std::shared_ptr<captureHandler> logs_ = std::make_shared<captureHandler>();
  std::shared_ptr<recordingResponder> responder_ = std::make_shared<recordingResponder>();
  std::shared_ptr<telemetry::MeterProvider> meters_ = telemetry::MeterProvider::New();
  base::FakeClock clock_;
  config::MCPConfig mcp_;
  config::ControlPlaneConfig cp_;
  ChannelBindings bindings_;
  std::shared_ptr<scriptedConnection> main_conn_, harpoon_conn_;
  std::shared_ptr<scriptedTransport> main_;
  // While this is false, harpoon is bound but not routable, so its commands get the same reply as
  // those for a channel that does not exist.
  std::atomic<bool> harpoon_routable_{false};
};

// Covers three ways a channel is unsupported: not bound at all (billing), bound without OAuth
// support (docs), and bound but not routable now (harpoon). In each of them Process returns an
// error as well, even where a reply was posted.
TEST_F(ProcessorFixture, UnsupportedChannelReplies) {
  auto processor = Build();
  ASSERT_TRUE(processor);
  commandFields f;
  f.headers.Set("X-Request-Id", "hosted-77");

  struct Case {
    std::string name;
    std::function<controlplane::PolledCommandPtr(commandFields)> make;
    std::string channel;
    std::string result;
    std::optional<types::ResponseType> type;  // nullopt: no post
    std::string payload;
    std::string command_type;
  };
  // " Billing " shows that errors and replies name the canonical channel, "billing". A
  // notification has no id, so its error response has no id member, yet it is still answered. A
  // hosted response is itself an answer, so it gets an error result only and no post.
  const std::vector<Case> cases = {
      {"call on unbound channel", [](commandFields c) { return Call(c, 5, "tools/list"); },
       " Billing ", R"(unsupported channel "billing")", types::ResponseTypeJSONRPCResponse,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Bad Request: unsupported channel \"billing\""}})",
       "jsonrpc"},
      {"notification on unbound channel",
       [](commandFields c) { return Notification(c, "notifications/initialized"); }, "billing",
       R"(unsupported channel "billing")", types::ResponseTypeJSONRPCResponse,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Bad Request: unsupported channel \"billing\""}})",
       "jsonrpc"},
      {"hosted response on unbound channel", [](commandFields c) { return HostedResponse(c, 3); },
       "billing", R"(unsupported channel "billing" for command type *controlplane.JsonRpcCommand)",
       std::nullopt, "", "jsonrpc"},
      {"oauth discovery off main",
       [](commandFields c) { return std::make_shared<fakeOauthCommand>(c); }, "docs",
       R"(unsupported channel "docs")", types::ResponseTypeOAuthDiscoveryResponse,
       R"({"error":{"code":"unsupported_channel","message":"unsupported channel \"docs\"","type":"invalid_request_error"}})",
       "oauth_discovery"},
      {"call on harpoon without targets", [](commandFields c) { return Call(c, 1, "tools/call"); },
       "harpoon", R"(unsupported channel "harpoon")", types::ResponseTypeJSONRPCResponse,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Bad Request: unsupported channel \"harpoon\""}})",
       "jsonrpc"},
      {"oauth discovery on harpoon",
       [](commandFields c) { return std::make_shared<fakeOauthCommand>(c); }, "harpoon",
       R"(unsupported channel "harpoon")", types::ResponseTypeOAuthDiscoveryResponse,
       R"({"error":{"code":"unsupported_channel","message":"unsupported channel \"harpoon\"","type":"invalid_request_error"}})",
       "oauth_discovery"},
  };
  // The responder keeps the posts of all cases, so this running count shows what one command
  // added: a case with a type must raise it by exactly one, and the hosted response must leave it
  // alone. The table ends at five posts for six commands.
  size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commandFields cf = f;
    cf.channel = c.channel;
    auto st = processor->Process(Context::Background(), c.make(cf));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.result);
    auto posts = responder_->Posts();
    if (!c.type) {
      EXPECT_EQ(posts.size(), posted);
      continue;
    }
    ASSERT_EQ(posts.size(), ++posted);
    const auto& p = posts.back();
    EXPECT_EQ(p.type, *c.type);
    EXPECT_EQ(p.code, 400);
    EXPECT_EQ(J(p.payload), J(c.payload));
    // The parsed comparison above cannot see formatting. In the expected text the first space lies
    // inside the message, so a space put after an earlier colon or comma would move the position
    // and fail here.
    EXPECT_EQ(p.payload.find(' '), c.payload.find(' '));  // compact as written
    EXPECT_TRUE(!p.headers || p.headers->empty());
    EXPECT_EQ(p.channel, types::Channel(c.channel).Canonical().String());
    EXPECT_EQ(p.shard_token, "shard-A");
    ASSERT_TRUE(p.cp_request_id);
    EXPECT_EQ(p.cp_request_id->String(), "hosted-77");
  }
  // The counter follows commands, not replies: the three billing commands give 3 although the
  // hosted response among them posted nothing. Grouping unbound names under "other" keeps names
  // chosen by the sender from creating a new series each.
  auto text = Metrics();
  // Unbound channels count under one bounded value; configured ones by name.
  EXPECT_THAT(MetricLine(text, R"(channel="other",command_type="jsonrpc")").value_or(""),
              HasSubstr("} 3"));
  EXPECT_THAT(MetricLine(text, R"(channel="harpoon",command_type="jsonrpc")").value_or(""),
              HasSubstr("} 1"));
  EXPECT_THAT(MetricLine(text, R"(channel="docs",command_type="oauth_discovery")").value_or(""),
              HasSubstr("} 1"));
  EXPECT_TRUE(logs_->Find("dispatcher received unsupported channel"));
}

// These commands end in an error without any reply: an empty shard token, a command that is
// neither JSON-RPC nor OAuth discovery, and a null pointer, which has to be reported and not
// dereferenced.
TEST_F(ProcessorFixture, CommandsThatPostNothing) {
  auto processor = Build();
  commandFields no_shard;
  no_shard.shard_token = "";
  auto st = processor->Process(Context::Background(), Call(no_shard, 1, "ping"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "dispatcher processor: missing shard token for request req-1");

  st = processor->Process(Context::Background(),
                          std::make_shared<fakeOtherCommand>(commandFields{}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unexpected command type *controlplane.PolledCommand");
  EXPECT_TRUE(logs_->Find("polled command was not a JSON-RPC command"));

  st = processor->Process(Context::Background(), nullptr);
  EXPECT_EQ(st.error().what(), "dispatcher processor: nil command");

  EXPECT_TRUE(responder_->Posts().empty());
  // The search text ends at the brace that opens the labels, so it looks for a recorded sample and
  // not for the bare metric name. None of these failures may count as an unsupported channel.
  EXPECT_FALSE(MetricLine(Metrics(), "command_unsupported_channel_total{"));
}

// One processor handles both calls and only the flag changes in between. The first call gets the
// 400 reply and the second is forwarded, so routability is evaluated per command and not fixed at
// construction.
TEST_F(ProcessorFixture, HarpoonBecomesRoutableWithoutRebuilding) {
  auto processor = Build();
  commandFields f;
  f.channel = "harpoon";
  ASSERT_FALSE(processor->Process(Context::Background(), Call(f, 1, "tools/list")));
  harpoon_routable_ = true;
  // Status 0 stands for a successful write on a transport without HTTP; the reply is expected to
  // carry 200 in its place.
  harpoon_conn_->write.status = 0;
  // The scripted result has the id of the second call, 2, because that is the call it answers. The
  // first call never reaches the connection.
  harpoon_conn_->reads.push_back(mcp::NewResult(mcp::JsonRpcId::Number(2), R"({"tools":[]})"));
  ASSERT_TRUE(processor->Process(Context::Background(), Call(f, 2, "tools/list")));
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].code, 400);
  EXPECT_EQ(posts[1].code, 200);
  EXPECT_EQ(J(posts[1].payload), J(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"));
}

// Each case breaks one thing in otherwise valid parameters and expects the exact error text. Names
// are checked in canonical form: " MAIN" is a separate map key from "main" but normalises to the
// same name, so it is a duplicate, while a blank name normalises to nothing and is invalid.
TEST_F(ProcessorFixture, ConstructionChecks) {
  struct Case {
    std::string name;
    std::function<void(processorParams&)> edit;
    std::string error;
  };
  // The added bindings need a real transport; with a null one, the nil-transport check could fail
  // in place of the duplicate or name check under test.
  auto transport = main_;
  const std::vector<Case> cases = {
      {"nil logger", [](auto& p) { p.Logger = nullptr; }, "dispatcher processor: nil logger"},
      {"nil responder", [](auto& p) { p.TunnelResponder = nullptr; },
       "dispatcher processor: nil responder"},
      {"nil mcp", [](auto& p) { p.MCPConfig = nullptr; }, "dispatcher processor: nil MCP config"},
      {"ttl",
       [](auto& p) {
         // The parameters hold a pointer to a const config, so the case edits a copy and swaps the
         // pointer.
         auto m = *p.MCPConfig;
         m.connection_max_ttl = {};
         p.MCPConfig = std::make_shared<config::MCPConfig>(m);
       },
       "dispatcher processor: non-positive MCP connection TTL"},
      {"nil control plane", [](auto& p) { p.ControlPlaneCfg = nullptr; },
       "dispatcher processor: nil control-plane config"},
      {"nil meters", [](auto& p) { p.MeterProvider = nullptr; },
       "dispatcher processor: nil meter provider"},
      {"nil oauth client", [](auto& p) { p.OAuthHTTPClient = nullptr; },
       "dispatcher processor: nil oauth http client"},
      {"url before channels",
       [](auto& p) {
         // Both the server URL and the channel table are missing here. The expected error names
         // the URL, which pins the order of the two checks.
         auto m = *p.MCPConfig;
         m.server_url.reset();
         p.MCPConfig = std::make_shared<config::MCPConfig>(m);
         p.Bindings.reset();
       },
       "dispatcher processor: missing MCP server URL"},
      {"no bindings", [](auto& p) { p.Bindings.reset(); },
       "dispatcher processor: missing required channels [harpoon main] (required channels: "
       "[harpoon main])"},
      {"main only", [](auto& p) { p.Bindings->erase(types::Channel("harpoon")); },
       "dispatcher processor: missing required channels [harpoon] (required channels: [harpoon "
       "main])"},
      {"duplicate",
       [&](auto& p) {
         (*p.Bindings)[types::Channel(" MAIN")] = {transport, 0, nullptr, true, true};
       },
       R"(dispatcher processor: duplicate channel "main")"},
      {"blank name",
       [&](auto& p) {
         (*p.Bindings)[types::Channel("  ")] = {transport, 0, nullptr, true, false};
       },
       R"(dispatcher processor: channel name "  " is invalid after normalization)"},
      {"nil transport",
       [](auto& p) {
         (*p.Bindings)[types::Channel("x")] = {nullptr, 0, nullptr, true, false};
       },
       R"(dispatcher processor: nil transport for channel "x" with supportsMCP=true)"},
      {"oauth off main",
       [&](auto& p) { (*p.Bindings)[types::Channel("docs")].SupportsOAuth = true; },
       R"(dispatcher processor: non-main channel "docs" must not set supportsOAuth=true)"},
      {"harpoon without mcp",
       [](auto& p) { (*p.Bindings)[types::Channel("harpoon")].SupportsMCP = false; },
       R"(dispatcher processor: required channel "harpoon" must set supportsMCP=true (required channels: [harpoon main]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parameters for each case keep one case's damage out of the next.
    auto p = Params();
    c.edit(p);
    auto built = NewProcessor(std::move(p));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().what(), c.error);
  }
}

// The order docs, harpoon, main is by name and does not follow the order in which SetUp added
// them. routable_now is the predicate's answer at construction, so harpoon shows false here and
// the line is not updated when the flag changes later.
TEST_F(ProcessorFixture, ChannelsAreLoggedInNameOrder) {
  ASSERT_TRUE(Build());
  auto line = logs_->Find("dispatcher channels registered");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->attrs["component"], "dispatcher");
  EXPECT_EQ(
      J(line->attrs["channels"]),
      J(R"([{"name":"docs","priority":0,"routable_now":true,"supports_mcp":true,"supports_oauth":false},
                  {"name":"harpoon","priority":0,"routable_now":false,"supports_mcp":true,"supports_oauth":false},
                  {"name":"main","priority":0,"routable_now":true,"supports_mcp":true,"supports_oauth":true}])"));
}

TEST(BuildJSONRPCErrorResponse, MessagesAndIDs) {
  auto err = base::Error::New("dial tcp: refused");
  struct Case {
    mcp::JsonRpcId id;
    int64_t status;
    const base::Error* err;
    std::string want;
  };
  // The status picks the phrase and the error text follows after a colon: 401 with an error gives
  // "Unauthorized: dial tcp: refused", while 502 without one gives just "Bad Gateway". Status 0
  // falls back to the phrase of 500, and 799, which has no phrase, to "mcp transport error".
  const std::vector<Case> cases = {
      {mcp::JsonRpcId::Number(9), 401, &err,
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Unauthorized: dial tcp: refused"}})"},
      {mcp::JsonRpcId::String("a<b"), 502, nullptr,
       R"({"jsonrpc":"2.0","id":"a\u003cb","error":{"code":-32603,"message":"Bad Gateway"}})"},
      {mcp::JsonRpcId::None(), 0, nullptr,
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal Server Error"}})"},
      {mcp::JsonRpcId::Number(1), 799, &err,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"mcp transport error: dial tcp: refused"}})"},
      {mcp::JsonRpcId::Number(1), 429, nullptr,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Too Many Requests"}})"},
  };
  for (const auto& c : cases) {
    mcp::Message req = mcp::NewCall(c.id, "tools/call", "{}");
    auto got = buildJSONRPCErrorResponse(&req, c.status, c.err);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // A null request is a failure, unlike a request without an id, which still yields a response.
  auto none = buildJSONRPCErrorResponse(nullptr, 400, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "nil request provided to build error response");
}

// The OAuth component as the relay sees it, scripted.
class fakeDiscovery : public OAuthDiscovery {
 public:
  // The defaults script a successful discovery. A test holds the same object as the processor, so
  // it can change these fields between two Process calls. A hold flag takes precedence over the
  // error field of the same step.
  std::vector<oauth::DiscoveryCandidate> candidates = {
      {config::Url("https://m/.well-known/oauth-protected-resource/mcp"), "well_known_path"}};
  std::optional<base::Error> fetch_error;
  std::optional<base::Error> bundle_error;
  // Differs from 200 so that a test can tell the upstream status was passed through and not
  // replaced by a default.
  int64_t status = 203;
  // A peer that never answers: the step returns only when its context ends.
  bool hold_fetch = false;
  bool hold_bundle = false;

  // Wait gives false when its 60 seconds run out, so the loop goes on until the context itself
  // ends. The tests pass a background context, so only a deadline set by the processor can release
  // this; without one the test would hang.
  static base::Error holdUntilDone(const Context& ctx) {
    while (!ctx.Wait(std::chrono::seconds(60))) {
    }
    return ctx.Err();
  }

  base::Result<std::vector<oauth::DiscoveryCandidate>> BuildOAuthDiscoveryCandidates(
      const Context&, const net::Client*, const config::Url&, const structlog::Logger&) override {
    return candidates;
  }
  oauth::FetchOutcome FetchOAuthMetadata(const Context& ctx, const net::Client*,
                                         const std::vector<oauth::DiscoveryCandidate>& c,
                                         const structlog::Logger&) override {
    oauth::FetchOutcome out;
    if (hold_fetch) {
      out.error = base::Error::Wrap(holdUntilDone(ctx), "oauth discovery GET https://m/x");
      return out;
    }
    if (fetch_error) {
      out.error = *fetch_error;
      return out;
    }
    base::HeaderMap h;
    h.Set("Content-Type", "application/json");
    out.response = types::NewOAuthDiscoveryResponse(R"({"resource":"https://m/mcp"})", h, status,
                                                    types::Channel("main"));
    // front() needs a non-empty list, so this relies on the processor rejecting an empty candidate
    // list before it fetches.
    out.selected_url = c.front().url;
    return out;
  }
  base::Result<hostbus::URLBundle> BuildURLBundleFromPRMDWithAuthServerMetadata(
      const Context& ctx, const net::Client*, std::string_view payload, base::SystemTime now,
      const config::Url* url, const structlog::Logger&) override {
    if (hold_bundle) return base::Fail(holdUntilDone(ctx));
    if (bundle_error) return base::Fail(*bundle_error);
    // Recorded only when the step succeeds, so a test can check that the fetched document and the
    // URL it came from were both handed on.
    seen_payload = payload;
    seen_url = url != nullptr ? std::string(url->buffer()) : "";
    hostbus::URLBundle b;
    b.fetched_at = now;
    b.urls.push_back({config::Url("https://login.corp/token"), "token", {}});
    b.urls.push_back({config::Url("https://login.corp/authorize"), "authorize", {}});
    return b;
  }
  std::string seen_payload, seen_url;
};

// Four discoveries run on one processor: a full success, a failed bundle, a failed fetch and an
// empty candidate list. The first two post the document with 203 and the last two a 502, since the
// bundle serves only the host bus and its loss must not cost the command its document.
TEST_F(ProcessorFixture, OAuthDiscoveryRelay) {
  auto discovery = std::make_shared<fakeDiscovery>();
  auto queue = std::make_shared<hostbus::SubscriberQueue>();
  auto bus = hostbus::New(queue);
  ASSERT_TRUE(bus);
  auto p = Params();
  p.OAuth = discovery;
  p.HostBus = *bus;
  auto built = NewProcessor(std::move(p));
  ASSERT_TRUE(built);
  auto processor = *built;

  commandFields f;
  f.channel = "";  // empty means main
  // Both times are offsets from the same fake clock the processor reads for its samples, so the
  // latencies do not depend on how long the test really takes.
  f.enqueued_at = clock_.Now() - std::chrono::milliseconds(1500);
  f.polled_at = clock_.Now() - std::chrono::microseconds(1900);
  ASSERT_TRUE(processor->Process(Context::Background(), std::make_shared<fakeOauthCommand>(f)));
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].type, types::ResponseTypeOAuthDiscoveryResponse);
  EXPECT_EQ(posts[0].code, 203);
  EXPECT_EQ(posts[0].channel, "main");
  EXPECT_EQ(posts[0].headers->Get("Content-Type"), "application/json");
  EXPECT_EQ(discovery->seen_payload, R"({"resource":"https://m/mcp"})");
  EXPECT_EQ(discovery->seen_url, "https://m/.well-known/oauth-protected-resource/mcp");
  // TryReceive does not wait, so the bundle must already be in the queue by the time Process has
  // returned.
  auto published = queue->TryReceive();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->urls.size(), 2u);
  EXPECT_EQ(logs_->Find("published OAuth discovery host bundle")->attrs["url_count"], "2");

  auto text = Metrics();
  // Whole milliseconds: 1500 for the enqueue sample, 1 (from 1.9) for the poll sample.
  EXPECT_THAT(
      MetricLine(
          text,
          R"(_sum{channel="main",latency_type="enqueue_to_response",otel_scope_name="dispatcher",request_kind="oauth_discovery",tunnel_id="tunnel_test",tunnel_service_status="203"})")
          .value_or(""),
      HasSubstr("} 1500"));
  EXPECT_THAT(
      MetricLine(
          text,
          R"(_sum{channel="main",latency_type="poll_to_response",otel_scope_name="dispatcher",request_kind="oauth_discovery",tunnel_id="tunnel_test",tunnel_service_status="203"})")
          .value_or(""),
      HasSubstr("} 1"));

  // A failed bundle is only logged; (issue 41) a failed fetch gets the 502 error object.
  discovery->bundle_error = base::Error::New("no auth server");
  ASSERT_TRUE(processor->Process(Context::Background(), std::make_shared<fakeOauthCommand>(f)));
  EXPECT_TRUE(logs_->Find("failed to build OAuth discovery host bundle"));
  discovery->fetch_error = base::Error::New("all candidates failed");
  auto st = processor->Process(Context::Background(), std::make_shared<fakeOauthCommand>(f));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "all candidates failed");
  // fetch_error is still set at this point. The result names the missing URLs instead, which shows
  // that the empty list ends the relay before any fetch.
  discovery->candidates.clear();
  st = processor->Process(Context::Background(), std::make_shared<fakeOauthCommand>(f));
  EXPECT_EQ(st.error().what(), "dispatcher processor: missing OAuth metadata URLs");
  posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[2].code, 502);
  EXPECT_EQ(posts[3].code, 502);
}

TEST_F(ProcessorFixture, OAuthDiscoveryWithoutServerURL) {
  // With the stdio transport a missing server URL is accepted at construction, unlike in
  // ConstructionChecks. The lack shows only when a discovery needs the URL, and then the command
  // must still be answered.
  mcp_.server_url.reset();
  mcp_.transport_kind = std::string(config::kMCPTransportStdio);
  auto p = Params();
  p.OAuth = std::make_shared<fakeDiscovery>();
  auto processor = NewProcessor(std::move(p));
  ASSERT_TRUE(processor) << processor.error().what();
  auto st =
      (*processor)
          ->Process(Context::Background(), std::make_shared<fakeOauthCommand>(commandFields{}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "dispatcher processor: missing MCP server URL");
  // (issue 41) answered with the 502 error object.
  auto posts = responder_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, 502);
  EXPECT_EQ(posts[0].type, types::ResponseTypeOAuthDiscoveryResponse);
}

// (issue 41) However an OAuth discovery relay ends, the command gets exactly one
// oauth_discovery_response: the document, or the error object of the unsupported-channel
// reply with code "oauth_discovery_failed", type "upstream_error", the cause as message and
// status 502; never a second one.
TEST_F(ProcessorFixture, EveryOAuthDiscoveryEndingGetsExactlyOneReply) {
  struct Case {
    std::string name;
    std::function<void(fakeDiscovery&, recordingResponder&)> edit;
    std::string cause;  // "" for the document itself
  };
  const std::vector<Case> cases = {
      {"document", [](auto&, auto&) {}, ""},
      {"fetch failed",
       [](fakeDiscovery& d, auto&) {
         d.fetch_error = base::Error::New(
             "oauth discovery GET http://127.0.0.1:1/.well-known/oauth-protected-resource: "
             "connection refused");
       },
       "oauth discovery GET http://127.0.0.1:1/.well-known/oauth-protected-resource: connection "
       "refused"},
      {"no candidates", [](fakeDiscovery& d, auto&) { d.candidates.clear(); },
       "dispatcher processor: missing OAuth metadata URLs"},
      {"document refused when encoded",
       [](auto&, recordingResponder& r) {
         // Refuses every response except a 502, so the fetched document with 203 is turned down
         // while the error object that replaces it gets through.
         r.Refuse([](const types::TunnelResponse& t) { return t.ResponseCode() != 502; });
       },
       // issue 52 decided: in the agent's own words, never the encoder's.
       "the OAuth metadata document was fetched but refused: the agent could not encode it for "
       "the tunnel service"},
      {"a cause that quotes a credential",
       [](fakeDiscovery& d, auto&) {
         // The cause goes out in the reply's message, so the user and password in a URL must be
         // replaced before it is posted; host and path stay readable.
         d.fetch_error = base::Error::New("oauth discovery GET http://u:pw-SECRET@h/x: refused");
       },
       "oauth discovery GET http://[REDACTED]@h/x: refused"},
      // (issue 46) A peer that holds the fetch: the command's lifetime (the connection
      // lifetime, 100ms here) ends it and the error object says so.
      {"fetch held past the lifetime", [](fakeDiscovery& d, auto&) { d.hold_fetch = true; },
       "no answer within the connection lifetime of 100ms: oauth discovery GET https://m/x: "
       "context deadline exceeded"},
      // (issue 46) An authorization server that holds its fetch: the document already fetched
      // is posted once the lifetime ends that step.
      {"auth-server fetch held past the lifetime",
       [](fakeDiscovery& d, auto&) { d.hold_bundle = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before Params runs, because Params copies the pointer. A new responder per case
    // also lets the check below ask for exactly one post and not track a running count.
    responder_ = std::make_shared<recordingResponder>();
    auto discovery = std::make_shared<fakeDiscovery>();
    c.edit(*discovery, *responder_);
    // Shortened from ten minutes so that the two held cases end quickly. The expected message
    // quotes this value as 100ms, so the two have to change together.
    mcp_.connection_max_ttl = std::chrono::milliseconds(100);
    auto queue = std::make_shared<hostbus::SubscriberQueue>();
    auto bus = hostbus::New(queue);
    ASSERT_TRUE(bus);
    auto p = Params();
    p.OAuth = discovery;
    p.HostBus = *bus;
    auto processor = NewProcessor(std::move(p));
    ASSERT_TRUE(processor);
    (void)(*processor)
        ->Process(Context::Background(), std::make_shared<fakeOauthCommand>(commandFields{}));
    // The status of Process was dropped on purpose, since some cases succeed and others fail; the
    // rule under test concerns the reply alone.
    auto posts = responder_->Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].type, types::ResponseTypeOAuthDiscoveryResponse);
    EXPECT_EQ(posts[0].channel, "main");
    EXPECT_EQ(posts[0].shard_token, "shard-A");
    if (c.cause.empty()) {
      EXPECT_EQ(posts[0].code, 203);
      continue;
    }
    EXPECT_EQ(posts[0].code, 502);
    // dump() writes compact JSON with sorted keys, so this also fixes the exact bytes of the error
    // object: code, message, type.
    EXPECT_EQ(posts[0].payload, json({{"error",
                                       {{"code", "oauth_discovery_failed"},
                                        {"message", c.cause},
                                        {"type", "upstream_error"}}}})
                                    .dump());
    EXPECT_TRUE(!posts[0].headers || posts[0].headers->empty());
  }

  // A document whose post failed once sent may have arrived: nothing follows it.
  responder_ = std::make_shared<recordingResponder>();
  // Unlike a refusal at encoding, this failure comes after sending, when the service may already
  // hold the document. One failed attempt in total shows that no error object was tried
  // afterwards; a second attempt would make the count 2.
  responder_->FailWith(base::Error::New("controlplane responder: unexpected status 500"));
  auto p = Params();
  p.OAuth = std::make_shared<fakeDiscovery>();
  auto processor = NewProcessor(std::move(p));
  ASSERT_TRUE(processor);
  ASSERT_FALSE(
      (*processor)
          ->Process(Context::Background(), std::make_shared<fakeOauthCommand>(commandFields{})));
  EXPECT_EQ(responder_->Failed(), 1);
}

// An enqueue time five seconds ahead would give a latency of -5000 ms, so that sample is left out.
// The poll time equals the current time and gives 0, which is still a valid sample.
TEST_F(ProcessorFixture, FutureEnqueueTimeRecordsOnlyThePollSample) {
  auto processor = Build();
  commandFields f;
  f.enqueued_at = clock_.Now() + std::chrono::seconds(5);
  f.polled_at = clock_.Now();
  main_conn_->reads.push_back(mcp::NewResult(mcp::JsonRpcId::Number(1), "{}"));
  ASSERT_TRUE(processor->Process(Context::Background(), Call(f, 1, "ping")));
  auto text = Metrics();
  EXPECT_TRUE(MetricLine(text, R"(latency_type="poll_to_response")"));
  EXPECT_FALSE(MetricLine(text, R"(latency_type="enqueue_to_response")"));
}

// Method names arrive with the commands, so using them unchecked as a metric attribute would let
// the number of series grow without limit.
TEST(BoundedMethodAttribute, KnownMethodsByNameOthersAsOther) {
  EXPECT_EQ(boundedMethodAttribute("tools/call"), "tools/call");
  EXPECT_EQ(boundedMethodAttribute("notifications/initialized"), "notifications/initialized");
  EXPECT_EQ(boundedMethodAttribute("x/made-up-123"), "other");
}

}  // namespace
}  // namespace grellix::dispatcher::internal
