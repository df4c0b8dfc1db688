/*
 * Pins down the registry's observable rules through its public calls: which targets it accepts,
 * how it stores them, which redirect URLs it allows, how it explains a refused one, and what the
 * shared helpers return. Three small builders turn strings into URLs, targets and a ready
 * registry, and the larger sets of cases are tables run through a loop. Error texts are compared
 * in full, so rewording a message in the registry breaks these tests.
 */
#include "harpoon/registry.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace grellix::harpoon {
namespace {

// The string must be a valid URI with a scheme, since the parse result is dereferenced unchecked.
// Parsing yields only a view into s; building a Url copies the characters, so the result may
// outlive the argument.
Url U(std::string_view s) { return Url(*boost::urls::parse_uri(s)); }

Target T(std::string label, std::string url) {
  Target t;
  t.Label = std::move(label);
  t.BaseURL = U(url);
  return t;
}

// Registry holds its logger by value, so one local to this function is enough. A refused target or
// limit fails the test here and yields null, which callers go on to dereference, so pass only
// setups that must succeed.
std::shared_ptr<Registry> NewReg(bool plaintext, std::vector<Target> targets = {},
                                 long long limit = 10000) {
  structlog::Logger logger;
  auto r = NewRegistryWithLimit(&logger, plaintext, targets, limit);
  EXPECT_TRUE(r) << (r ? "" : r.error().what());
  return r ? *r : nullptr;
}

TEST(RegistryTest, RegisterChecks) {
  struct Case {
    std::string label;
    std::optional<std::string> url;
    bool plaintext;
    std::string want;  // empty: accepted
  };
  const std::string l64(64, 'a');
  // The length bound is 64 characters: l64 passes and one more fails. The mailto case permits
  // plaintext so that the missing host, not the https rule, refuses it. ftp passes with plaintext
  // on, so the flag lifts the https demand for more than http. %252e%252e becomes %2e%2e after one
  // decoding and .. only after a second, and must still be refused.
  const std::vector<Case> cases = {
      {"  billing-api ", "https://h/a", false, ""},
      {"Billing", "https://h/a", false, "harpoon: invalid target label \"Billing\""},
      {"   ", "https://h/a", false, "harpoon: target label is required"},
      {l64, "https://h/a", false, ""},
      {l64 + "a", "https://h/a", false, "harpoon: invalid target label \"" + l64 + "a\""},
      {"_x", "https://h/a", false, "harpoon: invalid target label \"_x\""},
      {"-x", "https://h/a", false, "harpoon: invalid target label \"-x\""},
      {"x", std::nullopt, false, "harpoon: target \"x\" base URL is required"},
      {"x", "mailto:a@b", true, "harpoon: target \"x\" base URL must include scheme and host"},
      {"x", "http://h/a", false, "harpoon: target \"x\" base URL must use https"},
      {"x", "HTTPS://h/a", false, ""},
      {"x", "http://h/a", true, ""},
      {"x", "ftp://h/a", true, ""},
      {"x", "https://h/a/../b", false,
       "harpoon: target \"x\" base URL contains invalid path segments"},
      {"x", "https://h/a/%2e%2e/b", false,
       "harpoon: target \"x\" base URL contains invalid path segments"},
      {"x", "https://h/a/%252e%252e/b", false,
       "harpoon: target \"x\" base URL contains invalid path segments"},
      {"x", "https://h/./b", false,
       "harpoon: target \"x\" base URL contains invalid path segments"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, because most reuse the label "x" and would otherwise be
    // refused as duplicates.
    auto reg = NewReg(c.plaintext);
    Target t;
    t.Label = c.label;
    if (c.url) t.BaseURL = U(*c.url);
    auto st = reg->RegisterTarget(t);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st) << c.label << " " << st.error().what();
    } else {
      // This must be an ASSERT, as the next line reads error(), which exists only on failure.
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().what(), c.want);
    }
  }
}

TEST(RegistryTest, StoresNormalisedAndRefusesDuplicatesAndOverLimit) {
  auto reg = NewReg(false, {}, 2);
  Target t = T(" wiki ", "HTTPS://WIKI.Example/Api");
  // A blank category falls back to the source, so both are expected as "config".
  t.Category = " ";
  t.Source = "Config";
  t.Tags = {"B", " a", "b", ""};
  ASSERT_TRUE(reg->RegisterTarget(t));
  auto got = reg->Lookup("wiki");
  ASSERT_TRUE(got);
  // Scheme and host are lowercased, while the path keeps its case.
  EXPECT_EQ(got->BaseURL->buffer(), "https://wiki.example/Api");
  EXPECT_EQ(got->Category, "config");
  EXPECT_EQ(got->Source, "config");
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"a", "b"}));
  auto dup = reg->RegisterTarget(T("wiki", "https://wiki.example/Api"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().what(), "harpoon: duplicate target label \"wiki\"");
  // Only labels must be unique: a second label may share a URL already registered. This also fills
  // the limit of 2, so the next new label is refused for the limit alone.
  ASSERT_TRUE(reg->RegisterTarget(T("wiki2", "https://wiki.example/Api")));
  auto over = reg->RegisterTarget(T("third", "https://x/"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "harpoon: registry limit 2 exceeded");
  EXPECT_EQ(reg->Count(), 2u);
  // The message quotes the label as the caller gave it, leading space included.
  EXPECT_EQ(reg->Resolve(" nope").error().what(), "unknown target label \" nope\"");

  structlog::Logger logger;
  EXPECT_EQ(NewRegistryWithLimit(nullptr, false, {}, 1).error().what(),
            "harpoon: logger is required");
  EXPECT_EQ(NewRegistryWithLimit(&logger, false, {}, 0).error().what(),
            "harpoon: registry limit must be positive");
  EXPECT_EQ(RegisterTarget(nullptr, t).error().what(), "harpoon: registry is nil");
}

TEST(RegistryTest, AllowsURLIsExactKeyMatch) {
  auto reg = NewReg(false, {T("a", "https://h/a")});
  EXPECT_TRUE(reg->AllowsURL(U("https://H/a")));
  // Each URL differs from the target in one respect: trailing slash, explicit default port, query
  // or scheme.
  for (auto s : {"https://h/a/", "https://h:443/a", "https://h/a?x=1", "http://h/a"}) {
    EXPECT_FALSE(reg->AllowsURL(U(s))) << s;
  }
}

TEST(RegistryTest, ExplainBlockedRedirect) {
  struct Case {
    bool plaintext;
    std::vector<Target> targets;
    std::string redirect;
    RedirectMismatchKind kind;
    std::string expected_url;
    std::string expected_scheme, actual_scheme;
  };
  // The first case has two targets on one path and expects the first registered. The second
  // differs in scheme and trailing slash, and the scheme is what gets reported. Two hosts sharing
  // /cb give no single candidate, hence the "other" kind, while one such host gives a host
  // mismatch. A dot segment in the redirect yields "other" with no expected URL.
  const std::vector<Case> cases = {
      {false,
       {T("a", "https://h/a"), T("b", "https://h/a?x=1")},
       "https://h/a?y=2",
       RedirectMismatchKind::kQueryMismatch,
       "https://h/a",
       "",
       ""},
      {true,
       {T("a", "http://h/a")},
       "https://h/a/",
       RedirectMismatchKind::kSchemeMismatchHttpToHttps,
       "http://h/a",
       "http",
       "https"},
      {false,
       {T("a", "https://h/a")},
       "http://h/a",
       RedirectMismatchKind::kSchemeMismatchHttpsToHttp,
       "https://h/a",
       "https",
       "http"},
      {false,
       {T("a", "https://h1/cb"), T("b", "https://h2/cb")},
       "https://h3/cb",
       RedirectMismatchKind::kNotAllowlistedOther,
       "",
       "",
       ""},
      {false,
       {T("a", "https://h1/cb")},
       "https://h3/cb",
       RedirectMismatchKind::kHostMismatch,
       "https://h1/cb",
       "",
       ""},
      {false,
       {T("a", "https://h/a")},
       "https://h/b",
       RedirectMismatchKind::kPathMismatch,
       "https://h/a",
       "",
       ""},
      {false,
       {T("a", "https://h/a")},
       "https://h/./a",
       RedirectMismatchKind::kNotAllowlistedOther,
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto reg = NewReg(c.plaintext, c.targets);
    auto d = reg->ExplainBlockedRedirect(U(c.redirect));
    ASSERT_TRUE(d) << c.redirect;
    // Comparing names rather than enum values makes a failure readable.
    EXPECT_EQ(KindName(d->Kind), KindName(c.kind)) << c.redirect;
    EXPECT_EQ(d->ExpectedURL, c.expected_url) << c.redirect;
    EXPECT_EQ(d->ExpectedScheme, c.expected_scheme);
    EXPECT_EQ(d->ActualScheme, c.actual_scheme);
    EXPECT_EQ(d->Reason, "redirect target not in allow list");
    // A cached answer is the same.
    auto again = reg->ExplainBlockedRedirect(U(c.redirect));
    ASSERT_TRUE(again);
    EXPECT_EQ(KindName(again->Kind), KindName(c.kind));
  }
  auto reg = NewReg(false, {T("a", "https://h/a")});
  // An allowed URL has nothing to explain, so the result is empty.
  EXPECT_FALSE(reg->ExplainBlockedRedirect(U("https://H/a")));
}

TEST(RegistryTest, Helpers) {
  EXPECT_EQ(roleTags(" Token-Endpoint "),
            (std::vector<std::string>{"auth-server-metadata", "token-endpoint"}));
  EXPECT_EQ(roleTags("custom"), (std::vector<std::string>{"custom"}));
  EXPECT_TRUE(roleTags("").empty());
  EXPECT_EQ(normalizeTags({"B", " a", "b", ""}), (std::vector<std::string>{"a", "b"}));
  // An escape that cannot be decoded counts as traversal, whereas a name that merely starts with a
  // dot does not.
  EXPECT_TRUE(hasTraversal("/a/%zz"));
  EXPECT_FALSE(hasTraversal("/a/.b/"));

  EXPECT_EQ(RedactTargetURL(U("https://user:pw@h/p?api_key=s3&x=1&access_token=t#f")),
            "https://***@h/p?api_key=***&x=1&access_token=***#f");
  auto reg = NewReg(false, {T("a", "https://u:p@h/a?token=zz")});
  EXPECT_EQ(reg->SummarizeTargets().at(0).at("url"), "https://***@h/a?token=***");
}

}  // namespace
}  // namespace grellix::harpoon
