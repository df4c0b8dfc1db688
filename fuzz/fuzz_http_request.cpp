// Raw request bytes through the listener's own reading: the parser with its limits, the steps a
// connection runs after each read (FeedParser for a head, PumpBody for a body read ahead of its
// handler, both shared with Conn in server.cpp), the checks of each head, then bodies, trailers
// and the requests that follow on the same connection. The first byte picks the size of the pieces
// the bytes arrive in (0: all at once), as a socket may split them anywhere; the second whether
// the client half-closes after them or leaves the connection open.
//
// Invariants: nothing throws or asserts; every request read is either served or answered with a
// refusal before the connection ends; and what is read and answered does not depend on how the
// bytes were split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/internal/request_reading.h"
#include "net/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  // At most about a thousand pieces, so a large input fed byte by byte stays quick.
  const size_t piece = data[0] == 0 ? 0 : std::max<size_t>(data[0], bytes.size() / 1024);
  const bool half_close = (data[1] & 1) == 0;
  const grellix::net::ServerOptions opts;
  auto split = grellix::net::internal::ReadRequests(bytes, piece, opts, half_close);
  if (piece != 0 && split != grellix::net::internal::ReadRequests(bytes, 0, opts, half_close)) {
    __builtin_trap();
  }
  return 0;
}
