// Durations in Go's text form, as configuration values and messages use them.
//
//   ParseDuration("1m30s") -> 90s;  ParseDuration("1.5h"); ParseDuration("-200ms")
//   FormatDuration(10min)  -> "10m0s";  FormatDuration(1500ms) -> "1.5s";  0 -> "0s"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::base {

// Go time.ParseDuration: [-+] then one or more decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h); "0" alone needs no unit.
// Errors (kInvalidArgument): time: invalid duration "x" | time: unknown unit "x" in duration
// "1x" | time: missing unit in duration "1".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go time.Duration.String: "1h2m3.5s", "200ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace grellix::base
