// The input rules on secrets: references only, never a key inside an MCP target.
#include <re2/re2.h>

#include "base/text.h"
#include "log/redact.h"
#include "quarnplugin/state/state.h"

namespace grellix::quarnplugin::state {

namespace {

// The key prefix of the tunnel service's API keys.
constexpr std::string_view kVendorAPIKeyPrefix = "vk_";

constexpr std::string_view kSecretWords =
    "(api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|password|secret)";

struct Patterns {
  std::vector<std::unique_ptr<RE2>> inline_secrets;
  std::unique_ptr<RE2> reference;
};

const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* out = new Patterns;
    std::vector<std::string> texts = {
        RE2::QuoteMeta(std::string(kVendorAPIKeyPrefix)) + "[A-Za-z0-9_-]{12,}",
        R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{12,})",
        R"((?i)\bAuthorization\s*:)",
        "(?i)" + std::string(kSecretWords) + R"(=\S+)",
        R"((?i)\b(VELMAR_ADMIN_KEY|VELMAR_API_KEY|CONTROL_PLANE_API_KEY)=)",
        R"(://[^/\s:@]+:[^/\s:@]+@)",
    };
    for (const auto& t : texts) out->inline_secrets.push_back(std::make_unique<RE2>(t));
    out->reference = std::make_unique<RE2>(
        R"(^(env:[A-Za-z_][A-Za-z0-9_]*|file:.+|\$[A-Za-z_][A-Za-z0-9_]*|\$\{[A-Za-z_][A-Za-z0-9_]*\})$)");
    return out;
  }();
  return *p;
}

}  // namespace

base::Status RejectInlineSecretMaterial(std::string_view value, std::string_view label) {
  const Patterns& p = patterns();
  auto refuse = [&] {
    return base::Fail(NewError(std::string(label) +
                               " appears to contain inline secret material; use env or file "
                               "references instead"));
  };
  for (const auto& re : p.inline_secrets) {
    if (RE2::PartialMatch(value, *re)) return refuse();
  }
  // Then the one rule every sink masks by: what it would hide is inline material, unless it is
  // a reference, or a URL's user name without a password.
  for (const auto& hidden : log::CommandLineHiddenValues(value)) {
    // What a script's assignment hides runs to the script's end ("TOKEN=env:T exec srv"): the
    // value is its first word.
    const std::vector<std::string> words = base::Fields(hidden);
    if (!words.empty() && RE2::FullMatch(words[0], *p.reference)) continue;
    if (hidden.find(':') == std::string::npos &&
        value.find("://" + hidden + "@") != std::string_view::npos) {
      continue;
    }
    return refuse();
  }
  return base::Ok();
}

base::Status ValidateSecretReference(std::string_view value, std::string_view label) {
  if (value.starts_with("env:") || value.starts_with("file:")) return base::Ok();
  return base::Fail(NewError(std::string(label) + " must be an env:NAME or file:/path reference"));
}

}  // namespace grellix::quarnplugin::state
