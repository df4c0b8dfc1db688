/*
 * Sends a request through a transport and follows redirects under a policy, with one timeout for
 * the whole chain. Client::Do loops over hops: it sends a request, PlanRedirect judges the status,
 * and the next turn builds a new request from the first one's headers and body, asks the policy
 * and sends it. Once a hop leaves the first origin, only a few protocol headers go along. The
 * final response carries the URL that answered and a body that is never null; under a timeout that
 * body also owns the timer. The rest are body readers, size-limited reading and the redirect
 * policies.
 */
#include "net/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace grellix::net {
namespace {

using base::ErrorKind;

// Attached to the error as its payload, so IsUseLastResponse recognises it by type and not by its
// text.
struct UseLastResponseTag {};

constexpr size_t kMaxBodySlurp = 2 << 10;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "GET" -> "Get", as in `Get "https://host/": cause`.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += AsciiLower(method.substr(1));
  return op;
}

// The URL goes through RedactUrl before it enters the message, since errors tend to end up in
// logs.
Error UrlError(const Error& cause, std::string_view method, const Url& url) {
  return Error::Wrap(cause, fmt::format("{} \"{}\"", ErrorOp(method), RedactUrl(url)));
}

// What the next hop would look like. The defaults mean no redirect, so a status PlanRedirect does
// not list is the final answer.
struct RedirectPlan {
  bool follow = false;
  std::string method;
  bool include_body = false;
};

RedirectPlan PlanRedirect(const Request& hop, const Response& resp, const Request& first) {
  RedirectPlan plan;
  switch (resp.status) {
    case 301:
    case 302:
    case 303:
      plan.follow = true;
      plan.method = hop.method;
      // Only GET and HEAD are repeated as they are; everything else turns into GET.
      if (plan.method != "GET" && plan.method != "HEAD") plan.method = "GET";
      break;
    case 307:
    case 308:
      plan.follow = true;
      plan.method = hop.method;
      plan.include_body = true;
      // A streamed body cannot be sent again: hand the redirect back to the caller.
      if (first.body.IsReader()) plan.follow = false;
      break;
    default:
      break;
  }
  // With keep_method set, a POST answered by 303 is not turned into a GET; the caller gets the 303
  // itself. A GET is unaffected, as its method does not change.
  if (first.keep_method && plan.method != hop.method) plan.follow = false;
  return plan;
}

class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(const Context&, std::span<char> buf) override {
    // The end is tested before the empty buffer, so a finished reader reports it even then. A
    // result of 0 only means that the buffer had no room.
    if (pos_ >= data_.size()) return base::Fail(EndOfStream());
    if (buf.empty()) return 0;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Keeps the client's timeout context alive for as long as the body is read, and ends it
// (releasing its timer) when the body goes away.
class TimeoutBodyReader : public BodyReader {
 public:
  TimeoutBodyReader(std::unique_ptr<BodyReader> inner, base::CancelFn cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimeoutBodyReader() override {
    // The inner body goes first, while its context is still live; cancelling first would end the
    // context underneath it.
    inner_.reset();
    if (cancel_) cancel_();
  }
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    return inner_->Read(ctx, buf);
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  base::CancelFn cancel_;
};

void DrainAndClose(Response& resp, const Context& ctx) {
  if (!resp.body) return;
  // A negative length means unknown and is worth a try. A body declared larger than 2048 bytes is
  // dropped unread.
  if (resp.content_length < 0 || resp.content_length <= static_cast<int64_t>(kMaxBodySlurp)) {
    // Reading a small rest lets the connection be reused.
    std::array<char, 512> buf;
    size_t total = 0;
    // The limit is checked before each read of up to 512 bytes, so the total can pass it a little:
    // from 2047 to at most 2559.
    while (total < kMaxBodySlurp) {
      auto n = resp.body->Read(ctx, buf);
      if (!n) break;
      total += *n;
    }
  }
  resp.body.reset();
}

// HTTP defines methods and header names by the same token grammar, so one check serves both.
bool IsTokenMethod(std::string_view method) { return base::IsValidHeaderName(method); }

}  // namespace

namespace {
struct PeerCheckKey {
  using type = PeerCheck;
};
}  // namespace

Context ContextWithPeerCheck(const Context& ctx, PeerCheck check) {
  return Context::WithValue<PeerCheckKey>(ctx, std::move(check));
}

const PeerCheck* PeerCheckOf(const Context& ctx) {
  const PeerCheck* check = ctx.Value<PeerCheckKey>();
  // An empty function counts as no check, so a non-null result can be called. Use the pointer only
  // while the context lives.
  return check != nullptr && *check ? check : nullptr;
}

Error EndOfStream() { return Error::New("EOF", ErrorKind::kEndOfStream); }

Result<std::string> BodyReader::ReadAll(size_t limit) {
  return ReadAll(Context::Background(), limit);
}

Result<std::string> BodyReader::ReadAll(const Context& ctx, size_t limit) {
  std::string out;
  std::array<char, 16 << 10> buf;
  // Reaching the limit is not an error here: the text is simply cut there, and a caller that must
  // tell the difference asks for one byte more, as ReadBodyWithin does.
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 20000, a full first read of 16384 leaves
    // at most 3616.
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = Read(ctx, std::span<char>(buf.data(), want));
    if (!n) {
      // The end of the stream is the normal way out; another error discards what was read so far.
      if (base::Is(n.error(), ErrorKind::kEndOfStream)) break;
      return base::Fail(n.error());
    }
    out.append(buf.data(), *n);
  }
  return out;
}

Result<std::string> ReadBodyWithin(const Context& ctx, Response& resp, size_t limit) {
  auto larger = [limit] { return Error::New(fmt::format("larger than {} bytes", limit)); };
  // Refuses by the declared length before reading anything. The test for a positive value comes
  // first because a negative length would turn into a huge unsigned number.
  if (resp.content_length > 0 && static_cast<uint64_t>(resp.content_length) > limit) {
    return base::Fail(larger());
  }
  // The extra byte separates "exactly at the limit" from "over it": with a limit of 10, a result
  // of 10 bytes passes and 11 fails. This also covers bodies of undeclared length.
  auto body = resp.body->ReadAll(ctx, limit + 1);
  if (!body) return body;
  if (body->size() > limit) return base::Fail(larger());
  return body;
}

const std::string& Body::EmptyBytes() {
  static const std::string empty;
  return empty;
}

std::unique_ptr<BodyReader> NewStringBodyReader(std::string data) {
  return std::make_unique<StringBodyReader>(std::move(data));
}

Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                           Body body) {
  Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!IsTokenMethod(req.method)) {
    return base::Fail(Error::New(fmt::format("net: invalid method {:?}", req.method),
                                 ErrorKind::kInvalidArgument));
  }
  auto parsed = ParseUrl(url);
  if (!parsed) return base::Fail(parsed.error());
  req.url = std::move(*parsed);
  req.body = std::move(body);
  req.ctx = ctx;
  return req;
}

std::string Response::StatusLine() const {
  // The server's own reason text wins over the standard one; a status with neither is shown as the
  // bare number.
  std::string_view reason_text = reason.empty() ? StatusText(status) : std::string_view(reason);
  if (reason_text.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason_text);
}

Error UseLastResponse() {
  return Error::New("net: use last response").WithPayload(UseLastResponseTag{});
}

bool IsUseLastResponse(const Error& err) { return base::As<UseLastResponseTag>(err) != nullptr; }

RedirectPolicy RedirectPolicy::None() {
  RedirectPolicy policy([](const Request&, const std::vector<Request>&) -> Status {
    return base::Fail(UseLastResponse());
  });
  // Lets Do stop before it resolves the Location; the check function alone would run only after
  // that.
  policy.follows_none_ = true;
  return policy;
}

RedirectPolicy RedirectPolicy::Follow(int max_requests) {
  return RedirectPolicy([max_requests](const Request&, const std::vector<Request>& via) -> Status {
    // via holds the requests already sent. With max_requests 3, the third response may still
    // redirect, but the check then sees 3 entries and refuses a fourth request.
    if (static_cast<int>(via.size()) >= max_requests) {
      return base::Fail(Error::Errorf("stopped after {} redirects", max_requests));
    }
    return base::Ok();
  });
}

RedirectPolicy RedirectPolicy::Check(CheckRedirectFunc check) {
  return RedirectPolicy(std::move(check));
}

bool IsCredentialHeader(std::string_view name) {
  if (base::IsSensitiveName(name)) return true;
  std::string canonical = base::CanonicalHeaderKey(name);
  return canonical == "Www-Authenticate" || canonical == "Cookie2";
}

bool CrossesOrigin(std::string_view name) {
  // Not Mcp-Session-Id nor Last-Event-Id: a session ID is the first server's capability for
  // that session, which another origin neither issued nor can continue.
  static constexpr std::array<std::string_view, 4> kProtocolHeaders = {
      "Accept", "Content-Type", "Mcp-Protocol-Version", "User-Agent"};
  // Canonical form makes the comparison independent of case: "content-type" matches
  // "Content-Type".
  std::string canonical = base::CanonicalHeaderKey(name);
  return std::find(kProtocolHeaders.begin(), kProtocolHeaders.end(), canonical) !=
         kProtocolHeaders.end();
}

std::string RedirectNotFollowed(const Response& resp) {
  // An empty result means the response was no redirect, so callers can use it as a test.
  if (resp.status < 300 || resp.status > 399) return "";
  std::string location = resp.headers.Get("Location");
  if (location.empty()) return "redirect without Location";
  // A relative Location is resolved against the URL that answered, which Do stores in the
  // response.
  auto target = ResolveUrl(resp.url, location);
  if (!target || target->encoded_host().empty()) {
    return "redirect to an unreadable Location not followed";
  }
  // Names only host and port, which keeps path and query out of the message.
  return fmt::format("redirect to {} not followed", std::string(target->encoded_host_and_port()));
}

Client::Client(std::shared_ptr<RoundTripper> transport, RedirectPolicy redirects,
               std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), redirects_(std::move(redirects)), timeout_(timeout) {}

Result<Response> Client::Do(Request req) const {
  if (!transport_) return base::Fail("net: client has no transport");
  Context ctx = req.ctx ? req.ctx : Context::Background();
  base::CancelFn cancel_timeout;
  std::optional<base::Clock::time_point> timeout_at;
  // Zero or less means no timeout. The context is made once, so all hops and the reading of the
  // final body share the same time.
  if (timeout_.count() > 0) {
    auto [timeout_ctx, cancel] = Context::WithTimeout(ctx, timeout_);
    ctx = timeout_ctx;
    cancel_timeout = cancel;
    timeout_at = ctx.Deadline();
  }
  // Ends the timeout context on every early return; the body takes it over on success.
  struct CancelGuard {
    base::CancelFn fn;
    ~CancelGuard() {
      if (fn) fn();
    }
  } guard{cancel_timeout};
  req.ctx = ctx;

  // The requests sent so far, oldest first: the front supplies headers and body for later hops,
  // the back is the base for a relative Location.
  std::vector<Request> via;
  Response resp;
  RedirectPlan plan;
  bool left_origin = false;
  for (;;) {
    if (!via.empty()) {
      // Both references point into via and hold only until the next push_back, which may move the
      // elements.
      const Request& first = via.front();
      const Request& prev = via.back();
      std::string location = resp.headers.Get("Location");
      if (location.empty()) break;  // A 3xx without Location is the answer itself.
      // A client that follows none answers with the 3xx before reading where it points, so
      // its caller words it (RedirectNotFollowed) whatever the Location holds.
      if (redirects_.follows_none_) break;
      auto resolved = ResolveUrl(prev.url, location);
      if (!resolved) {
        resp.body.reset();
        return base::Fail(
            UrlError(Error::New(fmt::format("failed to parse Location header of a {} response ({})",
                                            resp.status, RedirectNotFollowed(resp))),
                     first.method, prev.url));
      }
      Url next_url = std::move(*resolved);
      next_url.normalize_scheme();
      next_url.remove_fragment();

      Request next;
      next.method = plan.method;
      next.url = std::move(next_url);
      next.ctx = ctx;
      if (plan.include_body) next.body = first.body;
      // Credentials stay with the first request's origin; https to http is such a change too.
      // Past it only the protocol's own headers cross, whatever the others are named.
      if (!SameOrigin(first.url, next.url)) left_origin = true;
      next.left_origin = left_origin;
      // Copies from the first request, not the previous hop, and filters again on each hop.
      for (const auto& [name, values] : first.headers) {
        if (left_origin && !CrossesOrigin(name)) continue;
        next.headers.Raw()[name] = values;
      }

      // A policy without a check follows none.
      Status checked =
          redirects_.check_ ? redirects_.check_(next, via) : base::Fail(UseLastResponse());
      // Leaves the loop before the body is drained, so the caller can still read the redirect
      // response.
      if (!checked && IsUseLastResponse(checked.error())) break;
      // Drained before the policy's error is looked at: whether the chain goes on or fails, this
      // response is no longer needed.
      DrainAndClose(resp, ctx);
      if (!checked) return base::Fail(UrlError(checked.error(), first.method, next.url));
      req = std::move(next);
    }

    // The list keeps the hop itself; the chain gets the one copy it may change.
    via.push_back(std::move(req));
    const Request& hop = via.back();
    auto result = transport_->RoundTrip(hop);
    if (!result) {
      Error cause = result.error();
      // Adds the note only when this client has a timeout and its deadline has really passed; a
      // deadline error that arrives earlier keeps its own text.
      if (timeout_at && base::Is(cause, ErrorKind::kDeadlineExceeded) &&
          base::Clock::now() >= *timeout_at) {
        cause = Error::WrapText(cause,
                                cause.what() + " (Client.Timeout exceeded while awaiting headers)");
      }
      // Combines the method of the first request with the URL of the hop that failed.
      return base::Fail(UrlError(cause, via.front().method, hop.url));
    }
    resp = std::move(*result);
    resp.url = hop.url;
    // Gives later code a reader in every case, so neither DrainAndClose nor the caller meets a
    // null body from here.
    if (!resp.body) resp.body = NewStringBodyReader("");
    plan = PlanRedirect(hop, resp, via.front());
    if (!plan.follow) break;
  }

  if (guard.fn) {
    resp.body = std::make_unique<TimeoutBodyReader>(std::move(resp.body), std::move(guard.fn));
    // The body now owns the cancel function. The guard must be empty, or its destructor would
    // cancel the context before the caller reads a byte.
    guard.fn = nullptr;
  }
  return resp;
}

}  // namespace grellix::net
