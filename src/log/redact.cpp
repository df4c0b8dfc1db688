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
};

// The secret words of the assignment and JSON-member passes.
#define GRELLIX_SECRET_WORDS \
  "(?:api[_-]?key|access_token|refresh_token|id_token|client_secret|code|password|secret)"

// The scheme names as one alternation ("Bearer|Basic|...").
std::string authSchemes() {
  std::string out;
  for (std::string_view s : internal::kAuthSchemes) {
    if (!out.empty()) out += '|';
    out += s;
  }
  return out;
}

const std::array<Pass, 9>& passes() {
  static const std::array<Pass, 9> p = {{
      // Any credential, and the proxy's header; a known scheme name stays readable. Only real
      // scheme names count: any first word would keep a bare credential followed by words.
      {RE2(R"((?i)((?:Proxy-)?Authorization:\s*(?:(?:)" + authSchemes() + R"()\s+)?)([^\r\n]+))"),
       "\\1[REDACTED]", "authorization"},
      {RE2(R"((?i)(X-Tunnel-Shard-Token:\s*)([^\r\n]+))"), "\\1[REDACTED]", "shard-token"},
      {RE2(R"((?i)(Cookie:\s*)([^\r\n]+))"), "\\1[REDACTED]", "cookie"},
      {RE2(R"((?i)(Set-Cookie:\s*)([^\r\n]+))"), "\\1[REDACTED]", "set-cookie"},
      {RE2(R"(\bvm-[A-Za-z0-9_-]{10,}\b)"), std::string(kVendorKeyPrefix) + "REDACTED",
       std::string(kVendorKeyPrefix)},
      // Every parameter named like a credential, and the authorization code.
      {RE2(R"((?i)([?&](?:[^=&#\s]*(?:key|token|secret|passw|pwd|auth|sig|credential|session)[^=&#\s]*|code)=)([^&#\s]+))"),
       "\\1[REDACTED]", "="},
      {RE2("(?i)\\b(" GRELLIX_SECRET_WORDS "\\s*=\\s*)([^&\\s]+)"), "\\1[REDACTED]", "="},
      {RE2("(?i)(\"" GRELLIX_SECRET_WORDS "\"\\s*:\\s*)(\"(?:\\\\.|[^\"])*\"|[^\\s,\\}\\]]+)"),
       "\\1\"[REDACTED]\"", "\""},
      // The whole user information, with or without a password.
      {RE2(R"((?i)\b([a-z][a-z0-9+.-]*://)[^/@\s]+@)"), "\\1[REDACTED]@", "://"},
  }};
  return p;
}

#undef GRELLIX_SECRET_WORDS

bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
  return it != hay.end();
}

// Every passes' pattern compiles; a broken one would let credentials through silently.
[[maybe_unused]] const bool kPatternsChecked = [] {
  for (const auto& p : passes()) {
    if (!p.re.ok()) std::abort();
  }
  return true;
}();

}  // namespace

std::string RedactText(std::string_view text) {
  std::string s(text);
  if (s.empty()) return s;
  for (const auto& p : passes()) {
    if (!containsFold(s, p.needle)) continue;
    RE2::GlobalReplace(&s, p.re, p.rewrite);
  }
  // The run's literal secrets go wherever this text goes.
  ApplyRunSecrets(&s);
  return s;
}

}  // namespace grellix::log
