// Request helpers shared by the discovery fetches.
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "structlog/logger.h"

namespace grellix::oauth::internal {

// The retry policy's classes: no failure, timeout (a deadline or a transport timeout),
// other (everything else, cancellation included).
enum class FailureClass { kNone = 0, kTimeout = 1, kOther = 2 };
FailureClass classifyFailure(const base::Error* err);

// http and https, in any letter case.
bool isHTTPScheme(const boost::urls::url& url);
// The refusal of a URL a peer named with another scheme.
base::Error unsupportedSchemeError(const boost::urls::url& url);

// Sends req up to timeouts.size() times, each try under its own deadline derived from req's
// context; only timeouts are retried, at once. The answer keeps its try's deadline until its
// body is destroyed. With a logger, each retry is logged at Debug.
base::Result<net::Response> doWithRetryForTimeout(
    const net::Client& client, const net::Request& req,
    const std::vector<std::chrono::nanoseconds>& timeouts, const structlog::Logger* logger,
    const std::string& url_text);

// The send of one candidate in a fetch pass: every try has a deadline of its own, the first
// pass's included. The first pass makes one try under the first of timeouts; the retry pass
// (with_retry) makes them all with doWithRetryForTimeout. No timeouts: one plain send.
base::Result<net::Response> sendForPass(const net::Client& client, const net::Request& req,
                                        const std::vector<std::chrono::nanoseconds>& timeouts,
                                        bool with_retry, const structlog::Logger* logger,
                                        const std::string& url_text);

// Reads at most limit bytes; more is an error ("body exceeds N bytes") unless truncate.
base::Result<std::string> readLimited(net::Response& resp, const base::Context& ctx, size_t limit,
                                      bool truncate);

// The members of a protected-resource metadata document that discovery uses.
struct protectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
};
// Decodes the RFC 9728 document: known members must have their types (null counts as absent),
// others are ignored. Errors read "decode protected resource metadata: ...".
base::Result<protectedResourceMetadata> decodeProtectedResourceMetadata(std::string_view body);

}  // namespace grellix::oauth::internal
