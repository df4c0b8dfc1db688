/*
 * Names a level by the range it falls in and appends the signed distance from that range's base,
 * so -1 becomes DEBUG+3.
 */
#include "structlog/level.h"

#include <fmt/format.h>

namespace grellix::structlog {

std::string LevelString(Level level) {
  int l = static_cast<int>(level);
  auto name = [](const char* base, int offset) {
    return offset == 0 ? std::string(base) : fmt::format("{}{:+d}", base, offset);
  };
  if (l < 0) return name("DEBUG", l + 4);
  if (l < 4) return name("INFO", l);
  if (l < 8) return name("WARN", l - 4);
  return name("ERROR", l - 8);
}

}  // namespace grellix::structlog
