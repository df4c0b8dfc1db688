// The checker's instruments (meter "proxyhealth"): three gauges observed from a copy of the
// route statuses, the phase-duration histogram and the failure counter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxyhealth/checker.h"
#include "telemetry/telemetry.h"

namespace grellix::proxyhealth::internal {

struct checkerMetrics {
  std::shared_ptr<telemetry::Int64ObservableGauge> health_state;
  std::shared_ptr<telemetry::Int64ObservableGauge> last_check;
  std::shared_ptr<telemetry::Int64ObservableGauge> last_success;
  std::shared_ptr<telemetry::Histogram<double>> phase_duration;
  std::shared_ptr<telemetry::Counter<int64_t>> failures;
  // Declared last so that it is removed first: the callback reads through snapshot.
  telemetry::CallbackRegistration registration;

  // The histogram and counter after one recorded check; nothing for a route without a proxy ID.
  void Record(const std::string& proxy_id, const CheckRecord& record) const;
};

// Instruments in the documented order; the first creation or registration error fails.
base::Result<std::unique_ptr<checkerMetrics>> newCheckerMetrics(
    telemetry::Meter meter, std::function<std::vector<gaugeSample>()> snapshot);

}  // namespace grellix::proxyhealth::internal
