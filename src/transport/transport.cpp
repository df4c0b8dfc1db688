#include "transport/transport.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <string>
#include <typeinfo>

namespace grellix::transport {
namespace {

using base::Fail;
using base::Result;

std::string typeName(const net::RoundTripper& rt) {
  const char* mangled = typeid(rt).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

// The transport to copy, or the error that says why there is none.
Result<const net::CurlTransport*> curlOf(const RoundTripperPtr& base) {
  if (!base) return Fail("base transport is nil");
  const auto* curl = dynamic_cast<const net::CurlTransport*>(base.get());
  if (curl == nullptr) return Fail("unsupported transport type " + typeName(*base));
  return curl;
}

}  // namespace

net::ProxyFunc EnvironmentProxy(const proxy::EnvLookup& env) {
  if (!env) return nullptr;
  // A snapshot, so the choice stays the one the routes reported when the client was built.
  std::map<std::string, std::string> vars;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    if (std::optional<std::string> value = env(name)) vars.emplace(name, std::move(*value));
  }
  proxy::EnvLookup snapshot =
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return
      [snapshot = std::move(snapshot)](const net::Url& destination) -> std::optional<std::string> {
        // Read by proxy::ReadProxy, as the route that reports it.
        std::optional<proxy::EnvProxy> chosen = proxy::EnvProxyForURL(destination, snapshot);
        if (!chosen) return std::nullopt;
        return std::string(chosen->url.buffer());
      };
}

RoundTripperPtr CloneDefaultWith(const proxy::EnvLookup& env) {
  net::TransportConfig config;
  config.proxy = EnvironmentProxy(env);
  return net::NewCurlTransport(std::move(config));
}

RoundTripperPtr CloneDefault() { return CloneDefaultWith(proxy::ProcessEnv()); }

Result<RoundTripperPtr> CloneDefaultWithBundle(const tlsconfig::Bundle* bundle) {
  return ApplyBundle(CloneDefault(), bundle);
}

Result<RoundTripperPtr> ApplyBundle(const RoundTripperPtr& base, const tlsconfig::Bundle* bundle) {
  if (bundle == nullptr || !bundle->root_cas || bundle->root_cas->Empty()) return base;
  auto curl = curlOf(base);
  if (!curl) return Fail(curl.error());
  net::TransportConfig config = (*curl)->Config();
  // The transport reads the system roots itself and adds these, which is root_cas; when it
  // cannot read them these stand alone, as root_cas does then.
  config.extra_root_cas_pem =
      bundle->extra_cas ? bundle->extra_cas->PEM() : bundle->root_cas->PEM();
  return RoundTripperPtr(net::NewCurlTransport(std::move(config)));
}

Result<RoundTripperPtr> ApplyClientCertificate(const RoundTripperPtr& base,
                                               const tlsconfig::ClientCertificate* cert) {
  if (cert == nullptr || !cert->certificate) return base;
  auto curl = curlOf(base);
  if (!curl) return Fail(curl.error());
  net::TransportConfig config = (*curl)->Config();
  config.client_cert_pem = cert->certificate->cert_chain_pem;
  config.client_key_pem = cert->certificate->key_pem;
  return RoundTripperPtr(net::NewCurlTransport(std::move(config)));
}

Result<RoundTripperPtr> ApplyProxy(const RoundTripperPtr& base,
                                   const std::optional<boost::urls::url_view>& proxy_url) {
  if (!proxy_url || proxy_url->empty()) return base;
  auto curl = curlOf(base);
  if (!curl) return Fail(curl.error());
  // The route's reading, port written out: curl's own default proxy port is not the one the
  // route, its views and the proxy checker name.
  auto read = proxy::ReadProxy(*proxy_url);
  if (!read) return Fail(read.error());
  net::TransportConfig config = (*curl)->Config();
  config.proxy = net::FixedProxy(std::string(read->buffer()));
  return RoundTripperPtr(net::NewCurlTransport(std::move(config)));
}

}  // namespace grellix::transport
