#include "adminui/views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adminui/log_export.h"
#include "adminui/test_fixture.h"
#include "base/json.h"
#include "harpoon/registry.h"
#include "harpoon/server.h"
#include "health/health.h"
#include "log/secrets.h"
#include "mcp/streamable_client.h"
#include "mcpclient/probe.h"
#include "mcpclient/stdio.h"
#include "oauth/discovery.h"

namespace grellix::adminui {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::AdminFixture;

config::Url url(std::string_view text) { return config::Url(text); }

ordered_json toJSON(const auto& v) {
  ordered_json j = v;
  return j;
}

class fakeStdio : public mcpclient::ChannelStdioRuntimeInfoProvider {
 public:
  std::map<std::string, mcpclient::StdioRuntimeInfo> known;
  std::pair<mcpclient::StdioRuntimeInfo, bool> StdioRuntimeInfo(
      const types::Channel& channel) const override {
    auto it = known.find(channel.Canonical().String());
    if (it == known.end()) return {{}, false};
    return {it->second, true};
  }
};

class fakeChecker : public proxyhealth::Snapshotter {
 public:
  std::vector<proxyhealth::RouteHealthSummary> health;
  std::vector<proxy::IdentityRecord> identities;
  std::vector<proxy::RouteSummary> routes;
  std::vector<proxyhealth::RouteHealthSummary> HealthSummaries() const override { return health; }
  std::vector<proxy::IdentityRecord> IdentityMap() const override { return identities; }
  std::vector<proxy::RouteSummary> RouteSummaries() const override { return routes; }
};

class fakeHealth : public health::Service {
 public:
  std::string addr;
  base::Result<std::string> Addr(std::chrono::nanoseconds) const override {
    if (addr.empty()) return base::Fail("health: address unavailable");
    return addr;
  }
};

std::shared_ptr<harpoon::Registry> registryWith(std::vector<harpoon::Target> targets) {
  structlog::Logger logger;
  auto reg = harpoon::NewRegistryWithLimit(&logger, true, targets, 100);
  EXPECT_TRUE(reg) << reg.error().what();
  return *reg;
}

harpoon::Target target(std::string label, std::string_view base) {
  return harpoon::Target{.Label = std::move(label), .Source = "config", .BaseURL = url(base)};
}

std::shared_ptr<mcpclient::ProbeState> probeWith(std::optional<base::Error> err) {
  auto p = mcpclient::NewProbeState();
  p->Set(std::move(err));
  return p;
}

base::Error authError() {
  return base::Error::New("initialize: 401 Unauthorized").WithPayload(mcp::HttpStatusError{401});
}

config::MCPChannelBinding httpBinding(std::string channel, std::string_view server) {
  return {.channel = types::Channel(std::move(channel)), .server_url = url(server)};
}

// --- Channel rows -----------------------------------------------------------------------

TEST(ChannelRowsTest, RowPerTransportKind) {
  fakeStdio stdio;
  stdio.known["started"] = {.pid = 4242, .command = "npx server-everything"};
  stdio.known["unstarted"] = {.pid = 0, .command = "  "};
  struct {
    const char* name;
    config::MCPChannelBinding binding;
    std::string want;
  } cases[] = {
      {"http with url", httpBinding("docs", "https://docs.example/mcp"),
       R"({"name":"docs","enabled":true,"server_kind":"external","transport_kind":"http-streamable","details":[{"key":"address","value":"https://docs.example/mcp"}]})"},
      {"http without url",
       {.channel = types::Channel("Docs"), .transport_kind = "http-streamable"},
       R"({"name":"docs","enabled":false,"server_kind":"external","transport_kind":"http-streamable","reason":"mcp.server-url not configured"})"},
      {"url user information and secret query",
       httpBinding("docs", "https://bob:pw1234567@docs.example/mcp?api_key=s3cr3tvalue&x=1"),
       R"({"name":"docs","enabled":true,"server_kind":"external","transport_kind":"http-streamable","details":[{"key":"address","value":"https://docs.example/mcp?api_key=[REDACTED]&x=1"}]})"},
      {"stdio started",
       {.channel = types::Channel("started"), .transport_kind = "stdio", .command = " srv --x "},
       R"({"name":"started","enabled":true,"server_kind":"external","transport_kind":"stdio","details":[{"key":"pid","value":"4242"},{"key":"command","value":"npx server-everything"}]})"},
      {"stdio not started, args only",
       {.channel = types::Channel("unstarted"),
        .transport_kind = "stdio",
        .command_args = {"node", "server.js", "--token", "abcdef123456"}},
       R"({"name":"unstarted","enabled":true,"server_kind":"external","transport_kind":"stdio","details":[{"key":"pid","value":"—"},{"key":"command","value":"node server.js --token [REDACTED]"}]})"},
      {"stdio unknown to the provider",
       {.channel = types::Channel("other"), .transport_kind = "stdio", .command = "srv"},
       R"({"name":"other","enabled":true,"server_kind":"external","transport_kind":"stdio","details":[{"key":"pid","value":"—"},{"key":"command","value":"srv"}]})"},
      {"stdio unconfigured",
       {.channel = types::Channel("x"), .transport_kind = "stdio"},
       R"({"name":"x","enabled":false,"server_kind":"external","transport_kind":"stdio","reason":"mcp.command not configured"})"},
      {"in-memory",
       {.channel = types::Channel("mem"), .transport_kind = "in-memory"},
       R"({"name":"mem","enabled":true,"server_kind":"builtin","transport_kind":"in-memory"})"},
      {"unknown kind",
       {.channel = types::Channel("g"), .transport_kind = "grpc"},
       R"({"name":"g","enabled":false,"server_kind":"external","transport_kind":"unknown","reason":"unsupported mcp transport \"grpc\""})"},
  };
  for (const auto& c : cases) {
    auto row = internal::buildChannelStatus(c.binding, &stdio);
    EXPECT_EQ(toJSON(row).dump(), c.want) << c.name;
  }
}

TEST(ChannelRowsTest, SortedBindingsThenHarpoonAndOnlyMainProbed) {
  config::MCPConfig mcp;
  mcp.channel_bindings = {httpBinding("beta", "https://b.example/"),
                          httpBinding(" Main ", "https://m.example/"),
                          httpBinding("alpha", "https://a.example/")};
  auto probe = mcpclient::NewProbeState();  // still running
  auto rows = BuildChannelStatuses(&mcp, nullptr, nullptr, probe.get());
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "main", "harpoon"}));
  EXPECT_EQ(rows[0].probe_status, "");
  EXPECT_EQ(rows[1].probe_status, "");
  EXPECT_EQ(rows[2].probe_status, "pending");
  EXPECT_EQ(
      toJSON(rows[3]).dump(),
      R"({"name":"harpoon","enabled":false,"server_kind":"builtin","transport_kind":"in-memory","reason":"harpoon registry missing"})");
}

TEST(ChannelRowsTest, MainProbeOutcomes) {
  struct {
    const char* name;
    std::shared_ptr<mcpclient::ProbeState> probe;
    std::string preset_reason;
    bool enabled;
    std::string status, error, reason;
  } cases[] = {
      {"no probe state", nullptr, "", true, "", "", ""},
      {"pending", mcpclient::NewProbeState(), "", true, "pending", "", ""},
      {"ok", probeWith(std::nullopt), "", true, "ok", "", ""},
      {"auth required", probeWith(authError()), "", true, "auth-required",
       "initialize: 401 Unauthorized", "mcp initialize requires auth"},
      {"auth required keeps a reason", probeWith(authError()), "set before", true, "auth-required",
       "initialize: 401 Unauthorized", "set before"},
      {"timeout",
       probeWith(
           mcpclient::NewProbeTimeoutError(2s, base::Error::New("context deadline exceeded"))),
       "", true, "timeout", "mcp probe timed out after 2s: context deadline exceeded",
       "initial mcp probe timed out"},
      {"connection error", probeWith(base::Error::New("dial tcp 127.0.0.1:1: connection refused")),
       "", false, "failed", "dial tcp 127.0.0.1:1: connection refused", "initial mcp probe failed"},
  };
  for (const auto& c : cases) {
    ChannelStatus row{.name = "main", .enabled = true, .reason = c.preset_reason};
    internal::applyMainChannelProbeStatus(&row, c.probe.get());
    EXPECT_EQ(row.enabled, c.enabled) << c.name;
    EXPECT_EQ(row.probe_status, c.status) << c.name;
    EXPECT_EQ(row.probe_error, c.error) << c.name;
    EXPECT_EQ(row.reason, c.preset_reason.empty() ? c.reason : c.preset_reason) << c.name;
  }
  // A disabled row gets no probe outcome.
  ChannelStatus off{.name = "main", .enabled = false, .reason = "mcp.server-url not configured"};
  internal::applyMainChannelProbeStatus(&off, probeWith(authError()).get());
  EXPECT_EQ(off.probe_status, "");
}

TEST(ChannelRowsTest, FallbackMainRow) {
  auto pending = mcpclient::NewProbeState();
  auto rows = BuildChannelStatuses(nullptr, nullptr, nullptr, pending.get());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(
      toJSON(rows[0]).dump(),
      R"({"name":"main","enabled":false,"server_kind":"external","transport_kind":"http-streamable","reason":"mcp config missing"})");

  config::MCPConfig http;
  http.server_url = url("http://127.0.0.1:9/mcp");
  rows = BuildChannelStatuses(&http, nullptr, nullptr, pending.get());
  EXPECT_EQ(
      toJSON(rows[0]).dump(),
      R"({"name":"main","enabled":true,"server_kind":"external","transport_kind":"http-streamable","probe_status":"pending","details":[{"key":"address","value":"http://127.0.0.1:9/mcp"}]})");

  // Arguments alone do not configure the fallback's stdio channel.
  config::MCPConfig args_only;
  args_only.transport_kind = "stdio";
  args_only.command_args = {"node", "x.js"};
  rows = BuildChannelStatuses(&args_only, nullptr, nullptr, pending.get());
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[0].reason, "mcp.command not configured");
}

TEST(ChannelRowsTest, HarpoonRow) {
  auto empty = registryWith({});
  auto one = registryWith({target("docs", "https://docs.example")});
  EXPECT_EQ(internal::buildHarpoonChannelStatus(empty.get()).reason,
            "no harpoon targets registered");
  EXPECT_FALSE(internal::buildHarpoonChannelStatus(empty.get()).enabled);
  EXPECT_TRUE(internal::buildHarpoonChannelStatus(one.get()).enabled);
  EXPECT_EQ(internal::buildHarpoonChannelStatus(one.get()).reason, "");
}

// --- Status and system views ----------------------------------------------------------------

TEST(StatusViewTest, ConfiguredValuesRoutesAndMetadata) {
  routeParams p;
  p.buffer = LogBuffer::New(10);
  auto health = std::make_shared<fakeHealth>();
  health->addr = "127.0.0.1:8080";
  p.health_service = health;
  auto cp = std::make_shared<config::ControlPlaneConfig>();
  cp->base_url = url("https://ops:hunter22@tunnel.example/?token=abc");
  cp->tunnel_id = types::TunnelID(std::string("tun-1"));
  cp->max_in_flight_requests = 8;
  cp->poll_timeout = 30s;
  p.control_plane = cp;
  auto mcp = std::make_shared<config::MCPConfig>();
  mcp->channel_bindings = {httpBinding("main", "https://u:p@mcp.example/api/mcp?x=1")};
  p.mcp_config = mcp;
  auto logging = std::make_shared<config::LoggingConfig>();
  logging->http_raw_unsafe = true;
  p.logging_config = logging;
  auto checker = std::make_shared<fakeChecker>();
  checker->routes = {{.kind = "control_plane", .name = "first", .route_mode = "direct"},
                     {.kind = "mcp_channel", .name = "main", .route_mode = "direct"},
                     {.kind = "harpoon_target", .name = "docs", .route_mode = "direct"},
                     {.kind = "control_plane", .name = "control-plane", .route_mode = "proxy"},
                     {.kind = "mcp_channel", .name = "aux", .route_mode = "direct"}};
  p.proxy_health = checker;
  auto metadata = std::make_shared<controlplane::MetadataState>();
  p.metadata_state = metadata;

  auto j = toJSON(buildStatus(p));
  EXPECT_FALSE(j.contains("tunnel_metadata"));
  EXPECT_FALSE(j.contains("tunnel_metadata_error"));
  EXPECT_EQ(j["health_listen_addr"], "127.0.0.1:8080");
  EXPECT_EQ(j["control_plane_base_url"], "https://tunnel.example/?token=[REDACTED]");
  EXPECT_EQ(j["control_plane_tunnel_id"], "tun-1");
  EXPECT_EQ(j["control_plane_max_inflight"], 8);
  EXPECT_EQ(j["control_plane_poll_timeout"], "30s");
  EXPECT_EQ(j["mcp_server_url"], "https://mcp.example/api/mcp?x=1");
  EXPECT_EQ(
      j["mcp_resource_metadata_urls"],
      ordered_json::parse(
          R"(["https://mcp.example/.well-known/oauth-protected-resource/api/mcp","https://mcp.example/.well-known/oauth-protected-resource"])"));
  EXPECT_EQ(j["control_plane_route"]["name"], "control-plane");
  ASSERT_EQ(j["mcp_routes"].size(), 2u);
  EXPECT_EQ(j["mcp_routes"][0]["name"], "main");
  EXPECT_EQ(j["mcp_routes"][1]["name"], "aux");
  EXPECT_EQ(j["raw_http_logging_enabled"], true);
  EXPECT_EQ(j["warnings"], ordered_json::array({kRawHTTPWarning}));
  EXPECT_GE(j["uptime_seconds"].get<int64_t>(), 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "started_at", "uptime_seconds", "health_listen_addr",
                      "control_plane_base_url", "control_plane_tunnel_id",
                      "control_plane_max_inflight", "control_plane_poll_timeout", "mcp_server_url",
                      "mcp_resource_metadata_urls", "channels", "control_plane_route", "mcp_routes",
                      "raw_http_logging_enabled", "warnings"}));

  metadata->Set(controlplane::TunnelMetadata{.id = "tun-1", .name = "Prod", .description = ""},
                std::nullopt);
  j = toJSON(buildStatus(p));
  EXPECT_EQ(j["tunnel_metadata"].dump(), R"({"id":"tun-1","name":"Prod","description":""})");

  auto failed = std::make_shared<controlplane::MetadataState>();
  failed->Set(std::nullopt, base::Error::New("fetch tunnel metadata: 403"));
  p.metadata_state = failed;
  j = toJSON(buildStatus(p));
  EXPECT_FALSE(j.contains("tunnel_metadata"));
  EXPECT_EQ(j["tunnel_metadata_error"], "fetch tunnel metadata: 403");
}

TEST(StatusViewTest, MinimalInputsLeaveMembersOut) {
  routeParams p;
  p.buffer = LogBuffer::New(10);
  p.health_service = std::make_shared<fakeHealth>();  // not bound yet
  auto j = toJSON(buildStatus(p));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "started_at", "uptime_seconds", "channels",
                                            "raw_http_logging_enabled"}));
  EXPECT_EQ(j["raw_http_logging_enabled"], false);
}

TEST(SystemViewTest, CheckerAndProbe) {
  routeParams p;
  auto j = toJSON(buildSystem(p));
  EXPECT_TRUE(j["tls"].contains("system_trust"));
  EXPECT_EQ(j.size(), 1u);

  auto checker = std::make_shared<fakeChecker>();
  checker->identities = {
      {.proxy_id = "abc", .proxy_url = "http://proxy:3128", .proxy_source = "env"}};
  checker->health = {
      {.route = {.kind = "control_plane", .name = "control-plane"}, .health_state = "unhealthy"}};
  p.proxy_health = checker;
  p.mcp_probe_state = probeWith(base::Error::New("dial tcp: connection refused"));
  j = toJSON(buildSystem(p));
  EXPECT_EQ(j["proxy_identity_map"][0]["proxy_id"], "abc");
  EXPECT_EQ(j["proxy_health"][0]["health_state"], "unhealthy");
  EXPECT_EQ(j["main_channel_probe_status"], "failed");
  EXPECT_EQ(j["main_channel_probe_error"], "dial tcp: connection refused");

  p.mcp_probe_state = mcpclient::NewProbeState();
  j = toJSON(buildSystem(p));
  EXPECT_EQ(j["main_channel_probe_status"], "pending");
  EXPECT_FALSE(j.contains("main_channel_probe_error"));
}

// --- OAuth view -------------------------------------------------------------------------------

TEST(OAuthViewTest, AuthServerSelection) {
  struct {
    const char* body;
    std::string selected;
    int64_t count;
  } cases[] = {
      {R"({"authorization_servers":["https://a.example","https://b.example"]})",
       "https://a.example", 2},
      {R"({"authorization_servers":[]})", "", 0},
      {R"({"resource":"x"})", "", 0},
      {"not json", "", 0},
      {"", "", 0},
      {R"(["https://a.example"])", "", 0},
      {R"({"authorization_servers":[1,2]})", "", 0},
  };
  for (const auto& c : cases) {
    oauth::DiscoveryResult r;
    r.body = c.body;
    auto [selected, count] = deriveAuthServerSelection(&r);
    EXPECT_EQ(selected, c.selected) << c.body;
    EXPECT_EQ(count, c.count) << c.body;
  }
  EXPECT_EQ(deriveAuthServerSelection(nullptr).second, 0);
}

routeParams oauthParams(std::shared_ptr<oauth::DiscoveryState> state) {
  routeParams p;
  auto mcp = std::make_shared<config::MCPConfig>();
  mcp->channel_bindings = {httpBinding("main", "https://mcp.example/mcp")};
  p.mcp_config = mcp;
  p.oauth_state = std::move(state);
  return p;
}

TEST(OAuthViewTest, PendingDisabledAndSources) {
  auto j = toJSON(buildOAuthStatus(oauthParams(oauth::NewDiscoveryState())));
  EXPECT_EQ(
      j.dump(),
      R"js({"discovery_urls":["https://mcp.example/.well-known/oauth-protected-resource/mcp","https://mcp.example/.well-known/oauth-protected-resource"],"pending":true,"auth_server_metadata_mode":"authorization_servers[0] only (source of truth)","authorization_server_count":0})js");

  auto disabled = oauth::NewDiscoveryState();
  disabled->Set(std::nullopt, base::Error::New("oauth discovery disabled for transport stdio"),
                nullptr, {});
  j = toJSON(buildOAuthStatus(oauthParams(disabled)));
  EXPECT_EQ(j["metadata_source"], "not_advertised");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("pending"));

  auto failed = oauth::NewDiscoveryState();
  failed->Set(std::nullopt, base::Error::New("fetch metadata: connection refused"), nullptr,
              {"https://mcp.example/.well-known/oauth-protected-resource"});
  j = toJSON(buildOAuthStatus(oauthParams(failed)));
  EXPECT_EQ(j["error"], "fetch metadata: connection refused");
  EXPECT_EQ(j["discovery_urls"],
            ordered_json::array({"https://mcp.example/.well-known/oauth-protected-resource"}));
  EXPECT_FALSE(j.contains("metadata_source"));

  struct {
    const char* name;
    std::string probe_url;
    std::string want;
  } sources[] = {
      {"probe named it", "https://mcp.example/meta", "www_authenticate"},
      {"probe named another", "https://mcp.example/other", "well_known"},
      {"no probe", "", "well_known"},
  };
  for (const auto& c : sources) {
    oauth::DiscoveryResult r;
    r.url = "https://mcp.example/meta";
    r.body =
        R"({"resource":"https://mcp.example/mcp","authorization_servers":["https://as.example"]})";
    auto state = oauth::NewDiscoveryState();
    oauth::WWWAuthenticateProbeStatus probe{.attempted = true, .url = c.probe_url};
    state->Set(r, std::nullopt, c.probe_url.empty() ? nullptr : &probe, {});
    j = toJSON(buildOAuthStatus(oauthParams(state)));
    EXPECT_EQ(j["metadata_source"], c.want) << c.name;
    EXPECT_EQ(j["authorization_server_count"], 1) << c.name;
    EXPECT_EQ(j["selected_authorization_server"], "https://as.example") << c.name;
    EXPECT_EQ(j.contains("www_authenticate_probe"), !c.probe_url.empty()) << c.name;
  }
}

TEST(OAuthViewTest, CredentialHeadersAndBodyTextRedacted) {
  oauth::DiscoveryResult r;
  r.url = "https://mcp.example/.well-known/oauth-protected-resource";
  r.status_code = 200;
  base::HeaderMap h;
  h.Add("Set-Cookie", "session=topsecretcookie");
  h.Add("Content-Type", "application/json");
  h.Add("X-Api-Key", "HDR-SECRET-6");
  h.Add("X-Custom-Token", "HDR-SECRET-7");
  r.headers = h;
  r.body = R"({"authorization_servers":["https://as.example"],"client_secret":"BODY-SECRET-3",)"
           R"("nested":{"api_key":"BODY-SECRET-4"}})";
  r.body_text = "Authorization: Bearer abcdefghijklmnop";
  oauth::AuthServerMetadataAttempt a;
  a.url = "https://as.example/.well-known/oauth-authorization-server";
  base::HeaderMap ah;
  ah.Add("Cookie", "c=1");
  ah.Add("Authorization", "Basic dXNlcjpwYXNz");
  ah.Add("Proxy-Authorization", "Basic dXNlcjpwYXNz");
  ah.Add("Cache-Control", "no-store");
  a.headers = ah;
  a.body_text = "password=hunter2";
  r.auth_server_metadata = oauth::AuthServerMetadataFetchResult{.attempts = {a}};
  auto state = oauth::NewDiscoveryState();
  state->Set(r, std::nullopt, nullptr, {});
  auto j = toJSON(buildOAuthStatus(oauthParams(state)));
  std::string text = j.dump();
  for (const char* secret :
       {"topsecretcookie", "abcdefghijklmnop", "dXNlcjpwYXNz", "hunter2", "c=1", "HDR-SECRET-6",
        "HDR-SECRET-7", "BODY-SECRET-3", "BODY-SECRET-4"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(j["metadata"]["headers"]["Set-Cookie"], ordered_json::array({"[REDACTED]"}));
  EXPECT_EQ(j["metadata"]["headers"]["Content-Type"], ordered_json::array({"application/json"}));
  const auto& ajson = j["metadata"]["auth_server_metadata"]["attempts"][0];
  EXPECT_EQ(ajson["headers"]["Authorization"], ordered_json::array({"[REDACTED]"}));
  EXPECT_EQ(ajson["headers"]["Cache-Control"], ordered_json::array({"no-store"}));
  EXPECT_EQ(j["metadata"]["body_text"], "Authorization: Bearer [REDACTED]");
  // The body gets the bundle's structural pass; the servers stay readable.
  EXPECT_EQ(j["metadata"]["body"]["client_secret"], "[REDACTED]");
  EXPECT_EQ(j["metadata"]["body"]["nested"]["api_key"], "[REDACTED]");
  EXPECT_EQ(j["metadata"]["body"]["authorization_servers"][0], "https://as.example");
  // Member order of the record is kept.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["metadata"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "fetched_at", "status_code", "headers", "body",
                                            "body_text", "auth_server_metadata"}));
}

// --- Harpoon views ----------------------------------------------------------------------------

TEST(HarpoonViewsTest, StatusReasonsAndRoutes) {
  config::HarpoonConfig hc;
  hc.capture_payloads = true;
  hc.max_response_bytes = 1024;
  hc.max_redirects = 3;
  fakeChecker checker;
  checker.routes = {{.kind = "control_plane", .name = "control-plane", .route_mode = "direct"},
                    {.kind = "harpoon_target", .name = "docs", .route_mode = "proxy"}};
  auto empty = registryWith({});
  auto one = registryWith({target("docs", "https://docs.example")});
  EXPECT_EQ(
      toJSON(buildHarpoonStatus(nullptr, nullptr, nullptr)).dump(),
      R"({"enabled":false,"reason":"harpoon not initialized","capture_payloads":false,"allow_plaintext_http":false,"max_response_bytes":0,"max_redirects":0})");
  EXPECT_EQ(buildHarpoonStatus(empty.get(), &hc, nullptr).reason, "no targets configured");
  auto j = toJSON(buildHarpoonStatus(one.get(), &hc, &checker));
  EXPECT_EQ(j["enabled"], true);
  EXPECT_FALSE(j.contains("reason"));
  EXPECT_EQ(j["capture_payloads"], true);
  EXPECT_EQ(j["max_response_bytes"], 1024);
  ASSERT_EQ(j["proxy_routes"].size(), 1u);
  EXPECT_EQ(j["proxy_routes"][0]["name"], "docs");
}

TEST(HarpoonViewsTest, Targets) {
  EXPECT_FALSE(buildHarpoonTargets(nullptr).has_value());
  auto empty = registryWith({});
  EXPECT_EQ(toJSON(*buildHarpoonTargets(empty.get())).dump(), "[]");
  harpoon::Target t = target("docs", "https://docs.example/base?api_key=abcdefg12345");
  t.Description = "Docs";
  t.Tags = {"a", "b"};
  auto reg = registryWith({t, target("min", "https://min.example")});
  auto got = toJSON(*buildHarpoonTargets(reg.get()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["label"], "docs");
  EXPECT_EQ(got[0]["url"].get<std::string>().find("abcdefg12345"), std::string::npos);
  EXPECT_EQ(got[0]["description"], "Docs");
  EXPECT_EQ(got[0]["tags"], ordered_json::array({"a", "b"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : got[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "url", "category", "source"}));
}

TEST(HarpoonViewsTest, CallsWithAndWithoutBodies) {
  harpoon::CallBuffer calls(200);
  EXPECT_FALSE(buildHarpoonCalls(nullptr, nullptr, "", 100).has_value());
  EXPECT_FALSE(buildHarpoonCalls(&calls, nullptr, "", 100).has_value());
  for (int i = 0; i < 150; ++i) {
    calls.RecordCall({.Timestamp = std::chrono::system_clock::now(),
                      .Label = i % 2 ? "odd" : "even",
                      .URL = "https://docs.example/" + std::to_string(i),
                      .Method = "GET",
                      .Status = 200,
                      .ResponseBody = i == 149 ? "" : "x",
                      .BodyIsBase64 = false});
  }
  config::HarpoonConfig off;
  config::HarpoonConfig on;
  on.capture_payloads = true;
  auto plain = buildHarpoonCalls(&calls, &off, " odd ", 100);
  ASSERT_EQ(plain->size(), 75u);
  auto first = toJSON(plain->front());
  EXPECT_EQ(first["url"], "https://docs.example/149");
  EXPECT_FALSE(first.contains("request_body"));
  EXPECT_FALSE(first.contains("body_is_base64"));
  EXPECT_FALSE(first.contains("error"));

  auto with = toJSON(buildHarpoonCalls(&calls, &on, "odd", 1)->front());
  EXPECT_EQ(with["request_body"], "");
  EXPECT_EQ(with["response_body"], "");
  EXPECT_FALSE(with.contains("response_body_transformed"));
  EXPECT_EQ(with["body_is_base64"], false);
  EXPECT_EQ(buildHarpoonCalls(&calls, &on, "nobody", 100)->size(), 0u);
}

TEST(HarpoonViewsTest, CapturedBodiesAreRedacted) {
  harpoon::CallBuffer calls(10);
  calls.RecordCall({
      .Timestamp = std::chrono::system_clock::now(),
      .Label = "tok",
      .URL = "https://auth.example/token",
      .Method = "POST",
      .Status = 200,
      .RequestBody = "grant_type=refresh_token&refresh_token=rq-PLANTED-REQREFRESH-AR44&"
                     "client_secret=cs-PLANTED-CLIENTSECRET-AS45&note=run-literal-secret",
      .ResponseBody = R"({"access_token":"at-PLANTED-ACCESS-AL38","refresh_token":"rt-PLANTED-1",)"
                      R"("id_token":"it-PLANTED-2","token_type":"Bearer"})",
      .ResponseBodyTransformed = R"({"access_token":"at-PLANTED-ACCESS-AL38"})",
      .BodyIsBase64 = false,
  });
  config::HarpoonConfig on;
  on.capture_payloads = true;
  log::RegisterSecrets({"run-literal-secret"});
  auto got = buildHarpoonCalls(&calls, &on, "", 10);
  ASSERT_TRUE(got && got->size() == 1u);
  std::string text = toJSON(got->front()).dump();
  for (const char* planted :
       {"rq-PLANTED-REQREFRESH-AR44", "cs-PLANTED-CLIENTSECRET-AS45", "at-PLANTED-ACCESS-AL38",
        "rt-PLANTED-1", "it-PLANTED-2", "run-literal-secret"}) {
    EXPECT_EQ(text.find(planted), std::string::npos) << planted << " in " << text;
  }
  // The JSON stays readable.
  EXPECT_TRUE(nlohmann::json::accept(got->front().response_body)) << got->front().response_body;
  EXPECT_NE(got->front().response_body.find("\"token_type\":\"Bearer\""), std::string::npos);
}

// issue 53: captured bodies are masked inside their JSON strings only, with the rule's whole
// vocabulary: over body shapes × the three captured bodies, no planted value shows and a JSON
// body stays JSON.
TEST(HarpoonCallsViewTest, CapturedJSONBodiesAreMaskedInsideTheirStringsOnly) {
  const std::vector<std::string> bodies = {
      R"({"api_keys": ["HPJKEYS998877"], "apiKeys": "HPJKEYS998877"})",
      R"({"refresh_with": "Bearer HPJBEAR998877", "n": 1})",
      R"({"you_sent": "grant_type=password&username=u&password=HPFORM998877", "access_token": "HPAT998877"})",
      R"({"netrc": "machine h.example login u password HPNETRC998877"})",
      R"([{"X-Api-Keys": "HPHDR998877"}, "Authorization: Bearer HPAUTH998877", "tail"])",
      "{\n  \"nested\": {\"client_secret\": \"HPNEST998877\", \"ok\": true}\n}",
  };
  for (const auto& body : bodies) {
    for (int field = 0; field < 3; ++field) {
      harpoon::CallBuffer calls(10);
      harpoon::CallEntry e{.Label = "t", .URL = "https://h.example/", .Method = "POST"};
      (field == 0 ? e.RequestBody : field == 1 ? e.ResponseBody : e.ResponseBodyTransformed) = body;
      calls.RecordCall(e);
      config::HarpoonConfig on;
      on.capture_payloads = true;
      auto got = buildHarpoonCalls(&calls, &on, "", 10);
      ASSERT_TRUE(got && got->size() == 1u);
      const auto& c = got->front();
      const std::string& shown = field == 0   ? c.request_body
                                 : field == 1 ? c.response_body
                                              : c.response_body_transformed;
      EXPECT_EQ(shown.find("998877"), std::string::npos) << shown;
      EXPECT_TRUE(nlohmann::json::accept(shown)) << shown;
    }
  }
}

// --- Routes -----------------------------------------------------------------------------------

TEST(ViewRoutesTest, EveryViewAnswers200ForAnyMethod) {
  AdminFixture f;
  routeParams p;
  auto calls = std::make_shared<harpoon::CallBuffer>(200);
  for (int i = 0; i < 120; ++i) {
    calls->RecordCall({.Label = "docs", .URL = "https://docs.example/", .Method = "GET"});
  }
  p.harpoon_buffer = calls;
  p.health_service = std::make_shared<fakeHealth>();
  f.Register(p);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* path : {"/api/status", "/api/system", "/api/oauth", "/api/harpoon/status",
                             "/api/harpoon/targets", "/api/harpoon/calls"}) {
      auto w = f.Do({.method = method, .target = path});
      EXPECT_EQ(w->Code(), 200) << method << " " << path;
      EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8") << path;
      EXPECT_TRUE(ordered_json::accept(w->Body())) << path << ": " << w->Body();
    }
  }
  EXPECT_EQ(f.Get("/api/harpoon/targets")->Body(), "{\"targets\":null}\n");
  auto j = ordered_json::parse(f.Get("/api/harpoon/calls?limit=500")->Body());
  EXPECT_EQ(j["calls"].size(), 100u);
  j = ordered_json::parse(f.Get("/api/harpoon/calls?limit=5&label=docs")->Body());
  EXPECT_EQ(j["calls"].size(), 5u);
  EXPECT_EQ(f.Get("/api/harpoon/calls?label=none")->Body(), "{\"calls\":[]}\n");
}

// issue 65: every /api/* answer passes the one exit, whatever its view did: a registered secret
// (here one holding a quote, a backslash and a blank) in the probe's error and in a Harpoon
// call's label, URL and body is masked in every view, the answer staying JSON.
TEST(ViewRoutesTest, NoViewBypassesTheExit) {
  const std::string secret = "Exit65 \"q\\x";
  log::RegisterSecrets({secret});
  AdminFixture f;
  routeParams p;
  p.mcp_probe_state = probeWith(base::Error::New("calling \"initialize\": refused " + secret));
  auto calls = std::make_shared<harpoon::CallBuffer>(10);
  // The label is shown as recorded: only the exit masks it.
  calls->RecordCall({.Label = "docs " + secret,
                     .URL = "https://docs.example/?q=" + secret,
                     .Method = "GET",
                     .ResponseBody = "{\"note\":" + nlohmann::json(secret).dump() + "}"});
  p.harpoon_buffer = calls;
  p.health_service = std::make_shared<fakeHealth>();
  f.Register(p);
  for (const char* path : {"/api/status", "/api/system", "/api/harpoon/calls", "/api/logs"}) {
    auto w = f.Get(path);
    EXPECT_EQ(w->Body().find("Exit65"), std::string::npos) << path << ": " << w->Body();
    EXPECT_TRUE(ordered_json::accept(w->Body())) << path << ": " << w->Body();
  }
  EXPECT_NE(f.Get("/api/system")->Body().find("main_channel_probe_error"), std::string::npos);
}

TEST(ViewRoutesTest, SupportBundleTakesTheThreeViews) {
  routeParams p;
  p.buffer = LogBuffer::New(10);
  p.mcp_probe_state = mcpclient::NewProbeState();
  auto provider = newAdminSnapshotProvider(p);
  auto views = callAdminSnapshots(&provider);
  ASSERT_TRUE(views.status && views.system && views.oauth);
  ordered_json status, system, oauth;
  views.status(status);
  views.system(system);
  views.oauth(oauth);
  EXPECT_EQ(status["channels"][0]["reason"], "mcp config missing");
  EXPECT_EQ(system["main_channel_probe_status"], "pending");
  EXPECT_EQ(oauth["auth_server_metadata_mode"], kAuthServerMetadataMode);
}

// A writer that records what the view reserves, and can refuse it as a listener past its
// bound does.
struct ReservingRecorder : net::ResponseRecorder {
  bool refuse = false;
  std::vector<size_t> reserved;
  bool wrote_before_reserving = false;
  bool Reserve(size_t bytes) override {
    if (reserved.empty() && !Body().empty()) wrote_before_reserving = true;
    reserved.push_back(bytes);
    return !refuse;
  }
};

// issue 77: every view that builds a large answer reserves what it will hold before it builds
// it (about its text, reckoned without building), keeps counted only what its text and the exit
// filter's copies hold while the client reads, writes nothing when refused, and still writes
// the document it wrote before.
TEST(ViewRoutesTest, LargeViewsReserveWhatTheyHoldBeforeBuildingIt) {
  AdminFixture f;
  f.buffer = LogBuffer::New(2000);
  for (int i = 0; i < 2000; ++i) {
    structlog::Record rec;
    rec.time = std::chrono::system_clock::now();
    rec.message = "relayed command " + std::to_string(i);
    rec.attrs = {structlog::String("channel", "main"),
                 structlog::String("request_id", "req-" + std::string(40, 'r')),
                 structlog::Int("status", 200), structlog::String("note", "<a&b> \"q\"")};
    f.buffer->Handle({}, rec);
  }
  routeParams p;
  auto calls = std::make_shared<harpoon::CallBuffer>(100);
  for (int i = 0; i < 100; ++i) {
    calls->RecordCall({.Label = "bin",
                       .URL = "http://127.0.0.1:9/b",
                       .Method = "POST",
                       .Status = 200,
                       .RequestBody = std::string(20000, 'q'),
                       .ResponseBody = std::string(30000, 'A'),
                       .BodyIsBase64 = true});
  }
  p.harpoon_buffer = calls;
  auto hc = std::make_shared<config::HarpoonConfig>();
  hc->capture_payloads = true;
  p.harpoon_config = hc;
  f.Register(p);
  auto serve = [&](ReservingRecorder& w, const std::string& target) {
    auto r = net::NewServerRequest("GET", target);
    r.remote_addr = "127.0.0.1:50000";
    r.host = "127.0.0.1:8080";
    f.mux->Serve(w, r);
  };
  for (const std::string target :
       {"/api/logs?limit=5000", "/api/harpoon/calls", "/api/logs/export"}) {
    SCOPED_TRACE(target);
    ReservingRecorder w;
    serve(w, target);
    ASSERT_EQ(w.Code(), 200);
    ASSERT_GE(w.reserved.size(), 2u);
    EXPECT_FALSE(w.wrote_before_reserving);
    const size_t text = w.Body().size();
    if (target == "/api/logs/export") {
      // The records' lines are reckoned before the bundle is built; the archive alone after.
      EXPECT_GE(w.reserved.front(), kLargeViewCost * f.buffer->RecentBytes(2000));
      EXPECT_EQ(w.reserved.back(), text);
    } else {
      // The reckoning is near the text it becomes.
      EXPECT_GE(w.reserved.front(), kLargeViewCost * text / 2);
      EXPECT_LE(w.reserved.front(), kLargeViewCost * text * 2);
      EXPECT_EQ(w.reserved.back(), kLargeViewCost * text);
    }
    ReservingRecorder refused;
    refused.refuse = true;
    serve(refused, target);
    EXPECT_EQ(refused.reserved.size(), 1u);
    EXPECT_EQ(refused.Body(), "");
  }
  // The events, encoded one at a time, read as the whole document did.
  ReservingRecorder w;
  serve(w, "/api/logs?limit=5000");
  ordered_json whole = ordered_json::object();
  whole["events"] = ordered_json::array();
  for (const auto& e : f.buffer->Recent(5000)) whole["events"].push_back(e);
  EXPECT_EQ(w.Body(), base::MarshalJSON(whole) + "\n");
}

}  // namespace
}  // namespace grellix::adminui
