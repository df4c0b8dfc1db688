/*
 * Passes headers into an HTTP exchange, and its status and headers back out, by way of the call's
 * context. ContextWithHeaders puts a shared HeaderCarrier on a child context;
 * ForwardingRoundTripper finds it there, applies the headers before the base round tripper runs
 * and stores the response after it. The response fields are shared with the caller, so they are
 * accessed under the carrier's mutex.
 */
#include "mcpclient/internal/carrier.h"

#include <string_view>

namespace grellix::mcpclient::internal {
namespace {

struct CarrierKey {
  using type = std::shared_ptr<HeaderCarrier>;
};

bool IsClientDecided(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding";
}

}  // namespace

void HeaderCarrier::ApplyRequestHeaders(HeaderMap& headers, bool left_origin) {
  if (!request_) return;
  for (const auto& [name, values] : request_->Raw()) {
    // The exclusions compare exact spellings, so the name is made canonical first: "host" becomes
    // "Host" and is skipped.
    std::string canonical = base::CanonicalHeaderKey(name);
    if (IsClientDecided(canonical)) continue;
    if (left_origin && !net::CrossesOrigin(canonical)) continue;
    headers.Del(canonical);
    for (const auto& v : values) headers.Add(canonical, v);
  }
}

void HeaderCarrier::StoreResponse(int status, const HeaderMap& headers) {
  std::lock_guard lock(mu_);
  status_code_ = status;
  response_ = headers;
}

std::pair<int, std::optional<HeaderMap>> HeaderCarrier::ResponseStatusAndHeaders() const {
  std::lock_guard lock(mu_);
  return {status_code_, response_};
}

base::Result<CarriedContext> ContextWithHeaders(const base::Context& ctx,
                                                const std::optional<HeaderMap>& headers) {
  if (!ctx) return base::Fail("context is nil");
  auto carrier = std::make_shared<HeaderCarrier>(headers);
  return CarriedContext{base::Context::WithValue<CarrierKey>(ctx, carrier), carrier};
}

std::shared_ptr<HeaderCarrier> CarrierFromContext(const base::Context& ctx) {
  if (!ctx) return nullptr;
  const auto* c = ctx.Value<CarrierKey>();
  return c ? *c : nullptr;
}

base::Result<net::Response> ForwardingRoundTripper::RoundTrip(net::Request req) {
  // Has to be fetched before req is moved into the base round tripper.
  auto carrier = CarrierFromContext(req.ctx);
  if (carrier) carrier->ApplyRequestHeaders(req.headers, req.left_origin);
  auto resp = base_->RoundTrip(std::move(req));
  // A failed round trip stores nothing, so the response of an earlier hop stays in the carrier.
  if (!resp) return resp;
  if (carrier) carrier->StoreResponse(resp->status, resp->headers);
  return resp;
}

}  // namespace grellix::mcpclient::internal
