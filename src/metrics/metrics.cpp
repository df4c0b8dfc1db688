/*
 * Connects the process-wide metrics registry to the application: NewMeterProvider puts a
 * provider's collector into it, and the handler renders it for each request through RenderMetrics.
 * Both meet only in that registry, so the handler needs no reference to the provider. Module
 * offers the two to the container, which passes in the lifecycle for the stop hook.
 */
#include "metrics/metrics.h"

#include "di/container.h"
#include "di/lifecycle.h"
#include "net/client.h"

namespace grellix::metrics {
namespace {

class metricsHandler : public MetricsExporter {
 public:
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) override {
    telemetry::Exposition e = RenderMetrics(r.headers.Get("Accept-Encoding"));
    w.Headers().Set("Content-Type", e.content_type);
    if (!e.content_encoding.empty()) w.Headers().Set("Content-Encoding", e.content_encoding);
    // Sent with plain answers too, so that a cache does not hand a stored gzip body to a client
    // that did not accept it.
    w.Headers().Set("Vary", "Accept-Encoding");
    w.WriteHeader(200);
    // A client that left needs no answer.
    (void)w.Write(e.body);
  }
};

}  // namespace

base::Result<std::shared_ptr<telemetry::MeterProvider>> NewMeterProvider(
    const std::shared_ptr<di::Lifecycle>& lifecycle) {
  auto provider = telemetry::MeterProvider::New();
  telemetry::DefaultRegistry().Register(provider->Collector());
  telemetry::SetGlobalMeterProvider(provider);
  if (lifecycle) {
    // The hook captures the shared pointer, which keeps the provider alive until it has been
    // stopped.
    lifecycle->Append({.name = "meter provider",
                       .on_start = nullptr,
                       .on_stop = [provider](const base::Context& ctx) -> base::Status {
                         return provider->Shutdown(ctx);
                       }});
  }
  return provider;
}

std::shared_ptr<MetricsExporter> NewMetricsHandler() { return std::make_shared<metricsHandler>(); }

telemetry::Exposition RenderMetrics(std::string_view accept_encoding) {
  return telemetry::RenderExposition(telemetry::DefaultRegistry(), accept_encoding);
}

telemetry::Attributes MetricAttributesForRequest(const net::Request* req) {
  if (req == nullptr || req->url.buffer().empty()) return {};
  // Takes the path in its escaped form and without the query: "/a%20b/mcp?x=1" gives "/a%20b/mcp".
  std::string path(req->url.encoded_path());
  if (path.empty()) path = "/";
  return {{"http.route", std::move(path)}};
}

di::Option Module() {
  return di::Module(
      "metrics", {
                     di::Provide([](di::Resolver& r) { return NewMeterProvider(r.Lifecycle()); }),
                     di::Provide([] { return NewMetricsHandler(); }),
                 });
}

}  // namespace grellix::metrics
