// Proxy values: an environment proxy variable, its normal form, a NO_PROXY list matched
// against a destination, the route built from them, and the `--http-proxy` style reference
// (`<url|env:VAR>`) of the configuration. The input is
// "<proxy value>\n<bypass list>\n<destination URL>".
//
// Invariant: the texts meant for people (redacted URL, host and port, log fields, summary)
// never carry the proxy's user information.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

void CheckNoUserinfo(const Route& r) {
  if (!r.proxy_url || !r.proxy_url->has_userinfo()) return;
  // A host never holds '@', so one in these texts is user information.
  std::vector<std::string> shown = {r.proxy_url_redact, r.proxy_host_port};
  nlohmann::ordered_json summary = Summary(r);
  shown.push_back(summary.value("proxy_url", ""));
  for (const auto& attr : LogFields(r)) shown.push_back(attr.value.ToText());
  // The password, unless the host happens to spell it too.
  const std::string password = Lower(r.proxy_url->encoded_password());
  const bool check_password =
      password.size() >= 4 &&
      Lower(r.proxy_url->encoded_host_and_port()).find(password) == std::string::npos &&
      Lower(r.proxy_url->scheme()).find(password) == std::string::npos;
  for (const auto& text : shown) {
    if (text.find('@') != std::string::npos) std::abort();
    if (check_password && Lower(text).find(password) != std::string::npos) std::abort();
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
