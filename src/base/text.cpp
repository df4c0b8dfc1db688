/*
 * Implements UTF-8 decoding and the text work that rests on it: trimming, quoting, splitting, case
 * mapping, number, path and address parsing, shell words, and the hiding of credentials in URLs.
 * The Unicode-aware functions walk their input with DecodeRune, which reports a malformed byte as
 * U+FFFD with size 1, so such a byte can be told from a real U+FFFD of three bytes. Masking runs
 * from MaskURLValue through MaskURLSecrets and maskQuery to IsSensitiveQueryName, which shares its
 * name splitting and word tables with IsSensitiveName. Bad numbers, addresses and ports come back
 * as kInvalidArgument errors, while SplitCommandWords reports through an optional string. The one
 * piece of shared state is a locale that is created on first use.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <limits>

namespace grellix::base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// The C.UTF-8 locale gives us the Unicode character classes without touching the global
// locale. It is created once and never freed.
locale_t Utf8Locale() {
  // The initialiser of a local static runs once even if several threads arrive together. Systems
  // spell the locale's name in two ways, so both are tried. The result can still be null, and the
  // callers in this file test for that before they use it.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// Format characters (category Cf): the C library counts them as graphic, Go does not.
bool IsFormatRune(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kCf[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // Both ends of a range belong to it. The scan looks at each range in turn and does not depend on
  // their order.
  for (const auto& range : kCf) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

// The two upper ranges stop at FFFD because the last two code points of each plane are
// noncharacters, which IsPrintRune rejects by a test of its own.
bool IsPrivateUseRune(char32_t r) {
  return (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) ||
         (r >= 0x100000 && r <= 0x10FFFD);
}

// Space separators other than U+0020, and the line and paragraph separators.
bool IsNonASCIISpaceSeparator(char32_t r) {
  return r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Builds messages such as: strconv.Atoi: parsing "x1": invalid syntax. The input goes through
// Quote, so control characters in it cannot disturb the place where the message is shown.
Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)),
                    ErrorKind::kInvalidArgument);
}

// Builds a new string from f applied to each rune. The result may differ in length from the input,
// as a mapped rune can need more or fewer bytes, and a malformed byte reaches f as U+FFFD and is
// written out as whatever f makes of it.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // ASCII skips the decoder. The result is pushed as a single byte, so f has to map ASCII to
      // ASCII, as both callers do.
      out.push_back(static_cast<char>(f(c)));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    AppendRune(out, f(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

// Decodes the first rune of s. Empty input gives size 0 and any malformed sequence size 1, so a
// loop that removes d.size bytes moves on as long as it has input. For the bytes C3 A9, the lead
// gives 3 and the next byte adds 0x29: 3 * 64 + 0x29 = 0xE9.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 are not accepted as lead bytes, since they could only start an overlong form of an
  // ASCII character. In the same way F5 and above would lie beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of the input counts as one bad byte; the bytes after it are then
  // judged on their own.
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The lead byte alone does not exclude every bad value: E0 80 80 decodes to 0, below the minimum
  // of 0x800 for three bytes, and ED A0 80 gives the surrogate D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

// The counterpart of DecodeRune. For U+20AC the three-byte branch gives E2 82 AC: the top 4 bits,
// then two groups of 6.
void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above 10FFFF have no UTF-8 form. Replacing them first keeps the output
  // valid whatever number the caller computed, for instance from a \U escape in ansiCEscape.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // The switch has named every space below 0x100, so the rest of that range can be answered
  // without the list below.
  if (r < 0x100) return false;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Decides for Quote which runes may appear as they are. Cheap range tests and the exclusions come
// first, and the C library's classes have the last word on what remains.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if (IsNonASCIISpaceSeparator(r) || IsFormatRune(r) || IsPrivateUseRune(r)) return false;
  // The mask looks at the low 16 bits only, so one test covers all planes: 1FFFF & FFFE is FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/U+xxFFFF
  locale_t loc = Utf8Locale();
  // Without a locale the classes cannot be asked, so whatever passed the tests above counts as
  // printable, unassigned code points included.
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswgraph_l(static_cast<wint_t>(r), loc) != 0;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The size is what marks an error. A U+FFFD that was properly encoded in the input has size 3
    // and is copied like any other rune. Each bad byte gets a replacement of its own, so two in a
    // row give two.
    if (d.size == 1 && d.rune == kRuneError) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Makes control characters visible and leaves line breaks and tabs alone, so text of several lines
// keeps its shape. A backslash in the input is not escaped, so the result is meant for reading and
// cannot be turned back into the original.
std::string VisibleControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    bool invalid = d.size == 1 && d.rune == kRuneError;
    char32_t r = d.rune;
    // For a malformed byte r is only the replacement rune, so the digits are taken from s[0]. For
    // the ASCII controls the two are equal: an escape byte becomes \x1b.
    if (invalid || (r < 0x20 && r != '\n' && r != '\t') || r == 0x7F) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      // The low half of the byte; together with the line before it writes two digits at all times,
      // so byte 07 gives "07" and not "7".
      out.push_back(kHex[b & 0xF]);
    } else if (r >= 0x80 && r < 0xA0) {
      out += "\\u00";
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Returns a view into s and copies nothing, so the result lives only as long as the caller's text.
// SplitCommandWords relies on this when it computes its offset from the two data pointers.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find the start of the last rune: at most 4 bytes back, skipping continuation bytes.
    size_t start = s.size() - 1;
    // No UTF-8 sequence is longer than 4 bytes, so the step back can stop there even in a long run
    // of stray continuation bytes.
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // For "a" followed by a lone A0 byte, the step back lands on "a", which decodes to 1 byte
    // while 2 remain. The loop stops there, so the stray byte is not taken for a no-break space;
    // the proper form C2 A0 is.
    if (d.size != s.size() - start) break;  // not a whole rune: an invalid byte
    if (!IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Produces a double-quoted text with Go-style escapes, one rune at a time. The order of the tests
// matters: malformed bytes first, then the quote and backslash, which are printable yet need
// escaping, then printable text, then the short escapes, and last the numeric ones.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    // A bad byte is written as its own value, such as \xff, so it stays distinct from a U+FFFD
    // that was in the text.
    if (d.size == 1 && r == kRuneError) {
      auto b = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(raw);
      continue;
    }
    // The continue statements in this switch go on with the while loop; only the default case
    // leaves the switch for the numeric forms below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// Only these twelve spellings count. Mixed forms such as "tRUE", surrounding blanks and the empty
// string are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(SyntaxError("ParseBool", s));
}

// Reads a signed decimal of 64 bits, with an optional sign and nothing around it. The size is
// built up as an unsigned number so that 2^63, which fits only with a minus sign, can be held
// before the sign is applied.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign is as wrong as an empty text; the error quotes the whole input, sign included.
  if (digits.empty()) return Fail(SyntaxError("Atoi", s));
  uint64_t v = 0;
  bool overflow = false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min int64|
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(SyntaxError("Atoi", s));
    // After an overflow the loop keeps reading, only to see whether a non-digit follows. A long
    // number with a letter at its end is thus a syntax error and not a range error.
    if (overflow) continue;
    // Tests whether v * 10 + c would pass 2^63 before computing it. With v = 922337203685477580 a
    // last digit 8 is allowed and gives exactly 2^63, while for 9 the bound drops to ...579 and
    // the number overflows.
    if (v > (kLimit - static_cast<uint64_t>(c - '0')) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // 2^63 itself passes the loop but is one too many for a positive result.
  if (overflow || (!neg && v > kLimit - 1)) {
    return Fail(Error::New(fmt::format("strconv.Atoi: parsing {}: value out of range", Quote(s)),
                           ErrorKind::kInvalidArgument));
  }
  // 2^63 cannot be held as a positive int64_t, so the smallest value is returned directly and not
  // by negating.
  if (neg) return v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// ASCII letters are mapped by hand and the rest through the UTF-8 locale, one rune to one rune.
// Without that locale, other letters stay as they are.
std::string ToLower(std::string_view s) {
  locale_t loc = Utf8Locale();
  return MapRunes(s, [loc](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    if (loc == static_cast<locale_t>(nullptr)) return r;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  });
}

// The mirror of ToLower, with the same split between ASCII and the locale. Mappings that need more
// than one rune are not made, as towupper_l returns a single character.
std::string ToUpper(std::string_view s) {
  locale_t loc = Utf8Locale();
  return MapRunes(s, [loc](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
    if (loc == static_cast<locale_t>(nullptr)) return r;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  });
}

// Only A to Z are folded; all other bytes, those of UTF-8 sequences included, must be equal. This
// is why differing lengths can be turned down at once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

// A negative n sets no limit, zero gives no parts, and a positive n gives at most n parts, the
// last of which keeps the rest unsplit: "a,b,c" with n = 2 gives "a" and "b,c".
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Go splits into UTF-8 sequences; we only need the trivial form.
    while (!s.empty() && (n < 0 || static_cast<int>(out.size()) < n - 1)) {
      DecodedRune d = DecodeRune(s);
      out.emplace_back(s.substr(0, d.size));
      s.remove_prefix(d.size);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  // The loop stops one part short of n, because the remainder is added after it in any case. An
  // empty s therefore gives one empty part, and a separator at the end gives an empty last part.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

// Splits at runs of white space and never yields an empty field, unlike Split. field_start holds
// npos between fields and the start of the current field inside one.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string_view rest = s;
  size_t field_start = std::string_view::npos;
  size_t pos = 0;
  while (pos < rest.size()) {
    DecodedRune d = DecodeRune(rest.substr(pos));
    // A malformed byte is treated as part of a field, so it stays in the output unchanged.
    bool space = !(d.size == 1 && d.rune == kRuneError) && IsSpaceRune(d.rune);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(rest.substr(field_start, pos - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = pos;
    }
    pos += d.size;
  }
  // The last field has no space after it to close it.
  if (field_start != std::string_view::npos) out.emplace_back(rest.substr(field_start));
  return out;
}

// The separator goes between parts only, and empty parts count too: {"a", ""} joined with ","
// gives "a,".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

// Simplifies a path by its text alone, without looking at the file system, so a symbolic link
// before ".." is not followed. It drops repeated slashes, "." parts and a final slash, and lets
// ".." remove the part before it: "a/b/../c" becomes "a/c".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // For "a/../../b", the first ".." removes "a", the second finds nothing left and is written out,
  // and dotdot moves to 2. A later ".." then cannot remove the one that was kept, and the result
  // is "../b".
  size_t dotdot = 0;  // index in out where ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // This branch has to stand before the one for "..": it takes the case of a dot at the very
      // end, so the next test can read p[r + 1] without leaving the text.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Goes back to the slash before the last part and cuts there, slash included: "a/b"
        // becomes "a". In a rooted path dotdot is 1, so the leading slash survives.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Adds a slash only where a part already stands before this one; the root's own slash must
      // not be doubled.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, so they cannot turn a relative path into a rooted one. If nothing
// remains the result is "" and not the "." that CleanPath gives for empty input. A ".." in one
// element can cancel an earlier one: "a" and "../b" give "b".
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

namespace {
Error addrError(std::string_view addr, std::string_view why) {
  return Error::New(fmt::format("address {}: {}", addr, why), ErrorKind::kInvalidArgument);
}
}  // namespace

// Takes the port of a listen address as a number. SplitHostPort checks the shape of the address
// but not the port, so the digits and the range are checked here. An empty port, as in "host:",
// gives 0; service names are refused.
Result<uint16_t> ListenPort(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto invalid = [&] { return Fail(addrError(addr, "invalid port")); };
  // At most five digits means at most 99999, so the sum below cannot overflow before the range is
  // tested.
  if (hp->port.size() > 5) return invalid();
  unsigned port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return invalid();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return invalid();
  return static_cast<uint16_t>(port);
}

// Splits "host:port" and "[v6]:port" and returns the host without its brackets. The port is
// whatever follows the last colon and may be empty or a word. For "[::1]:80" the bracket closes at
// 4, the last colon is at 5, and the parts are "::1" and "80".
Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hostport, "missing port in address"));
  std::string_view host;
  // The positions from which stray brackets are searched for. They stay 0 for a plain host and
  // move past the matching pair for a bracketed one, so that only surplus brackets are reported.
  size_t j = 0, k = 0;
  // Reading the first byte is allowed here, since a text in which a colon was found is not empty.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, "missing port in address"));
    // The closing bracket must stand directly before the last colon. "[::1]:80:90" has a colon
    // after the bracket and so has too many of them, while "[::1]x:80" lacks its port at the place
    // where it belongs.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(addrError(hostport, "too many colons in address"));
      return Fail(addrError(hostport, "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address without brackets ends up here: in "::1:80" nothing shows where the address
    // stops and the port begins.
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// The reverse of SplitHostPort. It expects the host without brackets, as that function returns it,
// and adds them whenever the host holds a colon; a host that already has them would get a second
// pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string ShellQuote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  // An empty word has to be quoted as '' or it would vanish from the command line.
  bool safe = !word.empty();
  for (char c : word) safe = safe && plain(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added, and a new one is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    // The text so far can stand for "not the first word" because ShellQuote never returns an empty
    // string, not even for an empty word.
    if (!line.empty()) line += ' ';
    line += ShellQuote(w);
  }
  return line;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape of $'...' at text[i] (just after the backslash), appended to out as bash reads
// it; returns the index of its last byte.
size_t ansiCEscape(std::string_view text, size_t i, std::string& out) {
  // The caller must make sure that a character follows the backslash. It gets the index of the
  // last byte used, not the next one, because its own loop steps on by one.
  const char c = text[i];
  switch (c) {
    case 'a':
      out += '\a';
      return i;
    case 'b':
      out += '\b';
      return i;
    case 'e':
    case 'E':
      out += '\x1b';
      return i;
    case 'f':
      out += '\f';
      return i;
    case 'n':
      out += '\n';
      return i;
    case 'r':
      out += '\r';
      return i;
    case 't':
      out += '\t';
      return i;
    case 'v':
      out += '\v';
      return i;
    case '\\':
    case '\'':
    case '"':
    case '?':
      out += c;
      return i;
    case 'c':
      if (i + 1 < text.size()) {
        // Keeps the low five bits, the usual rule for control characters: \cA gives byte 1.
        out += static_cast<char>(text[i + 1] & 0x1f);
        return i + 1;
      }
      break;
    case 'x':
    case 'u':
    case 'U': {
      const size_t max = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      uint32_t v = 0;
      size_t n = 0;
      while (n < max && i + 1 + n < text.size() && hexValue(text[i + 1 + n]) >= 0) {
        v = v * 16 + static_cast<uint32_t>(hexValue(text[i + 1 + n]));
        ++n;
      }
      // Without a single digit this is no escape, so the code at the end of the function keeps
      // both the backslash and the letter.
      if (n == 0) break;
      if (c == 'x') {
        out += static_cast<char>(v);
      } else {
        AppendRune(out, static_cast<char32_t>(v));
      }
      return i + n;
    }
    default:
      if (c >= '0' && c <= '7') {
        uint32_t v = 0;
        size_t n = 0;
        // Octal digits begin at i itself, with no letter before them, so the return value is i + n
        // - 1. "\101" gives 65, the letter A; "\777" is 511 and keeps only its low byte, 255.
        while (n < 3 && i + n < text.size() && text[i + n] >= '0' && text[i + n] <= '7') {
          v = v * 8 + static_cast<uint32_t>(text[i + n] - '0');
          ++n;
        }
        out += static_cast<char>(v & 0xff);
        return i + n - 1;
      }
      break;
  }
  // Not an escape: bash keeps the backslash.
  out += '\\';
  out += c;
  return i;
}

// What a shell reads as an operator outside quotes: it ends a word (issue 75).
bool shellOperator(char c) {
  return c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '(' || c == ')';
}

}  // namespace

std::vector<CommandWord> SplitCommandWords(std::string_view line, std::string* error) {
  // The form without a syntax argument reads plain command words: operators such as ";" and the
  // $'...' quotes mean nothing special there.
  return SplitCommandWords(line, WordSyntax::kCommand, error);
}

std::vector<CommandWord> SplitCommandWords(std::string_view line, WordSyntax syntax,
                                           std::string* error) {
  // Splits a line into words in one pass, with flags for the quote or escape it is in. Each word
  // carries its text without quotes and its place in the original line with them, so a caller can
  // find or replace the source text. In shell syntax "V>log" gives V at 0 to 1, ">" at 1 to 2 and
  // log at 2 to 5.
  std::string_view text = TrimSpace(line);
  // Positions are counted in the trimmed text, so the white space cut from the front is added to
  // each of them.
  const size_t offset = text.empty() ? 0 : static_cast<size_t>(text.data() - line.data());
  const bool shell = syntax == WordSyntax::kShellScript;
  std::vector<CommandWord> words;
  CommandWord word;
  bool in_word = false, escaped = false, in_single = false, in_double = false, in_ansi = false;
  bool ansi_nul = false;  // a $'...' text past the NUL it made
  auto finish = [&](size_t end) {
    // A word whose text is empty is dropped, even one that was written as a pair of quotes.
    if (in_word && !word.text.empty()) {
      word.end = end;
      words.push_back(std::move(word));
    }
    word = CommandWord{};
    in_word = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    // Runs before the quote tests, so an opening quote belongs to the word's range. An operator
    // sets begin here as well, but its word has no text yet and is dropped by finish.
    if (!in_word && !blank) {
      in_word = true;
      word.begin = offset + i;
    }
    // The order of the branches is the grammar: a pending escape comes first, then the open quote,
    // and only outside quotes can a blank or an operator end a word.
    if (escaped) {
      word.text += c;
      escaped = false;
    } else if (in_ansi) {
      // bash ends a $'...' text at a NUL it makes ("$'a\0b'" is "a").
      const size_t before = word.text.size();
      if (c == '\'') {
        in_ansi = false;
      } else if (c == '\\') {
        // A backslash as the last character has nothing to escape. It is marked as pending, so the
        // end of the function reports it as unterminated.
        if (i + 1 == text.size()) {
          escaped = true;
        } else {
          i = ansiCEscape(text, i + 1, word.text);
        }
      } else {
        word.text += c;
      }
      if (!in_ansi) {
        ansi_nul = false;
      } else if (ansi_nul) {
        word.text.resize(before);
      } else if (size_t nul = word.text.find('\0', before); nul != std::string::npos) {
        word.text.resize(nul);
        ansi_nul = true;
      }
    } else if (in_single) {
      if (c == '\'') {
        in_single = false;
      } else {
        word.text += c;
      }
    } else if (in_double) {
      if (c == '"') {
        in_double = false;
      } else if (c == '\\' && shell && i + 1 < text.size() &&
                 std::string_view("$`\"\\\n").find(text[i + 1]) == std::string_view::npos) {
        // bash keeps a backslash inside double quotes before any other character.
        word.text += c;
      } else if (c == '\\') {
        // Reached in plain command syntax, in shell syntax before one of the listed characters,
        // and for a backslash at the end of the text.
        escaped = true;
      } else {
        word.text += c;
      }
    } else if (blank) {
      finish(offset + i);
    } else if (shell && shellOperator(c) &&
               !(c == '(' && !word.text.empty() && word.text.back() == '$' && text[i - 1] == '$')) {
      // An unquoted operator ends the word, and a run of them is a word of its own ("V;",
      // "V|tee", "V>log", "(srv" are two words each); "$(" goes on.
      finish(offset + i);
      // The whole run becomes one word, so "&&" and ">>" stay together. The index is then set to
      // the run's last character, as the loop adds one.
      size_t j = i;
      while (j < text.size() && shellOperator(text[j])) ++j;
      words.push_back({std::string(text.substr(i, j - i)), offset + i, offset + j});
      i = j - 1;
    } else if (shell && c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      in_ansi = true;
      // The dollar sign and the quote are both skipped here; neither becomes part of the word's
      // text.
      ++i;
    } else if (shell && c == '$' && i + 1 < text.size() && text[i + 1] == '"') {
      // $"..." is read like an ordinary double-quoted text, with the dollar sign dropped.
      in_double = true;
      ++i;
    } else if (c == '"') {
      in_double = true;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '\\') {
      escaped = true;
    } else {
      word.text += c;
    }
  }
  if (error != nullptr) {
    // The pending escape is tested first, because a backslash at the end of an open quote leaves
    // both flags set.
    if (escaped) {
      *error = "unterminated escape sequence";
    } else if (in_single || in_double || in_ansi) {
      *error = "unterminated quoted string";
    } else {
      error->clear();
    }
  }
  // The last word is kept even if its quote was never closed, so a caller that passes no error
  // string still gets the words but cannot tell that the line was incomplete.
  finish(offset + text.size());
  return words;
}

namespace {

constexpr std::string_view kMask = "***";

// Used to walk backwards from "://", so it accepts any character a scheme may contain and does not
// ask for a letter at the start.
bool isSchemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

// Where a URL ends inside a larger text (an entry, a YAML line).
bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '`';
}

// Masks the value of every key-like parameter in a query (without the leading "?").
std::string maskQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // The comparison includes the size itself, so an empty query and the empty parameter after a
  // final "&" each get one round and the text is reproduced exactly. "a=1&token=xyz" becomes
  // "a=1&token=***".
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(start, amp - start);
    size_t eq = param.find('=');
    // Only a parameter with a "=" has a value to hide; a bare name stays as it is.
    if (eq != std::string_view::npos && IsSensitiveQueryName(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == query.size()) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string MaskURLSecrets(std::string_view text) {
  std::string out;
  // All text before this position has been written out. It only grows, and each URL ends with
  // copied at its end, so no part is written twice.
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    if (sep < copied) continue;
    size_t scheme_start = sep;
    while (scheme_start > copied && isSchemeChar(text[scheme_start - 1])) --scheme_start;
    if (scheme_start == sep) continue;
    size_t auth_start = sep + 3;
    size_t auth_end = auth_start;
    while (auth_end < text.size() && !endsURL(text[auth_end]) && text[auth_end] != '/' &&
           text[auth_end] != '?' && text[auth_end] != '#') {
      ++auth_end;
    }
    size_t url_end = auth_end;
    while (url_end < text.size() && !endsURL(text[url_end])) ++url_end;

    out.append(text.substr(copied, auth_start - copied));
    std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    // The last "@" counts, so a password that holds one is hidden in full: "u:p@ss@h" becomes
    // "***@h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    std::string_view rest = text.substr(auth_end, url_end - auth_end);
    size_t q = rest.find('?');
    if (q == std::string_view::npos) {
      out.append(rest);
    } else {
      // The query ends at the "#" after it, and the fragment is copied as it is. The search starts
      // at the "?", so a fragment with a question mark of its own has the part after that mark
      // treated as a query.
      size_t hash = rest.find('#', q);
      std::string_view query = rest.substr(
          q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
      out.append(rest.substr(0, q + 1));
      out.append(maskQuery(query));
      if (hash != std::string_view::npos) out.append(rest.substr(hash));
    }
    copied = url_end;
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

// The user information of every scheme-relative "//user:password@host" (a "//" that begins the
// text or follows what no scheme ends with) replaced by mask (issue 75): as for "scheme://",
// everything up to the last "@" before the next "//", whatever it holds.
std::string maskSchemeRelativeUserInfo(std::string_view text, std::string_view mask) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find("//"); sep != std::string_view::npos;) {
    const bool starts =
        sep == 0 || (!isSchemeChar(text[sep - 1]) && text[sep - 1] != ':' && text[sep - 1] != '/');
    size_t next = text.find("//", sep + 2);
    size_t end = next == std::string_view::npos ? text.size() : next;
    size_t at = text.substr(sep + 2, end - sep - 2).rfind('@');
    size_t from = sep + 2;
    if (starts && at != std::string_view::npos) {
      out.append(text.substr(copied, sep + 2 - copied));
      out.append(mask);
      // Copying resumes at the "@", which stays in the text: "//u:p@h/x" gives "//" and the mask,
      // then "@h/x". The search goes on from the same place, so nothing hidden is looked at again.
      copied = from = sep + 2 + at;
    }
    sep = text.find("//", from);
  }
  // After a replacement copied is at least 2, so 0 means that nothing was found.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskURLValue(std::string_view text_in, std::string_view mask) {
  const std::string relative_masked = maskSchemeRelativeUserInfo(text_in, mask);
  // A view of the local string above, which has to stay alive until the function returns.
  const std::string_view text = relative_masked;
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;) {
    size_t next = text.find("://", sep + 3);
    size_t end = next == std::string_view::npos ? text.size() : next;
    size_t at = text.substr(sep + 3, end - sep - 3).rfind('@');
    if (at != std::string_view::npos && sep > 0 && isSchemeChar(text[sep - 1])) {
      out.append(text.substr(copied, sep + 3 - copied));
      // The fixed mask is written here and not the caller's, because MaskURLSecrets below would
      // put its own in that place anyway. The exchange follows at the end.
      out.append(kMask);
      copied = sep + 3 + at;
    }
    sep = next;
  }
  out.append(text.substr(copied));
  // Then the query values, once the user information no longer ends the URL early.
  out = MaskURLSecrets(out);
  // The caller's mask replaces the fixed one in the user information only; hidden query values
  // keep "***".
  if (mask == kMask) return out;
  const std::string hidden = "://" + std::string(kMask) + "@";
  const std::string shown = "://" + std::string(mask) + "@";
  for (size_t at = out.find(hidden); at != std::string::npos; at = out.find(hidden, at + 1)) {
    out.replace(at, hidden.size(), shown);
  }
  return out;
}

// Reports a port that is not a number from 0 to 65535, with a message that says what to change.
// Text without an authority, and anything it cannot judge, passes as Ok; success therefore does
// not mean that the URL is valid.
Status CheckURLPort(std::string_view url) {
  size_t sep = url.find("//");
  if (sep == std::string_view::npos) return Ok();
  // Only a "//" that starts the authority counts: it follows the scheme's colon or begins
  // the text (a scheme-relative reference).
  if (sep != 0 && url[sep - 1] != ':') return Ok();
  if (url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) return Ok();
  std::string_view authority = url.substr(sep + 2);
  const size_t authority_end = authority.find_first_of("/?#");
  authority = authority.substr(0, authority_end);
  // An "@" after the authority's end: a password holding "/", "?" or "#" ended it, and what
  // the grammar takes for a port is the password's start, never to be quoted.
  const bool cut_password = authority_end != std::string_view::npos &&
                            url.find('@', sep + 2 + authority_end) != std::string_view::npos &&
                            authority.find('@') == std::string_view::npos;
  // The user information is removed first, so that the colon between user and password is not
  // taken for the one before the port.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    // The colons of an IPv6 address lie inside the brackets, so only one directly after the
    // closing bracket can start a port.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Ok();  // the parser reports the host
    colon = close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1
                                                                        : std::string_view::npos;
  } else {
    colon = authority.find(':');
  }
  if (colon == std::string_view::npos) return Ok();
  std::string_view port = authority.substr(colon + 1);
  uint32_t value = 0;
  bool ok = true;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    // The value sticks at 65536, which is already out of range. However many digits follow, 65536
    // * 10 + 9 still fits, so it cannot wrap round to a port that looks valid. An empty port
    // leaves 0 and passes.
    if (ok) value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 65536);
  }
  if (!ok && cut_password) {
    const char end = url[sep + 2 + authority_end];
    return Fail(Error::New(fmt::format("the user information holds {}, which ends the host: "
                                       "write it as %{:02X}",
                                       Quote(std::string(1, end)), static_cast<int>(end)),
                           ErrorKind::kInvalidArgument));
  }
  if (!ok || value > 65535) {
    return Fail(
        Error::New(fmt::format("invalid port {} after host", Quote(authority.substr(colon))),
                   ErrorKind::kInvalidArgument));
  }
  return Ok();
}

namespace {

// The parts of a name, lower-cased: split at every character that is not a letter or digit,
// where a lower-case letter or digit meets an upper-case one ("accessToken"), before the last
// capital of a run that goes on in lower case ("APIKey"), and where letters and digits meet
// ("oauth2"). "X-API-Key" -> {x, api, key}; "GITHUB_PAT" -> {github, pat}.
std::vector<std::string> nameParts(std::string_view name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> parts;
  std::string part;
  auto finish = [&] {
    if (!part.empty()) parts.push_back(std::move(part));
    // A string that was moved from has no defined content, so it is cleared before the next part
    // begins.
    part.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Bytes outside ASCII are neither letters nor digits here, so they separate parts just as "-"
    // and "_" do.
    if (!lower(c) && !upper(c) && !digit(c)) {
      finish();
      continue;
    }
    if (!part.empty()) {
      // A part that is not empty shows that the character before belongs to it, so i - 1 is a
      // valid index.
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && lower(name[i + 1]);
      if ((upper(c) && (lower(prev) || digit(prev))) || (upper(c) && upper(prev) && next_lower) ||
          (digit(c) != digit(prev))) {
        finish();
      }
    }
    part.push_back(upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  finish();
  return parts;
}

// IsSensitiveName in full: a part of kCredentialParts, or a run-together part with one of
// their endings: the long ones after anything ("dbpassword"), key(s), pass, pwd, auth and pat
// only after a word that qualifies a credential ("apikey", "dbpass", "githubpat"; not "hotkey",
// "compat", "bypass"). A name whose last part says where or what the credential is, not the
// credential ("--key-file", "--token-url", "AUTH_MODE", "SSH_AUTH_SOCK"), is none, nor is a
// public, sort or primary key.
//
// The parts that name a credential on their own ("api-key", "DB_PASS", "X-Auth").
constexpr std::string_view kCredentialParts[] = {
    "key",        "keys",        "token",  "secret",        "secrets",
    "password",   "passwords",   "passwd", "passwort",      "passphrase",
    "pass",       "pwd",         "pw",     "pswd",          "pword",
    "passcode",   "auth",        "oauth",  "authorization", "authentication",
    "credential", "credentials", "creds",  "cookie",        "cookies",
    "jwt",        "bearer",      "pat"};

// The endings of a run-together part that name a credential whatever precedes them
// ("dbpassword", "githubtoken").
constexpr std::string_view kFreeEndings[] = {
    "token",       "secret", "secrets", "password", "passwords",     "passwd",         "passwort",
    "passphrase",  "pswd",   "pword",   "passcode", "authorization", "authentication", "credential",
    "credentials", "creds",  "cookie",  "cookies",  "jwt",           "bearer"};

// The short endings, which ordinary words end with too ("hotkey", "compat", "bypass"): they
// count only after a word that qualifies a credential ("apikey", "dbpass", "githubpat").
constexpr std::string_view kQualifiedEndings[] = {"key", "keys", "pass", "pwd", "auth", "pat"};
// Compared with the end of what stands before a short ending, not with all of it, so "mydbpass"
// counts through its "db".
constexpr std::string_view kQualifiers[] = {
    "api",   "access", "auth",   "client",  "secret",     "private", "refresh", "session", "bearer",
    "app",   "bot",    "master", "signing", "encryption", "license", "service", "admin",   "root",
    "user",  "login",  "db",     "pg",      "mysql",      "redis",   "mongo",   "ssh",     "sftp",
    "ftp",   "smtp",   "imap",   "ldap",    "vnc",        "proxy",   "store",   "trust",   "key",
    "basic", "http",   "github", "gh",      "gitlab",     "npm",     "hf",      "x"};

// A last part that says where a credential is or what it is, not the credential itself
// ("--key-file", "--token-url", "AUTH_MODE", "--auth-host"): the name keeps its value readable.
constexpr std::string_view kPropertyParts[] = {
    "file", "files", "path", "paths", "dir", "dirs", "url", "urls", "uri", "endpoint", "id", "ids",
    "name", "names", "env", "type", "mode", "scheme", "ttl", "limit", "length", "format", "domain",
    "jar", "helper", "issuer", "expiry", "scopes", "enabled", "socket", "sock",
    // issue 65: where the credential is checked, by whom and how, never the credential
    // ("--auth-host 127.0.0.1", "--auth-realm r", "--key-size 2048", "--secret-ref vault:p").
    "host", "hosts", "realm", "provider", "method", "methods", "policy", "size", "bits",
    "algorithm", "budget", "ref", "refs", "secure", "server", "port",
    // issue 75: who the credential is for or whose it is, what it is called and where it comes
    // from, never the credential ("--oauth-audience grellix", "--key-alias k1",
    // "--credential-source vault", "--secret-engine kv", "--auth-tenant t", "--auth-scope s",
    // "--auth-user u", "--password-hint h", "--secret-reference r").
    "audience", "audiences", "alias", "aliases", "source", "sources", "engine", "engines", "tenant",
    "tenants", "scope", "user", "users", "username", "hint", "hints", "reference", "references"};

// A header's name after the credential it carries names the header, not the credential
// ("--api-key-header X-Api-Key", "TOKEN_HEADER=Authorization"); after these parts it is the
// authorization header itself ("--auth-header 'Bearer T'").
constexpr std::string_view kHeaderParts[] = {"header", "headers"};
constexpr std::string_view kHeaderValueParts[] = {"auth", "oauth", "authorization",
                                                  "authentication", "bearer"};

// Kinds of key that are no secret ("--public-key", "--sort-key").
constexpr std::string_view kPlainKeyKinds[] = {"public",    "pub",     "sort", "primary",
                                               "partition", "foreign", "hash", "range"};

// The words that name a credential only in a URL's query: a signed URL's signature and a
// session carried in the address.
struct queryWord {
  std::string_view word;
  // Whether the word also counts at the end of a longer part. "phpsessid" matches through
  // "sessid", while the short "sid" has to be a part by itself.
  bool run_together;
};
constexpr queryWord kQueryWords[] = {
    {"sig", true},       {"signature", true}, {"session", true},
    {"sessionid", true}, {"sessid", true},    {"sid", false},
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The size of the table is deduced from the argument, so words can be added to a table without
// changing a count anywhere.
template <size_t N>
bool isOneOf(std::string_view s, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

template <size_t N>
bool endsWithOneOf(std::string_view s, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return endsWith(s, w); });
}

// A run-together part that ends with a credential word: a long one after anything, a short
// one after a qualifier.
bool runTogetherCredential(std::string_view part) {
  for (std::string_view w : kFreeEndings) {
    // The part must be longer than the ending. An exact match is the business of kCredentialParts,
    // which credentialParts looks up first.
    if (part.size() > w.size() && endsWith(part, w)) return true;
  }
  for (std::string_view w : kQualifiedEndings) {
    // For "dbpass" the text before "pass" is "db", a qualifier, so it counts; for "bypass" it is
    // "by", which is none.
    if (part.size() > w.size() && endsWith(part, w) &&
        endsWithOneOf(part.substr(0, part.size() - w.size()), kQualifiers)) {
      return true;
    }
  }
  return false;
}

// Judges a name by its last part first, then looks for a credential word in any part. {key, file}
// is turned down at once, whatever comes before its last part.
bool credentialParts(const std::vector<std::string>& parts) {
  if (parts.size() >= 2 && isOneOf(parts.back(), kPropertyParts)) return false;
  // {api, key, header} names a header and is no credential, while {auth, header} goes on to the
  // loop, where "auth" matches.
  if (parts.size() >= 2 && isOneOf(parts.back(), kHeaderParts) &&
      !isOneOf(parts[parts.size() - 2], kHeaderValueParts)) {
    return false;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (isOneOf(part, kCredentialParts)) {
      if ((part == "key" || part == "keys") && i > 0 && isOneOf(parts[i - 1], kPlainKeyKinds)) {
        // Passes over this part only and not the whole name: "public_key" is no credential, but
        // "public_key_token" still matches through its last part.
        continue;
      }
      return true;
    }
    if (runTogetherCredential(part)) return true;
  }
  return false;
}

// Unlike credentialParts it has no exception for a last part such as "id", so "session_id" counts
// in a query although IsSensitiveName does not report it.
bool queryParts(const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    for (const auto& w : kQueryWords) {
      if (part == w.word || (w.run_together && endsWith(part, w.word))) return true;
    }
  }
  return false;
}

}  // namespace

bool IsSensitiveName(std::string_view name) { return credentialParts(nameParts(name)); }

bool IsSensitiveQueryName(std::string_view name) {
  // The name is split once and both tests read the same parts.
  std::vector<std::string> parts = nameParts(name);
  if (credentialParts(parts) || queryParts(parts)) return true;
  // The authorization code of a redirect.
  return EqualFoldASCII(name, "code");
}

// Standard Base64 with padding and no line breaks: every 3 bytes become 4 characters of 6 bits
// each. The single byte "M" (4D) gives the indexes 19 and 16 and two padding signs, "TQ==".
std::string Base64Encode(std::string_view data) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The size is rounded up to whole groups of three: 1 byte reserves 4 characters and 4 bytes
  // reserve 8, exactly the length of the result.
  out.reserve(4 * ((data.size() + 2) / 3));
  for (size_t i = 0; i < data.size(); i += 3) {
    // The step through unsigned char is needed where char is signed: a byte of 80 or more would
    // otherwise be extended with ones and spoil the other bits of the group.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size())
      n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Missing input bytes count as zero bits in n, and the characters that would hold nothing but
    // those are written as "=".
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace grellix::base
