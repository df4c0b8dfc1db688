// Raw HTTP dumps at debug level, behind the raw-HTTP setting.
//
//   auto rt = log::NewRoundTripper(transport, logger, &options, "controlplane");
//   if (!rt) return Fail(rt.error());   // only a wiring fault: a missing input
//   net::Client client(*rt, net::RedirectPolicy::Follow());
//
// Credentials never reach a dump: credential headers, credential members of JSON bodies,
// bearer values and URL user-info are replaced by "[REDACTED]" in the dump only; the request
// and the response travel on unchanged. An event-stream body is not buffered: its dump shows
// the headers and a note, and the reader gets the data as it comes.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "log/options.h"
#include "net/client.h"
#include "structlog/logger.h"

namespace grellix::log {

// The most body bytes one dump shows; the rest is handed on without entering the dump.
inline constexpr size_t kMaxDumpBody = 1 << 20;

class LoggingRoundTripper : public net::RoundTripper {
 public:
  LoggingRoundTripper(std::shared_ptr<net::RoundTripper> base, structlog::Logger logger)
      : base_(std::move(base)), logger_(std::move(logger)) {}

  base::Result<net::Response> RoundTrip(net::Request req) override;

 private:
  std::shared_ptr<net::RoundTripper> base_;
  structlog::Logger logger_;
};

// base itself while the setting is off; otherwise a LoggingRoundTripper whose logger carries
// component=<component> when it is not empty.
base::Result<std::shared_ptr<net::RoundTripper>> NewRoundTripper(
    std::shared_ptr<net::RoundTripper> base, const structlog::Logger& logger,
    const LoggingOptions* config, std::string_view component);

}  // namespace grellix::log
