// Outbound transports: the default one (proxy from the environment) and copies of a transport
// that trust the CA bundle, present a client certificate or go through one proxy.
//
// Each function gives a new transport and never changes the one passed in; when there is
// nothing to apply it gives back the very pointer it was given.
//
//   auto rt = transport::CloneDefaultWithBundle(cfg.TLS.get());
//   if (rt) rt = transport::ApplyClientCertificate(*rt, binding.ClientCertificate.get());
//   if (rt) rt = transport::ApplyProxy(*rt, binding.HTTPProxy);
#pragma once

#include <boost/url/url_view.hpp>
#include <memory>
#include <optional>

#include "base/error.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "proxy/proxy.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::transport {

using RoundTripperPtr = std::shared_ptr<net::RoundTripper>;

// The proxy choice of the environment for each request, by the same rule that proxy routes
// report (proxy::EnvProxyForURL). The proxy variables are read once, when it is made.
net::ProxyFunc EnvironmentProxy(const proxy::EnvLookup& env);

// The default outbound transport: system roots, proxy from the process environment.
RoundTripperPtr CloneDefault();
RoundTripperPtr CloneDefaultWith(const proxy::EnvLookup& env);

// ApplyBundle of CloneDefault.
base::Result<RoundTripperPtr> CloneDefaultWithBundle(const tlsconfig::Bundle* bundle);

// Trusts the bundle's roots.
base::Result<RoundTripperPtr> ApplyBundle(const RoundTripperPtr& base,
                                          const tlsconfig::Bundle* bundle);
// Presents exactly this certificate.
base::Result<RoundTripperPtr> ApplyClientCertificate(const RoundTripperPtr& base,
                                                     const tlsconfig::ClientCertificate* cert);
// Sends every request through this proxy, as proxy::ReadProxy reads it (an error when it
// refuses it); the environment, NO_PROXY included, no longer applies.
base::Result<RoundTripperPtr> ApplyProxy(const RoundTripperPtr& base,
                                         const std::optional<boost::urls::url_view>& proxy_url);

}  // namespace grellix::transport
