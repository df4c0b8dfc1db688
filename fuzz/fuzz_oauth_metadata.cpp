// OAuth metadata documents: the protected-resource document (checked and decoded directly)
// and the authorization-server document, fetched over an in-process transport that answers
// every request with the input as a JSON body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/client.h"
#include "oauth/auth_server.h"
#include "oauth/discovery.h"
#include "oauth/internal/http.h"

using namespace grellix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)oauth::validateProtectedResourceMetadata(body);
  (void)oauth::internal::decodeProtectedResourceMetadata(body);

  auto transport = std::make_shared<net::RoundTripperFunc>(
      [&body](net::Request req) -> base::Result<net::Response> {
        net::Response resp;
        resp.status = 200;
        resp.reason = "OK";
        resp.proto = "HTTP/1.1";
        resp.url = req.url;
        resp.headers.Set("Content-Type", "application/json");
        resp.content_length = static_cast<int64_t>(body.size());
        resp.body = net::NewStringBodyReader(body);
        return resp;
      });
  net::Client client(transport, net::RedirectPolicy::Follow());
  oauth::DiscoveryTimings timings;
  timings.probe_timeout = std::chrono::milliseconds(200);
  timings.retry_timeouts = {std::chrono::milliseconds(200)};
  (void)oauth::FetchAuthServerMetadataWithResult(base::Context::Background(), &client,
                                                 "https://as.example.test/tenant", timings);
  return 0;
}
