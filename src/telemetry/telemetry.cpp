/*
 * Turns recorded measurements into Prometheus metric families and renders them as text. Counters
 * and histograms push into an Instrument, which keeps one running total per canonical attribute
 * set, while gauges hold no value and are filled by callbacks during a collection.
 * MeterProvider::Collect runs the callbacks, then walks meters and instruments and builds the
 * families; a Registry reaches it through a weakly held collector, merges several providers and
 * feeds RenderExposition. Provider, meter and instrument each have their own mutex, with a
 * separate one for callbacks, and the collecting code copies lists out under a lock before working
 * on them. Shutdown turns recording and collection off for good.
 */
#include "telemetry/telemetry.h"

#include <errno.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <span>
#include <sstream>

#include "base/text.h"

namespace grellix::telemetry {
namespace internal {

namespace {

using AttrRef = std::pair<std::string_view, std::string_view>;

// Views of attrs in canonical order into out (at least attrs.size() long); returns how many
// remain once duplicate keys are dropped. Insertion sort: stable, so among equal keys the last
// one given wins, and free of the temporary buffer std::stable_sort takes; sets are short.
size_t CanonicalInto(const Attributes& attrs, std::span<AttrRef> out) {
  size_t n = 0;
  for (const auto& a : attrs) {
    out[n] = {a.key, a.value};
    // The strict comparison stops at an equal key, so duplicates keep the order they were given
    // in, which the pass below relies on.
    for (size_t i = n; i > 0 && out[i].first < out[i - 1].first; --i) std::swap(out[i], out[i - 1]);
    ++n;
  }
  size_t unique = 0;
  for (size_t i = 0; i < n; ++i) {
    // Skips an entry when the next has the same key, leaving the last of each run. For b=1, a=2,
    // b=3 the sorted order is a=2, b=1, b=3; b=1 is skipped and the result is a=2, b=3 with a
    // count of 2.
    if (i + 1 < n && out[i + 1].first == out[i].first) continue;
    out[unique++] = out[i];
  }
  return unique;
}

// Calls f with the canonical view of attrs; a set of up to eight attributes needs no
// allocation.
template <class F>
decltype(auto) WithCanonicalView(const Attributes& attrs, F&& f) {
  std::array<AttrRef, 8> small;
  std::vector<AttrRef> large;
  std::span<AttrRef> buf(small);
  if (attrs.size() > small.size()) {
    large.resize(attrs.size());
    buf = large;
  }
  // The view points into the local buffers and into attrs, so f must copy whatever it wants to
  // keep after it returns.
  return f(std::span<const AttrRef>(buf.first(CanonicalInto(attrs, buf))));
}

// Makes the owning copy of a view that can be stored as a map key once the caller's attributes are
// gone.
AttrKey KeyOf(std::span<const AttrRef> view) {
  AttrKey key;
  key.reserve(view.size());
  for (const auto& [k, v] : view) key.emplace_back(k, v);
  return key;
}

// The series of a canonical view in m, added when new: recording to a series that exists
// allocates nothing.
template <class Map>
typename Map::mapped_type& SeriesOf(Map& m, std::span<const AttrRef> view) {
  // Looks up by view without building strings, which works because AttrKeyLess is transparent. The
  // caller must hold the mutex guarding m for as long as it uses the returned reference.
  auto it = m.find(view);
  if (it != m.end()) return it->second;
  return m.emplace(KeyOf(view), typename Map::mapped_type{}).first->second;
}

}  // namespace

AttrKey Canonical(const Attributes& attrs) {
  return WithCanonicalView(attrs, [](std::span<const AttrRef> view) { return KeyOf(view); });
}

Instrument::Instrument(std::string n, std::string u, std::string d, Kind k, bool dbl)
    : name(std::move(n)), unit(std::move(u)), description(std::move(d)), kind(k), is_double(dbl) {}

// The disabled check comes before sorting and locking, so recording after a shutdown costs one
// atomic load. The view is built outside the lock to keep the locked part to the lookup and the
// addition.
void Instrument::AddSum(double v, const Attributes& attrs) {
  if (disabled_.load(std::memory_order_relaxed)) return;
  WithCanonicalView(attrs, [&](std::span<const AttrRef> view) {
    std::lock_guard lock(mu_);
    SeriesOf(sums_, view) += v;
  });
}

void Instrument::RecordHistogram(double v, const Attributes& attrs) {
  if (disabled_.load(std::memory_order_relaxed)) return;
  // Finds the first bound not less than v, so bounds are inclusive upper limits: with bounds 0, 5,
  // 10 a value of 5 lands in index 1, and 11 gives index 3, the overflow slot. Needs buckets
  // sorted, which Meter::Create sees to, and reads them unlocked because they are set before the
  // instrument is shared.
  size_t idx =
      static_cast<size_t>(std::lower_bound(buckets.begin(), buckets.end(), v) - buckets.begin());
  WithCanonicalView(attrs, [&](std::span<const AttrRef> view) {
    std::lock_guard lock(mu_);
    HistogramPoint& p = SeriesOf(histograms_, view);
    // A new series starts with no counts; the slots are sized on first use, with one extra for
    // values above the last bound, so idx is in range.
    if (p.counts.empty()) p.counts.assign(buckets.size() + 1, 0);
    ++p.counts[idx];
    p.sum += v;
    ++p.count;
  });
}

// Returns a copy, so a collection can build its output without holding up threads that record.
std::map<AttrKey, double, AttrKeyLess> Instrument::Sums() const {
  std::lock_guard lock(mu_);
  return sums_;
}

std::map<AttrKey, HistogramPoint, AttrKeyLess> Instrument::Histograms() const {
  std::lock_guard lock(mu_);
  return histograms_;
}

// State shared by the Meter handles of one name and version. mu guards instruments; the other
// fields are set in GetMeter before the state is shared.
struct MeterState {
  std::string name;
  std::string version;
  // Weak because ProviderState owns its meters; a strong pointer back would form a cycle and
  // neither would be freed.
  std::weak_ptr<ProviderState> provider;
  std::mutex mu;
  std::vector<std::shared_ptr<Instrument>> instruments;
};

struct CallbackEntry {
  Callback fn;
  // Addresses used for identity only: Observe checks membership and does not dereference them.
  std::set<const Instrument*> gauges;
};

struct ProviderState {
  AttrKey resource;
  // Set once by Shutdown and not cleared, so a provider cannot be restarted.
  std::atomic<bool> shut_down{false};
  mutable std::mutex mu;  // meters
  std::vector<std::shared_ptr<MeterState>> meters;
  // Held while callbacks run, so Unregister waits for a running collection.
  mutable std::mutex callbacks_mu;
  std::map<uint64_t, CallbackEntry> callbacks;
  // Guarded by callbacks_mu. Starts at 1 because id 0 marks a CallbackRegistration that holds
  // nothing.
  uint64_t next_id = 1;
};

}  // namespace internal

namespace {

using internal::AttrKey;
using internal::Instrument;
using internal::Kind;

// Accepts 1 to 255 characters, starting with an ASCII letter and going on with letters, digits or
// one of _ . - /. So http.server/time passes, while 2xx and a name with a space do not.
bool ValidInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/')) {
      return false;
    }
  }
  return true;
}

// The match is exact and case-sensitive. A unit outside the table, such as {count} or By/s, gives
// an empty string and so no suffix.
std::string UnitSuffix(std::string_view unit) {
  static const std::map<std::string_view, std::string_view> kSuffixes = {
      {"d", "_days"},         {"h", "_hours"},         {"min", "_minutes"},
      {"s", "_seconds"},      {"ms", "_milliseconds"}, {"us", "_microseconds"},
      {"ns", "_nanoseconds"}, {"By", "_bytes"},        {"KiBy", "_kibibytes"},
      {"MiBy", "_mebibytes"}, {"GiBy", "_gibibytes"},  {"TiBy", "_tibibytes"},
      {"KBy", "_kilobytes"},  {"MBy", "_megabytes"},   {"GBy", "_gigabytes"},
      {"TBy", "_terabytes"},  {"B", "_bytes"},         {"KB", "_kilobytes"},
      {"MB", "_megabytes"},   {"GB", "_gigabytes"},    {"TB", "_terabytes"},
      {"m", "_meters"},       {"V", "_volts"},         {"A", "_amperes"},
      {"J", "_joules"},       {"W", "_watts"},         {"g", "_grams"},
      {"Cel", "_celsius"},    {"Hz", "_hertz"},        {"1", "_ratio"},
      {"%", "_percent"},
  };
  auto it = kSuffixes.find(unit);
  return it == kSuffixes.end() ? std::string() : std::string(it->second);
}

std::string SanitizeMetricName(std::string_view n) {
  std::string out;
  out.reserve(n.size());
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (c >= '0' && c <= '9' && i > 0);
    out.push_back(ok ? c : '_');
  }
  return out;
}

std::string ProgramName() {
  // A glibc variable declared in errno.h, which is why that header is included.
  if (const char* p = program_invocation_short_name; p != nullptr && *p != '\0') return p;
  return "grellix";
}

internal::AttrKey DefaultResource() {
  return internal::Canonical({{"service.name", "unknown_service:" + ProgramName()},
                              {"telemetry.sdk.language", "cpp"},
                              {"telemetry.sdk.name", "grellix"}});
}

// Builds the label list of one series. Going through a map leaves the labels sorted by name, which
// lets SortFamilies compare them consistently. A null meter, as used for target_info, leaves the
// scope labels out.
std::vector<prometheus::ClientMetric::Label> Labels(const AttrKey& attrs,
                                                    const internal::MeterState* meter) {
  // Keys that sanitise to the same label name share it, values joined by ";".
  std::map<std::string, std::string> merged;
  for (const auto& [k, v] : attrs) {
    std::string name = PrometheusLabelName(k);
    auto [it, inserted] = merged.emplace(name, v);
    // Attributes arrive sorted by their original key, so the joined order is fixed: a.b=1 and
    // a_b=2 both become a_b with the value 1;2.
    if (!inserted) it->second += ";" + v;
  }
  if (meter != nullptr) {
    // Assigned after the attributes, so the meter's own name and version replace any attribute
    // that maps to the same label.
    merged["otel_scope_name"] = meter->name;
    if (!meter->version.empty()) merged["otel_scope_version"] = meter->version;
  }
  std::vector<prometheus::ClientMetric::Label> out;
  for (auto& [k, v] : merged) out.push_back({k, v});
  return out;
}

// Collects gauge values for a single collection. Begin is called before each callback to set which
// gauges it may report; a fresh object per Collect means a gauge nobody observed this time has no
// stale value.
class ObserverImpl : public Observer {
 public:
  void Begin(const std::set<const Instrument*>* allowed) { allowed_ = allowed; }
  void Observe(const Int64ObservableGauge& gauge, int64_t value, const Attributes& attrs) override {
    const Instrument* inst = gauge.Instrument();
    if (allowed_ == nullptr || allowed_->count(inst) == 0) return;
    // Plain assignment under the canonical key, so a later callback also replaces the value an
    // earlier one gave for the same gauge and attributes.
    values_[inst][internal::Canonical(attrs)] = value;
  }
  std::map<const Instrument*, std::map<AttrKey, int64_t>> values_;

 private:
  const std::set<const Instrument*>* allowed_ = nullptr;
};

// Adapts a provider to the Prometheus interface. The provider owns this object through collector_,
// so the pointer back is weak to avoid a cycle; once the provider is gone, Collect gives an empty
// list.
class ProviderCollector : public prometheus::Collectable {
 public:
  explicit ProviderCollector(std::weak_ptr<MeterProvider> provider)
      : provider_(std::move(provider)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    auto p = provider_.lock();
    if (!p) return {};
    return p->Collect();
  }

 private:
  std::weak_ptr<MeterProvider> provider_;
};

// Makes the output order repeatable between scrapes: families by name, then series by labels.
// Equal entries keep the order they arrived in.
void SortFamilies(std::vector<prometheus::MetricFamily>& families) {
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : families) {
    std::stable_sort(f.metric.begin(), f.metric.end(),
                     [](const auto& a, const auto& b) { return a.label < b.label; });
  }
}

// A function-local static is built on first use, so the global provider can be reached from static
// initialisers in other source files. Hold this mutex whenever GlobalSlot is read or written.
std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<MeterProvider>& GlobalSlot() {
  static std::shared_ptr<MeterProvider> provider;
  return provider;
}

}  // namespace

const std::vector<double>& DefaultHistogramBuckets() {
  static const std::vector<double> kBuckets = {0,   5,   10,   25,   50,   75,   100,  250,
                                               500, 750, 1000, 2500, 5000, 7500, 10000};
  return kBuckets;
}

// Order matters here: a counter loses its _total before the unit is checked and gets it back at
// the end. So io_bytes_total with unit By becomes io_bytes, already has _bytes, and ends as
// io_bytes_total instead of io_bytes_total_bytes_total.
std::string PrometheusMetricName(std::string_view name, std::string_view unit, Kind kind) {
  std::string n = SanitizeMetricName(name);
  const bool counter = kind == Kind::kCounter;
  if (counter) {
    // "_total" is added back after the unit.
    if (n.size() >= 6 && n.compare(n.size() - 6, 6, "_total") == 0) n.resize(n.size() - 6);
    if (!n.empty() && n.back() == '_') n.pop_back();
  }
  std::string suffix = UnitSuffix(unit);
  if (!suffix.empty() && !(n.size() >= suffix.size() &&
                           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)) {
    n += suffix;
  }
  if (counter) n += "_total";
  return n;
}

// Stricter than metric names in that a colon is replaced too. A leading digit is kept behind a
// prefix, so 1st becomes key_1st, and an empty key becomes a single underscore.
std::string PrometheusLabelName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out = "key_" + out;
  if (out.empty()) out = "_";
  return out;
}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& o) noexcept {
  // Without this check a self-move would unregister the callback it is meant to keep.
  if (this != &o) {
    // The callback held so far is removed first, since its id would otherwise be lost. Clearing o
    // afterwards makes its destructor do nothing.
    Unregister();
    provider_ = std::move(o.provider_);
    id_ = o.id_;
    o.provider_.reset();
    o.id_ = 0;
  }
  return *this;
}

void CallbackRegistration::Unregister() {
  // The strong pointer is declared before the lock, so the provider state outlives the unlocking
  // of its mutex even if this was the last reference. Resetting provider_ makes a second call
  // return early.
  auto p = provider_.lock();
  provider_.reset();
  if (!p || id_ == 0) return;
  std::lock_guard lock(p->callbacks_mu);
  p->callbacks.erase(id_);
  id_ = 0;
}

// Shared by the typed creators: validates the name, prepares the bounds, then finds or adds the
// instrument in the meter.
base::Result<std::shared_ptr<Instrument>> Meter::Create(std::string_view name,
                                                        std::string_view unit,
                                                        std::string_view description, Kind kind,
                                                        bool is_double,
                                                        std::vector<double> buckets) {
  if (!ValidInstrumentName(name)) {
    return base::Fail(base::Error::New("telemetry: invalid instrument name " + base::Quote(name),
                                       base::ErrorKind::kInvalidArgument));
  }
  if (kind == Kind::kHistogram) {
    if (buckets.empty()) buckets = DefaultHistogramBuckets();
    // RecordHistogram searches the bounds by bisection and Collect emits them in order, so they
    // must be ascending and without repeats: 10, 5, 10 becomes 5, 10.
    std::sort(buckets.begin(), buckets.end());
    buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  }
  auto make = [&] {
    auto inst = std::make_shared<Instrument>(std::string(name), std::string(unit),
                                             std::string(description), kind, is_double);
    inst->buckets = std::move(buckets);
    return inst;
  };
  // A default-constructed Meter has nowhere to keep instruments, so each call gives a separate one
  // that no collection sees.
  if (!state_) return make();
  // Held across both the search and the insertion, so two threads asking for the same name cannot
  // each add an instrument.
  std::lock_guard lock(state_->mu);
  for (const auto& inst : state_->instruments) {
    // Names are case-insensitive within a meter.
    if (base::EqualFoldASCII(inst->name, name) && inst->kind == kind &&
        inst->is_double == is_double) {
      // The first definition stands: unit, description and buckets given in this call are ignored.
      return inst;
    }
  }
  auto inst = make();
  auto provider = state_->provider.lock();
  // Shutdown sets its flag before taking the meter's mutex, which is held here. Either the flag is
  // seen now, or the instrument is in the list by the time Shutdown walks it, so none stays
  // enabled.
  if (provider && provider->shut_down.load()) inst->SetDisabled();
  state_->instruments.push_back(inst);
  return inst;
}

// The handle only wraps the shared instrument, so handles created twice under one name add to the
// same series. The other typed creators work the same way.
base::Result<std::shared_ptr<telemetry::Counter<int64_t>>> Meter::Int64Counter(
    std::string_view name, std::string_view unit, std::string_view description) {
  auto inst = Create(name, unit, description, Kind::kCounter, false, {});
  if (!inst) return base::Fail(inst.error());
  return std::make_shared<telemetry::Counter<int64_t>>(*inst);
}

base::Result<std::shared_ptr<telemetry::Counter<double>>> Meter::Float64Counter(
    std::string_view name, std::string_view unit, std::string_view description) {
  auto inst = Create(name, unit, description, Kind::kCounter, true, {});
  if (!inst) return base::Fail(inst.error());
  return std::make_shared<telemetry::Counter<double>>(*inst);
}

base::Result<std::shared_ptr<telemetry::Histogram<double>>> Meter::Float64Histogram(
    std::string_view name, std::string_view unit, std::string_view description,
    std::vector<double> buckets) {
  auto inst = Create(name, unit, description, Kind::kHistogram, true, std::move(buckets));
  if (!inst) return base::Fail(inst.error());
  return std::make_shared<telemetry::Histogram<double>>(*inst);
}

base::Result<std::shared_ptr<telemetry::Histogram<int64_t>>> Meter::Int64Histogram(
    std::string_view name, std::string_view unit, std::string_view description,
    std::vector<double> buckets) {
  auto inst = Create(name, unit, description, Kind::kHistogram, false, std::move(buckets));
  if (!inst) return base::Fail(inst.error());
  return std::make_shared<telemetry::Histogram<int64_t>>(*inst);
}

base::Result<std::shared_ptr<telemetry::Int64ObservableGauge>> Meter::Int64ObservableGauge(
    std::string_view name, std::string_view unit, std::string_view description) {
  auto inst = Create(name, unit, description, Kind::kGauge, false, {});
  if (!inst) return base::Fail(inst.error());
  return std::make_shared<telemetry::Int64ObservableGauge>(*inst);
}

base::Result<CallbackRegistration> Meter::RegisterCallback(
    Callback fn, std::vector<telemetry::Int64ObservableGauge> gauges) {
  if (!fn) {
    return base::Fail(
        base::Error::New("telemetry: nil callback", base::ErrorKind::kInvalidArgument));
  }
  std::shared_ptr<internal::ProviderState> provider = state_ ? state_->provider.lock() : nullptr;
  // An empty registration is returned as a success, so callers need no special case for a meter
  // without a living provider.
  if (!provider) return CallbackRegistration();  // nothing collects it
  internal::CallbackEntry entry{std::move(fn), {}};
  // The set does not keep the gauges alive; the meter that created them does that through its
  // instrument list.
  for (const auto& g : gauges) entry.gauges.insert(g.Instrument());
  std::lock_guard lock(provider->callbacks_mu);
  uint64_t id = provider->next_id++;
  provider->callbacks.emplace(id, std::move(entry));
  return CallbackRegistration(provider, id);
}

const std::string& Meter::Name() const {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}

std::shared_ptr<MeterProvider> MeterProvider::New(ProviderOptions options) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<MeterProvider> p(new MeterProvider());
  p->state_ = std::make_shared<internal::ProviderState>();
  p->state_->resource =
      options.resource.empty() ? DefaultResource() : internal::Canonical(options.resource);
  // Done here and not in the constructor, because a weak pointer to the provider can be taken only
  // once a shared pointer owns it.
  p->collector_ = std::make_shared<ProviderCollector>(p);
  return p;
}

MeterProvider::~MeterProvider() = default;

// Finds or adds under the provider's mutex, comparing name and version exactly, so concurrent
// callers with the same pair share one state.
Meter MeterProvider::GetMeter(std::string_view name, std::string_view version) {
  std::lock_guard lock(state_->mu);
  for (const auto& m : state_->meters) {
    if (m->name == name && m->version == version) return Meter(m);
  }
  auto m = std::make_shared<internal::MeterState>();
  m->name = std::string(name);
  m->version = std::string(version);
  m->provider = state_;
  state_->meters.push_back(m);
  return Meter(m);
}

std::shared_ptr<prometheus::Collectable> MeterProvider::Collector() { return collector_; }

// Callbacks run first, so that gauge values are ready when the instruments are walked and an
// instrument created inside a callback is still included.
std::vector<prometheus::MetricFamily> MeterProvider::Collect() const {
  if (state_->shut_down.load()) return {};
  ObserverImpl observer;
  {
    std::lock_guard lock(state_->callbacks_mu);
    for (auto& [id, entry] : state_->callbacks) {
      observer.Begin(&entry.gauges);
      // Runs with callbacks_mu held, and that mutex is not recursive: a callback must not register
      // or unregister callbacks on this provider, nor shut it down, or it would block on itself.
      entry.fn(observer);
    }
    // The allowed set lives in a callback entry that may be erased once the lock is released, so
    // the pointer to it is dropped here.
    observer.Begin(nullptr);
  }

  std::vector<std::shared_ptr<internal::MeterState>> meters;
  {
    std::lock_guard lock(state_->mu);
    meters = state_->meters;
  }
  std::map<std::string, prometheus::MetricFamily> by_name;
  for (const auto& meter : meters) {
    std::vector<std::shared_ptr<Instrument>> instruments;
    {
      std::lock_guard lock(meter->mu);
      instruments = meter->instruments;
    }
    for (const auto& inst : instruments) {
      std::string name = PrometheusMetricName(inst->name, inst->unit, inst->kind);
      prometheus::MetricFamily& fam = by_name[name];
      // The first instrument to reach an exposition name fixes the family's help and type; later
      // ones, for instance from another meter, only add series.
      if (fam.name.empty()) {
        fam.name = name;
        fam.help = inst->description;
        fam.type = inst->kind == Kind::kCounter     ? prometheus::MetricType::Counter
                   : inst->kind == Kind::kHistogram ? prometheus::MetricType::Histogram
                                                    : prometheus::MetricType::Gauge;
      }
      switch (inst->kind) {
        case Kind::kCounter:
          for (const auto& [attrs, sum] : inst->Sums()) {
            prometheus::ClientMetric m;
            m.label = Labels(attrs, meter.get());
            m.counter.value = sum;
            fam.metric.push_back(std::move(m));
          }
          break;
        case Kind::kHistogram:
          for (const auto& [attrs, point] : inst->Histograms()) {
            prometheus::ClientMetric m;
            m.label = Labels(attrs, meter.get());
            m.histogram.sample_count = point.count;
            m.histogram.sample_sum = point.sum;
            uint64_t cumulative = 0;
            for (size_t i = 0; i < inst->buckets.size(); ++i) {
              // Prometheus buckets are cumulative, while the stored counts are per bucket. With
              // bounds 5 and 10 and the values 3, 7 and 20, the counts are 1, 1, 1 and the output
              // is 1 up to 5 and 2 up to 10; the 20 shows only in sample_count, which is 3.
              cumulative += point.counts[i];
              m.histogram.bucket.push_back({cumulative, inst->buckets[i]});
            }
            fam.metric.push_back(std::move(m));
          }
          break;
        case Kind::kGauge: {
          auto it = observer.values_.find(inst.get());
          // No callback observed this gauge in this collection, so it adds no series.
          if (it == observer.values_.end()) break;
          for (const auto& [attrs, value] : it->second) {
            prometheus::ClientMetric m;
            m.label = Labels(attrs, meter.get());
            m.gauge.value = static_cast<double>(value);
            fam.metric.push_back(std::move(m));
          }
          break;
        }
      }
    }
  }
  std::vector<prometheus::MetricFamily> out;
  prometheus::MetricFamily target;
  target.name = "target_info";
  target.help = "Target metadata";
  target.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric info;
  info.label = Labels(state_->resource, nullptr);
  info.gauge.value = 1;
  target.metric.push_back(std::move(info));
  out.push_back(std::move(target));
  for (auto& [name, fam] : by_name) {
    // An instrument without any series yet leaves an empty family, which is dropped here.
    if (!fam.metric.empty()) out.push_back(std::move(fam));
  }
  SortFamilies(out);
  return out;
}

base::Status MeterProvider::Shutdown(const base::Context& ctx) {
  // Checked before the flag is touched, so a call with a finished context changes nothing and can
  // be repeated.
  if (ctx && ctx.Done()) return base::Fail(ctx.Err());
  // The exchange lets exactly one of several concurrent callers go on.
  if (state_->shut_down.exchange(true)) {
    return base::Fail(
        base::Error::New("telemetry: meter provider already shut down", base::ErrorKind::kClosed));
  }
  std::lock_guard lock(state_->mu);
  for (const auto& m : state_->meters) {
    std::lock_guard inner(m->mu);
    for (const auto& inst : m->instruments) inst->SetDisabled();
  }
  // Waits for callbacks that are running, then destroys the stored functions and whatever they
  // captured.
  std::lock_guard cb(state_->callbacks_mu);
  state_->callbacks.clear();
  return base::Ok();
}

std::shared_ptr<MeterProvider> GlobalMeterProvider() {
  std::lock_guard lock(GlobalMu());
  auto& slot = GlobalSlot();
  if (!slot) slot = MeterProvider::New();
  return slot;
}

// Passing null empties the slot, and the next GlobalMeterProvider call then creates a new default
// provider. Instruments already created stay with their old provider.
void SetGlobalMeterProvider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lock(GlobalMu());
  GlobalSlot() = std::move(provider);
}

// Ignores null but does not look for duplicates: Gather calls a collector once per entry, so
// register each one once.
void Registry::Register(const std::shared_ptr<prometheus::Collectable>& collector) {
  if (!collector) return;
  std::lock_guard lock(mu_);
  collectors_.push_back(collector);
}

void Registry::Unregister(const std::shared_ptr<prometheus::Collectable>& collector) {
  std::lock_guard lock(mu_);
  std::erase_if(collectors_, [&](const auto& w) {
    auto p = w.lock();
    // Also clears out entries whose collector no longer exists.
    return !p || p == collector;
  });
}

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  // Strong pointers keep the collectors alive while they run. Collect is called after the lock is
  // released, so a callback may use this registry without deadlock.
  std::vector<std::shared_ptr<prometheus::Collectable>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : collectors_) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  std::map<std::string, prometheus::MetricFamily> merged;
  for (const auto& c : live) {
    for (auto& fam : c->Collect()) {
      // Stores a copy, which leaves fam intact for the merge below. Two providers that each give
      // target_info end up as one family with two series, under the help and type of the first.
      auto [it, inserted] = merged.emplace(fam.name, fam);
      if (!inserted) {
        for (auto& m : fam.metric) it->second.metric.push_back(std::move(m));
      }
    }
  }
  std::vector<prometheus::MetricFamily> out;
  for (auto& [name, fam] : merged) out.push_back(std::move(fam));
  SortFamilies(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

std::string SerializeText(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// True when a gzip entry has a weight above zero. The header br, GZIP;q=0.5 accepts, gzip;q=0
// refuses, and a bare * is not taken as gzip.
bool AcceptsGzip(std::string_view accept_encoding) {
  for (const std::string& part : base::Split(accept_encoding, ",")) {
    auto pieces = base::Split(part, ";");
    std::string coding = base::ToLower(base::TrimSpace(pieces[0]));
    if (coding != "gzip" && coding != "x-gzip") continue;
    double q = 1;
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string_view param = base::TrimSpace(pieces[i]);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // Text that is not a number reads as 0, so a malformed weight counts as a refusal.
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
    }
    if (q > 0) return true;
  }
  return false;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // A window of 15 bits is zlib's largest, and adding 16 asks for a gzip header and trailer in
  // place of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail(base::Error::New("gzip: cannot initialise the compressor"));
  }
  std::string out;
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete without
  // a loop that grows the buffer.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  // Runs before the result is checked, so the compressor's memory is freed on failure as well.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(base::Error::New("gzip: compression failed"));
  out.resize(written);
  return out;
}

Exposition RenderExposition(const Registry& registry, std::string_view accept_encoding) {
  Exposition e;
  e.body = SerializeText(registry.Gather());
  e.content_type = "text/plain; version=0.0.4; charset=utf-8";
  if (AcceptsGzip(accept_encoding)) {
    // If compression fails the plain body stays in place and content_encoding stays empty, so body
    // and encoding still match.
    if (auto z = Gzip(e.body)) {
      e.body = std::move(*z);
      e.content_encoding = "gzip";
    }
  }
  return e;
}

}  // namespace grellix::telemetry
