#include "log/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "log/internal/redact.h"
#include "log/secrets.h"

namespace grellix::log {

namespace {

// The prefix of the hosted tunnel service's API keys.
constexpr std::string_view kVendorKeyPrefix = "vm-";

struct Pass {
  RE2 re;
  std::string rewrite;
  // A pass can only match where this text occurs (any letter case); empty: always try.
  std::string needle;
  // The value is the second group, kept where it names no secret (a reference, "$TOKEN").
  bool judged = false;
  // The value is a header's, which ends where the text goes on to something else (issue 75):
  // after a scheme whose credential is one word ("Bearer", "Basic") at that word's end; else
  // (no scheme, or one that takes parameters, "Digest username=...") at a "|" or where the next
  // header's "Name: " begins. The rest of the line stays as written
  // ("Authorization: Basic [REDACTED] | Accept: */*").
  bool header_value = false;
};

// The scheme the prefix "Authorization: Scheme " ends with, if any.
std::string_view schemeOf(std::string_view prefix) {
  while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t'))
    prefix.remove_suffix(1);
  const size_t at = prefix.find_last_of(" \t:");
  return at == std::string_view::npos ? prefix : prefix.substr(at + 1);
}

// The schemes whose credentials are a list of parameters, not one word.
bool parameterScheme(std::string_view scheme) {
  for (std::string_view s :
       {"Digest", "AWS4-HMAC-SHA256", "Mutual", "HOBA", "SCRAM-SHA-1", "SCRAM-SHA-256", "vapid"}) {
    if (base::EqualFoldASCII(s, scheme)) return true;
  }
  return false;
}

// The length of a header's value at the front of rest, as Pass::header_value says.
size_t headerValueLength(std::string_view prefix, std::string_view rest) {
  const std::string_view scheme = schemeOf(prefix);
  if (!scheme.empty() && !parameterScheme(scheme)) {
    // One word, up to a quote or backslash after its first byte ("Bearer \"T\"" hides "T).
    const size_t word = std::min(rest.find_first_of(" \t"), rest.size());
    const size_t quote = rest.substr(0, word).find_first_of("\"'\\", 1);
    return quote == std::string_view::npos ? word : quote;
  }
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  size_t end = rest.size();
  for (size_t k = 0; k < rest.size(); ++k) {
    if (rest[k] != ' ' && rest[k] != '\t') continue;
    // " | " between headers; a "|" inside a value ("sid=a|b") is the value's.
    if (k + 1 < rest.size() && rest[k + 1] == '|') {
      end = k;
      break;
    }
    size_t n = k + 1;
    while (n < rest.size() && nameChar(rest[n])) ++n;
    if (n > k + 1 && n + 1 < rest.size() && rest[n] == ':' &&
        (rest[n + 1] == ' ' || rest[n + 1] == '\t')) {
      end = k;
      break;
    }
  }
  while (end > 0 && (rest[end - 1] == ' ' || rest[end - 1] == '\t')) --end;
  return end;
}

// The scheme names as one alternation ("Bearer|Basic|...").
std::string authSchemes() {
  std::string out;
  for (std::string_view s : internal::kAuthSchemes) {
    if (!out.empty()) out += '|';
    out += s;
  }
  return out;
}

const std::array<Pass, 6>& passes() {
  static const std::array<Pass, 6> p = {{
      // Any credential, and the proxy's header; a known scheme name stays readable. Only real
      // scheme names count: any first word would keep a bare credential followed by words.
      {RE2(R"((?i)((?:Proxy-)?Authorization:\s*(?:(?:)" + authSchemes() + R"()\s+)?)([^\r\n]+))"),
       "\\1[REDACTED]", "authorization", true, true},
      {RE2(R"((?i)(X-Tunnel-Shard-Token:\s*)([^\r\n]+))"), "\\1[REDACTED]", "shard-token", true,
       true},
      {RE2(R"((?i)(Cookie:\s*)([^\r\n]+))"), "\\1[REDACTED]", "cookie", true, true},
      {RE2(R"((?i)(Set-Cookie:\s*)([^\r\n]+))"), "\\1[REDACTED]", "set-cookie", true, true},
      {RE2(R"(\bvm-[A-Za-z0-9_-]{10,}\b)"), std::string(kVendorKeyPrefix) + "REDACTED",
       std::string(kVendorKeyPrefix)},
      // A netrc entry ("machine h login u password v").
      {RE2(R"((?i)(\b(?:machine\s+\S+|default)(?:\s+(?:login|account|port)\s+\S+)*\s+password\s+)[^\s"'\\]+)"),
       "\\1[REDACTED]", "password"},
  }};
  return p;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
  return it != hay.end();
}

// Every match of a judged pass replaced, but one whose value names no secret.
void replaceJudgedValue(std::string* s, const RE2& re, bool header_value) {
  const re2::StringPiece in(*s);
  re2::StringPiece g[3];
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool changed = false;
  while (pos < s->size() && re.Match(in, pos, s->size(), RE2::UNANCHORED, g, 3)) {
    const size_t start = static_cast<size_t>(g[0].data() - s->data());
    size_t end = start + g[0].size();
    std::string_view value(g[2].data(), g[2].size());
    if (header_value) {
      value = value.substr(0, headerValueLength(std::string_view(g[1].data(), g[1].size()), value));
      end = static_cast<size_t>(g[2].data() - s->data()) + value.size();
    }
    if (!value.empty() && !internal::NamesNoSecret(value)) {
      out.append(*s, copied, start - copied);
      out.append(g[1].data(), g[1].size());
      out += kRedacted;
      copied = end;
      changed = true;
    }
    pos = end > start ? end : start + 1;
  }
  if (!changed) return;
  out.append(*s, copied, std::string::npos);
  *s = std::move(out);
}

// Every passes' pattern compiles; a broken one would let credentials through silently.
[[maybe_unused]] const bool kPatternsChecked = [] {
  for (const auto& p : passes()) {
    if (!p.re.ok()) std::abort();
  }
  return true;
}();

}  // namespace

// The text of a Go-style quoted word (base::Quote), its escapes read.
std::string goUnquoted(std::string_view q) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out += q[i];
      continue;
    }
    const char e = q[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x':
        if (i + 2 < q.size() && hex(q[i + 1]) >= 0 && hex(q[i + 2]) >= 0) {
          out += static_cast<char>(hex(q[i + 1]) * 16 + hex(q[i + 2]));
          i += 2;
          break;
        }
        out += e;
        break;
      default:
        out += e;
    }
  }
  return out;
}

// A program word an error text quotes ("exec: \"srv --token ab12\": executable file not
// found"), read by the command-line rule as the command attribute is.
void maskQuotedProgramWords(std::string* s) {
  static const RE2 re(R"re((exec: ")((?:[^"\\]|\\.)*)")re");
  const re2::StringPiece in(*s);
  re2::StringPiece g[3];
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool changed = false;
  while (pos < s->size() && re.Match(in, pos, s->size(), RE2::UNANCHORED, g, 3)) {
    const size_t start = static_cast<size_t>(g[2].data() - s->data()) - 1;
    const size_t end = static_cast<size_t>(g[2].data() - s->data()) + g[2].size() + 1;
    const std::string word = goUnquoted(std::string_view(g[2].data(), g[2].size()));
    if (word.find_first_of(" \t") != std::string::npos) {
      const std::string masked = RedactCommandLine(word);
      if (masked != word) {
        out.append(*s, copied, start - copied);
        out += base::Quote(masked);
        copied = end;
        changed = true;
      }
    }
    pos = end;
  }
  if (!changed) return;
  out.append(*s, copied, std::string::npos);
  *s = std::move(out);
}

std::string RedactText(std::string_view text) {
  // A JSON text: the run's literal secrets are replaced in its tokens, each as its decoded
  // text, so the text stays JSON.
  if (auto json = internal::RedactJSONText(text)) return std::move(*json);
  std::string s(text);
  if (s.empty()) return s;
  // The literal secrets first too: a pass that cuts an escaped value short leaves its spelling
  // unmatched by the list.
  ApplyRunSecrets(&s);
  if (s.find("exec: \"") != std::string::npos) maskQuotedProgramWords(&s);
  for (const auto& p : passes()) {
    if (!containsFold(s, p.needle)) continue;
    if (p.judged) {
      replaceJudgedValue(&s, p.re, p.header_value);
    } else {
      RE2::GlobalReplace(&s, p.re, p.rewrite);
    }
  }
  internal::RedactJudged(&s);
  // The run's literal secrets go wherever this text goes.
  ApplyRunSecrets(&s);
  return s;
}

}  // namespace grellix::log
