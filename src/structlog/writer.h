// Output streams of log handlers. A handler writes each record with one Write call.
//
// A sink outside the process (standard output, standard error, a log file or a FIFO) sits
// behind a SinkWriter: Write only queues the record, and one thread of the writer's own
// drains the queue, so no caller waits on whatever reads the sink.
//
//   auto out = structlog::SinkWriter::New(fd, {.name = "log file /var/log/agent.log"});
//   out->Write("{\"msg\":\"x\"}\n");   // queued, or dropped whole and counted
//   (void)out->Close(std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::structlog {

// The record, in the sink's own form, that says how many records the sink lost.
using LossNotice = std::function<std::string(uint64_t lost)>;

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // True when concurrent Write calls never interleave their data, so a handler needs no lock
  // of its own around them.
  virtual bool KeepsWritesWhole() const { return false; }
  // How a writer that may lose records words the record counting them; the handler writing
  // to it sets its own form. Writers that lose nothing ignore it.
  virtual void SetLossNotice(LossNotice) {}
};

struct SinkOptions {
  // What the reports on standard error call the sink: "standard output", "log file P".
  std::string name;
  // Close closes the descriptor.
  bool owns_fd = false;
  // Losing records and writing them again is said once each on standard error (not when the
  // sink is standard error itself).
  bool report = true;
  // The bytes of records queued at most; a record past it is dropped whole.
  size_t capacity = size_t{1} << 20;
};

// A descriptor behind a bounded queue of records drained by one thread. A record is written
// whole or not at all: one the queue has no room for, or one the sink refuses (a full disk,
// a closed pipe), is dropped and counted, one cut by a failed write is ended with a line
// break so the next starts on its own line, and the first record the sink takes afterwards
// is preceded by the loss notice. The drain never blocks in a write for long (it waits for
// the descriptor to be writable in short steps and writes at most PIPE_BUF at a time), so a
// flush or a close ends within its budget whatever the sink does.
class SinkWriter : public Writer {
 public:
  static std::shared_ptr<SinkWriter> New(int fd, SinkOptions options);
  ~SinkWriter() override;

  // Queues data; fails, dropping it whole, when the queue has no room or the writer is closed.
  base::Result<size_t> Write(std::string_view data) override;
  bool KeepsWritesWhole() const override { return true; }
  void SetLossNotice(LossNotice notice) override;

  // Waits until every queued record is written or given up, or until the budget is spent;
  // false when records are still queued.
  bool Flush(std::chrono::milliseconds budget);
  // Flushes within the budget, ends the drain, counts what is left as lost and closes the
  // descriptor when it owns it. Later writes are dropped. A second Close does nothing.
  base::Status Close(std::chrono::milliseconds budget);
  // Records lost since the writer was made.
  uint64_t Lost() const;

  struct State;

 private:
  explicit SinkWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The process's standard streams, each a SinkWriter flushed (within a second) when the
// process exits.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Writes out what every sink writer still queues (the standard streams, a log file), within a
// second in all: for an exit that skips the exit handlers (issue 73).
void FlushWriters();

}  // namespace grellix::structlog
