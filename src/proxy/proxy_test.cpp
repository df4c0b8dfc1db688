#include "proxy/proxy.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/url_spellings.h"

namespace grellix::proxy {
namespace {

namespace urls = boost::urls;
using Env = std::map<std::string, std::string>;

EnvLookup lookupOf(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

urls::url parse(std::string_view text) {
  return urls::url(urls::parse_uri_reference(text).value());
}

std::string textOf(const std::vector<structlog::Attr>& attrs) {
  std::string out;
  for (const structlog::Attr& a : attrs) {
    if (!out.empty()) out += " ";
    out += a.key + "=" + a.value.ToText();
  }
  return out;
}

struct RouteCase {
  std::string what;
  std::string destination;
  Env env;
  std::string explicit_proxy;  // empty: none
  // Expected: empty redact means direct.
  std::string redact;
  std::string source;
  std::string proxy_host_port;
};

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, ResolvesProxyChoice) {
  const RouteCase& c = GetParam();
  std::optional<urls::url> explicit_proxy;
  if (!c.explicit_proxy.empty()) explicit_proxy = parse(c.explicit_proxy);
  std::optional<urls::url_view> explicit_view;
  if (explicit_proxy) explicit_view = urls::url_view(*explicit_proxy);
  urls::url dest = parse(c.destination);
  Route r = ResolveRoute(RouteKind::kMCPChannel, "main", urls::url_view(dest), explicit_view,
                         "http-proxy", lookupOf(c.env));
  EXPECT_EQ(r.proxy_url_redact, c.redact) << c.what;
  if (c.redact.empty()) {
    EXPECT_EQ(r.route_mode, RouteMode::kDirect) << c.what;
    EXPECT_EQ(r.proxy_source, "none") << c.what;
    EXPECT_FALSE(r.proxy_url_present) << c.what;
    EXPECT_FALSE(r.proxy_url.has_value()) << c.what;
    EXPECT_EQ(r.proxy_id, "") << c.what;
    EXPECT_EQ(r.proxy_host_port, "") << c.what;
  } else {
    EXPECT_EQ(r.route_mode, RouteMode::kProxy) << c.what;
    EXPECT_EQ(r.proxy_source, c.source) << c.what;
    EXPECT_TRUE(r.proxy_url_present) << c.what;
    EXPECT_EQ(r.proxy_id, HashProxyID(c.redact)) << c.what;
    EXPECT_EQ(r.proxy_host_port, c.proxy_host_port) << c.what;
  }
  // The route decision and the transport's per-request decision are the same function.
  std::optional<EnvProxy> env_proxy = EnvProxyForURL(urls::url_view(dest), lookupOf(c.env));
  if (!explicit_proxy) {
    EXPECT_EQ(env_proxy.has_value(), !c.redact.empty()) << c.what;
  }
}

const Env kHttpsProxy = {{"HTTPS_PROXY", "http://proxy.corp:3128"}};

Env withNoProxy(std::string list) {
  Env env = {{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}};
  env["NO_PROXY"] = std::move(list);
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    ::testing::Values(
        RouteCase{"no variables", "https://api.example.com", {}, "", "", "", ""},
        RouteCase{"https uses HTTPS_PROXY", "https://api.example.com", kHttpsProxy, "",
                  "http://proxy.corp:3128", "env:HTTPS_PROXY", "proxy.corp:3128"},
        RouteCase{"https falls back to HTTP_PROXY",
                  "https://api.example.com",
                  {{"HTTP_PROXY", "http://hp:8080"}},
                  "",
                  "http://hp:8080",
                  "env:HTTP_PROXY",
                  "hp:8080"},
        RouteCase{"http never reads HTTPS_PROXY", "http://api.example.com", kHttpsProxy, "", "", "",
                  ""},
        RouteCase{"scheme in any case", "HTTPS://api.example.com", kHttpsProxy, "",
                  "http://proxy.corp:3128", "env:HTTPS_PROXY", "proxy.corp:3128"},
        RouteCase{"lower-case https_proxy before HTTP_PROXY",
                  "https://a.example",
                  {{"https_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:2"}},
                  "",
                  "http://low:1",
                  "env:https_proxy",
                  "low:1"},
        RouteCase{"blank value is skipped",
                  "http://a.example",
                  {{"HTTP_PROXY", "  "}, {"http_proxy", " http://low:3 "}},
                  "",
                  "http://low:3",
                  "env:http_proxy",
                  "low:3"},
        RouteCase{"bare host gets http:// and its port",
                  "http://a.example",
                  {{"HTTP_PROXY", "proxy.corp"}},
                  "",
                  "http://proxy.corp:80",
                  "env:HTTP_PROXY",
                  "proxy.corp:80"},
        RouteCase{"host:port without scheme is that proxy",
                  "https://a.example",
                  {{"HTTPS_PROXY", "proxy.corp:3128"}},
                  "",
                  "http://proxy.corp:3128",
                  "env:HTTPS_PROXY",
                  "proxy.corp:3128"},
        RouteCase{"ipv4:port without scheme is that proxy",
                  "http://a.example",
                  {{"HTTP_PROXY", "10.0.0.1:3128"}},
                  "",
                  "http://10.0.0.1:3128",
                  "env:HTTP_PROXY",
                  "10.0.0.1:3128"},
        RouteCase{"credentials without scheme",
                  "http://a.example",
                  {{"HTTP_PROXY", "user:secret@proxy.corp:3128"}},
                  "",
                  "http://proxy.corp:3128",
                  "env:HTTP_PROXY",
                  "proxy.corp:3128"},
        RouteCase{"redacted form drops user, path; lower-cases",
                  "https://a.example",
                  {{"HTTPS_PROXY", "HTTPS://User:Pw@PROXY.Corp:8443/some/path?q=1"}},
                  "",
                  "https://proxy.corp:8443",
                  "env:HTTPS_PROXY",
                  "PROXY.Corp:8443"},
        RouteCase{"scheme without host is refused",
                  "http://a.example",
                  {{"HTTP_PROXY", "http://"}},
                  "",
                  "",
                  "",
                  ""},
        RouteCase{"invalid value means no proxy",
                  "http://a.example",
                  {{"HTTP_PROXY", "http://[bad"}},
                  "",
                  "",
                  "",
                  ""},
        RouteCase{"NO_PROXY * bypasses all", "https://a.example", withNoProxy("*"), "", "", "", ""},
        RouteCase{"CIDR is not supported", "http://10.1.2.3", withNoProxy("10.0.0.0/8"), "",
                  "http://p:1", "env:HTTP_PROXY", "p:1"},
        RouteCase{"host:port element matches that port", "http://localhost:8080",
                  withNoProxy("localhost:8080"), "", "", "", ""},
        RouteCase{"host:port element needs the URL's port", "http://localhost",
                  withNoProxy("localhost:8080"), "", "http://p:1", "env:HTTP_PROXY", "p:1"},
        RouteCase{"no default port is filled in", "https://example.com",
                  withNoProxy("example.com:443"), "", "http://p:1", "env:HTTPS_PROXY", "p:1"},
        RouteCase{"explicit port matches", "https://example.com:443",
                  withNoProxy("example.com:443"), "", "", "", ""},
        RouteCase{"domain covers itself", "https://example.com", withNoProxy("example.com"), "", "",
                  "", ""},
        RouteCase{"domain covers subdomains", "https://api.example.com", withNoProxy("example.com"),
                  "", "", "", ""},
        RouteCase{"domain is not a bare suffix", "https://notexample.com",
                  withNoProxy("example.com"), "", "http://p:1", "env:HTTPS_PROXY", "p:1"},
        RouteCase{"leading dot: subdomains only", "https://example.com",
                  withNoProxy(".example.com"), "", "http://p:1", "env:HTTPS_PROXY", "p:1"},
        RouteCase{"leading dot covers subdomains", "https://a.b.example.com",
                  withNoProxy(".example.com"), "", "", "", ""},
        RouteCase{"wildcard label is not special", "https://a.example.com",
                  withNoProxy("*.example.com"), "", "http://p:1", "env:HTTPS_PROXY", "p:1"},
        RouteCase{"letter case ignored", "https://Api.EXAMPLE.com", withNoProxy(" Example.COM "),
                  "", "", "", ""},
        RouteCase{"IP element matches that address", "http://10.0.0.1:9000",
                  withNoProxy("10.0.0.1"), "", "", "", ""},
        RouteCase{"IP element matches no other", "http://10.0.0.2", withNoProxy("10.0.0.1"), "",
                  "http://p:1", "env:HTTP_PROXY", "p:1"},
        RouteCase{"IPv6 without port", "http://[::1]/x", withNoProxy("::1"), "", "", "", ""},
        RouteCase{"blank elements skipped, later ones used", "https://foo.com",
                  withNoProxy(" , ,bar.com,, foo.com "), "", "", "", ""},
        RouteCase{"no_proxy when NO_PROXY is blank",
                  "https://foo.com",
                  {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " "}, {"no_proxy", "foo.com"}},
                  "",
                  "",
                  "",
                  ""},
        RouteCase{"explicit proxy wins over environment and NO_PROXY", "https://foo.com",
                  withNoProxy("*"), "HTTP://User:Pw@Explicit.Proxy:9", "http://explicit.proxy:9",
                  "http-proxy", "Explicit.Proxy:9"}),
    [](const ::testing::TestParamInfo<RouteCase>& param_info) {
      std::string name;
      for (char c : param_info.param.what)
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

TEST(RouteTest, TargetFieldsAndLogFieldsCarryNoCredentials) {
  urls::url dest = parse("https://mcp.internal/mcp");
  urls::url explicit_proxy = parse("http://alice:s3cret@Proxy:3128");
  Route r = ResolveRoute(RouteKind::kHarpoonTarget, "wiki", urls::url_view(dest),
                         urls::url_view(explicit_proxy), "harpoon.http-proxy", ProcessEnv());
  EXPECT_EQ(r.kind, RouteKind::kHarpoonTarget);
  EXPECT_EQ(r.name, "wiki");
  EXPECT_EQ(r.target_host_port, "mcp.internal:443");
  EXPECT_EQ(textOf(LogFields(r)),
            "route_mode=proxy proxy_source=harpoon.http-proxy "
            "proxy_url=http://proxy:3128 proxy_id=" +
                r.proxy_id);
  nlohmann::ordered_json j = Summary(r);
  EXPECT_EQ(j.dump(), R"({"kind":"harpoon_target","name":"wiki","target":"mcp.internal:443",)"
                      R"("route_mode":"proxy","proxy_source":"harpoon.http-proxy",)"
                      R"("proxy_url":"http://proxy:3128","proxy_id":")" +
                          r.proxy_id + R"("})");
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);

  Route direct = ResolveRoute(RouteKind::kControlPlane, "control-plane", std::nullopt, std::nullopt,
                              "", lookupOf({}));
  EXPECT_EQ(
      nlohmann::ordered_json(Summary(direct)).dump(),
      R"({"kind":"control_plane","name":"control-plane","route_mode":"direct","proxy_source":"none"})");
  EXPECT_EQ(textOf(LogFields(direct)), "route_mode=direct proxy_source=none");
}

TEST(RouteTest, IdentityMapJoinsSameProxyWithAndWithoutUser) {
  urls::url a = parse("http://bob:pw@proxy.corp:3128");
  urls::url b = parse("http://PROXY.corp:3128");
  urls::url dest = parse("https://x");
  std::vector<Route> routes = {
      ResolveRoute(RouteKind::kMCPChannel, "main", urls::url_view(dest), urls::url_view(a),
                   "mcp.http-proxy", lookupOf({})),
      ResolveRoute(RouteKind::kHarpoonTarget, "t", urls::url_view(dest), urls::url_view(b),
                   "harpoon.http-proxy", lookupOf({})),
      ResolveRoute(RouteKind::kControlPlane, "control-plane", urls::url_view(dest), std::nullopt,
                   "", lookupOf({})),
  };
  EXPECT_EQ(routes[0].proxy_id, routes[1].proxy_id);
  std::vector<IdentityRecord> ids = BuildIdentityMap(routes);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].proxy_url, "http://proxy.corp:3128");
  EXPECT_EQ(ids[0].proxy_source, "mcp.http-proxy");
  EXPECT_EQ(nlohmann::ordered_json(ids[0]).dump(),
            R"({"proxy_id":")" + ids[0].proxy_id +
                R"(","proxy_url":"http://proxy.corp:3128","proxy_source":"mcp.http-proxy"})");
}

TEST(HelpersTest, HostPortNormalizeHash) {
  struct Case {
    std::string url, host_port;
  };
  for (const Case& c : std::vector<Case>{{"https://[::1]", "[::1]:443"},
                                         {"http://Host", "Host:80"},
                                         {"HTTP://host/x", "host:80"},
                                         {"http://h:8080", "h:8080"},
                                         {"ftp://h", "h"},
                                         {"https://[::1]:9/p", "[::1]:9"},
                                         {"/relative", ""}}) {
    urls::url u = parse(c.url);
    EXPECT_EQ(HostPortForURL(urls::url_view(u)), c.host_port) << c.url;
  }
  EXPECT_EQ(HostPortForURL(std::nullopt), "");
  EXPECT_EQ(NormalizeProxyURL(std::nullopt), "");
  EXPECT_EQ(NormalizeProxyURL(urls::url_view(parse("/x"))), "");
  EXPECT_EQ(HashProxyID(""), "");
  EXPECT_EQ(HashProxyID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A proxy variable is read however it is spelled; a bare "@" in the password stays in the user
// information (the last "@" before the host ends it), so no piece of it becomes the host.
TEST(ParseEnvProxyValueTest, Spellings) {
  struct Case {
    std::string value, host, user, password;
  };
  for (const Case& c : std::vector<Case>{
           {"huser:SCHEMELESSPASS-1@127.0.0.1:3128", "127.0.0.1", "huser", "SCHEMELESSPASS-1"},
           {"http://au:AT1@AT2SECRET@127.0.0.1:41059", "127.0.0.1", "au", "AT1@AT2SECRET"},
           {"http://a@b:c@d@proxy/x@y", "proxy", "a@b", "c@d"},
           {"http://u:p%40w@proxy:1", "proxy", "u", "p@w"},
           {"proxy.corp:3128", "proxy.corp", "", ""},
           {"http://proxy/?q=a@b", "proxy", "", ""},
       }) {
    auto u = ParseEnvProxyValue(c.value);
    ASSERT_TRUE(u) << c.value;
    EXPECT_EQ(u->host(), c.host) << c.value;
    EXPECT_EQ(u->user(), c.user) << c.value;
    EXPECT_EQ(u->password(), c.password) << c.value;
  }
  EXPECT_FALSE(ParseEnvProxyValue("  "));
}

// A proxy variable names the proxy curl connects to: every generated spelling is read with
// curl's host and port, or not at all (issue 45).
TEST(ParseEnvProxyValueTest, EverySpellingNamesTheProxyCurlReads) {
  std::vector<std::string> faults;
  for (const auto& text : testsupport::UrlSpellings("127.0.0.1")) {
    auto u = ParseEnvProxyValue(text);
    if (!u) continue;
    // A variable's value is read without its surrounding blanks.
    const auto curl = testsupport::CurlReads(base::TrimSpace(text));
    std::string port(u->port());
    const std::string got =
        base::ToLower(std::string(u->encoded_host())) + (port.empty() ? "" : ":" + port);
    if (!curl.ok || got != testsupport::CurlHostPort(curl)) {
      if (faults.size() < 20) faults.push_back(text + " read as " + got);
    }
  }
  EXPECT_THAT(faults, ::testing::IsEmpty());
}

// A proxy is read once, with its port written out, and that reading is what the views, the
// checker and the transport use (issue 54 decided this: the port curl would fill in is never
// left to it). A value with a scheme and no host ("http:/h") or a scheme the transport does not
// speak names no proxy, and says why.
TEST(ReadProxyTest, OneReadingWithThePortWrittenOut) {
  struct Case {
    std::string value, read;  // read: the reading's text, "" when it names no proxy
    std::string why;          // a word of the reason when it names none
  };
  for (const Case& c : std::vector<Case>{
           {"http://proxy.corp", "http://proxy.corp:80", ""},
           {"HTTP://proxy.corp:", "http://proxy.corp:80", ""},
           {"https://proxy.corp", "https://proxy.corp:443", ""},
           {"http://u:pw@proxy.corp/some/path?q#f", "http://u:pw@proxy.corp:80", ""},
           {"http://[::1]", "http://[::1]:80", ""},
           {"socks5h://proxy.corp", "socks5h://proxy.corp:1080", ""},
           {"socks4://10.0.0.1:9", "socks4://10.0.0.1:9", ""},
           {"proxy.corp", "http://proxy.corp:80", ""},
           {"proxy.corp:3128", "http://proxy.corp:3128", ""},
           {"user:pw@proxy.corp:3128", "http://user:pw@proxy.corp:3128", ""},
           {"10.0.0.1:3128", "http://10.0.0.1:3128", ""},
           {"http:/127.0.0.2:3128", "", "missing host"},
           {"https:/127.0.0.2:3128", "", "missing host"},
           {"socks5:/127.0.0.2:3128", "", "missing host"},
           {"proxy:/127.0.0.2:3128", "", "missing host"},
           {"http:127.0.0.2:3128", "", "missing host"},
           {"https:3128", "", "missing host"},
           {"http:///127.0.0.2:3128", "", "missing host"},
           {"http://", "", "missing host"},
           {"gopher://px:pw@127.0.0.2:70", "", "scheme must be one of"},
           {"file://127.0.0.2:1", "", "scheme must be one of"},
           {"ftp://127.0.0.2", "", "scheme must be one of"},
           {"http://px:pw@127.0.0.2:+3128", "", "port"},
       }) {
    auto raw = ReadEnvProxyValue(c.value);
    base::Result<urls::url> read = raw ? ReadProxy(urls::url_view(*raw)) : raw;
    if (c.read.empty()) {
      ASSERT_FALSE(read.has_value()) << c.value << " read as " << read->buffer();
      EXPECT_THAT(read.error().what(), ::testing::HasSubstr(c.why)) << c.value;
      EXPECT_THAT(read.error().what(), ::testing::Not(::testing::HasSubstr("pw"))) << c.value;
      // The route goes direct and says which variable it ignored.
      urls::url dest = parse("http://a.example");
      Route r = ResolveRoute(RouteKind::kControlPlane, "control-plane", urls::url_view(dest),
                             std::nullopt, "", lookupOf({{"HTTP_PROXY", c.value}}));
      EXPECT_EQ(r.route_mode, RouteMode::kDirect) << c.value;
      EXPECT_EQ(r.env_proxy_ignored.rfind("HTTP_PROXY: ", 0), 0u) << c.value;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.value << ": " << read.error().what();
    EXPECT_EQ(read->buffer(), c.read) << c.value;
    urls::url dest = parse("http://a.example");
    Route r = ResolveRoute(RouteKind::kControlPlane, "control-plane", urls::url_view(dest),
                           std::nullopt, "", lookupOf({{"HTTP_PROXY", c.value}}));
    ASSERT_TRUE(r.proxy_url) << c.value;
    EXPECT_EQ(r.proxy_url->buffer(), c.read) << c.value;
    EXPECT_EQ(r.env_proxy_ignored, "") << c.value;
    // The view names the same port the connection uses.
    EXPECT_EQ(r.proxy_host_port, r.proxy_url->encoded_host_and_port()) << c.value;
    EXPECT_EQ(r.proxy_url_redact,
              std::string(r.proxy_url->scheme()) + "://" +
                  base::ToLower(std::string(r.proxy_url->encoded_host_and_port())))
        << c.value;
  }
}

// issue 68: a proxy whose user info holds an encoded control character (%00-%1F) is one the
// transport drops without a word, so the one reading refuses it: from the environment the
// route goes direct and names the variable it ignored, never the proxy. %7F, %20 and printable
// bytes stay as they are. Generated over every byte and both parts of the user info.
TEST(ReadProxyTest, AnEncodedControlCharacterInTheUserInfoNamesNoProxy) {
  urls::url dest = parse("http://a.example");
  for (int byte = 0; byte <= 0x7f; ++byte) {
    if (byte > 0x21 && byte != 0x7f) continue;
    for (const bool in_user : {false, true}) {
      const std::string enc = fmt::format("%{:02X}", byte);
      const std::string value = in_user ? "http://p" + enc + "x:pw@127.0.0.2:3128"
                                        : "http://px:a" + enc + "pw@127.0.0.2:3128";
      SCOPED_TRACE(value);
      auto raw = ReadEnvProxyValue(value);
      ASSERT_TRUE(raw) << raw.error().what();
      auto read = ReadProxy(urls::url_view(*raw));
      Route r = ResolveRoute(RouteKind::kMCPChannel, "main", urls::url_view(dest), std::nullopt, "",
                             lookupOf({{"HTTP_PROXY", value}}));
      if (byte < 0x20) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().what(), "proxy URL user info holds an encoded control character (" +
                                           enc + "), which the transport cannot send to a proxy");
        EXPECT_EQ(r.route_mode, RouteMode::kDirect);
        EXPECT_EQ(r.env_proxy_ignored, "HTTP_PROXY: " + read.error().what());
        EXPECT_EQ(r.proxy_url_redact, "");
      } else {
        ASSERT_TRUE(read) << read.error().what();
        EXPECT_EQ(r.route_mode, RouteMode::kProxy);
        EXPECT_EQ(r.proxy_url_redact, "http://127.0.0.2:3128");
      }
    }
  }
}

// issue 68: NO_PROXY names an IPv6 destination by its address, bracketed or not, with or without
// its port, in any spelling of the address; the element compared whole with host:port still
// matches as it did.
TEST(ProxyBypassTest, IPv6LiteralsAreComparedAsAddresses) {
  struct Row {
    std::string list, dest;
    bool bypassed;
  };
  for (const Row& row : std::vector<Row>{
           {"::1", "http://[::1]:8080/mcp", true},
           {"[::1]", "http://[::1]:8080/mcp", true},
           {"[::1]:8080", "http://[::1]:8080/mcp", true},
           {"0:0:0:0:0:0:0:1", "http://[::1]:8080/mcp", true},
           {"[0:0::1]", "http://[::1]:8080/mcp", true},
           {"::1", "http://[0:0:0:0:0:0:0:1]:8080/mcp", true},
           {"::1:8080", "http://[::1]:8080/mcp", true},
           {" [::1] ,x", "http://[::1]/mcp", true},
           {"[::1]:8081", "http://[::1]:8080/mcp", false},
           {"[::1]:8080", "http://[::1]/mcp", false},
           {"::2", "http://[::1]:8080/mcp", false},
           {"[::2]", "http://[::1]:8080/mcp", false},
           {"::1", "http://127.0.0.1:8080/mcp", false},
           {"[::1", "http://[::1]:8080/mcp", false},
           {"[::1]x", "http://[::1]:8080/mcp", false},
           {"[127.0.0.1]", "http://127.0.0.1:8080/mcp", false},
       }) {
    urls::url dest = parse(row.dest);
    EXPECT_EQ(ProxyBypassHost(row.list, urls::url_view(dest)), row.bypassed)
        << row.list << " for " << row.dest;
  }
}

}  // namespace
}  // namespace grellix::proxy
