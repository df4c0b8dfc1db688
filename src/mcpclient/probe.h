// The start-up MCP probe: one initialize handshake with the main channel's server, in the
// background, within 2 seconds, and the set-once ProbeState that readiness and the admin UI
// read.
//
//   auto state = mcpclient::NewProbeState();
//   ... after start ...
//   if (state->IsDone()) {
//     auto out = state->Wait(10ms);
//     if (out.err && mcpclient::IsAuthRequiredProbeError(&*out.err)) { ... }
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace grellix::di {
class Option;
class Resolver;
}  // namespace grellix::di
namespace grellix::mcp {
class Session;
}
namespace grellix::structlog {
class Logger;
}

namespace grellix::mcpclient {

inline constexpr std::chrono::seconds kProbeTimeout{2};

struct ProbeOutcome {
  std::chrono::system_clock::time_point checked_at{};  // UTC
  std::optional<base::Error> err;                      // none: success or not needed
  bool ok = false;                                     // the outcome is recorded
};

class ProbeState {
 public:
  ProbeState() = default;
  ProbeState(const ProbeState&) = delete;
  ProbeState& operator=(const ProbeState&) = delete;

  // Records the outcome; only the first call counts.
  void Set(std::optional<base::Error> err);
  bool IsDone() const { return done_.load(); }
  // Waits at most limit for the outcome; ok false when it is still pending.
  ProbeOutcome Wait(std::chrono::nanoseconds limit) const;

 private:
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::system_clock::time_point checked_at_{};
  std::optional<base::Error> err_;
};

std::shared_ptr<ProbeState> NewProbeState();

// The payload of a probe that did not finish in time: its limit and what ended the wait (the
// deadline, or the cancellation at stop). The error's text is
// "mcp probe timed out after 2s: context deadline exceeded" and its cause is that error.
struct ProbeTimeoutError {
  std::chrono::nanoseconds timeout{};
  base::Error cause = base::Error::New("");
};
base::Error NewProbeTimeoutError(std::chrono::nanoseconds timeout, const base::Error& cause);
// The ProbeTimeoutError along err's chain, or nullptr.
const ProbeTimeoutError* AsProbeTimeoutError(const base::Error& err);

// True when the failed handshake was answered with HTTP 401 or with a WWW-Authenticate
// challenge (the server demands authorization). Decided on what the MCP layer reports, never
// on digits in a text.
bool IsAuthRequiredProbeError(const base::Error* err);

// The connecting step: initialize over the main transport; a null session with no error is
// possible.
using ProbeConnectFn =
    std::function<base::Result<std::unique_ptr<mcp::Session>>(const base::Context&)>;

// Runs one probe: connect within limit (or until ctx ends), record the outcome in state and
// log it. Blocks until the outcome is recorded and the connecting step has returned.
void runStartupProbe(const base::Context& ctx, std::chrono::nanoseconds limit,
                     const ProbeConnectFn& connect, const structlog::Logger& logger,
                     const std::shared_ptr<ProbeState>& state);

// The start-up action: for a streamable-HTTP main channel, registers the hook that probes in
// the background; for any other kind records success at once.
base::Status probeMcpServer(
    di::Resolver& r, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(kProbeTimeout));

// The probe's two options for the mcpclient module: NewProbeState and probeMcpServer.
std::vector<di::Option> ProbeOptions(
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(kProbeTimeout));

}  // namespace grellix::mcpclient
