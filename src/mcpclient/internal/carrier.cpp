#include "mcpclient/internal/carrier.h"

#include <string_view>

namespace grellix::mcpclient::internal {
namespace {

struct CarrierKey {
  using type = std::shared_ptr<HeaderCarrier>;
};

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (sub.size() <= parent.size()) return false;
  return sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool IsClientDecided(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding";
}

bool IsCredentialHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

}  // namespace

void HeaderCarrier::ApplyRequestHeaders(HeaderMap& headers, const net::Url& url) {
  if (!request_) return;
  std::string host = LowerAscii(url.encoded_host());
  std::string host_port = LowerAscii(url.encoded_host_and_port());
  bool same_origin = true;
  {
    std::lock_guard lock(mu_);
    if (!first_host_) {
      first_host_ = host;
      first_host_port_ = host_port;
    } else if (!strip_credentials_ && first_host_port_ != host_port &&
               !IsDomainOrSubdomain(host, *first_host_)) {
      // Once a hop left the first host, later hops carry no credentials either.
      strip_credentials_ = true;
    }
    same_origin = !strip_credentials_;
  }
  for (const auto& [name, values] : request_->Raw()) {
    std::string canonical = base::CanonicalHeaderKey(name);
    if (IsClientDecided(canonical)) continue;
    if (!same_origin && IsCredentialHeader(canonical)) continue;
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
  auto carrier = CarrierFromContext(req.ctx);
  if (carrier) carrier->ApplyRequestHeaders(req.headers, req.url);
  auto resp = base_->RoundTrip(std::move(req));
  if (!resp) return resp;
  if (carrier) carrier->StoreResponse(resp->status, resp->headers);
  return resp;
}

}  // namespace grellix::mcpclient::internal
