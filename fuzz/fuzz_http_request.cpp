// Raw request bytes through the listener's own reading: the parser with its limits, the steps a
// connection runs after each read (FeedParser for a head, PumpBody for a body read ahead of its
// handler, both shared with Conn in server.cpp), the checks of each head, then bodies, trailers
// and the requests that follow on the same connection. The first byte picks the size of the pieces
// the bytes arrive in (0: all at once), as a socket may split them anywhere.
//
// Invariant: nothing throws or asserts, and every request read is either served or answered
// with a refusal before the connection ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/internal/request_reading.h"
#include "net/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // At most about a thousand pieces, so a large input fed byte by byte stays quick.
  const size_t piece = data[0] == 0 ? 0 : std::max<size_t>(data[0], bytes.size() / 1024);
  (void)grellix::net::internal::ReadRequests(bytes, piece, grellix::net::ServerOptions{});
  return 0;
}
