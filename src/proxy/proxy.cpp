#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/text.h"
#include "net/url.h"

namespace grellix::proxy {
namespace {

namespace urls = boost::urls;

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// The first variable that is set with a value that is not blank, trimmed, with its name.
std::optional<std::pair<std::string, std::string>> firstEnvValue(
    const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = env(name);
    if (!value) continue;
    std::string_view trimmed = trim(*value);
    if (trimmed.empty()) continue;
    return std::make_pair(std::string(name), std::string(trimmed));
  }
  return std::nullopt;
}

// The canonical text of an IP address, or nothing when text is not one.
std::optional<std::string> canonicalIP(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET, buf, out, sizeof out) != nullptr) return std::string(out);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET6, buf, out, sizeof out) != nullptr) return std::string(out);
  }
  return std::nullopt;
}

std::string hexSHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string_view String(RouteKind kind) {
  switch (kind) {
    case RouteKind::kControlPlane:
      return "control_plane";
    case RouteKind::kMCPChannel:
      return "mcp_channel";
    case RouteKind::kHarpoonTarget:
      return "harpoon_target";
  }
  return "";
}

std::string_view String(RouteMode mode) { return mode == RouteMode::kProxy ? "proxy" : "direct"; }

base::Result<urls::url> ReadProxy(urls::url_view url) {
  std::string scheme = lower(url.scheme());
  if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end()) {
    std::string names;
    for (std::string_view name : kProxySchemes) {
      names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return base::Fail(
        fmt::format("proxy URL scheme must be one of {}, got {}", names, base::Quote(scheme)));
  }
  if (url.encoded_host().empty()) return base::Fail("proxy URL missing host");
  // A proxy curl drops without a word is no proxy: every view would name it, and every
  // request would go direct.
  if (auto st = net::CheckUserinfoBytes(urls::url(url), true); !st) return base::Fail(st.error());
  urls::url out;
  out.set_scheme(scheme);
  if (url.has_userinfo()) out.set_encoded_userinfo(url.encoded_userinfo());
  out.set_encoded_host(url.encoded_host());
  if (!url.port().empty()) {
    out.set_port(url.port());
  } else {
    out.set_port_number(scheme == "http" ? 80 : scheme == "https" ? 443 : 1080);
  }
  return out;
}

base::Result<urls::url> ReadEnvProxyValue(std::string_view raw) {
  std::string_view value = trim(raw);
  if (value.empty()) return base::Fail("proxy value is empty");
  // The one reading (net/url.h): user info ends at the last "@", the host is curl's.
  auto parsed = net::ParseUrlReference(value);
  if (parsed && parsed->has_scheme() && parsed->has_authority()) {
    if (parsed->encoded_host().empty()) return base::Fail("proxy URL missing host");
    return std::move(*parsed);
  }
  if (value.find("://") != std::string_view::npos) {
    return base::Fail(parsed ? base::Error::New("proxy URL missing host") : parsed.error());
  }
  // A scheme without "//" ("http:/10.0.0.1:3128", "socks5:1080") has no host. Before any
  // other colon stands a host ("proxy.corp:3128", "user:pw@proxy.corp:3128"), and
  // "10.0.0.1:3128" is no reference at all: both mean the proxy at that host and port.
  if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    std::string word = lower(value.substr(0, colon));
    bool scheme_word =
        std::find(kProxySchemes.begin(), kProxySchemes.end(), word) != kProxySchemes.end();
    if (net::StartsWithScheme(value) && (scheme_word || value.substr(colon + 1).starts_with('/'))) {
      return base::Fail("proxy URL missing host");
    }
  }
  auto again = net::ParseUrl("http://" + std::string(value));
  if (!again) return base::Fail(again.error());
  if (again->encoded_host().empty()) return base::Fail("proxy URL missing host");
  return std::move(*again);
}

std::optional<urls::url> ParseEnvProxyValue(std::string_view raw) {
  auto url = ReadEnvProxyValue(raw);
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool ProxyBypassHost(std::string_view list, urls::url_view destination) {
  std::string host = lower(destination.host_address());
  if (trim(list).empty() || host.empty()) return false;
  std::string port(destination.port());
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view raw = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string_view element = trim(raw);
    if (element.empty()) continue;
    if (element == "*") return true;
    std::string entry = lower(element);
    if (entry.find(':') != std::string::npos) {
      // No default port is filled in: "host:443" never matches a URL without a port.
      std::string want = port.empty() ? host : host + ":" + port;
      if (entry == want) return true;
      // An IPv6 address, bare or bracketed with an optional port, names the destination by
      // its address, however either is spelled.
      std::string address = entry;
      std::string entry_port;
      if (entry.front() == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos) continue;
        address = entry.substr(1, close - 1);
        std::string_view rest = std::string_view(entry).substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) continue;
        if (!rest.empty()) entry_port = std::string(rest.substr(1));
      }
      if (address.find(':') == std::string::npos) continue;
      std::optional<std::string> ip = canonicalIP(address);
      if (ip && ip == canonicalIP(host) && (entry_port.empty() || entry_port == port)) {
        return true;
      }
      continue;
    }
    if (std::optional<std::string> ip = canonicalIP(entry)) {
      if (host == *ip) return true;
      continue;
    }
    if (host == entry) return true;
    std::string_view domain = entry;
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (domain.empty()) continue;
    std::string suffix = "." + std::string(domain);
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// The environment's proxy for destination, or why the variable that is set names none.
struct EnvChoice {
  std::optional<EnvProxy> proxy;
  std::string ignored;
};

EnvChoice chooseEnvProxy(urls::url_view destination, const EnvLookup& env) {
  if (!env) return {};
  std::optional<std::pair<std::string, std::string>> chosen;
  if (lower(destination.scheme()) == "https") {
    chosen = firstEnvValue(env, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  } else {
    chosen = firstEnvValue(env, {"HTTP_PROXY", "http_proxy"});
  }
  if (!chosen) return {};
  if (auto bypass = firstEnvValue(env, {"NO_PROXY", "no_proxy"})) {
    if (ProxyBypassHost(bypass->second, destination)) return {};
  }
  base::Result<urls::url> url = ReadEnvProxyValue(chosen->second);
  if (url) url = ReadProxy(urls::url_view(*url));
  if (!url) return {std::nullopt, chosen->first + ": " + url.error().what()};
  return {EnvProxy{std::move(*url), std::move(chosen->first)}, ""};
}

}  // namespace

std::optional<EnvProxy> EnvProxyForURL(urls::url_view destination, const EnvLookup& env) {
  return chooseEnvProxy(destination, env).proxy;
}

std::string IgnoredEnvProxy(urls::url_view destination, const EnvLookup& env) {
  return chooseEnvProxy(destination, env).ignored;
}

void WarnIgnoredEnvProxies(const structlog::Logger& logger,
                           const std::vector<std::string>& reasons) {
  std::vector<std::string> said;
  for (const std::string& why : reasons) {
    if (why.empty() || std::find(said.begin(), said.end(), why) != said.end()) continue;
    said.push_back(why);
    logger.Warn(base::Context(), "proxy variable ignored; those routes connect directly",
                {structlog::String("error", why)});
  }
}

Route ResolveRoute(RouteKind kind, std::string name,
                   const std::optional<urls::url_view>& destination,
                   const std::optional<urls::url_view>& explicit_proxy, std::string explicit_source,
                   const EnvLookup& env) {
  Route route;
  route.kind = kind;
  route.name = std::move(name);
  if (destination) route.target_url = urls::url(*destination);
  route.target_host_port = HostPortForURL(destination);

  std::optional<urls::url> proxy_url;
  std::string source;
  if (explicit_proxy) {
    // The loader only takes http(s) proxies, which ReadProxy reads; anything else names no
    // proxy here, as in the transport.
    if (auto read = ReadProxy(*explicit_proxy)) {
      proxy_url = std::move(*read);
      source = std::move(explicit_source);
    }
  } else if (destination) {
    EnvChoice choice = chooseEnvProxy(*destination, env);
    route.env_proxy_ignored = std::move(choice.ignored);
    if (choice.proxy) {
      proxy_url = std::move(choice.proxy->url);
      source = "env:" + choice.proxy->variable;
    }
  }
  if (!proxy_url) return route;

  route.route_mode = RouteMode::kProxy;
  route.proxy_source = std::move(source);
  route.proxy_url_redact = NormalizeProxyURL(urls::url_view(*proxy_url));
  route.proxy_id = HashProxyID(route.proxy_url_redact);
  route.proxy_host_port = HostPortForURL(urls::url_view(*proxy_url));
  route.proxy_url_present = true;
  route.proxy_url = std::move(proxy_url);
  return route;
}

std::vector<structlog::Attr> LogFields(const Route& route) {
  std::vector<structlog::Attr> fields;
  fields.push_back(structlog::String("route_mode", std::string(String(route.route_mode))));
  fields.push_back(structlog::String("proxy_source", route.proxy_source));
  if (!route.proxy_url_redact.empty()) {
    fields.push_back(structlog::String("proxy_url", route.proxy_url_redact));
  }
  if (!route.proxy_id.empty()) fields.push_back(structlog::String("proxy_id", route.proxy_id));
  return fields;
}

RouteSummary Summary(const Route& route) {
  return RouteSummary{std::string(String(route.kind)),
                      route.name,
                      route.target_host_port,
                      std::string(String(route.route_mode)),
                      route.proxy_source,
                      route.proxy_url_redact,
                      route.proxy_id};
}

std::vector<IdentityRecord> BuildIdentityMap(const std::vector<Route>& routes) {
  std::vector<IdentityRecord> records;
  std::unordered_set<std::string> seen;
  for (const Route& route : routes) {
    if (route.proxy_id.empty() || route.proxy_url_redact.empty()) continue;
    if (!seen.insert(route.proxy_id).second) continue;
    records.push_back({route.proxy_id, route.proxy_url_redact, route.proxy_source});
  }
  return records;
}

std::string NormalizeProxyURL(const std::optional<urls::url_view>& url) {
  if (!url) return {};
  std::string scheme = lower(url->scheme());
  std::string host = lower(url->encoded_host_and_port());
  if (scheme.empty() && host.empty()) return {};
  return scheme + "://" + host;
}

std::string HashProxyID(std::string_view text) {
  if (text.empty()) return {};
  return hexSHA256(text);
}

std::string HostPortForURL(const std::optional<urls::url_view>& url) {
  if (!url || url->encoded_host().empty()) return {};
  if (!url->port().empty()) return std::string(url->encoded_host_and_port());
  std::string host(url->encoded_host());
  std::string scheme = lower(url->scheme());
  if (scheme == "http") return host + ":80";
  if (scheme == "https") return host + ":443";
  return host;
}

void to_json(nlohmann::ordered_json& j, const RouteSummary& s) {
  j = nlohmann::ordered_json::object();
  j["kind"] = s.kind;
  j["name"] = s.name;
  if (!s.target.empty()) j["target"] = s.target;
  j["route_mode"] = s.route_mode;
  j["proxy_source"] = s.proxy_source;
  if (!s.proxy_url.empty()) j["proxy_url"] = s.proxy_url;
  if (!s.proxy_id.empty()) j["proxy_id"] = s.proxy_id;
}

void to_json(nlohmann::ordered_json& j, const IdentityRecord& r) {
  j = nlohmann::ordered_json{
      {"proxy_id", r.proxy_id}, {"proxy_url", r.proxy_url}, {"proxy_source", r.proxy_source}};
}

}  // namespace grellix::proxy
