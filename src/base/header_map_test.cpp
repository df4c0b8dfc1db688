/*
 * Pins down how names are canonicalised, which names and values pass the checks, and how HeaderMap
 * behaves on top of that. The map tests write through both the named operations and Raw(), because
 * only the named operations canonicalise and the two can therefore disagree about what is present.
 */
#include "base/header_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace grellix::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The dashes in "-foo--bar-" check that a leading, doubled or trailing '-' is harmless, and
  // "x_custom_key" that '_' does not start a new word.
  const Case cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"content-type", "Content-Type"},
      {"mcp-session-id", "Mcp-Session-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"a", "A"},
      {"-foo--bar-", "-Foo--Bar-"},
      {"x_custom_key", "X_custom_key"},
      {"1st-header", "1st-Header"},
      {"uSER-aGENT", "User-Agent"},
      {"", ""},
      // Not a token: left exactly as given.
      {"foo bar", "foo bar"},
      {"foo:bar", "foo:bar"},
      {"x-caf\xc3\xa9", "x-caf\xc3\xa9"},
      {"x-tab\tname", "x-tab\tname"},
      {"x-\"quoted\"", "x-\"quoted\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(IsValidHeaderNameTest, Table) {
  EXPECT_TRUE(IsValidHeaderName("X-Api-Key"));
  // Holds every punctuation byte the check accepts, plus both ends of the digit and letter ranges.
  EXPECT_TRUE(IsValidHeaderName("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(IsValidHeaderName(""));
  EXPECT_FALSE(IsValidHeaderName("a b"));
  EXPECT_FALSE(IsValidHeaderName("a\r\nb"));
  EXPECT_FALSE(IsValidHeaderName("a:"));
}

TEST(IsValidHeaderValueTest, Table) {
  for (std::string_view ok :
       {"", "v", "a, b; c=d", "a\tb", " spaced ", "\xc3\xa9t\xc3\xa9", "\x80"}) {
    EXPECT_TRUE(IsValidHeaderValue(ok)) << ok;
  }
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\t') continue;
    // Built with an explicit length so that the NUL of the first round stays inside the value
    // instead of ending it.
    std::string v = "a" + std::string(1, static_cast<char>(c)) + "b";
    EXPECT_FALSE(IsValidHeaderValue(v)) << c;
  }
  EXPECT_FALSE(IsValidHeaderValue("a\x7f"));
}

TEST(HeaderMapTest, OperationsCanonicaliseTheName) {
  HeaderMap h;
  h.Add("x-request-id", "r1");
  h.Add("X-REQUEST-ID", "r2");
  EXPECT_EQ(h.Get("X-Request-Id"), "r1");
  EXPECT_THAT(h.Values("x-request-id"), ElementsAre("r1", "r2"));
  // Looks at the stored key itself: both spellings were filed under the canonical one.
  ASSERT_EQ(h.Raw().count("X-Request-Id"), 1u);

  h.Set("x-request-id", "r3");
  EXPECT_THAT(h.Values("X-Request-Id"), ElementsAre("r3"));

  h.Del("X-request-ID");
  EXPECT_FALSE(h.Has("X-Request-Id"));
  EXPECT_EQ(h.Get("X-Request-Id"), "");
  EXPECT_THAT(h.Values("X-Request-Id"), IsEmpty());
  EXPECT_TRUE(h.empty());
}

TEST(HeaderMapTest, NonCanonicalRawKeyIsNotFound) {
  HeaderMap h;
  // Raw() stores the key as typed, while Get looks for "Mcp-Session-Id" and misses it.
  h.Raw()["mcp-session-id"] = {"s1"};
  EXPECT_EQ(h.Get("mcp-session-id"), "");
  EXPECT_FALSE(h.Has("Mcp-Session-Id"));
  // Both keys now live side by side, and either spelling passed to Get reaches this one.
  h.Raw()["Mcp-Session-Id"] = {"s2"};
  EXPECT_EQ(h.Get("mcp-session-id"), "s2");
  // Del of the canonical name leaves the raw one alone.
  h.Del("mcp-session-id");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Raw().begin()->first, "mcp-session-id");
}

TEST(HeaderMapTest, EmptyListIsKeptAndCopied) {
  HeaderMap h{{"Accept", {}}, {"B", {"1"}}};
  EXPECT_TRUE(h.Has("accept"));
  EXPECT_EQ(h.Get("accept"), "");
  HeaderMap copy = h;
  EXPECT_TRUE(copy.Has("Accept"));
  EXPECT_EQ(copy, h);
  // The copy owns its lists, so this changes only the copy and the two stop being equal.
  copy.Add("B", "2");
  EXPECT_NE(copy, h);
}

TEST(HeaderMapTest, KeysIterateSorted) {
  HeaderMap h;
  // Inserted out of order on purpose; iteration follows the byte order of the canonical keys.
  h.Set("zeta", "z");
  h.Set("Alpha", "a");
  h.Set("mid", "m");
  std::vector<std::string> keys;
  for (const auto& [k, v] : h) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("Alpha", "Mid", "Zeta"));
}

}  // namespace
}  // namespace grellix::base
