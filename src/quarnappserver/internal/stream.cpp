#include "quarnappserver/internal/stream.h"

#include <algorithm>
#include <optional>

#include "quarnappserver/internal/sync.h"

namespace grellix::quarnappserver::internal {
namespace {
constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

LineScanner::LineScanner(std::shared_ptr<base::PipeReader> reader, size_t max_line)
    : reader_(std::move(reader)), max_line_(max_line) {
  buf_.reserve(kInitialBuffer);
}

base::Status LineScanner::fill() {
  // Keep the buffer's front free of consumed lines before it grows.
  if (start_ > 0 && (start_ >= buf_.size() / 2 || buf_.size() + kReadChunk > buf_.capacity())) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = reader_->Read(base::Context(), buf_.data() + old, kReadChunk);
  if (!n) {
    buf_.resize(old);
    return base::Fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return base::Ok();
}

base::Result<LineScanner::Line> LineScanner::Next() {
  bool skipping = false;  // inside an over-long line: drop bytes up to its line feed
  for (;;) {
    size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      Line line;
      if (skipping || nl - start_ > max_line_) {
        line.too_long = true;
      } else {
        size_t end = nl;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        line.text.assign(buf_, start_, end - start_);
      }
      start_ = nl + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = buf_.size() - start_;
    if (scanned_ > max_line_) {
      // Too long already: forget what is buffered and skip to the line feed.
      skipping = true;
      buf_.clear();
      start_ = scanned_ = 0;
    }
    if (eof_) {
      if (skipping) {
        eof_ = true;
        return Line{{}, true};
      }
      if (buf_.size() > start_) {
        Line line;
        line.text.assign(buf_, start_, std::string::npos);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        start_ = buf_.size();
        scanned_ = 0;
        return line;
      }
      return base::Fail(base::Error::New("EOF", base::ErrorKind::kEndOfStream));
    }
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
}

struct StdinWriter::Item {
  std::string data;
  Mailbox<base::Status> result{1};
};

StdinWriter::StdinWriter(std::shared_ptr<base::PipeWriter> pipe) : pipe_(std::move(pipe)) {}

base::Status StdinWriter::Write(const base::Context& ctx, std::string data) {
  auto item = std::make_shared<Item>();
  item->data = std::move(data);
  {
    std::lock_guard lock(mu_);
    if (closed_) return pipe_->Write(ctx, item->data);  // fails at once: the pipe is closed
    queue_.push_back(item);
    cv_.notify_one();
  }
  auto r = item->result.Receive(ctx);
  if (r) return *r;
  // The context ended: a line still queued is never sent.
  std::lock_guard lock(mu_);
  auto it = std::find(queue_.begin(), queue_.end(), item);
  if (it != queue_.end()) queue_.erase(it);
  return base::Fail(r.error());
}

void StdinWriter::Run() {
  for (;;) {
    std::shared_ptr<Item> item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = queue_.front();
      queue_.pop_front();
    }
    // A nil context: only Close (or the reader going away) ends a blocked write.
    (void)item->result.TrySend(pipe_->Write(base::Context(), item->data));
  }
}

void StdinWriter::Close() {
  (void)pipe_->Close();
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace grellix::quarnappserver::internal
