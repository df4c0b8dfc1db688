#include "base/time.h"

#include <thread>

#include "base/text.h"

namespace grellix::base {
namespace {

using namespace std::chrono;

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New(fmt::format("parsing time {}: {}", Quote(text), reason),
                    ErrorKind::kInvalidArgument);
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

class RealClock : public TimeSource {
 public:
  SystemTime Now() override { return system_clock::now(); }
  bool Sleep(const Context& ctx, nanoseconds d) override {
    if (ctx && ctx.Done()) return false;
    if (d <= nanoseconds::zero()) return true;
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !ctx.Wait(duration_cast<Clock::duration>(d));
  }
};

}  // namespace

std::string FormatRFC3339(SystemTime t, TimePrecision precision) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto days = floor<std::chrono::days>(ns);
  year_month_day ymd{sys_days(days)};
  nanoseconds in_day = ns - days;
  auto secs = duration_cast<seconds>(in_day);
  int64_t frac = (in_day - secs).count();
  int64_t s = secs.count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), s / 3600, (s / 60) % 60, s % 60);
  switch (precision) {
    case TimePrecision::kSeconds:
      break;
    case TimePrecision::kMillis:
      out += fmt::format(".{:03d}", frac / 1000000);
      break;
    case TimePrecision::kNanos:
      if (frac != 0) {
        std::string digits = fmt::format("{:09d}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
      }
      break;
  }
  out += "Z";
  return out;
}

Result<SystemTime> ParseRFC3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  const std::string_view s = text;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(ParseError(text, "not an RFC 3339 time"));
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(ParseError(text, "missing fraction digits"));
  }
  int offset_min = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (pos + 6 > s.size() || !Digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(ParseError(text, "bad time zone offset"));
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(text, "missing time zone"));
  }
  if (pos != s.size()) return Fail(ParseError(text, "extra text after the time"));
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return Fail(ParseError(text, "day out of range"));
  if (hour > 23 || minute > 59 || second > 59) {
    return Fail(ParseError(text, "time of day out of range"));
  }
  // The clock counts nanoseconds in 64 bits (years 1678-2262); outside that the sum overflows.
  const auto secs =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_min);
  constexpr auto kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (secs.time_since_epoch() > kLimit || secs.time_since_epoch() < -kLimit) {
    return Fail(ParseError(text, "year out of range").WithPayload(TimeOutOfRange{}));
  }
  SystemTime t = time_point_cast<system_clock::duration>(secs) +
                 duration_cast<system_clock::duration>(nanoseconds(frac_ns));
  return t;
}

TimeSource& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, nanoseconds d) {
  if (ctx && ctx.Done()) return false;
  if (d <= nanoseconds::zero()) return true;
  bool ended = false;  // guarded by mu_
  Registration reg;
  if (ctx) {
    // Registered before taking mu_: the callback runs at once when ctx has just ended.
    reg = ctx.OnDone([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  const SystemTime end = now_ + duration_cast<system_clock::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return ended || now_ >= end; });
  --sleepers_;
  const bool slept = !ended;
  lock.unlock();
  reg.Reset();
  return slept;
}

void FakeClock::Advance(nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += duration_cast<system_clock::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(SystemTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace grellix::base
