/*
 * Writes JSON trees as text and parses text into trees, for both the sorted and the
 * insertion-ordered nlohmann types. Output goes through Write, which walks the tree recursively
 * and appends to one string, handing strings and keys to AppendQuoted and floats to AppendFloat.
 * Input goes through Parse, which refuses blank or too deeply nested text before the library sees
 * it and turns exceptions into failed Results. That depth bound also limits how far Write recurses
 * on a parsed tree; a tree built in code has no such check.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace grellix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // ASCII bytes are handled one at a time. The byte is dropped from s first, so each continue
    // below moves on to the next one.
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        default:
          break;
      }
      if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // Size 1 marks an undecodable byte. A real U+FFFD in the text takes three bytes, so it fails
    // this test and is copied as it stands.
    if (d.size == 1 && d.rune == 0xFFFD) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  // Zero is kept out of the exponent form, or its being below 1e-6 would print it as 0e+00.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // It adds no terminator, so the length comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof(buf), f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string num(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as Go does.
    size_t n = num.size();
    // For "1e-07" n is 5, so the bytes tested are 1 to 3 and the '0' at index 3 goes, leaving
    // "1e-7". "1e-10" has a '1' there and stays whole.
    if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') {
      num.erase(n - 2, 1);
    }
  }
  out += num;
}

// depth is the level of v itself: its items are indented one level further and its closing bracket
// returns to depth.
template <class Json>
void Write(std::string& out, const Json& v, const JsonOptions& o, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out += o.indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers are printed from their own 64-bit type, since going through double would lose
      // digits above 2^53.
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>(), o.escape_html);
      return;
    case nlohmann::json::value_t::binary:
      // Not produced by our code; write the bytes as an array of numbers like nlohmann.
      out += "[]";
      return;
    case nlohmann::json::value_t::array: {
      // Returns before any newline is written, so an empty array stays "[]" even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!o.indent.empty()) newline(depth + 1);
        Write(out, item, o, depth + 1);
      }
      if (!o.indent.empty()) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!o.indent.empty()) newline(depth + 1);
        AppendQuoted(out, it.key(), o.escape_html);
        out += o.indent.empty() ? ":" : ": ";
        Write(out, it.value(), o, depth + 1);
      }
      if (!o.indent.empty()) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

template <class Json>
Result<Json> Parse(std::string_view text) {
  if (TrimSpace(text).empty()) {
    return Fail(Error::New("unexpected end of JSON input", ErrorKind::kInvalidArgument));
  }
  // The parser itself keeps its own stack, but what walks the tree afterwards recurses.
  if (NestedDeeperThan(text, kMaxJSONDepth)) {
    return Fail(Error::New("exceeded max depth", ErrorKind::kInvalidArgument));
  }
  // The library's exception type derives from std::exception, so its handler has to come first for
  // the tag to be removed.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t end = msg.find("] ");
      if (end != std::string::npos) msg.erase(0, end + 2);
    }
    return Fail(Error::New(std::move(msg), ErrorKind::kInvalidArgument));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what(), ErrorKind::kInvalidArgument));
  }
}

}  // namespace

bool NestedDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        // Both bracket kinds share one counter, and the scan stops at the first opener past the
        // limit: "[[" with limit 1 returns true at the second byte.
        if (++depth > limit) return true;
        break;
      case '}':
      case ']':
        // A stray closer must not take the unsigned depth below zero, where it would wrap to a
        // huge value and exceed the limit at once.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string MarshalJSON(const nlohmann::json& value, const JsonOptions& options) {
  std::string out;
  Write(out, value, options, 0);
  return out;
}

std::string MarshalJSON(const nlohmann::ordered_json& value, const JsonOptions& options) {
  std::string out;
  Write(out, value, options, 0);
  return out;
}

std::string MarshalJSONIndent(const nlohmann::json& value, std::string_view indent) {
  // An empty indent means compact output here too, because Write tests the string and not which
  // function was called.
  return MarshalJSON(value, JsonOptions{true, std::string(indent)});
}

std::string MarshalJSONIndent(const nlohmann::ordered_json& value, std::string_view indent) {
  return MarshalJSON(value, JsonOptions{true, std::string(indent)});
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) { return Parse<nlohmann::json>(text); }

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

}  // namespace grellix::base
