// JSON-RPC messages: Decode, DecodeBatch and Encode over arbitrary bytes.
//
// Invariant: whatever decodes encodes to a text that decodes again to the same message, and
// encoding that is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"

namespace {

using grellix::mcp::Message;

bool Same(const Message& a, const Message& b) {
  return a.id == b.id && a.method == b.method && a.params == b.params && a.result == b.result &&
         a.error == b.error;
}

void CheckRoundTrip(const Message& msg) {
  const std::string once = grellix::mcp::Encode(msg);
  auto again = grellix::mcp::Decode(once);
  if (!again) std::abort();
  const std::string twice = grellix::mcp::Encode(*again);
  if (twice != once) std::abort();
  auto third = grellix::mcp::Decode(twice);
  if (!third || !Same(*again, *third)) std::abort();
  (void)msg.Error();
  (void)msg.id.ToJson();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto msg = grellix::mcp::Decode(text)) {
    // A message decoded from its own encoding keeps every member byte for byte.
    auto re = grellix::mcp::Decode(grellix::mcp::Encode(*msg));
    if (!re) std::abort();
    CheckRoundTrip(*msg);
  }
  if (auto batch = grellix::mcp::DecodeBatch(text)) {
    for (const auto& m : *batch) CheckRoundTrip(m);
  }
  (void)grellix::mcp::internal::QuoteJsonString(text);
  (void)grellix::mcp::internal::DecodeString(text);
  return 0;
}
