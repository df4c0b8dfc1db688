// Byte sinks: the log destination, message logging, captured output in tests.
//
//   StringWriter out;  out.Write("line\n");  out.String() == "line\n"
//   FdWriter err(2);   // borrows fd 2; FdWriter::Own(fd) closes it on Close()
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; gives the number of bytes written.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Status Close() = 0;
};

// Collects everything written; thread-safe. After Close, writes fail with kClosed.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override;
  Status Close() override;
  std::string String() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool closed_ = false;
};

// Writes to a file descriptor (partial writes and EINTR handled). One Write is one write(2)
// sequence under a lock, so concurrent lines do not interleave. After Close, writes fail with
// "write <name>: file already closed" (kClosed).
class FdWriter : public Writer {
 public:
  // Borrows fd: Close stops writing but leaves the descriptor open.
  explicit FdWriter(int fd, std::string name = "");
  // Takes ownership: Close closes the descriptor.
  static std::unique_ptr<FdWriter> Own(int fd, std::string name = "");
  ~FdWriter() override;

  Result<size_t> Write(std::string_view data) override;
  Status Close() override;
  int Fd() const { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
  bool owned_ = false;
  bool closed_ = false;
};

// Error used by writers that have been closed.
Error ClosedWriterError(std::string_view name);

}  // namespace grellix::base
