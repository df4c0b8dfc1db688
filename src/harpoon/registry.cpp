/*
 * Keeps the set of targets that Harpoon may reach and answers questions about it by label or by
 * URL. RegisterTarget checks and normalizes a target, then stores it under its label, in
 * registration order and as a URL key; AllowsURL compares against keys built the same way, so both
 * sides must normalize alike. ExplainBlockedRedirect compares a refused URL with the stored
 * targets and caches its verdict until the next registration. This state sits under mu_, shared
 * for reads and exclusive for writes.
 */
#include "harpoon/registry.h"

#include <algorithm>
#include <boost/url/url_view.hpp>
#include <mutex>

#include "base/text.h"
#include "net/url.h"

namespace grellix::harpoon {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasSchemeAndHost(const Url& u) {
  return !u.scheme().empty() && u.has_authority() && !u.encoded_host().empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding of one path segment; nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The parts of a URL that a redirect is compared by. trimmed_path lets /api and /api/ count as
// equal, while path still tells them apart.
struct Shape {
  std::string scheme;
  std::string host;
  std::string path;
  std::string trimmed_path;
  std::string query;
};

// An empty path and a path of slashes alone both end up as "/" in trimmed_path, so a bare host
// equals the same host with a slash.
Shape AnalyzeRedirectURL(const Url& u) {
  Shape s;
  s.scheme = LowerASCII(u.scheme());
  s.host = LowerASCII(u.encoded_host_and_port());
  s.path = std::string(u.encoded_path());
  if (s.path.empty()) s.path = "/";
  s.trimmed_path = s.path;
  while (!s.trimmed_path.empty() && s.trimmed_path.back() == '/') s.trimmed_path.pop_back();
  if (s.trimmed_path.empty()) s.trimmed_path = "/";
  s.query = std::string(u.encoded_query());
  return s;
}

// The word may stand anywhere in the key, so access_token matches and so does monkey, through
// "key".
bool CredentialLikeKey(std::string_view key) {
  std::string k = LowerASCII(key);
  static const char* const kWords[] = {"token", "key",        "secret",  "pass", "pwd",      "auth",
                                       "sig",   "credential", "session", "code", "assertion"};
  for (const char* w : kWords) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view KindName(RedirectMismatchKind kind) {
  switch (kind) {
    case RedirectMismatchKind::kNotAllowlistedOther:
      return "not_allowlisted_other";
    case RedirectMismatchKind::kSchemeMismatchHttpToHttps:
      return "scheme_mismatch_http_to_https";
    case RedirectMismatchKind::kSchemeMismatchHttpsToHttp:
      return "scheme_mismatch_https_to_http";
    case RedirectMismatchKind::kPathMismatch:
      return "path_mismatch";
    case RedirectMismatchKind::kQueryMismatch:
      return "query_mismatch";
    case RedirectMismatchKind::kHostMismatch:
      return "host_mismatch";
  }
  return "not_allowlisted_other";
}

std::string normalizeToken(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The search drops duplicates after normalizing, and the sort makes the result independent of
// input order: {" B ", "a", "b"} becomes {"a", "b"}.
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    auto n = normalizeToken(t);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string normalizeCategorySource(std::string_view category, std::string_view source) {
  auto c = normalizeToken(category);
  if (!c.empty()) return c;
  return normalizeToken(source);
}

// Expands a known role into its tags; an unknown role becomes its own single tag, and a blank one
// gives none. Table rows pass through normalizeTags, so prmd-auth-server comes back sorted as
// authorization-server, protected-resource-metadata.
std::vector<std::string> roleTags(std::string_view role) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"prmd-resource", {"protected-resource-metadata", "resource"}},
      {"prmd-auth-server", {"protected-resource-metadata", "authorization-server"}},
      {"prmd-source", {"protected-resource-metadata", "source-url"}},
      {"auth-server-metadata", {"auth-server-metadata"}},
      {"issuer", {"auth-server-metadata", "issuer"}},
      {"token-endpoint", {"auth-server-metadata", "token-endpoint"}},
      {"jwks-uri", {"auth-server-metadata", "jwks-uri"}},
      {"introspection-endpoint", {"auth-server-metadata", "introspection-endpoint"}},
      {"registration-endpoint", {"auth-server-metadata", "registration-endpoint"}},
      {"revocation-endpoint", {"auth-server-metadata", "revocation-endpoint"}},
  };
  auto r = normalizeToken(role);
  if (r.empty()) return {};
  if (auto it = kTable.find(r); it != kTable.end()) return normalizeTags(it->second);
  return {r};
}

// Works on a copy and lowers only scheme and host, the parts where case carries no meaning. Path,
// query and port stay as written, so an explicit :443 keeps a URL distinct from one without a
// port.
Result<Url> normalizeURL(const Url* url) {
  if (url == nullptr) return Fail(Error::New("url is required"));
  if (!HasSchemeAndHost(*url)) return Fail(Error::New("url must include scheme and host"));
  Url out = *url;
  // The setters report bad input by throwing; the catch turns that into the Result the callers
  // expect.
  try {
    out.set_scheme(LowerASCII(url->scheme()));
    out.set_encoded_host(LowerASCII(url->encoded_host()));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return out;
}

Result<std::string> normalizedURLKey(const Url* url) {
  auto n = normalizeURL(url);
  if (!n) return Fail(n.error());
  return std::string(n->buffer());
}

// Takes a path already decoded once and decodes each segment again, which catches double encoding:
// %252e%252e arrives as %2e%2e and decodes to "..". An encoded slash is by then a real one and
// splits segments. A segment that does not decode, such as "100%", is refused as well.
bool hasTraversal(std::string_view decoded_path) {
  size_t start = 0;
  while (start <= decoded_path.size()) {
    size_t end = decoded_path.find('/', start);
    if (end == std::string_view::npos) end = decoded_path.size();
    std::string_view seg = decoded_path.substr(start, end - start);
    if (!seg.empty()) {
      auto dec = PathUnescape(seg);
      if (!dec || *dec == "." || *dec == "..") return true;
    }
    start = end + 1;
  }
  return false;
}

// One to 64 characters, the first a lowercase letter or digit: wiki-1 passes, -wiki and Wiki do
// not. RegisterTarget trims but does not lower a label, so capitals are refused.
bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(label[0])) return false;
  return std::all_of(label.begin() + 1, label.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

// Rebuilds the URL for output with the user info and the values of credential-like keys replaced:
// ?token=abc&q=1 becomes ?token=***&q=1. The other parts are copied in their encoded form.
std::string RedactTargetURL(const Url& url) {
  std::string out;
  if (!url.scheme().empty()) out += std::string(url.scheme()) + ":";
  if (url.has_authority()) {
    out += "//";
    if (url.has_userinfo()) out += "***@";
    out += std::string(url.encoded_host_and_port());
  }
  out += std::string(url.encoded_path());
  if (url.has_query()) {
    out += "?";
    bool first = true;
    boost::urls::url_view view(url);
    for (auto param : view.encoded_params()) {
      if (!first) out += "&";
      first = false;
      out += std::string(param.key);
      if (param.has_value) {
        out += "=";
        // The key is decoded before the test, so %74oken is seen as token.
        out += CredentialLikeKey(param.key.decode()) ? "***" : std::string(param.value);
      }
    }
  }
  if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
  return out;
}

std::string RedactTargetURL(std::string_view url_text) {
  auto parsed = net::ParseUrlReference(url_text);
  if (!parsed) return "[invalid url]";
  return RedactTargetURL(*parsed);
}

Registry::Registry(structlog::Logger logger, bool allow_plaintext, size_t limit)
    : logger_(std::move(logger)), allow_plaintext_(allow_plaintext), limit_(limit) {
  explain_cache_order_.reserve(explain_cache_limit_);
}

// limit is signed so that a negative value is caught here instead of turning into a huge size_t.
// The first target that fails ends the build, and no partly filled registry is returned.
Result<std::shared_ptr<Registry>> NewRegistryWithLimit(const structlog::Logger* logger,
                                                       bool allow_plaintext,
                                                       const std::vector<Target>& targets,
                                                       long long limit) {
  if (logger == nullptr) return Fail(Error::New("harpoon: logger is required"));
  if (limit <= 0) return Fail(Error::New("harpoon: registry limit must be positive"));
  auto reg = std::make_shared<Registry>(*logger, allow_plaintext, static_cast<size_t>(limit));
  for (const auto& t : targets) {
    if (auto st = reg->RegisterTarget(t); !st) return Fail(st.error());
  }
  return reg;
}

Status RegisterTarget(Registry* r, const Target& target) {
  if (r == nullptr) return Fail(Error::New("harpoon: registry is nil"));
  return r->RegisterTarget(target);
}

// A null registry counts as empty, which is what lets Routable take one.
size_t Count(const Registry* r) { return r == nullptr ? 0 : r->Count(); }

// Stores a cleaned copy or nothing. Checks on the target itself run before mu_ is taken; those
// that depend on other targets run under it together with the insertion, so two threads cannot
// both claim a label or the last free place.
Status Registry::RegisterTarget(const Target& target) {
  std::string label(base::TrimSpace(target.Label));
  if (label.empty()) return Fail(Error::New("harpoon: target label is required"));
  const std::string q = base::Quote(label);
  if (!IsValidLabel(label)) return Fail(Error::New("harpoon: invalid target label " + q));
  if (!target.BaseURL) return Fail(Error::New("harpoon: target " + q + " base URL is required"));
  const Url& u = *target.BaseURL;
  if (!HasSchemeAndHost(u)) {
    return Fail(Error::New("harpoon: target " + q + " base URL must include scheme and host"));
  }
  if (!allow_plaintext_ && !base::EqualFoldASCII(u.scheme(), "https")) {
    return Fail(Error::New("harpoon: target " + q + " base URL must use https"));
  }
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return Fail(Error::New("harpoon: target " + q + " base URL path must be absolute"));
  }
  if (hasTraversal(u.path())) {
    return Fail(Error::New("harpoon: target " + q + " base URL contains invalid path segments"));
  }
  auto normalized = normalizeURL(&u);
  if (!normalized) {
    return Fail(Error::Wrap(normalized.error(), "harpoon: target " + q + " base URL is invalid"));
  }
  Target rec;
  rec.Label = label;
  rec.Description = std::string(base::TrimSpace(target.Description));
  rec.Category = normalizeCategorySource(target.Category, target.Source);
  // Source repeats the normalized category, so HasTargetFor compares with the category when one
  // was given: category "config" with source "x" is stored as config in both fields.
  rec.Source = rec.Category;
  rec.Tags = normalizeTags(target.Tags);
  rec.InclusionReason = std::string(base::TrimSpace(target.InclusionReason));
  std::string key(normalized->buffer());
  rec.BaseURL = std::move(*normalized);

  std::unique_lock lock(mu_);
  if (targets_.count(label) != 0) {
    return Fail(Error::New("harpoon: duplicate target label " + q));
  }
  if (targets_.size() >= limit_) {
    return Fail(Error::New("harpoon: registry limit " + std::to_string(limit_) + " exceeded"));
  }
  // The three containers change together under the lock; readers follow ordered_ into targets_
  // without testing for a miss.
  targets_.emplace(label, std::move(rec));
  ordered_.push_back(label);
  target_url_keys_.insert(std::move(key));
  // A new target may allow a URL that was explained as blocked, or be a better match for it, so
  // old verdicts go.
  explain_cache_.clear();
  explain_cache_order_.clear();
  return base::Ok();
}

std::vector<Target> Registry::Targets() const {
  std::shared_lock lock(mu_);
  std::vector<Target> out;
  out.reserve(ordered_.size());
  for (const auto& l : ordered_) out.push_back(targets_.find(l)->second);
  return out;
}

size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return targets_.size();
}

std::optional<Target> Registry::Lookup(std::string_view label) const {
  auto l = base::TrimSpace(label);
  std::shared_lock lock(mu_);
  auto it = targets_.find(l);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

Result<Url> Registry::Resolve(std::string_view label) const {
  auto t = Lookup(label);
  if (!t) return Fail(Error::New("unknown target label " + base::Quote(label)));
  if (!t->BaseURL) return Fail(Error::New("target " + base::Quote(label) + " has empty url"));
  return *t->BaseURL;
}

// Applies registration's scheme, host and path-segment rules to the URL, then demands an exact key
// match. A target does not open the paths below it: with only /api registered, /api/x is refused.
bool Registry::AllowsURL(const Url& url) const {
  if (!HasSchemeAndHost(url)) return false;
  if (!allow_plaintext_ && !base::EqualFoldASCII(url.scheme(), "https")) return false;
  if (hasTraversal(url.path())) return false;
  auto key = normalizedURLKey(&url);
  if (!key) return false;
  std::shared_lock lock(mu_);
  return target_url_keys_.count(*key) != 0;
}

// True when a single target has the URL, the source and every role tag; tags spread over several
// targets do not add up. url_key must come in normalizedURLKey form, and source and role_tags
// already normalized, as they are compared as plain text. With no role_tags the first two are
// enough.
bool Registry::HasTargetFor(std::string_view url_key, std::string_view source,
                            const std::vector<std::string>& role_tags) const {
  std::shared_lock lock(mu_);
  if (target_url_keys_.find(url_key) == target_url_keys_.end()) return false;
  for (const auto& [label, t] : targets_) {
    if (!t.BaseURL || t.Source != source || t.BaseURL->buffer() != url_key) continue;
    bool all = std::all_of(role_tags.begin(), role_tags.end(), [&](const std::string& tag) {
      return std::find(t.Tags.begin(), t.Tags.end(), tag) != t.Tags.end();
    });
    if (all) return true;
  }
  return false;
}

// No value means the URL is allowed after all; otherwise the details name the closest target if
// one was found. URLs that fail the first checks are answered at once and not cached. Among
// targets, a difference of scheme alone wins and ends the scan, then path, then query, then host.
std::optional<RedirectMismatchDetails> Registry::ExplainBlockedRedirect(const Url& url) const {
  RedirectMismatchDetails other;
  other.Reason = std::string(kRedirectNotAllowedReason);
  if (!HasSchemeAndHost(url) || hasTraversal(url.path())) return other;
  auto key = normalizedURLKey(&url);
  if (!key) return other;
  Shape r = AnalyzeRedirectURL(url);

  std::optional<RedirectMismatchDetails> result;
  {
    std::shared_lock lock(mu_);
    if (target_url_keys_.count(*key) != 0) {
      // StoreRedirectExplanation takes mu_ exclusively, so the shared hold must go first or this
      // thread would wait for itself.
      lock.unlock();
      StoreRedirectExplanation(*key, std::nullopt);
      return std::nullopt;
    }
    if (auto it = explain_cache_.find(*key); it != explain_cache_.end()) {
      if (!it->second.has_details) return std::nullopt;
      return it->second.details;
    }
    const Target* path_candidate = nullptr;
    const Target* query_candidate = nullptr;
    const Target* host_candidate = nullptr;
    int host_count = 0;
    for (const auto& label : ordered_) {
      const Target& t = targets_.find(label)->second;
      if (!t.BaseURL) continue;
      Shape s = AnalyzeRedirectURL(*t.BaseURL);
      if (s.host == r.host && s.trimmed_path == r.trimmed_path && s.query == r.query &&
          s.scheme != r.scheme) {
        RedirectMismatchDetails d;
        d.ExpectedURL = std::string(t.BaseURL->buffer());
        d.ExpectedScheme = s.scheme;
        d.ActualScheme = r.scheme;
        d.Reason = std::string(kRedirectNotAllowedReason);
        if (s.scheme == "http" && r.scheme == "https") {
          d.Kind = RedirectMismatchKind::kSchemeMismatchHttpToHttps;
        } else if (s.scheme == "https" && r.scheme == "http") {
          d.Kind = RedirectMismatchKind::kSchemeMismatchHttpsToHttp;
        }
        result = d;
        break;
      }
      // The full paths are compared here, so /api against /api/ counts as a path mismatch although
      // the trimmed paths agree. The first such target in registration order is kept.
      if (!path_candidate && s.host == r.host && s.scheme == r.scheme && s.query == r.query &&
          s.path != r.path) {
        path_candidate = &t;
      }
      if (!query_candidate && s.host == r.host && s.scheme == r.scheme &&
          s.trimmed_path == r.trimmed_path && s.query != r.query) {
        query_candidate = &t;
      }
      if (s.host != r.host && s.scheme == r.scheme && s.trimmed_path == r.trimmed_path &&
          s.query == r.query) {
        host_candidate = &t;
        // Host matches are counted because a suggestion is made only if there is exactly one; two
        // targets equal but for the host leave no clear choice.
        ++host_count;
      }
    }
    if (!result) {
      RedirectMismatchDetails d;
      d.Reason = std::string(kRedirectNotAllowedReason);
      if (path_candidate) {
        d.Kind = RedirectMismatchKind::kPathMismatch;
        d.ExpectedURL = std::string(path_candidate->BaseURL->buffer());
      } else if (query_candidate) {
        d.Kind = RedirectMismatchKind::kQueryMismatch;
        d.ExpectedURL = std::string(query_candidate->BaseURL->buffer());
      } else if (host_count == 1) {
        d.Kind = RedirectMismatchKind::kHostMismatch;
        d.ExpectedURL = std::string(host_candidate->BaseURL->buffer());
      }
      result = d;
    }
  }
  StoreRedirectExplanation(*key, result);
  return result;
}

void Registry::StoreRedirectExplanation(
    const std::string& key, const std::optional<RedirectMismatchDetails>& details) const {
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  size_t limit = explain_cache_limit_ > 0 ? explain_cache_limit_ : 256;
  // Only a new key joins the order list, so a key stands in it once. Past the limit the oldest
  // insertion goes first; a later hit or rewrite does not renew a key.
  if (explain_cache_.count(key) == 0) {
    explain_cache_order_.push_back(key);
    while (explain_cache_order_.size() > limit) {
      explain_cache_.erase(explain_cache_order_.front());
      explain_cache_order_.erase(explain_cache_order_.begin());
    }
  }
  CacheEntry& e = explain_cache_[key];
  e.has_details = details.has_value();
  e.details = details.value_or(RedirectMismatchDetails{});
}

// Works on the copies from Targets(), so the redaction runs outside the lock. These rows feed the
// startup log.
std::vector<std::map<std::string, std::string>> Registry::SummarizeTargets() const {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& t : Targets()) {
    out.push_back({{"label", t.Label},
                   {"url", t.BaseURL ? RedactTargetURL(*t.BaseURL) : std::string()},
                   {"desc", t.Description}});
  }
  return out;
}

}  // namespace grellix::harpoon
