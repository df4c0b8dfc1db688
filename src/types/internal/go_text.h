// Go-compatible text helpers used by the identifier types (white-space trimming, Unicode
// lower-casing, %q quoting).
#pragma once

#include <string>
#include <string_view>

namespace grellix::types::internal {

// strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// strings.ToLower with the simple one-to-one Unicode case mapping; invalid bytes kept.
std::string ToLower(std::string_view s);
// strconv.Quote.
std::string Quote(std::string_view s);

}  // namespace grellix::types::internal
