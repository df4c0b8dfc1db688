#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// The JSON values of a line as a reader of JSON lines takes them, fed in pieces: objects glued
// one after another, and the objects of an array (a batch). For each object it finds where it
// begins and ends and the last of its top-level "id" members, keys read as JSON reads them
// ("\u0069d" is "id"); nothing else is judged, so an answer malformed or too deep around its
// ID still names its call. A value that is no object or array, and whatever follows it, ends
// the line's values.
class LineScanner {
 public:
  // ids_only: only the objects that name an ID are kept (an over-long line is only judged).
  explicit LineScanner(bool ids_only = false) : ids_only_(ids_only) {}

  struct Value {
    size_t begin = 0;
    size_t end = 0;                     // one past its closing brace, or the line's end
    std::optional<std::string> raw_id;  // the raw JSON of its ID member
    // The ID it names (null names none).
    std::optional<JsonRpcId> ID() const {
      if (!raw_id) return std::nullopt;
      auto id = internal::ParseID(*raw_id);
      if (!id || !id->IsSet()) return std::nullopt;
      return *id;
    }
  };

  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (done_) return;
      Step(c);
      ++offset_;
    }
  }
  // The line has ended: an object left open ends with it.
  std::vector<Value> Finish() {
    if (in_object_) {
      EndMember();
      current_.end = offset_;
      EndValue();
    }
    done_ = true;
    return std::move(values_);
  }

 private:
  static constexpr size_t kMaxIDBytes = 4096;
  static constexpr size_t kMaxKeyBytes = 32;
  // How many values of one line are taken; the rest of the line is not read.
  static constexpr size_t kMaxValues = 1024;

  // An object has ended: kept (only when it names an ID, for ids_only_).
  void EndValue() {
    in_object_ = false;
    if (ids_only_ && !current_.raw_id) return;
    values_.push_back(std::move(current_));
    if (values_.size() >= kMaxValues) done_ = true;
  }

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  void Step(char c) {
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (in_key_) {
          in_key_ = false;
          key_is_id_ = KeyIsID();
        }
        if (in_value_) value_.push_back(c);
        return;
      }
      if (in_key_ && key_.size() <= kMaxKeyBytes) key_.push_back(c);
      if (in_value_) Keep(c);
      return;
    }
    if (!in_object_ && depth_ == base_) {
      // Between values: the next object, an array's end or (at the top) an array's start.
      if (blank(c) || (base_ == 1 && c == ',')) return;
      if (c == '{') {
        in_object_ = true;
        current_ = Value{offset_, 0, std::nullopt};
        depth_ = base_ + 1;
        expect_key_ = true;
        return;
      }
      if (base_ == 0 && c == '[') {
        base_ = depth_ = 1;
        return;
      }
      if (base_ == 1 && c == ']') {
        base_ = depth_ = 0;
        return;
      }
      if (base_ == 1 && (c == '[' || c == '"')) {
        // Another kind of element: passed over whole.
        if (c == '"') in_string_ = true;
        if (c == '[') ++depth_;
        return;
      }
      if (base_ == 1) return;  // a number or literal element
      done_ = true;
      return;
    }
    const bool member_level = in_object_ && depth_ == base_ + 1;
    if (in_value_) {
      if (member_level && (c == ',' || c == '}')) {
        EndMember();
      } else {
        Keep(c);
      }
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (member_level && expect_key_) {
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
        if (--depth_ <= base_) {
          depth_ = base_;
          if (in_object_) {
            current_.end = offset_ + 1;
            EndValue();
          }
        }
        return;
      case ':':
        if (member_level && expect_key_) {
          expect_key_ = false;
          in_value_ = key_is_id_;
          key_is_id_ = false;
          value_.clear();
          too_long_ = false;
        }
        return;
      case ',':
        if (member_level) expect_key_ = true;
        return;
      default:
        return;
    }
  }

  void Keep(char c) {
    if (value_.size() < kMaxIDBytes) {
      value_.push_back(c);
    } else {
      too_long_ = true;
    }
  }

  // A member's value has ended: the last "id" member is the object's.
  void EndMember() {
    if (!in_value_) return;
    in_value_ = false;
    if (too_long_) {
      current_.raw_id.reset();
    } else {
      current_.raw_id = std::string(Trim(value_));
    }
  }

  // The key read as JSON reads it, compared with "id".
  bool KeyIsID() const {
    if (key_.size() > kMaxKeyBytes) return false;
    std::string decoded;
    for (size_t i = 0; i < key_.size(); ++i) {
      if (key_[i] != '\\') {
        decoded.push_back(key_[i]);
        continue;
      }
      if (i + 1 >= key_.size()) return false;
      if (key_[i + 1] != 'u') return false;  // a short escape is never "i" or "d"
      unsigned v = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (k >= key_.size()) return false;
        const char h = key_[k];
        v <<= 4;
        if (h >= '0' && h <= '9') {
          v |= static_cast<unsigned>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
          v |= static_cast<unsigned>(h - 'a' + 10);
        } else if (h >= 'A' && h <= 'F') {
          v |= static_cast<unsigned>(h - 'A' + 10);
        } else {
          return false;
        }
      }
      if (v >= 0x80) return false;
      decoded.push_back(static_cast<char>(v));
      i += 5;
    }
    return decoded == "id";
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

  bool ids_only_ = false;
  bool done_ = false;
  size_t offset_ = 0;
  int64_t depth_ = 0;
  int64_t base_ = 0;  // 1 inside a top-level array
  bool in_object_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool in_key_ = false;
  bool key_is_id_ = false;
  bool expect_key_ = false;
  bool in_value_ = false;
  bool too_long_ = false;
  std::string key_;
  std::string value_;
  Value current_;
  std::vector<Value> values_;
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
      if (!pending_.empty()) {
        Result<Message> next = std::move(pending_.front());
        pending_.pop_front();
        return next;
      }
      auto line = ReadLine(ctx);
      if (!line) {
        if (!overlong_) return Fail(line.error());
        // An over-long line was read to its end: it costs only the calls it names.
        overlong_ = false;
        auto values = overlong_scan_.Finish();
        overlong_scan_ = LineScanner(true);
        for (const auto& v : values) {
          if (auto id = v.ID())
            pending_.push_back(Fail(line.error().WithPayload(undecodableLine{*id})));
        }
        if (pending_.empty() && options_.on_skip) options_.on_skip({}, line.error());
        continue;
      }
      std::string_view text = *line;
      while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
      if (text.find_first_not_of(" \t") == std::string_view::npos) continue;
      auto msg = Decode(text);
      if (msg) return msg;
      TakeValues(text, msg.error());
    }
  }

  ByteReader& reader() { return *reader_; }
  const IoTransportOptions& options() const { return options_; }

 private:
  // A line that is not one message: each object in it (glued ones, an array's) is taken as a
  // line of its own (issue 72). Only an object that can be an answer fails a read; an answer
  // without an ID answers no call, and any other value is no answer at all: a line that gives
  // nothing is skipped.
  void TakeValues(std::string_view text, const Error& line_err) {
    LineScanner scan;
    scan.Feed(text);
    bool taken = false;
    for (const auto& v : scan.Finish()) {
      auto msg = Decode(text.substr(v.begin, v.end - v.begin));
      if (msg) {
        pending_.push_back(std::move(msg));
        taken = true;
        continue;
      }
      if (!options_.fail_undecodable || IsResponseWithoutID(msg.error())) continue;
      if (auto id = v.ID()) {
        pending_.push_back(
            Fail(Error::Wrap(msg.error(), "decode response").WithPayload(undecodableLine{*id})));
        taken = true;
      }
    }
    if (!taken && options_.on_skip) options_.on_skip(text, line_err);
  }

  Error OverlongError() const {
    return Error::New(fmt::format("message line exceeds {} bytes", options_.max_line));
  }

  // Where the line in buf_ ends, from `from`: a line feed, a carriage return (alone or before
  // a line feed), or npos.
  size_t LineEnd(size_t from) const { return buf_.find_first_of("\r\n", from); }
  // Drops the line that ends at `at`, with its end (a lone line feed left behind a carriage
  // return at the end of a read is a blank line, skipped).
  void DropLine(size_t at) {
    size_t n = at + 1;
    if (buf_[at] == '\r' && n < buf_.size() && buf_[n] == '\n') ++n;
    buf_.erase(0, n);
    scanned_ = 0;
  }

  // The next line, ended by a line feed, a carriage return or both. A line over max_line fails
  // the read; with fail_undecodable it is first read to its end (across reads when a context
  // ends meanwhile) and scanned for the IDs it names, so that the next line starts where it
  // should.
  Result<std::string> ReadLine(const Context& ctx) {
    while (true) {
      auto nl = LineEnd(scanned_);
      if (discarding_) {
        overlong_scan_.Feed(std::string_view(buf_).substr(0, nl));
        if (nl != std::string::npos) {
          DropLine(nl);
          discarding_ = false;
          overlong_ = true;
          return Fail(OverlongError());
        }
        buf_.clear();
        scanned_ = 0;
      } else if (nl != std::string::npos && nl > options_.max_line) {
        // Over the cap, though its end came in the same read.
        if (options_.fail_undecodable) {
          overlong_scan_.Feed(std::string_view(buf_).substr(0, nl));
          overlong_ = true;
        }
        DropLine(nl);
        return Fail(OverlongError());
      } else if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        DropLine(nl);
        return line;
      } else {
        scanned_ = buf_.size();
        if (buf_.size() > options_.max_line) {
          if (options_.fail_undecodable) {
            overlong_scan_.Feed(buf_);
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
  // overlong_scan_ has seen what of it was read.
  bool discarding_ = false;
  bool overlong_ = false;
  LineScanner overlong_scan_{true};
  // What a line gave beyond the message read from it, for the next reads.
  std::deque<Result<Message>> pending_;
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
