// Proxy values: an environment proxy variable, its normal form, a NO_PROXY list matched
// against a destination, the route built from them, and the `--http-proxy` style reference
// (`<url|env:VAR>`) of the configuration. The input is
// "<proxy value>\n<bypass list>\n<destination URL>".
//
// Invariant: the texts meant for people (redacted URL, host and port, ID, log fields, summary)
// are built from the proxy's scheme, host and port only, never its user information.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/env.h"
#include "config/internal/settings.h"
#include "proxy/proxy.h"

using namespace grellix;
using namespace grellix::proxy;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every text meant for people is built from the scheme, host and port alone.
void CheckNoUserinfo(const Route& r) {
  if (!r.proxy_url) return;
  const std::string redacted =
      Lower(r.proxy_url->scheme()) + "://" + Lower(r.proxy_url->encoded_host_and_port());
  if (r.proxy_url_redact != redacted) std::abort();
  if (redacted.find('@') != std::string::npos) std::abort();
  if (r.proxy_id != HashProxyID(r.proxy_url_redact)) std::abort();
  if (r.proxy_host_port != HostPortForURL(boost::urls::url_view(*r.proxy_url))) std::abort();
  nlohmann::ordered_json summary = Summary(r);
  if (summary.value("proxy_url", "") != redacted) std::abort();
  for (const auto& attr : LogFields(r)) {
    if (attr.key == "proxy_url" && attr.value.ToText() != redacted) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cut = [&text]() {
    size_t nl = text.find('\n');
    std::string_view part = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return part;
  };
  const std::string_view value = cut();
  const std::string_view bypass = cut();
  const std::string_view dest = text;

  auto parsed = ParseEnvProxyValue(value);
  if (parsed) {
    (void)NormalizeProxyURL(boost::urls::url_view(*parsed));
    (void)HostPortForURL(boost::urls::url_view(*parsed));
  }
  (void)NormalizeProxyURL(std::nullopt);
  (void)HashProxyID(value);

  const std::string value_s(value);
  const std::string bypass_s(bypass);
  const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY" || name == "http_proxy") return value_s;
    if (name == "NO_PROXY") return bypass_s;
    return std::nullopt;
  };
  auto url = boost::urls::parse_uri(dest);
  if (url) {
    (void)ProxyBypassHost(bypass, *url);
    (void)NormalizeProxyURL(*url);
    (void)HostPortForURL(*url);
    (void)EnvProxyForURL(*url, env);
    CheckNoUserinfo(ResolveRoute(RouteKind::kMCPChannel, "main", *url, std::nullopt, "", env));
    if (parsed) {
      CheckNoUserinfo(ResolveRoute(RouteKind::kControlPlane, "control-plane", *url,
                                   boost::urls::url_view(*parsed), "http-proxy", env));
    }
  }

  // The configuration's form: a URL, or env:VAR naming a variable that holds one.
  const config::EnvLookup config_env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "PROXY") return std::string(dest);
    return std::nullopt;
  };
  (void)config::internal::parseHTTPProxyURL(value);
  (void)config::internal::parseProxyReference("http-proxy", value, config_env);
  return 0;
}
