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

// What the words read so far say of the next one.
struct wordState {
  enum class expect { kAny, kCredential, kHeaderValue };
  expect next = expect::kAny;
  int depth = 0;
};

std::string maskLine(std::string_view line, wordState* st);

// A header word "Name:value" (also curl's "-HName:value"), or "Name:" whose value is the next
// word, with a name IsSensitiveName takes: the value hidden, a scheme name before it kept.
std::optional<std::string> maskHeader(std::string_view word, size_t colon, wordState* st) {
  std::string_view name = word.substr(0, colon);
  bool sensitive = isHeaderName(name) && IsSensitiveName(name);
  if (!sensitive && name.size() > 2 && name.substr(0, 2) == "-H") {
    sensitive = isHeaderName(name.substr(2)) && IsSensitiveName(name.substr(2));
  }
  if (!sensitive) return std::nullopt;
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
  }
  return out + std::string(kRedacted);
}

// One word, its quotes removed, masked: after a credential flag or a header name the whole word;
// a header's value; a credential assignment's value; a word holding blanks (the script of
// "sh -c", "env -S") as a command line of its own; any other word through RedactText.
std::string maskWord(std::string_view word, wordState* st) {
  switch (st->next) {
    case wordState::expect::kCredential:
      st->next = wordState::expect::kAny;
      return std::string(kRedacted);
    case wordState::expect::kHeaderValue:
      st->next = wordState::expect::kAny;
      if (!isAuthScheme(word)) return std::string(kRedacted);
      st->next = wordState::expect::kCredential;
      return std::string(word);
    case wordState::expect::kAny:
      break;
  }
  size_t sep = word.find_first_of(":=");
  if (sep != std::string_view::npos && sep > 0 && word[sep] == ':') {
    if (auto masked = maskHeader(word, sep, st)) return std::move(*masked);
  }
  size_t eq = word.find('=');
  if (eq != std::string_view::npos && eq > 0 && !hasBlank(word.substr(0, eq))) {
    std::string out(word.substr(0, eq + 1));
    if (sensitiveArgName(word.substr(0, eq))) return out + std::string(kRedacted);
    // The value may be a word of its own: "--header=Name:value", "--command=srv --token T".
    return out + maskWord(word.substr(eq + 1), st);
  }
  if (hasBlank(word)) {
    if (st->depth >= kMaxScriptDepth) return std::string(kRedacted);
    ++st->depth;
    std::string out = maskLine(word, st);
    --st->depth;
    return out;
  }
  if (word.size() > 1 && word[0] == '-' && sensitiveArgName(word)) {
    st->next = wordState::expect::kCredential;
  }
  return RedactText(word);
}

// A masked word spelled for the line: bare where nothing needs quoting, else in the quotes it
// was written in where they still hold it ('--header="Name: v"'), else shell-quoted. The line
// splits back into the same words.
std::string respell(std::string_view spelled, const std::string& text) {
  auto has = [&](std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
  };
  if (!has(text, " \t\n\r'\"\\")) return text;
  size_t q = spelled.find_first_of("'\"\\");
  if (q != std::string_view::npos && spelled[q] != '\\' &&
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
std::string maskLine(std::string_view line, wordState* st) {
  std::string out;
  size_t at = 0;
  for (const auto& w : base::SplitCommandWords(line)) {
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
  return RedactText(internal::maskLine(command, &st));
}

std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  internal::wordState st;
  for (const auto& a : args) out.push_back(RedactText(internal::maskWord(a, &st)));
  return out;
}

}  // namespace grellix::log
