// A forward proxy for tests on 127.0.0.1 with an ephemeral port: CONNECT tunnels and plain
// HTTP requests in absolute form. It records what it saw and only reaches loopback targets.
// It can also speak TLS on its listener (an https:// proxy) and answer CONNECT from a script.
//
//   auto proxy = testsupport::TestProxy::Start();
//   cfg.proxy = net::FixedProxy(proxy->Url());
//   ... proxy->Records()[0].target == "127.0.0.1:4431"
//
//   auto pki = testsupport::NewTestPki();
//   auto tls_proxy = testsupport::TestProxy::Start(
//       {.cert_pem = pki.server.cert, .key_pem = pki.server.key,
//        .script = [](const testsupport::ProxyRecord&) {
//          return testsupport::ProxyScript::Reply("HTTP/1.1 407 Proxy Authentication
//          Required\r\n\r\n");
//        }});
//   tls_proxy->Url()  // "https://127.0.0.1:<port>"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/header_map.h"

namespace grellix::testsupport {

struct ProxyRecord {
  // "CONNECT", or the method of a plain request.
  std::string method;
  // "host:port" for CONNECT, the absolute URL for a plain request.
  std::string target;
  base::HeaderMap headers;
  // The request line and headers as they came on the wire, up to and including the empty line.
  std::string raw_head;
  // True when the request came inside a TLS session with the proxy.
  bool tls = false;
};

// How the proxy answers one CONNECT.
struct ProxyScript {
  enum class Action {
    kTunnel,   // dial the target and relay (the default)
    kReply,    // send `reply` as it is, then close
    kSilence,  // never answer; hold the connection until the client leaves or the proxy stops
    kClose,    // close at once without a byte
  };
  Action action = Action::kTunnel;
  std::string reply;

  static ProxyScript Tunnel() { return {}; }
  static ProxyScript Reply(std::string bytes) { return {Action::kReply, std::move(bytes)}; }
  static ProxyScript Silence() { return {Action::kSilence, {}}; }
  static ProxyScript Close() { return {Action::kClose, {}}; }
};

struct TestProxyOptions {
  // TLS on the listener with this certificate (chain) and key when both are set.
  std::string cert_pem;
  std::string key_pem;
  // Decides the answer to each CONNECT; unset: tunnel.
  std::function<ProxyScript(const ProxyRecord&)> script;
  // Decides the answer to each plain (absolute-form) request; unset or Tunnel: forward it.
  std::function<ProxyScript(const ProxyRecord&)> plain_script;
};

class TestProxy {
 public:
  static std::unique_ptr<TestProxy> Start(TestProxyOptions options = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>", or "https://..." for a TLS listener.
  std::string Url() const;
  std::vector<ProxyRecord> Records() const;
  // Accepted TCP connections, and those whose TLS handshake failed.
  int Connections() const;
  int FailedHandshakes() const;
  void Stop();

  struct Impl;

 private:
  explicit TestProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections: bound, noted and closed again.
uint16_t RefusedPort();

}  // namespace grellix::testsupport
