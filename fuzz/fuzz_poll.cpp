// The tunnel service's poll answer: the envelope and every command record in it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context.h"
#include "controlplane/internal/polled_command.h"
#include "structlog/logger.h"

// Decodes the input as one poll answer. A refused body is a normal outcome; only a command that
// was accepted is checked further.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const grellix::structlog::Logger discard;
  // A fixed time instead of the clock, so the same input gives the same run again.
  const auto polled_at = grellix::base::SystemTime(std::chrono::seconds(1800000000));
  constexpr int kLimit = 16;
  auto got = grellix::controlplane::internal::decodeCommands(grellix::base::Context::Background(),
                                                             body, kLimit, polled_at, discard);
  if (got) {
    for (const auto& cmd : *got) {
      // Each accepted command must be non-null and carry a request ID and a shard token.
      if (!cmd || cmd->RequestID().String().empty() || cmd->ShardToken().empty()) std::abort();
    }
  }
  return 0;
}
