/*
 * Pins the exact bytes that the formatting helpers append, using tables of input and expected
 * output. The float, quoting and JSON cases are pure string checks, while the timestamp cases
 * depend on the process time zone, so they run in a fixture that switches the zone and puts UTC
 * back afterwards.
 */
#include "structlog/internal/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace grellix::structlog::internal {
namespace {

TEST(FormatTest, FloatLikeGo) {
  // The switch to exponent form is pinned on both sides: 123456 stays plain but 1e6 does not, and
  // 0.0001 stays plain but 0.00001 does not. Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {100, "100"},
      {3.14159, "3.14159"},
      {2.5e-7, "2.5e-07"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloatG(v), want) << v;
  EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

TEST(FormatTest, TextQuotingRule) {
  // A backslash alone does not force quotes, and neither do bytes beyond ASCII, but an empty
  // string does, since a bare key= would be ambiguous.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", false},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"a\\b", false},
      {"tab\t", true},
      {"caf\xc3\xa9", false},
      {"\xc2\xa0", true},
      {"\xff", true},
      {"\xe2\x80\x8b", true},
      {"\xf0\x9f\x9f\xa2", false},
      {"{\"a\":1}", true},
      {"/path/x-y_z.json", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(NeedsQuoting(s), want) << s;
  std::string out;
  AppendTextString(out, "\xf0\x9f\x9f\xa2 grellix started");
  EXPECT_EQ(out, "\"\xf0\x9f\x9f\xa2 grellix started\"");
}

TEST(FormatTest, JSONStringEscaping) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\b\x01", R"("\n\r\t\u0008\u0001")"},
      {"<a&b>", R"("<a&b>")"},
      {"x\xffy", R"("x\ufffdy")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [s, want] : cases) {
    std::string out;
    AppendJSONString(out, s);
    EXPECT_EQ(out, want) << s;
  }
}

class ZoneTest : public ::testing::Test {
 protected:
  // The zone is process-wide state, and tzset makes the C library read the changed variable.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override { SetZone("UTC"); }
};

TEST_F(ZoneTest, RFC3339Forms) {
  using namespace std::chrono;
  SystemTime t = sys_days(year(2025) / 1 / 2) + 15h + 4min + 5s + 123456789ns;
  SetZone("UTC");
  std::string a, b, c;
  AppendRFC3339Millis(a, t);
  AppendRFC3339Nano(b, t);
  AppendLogDateTime(c, t);
  EXPECT_EQ(a, "2025-01-02T15:04:05.123Z");
  EXPECT_EQ(b, "2025-01-02T15:04:05.123456789Z");
  EXPECT_EQ(c, "2025/01/02 15:04:05");

  // POSIX offsets count westward, so -1:30 means one and a half hours ahead of UTC and 15:04:05
  // becomes 16:34:05.
  SetZone("<+0130>-1:30");
  std::string d, e;
  AppendRFC3339Millis(d, t - 123456789ns);
  // The nanosecond form drops trailing zeros, giving .5, whereas the millisecond form above keeps
  // .000.
  AppendRFC3339Nano(e, t - 123456789ns + 500ms);
  EXPECT_EQ(d, "2025-01-02T16:34:05.000+01:30");
  EXPECT_EQ(e, "2025-01-02T16:34:05.5+01:30");
  SetZone("<-05>5");
  std::string f;
  AppendRFC3339Millis(f, t);
  EXPECT_EQ(f, "2025-01-02T10:04:05.123-05:00");
}

}  // namespace
}  // namespace grellix::structlog::internal
