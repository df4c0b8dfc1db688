/*
 * Converts between nanosecond counts and Go's duration text. Parsing consumes the view from the
 * front, one number and unit at a time, and adds up an unsigned magnitude; the sign is applied
 * last. Formatting goes the other way, filling a buffer from its end because division yields the
 * lowest digit first.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/text.h"

namespace grellix::base {
namespace {

// 2^63 is one more than the largest int64_t, but it is the magnitude of the smallest, so it has to
// be representable until the sign is applied.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + Quote(orig), ErrorKind::kInvalidArgument);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal integer; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so that x * 10 + 9 still fits in 64 bits; the second test then
    // rejects results just past 2^63. On failure s is left unadvanced.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: value and the power of ten they are scaled by; digits past what
// fits are dropped, as Go does.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still walked over, so that remove_prefix drops them and the unit comes
    // next.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // Leading zeros count in scale only: "05" gives x = 5 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitScale(std::string_view u, uint64_t& unit) {
  if (u == "ns") {
    unit = 1;
  } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
    unit = 1000;
  } else if (u == "ms") {
    unit = 1000 * 1000;
  } else if (u == "s") {
    unit = 1000 * 1000 * 1000;
  } else if (u == "m") {
    unit = uint64_t{60} * 1000 * 1000 * 1000;
  } else if (u == "h") {
    unit = uint64_t{3600} * 1000 * 1000 * 1000;
  } else {
    return false;
  }
  return true;
}

// Writes the fraction of v with prec digits backwards into buf ending at w, dropping
// trailing zeros (and the point when nothing is left); returns v without those digits.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays set after the first nonzero digit, so inner zeros survive: 1050 with prec 3 writes
    // ".05" and returns 1, while 1500 writes ".5".
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, yet "10m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass too. A lone sign leaves s empty and fails
  // next.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t frac_before = s.size();
      LeadingFraction(s, f, scale);
      post = frac_before != s.size();
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(
          Error::New("time: missing unit in duration " + Quote(orig), ErrorKind::kInvalidArgument));
    }
    // The unit is everything up to the next digit or point, spaces included, so "3s 2m" fails on
    // the unit "s ".
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitScale(u, unit)) {
      return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig),
                             ErrorKind::kInvalidArgument));
    }
    // Dividing first keeps the product from wrapping. For hours the limit is 2562047.
    if (v > kMaxMagnitude / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds half of 3600s to the 3600s already in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return Fail(InvalidDuration(orig));
  }
  if (neg) {
    // d may be exactly 2^63 here, the magnitude of the minimum.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  }
  // Without a minus sign the limit is one lower, 2^63 - 1.
  if (d > kMaxMagnitude - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  // The longest result, that of INT64_MIN, takes 25 characters.
  char buf[32];
  int w = sizeof(buf);
  const int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  // Negated as unsigned, since the magnitude of INT64_MIN does not fit in int64_t.
  if (neg) u = 0 - u;
  constexpr uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5, as Go prints it
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    // Smaller units are written even when zero once a larger one follows: 3600s gives "1h0m0s".
    // Hours are the largest unit and are not reduced.
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace grellix::base
