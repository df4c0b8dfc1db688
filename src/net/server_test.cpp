#include "net/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "net/internal/request_reading.h"
#include "net/router.h"

// The next allocation of exactly this many bytes fails (once), so a test can make a step on the
// connection's thread throw where a large client input would exhaust memory.
static std::atomic<size_t> g_fail_allocation_of{0};

void* operator new(size_t n) {
  size_t fail = g_fail_allocation_of.load();
  if (fail != 0 && n == fail && g_fail_allocation_of.compare_exchange_strong(fail, 0)) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace grellix::net {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw TCP client, so tests see exactly what crosses the wire.
class RawClient {
 public:
  // receive_buffer: the socket's receive buffer, set before it connects (0: the system's).
  explicit RawClient(uint16_t port, bool v6 = false, int receive_buffer = 0) {
    if (v6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      SetReceiveBuffer(receive_buffer);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      SetReceiveBuffer(receive_buffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
  }
  ~RawClient() { Close(); }
  bool Connected() const { return connected_; }

  // The bytes in pieces of piece bytes, each sent at once (0: all in one send).
  void SendInPieces(std::string_view data, size_t piece) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    for (size_t at = 0; at < data.size(); at += piece == 0 ? data.size() : piece) {
      Send(data.substr(at, piece == 0 ? std::string_view::npos : piece));
    }
  }
  // The client's half-close: it sends no more, and still reads.
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until pred(received) holds, the peer closes, or the timeout passes.
  template <class Pred>
  std::string ReadUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred(got_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        reset_ = n < 0 && errno == ECONNRESET;
        eof_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Reads to the peer's close at about rate bytes a second, a kilobyte at a time.
  std::string ReadSlowly(size_t rate, std::chrono::milliseconds timeout) {
    const auto pause = std::chrono::microseconds(1024 * 1000000 / rate);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[1024];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        reset_ = n < 0 && errno == ECONNRESET;
        eof_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(pause);
    }
    return got_;
  }
  // The peer's close was a reset.
  bool Reset() const { return reset_; }
  std::string ReadContaining(std::string_view needle, std::chrono::milliseconds t = 10s) {
    return ReadUntil([&](const std::string& s) { return s.find(needle) != std::string::npos; }, t);
  }
  // Reads until the peer closes.
  std::string ReadToEof(std::chrono::milliseconds t = 10s) {
    return ReadUntil([](const std::string&) { return false; }, t);
  }
  bool Eof() const { return eof_; }
  void Clear() { got_.clear(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void SetReceiveBuffer(int bytes) {
    if (bytes > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string got_;
};

// A server on an ephemeral port with its Serve loop on a thread.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<Handler> h, ServerOptions o = {},
                      std::string addr = "127.0.0.1:0")
      : server_(std::move(h), o) {
    auto bound = server_.Listen(addr);
    if (!bound) {
      error_ = bound.error().what();
      return;
    }
    bound_ = *bound;
    serving_ = std::jthread([this] { serve_result_ = server_.Serve(); });
  }
  ~TestServer() { server_.Close(); }
  HttpServer& server() { return server_; }
  uint16_t port() const { return bound_.port; }
  const BoundAddr& bound() const { return bound_; }
  const std::string& error() const { return error_; }
  void JoinServe() {
    if (serving_.joinable()) serving_.join();
  }
  const base::Status& serve_result() const { return serve_result_; }

 private:
  HttpServer server_;
  BoundAddr bound_;
  std::string error_;
  base::Status serve_result_;
  std::jthread serving_;
};

// A one-shot signal between the test and a handler.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard l(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds t = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

bool HasFullResponse(const std::string& s, std::string_view body) {
  return s.find("\r\n\r\n") != std::string::npos && s.size() >= body.size() &&
         s.compare(s.size() - body.size(), body.size(), body) == 0;
}

TEST(HttpServerTest, SmallAnswerGetsLengthAndDefaultsAndKeepsTheConnection) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    {
      std::lock_guard l(mu);
      seen.push_back(r.method + " " + r.path + " q=" + r.QueryValue("a") + " host=" + r.host +
                     " ua=" + r.headers.Get("User-Agent") + " from=" + r.remote_addr);
    }
    (void)w.Write("hello");
  }));
  ASSERT_EQ(ts.error(), "");
  EXPECT_EQ(ts.bound().ip, "127.0.0.1");
  EXPECT_NE(ts.port(), 0);

  RawClient c(ts.port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /a%20b?a=1+2&a=3 HTTP/1.1\r\nHost: local\r\nuser-agent: t1\r\n\r\n");
  std::string first = c.ReadUntil([](const std::string& s) { return HasFullResponse(s, "hello"); });
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(first, HasSubstr("Date: "));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Connection: close")));

  // The same connection carries a second request.
  c.Clear();
  c.Send("GET /second HTTP/1.1\r\nHost: local\r\n\r\n");
  std::string second =
      c.ReadUntil([](const std::string& s) { return HasFullResponse(s, "hello"); });
  EXPECT_THAT(second, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(c.Eof());

  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], StartsWith("GET /a b q=1 2 host=local ua=t1 from=127.0.0.1:"));
  EXPECT_THAT(seen[1], StartsWith("GET /second q= host=local ua= from=127.0.0.1:"));
}

TEST(HttpServerTest, FramingOfHeadStatusesAndHttp10) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
      return;
    }
    if (r.path == "/declared") {
      w.Headers().Set("Content-Length", "3");
      (void)w.Write("abc");
      EXPECT_FALSE(w.Write("d"));
      return;
    }
    w.Headers().Set("X-Evil", "a\r\nSet-Cookie: b");
    (void)w.Write("<html><body>hi</body></html>");
  }));
  struct Case {
    std::string request;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
    bool closes;
  } cases[] = {
      {"HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 28\r\n"},
       {"<html>"},
       false},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n",
       {"Content-Type: text/html; charset=utf-8\r\n", "X-Evil: a  Set-Cookie: b\r\n", "<html>"},
       {"\r\nSet-Cookie"},
       false},
      {"GET /nocontent HTTP/1.1\r\nHost: t\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Transfer-Encoding"},
       false},
      {"GET /declared HTTP/1.1\r\nHost: t\r\n\r\n",
       {"Content-Length: 3\r\n", "\r\n\r\nabc"},
       {},
       false},
      {"GET / HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK\r\n", "Connection: close\r\n"}, {}, true},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       {"Connection: close\r\n"},
       {},
       true},
      {"GET / HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 400 Bad Request", "missing required Host header"},
       {},
       true},
      {"BROKEN\r\n\r\n", {"HTTP/1.1 400 Bad Request"}, {}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    RawClient c(ts.port());
    c.Send(tc.request);
    std::string got = tc.closes ? c.ReadToEof() : c.ReadUntil([&](const std::string& s) {
      for (const auto& w : tc.want) {
        if (s.find(w) == std::string::npos) return false;
      }
      return true;
    });
    for (const auto& w : tc.want) EXPECT_THAT(got, HasSubstr(w));
    for (const auto& w : tc.not_want) EXPECT_THAT(got, ::testing::Not(HasSubstr(w)));
    if (tc.closes) {
      EXPECT_TRUE(c.Eof());
    }
  }
}

TEST(HttpServerTest, OversizedHeadersGet431) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); }),
                opts);
  RawClient c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1500, 'a') + "\r\n\r\n");
  EXPECT_THAT(c.ReadToEof(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// A field longer than the parser can hold, many fields, or oversized trailers are answered (431
// for a head, a body error for trailers) and close only their connection; the server goes on
// answering. Fields up to the parser's limit still pass (issue 41).
TEST(HttpServerTest, OversizedFieldsAndTrailersCloseOnlyTheirConnection) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/read") {
      auto body = r.ReadBody(1 << 20);
      if (!body) return HttpError(w, body.error().what(), 400);
      (void)w.Write(fmt::format("read {}", body->size()));
      return;
    }
    (void)w.Write("ok");
  }));
  struct Row {
    std::string name;
    std::string request;
    std::string want;  // the start of the answer; "" for none
  };
  std::vector<Row> rows;
  const std::string kTrailerPrefix =
      "POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n";
  for (size_t n : {size_t{65533}, size_t{65534}, size_t{70000}, size_t{500000}}) {
    const bool fits = n <= 65533;
    const std::string big_name(n, 'n'), big_value(n, 'v');
    for (const char* path : {"/read", "/other"}) {
      rows.push_back({fmt::format("name {} on {}", n, path),
                      fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}: v\r\n\r\n", path, big_name),
                      fits ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large"});
      rows.push_back(
          {fmt::format("value {} on {}", n, path),
           fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nX-Big: {}\r\n\r\n", path, big_value),
           fits ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large"});
      // A trailer arrives after the head: the handler that reads the body sees it refused.
      const bool reads = std::string_view(path) == "/read";
      rows.push_back({fmt::format("trailer name {} on {}", n, path),
                      fmt::format(fmt::runtime(kTrailerPrefix), path) + big_name + ": v\r\n\r\n",
                      fits || !reads ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request"});
      rows.push_back(
          {fmt::format("trailer value {} on {}", n, path),
           fmt::format(fmt::runtime(kTrailerPrefix), path) + "X-T: " + big_value + "\r\n\r\n",
           fits || !reads ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request"});
    }
  }
  for (size_t count : {size_t{2000}, size_t{100000}}) {
    std::string fields;
    for (size_t i = 0; i < count; ++i) fields += fmt::format("X-F{}: v\r\n", i);
    rows.push_back(
        {fmt::format("{} fields", count), "GET / HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n",
         count < 10000 ? "HTTP/1.1 200 OK" : "HTTP/1.1 431 Request Header Fields Too Large"});
  }
  // Trailers are bounded in all by the head limit.
  std::string many_trailers;
  for (int i = 0; i < 100000; ++i) many_trailers += fmt::format("X-T{}: v\r\n", i);
  rows.push_back({"many trailers",
                  fmt::format(fmt::runtime(kTrailerPrefix), "/read") + many_trailers + "\r\n",
                  "HTTP/1.1 400 Bad Request"});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      RawClient c(ts.port());
      c.Send(row.request);
      std::string got =
          c.ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
      EXPECT_THAT(got, StartsWith(row.want));
      if (row.want.find(" 200 ") == std::string::npos) {
        c.ReadToEof();
        EXPECT_TRUE(c.Eof());
      }
    }
    RawClient next(ts.port());
    next.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(next.ReadToEof(), StartsWith("HTTP/1.1 200 OK"));
  }
}

// issue 44: a chunked body of many small chunks is read by a loop, not by one call per chunk, so
// no count of chunks ends the process. Generated over chunk spellings x counts (up to what one
// read brings and past it) x a handler that reads the body and one that does not x alone or
// with a request after it on the same connection; after each row the server still answers.
TEST(HttpServerTest, ManySmallChunksAreReadWithoutDepth) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/read") {
      auto body = r.ReadBody(1 << 20);
      if (!body) return HttpError(w, body.error().what(), 400);
      (void)w.Write(fmt::format("read {}", body->size()));
      return;
    }
    (void)w.Write("ok " + r.path);
  }));
  // The chunk lines of one byte each: one read of 64 KiB holds this many of the plain ones.
  const size_t one_read = internal::kReadAhead / std::string_view("1\r\nx\r\n").size() + 1;
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"plain", "1\r\nx\r\n"}, {"extension", "1;e=v\r\nx\r\n"}, {"leading zeros", "001\r\nx\r\n"}};
  for (const auto& [spelling, chunk] : spellings) {
    for (size_t n : {size_t{1}, size_t{2000}, size_t{3000}, one_read, size_t{50000}}) {
      for (const char* path : {"/read", "/other"}) {
        for (bool pipelined : {false, true}) {
          SCOPED_TRACE(fmt::format("{} x {} on {}{}", spelling, n, path,
                                   pipelined ? ", then another request" : ""));
          std::string req = fmt::format(
              "POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", path);
          req.reserve(req.size() + n * chunk.size() + 64);
          for (size_t i = 0; i < n; ++i) req += chunk;
          req += "0\r\n\r\n";
          if (pipelined) req += "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
          RawClient c(ts.port());
          c.Send(req);
          const std::string want = std::string_view(path) == "/read" ? fmt::format("read {}", n)
                                                                     : std::string("ok /other");
          const std::string got = c.ReadContaining(pipelined ? "ok /after" : want, 60s);
          EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK")) << got.substr(0, 200);
          EXPECT_THAT(got, HasSubstr(want));
          // Unread, the body is drained, so the request after it is served too.
          if (pipelined) {
            EXPECT_THAT(got, HasSubstr("ok /after"));
          }
          RawClient next(ts.port());
          next.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
          ASSERT_THAT(next.ReadToEof(), StartsWith("HTTP/1.1 200 OK"));
        }
      }
    }
  }
  // The reading in memory, which the fuzz target runs, takes the same step.
  std::string req = "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 50000; ++i) req += "1\r\nx\r\n";
  req += "0\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n";
  for (size_t piece : {size_t{0}, size_t{4096}}) {
    auto got = internal::ReadRequests(req, piece);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, std::string(50000, 'x'));
    EXPECT_EQ(got[0].body_error, "");
    EXPECT_EQ(got[1].path, "/after");
  }
}

// issue 44: a head (or its trailers) of more fields than the limit is refused 431 (a body error
// for trailers), so a head of tiny fields cannot cost many times its size; up to the limit it
// is served.
TEST(HttpServerTest, FieldCountIsBounded) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/read") {
      auto body = r.ReadBody(1 << 20);
      if (!body) return HttpError(w, body.error().what(), 400);
    }
    (void)w.Write(fmt::format("fields {}", r.headers.Raw().size()));
  }));
  const size_t limit = internal::kMaxFields;
  for (size_t count : {limit - 1, limit, limit + 1, 10 * limit}) {
    for (const char* shape : {"X-F{}: v\r\n", "{}:\r\n", "X-Same: {}\r\n"}) {
      std::string fields;
      // Host is a field too.
      for (size_t i = 1; i < count; ++i) fields += fmt::format(fmt::runtime(shape), i);
      SCOPED_TRACE(fmt::format("{} fields like {}", count, shape));
      {
        RawClient c(ts.port());
        c.Send("GET / HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n");
        EXPECT_THAT(c.ReadContaining("\r\n\r\n"),
                    StartsWith(count <= limit ? "HTTP/1.1 200 OK"
                                              : "HTTP/1.1 431 Request Header Fields Too Large"));
      }
      {
        RawClient c(ts.port());
        c.Send(
            "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
            fields + "X-Last: v\r\n\r\n");
        EXPECT_THAT(c.ReadContaining("\r\n\r\n"),
                    StartsWith(count <= limit ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request"));
      }
      RawClient next(ts.port());
      next.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      ASSERT_THAT(next.ReadToEof(), StartsWith("HTTP/1.1 200 OK"));
    }
  }
}

// A Transfer-Encoding that does not end in chunked is refused, so its body is never read as a
// request of its own (issue 41).
TEST(HttpServerTest, TransferEncodingMustEndInChunked) {
  std::atomic<int> smuggled{0};
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/smuggled") ++smuggled;
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? "body " + *body : std::string("no body"));
  }));
  struct Row {
    std::vector<std::string> fields;  // Transfer-Encoding values, one field each
    std::string want;
    std::string words = {};  // in the answer's body
  };
  const std::vector<Row> rows = {
      {{"xchunked"}, "HTTP/1.1 501 Not Implemented"},
      {{"chunked, identity"}, "HTTP/1.1 400 Bad Request"},
      {{"gzip"}, "HTTP/1.1 400 Bad Request"},
      {{"identity"}, "HTTP/1.1 400 Bad Request"},
      // issue 77: the words say that chunked is there twice.
      {{"chunked, chunked"}, "HTTP/1.1 400 Bad Request", "chunked is applied more than once"},
      {{"chunked", "gzip"}, "HTTP/1.1 400 Bad Request"},
      {{"x-custom;q=1"}, "HTTP/1.1 501 Not Implemented"},
      {{","}, "HTTP/1.1 400 Bad Request"},
      // issue 68: chunked under a coding the listener does not decode is not read as plain
      // chunked (RFC 9112 section 6.1).
      {{"gzip, chunked"}, "HTTP/1.1 501 Not Implemented"},
      {{"deflate, chunked"}, "HTTP/1.1 501 Not Implemented"},
      {{"gzip", "chunked"}, "HTTP/1.1 501 Not Implemented"},
      {{"x-custom, chunked"}, "HTTP/1.1 501 Not Implemented"},
      // issue 77: a coding's parameters do not change what it is.
      {{"gzip;q=1, chunked"},
       "HTTP/1.1 501 Not Implemented",
       "unsupported transfer encoding: \"gzip\""},
  };
  const std::string smuggle = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const auto& row : rows) {
    for (const char* method : {"POST", "GET", "PUT"}) {
      std::string head = fmt::format("{} /x HTTP/1.1\r\nHost: t\r\n", method);
      for (const auto& f : row.fields) head += "Transfer-Encoding: " + f + "\r\n";
      SCOPED_TRACE(head);
      for (const std::string& body : {smuggle, "0\r\n\r\n" + smuggle}) {
        RawClient c(ts.port());
        c.Send(head + "\r\n" + body);
        std::string got = c.ReadToEof();
        EXPECT_THAT(got, StartsWith(row.want));
        EXPECT_THAT(got, HasSubstr(row.words));
        EXPECT_THAT(got, HasSubstr("Connection: close"));
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
        EXPECT_TRUE(c.Eof());
      }
    }
  }
  EXPECT_EQ(smuggled.load(), 0);
  // Chunked alone is read as before.
  for (const char* te : {"chunked", "Chunked", " chunked ", ", chunked"}) {
    RawClient c(ts.port());
    c.Send(
        fmt::format("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: {}\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    te));
    EXPECT_THAT(c.ReadContaining("body abc"), StartsWith("HTTP/1.1 200 OK")) << te;
  }
  // An empty chunked body whose last chunk arrives in pieces.
  RawClient c(ts.port());
  c.Send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  std::this_thread::sleep_for(50ms);
  c.Send("\r");
  std::this_thread::sleep_for(50ms);
  c.Send("\n");
  EXPECT_THAT(c.ReadContaining("body "), StartsWith("HTTP/1.1 200 OK"));
}

// A client that does not read its answer has the connection closed once a write outlasts the
// write limit; the handler's write fails instead of blocking (issue 41).
TEST(HttpServerTest, AnswersNotReadAreCutOffAtTheWriteLimit) {
  ServerOptions opts;
  opts.write_timeout = 300ms;
  Signal write_failed;
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest&) {
                  const std::string piece(64 * 1024, 'x');
                  for (int i = 0; i < 16 * 1024; ++i) {  // up to 1 GiB, far past any buffer
                    if (!w.Write(piece)) {
                      write_failed.Raise();
                      return;
                    }
                  }
                }),
                opts);
  RawClient c(ts.port());
  c.Send(kGet);
  EXPECT_TRUE(write_failed.Wait(60s));
  // The server still answers others.
  RawClient next(ts.port());
  next.Send("HEAD / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(next.ReadToEof(), StartsWith("HTTP/1.1 200 OK"));
}

// The listener's reading over bytes in memory (what the fuzz target runs) answers as a
// connection does.
// A connection that comes to its request without a whole head is refused with 400; the
// parser is never asked what it has not read (it asserts, which ended the process).
TEST(RequestFromHeadTest, AHeadNotWholeIsRefusedNotAsked) {
  ServerOptions opts;
  internal::RequestParser p(opts);
  ServerRequest r;
  const internal::HeadReading head = internal::RequestFromHead(p, r);
  ASSERT_TRUE(head.refusal.has_value());
  EXPECT_EQ(head.refusal->status, "400 Bad Request");
  EXPECT_FALSE(head.keep_alive);
}

TEST(HttpServerTest, RequestReadingInMemoryAnswersAsAConnection) {
  using internal::ReadRequests;
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    auto got = ReadRequests(
        "GET /a HTTP/1.1\r\nHost: t\r\n\r\nPOST /b HTTP/1.1\r\nHost: t\r\n"
        "Content-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\nHost: t\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n",
        piece);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].path, "/a");
    EXPECT_EQ(got[1].body, "xyz");
    EXPECT_EQ(got[2].body, "hi");
    EXPECT_EQ(got[2].body_error, "");
    // The last chunk's line alone, then one byte: the parser must be given more first.
    got = ReadRequests("POST /d HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                       piece);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body_error, "");
    if (piece != 0 && piece < 4096) continue;  // the large rows byte by byte take long
    got = ReadRequests("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'v') + "\r\n\r\n",
                       piece);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0].answer, StartsWith("HTTP/1.1 431 "));
    got = ReadRequests("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", piece);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0].answer, StartsWith("HTTP/1.1 501 "));
    got = ReadRequests(
        "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\nX-T: " +
            std::string(70000, 'v') + "\r\n\r\n",
        piece);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].body_error, "");
  }
}

// issue 55: the connection reads and serves requests as the in-memory reading the fuzz target
// drives does. N pipelined requests with every kind of body, a Connection spelling on one of
// them, the client's half-close after each request (or a few bytes into the next), the bytes
// sent whole or in pieces: every request read whole is answered (a half-close ends reading, not
// serving), none after one whose Connection fields say close (from any of its field lines),
// and the socket's answers are the reading's.
TEST(HttpServerTest, PipelinedRequestsAreServedAsTheInMemoryReadingServesThem) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(fmt::format("served {} {};", r.path, body ? *body : body.error().what()));
  }));
  struct Spelling {
    const char* version;
    std::vector<const char*> lines;  // Connection field lines
    bool keep;                       // another request may follow
  };
  const std::vector<Spelling> spellings = {
      {"HTTP/1.1", {}, true},
      {"HTTP/1.1", {"close"}, false},
      {"HTTP/1.1", {"CLOSE"}, false},
      {"HTTP/1.1", {"x, close"}, false},
      {"HTTP/1.1", {"x", "close"}, false},
      {"HTTP/1.1", {"close", "x"}, false},
      {"HTTP/1.1", {"keep-alive", "Close"}, false},
      {"HTTP/1.1", {"keep-alive"}, true},
      {"HTTP/1.0", {}, false},
      {"HTTP/1.0", {"keep-alive"}, true},
      {"HTTP/1.0", {"x", "keep-alive"}, true},
      {"HTTP/1.0", {"keep-alive", "close"}, false},
  };
  enum Body { kNone, kLength, kChunked };
  auto request = [](size_t i, Body body, const Spelling* sp) {
    std::string head = fmt::format("POST /r{} {}\r\nHost: t\r\n", i, sp ? sp->version : "HTTP/1.1");
    if (sp) {
      for (const char* line : sp->lines) head += fmt::format("Connection: {}\r\n", line);
    }
    if (sp && std::string_view(sp->version) == "HTTP/1.0" && body == kChunked) body = kLength;
    switch (body) {
      case kNone:
        return head + "\r\n";
      case kLength:
        return head + fmt::format("Content-Length: 4\r\n\r\nb{:03}", i);
      case kChunked:
        return head +
               fmt::format("Transfer-Encoding: chunked\r\n\r\n2\r\nb{}\r\n2\r\n{:02}\r\n0\r\n\r\n",
                           i % 10, i);
    }
    return head;
  };
  size_t rows = 0;
  for (size_t n = 1; n <= 3; ++n) {
    for (size_t rotation = 0; rotation < 3; ++rotation) {
      for (size_t s = 0; s < spellings.size(); ++s) {
        for (size_t at = 0; at < n; ++at) {
          std::vector<std::string> reqs;
          for (size_t i = 0; i < n; ++i) {
            reqs.push_back(request(i, static_cast<Body>((i + rotation) % 3),
                                   i == at ? &spellings[s] : nullptr));
          }
          for (size_t k = 1; k <= n; ++k) {
            for (size_t partial : {size_t{0}, size_t{5}}) {
              if (partial > 0 && k == n) continue;
              for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
                std::string sent;
                for (size_t i = 0; i < k; ++i) sent += reqs[i];
                if (partial > 0) sent += reqs[k].substr(0, partial);
                SCOPED_TRACE(
                    fmt::format("{} requests, bodies from {}, spelling {} on request {}, "
                                "half-close after {}{}, pieces of {}",
                                n, rotation, s, at, k, partial ? " and 5 bytes" : "", piece));
                ++rows;
                // The rule: each request sent whole is served, until one that closes.
                std::vector<std::string> want;
                for (size_t i = 0; i < k; ++i) {
                  want.push_back(fmt::format("/r{}", i));
                  if (i == at && !spellings[s].keep) break;
                }
                // The in-memory reading the fuzz target drives.
                std::vector<std::string> read;
                for (const auto& o : internal::ReadRequests(sent, piece)) {
                  EXPECT_EQ(o.answer, "");
                  EXPECT_EQ(o.body_error, "");
                  read.push_back(o.path);
                }
                EXPECT_EQ(read, want);
                // The connection.
                RawClient c(ts.port());
                c.SendInPieces(sent, piece);
                c.ShutWrite();
                const std::string got = c.ReadToEof();
                EXPECT_TRUE(c.Eof());
                std::vector<std::string> served;
                for (size_t pos = got.find("served "); pos != std::string::npos;
                     pos = got.find("served ", pos + 1)) {
                  served.push_back(got.substr(pos + 7, got.find(' ', pos + 7) - pos - 7));
                }
                ASSERT_EQ(served, want) << got;
                EXPECT_EQ(got.find("EOF"), std::string::npos) << got;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(rows, 1000u);
}

// issue 55: a head is answered the same however its bytes are split: a bare LF or CR, or a
// control byte no head may hold, is refused 400 as it arrives, whole or a byte at a time, on
// the socket and in memory; every byte the parser takes in a complete head is still taken.
TEST(HttpServerTest, AHeadIsAnsweredTheSameHoweverItsBytesAreSplit) {
  TestServer ts(MakeHandler(
      [](ResponseWriter& w, const ServerRequest& r) { (void)w.Write("ok " + r.path); }));
  const std::vector<std::string> bad = {
      "GET /m HTTP/1.1\nHost: h\n\n",
      "GET /m HTTP/1.1\r\nHost: h\n\r\n",
      "GET /m HTTP/1.1\r\nHost: h\r\n\n",
      "GET /m HTTP/1.1\rHost: h\r\n\r\n",
      "GET /m HTTP/1.1\r\nHost: h\rX: 1\r\n\r\n",
      "POST /m HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n",
      std::string("GET /m HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 34),
      "GET /m HTTP/1.1\r\nHost: h\r\nX: a\x01"
      "b\r\n\r\n",
      "GET /\x1bm HTTP/1.1\r\nHost: h\r\n\r\n",
      // A whole head the parser cannot read without the bytes behind it (the fuzzer's).
      "POST oharrpoo:n/mcp \r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /m\r\n\r\n",
      // Never ended: refused all the same.
      "GET /m HTTP/1.1\nHost: h\n",
      "GET /m HTTP/1.1\r\nHost: h\r\nX: \x7f",
  };
  for (const auto& head : bad) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
      for (bool half_close : {true, false}) {
        SCOPED_TRACE(fmt::format("{:?} in pieces of {}{}", head, piece,
                                 half_close ? ", then a half-close" : ""));
        auto read = internal::ReadRequests(head, piece, {}, half_close);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_THAT(read[0].answer, StartsWith("HTTP/1.1 400 Bad Request"));
        RawClient c(ts.port());
        c.SendInPieces(head, piece);
        if (half_close) c.ShutWrite();
        EXPECT_THAT(c.ReadToEof(), StartsWith("HTTP/1.1 400 Bad Request"));
      }
    }
  }
  // Every byte in a field value, a field name and the target of a complete head: the reading
  // answers as the parser alone does, whole and in pieces.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string heads[] = {
        std::string("GET /m HTTP/1.1\r\nHost: h\r\nX: a") + c + "b\r\n\r\n",
        std::string("GET /m HTTP/1.1\r\nHost: h\r\nX") + c + "Y: 1\r\n\r\n",
        std::string("GET /m") + c + "n HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    for (const auto& head : heads) {
      SCOPED_TRACE(fmt::format("byte {} in {:?}", b, head));
      internal::RequestParser alone(ServerOptions{});
      boost::beast::error_code ec;
      alone.put(boost::asio::buffer(head), ec);
      const bool taken = !ec && alone.is_header_done();
      for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
        auto read = internal::ReadRequests(head, piece);
        ASSERT_EQ(read.size(), 1u);
        // A head read (its method known) or refused as it was read.
        EXPECT_EQ(!read[0].method.empty(), taken) << piece << ": " << read[0].answer;
      }
    }
  }
}

// An absolute-form target is read by the one URL reading, whose URL goes before the request is
// served: the path and query the handler sees are the request's own (issue 44, found by the
// fuzzer as a read of freed memory).
TEST(HttpServerTest, AbsoluteTargetsGiveTheirPathAndQuery) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    (void)w.Write("[" + r.path + "|" + r.query + "|" + r.host + "]");
  }));
  const std::string long_path = "/" + std::string(300, 'p');
  struct Row {
    std::string target, want;
  };
  const std::vector<Row> rows = {
      {"http://t/a%41b?q=1", "[/aAb|q=1|t]"},
      {"http://t", "[/||t]"},
      {"http://t" + long_path + "?" + std::string(200, 'q'),
       "[" + long_path + "|" + std::string(200, 'q') + "|t]"},
      // Rebuilt from curl's reading of its host.
      {"http://2130706433/x/%7Ey?k=v", "[/x/~y|k=v|127.0.0.1]"},
      {"http://0x7f.1:8080" + long_path, "[" + long_path + "||127.0.0.1:8080]"},
      {"oharpoo:n/mcp", "[n/mcp||t]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    RawClient c(ts.port());
    c.Send("GET " + row.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.ReadToEof(), HasSubstr(row.want));
  }
}

TEST(HttpServerTest, RequestBodiesAreReadOnDemand) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    size_t limit = r.path == "/small" ? 4 : 1 << 20;
    auto body = r.ReadBody(limit);
    if (!body) {
      HttpError(w, body.error().what(), 413);
      return;
    }
    (void)w.Write("got:" + *body + " len=" + std::to_string(r.content_length));
  }));
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "got:hello len=5"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "got:abcde len=-1"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nwxyz",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"},
      {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       "http: request body too large\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(ts.port());
    c.Send(tc.request);
    EXPECT_THAT(c.ReadContaining(tc.want), HasSubstr(tc.want));
  }

  // An unread body is drained, so the connection still serves the next request.
  TestServer ignoring(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    (void)w.Write(r.method == "GET" || r.method == "POST" ? "ok" : "bad method " + r.method);
  }));
  RawClient c(ignoring.port());
  c.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nignoreGET / HTTP/1.1\r\nHost: "
      "t\r\n\r\n");
  std::string got = c.ReadUntil([](const std::string& s) {
    size_t first = s.find("HTTP/1.1 200");
    return first != std::string::npos && s.find("HTTP/1.1 200", first + 1) != std::string::npos &&
           s.size() > 2 && s.substr(s.size() - 2) == "ok";
  });
  EXPECT_NE(got.find("HTTP/1.1 200", got.find("HTTP/1.1 200") + 1), std::string::npos) << got;

  // The same when the next request comes only after the answer.
  for (int i = 0; i < 3; ++i) {
    c.Clear();
    c.Send(i == 0 ? "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
                  : "GET /?q=a|b HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_THAT(c.ReadUntil([](const std::string& s) { return HasFullResponse(s, "ok"); }),
                StartsWith("HTTP/1.1 200 OK"))
        << i;
  }
}

TEST(HttpServerTest, FlushedDataReachesTheClientWhileTheHandlerRuns) {
  Signal release;
  Signal handler_done;
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    EXPECT_TRUE(w.Flush());
    release.Wait();
    (void)w.Write("data: second\n\n");
    handler_done.Raise();
  }));
  RawClient c(ts.port());
  c.Send(kGet);
  std::string got = c.ReadContaining("data: first");
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, HasSubstr("d\r\ndata: first\n\n\r\n"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("Content-Length")));
  release.Raise();
  got = c.ReadContaining("0\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("data: second\n\n\r\n0\r\n\r\n"));
  EXPECT_TRUE(handler_done.Wait());
}

TEST(HttpServerTest, StreamingHandlerNoticesTheClientLeaving) {
  Signal flushed;
  Signal ended;
  std::atomic<bool> closed_seen{false};
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    (void)w.Write("data: hi\n\n");
    (void)w.Flush();
    flushed.Raise();
    if (r.Context().Wait(20s)) {
      closed_seen = w.Closed();
      ended.Raise();
    }
  }));
  RawClient c(ts.port());
  c.Send(kGet);
  ASSERT_TRUE(flushed.Wait());
  c.ReadContaining("data: hi");
  c.Close();
  EXPECT_TRUE(ended.Wait(15s));
  EXPECT_TRUE(closed_seen.load());
}

// issue 30 decided: the client's leaving ends the request's context whether or not the
// handler reads the body.
TEST(HttpServerTest, ClientLeavingAnUnreadBodyEndsTheContext) {
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    ++entered;
    if (r.Context().Wait(20s)) ++ended;
    (void)w.Write("late");
  }));
  const std::string cases[] = {
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: "
      "2\r\n\r\n{}",
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
      "POST /login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
      // More than is read ahead of the handler, and the client leaves mid-way.
      "POST /login HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" +
          std::string(150000, 'x'),
  };
  int n = 0;
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 80));
    ++n;
    RawClient c(ts.port());
    c.Send(request);
    for (int i = 0; i < 1000 && entered.load() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(entered.load(), n);
    c.Close();
    for (int i = 0; i < 1000 && ended.load() < n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), n);
  }
}

TEST(HttpServerTest, ShutdownEndsStreamsAndIdleConnections) {
  Signal flushed;
  std::atomic<bool> ctx_ended{false};
  auto ts =
      std::make_unique<TestServer>(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
        if (r.path == "/plain") {
          (void)w.Write("plain");
          return;
        }
        (void)w.Write("data: hi\n\n");
        (void)w.Flush();
        flushed.Raise();
        ctx_ended = r.Context().Wait(20s);
        (void)w.Write("data: bye\n\n");
      }));
  RawClient idle(ts->port());
  idle.Send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
  idle.ReadContaining("plain");
  RawClient stream(ts->port());
  stream.Send(kGet);
  ASSERT_TRUE(flushed.Wait());

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto st = ts->server().Shutdown(ctx);
  EXPECT_TRUE(st) << st.error().what();
  EXPECT_TRUE(ctx_ended.load());
  ts->JoinServe();
  EXPECT_TRUE(ts->serve_result());
  // The stream was completed properly and then closed; the idle one just closed.
  EXPECT_THAT(stream.ReadToEof(), HasSubstr("data: bye\n\n\r\n0\r\n\r\n"));
  EXPECT_TRUE(stream.Eof());
  idle.ReadToEof();
  EXPECT_TRUE(idle.Eof());
  // No new connections are taken.
  RawClient late(ts->port());
  EXPECT_FALSE(late.Connected());
}

TEST(HttpServerTest, ShutdownGivesUpOnStuckHandlersWhenItsContextEnds) {
  Signal entered;
  Signal release;
  {
    TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest&) {
      entered.Raise();
      release.Wait(20s);  // ignores its context on purpose
      EXPECT_FALSE(w.Write("late") && w.Flush());
    }));
    RawClient c(ts.port());
    c.Send(kGet);
    ASSERT_TRUE(entered.Wait());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
    auto st = ts.server().Shutdown(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "context deadline exceeded");
    c.ReadToEof();
    EXPECT_TRUE(c.Eof());
    release.Raise();
  }  // the destructor waits for the handler
}

// What a handler does with a body that never completes, for the two tests below.
enum class BodyUse { kIgnore, kRead, kWaitForContext };

std::shared_ptr<Handler> BodyHandler(std::mutex& mu, std::vector<std::string>& errors,
                                     Signal& entered) {
  return MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    auto use = static_cast<BodyUse>(std::stoi(r.QueryValue("use")));
    entered.Raise();
    if (use == BodyUse::kRead) {
      auto body = r.ReadBody(1 << 20);
      std::lock_guard l(mu);
      errors.push_back(body ? "read " + std::to_string(body->size()) : body.error().what());
      return;
    }
    if (use == BodyUse::kWaitForContext) (void)r.Context().Wait(20s);
    (void)w.Write("ok");
  });
}

// issue 35: a client that sends only part of a body (or of a body larger than the server
// reads ahead) holds no stop: shutdown closes connections still receiving a body at once,
// whether the handler reads the body, ignores it (the server drains it) or waits.
TEST(HttpServerTest, ShutdownClosesConnectionsStillReceivingABody) {
  struct Case {
    const char* name;
    BodyUse use;
    size_t length;  // Content-Length; the client sends less
    size_t sent;
    const char* want_error;  // the handler's ReadBody error
  } cases[] = {
      {"drained", BodyUse::kIgnore, 100, 2, ""},
      {"read", BodyUse::kRead, 100, 2, "http: Server closed"},
      {"waiting past the read-ahead", BodyUse::kWaitForContext, 1 << 20, 200 << 10, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::string> errors;
    Signal entered;
    TestServer ts(BodyHandler(mu, errors, entered));
    RawClient c(ts.port());
    std::jthread sender([&] {
      c.Send(fmt::format("POST /healthz?use={} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n",
                         static_cast<int>(tc.use), tc.length));
      c.Send(std::string(tc.sent, 'a'));
    });
    ASSERT_TRUE(entered.Wait());
    if (tc.use == BodyUse::kIgnore) {
      EXPECT_THAT(c.ReadContaining("ok"), HasSubstr("200 OK"));
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto st = ts.server().Shutdown(ctx);
    EXPECT_TRUE(st) << st.error().what();
    sender.join();
    c.ReadToEof();
    EXPECT_TRUE(c.Eof());
    std::lock_guard l(mu);
    if (*tc.want_error != '\0') {
      EXPECT_EQ(errors, std::vector<std::string>{tc.want_error});
    }
  }
}

// issue 35: while the server runs, a body that does not arrive within read_body_timeout of its
// head closes the connection and ends the handler's read; a complete body is not limited in
// how long the handler then takes, nor is a prompt client's body the handler reads late.
TEST(HttpServerTest, BodiesAreCutOffAtTheReadBodyLimit) {
  ServerOptions opts;
  opts.read_body_timeout = 200ms;
  std::mutex mu;
  std::vector<std::string> errors;
  Signal entered;
  TestServer ts(BodyHandler(mu, errors, entered), opts);
  struct Case {
    const char* name;
    BodyUse use;
    std::string body;  // of a Content-Length of 100
    std::string want;  // what the client reads before the server closes
    std::vector<std::string> want_errors;
  } cases[] = {
      {"drained", BodyUse::kIgnore, "ab", "ok", {}},
      {"read", BodyUse::kRead, "ab", "", {"http: request body not received within 200ms"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard l(mu);
      errors.clear();
    }
    RawClient c(ts.port());
    c.Send(fmt::format("POST /p?use={} HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{}",
                       static_cast<int>(tc.use), tc.body));
    std::string got = c.ReadToEof(10s);
    EXPECT_TRUE(c.Eof()) << got;
    EXPECT_THAT(got, HasSubstr(tc.want));
    // The handler's read ends too (after the close the client saw).
    std::unique_lock l(mu);
    for (int i = 0; i < 1000 && errors.size() < tc.want_errors.size(); ++i) {
      l.unlock();
      std::this_thread::sleep_for(10ms);
      l.lock();
    }
    EXPECT_EQ(errors, tc.want_errors);
  }

  // A complete body: the handler may stream its answer for longer than the limit.
  TestServer streaming(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
                         auto body = r.ReadBody(1 << 20);
                         for (int i = 0; i < 4; ++i) {
                           (void)w.Write("tick ");
                           (void)w.Flush();
                           std::this_thread::sleep_for(150ms);
                         }
                         (void)w.Write(body ? "got " + *body : body.error().what());
                       }),
                       opts);
  RawClient c(streaming.port());
  c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  std::string got = c.ReadContaining("got hello\r\n0\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("\r\n9\r\ngot hello\r\n0\r\n\r\n"));
  size_t ticks = 0;
  for (size_t at = got.find("tick "); at != std::string::npos; at = got.find("tick ", at + 1)) {
    ++ticks;
  }
  EXPECT_EQ(ticks, 4u) << got;
  EXPECT_FALSE(c.Eof());

  // issue 55: the limit is on the body's whole time from its head: a body trickled a byte at a
  // time, quicker than the limit each, is cut off all the same.
  {
    {
      std::lock_guard l(mu);
      errors.clear();
    }
    RawClient trickle(ts.port());
    trickle.Send(fmt::format("POST /p?use={} HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n",
                             static_cast<int>(BodyUse::kRead)));
    for (int i = 0; i < 100 && !trickle.Eof(); ++i) {
      trickle.Send("x");
      trickle.ReadUntil([](const std::string&) { return false; }, 50ms);
    }
    EXPECT_TRUE(trickle.Eof());
    std::unique_lock l(mu);
    for (int i = 0; i < 1000 && errors.empty(); ++i) {
      l.unlock();
      std::this_thread::sleep_for(10ms);
      l.lock();
    }
    EXPECT_EQ(errors, std::vector<std::string>{"http: request body not received within 200ms"});
  }

  // The limit is not the handler's pace: the handler starts reading
  // only after the limit, with more than the read-ahead waiting, and the client sends the rest
  // as soon as the handler has read what came first (the server must then wait for it).
  ServerOptions late_opts;
  late_opts.read_body_timeout = 1s;
  constexpr size_t kFirst = 256 << 10;
  constexpr size_t kRest = 256 << 10;
  Signal read_first;
  TestServer late(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
                    std::this_thread::sleep_for(1500ms);
                    size_t total = 0;
                    char buf[16 << 10];
                    for (;;) {
                      auto n = r.ReadSome(std::span<char>(buf, sizeof(buf)));
                      if (!n) return (void)w.Write(n.error().what());
                      if (*n == 0) break;
                      total += *n;
                      if (total >= kFirst) read_first.Raise();
                    }
                    (void)w.Write("read " + std::to_string(total));
                  }),
                  late_opts);
  RawClient lc(late.port());
  std::jthread sender([&] {
    lc.Send(fmt::format(
        "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kFirst + kRest, std::string(kFirst, 'a')));
    if (read_first.Wait()) lc.Send(std::string(kRest, 'b'));
  });
  got = lc.ReadToEof(20s);
  sender.join();
  EXPECT_TRUE(lc.Eof()) << got;
  EXPECT_THAT(got, HasSubstr(fmt::format("read {}", kFirst + kRest)));
}

TEST(HttpServerTest, SlowHeadersAreCutOffAtTheReadHeaderLimit) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.read_header_timeout = 200ms;
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest&) {
                  ++calls;
                  (void)w.Write("ok");
                }),
                opts);
  RawClient slow(ts.port());
  slow.Send("GET / HTTP/1.1\r\nHost: t\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.ReadToEof(10s), "");
  EXPECT_TRUE(slow.Eof());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(calls.load(), 0);

  // A prompt client is unaffected.
  RawClient quick(ts.port());
  quick.Send(kGet);
  EXPECT_THAT(quick.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
}

TEST(HttpServerTest, ConnectionCountIsBounded) {
  ServerOptions opts;
  opts.max_connections = 1;
  Signal entered;
  Signal release;
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
                  if (r.path == "/slow") {
                    entered.Raise();
                    release.Wait();
                  }
                  (void)w.Write("ok");
                }),
                opts);
  RawClient busy(ts.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  RawClient waiting(ts.port());  // queued by the kernel while the only slot is busy
  waiting.Send(kGet);
  EXPECT_EQ(waiting.ReadContaining("ok", 300ms), "");
  release.Raise();
  // The busy connection gives its slot up after answering, so the waiting client is served.
  EXPECT_THAT(busy.ReadToEof(), HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(waiting.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));

  // With every slot taken, a kept-alive connection that waits for its next request is closed
  // to make room for a new client.
  opts.max_connections = 2;
  TestServer two(MakeHandler([](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); }),
                 opts);
  RawClient idle(two.port());
  idle.Send(kGet);
  idle.ReadContaining("ok");
  RawClient second(two.port());
  second.Send(kGet);
  EXPECT_THAT(second.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
  idle.ReadToEof();
  EXPECT_TRUE(idle.Eof());
  RawClient third(two.port());
  third.Send(kGet);
  EXPECT_THAT(third.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
}

// Room is asked of a kept-alive connection once until it is taken (issue 44): however many
// clients wait for a slot, and whether a kept-alive client waits or sends its next request
// first, every waiting client is served and the kept-alive ones leave in turn.
TEST(HttpServerTest, EveryClientWaitingForASlotIsServedAsKeptAliveOnesMakeRoom) {
  for (bool next_first : {false, true}) {
    SCOPED_TRACE(next_first ? "kept-alive clients send their next request" : "they wait");
    ServerOptions opts;
    opts.max_connections = 4;
    TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); }),
                  opts);
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < 4; ++i) {
      kept.push_back(std::make_unique<RawClient>(ts.port()));
      kept.back()->Send(kGet);
      ASSERT_THAT(kept.back()->ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
    }
    // As many as may wait for a slot (16): past that, the latest ones are turned away.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 16; ++i) {
      waiting.push_back(std::make_unique<RawClient>(ts.port()));
      waiting.back()->Send(kGet);
    }
    if (next_first) {
      for (auto& c : kept) {
        c->Clear();
        c->Send(kGet);
      }
    }
    for (auto& c : waiting) EXPECT_THAT(c->ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
    for (auto& c : kept) {
      c->ReadToEof();
      EXPECT_TRUE(c->Eof());
    }
    RawClient after(ts.port());
    after.Send(kGet);
    EXPECT_THAT(after.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
  }
}

// issue 30 decided: a new connection's head is read without a thread, and those that do not
// send it make way for new ones, so half-open connections cannot starve prompt clients.
TEST(HttpServerTest, HalfOpenConnectionsDoNotStarvePromptClients) {
  ServerOptions opts;
  opts.read_header_timeout = 60s;  // longer than the test: only making way frees a place
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); }),
                opts);
  std::vector<std::unique_ptr<RawClient>> half_open;
  for (int i = 0; i < 300; ++i) {
    half_open.push_back(std::make_unique<RawClient>(ts.port()));
    half_open.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    RawClient prompt(ts.port());
    prompt.Send(kGet);
    EXPECT_THAT(prompt.ReadContaining("ok", 20s), StartsWith("HTTP/1.1 200 OK")) << i;
  }
}

// A server of four slots with "/healthz" reserved, every slot held by a "/stream" answer that
// waits until Release (at the latest when the server goes); "/healthz" answers "live", any other
// path "ok".
class HeldSlotsServer {
 public:
  HeldSlotsServer()
      : ts_(MakeHandler([this](ResponseWriter& w, const ServerRequest& r) {
              if (r.path == "/stream") {
                ++entered_;
                (void)w.Write("data: hi\n\n");
                (void)w.Flush();
                release_.Wait(60s);
                return;
              }
              (void)w.Write(r.path == "/healthz" ? "live" : "ok");
            }),
            Options()) {
    for (int i = 0; i < 4; ++i) {
      streams_.push_back(std::make_unique<RawClient>(ts_.port()));
      streams_.back()->Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
      streams_.back()->ReadContaining("data: hi");
    }
  }
  ~HeldSlotsServer() { Release(); }
  uint16_t port() const { return ts_.port(); }
  int entered() const { return entered_.load(); }
  void Release() { release_.Raise(); }

 private:
  static ServerOptions Options() {
    ServerOptions opts;
    opts.max_connections = 4;
    opts.reserved_paths = {"/healthz"};
    return opts;
  }

  std::atomic<int> entered_{0};
  Signal release_;
  TestServer ts_;
  std::vector<std::unique_ptr<RawClient>> streams_;
};

// issue 30 decided: the reserved paths answer while every slot is taken; other requests wait
// for a slot as before.
TEST(HttpServerTest, ReservedPathsAnswerWhileEverySlotIsTaken) {
  HeldSlotsServer ts;
  ASSERT_EQ(ts.entered(), 4);
  std::vector<std::unique_ptr<RawClient>> half_open;
  for (int i = 0; i < 50; ++i) {
    half_open.push_back(std::make_unique<RawClient>(ts.port()));
    half_open.back()->Send("GET /healthz HTTP/1.1\r\n");
  }
  RawClient other(ts.port());
  other.Send(kGet);
  for (int i = 0; i < 3; ++i) {
    RawClient probe(ts.port());
    probe.Send("GET /healthz?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got = probe.ReadToEof(20s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK")) << i;
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, HasSubstr("live"));
  }
  EXPECT_EQ(other.ReadContaining("ok", 300ms), "");
  ts.Release();
  EXPECT_THAT(other.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
}

// issue 44: every step of the connection's own thread runs inside the guard: an allocation that
// fails while the head becomes a request, or while the answer is finished after the handler,
// closes that connection only, and the server goes on answering.
TEST(HttpServerTest, AThrowOnTheConnectionThreadClosesOnlyThatConnection) {
  constexpr size_t kHeadValue = 40001;    // a field's value: copied when the request is built
  constexpr size_t kAnswerValue = 30001;  // an answer header's value: copied when it is sent
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/finish") {
      w.Headers().Set("X-Big", std::string(kAnswerValue, 'a'));
      g_fail_allocation_of = kAnswerValue + 1;  // the copy made as the status is fixed
      return;
    }
    (void)w.Write("ok");
  }));
  struct Row {
    std::string name;
    std::string request;
    size_t fail;  // armed before sending; 0: the handler arms it
  };
  const std::vector<Row> rows = {
      {"the request from its head",
       "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kHeadValue, 'v') + "\r\n\r\n",
       kHeadValue + 1},
      {"the answer's finish", "GET /finish HTTP/1.1\r\nHost: t\r\n\r\n", 0},
  };
  for (const auto& row : rows) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(row.name + (kept ? ", after a kept-alive request" : ""));
      RawClient c(ts.port());
      if (kept) {
        c.Send(kGet);
        ASSERT_THAT(c.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
        c.Clear();
      }
      g_fail_allocation_of = row.fail;
      c.Send(row.request);
      c.ReadToEof(20s);
      EXPECT_TRUE(c.Eof());
      g_fail_allocation_of = 0;
      RawClient next(ts.port());
      next.Send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      ASSERT_THAT(next.ReadToEof(), StartsWith("HTTP/1.1 200 OK"));
    }
  }
}

// issue 44: clients that pipeline requests for large answers and never read them hold one
// answer each, waiting in its write under the write limit, and the probe paths go on answering
// meanwhile.
TEST(HttpServerTest, AnswersNotReadWaitInTheirWriteWhileProbesAnswer) {
  ServerOptions opts;
  opts.max_connections = 16;
  opts.reserved_paths = {"/healthz"};
  opts.write_timeout = 3s;
  std::mutex mu;
  std::map<std::string, int> made;  // answers made, by client
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
                  if (r.path == "/healthz") {
                    (void)w.Write("live");
                    return;
                  }
                  {
                    std::lock_guard l(mu);
                    ++made[r.remote_addr];
                  }
                  (void)w.Write(std::string(1 << 20, 'x'));
                }),
                opts);
  std::string pipeline;
  for (int i = 0; i < 10; ++i) pipeline += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 24; ++i) {
    silent.push_back(std::make_unique<RawClient>(ts.port()));
    silent.back()->Send(pipeline);
  }
  for (int i = 0; i < 5; ++i) {
    RawClient probe(ts.port());
    probe.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_THAT(probe.ReadContaining("live", 20s), StartsWith("HTTP/1.1 200 OK")) << i;
    std::this_thread::sleep_for(100ms);
  }
  std::lock_guard l(mu);
  EXPECT_FALSE(made.empty());
  for (const auto& [client, n] : made) EXPECT_LE(n, 2) << client;
}

// issue 44: large pieces of an answer are written from the handler's memory, head and body
// gathered, instead of copied into the writer. The bytes on the wire stay what they were for
// every way a handler writes: piece sizes around the chunking threshold × Flush between them ×
// chunked, the handler's Content-Length, HTTP/1.0 and HEAD.
TEST(HttpServerTest, AnswersWrittenFromTheHandlersMemoryKeepTheirFraming) {
  constexpr long kFlush = -1;
  constexpr long kT = 16 * 1024;  // the writer's chunking threshold
  const std::vector<std::vector<long>> plans = {{},
                                                {10},
                                                {kT - 1},
                                                {kT},
                                                {kT + 1},
                                                {1 << 20},
                                                {10, 1 << 20},
                                                {1 << 20, 10},
                                                {kT - 1, 1},
                                                {10, kFlush, 1 << 20, 10},
                                                {kFlush},
                                                {1 << 20, kFlush, kT, kFlush},
                                                {3, 4, kT, 5, kFlush, 6}};
  // The body a plan writes: a pattern that starts with a type's signature (every plan that
  // writes writes at least 10 bytes).
  auto body_of = [](const std::vector<long>& plan) {
    std::string b;
    for (long n : plan) {
      for (long i = 0; i < n; ++i) b += static_cast<char>('a' + (b.size() % 26));
    }
    if (!b.empty()) b.replace(0, 6, "<html>");
    return b;
  };
  std::atomic<size_t> plan_at{0};
  std::atomic<bool> declare{false};
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest&) {
    const auto& plan = plans[plan_at.load()];
    const std::string body = body_of(plan);
    if (declare) w.Headers().Set("Content-Length", std::to_string(body.size()));
    size_t at = 0;
    for (long n : plan) {
      if (n == kFlush) {
        (void)w.Flush();
        continue;
      }
      // Each piece in memory of its own, released once written, as a handler's answer is.
      std::string piece = body.substr(at, static_cast<size_t>(n));
      at += piece.size();
      (void)w.Write(piece);
    }
  }));
  ASSERT_TRUE(ts.error().empty()) << ts.error();
  enum class Framing { kChunked, kDeclared, kHttp10, kHead };
  for (Framing framing :
       {Framing::kChunked, Framing::kDeclared, Framing::kHttp10, Framing::kHead}) {
    for (size_t i = 0; i < plans.size(); ++i) {
      const std::string want = body_of(plans[i]);
      plan_at = i;
      declare = framing == Framing::kDeclared;
      RawClient c(ts.port());
      c.Send(framing == Framing::kHttp10 ? "GET /a HTTP/1.0\r\n\r\n"
             : framing == Framing::kHead
                 ? "HEAD /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                 : "GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      const std::string got = c.ReadToEof(30s);
      const std::string row =
          "framing " + std::to_string(static_cast<int>(framing)) + " plan " + std::to_string(i);
      ASSERT_TRUE(c.Eof()) << row;
      const size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << row;
      const std::string head = got.substr(0, end + 2);
      std::string body = got.substr(end + 4);
      EXPECT_THAT(head, StartsWith(framing == Framing::kHttp10 ? "HTTP/1.0 200 OK\r\n"
                                                               : "HTTP/1.1 200 OK\r\n"))
          << row;
      const bool chunked = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
      if (chunked) {
        std::string plain;
        size_t at = 0;
        for (;;) {
          const size_t eol = body.find("\r\n", at);
          ASSERT_NE(eol, std::string::npos) << row;
          const size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
          at = eol + 2;
          if (n == 0) {
            EXPECT_EQ(body.substr(at), "\r\n") << row;
            break;
          }
          ASSERT_GT(n, 0u) << row;
          plain += body.substr(at, n);
          at += n;
          ASSERT_EQ(body.substr(at, 2), "\r\n") << row;
          at += 2;
        }
        body = plain;
      }
      if (framing == Framing::kHead) {
        EXPECT_EQ(body, "") << row;
        continue;
      }
      EXPECT_EQ(body.size(), want.size()) << row;
      EXPECT_TRUE(body == want) << row;
      // A body written in one piece, or framed by a length, is sent with its length; one
      // written in pieces on HTTP/1.1 without a length is chunked.
      const bool one_send = want.size() < static_cast<size_t>(kT) &&
                            std::find(plans[i].begin(), plans[i].end(), kFlush) == plans[i].end();
      EXPECT_EQ(chunked, framing == Framing::kChunked && !one_send) << row;
      if (framing == Framing::kDeclared || (framing == Framing::kChunked && one_send)) {
        EXPECT_THAT(head, HasSubstr("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"))
            << row;
      }
      if (!want.empty()) {
        EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n")) << row;
      }
    }
  }
}

// issue 44: heads that wait for a slot never keep a probe from being accepted: when the list of
// waiting connections is full of read heads, the latest one not for a reserved path is answered
// 503 and the probe gets a reserved thread.
TEST(HttpServerTest, WaitingHeadsGiveWayToReservedPaths) {
  HeldSlotsServer ts;
  ASSERT_EQ(ts.entered(), 4);
  // More whole heads than may wait (16 at least).
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<RawClient>(ts.port()));
    waiting.back()->Send(kGet);
  }
  for (int i = 0; i < 3; ++i) {
    RawClient probe(ts.port());
    probe.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got = probe.ReadToEof(20s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK")) << i;
    EXPECT_THAT(got, HasSubstr("live"));
  }
  // Those that gave way were told so (or, still sending their head, closed); the others are
  // served once the slots are free.
  ts.Release();
  bool any_served = false;
  for (auto& c : waiting) {
    std::string got = c->ReadUntil(
        [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 20s);
    if (got.empty()) continue;
    if (got.rfind("HTTP/1.1 200 OK", 0) == 0) {
      any_served = true;
      continue;
    }
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable"));
  }
  EXPECT_TRUE(any_served);
}

// issue 44: every stream route has the listener's cap, given when it is registered: past
// kMaxStreamsPerRoute open GET streams one more is answered 503, while other methods on the
// route, other routes and another stream route still answer.
TEST(HttpServerTest, StreamRoutesAreCappedByTheRouter) {
  Signal release;
  std::atomic<int> open{0};
  auto stream = MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    if (r.method != "GET") {
      (void)w.Write("posted");
      return;
    }
    ++open;
    (void)w.Write("data: hi\n\n");
    (void)w.Flush();
    release.Wait(60s);
  });
  auto mux = std::make_shared<ServeMux>();
  mux->HandleStream("/a/stream", stream);
  mux->HandleStream("/b/stream", stream);
  mux->HandleFunc("/plain", [](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); });
  TestServer ts(mux);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kMaxStreamsPerRoute; ++i) {
    held.push_back(std::make_unique<RawClient>(ts.port()));
    held.back()->Send("GET /a/stream HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_THAT(held.back()->ReadContaining("data: hi"), StartsWith("HTTP/1.1 200 OK")) << i;
  }
  RawClient over(ts.port());
  over.Send("GET /a/stream HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string got = over.ReadContaining("streams\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable"));
  EXPECT_THAT(got, HasSubstr(kTooManyStreamsMessage));
  RawClient post(ts.port());
  post.Send("POST /a/stream HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(post.ReadContaining("posted"), StartsWith("HTTP/1.1 200 OK"));
  RawClient other(ts.port());
  other.Send("GET /b/stream HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_THAT(other.ReadContaining("data: hi"), StartsWith("HTTP/1.1 200 OK"));
  RawClient plain(ts.port());
  plain.Send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_THAT(plain.ReadContaining("ok"), StartsWith("HTTP/1.1 200 OK"));
  // A stream that ends gives its place back.
  held.front()->Close();
  release.Raise();
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 500);
    RawClient again(ts.port());
    again.Send("GET /a/stream HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string answer = again.ReadContaining("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK", 0) == 0) break;
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 503"));
    std::this_thread::sleep_for(20ms);
  }
}

// issue 55: the requests one route serves while their bodies still arrive are capped as its
// streams are: past kMaxArrivingBodiesPerRoute slow bodies (with a length, chunked, or waiting
// for 100 Continue) one more is answered 503 and closed without its body being waited for, while
// another route's slow bodies, a body that came whole with its head on the same route, and a
// route without a body are served; once the slow ones go, their places are free again.
TEST(HttpServerTest, SlowBodiesAreCappedPerRoute) {
  auto mux = std::make_shared<ServeMux>();
  auto reading = [](ResponseWriter& w, const ServerRequest& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? "read " + std::to_string(body->size()) : body.error().what());
  };
  mux->HandleFunc("/read", reading);
  mux->HandleFunc("/other", reading);
  mux->HandleFunc("/status", [](ResponseWriter& w, const ServerRequest&) { (void)w.Write("up"); });
  ServerOptions opts;
  opts.max_connections = 3 * kMaxArrivingBodiesPerRoute;
  TestServer ts(mux, opts);
  const std::vector<std::pair<std::string, std::string>> framings = {
      {"length", "Content-Length: 100\r\n\r\n{"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"},
      {"100-continue", "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& [name, rest] : framings) {
    SCOPED_TRACE(name);
    const std::string slow = "POST /read HTTP/1.1\r\nHost: t\r\n" + rest;
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < kMaxArrivingBodiesPerRoute; ++i) {
      held.push_back(std::make_unique<RawClient>(ts.port()));
      held.back()->Send(slow);
    }
    // One past the cap: refused at once, however long its body would take. (One not answered,
    // or asked for its body, came before a held one was in its handler: it is held too.)
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      auto over = std::make_unique<RawClient>(ts.port());
      over->Send(slow);
      const std::string got = over->ReadContaining("\r\n\r\n", 500ms);
      if (got.empty() || got.rfind("HTTP/1.1 100 Continue", 0) == 0) {
        held.push_back(std::move(over));
        continue;
      }
      EXPECT_THAT(got, StartsWith("HTTP/1.1 503"));
      EXPECT_THAT(over->ReadToEof(), HasSubstr(kTooManyBodiesMessage));
      EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
      EXPECT_TRUE(over->Eof());
      refused = true;
    }
    EXPECT_TRUE(refused);
    RawClient whole(ts.port());
    whole.Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_THAT(whole.ReadContaining("read 2"), StartsWith("HTTP/1.1 200 OK"));
    RawClient other(ts.port());
    other.Send("POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{");
    std::this_thread::sleep_for(50ms);
    other.Send("}");
    EXPECT_THAT(other.ReadContaining("read 2"), StartsWith("HTTP/1.1 200 OK"));
    RawClient status(ts.port());
    status.Send("GET /status HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_THAT(status.ReadContaining("up"), StartsWith("HTTP/1.1 200 OK"));
    held.clear();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
      RawClient again(ts.port());
      again.Send(
          "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
      std::this_thread::sleep_for(5ms);
      again.Send("{}");
      const std::string got = again.ReadToEof();
      served = got.rfind("HTTP/1.1 200 OK", 0) == 0;
      if (!served) {
        ASSERT_THAT(got, StartsWith("HTTP/1.1 503")) << got;
      }
    }
    EXPECT_TRUE(served);
  }
}

// issue 55: what held heads cost in all is bounded: while a large head is held past the bound,
// another large head is answered 503 and closed, a small one is served; once the first request
// is done a large head is served again, on a new connection and on a kept-alive one.
TEST(HttpServerTest, WhatHeldHeadsCostIsBounded) {
  Signal entered, release;
  ServerOptions opts;
  opts.max_held_header_bytes = 1 << 20;
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
                  if (r.path == "/hold") {
                    entered.Raise();
                    release.Wait();
                  }
                  (void)w.Write("ok " + r.path);
                }),
                opts);
  auto head = [](std::string_view path, size_t fields, bool close = false) {
    std::string h = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n", path);
    if (close) h += "Connection: close\r\n";
    for (size_t i = 0; i < fields; ++i) h += fmt::format("X-F{}: {}\r\n", i, std::string(200, 'v'));
    return h + "\r\n";
  };
  RawClient holder(ts.port());
  holder.Send(head("/hold", 3000, /*close=*/true));  // about 640 kB and 3,000 fields
  ASSERT_TRUE(entered.Wait());
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "on a kept-alive connection" : "on a new connection");
    RawClient c(ts.port());
    if (kept) {
      c.Send(head("/small", 1));
      ASSERT_THAT(c.ReadContaining("ok /small"), StartsWith("HTTP/1.1 200 OK"));
      c.Clear();
    }
    c.Send(head("/large", 3000));
    const std::string got = c.ReadToEof();
    EXPECT_THAT(got, HasSubstr("503 Service Unavailable"));
    EXPECT_THAT(got, HasSubstr("too many large request heads held"));
  }
  RawClient small(ts.port());
  small.Send(head("/small", 10));
  EXPECT_THAT(small.ReadContaining("ok /small"), StartsWith("HTTP/1.1 200 OK"));
  release.Raise();
  // The connection's end comes after the server gave back what its head held; the answer
  // comes before that.
  const std::string held = holder.ReadToEof();
  EXPECT_THAT(held, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(held, HasSubstr("ok /hold"));
  RawClient kept(ts.port());
  kept.Send(head("/small", 1));
  ASSERT_THAT(kept.ReadContaining("ok /small"), StartsWith("HTTP/1.1 200 OK"));
  kept.Clear();
  kept.Send(head("/large", 3000));
  EXPECT_THAT(kept.ReadContaining("ok /large"), StartsWith("HTTP/1.1 200 OK"));
}

// Polls done every 20 ms until it holds; false when it still does not after timeout.
template <class F>
bool Eventually(F done, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// issue 68: a burst of connections whose heads are refused 431 while they are read (none of them
// ever gets a thread) counts toward giving memory back, as a burst of served connections does:
// once they are gone, what their reading buffers took goes back to the system.
TEST(HttpServerTest, ABurstOfHeadsRefusedWhileReadIsGivenBack) {
  ServerOptions opts;
  opts.max_connections = 32;  // quiet at 1 open connection; 17 open at once are a burst
  opts.max_header_bytes = 64 << 10;
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest&) { (void)w.Write("ok"); }),
                opts);
  const size_t before = internal::BurstTrims();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.port()));
    clients.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n");
  }
  {
    // Connections are accepted in order: once a later one is answered, the twenty are open.
    RawClient later(ts.port());
    later.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_THAT(later.ReadToEof(), StartsWith("HTTP/1.1 200 OK"));
  }
  EXPECT_EQ(internal::BurstTrims(), before);  // twenty are still open
  const std::string past_the_limit = "X-Big: " + std::string(70 << 10, 'v') + "\r\n";
  for (auto& c : clients) c->Send(past_the_limit);
  for (auto& c : clients) {
    EXPECT_THAT(c->ReadToEof(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large"));
  }
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return internal::BurstTrims() > before; }));
}

// issue 68: what answers hold while their clients do not read them is bounded on the listener:
// past the bound a large answer is refused 503 (its handler's write fails, so the handler's
// memory goes as it returns) while small answers are served; once the answer held is done, a
// large answer is served again.
TEST(HttpServerTest, WhatAnswersWaitingForTheirClientsHoldIsBounded) {
  constexpr size_t kLarge = 4 << 20;  // far more than the kernel's buffers take
  ServerOptions opts;
  opts.max_held_answer_bytes = 6 << 20;  // one large answer fits, two do not
  std::atomic<int> failed{0};
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
                  if (r.path == "/small") {
                    (void)w.Write("small");
                    return;
                  }
                  if (!w.Write(std::string(kLarge, 'x'))) ++failed;
                }),
                opts);
  RawClient holder(ts.port(), false, 4096);  // never reads: its answer waits in its write
  holder.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  // The head goes out with the answer's piece in one write: once it arrives, the write holds.
  ASSERT_THAT(holder.ReadContaining("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
  RawClient over(ts.port());
  over.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string refused = over.ReadToEof();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable"));
  EXPECT_THAT(refused, HasSubstr("Connection: close"));
  EXPECT_THAT(refused, HasSubstr("too many answers waiting for their clients"));
  EXPECT_TRUE(Eventually([&] { return failed.load() > 0; }));
  RawClient small(ts.port());
  small.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(HasFullResponse(small.ReadContaining("small"), "small"));
  holder.Close();
  EXPECT_TRUE(Eventually([&] {
    RawClient c(ts.port());
    c.Send("GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string got = c.ReadToEof();
    // One chunk of the whole answer, then the last chunk.
    return got.starts_with("HTTP/1.1 200 OK") && got.size() > kLarge &&
           got.ends_with(std::string(1000, 'x') + "\r\n0\r\n\r\n");
  }));
}

// issue 68: one empty line before a request line is ignored (RFC 9112 section 2.2), at the
// connection's start, between pipelined requests and after a body; a bare line feed, or a second
// empty line, is still refused. The connection answers as the in-memory reading does, whole and
// byte by byte.
TEST(HttpServerTest, OneEmptyLineBeforeARequestIsIgnored) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(fmt::format("served {} {};", r.path, body ? *body : body.error().what()));
  }));
  const std::string get_a = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string get_b = "GET /b HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string post_a = "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
  const std::string chunked_a =
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  struct Row {
    std::string bytes;
    std::vector<std::string> served;
    std::string refusal;  // the status line of the answer that ends the connection, if any
  };
  const std::vector<Row> rows = {
      {"\r\n" + get_a, {"/a"}, ""},
      {get_a + "\r\n" + get_b, {"/a", "/b"}, ""},
      {post_a + "\r\n" + get_b, {"/a", "/b"}, ""},
      {chunked_a + "\r\n" + get_b, {"/a", "/b"}, ""},
      {post_a + "\r\n", {"/a"}, ""},
      {"\r\n", {}, ""},
      {"\n" + get_a, {}, "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n" + get_a, {}, "HTTP/1.1 400 Bad Request"},
      {get_a + "\r\n\r\n" + get_b, {"/a"}, "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& row : rows) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(fmt::format("{:?} in pieces of {}", row.bytes, piece));
      std::vector<std::string> read;
      std::string refusal;
      for (const auto& o : internal::ReadRequests(row.bytes, piece)) {
        if (!o.answer.empty()) {
          refusal = o.answer.substr(0, o.answer.find("\r\n"));
        } else {
          read.push_back(o.path);
        }
      }
      EXPECT_EQ(read, row.served);
      EXPECT_EQ(refusal, row.refusal);
      RawClient c(ts.port());
      c.SendInPieces(row.bytes, piece);
      c.ShutWrite();
      const std::string got = c.ReadToEof();
      EXPECT_TRUE(c.Eof());
      std::vector<std::string> served;
      for (size_t pos = got.find("served "); pos != std::string::npos;
           pos = got.find("served ", pos + 1)) {
        served.push_back(got.substr(pos + 7, got.find(' ', pos + 7) - pos - 7));
      }
      EXPECT_EQ(served, row.served) << got;
      if (row.refusal.empty()) {
        EXPECT_EQ(got.find("HTTP/1.1 4"), std::string::npos) << got;
      } else {
        EXPECT_THAT(got, HasSubstr(row.refusal)) << got;
      }
    }
  }
}

TEST(HttpServerTest, ListenAddressesAndPeers) {
  std::mutex mu;
  std::string peer;
  auto h = MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
    std::lock_guard l(mu);
    peer = r.remote_addr;
    (void)w.Write("ok");
  });

  TestServer all(h, {}, ":0");
  ASSERT_EQ(all.error(), "");
  bool dual = all.bound().ip == "::";
  if (dual) {
    EXPECT_EQ(all.bound().String(), "[::]:" + std::to_string(all.port()));
    RawClient c(all.port());
    c.Send(kGet);
    c.ReadContaining("ok");
    std::lock_guard l(mu);
    EXPECT_THAT(peer, StartsWith("[::ffff:127.0.0.1]:"));
  } else {
    EXPECT_EQ(all.bound().ip, "0.0.0.0");
  }

  TestServer v6(h, {}, "[::1]:0");
  if (v6.error().empty()) {
    EXPECT_EQ(v6.bound().String(), "[::1]:" + std::to_string(v6.port()));
    RawClient c(v6.port(), /*v6=*/true);
    c.Send(kGet);
    c.ReadContaining("ok");
    std::lock_guard l(mu);
    EXPECT_THAT(peer, StartsWith("[::1]:"));
  }

  // A port in use, and malformed addresses.
  TestServer v4(h);
  HttpServer other(h);
  std::string busy = "127.0.0.1:" + std::to_string(v4.port());
  auto r = other.Listen(busy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "listen tcp " + busy + ": bind: address already in use");
  HttpServer bad(h);
  EXPECT_EQ(bad.Listen("127.0.0.1").error().what(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_EQ(bad.Listen("127.0.0.1:http2").error().what(),
            "listen tcp 127.0.0.1:http2: address 127.0.0.1:http2: invalid port");
  // issue 32 decided: a bracketed host without a port says what is missing.
  EXPECT_EQ(bad.Listen("[::1]").error().what(),
            "listen tcp [::1]: address [::1]: missing port in address");

  // issue 32 decided: an empty port is an ephemeral one, as ":0" is.
  HttpServer ephemeral(h);
  auto bound = ephemeral.Listen("127.0.0.1:");
  ASSERT_TRUE(bound) << bound.error().what();
  EXPECT_THAT(bound->String(), StartsWith("127.0.0.1:"));
  EXPECT_NE(bound->String(), "127.0.0.1:0");
  ephemeral.Close();
}

TEST(HttpServerTest, ResponseRecorderAndHelpers) {
  ResponseRecorder rec;
  auto req = NewServerRequest("GET", "/x?y=1");
  EXPECT_EQ(req.remote_addr, "192.0.2.1:1234");
  EXPECT_EQ(req.path, "/x");
  EXPECT_EQ(req.query, "y=1");
  HttpError(rec, "nope", 403);
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(rec.Body(), "nope\n");
  EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.SentHeaders().Get("X-Content-Type-Options"), "nosniff");

  auto post = NewServerRequest("POST", "/p", "abcdef");
  EXPECT_EQ(*post.ReadBody(10), "abcdef");
  auto copy = NewServerRequest("POST", "/p", "abcdef");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto with = copy.WithContext(ctx);
  char buf[3];
  EXPECT_EQ(*with.ReadSome(buf), 3u);
  EXPECT_EQ(*copy.ReadBody(10), "def");  // the body is shared
  EXPECT_TRUE(with.Context().Same(ctx));
}

TEST(HttpServerTest, DetectContentType) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DetectContentType(tc.data), tc.want) << tc.data;
}

}  // namespace
}  // namespace grellix::net

namespace grellix::net {
namespace {

std::string RunCurl(const std::string& args) {
  std::string cmd = "curl -s --max-time 20 " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// curl as a real client: connection reuse, a large upload with Expect: 100-continue, and a
// large answer that is streamed in chunks.
TEST(HttpServerCurlTest, ReuseLargeBodiesAndStreaming) {
  TestServer ts(MakeHandler([](ResponseWriter& w, const ServerRequest& r) {
    if (r.path == "/upload") {
      auto body = r.ReadBody(8 << 20);
      (void)w.Write(body ? "size=" + std::to_string(body->size()) : body.error().what());
      return;
    }
    if (r.path == "/big") {
      std::string block(64 * 1024, 'x');
      for (int i = 0; i < 16; ++i) (void)w.Write(block);
      return;
    }
    (void)w.Write("ok");
  }));
  std::string base = "http://127.0.0.1:" + std::to_string(ts.port());

  EXPECT_EQ(
      RunCurl("-w '%{num_connects} ' -o /dev/null -o /dev/null " + base + "/a " + base + "/b"),
      "1 0 ");

  char tmpl[] = "/tmp/upload-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string payload(3 << 20, 'p');
  ASSERT_EQ(::write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  ::close(fd);
  EXPECT_EQ(RunCurl("-H 'Expect: 100-continue' --data-binary @" + std::string(tmpl) + " " + base +
                    "/upload"),
            "size=" + std::to_string(payload.size()));
  ::unlink(tmpl);

  EXPECT_EQ(RunCurl("-o /dev/null -w '%{size_download} %{http_code}' " + base + "/big"),
            std::to_string(16 * 64 * 1024) + " 200");
}

namespace {

// A handler that answers /big with n bytes in one piece, counting the answers it built.
std::shared_ptr<Handler> BigAnswer(size_t n, std::atomic<int>* built = nullptr) {
  return MakeHandler([n, built](ResponseWriter& w, const ServerRequest& r) {
    if (r.path != "/big") {
      (void)w.Write("small");
      return;
    }
    if (built != nullptr) ++*built;
    (void)w.Write(std::string(n, 'x'));
  });
}

}  // namespace

// issue 77: a view reserves what it will hold before it builds its answer. Past the bound the
// client gets a whole 503 and nothing is built; what a handler reserved holds its own pieces
// (they are not counted again), and is given back as it returns.
TEST(HttpServerTest, AReservationPastTheBoundIsAWhole503AndNothingIsBuilt) {
  constexpr size_t kLarge = 4 << 20;
  ServerOptions opts;
  opts.max_held_answer_bytes = 6 << 20;  // one reservation fits, two do not
  std::atomic<int> built{0}, refused{0};
  TestServer ts(MakeHandler([&](ResponseWriter& w, const ServerRequest& r) {
                  if (r.path == "/small") {
                    (void)w.Write("small");
                    return;
                  }
                  if (!w.Reserve(kLarge)) {
                    ++refused;
                    EXPECT_FALSE(w.Write("more"));
                    return;
                  }
                  ++built;
                  (void)w.Write(std::string(kLarge, 'x'));
                }),
                opts);
  RawClient holder(ts.port(), false, 4096);  // never reads: its answer waits in its write
  holder.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
  // Its piece is written within its reservation: had it been counted again, it would not fit.
  ASSERT_THAT(holder.ReadContaining("\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
  for (int i = 0; i < 3; ++i) {
    RawClient over(ts.port());
    over.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string got = over.ReadToEof();
    EXPECT_TRUE(
        HasFullResponse(got, "503 Service Unavailable: too many answers waiting for their clients"))
        << got;
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable"));
  }
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  RawClient small(ts.port());
  small.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(HasFullResponse(small.ReadContaining("small"), "small"));
  holder.Close();
  EXPECT_TRUE(Eventually([&] {
    RawClient c(ts.port());
    c.Send("GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return c.ReadToEof().size() > kLarge;
  }));
}

// issue 77: the write limit counts time without progress: a client that reads a large answer
// steadily, for far longer than the limit, gets it whole over HTTP/1.1 and HTTP/1.0.
TEST(HttpServerTest, AClientThatReadsSlowlyIsNotCut) {
  constexpr size_t kAnswer = 600 * 1000;
  ServerOptions opts;
  opts.write_timeout = 1s;
  TestServer ts(BigAnswer(kAnswer), opts);
  std::vector<std::jthread> readers;
  std::array<std::string, 2> got;
  std::array<bool, 2> reset{};
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      RawClient c(ts.port(), false, 4096);
      c.Send(i == 0 ? "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                    : "GET /big HTTP/1.0\r\nHost: t\r\n\r\n");
      // About 2.5 s for the answer, past twice the limit.
      got[i] = c.ReadSlowly(240 * 1000, 30s);
      reset[i] = c.Reset();
    });
  }
  readers.clear();
  EXPECT_THAT(got[0], StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(got[0], EndsWith(std::string(100, 'x') + "\r\n0\r\n\r\n"));
  EXPECT_THAT(got[1], StartsWith("HTTP/1.0 200 OK"));
  EXPECT_EQ(got[1].size() - got[1].find("\r\n\r\n") - 4, kAnswer);
  EXPECT_FALSE(reset[0]);
  EXPECT_FALSE(reset[1]);
}

// issue 77: a client that stops reading is cut at the write limit with a reset, so an answer
// whose end is the connection's end (HTTP/1.0) is never read as whole.
TEST(HttpServerTest, AClientThatStopsReadingIsCutWithAReset) {
  constexpr size_t kAnswer = 4 << 20;
  ServerOptions opts;
  opts.write_timeout = 300ms;
  TestServer ts(BigAnswer(kAnswer), opts);
  for (const char* request :
       {"GET /big HTTP/1.0\r\nHost: t\r\n\r\n", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawClient c(ts.port(), false, 4096);
    c.Send(request);
    ASSERT_THAT(c.ReadContaining("\r\n\r\n"), HasSubstr(" 200 OK"));
    std::this_thread::sleep_for(1500ms);  // past the limit: the server cuts the connection
    const std::string got = c.ReadToEof(20s);
    EXPECT_TRUE(c.Eof());
    EXPECT_TRUE(c.Reset());
    EXPECT_LT(got.size(), kAnswer);
  }
}

// issue 77: at shutdown a handler waiting in a write to a client that takes nothing is ended
// within about a second, as idle connections are closed, so the stop does not run out its
// budget.
TEST(HttpServerTest, AStopDoesNotWaitForAClientThatTakesNothing) {
  ServerOptions opts;  // the write limit stays 30 s
  std::atomic<int> built{0};
  TestServer ts(BigAnswer(4 << 20, &built), opts);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<RawClient>(ts.port(), false, 4096));
    silent.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  for (auto& c : silent) ASSERT_THAT(c->ReadContaining("\r\n\r\n"), StartsWith("HTTP/1.1 "));
  ASSERT_TRUE(Eventually([&] { return built.load() >= 1; }));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.server().Shutdown(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  for (auto& c : silent) {
    (void)c->ReadToEof(5s);
    EXPECT_TRUE(c->Eof());
  }
}

}  // namespace
}  // namespace grellix::net
