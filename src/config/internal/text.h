// Small text helpers of the configuration loader, over the shared Go-compatible ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/text.h"

namespace grellix::config::internal {

inline std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
inline bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }
// The %q of our messages.
inline std::string Q(std::string_view s) { return base::Quote(s); }

std::string Lower(std::string_view s);  // ASCII
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Splits at any of the separator bytes, trims the pieces and drops blank ones.
std::vector<std::string> SplitTrimmed(std::string_view s, std::string_view separators);

}  // namespace grellix::config::internal
