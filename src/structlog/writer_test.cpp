#include "structlog/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "structlog/handler.h"
#include "structlog/logger.h"
#include "support/child_process.h"

namespace grellix::structlog {
namespace {

using namespace std::chrono_literals;

enum class Form { kJSON, kText, kDefault };

std::shared_ptr<Handler> handlerFor(Form form, std::shared_ptr<Writer> out) {
  switch (form) {
    case Form::kJSON:
      return NewJSONHandler(std::move(out), {});
    case Form::kText:
      return NewTextHandler(std::move(out), {});
    case Form::kDefault:
      break;
  }
  return NewDefaultHandler(std::move(out), {});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A line is one whole record of its form, with its message.
bool wholeRecord(Form form, const std::string& line, std::string* msg) {
  if (form == Form::kJSON) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("msg")) return false;
    *msg = j["msg"].get<std::string>();
    return true;
  }
  size_t at = line.find(form == Form::kText ? "msg=" : "INFO ");
  if (at == std::string::npos) at = line.find("WARN ");
  if (at == std::string::npos) return false;
  size_t start = line.find(form == Form::kText ? '=' : ' ', at) + 1;
  size_t end = line.find(' ', start);
  *msg = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (!msg->empty() && msg->front() == '"') *msg = msg->substr(1);
  return true;
}

// Reads fd to its end on a thread of its own.
class Reader {
 public:
  explicit Reader(int fd)
      : thread_([this, fd] {
          char buf[8192];
          while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<size_t>(n));
          }
          ::close(fd);
        }) {}
  std::string Take() {
    thread_.join();
    return text_;
  }

 private:
  std::string text_;
  std::thread thread_;
};

// A sink held open and not read: every record is taken or dropped at once, and once the sink
// is read again it holds only whole records, the ones not dropped, with one notice saying how
// many were.
TEST(SinkWriterTest, UnreadPipeCostsRecordsNotWaits) {
  for (Form form : {Form::kJSON, Form::kText, Form::kDefault}) {
    SCOPED_TRACE(static_cast<int>(form));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto sink = SinkWriter::New(
        p[1], {.name = "pipe", .owns_fd = true, .report = false, .capacity = 16 << 10});
    Logger logger(handlerFor(form, sink));
    const int kRecords = 4000;
    const std::string pad(80, 'x');
    for (int i = 0; i < kRecords; ++i) {
      logger.Info(base::Context(), "record", {String("n", std::to_string(i)), String("pad", pad)});
    }
    const uint64_t lost = sink->Lost();
    EXPECT_GT(lost, 0u);
    Reader reader(p[0]);
    ASSERT_TRUE(sink->Flush(30s));
    logger.Info(base::Context(), "after");
    ASSERT_TRUE(sink->Flush(30s));
    ASSERT_TRUE(sink->Close(5s));
    EXPECT_EQ(sink->Lost(), lost);

    // Each notice counts the records lost since the one before (the drain may write some
    // while the records are still coming); together they count every lost record.
    int records = 0;
    int after = 0;
    uint64_t noticed = 0;
    for (const std::string& line : lines(reader.Take())) {
      std::string msg;
      ASSERT_TRUE(wholeRecord(form, line, &msg)) << line;
      if (msg == "record") ++records;
      if (msg == "after") ++after;
      // "log records lost" (the default and text forms' first word)
      if (msg == "log" || msg == "log records lost") {
        size_t at = line.find(form == Form::kJSON ? "\"count\":" : "count=");
        ASSERT_NE(at, std::string::npos) << line;
        noticed += std::stoull(line.substr(line.find_first_of("0123456789", at)));
      }
    }
    EXPECT_EQ(records + static_cast<int>(lost), kRecords);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(noticed, lost);
  }
}

// The close ends within its budget when the sink is never read; what it could not write is
// counted.
TEST(SinkWriterTest, CloseEndsWhenSinkNeverRead) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto sink = SinkWriter::New(p[1], {.name = "pipe", .owns_fd = true, .report = false});
  const std::string record(200 << 10, 'r');
  ASSERT_TRUE(sink->Write(record + "\n"));
  ASSERT_TRUE(sink->Write("second\n"));
  EXPECT_FALSE(sink->Flush(50ms));
  ASSERT_TRUE(sink->Close(50ms));
  EXPECT_EQ(sink->Lost(), 2u);
  EXPECT_FALSE(sink->Write("late\n"));
  ::close(p[0]);
}

// A sink that refuses writes (a full device, a full file) loses each record whole; when it
// takes writes again the notice comes first. A record the limit cut is taken back from the
// file, so every line is a whole record.
TEST(SinkWriterTest, FullSinkDropsRecordsWhole) {
  struct Row {
    std::string name;
    bool file_limit;
  };
  for (const Row& row : {Row{"/dev/full", false}, Row{"file size limit", true}}) {
    SCOPED_TRACE(row.name);
    std::string path = row.file_limit ? ::testing::TempDir() + "sink_full_test.log" : "/dev/full";
    if (row.file_limit) ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    ASSERT_GE(fd, 0);
    auto sink = SinkWriter::New(fd, {.name = row.name, .owns_fd = true, .report = false});
    Logger logger(NewJSONHandler(sink, {}));
    logger.Info(base::Context(), "before");
    ASSERT_TRUE(sink->Flush(30s));

    rlimit saved{};
    auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    if (row.file_limit) {
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      // The next record crosses the limit halfway.
      off_t size = ::lseek(fd, 0, SEEK_END);
      rlimit small = saved;
      small.rlim_cur = static_cast<rlim_t>(size + 20);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    for (int i = 0; i < 5; ++i) logger.Info(base::Context(), "refused");
    ASSERT_TRUE(sink->Flush(30s));
    // The device refused the first record too.
    EXPECT_EQ(sink->Lost(), row.file_limit ? 5u : 6u);
    if (row.file_limit) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    ::signal(SIGXFSZ, old_xfsz);
    if (!row.file_limit) {
      ASSERT_TRUE(sink->Close(5s));
      continue;
    }
    logger.Info(base::Context(), "again");
    ASSERT_TRUE(sink->Flush(30s));
    ASSERT_TRUE(sink->Close(5s));

    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    Reader reader(in);
    std::vector<std::string> msgs;
    for (const std::string& line : lines(reader.Take())) {
      std::string msg;
      ASSERT_TRUE(wholeRecord(Form::kJSON, line, &msg)) << line;
      msgs.push_back(msg);
    }
    EXPECT_EQ(msgs, (std::vector<std::string>{"before", "log records lost", "again"}));
    ::unlink(path.c_str());
  }
}

// A pseudo-terminal that is never read, or is paused (Ctrl-S), holds no close: the writer
// writes through a descriptor of its own, and the terminal's shared one stays blocking for the
// other users of the terminal (issue 63).
TEST(SinkWriterTest, StalledTerminalHoldsNoClose) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused with XOFF" : "never read");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    if (paused) {
      ASSERT_EQ(::write(master, "\x13", 1), 1);
    }
    auto sink = SinkWriter::New(slave, {.name = "terminal", .report = false});
    const std::string record(1000, 't');
    for (int i = 0; i < 400; ++i) (void)sink->Write(record + "\n");
    std::atomic<bool> closed{false};
    std::jthread closer([&] {
      (void)sink->Close(50ms);
      closed = true;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return closed.load(); }, 30s));
    closer.join();
    EXPECT_GT(sink->Lost(), 0u);
    EXPECT_LE(sink->Lost(), 400u);
    EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0);
    // Later records are dropped at once.
    EXPECT_FALSE(sink->Write(std::string(100 << 10, 'l') + "\n"));
    ::close(slave);
    ::close(master);
  }
}

// Where no descriptor of its own can be made (here /proc is hidden in a mount namespace of a
// child's own), the drain writes to the blocking terminal and, the terminal never read, is
// soon stuck inside a write: the close leaves it behind, within its bound, and counts what
// it held and what was queued as lost (issue 63).
// The child's part: 0 when the close ended with the records counted.
int closeOnAStuckDrain() {
  ::alarm(30);  // a close that waits on the terminal ends the child
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 3;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "no mount namespace here\n");
    return 0;
  }
  auto sink = SinkWriter::New(slave, {.name = "terminal", .report = false});
  const std::string record(3000, 't');
  for (int i = 0; i < 200; ++i) (void)sink->Write(record + "\n");
  (void)sink->Close(200ms);
  const uint64_t lost = sink->Lost();
  const bool late_dropped = !sink->Write(std::string(100 << 10, 'l') + "\n");
  return lost > 0 && lost <= 200 && late_dropped ? 0 : 4;
}

TEST(SinkWriterTest, ADrainStuckInAWriteIsLeftBehind) {
  // A process of its own, started afresh: no thread of another test's at its fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(closeOnAStuckDrain()), ::testing::ExitedWithCode(0), "");
}

// On a nearly full disk the short notice still fits where the record does not: the notice is
// taken back with it, standard error says "being lost" and "written again" once each, and
// the file holds one notice counting every lost record (issue 68).
TEST(SinkWriterTest, NearlyFullFileSaysEachWayOnce) {
  std::string path = ::testing::TempDir() + "sink_nearly_full_test.log";
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  ASSERT_GE(fd, 0);
  // Standard error, where the notices go, is a pipe read here for the test's length.
  ASSERT_TRUE(StderrWriter()->Write(""));
  FlushWriters();
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  int saved_err = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_err, 0);
  ASSERT_EQ(::dup2(err_pipe[1], STDERR_FILENO), STDERR_FILENO);
  ::close(err_pipe[1]);
  Reader err_reader(err_pipe[0]);

  auto sink = SinkWriter::New(fd, {.name = "log file", .owns_fd = true});
  Logger logger(NewJSONHandler(sink, {}));
  logger.Info(base::Context(), "before");
  ASSERT_TRUE(sink->Flush(30s));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
  // Room for a notice, not for a record.
  off_t size = ::lseek(fd, 0, SEEK_END);
  rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(size + 150);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string pad(400, 'p');
  for (int i = 0; i < 8; ++i) {
    logger.Info(base::Context(), "refused", {String("pad", pad)});
    ASSERT_TRUE(sink->Flush(30s));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_xfsz);
  logger.Info(base::Context(), "again");
  logger.Info(base::Context(), "and again");
  ASSERT_TRUE(sink->Flush(30s));
  ASSERT_TRUE(sink->Close(5s));
  EXPECT_EQ(sink->Lost(), 8u);

  FlushWriters();
  ASSERT_EQ(::dup2(saved_err, STDERR_FILENO), STDERR_FILENO);
  ::close(saved_err);
  const std::string err = err_reader.Take();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("log records are being lost"), 1) << err;
  EXPECT_EQ(count("log records are written again"), 1) << err;
  EXPECT_NE(err.find("lost=8"), std::string::npos) << err;

  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  Reader reader(in);
  std::vector<std::string> msgs;
  for (const std::string& line : lines(reader.Take())) {
    std::string msg;
    ASSERT_TRUE(wholeRecord(Form::kJSON, line, &msg)) << line;
    msgs.push_back(msg);
    if (msg == "log records lost") {
      EXPECT_NE(line.find("\"count\":8"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"before", "log records lost", "again", "and again"}));
  ::unlink(path.c_str());
}

// Records written from many threads at once come out whole, one to a line.
TEST(SinkWriterTest, ConcurrentRecordsStayWhole) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto sink = SinkWriter::New(
      p[1], {.name = "pipe", .owns_fd = true, .report = false, .capacity = 64 << 20});
  Reader reader(p[0]);
  Logger logger(NewJSONHandler(sink, {}));
  const std::string big(10000, 'b');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) logger.Info(base::Context(), "record", {String("b", big)});
      });
    }
  }
  ASSERT_TRUE(sink->Flush(60s));
  ASSERT_TRUE(sink->Close(5s));
  int records = 0;
  for (const std::string& line : lines(reader.Take())) {
    std::string msg;
    ASSERT_TRUE(wholeRecord(Form::kJSON, line, &msg)) << line.substr(0, 100);
    ++records;
  }
  EXPECT_EQ(records, 800);
  EXPECT_EQ(sink->Lost(), 0u);
}

}  // namespace
}  // namespace grellix::structlog
