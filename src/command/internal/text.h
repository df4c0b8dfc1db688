// Small text helpers of the command layer.
#pragma once

#include <string>
#include <string_view>

namespace grellix::command::internal {

// The value in double quotes with escapes (the %q form used in messages).
std::string QuoteText(std::string_view text);

}  // namespace grellix::command::internal
