#include "log/internal/redact.h"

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

// A query parameter the query rule takes ("?api_key=K", "&X-Amz-Signature=S", "?code=C").
std::optional<std::string> judgeQuery(const std::vector<re2::StringPiece>& g) {
  if (!base::IsSensitiveQueryName(view(g[2]))) return std::nullopt;
  return str(g[1]) + str(g[2]) + "=" + std::string(kRedacted);
}

// An assignment "name=value" or "name = value" with a name the rule takes.
std::optional<std::string> judgeAssignment(const std::vector<re2::StringPiece>& g) {
  if (!IsSensitiveName(view(g[1]))) return std::nullopt;
  return str(g[1]) + str(g[2]) + std::string(kRedacted);
}

// A JSON member "name": value (also written inside a JSON string, \"name\": \"value\") with a
// name the rule takes.
std::optional<std::string> judgeMember(const std::vector<re2::StringPiece>& g) {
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
  if (isAuthSchemeName(value)) return std::nullopt;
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

const std::array<judgedPass, 6>& judgedPasses() {
  static const std::array<judgedPass, 6> p = {{
      {RE2(R"(([?&])([^=&#\s]+)=([^&#\s]+))"), "=", judgeQuery, false},
      {RE2(R"(([A-Za-z0-9_.\-]+)(\s*=\s*)(?:"(?:[^"\\]|\\.)*"|'[^']*'|[^&\s"']+))"), "=",
       judgeAssignment, true},
      {RE2(R"re((")([^"\\\s]{1,128})("\s*:\s*)("(?:[^"\\]|\\.)*"|[^\s,\}\]\{\["\\]+))re"), "\"",
       judgeMember, false},
      {RE2(R"re((\\")([^"\\\s]{1,128})(\\"\s*:\s*)(\\"(?:[^"\\]|\\[^"])*\\"|[^\s,\}\]\{\["\\]+))re"),
       "\\\"", judgeMember, false},
      {RE2(R"((?i)\b([a-z][a-z0-9+.-]*://)[^/?#\s"'<>\\]+@)"), "://", judgeUserInfo, false},
      {RE2(R"re((^|[\s"'=,;(\[{<>|])([A-Za-z0-9._%+~\-]+):([^\s/"'<>\\]+)@([A-Za-z0-9\[(][^\s/"'<>\\]{0,7}))re"),
       "@", judgeSchemelessUserInfo, false},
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
      if (IsSensitiveName(it.key()) && !it.value().is_null() && !it.value().is_boolean()) {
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

void RedactJudged(std::string* s) {
  for (const auto& p : judgedPasses()) {
    if (!containsFold(*s, p.needle)) continue;
    replaceJudged(s, p.re, p.judge, p.name_first);
  }
}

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
    if (eq != std::string_view::npos && base::IsSensitiveQueryName(key)) {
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
  // Flags in any letter case and abbreviated ("-Com" for "-Command").
  bool loose = false;
};

constexpr interpreter kInterpreters[] = {
    {"python", "-c"},
    {"pypy", "-c"},
    {"node", "-e --eval -p --print -pe -ep"},
    {"nodejs", "-e --eval -p --print -pe -ep"},
    {"bun", "-e --eval -p --print"},
    {"tsx", "-e --eval -p --print"},
    {"ts-node", "-e --eval -p --print"},
    {"deno", "eval"},
    {"ruby", "-e"},
    {"jruby", "-e"},
    {"perl", "-e -E"},
    {"php", "-r -R -B -E"},
    {"lua", "-e"},
    {"luajit", "-e"},
    {"rscript", "-e"},
    {"julia", "-e -E --eval --print"},
    {"elixir", "-e --eval"},
    {"osascript", "-e"},
    {"pwsh", "-c -e", true},
    {"powershell", "-c -e", true},
};

// The interpreter a program word names ("/usr/bin/python3.12" is python), if any.
const interpreter* interpreterOf(std::string_view word) {
  if (word.empty() || word[0] == '-' || word.find('=') != std::string_view::npos) return nullptr;
  std::string name = base::ToLower(word.substr(word.rfind('/') + 1));
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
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
  enum class expect { kAny, kCredential, kHeaderValue, kUserPassword, kCode };
  expect next = expect::kAny;
  int depth = 0;
  // The interpreter named in this command line, whose code flags are looked for.
  const interpreter* interp = nullptr;
};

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
    if (word == f || (st->interp->loose && dash && lower.rfind(f, 0) == 0)) {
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
  const bool letters = word[1] != '-' && std::all_of(word.begin() + 1, word.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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
  return std::string(value.substr(0, colon + 1)) + std::string(kRedacted);
}

void redactWholeValue(nlohmann::ordered_json& v) {
  if (v.is_array()) {
    for (auto& e : v) e = std::string(kRedacted);
  } else if (!v.is_null()) {
    v = std::string(kRedacted);
  }
}

// A JSON value inside a command line's word: members by the name rule, every string as a word
// of its own (a command line when it holds blanks), the strings of an array as the words of
// a command ("--token", "T").
bool walkWords(nlohmann::ordered_json& v, int depth) {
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
    RedactString(masked);
    if (masked == s) return false;
    e = std::move(masked);
    return true;
  };
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsSensitiveName(it.key()) && !it.value().is_null() && !it.value().is_boolean()) {
        redactWholeValue(it.value());
        changed = true;
      } else if (it.value().is_string()) {
        wordState st{.depth = depth + 1};
        if (maskString(it.value(), &st)) changed = true;
      } else if (walkWords(it.value(), depth + 1)) {
        changed = true;
      }
    }
  } else if (v.is_array()) {
    wordState st{.depth = depth + 1};
    for (auto& e : v) {
      if (e.is_string()) {
        if (maskString(e, &st)) changed = true;
      } else if (walkWords(e, depth + 1)) {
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
  auto doc = base::ParseOrderedJSON(t);
  if (!doc || !(doc->is_object() || doc->is_array())) return std::nullopt;
  if (!walkWords(*doc, st->depth + 1)) return std::string(word);
  return base::MarshalJSON(*doc, {.escape_html = false});
}

// A header word "Name:value" (also curl's "-HName:value"), or "Name:" whose value is the next
// word, with a name IsSensitiveName takes: the value hidden, a scheme name before it kept. A
// flag "--name:value" is judged so too.
std::optional<std::string> maskHeader(std::string_view word, size_t colon, wordState* st) {
  std::string_view name = word.substr(0, colon);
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
  }
  return out + std::string(kRedacted);
}

bool isSeparator(std::string_view word) {
  return word == ";" || word == "&&" || word == "||" || word == "|" || word == "&";
}

// One word, its quotes removed, masked: after a credential flag or a header name the whole word;
// a header's value; a credential assignment's value; the code of an interpreter; the password
// of a user flag's "user:password"; a JSON word walked; a word holding blanks (the script of
// "sh -c", "env -S") as a command line of its own, read as a shell reads it; any other word
// through RedactText.
std::string maskWord(std::string_view word, wordState* st) {
  switch (st->next) {
    case wordState::expect::kCredential:
    case wordState::expect::kCode:
      st->next = wordState::expect::kAny;
      return std::string(kRedacted);
    case wordState::expect::kHeaderValue:
      st->next = wordState::expect::kAny;
      if (!isAuthScheme(word)) return std::string(kRedacted);
      st->next = wordState::expect::kCredential;
      return std::string(word);
    case wordState::expect::kUserPassword:
      st->next = wordState::expect::kAny;
      if (auto masked = maskUserPassword(word)) return std::move(*masked);
      break;
    case wordState::expect::kAny:
      break;
  }
  if (isSeparator(word)) {
    st->interp = nullptr;
    return std::string(word);
  }
  if (st->interp != nullptr) {
    if (auto masked = maskCode(word, st)) return std::move(*masked);
  }
  if (const interpreter* i = interpreterOf(word)) st->interp = i;
  if (isUserFlag(word)) {
    st->next = wordState::expect::kUserPassword;
    return std::string(word);
  }
  if (word.size() > 2 && word[0] == '-' && (word[1] == 'u' || word[1] == 'U')) {
    if (auto masked = maskUserPassword(word.substr(2)))
      return std::string(word.substr(0, 2)) + *masked;
  }
  if (auto masked = maskJSONWord(word, st)) return std::move(*masked);
  size_t sep = word.find_first_of(":=");
  if (sep != std::string_view::npos && sep > 0 && word[sep] == ':') {
    if (auto masked = maskHeader(word, sep, st)) return std::move(*masked);
  }
  size_t eq = word.find('=');
  if (eq != std::string_view::npos && eq > 0 && !hasBlank(word.substr(0, eq))) {
    std::string_view name = word.substr(0, eq);
    std::string out(word.substr(0, eq + 1));
    if (IsSensitiveName(name)) return out + std::string(kRedacted);
    if (isUserFlag(name)) {
      if (auto masked = maskUserPassword(word.substr(eq + 1))) return out + *masked;
    }
    // The value may be a word of its own: "--header=Name:value", "--command=srv --token T".
    return out + maskWord(word.substr(eq + 1), st);
  }
  if (hasBlank(word)) {
    if (st->depth >= kMaxScriptDepth) return std::string(kRedacted);
    ++st->depth;
    const interpreter* outer = st->interp;
    st->interp = nullptr;
    std::string out = maskLine(word, st, base::WordSyntax::kShellScript);
    st->interp = outer;
    --st->depth;
    return out;
  }
  if (word.size() > 1 && word[0] == '-' && IsSensitiveName(word)) {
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
  return RedactText(internal::maskLine(command, &st, base::WordSyntax::kCommand));
}

std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  internal::wordState st;
  for (const auto& a : args) out.push_back(RedactText(internal::maskWord(a, &st)));
  return out;
}

}  // namespace grellix::log
