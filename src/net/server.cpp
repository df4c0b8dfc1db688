#include "net/server.h"

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/text.h"
#include "net/client.h"
#include "net/internal/conn_threads.h"
#include "net/internal/request_reading.h"

namespace grellix::net {

namespace {

// How much of a body's start tells its type.
constexpr size_t kSniffBytes = 512;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: '+' is a blank; a bad escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Serialises a header block; names that are not tokens are dropped and line breaks inside
// values become blanks, so a value can never start a header of its own.
void AppendHeaders(std::string& out, const base::HeaderMap& h) {
  for (const auto& [name, values] : h) {
    if (!base::IsValidHeaderName(name)) continue;
    for (const auto& v : values) {
      std::string value = v;
      for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      out += name;
      out += ": ";
      out += TrimBlanks(value);
      out += "\r\n";
    }
  }
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffBytes) data = data.substr(0, kSniffBytes);
  auto starts = [&](std::string_view d, std::string_view prefix) {
    return d.substr(0, prefix.size()) == prefix;
  };
  // Signatures checked as they stand.
  if (starts(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts(data, "%PDF-")) return "application/pdf";
  if (starts(data, "%!PS-Adobe-")) return "application/postscript";
  if (starts(data, "GIF87a") || starts(data, "GIF89a")) return "image/gif";
  if (starts(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(data, std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";

  // Markup after leading white space.
  std::string_view d = data;
  while (!d.empty() &&
         (d[0] == '\t' || d[0] == '\n' || d[0] == '\x0C' || d[0] == '\r' || d[0] == ' ')) {
    d.remove_prefix(1);
  }
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view sig : kHtml) {
    if (d.size() <= sig.size()) continue;
    bool match = true;
    for (size_t i = 0; i < sig.size() && match; ++i) {
      char c = d[i];
      if (sig[i] >= 'A' && sig[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      match = c == sig[i];
    }
    char next = d[sig.size()];
    if (match && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (starts(d, "<?xml")) return "text/xml; charset=utf-8";

  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// --- ServerRequest -------------------------------------------------------------------------

ServerRequest ServerRequest::WithContext(base::Context ctx) const {
  ServerRequest copy = *this;
  copy.ctx_ = std::move(ctx);
  return copy;
}

void ServerRequest::ServeWithContext(Handler& handler, ResponseWriter& w, base::Context ctx) const {
  struct Restore {
    base::Context& slot;
    base::Context saved;
    ~Restore() { slot = std::move(saved); }
  } restore{ctx_, std::exchange(ctx_, std::move(ctx))};
  handler.Serve(w, *this);
}

QueryValues ServerRequest::Query() const {
  QueryValues values;
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string ServerRequest::QueryValue(std::string_view key) const {
  auto values = Query();
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

base::Result<size_t> ServerRequest::ReadSome(std::span<char> buf) const {
  if (!body_) return 0;
  return body_->Read(buf);
}

namespace {
constexpr std::string_view kBodyTooLarge = "http: request body too large";
}  // namespace

bool BodyTooLarge(const base::Error& err) { return err.what() == kBodyTooLarge; }

base::Result<std::string> ServerRequest::ReadBody(size_t limit) const {
  std::string out;
  if (!body_) return out;
  char chunk[16384];
  for (;;) {
    size_t want = sizeof(chunk);
    if (out.size() <= limit && limit - out.size() + 1 < want) want = limit - out.size() + 1;
    auto n = body_->Read(std::span<char>(chunk, want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk, *n);
    if (out.size() > limit) return base::Fail(base::Error::New(std::string(kBodyTooLarge)));
  }
}

// --- helpers -------------------------------------------------------------------------------

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const ServerRequest&) { HttpError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const ServerRequest& r, std::string_view url, int status) {
  std::string location(url);
  bool has_scheme = false;
  for (size_t i = 0; i < location.size(); ++i) {
    char c = location[i];
    if (c == ':') {
      has_scheme = i > 0;
      break;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) break;
  }
  if (!has_scheme && !location.empty() && location[0] != '/') {
    // Relative to the directory of the request's path.
    std::string dir = r.path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    location = dir + location;
  }
  auto& h = w.Headers();
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_content_type && r.method == "GET") {
    (void)w.Write(
        fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(location), StatusText(status)));
  }
}

namespace {
class StringBody : public RequestBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
};

// Percent-decoding of a path; a bad escape fails. '+' stays as it is.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Fills path, query and (for absolute targets) host from a request target; false when the
// target is not an origin-form, absolute-form or "*". The origin form is split leniently (as
// browsers send characters such as '|' unescaped in queries).
bool ParseTarget(ServerRequest& r) {
  if (r.target == "*") {
    r.path = "*";
    return true;
  }
  std::string_view t = r.target;
  std::string_view raw_path;
  std::string absolute_path;  // an absolute target's path: the URL read from it is gone below
  r.query.clear();
  if (!t.empty() && t[0] == '/') {
    size_t q = t.find('?');
    raw_path = t.substr(0, q);
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  } else {
    auto u = ParseUrl(t);  // the one reading: its host is the one an origin check sees
    if (!u || u->has_fragment()) return false;
    absolute_path = std::string(u->encoded_path());
    raw_path = absolute_path;
    if (u->has_query()) r.query = std::string(u->encoded_query());
    if (u->has_authority() && !u->encoded_host_and_port().empty()) {
      r.host = std::string(u->encoded_host_and_port());
    }
  }
  auto path = PathUnescape(raw_path);
  if (!path) return false;
  r.path = path->empty() ? "/" : std::move(*path);
  return true;
}
}  // namespace

namespace internal {
bool ParseRequestTarget(ServerRequest& r) { return ParseTarget(r); }
}  // namespace internal

ServerRequest NewServerRequest(std::string method, std::string_view target, std::string body) {
  ServerRequest r;
  r.method = std::move(method);
  r.target = std::string(target);
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  if (!ParseTarget(r)) r.path = r.target;
  r.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) r.SetBody(std::make_shared<StringBody>(std::move(body)));
  return r;
}

// --- ResponseRecorder ----------------------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_ || status < 200) return;
  code_ = status > 999 ? 500 : status;
  wrote_header_ = true;
  sent_ = headers_;
}

base::Status ResponseRecorder::Write(std::string_view bytes) {
  if (!wrote_header_) {
    if (!headers_.Has("Content-Type") && !bytes.empty()) {
      headers_.Set("Content-Type", DetectContentType(bytes));
    }
    WriteHeader(200);
  }
  if (!BodyAllowedForStatus(code_)) {
    return base::Fail(
        base::Error::New("http: request method or response status code does not allow body"));
  }
  body_.append(bytes);
  return base::Ok();
}

base::Status ResponseRecorder::Flush() {
  if (!wrote_header_) WriteHeader(200);
  flushed_ = true;
  return base::Ok();
}

std::string BoundAddr::String() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// --- the server ----------------------------------------------------------------------------

namespace internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
// What is left of an answer's write.
using Rest = beast::buffers_suffix<std::vector<asio::const_buffer>>;

namespace {

// Responses shorter than this that the handler never flushed get a Content-Length.
constexpr size_t kChunkingThreshold = 16 * 1024;
// Why an answer is refused while others wait for clients that do not read them.
constexpr std::string_view kAnswersHeld = "too many answers waiting for their clients";
// Unread request bodies up to this size are drained so the connection can be kept.
constexpr size_t kMaxDiscard = 256 * 1024;
constexpr auto kPausedCheckInterval = std::chrono::milliseconds(250);
// Each connection's kernel send buffer (the kernel doubles it for its own accounting). Fixed, so
// that an answer the client does not read waits in its write, under the write limit, instead of
// growing the buffer: a burst of clients that never read costs the kernel at most this per
// connection, the I/O thread copies no more than this for each, and a pipelining client gets no
// further answer made while one waits.
constexpr int kSendBuffer = 128 * 1024;
// At shutdown a write whose client takes nothing for this long is reset, as idle connections
// are closed: a client that does not read holds no stop.
constexpr auto kStoppedWriteLimit = std::chrono::seconds(1);

std::string EndpointText(const tcp::endpoint& ep) {
  BoundAddr a{ep.address().to_string(), ep.port()};
  return a.String();
}

// Runs callbacks off the I/O thread, in order, on a thread of its own: ending a context runs its
// OnDone callbacks, which may block or write to the connection; reading a large head takes
// milliseconds. what names the work in the words of an error that escapes it.
class AsideRunner {
 public:
  explicit AsideRunner(const char* what)
      : what_(what), thread_([this](std::stop_token st) { Loop(st); }) {}
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          fn();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: error %s: %s\n", what_, e.what());
        } catch (...) {
          std::fprintf(stderr, "http: error %s\n", what_);
        }
        lock.lock();
      }
      if (st.stop_requested()) return;
    }
  }

  const char* what_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;
};

std::atomic<size_t> burst_trims{0};

// The connections open on a listener, counted from their accepting until the last of their
// memory is gone, whether they got a thread or were refused while their head was read. Once a
// burst of them (16 or more over a quiet level) has ended, what they freed goes back to the
// system instead of staying in the allocator's arenas.
class OpenConns {
 public:
  explicit OpenConns(size_t quiet) : quiet_(quiet) {}
  void Opened() {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, ++open_);
  }
  void Closed() {
    std::lock_guard lock(mu_);
    --open_;
    if (open_ > quiet_ || peak_ < quiet_ + 16 || aside_ == nullptr) return;
    peak_ = open_;
    aside_->Post([] {
      malloc_trim(0);
      ++burst_trims;
    });
  }
  // Where the trim runs; null once that runner is gone (connections may outlive it).
  void SetRunner(AsideRunner* aside) {
    std::lock_guard lock(mu_);
    aside_ = aside;
  }

  // Counts one connection for as long as it lives.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<OpenConns> open) : open_(std::move(open)) { open_->Opened(); }
    ~Ticket() { open_->Closed(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<OpenConns> open_;
  };

 private:
  std::mutex mu_;
  const size_t quiet_;
  size_t open_ = 0;
  size_t peak_ = 0;  // since memory was last handed back
  AsideRunner* aside_ = nullptr;
};

// What a listener's requests hold in all, under one bound each: the heads, from a head's
// reading to its request's end (its bytes and, per field, a node in the parser and then in the
// request's header map), and the answers' large pieces while they are written. What would pass
// the bound is refused 503, unless it is small (probes and ordinary requests always fit,
// however much is held) or the only one held.
class HeldBytes {
 public:
  static constexpr size_t kFieldCost = 128;
  static constexpr size_t kSmall = 16 * 1024;
  explicit HeldBytes(size_t limit) : limit_(limit) {}
  bool Take(size_t cost) {
    const size_t before = held_.fetch_add(cost);
    if (before + cost <= limit_ || cost <= kSmall || before == 0) return true;
    held_.fetch_sub(cost);
    return false;
  }
  void Give(size_t cost) { held_.fetch_sub(cost); }

 private:
  std::atomic<size_t> held_{0};
  const size_t limit_;
};

}  // namespace

class Conn;

// The connection an executor's functions belong to; set once the connection exists.
struct FaultTarget {
  std::weak_ptr<Conn> conn;
};

// Closes the connection after one of its functions threw.
void FaultConn(const FaultTarget& target, const char* what);

// Runs every function of one connection (completions of its reads, writes and timers, and what
// is posted to its strand) inside one guard: an exception leaving any of them (a library
// throwing on a client's bytes, a thread that cannot start) closes that connection only, and
// the I/O thread goes on serving the others.
template <class Inner>
class GuardedExecutor {
 public:
  GuardedExecutor(Inner inner, std::shared_ptr<FaultTarget> target) noexcept
      : inner_(std::move(inner)), target_(std::move(target)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([f = std::forward<F>(f), target = target_]() mutable {
      try {
        f();
      } catch (const std::exception& e) {
        FaultConn(*target, e.what());
      } catch (...) {
        FaultConn(*target, "unknown exception");
      }
    });
  }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> GuardedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), target_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> GuardedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), target_};
  }

  friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.target_ == b.target_;
  }
  friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class GuardedExecutor;
  Inner inner_;
  std::shared_ptr<FaultTarget> target_;
};

class ServerImpl {
 public:
  ServerImpl(std::shared_ptr<Handler> handler, ServerOptions options)
      : handler_(std::move(handler)),
        opts_(options),
        held_(std::make_shared<HeldBytes>(opts_.max_held_header_bytes)),
        answers_(std::make_shared<HeldBytes>(opts_.max_held_answer_bytes)),
        open_(std::make_shared<OpenConns>(std::max<size_t>(opts_.max_connections, 1) / 32)),
        retry_timer_(ioc_) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    base_ctx_ = ctx;
    base_cancel_ = cancel;
    if (opts_.max_connections == 0) opts_.max_connections = 1;
    open_->SetRunner(&aside_);
  }
  ~ServerImpl();

  base::Result<BoundAddr> Listen(std::string_view addr);
  std::optional<BoundAddr> Addr() const {
    std::lock_guard lock(mu_);
    return bound_;
  }
  base::Status Serve();
  base::Status Shutdown(const base::Context& ctx);
  void Close();

  // For connections.
  bool ShuttingDown() const { return shutting_down_.load(); }
  // Every slot is taken: kept-alive connections make room instead of waiting.
  bool Crowded() const { return crowded_.load(); }
  // On the connection's strand, once its first request head is read (or failed).
  void HeadRead(const std::shared_ptr<Conn>& conn, error_code ec);
  void Aside(std::function<void()> fn) { aside_.Post(std::move(fn)); }
  // Reads a large head off the I/O thread, so that the reading of other connections (a probe's)
  // does not wait behind it.
  void ReadLargeHead(std::function<void()> fn) { large_heads_.Post(std::move(fn)); }
  asio::io_context& Io() { return ioc_; }
  const ServerOptions& Options() const { return opts_; }
  const std::shared_ptr<HeldBytes>& Held() const { return held_; }
  const std::shared_ptr<HeldBytes>& HeldAnswers() const { return answers_; }
  const std::shared_ptr<OpenConns>& Open() const { return open_; }
  const base::Context& BaseContext() const { return base_ctx_; }
  Handler& RootHandler() { return *handler_; }

 private:
  struct Slot {
    std::shared_ptr<Conn> conn;
    bool reserved = false;
    bool done = false;
  };

  void DoAccept();
  void OnAccept(error_code ec, tcp::socket socket, std::shared_ptr<FaultTarget> target);
  // Takes one accepted connection; false when accepting stops (paused, or shutting down).
  bool Accepted(tcp::socket socket, const std::shared_ptr<FaultTarget>& target);
  // A connection's strand, whose functions run through the guard.
  asio::any_io_executor ConnExecutor(const std::shared_ptr<FaultTarget>& target);
  // Runs the I/O thread; what escapes a function that is not a connection's is logged.
  void RunIo();
  void ConnDone(Slot* slot);
  void BeginClose();
  void ReapLocked();
  // Gives threads to waiting connections whose head is read, in order, while slots are free.
  void StartWaitingLocked();
  // When no thread can be started for it, the connection is answered 503 and closed.
  void StartLocked(const std::shared_ptr<Conn>& conn, bool reserved);
  // Closes one kept-alive connection that waits for its next request; when none waits yet,
  // those serving a request leave after it instead of waiting for another.
  void MakeRoomLocked();
  size_t WaitingLimit() const { return std::max<size_t>(opts_.max_connections, 16); }

  std::shared_ptr<Handler> handler_;
  ServerOptions opts_;
  // Shared with each connection, which may outlive the I/O.
  std::shared_ptr<HeldBytes> held_;
  std::shared_ptr<HeldBytes> answers_;
  std::shared_ptr<OpenConns> open_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  asio::steady_timer retry_timer_;
  std::jthread io_thread_;
  AsideRunner aside_{"ending a request"};
  // Before the I/O context goes, so that a connection it still holds goes while that lives.
  AsideRunner large_heads_{"reading a request head"};
  // Where connections run once their head is read; stopped before the I/O thread ends.
  ConnThreads conn_threads_;

  base::Context base_ctx_;
  base::CancelFn base_cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::unique_ptr<Slot>> slots_;
  // Connections without a thread yet: reading their first head, or waiting for a slot.
  std::list<std::shared_ptr<Conn>> waiting_;
  size_t active_ = 0;  // threads running, reserved ones included
  size_t reserved_active_ = 0;
  std::atomic<bool> crowded_{false};
  // Every waiting connection has its head read: accepting resumes when one gets a thread.
  bool accept_paused_ = false;
  bool serving_ = false;
  std::optional<BoundAddr> bound_;
  std::atomic<bool> shutting_down_{false};
};

// One client connection. Run() executes on the connection's own thread; every socket
// operation is started on the connection's strand and awaited.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerImpl& server, tcp::socket socket)
      : open_(server.Open()),
        server_(server),
        stream_(std::move(socket)),
        buf_(NewReadBuffer(server.Options())),
        held_(server.Held()),
        pause_timer_(stream_.get_executor()),
        write_timer_(stream_.get_executor()) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = EndpointText(ep);
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  }
  ~Conn() { GiveHeld(); }

  // Reads the first request head on the strand, then tells the server (HeadRead).
  void StartFirstHead();
  // On the connection's thread: serves the first request and those that follow.
  void Run();
  // Closes the connection when it is waiting for a request.
  void CloseIfIdle();
  // Closes the connection when a request's body is still being received (at shutdown: the
  // client may never send the rest).
  void CloseIfReadingBody();
  void ForceClose();
  // At shutdown: an answer's write that makes no progress is reset after kStoppedWriteLimit.
  void LimitStoppedWrite();
  // The answer was cut short: the connection is reset when it closes, so a client never reads
  // what it got as a whole answer.
  void Cut() { cut_ = true; }
  // On the strand, after one of the connection's functions threw: logs it, closes the
  // connection and releases whatever waits on it (its thread, its place among the waiting).
  void Fault(std::string_view what);
  // The same from the connection's own thread, after its code threw: waits for Fault on the
  // strand.
  void FaultFromThread(const char* what);
  // Writes answer (none when empty) and closes, on the strand.
  void AnswerAndClose(std::string answer);
  // True while the first head is still being read.
  bool ReadingHead() const { return reading_head_.load(); }
  // Its first head is read and asks for one of the reserved paths (set before HeadRead).
  bool WantsReserved() const { return wants_reserved_; }
  // Served on a reserved thread: the connection closes after its answer.
  void SetReserved() { reserved_ = true; }

  // For the response writer and the body, on the connection's thread.
  base::Status WriteAll(std::string_view data) { return WriteAll(std::span(&data, 1)); }
  // The parts in one write, from the caller's memory: an answer is not copied to be written.
  base::Status WriteAll(std::span<const std::string_view> parts);
  base::Result<size_t> ReadBody(uint64_t generation, std::span<char> buf);
  bool ClientGone() const { return client_gone_.load(); }
  bool Http11() const { return http11_; }
  bool ShuttingDown() const { return server_.ShuttingDown(); }
  bool Crowded() const { return reserved_ || server_.Crowded(); }
  HeldBytes& HeldAnswers() const { return *server_.HeldAnswers(); }
  // True while a kept-alive connection waits for its next request.
  bool BetweenRequests() const { return between_requests_.load(); }
  // Room is wanted: the connection closes if it waits between requests, or else at the end of
  // its current request instead of waiting for another (it may get there only after the
  // slots are free again, when Crowded no longer tells it to).
  void MakeRoom();

 private:
  enum class WatchState { kOff, kRunning, kDone };
  // One wait of the connection's thread for an operation on the strand.
  struct AwaitState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
    size_t n = 0;
    void Complete(error_code e, size_t k) {
      std::lock_guard lock(m);
      if (done) return;
      ec = e;
      n = k;
      done = true;
      cv.notify_all();
    }
  };

  template <class Start>
  std::pair<error_code, size_t> Await(Start start);
  // Every read of the socket, on the strand (untimed: past the stream's limits). Once one has
  // seen the client's half-close, the others end at once with the end of the stream: reading
  // is over, serving is not.
  template <class Handler>
  void ReadSome(asio::mutable_buffer into, Handler handler, bool untimed = false);
  // The head of a later request on a kept-alive connection: head_bytes is its size.
  error_code ReadHead(size_t& head_bytes);
  // Counts the parsed head of head_bytes against the listener's bound (HeldBytes); false when
  // it does not fit. GiveHeld gives it back once its request is done.
  bool TakeHeld(size_t head_bytes);
  void GiveHeld();
  // After a large head: the read buffer is given back, not kept as long as the connection.
  void ShrinkReadBuffer();
  // On the strand: reads and parses until a step of the request's reading ends (the head is
  // read, body bytes or the body's end arrived, an error), then done(ec, bytes parsed).
  template <class Done>
  void ParseSome(Done done, size_t used = 0);
  // The rest of a step after the bytes in the buffer were fed (ec): done, or read more.
  template <class Done>
  void ParsedSome(error_code ec, Done done, size_t used);
  void NewParser();
  void RespondToBadHead(error_code ec);
  void Refuse(const Refusal& refusal);
  bool ServeOne();
  bool DiscardBody();
  // Starts the watch: the body read ahead of the handler, then one byte past it.
  void StartWatcher();
  // The watch's steps, on the strand, until it must wait (a read, the handler, the client).
  void WatchStep();
  // Takes the end of a body step (ec: none, or the body's error); false when the watch ends.
  bool BodyStepEnded(error_code ec);
  // While the handler leaves kBodyAhead bytes unread: checks the socket for the client's
  // leaving every kPausedCheckInterval, until the handler reads or the watch stops.
  void WaitWhilePaused();
  // Ends the watch with err as the body's error: the body will not be read further.
  void EndBodyRead(error_code err);
  void StopWatcher();
  void ClientLeft();
  // Gives the client read_body_timeout from now for the whole body (if there is a limit).
  void PushBodyDeadline();
  // Sets the stream's limit for the write about to start (none for zero); on the strand.
  void ExpireWriteAfter(std::chrono::nanoseconds limit);
  // An answer's write, on the strand, a piece at a time: its limit counts from its last progress.
  struct Writing;
  void WriteRest(std::shared_ptr<Writing> writing);
  // (Re)starts the write's limit from its last progress; at shutdown it is kStoppedWriteLimit
  // at most.
  void ArmWriteLimit();
  // Resets the connection (linger 0) and closes it, on the strand.
  void ResetNow();

  // First, so that it goes last: the connection is counted until its buffers are freed.
  OpenConns::Ticket open_;
  ServerImpl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<HeldBytes> held_;
  size_t held_cost_ = 0;
  std::string remote_addr_;
  bool http11_ = true;
  uint64_t generation_ = 0;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool response_started_ = false;
  bool watch_started_ = false;

  // Strand state.
  bool idle_ = false;
  bool read_ended_ = false;  // a read saw the end of the stream
  char watch_byte_ = 0;
  // The parser has the whole body (the strand's copy of body_end_ while the watch runs).
  bool body_end_unlocked_ = true;
  bool stop_watch_ = false;
  asio::steady_timer pause_timer_;
  asio::steady_timer write_timer_;
  bool writing_ = false;
  uint64_t write_arm_ = 0;  // the timer's current wait
  std::chrono::steady_clock::time_point write_progress_at_;
  // When the body's read ends unless it is all in: read_body_timeout after the head, later by
  // the time the handler left the read-ahead full; empty: no limit.
  std::optional<std::chrono::steady_clock::time_point> body_deadline_;
  std::chrono::steady_clock::time_point paused_at_;

  std::mutex mu_;
  std::condition_variable cv_;
  WatchState watch_ = WatchState::kOff;
  bool have_watch_byte_ = false;
  // Body bytes read ahead of the handler, and how the body ended.
  std::string body_buf_;
  bool body_end_ = false;
  std::optional<error_code> body_err_;
  bool body_paused_ = false;  // kBodyAhead bytes wait: the watch stopped reading
  base::CancelFn cancel_;
  // Waits in progress, so that a fault can end them.
  std::vector<std::shared_ptr<AwaitState>> awaits_;
  bool faulted_ = false;  // strand state

  std::atomic<bool> client_gone_{false};
  std::atomic<bool> between_requests_{false};
  std::atomic<bool> room_wanted_{false};  // set by MakeRoom, taken by the next wait
  std::atomic<bool> reading_head_{false};
  std::atomic<bool> cut_{false};
  bool wants_reserved_ = false;
  bool reserved_ = false;
};

namespace {

class ConnBody : public RequestBody {
 public:
  ConnBody(std::shared_ptr<Conn> conn, uint64_t generation)
      : conn_(std::move(conn)), generation_(generation) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    return conn_->ReadBody(generation_, buf);
  }

 private:
  std::shared_ptr<Conn> conn_;
  uint64_t generation_;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, const ServerRequest& req, bool keep_alive, bool shutting_down)
      : conn_(conn),
        is_head_(req.method == "HEAD"),
        http11_(conn.Http11()),
        keep_alive_(keep_alive && !shutting_down) {}

  base::HeaderMap& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (wrote_header_ || (status >= 100 && status < 200)) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
    sent_ = headers_;
    if (sent_.Has("Content-Length")) {
      const std::string v = sent_.Get("Content-Length");
      int64_t n = 0;
      bool ok = !v.empty() && v.size() < 19;
      for (char c : v) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) n = n * 10 + (c - '0');
      }
      if (ok) {
        declared_ = n;
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  base::Status Write(std::string_view bytes) override {
    if (failed_) return ClosedError();
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) {
      return base::Fail(
          base::Error::New("http: request method or response status code does not allow body"));
    }
    if (bytes.empty()) return base::Ok();
    if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
      return base::Fail(base::Error::New("http: wrote more than the declared Content-Length"));
    }
    written_ += static_cast<int64_t>(bytes.size());
    if (is_head_) return base::Ok();
    if (buf_.size() + bytes.size() < kChunkingThreshold) {
      buf_.append(bytes);
      return base::Ok();
    }
    // A large piece is written from the handler's memory, behind what is buffered: the
    // listener holds no copy of it, so what answers cost while clients do not read them is
    // the handlers' own answers and the kernel's fixed send buffers.
    return SendBody(bytes);
  }

  base::Status Flush() override {
    if (failed_) return ClosedError();
    if (!wrote_header_) WriteHeader(200);
    return SendBody({});
  }

  bool Closed() const override { return failed_ || conn_.ClientGone(); }

  bool Reserve(size_t bytes) override {
    if (failed_) return false;
    HeldBytes& answers = conn_.HeldAnswers();
    if (bytes > reserved_) {
      if (!answers.Take(bytes - reserved_)) {
        (void)Overloaded();
        return false;
      }
    } else {
      answers.Give(reserved_ - bytes);
    }
    reserved_ = bytes;
    return true;
  }

  // Gives back what the handler reserved; once it has returned.
  void GiveReserved() { conn_.HeldAnswers().Give(std::exchange(reserved_, 0)); }
  ~ConnWriter() override { GiveReserved(); }

  // Completes the answer; true when the connection may carry another request.
  bool Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (failed_) return false;
    if (!head_sent_) {
      const bool body = !is_head_ && BodyAllowedForStatus(status_);
      std::string head = Head(true, buf_, {});
      const std::string_view parts[] = {head, body ? std::string_view(buf_) : ""};
      if (!Send(parts)) return false;
    } else {
      std::string size = chunked_ && !buf_.empty() ? fmt::format("{:x}\r\n", buf_.size()) : "";
      const std::string_view parts[] = {size, buf_, size.empty() ? "" : "\r\n",
                                        chunked_ ? "0\r\n\r\n" : ""};
      if (!Send(parts)) return false;
    }
    buf_.clear();
    bool body_sent = is_head_ || !BodyAllowedForStatus(status_);
    if (declared_ >= 0 && !body_sent && written_ < declared_) return false;
    return !close_after_;
  }

 private:
  static base::Status ClosedError() {
    return base::Fail(
        base::Error::New("http: connection has been closed", base::ErrorKind::kClosed));
  }

  base::Status Send(std::span<const std::string_view> parts) {
    auto st = conn_.WriteAll(parts);
    if (!st) failed_ = true;
    return st;
  }

  // What is buffered and then more, as one piece of the body (a chunk when chunked), behind
  // the head when it has not been sent. A large piece waits in its write, from the handler's
  // memory, for as long as its client takes to read it: what such pieces hold at once on the
  // listener is bounded (ServerOptions::max_held_answer_bytes).
  base::Status SendBody(std::string_view more) {
    HeldBytes& answers = conn_.HeldAnswers();
    // What the handler reserved holds the piece; only what is beyond it is counted here.
    const size_t cost = more.size() > reserved_ ? more.size() - reserved_ : 0;
    if (!answers.Take(cost)) return Overloaded();
    struct Give {
      HeldBytes& answers;
      size_t n;
      ~Give() { answers.Give(n); }
    } give{answers, cost};
    const size_t size = buf_.size() + more.size();
    std::string head = head_sent_ ? "" : Head(false, buf_, more);
    const bool body = !is_head_ && BodyAllowedForStatus(status_) && size > 0;
    std::string chunk = body && chunked_ ? fmt::format("{:x}\r\n", size) : "";
    const std::string_view parts[] = {head, chunk, body ? std::string_view(buf_) : "",
                                      body ? more : "", chunk.empty() ? "" : "\r\n"};
    auto st = Send(parts);
    buf_.clear();
    return st;
  }

  // A piece that does not fit what the listener's answers may hold: before the head the answer
  // is a 503, after it the answer is cut off; the connection closes either way, and the
  // handler's memory goes as it returns.
  base::Status Overloaded() {
    failed_ = true;
    buf_.clear();
    if (!head_sent_) {
      head_sent_ = true;
      (void)conn_.WriteAll(
          RefusalAnswer(Refusal{"503 Service Unavailable", std::string(kAnswersHeld)}));
    } else {
      conn_.Cut();
    }
    return base::Fail(
        base::Error::New(fmt::format("http: {}", kAnswersHeld), base::ErrorKind::kClosed));
  }

  // The status line and header fields, and the choices they make: first and more are the
  // body's first bytes (for its type, and its length when final).
  std::string Head(bool final, std::string_view first, std::string_view more) {
    head_sent_ = true;
    base::HeaderMap h = sent_;
    const bool body_allowed = BodyAllowedForStatus(status_);
    h.Del("Transfer-Encoding");
    if (!h.Has("Date")) h.Set("Date", HttpDate(std::time(nullptr)));
    if (!body_allowed) {
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_ >= 0) {
      // The handler's own length frames the body.
    } else if (final) {
      if (!is_head_ || written_ > 0) {
        h.Set("Content-Length", std::to_string(is_head_ ? written_ : first.size() + more.size()));
      }
    } else if (!is_head_) {
      if (http11_) {
        h.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        close_after_ = true;  // the end of the body is the end of the connection
      }
    }
    if (body_allowed && !h.Has("Content-Type") && (!first.empty() || !more.empty())) {
      std::string sniff(first.substr(0, kSniffBytes));
      sniff += more.substr(0, kSniffBytes - sniff.size());
      h.Set("Content-Type", DetectContentType(sniff));
    }
    if (!keep_alive_ || conn_.ShuttingDown() || conn_.Crowded() ||
        HasToken(h.Values("Connection"), "close")) {
      close_after_ = true;
    }
    if (close_after_) {
      h.Set("Connection", "close");
    } else if (!http11_) {
      h.Set("Connection", "keep-alive");
    }

    std::string text = StatusText(status_).empty() ? fmt::format("status code {}", status_)
                                                   : std::string(StatusText(status_));
    std::string out = fmt::format("{} {} {}\r\n", http11_ ? "HTTP/1.1" : "HTTP/1.0", status_, text);
    AppendHeaders(out, h);
    out += "\r\n";
    return out;
  }

  Conn& conn_;
  const bool is_head_;
  const bool http11_;
  const bool keep_alive_;
  base::HeaderMap headers_;
  base::HeaderMap sent_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool failed_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  size_t reserved_ = 0;
  std::string buf_;
};

}  // namespace

// --- Conn ----------------------------------------------------------------------------------

template <class Start>
std::pair<error_code, size_t> Conn::Await(Start start) {
  auto w = std::make_shared<AwaitState>();
  {
    std::lock_guard lock(mu_);
    awaits_.push_back(w);
  }
  auto done = [w](error_code ec, size_t n) { w->Complete(ec, n); };
  asio::post(stream_.get_executor(), [self = shared_from_this(), start = std::move(start),
                                      done]() mutable { start(done); });
  {
    std::unique_lock lock(w->m);
    w->cv.wait(lock, [&] { return w->done; });
  }
  std::lock_guard lock(mu_);
  std::erase(awaits_, w);
  return {w->ec, w->n};
}

template <class Handler>
void Conn::ReadSome(asio::mutable_buffer into, Handler handler, bool untimed) {
  if (read_ended_) {
    return asio::post(stream_.get_executor(),
                      [handler = std::move(handler)]() mutable { handler(asio::error::eof, 0); });
  }
  auto read = [this, handler = std::move(handler)](error_code ec, size_t n) mutable {
    if (ec == asio::error::eof) read_ended_ = true;
    handler(ec, n);
  };
  if (untimed) return stream_.socket().async_read_some(into, std::move(read));
  stream_.async_read_some(into, std::move(read));
}

template <class Done>
void Conn::ParseSome(Done done, size_t used) {
  if (!parser_->is_header_done() && buf_.size() > HeldBytes::kSmall) {
    // A large head is looked at (and parsed, once whole) on the listener's thread for large
    // heads, so the I/O thread goes on reading the other connections meanwhile. Nothing else
    // touches the buffer or the parser until the step is back on the strand.
    return server_.ReadLargeHead(
        [self = shared_from_this(), done = std::move(done), used]() mutable {
          error_code ec;
          try {
            ec = FeedParser(*self->parser_, self->buf_, used);
          } catch (const std::exception&) {
            ec = asio::error::no_memory;
          }
          // Back through the I/O thread, which takes the strand's executor: only the I/O
          // thread touches it.
          auto& io = self->server_.Io();
          asio::post(io, [self = std::move(self), done = std::move(done), used, ec]() mutable {
            auto ex = self->stream_.get_executor();
            asio::post(ex, [self = std::move(self), done = std::move(done), used, ec]() mutable {
              self->ParsedSome(ec, std::move(done), used);
            });
          });
        });
  }
  ParsedSome(FeedParser(*parser_, buf_, used), std::move(done), used);
}

template <class Done>
void Conn::ParsedSome(error_code ec, Done done, size_t used) {
  if (ec != http::error::need_more) return done(ec, used);
  size_t room = ReadRoom(buf_);
  if (room == 0) return done(http::error::buffer_overflow, used);
  ReadSome(buf_.prepare(room), [self = shared_from_this(), done = std::move(done), used](
                                   error_code e, size_t n) mutable {
    self->buf_.commit(n);
    if (e == asio::error::eof) return done(FeedEof(*self->parser_), used);
    if (e) return done(e, used);
    self->ParseSome(std::move(done), used);
  });
}

error_code Conn::ReadHead(size_t& head_bytes) {
  auto [ec, n] = Await([this](auto done) {
    if (server_.ShuttingDown()) return done(asio::error::operation_aborted, 0);
    idle_ = true;
    auto self = shared_from_this();
    auto read_header = [this, self, done]() {
      stream_.expires_after(server_.Options().read_header_timeout);
      ParseSome([this, self, done](error_code e, size_t k) {
        idle_ = false;
        stream_.expires_never();
        if (!e && server_.ShuttingDown()) {
          e = asio::error::operation_aborted;
        }
        done(e, k);
      });
    };
    if (buf_.size() > 0) {
      room_wanted_ = false;  // the next request is here already: it is served
      return read_header();
    }
    // A kept-alive connection waits for its next request with the idle limit; the header
    // limit starts with the request's first byte. When every slot is taken, or room was
    // wanted while it served its request, it leaves instead, so clients waiting to connect
    // are not starved by idle ones. between_requests_ is set before room_wanted_ and crowded_
    // are looked at, and MakeRoom sets those before it looks at between_requests_ (all
    // sequentially consistent): either this wait sees the want, or MakeRoom sees the wait.
    between_requests_ = true;
    if (room_wanted_.exchange(false) || server_.Crowded()) {
      between_requests_ = false;
      return done(asio::error::operation_aborted, 0);
    }
    stream_.expires_after(server_.Options().idle_timeout);
    ReadSome(buf_.prepare(4096), [this, self, done, read_header](error_code e, size_t k) {
      between_requests_ = false;
      buf_.commit(k);
      if (e) {
        idle_ = false;
        stream_.expires_never();
        return done(e, 0);
      }
      read_header();
    });
  });
  head_bytes = n;
  return ec;
}

bool Conn::TakeHeld(size_t head_bytes) {
  const size_t cost = head_bytes + HeldBytes::kFieldCost * parser_->Fields();
  if (!held_->Take(cost)) return false;
  held_cost_ += cost;
  return true;
}

void Conn::GiveHeld() { held_->Give(std::exchange(held_cost_, 0)); }

void Conn::ShrinkReadBuffer() {
  if (buf_.capacity() > 2 * kReadAhead) buf_.shrink_to_fit();
}

void Conn::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->stream_.close();
  });
}

void Conn::CloseIfReadingBody() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    bool watching = false;
    {
      std::lock_guard lock(self->mu_);
      watching = self->watch_ == WatchState::kRunning;
    }
    if (!watching || self->body_end_unlocked_) return;
    self->stream_.close();
    // A paused watch has no read to fail: wake it so it sees the closed socket.
    self->pause_timer_.cancel();
  });
}

void Conn::MakeRoom() {
  // A want not yet taken is enough: the connection leaves at its next wait, or the check
  // posted with that want closes it there. Asking again would post once per slot for every
  // connection that waits for one.
  if (room_wanted_.exchange(true)) return;
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->between_requests_) self->stream_.close();
  });
}

void Conn::ForceClose() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
}

void FaultConn(const FaultTarget& target, const char* what) {
  if (auto conn = target.conn.lock()) conn->Fault(what);
}

void Conn::Fault(std::string_view what) {
  if (faulted_) return;
  faulted_ = true;
  std::fprintf(stderr, "http: closing the connection from %s after an error: %.*s\n",
               remote_addr_.c_str(), static_cast<int>(what.size()), what.data());
  stream_.close();
  pause_timer_.cancel();
  std::vector<std::shared_ptr<AwaitState>> awaits;
  {
    std::lock_guard lock(mu_);
    awaits = awaits_;
    if (watch_ == WatchState::kRunning) {
      body_err_ = asio::error::connection_aborted;
      watch_ = WatchState::kDone;
    }
  }
  cv_.notify_all();
  for (auto& w : awaits) w->Complete(asio::error::connection_aborted, 0);
  // Out of the waiting list before its head counts as read: a connection whose head failed is
  // never started (StartWaitingLocked starts a waiting connection once its head is read).
  if (reading_head_) {
    server_.HeadRead(shared_from_this(), asio::error::connection_aborted);
    reading_head_ = false;
  }
  ClientLeft();
}

void Conn::FaultFromThread(const char* what) {
  try {
    std::string text(what);
    // Fault runs on the strand, which also ends the request's context and any wait on the watch.
    (void)Await([self = shared_from_this(), text](auto done) {
      self->Fault(text);
      done({}, 0);
    });
  } catch (...) {
    // No memory even for that: the connection still closes as its thread ends.
  }
}

void Conn::Refuse(const Refusal& refusal) { (void)WriteAll(RefusalAnswer(refusal)); }

void Conn::RespondToBadHead(error_code ec) {
  if (auto answer = BadHeadAnswer(ec); !answer.empty()) (void)WriteAll(answer);
}

void Conn::AnswerAndClose(std::string answer) {
  try {
    auto text = std::make_shared<std::string>(std::move(answer));
    asio::post(stream_.get_executor(), [self = shared_from_this(), text] {
      auto close = [self] {
        error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->stream_.close();
      };
      if (text->empty()) return close();
      self->ExpireWriteAfter(self->server_.Options().write_timeout);
      asio::async_write(self->stream_, asio::buffer(*text),
                        [text, close](error_code, size_t) { close(); });
    });
  } catch (const std::exception&) {
    // Without memory for the answer the connection is closed without one.
    ForceClose();
  }
}

void Conn::NewParser() {
  ++generation_;
  parser_.emplace(server_.Options());
}

void Conn::StartFirstHead() {
  NewParser();
  reading_head_ = true;
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->server_.ShuttingDown()) {
      self->server_.HeadRead(self, asio::error::operation_aborted);
      self->reading_head_ = false;
      return;
    }
    self->idle_ = true;
    self->stream_.expires_after(self->server_.Options().read_header_timeout);
    self->ParseSome([self](error_code e, size_t head_bytes) {
      self->idle_ = false;
      self->stream_.expires_never();
      if (!e && self->server_.ShuttingDown()) e = asio::error::operation_aborted;
      if (!e && !self->TakeHeld(head_bytes)) e = asio::error::no_buffer_space;
      if (!e) {
        std::string_view target = self->parser_->get().target();
        target = target.substr(0, target.find('?'));
        const auto& reserved = self->server_.Options().reserved_paths;
        self->wants_reserved_ =
            std::find(reserved.begin(), reserved.end(), target) != reserved.end();
      }
      // A failed head leaves the waiting list before it stops counting as being read, so no
      // other thread's StartWaitingLocked starts it in between with a head its parser has not
      // read; a whole head counts as read first, so it can be started.
      if (e) {
        self->server_.HeadRead(self, e);
        self->reading_head_ = false;
      } else {
        self->reading_head_ = false;
        self->server_.HeadRead(self, e);
      }
    });
  });
}

base::Status Conn::WriteAll(std::span<const std::string_view> parts) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (auto part : parts) {
    if (!part.empty()) buffers.emplace_back(part.data(), part.size());
  }
  if (buffers.empty()) return base::Ok();
  // The buffers stay here: this thread waits until the write has ended.
  auto [ec, n] = Await([this, &buffers](auto done) {
    // Past the limit without progress the connection is reset and the write fails: a client
    // that does not read holds neither the answer's memory nor the thread for longer, and one
    // that reads slowly is not cut.
    auto writing = std::make_shared<Writing>(Writing{Rest(buffers), done});
    writing_ = true;
    write_progress_at_ = std::chrono::steady_clock::now();
    ArmWriteLimit();
    WriteRest(std::move(writing));
  });
  (void)n;
  if (ec) {
    ClientLeft();
    return base::Fail(
        base::Error::New(fmt::format("write tcp {}: {}", remote_addr_, LowerFirst(ec.message())),
                         base::ErrorKind::kClosed));
  }
  response_started_ = true;
  return base::Ok();
}

struct Conn::Writing {
  Rest rest;
  std::function<void(error_code, size_t)> done;
  size_t written = 0;
};

void Conn::WriteRest(std::shared_ptr<Writing> writing) {
  stream_.socket().async_write_some(
      writing->rest, [self = shared_from_this(), writing](error_code ec, size_t k) {
        writing->written += k;
        writing->rest.consume(k);
        if (!ec && beast::buffer_bytes(writing->rest) > 0) {
          if (k > 0) {
            self->write_progress_at_ = std::chrono::steady_clock::now();
            self->ArmWriteLimit();
          }
          return self->WriteRest(writing);
        }
        self->writing_ = false;
        ++self->write_arm_;
        self->write_timer_.cancel();
        writing->done(ec, writing->written);
      });
}

void Conn::ArmWriteLimit() {
  auto limit = server_.Options().write_timeout;
  if (server_.ShuttingDown() && (limit.count() <= 0 || limit > kStoppedWriteLimit)) {
    limit = kStoppedWriteLimit;
  }
  const uint64_t arm = ++write_arm_;
  if (limit.count() <= 0) {
    write_timer_.cancel();
    return;
  }
  write_timer_.expires_at(write_progress_at_ +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  write_timer_.async_wait([self = shared_from_this(), arm](error_code ec) {
    if (ec || arm != self->write_arm_ || !self->writing_) return;
    self->ResetNow();
  });
}

void Conn::LimitStoppedWrite() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->writing_) self->ArmWriteLimit();
  });
}

void Conn::ResetNow() {
  cut_ = true;
  error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.close();
}

void Conn::ClientLeft() {
  client_gone_ = true;
  base::CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) server_.Aside(std::move(cancel));
}

base::Result<size_t> Conn::ReadBody(uint64_t generation, std::span<char> out) {
  if (generation != generation_) {
    return base::Fail(base::Error::New("http: invalid Read on closed Body"));
  }
  if (out.empty()) return 0;
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (!response_started_) {
      if (auto st = WriteAll("HTTP/1.1 100 Continue\r\n\r\n"); !st) return base::Fail(st.error());
      response_started_ = false;
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return !body_buf_.empty() || body_end_ || body_err_ || watch_ == WatchState::kDone;
  });
  if (!body_buf_.empty()) {
    size_t n = std::min(out.size(), body_buf_.size());
    std::copy_n(body_buf_.data(), n, out.data());
    body_buf_.erase(0, n);
    if (body_paused_ && body_buf_.size() < kBodyAhead) {
      // The watch stopped reading ahead of the handler; now there is room again.
      body_paused_ = false;
      asio::post(stream_.get_executor(),
                 [self = shared_from_this()] { self->pause_timer_.cancel(); });
    }
    return n;
  }
  if (body_end_) return 0;
  error_code ec = body_err_.value_or(asio::error::operation_aborted);
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof) {
    return base::Fail(base::Error::New("unexpected EOF", base::ErrorKind::kEndOfStream));
  }
  if (ec == beast::error::timeout) {
    return base::Fail(
        base::Error::New(fmt::format("http: request body not received within {}",
                                     base::FormatDuration(server_.Options().read_body_timeout)),
                         base::ErrorKind::kClosed));
  }
  if (ec == asio::error::operation_aborted) {
    return base::Fail(base::Error::New(
        ShuttingDown() ? "http: Server closed" : "http: read body: connection closed",
        base::ErrorKind::kClosed));
  }
  return base::Fail(base::Error::New(fmt::format("http: read body: {}", ec.message())));
}

void Conn::StartWatcher() {
  if (watch_started_) return;
  watch_started_ = true;
  {
    std::lock_guard lock(mu_);
    watch_ = WatchState::kRunning;
  }
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stop_watch_ = false;
    self->WatchStep();
  });
}

void Conn::WatchStep() {
  // The steps run in this loop and each read's completion starts it anew, so the stack's depth
  // does not depend on how many steps the bytes already read hold.
  while (!body_end_unlocked_) {
    if (stop_watch_) break;
    // At shutdown (or once the socket is closed) the rest of the body is not waited for.
    if (server_.ShuttingDown() || !stream_.socket().is_open()) {
      return EndBodyRead(asio::error::operation_aborted);
    }
    {
      std::lock_guard lock(mu_);
      if (body_buf_.size() >= kBodyAhead) {
        // The handler is not reading: read no more until it does, and meanwhile look at the
        // socket now and then for the client's leaving.
        body_paused_ = true;
        paused_at_ = std::chrono::steady_clock::now();
        WaitWhilePaused();
        return;
      }
    }
    size_t used = 0;
    error_code ec = PumpBody(*parser_, buf_, used, [this](std::string_view piece) {
      std::lock_guard lock(mu_);
      body_buf_.append(piece);
      return body_buf_.size() < kBodyAhead;
    });
    if (ec == http::error::need_more) {
      size_t room = ReadRoom(buf_);
      if (room > 0) {
        cv_.notify_all();
        // The deadline closes the socket, and the read fails with a timeout: it bounds the
        // body's whole transfer, however its bytes trickle.
        if (body_deadline_) {
          stream_.expires_at(*body_deadline_);
        } else {
          stream_.expires_never();  // not a limit left over from a write
        }
        ReadSome(buf_.prepare(room), [self = shared_from_this()](error_code e, size_t n) {
          self->stream_.expires_never();
          self->buf_.commit(n);
          if (e == asio::error::eof) {
            e = FeedEof(*self->parser_);
            if (!e && !self->parser_->is_done()) {
              e = http::error::partial_message;
            }
          }
          if (e && !self->BodyStepEnded(e)) return;
          self->WatchStep();
        });
        return;
      }
      ec = http::error::buffer_overflow;
    }
    if (!BodyStepEnded(ec)) return;
  }
  if (stop_watch_) {
    {
      std::lock_guard lock(mu_);
      watch_ = WatchState::kDone;
    }
    cv_.notify_all();
    return;
  }
  // The body is in: one byte past it tells whether the client is still there. Its end of stream
  // with requests still in the buffer is a half-close: it ends reading, not serving, and those
  // requests are answered (every later read sees the end again).
  ReadSome(
      asio::buffer(&watch_byte_, 1),
      [self = shared_from_this()](error_code ec, size_t n) {
        bool gone = false;
        {
          std::lock_guard lock(self->mu_);
          if (n == 1) {
            self->have_watch_byte_ = true;
          } else if (ec != asio::error::operation_aborted) {
            gone = ec != asio::error::eof || self->buf_.size() == 0;
          }
          self->watch_ = WatchState::kDone;
        }
        self->cv_.notify_all();
        if (gone) self->ClientLeft();
      },
      /*untimed=*/true);
}

bool Conn::BodyStepEnded(error_code ec) {
  const bool done = parser_->is_done();
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    if (done) body_end_ = true;
    if (ec && !done) {
      // Aborted by the watch's own stop, the handler is done with the body; aborted by a close,
      // a reader is still owed an error.
      if (ec != asio::error::operation_aborted || !stop_watch_) {
        body_err_ = ec;
        // A malformed body is the client's fault, but it has not left.
        gone = ec.category() != error_code(http::error::end_of_stream).category() ||
               ec == http::error::partial_message || ec == http::error::end_of_stream;
      }
      watch_ = WatchState::kDone;
    }
  }
  cv_.notify_all();
  if (ec && !done) {
    if (gone) ClientLeft();
    return false;
  }
  body_end_unlocked_ = done;
  return true;
}

void Conn::WaitWhilePaused() {
  pause_timer_.expires_after(kPausedCheckInterval);
  pause_timer_.async_wait([self = shared_from_this()](error_code) {
    bool paused = false;
    {
      std::lock_guard lock(self->mu_);
      paused = self->body_paused_;
    }
    if (self->stop_watch_) return self->WatchStep();
    if (!paused) {
      // The time the handler took to make room is not the client's: while paused nothing was
      // read, so the client may have been held back by a full socket.
      if (self->body_deadline_)
        *self->body_deadline_ += std::chrono::steady_clock::now() - self->paused_at_;
      return self->WatchStep();
    }
    if (self->server_.ShuttingDown() || !self->stream_.socket().is_open()) {
      return self->EndBodyRead(asio::error::operation_aborted);
    }
    pollfd p{self->stream_.socket().native_handle(), POLLRDHUP, 0};
    int unread = 0;
    const bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // A half-close behind the rest of the body (and perhaps more requests) is not the client's
    // leaving: what it sent is read when the handler reads. Only a body that can no longer be
    // whole ends here.
    bool more = false;
    if ((p.revents & (POLLHUP | POLLERR)) == 0 && ::ioctl(p.fd, FIONREAD, &unread) == 0) {
      const size_t sent = self->buf_.size() + static_cast<size_t>(std::max(unread, 0));
      const auto left = self->parser_->content_length_remaining();
      more = left ? sent >= *left : sent > 0;
    }
    if (ended && !more) {
      {
        std::lock_guard lock(self->mu_);
        self->body_err_ = asio::error::eof;
        self->watch_ = WatchState::kDone;
      }
      self->cv_.notify_all();
      self->ClientLeft();
      return;
    }
    self->WaitWhilePaused();
  });
}

void Conn::ExpireWriteAfter(std::chrono::nanoseconds limit) {
  if (limit.count() > 0) {
    stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  } else {
    stream_.expires_never();
  }
}

void Conn::PushBodyDeadline() {
  auto limit = server_.Options().read_body_timeout;
  if (limit.count() <= 0) return;
  body_deadline_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

void Conn::EndBodyRead(error_code err) {
  stream_.close();
  {
    std::lock_guard lock(mu_);
    body_err_ = err;
    watch_ = WatchState::kDone;
  }
  cv_.notify_all();
  ClientLeft();
}

void Conn::StopWatcher() {
  if (!watch_started_) return;
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stop_watch_ = true;
    self->pause_timer_.cancel();
    std::lock_guard lock(self->mu_);
    if (self->watch_ == WatchState::kRunning) {
      error_code ec;
      self->stream_.socket().cancel(ec);
    }
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return watch_ == WatchState::kDone; });
  watch_ = WatchState::kOff;
  if (have_watch_byte_ && buf_.size() >= buf_.max_size()) {
    // No room to keep it: the connection ends after this request.
    have_watch_byte_ = false;
    client_gone_ = true;
  }
  if (have_watch_byte_) {
    // A byte of the next request arrived while watching: keep it in front.
    have_watch_byte_ = false;
    auto b = buf_.prepare(1);
    *static_cast<char*>(b.data()) = watch_byte_;
    buf_.commit(1);
  }
}

bool Conn::DiscardBody() {
  if (expect_continue_ && !sent_continue_) return false;  // the client never sent it
  if (server_.ShuttingDown()) return false;               // the connection closes anyway
  char scratch[16384];
  size_t total = 0;
  for (;;) {
    auto n = ReadBody(generation_, std::span<char>(scratch, sizeof(scratch)));
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
    if (total > kMaxDiscard) return false;
  }
}

bool Conn::ServeOne() {
  struct Done {
    Conn& conn;
    ~Done() { conn.GiveHeld(); }
  } done{*this};
  ServerRequest r;
  const HeadReading head = RequestFromHead(*parser_, r);
  http11_ = head.http11;
  if (head.refusal) {
    Refuse(*head.refusal);
    return false;
  }
  r.remote_addr = remote_addr_;
  ShrinkReadBuffer();

  auto [ctx, cancel] = base::Context::WithCancel(server_.BaseContext());
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  r.SetContext(ctx);
  expect_continue_ =
      http11_ && !parser_->is_done() && IEquals(r.headers.Get("Expect"), "100-continue");
  sent_continue_ = false;
  response_started_ = false;
  watch_started_ = false;
  body_end_unlocked_ = parser_->is_done();
  body_deadline_.reset();
  PushBodyDeadline();
  {
    std::lock_guard lock(mu_);
    body_buf_.clear();
    body_end_ = body_end_unlocked_;
    body_err_.reset();
    body_paused_ = false;
  }
  if (!body_end_unlocked_) {
    r.SetBody(std::make_shared<ConnBody>(shared_from_this(), generation_));
    // A body with a length that came whole with its head is not one still arriving.
    const auto left = parser_->content_length_remaining();
    r.body_arriving = !left || buf_.size() < *left;
  }
  // Whether or not the handler reads the body, it is read ahead of it (up to a limit), and
  // the client's leaving ends the request's context.
  StartWatcher();

  ConnWriter w(*this, r, head.keep_alive, server_.ShuttingDown());
  bool ok = true;
  try {
    server_.RootHandler().Serve(w, r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: panic serving %s: %s\n", remote_addr_.c_str(), e.what());
    ok = false;
  } catch (...) {
    std::fprintf(stderr, "http: panic serving %s\n", remote_addr_.c_str());
    ok = false;
  }
  bool reuse = ok && w.Finish();
  w.GiveReserved();
  // An answer begun and not completed is cut short: the client must not read it as whole.
  if (!ok && response_started_) Cut();
  bool body_end = false;
  {
    std::lock_guard lock(mu_);
    body_end = body_end_ && body_buf_.empty();
  }
  // An unread body is drained (up to a limit) while the watch still runs, or the connection
  // closes.
  if (reuse && !body_end) reuse = DiscardBody();
  StopWatcher();
  {
    std::lock_guard lock(mu_);
    cancel_ = nullptr;
  }
  cancel();
  return reuse && !client_gone_ && !server_.ShuttingDown();
}

void Conn::Run() {
  // Everything the connection's thread runs is inside this guard, as its strand's functions are
  // inside GuardedExecutor's: a throw (a failed allocation for a large head, say) closes this
  // connection only, logged once, and the thread ends as it would after a closed connection.
  try {
    // The first head was read before the connection got its thread.
    for (bool first = true;; first = false) {
      if (!first) {
        NewParser();
        size_t head_bytes = 0;
        auto ec = ReadHead(head_bytes);
        if (!ec && !TakeHeld(head_bytes)) ec = asio::error::no_buffer_space;
        if (ec) {
          RespondToBadHead(ec);
          break;
        }
      }
      if (!ServeOne()) break;
    }
  } catch (const std::exception& e) {
    FaultFromThread(e.what());
  } catch (...) {
    FaultFromThread("unknown exception");
  }
  ++generation_;
  try {
    (void)Await([this](auto done) {
      if (cut_) {
        ResetNow();
      } else {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
      }
      done({}, 0);
    });
  } catch (...) {
    // The strand closes the socket when the connection's last reference goes.
  }
}

// --- ServerImpl ----------------------------------------------------------------------------

// The endpoints Listen tries for addr, in order, and whether addr names every interface;
// errors are the text after "listen tcp ADDR: ".
static base::Result<std::pair<std::vector<tcp::endpoint>, bool>> listenCandidates(
    asio::io_context& ioc, std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  // An empty port asks for an ephemeral one, as ":0" does.
  auto listen_port = base::ListenPort(addr);
  if (!listen_port) return base::Fail(listen_port.error());
  unsigned port = *listen_port;

  // Candidate endpoints, tried in order; a wildcard host means dual-stack where IPv6 exists.
  std::vector<tcp::endpoint> candidates;
  bool wildcard = hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::";
  if (wildcard) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<uint16_t>(port));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp->host, std::to_string(port), ec);
      if (ec) {
        return base::Fail(fmt::format("lookup {}: {}", hp->host, LowerFirst(ec.message())));
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
      if (candidates.size() > 1) candidates.resize(1);
      if (candidates.empty()) return base::Fail(fmt::format("lookup {}: no such host", hp->host));
    }
  }
  return std::pair{std::move(candidates), wildcard};
}

base::Result<BoundAddr> ServerImpl::Listen(std::string_view addr) {
  auto fail = [&](std::string_view what) {
    return base::Fail(base::Error::New(fmt::format("listen tcp {}: {}", addr, what)));
  };
  {
    std::lock_guard lock(mu_);
    if (acceptor_) return fail("server is already listening");
    if (shutting_down_) return fail("server closed");
  }
  auto planned = listenCandidates(ioc_, addr);
  if (!planned) return fail(planned.error().what());
  auto& [candidates, wildcard] = *planned;

  std::unique_ptr<tcp::acceptor> acceptor;
  error_code last;
  std::string last_op;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool fallback_left = wildcard && i + 1 < candidates.size();
    auto a = std::make_unique<tcp::acceptor>(ioc_);
    error_code ec;
    a->open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      last_op = "socket";
      continue;
    }
    a->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) a->set_option(asio::ip::v6_only(!wildcard), ec);
    a->bind(ep, ec);
    if (ec) {
      last = ec;
      last_op = "bind";
      // Without IPv6 the dual-stack wildcard is not available; a busy port is final.
      if (fallback_left && ec != asio::error::address_in_use) continue;
      break;
    }
    a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      last_op = "listen";
      break;
    }
    // Accepting waits in the I/O thread only: OnAccept's own accepts take what is queued.
    a->non_blocking(true, ec);
    acceptor = std::move(a);
    break;
  }
  if (!acceptor) return fail(fmt::format("{}: {}", last_op, LowerFirst(last.message())));

  error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) return fail(fmt::format("getsockname: {}", LowerFirst(ec.message())));
  BoundAddr bound{local.address().to_string(), local.port()};
  {
    std::lock_guard lock(mu_);
    acceptor_ = std::move(acceptor);
    bound_ = bound;
  }
  work_.emplace(ioc_.get_executor());
  io_thread_ = std::jthread([this] { RunIo(); });
  return bound;
}

base::Status ServerImpl::Serve() {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return base::Ok();
    if (!acceptor_) return base::Fail(base::Error::New("http: Serve called before Listen"));
    if (serving_) return base::Fail(base::Error::New("http: Serve called twice"));
    serving_ = true;
  }
  asio::post(ioc_, [this] { DoAccept(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return shutting_down_.load(); });
  return base::Ok();
}

void ServerImpl::RunIo() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: error on the listener's I/O thread: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: error on the listener's I/O thread\n");
    }
  }
}

asio::any_io_executor ServerImpl::ConnExecutor(const std::shared_ptr<FaultTarget>& target) {
  return GuardedExecutor<asio::strand<asio::io_context::executor_type>>(asio::make_strand(ioc_),
                                                                        target);
}

void ServerImpl::DoAccept() {
  auto target = std::make_shared<FaultTarget>();
  acceptor_->async_accept(ConnExecutor(target), [this, target](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), target);
  });
}

void ServerImpl::OnAccept(error_code ec, tcp::socket socket, std::shared_ptr<FaultTarget> target) {
  if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of giving up.
    retry_timer_.expires_after(std::chrono::milliseconds(50));
    retry_timer_.async_wait([this](error_code e) {
      if (!e && !shutting_down_) DoAccept();
    });
    return;
  }
  // The connections already in the kernel's queue are taken in this turn too (up to a batch),
  // so a probe behind a burst is not accepted one turn of the I/O thread per connection ahead
  // of it, each turn as long as the reads of every connection taken before.
  for (int batch = 1;; ++batch) {
    if (!Accepted(std::move(socket), target)) return;
    if (batch == 64) break;
    target = std::make_shared<FaultTarget>();
    socket = tcp::socket(ConnExecutor(target));
    error_code next;
    acceptor_->accept(socket, next);  // the acceptor does not block: none waiting fails at once
    if (next) break;                  // the next accept meets a lasting error again
  }
  DoAccept();
}

bool ServerImpl::Accepted(tcp::socket socket, const std::shared_ptr<FaultTarget>& target) {
  std::unique_lock lock(mu_);
  if (shutting_down_) {
    error_code ignored;
    socket.close(ignored);
    return false;
  }
  ReapLocked();
  if (waiting_.size() >= WaitingLimit()) {
    // The connection that has waited longest without sending its head gives way. When every
    // waiting one has sent its head, the latest one not for a reserved path is answered 503,
    // so that waiting heads never keep a probe from being accepted; only when all of them are
    // for reserved paths does accepting pause until one of them gets a thread.
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [](const auto& c) { return c->ReadingHead(); });
    if (it != waiting_.end()) {
      (*it)->ForceClose();
      waiting_.erase(it);
    } else if (auto last = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                        [](const auto& c) { return !c->WantsReserved(); });
               last != waiting_.rend()) {
      (*last)->AnswerAndClose(RefusalAnswer(Refusal{"503 Service Unavailable", ""}));
      waiting_.erase(std::next(last).base());
    } else {
      accept_paused_ = true;
    }
  }
  try {
    auto conn = std::make_shared<Conn>(*this, std::move(socket));
    target->conn = conn;
    waiting_.push_back(conn);
    try {
      conn->StartFirstHead();
    } catch (...) {
      waiting_.pop_back();
      throw;
    }
  } catch (const std::exception& e) {
    // The connection goes (its socket with it); accepting goes on.
    std::fprintf(stderr, "http: dropping a new connection: %s\n", e.what());
  }
  return !accept_paused_;
}

void ServerImpl::HeadRead(const std::shared_ptr<Conn>& conn, error_code ec) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiting_.begin(), waiting_.end(), conn);
  if (it == waiting_.end()) return;  // closed to make room, or by Close
  if (ec) {
    waiting_.erase(it);
    conn->AnswerAndClose(BadHeadAnswer(ec));
  }
  if (!shutting_down_) StartWaitingLocked();
}

void ServerImpl::StartWaitingLocked() {
  bool made_room = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto conn = *it;
    if (conn->ReadingHead()) {
      ++it;
      continue;
    }
    if (active_ - reserved_active_ < opts_.max_connections) {
      it = waiting_.erase(it);
      StartLocked(conn, false);
    } else if (conn->WantsReserved() && reserved_active_ < opts_.reserved_connections) {
      it = waiting_.erase(it);
      StartLocked(conn, true);
    } else {
      if (!made_room) MakeRoomLocked();
      made_room = true;
      ++it;
    }
  }
  if (accept_paused_ && waiting_.size() < WaitingLimit() && !shutting_down_) {
    accept_paused_ = false;
    asio::post(ioc_, [this] { DoAccept(); });
  }
}

void ServerImpl::StartLocked(const std::shared_ptr<Conn>& conn, bool reserved) {
  try {
    auto slot = std::make_unique<Slot>();
    Slot* raw = slot.get();
    slot->conn = conn;
    slot->reserved = reserved;
    slots_.push_back(std::move(slot));
    try {
      if (reserved) conn->SetReserved();
      // A connection for a reserved path goes before the others to the next free thread.
      conn_threads_.Post(
          [this, conn, raw] {
            conn->Run();  // guarded within
            try {
              ConnDone(raw);
            } catch (const std::exception& e) {
              std::fprintf(stderr, "http: error ending a connection: %s\n", e.what());
            } catch (...) {
              std::fprintf(stderr, "http: error ending a connection\n");
            }
          },
          [this, conn, raw](const std::string& error) {
            // No thread for it now: the connection is closed with an answer instead of
            // ending the process; the others go on.
            std::fprintf(stderr, "http: closing a connection that got no thread: %s\n",
                         error.c_str());
            conn->AnswerAndClose(RefusalAnswer(Refusal{"503 Service Unavailable", ""}));
            ConnDone(raw);
          },
          conn->WantsReserved());
    } catch (...) {
      slots_.pop_back();
      throw;
    }
  } catch (const std::exception& e) {
    // No memory for it now: the connection is closed with an answer; the others go on.
    std::fprintf(stderr, "http: closing a connection that got no thread: %s\n", e.what());
    conn->AnswerAndClose(RefusalAnswer(Refusal{"503 Service Unavailable", ""}));
    return;
  }
  ++active_;
  if (reserved) ++reserved_active_;
  if (active_ - reserved_active_ >= opts_.max_connections) {
    crowded_ = true;
    if (!reserved) MakeRoomLocked();
  }
}

void ServerImpl::MakeRoomLocked() {
  for (auto& s : slots_) {
    if (!s->done && s->conn->BetweenRequests()) {
      s->conn->MakeRoom();
      return;
    }
  }
  // None waits yet. A connection whose answer is written may still be on its way to the wait,
  // and get there after the slots are free again: room is made then.
  for (auto& s : slots_) {
    if (!s->done && !s->reserved) s->conn->MakeRoom();
  }
}

void ServerImpl::ConnDone(Slot* slot) {
  std::lock_guard lock(mu_);
  slot->done = true;
  --active_;
  if (slot->reserved) --reserved_active_;
  crowded_ = active_ - reserved_active_ >= opts_.max_connections;
  // The connection goes with its thread's task, not when the slot is reaped at the next accept,
  // so the end of a burst is counted when it ends (OpenConns).
  slot->conn.reset();
  if (!shutting_down_) StartWaitingLocked();
  cv_.notify_all();
}

void ServerImpl::ReapLocked() {
  slots_.remove_if([](const auto& slot) { return slot->done; });
}

void ServerImpl::BeginClose() {
  bool listening = false;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    listening = acceptor_ != nullptr;
  }
  if (listening) {
    // The listener is closed on the I/O thread, and waited for: once Shutdown or Close
    // returns, the port is free for another listener.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(ioc_, [this, closed] {
      error_code ec;
      acceptor_->close(ec);
      retry_timer_.cancel();
      closed->set_value();
    });
    if (!ioc_.get_executor().running_in_this_thread()) done.wait();
  }
  cv_.notify_all();
  base_cancel_();
}

base::Status ServerImpl::Shutdown(const base::Context& ctx) {
  BeginClose();
  {
    std::lock_guard lock(mu_);
    for (auto& conn : waiting_) conn->ForceClose();
    waiting_.clear();
    for (auto& slot : slots_) {
      if (slot->done) continue;
      slot->conn->CloseIfIdle();
      slot->conn->CloseIfReadingBody();
      slot->conn->LimitStoppedWrite();
    }
  }
  bool expired = false;
  auto reg = ctx.OnDone([&] {
    {
      std::lock_guard lock(mu_);
      expired = true;
    }
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0 || expired; });
    if (active_ == 0) {
      ReapLocked();
      return base::Ok();
    }
    for (auto& slot : slots_) {
      if (!slot->done) slot->conn->ForceClose();
    }
  }
  reg.Reset();
  return base::Fail(ctx.Err());
}

void ServerImpl::Close() {
  BeginClose();
  std::lock_guard lock(mu_);
  for (auto& conn : waiting_) conn->ForceClose();
  waiting_.clear();
  for (auto& slot : slots_) {
    if (!slot->done) slot->conn->ForceClose();
  }
}

ServerImpl::~ServerImpl() {
  Close();
  // Every connection ends on its thread (closed above) while the I/O thread still runs.
  conn_threads_.Stop();
  {
    std::lock_guard lock(mu_);
    slots_.clear();
  }
  // A head still being read posts its connection's next step while the I/O thread runs.
  large_heads_.Stop();
  work_.reset();
  if (io_thread_.joinable()) io_thread_.join();
  open_->SetRunner(nullptr);
  aside_.Stop();
}

size_t BurstTrims() { return burst_trims.load(); }

}  // namespace internal

HttpServer::HttpServer(std::shared_ptr<Handler> handler, ServerOptions options)
    : impl_(std::make_unique<internal::ServerImpl>(std::move(handler), options)) {}

HttpServer::~HttpServer() = default;

base::Result<BoundAddr> HttpServer::Listen(std::string_view addr) { return impl_->Listen(addr); }

base::Status CheckListenAddr(std::string_view addr) {
  boost::asio::io_context ioc;
  auto planned = internal::listenCandidates(ioc, addr);
  if (!planned) {
    return base::Fail(
        base::Error::New(fmt::format("listen tcp {}: {}", addr, planned.error().what())));
  }
  return base::Ok();
}
std::optional<BoundAddr> HttpServer::Addr() const { return impl_->Addr(); }
base::Status HttpServer::Serve() { return impl_->Serve(); }
base::Status HttpServer::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }
void HttpServer::Close() { impl_->Close(); }

}  // namespace grellix::net
