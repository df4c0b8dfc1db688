// The application's meter provider, the Prometheus exposition handler and the route
// attribute of the HTTP client instrumentation.
//
//   auto provider = NewMeterProvider(lifecycle);      // registered, global, stopped by a hook
//   Meter m = (*provider)->GetMeter("controlplane");
//   mux.Handle("/metrics", NewMetricsHandler());
//   MetricAttributesForRequest(&req)                  // {{"http.route", "/v1/tunnel/x/poll"}}
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/server.h"
#include "telemetry/telemetry.h"

namespace grellix::di {
class Lifecycle;
class Option;
}  // namespace grellix::di

namespace grellix::net {
struct Request;
class RoundTripper;
}  // namespace grellix::net

namespace grellix::metrics {

// Serves the current values of all metrics.
class MetricsExporter : public net::Handler {};

// A provider whose collector sits in the process-wide registry; it becomes the process-wide
// provider, and a stop hook (when lifecycle is given) shuts it down with the stop context.
base::Result<std::shared_ptr<telemetry::MeterProvider>> NewMeterProvider(
    const std::shared_ptr<di::Lifecycle>& lifecycle);

// The exposition over the process-wide registry: Prometheus text, gzip when the request's
// Accept-Encoding accepts it.
std::shared_ptr<MetricsExporter> NewMetricsHandler();

// What the handler would answer for an Accept-Encoding value (for in-process readers).
telemetry::Exposition RenderMetrics(std::string_view accept_encoding = "");

// {"http.route": the URL's escaped path, "/" when empty}; nothing for a null request or a
// request without a URL.
telemetry::Attributes MetricAttributesForRequest(const net::Request* req);

// The module "metrics": the meter provider and the handler offered as MetricsExporter.
di::Option Module();

}  // namespace grellix::metrics
