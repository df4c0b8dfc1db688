/*
 * Table-driven checks of duration parsing, its exact error texts, and formatting, followed by a
 * round trip through both. Expected values are plain nanosecond counts, so a mismatch of a single
 * nanosecond shows.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace grellix::base {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // The rows cover signs, a missing digit group on either side of the point, both micro signs, and
  // the int64_t limits. The minimum parses only because its magnitude, 2^63, is accepted together
  // with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"30s", 30 * kS},
      {"10m", 10 * kMin},
      {"1h", kH},
      {"200ms", 200 * kMs},
      {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs},
      {"5.s", 5 * kS},
      {"1h30m", kH + 30 * kMin},
      {"1m0s", kMin},
      {"-1.5h", -(kH + 30 * kMin)},
      {"+5s", 5 * kS},
      {"100ns", 100},
      {"3us", 3 * kUs},
      {"3\xc2\xb5s", 3 * kUs},  // U+00B5
      {"3\xce\xbcs", 3 * kUs},  // U+03BC
      {"1.000000001s", kS + 1},
      {"0.3333333333333333333h", 20 * kMin},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Has to be fatal: the next line dereferences the result, which holds no value after an error.
    ASSERT_TRUE(r) << c.in << ": " << r.error().what();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  // The first check that fails decides the message. " 1s" stops at its first character, while "1d"
  // gets as far as the unit lookup. The three overflow rows fail at different points: 20 nines
  // while reading digits, 3000000h when scaling by the unit, and 2^63 ns at the final limit for
  // positive values.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"3s 2m", R"(time: unknown unit "s " in duration "3s 2m")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s\n", R"(time: unknown unit "s\n" in duration "1s\n")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().what(), c.err);
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidArgument));
  }
}

TEST(DurationTest, Format) {
  struct Case {
    int64_t in;
    std::string want;
  };
  // Below one second a single unit is used, with trailing zeros dropped: 2200us prints as "2.2ms".
  // From one second up, minutes and hours appear only once reached.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {kUs, "1\xc2\xb5s"},
      {2200 * kUs, "2.2ms"},
      {200 * kMs, "200ms"},
      {300 * kMs, "300ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {30 * kS, "30s"},
      {kMin, "1m0s"},
      {90 * kS, "1m30s"},
      {10 * kMin, "10m0s"},
      {kH, "1h0m0s"},
      {kH + 2 * kMin + 3 * kS + 4 * kMs, "1h2m3.004s"},
      {-1500 * kMs, "-1.5s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.in)), c.want) << c.in;
}

TEST(DurationTest, RoundTrip) {
  // 25h plus 7ns prints as "25h0m0.000000007s", so its fraction must survive eight leading zeros.
  // 999us needs the parser to accept the micro sign that the formatter writes.
  for (int64_t v : {int64_t{0}, int64_t{1}, 999 * kUs, 61 * kS, 25 * kH + 7, -3 * kMin}) {
    auto r = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count(), v);
  }
}

}  // namespace
}  // namespace grellix::base
