#include "log/internal/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "log/redact.h"

namespace grellix::log::internal {
namespace {

bool ContainsAny(const std::string& lower, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Member names whose values are credentials wherever they sit in a JSON body.
bool IsSensitiveKey(std::string_view key) {
  if (IsSensitiveName(key)) return true;
  std::string k = LowerASCII(key);
  static constexpr std::string_view kExact[] = {
      "proxy_authorization", "set_cookie", "cookies",       "password", "passwd", "access_token",
      "refresh_token",       "id_token",   "client_secret", "secret",   "token",  "bearer_token"};
  for (std::string_view e : kExact) {
    if (k == e) return true;
  }
  return ContainsAny(k, {"shard_token", "shardtoken", "shard-token", "password"});
}

const RE2& UserInfoPattern() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/?#@\s"']+@)");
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
const RE2& KeyValuePattern() {
  // "name": "value", name=value, name: value
  static const RE2 re(
      R"re((?i)((?:proxy[-_]?authorization|authorization|set[-_]?cookie|cookie|[a-z0-9_\-]*api[-_]?key[a-z0-9_\-]*|[a-z0-9_\-]*shard[-_]?token|[a-z0-9_\-]*password|client_secret|access_token|refresh_token|id_token)["']?\s*[:=]\s*["']?)((?:(?:bearer|basic|token)\s+)?[^"'&\s,;}\]]+))re");
  return re;
}

bool RedactString(std::string& s) {
  if (RE2::FullMatch(s, AuthValuePattern())) {
    s = std::string(kRedacted);
    return true;
  }
  bool changed = false;
  if (RE2::GlobalReplace(&s, UserInfoPattern(), "\\1[REDACTED]@") > 0) changed = true;
  if (RE2::GlobalReplace(&s, BearerPattern(), "\\1 [REDACTED]") > 0) changed = true;
  return changed;
}

void RedactWhole(nlohmann::ordered_json& v) {
  if (v.is_array()) {
    for (auto& e : v) e = std::string(kRedacted);
  } else if (!v.is_null()) {
    v = std::string(kRedacted);
  }
}

bool Walk(nlohmann::ordered_json& v) {
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSensitiveKey(it.key()) && !it.value().is_null() && !it.value().is_boolean()) {
        RedactWhole(it.value());
        changed = true;
      } else if (Walk(it.value())) {
        changed = true;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) {
      if (Walk(e)) changed = true;
    }
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (RedactString(s)) {
      v = s;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::string RedactBody(std::string_view body) {
  std::string_view trimmed = base::TrimSpace(body);
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    auto doc = base::ParseOrderedJSON(body);
    if (doc) {
      if (!Walk(*doc)) return std::string(body);
      return base::MarshalJSON(*doc, {.escape_html = false});
    }
  }
  std::string out(body);
  RE2::GlobalReplace(&out, KeyValuePattern(), "\\1[REDACTED]");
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
    if (eq != std::string_view::npos && IsSensitiveKey(key)) {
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

constexpr std::string_view kSensitiveArgParts[] = {"key", "token", "secret",    "passw",
                                                   "pwd", "auth",  "credential"};

bool sensitiveArgName(std::string_view name) {
  std::string lower = LowerASCII(name);
  for (char& c : lower) {
    if (c == '-') c = '_';
  }
  for (auto part : kSensitiveArgParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a command line with the blanks between them, so the line can be put back
// together as written; a quoted part does not end a word.
struct piece {
  std::string text;
  bool word = false;
};

std::vector<piece> splitKeepingBlanks(std::string_view s) {
  std::vector<piece> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (isBlank(s[i])) {
      while (j < s.size() && isBlank(s[j])) ++j;
      out.push_back({std::string(s.substr(i, j - i)), false});
    } else {
      char quote = 0;
      while (j < s.size() && (quote || !isBlank(s[j]))) {
        char c = s[j];
        if (quote) {
          if (c == '\\' && quote == '"' && j + 1 < s.size()) {
            ++j;
          } else if (c == quote) {
            quote = 0;
          }
        } else if (c == '\\' && j + 1 < s.size()) {
          ++j;
        } else if (c == '"' || c == '\'') {
          quote = c;
        }
        ++j;
      }
      out.push_back({std::string(s.substr(i, j - i)), true});
    }
    i = j;
  }
  return out;
}

bool isHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// One word of a command line: a name=value word with a credential-like name keeps only its
// name; *hide_next says whether the word after it is a flag's credential.
std::string redactCommandWord(std::string_view word, bool* hide_next) {
  if (*hide_next) {
    *hide_next = false;
    return std::string(kRedacted);
  }
  size_t eq = word.find('=');
  if (eq != std::string_view::npos && eq > 0) {
    if (sensitiveArgName(word.substr(0, eq))) {
      return std::string(word.substr(0, eq + 1)) + std::string(kRedacted);
    }
    return std::string(word);
  }
  if (word.size() > 1 && word[0] == '-' && sensitiveArgName(word)) *hide_next = true;
  // A header given as words ("X-Api-Key: K", the argument of curl-like -H): the name decides.
  // Authorization lines are the text rule's, which keeps the scheme name readable.
  if (word.size() > 1 && word.back() == ':') {
    std::string_view name = word.substr(0, word.size() - 1);
    std::string lower = LowerASCII(name);
    if (isHeaderName(name) && IsSensitiveName(name) && lower != "authorization" &&
        lower != "proxy-authorization") {
      *hide_next = true;
    }
  }
  return std::string(word);
}

// A word quoted whole with blanks inside is a command line of its own (the script of
// "sh -c '...'"): its words are masked by the same rule, and the quotes stay as written.
std::optional<std::string> redactQuotedScript(std::string_view word) {
  if (word.size() < 2) return std::nullopt;
  char quote = word.front();
  if ((quote != '\'' && quote != '"') || word.back() != quote) return std::nullopt;
  std::string_view inner = word.substr(1, word.size() - 2);
  if (std::find_if(inner.begin(), inner.end(), isBlank) == inner.end()) return std::nullopt;
  return quote + RedactCommandWords(inner) + quote;
}

}  // namespace

}  // namespace grellix::log::internal

namespace grellix::log {

std::string RedactCommandWords(std::string_view command) {
  auto pieces = internal::splitKeepingBlanks(command);
  bool hide_next = false;
  for (auto& p : pieces) {
    if (!p.word) continue;
    bool hidden = hide_next;
    std::string word = internal::redactCommandWord(p.text, &hide_next);
    // A quoted name=value word keeps the word rule; only a word the rule left alone may be a
    // script of its own.
    if (!hidden && word == p.text) {
      if (auto script = internal::redactQuotedScript(p.text)) word = std::move(*script);
    }
    p.text = std::move(word);
  }
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

std::vector<std::string> RedactCommandArgWords(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool hide_next = false;
  for (const auto& a : args) out.push_back(internal::redactCommandWord(a, &hide_next));
  return out;
}

}  // namespace grellix::log
