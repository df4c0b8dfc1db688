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
};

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
       "\\1[REDACTED]", "authorization", true},
      {RE2(R"((?i)(X-Tunnel-Shard-Token:\s*)([^\r\n]+))"), "\\1[REDACTED]", "shard-token", true},
      {RE2(R"((?i)(Cookie:\s*)([^\r\n]+))"), "\\1[REDACTED]", "cookie", true},
      {RE2(R"((?i)(Set-Cookie:\s*)([^\r\n]+))"), "\\1[REDACTED]", "set-cookie", true},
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
void replaceJudgedValue(std::string* s, const RE2& re) {
  const re2::StringPiece in(*s);
  re2::StringPiece g[3];
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool changed = false;
  while (pos < s->size() && re.Match(in, pos, s->size(), RE2::UNANCHORED, g, 3)) {
    const size_t start = static_cast<size_t>(g[0].data() - s->data());
    const size_t end = start + g[0].size();
    if (!internal::NamesNoSecret(std::string_view(g[2].data(), g[2].size()))) {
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
      replaceJudgedValue(&s, p.re);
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
