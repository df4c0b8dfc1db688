// A forward proxy for tests on 127.0.0.1 with an ephemeral port: CONNECT tunnels and plain
// HTTP requests in absolute form. It records what it saw and only reaches loopback targets.
//
//   auto proxy = testsupport::TestProxy::Start();
//   cfg.proxy = net::FixedProxy(proxy->Url());
//   ... proxy->Records()[0].target == "127.0.0.1:4431"
#pragma once

#include <cstdint>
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
};

class TestProxy {
 public:
  static std::unique_ptr<TestProxy> Start();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  std::vector<ProxyRecord> Records() const;
  void Stop();

  struct Impl;

 private:
  explicit TestProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace grellix::testsupport
