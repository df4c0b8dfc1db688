#include "base/writer.h"

#include <errno.h>
#include <unistd.h>

#include "base/file.h"

namespace grellix::base {

Error ClosedWriterError(std::string_view name) {
  std::string text = name.empty() ? std::string("write: file already closed")
                                  : fmt::format("write {}: file already closed", name);
  return Error::New(std::move(text), ErrorKind::kClosed);
}

Result<size_t> StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ClosedWriterError(""));
  buf_.append(data);
  return data.size();
}

Status StringWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return Ok();
}

std::string StringWriter::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void StringWriter::Reset() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

FdWriter::FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  if (name_.empty()) name_ = fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : "";
}

std::unique_ptr<FdWriter> FdWriter::Own(int fd, std::string name) {
  auto w = std::make_unique<FdWriter>(fd, std::move(name));
  w->owned_ = true;
  return w;
}

FdWriter::~FdWriter() {
  if (owned_ && !closed_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ClosedWriterError(name_));
  size_t total = 0;
  while (total < data.size()) {
    ssize_t n = ::write(fd_, data.data() + total, data.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return Fail(Error::New(name_.empty() ? "write: " + ErrnoText(err)
                                           : fmt::format("write {}: {}", name_, ErrnoText(err)),
                             err == EPIPE ? ErrorKind::kClosed : ErrorKind::kNone));
    }
    total += static_cast<size_t>(n);
  }
  return total;
}

Status FdWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ClosedWriterError(name_));
  closed_ = true;
  if (owned_ && ::close(fd_) != 0) return Fail(PathError("close", name_, errno));
  return Ok();
}

}  // namespace grellix::base
