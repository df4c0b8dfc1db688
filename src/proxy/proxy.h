// Proxy routes: which proxy an outbound destination uses, for logs, views and proxy checks.
//
// One rule decides both what is reported and what the outbound transport does (see
// transport/transport.h, which asks EnvProxyForURL per request), so the two never disagree.
//
//   auto route = proxy::ResolveRoute(proxy::RouteKind::kControlPlane, "control-plane", cp.base_url,
//                                    cp.http_proxy, cp.http_proxy_source.String(),
//                                    proxy::ProcessEnv());
//   logger.Info(ctx, "control plane route", proxy::LogFields(route));
#pragma once

#include <array>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "structlog/logger.h"
#include "structlog/value.h"

namespace grellix::proxy {

// A name gives the variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The lookup of the process environment.
EnvLookup ProcessEnv();

enum class RouteKind { kControlPlane, kMCPChannel, kHarpoonTarget };
enum class RouteMode { kProxy, kDirect };

// "control_plane", "mcp_channel", "harpoon_target".
std::string_view String(RouteKind kind);
// "proxy", "direct".
std::string_view String(RouteMode mode);

// One outbound destination and the proxy it uses. Proxy credentials live only in proxy_url;
// every text meant for people uses proxy_url_redact.
struct Route {
  RouteKind kind = RouteKind::kControlPlane;
  std::string name;
  std::optional<boost::urls::url> target_url;
  std::string target_host_port;
  std::optional<boost::urls::url> proxy_url;
  std::string proxy_source = "none";
  RouteMode route_mode = RouteMode::kDirect;
  std::string proxy_id;
  std::string proxy_url_redact;
  std::string proxy_host_port;
  bool proxy_url_present = false;
  // "HTTP_PROXY: <why>" when the environment's proxy variable for the destination is set but
  // names no proxy the transport can use, so the route goes direct; empty otherwise.
  std::string env_proxy_ignored;
};

struct RouteSummary {
  std::string kind;
  std::string name;
  std::string target;  // left out of the JSON when empty
  std::string route_mode;
  std::string proxy_source;
  std::string proxy_url;  // redacted; left out when empty
  std::string proxy_id;   // left out when empty
};

struct IdentityRecord {
  std::string proxy_id;
  std::string proxy_url;  // redacted
  std::string proxy_source;
};

// A proxy taken from the environment, with the variable that held it.
struct EnvProxy {
  boost::urls::url url;
  std::string variable;
};

// The schemes the transport speaks to a proxy. A proxy of any other scheme is never used.
inline constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                                  "socks4a", "socks5", "socks5h"};

// The one reading of a proxy: what the route, its views, the proxy checker and the connection
// all use. The scheme in lower case (one of kProxySchemes), the user info, the host, and the
// port written out: the text's own, else the scheme's default (80 for http, 443 for https,
// 1080 for socks), so nobody fills in a port of their own. No path, query or fragment. User info
// holding an encoded control character is refused (the transport would drop the proxy and go
// direct: net::CheckUserinfoBytes). The error says what is wrong and leaves the text out (it may
// carry a password).
base::Result<boost::urls::url> ReadProxy(boost::urls::url_view url);

// The route of destination: the explicit proxy with its source when given, else the proxy the
// environment names for the destination, else direct. Never fails.
Route ResolveRoute(RouteKind kind, std::string name,
                   const std::optional<boost::urls::url_view>& destination,
                   const std::optional<boost::urls::url_view>& explicit_proxy,
                   std::string explicit_source, const EnvLookup& env);

// The environment proxy for destination: HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy for
// https (HTTP_PROXY, http_proxy otherwise), unless NO_PROXY/no_proxy bypasses the host. A value
// without a scheme is read with "http://" in front; one that has no host, or that ReadProxy
// refuses, is ignored. The proxy comes back as ReadProxy reads it.
std::optional<EnvProxy> EnvProxyForURL(boost::urls::url_view destination, const EnvLookup& env);

// Reads one proxy variable's value by the rule above (any scheme), or says why it names no
// proxy. "http:/h" and "https:3128" have a scheme and no host: no proxy, never a proxy host
// named "http".
base::Result<boost::urls::url> ReadEnvProxyValue(std::string_view value);
// ReadEnvProxyValue without the reason.
std::optional<boost::urls::url> ParseEnvProxyValue(std::string_view value);

// Why the environment's proxy variable for destination names no proxy (the text of
// Route::env_proxy_ignored: the variable and the reason); "" when it names one, or none is set.
std::string IgnoredEnvProxy(boost::urls::url_view destination, const EnvLookup& env);

// Says once per distinct reason, as a warning on logger, that a proxy variable is ignored:
// "proxy variable ignored; those routes connect directly", the reason as "error". Every command
// that routes by the environment says it so, since those routes go direct without a word.
void WarnIgnoredEnvProxies(const structlog::Logger& logger,
                           const std::vector<std::string>& reasons);

// True when the NO_PROXY list bypasses the destination.
bool ProxyBypassHost(std::string_view list, boost::urls::url_view destination);

// route_mode, proxy_source, then proxy_url (redacted) and proxy_id when not empty.
std::vector<structlog::Attr> LogFields(const Route& route);
RouteSummary Summary(const Route& route);
// One record per distinct proxy ID, the first route's; in no particular order.
std::vector<IdentityRecord> BuildIdentityMap(const std::vector<Route>& routes);

// "scheme://host:port", all lower case, without credentials, path or query; empty for none.
std::string NormalizeProxyURL(const std::optional<boost::urls::url_view>& url);
// Lower-case hex SHA-256 of text; empty for an empty text.
std::string HashProxyID(std::string_view text);
// The host as written with its port, else with :80 (http) or :443 (https); empty for none.
std::string HostPortForURL(const std::optional<boost::urls::url_view>& url);

// JSON in the documented member order.
void to_json(nlohmann::ordered_json& j, const RouteSummary& s);
void to_json(nlohmann::ordered_json& j, const IdentityRecord& r);

}  // namespace grellix::proxy
