#include "net/curl_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text.h"

namespace grellix::net {
namespace internal {
namespace {

using base::ErrorKind;
using base::Fail;

constexpr size_t kMaxIdleHandles = 16;
constexpr const char* kFallbackCaFile = "/etc/ssl/certs/ca-certificates.crt";

void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The pieces of a transfer that outlive one transfer: easy handles, each in a private multi
// handle of its own that keeps its connections, and a share handle for the DNS cache and TLS
// sessions. Shared by a transport and every transfer it started, so a response outlives its
// transport.
class Pool {
 public:
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // scheme://host:port and proxy of its last transfer: where its kept connection leads.
    std::string key;
    // curl's error text for the transfer that holds the handle (CURLOPT_ERRORBUFFER). Kept
    // with the handle, so that a transfer stays small enough for the allocator's fast path.
    std::unique_ptr<char[]> errbuf;
  };

  explicit Pool(const TransportConfig& config) {
    GlobalInit();
    if (!config.extra_root_cas_pem.empty()) {
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      const char* system_file = info && info->cainfo ? info->cainfo : kFallbackCaFile;
      ca_blob_ = ReadFile(system_file);
      if (!ca_blob_.empty() && ca_blob_.back() != '\n') ca_blob_ += '\n';
      ca_blob_ += config.extra_root_cas_pem;
    }
    cert_blob_ = config.client_cert_pem;
    key_blob_ = config.client_key_pem;
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::LockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::UnlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Pool() {
    for (Handle& h : idle_) Destroy(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle handle whose connection leads to key if there is one, else any idle one, else a
  // new one; multi null on failure.
  Handle Borrow(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          Handle h = std::move(*it);
          idle_.erase(std::next(it).base());
          return h;
        }
      }
      if (!idle_.empty()) {
        Handle h = std::move(idle_.front());
        idle_.erase(idle_.begin());
        return h;
      }
    }
    Handle h;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    h.errbuf = std::make_unique<char[]>(CURL_ERROR_SIZE);
    if (h.multi == nullptr || h.easy == nullptr) {
      Destroy(h);
      return {};
    }
    // One kept connection per handle is what its transfers reuse.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  // Back to the pool (the easy handle already out of its multi), with no pointer left into the
  // transfer that used it.
  void Return(Handle h) {
    curl_easy_reset(h.easy);
    std::unique_lock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(h));
      return;
    }
    lock.unlock();
    Destroy(h);
  }

  CURLSH* Share() const { return share_; }
  const std::string& CaBlob() const { return ca_blob_; }
  const std::string& CertBlob() const { return cert_blob_; }
  const std::string& KeyBlob() const { return key_blob_; }

 private:
  static void Destroy(Handle& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    h = {};
  }

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_mu_[Slot(data)].lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_mu_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kShareSlots ? i : 0;
  }

  static constexpr size_t kShareSlots = CURL_LOCK_DATA_LAST;

  std::string ca_blob_;
  std::string cert_blob_;
  std::string key_blob_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareSlots> share_mu_;

  std::mutex mu_;
  std::vector<Handle> idle_;
};

// One request/response exchange. It has no thread of its own: whoever waits for it (RoundTrip
// for the headers, then each Read of the body) drives its handle, one caller at a time. Only
// the cancel path touches it from other threads, through mu.
struct Transfer {
  ~Transfer() {
    curl_slist_free_all(header_list);
    if (inflating) inflateEnd(&zs);
  }

  // Set up before the transfer starts; not changed afterwards.
  std::shared_ptr<Pool> pool;
  Context ctx;
  // Shared with the request's body: curl reads it in place while sending.
  std::shared_ptr<const std::string> post_data;
  curl_slist* header_list = nullptr;
  bool gzip_requested = false;
  size_t max_buffered = 0;
  PeerCheck peer_check;               // none: every peer is fine
  std::optional<Error> peer_refused;  // what peer_check said (driver)

  // The handle while the transfer holds it; cleared (under mu) when it goes back to the pool,
  // so a late wake-up never reaches a handle another transfer uses.
  std::mutex mu;
  Pool::Handle handle;
  bool attached = false;
  // Set by a context's end; the driver ends the transfer with it.
  std::optional<Error> abort;
  // A failure inside a callback, which then makes curl end the exchange.
  std::optional<Error> callback_error;

  // Driver only from here on.
  // Response head.
  int status = 0;
  std::string proto;
  std::string reason;
  HeaderMap headers;
  std::string last_header;
  bool headers_done = false;
  int64_t content_length = -1;
  bool uncompressed = false;
  // Body bytes not yet read: buf[pos..].
  std::string buf;
  size_t pos = 0;
  bool paused = false;
  // The transfer is over: complete, failed or aborted.
  bool finished = false;
  std::optional<Error> error;
  // gzip decoding.
  bool inflating = false;
  bool inflate_ended = false;
  bool inflate_got_input = false;
  z_stream zs{};

  size_t Buffered() const { return buf.size() - pos; }

  // Wakes the driver from any thread; a no-op once the handle is back in the pool.
  void Wake() {
    std::lock_guard lock(mu);
    if (handle.multi != nullptr) curl_multi_wakeup(handle.multi);
  }

  void Abort(Error err) {
    std::lock_guard lock(mu);
    if (!abort) abort = std::move(err);
    if (handle.multi != nullptr) curl_multi_wakeup(handle.multi);
  }

  // Takes the easy handle out of its multi (ending what is left of the exchange) and gives the
  // handle back to the pool.
  void Release() {
    Pool::Handle h;
    {
      std::lock_guard lock(mu);
      h = std::move(handle);
      handle = {};
    }
    if (h.multi == nullptr) return;
    if (attached) curl_multi_remove_handle(h.multi, h.easy);
    attached = false;
    pool->Return(std::move(h));
  }

  void Finish(std::optional<Error> err, bool drop_data) {
    if (finished) return;
    finished = true;
    error = std::move(err);
    if (drop_data) {
      buf.clear();
      pos = 0;
    }
    Release();
  }

  void Complete(CURLcode result) {
    std::optional<Error> err;
    if (callback_error) {
      err = std::move(callback_error);
    } else if (result == CURLE_ABORTED_BY_CALLBACK && peer_refused) {
      err = *peer_refused;
    } else if (result != CURLE_OK) {
      // curl quotes the proxy URL it was given, user information included.
      const char* errbuf = handle.errbuf.get();
      std::string text = base::MaskURLSecrets(errbuf[0] != '\0' ? std::string(errbuf)
                                                                : curl_easy_strerror(result));
      err = Error::New(std::move(text),
                       result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNone);
    } else if (!headers_done) {
      err = Error::New("net: transfer ended without a response");
    } else if (inflating && inflate_got_input && !inflate_ended) {
      err = Error::New("unexpected EOF");
    }
    Finish(std::move(err), false);
  }

  // Runs the exchange on this thread until ready() holds or the transfer is over; false when
  // `until` passed first.
  template <class Ready>
  bool Drive(Ready ready, std::optional<base::Clock::time_point> until = std::nullopt) {
    for (;;) {
      if (finished || ready()) return true;
      std::optional<Error> aborted;
      CURLM* multi;
      {
        std::lock_guard lock(mu);
        aborted = abort;
        multi = handle.multi;
      }
      if (aborted) {
        Finish(std::move(aborted), true);
        return true;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          Complete(msg->data.result);
          break;
        }
      }
      if (finished || ready()) return true;
      if (mc != CURLM_OK) {
        Finish(Error::New(fmt::format("net: {}", curl_multi_strerror(mc))), true);
        return true;
      }
      int wait_ms = 1000;
      if (until) {
        auto left_time = *until - base::Clock::now();
        if (left_time <= base::Clock::duration::zero()) return false;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left_time).count();
        wait_ms = static_cast<int>(std::min<int64_t>(ms, wait_ms));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

namespace {

// Feeds compressed bytes through the gzip decoder into t.buf.
bool InflateInto(Transfer& t, const char* data, size_t len) {
  t.inflate_got_input = true;
  t.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  t.zs.avail_in = static_cast<uInt>(len);
  std::array<char, 16 << 10> out;
  while (t.zs.avail_in > 0) {
    if (t.inflate_ended) {
      // Another gzip member follows the last one.
      inflateReset(&t.zs);
      t.inflate_ended = false;
    }
    t.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    t.zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&t.zs, Z_NO_FLUSH);
    t.buf.append(out.data(), out.size() - t.zs.avail_out);
    if (rc == Z_STREAM_END) {
      t.inflate_ended = true;
      continue;
    }
    if (rc == Z_BUF_ERROR && t.zs.avail_in == 0) break;
    if (rc != Z_OK) {
      t.callback_error = Error::New(
          fmt::format("net: decode gzip body: {}", t.zs.msg ? t.zs.msg : "corrupt input"));
      return false;
    }
  }
  return true;
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * nmemb;
  if (t->finished) return 0;
  // Back-pressure: a slow reader pauses the transfer, and curl hands the same bytes in again
  // once it is resumed.
  if (t->Buffered() > 0 && t->Buffered() + len > t->max_buffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos > 0 && t->pos >= t->buf.size() / 2) {
    t->buf.erase(0, t->pos);
    t->pos = 0;
  }
  if (t->inflating) {
    if (!InflateInto(*t, data, len)) return 0;
  } else {
    t->buf.append(data, len);
  }
  return len;
}

void OnHeadersDone(Transfer& t) {
  t.headers_done = true;
  // Framing is ours: a chunked body has no length to report, as with the common Go client.
  if (EqualFold(t.headers.Get("Transfer-Encoding"), "chunked")) {
    t.headers.Del("Transfer-Encoding");
    t.headers.Del("Content-Length");
  }
  if (t.gzip_requested && EqualFold(t.headers.Get("Content-Encoding"), "gzip")) {
    t.headers.Del("Content-Encoding");
    t.headers.Del("Content-Length");
    t.uncompressed = true;
    t.inflating = inflateInit2(&t.zs, 16 + MAX_WBITS) == Z_OK;
  } else if (auto cl = t.headers.Get("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    bool ok = cl.size() <= 18;
    for (char c : cl) {
      ok = ok && c >= '0' && c <= '9';
      v = v * 10 + (c - '0');
    }
    if (ok) t.content_length = v;
  }
}

// After each connect (or reuse) and before the request goes out.
int PrereqCallback(void* clientp, char* primary_ip, char* /*local_ip*/, int primary_port,
                   int /*local_port*/) {
  auto* t = static_cast<Transfer*>(clientp);
  auto st = t->peer_check(PeerAddr{primary_ip != nullptr ? primary_ip : "", primary_port});
  if (st) return CURL_PREREQFUNC_OK;
  t->peer_refused = st.error();
  return CURL_PREREQFUNC_ABORT;
}

size_t HeaderCallback(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * nmemb;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->headers_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new block: an interim (1xx) answer came before, or this is the first one.
    size_t sp = line.find(' ');
    std::string_view proto = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    t->proto =
        proto.find('.') == std::string_view::npos ? std::string(proto) + ".0" : std::string(proto);
    t->status = 0;
    size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      t->status = t->status * 10 + (rest[i] - '0');
      ++i;
    }
    t->reason = std::string(TrimOws(rest.substr(i)));
    t->headers = HeaderMap();
    t->last_header.clear();
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 || t->status == 101) OnHeadersDone(*t);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->last_header.empty()) {
    auto& values = t->headers.Raw()[t->last_header];
    if (!values.empty()) {
      values.back() += ' ';
      values.back() += TrimOws(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = base::CanonicalHeaderKey(TrimOws(line.substr(0, colon)));
  t->headers.Raw()[name].emplace_back(TrimOws(line.substr(colon + 1)));
  t->last_header = std::move(name);
  return len;
}

class CurlBodyReader : public BodyReader {
 public:
  CurlBodyReader(std::shared_ptr<Transfer> t, base::Registration reg)
      : t_(std::move(t)), reg_(std::move(reg)) {}

  ~CurlBodyReader() override {
    // No wake-up may run past this point; then what is left of the exchange is dropped.
    reg_.Reset();
    t_->Release();
  }

  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    if (out.empty()) return 0;
    Context wait_ctx = ctx ? ctx : Context::Background();
    if (t_->Buffered() == 0 && !t_->finished) {
      // The reader's own context ends only this wait; the request's ends the transfer.
      base::Registration wake;
      if (!wait_ctx.Same(t_->ctx)) {
        std::weak_ptr<Transfer> weak = t_;
        wake = wait_ctx.OnDone([weak] {
          if (auto t = weak.lock()) t->Wake();
        });
      }
      t_->Drive([&] { return t_->Buffered() > 0 || wait_ctx.Done(); });
    }
    if (t_->Buffered() > 0) {
      size_t n = std::min(out.size(), t_->Buffered());
      std::copy_n(t_->buf.data() + t_->pos, n, out.data());
      t_->pos += n;
      if (t_->pos == t_->buf.size()) {
        t_->buf.clear();
        t_->pos = 0;
      }
      if (t_->paused && !t_->finished && t_->Buffered() <= t_->max_buffered / 2) {
        t_->paused = false;
        CURL* easy;
        {
          std::lock_guard lock(t_->mu);
          easy = t_->handle.easy;
        }
        if (easy != nullptr) curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      return n;
    }
    if (t_->finished) {
      if (t_->error) return Fail(*t_->error);
      return Fail(EndOfStream());
    }
    return Fail(wait_ctx.Err());
  }

 private:
  std::shared_ptr<Transfer> t_;
  base::Registration reg_;
};

bool ExpectsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// curl builds the request line and the header block in one buffer of 1 MiB and reports a
// longer one as out of memory. A head over this bound (room left for curl's own lines) is
// refused here, naming the limit.
constexpr size_t kMaxRequestHeadBytes = 1000 * 1000;

Status BuildHeaderList(const Request& req, bool gzip, curl_slist** list) {
  bool has_accept = false;
  bool has_content_type = false;
  size_t head_bytes = req.method.size() + req.url.buffer().size() + sizeof(" HTTP/1.1\r\n");
  auto append = [&](const std::string& line) {
    head_bytes += line.size() + 2;
    *list = curl_slist_append(*list, line.c_str());
  };
  for (const auto& [name, values] : req.headers) {
    std::string canonical = base::CanonicalHeaderKey(name);
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
        canonical == "Accept-Encoding") {
      continue;
    }
    if (!base::IsValidHeaderName(name)) {
      return Fail(Error::New(fmt::format("net/http: invalid header field name {:?}", name),
                             ErrorKind::kInvalidArgument));
    }
    for (const auto& v : values) {
      if (!base::IsValidHeaderValue(v)) {
        // The value may be a credential: name the field only.
        return Fail(Error::New(fmt::format("net/http: invalid header field value for {:?}", name),
                               ErrorKind::kInvalidArgument));
      }
      // "Name;" is curl's way to send a header with an empty value.
      append(v.empty() ? name + ";" : name + ": " + v);
    }
    if (!values.empty()) {
      has_accept = has_accept || canonical == "Accept";
      has_content_type = has_content_type || canonical == "Content-Type";
    }
  }
  if (gzip) append("Accept-Encoding: gzip");
  // Blank values remove curl's own defaults.
  if (!has_accept) append("Accept:");
  if (!has_content_type) append("Content-Type:");
  append("Expect:");
  if (head_bytes > kMaxRequestHeadBytes) {
    return Fail(Error::New(fmt::format("net/http: request headers exceed {} bytes ({} bytes)",
                                       kMaxRequestHeadBytes, head_bytes),
                           ErrorKind::kInvalidArgument));
  }
  return base::Ok();
}

}  // namespace
}  // namespace internal

ProxyFunc FixedProxy(std::string proxy_url) {
  return [proxy_url = std::move(proxy_url)](const Url&) -> std::optional<std::string> {
    return proxy_url;
  };
}

CurlTransport::CurlTransport(TransportConfig config) : config_(std::move(config)) {}

CurlTransport::~CurlTransport() = default;

std::shared_ptr<internal::Pool> CurlTransport::PoolRef() {
  // Built on first use: transports derived only to be derived again never read the roots.
  std::call_once(pool_once_, [this] { pool_ = std::make_shared<internal::Pool>(config_); });
  return pool_;
}

Result<Response> CurlTransport::RoundTrip(Request req) {
  using base::ErrorKind;
  using base::Fail;
  using internal::Transfer;

  Context ctx = req.ctx ? req.ctx : Context::Background();
  if (ctx.Done()) return Fail(ctx.Err());
  // Schemes compare without case (RFC 3986): HTTP://h is http://h to the proxy choice, the
  // pool and curl.
  req.url.normalize_scheme();
  const std::string scheme(req.url.scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::New(fmt::format("unsupported protocol scheme {:?}", scheme),
                           ErrorKind::kUnsupported));
  }
  if (req.url.encoded_host().empty()) return Fail("http: no Host in request URL");
  // curl connects to its own reading of the text: refuse a URL it would read otherwise than
  // the origin checks did, however the URL was built.
  if (auto read = CheckUrlReading(req.url); !read) return Fail(read.error());
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!base::IsValidHeaderName(method)) {
    return Fail(Error::New(fmt::format("net/http: invalid method {:?}", method),
                           ErrorKind::kInvalidArgument));
  }

  auto t = std::make_shared<Transfer>();
  t->ctx = ctx;
  t->max_buffered = std::max<size_t>(config_.max_buffered_body, 1);
  bool has_body = false;
  if (req.body.IsBytes()) {
    t->post_data = req.body.SharedBytes();
    has_body = !t->post_data->empty() || internal::ExpectsBody(method);
  } else if (req.body.IsReader()) {
    auto all = req.body.Reader()->ReadAll(ctx);
    if (!all) return Fail(all.error());
    t->post_data = std::make_shared<const std::string>(std::move(*all));
    has_body = true;
  } else {
    has_body = internal::ExpectsBody(method);
  }
  t->gzip_requested = !config_.disable_compression && method != "HEAD" && !req.headers.Has("Range");
  if (auto st = internal::BuildHeaderList(req, t->gzip_requested, &t->header_list); !st) {
    return Fail(st.error());
  }

  std::optional<std::string> proxy;
  if (config_.proxy) proxy = config_.proxy(req.url);

  auto pool = PoolRef();
  Url wire_url = req.url;
  wire_url.remove_fragment();
  std::string peer(wire_url.scheme());
  peer += "://";
  peer += wire_url.encoded_host_and_port();
  if (proxy) {
    peer += ' ';
    peer += *proxy;
  }
  internal::Pool::Handle handle = pool->Borrow(peer);
  if (handle.multi == nullptr) return Fail("net: cannot create a curl handle");
  handle.key = std::move(peer);
  CURL* h = handle.easy;
  t->pool = pool;
  const std::string url_text(wire_url.buffer());

  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(config_.connect_timeout.count(), 1)));
  // An explicit proxy choice (the empty text: none) and an empty bypass list, so curl never
  // consults http_proxy, ALL_PROXY or NO_PROXY itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (pool->Share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool->Share());
  if (!pool->CaBlob().empty()) {
    curl_blob blob{const_cast<char*>(pool->CaBlob().data()), pool->CaBlob().size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (!pool->CertBlob().empty()) {
    curl_blob cert{const_cast<char*>(pool->CertBlob().data()), pool->CertBlob().size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!pool->KeyBlob().empty()) {
    curl_blob key{const_cast<char*>(pool->KeyBlob().data()), pool->KeyBlob().size(),
                  CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    static const std::string kNoBytes;
    const std::string& bytes = t->post_data ? *t->post_data : kNoBytes;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &internal::HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &internal::WriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  handle.errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle.errbuf.get());
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  if (const PeerCheck* check = PeerCheckOf(ctx)) {
    t->peer_check = *check;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &internal::PrereqCallback);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  } else {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
  }

  {
    std::lock_guard lock(t->mu);
    t->handle = std::move(handle);
  }
  curl_multi_add_handle(t->handle.multi, h);
  t->attached = true;

  // The request's context ends the transfer at any point, body included.
  std::weak_ptr<Transfer> weak_t = t;
  base::Registration reg = ctx.OnDone([weak_t] {
    if (auto tt = weak_t.lock()) tt->Abort(tt->ctx.Err());
  });
  // Ends the transfer on every early return; the body takes it over on success.
  struct ReleaseGuard {
    Transfer* t;
    base::Registration* reg;
    ~ReleaseGuard() {
      if (t == nullptr) return;
      reg->Reset();
      t->Release();
    }
  } guard{t.get(), &reg};

  auto ready = [&] { return t->headers_done; };
  if (config_.response_header_timeout.count() > 0) {
    if (!t->Drive(ready, base::Clock::now() + config_.response_header_timeout)) {
      return Fail(Error::New("net/http: timeout awaiting response headers", ErrorKind::kTimeout));
    }
  } else {
    t->Drive(ready);
  }
  if (!t->headers_done) {
    return Fail(t->error ? *t->error : Error::New("net: transfer ended without a response"));
  }
  Response resp;
  resp.status = t->status;
  resp.reason = t->reason.empty() ? std::string(StatusText(t->status)) : t->reason;
  resp.proto = t->proto;
  resp.headers = t->headers;
  resp.content_length = t->content_length;
  resp.uncompressed = t->uncompressed;
  resp.url = req.url;
  guard.t = nullptr;
  resp.body = std::make_unique<internal::CurlBodyReader>(t, std::move(reg));
  return resp;
}

std::shared_ptr<CurlTransport> NewCurlTransport(TransportConfig config) {
  return std::make_shared<CurlTransport>(std::move(config));
}

}  // namespace grellix::net
