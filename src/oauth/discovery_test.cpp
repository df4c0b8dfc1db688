/*
 * Runs OAuth discovery against a local HTTP server that plays the peers, from candidate URLs to
 * the stored outcome. Most tests set routes on a MetadataServer, pass a curl client to the code
 * and compare results down to the error text and request log. The candidate builder's list is what
 * the fetch takes, and the fetch's attempts feed both the discovery result and the
 * optional-failure check, so the tests follow that path. Deadlines are short where a timeout is
 * expected and long where an answer is, so that a slow machine does not change the verdict.
 */
#include "oauth/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/client.h"
#include "net/curl_transport.h"
#include "oauth/test_util.h"
#include "support/redirect_stage.h"

namespace grellix::oauth {
namespace {

using base::Context;
using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::LogCapture;
using testing::MetadataServer;
using testing::Route;

// The parse result is dereferenced without a check, so s has to be a URL that parses.
Url U(std::string_view s) { return *net::ParseUrl(s); }

std::vector<std::string> Texts(const std::vector<Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.emplace_back(u.buffer());
  return out;
}

// The default of 0ns leaves the client without an overall cap, which the deadline tests rely on:
// what ends a fetch there is the fetch's own deadline.
std::shared_ptr<net::Client> NewClient(std::chrono::nanoseconds timeout = 0ns) {
  return std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                       net::RedirectPolicy::Follow(), timeout);
}

// Short bounds so that a hung peer costs fractions of a second. In a retry pass three tries of
// 100ms add up to about 300ms per candidate, well inside the 3s budget.
DiscoveryTimings FastTimings() {
  DiscoveryTimings t;
  t.probe_timeout = 500ms;
  t.retry_timeouts = {100ms, 100ms, 100ms};
  t.startup_budget = 3s;
  t.publish_timeout = 200ms;
  return t;
}

// For a peer that always answers: the probe's bound is not what the test times.
DiscoveryTimings AnsweringProbeTimings() {
  DiscoveryTimings t = FastTimings();
  // With the 500ms of FastTimings a loaded machine could miss the answer, and the test would see a
  // timeout text in place of the one it compares.
  t.probe_timeout = 30s;
  return t;
}

// A document the fetch accepts. PassDecisions compares it with the payload byte for byte, so the
// fetch has to pass the body on unchanged.
constexpr const char* kDoc =
    R"({"resource":"http://127.0.0.1/mcp","authorization_servers":["http://127.0.0.1/as"]})";

// The well-known segment goes between origin and path, and the root form follows. In the first
// case port 8443 stays, the query, fragment and trailing slash go, and /api/mcp/?k=v#f gives root
// + /api/mcp, then root alone. A server without a path gives just the root form.
TEST(ResourceMetadataURLsTest, WellKnownForms) {
  const std::string root = "/.well-known/oauth-protected-resource";
  // want is compared in order, since the path form is tried before the root form. The rows also
  // pin that user info is dropped, dot segments are resolved (/a/../b gives /b), %2F stays encoded
  // and an IPv6 host keeps its brackets.
  struct Case {
    std::string server;
    std::vector<std::string> want;
  } cases[] = {
      {"https://mcp.corp.example:8443/api/mcp/?k=v#f",
       {"https://mcp.corp.example:8443" + root + "/api/mcp",
        "https://mcp.corp.example:8443" + root}},
      {"https://h", {"https://h" + root}},
      {"https://h/", {"https://h" + root}},
      {"https://user:pw@h/x", {"https://h" + root + "/x", "https://h" + root}},
      {"https://h" + root + "/x", {"https://h" + root + "/x", "https://h" + root}},
      {"https://h" + root, {"https://h" + root, "https://h" + root}},
      {"https://h/a/../b", {"https://h" + root + "/b", "https://h" + root}},
      {"https://h/a%2Fb/mcp", {"https://h" + root + "/a%2Fb/mcp", "https://h" + root}},
      {"http://[::1]:9/mcp", {"http://[::1]:9" + root + "/mcp", "http://[::1]:9" + root}},
  };
  // A server URL that already holds the well-known segment is not prefixed again. When it is the
  // root form itself, the same URL is expected twice: removing duplicates is left to the candidate
  // builder.
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(BuildResourceMetadataURLs(U(c.server))), c.want) << c.server;
  }
  // Without a server URL there is nothing to derive, and the answer is an empty list, not an
  // error.
  EXPECT_TRUE(BuildResourceMetadataURLs(std::optional<Url>()).empty());
}

// The challenge names the same URL as the path form, so three possible entries collapse to two.
// The survivor has the www_authenticate source, which shows that the challenge goes ahead of the
// well-known forms and that the later duplicate is the one dropped.
TEST(DiscoveryCandidatesTest, ProbeOrderAndDeduplication) {
  MetadataServer srv;
  auto client = NewClient();
  auto cap = std::make_shared<LogCapture>();
  auto logger = CaptureLogger(cap);
  const std::string well_known = srv.Base() + "/.well-known/oauth-protected-resource/mcp";
  srv.Set("/mcp", Route{.status = 401,
                        .body = "no",
                        .www_authenticate =
                            "Bearer realm=\"x\", resource_metadata=\"" + well_known + "\""});
  auto got =
      BuildOAuthDiscoveryCandidates(Context::Background(), client.get(), U(srv.Base() + "/mcp"),
                                    &logger, AnsweringProbeTimings());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->candidates.size(), 2u);
  EXPECT_EQ(got->candidates[0].url->buffer(), well_known);
  EXPECT_EQ(got->candidates[0].source, "www_authenticate");
  EXPECT_EQ(got->candidates[1].source, "well_known_root");
  ASSERT_TRUE(got->probe);
  EXPECT_TRUE(got->probe->attempted);
  EXPECT_EQ(got->probe->url, well_known);
  // POST answered, so GET was never sent; both carry the common headers.
  EXPECT_EQ(srv.Hits(), std::vector<std::string>{"POST /mcp"});

  // A null logger makes the call itself fail, whereas an absent server URL is a success with no
  // candidates and no probe.
  EXPECT_FALSE(BuildOAuthDiscoveryCandidates(Context::Background(), client.get(),
                                             U(srv.Base() + "/mcp"), nullptr));
  auto none =
      BuildOAuthDiscoveryCandidates(Context::Background(), client.get(), std::nullopt, &logger);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->candidates.empty());
  EXPECT_FALSE(none->probe);
}

// Each unusable challenge has its own probe error, yet the candidate list keeps its two well-known
// forms: a failed probe is reported through probe->error and does not stop discovery. The texts
// name GET because a POST that yields no URL is followed by a GET, whose error is the one kept.
TEST(DiscoveryCandidatesTest, ProbeFailureTexts) {
  MetadataServer srv;
  auto client = NewClient();
  auto logger = CaptureLogger(std::make_shared<LogCapture>());
  struct Case {
    Route route;
    std::string want;
  } cases[] = {
      {Route{.status = 401, .www_authenticate = R"(Bearer resource_metadata="")"},
       "oauth discovery: resource_metadata empty in WWW-Authenticate (GET 401)"},
      {Route{.status = 401, .www_authenticate = R"(Bearer resource_metadata="/x")"},
       "oauth discovery: resource_metadata must be absolute (GET 401)"},
      {Route{.status = 401, .www_authenticate = R"(Bearer realm="x")"},
       "oauth discovery: resource_metadata missing in WWW-Authenticate (GET 401)"},
      {Route{.status = 401}, "oauth discovery: WWW-Authenticate header missing (GET 401)"},
      {Route{.status = 200, .body = "{}"},
       "oauth discovery: WWW-Authenticate probe GET got status 200"},
  };
  for (const auto& c : cases) {
    // Replacing the route lets all cases share one server; the previous answer is gone before the
    // next probe is sent.
    srv.Set("/mcp", c.route);
    auto got =
        BuildOAuthDiscoveryCandidates(Context::Background(), client.get(), U(srv.Base() + "/mcp"),
                                      &logger, AnsweringProbeTimings());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->probe);
    EXPECT_TRUE(got->probe->attempted);
    EXPECT_EQ(got->probe->error, c.want);
    EXPECT_EQ(got->candidates.size(), 2u);
  }
  // A bare value, any scheme accepted when parsing; without a client nothing is attempted.
  srv.Set("/mcp", Route{.status = 401,
                        .www_authenticate = "Bearer RESOURCE_METADATA = ftp://127.0.0.1/x, a=b"});
  auto bare =
      BuildOAuthDiscoveryCandidates(Context::Background(), client.get(), U(srv.Base() + "/mcp"),
                                    &logger, AnsweringProbeTimings());
  ASSERT_TRUE(bare);
  // The parameter name matches in any letter case, blanks around the equals sign are allowed, and
  // the unquoted value ends at the comma. The ftp scheme passes here because it is the fetch that
  // refuses it.
  EXPECT_EQ(bare->probe->url, "ftp://127.0.0.1/x");
  auto no_client = BuildOAuthDiscoveryCandidates(Context::Background(), nullptr,
                                                 U(srv.Base() + "/mcp"), &logger);
  ASSERT_TRUE(no_client);
  // The probe status is present although nothing was sent, so a reader has to look at attempted to
  // tell the two situations apart.
  EXPECT_FALSE(no_client->probe->attempted);
  EXPECT_EQ(no_client->probe->error, "oauth discovery: http client is nil");
}

// One row of the pass table. routes, statuses and tried run in parallel, one entry per candidate;
// a candidate the pass did not reach is written as status 0 and tried false.
struct PassCase {
  std::string name;
  std::vector<Route> routes;  // per candidate, in order
  bool success;
  int selected;  // index or -1
  std::vector<int> statuses;
  std::vector<bool> tried;
  std::string error_prefix;  // of the outcome's error
};

// Which answers let a pass go on and which end it. A 404 with a body or an empty 500 moves on to
// the next candidate, while an empty 404 or an invalid 200 document ends the pass. The last
// candidate has nothing to fall through to, so its body is validated even on a 404, and a valid
// document is taken even on a 401.
TEST(FetchOAuthMetadataTest, PassDecisions) {
  const std::string doc = kDoc;
  // Take "empty 404 ends the pass": /c0 answers 404 without a body, the outcome is the empty-body
  // error, and /c1 stays untried although it holds a good document. With a body, the same 404
  // leads on to /c1 and success, as the first row shows.
  std::vector<PassCase> cases = {
      {"404 with body then valid",
       {Route{.status = 404, .body = "nope"}, Route{.body = doc}},
       true,
       1,
       {404, 200},
       {true, true},
       ""},
      {"empty 404 ends the pass",
       {Route{.status = 404}, Route{.body = doc}},
       false,
       -1,
       {404, 0},
       {true, false},
       "oauth discovery empty body from "},
      {"500 empty body falls through",
       {Route{.status = 500}, Route{.body = doc}},
       true,
       1,
       {500, 200},
       {true, true},
       ""},
      {"invalid document ends the pass",
       {Route{.body = "{\"resource\":5}"}, Route{.body = doc}},
       false,
       -1,
       {200, 0},
       {true, false},
       "oauth discovery invalid metadata from "},
      {"last candidate 404 is validated",
       {Route{.status = 404, .body = "x"}, Route{.status = 404, .body = "not json"}},
       false,
       -1,
       {404, 404},
       {true, true},
       "oauth discovery invalid metadata from "},
      {"valid document with 401 is taken",
       {Route{.status = 401, .body = doc}},
       true,
       0,
       {401},
       {true},
       ""},
      {"missing resource",
       {Route{.body = "{\"authorization_servers\":[]}"}},
       false,
       -1,
       {200},
       {true},
       "oauth discovery invalid metadata from "},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    // A server per row, so that a route set for an earlier row cannot answer for a later one.
    MetadataServer srv;
    std::vector<DiscoveryCandidate> cands;
    for (size_t i = 0; i < c.routes.size(); ++i) {
      std::string path = "/c" + std::to_string(i);
      srv.Set(path, c.routes[i]);
      cands.push_back({U(srv.Base() + path), i == 0 ? "well_known_path" : "well_known_root"});
    }
    // The fetch accepts a null logger, unlike the candidate builder, which refuses one.
    auto out = FetchOAuthMetadata(Context::Background(), client.get(), cands, nullptr);
    SCOPED_TRACE(c.name);
    // The attempts have an entry for each candidate, tried or not. The index loops below depend on
    // that, so a wrong count ends the test here before they read past the end.
    ASSERT_EQ(out.attempts.size(), c.routes.size());
    EXPECT_EQ(out.response.has_value(), c.success);
    for (size_t i = 0; i < c.routes.size(); ++i) {
      EXPECT_EQ(out.attempts[i].status_code, c.statuses[i]) << i;
      EXPECT_EQ(out.attempts[i].tried, c.tried[i]) << i;
      // In a failing row selected is -1, which no index equals, so the flag has to be false on
      // every entry.
      EXPECT_EQ(out.attempts[i].selected, static_cast<int>(i) == c.selected) << i;
    }
    if (c.success) {
      EXPECT_FALSE(out.error);
      EXPECT_EQ(out.response->Payload(), doc);
      // c.selected indexes statuses here and cands below, so a row marked as a success needs a
      // real index; -1 belongs to failing rows.
      EXPECT_EQ(out.response->ResponseCode(), c.statuses[c.selected]);
      EXPECT_EQ(out.response->Type(), types::ResponseTypeOAuthDiscoveryResponse);
      EXPECT_EQ(out.response->Channel().String(), "main");
      EXPECT_EQ(out.response->Headers()->Get("Content-Type"), "application/json");
      EXPECT_EQ(out.selected_url->buffer(), cands[c.selected].url->buffer());
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->what().starts_with(c.error_prefix)) << out.error->what();
    }
  }
}

// Two 404s with bodies take different paths: the first falls through and keeps a plain status
// error, the last is decoded and reports the decoding failure. The same attempts then go into a
// discovery result and help to decide whether the failure is optional.
TEST(FetchOAuthMetadataTest, AttemptTextsAndOptionalFailure) {
  MetadataServer srv;
  auto client = NewClient();
  srv.Set("/a", Route{.status = 404, .body = "x"});
  srv.Set("/b", Route{.status = 404, .body = "y"});
  std::vector<DiscoveryCandidate> cands = {{U(srv.Base() + "/a"), "well_known_path"},
                                           {U(srv.Base() + "/b"), "well_known_root"}};
  auto out = FetchOAuthMetadata(Context::Background(), client.get(), cands, nullptr);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.attempts[0].error, "oauth discovery status 404 from " + srv.Base() + "/a");
  EXPECT_TRUE(out.attempts[1].error.starts_with("oauth discovery invalid metadata from " +
                                                srv.Base() +
                                                "/b: decode protected resource metadata: "))
      << out.attempts[1].error;
  // There is neither a response nor a selected URL, but recorded attempts are enough to make a
  // result, so a failed discovery can still be shown.
  auto result = BuildDiscoveryResult(nullptr, nullptr, {}, out.attempts);
  ASSERT_TRUE(result);
  WWWAuthenticateProbeStatus no_url{.attempted = true};
  WWWAuthenticateProbeStatus with_url{.attempted = true, .url = "http://x/y"};
  // Both attempts ended in 404, which makes the failure optional as long as the probe found no
  // URL. Once the probe has one, the server has announced its metadata, and the same 404s count as
  // a real failure.
  EXPECT_TRUE(IsOptionalDiscoveryFailure(&*result, &no_url, &*out.error));
  EXPECT_FALSE(IsOptionalDiscoveryFailure(&*result, &with_url, &*out.error));

  auto j = ToJSON(*result);
  // The start time was passed as {}, and such an unset time is rendered as year 1 instead of being
  // left out, whereas the url key is left out when no URL was selected.
  EXPECT_EQ(j["fetched_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["attempts"][0]["status_code"], 404);
  EXPECT_EQ(j["attempts"][0]["source"], "well_known_path");
  EXPECT_FALSE(j.contains("url"));

  // Setup errors come back in the same outcome type as fetch errors. A candidate without a URL is
  // not counted as an attempt, so a list holding nothing else gives the "no metadata URLs
  // configured" error and an empty attempts list.
  EXPECT_EQ(FetchOAuthMetadata(Context::Background(), nullptr, cands, nullptr).error->what(),
            "oauth discovery: http client is nil");
  auto none =
      FetchOAuthMetadata(Context::Background(), client.get(), {{std::nullopt, "x"}}, nullptr);
  EXPECT_EQ(none.error->what(), "oauth discovery: no metadata URLs configured");
  EXPECT_TRUE(none.attempts.empty());
}

TEST(FetchOAuthMetadataTest, OptionalFailureTable) {
  // The first two errors have to be recognised by their text, with letter case and surrounding
  // blanks ignored, hence the padding and the capital letters in the second. The third matches
  // neither, so its verdict comes from the attempts.
  base::Error disabled = base::Error::New("oauth discovery disabled for transport \"stdio\"");
  base::Error no_url = base::Error::New("  OAuth discovery server URL is not configured ");
  base::Error other = base::Error::New("boom");
  // Each triple is tried, selected and status code; url and source are fixed fillers.
  auto attempts = [](std::vector<std::tuple<bool, bool, int>> spec) {
    DiscoveryResult r;
    for (auto [tried, selected, status] : spec) {
      r.attempts.push_back(
          {.url = "u", .source = "s", .tried = tried, .status_code = status, .selected = selected});
    }
    return r;
  };
  // With an unrelated error, the failure is optional if the candidates were all tried and all gave
  // 404. One untried entry with status 0 breaks that. So does an empty list, where "all were 404"
  // would hold without a single answer.
  DiscoveryResult all404 = attempts({{true, false, 404}, {true, false, 404}});
  DiscoveryResult one_untried = attempts({{true, false, 404}, {false, false, 0}});
  DiscoveryResult empty;
  // Without an error there is no failure to excuse, so the answer is false even when all attempts
  // were 404.
  EXPECT_FALSE(IsOptionalDiscoveryFailure(&all404, nullptr, nullptr));
  EXPECT_TRUE(IsOptionalDiscoveryFailure(nullptr, nullptr, &disabled));
  EXPECT_TRUE(IsOptionalDiscoveryFailure(nullptr, nullptr, &no_url));
  EXPECT_FALSE(IsOptionalDiscoveryFailure(nullptr, nullptr, &other));
  EXPECT_TRUE(IsOptionalDiscoveryFailure(&all404, nullptr, &other));
  EXPECT_FALSE(IsOptionalDiscoveryFailure(&one_untried, nullptr, &other));
  EXPECT_FALSE(IsOptionalDiscoveryFailure(&empty, nullptr, &other));
}

// A retry pass runs when all candidates of the first pass time out. Here every try runs to its
// 400ms deadline, so the eight tries take about 3.2s. The third timeout of a series logs no retry,
// because no try follows it.
TEST(FetchOAuthMetadataTest, TimeoutsRunTheRetryPass) {
  MetadataServer srv;
  srv.Set("/a", Route{.hang = true});
  srv.Set("/b", Route{.hang = true});
  auto cap = std::make_shared<LogCapture>();
  auto logger = CaptureLogger(cap);
  // Room for a loaded machine: a try must reach the server before its deadline to be counted.
  // (issue 46) The first pass's try has the first deadline of the series too.
  auto client = NewClient(400ms);
  DiscoveryTimings timings = FastTimings();
  timings.retry_timeouts = {400ms, 400ms, 400ms};
  std::vector<DiscoveryCandidate> cands = {{U(srv.Base() + "/a"), "well_known_path"},
                                           {U(srv.Base() + "/b"), "well_known_root"}};
  auto out = FetchOAuthMetadata(Context::Background(), client.get(), cands, &logger, timings);
  ASSERT_TRUE(out.error);
  // The kind has to survive the wrapping in the outcome's error, as classifyFailure sorts by kind
  // and not by text.
  EXPECT_TRUE(base::Is(*out.error, base::ErrorKind::kDeadlineExceeded)) << out.error->what();
  EXPECT_EQ(cap->WithMessage("oauth discovery timed out for all candidates; retrying with timeout "
                             "backoff")
                .size(),
            1u);
  // Two retries logged per candidate (after tries 1 and 2).
  auto retries = cap->WithMessage("oauth discovery retrying request after timeout");
  ASSERT_EQ(retries.size(), 4u);
  // Entries 0 and 1 belong to the first candidate. The number starts again at 1 for the next one,
  // because each candidate has a series of its own.
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[1]["attempt"], 2);
  // 1 + 3 requests per candidate.
  EXPECT_EQ(srv.Hits().size(), 8u);
  for (const auto& a : out.attempts) {
    EXPECT_TRUE(a.tried);
    EXPECT_TRUE(a.error.starts_with("oauth discovery GET ")) << a.error;
  }

  // One timeout and one refused connection: no retry pass. Both tries share the first
  // deadline, so it leaves a loaded machine room to be refused, and the held try times out
  // only at its end.
  DiscoveryTimings mixed_timings = FastTimings();
  mixed_timings.retry_timeouts = {3s, 3s, 3s};
  auto uncapped = NewClient();
  MetadataServer gone;
  std::string refused = gone.Base() + "/x";
  // Stopping the server once its address is known leaves a port on which nothing listens, so the
  // connection is refused instead of held.
  gone.Stop();
  auto cap2 = std::make_shared<LogCapture>();
  auto logger2 = CaptureLogger(cap2);
  std::vector<DiscoveryCandidate> mixed = {{U(srv.Base() + "/a"), "well_known_path"},
                                           {U(refused), "well_known_root"}};
  auto out2 =
      FetchOAuthMetadata(Context::Background(), uncapped.get(), mixed, &logger2, mixed_timings);
  ASSERT_TRUE(out2.error);
  // One failure of another kind keeps the outcome from being a timeout, though the first attempt
  // still records its own deadline error.
  EXPECT_FALSE(base::Is(*out2.error, base::ErrorKind::kDeadlineExceeded)) << out2.error->what();
  ASSERT_EQ(out2.attempts.size(), 2u);
  EXPECT_TRUE(out2.attempts[0].error.ends_with("context deadline exceeded"))
      << out2.attempts[0].error;
  EXPECT_TRUE(cap2->WithMessage("oauth discovery timed out for all candidates; retrying with "
                                "timeout backoff")
                  .empty());
  EXPECT_EQ(cap2->WithMessage("oauth discovery request failed").size(), 2u);
}

// (issue 46) Every fetch of discovery ends within a deadline of its own, the first pass's
// included, whatever a peer does: silent after the request, silent after its head, or one byte
// now and then. The table crosses those peers with each step that waits on one: the MCP server
// (the WWW-Authenticate probe and the well-known forms on its origin), the metadata host a
// challenge names, and the authorization server. The client has no overall timeout and the
// caller no deadline, so only the fetches' own deadlines can end them; a safety context,
// far longer, tells a fetch that ended by itself from one that was held.
TEST(DiscoveryDeadlineTest, EveryFetchEndsWithinItsOwnDeadline) {
  struct stall {
    std::string name;
    Route route;
  };
  // The dripping peer is the hardest to end: a byte every 100ms would keep resetting a 300ms limit
  // on silence, so it takes a deadline over the whole fetch, body included.
  const std::vector<stall> stalls = {
      {"silent", Route{.hang = true}},
      {"head then silent", Route{.stall_after_head = true}},
      {"a byte now and then", Route{.stall_after_head = true, .stall_drip = 100ms}},
  };
  const std::vector<std::string> steps = {"mcp server", "resource metadata",
                                          "authorization server"};
  DiscoveryTimings t = FastTimings();
  // Even the sum of the tries stays far below the 60s safety context. Two candidates with 1 + 3
  // tries of 300ms each take 2.4s, so reaching the safety deadline cannot be mistaken for slow but
  // correct retries.
  t.probe_timeout = 300ms;
  t.retry_timeouts = {300ms, 300ms, 300ms};
  auto client = NewClient();
  for (const auto& st : stalls) {
    for (const auto& step : steps) {
      SCOPED_TRACE(st.name + " / " + step);
      MetadataServer srv;
      // A fresh safety context for each combination, so that the time spent on earlier ones does
      // not count against it.
      auto [safety, cancel] = Context::WithTimeout(Context::Background(), 60s);
      auto logger = CaptureLogger(std::make_shared<LogCapture>());
      if (step == "mcp server") {
        for (const char* path : {"/mcp", "/.well-known/oauth-protected-resource/mcp",
                                 "/.well-known/oauth-protected-resource"}) {
          srv.Set(path, st.route);
        }
        // Probe and well-known forms all stall in this branch. The builder still has to return its
        // two candidates along with a probe error, and those same candidates then go to the fetch.
        auto built =
            BuildOAuthDiscoveryCandidates(safety, client.get(), U(srv.Base() + "/mcp"), &logger, t);
        ASSERT_TRUE(built);
        ASSERT_TRUE(built->probe);
        EXPECT_FALSE(built->probe->error.empty());
        ASSERT_EQ(built->candidates.size(), 2u);
        auto out = FetchOAuthMetadata(safety, client.get(), built->candidates, &logger, t);
        EXPECT_FALSE(out.response);
        ASSERT_TRUE(out.error);
        // An untried entry may have an empty error, but a tried one has to say why it failed,
        // since no route here can succeed.
        for (const auto& a : out.attempts) EXPECT_TRUE(!a.tried || !a.error.empty()) << a.url;
      } else if (step == "resource metadata") {
        srv.Set("/prm", st.route);
        srv.Set("/.well-known/oauth-protected-resource", st.route);
        // The first candidate gets the challenge's source by hand, so this branch times the fetch
        // alone, without a probe before it.
        std::vector<DiscoveryCandidate> cands = {
            {U(srv.Base() + "/prm"), std::string(kSourceWWWAuthenticate)},
            {U(srv.Base() + "/.well-known/oauth-protected-resource"),
             std::string(kSourceWellKnownRoot)}};
        auto out = FetchOAuthMetadata(safety, client.get(), cands, &logger, t);
        EXPECT_FALSE(out.response);
        ASSERT_TRUE(out.error);
      } else {
        // The stalled routes cover both well-known names, each placed before the issuer's path /as
        // and after it, so that every one of these lookups meets the stall.
        for (const char* path :
             {"/.well-known/oauth-authorization-server/as",
              "/as/.well-known/oauth-authorization-server", "/.well-known/openid-configuration/as",
              "/as/.well-known/openid-configuration"}) {
          srv.Set(path, st.route);
        }
        const std::string doc = nlohmann::json{
            {"resource", srv.Base() + "/mcp"},
            {"authorization_servers",
             {srv.Base() + "/as"}}}.dump();
        auto source = U(srv.Base() + "/.well-known/oauth-protected-resource");
        // The document is passed in directly, which leaves the authorization server as the one
        // peer to wait on. Its silence must not cost the bundle: the build succeeds, and the
        // failure shows up as attempts with errors and an empty selected URL.
        auto built = buildURLBundleFromPRMDWithAuthServerMetadata(
            safety, client.get(), doc, std::chrono::system_clock::now(), &source, &logger, t);
        ASSERT_TRUE(built.bundle) << (built.error ? built.error->what() : "");
        ASSERT_TRUE(built.auth_server);
        EXPECT_TRUE(built.auth_server->selected_url.empty());
        ASSERT_FALSE(built.auth_server->attempts.empty());
        for (const auto& a : built.auth_server->attempts) EXPECT_FALSE(a.error.empty()) << a.url;
      }
      // If the safety context had ended the fetch, the error checks above would have passed for
      // the wrong reason. This has to come before cancel(), which would make the context done by
      // itself.
      EXPECT_FALSE(safety.Done()) << "a fetch was held until the safety deadline";
      cancel();
    }
  }
}

// The first request is the first pass's try and the second opens the retry pass; both are held
// until their deadline. The route starts to answer once both have arrived, so the third request
// finds the document.
TEST(FetchOAuthMetadataTest, RetryPassSucceedsWhenTheServerRecovers) {
  MetadataServer srv;
  srv.Set("/a", Route{.hang = true});
  // No overall cap: the tries' own deadlines end the held ones, and the try that should
  // succeed gets all of its own.
  auto client = NewClient();
  std::vector<DiscoveryCandidate> cands = {{U(srv.Base() + "/a"), "well_known_root"}};
  // The change is triggered by the request count and not by a fixed sleep, so it cannot come
  // before the second try has reached the server. The thread is declared after srv, so it is
  // joined before the server it refers to is destroyed.
  std::jthread recover([&] {
    while (srv.Hits().size() < 2) std::this_thread::sleep_for(5ms);
    srv.Set("/a", Route{.body = kDoc});
  });
  DiscoveryTimings t = FastTimings();
  // The front entry bounds the first pass as well as the first try of the retry pass, so the two
  // held requests cost about 300ms together.
  t.retry_timeouts = {150ms, 30s, 30s};
  auto out = FetchOAuthMetadata(Context::Background(), client.get(), cands, nullptr, t);
  ASSERT_FALSE(out.error) << out.error->what();
  // The candidate keeps a single entry over both passes, and it shows the later success in place
  // of the first timeout.
  EXPECT_TRUE(out.attempts[0].selected);
  EXPECT_EQ(out.attempts[0].status_code, 200);
}

// A challenge that names a file URL still becomes the first of three candidates, ahead of the two
// well-known forms. The fetch refuses it for its scheme, records the reason and goes on, so unlike
// an invalid document it does not end the pass.
TEST(FetchOAuthMetadataTest, PeerNamedURLsOnlyOverHttp) {
  MetadataServer srv;
  srv.Set("/mcp",
          Route{.status = 401,
                .www_authenticate = "Bearer resource_metadata=\"file://localhost/etc/passwd\""});
  srv.Set("/.well-known/oauth-protected-resource/mcp", Route{.body = kDoc});
  auto client = NewClient();
  auto logger = CaptureLogger(std::make_shared<LogCapture>());
  auto cands = BuildOAuthDiscoveryCandidates(Context::Background(), client.get(),
                                             U(srv.Base() + "/mcp"), &logger, FastTimings());
  ASSERT_TRUE(cands);
  ASSERT_EQ(cands->candidates.size(), 3u);
  auto out = FetchOAuthMetadata(Context::Background(), client.get(), cands->candidates, &logger);
  ASSERT_FALSE(out.error) << out.error->what();
  EXPECT_EQ(
      out.attempts[0].error,
      "oauth discovery GET file://localhost/etc/passwd: unsupported protocol scheme \"file\" (only "
      "http and https are fetched)");
  EXPECT_TRUE(out.attempts[1].selected);
}

TEST(FetchOAuthMetadataTest, OversizedBodyIsAReadFailure) {
  MetadataServer srv;
  // The body is ten bytes over the limit. Its content does not matter, as the length is refused
  // before any decoding, and the error names the limit and not the actual size.
  srv.Set("/a", Route{.body = std::string(kMaxMetadataBody + 10, ' ')});
  auto client = NewClient();
  auto out = FetchOAuthMetadata(Context::Background(), client.get(),
                                {{U(srv.Base() + "/a"), "well_known_root"}}, nullptr);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->what(),
            "oauth discovery read " + srv.Base() + "/a: body exceeds 1048576 bytes");
}

// The state can be filled once: Wait gives ok false until Set has run, and what the first Set
// stored stays. A wait of 0ns is a plain poll, while the 10ms wait has to last its full time when
// nothing arrives.
TEST(DiscoveryStateTest, SetOnceAndWait) {
  auto st = NewDiscoveryState();
  EXPECT_FALSE(st->IsDone());
  EXPECT_FALSE(st->Wait(0ns).ok);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(st->Wait(10ms).ok);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);

  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    WWWAuthenticateProbeStatus probe{.attempted = true, .error = "e"};
    // The probe is a local of this lambda, so the state needs a copy of its own for waiters that
    // read it after the thread has ended.
    st->Set(std::nullopt, base::Error::New("first"), &probe, {"u1", "u2"});
  });
  auto got = st->Wait(5s);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.failure->what(), "first");
  EXPECT_EQ(got.urls, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(got.probe->error, "e");
  // The second Set reports a success but changes nothing, so late waiters see the same failure as
  // early ones and no result.
  st->Set(DiscoveryResult{}, std::nullopt, nullptr, {});
  auto again = st->Wait(0ns);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.failure->what(), "first");
  EXPECT_FALSE(again.result);
}

// User info is stripped from the URL before it is rendered. A body that parses as JSON is embedded
// as a value under body, and one that does not is kept as a string under body_text.
TEST(DiscoveryResultTest, BuildAndJSON) {
  base::HeaderMap h;
  h.Set("Content-Type", "application/json");
  auto resp = types::NewOAuthDiscoveryResponse(kDoc, h, 200, types::Channel("main"));
  Url sel = U("https://u:p@h/.well-known/oauth-protected-resource");
  // A fixed number of epoch seconds makes the rendered UTC time predictable.
  auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto r = BuildDiscoveryResult(&resp, &sel, started, {});
  ASSERT_TRUE(r);
  auto j = ToJSON(*r);
  EXPECT_EQ(j["url"], "https://h/.well-known/oauth-protected-resource");
  EXPECT_EQ(j["fetched_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["status_code"], 200);
  EXPECT_EQ(j["headers"]["Content-Type"][0], "application/json");
  EXPECT_EQ(j["body"]["resource"], "http://127.0.0.1/mcp");
  EXPECT_FALSE(j.contains("body_text"));
  auto text = types::NewOAuthDiscoveryResponse("not json", h, 404, types::Channel("main"));
  auto rt = BuildDiscoveryResult(&text, nullptr, started, {});
  EXPECT_EQ(ToJSON(*rt)["body_text"], "not json");
  // No response, no URL and no attempts leave nothing to report, so there is no result at all.
  EXPECT_FALSE(BuildDiscoveryResult(nullptr, nullptr, started, {}));
}

// The metadata fetch goes through the MCP client's rule (issue 41): redirects are followed,
// and no credential header reaches the target, for every redirect status x every destination.
TEST(FetchOAuthMetadataTest, RedirectsCarryNoCredential) {
  net::TransportConfig tc;
  // The stage's CA joins the client's roots so that its https hops pass verification; otherwise
  // those rows would fail in the handshake and no request would land.
  tc.extra_root_cas_pem = testsupport::RedirectStage::CaPem();
  auto client =
      std::make_shared<net::Client>(net::NewCurlTransport(tc), net::RedirectPolicy::Follow());
  // (issue 46) The first pass's tries have a deadline of their own now: a generous one here,
  // so that a slow TLS hop on a loaded machine is not retried (the stage counts arrivals).
  DiscoveryTimings t;
  t.retry_timeouts = {60s, 60s, 60s};
  for (const auto& row : testsupport::RedirectRows()) {
    auto stage = testsupport::RedirectStage::Start(row);
    std::vector<DiscoveryCandidate> cands = {
        {U(stage->OriginUrl("/.well-known/oauth-protected-resource")), "well_known_root"}};
    auto out = FetchOAuthMetadata(Context::Background(), client.get(), cands, nullptr, t);
    ASSERT_EQ(out.attempts.size(), 1u) << row.name;
    auto landed = stage->Landed();
    // Exactly one arrival shows both that the redirect was followed and that the fetch was not
    // repeated.
    ASSERT_EQ(landed.size(), 1u) << row.name;
    for (const auto& [name, values] : landed[0].headers) {
      EXPECT_FALSE(net::IsCredentialHeader(name)) << row.name << " " << name;
    }
    // An ordinary header still has to arrive. Without this check, a client that dropped all
    // headers on a redirect would pass the loop above.
    EXPECT_EQ(landed[0].headers.Get("Accept"), "application/json") << row.name;
  }
}

}  // namespace
}  // namespace grellix::oauth
