#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/duration.h"

namespace grellix::mcp {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

Error ErrConnectionClosed() { return Error::New("connection closed", ErrorKind::kClosed); }
Error ErrEOF() { return Error::New("EOF", ErrorKind::kEndOfStream); }

Result<size_t> ByteWriter::WriteSome(const Context& ctx, std::string_view data) {
  if (auto st = Write(ctx, data); !st) return Fail(st.error());
  return data.size();
}

namespace {
struct undecodableLine {
  JsonRpcId id;
};
}  // namespace

bool IsUndecodableLine(const Error& err) { return base::As<undecodableLine>(err) != nullptr; }

std::optional<JsonRpcId> UndecodableLineID(const Error& err) {
  const auto* line = base::As<undecodableLine>(err);
  if (line == nullptr) return std::nullopt;
  return line->id;
}

namespace {

Error ErrnoError(std::string_view op, int err) {
  return Error::New(fmt::format("{}: {}", op, std::strerror(err)));
}

// An eventfd that becomes readable when the context ends; none for contexts that never end.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
      int fd = fd_;
      reg_ = ctx.OnDone([fd] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd, &one, sizeof one);
      });
    }
  }
  ~ContextWake() {
    reg_.Reset();
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  base::Registration reg_;
};

// Shared machinery of the descriptor ends: a sticky close that wakes waiters, and a
// descriptor closed only once no call is inside.
class FdEnd {
 public:
  explicit FdEnd(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    close_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~FdEnd() {
    if (fd_ >= 0) ::close(fd_);
    if (close_fd_ >= 0) ::close(close_fd_);
  }

  // Waits until the descriptor is ready for events; returns the error that ends the wait.
  Result<int> Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrConnectionClosed());
    ++active_;
    return fd_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Status Wait(const Context& ctx, int fd, short events) {
    ContextWake wake(ctx);
    while (true) {
      if (IsClosed()) return Fail(ErrConnectionClosed());
      if (ctx.Done()) return Fail(ctx.Err());
      pollfd fds[3] = {{fd, events, 0}, {close_fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      int n = poll(fds, wake.fd() >= 0 ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("poll", errno));
      }
      if (fds[1].revents != 0) return Fail(ErrConnectionClosed());
      if (wake.fd() >= 0 && fds[2].revents != 0) return Fail(ctx.Err());
      if (fds[0].revents != 0) return base::Ok();
    }
  }
  Status Close() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(close_fd_, &one, sizeof one);
    if (active_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return base::Ok();
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  int fd_;
  int close_fd_;
  int active_ = 0;
  bool closed_ = false;
};

class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : end_(fd) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    auto fd = end_.Enter();
    if (!fd) return Fail(fd.error());
    auto leave = [this](void*) { end_.Leave(); };
    std::unique_ptr<void, decltype(leave)> guard(this, leave);
    while (true) {
      ssize_t n = ::read(*fd, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(ErrEOF());
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(ErrnoError("read", errno));
      if (auto st = end_.Wait(ctx, *fd, POLLIN); !st) return Fail(st.error());
    }
  }
  Status Close() override { return end_.Close(); }

 private:
  FdEnd end_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : end_(fd) {}
  Status Write(const Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      auto n = WriteSome(ctx, data);
      if (!n) return Fail(n.error());
      data.remove_prefix(*n);
    }
    return base::Ok();
  }
  Result<size_t> WriteSome(const Context& ctx, std::string_view data) override {
    if (data.empty()) return size_t{0};
    auto fd = end_.Enter();
    if (!fd) return Fail(fd.error());
    auto leave = [this](void*) { end_.Leave(); };
    std::unique_ptr<void, decltype(leave)> guard(this, leave);
    while (true) {
      ssize_t n = ::write(*fd, data.data(), data.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) return Fail(ErrConnectionClosed());
      if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("write", errno));
      if (auto st = end_.Wait(ctx, *fd, POLLOUT); !st) return Fail(st.error());
    }
  }
  Status Close() override { return end_.Close(); }

 private:
  FdEnd end_;
};

struct MemoryPipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool closed = false;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::shared_ptr<MemoryPipeState> s) : s_(std::move(s)) {}
  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    auto reg = ctx.OnDone([s = s_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->buf.empty() || s_->closed || ctx.Done(); });
    if (!s_->buf.empty()) {
      size_t n = std::min(out.size(), s_->buf.size());
      std::memcpy(out.data(), s_->buf.data(), n);
      s_->buf.erase(0, n);
      return n;
    }
    if (s_->closed) return Fail(ErrConnectionClosed());
    return Fail(ctx.Err());
  }
  Status Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return base::Ok();
  }

 private:
  std::shared_ptr<MemoryPipeState> s_;
};

class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<MemoryPipeState> s) : s_(std::move(s)) {}
  Status Write(const Context& ctx, std::string_view data) override {
    if (ctx.Done()) return Fail(ctx.Err());
    std::lock_guard lock(s_->mu);
    if (s_->closed) return Fail(ErrConnectionClosed());
    s_->buf.append(data);
    s_->cv.notify_all();
    return base::Ok();
  }
  Status Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return base::Ok();
  }

 private:
  std::shared_ptr<MemoryPipeState> s_;
};

// Finds the top-level "id" member of a line that is a JSON object, fed in pieces: nothing
// else of the line is judged, so an answer malformed or too deep around its ID still names its
// call. Anything else (not an object, no "id" before the object or the line ends) names none.
class LineIDScanner {
 public:
  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (done_) return;
      Step(c);
    }
  }
  // The ID, once the line named one (null names none).
  std::optional<JsonRpcId> ID() const {
    if (!raw_id_) return std::nullopt;
    auto id = internal::ParseID(*raw_id_);
    if (!id || !id->IsSet()) return std::nullopt;
    return *id;
  }

 private:
  static constexpr size_t kMaxIDBytes = 4096;

  void Step(char c) {
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\r') return;
      started_ = true;
      if (c != '{') {
        done_ = true;
        return;
      }
      depth_ = 1;
      expect_key_ = true;
      return;
    }
    if (in_value_) {
      if (!in_string_ && depth_ == 1 && (c == ',' || c == '}')) {
        done_ = true;
        raw_id_ = std::string(Trim(value_));
        return;
      }
      value_.push_back(c);
      if (value_.size() > kMaxIDBytes) done_ = true;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        in_key_ = false;
        return;
      }
      if (in_key_ && key_.size() < 8) key_.push_back(c);
      return;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_key_) {
          in_key_ = true;
          key_.clear();
        }
        return;
      case '{':
      case '[':
        ++depth_;
        return;
      case '}':
      case ']':
        if (--depth_ <= 0) done_ = true;
        return;
      case ':':
        if (depth_ == 1 && expect_key_) {
          expect_key_ = false;
          in_value_ = key_ == "id";
        }
        return;
      case ',':
        if (depth_ == 1) expect_key_ = true;
        return;
      default:
        return;
    }
  }
  static std::string_view Trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r')) {
      v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    return v;
  }

  bool started_ = false;
  bool done_ = false;
  int64_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool in_key_ = false;
  bool expect_key_ = false;
  bool in_value_ = false;
  std::string key_;
  std::string value_;
  std::optional<std::string> raw_id_;
};

// Splits the reader's bytes into lines; shared by every connection of one transport so
// that no bytes are lost between connections.
class LineReader {
 public:
  LineReader(std::shared_ptr<ByteReader> r, IoTransportOptions o)
      : reader_(std::move(r)), options_(std::move(o)) {}

  Result<Message> ReadMessage(const Context& ctx) {
    std::lock_guard lock(mu_);
    while (true) {
      auto line = ReadLine(ctx);
      if (!line) {
        if (!overlong_) return Fail(line.error());
        // An over-long line was read to its end: it costs only the call it names.
        overlong_ = false;
        auto id = overlong_id_.ID();
        overlong_id_ = LineIDScanner();
        if (id) return Fail(line.error().WithPayload(undecodableLine{*id}));
        if (options_.on_skip) options_.on_skip({}, line.error());
        continue;
      }
      std::string_view text = *line;
      while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
      if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
      auto msg = Decode(text);
      if (msg) return msg;
      // Only a line that can be an answer fails the read; an answer without an ID answers no
      // call, and any other line is no answer at all: both are skipped.
      if (options_.fail_undecodable && !IsResponseWithoutID(msg.error())) {
        LineIDScanner scan;
        scan.Feed(text);
        if (auto id = scan.ID()) {
          return Fail(
              Error::Wrap(msg.error(), "decode response").WithPayload(undecodableLine{*id}));
        }
      }
      if (options_.on_skip) options_.on_skip(text, msg.error());
    }
  }

  ByteReader& reader() { return *reader_; }
  const IoTransportOptions& options() const { return options_; }

 private:
  Error OverlongError() const {
    return Error::New(fmt::format("message line exceeds {} bytes", options_.max_line));
  }

  // The next line. A line over max_line fails the read; with fail_undecodable it is first
  // read to its end (across reads when a context ends meanwhile) and its start scanned for
  // the ID it names, so that the next line starts where it should.
  Result<std::string> ReadLine(const Context& ctx) {
    while (true) {
      auto nl = buf_.find('\n', scanned_);
      if (discarding_) {
        overlong_id_.Feed(std::string_view(buf_).substr(0, nl));
        if (nl != std::string::npos) {
          buf_.erase(0, nl + 1);
          scanned_ = 0;
          discarding_ = false;
          overlong_ = true;
          return Fail(OverlongError());
        }
        buf_.clear();
        scanned_ = 0;
      } else if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      } else {
        scanned_ = buf_.size();
        if (buf_.size() > options_.max_line) {
          if (options_.fail_undecodable) {
            overlong_id_.Feed(buf_);
            discarding_ = true;
          }
          buf_.clear();
          scanned_ = 0;
          if (!options_.fail_undecodable) return Fail(OverlongError());
        }
      }
      char chunk[16384];
      auto n = reader_->Read(ctx, chunk);
      if (!n) return Fail(n.error());
      buf_.append(chunk, *n);
    }
  }

  std::mutex mu_;
  std::shared_ptr<ByteReader> reader_;
  IoTransportOptions options_;
  std::string buf_;
  size_t scanned_ = 0;
  // An over-long line is being read to its end (discarding_), or has just been (overlong_);
  // overlong_id_ has seen what of it was read.
  bool discarding_ = false;
  bool overlong_ = false;
  LineIDScanner overlong_id_;
};

struct IoShared {
  std::shared_ptr<LineReader> lines;
  std::shared_ptr<ByteWriter> writer;
  std::mutex write_mu;
};

Status closedOr(const Error& err) {
  if (base::Is(err, ErrorKind::kClosed)) return Fail(ErrConnectionClosed());
  return Fail(err);
}

class IoConnection final : public Connection {
 public:
  explicit IoConnection(std::shared_ptr<IoShared> s) : s_(std::move(s)) {}
  ~IoConnection() override = default;

  Status Write(const Context& ctx, const Message& msg) override {
    std::string line = Encode(msg);
    line.push_back('\n');
    std::lock_guard lock(s_->write_mu);
    // Until the first byte is out, the caller's context may end the write cleanly.
    auto first = s_->writer->WriteSome(ctx, line);
    if (!first) return closedOr(first.error());
    std::string_view rest = std::string_view(line).substr(*first);
    if (rest.empty()) return base::Ok();
    const auto bound = s_->lines->options().finish_write;
    auto [finish_ctx, cancel] = Context::WithTimeout(Context::Background(), bound);
    auto st = s_->writer->Write(finish_ctx, rest);
    cancel();
    if (st) return st;
    if (base::Is(st.error(), ErrorKind::kClosed)) return Fail(ErrConnectionClosed());
    // Half a line is on the pipe: nothing may follow it. The error carries no context kind,
    // so every layer above gives the connection up too.
    (void)Close();
    return Fail(Error::New(
        fmt::format("write message: the MCP server did not read the rest of it within {}; the "
                    "connection is closed",
                    base::FormatDuration(bound))));
  }
  Result<Message> Read(const Context& ctx) override {
    auto msg = s_->lines->ReadMessage(ctx);
    if (!msg && base::Is(msg.error(), ErrorKind::kClosed)) return Fail(ErrConnectionClosed());
    return msg;
  }
  Status Close() override {
    auto a = s_->lines->reader().Close();
    auto b = s_->writer->Close();
    if (!a) return a;
    return b;
  }
  std::string SessionID() const override { return {}; }

 private:
  std::shared_ptr<IoShared> s_;
};

class IoTransport final : public Transport {
 public:
  IoTransport(std::shared_ptr<ByteReader> r, std::shared_ptr<ByteWriter> w, IoTransportOptions o)
      : shared_(std::make_shared<IoShared>()) {
    shared_->lines = std::make_shared<LineReader>(std::move(r), std::move(o));
    shared_->writer = std::move(w);
  }
  Result<std::shared_ptr<Connection>> Connect(const Context&) override {
    return std::shared_ptr<Connection>(std::make_shared<IoConnection>(shared_));
  }

 private:
  std::shared_ptr<IoShared> shared_;
};

class LoggingConnection final : public Connection {
 public:
  LoggingConnection(std::shared_ptr<Connection> inner, LineSink sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Status Write(const Context& ctx, const Message& msg) override {
    auto st = inner_->Write(ctx, msg);
    if (st) {
      sink_("write: " + Encode(msg));
    } else {
      sink_("write error: " + st.error().what());
    }
    return st;
  }
  Result<Message> Read(const Context& ctx) override {
    auto msg = inner_->Read(ctx);
    if (msg) {
      sink_("read: " + Encode(*msg));
    } else {
      sink_("read error: " + msg.error().what());
    }
    return msg;
  }
  Status Close() override { return inner_->Close(); }
  std::string SessionID() const override { return inner_->SessionID(); }

 private:
  std::shared_ptr<Connection> inner_;
  LineSink sink_;
};

class LoggingTransport final : public Transport {
 public:
  LoggingTransport(std::shared_ptr<Transport> inner, LineSink sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Result<std::shared_ptr<Connection>> Connect(const Context& ctx) override {
    auto conn = inner_->Connect(ctx);
    if (!conn) return conn;
    return std::shared_ptr<Connection>(std::make_shared<LoggingConnection>(*conn, sink_));
  }

 private:
  std::shared_ptr<Transport> inner_;
  LineSink sink_;
};

}  // namespace

std::shared_ptr<ByteReader> NewFdReader(int fd) { return std::make_shared<FdReader>(fd); }
std::shared_ptr<ByteWriter> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

MemoryPipe NewMemoryPipe() {
  auto s = std::make_shared<MemoryPipeState>();
  return {std::make_shared<MemoryReader>(s), std::make_shared<MemoryWriter>(s)};
}

std::shared_ptr<Transport> NewIoTransport(std::shared_ptr<ByteReader> reader,
                                          std::shared_ptr<ByteWriter> writer,
                                          IoTransportOptions options) {
  return std::make_shared<IoTransport>(std::move(reader), std::move(writer), std::move(options));
}

InMemoryTransports NewInMemoryTransports() {
  MemoryPipe to_server = NewMemoryPipe();
  MemoryPipe to_client = NewMemoryPipe();
  return {NewIoTransport(to_client.reader, to_server.writer),
          NewIoTransport(to_server.reader, to_client.writer)};
}

std::shared_ptr<Transport> NewLoggingTransport(std::shared_ptr<Transport> inner, LineSink sink) {
  return std::make_shared<LoggingTransport>(std::move(inner), std::move(sink));
}

}  // namespace grellix::mcp
