// Line I/O over a child's pipes: a line scanner that skips over-long lines instead of
// stopping, and a stdin writer that writes each line whole on a thread of its own.
//
//   LineScanner lines(proc->Stdout(), 8 << 20);
//   while (auto line = lines.Next()) { if (!line->too_long) use(line->text); }
//
//   StdinWriter w(proc->Stdin());  std::jthread t([&] { w.Run(); });
//   auto st = w.Write(ctx, "{...}\n");  // ctx ends the wait, never a line half-way
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"

namespace grellix::quarnappserver::internal {

class LineScanner {
 public:
  struct Line {
    std::string text;       // without the line feed and a carriage return before it
    bool too_long = false;  // the line was longer than the limit and is dropped (text empty)
  };

  LineScanner(std::shared_ptr<base::PipeReader> reader, size_t max_line);

  // The next line; a last line without a line feed counts. At the end of the stream the
  // error has kind kEndOfStream; a read failure (kClosed once the pipe is closed) ends too.
  base::Result<Line> Next();

 private:
  base::Status fill();

  std::shared_ptr<base::PipeReader> reader_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the current line in buf_
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
};

class StdinWriter {
 public:
  explicit StdinWriter(std::shared_ptr<base::PipeWriter> pipe);

  // Queues data and waits until it is written or ctx ends. A line whose write has begun is
  // finished in the background; one still queued is dropped.
  base::Status Write(const base::Context& ctx, std::string data);
  // The writer loop; returns once Close has been called and the queue is empty.
  void Run();
  // Closes the pipe: a blocked write wakes and fails, later writes fail at once.
  void Close();

 private:
  struct Item;
  std::shared_ptr<base::PipeWriter> pipe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Item>> queue_;
  bool closed_ = false;
};

}  // namespace grellix::quarnappserver::internal
