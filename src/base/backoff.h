// Exponential backoff delays.
//
//   Backoff b({.initial = 200ms, .multiplier = 2, .max = 10s, .jitter = true});
//   auto d = b.Next();  // 200ms, then [200ms, 400ms), [200ms, 800ms), ... capped at 10s
//   b.Reset();          // after a success
//
// Attempt n (from 0) has the ceiling initial * multiplier^n. With jitter the delay is drawn
// uniformly from [initial, ceiling); with a randomization factor f instead, from
// ceiling * [1 - f, 1 + f]. Either way the result is held within [initial, max] (an initial
// not below max gives max). Without either, the delay is the ceiling, capped at max.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace grellix::base {

struct BackoffOptions {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(200);
  double multiplier = 2;
  std::chrono::nanoseconds max = std::chrono::seconds(10);
  bool jitter = false;
  double randomization_factor = 0;
  // Uniform random numbers in [0, 1); empty uses a per-instance generator.
  std::function<double()> random;
};

class Backoff {
 public:
  explicit Backoff(BackoffOptions options = {});

  // The delay for the current attempt; then counts the attempt.
  std::chrono::nanoseconds Next();
  void Reset() { attempt_ = 0; }
  int Attempt() const { return attempt_; }

 private:
  BackoffOptions options_;
  int attempt_ = 0;
};

}  // namespace grellix::base
