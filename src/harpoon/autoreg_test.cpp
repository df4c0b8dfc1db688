/*
 * Tests the path from a host name to a registered target. The classifier is checked alone first,
 * since its verdicts and reason strings reappear on the targets. The registration tests then build
 * bundles with Rec, run registerHostBundle against a real registry and look the targets up by
 * label, so the labels asserted also pin how role, index and position form them. The last test
 * covers the label helpers alone.
 */
#include "harpoon/autoreg.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "net/url.h"

namespace grellix::harpoon {
namespace {

using hostclassifier::NewHostClassifier;

TEST(HostClassifierTest, Reasons) {
  // The suffix is trimmed and lower-cased and the empty entries have no effect. The pattern "("
  // does not compile, yet the valid one beside it still works.
  auto c = NewHostClassifier({" Corp.Example ", ""}, {"^auth\\.", "(", ""}, true, true);
  struct Case {
    std::string host;
    bool priv;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, "loopback"},
      {"::1", true, "loopback"},
      {"::ffff:127.0.0.2", true, "loopback"},
      {"10.1.2.3", true, "private-ip"},
      {"172.31.0.1", true, "private-ip"},
      {"172.32.0.1", false, ""},
      {"fd00::1%eth0", true, "private-ip"},
      {"localhost", false, ""},
      {"corp.example", true, "suffix:.corp.example"},
      {"auth.corp.example.", true, "suffix:.corp.example"},
      {"xcorp.example", false, ""},
      {"Auth.Example", true, "regex:(?i:^auth\\.)"},
      {"169.254.169.254", false, ""},
      {" ", false, ""},
  };
  for (const auto& c2 : cases) {
    auto [p, reason] = c->IsPrivateHost(c2.host);
    EXPECT_EQ(p, c2.priv) << c2.host;
    EXPECT_EQ(reason, c2.reason) << c2.host;
  }
  auto no_loop = NewHostClassifier({}, {}, false, true);
  EXPECT_FALSE(no_loop->IsPrivateHost("127.0.0.1").first);
  EXPECT_TRUE(hostclassifier::HasRegistrableDomain("mcp.corp.example"));
  EXPECT_FALSE(hostclassifier::HasRegistrableDomain("localhost"));
  // "co.uk" is itself a public suffix, with no registrable label in front of it.
  EXPECT_FALSE(hostclassifier::HasRegistrableDomain("co.uk"));
}

// An empty role or index leaves the tag out altogether, which makes registerHostBundle use the
// record's position. The capital G in the group shows later that the group tag is lower-cased.
hostbus::URLRecord Rec(std::string url, std::string role, std::string index = "") {
  hostbus::URLRecord r;
  r.url = Url(*boost::urls::parse_uri(url));
  r.tags.push_back({hostbus::TagKeySource, "oauth"});
  if (!role.empty()) r.tags.push_back({hostbus::TagKeyRole, role});
  if (!index.empty()) r.tags.push_back({hostbus::TagKeyIndex, index});
  r.tags.push_back({hostbus::TagKeyGroup, "auth-server:G:0"});
  return r;
}

TEST(AutoRegistrationTest, PolicyLabelsAndRepublishing) {
  structlog::Logger logger;
  // With false as the second argument the registry refuses the http record below; the dial-form
  // test passes true and registers http targets.
  auto reg = *NewRegistryWithLimit(&logger, false, {}, 10000);
  auto c = NewHostClassifier({}, {}, true, true);
  hostbus::URLBundle b;
  b.urls.push_back(Rec("https://mcp.corp.example/mcp", "prmd-resource", "0"));
  b.urls.push_back(Rec("https://login.mcp.corp.example/token", "token-endpoint", "0"));
  // A sibling of the anchor host, not a subdomain, so the policy does not cover it.
  b.urls.push_back(Rec("https://login.corp.example/jwks", "jwks-uri", "0"));
  // A document naming another host does not widen the policy.
  b.urls.push_back(Rec("https://evil.example/", "prmd-resource", "1"));
  b.urls.push_back(Rec("https://evil.example/token", "token-endpoint", "1"));
  b.urls.push_back(Rec("http://10.0.0.5/token", "token-endpoint", "2"));  // refused: http
  // With neither role nor index, position 6 in the bundle makes the label "oauth-6".
  b.urls.push_back(Rec("https://10.0.0.6/x", ""));
  hostbus::URLRecord no_url;
  b.urls.push_back(no_url);
  ASSERT_TRUE(registerHostBundle(b, c.get(), reg.get(), &logger, "mcp.corp.example"));
  std::vector<std::string> labels;
  for (const auto& t : reg->Targets()) labels.push_back(t.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"oauth-prmd-resource-0", "oauth-token-endpoint-0",
                                              "oauth-6"}));
  auto tok = reg->Lookup("oauth-token-endpoint-0");
  EXPECT_EQ(tok->InclusionReason, "oauth-protected-resource-host");
  EXPECT_EQ(tok->Source, "oauth");
  // The group tag is appended last but is expected in the middle, as the registered tags are in
  // sorted order.
  EXPECT_EQ(tok->Tags, (std::vector<std::string>{"auth-server-metadata", "group=auth-server:g:0",
                                                 "token-endpoint"}));
  EXPECT_EQ(reg->Lookup("oauth-6")->InclusionReason, "private-ip");

  // Published again: nothing new.
  ASSERT_TRUE(registerHostBundle(b, c.get(), reg.get(), &logger, "mcp.corp.example"));
  EXPECT_EQ(reg->Count(), 3u);
  // The same URL under another role is a new target with a suffixed label when needed.
  hostbus::URLBundle other;
  // The URL is already registered as "oauth-6", but the role gives other tags, so the record does
  // not count as a copy.
  other.urls.push_back(Rec("https://10.0.0.6/x", "issuer", "6"));
  other.urls.push_back(Rec("https://10.0.0.7/y", ""));  // position 1 -> oauth-1
  ASSERT_TRUE(registerHostBundle(other, c.get(), reg.get(), &logger, ""));
  EXPECT_TRUE(reg->Lookup("oauth-issuer-6"));
  EXPECT_TRUE(reg->Lookup("oauth-1"));
  EXPECT_EQ(registerHostBundle(b, c.get(), reg.get(), nullptr, "").error().what(),
            "logger is required");
}

// (issue 78) A trailing dot after an IP literal or "localhost" is dropped where the host is
// classified, and the target is registered in that form, so the request goes to the host that
// was classified; a name keeps its dot.
TEST(AutoRegistrationTest, TheClassifiedHostIsTheDialledHost) {
  structlog::Logger logger;
  auto reg = *NewRegistryWithLimit(&logger, true, {}, 10000);
  // The "localhost" suffix is needed for the third row, since the loopback rule covers addresses
  // and not that name.
  auto c = NewHostClassifier({"localhost", "corp.test"}, {}, true, true);
  // The fourth row is a DNS name and keeps its dot; the fifth has no dot and shows that a plain
  // address passes through unchanged.
  struct Row {
    std::string url;
    std::string label;
    std::string want_host;
    std::string want_reason;
  } rows[] = {
      {"http://127.0.0.1.:18000/x", "oauth-jwks-uri-0", "127.0.0.1", "loopback"},
      {"http://10.0.0.1./x", "oauth-jwks-uri-1", "10.0.0.1", "private-ip"},
      {"http://LOCALHOST.:18001/y", "oauth-jwks-uri-2", "localhost", "suffix:.localhost"},
      {"http://api.corp.test./z", "oauth-jwks-uri-3", "api.corp.test.", "suffix:.corp.test"},
      {"http://127.0.0.1:18002/w", "oauth-jwks-uri-4", "127.0.0.1", "loopback"},
  };
  hostbus::URLBundle b;
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto parsed = net::ParseUrl(rows[i].url);
    ASSERT_TRUE(parsed) << rows[i].url << ": " << parsed.error().what();
    // Rec only supplies the tags here; its URL is replaced by the row's, parsed with
    // net::ParseUrl.
    hostbus::URLRecord r = Rec("http://x/", "jwks-uri", std::to_string(i));
    r.url = *parsed;
    b.urls.push_back(std::move(r));
  }
  ASSERT_TRUE(registerHostBundle(b, c.get(), reg.get(), &logger, ""));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto t = reg->Lookup(row.label);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->BaseURL);
    EXPECT_EQ(std::string(t->BaseURL->encoded_host()), row.want_host);
    EXPECT_EQ(t->InclusionReason, row.want_reason);
  }
  // With its dot the host would count as a name; dropping it makes the stored URL hold a real IPv4
  // address.
  EXPECT_EQ(reg->Lookup("oauth-jwks-uri-0")->BaseURL->host_type(), boost::urls::host_type::ipv4);
}

TEST(AutoRegistrationTest, LabelArithmetic) {
  // The space becomes "-" and "!!" a single "-", after which the "_" is copied; the trailing
  // underscores are trimmed. The double dash survives because dashes are allowed characters.
  EXPECT_EQ(sanitizeLabel("  OAuth--Token Endpoint!!_0__ "), "oauth--token-endpoint-_0");
  // The label has 64 characters. Cutting it to 62 for "-1" leaves 61 letters and a dash, and that
  // dash is dropped so that the result has just one.
  std::string l64 = std::string(61, 'a') + "-bc";
  EXPECT_EQ(labelWithNumericSuffix(l64, 1), std::string(61, 'a') + "-1");
  EXPECT_EQ(labelWithNumericSuffix("--", 3), "x-3");
}

}  // namespace
}  // namespace grellix::harpoon
