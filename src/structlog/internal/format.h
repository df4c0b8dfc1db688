// Text forms shared by the handlers (Go's strconv, time and slog rules).
#pragma once

#include <string>
#include <string_view>

#include "structlog/value.h"

namespace grellix::structlog::internal {

// strconv.FormatFloat(v, 'g', -1, 64).
std::string FormatFloatG(double v);

// The local-time parts of a time point.
struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;
  long utc_offset;  // seconds east of UTC
};
LocalTime ToLocal(SystemTime t);

// RFC 3339 in local time with exactly three fractional digits ("Z" for a zero offset).
void AppendRFC3339Millis(std::string& out, SystemTime t);
// Go's time.RFC3339Nano in local time (trailing zeros of the fraction dropped).
void AppendRFC3339Nano(std::string& out, SystemTime t);
// "2006/01/02 15:04:05" in local time.
void AppendLogDateTime(std::string& out, SystemTime t);

// slog's JSON string escaping, with the quotes.
void AppendJSONString(std::string& out, std::string_view s);
// The text handler's rule: empty, blanks, '=', '"', control characters, non-printable or
// invalid runes need quotes.
bool NeedsQuoting(std::string_view s);
// s as is, or strconv.Quote(s) when it needs quoting.
void AppendTextString(std::string& out, std::string_view s);

}  // namespace grellix::structlog::internal
