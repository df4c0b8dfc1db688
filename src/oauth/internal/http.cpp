/*
 * Sends a discovery request under per-try deadlines, sorts its failures and reads its body up to a
 * limit. sendForPass picks the deadlines for a pass and hands them to doWithRetryForTimeout, which
 * asks classifyFailure after each failed try whether to go on. On success the try's cancel
 * function moves into a DeadlineBody around the response body, so the same deadline also covers
 * the later read by readLimited.
 */
#include "oauth/internal/http.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/text.h"
#include "structlog/value.h"

namespace grellix::oauth::internal {

using base::Error;
using base::ErrorKind;

FailureClass classifyFailure(const Error* err) {
  if (err == nullptr) return FailureClass::kNone;
  if (base::Is(*err, ErrorKind::kDeadlineExceeded) || base::Is(*err, ErrorKind::kTimeout)) {
    return FailureClass::kTimeout;
  }
  return FailureClass::kOther;
}

bool isHTTPScheme(const boost::urls::url& url) {
  return base::EqualFoldASCII(url.scheme(), "http") || base::EqualFoldASCII(url.scheme(), "https");
}

Error unsupportedSchemeError(const boost::urls::url& url) {
  return Error::New(fmt::format("unsupported protocol scheme {} (only http and https are fetched)",
                                base::Quote(url.scheme())),
                    ErrorKind::kUnsupported);
}

namespace {

// Keeps a try's deadline alive for as long as its body is read.
class DeadlineBody : public net::BodyReader {
 public:
  DeadlineBody(std::unique_ptr<net::BodyReader> inner, base::CancelFn cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~DeadlineBody() override {
    // The inner body is destroyed while its context is still live; cancelling first would end the
    // context under a body that may still use it.
    inner_.reset();
    if (cancel_) cancel_();
  }
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    return inner_->Read(ctx, buf);
  }

 private:
  std::unique_ptr<net::BodyReader> inner_;
  base::CancelFn cancel_;
};

}  // namespace

base::Result<net::Response> doWithRetryForTimeout(
    const net::Client& client, const net::Request& req,
    const std::vector<std::chrono::nanoseconds>& timeouts, const structlog::Logger* logger,
    const std::string& url_text) {
  // A request without a context falls back to Background, which leaves the try's own deadline as
  // the only one.
  base::Context parent = req.ctx ? req.ctx : base::Context::Background();
  std::optional<Error> last;
  for (size_t i = 0; i < timeouts.size(); ++i) {
    auto [try_ctx, cancel] = base::Context::WithTimeout(
        parent, std::chrono::duration_cast<base::Clock::duration>(timeouts[i]));
    // Each try sends a copy, because Do consumes its request and a later try needs the original
    // intact.
    net::Request attempt = req;
    attempt.ctx = try_ctx;
    auto resp = client.Do(std::move(attempt));
    if (resp) {
      // cancel moves into the body and is not called on this path; calling it would end the
      // context before the body is read.
      resp->body = std::make_unique<DeadlineBody>(std::move(resp->body), std::move(cancel));
      return resp;
    }
    cancel();
    last = resp.error();
    if (classifyFailure(&*last) != FailureClass::kTimeout) break;
    if (i + 1 < timeouts.size() && logger != nullptr) {
      logger->Debug(parent, "oauth discovery retrying request after timeout",
                    {structlog::String("url", url_text),
                     structlog::Int("attempt", static_cast<int64_t>(i + 1)),
                     structlog::String("error", last->what())});
    }
  }
  // last is still empty here when timeouts is empty, as the loop did not run.
  if (!last) last = Error::New("oauth discovery: no tries configured");
  return base::Fail(*last);
}

base::Result<net::Response> sendForPass(const net::Client& client, const net::Request& req,
                                        const std::vector<std::chrono::nanoseconds>& timeouts,
                                        bool with_retry, const structlog::Logger* logger,
                                        const std::string& url_text) {
  if (timeouts.empty()) return client.Do(req);
  if (with_retry) return doWithRetryForTimeout(client, req, timeouts, logger, url_text);
  // With a single deadline a timeout finds no next try, so nothing is retried or logged.
  return doWithRetryForTimeout(client, req, {timeouts.front()}, logger, url_text);
}

base::Result<std::string> readLimited(net::Response& resp, const base::Context& ctx, size_t limit,
                                      bool truncate) {
  // One extra byte tells an exact fit from an overrun: with a limit of 10, reading 11 bytes means
  // too long, and truncation cuts back to 10.
  auto body = resp.body->ReadAll(ctx, limit + 1);
  if (!body) return body;
  if (body->size() > limit) {
    if (truncate) {
      body->resize(limit);
      return body;
    }
    return base::Fail(Error::Errorf("body exceeds {} bytes", limit));
  }
  return body;
}

}  // namespace grellix::oauth::internal
