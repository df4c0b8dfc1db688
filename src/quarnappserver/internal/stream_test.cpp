/*
 * Runs the line scanner and the stdin writer over real pipes. The scanner cases compare whole
 * inputs with the lines read from them, and the writer cases cover order, closing and a pipe that
 * nobody reads.
 */
#include "quarnappserver/internal/stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace grellix::quarnappserver::internal {
namespace {

std::vector<std::string> ReadAll(const std::string& input, size_t max_line) {
  auto pipe = base::MakePipe();
  EXPECT_TRUE(pipe);
  // Writing needs its own thread: a 200000-byte input can exceed what the pipe holds and would
  // block before reading starts. Closing the writer is what lets the scanner reach the end of the
  // stream.
  std::jthread writer([&] {
    (void)pipe->writer->Write(base::Context::Background(), input);
    (void)pipe->writer->Close();
  });
  LineScanner lines(pipe->reader, max_line);
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      EXPECT_TRUE(base::Is(line.error(), base::ErrorKind::kEndOfStream)) << line.error().what();
      break;
    }
    // The marker keeps a dropped line distinct from an empty one, as both have empty text.
    out.push_back(line->too_long ? "<too long>" : line->text);
  }
  return out;
}

TEST(LineScannerTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string input;
    size_t max_line;
    V want;
  };
  // Longer than the scanner's 64 KiB read chunk, so one line takes several reads.
  const std::string big(200000, 'b');
  const Case cases[] = {
      {"plain lines", "a\nb\n", 16, V{"a", "b"}},
      {"carriage return before the line feed dropped", "a\r\nb\r\r\n", 16, V{"a", "b\r"}},
      {"last line without a line feed", "a\nb", 16, V{"a", "b"}},
      {"empty lines kept", "\n\na\n", 16, V{"", "", "a"}},
      {"a line at the limit", "12345678\n", 8, V{"12345678"}},
      {"a longer line skipped, reading goes on", "123456789\nok\n", 8, V{"<too long>", "ok"}},
      {"a long line spanning reads", "x\n" + big + "\ny\n", 1000, V{"x", "<too long>", "y"}},
      {"a long last line", "x\n" + big, 1000, V{"x", "<too long>"}},
      {"a long line within the limit", big + "\n", big.size(), V{big}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.input, c.max_line), c.want);
  }
}

TEST(StdinWriterTest, WritesWholeLinesInOrder) {
  auto pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  StdinWriter w(pipe->writer);
  std::jthread run([&] { w.Run(); });
  ASSERT_TRUE(w.Write(base::Context::Background(), "one\n"));
  ASSERT_TRUE(w.Write(base::Context::Background(), "two\n"));
  // Both writes have returned, so nothing is queued and Close cuts no line short.
  w.Close();
  run.join();
  auto all = pipe->reader->ReadAll(base::Context::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "one\ntwo\n");
  // Closed: later writes fail at once.
  EXPECT_FALSE(w.Write(base::Context::Background(), "three\n"));
}

TEST(StdinWriterTest, ContextEndsTheWaitOfABlockedWrite) {
  auto pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  StdinWriter w(pipe->writer);
  std::jthread run([&] { w.Run(); });
  // Nobody reads and the pipe is full: whether a write has begun or still waits in the
  // queue, its caller's context ends the wait.
  {
    // One MiB is more than the pipe takes, so this write times out and leaves it full.
    auto [fill, stop] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    ASSERT_FALSE(pipe->writer->Write(fill, std::string(1 << 20, 'f')));
  }
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  // The loop takes this line and blocks in the pipe; the deadline ends only the caller's wait, not
  // the write.
  auto st = w.Write(ctx, std::string(1 << 20, 'a'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kDeadlineExceeded));
  auto [ctx2, cancel2] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // With the loop still blocked, this line never leaves the queue and is removed at its deadline.
  auto st2 = w.Write(ctx2, "queued\n");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), base::ErrorKind::kDeadlineExceeded));
  // Close wakes the blocked write; the writer loop ends.
  w.Close();
  run.join();
}

}  // namespace
}  // namespace grellix::quarnappserver::internal
