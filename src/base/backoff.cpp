/*
 * Turns an attempt counter into a retry delay: an exponential ceiling, capped, optionally
 * randomized, then clamped to [initial, max].
 */
#include "base/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <utility>

namespace grellix::base {

Backoff::Backoff(BackoffOptions options) : options_(std::move(options)) {
  if (!options_.random) {
    // Held by shared_ptr, so copies of a Backoff draw from one sequence.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    options_.random = [rng] { return std::uniform_real_distribution<double>(0, 1)(*rng); };
  }
}

std::chrono::nanoseconds Backoff::Next() {
  using std::chrono::nanoseconds;
  const double lo = static_cast<double>(options_.initial.count());
  const double hi = static_cast<double>(options_.max.count());
  const int n = attempt_;
  if (attempt_ < 1000) ++attempt_;
  if (options_.initial >= options_.max) return options_.max;
  // Computed in double so large attempt counts saturate instead of overflowing.
  double ceiling = lo * std::pow(options_.multiplier, n);
  // The cap sits above max so that late jittered draws mostly clamp to max. With 200ms, 2 and 10s,
  // attempt 8 has ceiling 51.2s, cut to 40s; about three draws in four then give 10s.
  if (!std::isfinite(ceiling) || ceiling > 4 * hi) ceiling = 4 * hi;
  double d = ceiling;
  if (options_.jitter) {
    if (ceiling > lo) d = lo + options_.random() * (ceiling - lo);
  } else if (options_.randomization_factor > 0) {
    double f = options_.randomization_factor;
    d = ceiling * (1 - f + 2 * f * options_.random());
  }
  d = std::clamp(d, lo, hi);
  return nanoseconds(static_cast<int64_t>(d));
}

}  // namespace grellix::base
