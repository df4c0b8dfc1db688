// The innermost RoundTripper: HTTP/1.1 and HTTP/2 over libcurl.
//
// A CurlTransport is built from an immutable TransportConfig; deriving a transport with other
// roots, a client certificate or a proxy means building a new one from a changed copy of
// Config(). Each transport keeps its own pool of curl handles, each with the connection it
// keeps alive, lent to one transfer at a time. A transfer has no thread of its own: the caller
// that waits for it drives it (RoundTrip until the headers are in, each body Read until bytes
// come), and a context's end wakes that caller at once.
//
// What goes on the wire: the request's headers as they are, plus Host, Content-Length and
// Accept-Encoding (gzip, decoded here) that the transport decides; curl's own Accept, Expect
// and Content-Type defaults are suppressed. Only http and https are spoken, redirects are not
// followed (Client does that), and curl never reads proxy variables from the environment: the
// proxy of each request is what TransportConfig::proxy chooses.
//
//   net::TransportConfig cfg;
//   cfg.extra_root_cas_pem = bundle_pem;                 // added to the system roots
//   cfg.proxy = net::FixedProxy("http://proxy.corp:3128");
//   std::shared_ptr<net::RoundTripper> rt = net::NewCurlTransport(std::move(cfg));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/client.h"

namespace grellix::net {

// The proxy for one request's destination: a proxy URL ("http://user:pass@host:3128"), or
// nullopt for a direct connection.
using ProxyFunc = std::function<std::optional<std::string>(const Url& destination)>;

// Every request through this one proxy.
ProxyFunc FixedProxy(std::string proxy_url);

struct TransportConfig {
  // PEM certificates trusted in addition to the system roots (alone when the system bundle
  // cannot be read). Empty: the system roots only.
  std::string extra_root_cas_pem;
  // A client certificate (with its chain) and its private key, both PEM; presented when a
  // server asks. Both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Null: every request goes direct.
  ProxyFunc proxy;
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // From the start of a transfer until the response headers are in; 0: no limit. Its end is
  // an error of kind kTimeout.
  std::chrono::milliseconds response_header_timeout{0};
  // Do not ask for gzip.
  bool disable_compression = false;
  // Body bytes held for a slow reader before the transfer is paused.
  size_t max_buffered_body = 1 << 20;
};

namespace internal {
class Pool;
}  // namespace internal

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(TransportConfig config);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(Request req) override;
  const TransportConfig& Config() const { return config_; }

 private:
  std::shared_ptr<internal::Pool> PoolRef();

  const TransportConfig config_;
  std::once_flag pool_once_;
  std::shared_ptr<internal::Pool> pool_;
};

std::shared_ptr<CurlTransport> NewCurlTransport(TransportConfig config);

}  // namespace grellix::net
