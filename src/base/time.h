// Wall-clock time: RFC 3339 text and an injectable time source with a fake for tests.
//
//   FormatRFC3339(now, TimePrecision::kNanos)  -> "2026-01-02T03:04:05.5Z"
//   TimeSource& clock = SystemClock();  if (!clock.Sleep(ctx, 200ms)) return;  // ctx ended
//   FakeClock fake;  std::jthread t([&] { fake.Sleep(ctx, 10s); });  fake.WaitForSleepers(1);
//   fake.Advance(10s);  // wakes t
//
// The time source is the "Clock" of our design notes; it is named TimeSource because
// base::Clock is already the steady clock that contexts measure deadlines with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace grellix::base {

using SystemTime = std::chrono::system_clock::time_point;

enum class TimePrecision {
  kSeconds,  // 2006-01-02T15:04:05Z
  kMillis,   // 2006-01-02T15:04:05.000Z (always three digits)
  kNanos,    // Go RFC3339Nano: up to nine digits, trailing zeros and a bare point dropped
};

// UTC with the "Z" suffix.
std::string FormatRFC3339(SystemTime t, TimePrecision precision = TimePrecision::kSeconds);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Errors are kInvalidArgument:
// parsing time "x": <reason>. A valid time the clock cannot hold (before 1677-09-21 or after
// 2262-04-11, 0001-01-01T00:00:00Z among them) fails with "year out of range" and carries the
// payload TimeOutOfRange.
struct TimeOutOfRange {};
Result<SystemTime> ParseRFC3339(std::string_view text);

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SystemTime Now() = 0;
  // Waits d (nothing for d <= 0): true when the time passed, false when ctx ended first
  // (also when it had ended already). A nil ctx never ends.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The process's real clock.
TimeSource& SystemClock();

// A clock that only moves when told. Sleepers wake when Advance/Set reaches their end time
// or when their context ends.
class FakeClock : public TimeSource {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1700000000)));

  SystemTime Now() override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(SystemTime t);
  // Number of threads currently blocked in Sleep.
  int Sleepers();
  // Blocks until at least n sleepers wait, or the real-time timeout passes; true on success.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SystemTime now_;
  int sleepers_ = 0;
};

}  // namespace grellix::base
