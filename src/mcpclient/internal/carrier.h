// The header carrier of one forwarded write and the round tripper that applies it.
//
// A forwarded write puts a carrier on its context; the outermost round tripper of the
// channel's HTTP client (ForwardingRoundTripper) sends the carried headers in place of the
// MCP library's own and stores each response's status and headers back (last one wins).
//
//   auto carried = internal::ContextWithHeaders(ctx, headers);
//   conn->Write(carried->ctx, msg);
//   auto [status, resp_headers] = carried->carrier->ResponseStatusAndHeaders();
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "net/client.h"

namespace grellix::mcpclient::internal {

using base::HeaderMap;

class HeaderCarrier {
 public:
  explicit HeaderCarrier(std::optional<HeaderMap> request) : request_(std::move(request)) {}

  // Replaces each carried header on the outgoing request: the name is removed, then every
  // carried value added in order (an empty list just removes it). Host, Content-Length and
  // Transfer-Encoding are the HTTP client's to decide and are never applied. On a redirect hop
  // that left the first request's origin (net::Request::left_origin) only the protocol's own
  // headers (net::CrossesOrigin) are applied: the HTTP client's own rule for its headers.
  void ApplyRequestHeaders(HeaderMap& headers, bool left_origin);
  void StoreResponse(int status, const HeaderMap& headers);
  // The last stored status (0 when none) and a copy of its headers (absent when none).
  std::pair<int, std::optional<HeaderMap>> ResponseStatusAndHeaders() const;
  std::optional<HeaderMap> RequestHeaders() const { return request_; }

 private:
  const std::optional<HeaderMap> request_;
  mutable std::mutex mu_;
  std::optional<HeaderMap> response_;
  int status_code_ = 0;
};

struct CarriedContext {
  base::Context ctx;
  std::shared_ptr<HeaderCarrier> carrier;
};

// A child of ctx carrying a new carrier with a copy of headers; "context is nil" without ctx.
base::Result<CarriedContext> ContextWithHeaders(const base::Context& ctx,
                                                const std::optional<HeaderMap>& headers);
// The carrier on ctx, or null (also for a nil context).
std::shared_ptr<HeaderCarrier> CarrierFromContext(const base::Context& ctx);

// The outermost layer of every MCP HTTP client. Requests without a carrier pass unchanged.
class ForwardingRoundTripper : public net::RoundTripper {
 public:
  explicit ForwardingRoundTripper(std::shared_ptr<net::RoundTripper> base)
      : base_(std::move(base)) {}
  base::Result<net::Response> RoundTrip(net::Request req) override;

 private:
  std::shared_ptr<net::RoundTripper> base_;
};

}  // namespace grellix::mcpclient::internal
