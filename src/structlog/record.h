// One log record: time, level, message and attributes in the order they were given.
#pragma once

#include <string>
#include <vector>

#include "structlog/level.h"
#include "structlog/value.h"

namespace grellix::structlog {

struct Record {
  // The zero time leaves the time out of the output.
  SystemTime time;
  Level level = Level::kInfo;
  std::string message;
  // Duplicate keys are kept.
  std::vector<Attr> attrs;
};

}  // namespace grellix::structlog
