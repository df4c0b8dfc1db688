/*
 * Turns the URL bundles arriving on the host bus into Harpoon targets. startHostRegistration
 * resolves its collaborators and appends a lifecycle hook whose thread receives bundles and passes
 * each to registerHostBundle. That function brings a record's host into dial form, asks the
 * classifier, falls back to a policy built from the same bundle, drops what is already registered,
 * finds a free label and registers the target. A record that fails a step is logged and skipped,
 * so the rest of the bundle still goes through. The registry is what carries over from one bundle
 * to the next.
 */
#include "harpoon/autoreg.h"

#include <thread>

#include "base/text.h"
#include "config/config.h"
#include "di/container.h"
#include "log/logger.h"

namespace grellix::harpoon {

using base::Context;
using base::Error;
using base::Fail;
using base::Status;
using structlog::String;

namespace {

// Gives the form that the policy and the classifier compare: no IPv6 brackets, lower case, one
// trailing dot removed. "[::1]" becomes "::1" and "Auth.Example." becomes "auth.example".
std::string normalizedHostname(const Url& u) {
  std::string h(u.encoded_host());
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  h = base::ToLower(base::TrimSpace(h));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// The URL as it is dialled: the one trailing dot of an IP literal or of "localhost" is dropped
// here, where the host is classified, and the target is registered with that form, so the host
// classified and the host the request reaches are one (a resolver takes "127.0.0.1." for a name;
// issue 78).
Url dialForm(const Url& u) {
  const std::string h(u.encoded_host());
  // With at least two characters, the part before the dot is not empty, which the back() call
  // below relies on.
  if (h.size() < 2 || h.back() != '.') return u;
  const std::string bare = h.substr(0, h.size() - 1);
  // Only a single trailing dot is dropped; "127.0.0.1.." is returned as it came.
  if (bare.back() == '.') return u;
  // Other names keep their dot, because it marks a fully qualified name for the resolver.
  if (!hostclassifier::IsIPLiteral(bare) && !base::EqualFoldASCII(bare, "localhost")) return u;
  Url out = u;
  out.set_encoded_host(bare);
  return out;
}

// A missing tag reads as an empty string, so callers treat missing and empty alike.
std::string tagValue(const hostbus::URLRecord& r, hostbus::TagKey key) {
  const std::string* v = r.TagValue(key);
  return v ? *v : std::string();
}

bool isOAuthURLRecord(const hostbus::URLRecord& r) {
  return base::ToLower(base::TrimSpace(tagValue(r, hostbus::TagKeySource))) == "oauth";
}

struct PolicyEntry {
  std::string host;
  bool allow_subdomain = false;
  bool operator==(const PolicyEntry&) const = default;
};

// Collects the hosts that the bundle's protected-resource records may vouch for. Since each host
// must equal the anchor, the result has at most one entry, and an empty anchor gives an empty
// policy.
std::vector<PolicyEntry> newPolicy(const hostbus::URLBundle& bundle, const std::string& anchor) {
  std::vector<PolicyEntry> policy;
  for (const auto& r : bundle.urls) {
    if (!isOAuthURLRecord(r)) continue;
    auto role = base::ToLower(base::TrimSpace(tagValue(r, hostbus::TagKeyRole)));
    if (role != "prmd-resource" && role != "prmd-source") continue;
    std::string host = r.url ? normalizedHostname(*r.url) : "";
    // Trust comes from the operator's configuration: a document cannot name other hosts.
    if (host.empty() || host != anchor) continue;
    PolicyEntry e;
    // An address has no subdomains, so it is matched exactly.
    if (hostclassifier::IsIPLiteral(host)) {
      e = {host, false};
    } else if (hostclassifier::HasRegistrableDomain(host)) {
      // With the anchor "mcp.corp.example" this admits "login.mcp.corp.example" but not its
      // sibling "login.corp.example".
      e = {host, true};
    } else {
      // A bare name such as "localhost", or a public suffix such as "co.uk", gets no entry;
      // allowing subdomains of a suffix would admit unrelated hosts.
      continue;
    }
    if (std::find(policy.begin(), policy.end(), e) == policy.end()) policy.push_back(e);
  }
  return policy;
}

bool policyAllows(const std::vector<PolicyEntry>& policy, const hostbus::URLRecord& r) {
  if (policy.empty() || !isOAuthURLRecord(r) || !r.url) return false;
  std::string h = normalizedHostname(*r.url);
  if (h.empty()) return false;
  for (const auto& e : policy) {
    // The added dot keeps the match on a label boundary, so "xcorp.example" does not pass for
    // "corp.example".
    if (h == e.host || (e.allow_subdomain && h.ends_with("." + e.host))) return true;
  }
  return false;
}

}  // namespace

std::string sanitizeLabel(std::string_view s) {
  std::string in = base::ToLower(base::TrimSpace(s));
  std::string out;
  bool run = false;
  for (char c : in) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out += c;
      run = false;
    } else if (!run) {
      // A run of other characters becomes one "-", while "-" and "_" from the input are copied
      // each time, so "a--b" keeps both dashes.
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of("-_");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of("-_");
  out = out.substr(b, e - b + 1);
  // Only ASCII is left at this point, so the cut cannot split a multi-byte character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::string labelWithNumericSuffix(std::string_view label, int n) {
  std::string suffix = "-" + std::to_string(n);
  std::string base(label);
  // The base gives way, not the suffix: "-1" leaves 62 characters for it. If the suffix were cut
  // instead, different values of n could yield the same label.
  if (base.size() > 64 - suffix.size()) base.resize(64 - suffix.size());
  while (!base.empty() && (base.back() == '-' || base.back() == '_')) base.pop_back();
  // A base made only of separators is empty by now, and the label must not start with the suffix's
  // dash.
  if (base.empty()) base = "x";
  return base + suffix;
}

Status registerHostBundle(const hostbus::URLBundle& bundle,
                          const hostclassifier::HostClassifier* classifier, Registry* registry,
                          const structlog::Logger* logger, const std::string& anchor_host) {
  // This check comes first, so a missing logger is an error only when there is something to
  // register with.
  if (registry == nullptr || classifier == nullptr) return base::Ok();
  if (logger == nullptr) return Fail(Error::New("logger is required"));
  const Context none;
  // Built from the whole bundle before the loop, so a record may come ahead of the
  // protected-resource record that admits it.
  auto policy = newPolicy(bundle, anchor_host);
  for (size_t pos = 0; pos < bundle.urls.size(); ++pos) {
    const auto& rec = bundle.urls[pos];
    if (!rec.url) {
      logger->Info(none, "harpoon host auto-registration skipped: missing url");
      continue;
    }
    const std::string role = tagValue(rec, hostbus::TagKeyRole);
    const std::string source = tagValue(rec, hostbus::TagKeySource);
    const std::string group = tagValue(rec, hostbus::TagKeyGroup);
    const Url dial = dialForm(*rec.url);
    const std::string url = RedactTargetURL(dial);
    auto [priv, reason] = classifier->IsPrivateHost(normalizedHostname(dial));
    // The policy can only widen the classifier's verdict; a host the classifier already accepts
    // keeps the classifier's reason.
    if (!priv && policyAllows(policy, rec)) {
      priv = true;
      reason = "oauth-protected-resource-host";
    }
    if (!priv) {
      logger->Info(none, "harpoon host auto-registration skipped: not private",
                   {String("url", url), String("host", std::string(dial.encoded_host())),
                    String("source", source), String("role", role), String("group", group)});
      continue;
    }
    // The group tag is added only after the check below, so the group plays no part in deciding
    // whether a target is already there.
    auto tags = roleTags(role);
    // A bundle published again must not fill the registry with copies.
    if (auto key = normalizedURLKey(&dial);
        key && registry->HasTargetFor(*key, normalizeToken(source), tags)) {
      logger->Info(none, "harpoon host auto-registration skipped: already registered",
                   {String("url", url), String("source", source), String("role", role),
                    String("group", group)});
      continue;
    }
    // Without an index tag the position in the bundle stands in, so the label then depends on the
    // order of the records.
    std::string index = tagValue(rec, hostbus::TagKeyIndex);
    std::vector<std::string> parts = {"oauth"};
    if (!role.empty()) parts.push_back(role);
    parts.push_back(index.empty() ? std::to_string(pos) : index);
    // Role "token-endpoint" with index "0" gives "oauth-token-endpoint-0".
    const std::string base_label = sanitizeLabel(base::Join(parts, "-"));
    std::string label;
    // Stays at -1 if no label is free; 0 means the base label was, and a higher value is the
    // suffix used.
    int collisions = -1;
    for (int n = 0; n < 10000; ++n) {
      std::string candidate = n == 0 ? base_label : labelWithNumericSuffix(base_label, n);
      if (!registry->Lookup(candidate)) {
        label = candidate;
        collisions = n;
        break;
      }
    }
    if (collisions < 0) {
      logger->Warn(
          none, "harpoon host auto-registration skipped: no available label",
          {String("base_label", base_label), String("url", url), String("source", source),
           String("role", role), String("group", group), String("inclusion_reason", reason)});
      continue;
    }
    if (collisions > 0) {
      logger->Info(none, "harpoon host auto-registration resolved label collision",
                   {String("base_label", base_label), String("label", label),
                    structlog::Int("collision_count", collisions)});
    }
    auto g = base::ToLower(base::TrimSpace(group));
    if (!g.empty()) tags.push_back("group=" + g);
    Target t;
    t.Label = label;
    t.Description = rec.description;
    t.Category = source;
    t.Source = source;
    t.Tags = tags;
    t.InclusionReason = reason;
    t.BaseURL = dial;
    // The registry applies rules of its own and may still refuse a host accepted above; that ends
    // this record, not the bundle.
    if (auto st = registry->RegisterTarget(t); !st) {
      logger->Warn(none, "harpoon host auto-registration failed",
                   {String("label", label), String("url", url), String("source", source),
                    String("role", role), String("group", group),
                    String("inclusion_reason", reason), String("error", st.error().what())});
      continue;
    }
    logger->Info(
        none, "harpoon host auto-registered",
        {String("label", label), String("url", url), String("source", source), String("role", role),
         String("group", group), String("inclusion_reason", reason)});
  }
  return base::Ok();
}

// The start-up action of the module: a loop over the subscriber queue between start and stop.
Status startHostRegistration(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  auto logger = r.Optional<structlog::Logger>();
  // Two cases are kept apart: a failed result is an error to report, while a null pointer inside a
  // good result means the part is absent.
  if (!logger) return Fail(logger.error());
  auto registry = r.Optional<Registry>();
  if (!registry) return Fail(registry.error());
  auto cfg = r.Optional<config::HarpoonConfig>();
  if (!cfg) return Fail(cfg.error());
  auto mcp_cfg = r.Optional<config::MCPConfig>();
  if (!mcp_cfg) return Fail(mcp_cfg.error());
  auto bus = r.Optional<hostbus::HostRegistrationBus>();
  if (!bus) return Fail(bus.error());
  auto queue = r.Optional<hostbus::SubscriberQueue>(hostbus::kSubscriberName);
  if (!queue) return Fail(queue.error());
  // Without these the feature is off and start-up succeeds. The queue is required only after this
  // point.
  if (!*registry || !*cfg || !lifecycle) return base::Ok();
  if (!*queue) return Fail(Error::New("harpoon host registration: subscriber channel is required"));

  const auto& hc = (*cfg)->host_classifier;
  auto classifier = hostclassifier::NewHostClassifier(hc.include_suffix, hc.include_regex,
                                                      hc.include_loopback, hc.include_private);
  // Must have the same form as normalizedHostname gives, because newPolicy compares the two for
  // equality. It stays empty without a server URL, and no policy entry is then made.
  std::string anchor;
  if (*mcp_cfg && (*mcp_cfg)->server_url) {
    std::string h((*mcp_cfg)->server_url->encoded_host());
    if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    anchor = base::ToLower(h);
    if (!anchor.empty() && anchor.back() == '.') anchor.pop_back();
  }
  structlog::Logger comp = log::WithComponent(*logger ? **logger : structlog::Default(), "harpoon");
  // Derived from the background context and not from the one given to on_start, so the loop lives
  // until on_stop cancels it.
  auto [loop_ctx, cancel] = Context::WithCancel(Context::Background());
  struct Loop {
    std::jthread thread;
  };
  // Shared by both hooks: on_start fills in the thread and on_stop keeps it alive.
  auto loop = std::make_shared<Loop>();
  std::shared_ptr<Registry> reg = *registry;
  std::shared_ptr<hostbus::SubscriberQueue> q = *queue;
  std::shared_ptr<hostbus::HostRegistrationBus> b = *bus;
  lifecycle->Append(
      {.name = "harpoon host registration",
       .on_start = [loop, loop_ctx = loop_ctx, q, classifier, reg, comp,
                    anchor](const Context&) -> Status {
         // The copies let the thread own all it uses. It must not use loop: the thread would then
         // hold its own handle, and the last reference could not go away from outside.
         loop->thread = std::jthread([=] {
           while (!loop_ctx.Done()) {
             auto bundle = q->Receive(loop_ctx);
             // No bundle means that the wait has ended, so the thread finishes.
             if (!bundle) break;
             if (auto st = registerHostBundle(*bundle, classifier.get(), reg.get(), &comp, anchor);
                 !st) {
               comp.Warn(Context(), "harpoon host auto-registration skipped",
                         {String("error", st.error().what())});
             }
           }
         });
         return base::Ok();
       },
       .on_stop = [loop, cancel = cancel, b](const Context&) -> Status {
         cancel();
         (void)hostbus::Close(b);
         // The loop ends at its next wait; it is joined when the hook is dropped.
         return base::Ok();
       }});
  return base::Ok();
}

}  // namespace grellix::harpoon
