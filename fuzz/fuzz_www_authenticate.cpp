// WWW-Authenticate challenges: the discovery probe against an in-process transport that
// answers 401 with the input as the challenge.
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "net/client.h"
#include "oauth/discovery.h"
#include "structlog/logger.h"

using namespace grellix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string challenge(reinterpret_cast<const char*>(data), size);
  auto transport = std::make_shared<net::RoundTripperFunc>(
      [&challenge](net::Request req) -> base::Result<net::Response> {
        net::Response resp;
        resp.status = 401;
        resp.reason = "Unauthorized";
        resp.proto = "HTTP/1.1";
        resp.url = req.url;
        resp.headers.Set("Www-Authenticate", challenge);
        resp.body = net::NewStringBodyReader("");
        return resp;
      });
  net::Client client(transport, net::RedirectPolicy::Follow());
  const structlog::Logger discard;
  oauth::DiscoveryTimings timings;
  timings.probe_timeout = std::chrono::milliseconds(200);
  timings.retry_timeouts = {std::chrono::milliseconds(200)};
  std::optional<oauth::Url> server(*boost::urls::parse_uri("https://mcp.example.test/mcp"));
  (void)oauth::BuildOAuthDiscoveryCandidates(base::Context::Background(), &client, server, &discard,
                                             timings);
  return 0;
}
