/*
 * Turns floats, times and strings into the forms the handlers print. Apart from the float
 * function, the writers append to a string the caller owns, so a line can grow in one buffer, and
 * no state is kept between calls. Times first go through ToLocal, and the three date writers
 * differ in how they treat the fraction and the zone. Strings take one of two paths: JSON escaping
 * in a single pass, or plain text that is quoted when NeedsQuoting finds a reason.
 */
#include "structlog/internal/format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/text.h"

namespace grellix::structlog::internal {

// Lets to_chars find the shortest digits that read back as v, then splits them into digits and
// exponent and lays them out again. For 1.5 the scientific form is 1.5e+00, so digits is "15", exp
// is 0 and the point goes after the first digit.
std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form of a double needs at most 24 characters, so the conversion cannot
  // run out of room and its error code is not checked.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a plus sign; left in place, it would make the parse fail and exp
  // stay 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Shortest digits, decimal point after the first; Go's 'g' with the shortest precision
  // switches to the exponent form outside [1e-4, 1e6).
  std::string out = neg ? "-" : "";
  // Zero returns early with its sign kept, so negative zero prints as -0.
  if (digits == "0") return out + "0";
  // 1234567 has exp 6 and prints as 1.234567e+06; the exponent is padded to at least two digits.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  // 0.00015 has digits "15" and exp -4, so dp is -3 and three zeros go between the point and the
  // digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    // 1200 has digits "12" and dp 4, so two zeros fill the places up to the point.
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

LocalTime ToLocal(SystemTime t) {
  auto since = t.time_since_epoch();
  // floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     nanos,      tm.tm_gmtoff};
}

namespace {

void AppendDateTime(std::string& out, const LocalTime& lt) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.year,
                 lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

// The sign is taken off first so that the divisions work on a positive number: -12600 seconds
// gives 3 hours and 210 % 60 = 30 minutes, printed as -03:30.
void AppendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

void AppendRFC3339Millis(std::string& out, SystemTime t) {
  LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt);
  // Integer division cuts the fraction instead of rounding it, so 999999999 ns prints as .999 and
  // never carries into the next second.
  fmt::format_to(std::back_inserter(out), ".{:03d}", lt.nanos / 1000000);
  AppendZone(out, lt.utc_offset);
}

void AppendRFC3339Nano(std::string& out, SystemTime t) {
  LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt);
  if (lt.nanos != 0) {
    // Padding to nine digits must come before the zeros are dropped: 5000000 ns becomes 005000000
    // and then .005.
    std::string frac = fmt::format("{:09d}", lt.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  AppendZone(out, lt.utc_offset);
}

void AppendLogDateTime(std::string& out, SystemTime t) {
  LocalTime lt = ToLocal(t);
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", lt.year,
                 lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

// Bytes that need no escape are copied in runs: start is the first byte not yet written, and flush
// copies from there up to i. A branch that writes an escape must flush first and then move start
// past the input it replaced, or bytes would be lost or written twice.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      flush();
      out.push_back('\\');
      switch (b) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    // A size of 1 marks a byte that is not valid UTF-8. A real U+FFFD in the input takes three
    // bytes and is copied unchanged.
    if (d.rune == 0xFFFD && d.size == 1) {
      flush();
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    // JSON allows these two separators, but older JavaScript takes them as line ends inside a
    // string. The low four bits, 8 or 9, give the last hex digit.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush();
  out.push_back('"');
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash by itself does not force quotes, so a\b stays bare.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if ((d.rune == 0xFFFD && d.size == 1) || base::IsSpaceRune(d.rune) ||
        !base::IsPrintRune(d.rune)) {
      return true;
    }
    i += d.size;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

}  // namespace grellix::structlog::internal
