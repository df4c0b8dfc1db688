/*
 * Quotes and escapes text for messages and converts durations between text and nanoseconds.
 * ParseDurationText strips a sign, then consumes number and unit pairs from the front of a
 * shrinking view and adds them up as an unsigned magnitude; the sign is applied last.
 * FormatDurationText goes the other way, with Frac splitting the whole part from the decimals.
 * Parse errors quote the input through QuoteText, which uses Utf8Len to find characters it can
 * copy whole.
 */
#include "command/internal/text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "command/flagset.h"

namespace grellix::command::internal {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length. 0x80 to 0xC1 cannot start a sequence: they are continuation
  // bytes or would encode ASCII in two bytes.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (c >= 0xF5 || n == 0 || i + n > s.size()) return 0;
  rune = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i + k) & 0x3F);
  }
  // Rejects values that a shorter sequence could hold, values past the Unicode range, and
  // surrogates, so each character has one accepted encoding.
  if ((n == 3 && rune < 0x800) || (n == 4 && (rune < 0x10000 || rune > 0x10FFFF)) ||
      (rune >= 0xD800 && rune <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = Utf8Len(text, i, rune);
    if (n == 0) {
      // A bad byte is escaped alone and the scan moves on by one, so valid text right after it is
      // still recognised.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (rune <= 0x9F || rune == 0xAD || (rune >= 0x200B && rune <= 0x200F) ||
        (rune >= 0x2028 && rune <= 0x202E) || rune == 0xFEFF) {
      out += rune > 0xFFFF ? fmt::format("\\U{:08x}", rune) : fmt::format("\\u{:04x}", rune);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Magnitude of the most negative int64_t, one more than the largest positive one.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

// Digits at the front of s; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so v * 10 plus a digit still fits in 64 unsigned bits.
    if (v > kMaxDuration / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxDuration) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after the point as f / scale: 05 gives f 5 and scale 100. Digits too many for
// int64_t are consumed but ignored, so extra precision is dropped rather than refused.
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  f = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f = f * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero means an unknown unit; the caller must test for it before dividing. Both the micro sign and
// the Greek mu are accepted.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Writes v / 10^prec with the fraction's trailing zeros dropped.
std::string Frac(uint64_t v, int prec, uint64_t& whole) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come from the right, and zeros are skipped until the first nonzero one: 1500 with
    // prec 3 yields .5 and whole 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  whole = v;
  return print ? "." + digits : "";
}

}  // namespace

}  // namespace grellix::command::internal

namespace grellix::command::internal {

base::Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  auto invalid = [&] {
    return base::Fail(base::Error::New("time: invalid duration " + QuoteText(text),
                                       base::ErrorKind::kInvalidArgument));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as +0 or -0.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      LeadingFraction(s, f, scale);
      post = b != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return base::Fail(base::Error::New("time: missing unit in duration " + QuoteText(text),
                                         base::ErrorKind::kInvalidArgument));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return base::Fail(
          base::Error::New("time: unknown unit " + QuoteText(u) + " in duration " + QuoteText(text),
                           base::ErrorKind::kInvalidArgument));
    }
    // Divides the limit instead of multiplying v, so the test itself cannot overflow and the
    // product below fits.
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5s, v is already 1000000000; f is 5 and scale 10, so 5 * 100000000 is added.
      // Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    if (d > kMaxDuration) return invalid();
  }
  if (neg) {
    // The lowest value is returned directly, since its magnitude has no positive int64_t to
    // negate.
    return std::chrono::nanoseconds(d == kMaxDuration ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(d));
  }
  if (d > kMaxDuration - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    uint64_t whole = 0;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      std::string frac = Frac(u, 3, whole);
      out = std::to_string(whole) + frac + "\u00b5s";
    } else {
      std::string frac = Frac(u, 6, whole);
      out = std::to_string(whole) + frac + "ms";
    }
  } else {
    uint64_t secs = 0;
    std::string frac = Frac(u, 9, secs);
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    uint64_t s = secs % 60;
    if (h > 0) {
      // Once hours appear, zero minutes and seconds are written too: 3600 seconds gives 1h0m0s.
      out = fmt::format("{}h{}m{}{}s", h, m, s, frac);
    } else if (m > 0) {
      out = fmt::format("{}m{}{}s", m, s, frac);
    } else {
      out = fmt::format("{}{}s", s, frac);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace grellix::command::internal
