// Local HTTP/1.1 server: handlers, requests, response writers and the listener.
//
// One thread per connection runs the handlers of that connection's requests; socket I/O runs
// on the server's own I/O thread, which also reads each new connection's first request head (a
// head past 16 KiB is looked at and parsed on a thread of its own, so other reads do not wait
// behind it). A request's context ends when the client goes away, when the server shuts down, or
// when the handler returns. Neither the request (its body) nor the writer may be used after the
// handler has returned.
//
//   auto mux = std::make_shared<net::ServeMux>();
//   mux->HandleFunc("/healthz", [](net::ResponseWriter& w, const net::ServerRequest&) {
//     w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
//     (void)w.Write("live");
//   });
//   net::HttpServer server(mux);
//   auto bound = server.Listen("127.0.0.1:0");   // bound->String(): "127.0.0.1:41234"
//   std::jthread serving([&] { (void)server.Serve(); });
//   ...
//   (void)server.Shutdown(stop_ctx);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"

namespace grellix::net {

// The Content-Type a browser would guess for these leading bytes: HTML, XML, a few binary
// signatures, else "text/plain; charset=utf-8" or "application/octet-stream".
std::string DetectContentType(std::string_view data);

// The answer being written for one request. Not safe for concurrent use.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers to send; changes after WriteHeader (or the first Write) have no effect.
  virtual base::HeaderMap& Headers() = 0;
  // Fixes the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; the first Write implies WriteHeader(200).
  virtual base::Status Write(std::string_view bytes) = 0;
  // Sends what is buffered now. After the first flush the body goes out in chunks.
  virtual base::Status Flush() = 0;
  // False when Flush cannot send anything before the handler returns.
  virtual bool CanFlush() const { return true; }
  // What this answer holds from now on (the working set it is about to build and its text),
  // counted against what the listener lets answers hold at once (max_held_answer_bytes) before
  // it is built; a later call sets it anew, so a handler that has freed its working set keeps
  // only its text counted. False when it does not fit: the answer is then a whole 503 "too many
  // answers waiting for their clients", the connection closes and every later write fails, so
  // the handler returns without building it. The answer's own pieces are written within what
  // is reserved; it is given back when the handler returns. Writers outside a listener take
  // every reservation.
  virtual bool Reserve(size_t bytes) {
    (void)bytes;
    return !Closed();
  }
  // True once the client is gone; writes then fail.
  virtual bool Closed() const = 0;
};

class Handler;

// A request body that is read on demand.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Up to buf.size() bytes; 0 at the end of the body.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// One request as the handler sees it. Copies share the body.
class ServerRequest {
 public:
  std::string method;  // "GET"
  std::string target;  // the request target as sent: "/a%20b?x=1"
  std::string path;    // decoded path: "/a b"
  std::string query;   // raw query without "?": "x=1"
  std::string proto = "HTTP/1.1";
  std::string host;            // the Host header (not kept in headers)
  base::HeaderMap headers;     // canonical names
  int64_t content_length = 0;  // -1 when unknown (chunked)
  std::string remote_addr;     // TCP peer: "127.0.0.1:5123", "[::1]:5123"
  // The body was still arriving when the handler was called: it holds the connection's slot
  // for as long as the client takes to send it (bounded by read_body_timeout).
  bool body_arriving = false;

  // Ends when the client leaves, the server shuts down or the handler returns.
  // A request without one reads as Background.
  base::Context Context() const { return ctx_ ? ctx_ : base::Context::Background(); }
  // A copy with another context; the body stays shared.
  ServerRequest WithContext(base::Context ctx) const;
  // Serves handler with this request under ctx for as long as handler runs, without a copy of
  // the request (a head may be large); the context is put back when it returns.
  void ServeWithContext(Handler& handler, ResponseWriter& w, base::Context ctx) const;

  QueryValues Query() const;
  // The first value of key in the query, or "".
  std::string QueryValue(std::string_view key) const;

  // Reads the rest of the body; more than limit bytes fail with "http: request body too large"
  // (BodyTooLarge), a malformed or cut body with the reading's error.
  base::Result<std::string> ReadBody(size_t limit) const;
  // Up to buf.size() bytes of the body; 0 at its end.
  base::Result<size_t> ReadSome(std::span<char> buf) const;

  void SetBody(std::shared_ptr<RequestBody> body) { body_ = std::move(body); }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

 private:
  // Changed only by ServeWithContext, on the thread serving the request.
  mutable base::Context ctx_;
  std::shared_ptr<RequestBody> body_;
};

// True when err is ReadBody's refusal of a body past its limit (not a malformed or cut body).
bool BodyTooLarge(const base::Error& err);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(ResponseWriter& w, const ServerRequest& r) = 0;
};

class HandlerFunc : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, const ServerRequest&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void Serve(ResponseWriter& w, const ServerRequest& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

inline std::shared_ptr<Handler> MakeHandler(HandlerFunc::Fn fn) {
  return std::make_shared<HandlerFunc>(std::move(fn));
}

// Answers with a plain-text error: the text and a newline, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff".
void HttpError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, const ServerRequest& r);
// Redirects to url (a path or an absolute URL) with status (301, 302, 307, ...).
void Redirect(ResponseWriter& w, const ServerRequest& r, std::string_view url, int status);

// A request for calling handlers directly in tests: remote_addr "192.0.2.1:1234", host
// "example.com", a Background context. target is "/path?query".
ServerRequest NewServerRequest(std::string method, std::string_view target, std::string body = {});

// An in-memory ResponseWriter that records the answer.
class ResponseRecorder : public ResponseWriter {
 public:
  base::HeaderMap& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view bytes) override;
  base::Status Flush() override;
  bool Closed() const override { return false; }

  int Code() const { return code_; }
  // The headers as they were when the status was fixed (or now, before that).
  const base::HeaderMap& SentHeaders() const { return wrote_header_ ? sent_ : headers_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }

 private:
  base::HeaderMap headers_;
  base::HeaderMap sent_;
  int code_ = 200;
  bool wrote_header_ = false;
  bool flushed_ = false;
  std::string body_;
};

struct ServerOptions {
  // Limit for reading a request's headers, counted from the connection's start or from the
  // first byte of a later request.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(2);
  // Limit for a request's whole body to arrive, counted from the end of its head (time the
  // handler leaves the read-ahead full is not counted); past it the connection is closed, so a
  // body that stops or trickles holds no thread for longer. Zero: no limit.
  std::chrono::nanoseconds read_body_timeout = std::chrono::minutes(1);
  // Limit for a write of an answer to the client that makes no progress: it counts from the
  // write's start or from the client's taking of the last bytes, so a client that reads, however
  // slowly, is not cut. Past it the connection is reset (so an answer whose end is the end of the
  // connection is never read as whole), and a client that does not read holds neither the
  // answer's memory nor its thread. At shutdown the limit is at most a second. Zero: no limit.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // Connections served at once, each on a thread of its own. A new connection's first
  // request head is read without a thread; up to max_connections of them wait so (their head
  // read, or still being read), and beyond that the one waiting longest for its head is closed.
  size_t max_connections = 256;
  // Limit for a request head (the request line and every field); one field name or value is
  // held to 65533 bytes and a body's trailers to the same in all. Past them the answer is 431
  // and the connection closes.
  size_t max_header_bytes = 1 << 20;
  // What the heads of the requests read and not yet done may hold in all, counted as their bytes
  // and 128 per field; a head of more than 16 KiB that would pass it (unless it is the only one)
  // is answered 503 and its connection closed.
  size_t max_held_header_bytes = 64 << 20;
  // What answers may hold in all: what their handlers reserved before building them
  // (ResponseWriter::Reserve), and the large pieces written beyond that (a piece of 16 KiB or
  // more is written from the handler's memory and waits in its write for as long as the client
  // takes to read it). A reservation or piece that would pass the bound (unless it is the only
  // one) is answered 503 "too many answers waiting for their clients", or cut off (reset) once
  // the answer's head is sent, and the connection closes; the handler's write fails and its
  // memory goes as it returns. Smaller answers always go.
  size_t max_held_answer_bytes = 32 << 20;
  // Request paths (as sent, without the query) that may be served on one of
  // reserved_connections further threads while every slot is taken, so quick checks such as
  // "/healthz" still answer. Such a connection closes after its answer.
  std::vector<std::string> reserved_paths;
  size_t reserved_connections = 8;
};

// The address a listener is bound to.
struct BoundAddr {
  std::string ip;  // "127.0.0.1", "::"
  uint16_t port = 0;
  // "127.0.0.1:8080", "[::]:8080".
  std::string String() const;
};

// The checks Listen makes of addr before it binds (the port's syntax and range, the host's
// lookup), with Listen's error texts; nothing is bound.
base::Status CheckListenAddr(std::string_view addr);

namespace internal {
class ServerImpl;
// How often the listeners of this process gave back what a burst of connections freed; for tests.
size_t BurstTrims();
}  // namespace internal

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<Handler> handler, ServerOptions options = {});
  // Closes the server and waits for its connection threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a TCP listener. ":8080", "0.0.0.0:8080" and "[::]:8080" mean every interface
  // (dual-stack where IPv6 exists); port 0 takes an ephemeral port. Errors read like
  // "listen tcp 127.0.0.1:80: bind: permission denied".
  base::Result<BoundAddr> Listen(std::string_view addr);
  // The bound address once Listen succeeded.
  std::optional<BoundAddr> Addr() const;
  // Accepts connections until Shutdown or Close; Ok after those.
  base::Status Serve();
  // Stops accepting, closes idle connections and those still receiving a request body, ends
  // every request context (so streams end), resets connections whose answer's write makes no
  // progress for a second (a client that does not read holds no stop), waits for running
  // handlers until ctx ends, then closes what is left; ctx's error when handlers were still
  // running.
  base::Status Shutdown(const base::Context& ctx);
  // Closes the listener and every connection now.
  void Close();

 private:
  std::unique_ptr<internal::ServerImpl> impl_;
};

}  // namespace grellix::net
