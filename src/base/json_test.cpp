/*
 * Fixes the exact text the JSON writer produces and the errors the parser returns. Escaping and
 * number cases are tables of input and expected output, layout is compared against whole
 * documents, and the nesting test builds texts of known depth to check the scan and both parsers
 * around the limit.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace grellix::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonTest, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteJSON(c.in), c.want);
    EXPECT_EQ(MarshalJSON(json(c.in)), c.want);  // nlohmann keeps invalid bytes; we never throw
  }
  EXPECT_EQ(QuoteJSON("<&>", false), R"("<&>")");
}

TEST(JsonTest, Numbers) {
  struct Case {
    json in;
    std::string want;
  };
  // The values sit on both sides of the switch to exponent form: 1e20 and 0.000001 still print in
  // full, 1e21 and 1e-7 do not. The largest uint64_t would not fit the signed path.
  const Case cases[] = {
      {json(1.0), "1"},
      {json(0.5), "0.5"},
      {json(-2.25), "-2.25"},
      {json(0.0), "0"},
      {json(1e20), "100000000000000000000"},
      {json(1e21), "1e+21"},
      {json(1e-7), "1e-7"},
      {json(0.000001), "0.000001"},
      {json(123456789.125), "123456789.125"},
      {json(std::nan("")), "null"},
      {json(int64_t{-42}), "-42"},
      {json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json(true), "true"},
      {json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.in), c.want);
}

TEST(JsonTest, CompactAndIndented) {
  // ordered_json keeps insertion order, so "zeta" is expected ahead of "alpha".
  ordered_json doc;
  doc["zeta"] = "last<";
  doc["alpha"] = ordered_json::array({1, "two", ordered_json::object()});
  doc["empty_list"] = ordered_json::array();
  doc["nested"] = {{"k", nullptr}};
  EXPECT_EQ(MarshalJSON(doc),
            R"({"zeta":"last\u003c","alpha":[1,"two",{}],"empty_list":[],"nested":{"k":null}})");
  EXPECT_EQ(MarshalJSONIndent(doc), R"({
  "zeta": "last\u003c",
  "alpha": [
    1,
    "two",
    {}
  ],
  "empty_list": [],
  "nested": {
    "k": null
  }
})");
  EXPECT_EQ(MarshalJSONIndent(json::object()), "{}");
  EXPECT_EQ(MarshalJSONIndent(json::array()), "[]");
  // Plain json sorts keys, as Go does for maps.
  EXPECT_EQ(MarshalJSON(json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

TEST(JsonTest, Parse) {
  auto ok = ParseOrderedJSON(R"( {"b": 1, "a": [true, null]} )");
  ASSERT_TRUE(ok) << ok.error().what();
  // "b" comes first only if the parser kept the order of the text; plain json would put "a" first.
  EXPECT_EQ(ok->begin().key(), "b");
  EXPECT_EQ(MarshalJSON(*ok), R"({"b":1,"a":[true,null]})");

  // Covers blank, unfinished and malformed text, trailing data after a complete document, and a
  // string that is not valid UTF-8.
  for (const char* bad : {"", "   ", "{", "[1,]", "nul", "{\"a\":1} x", "\"\xff\""}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidArgument));
    EXPECT_EQ(r.error().what().find("[json.exception"), std::string::npos) << r.error().what();
  }
  EXPECT_EQ(ParseJSON("").error().what(), "unexpected end of JSON input");
}

// Nesting is counted over objects and arrays alike, never inside strings, and the parse takes
// a document at the bound and refuses one past it.
TEST(JsonTest, NestingDepth) {
  // With objects set, even levels are objects and odd ones arrays, starting from the outside.
  // Closers are inserted at the front so that they mirror the openers: depth 2 around 1 gives
  // {"k":[1]}.
  auto nested = [](size_t depth, bool objects, std::string_view inner) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
      const bool obj = objects && i % 2 == 0;
      open += obj ? R"({"k":)" : "[";
      close.insert(0, obj ? "}" : "]");
    }
    return open + std::string(inner) + close;
  };
  for (bool objects : {false, true}) {
    // The second value holds brackets inside a string. In the third, the escaped quote must not
    // end the string, while the quote after the escaped backslash must.
    for (std::string_view inner : {"1", R"("[[[{{{")", R"("a\"[[[\\")"}) {
      for (size_t depth : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, kMaxJSONDepth,
                           kMaxJSONDepth + 1, size_t{100000}}) {
        SCOPED_TRACE(std::to_string(depth) + (objects ? " objects " : " arrays ") +
                     std::string(inner));
        const std::string text = nested(depth, objects, inner);
        EXPECT_FALSE(NestedDeeperThan(text, depth));
        // Together with the line above this shows the count is exact: a text of depth 3 is not
        // deeper than 3 but is deeper than 2.
        EXPECT_TRUE(NestedDeeperThan(text, depth - 1));
        auto parsed = ParseJSON(text);
        if (depth <= kMaxJSONDepth) {
          ASSERT_TRUE(parsed) << parsed.error().what();
          // The text is built compact and each object has one key, so writing the tree back must
          // give the same bytes.
          EXPECT_EQ(MarshalJSON(*parsed, {.escape_html = false}), text);
        } else {
          ASSERT_FALSE(parsed);
          EXPECT_EQ(parsed.error().what(), "exceeded max depth");
          EXPECT_FALSE(ParseOrderedJSON(text));
        }
      }
    }
  }
}

}  // namespace
}  // namespace grellix::base
