#include "plugins/bundle.h"

#include <gtest/gtest.h>

#include <string>

namespace grellix::plugins {
namespace {

constexpr std::string_view kBadChars =
    "lumbra manifest name must use letters, numbers, '.', '_' or '-' and must not contain path "
    "separators";

TEST(PluginSegment, Table) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"lumbra", ""},
      {"a", ""},
      {"A.b_c-9", ""},
      {std::string(128, 'x'), ""},
      {std::string(129, 'x'), std::string(kBadChars)},
      {"..", std::string(kBadChars)},
      {".", std::string(kBadChars)},
      {" lumbra", std::string(kBadChars)},
      {"lumbra\n", std::string(kBadChars)},
      {"a/b", std::string(kBadChars)},
      {"a\\b", std::string(kBadChars)},
      {".hidden", std::string(kBadChars)},
      {"-x", std::string(kBadChars)},
      {"lumbra@debug", std::string(kBadChars)},
      {"", "lumbra manifest name must be a non-empty string"},
      {" \t ", "lumbra manifest name must be a non-empty string"},
  };
  for (const auto& c : cases) {
    auto st = validatePluginSegment(c.value, "lumbra manifest name");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.value << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error().what(), c.error) << c.value;
    }
  }
}

TEST(PluginManifest, EmbeddedNameIsLumbra) {
  auto name = LumbraManifest();
  ASSERT_TRUE(name) << name.error().what();
  EXPECT_EQ(*name, "lumbra");
}

TEST(PluginManifest, ParseAndNameFailures) {
  EXPECT_EQ(internal::manifestName(R"({"name":"x1","version":"2"})").value(), "x1");
  auto bad = internal::manifestName("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind("parse lumbra manifest: ", 0), 0u) << bad.error().what();
  auto wrong_kind = internal::manifestName(R"({"name":7})");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().what().rfind("parse lumbra manifest: ", 0), 0u);
  EXPECT_EQ(internal::manifestName(R"({"version":"1"})").error().what(),
            "lumbra manifest name must be a non-empty string");
  EXPECT_EQ(internal::manifestName(R"({"name":"../x"})").error().what(), kBadChars);
}

}  // namespace
}  // namespace grellix::plugins
