#include "net/curl_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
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

// Header values may hold tabs but no other control bytes: a CR or LF would let a value
// inject further headers.
bool IsValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// One request/response exchange, shared by the engine thread (while the easy handle is in the
// multi handle) and the caller (waiting for the headers, then reading the body).
struct Transfer {
  ~Transfer() {
    curl_slist_free_all(header_list);
    if (inflating) inflateEnd(&zs);
  }

  // Set up before the transfer starts; not changed afterwards.
  CURL* easy = nullptr;
  Context ctx;
  std::string post_data;
  curl_slist* header_list = nullptr;
  bool gzip_requested = false;
  size_t max_buffered = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  PeerCheck peer_check;               // none: every peer is fine
  std::optional<Error> peer_refused;  // what peer_check said (engine thread)

  std::mutex mu;
  std::condition_variable cv;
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
  bool unpause_posted = false;
  // The transfer is over: complete, failed, aborted or abandoned by its reader.
  bool finished = false;
  std::optional<Error> error;
  // gzip decoding (engine thread only).
  bool inflating = false;
  bool inflate_ended = false;
  bool inflate_got_input = false;
  z_stream zs{};

  size_t Buffered() const { return buf.size() - pos; }

  // Under mu.
  void FinishLocked(std::optional<Error> err, bool drop_data) {
    if (finished) return;
    finished = true;
    error = std::move(err);
    if (drop_data) {
      buf.clear();
      pos = 0;
    }
    cv.notify_all();
  }
};

class Engine {
 public:
  explicit Engine(const TransportConfig& config) {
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
    multi_ = curl_multi_init();
    thread_ = std::jthread([this] { Loop(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_multi_cleanup(multi_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  CURL* Borrow() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // Back to the pool, with no pointer left into the transfer that used it.
  void Return(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  void Start(std::shared_ptr<Transfer> t) { Post(Command{Command::kAdd, std::move(t)}); }

  // Ends the transfer now for its waiters and has the engine drop it.
  void Abort(const std::shared_ptr<Transfer>& t, Error err) {
    {
      std::lock_guard lock(t->mu);
      t->FinishLocked(std::move(err), true);
    }
    Post(Command{Command::kRemove, t});
  }

  void Unpause(std::shared_ptr<Transfer> t) { Post(Command{Command::kUnpause, std::move(t)}); }

  const std::string& CaBlob() const { return ca_blob_; }
  const std::string& CertBlob() const { return cert_blob_; }
  const std::string& KeyBlob() const { return key_blob_; }

 private:
  struct Command {
    enum Kind { kAdd, kRemove, kUnpause } kind;
    std::shared_ptr<Transfer> transfer;
  };

  void Post(Command cmd) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        std::lock_guard tl(cmd.transfer->mu);
        cmd.transfer->FinishLocked(Error::New("net: transport closed", ErrorKind::kClosed), true);
        return;
      }
      commands_.push_back(std::move(cmd));
    }
    curl_multi_wakeup(multi_);
  }

  void Loop() {
    for (;;) {
      std::vector<Command> cmds;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        cmds.swap(commands_);
      }
      for (auto& cmd : cmds) Handle(cmd);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) Done(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: end whatever is still running or queued.
    std::vector<Command> cmds;
    {
      std::lock_guard lock(mu_);
      cmds.swap(commands_);
    }
    for (auto& cmd : cmds) {
      if (cmd.kind == Command::kAdd) {
        Close(cmd.transfer);
        Return(cmd.transfer->easy);
      }
    }
    for (auto& [raw, t] : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      Close(t);
      Return(t->easy);
    }
    active_.clear();
  }

  static void Close(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(t->mu);
    t->FinishLocked(Error::New("net: transport closed", ErrorKind::kClosed), true);
  }

  void Handle(Command& cmd) {
    const auto& t = cmd.transfer;
    switch (cmd.kind) {
      case Command::kAdd: {
        bool finished;
        {
          std::lock_guard lock(t->mu);
          finished = t->finished;
        }
        if (finished) {
          Return(t->easy);
          return;
        }
        curl_multi_add_handle(multi_, t->easy);
        active_[t.get()] = t;
        return;
      }
      case Command::kRemove: {
        auto it = active_.find(t.get());
        if (it == active_.end()) return;
        curl_multi_remove_handle(multi_, t->easy);
        active_.erase(it);
        Return(t->easy);
        return;
      }
      case Command::kUnpause: {
        if (active_.find(t.get()) == active_.end()) return;
        {
          std::lock_guard lock(t->mu);
          t->unpause_posted = false;
          if (!t->paused) return;
          t->paused = false;
        }
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
      }
    }
  }

  void Done(CURL* easy, CURLcode result) {
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto it = active_.find(reinterpret_cast<Transfer*>(priv));
    curl_multi_remove_handle(multi_, easy);
    if (it == active_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    {
      std::lock_guard lock(t->mu);
      std::optional<Error> err;
      if (result == CURLE_ABORTED_BY_CALLBACK && t->peer_refused) {
        err = *t->peer_refused;
      } else if (result != CURLE_OK) {
        // curl quotes the proxy URL it was given, user information included.
        std::string text = base::MaskURLSecrets(t->errbuf[0] != '\0' ? std::string(t->errbuf)
                                                                     : curl_easy_strerror(result));
        err = Error::New(std::move(text), result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout
                                                                             : ErrorKind::kNone);
      } else if (!t->headers_done) {
        err = Error::New("net: transfer ended without a response");
      } else if (t->inflating && t->inflate_got_input && !t->inflate_ended) {
        err = Error::New("unexpected EOF");
      }
      t->FinishLocked(std::move(err), false);
    }
    Return(easy);
  }

  std::string ca_blob_;
  std::string cert_blob_;
  std::string key_blob_;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Command> commands_;

  // Engine thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;

  std::mutex pool_mu_;
  std::vector<CURL*> idle_;

  std::jthread thread_;
};

namespace {

// Feeds compressed bytes through the gzip decoder into t.buf. Under t.mu.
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
      t.FinishLocked(Error::New(fmt::format("net: decode gzip body: {}",
                                            t.zs.msg ? t.zs.msg : "corrupt input")),
                     false);
      return false;
    }
  }
  return true;
}

size_t WriteCallback(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * nmemb;
  std::lock_guard lock(t->mu);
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
  t->cv.notify_all();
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
  t.cv.notify_all();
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
  std::lock_guard lock(t->mu);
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
  CurlBodyReader(std::shared_ptr<Transfer> t, std::weak_ptr<Engine> engine, base::Registration reg)
      : t_(std::move(t)), engine_(std::move(engine)), reg_(std::move(reg)) {}

  ~CurlBodyReader() override {
    reg_.Reset();
    bool running;
    {
      std::lock_guard lock(t_->mu);
      running = !t_->finished;
    }
    if (running) engine_->Abort(t_, Error::New("net: body closed", ErrorKind::kClosed));
  }

  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    if (out.empty()) return 0;
    Context wait_ctx = ctx ? ctx : Context::Background();
    std::weak_ptr<Transfer> weak = t_;
    base::Registration wake = wait_ctx.OnDone([weak] {
      if (auto t = weak.lock()) {
        { std::lock_guard lock(t->mu); }
        t->cv.notify_all();
      }
    });
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return t_->Buffered() > 0 || t_->finished || wait_ctx.Done(); });
    if (t_->Buffered() > 0) {
      size_t n = std::min(out.size(), t_->Buffered());
      std::copy_n(t_->buf.data() + t_->pos, n, out.data());
      t_->pos += n;
      if (t_->pos == t_->buf.size()) {
        t_->buf.clear();
        t_->pos = 0;
      }
      bool resume = t_->paused && !t_->unpause_posted && t_->Buffered() <= t_->max_buffered / 2;
      if (resume) t_->unpause_posted = true;
      lock.unlock();
      if (resume) engine_->Unpause(t_);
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
  std::shared_ptr<Engine> engine_;
  base::Registration reg_;
};

bool ExpectsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

Status BuildHeaderList(const Request& req, bool gzip, curl_slist** list) {
  bool has_accept = false;
  bool has_content_type = false;
  auto append = [&](const std::string& line) { *list = curl_slist_append(*list, line.c_str()); };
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
      if (!IsValidHeaderValue(v)) {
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

std::shared_ptr<internal::Engine> CurlTransport::EngineRef() {
  // Built on first use: transports derived only to be derived again never start a thread.
  std::call_once(engine_once_, [this] { engine_ = std::make_shared<internal::Engine>(config_); });
  return engine_;
}

Result<Response> CurlTransport::RoundTrip(Request req) {
  using base::ErrorKind;
  using base::Fail;
  using internal::Transfer;

  Context ctx = req.ctx ? req.ctx : Context::Background();
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string scheme(req.url.scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::New(fmt::format("unsupported protocol scheme {:?}", scheme),
                           ErrorKind::kUnsupported));
  }
  if (req.url.encoded_host().empty()) return Fail("http: no Host in request URL");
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
    t->post_data = req.body.Bytes();
    has_body = !t->post_data.empty() || internal::ExpectsBody(method);
  } else if (req.body.IsReader()) {
    auto all = req.body.Reader()->ReadAll(ctx);
    if (!all) return Fail(all.error());
    t->post_data = std::move(*all);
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

  auto engine = EngineRef();
  CURL* h = engine->Borrow();
  if (!h) return Fail("net: cannot create a curl handle");
  t->easy = h;
  Url wire_url = req.url;
  wire_url.remove_fragment();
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
  if (!engine->CaBlob().empty()) {
    curl_blob blob{const_cast<char*>(engine->CaBlob().data()), engine->CaBlob().size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (!engine->CertBlob().empty()) {
    curl_blob cert{const_cast<char*>(engine->CertBlob().data()), engine->CertBlob().size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!engine->KeyBlob().empty()) {
    curl_blob key{const_cast<char*>(engine->KeyBlob().data()), engine->KeyBlob().size(),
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
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->post_data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->post_data.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &internal::HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &internal::WriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  if (const PeerCheck* check = PeerCheckOf(ctx)) {
    t->peer_check = *check;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &internal::PrereqCallback);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  } else {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
  }

  // The request's context ends the transfer at any point, body included.
  std::weak_ptr<Transfer> weak_t = t;
  std::weak_ptr<internal::Engine> weak_e = engine;
  base::Registration reg = ctx.OnDone([weak_t, weak_e] {
    auto tt = weak_t.lock();
    auto ee = weak_e.lock();
    if (tt && ee) ee->Abort(tt, tt->ctx.Err());
  });
  engine->Start(t);

  std::unique_lock lock(t->mu);
  auto ready = [&] { return t->headers_done || t->finished; };
  if (config_.response_header_timeout.count() > 0) {
    if (!t->cv.wait_for(lock, config_.response_header_timeout, ready)) {
      lock.unlock();
      Error err = Error::New("net/http: timeout awaiting response headers", ErrorKind::kTimeout);
      engine->Abort(t, err);
      return Fail(err);
    }
  } else {
    t->cv.wait(lock, ready);
  }
  if (!t->headers_done) {
    Error err = t->error ? *t->error : Error::New("net: transfer ended without a response");
    lock.unlock();
    return Fail(err);
  }
  Response resp;
  resp.status = t->status;
  resp.reason = t->reason.empty() ? std::string(StatusText(t->status)) : t->reason;
  resp.proto = t->proto;
  resp.headers = t->headers;
  resp.content_length = t->content_length;
  resp.uncompressed = t->uncompressed;
  resp.url = req.url;
  lock.unlock();
  resp.body = std::make_unique<internal::CurlBodyReader>(t, engine, std::move(reg));
  return resp;
}

std::shared_ptr<CurlTransport> NewCurlTransport(TransportConfig config) {
  return std::make_shared<CurlTransport>(std::move(config));
}

}  // namespace grellix::net
