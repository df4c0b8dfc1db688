// Meters, counters, histograms and observable gauges, exported in the Prometheus text form
// that OpenTelemetry's Prometheus exporter writes.
//
//   auto provider = MeterProvider::New();
//   Meter meter = provider->GetMeter("harpoon");
//   auto calls = meter.Int64Counter("harpoon_call_total", "{count}", "Count of calls.");
//   calls->Add(1, {{"label", "wiki"}, {"outcome", "ok"}});
//   auto capacity = meter.Int64ObservableGauge("dispatcher_worker_pool_capacity", "{count}", "");
//   auto reg = meter.RegisterCallback([&](Observer& o) { o.Observe(*capacity, pool.Cap()); },
//                                     {*capacity});
//   DefaultRegistry().Register(provider->Collector());
//   RenderExposition(DefaultRegistry(), "gzip")  // body, content type, encoding
//
// Exposition names follow the exporter's defaults: dots and other invalid characters become
// "_", the unit adds a suffix ("ms" -> _milliseconds, "s" -> _seconds, "By" -> _bytes; units
// in braces add none) unless the name already ends with it, counters end in "_total", every
// series carries otel_scope_name (and otel_scope_version when the meter has one), and a
// target_info series holds the resource attributes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace prometheus {
class Collectable;
struct MetricFamily;
}  // namespace prometheus

namespace grellix::telemetry {

// One attribute; values are text on the wire, so booleans and integers are converted here.
struct Attribute {
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attribute(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attribute(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  std::string key;
  std::string value;
};
// An attribute set: order does not matter and the last of duplicate keys wins.
using Attributes = std::vector<Attribute>;

// The OpenTelemetry default histogram boundaries.
const std::vector<double>& DefaultHistogramBuckets();

namespace internal {
enum class Kind { kCounter, kHistogram, kGauge };
using AttrKey = std::vector<std::pair<std::string, std::string>>;  // sorted, unique keys
AttrKey Canonical(const Attributes& attrs);

// Orders series keys; also compares a key with a view of one (a range of pairs of
// string_views), which a recording looks up before it stores a new series.
struct AttrKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
          int c = std::string_view(x.first).compare(std::string_view(y.first));
          if (c != 0) return c < 0;
          return std::string_view(x.second) < std::string_view(y.second);
        });
  }
};

struct HistogramPoint {
  std::vector<uint64_t> counts;  // one per bucket, plus +Inf
  double sum = 0;
  uint64_t count = 0;
};

class Instrument {
 public:
  Instrument(std::string name, std::string unit, std::string description, Kind kind,
             bool is_double);
  const std::string name, unit, description;
  const Kind kind;
  const bool is_double;
  std::vector<double> buckets;  // histograms

  void AddSum(double v, const Attributes& attrs);
  void RecordHistogram(double v, const Attributes& attrs);
  void SetDisabled() { disabled_.store(true); }

  std::map<AttrKey, double, AttrKeyLess> Sums() const;
  std::map<AttrKey, HistogramPoint, AttrKeyLess> Histograms() const;

 private:
  std::atomic<bool> disabled_{false};
  mutable std::mutex mu_;
  std::map<AttrKey, double, AttrKeyLess> sums_;
  std::map<AttrKey, HistogramPoint, AttrKeyLess> histograms_;
};

struct MeterState;
struct ProviderState;
}  // namespace internal

template <class T>
class Counter {
 public:
  explicit Counter(std::shared_ptr<internal::Instrument> inst) : inst_(std::move(inst)) {}
  // Negative increments are dropped, as the SDK drops them for monotonic counters.
  void Add(T value, const Attributes& attrs = {}) const {
    if (value < 0) return;
    inst_->AddSum(static_cast<double>(value), attrs);
  }

 private:
  std::shared_ptr<internal::Instrument> inst_;
};

template <class T>
class Histogram {
 public:
  explicit Histogram(std::shared_ptr<internal::Instrument> inst) : inst_(std::move(inst)) {}
  void Record(T value, const Attributes& attrs = {}) const {
    inst_->RecordHistogram(static_cast<double>(value), attrs);
  }

 private:
  std::shared_ptr<internal::Instrument> inst_;
};

class Int64ObservableGauge {
 public:
  explicit Int64ObservableGauge(std::shared_ptr<internal::Instrument> inst)
      : inst_(std::move(inst)) {}
  const internal::Instrument* Instrument() const { return inst_.get(); }

 private:
  std::shared_ptr<internal::Instrument> inst_;
};

// Given to callbacks at collection. Observations of gauges the callback was not registered
// for are ignored; for one attribute set the last observation wins.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(const Int64ObservableGauge& gauge, int64_t value,
                       const Attributes& attrs = {}) = 0;
};
using Callback = std::function<void(Observer&)>;

// Keeps a callback registered; Unregister (or destruction) removes it, waiting for a
// collection that is running it.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(std::weak_ptr<internal::ProviderState> provider, uint64_t id)
      : provider_(std::move(provider)), id_(id) {}
  CallbackRegistration(CallbackRegistration&& o) noexcept { *this = std::move(o); }
  CallbackRegistration& operator=(CallbackRegistration&& o) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration() { Unregister(); }
  void Unregister();

 private:
  std::weak_ptr<internal::ProviderState> provider_;
  uint64_t id_ = 0;
};

class Meter {
 public:
  Meter() = default;  // a meter of no provider: instruments work and export nothing
  explicit Meter(std::shared_ptr<internal::MeterState> state) : state_(std::move(state)) {}

  // Creating an instrument twice (same name and kind) gives the same instrument. An invalid
  // name is an error: telemetry: invalid instrument name "x".
  base::Result<std::shared_ptr<telemetry::Counter<int64_t>>> Int64Counter(
      std::string_view name, std::string_view unit = "", std::string_view description = "");
  base::Result<std::shared_ptr<telemetry::Counter<double>>> Float64Counter(
      std::string_view name, std::string_view unit = "", std::string_view description = "");
  base::Result<std::shared_ptr<telemetry::Histogram<double>>> Float64Histogram(
      std::string_view name, std::string_view unit = "", std::string_view description = "",
      std::vector<double> buckets = {});
  base::Result<std::shared_ptr<telemetry::Histogram<int64_t>>> Int64Histogram(
      std::string_view name, std::string_view unit = "", std::string_view description = "",
      std::vector<double> buckets = {});
  base::Result<std::shared_ptr<telemetry::Int64ObservableGauge>> Int64ObservableGauge(
      std::string_view name, std::string_view unit = "", std::string_view description = "");

  // The same, spelled by value type: Counter<int64_t>(...), Histogram<double>(...).
  template <class T>
  base::Result<std::shared_ptr<telemetry::Counter<T>>> Counter(std::string_view name,
                                                               std::string_view unit = "",
                                                               std::string_view description = "") {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, int64_t>) {
      return Int64Counter(name, unit, description);
    } else {
      return Float64Counter(name, unit, description);
    }
  }
  template <class T>
  base::Result<std::shared_ptr<telemetry::Histogram<T>>> Histogram(
      std::string_view name, std::string_view unit = "", std::string_view description = "",
      std::vector<double> buckets = {}) {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, int64_t>) {
      return Int64Histogram(name, unit, description, std::move(buckets));
    } else {
      return Float64Histogram(name, unit, description, std::move(buckets));
    }
  }

  // fn runs at every collection and may observe the listed gauges.
  base::Result<CallbackRegistration> RegisterCallback(
      Callback fn, std::vector<telemetry::Int64ObservableGauge> gauges);

  const std::string& Name() const;

 private:
  base::Result<std::shared_ptr<internal::Instrument>> Create(std::string_view name,
                                                             std::string_view unit,
                                                             std::string_view description,
                                                             internal::Kind kind, bool is_double,
                                                             std::vector<double> buckets);
  std::shared_ptr<internal::MeterState> state_;
};

struct ProviderOptions {
  // Resource attributes for target_info; empty gets the defaults (service.name
  // "unknown_service:<program>", telemetry.sdk.*).
  Attributes resource;
};

class MeterProvider {
 public:
  static std::shared_ptr<MeterProvider> New(ProviderOptions options = {});
  ~MeterProvider();

  // The same name and version give the same meter.
  Meter GetMeter(std::string_view name, std::string_view version = "");

  // The provider as a Prometheus collector (for a Registry).
  std::shared_ptr<prometheus::Collectable> Collector();
  // Runs callbacks and gives the current metric families, target_info included.
  std::vector<prometheus::MetricFamily> Collect() const;

  // Stops exporting: instruments turn into no-ops and collection gives nothing. A second
  // call fails with "telemetry: meter provider already shut down".
  base::Status Shutdown(const base::Context& ctx);

 private:
  MeterProvider() = default;
  std::shared_ptr<internal::ProviderState> state_;
  std::shared_ptr<prometheus::Collectable> collector_;
};

// The process-wide provider: the one set last, or a provider that exports nowhere.
std::shared_ptr<MeterProvider> GlobalMeterProvider();
void SetGlobalMeterProvider(std::shared_ptr<MeterProvider> provider);

// A set of collectors gathered together; families of the same name are merged, and the
// result is sorted by name. Collectors are held weakly: one that is gone drops out.
class Registry {
 public:
  void Register(const std::shared_ptr<prometheus::Collectable>& collector);
  void Unregister(const std::shared_ptr<prometheus::Collectable>& collector);
  std::vector<prometheus::MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<prometheus::Collectable>> collectors_;
};

// The process-wide registry the exporter registers in and the handler reads.
Registry& DefaultRegistry();

// The Prometheus text form of the families.
std::string SerializeText(const std::vector<prometheus::MetricFamily>& families);

struct Exposition {
  std::string body;
  std::string content_type;      // "text/plain; version=0.0.4; charset=utf-8"
  std::string content_encoding;  // "gzip" or ""
};
// Gathers the registry and renders it, gzip-compressed when accept_encoding (an
// Accept-Encoding header value) accepts gzip.
Exposition RenderExposition(const Registry& registry, std::string_view accept_encoding);
bool AcceptsGzip(std::string_view accept_encoding);
base::Result<std::string> Gzip(std::string_view data);

// Exposition-name rules, exposed for tests and for readers of the text.
std::string PrometheusMetricName(std::string_view name, std::string_view unit, internal::Kind kind);
std::string PrometheusLabelName(std::string_view key);

}  // namespace grellix::telemetry
