#include "structlog/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "structlog/handler.h"

namespace grellix::structlog {

namespace {

// How long the drain waits for the sink at a time before it looks whether it should stop.
constexpr int kPollStepMs = 50;
// The bound of the flush when the process exits.
constexpr std::chrono::milliseconds kExitFlushBudget{1000};
// How long a close waits, once the drain is told to give up, for it to end; a drain still
// inside a write after that is left behind.
constexpr std::chrono::milliseconds kDrainEndBound{250};

// A descriptor of the writer's own for a terminal taken as a blocking descriptor (an inherited
// standard stream): a separate open of the same terminal, non-blocking, so that a terminal
// that is never read or is paused (Ctrl-S) makes no write wait. The inherited descriptor's
// open file description, which the terminal's other users share, is left as it is. -1 when
// none is needed or none could be made.
int ownTerminalDescriptor(int fd) {
  if (::isatty(fd) != 1) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own;
  do {
    own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  if (own < 0) return -1;
  // The same terminal, not a terminal that took its place in the file system.
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::fstat(own, &b) != 0 || a.st_rdev != b.st_rdev) {
    ::close(own);
    return -1;
  }
  return own;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Says on standard error, in the default form, what happened to another sink's records.
void report(std::string_view message, std::vector<Attr> attrs) {
  Record r{std::chrono::system_clock::now(), Level::kWarn, std::string(message), std::move(attrs)};
  (void)NewDefaultHandler(StderrWriter())->Handle(base::Context(), r);
}

}  // namespace

struct SinkWriter::State {
  // What the drain writes to: the given descriptor, or own_fd when there is one (kept while
  // the state lives, for the records logged after the close).
  int fd;
  int given_fd;
  int own_fd = -1;
  SinkOptions options;

  ~State() {
    if (own_fd >= 0) ::close(own_fd);
  }

  mutable std::mutex mu;
  // Wakes the drain (records, stop) and the flushes (the queue drained).
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  // The drain holds a record taken off the queue.
  bool writing = false;
  // Close began: the drain ends once the queue is written. Closed: the drain has ended.
  bool stopping = false;
  bool closed = false;
  // Close's budget is spent: the drain gives up what it writes.
  bool abandon = false;
  // Lost since the last notice, since losing was said, and in all.
  uint64_t lost = 0;
  uint64_t lost_while_losing = 0;
  uint64_t lost_total = 0;
  // A failed write cut a record: the next write starts with a line break.
  bool cut = false;
  // Losing was said on standard error and writing again was not yet.
  bool losing = false;
  std::string losing_reason;
  LossNotice notice;
  // Made by the first write; in a forked child the parent's drain does not exist.
  std::thread* drain = nullptr;
  bool in_child = false;
  // The drain has ended; or a close left it behind, still inside a write, and it is to touch
  // nothing once that write returns.
  bool drain_ended = false;
  bool left_behind = false;

  enum class Outcome { kWritten, kNotStarted, kCut };

  // Writes data whole, waiting for the sink in short steps: until the writer is abandoned, or
  // until the deadline when one is given.
  Outcome writeAll(std::string_view data, std::string* reason,
                   std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    size_t done = 0;
    while (done < data.size()) {
      // Past the deadline the sink still gets what it takes at once.
      const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
      if (!deadline && abandoned()) {
        *reason = "not written before the end";
        return done == 0 ? Outcome::kNotStarted : Outcome::kCut;
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, late ? 0 : kPollStepMs);
      if (ready == 0 && late) {
        *reason = "not written before the end";
        return done == 0 ? Outcome::kNotStarted : Outcome::kCut;
      }
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      // At most PIPE_BUF after POLLOUT: a pipe or a FIFO with room for one page never makes
      // even a blocking descriptor wait.
      size_t chunk = std::min(data.size() - done, size_t{PIPE_BUF});
      ssize_t n = ::write(fd, data.data() + done, chunk);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Writable by poll and still full (a terminal's room can go between the two).
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      *reason = n < 0 ? "write: " + errnoText(errno) : "write: no progress";
      if (done > 0 && takeBack(done)) done = 0;
      return done == 0 ? Outcome::kNotStarted : Outcome::kCut;
    }
    return Outcome::kWritten;
  }

  // A regular file that ends in the done bytes of a record just written (no one else wrote
  // after them) loses them again, so the record is not there at all rather than cut.
  bool takeBack(size_t done) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(done)) {
      return false;
    }
    const off_t start = st.st_size - static_cast<off_t>(done);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at != st.st_size || ::ftruncate(fd, start) != 0) return false;
    return ::lseek(fd, start, SEEK_SET) == start;
  }

  bool abandoned() {
    std::lock_guard lock(mu);
    return abandon;
  }

  // Counts one lost record; the caller holds mu. True when the caller, once it has let go of
  // mu, is to say on standard error that records are being lost.
  bool loseOne(std::string_view reason) {
    ++lost;
    ++lost_while_losing;
    ++lost_total;
    if (losing) return false;
    losing = true;
    losing_reason = std::string(reason);
    return options.report;
  }

  void reportLosing(const std::string& reason) const {
    report("log records are being lost", {String("output", options.name), String("error", reason)});
  }

  void run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return abandon || stopping || !queue.empty(); });
      if (abandon) break;
      if (queue.empty()) {
        // Closed with everything written: end a cut record, once, and stop.
        if (cut) {
          cut = false;
          lock.unlock();
          std::string reason;
          (void)writeAll("\n", &reason);
          lock.lock();
        }
        break;
      }
      std::string record = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= record.size();
      writing = true;
      const uint64_t lost_now = lost;
      std::string head = cut ? "\n" : "";
      if (lost_now > 0) {
        head += notice ? notice(lost_now) : "log records lost: " + std::to_string(lost_now) + "\n";
      }
      lock.unlock();

      std::string reason;
      Outcome head_outcome = head.empty() ? Outcome::kWritten : writeAll(head, &reason);
      Outcome record_outcome = Outcome::kNotStarted;
      if (head_outcome == Outcome::kWritten) record_outcome = writeAll(record, &reason);

      // A notice written before a record the sink then refused (a nearly full disk takes the
      // short notice) is taken back where it can be, so that it is written once the sink
      // takes records again; either way the sink counts as losing until a record is written.
      bool head_kept = head_outcome == Outcome::kWritten;
      if (head_kept && lost_now > 0 && record_outcome == Outcome::kNotStarted &&
          takeBack(head.size())) {
        head_kept = false;
      }

      lock.lock();
      writing = false;
      if (left_behind) break;
      bool resumed = false;
      uint64_t lost_before = 0;
      if (head_kept) {
        cut = false;
        lost -= lost_now;
      } else if (head_outcome == Outcome::kCut) {
        cut = true;
      }
      if (record_outcome == Outcome::kCut) cut = true;
      if (record_outcome == Outcome::kWritten && losing) {
        resumed = true;
        losing = false;
        lost_before = lost_while_losing;
        lost_while_losing = 0;
      }
      bool say_losing = record_outcome != Outcome::kWritten && loseOne(reason);
      cv.notify_all();
      if (say_losing || (resumed && options.report)) {
        lock.unlock();
        if (resumed && options.report) {
          report("log records are written again",
                 {String("output", options.name), Uint64("lost", lost_before)});
        }
        if (say_losing) reportLosing(reason);
        lock.lock();
      }
    }
    // What the drain did not write is lost.
    lost += queue.size();
    lost_total += queue.size();
    queue.clear();
    queued_bytes = 0;
    drain_ended = true;
    cv.notify_all();
  }
};

namespace {

// The writers alive, for fork: a forked child holds the mutexes unlocked and no drain.
std::mutex& registryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<SinkWriter::State*>& registry() {
  static auto* list = new std::vector<SinkWriter::State*>;
  return *list;
}

void forkPrepare() {
  registryMutex().lock();
  for (auto* s : registry()) s->mu.lock();
}
void forkParent() {
  for (auto* s : registry()) s->mu.unlock();
  registryMutex().unlock();
}
void forkChild() {
  for (auto* s : registry()) {
    // The parent's thread does not exist here; its handle is left behind.
    s->drain = nullptr;
    s->in_child = true;
    s->mu.unlock();
  }
  registryMutex().unlock();
}

void enroll(SinkWriter::State* s) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(forkPrepare, forkParent, forkChild); });
  std::lock_guard lock(registryMutex());
  registry().push_back(s);
}

void withdraw(SinkWriter::State* s) {
  std::lock_guard lock(registryMutex());
  std::erase(registry(), s);
}

}  // namespace

std::shared_ptr<SinkWriter> SinkWriter::New(int fd, SinkOptions options) {
  auto state = std::make_shared<State>();
  state->given_fd = fd;
  state->own_fd = ownTerminalDescriptor(fd);
  state->fd = state->own_fd >= 0 ? state->own_fd : fd;
  state->options = std::move(options);
  enroll(state.get());
  return std::shared_ptr<SinkWriter>(new SinkWriter(std::move(state)));
}

SinkWriter::~SinkWriter() {
  (void)Close(kExitFlushBudget);
  withdraw(state_.get());
}

base::Result<size_t> SinkWriter::Write(std::string_view data) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.closed || s.in_child) {
    // After the close (a record logged while the process ends) or in a forked child, which
    // has no drain: written at once when the sink takes it within a moment, else dropped.
    const bool wait = s.in_child;
    if (s.fd < 0) return base::Fail(base::Error::New(s.options.name + ": closed"));
    lock.unlock();
    std::string reason;
    auto deadline =
        std::chrono::steady_clock::now() + (wait ? kExitFlushBudget : std::chrono::milliseconds(0));
    if (s.writeAll(data, &reason, deadline) != State::Outcome::kWritten) {
      return base::Fail(base::Error::New(s.options.name + ": " + reason));
    }
    return data.size();
  }
  // A record larger than the whole queue is still taken when nothing else waits.
  if (!s.queue.empty() && s.queued_bytes + data.size() > s.options.capacity) {
    bool say_losing = s.loseOne("the output takes no more records");
    std::string reason = s.losing_reason;
    lock.unlock();
    if (say_losing) s.reportLosing(reason);
    return base::Fail(base::Error::New(s.options.name + ": not taking records: record dropped"));
  }
  s.queue.emplace_back(data);
  s.queued_bytes += data.size();
  if (s.drain == nullptr) {
    // The drain takes none of the process's signals (a stop signal's thread may not exist
    // yet when the first record comes): it starts with every signal blocked.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    s.drain = new std::thread([st = state_] { st->run(); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  s.cv.notify_all();
  return data.size();
}

void SinkWriter::SetLossNotice(LossNotice notice) {
  std::lock_guard lock(state_->mu);
  state_->notice = std::move(notice);
}

namespace {

bool flushState(SinkWriter::State& s, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(s.mu);
  return s.cv.wait_until(lock, deadline, [&] {
    return (s.queue.empty() && !s.writing) || s.drain == nullptr;
  }) && s.queue.empty();
}

}  // namespace

bool SinkWriter::Flush(std::chrono::milliseconds budget) {
  return flushState(*state_, std::chrono::steady_clock::now() + budget);
}

base::Status SinkWriter::Close(std::chrono::milliseconds budget) {
  State& s = *state_;
  std::thread* drain = nullptr;
  bool left_behind = false;
  {
    std::unique_lock lock(s.mu);
    if (s.stopping) return base::Ok();
    s.stopping = true;
    s.cv.notify_all();
    if (s.drain != nullptr) {
      s.cv.wait_for(lock, budget, [&] { return s.queue.empty() && !s.writing; });
      s.abandon = true;
      s.cv.notify_all();
      drain = s.drain;
      s.drain = nullptr;
      // A drain on a descriptor of its own, or on a pipe, ends within a poll step. One still
      // inside a write after the bound (a blocking terminal no descriptor of its own could be
      // made for) is left behind: what it holds and what is queued counts as lost, and the
      // descriptors stay open for it.
      if (!s.cv.wait_for(lock, kDrainEndBound, [&] { return s.drain_ended; })) {
        left_behind = true;
        s.left_behind = true;
        if (s.writing) {
          ++s.lost;
          ++s.lost_total;
        }
      }
    }
  }
  if (drain != nullptr) {
    if (left_behind) {
      drain->detach();
    } else {
      drain->join();
    }
    delete drain;
  }
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.lost += s.queue.size();
  s.lost_total += s.queue.size();
  s.queue.clear();
  s.queued_bytes = 0;
  if (left_behind) return base::Ok();
  if (s.options.owns_fd && s.given_fd >= 0) {
    int fd = s.given_fd;
    s.given_fd = -1;
    if (s.own_fd < 0) s.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      return base::Fail(base::Error::New(s.options.name + ": close: " + errnoText(errno)));
    }
  }
  return base::Ok();
}

uint64_t SinkWriter::Lost() const {
  std::lock_guard lock(state_->mu);
  return state_->lost_total;
}

namespace {

// The standard streams live as long as the process (records logged by destructors after the
// exit flush are still tried); their queues are written out when it exits: standard output
// first, so that what it reports on standard error follows.
const std::shared_ptr<SinkWriter>& standardWriter(int fd) {
  static std::shared_ptr<SinkWriter>* out = nullptr;
  static std::shared_ptr<SinkWriter>* err = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    out = new std::shared_ptr<SinkWriter>(
        SinkWriter::New(STDOUT_FILENO, {.name = "standard output"}));
    err = new std::shared_ptr<SinkWriter>(
        SinkWriter::New(STDERR_FILENO, {.name = "standard error", .report = false}));
    std::atexit([] {
      (void)(*out)->Close(kExitFlushBudget);
      (void)(*err)->Close(kExitFlushBudget);
    });
  });
  return fd == STDOUT_FILENO ? *out : *err;
}

}  // namespace

std::shared_ptr<Writer> StdoutWriter() { return standardWriter(STDOUT_FILENO); }

void FlushWriters() {
  // The drains write side by side: one deadline bounds the wait for all of them. The list's
  // lock keeps each writer's state alive meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kExitFlushBudget;
  std::lock_guard lock(registryMutex());
  for (auto* s : registry()) (void)flushState(*s, deadline);
}

std::shared_ptr<Writer> StderrWriter() { return standardWriter(STDERR_FILENO); }

}  // namespace grellix::structlog
