#include "config/internal/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>

namespace grellix::config::internal {

YamlNode::YamlNode() = default;
YamlNode::YamlNode(const YamlNode&) = default;
YamlNode::YamlNode(YamlNode&&) noexcept = default;
YamlNode& YamlNode::operator=(const YamlNode&) = default;
YamlNode& YamlNode::operator=(YamlNode&&) noexcept = default;
YamlNode::~YamlNode() = default;
namespace {

using base::Error;

// Aliases are expanded by copying; the budget keeps a small file with nested aliases from
// growing without bound.
constexpr size_t kNodeBudget = 100000;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = false;
    if (base == 8) ok = c >= '0' && c <= '7';
    if (base == 10) ok = c >= '0' && c <= '9';
    if (base == 16) ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

bool IsFloatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// yaml-cpp writes the escapes \N and \_ of a double-quoted scalar as the single bytes 0x85 and
// 0xA0, which are no UTF-8; YAML means U+0085 and U+00A0 (C2 85, C2 A0). Such a byte outside
// a UTF-8 sequence becomes its character (issue 76); every valid sequence stays as it is.
std::string withEscapedLatin1AsUTF8(const std::string& v) {
  auto cont = [&](size_t i) {
    return i < v.size() && (static_cast<unsigned char>(v[i]) & 0xc0) == 0x80;
  };
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    const size_t n = b < 0x80                 ? 1
                     : b >= 0xc2 && b <= 0xdf ? 2
                     : b >= 0xe0 && b <= 0xef ? 3
                     : b >= 0xf0 && b <= 0xf4 ? 4
                                              : 0;
    bool whole = n > 0;
    for (size_t k = 1; whole && k < n; ++k) whole = cont(i + k);
    if (whole) {
      out.append(v, i, n);
      i += n;
      continue;
    }
    if (b == 0x85 || b == 0xa0) out += '\xc2';
    out += v[i++];
  }
  return out;
}

class TreeBuilder : public YAML::EventHandler {
 public:
  // joined: where the parser's copy is two bytes shorter than the text (ascending), so that a
  // node's position is the one in the text.
  explicit TreeBuilder(const std::vector<size_t>& joined) : joined_(joined) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n;
    n.kind = YamlNode::Kind::kNull;
    n.line = mark.line + 1;
    n.pos = SourcePos(mark);
    n.tag = "null";
    Add(std::move(n), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Failure(mark.line + 1, "unknown anchor referenced");
      return;
    }
    size_t count = CountNodes(it->second);
    if (nodes_ + count > kNodeBudget) {
      Failure(mark.line + 1, "document is too large after alias expansion");
      return;
    }
    nodes_ += count;
    YamlNode copy = it->second;
    Add(std::move(copy), YAML::NullAnchor, /*counted=*/true);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n;
    n.kind = YamlNode::Kind::kScalar;
    n.line = mark.line + 1;
    n.pos = SourcePos(mark);
    n.value = tag == "?" ? value : withEscapedLatin1AsUTF8(value);
    if (tag == "?") {
      n.tag = ResolvePlainScalarTag(value);
      if (n.tag == "null") n.kind = YamlNode::Kind::kNull;
    } else if (tag == "!") {
      n.tag = "str";
    } else if (tag.rfind(kCoreTagPrefix, 0) == 0) {
      n.tag = tag.substr(kCoreTagPrefix.size());
      if (n.tag == "null") n.kind = YamlNode::Kind::kNull;
    } else {
      n.tag = tag;
    }
    Add(std::move(n), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    YamlNode n;
    n.kind = YamlNode::Kind::kSequence;
    n.line = mark.line + 1;
    n.pos = SourcePos(mark);
    n.tag = ContainerTag(tag, "seq");
    stack_.push_back({std::move(n), anchor, std::nullopt});
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    YamlNode n;
    n.kind = YamlNode::Kind::kMapping;
    n.line = mark.line + 1;
    n.pos = SourcePos(mark);
    n.tag = ContainerTag(tag, "map");
    stack_.push_back({std::move(n), anchor, std::nullopt});
  }
  void OnMapEnd() override { Close(); }

  bool HasRoot() const { return root_.has_value(); }
  YamlNode TakeRoot() { return std::move(*root_); }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  struct Open {
    YamlNode node;
    YAML::anchor_t anchor;
    std::optional<YamlNode> pending_key;
  };

  static std::string ContainerTag(const std::string& tag, const char* core) {
    if (tag == "?" || tag == "!" || tag.empty()) return core;
    if (tag.rfind(kCoreTagPrefix, 0) == 0) return tag.substr(kCoreTagPrefix.size());
    return tag;
  }

  static size_t CountNodes(const YamlNode& n) {
    size_t c = 1;
    for (const auto& i : n.items) c += CountNodes(i);
    for (const auto& [k, v] : n.entries) c += CountNodes(k) + CountNodes(v);
    return c;
  }

  size_t SourcePos(const YAML::Mark& mark) const {
    const auto pos = static_cast<size_t>(mark.pos);
    return pos + 2 * static_cast<size_t>(std::lower_bound(joined_.begin(), joined_.end(), pos) -
                                         joined_.begin());
  }

  void Failure(int line, std::string_view what) {
    if (!failure_) failure_ = Error::Errorf("yaml: line {}: {}", line, what);
  }

  void Close() {
    if (stack_.empty()) return;
    Open top = std::move(stack_.back());
    stack_.pop_back();
    Add(std::move(top.node), top.anchor);
  }

  void Add(YamlNode n, YAML::anchor_t anchor, bool counted = false) {
    if (failure_) return;
    if (!counted && ++nodes_ > kNodeBudget) {
      Failure(n.line, "document is too large");
      return;
    }
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    if (stack_.empty()) {
      if (!root_) root_ = std::move(n);
      return;
    }
    Open& top = stack_.back();
    if (top.node.kind == YamlNode::Kind::kSequence) {
      top.node.items.push_back(std::move(n));
    } else if (!top.pending_key) {
      top.pending_key = std::move(n);
    } else {
      top.node.entries.emplace_back(std::move(*top.pending_key), std::move(n));
      top.pending_key.reset();
    }
  }

  const std::vector<size_t>& joined_;
  std::vector<Open> stack_;
  std::optional<YamlNode> root_;
  std::map<YAML::anchor_t, YamlNode> anchors_;
  size_t nodes_ = 0;
  std::optional<Error> failure_;
};

// Notes where a further document starts and takes nothing of it.
class DocumentProbe : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { line = mark.line + 1; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
  int line = 0;
};

}  // namespace

std::string ResolvePlainScalarTag(std::string_view v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return "null";
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") {
    return "bool";
  }
  if (ParseYamlInt(v).has_value()) return "int";
  // An integer that overflows still reads as an integer, so it fails as one.
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (IsDigits(digits, 10)) return "int";
  if (IsFloatText(v)) return "float";
  return "str";
}

std::optional<int64_t> ParseYamlInt(std::string_view v) {
  bool negative = false;
  std::string_view s = v;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!IsDigits(s, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> ParseYamlBool(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

namespace {

// The width and byte order of the text's code units, found as YAML (and yaml-cpp) finds them:
// from a byte order mark, else from where the first character's zero bytes are. Without a mark
// a UTF-16 text also starts with two ASCII characters: "#<NUL>ab" is a UTF-8 text holding a NUL,
// which the control-character rule then names.
struct Encoding {
  size_t width = 1;
  bool big_endian = false;
  size_t skip = 0;  // the byte order mark
};

Encoding encodingOf(std::string_view t) {
  auto at = [&](size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0x100; };
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xfe && at(3) == 0xff) return {4, true, 4};
  if (at(0) == 0xff && at(1) == 0xfe && at(2) == 0 && at(3) == 0) return {4, false, 4};
  if (at(0) == 0xfe && at(1) == 0xff) return {2, true, 2};
  if (at(0) == 0xff && at(1) == 0xfe) return {2, false, 2};
  if (at(0) == 0xef && at(1) == 0xbb && at(2) == 0xbf) return {1, false, 3};
  if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) < 0x100) return {4, true, 0};
  if (at(0) < 0x100 && at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0) return {4, false, 0};
  if (at(0) == 0 && at(1) < 0x100 && (at(2) == 0 || at(2) == 0x100)) return {2, true, 0};
  if (at(0) < 0x100 && at(0) != 0 && at(1) == 0 && (at(3) == 0 || at(2) == 0x100)) {
    return {2, false, 0};
  }
  return {};
}

// A control character other than tab, line feed and carriage return is no character of a YAML
// text, and yaml-cpp does not refuse it: a NUL in a plain scalar reads as the start of an
// escape ("u<NUL>x41" becomes "uA"), so the value used is not the one written and no rule after
// the parse sees it. The text is refused before it is parsed, naming the line. Its code units
// are read in the encoding the parser reads them in, so a UTF-16 text is taken as before.
std::optional<Error> controlByteIn(std::string_view text) {
  const Encoding enc = encodingOf(text);
  auto unit = [&](size_t i) {
    uint32_t u = 0;
    for (size_t k = 0; k < enc.width; ++k) {
      const size_t byte = enc.big_endian ? i + k : i + enc.width - 1 - k;
      u = (u << 8) | static_cast<unsigned char>(text[byte]);
    }
    return u;
  };
  int line = 1;
  const size_t end = text.size() - (text.size() - enc.skip) % enc.width;
  for (size_t i = enc.skip; i < end; i += enc.width) {
    const uint32_t c = unit(i);
    const bool crlf = c == '\r' && i + enc.width < end && unit(i + enc.width) == '\n';
    if (c == '\n' || (c == '\r' && !crlf)) {
      ++line;
      continue;
    }
    if (c == '\t' || c == '\r' || (c >= 0x20 && c != 0x7f)) continue;
    return Error::Errorf("yaml: line {}: the file must not contain the control character 0x{:02x}",
                         line, c);
  }
  return std::nullopt;
}

// YAML takes a carriage return alone as a line break, as the check above counts it; the parser
// does not, so each one becomes a line feed in the parser's copy (in the text's own code units).
std::string withLoneCRAsLF(std::string_view text) {
  const Encoding enc = encodingOf(text);
  std::string out(text);
  auto low = [&](size_t i) -> char& { return out[enc.big_endian ? i + enc.width - 1 : i]; };
  auto is = [&](size_t i, char c) {
    if (low(i) != c) return false;
    for (size_t k = 0; k < enc.width; ++k) {
      const size_t byte = enc.big_endian ? i + k : i + enc.width - 1 - k;
      if (k + 1 < enc.width && out[byte] != 0) return false;
    }
    return true;
  };
  const size_t end = out.size() - (out.size() - enc.skip) % enc.width;
  for (size_t i = enc.skip; i < end; i += enc.width) {
    if (is(i, '\r') && !(i + enc.width < end && is(i + enc.width, '\n'))) low(i) = '\n';
  }
  return out;
}

}  // namespace

namespace {

// The text's structure in ASCII, for the quote check: each code unit in the text's encoding, a
// character other than printable ASCII, tab and the line ends becoming "x" (a byte that is no
// UTF-8, a NEL, U+FFFE, an overlong form, any other letter), and a directive line a comment.
// Quotes, indicators and line ends stay where they were, so the lines are the text's lines.
std::string asciiStructureOf(std::string_view text) {
  const Encoding enc = encodingOf(text);
  std::string out;
  out.reserve(text.size() / enc.width + 1);
  for (size_t i = enc.skip; i + enc.width <= text.size(); i += enc.width) {
    uint32_t c = 0;
    for (size_t k = 0; k < enc.width; ++k) {
      c = (c << 8) |
          static_cast<unsigned char>(text[enc.big_endian ? i + k : i + enc.width - 1 - k]);
    }
    const bool kept = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f);
    out += kept ? static_cast<char>(c) : 'x';
  }
  for (size_t at = 0; at < out.size();) {
    if (out[at] == '%') out[at] = '#';
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// yaml-cpp 0.7 takes a quoted scalar without its closing quote to the end of the text: the rest
// of the file becomes its value. libyaml's scanner (the reader behind PyYAML) refuses it, so the
// text's structure goes through that scanner too, and only its verdict on quoted scalars is
// taken from it; every other judgement stays yaml-cpp's, so each file that loaded before still
// loads. What libyaml would stop at before it reached the quote (a byte or character it refuses,
// a directive it does not know, a tab or a colon where no token may stand) is neutralised in
// that copy, so the verdict does not depend on what comes before the quote (issue 76).
std::optional<Error> unclosedQuoteIn(std::string_view text) {
  std::string copy = asciiStructureOf(text);
  // Each round blanks the character one other refusal stood at; a few are plenty for a file.
  constexpr int kRounds = 16;
  std::optional<Error> out;
  for (int round = 0; round < kRounds && !out; ++round) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(copy.data()),
                                 copy.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    std::optional<size_t> blank;  // where a refusal other than the quote's stood
    for (;;) {
      yaml_token_t token;
      if (yaml_parser_scan(&parser, &token) == 0) {
        if (parser.error == YAML_SCANNER_ERROR && parser.context != nullptr &&
            parser.problem != nullptr &&
            std::string_view(parser.context) == "while scanning a quoted scalar") {
          out = Error::Errorf("yaml: line {}: a quoted value is not closed: {} {}",
                              parser.context_mark.line + 1, parser.problem, parser.context);
        } else if (parser.error == YAML_SCANNER_ERROR) {
          // The copy is ASCII: a mark's index is the byte's.
          blank = parser.problem_mark.index;
        }
        break;
      }
      const bool end = token.type == YAML_STREAM_END_TOKEN;
      yaml_token_delete(&token);
      if (end) break;
    }
    yaml_parser_delete(&parser);
    if (out || !blank || *blank >= copy.size()) break;
    char& c = copy[*blank];
    if (c == ' ' || c == '\n' || c == '\r' || c == '"' || c == '\'') break;
    c = ' ';
  }
  return out;
}

std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  if (ec != std::errc() || ptr != s.data() + at + 4) return std::nullopt;
  return v;
}

bool isHigh(uint32_t v) { return v >= 0xd800 && v <= 0xdbff; }
bool isLow(uint32_t v) { return v >= 0xdc00 && v <= 0xdfff; }

// The low half of a pair as an escape at `at`: "\uDC00".."\uDFFF".
std::optional<uint32_t> lowEscapeAt(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  auto v = hex4(s, at + 2);
  if (!v || !isLow(*v)) return std::nullopt;
  return v;
}

// The pair "\uD83D\uDE00" at `at` becomes the one escape "\U0001F600" (two bytes shorter).
void joinPairAt(std::string& copy, size_t at, uint32_t high, uint32_t low,
                std::vector<size_t>& joined) {
  const uint32_t c = 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
  copy.replace(at, 12, fmt::format("\\U{:08X}", c));
  joined.push_back(at);
}

// yaml-cpp reads each \u escape alone and refuses half of a UTF-16 surrogate pair, the form
// JSON writers (json.dumps among them) give a character above U+FFFF. Where it stopped, inside
// a double-quoted scalar, that pair and every later one of the same scalar become one \U escape
// each, and the caller parses again; a half without its other half is refused in words. None:
// the error is not about a surrogate.
std::optional<base::Status> joinSurrogates(std::string& copy, const YAML::Exception& e,
                                           std::vector<size_t>& joined) {
  constexpr std::string_view kInvalid = "invalid unicode: ";
  if (e.msg.rfind(kInvalid, 0) != 0 || e.mark.is_null()) return std::nullopt;
  uint32_t value = 0;
  std::string_view digits = std::string_view(e.msg).substr(kInvalid.size());
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || !(isHigh(value) || isLow(value))) return std::nullopt;
  const int line = e.mark.line + 1;
  // The escape ends where the parser stopped (a byte offset of a UTF-8 text; a byte order mark
  // is not counted).
  std::optional<size_t> at;
  for (size_t skip : {size_t{0}, size_t{3}}) {
    const size_t end = static_cast<size_t>(e.mark.pos) + skip;
    if (end >= 6 && end <= copy.size() && copy.compare(end - 6, 2, "\\u") == 0 &&
        hex4(copy, end - 4) == value) {
      at = end - 6;
      break;
    }
  }
  auto lone = [&](std::string_view written) {
    return base::Fail(Error::Errorf(
        "yaml: line {}: a lone UTF-16 surrogate \\u{}: a character above U+FFFF is written as a "
        "pair of \\u escapes (high then low, such as \\ud83d\\ude00) or as one \\U escape",
        line, written));
  };
  if (!at) return lone(fmt::format("{:04x}", value));
  const std::string written = copy.substr(*at + 2, 4);
  auto low = lowEscapeAt(copy, *at + 6);
  if (!isHigh(value) || !low) return lone(written);
  joinPairAt(copy, *at, value, *low, joined);
  // On to the scalar's closing quote: its later pairs join in the same pass.
  for (size_t i = *at + 10; i < copy.size();) {
    if (copy[i] == '"') break;
    if (copy[i] != '\\' || i + 1 >= copy.size()) {
      ++i;
      continue;
    }
    const char kind = copy[i + 1];
    if (kind == 'u') {
      auto high = hex4(copy, i + 2);
      auto next = high && isHigh(*high) ? lowEscapeAt(copy, i + 6) : std::nullopt;
      if (next) {
        joinPairAt(copy, i, *high, *next, joined);
        i += 10;
      } else {
        i += 6;  // a lone half: the next parse stops on it and says so
      }
    } else if (kind == 'x') {
      i += 4;
    } else if (kind == 'U') {
      i += 10;
    } else {
      i += 2;
    }
  }
  return base::Ok();
}

}  // namespace

namespace {

// A file without a document: said so, where the reader's own word was "EOF" (issue 76).
constexpr std::string_view kNoSettings =
    "the file holds no settings: it is empty or holds only comments";

// The first line, 1-based, that a tab indents (a tab before its first other character), where
// YAML allows only spaces; a newcomer's editor puts them there, and the parser's own words
// ("illegal map value") do not say so. None when no line is so indented. Said only for an error
// at or after that line.
std::optional<int> tabIndentIn(std::string_view text) {
  int line = 1;
  for (size_t at = 0; at < text.size(); ++line) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(at, end - at);
    size_t first = l.find_first_not_of(" \t");
    if (first != std::string_view::npos &&
        l.substr(0, first).find('\t') != std::string_view::npos && l[first] != '#' &&
        l[first] != '\r') {
      return line;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

base::Result<YamlNode> ParseFirstYamlDocument(std::string_view text) {
  if (auto e = controlByteIn(text)) return base::Fail(std::move(*e));
  std::string copy = withLoneCRAsLF(text);
  std::vector<size_t> joined;
  // Each pass that stops on a surrogate pair joins the pairs of one scalar, so the passes are
  // bounded by the text's double-quoted scalars.
  for (;;) {
    std::istringstream in{copy};
    TreeBuilder builder(joined);
    DocumentProbe further;
    bool second = false, in_second = false;
    try {
      YAML::Parser parser(in);
      if (!parser.HandleNextDocument(builder)) return base::Fail(std::string(kNoSettings));
      in_second = !builder.failure();
      second = in_second && parser.HandleNextDocument(further);
    } catch (const YAML::Exception& e) {
      // What follows the first document is refused as a second one, whatever it holds.
      if (in_second) {
        second = true;
        if (further.line == 0) further.line = e.mark.is_null() ? 0 : e.mark.line + 1;
      } else if (auto joining = joinSurrogates(copy, e, joined)) {
        if (!*joining) return base::Fail(joining->error());
        continue;
      } else if (e.mark.is_null()) {
        return base::Fail(Error::Errorf("yaml: {}", e.msg));
      } else if (auto tab = tabIndentIn(copy); tab && *tab <= e.mark.line + 1) {
        return base::Fail(
            Error::Errorf("yaml: line {}: a tab cannot indent YAML; use spaces", *tab));
      } else {
        return base::Fail(Error::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
      }
    } catch (const std::exception& e) {
      return base::Fail(Error::Errorf("yaml: {}", e.what()));
    }
    if (builder.failure()) return base::Fail(*builder.failure());
    if (auto e = unclosedQuoteIn(copy)) return base::Fail(std::move(*e));
    // Only one document is read, so a further one is refused rather than silently dropped.
    if (second) {
      return base::Fail(Error::Errorf(
          "yaml: line {}: a second YAML document starts here; the file must hold one document",
          further.line));
    }
    if (!builder.HasRoot()) return base::Fail(std::string(kNoSettings));
    return builder.TakeRoot();
  }
}

}  // namespace grellix::config::internal
