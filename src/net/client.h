// Outbound HTTP: requests, streamed responses, the RoundTripper chain and the Client.
//
// A RoundTripper sends one request and returns once the final (non-1xx) response headers are
// in; the body then streams through Response::body and ends when the request's context ends.
// Decorators wrap a std::shared_ptr<RoundTripper>; the innermost one is CurlTransport
// (net/curl_transport.h). Client adds redirects (by the RedirectPolicy it is built with) and
// an overall timeout on top of a chain.
//
//   auto transport = net::NewCurlTransport(net::TransportConfig{});
//   net::Client client(transport, net::RedirectPolicy::Follow());
//   auto req = net::NewRequest(ctx, "POST", "https://mcp.internal/mcp", R"({"jsonrpc":"2.0"})");
//   if (!req) return Fail(req.error());
//   req->headers.Set("Content-Type", "application/json");
//   auto resp = client.Do(std::move(*req));
//   if (!resp) return Fail(resp.error());
//   auto body = resp->body->ReadAll(1 << 20);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "net/url.h"

namespace grellix::net {

using base::Context;
using base::Error;
using base::HeaderMap;
using base::Result;
using base::Status;

// The address a connection of a request actually reached (through a proxy: the proxy's).
struct PeerAddr {
  std::string ip;  // numeric, without brackets ("127.0.0.1", "::ffff:127.0.0.1")
  int port = 0;
};
// Decides on each connection before anything is sent on it; an error ends the request with
// that error.
using PeerCheck = std::function<Status(const PeerAddr&)>;
// Requests made under the returned context (each hop of a redirect included) run check on
// every connection they use, new or reused, after the connect and before the request.
Context ContextWithPeerCheck(const Context& ctx, PeerCheck check);
const PeerCheck* PeerCheckOf(const Context& ctx);

// A streamed body. Read blocks until at least one byte is there, the body ends (an error of
// kind kEndOfStream, text "EOF"), the body fails, or ctx ends (ctx.Err(); the body itself
// goes on). Reads are not safe from several threads at once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;

  // Reads to the end, at most limit bytes: a longer body is cut at limit (no error), so a
  // caller that must tell "too long" asks for limit + 1.
  Result<std::string> ReadAll(size_t limit = std::numeric_limits<size_t>::max());
  Result<std::string> ReadAll(const Context& ctx,
                              size_t limit = std::numeric_limits<size_t>::max());
};

// The end-of-body error ("EOF", kind kEndOfStream).
Error EndOfStream();

// A body over bytes held in memory.
std::unique_ptr<BodyReader> NewStringBodyReader(std::string data);

// A request body: none, bytes, or a reader (read in full before the request is sent). Copies
// of a bytes body share its bytes: a request is copied for redirects and handed on by value.
class Body {
 public:
  Body() = default;
  Body(std::string bytes)  // NOLINT
      : kind_(Kind::kBytes), bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  Body(const char* bytes) : Body(std::string(bytes)) {}  // NOLINT
  explicit Body(std::shared_ptr<BodyReader> reader)
      : kind_(reader ? Kind::kReader : Kind::kNone), reader_(std::move(reader)) {}

  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsBytes() const { return kind_ == Kind::kBytes; }
  bool IsReader() const { return kind_ == Kind::kReader; }
  // Bytes of a bytes body; "" otherwise.
  const std::string& Bytes() const { return bytes_ ? *bytes_ : EmptyBytes(); }
  // The same bytes, kept alive by the holder; null for other bodies.
  const std::shared_ptr<const std::string>& SharedBytes() const { return bytes_; }
  const std::shared_ptr<BodyReader>& Reader() const { return reader_; }

 private:
  enum class Kind { kNone, kBytes, kReader };
  static const std::string& EmptyBytes();

  Kind kind_ = Kind::kNone;
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<BodyReader> reader_;
};

struct Request {
  std::string method = "GET";
  Url url;
  // Sent as they are, except Host, Content-Length, Transfer-Encoding and Accept-Encoding,
  // which the transport decides.
  HeaderMap headers;
  Body body;
  // A nil context reads as Background. Its end aborts the transfer, body included.
  Context ctx;
  // Set by Client on a redirect hop that left the first request's origin, and on every hop
  // after it: a round tripper that adds credentials adds none to such a request.
  bool left_origin = false;
  // Set: a redirect that would send the request again with another method (a 301, 302 or 303
  // to anything but GET or HEAD) is not followed; that 3xx is the answer.
  bool keep_method = false;
};

// A request for method and URL text; an empty method means GET. Fails on an invalid method
// or URL.
Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                           Body body = {});

struct Response {
  int status = 0;
  // The reason phrase as the server sent it (HTTP/2 has none: StatusText(status)).
  std::string reason;
  // "HTTP/1.1", "HTTP/2.0", ...
  std::string proto;
  HeaderMap headers;
  // -1 when unknown (also after transparent decompression).
  int64_t content_length = -1;
  // The transport asked for gzip and decoded the body itself; Content-Encoding and
  // Content-Length were dropped from headers.
  bool uncompressed = false;
  // The URL of the request that gave this response (the last hop after redirects).
  Url url;
  // Never null for a response a RoundTripper returns. Destroying it aborts what is left of
  // the transfer.
  std::unique_ptr<BodyReader> body;

  // "200 OK".
  std::string StatusLine() const;
};

// The body of resp read whole under a bound taken before it is read: a Content-Length above
// limit fails at once, and a body that goes past limit fails as soon as it does ("larger than
// N bytes"), so an endless body costs at most limit + 1 bytes.
Result<std::string> ReadBodyWithin(const Context& ctx, Response& resp, size_t limit);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Returns once the final response headers are in; a non-2xx status is not an error.
  virtual Result<Response> RoundTrip(Request req) = 0;
};

// A RoundTripper from a function, for small decorators and tests.
class RoundTripperFunc : public RoundTripper {
 public:
  explicit RoundTripperFunc(std::function<Result<Response>(Request)> fn) : fn_(std::move(fn)) {}
  Result<Response> RoundTrip(Request req) override { return fn_(std::move(req)); }

 private:
  std::function<Result<Response>(Request)> fn_;
};

// Asked before each redirect is followed, with the next request and the requests already
// made (oldest first). An error stops the redirects: Do returns it (wrapped), unless it is
// UseLastResponse(), in which case Do returns the redirect response itself.
using CheckRedirectFunc =
    std::function<Status(const Request& next, const std::vector<Request>& via)>;

// The error that makes Client::Do return the redirect response unfollowed.
Error UseLastResponse();
bool IsUseLastResponse(const Error& err);

// How a client answers a 3xx. There is no default: every client names its rule.
class RedirectPolicy {
 public:
  // Follows none: the 3xx is the answer itself, for the caller to refuse
  // (RedirectNotFollowed says where it pointed).
  static RedirectPolicy None();
  // At most max_requests requests in all, to any http or https URL; the one after fails with
  // "stopped after N redirects" (the rule of the common Go-style client, 10).
  static RedirectPolicy Follow(int max_requests = 10);
  // check decides before each redirect.
  static RedirectPolicy Check(CheckRedirectFunc check);

 private:
  friend class Client;
  explicit RedirectPolicy(CheckRedirectFunc check) : check_(std::move(check)) {}
  CheckRedirectFunc check_;
  bool follows_none_ = false;
};

// A request header whose value is a credential: by the one sensitive-name rule
// (base::IsSensitiveName: Authorization, Cookie, X-Api-Key, X-Tunnel-Shard-Token, ...), and
// Www-Authenticate and Cookie2.
bool IsCredentialHeader(std::string_view name);
// A request header that goes on to a hop that left the first request's origin: only what the
// protocols themselves need (Accept, Content-Type, User-Agent, Mcp-Protocol-Version). Every
// other header stays with the first origin, whatever it is named, so a credential no name
// rule knows does not cross either; so do Mcp-Session-Id and Last-Event-Id, which only the
// server that issued the session can use.
bool CrossesOrigin(std::string_view name);

// "redirect to host:port not followed" for a 3xx response (its Location resolved against the
// response's URL; host and port only, so no user info, path or query), "redirect without
// Location" when it has none; "" for any other status.
std::string RedirectNotFollowed(const Response& resp);

// Sends requests through a RoundTripper chain and follows redirects as its RedirectPolicy
// says, the way a plain HTTP client does: 301/302/303 turn into GET without a body (HEAD
// stays HEAD); 307/308 keep the method and the body (a reader body is not resent: the
// redirect response is returned instead); a 3xx without Location is returned as it is. Once a
// redirect leaves the first request's origin (scheme, host or port), that hop and every later
// one carry only the headers that cross an origin (CrossesOrigin) and are marked left_origin, so
// that a round tripper of the chain adds no credential of its own either. Each hop goes through the
// whole chain. Errors read `Get "https://host/path": cause` (RedactUrl).
class Client {
 public:
  Client(std::shared_ptr<RoundTripper> transport, RedirectPolicy redirects,
         std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  Result<Response> Do(Request req) const;
  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  RedirectPolicy redirects_;
  // Covers all hops and reading the body; 0: deadlines come only from the request's context.
  std::chrono::nanoseconds timeout_{0};
};

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace grellix::net
