// Output streams of log handlers. A handler writes each record with one Write call.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace grellix::structlog {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // True when concurrent Write calls never interleave their data, so a handler needs no lock
  // of its own around them.
  virtual bool KeepsWritesWhole() const { return false; }
};

// Writes to a descriptor it does not own, one call at a time (partial writes and EINTR
// retried); it keeps writes whole.
std::shared_ptr<Writer> NewFdWriter(int fd);
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

}  // namespace grellix::structlog
