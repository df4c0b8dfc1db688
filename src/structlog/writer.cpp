#include "structlog/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace grellix::structlog {
namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override {
    // Handlers of different loggers share the process's standard streams: one record's
    // partial writes must not interleave with another's.
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::New(std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  bool KeepsWritesWhole() const override { return true; }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = NewFdWriter(STDOUT_FILENO);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = NewFdWriter(STDERR_FILENO);
  return w;
}

}  // namespace grellix::structlog
