// Harpoon's allow-list of labelled HTTP targets, with the redirect checks and the small
// normalisation helpers the rest of Harpoon shares.
//
//   auto reg = harpoon::NewRegistryWithLimit(logger, /*allow_plaintext=*/false, targets, 10000);
//   (*reg)->RegisterTarget({.Label = "wiki", .BaseURL = *net::ParseUrl("https://wiki/api")});
//   auto url = (*reg)->Resolve("wiki");        // a private copy of the target's URL
//   (*reg)->AllowsURL(redirect_destination);   // exact URL-key match only
//
// Targets are only ever added. A null registry pointer is harmless for the free functions
// taking a `const Registry*`.
#pragma once

#include <boost/url/url.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "structlog/logger.h"

namespace grellix::harpoon {

using Url = boost::urls::url;

inline constexpr size_t kDefaultRegistryLimit = 10000;

struct Target {
  std::string Label;
  std::string Description;
  std::string Category;
  std::string Source;
  std::vector<std::string> Tags;
  std::string InclusionReason;
  std::optional<Url> BaseURL;
};

enum class RedirectMismatchKind {
  kNotAllowlistedOther,
  kSchemeMismatchHttpToHttps,
  kSchemeMismatchHttpsToHttp,
  kPathMismatch,
  kQueryMismatch,
  kHostMismatch,
};
// "not_allowlisted_other", "scheme_mismatch_http_to_https", ...
std::string_view KindName(RedirectMismatchKind kind);

inline constexpr std::string_view kRedirectNotAllowedReason = "redirect target not in allow list";

struct RedirectMismatchDetails {
  RedirectMismatchKind Kind = RedirectMismatchKind::kNotAllowlistedOther;
  std::string ExpectedURL;
  std::string ExpectedScheme;
  std::string ActualScheme;
  std::string Reason;
};

class Registry {
 public:
  Registry(structlog::Logger logger, bool allow_plaintext, size_t limit);

  base::Status RegisterTarget(const Target& target);

  std::vector<Target> Targets() const;
  size_t Count() const;
  std::optional<Target> Lookup(std::string_view label) const;
  base::Result<Url> Resolve(std::string_view label) const;
  bool AllowsURL(const Url& url) const;
  std::optional<RedirectMismatchDetails> ExplainBlockedRedirect(const Url& url) const;
  // One {label, url, desc} map per target, in registration order; URLs are redacted.
  std::vector<std::map<std::string, std::string>> SummarizeTargets() const;
  bool AllowPlaintext() const { return allow_plaintext_; }
  // True when a target of this source with every one of role_tags already has this URL key
  // (auto-registration skips records published again).
  bool HasTargetFor(std::string_view url_key, std::string_view source,
                    const std::vector<std::string>& role_tags) const;

 private:
  struct CacheEntry {
    bool has_details = false;
    RedirectMismatchDetails details;
  };
  void StoreRedirectExplanation(const std::string& key,
                                const std::optional<RedirectMismatchDetails>& details) const;

  structlog::Logger logger_;
  const bool allow_plaintext_;
  const size_t limit_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Target, std::less<>> targets_;
  std::vector<std::string> ordered_;
  std::set<std::string, std::less<>> target_url_keys_;
  const size_t explain_cache_limit_ = 256;
  mutable std::map<std::string, CacheEntry, std::less<>> explain_cache_;
  mutable std::vector<std::string> explain_cache_order_;
};

// Checks: "harpoon: logger is required", "harpoon: registry limit must be positive", then each
// target through RegisterTarget (the first failure is returned).
base::Result<std::shared_ptr<Registry>> NewRegistryWithLimit(const structlog::Logger* logger,
                                                             bool allow_plaintext,
                                                             const std::vector<Target>& targets,
                                                             long long limit);

// Null-safe forms.
base::Status RegisterTarget(Registry* r, const Target& target);
size_t Count(const Registry* r);

// Shared helpers.
std::string normalizeToken(std::string_view s);
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags);
std::string normalizeCategorySource(std::string_view category, std::string_view source);
std::vector<std::string> roleTags(std::string_view role);
base::Result<Url> normalizeURL(const Url* url);
base::Result<std::string> normalizedURLKey(const Url* url);
bool hasTraversal(std::string_view decoded_path);
bool IsValidLabel(std::string_view label);

// The URL for logs, history and views: user-info replaced by "***", and the values of
// credential-like query parameters (token, key, secret, password, signature, ...) by "***".
std::string RedactTargetURL(const Url& url);
std::string RedactTargetURL(std::string_view url_text);

}  // namespace grellix::harpoon
