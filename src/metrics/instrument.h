// HTTP client instrumentation: a RoundTripper decorator that records request and response
// sizes and the time to the response headers on the meter "grellix/net/http".
//
//   rt = NewInstrumentedRoundTripper(rt, provider, MetricAttributesForRequest);
//
// Instruments (exposition names in brackets): http.client.request.size, By
// [http_client_request_size_bytes_total]; http.client.response.size, By
// [http_client_response_size_bytes_total]; http.client.duration, ms
// [http_client_duration_milliseconds]. Attributes: http.method, http.status_code (when a
// response came), net.peer.name, net.peer.port (when the URL names one), then those of the
// attribute function.
#pragma once

#include <functional>
#include <memory>

#include "telemetry/telemetry.h"

namespace grellix::net {
struct Request;
class RoundTripper;
}  // namespace grellix::net

namespace grellix::metrics {

using RequestAttributesFn = std::function<telemetry::Attributes(const net::Request*)>;

// Null next gives null. A null provider means the process-wide one. When the instruments
// cannot be created, next is returned undecorated.
std::shared_ptr<net::RoundTripper> NewInstrumentedRoundTripper(
    std::shared_ptr<net::RoundTripper> next, std::shared_ptr<telemetry::MeterProvider> provider,
    RequestAttributesFn attributes = nullptr);

}  // namespace grellix::metrics
