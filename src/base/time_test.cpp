#include "base/time.h"

#include <gtest/gtest.h>

#include <thread>

namespace grellix::base {
namespace {

using namespace std::chrono;

SystemTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return SystemTime(
      duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(TimeTest, FormatRFC3339) {
  struct Case {
    SystemTime t;
    TimePrecision p;
    std::string want;
  };
  const Case cases[] = {
      {At(0), TimePrecision::kSeconds, "1970-01-01T00:00:00Z"},
      {At(1767323045), TimePrecision::kSeconds, "2026-01-02T03:04:05Z"},
      {At(1767323045, 500000000), TimePrecision::kSeconds, "2026-01-02T03:04:05Z"},
      {At(1767323045, 500000000), TimePrecision::kMillis, "2026-01-02T03:04:05.500Z"},
      {At(1767323045), TimePrecision::kMillis, "2026-01-02T03:04:05.000Z"},
      {At(1767323045, 500000000), TimePrecision::kNanos, "2026-01-02T03:04:05.5Z"},
      {At(1767323045, 123456789), TimePrecision::kNanos, "2026-01-02T03:04:05.123456789Z"},
      {At(1767323045, 1000), TimePrecision::kNanos, "2026-01-02T03:04:05.000001Z"},
      {At(1767323045), TimePrecision::kNanos, "2026-01-02T03:04:05Z"},
      {At(951782400), TimePrecision::kSeconds, "2000-02-29T00:00:00Z"},
      {At(-1), TimePrecision::kSeconds, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, c.p), c.want);
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    std::string in;
    SystemTime want;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", At(1767323045)},
      {"2026-01-02T03:04:05.5Z", At(1767323045, 500000000)},
      {"2026-01-02T03:04:05.123456789Z", At(1767323045, 123456789)},
      {"2026-01-02T05:04:05+02:00", At(1767323045)},
      {"2026-01-01T22:04:05.25-05:00", At(1767323045, 250000000)},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().what();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z", "2026-01-02T24:00:00Z",
        "2026-01-02T03:04:05.Z", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05Zjunk",
        "2026-01-02T03:04:05+0200", "6429-01-02T03:04:05Z", "1000-01-02T03:04:05Z"}) {
    auto r = ParseRFC3339(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what().rfind("parsing time \"", 0), 0u);
  }
}

TEST(TimeTest, FakeClockWakesSleepersOnAdvance) {
  FakeClock clock(At(100));
  auto ctx = Context::Background();
  bool slept = false;
  std::jthread sleeper([&] { slept = clock.Sleep(ctx, seconds(10)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(9));
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(clock.Now(), At(110));
  EXPECT_TRUE(clock.Sleep(ctx, nanoseconds(0)));
}

TEST(TimeTest, SleepEndsWithContext) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool slept = true;
  std::jthread sleeper([&, c = ctx] { slept = clock.Sleep(c, hours(1)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  EXPECT_FALSE(slept);
  EXPECT_FALSE(clock.Sleep(ctx, seconds(1)));  // already ended

  auto [real_ctx, real_cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    real_cancel();
  });
  EXPECT_FALSE(SystemClock().Sleep(real_ctx, hours(1)));
  EXPECT_TRUE(SystemClock().Sleep(Context::Background(), milliseconds(1)));
}

}  // namespace
}  // namespace grellix::base
