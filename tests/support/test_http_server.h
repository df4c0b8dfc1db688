// A small HTTP/1.1 (and HTTPS) server for tests, on 127.0.0.1 with an ephemeral port.
//
//   auto server = testsupport::TestHttpServer::Start([](const testsupport::TestRequest& r) {
//     testsupport::TestResponse resp;
//     resp.body = "hello " + r.method;
//     return resp;
//   });
//   auto url = server->Url("/path");
//
// Each connection is served on its own thread; requests on a connection are kept alive. A
// handler may stream a chunked body (TestResponse::stream) or hang (TestResponse::hang).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header_map.h"

namespace grellix::testsupport {

struct TestRequest {
  std::string method;
  // As sent: "/path?query" (or an absolute URL when a client talks to us as to a proxy).
  std::string target;
  base::HeaderMap headers;
  // Header names in the order and spelling they came on the wire.
  std::vector<std::string> header_order;
  std::string body;
  // 1-based number of the TCP connection that carried the request.
  int connection = 0;
  // Common name of the client certificate, when one was presented.
  std::string client_cert_cn;
};

class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends one chunk at once; false when the client has gone.
  virtual bool Write(std::string_view chunk) = 0;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent chunked by this function after the headers; body is unused.
  std::function<void(ResponseStream&)> stream;
  // Never answer: hold the connection until the client leaves or the server stops.
  bool hang = false;
  // Send the status line and headers (with a Content-Length of 1 MiB unless headers name one),
  // then hold the connection until the client leaves or the server stops: with no body byte
  // (stall_drip zero), or one blank every stall_drip, a slow-loris peer.
  bool stall_after_head = false;
  std::chrono::milliseconds stall_drip{0};
  // Close the connection after this response.
  bool close = false;
  // When set, these bytes go to the socket as they are instead of a formatted response, and
  // the connection closes (interim answers, odd framing, truncated bodies).
  std::optional<std::string> raw;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

struct TestServerOptions {
  // TLS with this certificate (chain) and key when both are set.
  std::string cert_pem;
  std::string key_pem;
  // When set, a client certificate issued by this CA is required.
  std::string client_ca_pem;
};

class TestHttpServer {
 public:
  static std::unique_ptr<TestHttpServer> Start(TestHandler handler, TestServerOptions options = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string Url(std::string_view path = "/") const;
  // TCP connections accepted so far.
  int Connections() const;
  // Every request received so far, in order.
  std::vector<TestRequest> Requests() const;
  // Stops accepting, ends every connection (hanging ones included) and joins the threads.
  void Stop();

  struct Impl;

 private:
  explicit TestHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace grellix::testsupport
