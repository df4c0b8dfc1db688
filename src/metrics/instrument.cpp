/*
 * Wraps an HTTP transport so that an exchange leaves three measurements: request size, time until
 * the inner transport returns, and response size. The first two are recorded in RoundTrip, the
 * third when the response body is destroyed, so a caller that holds on to a body delays that
 * number. All three carry the same attributes, collected before and after the inner call. The
 * factory creates the instruments once and shares them with the bodies, which may therefore
 * outlive the transport.
 */
#include "metrics/instrument.h"

#include <chrono>

#include "net/client.h"

namespace grellix::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the bytes read from a response body and records them once the body is dropped.
class countingBody : public net::BodyReader {
 public:
  countingBody(std::unique_ptr<net::BodyReader> inner,
               std::shared_ptr<telemetry::Counter<int64_t>> counter, telemetry::Attributes attrs)
      : inner_(std::move(inner)), counter_(std::move(counter)), attrs_(std::move(attrs)) {}
  // Records what was read, not what the server declared: a body dropped after 5 of 12 bytes adds
  // 5, an unread one adds 0.
  ~countingBody() override { counter_->Add(bytes_, attrs_); }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    auto n = inner_->Read(ctx, buf);
    // A failed read, including the one that reports the end of the stream, has no count to add.
    if (n) bytes_ += static_cast<int64_t>(*n);
    return n;
  }

 private:
  std::unique_ptr<net::BodyReader> inner_;
  std::shared_ptr<telemetry::Counter<int64_t>> counter_;
  telemetry::Attributes attrs_;
  int64_t bytes_ = 0;
};

class instrumentedRoundTripper : public net::RoundTripper {
 public:
  instrumentedRoundTripper(std::shared_ptr<net::RoundTripper> next,
                           std::shared_ptr<telemetry::Counter<int64_t>> request_size,
                           std::shared_ptr<telemetry::Counter<int64_t>> response_size,
                           std::shared_ptr<telemetry::Histogram<double>> duration,
                           RequestAttributesFn attributes)
      : next_(std::move(next)),
        request_size_(std::move(request_size)),
        response_size_(std::move(response_size)),
        duration_(std::move(duration)),
        attributes_(std::move(attributes)) {}

  base::Result<net::Response> RoundTrip(net::Request req) override {
    telemetry::Attributes attrs;
    // An empty method is labelled GET, the same default NewRequest uses.
    attrs.emplace_back("http.method", req.method.empty() ? std::string("GET") : req.method);
    if (req.url.has_authority()) {
      attrs.emplace_back("net.peer.name", std::string(req.url.host()));
      if (req.url.has_port()) attrs.emplace_back("net.peer.port", std::string(req.url.port()));
    }
    // Has to run before req is moved into the inner transport. An empty function object is
    // skipped.
    if (attributes_) {
      for (auto& a : attributes_(&req)) attrs.push_back(std::move(a));
    }
    // Only a body held in memory has a size known here; a streamed one counts as 0.
    const int64_t request_bytes =
        req.body.IsBytes() ? static_cast<int64_t>(req.body.Bytes().size()) : 0;
    const auto start = Clock::now();
    auto resp = next_->RoundTrip(std::move(req));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A failed exchange gets no status attribute but still counts in request size and duration.
    if (resp) attrs.emplace_back("http.status_code", static_cast<int64_t>(resp->status));
    request_size_->Add(request_bytes, attrs);
    duration_->Record(ms, attrs);
    // The attributes are moved into the body, so this comes after both recordings above. Without a
    // body, no response size is recorded.
    if (resp && resp->body) {
      resp->body =
          std::make_unique<countingBody>(std::move(resp->body), response_size_, std::move(attrs));
    }
    return resp;
  }

 private:
  std::shared_ptr<net::RoundTripper> next_;
  std::shared_ptr<telemetry::Counter<int64_t>> request_size_;
  std::shared_ptr<telemetry::Counter<int64_t>> response_size_;
  std::shared_ptr<telemetry::Histogram<double>> duration_;
  RequestAttributesFn attributes_;
};

}  // namespace

std::shared_ptr<net::RoundTripper> NewInstrumentedRoundTripper(
    std::shared_ptr<net::RoundTripper> next, std::shared_ptr<telemetry::MeterProvider> provider,
    RequestAttributesFn attributes) {
  if (!next) return nullptr;
  if (!provider) provider = telemetry::GlobalMeterProvider();
  telemetry::Meter meter = provider->GetMeter("grellix/net/http");
  auto request_size = meter.Int64Counter("http.client.request.size", "By",
                                         "Measures the size of HTTP request messages.");
  auto response_size = meter.Int64Counter("http.client.response.size", "By",
                                          "Measures the size of HTTP response messages.");
  auto duration = meter.Float64Histogram("http.client.duration", "ms",
                                         "Measures the duration of outbound HTTP requests.");
  // Three failed or missing instruments are not needed for this path; one is enough to go without
  // measurements.
  if (!request_size || !response_size || !duration) return next;
  return std::make_shared<instrumentedRoundTripper>(std::move(next), *request_size, *response_size,
                                                    *duration, std::move(attributes));
}

}  // namespace grellix::metrics
