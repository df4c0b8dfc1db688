/*
 * Runs one sample schema against small JSON values and looks for a fragment of the expected error,
 * so path and keyword are pinned but not the full wording. Further tests cover string lengths, a
 * very long key and the filling of defaults. The schema is a shared constant, and the tests change
 * only their own values.
 */
#include "mcp/schema.h"

#include <gtest/gtest.h>

namespace grellix::mcp {
namespace {

const Json kSchema = Json::parse(R"({
  "type": "object",
  "additionalProperties": false,
  "required": ["label", "method"],
  "properties": {
    "label": {"type": "string", "minLength": 1, "maxLength": 64,
              "pattern": "^[a-z0-9][a-z0-9_-]{0,63}$"},
    "method": {"type": "string", "enum": ["GET", "POST", "PUT"]},
    "headers": {"type": "object", "additionalProperties": {"type": "string"},
                "propertyNames": {"type": "string", "pattern": "^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"},
                "default": {}},
    "timeout_ms": {"type": "integer", "minimum": 100, "maximum": 120000, "default": 30000},
    "follow_redirects": {"type": "boolean", "default": true},
    "tags": {"type": "array", "items": {"type": "string"}}
  }
})");

TEST(SchemaTest, ValidatesKeywords) {
  struct Case {
    const char* value;
    const char* error;  // substring, or "" for valid
  };
  // Several rows depend on the order of checks: 100.5 fails on type before its limits are looked
  // at, and the empty label fails on minLength before the pattern, which it would also break. The
  // last row shows that the root's empty path is printed as "/".
  const Case cases[] = {
      {R"({"label":"a","method":"GET"})", ""},
      {R"({"label":"a","method":"GET","timeout_ms":100.0})", ""},
      {R"({"label":"a","method":"GET","tags":["x","y"]})", ""},
      {R"({"method":"GET"})", "required: missing property \"label\""},
      {R"({"label":"a","method":"DELETE"})", "/method: enum"},
      {R"({"label":"A","method":"GET"})", "/label: pattern"},
      {R"({"label":"","method":"GET"})", "/label: minLength"},
      {R"({"label":"a","method":"GET","timeout_ms":99})", "/timeout_ms: minimum"},
      {R"({"label":"a","method":"GET","timeout_ms":100.5})", "/timeout_ms: type"},
      {R"({"label":"a","method":"GET","timeout_ms":120001})", "/timeout_ms: maximum"},
      {R"({"label":"a","method":"GET","extra":1})", "additionalProperties: unexpected property"},
      {R"({"label":"a","method":"GET","headers":{"Bad Name":"x"}})", "propertyNames"},
      {R"({"label":"a","method":"GET","headers":{"Accept":1}})", "/headers/Accept: type"},
      {R"({"label":"a","method":"GET","tags":["x",2]})", "/tags/1: type"},
      {R"([])", "/: type"},
  };
  for (const auto& c : cases) {
    auto st = ValidateSchema(kSchema, Json::parse(c.value));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_NE(st.error().what().find(c.error), std::string::npos)
          << c.value << " gave " << st.error().what();
    }
  }
}

TEST(SchemaTest, LengthsCountCodePointsAndLongInputIsSafe) {
  Json s = Json::parse(R"({"type":"string","maxLength":3,"pattern":"^[a-z\u00e9]+$"})");
  // Three times "é" is six bytes but three code points, which just meets maxLength 3. "abcd" fits
  // the pattern, so only its length can reject it.
  EXPECT_TRUE(ValidateSchema(s, Json("\xC3\xA9\xC3\xA9\xC3\xA9")));
  EXPECT_FALSE(ValidateSchema(s, Json("abcd")));
  // A very long property name must not exhaust the stack (RE2 is linear).
  Json headers = Json::object();
  // The space at the end is the one character the name pattern refuses, so the matcher must get
  // through all 200000 letters first.
  headers[std::string(200000, 'a') + " "] = "x";
  Json v = {{"label", "a"}, {"method", "GET"}, {"headers", headers}};
  EXPECT_FALSE(ValidateSchema(kSchema, v));
}

TEST(SchemaTest, DefaultsFillOnlyMissingTopLevelProperties) {
  Json v = Json::parse(R"({"label":"a","method":"GET","timeout_ms":500})");
  ApplyDefaults(kSchema, v);
  // The value given is kept although the schema has a default of 30000.
  EXPECT_EQ(v["timeout_ms"], 500);
  EXPECT_EQ(v["follow_redirects"], true);
  EXPECT_EQ(v["headers"], Json::object());
  // The schema lists tags without a default, so the property stays absent.
  EXPECT_FALSE(v.contains("tags"));
}

}  // namespace
}  // namespace grellix::mcp
