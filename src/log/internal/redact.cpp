#include "log/internal/redact.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "log/redact.h"
#include "log/secrets.h"

namespace grellix::log::internal {
namespace {

// A match judged on its own: the replacement of the whole match, or nothing to keep it.
using matchJudge = std::optional<std::string> (*)(const std::vector<re2::StringPiece>& groups);

std::string str(re2::StringPiece p) { return std::string(p.data(), p.size()); }
std::string_view view(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Every match of re in *s replaced as judge says. A name (the first group) must start where a
// name can start, not inside a longer one. A match judge keeps is passed over up to the end of
// its first group, so a match that starts inside it is still found.
bool replaceJudged(std::string* s, const RE2& re, matchJudge judge, bool name_first = false) {
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> g(static_cast<size_t>(groups) + 1);
  const re2::StringPiece text(*s);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool changed = false;
  while (pos <= s->size() &&
         re.Match(text, pos, s->size(), RE2::UNANCHORED, g.data(), groups + 1)) {
    const size_t start = static_cast<size_t>(g[0].data() - s->data());
    const size_t end = start + g[0].size();
    std::optional<std::string> replacement;
    if (!name_first || start == 0 || !nameChar((*s)[start - 1])) replacement = judge(g);
    if (replacement) {
      out.append(*s, copied, start - copied);
      out += *replacement;
      copied = end;
      changed = true;
      pos = end > start ? end : end + 1;
    } else {
      const size_t first_end = g[1].data() == nullptr
                                   ? start
                                   : static_cast<size_t>(g[1].data() - s->data()) + g[1].size();
      pos = first_end > start ? first_end : start + 1;
    }
  }
  if (!changed) return false;
  out.append(*s, copied, std::string::npos);
  *s = std::move(out);
  return true;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
  return it != hay.end();
}

bool isAuthSchemeName(std::string_view word) {
  return std::any_of(std::begin(kAuthSchemes), std::end(kAuthSchemes),
                     [&](std::string_view s) { return base::EqualFoldASCII(s, word); });
}

// The number of "/"-separated parts of letters, digits and "._-" in rest; 0 when one is
// empty or holds another character.
size_t pathParts(std::string_view rest) {
  std::vector<std::string> segments = base::Split(std::string(rest), "/");
  const bool parts = std::all_of(segments.begin(), segments.end(), [](const std::string& seg) {
    return !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
  });
  return parts ? segments.size() : 0;
}

// A value that reads as a file's path: "/", "~/", "./" or "../" first, then segments of
// letters, digits and "._-", at least two of them ("./keys/id_ed25519").
bool filePath(std::string_view v) {
  size_t start = 0;
  if (v.rfind("~/", 0) == 0 || v.rfind("./", 0) == 0) {
    start = 2;
  } else if (v.rfind("../", 0) == 0) {
    start = 3;
  } else if (v.rfind('/', 0) == 0) {
    start = 1;
  } else {
    return false;
  }
  return pathParts(v.substr(start)) >= 2;
}

// A key or keystore's file ("./certs/srv-key.pem", "/etc/ks.p12", "~/.ssh/id_ed25519"): a path
// that starts at "./", "../" or "~/", or one whose last part has an extension; it names where
// the credential is, no credential (issue 75).
bool keyFilePath(std::string_view v) {
  for (std::string_view start : {"./", "../", "~/"}) {
    // After such a start one part is a path too ("./client-key.pem").
    if (v.rfind(start, 0) == 0) return pathParts(v.substr(start.size())) >= 1;
  }
  if (!filePath(v)) return false;
  const std::string_view last = v.substr(v.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < last.size() &&
         std::all_of(last.begin() + static_cast<long>(dot) + 1, last.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

bool NamesNoSecret(std::string_view value) {
  // A placeholder of a fixed text ("export KEY=...", "key=value)", "--token <token>").
  if (!value.empty() && value.find_first_not_of('.') == std::string_view::npos) return true;
  // The punctuation and quotes around a value in a sentence or a fixed text.
  while (!value.empty() &&
         std::string_view("`)\"'.,;").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  while (!value.empty() &&
         std::string_view("`(\"'").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  auto variable = [](std::string_view n) {
    return !n.empty() && (std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_') &&
           std::all_of(n.begin(), n.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
           });
  };
  if (value.rfind("env:", 0) == 0) return variable(value.substr(4));
  // A file the program or the server reads the credential from, as the runtimes' check takes
  // it ("file:" and anything; issue 75).
  if (value.size() > 5 && value.rfind("file:", 0) == 0) return true;
  // The absence of a credential ("--auth none"), a key's file ("./certs/srv-key.pem").
  if (base::EqualFoldASCII(value, "none") || keyFilePath(value)) return true;
  // A shell's variable as environments name them ("$GH_TOKEN", "${API_KEY}"); "$ecret" may be
  // a password's own spelling.
  auto environment = [&](std::string_view n) {
    return variable(n) &&
           std::none_of(n.begin(), n.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  // "${NAME}" in any case (braces are no password's spelling), also with a default that
  // names no secret itself ("${TOK:-none}", "${A-$B}"; issue 75).
  if (value.size() > 3 && value.substr(0, 2) == "${" && value.back() == '}') {
    const std::string_view inner = value.substr(2, value.size() - 3);
    const size_t op = inner.find_first_of(":-=");
    if (op == std::string_view::npos) return variable(inner);
    std::string_view rest = inner.substr(op);
    if (rest.rfind(":-", 0) == 0 || rest.rfind(":=", 0) == 0) {
      rest.remove_prefix(2);
    } else if (rest[0] == '-' || rest[0] == '=') {
      rest.remove_prefix(1);
    } else {
      return false;
    }
    return variable(inner.substr(0, op)) && (rest.empty() || NamesNoSecret(rest));
  }
  if (value.size() > 1 && value[0] == '$') return environment(value.substr(1));
  if (value == "\u2026" || value == "value" || value == "VALUE") return true;
  return value.size() > 2 && value.front() == '<' && value.back() == '>' &&
         variable(value.substr(1, value.size() - 2));
}

namespace {

// A query parameter the query rule takes ("?api_key=K", "&X-Amz-Signature=S", "?code=C").
// A query name as the server reads it ("api%5Fkey" is api_key).
std::string percentDecoded(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::optional<std::string> judgeQuery(const std::vector<re2::StringPiece>& g) {
  if (!base::IsSensitiveQueryName(percentDecoded(view(g[2])))) return std::nullopt;
  return str(g[1]) + str(g[2]) + "=" + std::string(kRedacted);
}

// An assignment "name=value" or "name = value" with a name the rule takes.
std::optional<std::string> judgeAssignment(const std::vector<re2::StringPiece>& g) {
  if (!IsSensitiveName(view(g[1]))) return std::nullopt;
  const std::string_view value = view(g[0]).substr(g[1].size() + g[2].size());
  if (NamesNoSecret(value) || value.rfind(kRedacted, 0) == 0) return std::nullopt;
  return str(g[1]) + str(g[2]) + std::string(kRedacted);
}

// A JSON member "name": value (also written inside a JSON string, \"name\": \"value\") with a
// name the rule takes.
std::optional<std::string> judgeMember(const std::vector<re2::StringPiece>& g) {
  // A quoted URL before a colon ("Get \"https://h/oauth-x\": context deadline") names none.
  if (view(g[2]).find_first_of("/:") != std::string_view::npos) return std::nullopt;
  // A quoted word whose value an earlier pass hid ("exec: \"TOKEN=[REDACTED]\": not found")
  // names no member: the text after it stays readable.
  if (view(g[2]).find(kRedacted) != std::string_view::npos) return std::nullopt;
  if (!IsSensitiveName(view(g[2]))) return std::nullopt;
  const std::string quote = str(g[1]);
  // A scheme name alone ("token_type": "Bearer") is no credential.
  std::string_view value = view(g[4]);
  if (value.size() >= 2 * quote.size() && value.substr(0, quote.size()) == quote) {
    value = value.substr(quote.size(), value.size() - 2 * quote.size());
  }
  if (isAuthSchemeName(value) || NamesNoSecret(value)) return std::nullopt;
  return quote + str(g[2]) + str(g[3]) + quote + std::string(kRedacted) + quote;
}

// The user information of a URL, up to the last "@" before the host, with or without a
// password ("https://me@corp.example:pw@host/" shows "https://[REDACTED]@host/").
std::optional<std::string> judgeUserInfo(const std::vector<re2::StringPiece>& g) {
  return str(g[1]) + std::string(kRedacted) + "@";
}

// The password of "user:password@host" without a scheme (a DSN such as
// "user:pw@tcp(db:3306)/app"), up to the last "@" before the host. A package or image
// reference ("npm:pkg@1.0", "img:tag@sha256:...") is none.
std::optional<std::string> judgeSchemelessUserInfo(const std::vector<re2::StringPiece>& g) {
  const std::string_view user = view(g[2]);
  const std::string_view host = view(g[4]);
  // A user of digits is none ("12:30@utc" is a time).
  if (std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  for (std::string_view spec : {"npm", "jsr", "node", "git", "github", "gitlab", "mailto"}) {
    if (base::EqualFoldASCII(user, spec)) return std::nullopt;
  }
  for (std::string_view digest : {"sha256:", "sha384:", "sha512:"}) {
    if (host.size() >= digest.size() &&
        base::EqualFoldASCII(host.substr(0, digest.size()), digest)) {
      return std::nullopt;
    }
  }
  return str(g[1]) + str(g[2]) + ":" + std::string(kRedacted) + "@" + str(g[4]);
}

// A bearer credential in any text; a scheme's parameters ("Bearer realm=\"x\"") stay.
std::optional<std::string> judgeBearer(const std::vector<re2::StringPiece>& g) {
  const std::string_view value = view(g[3]);
  // A sentence about the scheme ("Bearer token required") names no credential.
  for (std::string_view word : {"token", "tokens", "auth", "authentication", "authorization",
                                "credentials", "scheme", "realm", "required", "missing", "invalid",
                                "expected", "header", "is", "was", "or", "and"}) {
    if (base::EqualFoldASCII(value, word)) return std::nullopt;
  }
  if (!value.empty() && value.back() == '=' && !g[4].empty()) return std::nullopt;
  return str(g[1]) + str(g[2]) + std::string(kRedacted) + str(g[4]);
}

// "name: value" or "name=value" in a body that is not JSON, the value with its scheme.
std::optional<std::string> judgeBodyPair(const std::vector<re2::StringPiece>& g) {
  if (!IsSensitiveName(view(g[1]))) return std::nullopt;
  return str(g[1]) + str(g[2]) + std::string(kRedacted);
}

struct judgedPass {
  RE2 re;
  // The pass can only match where this text occurs (lower case, any letter case in the text).
  std::string needle;
  matchJudge judge;
  bool name_first;
};

const std::array<judgedPass, 7>& judgedPasses() {
  static const std::array<judgedPass, 7> p = {{
      {RE2(R"(([?&])([^=&#\s"\\]+)=([^&#\s"\\]+))"), "=", judgeQuery, false},
      {RE2(R"(([A-Za-z0-9_.\-]+)(\s*=\s*)(?:"(?:[^"\\]|\\.)*"|'[^']*'|[^&\s"']+))"), "=",
       judgeAssignment, true},
      {RE2(R"re((")([^"\\\s]{1,128})("\s*:\s*)("(?:[^"\\]|\\.)*"|[^\s,\}\]\{\["\\]+))re"), "\"",
       judgeMember, false},
      {RE2(R"re((\\")([^"\\\s]{1,128})(\\"\s*:\s*)(\\"(?:[^"\\]|\\[^"])*\\"|[^\s,\}\]\{\["\\]+))re"),
       "\\\"", judgeMember, false},
      {RE2(R"((?i)\b([a-z][a-z0-9+.-]*://)[^/?#\s"<>\\]+@)"), "://", judgeUserInfo, false},
      {RE2(R"re((^|[\s"'=,;(\[{<>|])([A-Za-z0-9._%+~\-]+):([^\s/"<>\\]+)@([A-Za-z0-9\[(][^\s/"'<>\\]{0,7}))re"),
       "@", judgeSchemelessUserInfo, false},
      {RE2(R"((?i)\b(bearer)(\s+)([A-Za-z0-9._~+/\-]+=*)("?))"), "bearer", judgeBearer, false},
  }};
  return p;
}

const RE2& BodyPairPattern() {
  // name: value, name=value, "name": "value" (a broken JSON text)
  static const RE2 re(
      R"re((?i)([a-z0-9_\-]+)(["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|token)\s+)?[^"'&\s,;}\]]+)re");
  return re;
}

// A whole value that is an authorization header value.
const RE2& AuthValuePattern() {
  static const RE2 re(R"((?i)\s*(bearer|basic|token)\s+\S+\s*)");
  return re;
}
// A bearer credential inside other text.
const RE2& BearerPattern() {
  static const RE2 re(R"((?i)\b(bearer)\s+[A-Za-z0-9._~+/=\-]+)");
  return re;
}

// Every pattern compiles; a broken one would let credentials through silently.
[[maybe_unused]] const bool kPatternsChecked = [] {
  for (const auto& p : judgedPasses()) {
    if (!p.re.ok() || p.re.NumberOfCapturingGroups() < 1) std::abort();
  }
  if (!BodyPairPattern().ok()) std::abort();
  return true;
}();

bool RedactString(std::string& s) {
  if (RE2::FullMatch(s, AuthValuePattern())) {
    s = std::string(kRedacted);
    return true;
  }
  bool changed = false;
  if (replaceJudged(&s, judgedPasses()[4].re, judgeUserInfo)) changed = true;
  if (RE2::GlobalReplace(&s, BearerPattern(), "\\1 [REDACTED]") > 0) changed = true;
  return changed;
}

bool hideContainerMembers(std::string* s);

}  // namespace

void RedactJudged(std::string* s) {
  if (s->find('"') != std::string::npos) hideContainerMembers(s);
  for (const auto& p : judgedPasses()) {
    if (!containsFold(*s, p.needle)) continue;
    replaceJudged(s, p.re, p.judge, p.name_first);
  }
}

namespace {

// One JSON text read token by token, as written, without a parser that can throw: the whole
// text must be one object or array (blanks around it), every byte read (a NUL is no end of
// input but a byte no JSON text holds), every string and number checked by the grammar. The
// tokens keep their places, so a redaction replaces values where they stand.
enum class tokenKind : uint8_t {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  kColon,
  kComma,
  kString,
  kNumber,
  kLiteral
};

struct jsonToken {
  tokenKind kind;
  size_t begin, end;
  size_t match = 0;  // for a container's first token, the index of its last
};

bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of a string token starting at i (its quote), past the closing quote; npos when it is
// no JSON string.
size_t readJSONString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++i >= s.size()) return std::string_view::npos;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (i + 4 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2]) ||
            !hexDigit(s[i + 3]) || !hexDigit(s[i + 4])) {
          return std::string_view::npos;
        }
        i += 4;
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The end of a number token starting at i; npos when it is none.
size_t readJSONNumber(std::string_view s, size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !digit(s[i])) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !digit(s[i])) return std::string_view::npos;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return std::string_view::npos;
    while (i < s.size() && digit(s[i])) ++i;
  }
  return i;
}

// The tokens of a text that is one JSON object or array; nothing for any other text.
std::optional<std::vector<jsonToken>> readJSONTokens(std::string_view s) {
  enum class want { kValue, kValueOrEnd, kName, kNameOrEnd, kColon, kCommaOrEnd, kNothing };
  std::vector<jsonToken> out;
  std::vector<size_t> open;  // indexes of the containers' first tokens
  want w = want::kValue;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (jsonBlank(c)) {
      ++i;
      continue;
    }
    const bool value = w == want::kValue || w == want::kValueOrEnd;
    auto valueDone = [&] { w = open.empty() ? want::kNothing : want::kCommaOrEnd; };
    if ((c == '{' || c == '[') && value) {
      // The text itself is an object or an array.
      open.push_back(out.size());
      out.push_back({c == '{' ? tokenKind::kObjectBegin : tokenKind::kArrayBegin, i, i + 1});
      w = c == '{' ? want::kNameOrEnd : want::kValueOrEnd;
      ++i;
    } else if ((c == '}' || c == ']') && !open.empty() &&
               (w == want::kCommaOrEnd || w == (c == '}' ? want::kNameOrEnd : want::kValueOrEnd)) &&
               out[open.back()].kind ==
                   (c == '}' ? tokenKind::kObjectBegin : tokenKind::kArrayBegin)) {
      out[open.back()].match = out.size();
      out.push_back({c == '}' ? tokenKind::kObjectEnd : tokenKind::kArrayEnd, i, i + 1});
      open.pop_back();
      ++i;
      valueDone();
    } else if (c == ',' && w == want::kCommaOrEnd) {
      const bool object = out[open.back()].kind == tokenKind::kObjectBegin;
      out.push_back({tokenKind::kComma, i, i + 1});
      w = object ? want::kName : want::kValue;
      ++i;
    } else if (c == ':' && w == want::kColon) {
      out.push_back({tokenKind::kColon, i, i + 1});
      w = want::kValue;
      ++i;
    } else if (c == '"' &&
               (w == want::kName || w == want::kNameOrEnd || (value && !open.empty()))) {
      const size_t end = readJSONString(s, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back({tokenKind::kString, i, end});
      if (w == want::kName || w == want::kNameOrEnd) {
        w = want::kColon;
      } else {
        valueDone();
      }
      i = end;
    } else if ((c == '-' || digit(c)) && value && !open.empty()) {
      const size_t end = readJSONNumber(s, i);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back({tokenKind::kNumber, i, end});
      valueDone();
      i = end;
    } else if (value && !open.empty() &&
               (s.substr(i, 4) == "true" || s.substr(i, 5) == "false" ||
                s.substr(i, 4) == "null")) {
      const size_t end = i + (c == 'f' ? 5 : 4);
      out.push_back({tokenKind::kLiteral, i, end});
      valueDone();
      i = end;
    } else {
      return std::nullopt;
    }
  }
  if (w != want::kNothing) return std::nullopt;
  return out;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a string token readJSONTokens checked (its quotes included); a lone surrogate
// reads as U+FFFD.
std::string decodeJSONString(std::string_view token) {
  std::string out;
  const std::string_view s = token.substr(1, token.size() - 2);
  auto hex4 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char h = s[at + k];
      v = v * 16 + static_cast<uint32_t>(digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          const uint32_t low = hex4(i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        appendUTF8(out, cp);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

std::string jsonQuote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

namespace {

// A member of a credential member's object that says what the credential is, not the
// credential ("token": {"type": "bearer", "value": "V"}): its value is read on.
bool namesWhatNotSecret(std::string_view name) {
  std::string last = base::ToLower(name.substr(name.find_last_of("_-. ") + 1));
  if (name.find_last_of("_-. ") == std::string_view::npos) last = base::ToLower(name);
  static constexpr std::string_view kWhat[] = {
      "type",   "kind",    "state",  "status",   "mode",  "scheme", "method",  "id",
      "name",   "enabled", "issuer", "provider", "realm", "url",    "uri",     "endpoint",
      "expiry", "expires", "in",     "at",       "ttl",   "format", "version", "scope",
      "scopes", "alg",     "kid",    "host",     "port",  "header", "location"};
  return std::find(std::begin(kWhat), std::end(kWhat), last) != std::end(kWhat);
}

// A member name the rule takes; a quoted URL ("https://h/oauth-x") or a name a mask is in
// names none.
bool credentialMemberName(std::string_view name) {
  return name.find_first_of("/:") == std::string_view::npos &&
         name.find(kRedacted) == std::string_view::npos && IsSensitiveName(name);
}

// How a value of a JSON text is shown.
enum class valueRule : uint8_t {
  kRead,        // read on: strings through the text rule, members judged
  kCredential,  // a credential member's value: scalars hidden, a container's values hidden
  kWhole,       // inside a credential's container: hidden whole, a container too
};

// The one JSON reading of every JSON redaction (a text, a dumped body): the values of members
// the rule takes hidden (a scalar; an array's values; an object's values but those that say
// what the credential is; a container inside them whole), every other string through
// read_string, and with list the run's secrets replaced in names, strings and numbers, each as
// its decoded text. Quotes, blanks and delimiters stay as written, so the text stays JSON.
std::string redactJSONTokens(std::string_view text, const std::vector<jsonToken>& toks,
                             std::string (*read_string)(const std::string&), bool list) {
  struct level {
    bool object;
    bool credential;                      // the container is a credential member's value
    valueRule member = valueRule::kRead;  // the rule for the value after the last name
  };
  std::vector<level> stack;
  std::string out;
  size_t copied = 0;
  auto replace = [&](size_t from, size_t to, const std::string& with) {
    out.append(text, copied, from - copied);
    out += with;
    copied = to;
  };
  const std::string redacted = "\"" + std::string(kRedacted) + "\"";
  for (size_t t = 0; t < toks.size(); ++t) {
    const jsonToken& k = toks[t];
    if (k.kind == tokenKind::kColon || k.kind == tokenKind::kComma) continue;
    if (k.kind == tokenKind::kObjectEnd || k.kind == tokenKind::kArrayEnd) {
      stack.pop_back();
      continue;
    }
    if (k.kind == tokenKind::kString && !stack.empty() && stack.back().object &&
        (toks[t - 1].kind == tokenKind::kObjectBegin || toks[t - 1].kind == tokenKind::kComma)) {
      std::string name = decodeJSONString(text.substr(k.begin, k.end - k.begin));
      if (list && ApplyRunSecrets(&name)) replace(k.begin, k.end, jsonQuote(name));
      level& l = stack.back();
      if (l.credential) {
        l.member = namesWhatNotSecret(name) ? valueRule::kRead : valueRule::kWhole;
      } else {
        l.member = credentialMemberName(name) ? valueRule::kCredential : valueRule::kRead;
      }
      continue;
    }
    valueRule rule = valueRule::kRead;
    if (!stack.empty()) {
      rule = stack.back().object ? stack.back().member
                                 : (stack.back().credential ? valueRule::kWhole : valueRule::kRead);
    }
    switch (k.kind) {
      case tokenKind::kObjectBegin:
      case tokenKind::kArrayBegin:
        if (rule == valueRule::kWhole) {
          replace(k.begin, toks[k.match].end, redacted);
          t = k.match;
          break;
        }
        stack.push_back({k.kind == tokenKind::kObjectBegin, rule == valueRule::kCredential});
        break;
      case tokenKind::kString: {
        const std::string value = decodeJSONString(text.substr(k.begin, k.end - k.begin));
        if (rule != valueRule::kRead) {
          // A scheme name alone ("token_type": "Bearer") is no credential.
          if (!isAuthSchemeName(value)) replace(k.begin, k.end, redacted);
        } else {
          std::string masked = read_string(value);
          if (list) ApplyRunSecrets(&masked);
          if (masked != value) replace(k.begin, k.end, jsonQuote(masked));
        }
        break;
      }
      case tokenKind::kNumber: {
        std::string number(text.substr(k.begin, k.end - k.begin));
        if (rule != valueRule::kRead || (list && ApplyRunSecrets(&number))) {
          replace(k.begin, k.end, redacted);
        }
        break;
      }
      default:
        break;  // true, false and null say nothing
    }
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied, std::string_view::npos);
  return out;
}

std::string readText(const std::string& s) { return RedactText(s); }

std::string readBodyString(const std::string& s) {
  std::string out = s;
  RedactString(out);
  return out;
}

// In a text that is no JSON document (a truncated body, two documents, a NUL after one), a
// credential member whose value is an array or an object ("\"Authorization\":[\"V\"]"): the
// value read as JSON is hidden as the JSON reading hides it; one that is no JSON, or never
// closes, is hidden whole.
bool hideContainerMembers(std::string* s) {
  static const RE2 re(R"re(("([^"\\\s]{1,128})"\s*:\s*)[\[{])re");
  const re2::StringPiece text(*s);
  re2::StringPiece g[3];
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos < s->size() && re.Match(text, pos, s->size(), RE2::UNANCHORED, g, 3)) {
    const size_t open = static_cast<size_t>(g[0].data() - s->data()) + g[0].size() - 1;
    if (!credentialMemberName(view(g[2]))) {
      pos = open;
      continue;
    }
    // The value's end: its brackets counted outside strings.
    size_t depth = 0;
    size_t end = s->size();
    bool in_string = false;
    for (size_t i = open; i < s->size(); ++i) {
      const char c = (*s)[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        end = i + 1;
        break;
      }
    }
    std::string shown = "\"" + std::string(kRedacted) + "\"";
    const std::string named = "{\"token\":" + s->substr(open, end - open) + "}";
    if (auto toks = readJSONTokens(named)) {
      const std::string hidden = redactJSONTokens(named, *toks, readBodyString, false);
      shown = hidden.substr(9, hidden.size() - 10);
    }
    out.append(*s, copied, open - copied);
    out += shown;
    copied = end;
    pos = end;
  }
  if (copied == 0) return false;
  out.append(*s, copied, std::string::npos);
  *s = std::move(out);
  return true;
}

}  // namespace

std::optional<std::string> RedactJSONText(std::string_view text) {
  auto tokens = readJSONTokens(text);
  if (!tokens) return std::nullopt;
  return redactJSONTokens(text, *tokens, readText, true);
}

std::string RedactBody(std::string_view body) {
  std::string_view trimmed = base::TrimSpace(body);
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    // A log reader, and every walk of the record after it, reads a deep body nested; past the
    // bound it is withheld.
    if (base::NestedDeeperThan(trimmed, kMaxBodyDepth)) {
      return fmt::format("[body withheld: JSON nested deeper than {} levels, {} bytes]",
                         kMaxBodyDepth, body.size());
    }
    // A body is JSON only when the whole of it is.
    if (auto tokens = readJSONTokens(body)) {
      return redactJSONTokens(body, *tokens, readBodyString, false);
    }
  }
  std::string out(body);
  hideContainerMembers(&out);
  replaceJudged(&out, BodyPairPattern(), judgeBodyPair, true);
  RedactString(out);
  return out;
}

std::string RedactTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (eq != std::string_view::npos && base::IsSensitiveQueryName(percentDecoded(key))) {
      out.append(key);
      out.push_back('=');
      out.append(kRedacted);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

constexpr std::string_view kBlanks = " \t\n\r";

bool hasBlank(std::string_view s) { return s.find_first_of(kBlanks) != std::string_view::npos; }

bool isHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool isAuthScheme(std::string_view word) {
  return std::any_of(std::begin(kAuthSchemes), std::end(kAuthSchemes),
                     [&](std::string_view s) { return base::EqualFoldASCII(s, word); });
}

// A script nested deeper than this is hidden whole rather than read.
constexpr int kMaxScriptDepth = 16;

// A program that runs code given on its command line, and the flags (or the subcommand) that
// take the code. The code is hidden whole: it is a program of its own, in any language.
struct interpreter {
  std::string_view program;
  std::string_view code_flags;  // blank-separated
  // The short options that take no value, which a cluster ending in a code flag may hold
  // ("python -Ic", "perl -lne"); none: the interpreter reads no clusters.
  std::string_view cluster_letters = "";
  // Flags in any letter case and abbreviated ("-Com" for "-Command").
  bool loose = false;
};

constexpr interpreter kInterpreters[] = {
    {"python", "-c", "bBdEhiIOqsSuvVx"},
    {"pypy", "-c", "bBdEhiIOqsSuvVx"},
    {"node", "-e --eval -p --print -pe -ep"},
    {"nodejs", "-e --eval -p --print -pe -ep"},
    {"bun", "-e --eval -p --print"},
    {"tsx", "-e --eval -p --print"},
    {"ts-node", "-e --eval -p --print"},
    {"deno", "eval"},
    {"ruby", "-e", "acdlnpsSvwWy"},
    {"jruby", "-e", "acdlnpsSvwWy"},
    {"perl", "-e -E", "acfilnpsStTuUvwWX"},
    {"php", "-r -R -B -E"},
    {"lua", "-e"},
    {"luajit", "-e"},
    {"rscript", "-e"},
    {"julia", "-e -E --eval --print"},
    {"elixir", "-e --eval"},
    {"osascript", "-e"},
    {"pwsh", "-command -encodedcommand -ec", "", true},
    {"powershell", "-command -encodedcommand -ec", "", true},
};

// The password flags of programs that take one on their command line, judged by the program
// word as the interpreters' code flags are: glued only ("mysql -pV"; "-p V" names a database),
// glued or the next word ("sshpass -p V"), or the part after the file's ":" ("curl --cert
// c.pem:V").
struct passwordFlag {
  std::string_view program;
  std::string_view subcommand;  // the flag counts after it only ("docker login -p V")
  std::string_view flag;
  enum class form { kGlued, kGluedOrNext, kAfterColon } how;
};

constexpr passwordFlag kPasswordFlags[] = {
    {"mysql", "", "-p", passwordFlag::form::kGlued},
    {"mariadb", "", "-p", passwordFlag::form::kGlued},
    {"mysqldump", "", "-p", passwordFlag::form::kGlued},
    {"mariadb-dump", "", "-p", passwordFlag::form::kGlued},
    {"mysqladmin", "", "-p", passwordFlag::form::kGlued},
    {"sshpass", "", "-p", passwordFlag::form::kGluedOrNext},
    {"redis-cli", "", "-a", passwordFlag::form::kGluedOrNext},
    {"zip", "", "-P", passwordFlag::form::kGluedOrNext},
    {"docker", "login", "-p", passwordFlag::form::kGluedOrNext},
    {"podman", "login", "-p", passwordFlag::form::kGluedOrNext},
    {"curl", "", "--cert", passwordFlag::form::kAfterColon},
    {"curl", "", "-E", passwordFlag::form::kAfterColon},
};

// A program word's name: "/usr/bin/python3.12" is python, "mysql.exe" is mysql.
std::string programName(std::string_view word) {
  if (word.empty() || word[0] == '-' || word.find('=') != std::string_view::npos) return "";
  std::string name = base::ToLower(word.substr(word.rfind('/') + 1));
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
  return name;
}

bool hasPasswordFlags(std::string_view name) {
  return std::any_of(std::begin(kPasswordFlags), std::end(kPasswordFlags),
                     [&](const passwordFlag& f) { return f.program == name; });
}

// The interpreter a program word names ("/usr/bin/python3.12" is python), if any.
const interpreter* interpreterOf(std::string_view word) {
  std::string name = programName(word);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) {
    name.pop_back();
  }
  for (const auto& i : kInterpreters) {
    if (name == i.program) return &i;
  }
  return nullptr;
}

// What the words read so far say of the next one.
struct wordState {
  enum class expect { kAny, kCredential, kHeaderValue, kUserPassword, kCode, kArgName, kScript };
  expect next = expect::kAny;
  int depth = 0;
  // The interpreter named in this command line, whose code flags are looked for.
  const interpreter* interp = nullptr;
  // The program with password flags named in this command line, and whether its subcommand
  // came.
  std::string program;
  bool subcommand = false;
  // The program named in this command line that takes a script as a word of its own: a shell
  // ("sh -c S", "bash -lc S") or env ("env -S S").
  enum class scriptTaker { kNone, kShell, kEnv };
  scriptTaker taker = scriptTaker::kNone;
  // When given, what the rule hides: each value itself, as the child gets it.
  std::vector<std::string>* hidden = nullptr;
  // Whether the word being masked was read as a script.
  bool script = false;
};

// A hidden value itself, as the child gets it.
void hide(wordState* st, std::string_view value) {
  if (st->hidden == nullptr) return;
  value = base::TrimSpace(value);
  // What a pass masked already is no value of its own; a file's path (a key file after
  // "--ssh-key") is shown masked but is no secret of the run.
  if (!value.empty() && value.find(kRedacted) == std::string_view::npos && !filePath(value)) {
    st->hidden->emplace_back(value);
  }
}

// The original text under each "[REDACTED]" of masked, when masked is original with some parts
// replaced by it; none when the two cannot be lined up.
std::optional<std::vector<std::string>> hiddenParts(std::string_view original,
                                                    std::string_view masked) {
  std::vector<std::string_view> kept;
  for (size_t at = 0;;) {
    size_t next = masked.find(kRedacted, at);
    kept.push_back(masked.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + kRedacted.size();
  }
  if (kept.size() < 2) return std::nullopt;
  const std::string_view first = kept.front(), last = kept.back();
  if (original.size() < first.size() + last.size() || original.substr(0, first.size()) != first ||
      original.substr(original.size() - last.size()) != last) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  size_t pos = first.size();
  const size_t end = original.size() - last.size();
  for (size_t i = 1; i + 1 < kept.size(); ++i) {
    size_t found = original.find(kept[i], pos);
    if (found == std::string_view::npos || found + kept[i].size() > end) return std::nullopt;
    out.emplace_back(original.substr(pos, found - pos));
    pos = found + kept[i].size();
  }
  out.emplace_back(original.substr(pos, end - pos));
  return out;
}

// What a text pass hid in one word, as the word lines up with its masked form; nothing where
// it does not line up.
void hideChanged(wordState* st, std::string_view word, std::string_view masked) {
  if (st->hidden == nullptr || word == masked) return;
  if (auto parts = hiddenParts(word, masked)) {
    for (const auto& p : *parts) {
      // A user name alone ("ssh://deploy@h") is shown masked but is no secret of the run.
      if (p.find(':') == std::string::npos &&
          word.find("://" + p + "@") != std::string_view::npos) {
        continue;
      }
      hide(st, p);
    }
  }
}

// RedactText over one word, what it hides kept.
std::string redactWordText(std::string_view word, wordState* st) {
  std::string out = RedactText(word);
  hideChanged(st, word, out);
  return out;
}

std::string maskWord(std::string_view word, wordState* st);
std::string maskLine(std::string_view line, wordState* st, base::WordSyntax syntax);

// A code flag of the line's interpreter: the code hidden, given in this word ("-cCODE",
// "--eval=CODE") or the next ("-c CODE", "-Ic CODE", "perl -lne CODE").
std::optional<std::string> maskCode(std::string_view word, wordState* st) {
  if (word.size() < 2) return std::nullopt;
  const bool dash = word[0] == '-';
  std::vector<std::string> flags = base::Fields(st->interp->code_flags);
  const std::string lower = base::ToLower(word);
  for (const auto& f : flags) {
    // A loose flag is any abbreviation of the flag's name ("-c", "-Com", "-EncodedCommand").
    if (word == f || (st->interp->loose && dash && f.rfind(lower, 0) == 0)) {
      st->next = wordState::expect::kCode;
      return std::string(word);
    }
  }
  if (!dash) return std::nullopt;
  for (const auto& f : flags) {
    if (f.size() > 2 && f[1] == '-' && word.rfind(f + "=", 0) == 0) {
      return f + "=" + std::string(kRedacted);
    }
  }
  // A cluster is short options only: letters the interpreter reads as options without a value
  // ("-Ic"), so "-rtime" (ruby's -r with its value) or "-NoProfile" is none.
  const std::string_view options = st->interp->cluster_letters;
  const bool letters = word[1] != '-' && std::all_of(word.begin() + 1, word.end() - 1, [&](char c) {
                         return options.find(c) != std::string_view::npos;
                       });
  for (const auto& f : flags) {
    if (f.size() != 2 || f[1] == '-') continue;
    // A cluster of options ending with the code flag: the code is the next word.
    const bool cluster = letters && word.back() == f[1];
    if (word.size() > 2 && word.rfind(f, 0) == 0) {
      if (cluster) st->next = wordState::expect::kCode;
      return f + std::string(kRedacted);
    }
    if (cluster) {
      st->next = wordState::expect::kCode;
      return std::string(word);
    }
  }
  return std::nullopt;
}

// The flags whose value is "user:password" (curl's -u, --user, -U, --proxy-user).
bool isUserFlag(std::string_view word) {
  return word == "-u" || word == "-U" || word == "--user" || word == "--proxy-user";
}

// "user:password" with the password hidden; a value without ":" is none.
std::optional<std::string> maskUserPassword(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A user and group by number ("--user 1000:1000") hold no password.
  auto number = [](std::string_view n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return digit(c); });
  };
  if (number(value.substr(0, colon)) && number(value.substr(colon + 1))) return std::nullopt;
  return std::string(value.substr(0, colon + 1)) + std::string(kRedacted);
}

// A JSON value inside a command line's word: members by the name rule, every string as a word
// of its own (a command line when it holds blanks), the strings of an array as the words of
// a command ("--token", "T").
bool walkWords(nlohmann::ordered_json& v, int depth, std::vector<std::string>* hidden) {
  if (depth >= kMaxScriptDepth) {
    if (v.is_string() || v.is_object() || v.is_array()) {
      v = std::string(kRedacted);
      return true;
    }
    return false;
  }
  auto maskString = [&](nlohmann::ordered_json& e, wordState* st) {
    const std::string& s = e.get_ref<const std::string&>();
    std::string masked = maskWord(s, st);
    const std::string before = masked;
    RedactString(masked);
    hideChanged(st, before, masked);
    if (masked == s) return false;
    e = std::move(masked);
    return true;
  };
  // A credential member's value, hidden as the JSON reading of a text hides it: a scalar, an
  // array's values, an object's values but those that say what the credential is, a
  // container inside them whole.
  auto whole = [&](nlohmann::ordered_json& e) {
    if (e.is_null() || e.is_boolean()) return;
    if (e.is_string()) {
      if (isAuthSchemeName(e.get_ref<const std::string&>())) return;
      wordState st{.hidden = hidden};
      hide(&st, e.get_ref<const std::string&>());
    }
    e = std::string(kRedacted);
  };
  auto hideCredential = [&](nlohmann::ordered_json& c) {
    if (c.is_array()) {
      for (auto& e : c) whole(e);
    } else if (c.is_object()) {
      for (auto it = c.begin(); it != c.end(); ++it) {
        if (!namesWhatNotSecret(it.key())) {
          whole(it.value());
        } else if (it.value().is_string()) {
          wordState st{.depth = depth + 1, .hidden = hidden};
          maskString(it.value(), &st);
        } else {
          walkWords(it.value(), depth + 1, hidden);
        }
      }
    } else {
      whole(c);
    }
  };
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSensitiveName(it.key()) && !it.value().is_null() && !it.value().is_boolean()) {
        hideCredential(it.value());
        changed = true;
      } else if (it.value().is_string()) {
        wordState st{.depth = depth + 1, .hidden = hidden};
        if (maskString(it.value(), &st)) changed = true;
      } else if (walkWords(it.value(), depth + 1, hidden)) {
        changed = true;
      }
    }
  } else if (v.is_array()) {
    wordState st{.depth = depth + 1, .hidden = hidden};
    for (auto& e : v) {
      if (e.is_string()) {
        if (maskString(e, &st)) changed = true;
      } else if (walkWords(e, depth + 1, hidden)) {
        changed = true;
      }
    }
  }
  return changed;
}

// A word that is a JSON object or array ("--config '{"token":"T"}'"), masked; nothing for any
// other word.
std::optional<std::string> maskJSONWord(std::string_view word, wordState* st) {
  std::string_view t = base::TrimSpace(word);
  if (t.size() < 2 ||
      !((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'))) {
    return std::nullopt;
  }
  // A word is JSON only when the whole of it is (a NUL ends nothing).
  if (!readJSONTokens(t)) return std::nullopt;
  auto doc = base::ParseOrderedJSON(t);
  if (!doc || !(doc->is_object() || doc->is_array())) return std::nullopt;
  if (!walkWords(*doc, st->depth + 1, st->hidden)) return std::string(word);
  return base::MarshalJSON(*doc, {.escape_html = false});
}

// A header word "Name:value" (also curl's "-HName:value"), or "Name:" whose value is the next
// word, with a name IsSensitiveName takes: the value hidden, a scheme name before it kept. A
// flag "--name:value" is judged so too.
std::optional<std::string> maskHeader(std::string_view word, size_t colon, wordState* st) {
  // Blanks before the colon ("X-Api-Key : v") and a slash switch ("/token:v") count too.
  std::string_view name = word.substr(0, colon);
  while (!name.empty() && kBlanks.find(name.back()) != std::string_view::npos) {
    name.remove_suffix(1);
  }
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  // curl's "-HName:value" names the header after its "-H".
  if (name.size() > 2 && name.substr(0, 2) == "-H") name.remove_prefix(2);
  if (!isHeaderName(name) || !IsSensitiveName(name)) return std::nullopt;
  std::string_view value = word.substr(colon + 1);
  size_t start = value.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    st->next = wordState::expect::kHeaderValue;
    return std::string(word);
  }
  std::string_view rest = value.substr(start);
  std::string out(word.substr(0, colon + 1 + start));
  size_t scheme_end = rest.find_first_of(kBlanks);
  if (isAuthScheme(rest.substr(0, scheme_end))) {
    size_t credential = rest.find_first_not_of(
        kBlanks, scheme_end == std::string_view::npos ? rest.size() : scheme_end);
    if (credential == std::string_view::npos) {
      st->next = wordState::expect::kCredential;
      return std::string(word);
    }
    out.append(rest.substr(0, credential));
    rest = rest.substr(credential);
  }
  if (NamesNoSecret(rest)) return std::string(word);
  hide(st, rest);
  return out + std::string(kRedacted);
}

// A word that is a member list or markup but no JSON ("{'token': 'v'}", "{token: v}",
// "<password>v</password>"): the values of members and elements the rule takes hidden. A value
// ends where its own map does: it never runs into a nested one ("{a:{a:...}}" is read once).
const RE2& FlowMemberPattern() {
  static const RE2 re(
      R"re(([{,]\s*)(['"]?)([A-Za-z_$][A-Za-z0-9_$.\-]*)(['"]?)(\s*:\s*)('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|\{[^{}]*\}|\[[^\[\]]*\]|[^,{}\[\]\s]+))re");
  return re;
}
const RE2& ElementPattern() {
  static const RE2 re(R"(<([A-Za-z_][A-Za-z0-9_.:\-]*)>([^<]+)</([A-Za-z_][A-Za-z0-9_.:\-]*)>)");
  return re;
}

// The values the structured judges below hid in the word being masked, and whether one found a
// credential member masked already.
thread_local std::vector<std::string>* structuredValues = nullptr;
thread_local bool structuredMasked = false;

std::optional<std::string> judgeFlowMember(const std::vector<re2::StringPiece>& g) {
  if (g[2] != g[4] || !IsSensitiveName(view(g[3]))) return std::nullopt;
  std::string_view value = view(g[6]);
  std::string quote;
  if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"')) {
    quote = std::string(1, value[0]);
    value = value.substr(1, value.size() - 2);
  }
  // A scheme name alone or a reference is no credential; a masked value is masked already.
  if (isAuthSchemeName(value) || NamesNoSecret(value)) return std::nullopt;
  if (value.rfind(kRedacted.substr(0, 9), 0) == 0) {
    structuredMasked = true;
    return std::nullopt;
  }
  structuredValues->emplace_back(value);
  return str(g[1]) + str(g[2]) + str(g[3]) + str(g[4]) + str(g[5]) + quote +
         std::string(kRedacted) + quote;
}

std::optional<std::string> judgeElement(const std::vector<re2::StringPiece>& g) {
  if (g[1] != g[3] || !IsSensitiveName(view(g[1]))) return std::nullopt;
  if (view(g[2]) == kRedacted) {
    structuredMasked = true;
    return std::nullopt;
  }
  structuredValues->emplace_back(view(g[2]));
  return "<" + str(g[1]) + ">" + std::string(kRedacted) + "</" + str(g[3]) + ">";
}

std::optional<std::string> maskStructured(std::string_view word, wordState* st) {
  std::string out(word);
  std::vector<std::string> values;
  structuredValues = &values;
  structuredMasked = false;
  bool changed = false;
  std::string_view t = base::TrimSpace(word);
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    changed |= replaceJudged(&out, FlowMemberPattern(), judgeFlowMember);
  }
  if (word.find('<') != std::string_view::npos) {
    changed |= replaceJudged(&out, ElementPattern(), judgeElement);
  }
  structuredValues = nullptr;
  // A masked word masks to itself, not read again as a script.
  if (!changed) return structuredMasked ? std::optional<std::string>(out) : std::nullopt;
  for (const auto& v : values) hide(st, v);
  return out;
}

// A connection string "Server=h;User Id=u;Password=a b;": a value of a name the rule takes
// runs to the next ";" ("{...}" braced, ";" in it). Nothing for a word of another shape: every
// part but the first is name=value, the names words of letters and blanks.
std::optional<std::string> maskConnectionString(std::string_view word, wordState* st) {
  if (word.find(';') == std::string_view::npos || word.find('=') == std::string_view::npos) {
    return std::nullopt;
  }
  struct part {
    size_t value_begin, value_end;
    bool hide;
  };
  std::vector<part> parts;
  bool any = false;
  for (size_t at = 0, index = 0; at <= word.size(); ++index) {
    size_t eq = word.find('=', at);
    size_t semi = word.find(';', at);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A part without "=": only the first may be one ("jdbc:sqlserver://h;user=u").
      if (index > 0 && !base::TrimSpace(word.substr(at, semi - at)).empty()) return std::nullopt;
      if (semi == std::string_view::npos) break;
      at = semi + 1;
      continue;
    }
    std::string_view name = base::TrimSpace(word.substr(at, eq - at));
    const bool plain_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '.';
    });
    // A first name of words is a script's ("export A=1; exec srv"), unless a name of words
    // ("Data Source=h;Password=a b;").
    if (index == 0 && hasBlank(name) && !plain_name) return std::nullopt;
    if (!plain_name && index > 0) return std::nullopt;
    size_t begin = eq + 1;
    while (begin < word.size() && word[begin] == ' ') ++begin;
    size_t end = begin < word.size() && word[begin] == '{' ? word.find('}', begin) : begin;
    end = end == std::string_view::npos ? word.size() : word.find(';', end);
    if (end == std::string_view::npos) end = word.size();
    size_t value_end = end;
    while (value_end > begin && word[value_end - 1] == ' ') --value_end;
    // A value that holds a script's syntax (a quote inside it, "$", "|", "&", a redirection,
    // a blank before a flag or a path) is a script's, read word by word
    // ("A=1 srv --token T --dsn \"Host=h;Pwd=p\"").
    const std::string_view v = word.substr(begin, value_end - begin);
    if ((v.size() > 1 && v.find_first_of("\"'", 1) != std::string_view::npos) ||
        v.find_first_of("$`|&<>") != std::string_view::npos) {
      return std::nullopt;
    }
    for (size_t b = v.find(' '); b != std::string_view::npos; b = v.find(' ', b + 1)) {
      if (b + 1 < v.size() && std::string_view("-/.").find(v[b + 1]) != std::string_view::npos) {
        return std::nullopt;
      }
    }
    const bool secret = IsSensitiveName(name) && value_end > begin &&
                        !NamesNoSecret(word.substr(begin, value_end - begin));
    any |= secret;
    parts.push_back({begin, value_end, secret});
    at = end + 1;
  }
  if (!any) return std::nullopt;
  std::string out;
  size_t copied = 0;
  for (const auto& p : parts) {
    if (!p.hide) continue;
    std::string_view value = word.substr(p.value_begin, p.value_end - p.value_begin);
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
      value = value.substr(1, value.size() - 2);
    }
    hide(st, value);
    out.append(word.substr(copied, p.value_begin - copied));
    out += kRedacted;
    copied = p.value_end;
  }
  out.append(word.substr(copied));
  return out;
}

// A word that starts a flag ("--verbose"): no value of the credential flag before it.
bool isLongFlag(std::string_view word) {
  return word.size() > 2 && word[0] == '-' && word[1] == '-' &&
         std::isalpha(static_cast<unsigned char>(word[2]));
}

// A password flag of the line's program: the password hidden, given in this word ("-pV") or
// the next ("sshpass -p V").
std::optional<std::string> maskPasswordFlag(std::string_view word, wordState* st) {
  for (const auto& f : kPasswordFlags) {
    if (f.program != st->program || (!f.subcommand.empty() && !st->subcommand)) continue;
    if (word.rfind(f.flag, 0) != 0) continue;
    std::string_view rest = word.substr(f.flag.size());
    switch (f.how) {
      case passwordFlag::form::kGlued:
        if (rest.empty()) continue;
        break;
      case passwordFlag::form::kGluedOrNext:
        if (rest.empty()) {
          st->next = wordState::expect::kCredential;
          return std::string(word);
        }
        break;
      case passwordFlag::form::kAfterColon:
        if (rest.empty()) {
          st->next = wordState::expect::kUserPassword;
          return std::string(word);
        }
        if (rest[0] != '=') continue;
        if (auto masked = maskUserPassword(rest.substr(1))) {
          hide(st, rest.substr(rest.find(':') + 1));
          return std::string(word.substr(0, f.flag.size() + 1)) + *masked;
        }
        return std::nullopt;
    }
    hide(st, rest);
    return std::string(f.flag) + std::string(kRedacted);
  }
  return std::nullopt;
}

// A word a shell reads as operators only (a script's words end at them, issue 75).
bool isOperatorWord(std::string_view word) {
  return !word.empty() && word.find_first_not_of(";|&<>()") == std::string_view::npos;
}

// An operator that ends a command ("; ", "&&", "|", "(", ")"), not a redirection.
bool isSeparator(std::string_view word) {
  return isOperatorWord(word) && word.find_first_of("<>") == std::string_view::npos;
}

// The shells whose "-c" (alone or ending a cluster, "-lc") takes a script.
bool isShell(std::string_view name) {
  for (std::string_view s : {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash"}) {
    if (name == s) return true;
  }
  return false;
}

// A shell's flag that takes the script as the next word: "-c" or a cluster of letters ending
// with it ("-lc", "-ec").
bool isShellScriptFlag(std::string_view word) {
  return word.size() >= 2 && word[0] == '-' && word.back() == 'c' &&
         std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// A word read as a script, a command line of its own as a shell reads it; its words end at
// blanks and at the shell's operators, which stay as written.
std::string maskScript(std::string_view word, wordState* st) {
  if (st->depth >= kMaxScriptDepth) return std::string(kRedacted);
  ++st->depth;
  const interpreter* outer = st->interp;
  std::string outer_program = std::move(st->program);
  const wordState::scriptTaker outer_taker = st->taker;
  st->interp = nullptr;
  st->program.clear();
  st->taker = wordState::scriptTaker::kNone;
  std::string out = maskLine(word, st, base::WordSyntax::kShellScript);
  // A script whose quotes do not close is read otherwise by a later text that quotes it
  // ("exec: \"srv --token qt\\\"V\": not found"): where it hid something, the script
  // itself is what the list must know.
  std::string error;
  (void)base::SplitCommandWords(word, base::WordSyntax::kShellScript, &error);
  if (!error.empty() && out != word) hide(st, word);
  st->interp = outer;
  st->program = std::move(outer_program);
  st->taker = outer_taker;
  --st->depth;
  st->script = true;
  return out;
}

// One word, its quotes removed, masked: after a credential flag or a header name the whole word;
// a header's value; a credential assignment's value; the code of an interpreter; the password
// of a user flag's "user:password"; a JSON word walked; a word holding blanks (the script of
// "sh -c", "env -S") as a command line of its own, read as a shell reads it; any other word
// through RedactText.
std::string maskWordInner(std::string_view word, wordState* st) {
  switch (st->next) {
    case wordState::expect::kCredential:
      // "password = v", "token : v": the value comes after the sign.
      if (word == "=" || word == ":") return std::string(word);
      st->next = wordState::expect::kAny;
      // A flag or a separator is no value: a flag without one hides nothing; a reference
      // names none.
      if (isLongFlag(word) || isOperatorWord(word) || NamesNoSecret(word)) break;
      // A count ("--keys 3") is none either.
      if (word.size() <= 3 && std::all_of(word.begin(), word.end(), digit)) break;
      hide(st, word);
      return std::string(kRedacted);
    case wordState::expect::kCode:
      // The code goes in its own place; its words are no secrets of their own.
      st->next = wordState::expect::kAny;
      return std::string(kRedacted);
    case wordState::expect::kHeaderValue:
      st->next = wordState::expect::kAny;
      if (NamesNoSecret(word)) break;
      if (!isAuthScheme(word)) {
        hide(st, word);
        return std::string(kRedacted);
      }
      st->next = wordState::expect::kCredential;
      return std::string(word);
    case wordState::expect::kUserPassword:
      st->next = wordState::expect::kAny;
      if (auto masked = maskUserPassword(word)) {
        hide(st, word.substr(word.find(':') + 1));
        return std::move(*masked);
      }
      break;
    case wordState::expect::kArgName:
      // "--arg token V" (jq and its kind): the value of a name the rule takes goes.
      st->next = IsSensitiveName(word) ? wordState::expect::kCredential : wordState::expect::kAny;
      return std::string(word);
    case wordState::expect::kScript:
      // The script of "sh -c", "env -S": read as a script before any other shape, so one
      // that starts with an assignment ("GITHUB_TOKEN=V srv --port 8080") keeps its program.
      st->next = wordState::expect::kAny;
      if (hasBlank(word) || word.find_first_of(";|&<>()") != std::string_view::npos) {
        return maskScript(word, st);
      }
      break;
    case wordState::expect::kAny:
      break;
  }
  if (isOperatorWord(word)) {
    if (isSeparator(word)) {
      st->interp = nullptr;
      st->program.clear();
      st->taker = wordState::scriptTaker::kNone;
    }
    return std::string(word);
  }
  // The script flag of the line's shell or env: the next word is the script.
  if (st->taker == wordState::scriptTaker::kShell && isShellScriptFlag(word)) {
    st->taker = wordState::scriptTaker::kNone;
    st->next = wordState::expect::kScript;
    return std::string(word);
  }
  if (st->taker == wordState::scriptTaker::kEnv) {
    if (word == "-S" || word == "--split-string") {
      st->taker = wordState::scriptTaker::kNone;
      st->next = wordState::expect::kScript;
      return std::string(word);
    }
    for (std::string_view flag : {"--split-string=", "-S"}) {
      if (word.size() > flag.size() && word.rfind(flag, 0) == 0) {
        st->taker = wordState::scriptTaker::kNone;
        st->next = wordState::expect::kScript;
        return std::string(flag) + maskWord(word.substr(flag.size()), st);
      }
    }
  }
  if (st->interp != nullptr) {
    if (auto masked = maskCode(word, st)) return std::move(*masked);
  }
  if (!st->program.empty()) {
    if (auto masked = maskPasswordFlag(word, st)) return std::move(*masked);
    for (const auto& f : kPasswordFlags) {
      if (f.program == st->program && f.subcommand == word) st->subcommand = true;
    }
  }
  if (const interpreter* i = interpreterOf(word)) {
    // Its code flag is the interpreter's now ("sh srv.sh python3 -c CODE").
    st->interp = i;
    st->taker = wordState::scriptTaker::kNone;
  }
  if (std::string name = programName(word); hasPasswordFlags(name)) {
    st->program = std::move(name);
    st->subcommand = false;
  } else if (isShell(name)) {
    st->taker = wordState::scriptTaker::kShell;
  } else if (name == "env") {
    st->taker = wordState::scriptTaker::kEnv;
  }
  if (isUserFlag(word)) {
    st->next = wordState::expect::kUserPassword;
    return std::string(word);
  }
  if (word == "--arg" || word == "--argjson") {
    st->next = wordState::expect::kArgName;
    return std::string(word);
  }
  // A credential after its scheme, wherever it stands ("X-Custom: Bearer V", "Basic V").
  if (base::EqualFoldASCII(word, "Bearer") || base::EqualFoldASCII(word, "Basic") ||
      // netrc's "machine h login u password v"
      base::EqualFoldASCII(word, "password") || base::EqualFoldASCII(word, "passwd")) {
    st->next = wordState::expect::kCredential;
    return std::string(word);
  }
  if (word.size() > 2 && word[0] == '-' && (word[1] == 'u' || word[1] == 'U')) {
    if (auto masked = maskUserPassword(word.substr(2))) {
      hide(st, word.substr(word.find(':') + 1));
      return std::string(word.substr(0, 2)) + *masked;
    }
  }
  if (auto masked = maskJSONWord(word, st)) return std::move(*masked);
  // A word holding blanks may be a script: read word by word first, the shapes after.
  if (!hasBlank(word)) {
    if (auto masked = maskStructured(word, st)) return std::move(*masked);
  }
  size_t sep = word.find_first_of(":=");
  if (sep != std::string_view::npos && sep > 0 && word[sep] == ':') {
    if (auto masked = maskHeader(word, sep, st)) return std::move(*masked);
  }
  if (auto masked = maskConnectionString(word, st)) return std::move(*masked);
  size_t eq = word.find('=');
  if (eq != std::string_view::npos && eq > 0 && !hasBlank(word.substr(0, eq))) {
    std::string_view name = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    std::string out(word.substr(0, eq + 1));
    // An empty value hides nothing ("--token=", a base64 value's padding).
    if (IsSensitiveName(name) && !value.empty()) {
      std::vector<base::CommandWord> words;
      if (hasBlank(value)) {
        std::string error;
        words = base::SplitCommandWords(value, base::WordSyntax::kShellScript, &error);
      }
      // A reference names no secret; a script that starts with one ("TOKEN=$T exec srv") is
      // read on as a script.
      if (NamesNoSecret(value)) return std::string(word);
      if (!words.empty() && NamesNoSecret(words[0].text)) return out + maskWord(value, st);
      hide(st, value);
      // A script that starts with the assignment ("TOKEN=T exec srv"): its value as the shell
      // reads it is the first word.
      if (!words.empty()) hide(st, words[0].text);
      return out + std::string(kRedacted);
    }
    if (isUserFlag(name)) {
      if (auto masked = maskUserPassword(value)) {
        hide(st, value.substr(value.find(':') + 1));
        return out + *masked;
      }
    }
    // The value may be a word of its own: "--header=Name:value", "--command=srv --token T".
    return out + maskWord(value, st);
  }
  if (hasBlank(word)) return maskScript(word, st);
  if (word.size() > 1 && (word[0] == '-' || word[0] == '/') && word.rfind("--no-", 0) != 0 &&
      IsSensitiveName(word) && (word[0] == '-' || word.find('/', 1) == std::string_view::npos)) {
    st->next = wordState::expect::kCredential;
  }
  return std::string(word);
}

// maskWordInner, then every pass over the word: a word read as a script gets the whole-word
// shapes (markup, member lists, connection strings) over what its reading showed, so one
// shape stops no other; any other word gets the text rule over what the word rule left.
std::string maskWord(std::string_view word, wordState* st) {
  const bool outer_script = st->script;
  st->script = false;
  std::string out = maskWordInner(word, st);
  const bool script = st->script;
  st->script = outer_script || script;
  if (!script) return redactWordText(out, st);
  std::vector<std::string> values;
  wordState shapes{.hidden = st->hidden == nullptr ? nullptr : &values};
  if (auto masked = maskStructured(out, &shapes)) out = std::move(*masked);
  if (auto masked = maskConnectionString(out, &shapes)) out = std::move(*masked);
  for (const auto& v : values) {
    if (v.find(kRedacted) == std::string::npos) hide(st, v);
  }
  // And the text passes that judge one match (assignments across blanks, "token = \"V\"";
  // members; user information), none of which runs past its own value.
  const std::string before = out;
  RedactJudged(&out);
  hideChanged(st, before, out);
  return out;
}

// A masked word spelled for the line: bare where nothing needs quoting, else in the quotes it
// was written in where they still hold it ('--header="Name: v"'), else shell-quoted. The line
// splits back into the same words.
std::string respell(std::string_view spelled, const std::string& text) {
  auto has = [&](std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
  };
  // A blank or a quote needs quoting; so does what a shell reads as an operator ("<", ";",
  // "|"...) in a word that was quoted.
  if (!has(text, " \t\n\r'\"\\") && !(has(text, "<>|&;()`") && has(spelled, "'\"\\"))) {
    return text;
  }
  size_t q = spelled.find_first_of("'\"\\");
  // $'...' and $"..." are not quotes to write a masked text in.
  if (q != std::string_view::npos && spelled[q] != '\\' && (q == 0 || spelled[q - 1] != '$') &&
      std::string_view(text).substr(0, q) == spelled.substr(0, q)) {
    const char quote = spelled[q];
    std::string_view rest = std::string_view(text).substr(q);
    if (!has(rest, quote == '"' ? std::string_view("\"\\") : std::string_view("'"))) {
      return std::string(spelled.substr(0, q)) + quote + std::string(rest) + quote;
    }
  }
  return base::ShellQuote(text);
}

// A command line with its words masked; the blanks between words, and every word the rule left
// alone, stay as written.
std::string maskLine(std::string_view line, wordState* st, base::WordSyntax syntax) {
  std::string out;
  size_t at = 0;
  for (const auto& w : base::SplitCommandWords(line, syntax)) {
    out.append(line.substr(at, w.begin - at));
    std::string_view spelled = line.substr(w.begin, w.end - w.begin);
    std::string masked = maskWord(w.text, st);
    if (masked == w.text) {
      out.append(spelled);
    } else {
      out.append(respell(spelled, masked));
    }
    at = w.end;
  }
  out.append(line.substr(at));
  return out;
}

}  // namespace

}  // namespace grellix::log::internal

namespace grellix::log {

std::string RedactCommandLine(std::string_view command) {
  internal::wordState st;
  std::string out = internal::maskLine(command, &st, base::WordSyntax::kCommand);
  // Each word had the text rule on its own, so no pass runs past the word it judged; a line
  // that does not split into words (a quote left open) gets the rule whole.
  std::string error;
  (void)base::SplitCommandWords(command, base::WordSyntax::kCommand, &error);
  if (!error.empty()) return RedactText(out);
  ApplyRunSecrets(&out);
  return out;
}

std::vector<std::string> CommandLineHiddenValues(std::string_view command) {
  std::vector<std::string> out;
  internal::wordState st{.hidden = &out};
  internal::maskLine(command, &st, base::WordSyntax::kCommand);
  return out;
}

std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  internal::wordState st;
  for (const auto& a : args) {
    out.push_back(internal::maskWord(a, &st));
    ApplyRunSecrets(&out.back());
  }
  return out;
}

}  // namespace grellix::log
