/*
 * Drives the authorization-server lookup from the bottom up: first the candidate URLs of an
 * issuer, then the fetch over them, then the URL bundle that joins a protected-resource document
 * with the fetched metadata. Each fetching test scripts a MetadataServer path by path, and setting
 * a path again changes what the next call sees, so the steps inside a test depend on their order.
 * Expected URLs are built from the server's base, and the issuer is usually that base too, which
 * makes the metadata match unless a test wants a mismatch. The hit count and the captured log
 * records show what the returned structs don't: retries and warnings.
 */
#include "oauth/auth_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "net/client.h"
#include "net/curl_transport.h"
#include "oauth/discovery.h"
#include "oauth/test_util.h"
#include "support/child_process.h"

namespace grellix::oauth {
namespace {

using base::Context;
using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::LogCapture;
using testing::MetadataServer;
using testing::Route;

// The timeout matters to the tests with hanging routes, where it is what ends a first-pass
// request; the others leave it at the default.
std::shared_ptr<net::Client> NewClient(std::chrono::nanoseconds timeout = 0ns) {
  return std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                       net::RedirectPolicy::Follow(), timeout);
}

// Issuer and base are separate so that a test can serve a foreign issuer while the endpoints still
// point at its own server. The ftp revocation endpoint and the numeric unknown member are there to
// be passed over: the document must still decode, and the bundle gets no record for either.
std::string ASDoc(const std::string& issuer, const std::string& base) {
  nlohmann::json j = {{"issuer", issuer},
                      {"authorization_endpoint", base + "/authorize"},
                      {"token_endpoint", base + "/token"},
                      {"jwks_uri", base + "/jwks"},
                      {"registration_endpoint", base + "/register"},
                      {"revocation_endpoint", "ftp://elsewhere/revoke"},
                      {"unknown", 5}};
  return j.dump();
}

// OAuth candidates come before OpenID ones. Within each pair an issuer with a real path tries the
// appended form first, while a bare "/" tries the prepended form first and keeps its slash at the
// end. With no path at all both forms would be the same URL, so only "prepend" is listed. A port
// stays with the host, and a query moves behind the well-known part, as in
// "/t/.well-known/oauth-authorization-server?x=1".
TEST(AuthServerCandidatesTest, Order) {
  const std::string as = "/.well-known/oauth-authorization-server";
  const std::string oidc = "/.well-known/openid-configuration";
  struct Case {
    std::string issuer;
    std::vector<std::pair<std::string, std::string>> want;  // url, style
  } cases[] = {
      {"https://login.corp.example",
       {{"https://login.corp.example" + as, "prepend"},
        {"https://login.corp.example" + oidc, "prepend"}}},
      {"https://login.corp.example/tenant",
       {{"https://login.corp.example/tenant" + as, "append"},
        {"https://login.corp.example" + as + "/tenant", "prepend"},
        {"https://login.corp.example/tenant" + oidc, "append"},
        {"https://login.corp.example" + oidc + "/tenant", "prepend"}}},
      {"https://login.corp.example/",
       {{"https://login.corp.example" + as + "/", "prepend"},
        {"https://login.corp.example" + as, "append"},
        {"https://login.corp.example" + oidc + "/", "prepend"},
        {"https://login.corp.example" + oidc, "append"}}},
      {"https://login.corp.example:8443/t?x=1",
       {{"https://login.corp.example:8443/t" + as + "?x=1", "append"},
        {"https://login.corp.example:8443" + as + "/t?x=1", "prepend"},
        {"https://login.corp.example:8443/t" + oidc + "?x=1", "append"},
        {"https://login.corp.example:8443" + oidc + "/t?x=1", "prepend"}}},
  };
  for (const auto& c : cases) {
    auto got = buildAuthServerMetadataCandidateURLs(c.issuer);
    ASSERT_TRUE(got) << c.issuer;
    std::vector<std::pair<std::string, std::string>> pairs;
    // The document kind is left out of the comparison because the expected URL already names it.
    for (const auto& g : *got) pairs.push_back({g.url, g.path_style});
    EXPECT_EQ(pairs, c.want) << c.issuer;
  }
  // The bracket opens an IPv6 host that is never closed, so the issuer can't be parsed.
  EXPECT_FALSE(buildAuthServerMetadataCandidateURLs("http://[bad"));
}

TEST(AuthServerFetchTest, IssuerMatching) {
  MetadataServer srv;
  const std::string issuer = srv.Base() + "/tenant";
  const std::string as = "/.well-known/oauth-authorization-server";
  const std::string oidc = "/.well-known/openid-configuration";
  auto client = NewClient();

  // Every candidate answers with another issuer: the first is taken, all carry the warning.
  for (auto p : {"/tenant" + as, as + "/tenant", "/tenant" + oidc, oidc + "/tenant"}) {
    // The charset parameter must not get a JSON answer refused.
    srv.Set(p, Route{.content_type = "application/json; charset=utf-8",
                     .body = ASDoc("https://other", srv.Base())});
  }
  auto mm = FetchAuthServerMetadataWithResult(Context::Background(), client.get(), issuer);
  ASSERT_FALSE(mm.error) << mm.error->what();
  // A mismatch doesn't end the pass, since a later candidate may still match exactly; hence all
  // four are tried.
  ASSERT_EQ(mm.result->attempts.size(), 4u);
  EXPECT_TRUE(mm.result->attempts[0].selected);
  EXPECT_EQ(mm.result->selected_url, srv.Base() + "/tenant" + as);
  for (const auto& a : mm.result->attempts) {
    EXPECT_TRUE(a.issuer_mismatch);
    EXPECT_EQ(a.warning, "issuer mismatch: got \"https://other\" want \"" + issuer + "\"");
  }
  // The metadata is handed out in spite of the mismatch, which is reported only as a warning on
  // the attempt.
  EXPECT_EQ(mm.metadata->token_endpoint, srv.Base() + "/token");

  // An exact match later wins over an earlier mismatch and ends the pass.
  srv.Set("/tenant" + oidc, Route{.body = ASDoc(issuer, srv.Base())});
  auto exact = FetchAuthServerMetadataWithResult(Context::Background(), client.get(), issuer);
  ASSERT_FALSE(exact.error);
  // The order is appended OAuth, prepended OAuth, appended OpenID, prepended OpenID. The match
  // sits at index 2, so the fourth URL is not requested.
  ASSERT_EQ(exact.result->attempts.size(), 3u);
  EXPECT_FALSE(exact.result->attempts[0].selected);
  EXPECT_TRUE(exact.result->attempts[2].selected);
  EXPECT_FALSE(exact.result->attempts[2].issuer_mismatch);
  EXPECT_EQ(exact.result->selected_url, srv.Base() + "/tenant" + oidc);
  auto j = ToJSON(*exact.result);
  EXPECT_EQ(j["attempts"][0]["path_style"], "append");
  EXPECT_EQ(j["attempts"][0]["document"], "oauth-authorization-server");
  // The body goes out as nested JSON, not as a quoted string, so its members can be read directly.
  EXPECT_EQ(j["attempts"][2]["body"]["issuer"], issuer);
}

TEST(AuthServerFetchTest, CandidateFailures) {
  MetadataServer srv;
  const std::string issuer = srv.Base();
  const std::string as = "/.well-known/oauth-authorization-server";
  const std::string oidc = "/.well-known/openid-configuration";
  // Room for a loaded machine; the hangs below wait this long too.
  auto client = NewClient(1s);

  // The body is a valid, matching document, so the content type alone causes the refusal.
  srv.Set(as, Route{.content_type = "text/plain", .body = ASDoc(issuer, issuer)});
  // 203 is a success status, yet it is refused like the 404 further down.
  srv.Set(oidc, Route{.status = 203, .body = "plain words"});
  auto bad = FetchAuthServerMetadataWithResult(Context::Background(), client.get(), issuer);
  ASSERT_TRUE(bad.error);
  // The failures are joined by newlines in candidate order, each led by its URL.
  EXPECT_EQ(bad.error->what(), "oauth auth-server metadata fetch failed for issuer \"" + issuer +
                                   "\": " + issuer + as + ": bad content type \"text/plain\"\n" +
                                   issuer + oidc +
                                   ": bad status 203 Non-Authoritative Information");
  ASSERT_EQ(bad.result->attempts.size(), 2u);
  EXPECT_EQ(bad.result->attempts[1].status_code, 203);
  // A body that isn't JSON is kept as text, so a refused answer can still be inspected.
  EXPECT_EQ(bad.result->attempts[1].body_text, "plain words");
  EXPECT_EQ(bad.result->attempts[0].error, "bad content type \"text/plain\"");

  // A timeout beside a 404: no retry pass.
  srv.Set(as, Route{.hang = true});
  srv.Set(oidc, Route{.status = 404, .body = "{}"});
  // Hits add up over the life of the server, so each count below is a difference from this point.
  size_t before = srv.Hits().size();
  auto mixed = FetchAuthServerMetadataWithResult(Context::Background(), client.get(), issuer);
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(srv.Hits().size() - before, 2u);
  // The leading newline shows that the 404 comes second, after the timeout of the first candidate.
  EXPECT_NE(mixed.error->what().find("\n" + issuer + oidc + ": bad status 404 Not Found"),
            std::string::npos)
      << mixed.error->what();

  // Only timeouts: the attempts of the retry pass replace the first pass's.
  srv.Set(oidc, Route{.hang = true});
  // Each try of the retry pass has time to reach the server, which may note it only after the
  // client gave up: the count is waited for.
  DiscoveryTimings t;
  t.retry_timeouts = {300ms, 300ms, 300ms};
  before = srv.Hits().size();
  auto slow = FetchAuthServerMetadataWithResult(Context::Background(), client.get(), issuer, t);
  ASSERT_TRUE(slow.error);
  EXPECT_EQ(slow.result->attempts.size(), 2u);
  (void)testsupport::WaitUntil([&] { return srv.Hits().size() - before >= 8; });
  // Two requests in the first pass plus three tries for each of the two candidates: 2 + 2 * 3 = 8.
  // The wait above ends at eight or more, so equality here also catches surplus requests noted by
  // then.
  EXPECT_EQ(srv.Hits().size() - before, 8u);

  // An issuer with another scheme is not fetched.
  auto ftp = FetchAuthServerMetadataWithResult(Context::Background(), client.get(), "ftp://h/x");
  ASSERT_TRUE(ftp.error);
  EXPECT_NE(ftp.error->what().find("unsupported protocol scheme \"ftp\""), std::string::npos);
}

// Flattens a bundle to URL, role and description in record order, so one comparison checks content
// and order together. A record without a role tag shows up as an empty role.
std::vector<std::tuple<std::string, std::string, std::string>> Rows(const hostbus::URLBundle& b) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& r : b.urls) {
    const std::string* role = r.TagValue(hostbus::TagKeyRole);
    out.emplace_back(std::string(r.url->buffer()), role ? *role : "", r.description);
  }
  return out;
}

TEST(URLBundleTest, RecordsFromDocumentAndAuthServer) {
  MetadataServer srv;
  const std::string b = srv.Base();
  srv.Set("/.well-known/oauth-authorization-server", Route{.body = ASDoc(b, b)});
  auto client = NewClient();
  auto cap = std::make_shared<LogCapture>();
  auto logger = CaptureLogger(cap);
  nlohmann::json doc = {{"resource", b + "/mcp"},
                        {"authorization_servers", {b, "https://x", "https://y"}}};
  auto source = *net::ParseUrl(b + "/.well-known/oauth-protected-resource/mcp");
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto built = buildURLBundleFromPRMDWithAuthServerMetadata(Context::Background(), client.get(),
                                                            doc.dump(), at, &source, &logger);
  ASSERT_FALSE(built.error) << built.error->what();
  EXPECT_EQ(built.bundle->fetched_at, at);
  using R = std::tuple<std::string, std::string, std::string>;
  // The document's own records come first, then those from the metadata. The second and third
  // authorization servers get none, nor does the ftp revocation endpoint or the introspection
  // endpoint, which the metadata lacks.
  EXPECT_EQ(Rows(*built.bundle),
            (std::vector<R>{
                {b + "/mcp", "prmd-resource", "PRMD resource"},
                {b, "prmd-auth-server", "PRMD authorization server"},
                {std::string(source.buffer()), "prmd-source", "PRMD source URL"},
                {b + "/.well-known/oauth-authorization-server", "auth-server-metadata",
                 "Auth server metadata URL"},
                {b, "issuer", "Auth server issuer"},
                {b + "/token", "token-endpoint", "Auth server token endpoint"},
                {b + "/jwks", "jwks-uri", "Auth server JWKS URI"},
                {b + "/register", "registration-endpoint", "Auth server registration endpoint"},
            }));
  // The group is derived from the source URL, so records of the same source share the ID.
  std::string gid = oauthBundleGroupID(std::string(source.buffer()));
  EXPECT_EQ(gid.size(), 12u);
  // Record 1 is the authorization server. Its fourth tag is the index, which the resource record
  // lacks; the same 0 ends the group name.
  const auto& tags = built.bundle->urls[1].tags;
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0], (hostbus::Tag{hostbus::TagKeySource, "oauth"}));
  EXPECT_EQ(tags[2], (hostbus::Tag{hostbus::TagKeyIndex, "0"}));
  EXPECT_EQ(tags[3], (hostbus::Tag{hostbus::TagKeyGroup, "auth-server:" + gid + ":0"}));
  EXPECT_EQ(built.bundle->urls[0].tags.size(), 3u);
  EXPECT_EQ(built.auth_server->selected_url, b + "/.well-known/oauth-authorization-server");
  // One warning covers the whole list, and its count includes the entry that is used.
  auto multi = cap->WithMessage(
      "oauth PRMD contains multiple authorization servers; only authorization_servers[0] is used");
  ASSERT_EQ(multi.size(), 1u);
  EXPECT_EQ(multi[0]["authorization_server_count"], 3);
}

TEST(URLBundleTest, UnfetchableEntriesAndFailures) {
  auto client = NewClient();
  auto at = std::chrono::system_clock::now();
  auto source = *net::ParseUrl("http://127.0.0.1:1/.well-known/oauth-protected-resource");
  struct Case {
    std::string doc;
    std::vector<std::string> roles;
    std::string issuer_url;
  } cases[] = {
      {R"({"resource":"https://r/mcp","authorization_servers":["/relative"]})",
       {"prmd-resource", "prmd-source"},
       "/relative"},
      {R"({"resource":"https://r/mcp","authorization_servers":["ftp://as"]})",
       {"prmd-resource", "prmd-source"},
       "ftp://as"},
      {R"({"resource":"urn:x","authorization_servers":[]})", {"prmd-source"}, ""},
  };
  // An entry that can't be fetched gets no record but still leaves a result naming the issuer; an
  // empty issuer_url in the table means no result at all. In the last case the source record alone
  // keeps the bundle from being empty.
  for (const auto& c : cases) {
    auto built = buildURLBundleFromPRMDWithAuthServerMetadata(Context::Background(), client.get(),
                                                              c.doc, at, &source, nullptr);
    ASSERT_FALSE(built.error) << c.doc;
    std::vector<std::string> roles;
    for (const auto& r : built.bundle->urls) roles.push_back(*r.TagValue(hostbus::TagKeyRole));
    EXPECT_EQ(roles, c.roles) << c.doc;
    EXPECT_EQ(built.auth_server.has_value(), !c.issuer_url.empty());
    if (built.auth_server) {
      EXPECT_EQ(built.auth_server->issuer_url, c.issuer_url);
    }
  }

  // Capital scheme accepted and kept.
  MetadataServer srv;
  const std::string b = srv.Base();
  nlohmann::json md = {{"issuer", b}, {"jwks_uri", "HTTPS://keys.example/jwks"}};
  srv.Set("/.well-known/oauth-authorization-server", Route{.body = md.dump()});
  nlohmann::json doc = {{"resource", b + "/mcp"}, {"authorization_servers", {b}}};
  auto caps = BuildURLBundleFromPRMDWithAuthServerMetadata(Context::Background(), client.get(),
                                                           doc.dump(), at, nullptr, nullptr);
  ASSERT_TRUE(caps);
  // The last record is the JWKS one because this metadata names no endpoint that would follow it.
  EXPECT_EQ(caps->urls.back().url->buffer(), "HTTPS://keys.example/jwks");

  // An unreachable authorization server leaves the document's records, and a warning.
  srv.Stop();
  auto cap = std::make_shared<LogCapture>();
  auto logger = CaptureLogger(cap);
  auto down = buildURLBundleFromPRMDWithAuthServerMetadata(Context::Background(), client.get(),
                                                           doc.dump(), at, nullptr, &logger);
  ASSERT_FALSE(down.error);
  // Resource and authorization server; the null source adds no record.
  EXPECT_EQ(down.bundle->urls.size(), 2u);
  ASSERT_EQ(cap->WithMessage("oauth auth-server metadata fetch failed").size(), 1u);
  // A failed connection on the first candidate doesn't stop the second from being tried.
  EXPECT_EQ(down.auth_server->attempts.size(), 2u);

  auto undecodable = BuildURLBundleFromPRMDWithAuthServerMetadata(
      Context::Background(), client.get(), R"({"resource":1})", at, nullptr, nullptr);
  ASSERT_FALSE(undecodable);
  // Only the prefix is fixed; the rest is the decoder's own wording.
  EXPECT_TRUE(undecodable.error().what().starts_with("decode protected resource metadata: "));
  // The same urn resource passed above because a source URL was given. Without one no record is
  // left, and an empty bundle is an error.
  auto empty = BuildURLBundleFromPRMDWithAuthServerMetadata(
      Context::Background(), client.get(), R"({"resource":"urn:x"})", at, nullptr, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "no urls found in protected resource metadata");
}

// A trailing semicolon is accepted, but a type without a slash, a parameter without a value and
// one without a name are errors.
TEST(AuthServerHelpersTest, MediaTypeAndGroupID) {
  struct Case {
    std::string in;
    std::string want;  // "" = error
  } cases[] = {
      {"application/json", "application/json"},
      {"Application/JSON; charset=utf-8", "application/json"},
      {"application/json; charset=\"utf-8\"", "application/json"},
      {"application/json;", "application/json"},
      {"", ""},
      {"text", ""},
      {"application/json; charset", ""},
      {"application/json; =x", ""},
  };
  for (const auto& c : cases) {
    auto got = parseMediaType(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // sha256("default") = 37a8eec1ce19...
  EXPECT_EQ(oauthBundleGroupID("default"), "37a8eec1ce19");
}

}  // namespace
}  // namespace grellix::oauth
