/*
 * Makes outbound HTTP requests for callers who name a target by its label, and keeps a bounded
 * history of them. NewServer checks its inputs, applies the options and creates the metric
 * instruments; callTarget then validates, sends, reads and rewrites. A call rejected before
 * sending reaches the metrics but not the history, while a sent one is logged, counted and put
 * into the CallBuffer, a ring guarded by a mutex. Calls to the agent itself are caught by URL text
 * and by the address reached, when those checks are supplied. Refused redirects travel through the
 * HTTP client as a ToolError payload.
 */
#include "harpoon/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "base/time.h"
#include "harpoon/rewrite.h"
#include "log/logger.h"
#include "transport/transport.h"
#include "version/version.h"

namespace grellix::harpoon {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using structlog::Attr;

// Names the same three methods as kAllowedMethods, so the two have to change together.
const char* const kInstructions =
    "Harpoon provides a constrained outbound HTTP client. Use list_targets to see allowlisted "
    "targets and call_target to make GET/POST/PUT requests with strict size, timeout, and "
    "redirect limits. Harpoon cannot reach arbitrary hosts or paths outside the configured "
    "allowlist.";

namespace internal {

// Standard alphabet with padding. Three bytes become four characters, and the reserve rounds up to
// whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters, so "M" gives "TQ==".
  if (i + 1 == data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    // Two bytes are left: their 16 bits fill three characters, so "Ma" gives "TWE=".
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decides in recordCall whether a response body can be kept as text. Empty input counts as valid.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    // A decoding error shows as U+FFFD with size 1. A real U+FFFD in the text takes three bytes
    // and passes, so the size has to be tested as well.
    if (r.rune == 0xFFFD && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace internal

namespace {

// Upper case, because callTarget upper-cases the requested method before it searches here.
constexpr std::array<std::string_view, 3> kAllowedMethods = {"GET", "POST", "PUT"};
// Spelled in canonical form, because callTarget compares after CanonicalHeaderKey; an entry such
// as "content-type" would match nothing.
constexpr std::array<std::string_view, 3> kAllowedHeaders = {"Accept", "Authorization",
                                                             "Content-Type"};

// Works on the text alone, without a name lookup. Brackets and one trailing dot are removed first,
// so "[::1]" and "LOCALHOST." both match. The unspecified addresses count as well, since
// connecting to them reaches this host.
bool IsLoopbackOrLocalName(std::string_view host) {
  std::string h = base::ToLower(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h == "0.0.0.0" || h == "::" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  if (h.starts_with("127.")) return true;
  if (h.starts_with("::ffff:127.")) return true;
  return false;
}

std::string DefaultPort(std::string_view scheme) {
  if (base::EqualFoldASCII(scheme, "https")) return "443";
  if (base::EqualFoldASCII(scheme, "http")) return "80";
  return "";
}

}  // namespace

// An empty label reads as "unknown": a call without one gives "label unknown: label is required".
std::string ToolError::Error() const {
  return "label " + (label.empty() ? std::string("unknown") : label) + ": " + msg;
}

ToolError newToolError(std::string label, std::string msg) {
  ToolError e;
  e.label = std::move(label);
  e.msg = std::move(msg);
  return e;
}

// Without details the error carries the general reason and the plain message. With details, a
// non-empty Reason replaces the general one, and a scheme mismatch also rewrites the message, for
// example "redirect blocked: scheme mismatch (allowlisted http, redirected to https)".
ToolError newRedirectBlockedError(std::string label, std::string redirect_url,
                                  const std::optional<RedirectMismatchDetails>& details) {
  ToolError e = newToolError(std::move(label), "redirect blocked");
  e.redirectURL = std::move(redirect_url);
  e.reason = std::string(kRedirectNotAllowedReason);
  if (details) {
    e.redirectMismatchKind = std::string(KindName(details->Kind));
    e.redirectExpectedURL = details->ExpectedURL;
    e.redirectExpectedScheme = details->ExpectedScheme;
    e.redirectActualScheme = details->ActualScheme;
    if (!details->Reason.empty()) e.reason = details->Reason;
    if (details->Kind == RedirectMismatchKind::kSchemeMismatchHttpToHttps ||
        details->Kind == RedirectMismatchKind::kSchemeMismatchHttpsToHttp) {
      e.msg = "redirect blocked: scheme mismatch (allowlisted " + details->ExpectedScheme +
              ", redirected to " + details->ActualScheme + ")";
    }
  }
  return e;
}

const ToolError* asToolError(const base::Error& err) { return base::As<ToolError>(err); }

// Gives the short text for the log and the call history. The ToolError is looked at first because
// it says more than the error kind; after that come the deadline, then any message that mentions a
// redirect.
std::string classifyRequestError(const base::Error* err) {
  if (err == nullptr) return "request failed";
  if (const ToolError* te = asToolError(*err)) {
    // These texts have to equal the KindName results stored by newRedirectBlockedError. Otherwise
    // a scheme mismatch would fall through and get the allow-list wording added to a message that
    // already explains itself.
    if (te->redirectMismatchKind == "scheme_mismatch_http_to_https" ||
        te->redirectMismatchKind == "scheme_mismatch_https_to_http") {
      return te->msg;
    }
    // Tool errors without a URL, such as "redirect limit exceeded", stand as they are.
    if (te->redirectURL.empty()) return te->msg;
    return te->msg + ": " + te->redirectURL + " not in allow list";
  }
  if (base::Is(*err, base::ErrorKind::kDeadlineExceeded)) return "timeout";
  if (err->what().find("redirect") != std::string::npos) return "redirect blocked";
  return "request failed";
}

// The first eight members are present in every entry, even when zero or empty. The error, the
// bodies and the base64 flag appear only when set, so an entry recorded without payload capture
// has no body members.
mcp::Json CallEntryJSON(const CallEntry& e) {
  mcp::Json j = mcp::Json::object();
  j["timestamp"] = base::FormatRFC3339(e.Timestamp, base::TimePrecision::kNanos);
  j["label"] = e.Label;
  j["url"] = e.URL;
  j["method"] = e.Method;
  j["status"] = e.Status;
  j["latency_ms"] = e.LatencyMS;
  j["req_bytes"] = e.ReqBytes;
  j["resp_bytes"] = e.RespBytes;
  if (!e.Error.empty()) j["error"] = e.Error;
  if (!e.RequestBody.empty()) j["request_body"] = e.RequestBody;
  if (!e.ResponseBody.empty()) j["response_body"] = e.ResponseBody;
  if (!e.ResponseBodyTransformed.empty()) {
    j["response_body_transformed"] = e.ResponseBodyTransformed;
  }
  if (e.BodyIsBase64) j["body_is_base64"] = true;
  return j;
}

// All slots are allocated here and the number stays fixed. A capacity of 0 gives a buffer that
// keeps nothing.
CallBuffer::CallBuffer(size_t capacity) : entries_(capacity) {}

// next_ is the slot to write and, once the ring is full, also the oldest entry. With capacity 3,
// the fourth call overwrites slot 0 and leaves next_ at 1, while count_ stays at 3.
void CallBuffer::RecordCall(CallEntry entry) {
  std::lock_guard lock(mu_);
  // Also keeps the modulo below from dividing by zero.
  if (entries_.empty()) return;
  entries_[next_] = std::move(entry);
  next_ = (next_ + 1) % entries_.size();
  if (count_ < entries_.size()) ++count_;
}

// Returns copies, newest first, so the caller can use them after the lock is released. A limit of
// 0 or less, or one above the capacity, asks for everything held. A blank label means no filter.
std::vector<CallEntry> CallBuffer::Snapshot(int limit, std::string_view label) const {
  std::vector<CallEntry> out;
  std::lock_guard lock(mu_);
  const size_t cap = entries_.size();
  if (cap == 0 || count_ == 0) return out;
  size_t want = (limit <= 0 || static_cast<size_t>(limit) > cap) ? cap : limit;
  want = std::min(want, count_);
  auto l = base::TrimSpace(label);
  // The loop runs over count_ and not over want, because entries of other labels are skipped
  // without using up the limit.
  for (size_t i = 0; i < count_ && out.size() < want; ++i) {
    // Steps back from the last written slot. With capacity 3 and next_ at 1, i = 0, 1, 2 visits
    // slots 0, 2, 1. Adding cap first keeps the unsigned value from going below zero, as i stays
    // below count_, which is at most cap.
    const CallEntry& e = entries_[(next_ + cap - 1 - i) % cap];
    if (!l.empty() && e.Label != l) continue;
    out.push_back(e);
  }
  return out;
}

// Estimates how large a Snapshot with the same arguments would be, without copying the bodies. Its
// limit, filter and walk have to stay the same as in Snapshot, or the estimate covers other
// entries. Strings count with their stored length, before any JSON escaping.
size_t CallBuffer::SnapshotBytes(int limit, std::string_view label) const {
  // An entry's other members and its JSON names.
  constexpr size_t kEntryBytes = 256;
  std::lock_guard lock(mu_);
  const size_t cap = entries_.size();
  if (cap == 0 || count_ == 0) return 0;
  size_t want = (limit <= 0 || static_cast<size_t>(limit) > cap) ? cap : limit;
  want = std::min(want, count_);
  auto l = base::TrimSpace(label);
  size_t bytes = 0;
  // taken plays the part of out.size() in Snapshot: it grows only for entries that pass the label
  // filter.
  for (size_t i = 0, taken = 0; i < count_ && taken < want; ++i) {
    const CallEntry& e = entries_[(next_ + cap - 1 - i) % cap];
    if (!l.empty() && e.Label != l) continue;
    ++taken;
    bytes += kEntryBytes + e.Label.size() + e.URL.size() + e.Method.size() + e.Error.size() +
             e.RequestBody.size() + e.ResponseBody.size() + e.ResponseBodyTransformed.size();
  }
  return bytes;
}

size_t CallBuffer::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

ServerOption WithMeter(telemetry::Meter meter) {
  return [meter](serverOptions* o) {
    if (o) o->meter = meter;
  };
}
// Without this option, or with a null transport, NewServer falls back to
// transport::CloneDefault().
ServerOption WithHTTPTransport(std::shared_ptr<net::RoundTripper> transport) {
  return [transport](serverOptions* o) {
    if (o) o->httpTransport = transport;
  };
}
// Sets the check on URL text, which callTarget runs before sending and again for redirect targets.
ServerOption WithSelfAddressCheck(SelfAddressCheck check) {
  return [check](serverOptions* o) {
    if (o) o->isSelf = check;
  };
}

// Sets the check on the connected address. It covers what URL text cannot show, such as a host
// name that resolves to this machine.
ServerOption WithSelfPeerCheck(net::PeerCheck check) {
  return [check](serverOptions* o) {
    if (o) o->selfPeer = check;
  };
}

namespace {

// An IP address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form; nothing when the text is no
// numeric address.
std::optional<std::array<unsigned char, 16>> ipBytes(std::string_view text) {
  // inet_pton needs a terminated string, and it accepts neither brackets nor a zone, so
  // "[fe80::1%eth0]" is cut down to "fe80::1".
  std::string t(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);  // zone
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<unsigned char, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool isUnspecified(const std::array<unsigned char, 16>& a) {
  bool zero = true;
  for (int i = 12; i < 16; ++i) zero = zero && a[i] == 0;
  if (isMappedV4(a)) return zero;
  for (int i = 0; i < 12; ++i) zero = zero && a[i] == 0;
  return zero;
}

bool isLoopback(const std::array<unsigned char, 16>& a) {
  if (isMappedV4(a)) return a[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 1;
}

// Whether the address is one of this host's interface addresses.
bool isLocalInterfaceAddress(const std::array<unsigned char, 16>& a) {
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, the answer is no match.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    // Going through text and ipBytes brings the interface address into the same mapped form as the
    // argument. A failed inet_ntop leaves buf empty, which parses to nothing and matches nothing.
    auto bytes = ipBytes(buf);
    found = bytes && *bytes == a;
  }
  // The list is freed as a whole from its head, so the loop walks with its own pointer and leaves
  // through its condition instead of returning.
  freeifaddrs(list);
  return found;
}

}  // namespace

// Compares the address a connection reached with the one the listener is bound to. Ports have to
// agree first, so another service on this host remains reachable.
bool IsListenerPeer(std::string_view bound_addr, const net::PeerAddr& peer) {
  // The last colon separates the port, which also works for "[::1]:8080": ipBytes strips the
  // brackets that remain around the host.
  auto colon = bound_addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (std::string(bound_addr.substr(colon + 1)) != std::to_string(peer.port)) return false;
  auto bound = ipBytes(bound_addr.substr(0, colon));
  auto got = ipBytes(peer.ip);
  if (!got) return false;
  // Connecting to the unspecified address reaches this host's own listeners.
  if (isUnspecified(*got)) return true;
  if (!bound) return isLoopback(*got);  // a name ("localhost:8080"): its loopback form
  if (*bound == *got) return true;
  if (!isUnspecified(*bound)) return false;
  return isLoopback(*got) || isLocalInterfaceAddress(*got);
}

// bound_addr is asked anew for each connection, so a listener that starts after this check was
// built is still recognised. While it returns an empty text, peers are let through.
net::PeerCheck ListenerPeerCheck(std::function<std::string()> bound_addr) {
  return [bound_addr](const net::PeerAddr& peer) -> base::Status {
    std::string addr = bound_addr ? bound_addr() : "";
    if (!addr.empty() && IsListenerPeer(addr, peer)) {
      return Fail(Error::New("harpoon: refusing to call the agent's own listener"));
    }
    return base::Ok();
  };
}

// The counterpart of ListenerPeerCheck for a URL that has not been connected yet. It compares text
// and resolves no names, and it also asks bound_addr on every use.
SelfAddressCheck ListenerSelfCheck(std::function<std::string()> bound_addr) {
  return [bound_addr](const Url& url) {
    std::string addr = bound_addr ? bound_addr() : "";
    if (addr.empty()) return false;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    std::string url_port = url.has_port() ? std::string(url.port()) : DefaultPort(url.scheme());
    if (url_port != port) return false;
    std::string url_host = base::ToLower(url.encoded_host());
    if (IsLoopbackOrLocalName(url_host)) return true;
    std::string bound = base::ToLower(host);
    if (url_host == bound) return true;
    // A URL keeps the brackets of an IPv6 host, while the bound address may be written without
    // them.
    if (!bound.empty() && bound.front() != '[' && url_host == "[" + bound + "]") return true;
    return false;
  };
}

// Either all three instruments exist or an error comes back. recordCallMetrics relies on this when
// it tests just the counter.
Result<serverMetrics> newServerMetrics(telemetry::Meter* meter) {
  if (meter == nullptr) return Fail(Error::New("harpoon metrics: meter is required"));
  serverMetrics m;
  auto total = meter->Int64Counter("harpoon_call_total", "{count}",
                                   "Count of Harpoon call_target invocations.");
  if (!total) return Fail(total.error());
  auto latency =
      meter->Float64Histogram("harpoon_call_latency_milliseconds", "ms",
                              "Latency of Harpoon call_target invocations in milliseconds.");
  if (!latency) return Fail(latency.error());
  auto size =
      meter->Int64Histogram("harpoon_response_size_bytes", "By",
                            "Response payload size returned by Harpoon call_target in bytes.");
  if (!size) return Fail(size.error());
  m.callTotal = *total;
  m.callLatency = *latency;
  m.responseSize = *size;
  return m;
}

Server::Server(config::HarpoonConfig cfg, std::shared_ptr<Registry> registry,
               std::shared_ptr<CallBuffer> calls, structlog::Logger logger, serverOptions options,
               serverMetrics metrics)
    : cfg_(std::move(cfg)),
      registry_(std::move(registry)),
      calls_(std::move(calls)),
      logger_(std::move(logger)),
      httpTransport_(std::move(options.httpTransport)),
      isSelf_(std::move(options.isSelf)),
      selfPeer_(std::move(options.selfPeer)),
      metrics_(std::move(metrics)) {}

// Missing config, registry or logger is an error; a missing call buffer or transport is replaced
// by a default. A caller that passes its own buffer shares it with the server and can read the
// history from there.
Result<std::shared_ptr<Server>> NewServer(const config::HarpoonConfig* cfg,
                                          std::shared_ptr<Registry> registry,
                                          std::shared_ptr<CallBuffer> calls,
                                          const structlog::Logger* logger,
                                          const std::vector<ServerOption>& options) {
  if (cfg == nullptr) return Fail(Error::New("harpoon: config is required"));
  if (!registry) return Fail(Error::New("harpoon: registry is required"));
  if (logger == nullptr) return Fail(Error::New("harpoon: logger is required"));
  if (!calls) calls = std::make_shared<CallBuffer>(kCallHistoryCapacity);
  serverOptions opts;
  // Options run in order, so a later one overrides an earlier one that sets the same member. Empty
  // functions are skipped.
  for (const auto& o : options) {
    if (o) o(&opts);
  }
  auto metrics = newServerMetrics(&opts.meter);
  if (!metrics) return Fail(Error::Wrap(metrics.error(), "harpoon: init metrics"));
  if (!opts.httpTransport) opts.httpTransport = transport::CloneDefault();
  return std::make_shared<Server>(*cfg, std::move(registry), std::move(calls),
                                  log::WithComponent(*logger, "harpoon"), std::move(opts),
                                  std::move(*metrics));
}

// Highest max_response_bytes a request may ask for, and the limit used when it asks for none. A
// configured value below 1 means the default.
int64_t Server::ResponseCeiling() const {
  return cfg_.max_response_bytes >= 1 ? cfg_.max_response_bytes : kDefaultMaxResponseBytes;
}
// A configured 0 also means the default here, not "no redirects"; a single request can still ask
// for 0.
int64_t Server::RedirectCeiling() const {
  return cfg_.max_redirects >= 1 ? cfg_.max_redirects : kDefaultMaxRedirects;
}

// Called once on each way out of callTarget. A status outside 100 to 599, such as the 0 of a call
// without a response, gets the class "none", while 404 gives "4xx".
void Server::recordCallMetrics(std::string_view label, int status, std::string_view outcome,
                               int64_t response_bytes,
                               std::chrono::steady_clock::time_point start) {
  if (!metrics_.callTotal) return;
  auto now = std::chrono::steady_clock::now();
  // An unset start would otherwise be measured from the clock's epoch and give a huge latency;
  // this way it counts as zero.
  if (start.time_since_epoch().count() == 0) start = now;
  auto elapsed = now - start;
  if (elapsed.count() < 0) elapsed = elapsed.zero();
  // Only registered labels become series: caller-chosen labels would grow them without bound.
  std::string metric_label = "unknown";
  auto trimmed = base::TrimSpace(label);
  if (!trimmed.empty() && registry_ && registry_->Lookup(trimmed)) metric_label = trimmed;
  std::string status_class =
      status >= 100 && status <= 599 ? std::to_string(status / 100) + "xx" : "none";
  std::string out(base::TrimSpace(outcome));
  if (out.empty()) out = "request_error";
  telemetry::Attributes attrs = {
      {"label", metric_label}, {"status_class", status_class}, {"outcome", out}};
  metrics_.callTotal->Add(1, attrs);
  // Converted through nanoseconds to keep fractions: 1500000 ns are recorded as 1.5 ms.
  metrics_.callLatency->Record(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e6, attrs);
  metrics_.responseSize->Record(std::max<int64_t>(response_bytes, 0), attrs);
}

// Turns a finished or failed request into a history entry. Sizes, status and error are stored in
// every case, the bodies only with capture_payloads.
void Server::recordCall(const callRecord& rec) {
  if (!calls_) return;
  CallEntry e;
  e.Timestamp = std::chrono::system_clock::now();
  e.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - rec.start)
                    .count();
  e.Label = rec.label;
  e.URL = rec.url;
  e.Method = rec.method;
  e.Status = rec.status;
  e.ReqBytes = rec.req_bytes;
  e.RespBytes = rec.resp_bytes;
  e.Error = rec.error;
  if (cfg_.capture_payloads) {
    if (rec.req) e.RequestBody = rec.req->Body;
    if (!rec.body.empty()) {
      // The body ends up in a JSON string, which cannot hold arbitrary bytes, so anything but
      // valid UTF-8 is stored as base64 and flagged.
      if (internal::ValidUTF8(rec.body)) {
        e.ResponseBody = rec.body;
      } else {
        e.ResponseBody = internal::Base64(rec.body);
        e.BodyIsBase64 = true;
      }
    }
    // Set only when the rewriter changed the body, so an empty transformed body means the caller
    // got the original.
    if (rec.rewritten) e.ResponseBodyTransformed = *rec.rewritten;
  }
  calls_->RecordCall(std::move(e));
}

// Runs one request from validation to the encoded answer. Every failure comes back as a ToolError
// carrying the trimmed label. The detailed cause goes to the log and the history, while the caller
// often gets a shorter text: a timeout, for example, is returned as "request failed".
tl::expected<CallTargetResponse, ToolError> Server::callTarget(const Context& ctx,
                                                               const CallTargetRequest& req) {
  auto logger = log::LoggerWithContextIdentifiers(ctx, logger_);
  const auto start = std::chrono::steady_clock::now();
  const std::string label(base::TrimSpace(req.Label));
  // Rejected input is counted but neither logged nor put into the history.
  auto invalid = [&](std::string msg) -> tl::unexpected<ToolError> {
    recordCallMetrics(label, 0, "invalid_input", 0, start);
    return tl::unexpected(newToolError(label, std::move(msg)));
  };
  if (label.empty()) return invalid("label is required");
  if (!registry_->Lookup(label)) return invalid("unknown target");
  const std::string method = base::ToUpper(base::TrimSpace(req.Method));
  if (std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) == kAllowedMethods.end()) {
    return invalid("invalid method");
  }
  auto target_url = registry_->Resolve(label);
  if (!target_url) return invalid("unknown target");

  int64_t timeout_ms = 30000;
  // The accepted range is 100 to 120000 ms, both ends included; without a value it is 30 seconds.
  if (req.TimeoutMS) {
    timeout_ms = *req.TimeoutMS;
    if (timeout_ms <= 0) return invalid("timeout must be positive");
    if (timeout_ms < 100) return invalid("timeout must be at least 100ms");
    if (timeout_ms > 120000) return invalid("timeout must be at most 120000ms");
  }
  const int64_t ceiling = ResponseCeiling();
  int64_t limit = ceiling;
  if (req.MaxResponseBytes) {
    limit = *req.MaxResponseBytes;
    if (limit <= 0) return invalid("max_response_bytes must be positive");
    if (limit > ceiling) {
      return invalid("max_response_bytes must be less than or equal to " + std::to_string(ceiling));
    }
  }
  const bool follow = req.FollowRedirects.value_or(true);
  int64_t max_redirects = RedirectCeiling();
  // max_redirects is not even validated when redirects are off, because nothing would use it.
  if (follow && req.MaxRedirects) {
    const int64_t redirect_ceiling = RedirectCeiling();
    max_redirects = *req.MaxRedirects;
    if (max_redirects < 0) return invalid("max_redirects must be non-negative");
    if (max_redirects > redirect_ceiling) {
      return invalid("max_redirects must be less than or equal to " +
                     std::to_string(redirect_ceiling));
    }
  }
  // The response limit bounds the request body too, so a small max_response_bytes also restricts
  // what can be sent.
  if (static_cast<int64_t>(req.Body.size()) > limit) {
    return invalid("request body exceeds size limit");
  }

  const std::string target_text(target_url->buffer());
  // The redacted form is for the log and the history; the request itself uses target_text.
  const std::string shown_url = RedactTargetURL(*target_url);
  // One deadline covers the connection, the redirects and the reading of the body, since both the
  // request and the Read calls use a context derived from this one.
  auto [timed_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  // Every connection the call makes, redirects included, is checked on the address it reached.
  const Context call_ctx = selfPeer_ ? net::ContextWithPeerCheck(timed_ctx, selfPeer_) : timed_ctx;
  // Calls the cancel function on every return below, so a new early exit needs no cleanup of its
  // own.
  struct Cancel {
    base::CancelFn fn;
    ~Cancel() { fn(); }
  } cancel_guard{cancel};

  // The caller learns just "request failed", whichever of the checks before sending refused the
  // call.
  auto build_failed = [&]() -> tl::unexpected<ToolError> {
    recordCallMetrics(label, 0, "request_error", 0, start);
    return tl::unexpected(newToolError(label, "request failed"));
  };
  // Only http and https leave the agent, and never towards its own listener.
  const std::string scheme = base::ToLower(target_url->scheme());
  if (scheme != "http" && scheme != "https") return build_failed();
  if (isSelf_ && isSelf_(*target_url)) return build_failed();
  auto request = net::NewRequest(call_ctx, method, target_text, net::Body(req.Body));
  if (!request) return build_failed();

  int dropped = 0;
  for (const auto& [name, value] : req.Headers) {
    auto trimmed = base::TrimSpace(name);
    if (trimmed.empty()) continue;
    // Canonical spelling first, so "content-type" is found in the allow list. Other names are
    // dropped and counted, and the call goes on without them.
    std::string canonical = base::CanonicalHeaderKey(trimmed);
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), canonical) ==
        kAllowedHeaders.end()) {
      ++dropped;
      continue;
    }
    // A line break would let the caller write headers of its own choosing.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return build_failed();
    }
    request->headers.Set(canonical, value);
  }
  // Set after the loop; a caller's own User-Agent is not in the allow list and has been dropped by
  // then.
  request->headers.Set("User-Agent", version::UserAgent());
  if (dropped > 0) {
    logger.Info(
        ctx, "harpoon request dropped non-allowlisted headers",
        {structlog::String("label", label), structlog::Int("dropped_header_count", dropped)});
  }

  // Redirects only to listed targets; credentials stay with the first origin.
  auto check_redirect = [&, follow, max_redirects](
                            const net::Request& next,
                            const std::vector<net::Request>& via) -> base::Status {
    // With redirects off the client is told to stop at the response it has, which is not reported
    // as a tool error.
    if (!follow) return Fail(net::UseLastResponse());
    // Packs the ToolError into the error as a payload. asToolError takes it out again after
    // client.Do, which is how the redirect details get to the log.
    auto te = [](ToolError e) { return Fail(Error::New(e.msg).WithPayload(std::move(e))); };
    if (static_cast<int64_t>(via.size()) > max_redirects) {
      return te(newToolError(label, "redirect limit exceeded"));
    }
    const std::string next_scheme = base::ToLower(next.url.scheme());
    bool web = next_scheme == "http" || next_scheme == "https";
    // A listed target is still refused when it points at the agent's own listener. The scheme test
    // repeats the one made for the first URL.
    if (web && registry_->AllowsURL(next.url) && !(isSelf_ && isSelf_(next.url))) {
      return base::Ok();
    }
    return te(newRedirectBlockedError(label, RedactTargetURL(next.url),
                                      registry_->ExplainBlockedRedirect(next.url)));
  };
  net::Client client(httpTransport_, net::RedirectPolicy::Check(std::move(check_redirect)));
  const int64_t req_bytes = static_cast<int64_t>(req.Body.size());
  auto resp = client.Do(std::move(*request));
  if (!resp) {
    const ToolError* te = asToolError(resp.error());
    std::string short_text = classifyRequestError(&resp.error());
    // The caller gets the message without the URL, "redirect blocked", while short_text in the log
    // and history also names the redacted address.
    std::string msg = te ? te->msg : "request failed";
    std::vector<Attr> attrs = {
        structlog::String("label", label),          structlog::String("url", shown_url),
        structlog::String("method", method),        structlog::String("error", short_text),
        structlog::Int("request_bytes", req_bytes), structlog::Int("status_code", 0),
        structlog::Int("response_bytes", 0)};
    if (te && !te->redirectURL.empty()) {
      attrs.push_back(structlog::String("redirect_url", te->redirectURL));
      attrs.push_back(structlog::String("redirect_reason", te->reason));
      if (!te->redirectMismatchKind.empty()) {
        attrs.push_back(structlog::String("redirect_mismatch_kind", te->redirectMismatchKind));
      }
      if (!te->redirectExpectedURL.empty()) {
        // Redacted here because newRedirectBlockedError copies the expected URL as it is;
        // redirectURL was already redacted by the redirect check.
        attrs.push_back(
            structlog::String("redirect_expected_url", RedactTargetURL(te->redirectExpectedURL)));
      }
      if (!te->redirectExpectedScheme.empty()) {
        attrs.push_back(structlog::String("redirect_expected_scheme", te->redirectExpectedScheme));
      }
      if (!te->redirectActualScheme.empty()) {
        attrs.push_back(structlog::String("redirect_actual_scheme", te->redirectActualScheme));
      }
    }
    logger.Info(ctx, "harpoon request failed", std::move(attrs));
    callRecord rec{label, shown_url, method, 0, req_bytes, 0, short_text, start, &req, {}, {}};
    recordCall(rec);
    recordCallMetrics(label, 0, "request_error", 0, start);
    return tl::unexpected(newToolError(label, msg));
  }

  const std::string final_url = RedactTargetURL(resp->url);
  const int status = resp->status;
  std::string body;
  bool read_failed = false;
  {
    std::array<char, 16384> buf;
    // One byte more than allowed is requested, which tells a full body from an oversized one. With
    // a limit of 10, a body of 10 bytes ends normally, while an 11th byte ends the loop and fails
    // the size test below.
    const size_t max = static_cast<size_t>(limit) + 1;
    while (body.size() < max) {
      size_t room = std::min(buf.size(), max - body.size());
      auto n = resp->body->Read(call_ctx, std::span<char>(buf.data(), room));
      if (!n) {
        // The end of the stream is the normal way out; any other error marks the body as
        // incomplete.
        if (!base::Is(n.error(), base::ErrorKind::kEndOfStream)) read_failed = true;
        break;
      }
      body.append(buf.data(), *n);
    }
  }
  // The body is released as soon as reading ends; the headers in resp are still needed below.
  resp->body.reset();
  if (read_failed) {
    const int64_t got = static_cast<int64_t>(body.size());
    logger.Info(
        ctx, "harpoon response read failed",
        {structlog::String("label", label), structlog::String("url", final_url),
         structlog::String("method", method), structlog::String("error", "response read failed"),
         structlog::Int("request_bytes", req_bytes), structlog::Int("status_code", status),
         structlog::Int("response_bytes", got)});
    // The part read so far goes into the history when payloads are captured, but the caller gets
    // no partial body.
    recordCall({label, final_url, method, status, req_bytes, got, "response read failed", start,
                &req, body, std::nullopt});
    recordCallMetrics(label, status, "response_read_error", got, start);
    return tl::unexpected(newToolError(label, "response read failed"));
  }
  if (static_cast<int64_t>(body.size()) > limit) {
    // Drops the extra byte, so the history holds exactly limit bytes. The reported size is
    // therefore the limit, not the real length of the response.
    body.resize(static_cast<size_t>(limit));
    logger.Info(ctx, "harpoon response too large",
                {structlog::String("label", label), structlog::String("url", final_url),
                 structlog::String("method", method), structlog::Int("request_bytes", req_bytes),
                 structlog::Int("status_code", status), structlog::Int("response_bytes", limit)});
    recordCall({label, final_url, method, status, req_bytes, limit, "response exceeds size limit",
                start, &req, body, std::nullopt});
    recordCallMetrics(label, status, "response_too_large", limit, start);
    return tl::unexpected(newToolError(label, "response exceeds size limit"));
  }

  // Built anew for each call from the targets registered at that moment.
  urlRewriter rw(registry_->Targets());
  auto headers = transformHeaders(&resp->headers, &rw).first;
  auto [rewritten, changed] = transformJSONBody(body, &rw);
  // Counts the bytes as received. BodySize, the log and the metrics use this number even when
  // BodyBase64 carries a rewritten body of another length.
  const int64_t size = static_cast<int64_t>(body.size());
  logger.Info(ctx, "harpoon request completed",
              {structlog::String("label", label), structlog::String("url", final_url),
               structlog::String("method", method), structlog::Int("status_code", status),
               structlog::Int("request_bytes", req_bytes), structlog::Int("response_bytes", size)});
  recordCall({label, final_url, method, status, req_bytes, size, "", start, &req, body,
              changed ? std::optional<std::string>(rewritten) : std::nullopt});
  recordCallMetrics(label, status, "success", size, start);
  CallTargetResponse out;
  out.StatusCode = status;
  out.Headers = std::move(headers);
  out.BodyBase64 = internal::Base64(changed ? rewritten : body);
  out.BodySize = size;
  return out;
}

}  // namespace grellix::harpoon
