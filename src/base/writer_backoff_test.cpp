#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/backoff.h"
#include "base/writer.h"

namespace grellix::base {
namespace {

using namespace std::chrono;

TEST(WriterTest, StringWriter) {
  StringWriter w;
  EXPECT_EQ(w.Write("a\n").value(), 2u);
  EXPECT_EQ(w.Write("").value(), 0u);
  EXPECT_EQ(w.String(), "a\n");
  ASSERT_TRUE(w.Close());
  auto r = w.Write("late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::kClosed));
  EXPECT_EQ(w.String(), "a\n");
}

TEST(WriterTest, FdWriterOwnsOrBorrows) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    FdWriter borrowed(fds[1]);
    EXPECT_EQ(borrowed.Write("hello ").value(), 6u);
    ASSERT_TRUE(borrowed.Close());
    EXPECT_FALSE(borrowed.Write("x"));
  }
  auto owned = FdWriter::Own(fds[1], "/tmp/log");  // still open: borrowing left it alone
  EXPECT_EQ(owned->Write("world").value(), 5u);
  ASSERT_TRUE(owned->Close());
  auto r = owned->Write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "write /tmp/log: file already closed");
  char buf[32];
  ssize_t n = read(fds[0], buf, sizeof(buf));
  ASSERT_EQ(n, 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 0);  // writer end closed by Close
  close(fds[0]);
}

TEST(BackoffTest, PollerRuleWithJitter) {
  double draw = 0.999999;
  Backoff b({.initial = milliseconds(200),
             .multiplier = 2,
             .max = seconds(10),
             .jitter = true,
             .random = [&] { return draw; }});
  // Highest draws: just below each ceiling until the cap.
  const int64_t ceilings_ms[] = {200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000};
  for (int64_t ceiling : ceilings_ms) {
    auto d = duration_cast<milliseconds>(b.Next()).count();
    EXPECT_LE(d, ceiling);
    EXPECT_GE(d, std::min<int64_t>(ceiling - 1, 9999));
  }
  draw = 0;
  b.Reset();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Next(), milliseconds(200));
  EXPECT_EQ(b.Attempt(), 5);
  for (int i = 0; i < 2000; ++i) (void)b.Next();  // no overflow at large attempt counts
  draw = 0.5;
  EXPECT_EQ(b.Next(), seconds(10));
}

TEST(BackoffTest, DeterministicAndRandomized) {
  Backoff plain({.initial = seconds(2), .multiplier = 2, .max = seconds(8)});
  EXPECT_EQ(plain.Next(), seconds(2));
  EXPECT_EQ(plain.Next(), seconds(4));
  EXPECT_EQ(plain.Next(), seconds(8));
  EXPECT_EQ(plain.Next(), seconds(8));

  Backoff randomized({.initial = seconds(1),
                      .multiplier = 2,
                      .max = seconds(100),
                      .randomization_factor = 0.5,
                      .random = [] { return 0.0; }});
  EXPECT_EQ(randomized.Next(), seconds(1));  // 0.5s held at the minimum
  EXPECT_EQ(randomized.Next(), seconds(1));  // 2s * 0.5

  Backoff inverted({.initial = seconds(5), .max = seconds(1), .jitter = true});
  EXPECT_EQ(inverted.Next(), seconds(1));

  Backoff real({.initial = milliseconds(10), .max = seconds(1), .jitter = true});
  for (int i = 0; i < 20; ++i) {
    auto d = real.Next();
    EXPECT_GE(d, milliseconds(10));
    EXPECT_LE(d, seconds(1));
  }
}

}  // namespace
}  // namespace grellix::base
