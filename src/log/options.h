// What the log package reads of the logging settings; the application maps its configuration
// onto it.
#pragma once

#include <memory>
#include <string>

#include "structlog/level.h"
#include "structlog/writer.h"

namespace grellix::log {

inline constexpr std::string_view kFormatStructText = "struct-text";
inline constexpr std::string_view kFormatJSON = "json";

struct LoggingOptions {
  // The start level.
  structlog::Level level = structlog::Level::kInfo;
  // "" (the default logger on standard error), "struct-text" or "json".
  std::string format;
  // With a format: a file opened for appending (created with mode 0600); empty means the
  // given output stream.
  std::string file;
  // Raw HTTP request and response dumps at debug level.
  bool http_raw_unsafe = false;
  // Where the default form writes; standard error when null (tests replace it).
  std::shared_ptr<structlog::Writer> default_output;
};

}  // namespace grellix::log
