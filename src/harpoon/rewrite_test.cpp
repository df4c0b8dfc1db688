/*
 * Checks through the public functions which URL texts are replaced and which come back as they
 * were. Each test builds a urlRewriter from a few targets, runs one transform and compares both
 * the output and the changed flag. The JSON cases compare whole bodies byte for byte, so they also
 * pin spacing, member order and number spelling.
 */
#include "harpoon/rewrite.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace grellix::harpoon {
namespace {

// The url has to parse as an absolute URI, because the parse result is dereferenced as it is.
Target T(std::string label, std::string url, std::vector<std::string> tags = {}) {
  Target t;
  t.Label = std::move(label);
  t.BaseURL = Url(*boost::urls::parse_uri(url));
  t.Tags = std::move(tags);
  return t;
}

TEST(RewriteTest, JSONBodies) {
  // Two targets share one URL on purpose: the member name authorization_servers selects the tagged
  // as2, while issuer gets as. The ftp target is registered too, yet its URL is expected to stay.
  urlRewriter rw({T("as", "https://login.corp/"),
                  T("as2", "https://login.corp/", {"authorization-server"}),
                  T("tok", "https://login.corp/token"), T("ftp", "ftp://files.corp/x")});
  struct Case {
    std::string body;
    std::string want;
    bool changed;
  };
  const std::vector<Case> cases = {
      {R"({"authorization_servers": ["https://login.corp/"], "x": 1})",
       R"({"authorization_servers":["harpoon://as2"],"x":1})", true},
      {R"({"issuer":"https://login.corp/"})", R"({"issuer":"harpoon://as"})", true},
      {R"({"token_endpoint":"https://login.corp/token/"})",
       R"({"token_endpoint":"https://login.corp/token/"})", false},
      {R"({"b":"HTTPS://LOGIN.corp/token","a":2})", R"({"a":2,"b":"harpoon://tok"})", true},
      {R"({"d":"see https://login.corp/token"})", R"({"d":"see https://login.corp/token"})", false},
      {"<html>https://login.corp/token</html>", "<html>https://login.corp/token</html>", false},
      {"{ \"x\" : 1.50, \"y\":[ 2 ] }", "{ \"x\" : 1.50, \"y\":[ 2 ] }", false},
      // Numbers keep their spelling, also above 2^53; duplicates keep the last.
      {R"({"n":12345678901234567890123,"m":1.0e3,"k":-7,"t":"https://login.corp/token","t":"https://login.corp/token","s":"a<b"})",
       R"({"k":-7,"m":1.0e3,"n":12345678901234567890123,"s":"a\u003cb","t":"harpoon://tok"})",
       true},
      {R"(["ftp://files.corp/x"])", R"(["ftp://files.corp/x"])", false},
      {R"({"a":)", R"({"a":)", false},
  };
  for (const auto& c : cases) {
    auto [out, changed] = transformJSONBody(c.body, &rw);
    EXPECT_EQ(out, c.want) << c.body;
    EXPECT_EQ(changed, c.changed) << c.body;
  }
  // 5000 nested arrays around a text that would otherwise match: the body has to come back
  // unchanged.
  std::string deep(5000, '[');
  deep += "\"https://login.corp/token\"" + std::string(5000, ']');
  EXPECT_FALSE(transformJSONBody(deep, &rw).second);
}

TEST(RewriteTest, Headers) {
  urlRewriter rw({T("tok", "https://login.corp/token"), T("b", "https://b.corp/x")});
  base::HeaderMap h;
  h.Raw()["Location"] = {"https://login.corp/token"};
  // The lower-case name shows that header names match in any case. Only the URL between the angle
  // brackets changes; the rel parameters and the second link stay.
  h.Raw()["link"] = {"<https://b.corp/x>; rel=\"a\", <https://other/y>; rel=\"b\""};
  // Unlike in JSON bodies, an upper-case scheme is not matched here.
  h.Raw()["Content-Location"] = {"/relative", "HTTPS://login.corp/token"};
  h.Raw()["X-Other"] = {"https://login.corp/token"};
  // A header without values is missing from the output.
  h.Raw()["Empty"] = {};
  auto [out, changed] = transformHeaders(&h, &rw);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.Raw().at("Location"), std::vector<std::string>{"harpoon://tok"});
  EXPECT_EQ(out.Raw().at("link"),
            std::vector<std::string>{"<harpoon://b>; rel=\"a\", <https://other/y>; rel=\"b\""});
  EXPECT_EQ(out.Raw().at("Content-Location"),
            (std::vector<std::string>{"/relative", "HTTPS://login.corp/token"}));
  EXPECT_EQ(out.Raw().at("X-Other"), std::vector<std::string>{"https://login.corp/token"});
  EXPECT_EQ(out.Raw().count("Empty"), 0u);
}

}  // namespace
}  // namespace grellix::harpoon
