/*
 * Reports proxy checks along two paths. Record pushes phase durations and failures as a check is
 * handed to it, while the gauges are pulled: the callback registered by newCheckerMetrics calls
 * snapshot whenever it runs and observes what that returns. The callback holds its own shared
 * pointers to the gauges and none to the checkerMetrics object, so beyond those it depends only on
 * what snapshot captured.
 */
#include "proxyhealth/internal/metrics.h"

#include <chrono>

namespace grellix::proxyhealth::internal {

namespace {

// The cast truncates to whole seconds: 1999 ms after the epoch gives 1.
int64_t unixSeconds(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void checkerMetrics::Record(const std::string& proxy_id, const CheckRecord& record) const {
  if (proxy_id.empty()) return;
  // A duration of zero or less adds no sample, so a phase without a measured time doesn't pull the
  // histogram down. 250 ms is recorded as 0.25.
  if (record.tcp_duration_ms > 0) {
    phase_duration->Record(static_cast<double>(record.tcp_duration_ms) / 1000.0,
                           {{"proxy_id", proxy_id}, {"phase", "tcp"}});
  }
  if (record.connect_duration_ms > 0) {
    phase_duration->Record(static_cast<double>(record.connect_duration_ms) / 1000.0,
                           {{"proxy_id", proxy_id}, {"phase", "connect"}});
  }
  // The two "missing_" outcomes are configuration facts, not proxy failures.
  if (!record.success && !record.error_phase.empty() &&
      record.error_reason.rfind("missing_", 0) != 0) {
    // The prefix test matches only at the start of the reason; one with "missing_" further in
    // still counts.
    failures->Add(
        1,
        {{"proxy_id", proxy_id}, {"phase", record.error_phase}, {"reason", record.error_reason}});
  }
}

base::Result<std::unique_ptr<checkerMetrics>> newCheckerMetrics(
    telemetry::Meter meter, std::function<std::vector<gaugeSample>()> snapshot) {
  auto m = std::make_unique<checkerMetrics>();
  auto state = meter.Int64ObservableGauge(
      "proxy_health_state", "", "Reports 1 when the proxy is healthy and 0 when unhealthy");
  if (!state) return base::Fail(state.error());
  m->health_state = *state;
  auto last_check = meter.Int64ObservableGauge("proxy_last_check_timestamp", "",
                                               "Unix timestamp of the last proxy check");
  if (!last_check) return base::Fail(last_check.error());
  m->last_check = *last_check;
  auto last_success = meter.Int64ObservableGauge(
      "proxy_last_success_timestamp", "", "Unix timestamp of the last successful proxy check");
  if (!last_success) return base::Fail(last_success.error());
  m->last_success = *last_success;
  auto duration = meter.Float64Histogram("proxy_check_phase_duration_seconds", "",
                                         "Proxy check phase durations");
  if (!duration) return base::Fail(duration.error());
  m->phase_duration = *duration;
  auto failures = meter.Int64Counter("proxy_check_failures", "", "Proxy check failures by phase");
  if (!failures) return base::Fail(failures.error());
  m->failures = *failures;

  // Registered last, once the three gauges it captures exist.
  auto reg = meter.RegisterCallback(
      [snapshot = std::move(snapshot), state = m->health_state, check = m->last_check,
       success = m->last_success](telemetry::Observer& o) {
        for (const gaugeSample& s : snapshot()) {
          // Same rule as in Record: no series with an empty proxy_id.
          if (s.proxy_id.empty()) continue;
          telemetry::Attributes attrs = {{"proxy_id", s.proxy_id}};
          o.Observe(*state, s.state == kHealthy ? 1 : 0, attrs);
          // A time that isn't set leaves its gauge unobserved, instead of reporting 0, which would
          // read as 1970.
          if (s.last_check) o.Observe(*check, unixSeconds(*s.last_check), attrs);
          if (s.last_success) o.Observe(*success, unixSeconds(*s.last_success), attrs);
        }
      },
      {*m->health_state, *m->last_check, *m->last_success});
  if (!reg) return base::Fail(reg.error());
  m->registration = std::move(*reg);
  return m;
}

}  // namespace grellix::proxyhealth::internal
