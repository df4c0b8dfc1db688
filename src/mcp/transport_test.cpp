/*
 * Exercises the newline-delimited transport, the in-memory pair and the logging wrapper from
 * outside, through Connect, Read, Write and Close. The descriptor tests put raw bytes into one end
 * of a real pipe and check what a connection makes of them, so framing, skipping and errors are
 * tested against the kernel's own buffering. Ownership is split: the transport's reader and writer
 * take in.r and out.w, and the test closes the opposite ends itself. Input that could fill a pipe
 * is written from a second thread while the main thread reads.
 */
#include "mcp/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawnp needs it to hand the child this
// process's environment.
extern char** environ;

namespace grellix::mcp {
namespace {

using base::Context;
using base::ErrorKind;
using namespace std::chrono_literals;

// Has no destructor on purpose of ownership: each descriptor is either handed to a reader or
// writer, which then owns it, or closed by hand. Closing here as well would close a number twice.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec matters for the test that spawns a child: if the child inherited the write end
    // of its own input pipe, it would never see the end of that input.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

TEST(IoTransportTest, ReadsLinesSkipsJunkAndSharesStreamAcrossConnections) {
  Pipe in, out;
  std::vector<std::string> skipped;
  IoTransportOptions opts;
  opts.on_skip = [&](std::string_view line, const base::Error&) { skipped.emplace_back(line); };
  auto t = NewIoTransport(NewFdReader(in.r), NewFdWriter(out.w), opts);
  // Four cases in one write: CR LF must count as one line end, the junk line must be reported, the
  // empty line after it must pass without a report, and a notification has no ID.
  std::string data =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\n"
      "not json\n\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n";
  ASSERT_EQ(write(in.w, data.data(), data.size()), static_cast<ssize_t>(data.size()));

  auto c1 = t->Connect(Context::Background());
  auto c2 = t->Connect(Context::Background());
  auto m1 = (*c1)->Read(Context::Background());
  ASSERT_TRUE(m1) << m1.error().what();
  EXPECT_EQ(m1->id, JsonRpcId::Number(1));
  // The read on c1 may already have pulled in bytes past its own line. They must reach c2, so the
  // buffered remainder has to belong to the transport and not to one connection.
  auto m2 = (*c2)->Read(Context::Background());
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->method, "notifications/x");
  EXPECT_EQ(skipped, std::vector<std::string>{"not json"});

  ASSERT_TRUE((*c1)->Write(Context::Background(), NewCall(JsonRpcId::String("a"), "ping", "")));
  char buf[256];
  ssize_t n = read(out.r, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\n");

  // End of stream, then a closed connection.
  close(in.w);
  // The other connection is still open here, so this must be the end of the stream and not
  // kClosed; the order of these checks keeps the two errors apart.
  EXPECT_TRUE(base::Is((*c1)->Read(Context::Background()).error(), ErrorKind::kEndOfStream));
  ASSERT_TRUE((*c1)->Close());
  // c2 was never closed itself. It fails because both connections use the same two ends, which c1
  // closed.
  EXPECT_TRUE(base::Is((*c2)->Read(Context::Background()).error(), ErrorKind::kClosed));
  EXPECT_TRUE(base::Is((*c2)->Write(Context::Background(), NewNotification("x", "")).error(),
                       ErrorKind::kClosed));
  // Connecting after the close still succeeds; the failure shows up at the first Read.
  auto c3 = t->Connect(Context::Background());
  EXPECT_TRUE(base::Is((*c3)->Read(Context::Background()).error(), ErrorKind::kClosed));
  close(out.r);
}

TEST(IoTransportTest, BlockedReadEndsWithContextOrClose) {
  Pipe in, out;
  auto t = NewIoTransport(NewFdReader(in.r), NewFdWriter(out.w));
  auto c = *t->Connect(Context::Background());
  // A read that runs out of time must leave the connection open, since the same connection is read
  // again below and has to report kClosed then.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = c->Read(ctx);
  EXPECT_TRUE(base::Is(r.error(), ErrorKind::kDeadlineExceeded));

  // The delay makes it likely that the main thread is already blocked in Read. The expected error
  // is the same if Close happens to come first, because closing is sticky.
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)c->Close();
  });
  EXPECT_TRUE(base::Is(c->Read(Context::Background()).error(), ErrorKind::kClosed));
  close(in.w);
  close(out.r);
}

TEST(IoTransportTest, OverlongLineFails) {
  Pipe in, out;
  IoTransportOptions opts;
  opts.max_line = 1024;
  auto t = NewIoTransport(NewFdReader(in.r), NewFdWriter(out.w), opts);
  auto c = *t->Connect(Context::Background());
  std::jthread writer([&] {
    // 65536 bytes without a line end, 64 times the limit of 1024. The read must give up by length,
    // as no line end ever arrives.
    std::string big(64 * 1024, 'x');
    [[maybe_unused]] auto n = write(in.w, big.data(), big.size());
    close(in.w);
  });
  auto r = c->Read(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("exceeds"), std::string::npos);
  writer.join();
  close(out.r);
}

// issue 66 decided: with fail_undecodable, only a line that can be an answer (a JSON object
// with a top-level "id", however malformed, deep or long around it) fails the read, naming that
// ID; any other line is skipped and reported; an over-long line is read to its end, so the
// next line is read whole. issue 72 decided: each object of a line (glued ones, an array's) is
// taken as a line of its own, a lone CR ends a line, the cap holds for a line whose end came in
// the same read, and the ID is the last top-level "id" member, its key read as JSON reads it.
// Each row is followed by a good line, which must be read next.
TEST(IoTransportTest, OnlyALineThatNamesAnIDFailsTheRead) {
  // One expected read result. A default JsonRpcId is not used by the rows: a message without an ID
  // is given as JsonRpcId::None().
  struct Got {
    bool fails = false;  // an undecodable line naming id; else a message with that id
    JsonRpcId id;
  };
  struct Row {
    std::string name;
    std::string line;
    std::vector<Got> got;    // what the reads give before the good line; nothing: skipped
    std::string words = "";  // in the first failed read's words, when given
  };
  // Twice the 1024-byte limit set for each row, so a line holding it is too long whatever
  // surrounds it.
  const std::string over(2048, 'a');
  auto fails = [](JsonRpcId id) { return Got{true, std::move(id)}; };
  auto message = [](JsonRpcId id) { return Got{false, std::move(id)}; };
  const auto num = [](int64_t v) { return JsonRpcId::Number(v); };
  const std::string answer1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string answer2 = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  // The rows pin down which ID counts. In the row with an id inside a string, 5 is text and 8 is
  // the member, so 8 is expected. In the row with other values in an array, id 5 sits in a nested
  // array and is passed over, while id 4 belongs to a direct element and fails the read. With ids
  // 1 and 8 in one object, 8 wins.
  const std::vector<Row> rows = {
      {"malformed past its ID", R"({"jsonrpc":"2.0","id":7,"result":{"x":}})", {fails(num(7))}},
      {"an inner id is not the answer's",
       R"({"result":{"a":{"id":9}},"id":"s","x":])",
       {fails(JsonRpcId::String("s"))}},
      {"an id inside a string", R"({"note":"\"id\":5","id":8 , broken)", {fails(num(8))}},
      {"blanks around", R"(  {"id" : 12 , bad)", {fails(num(12))}},
      {"its ID after a malformed part",
       R"({"jsonrpc":"2.0","result":{"x":},"id":3})",
       {fails(num(3))}},
      {"no ID before it ends", R"({"jsonrpc":"2.0","result":{"x":)", {}},
      {"a null ID", R"({"id":null,"error":{}}x)", {}},
      {"log text", "debug: id 1", {}},
      {"a byte-order mark", "\xEF\xBB\xBF" + answer1, {}},
      {"over the cap, the ID last",
       R"({"result":")" + over + R"(","id":6})",
       {fails(num(6))},
       "exceeds 1024 bytes"},
      {"over the cap without an ID", over, {}},
      {"an array of one answer", "[" + answer1 + "]", {message(num(1))}},
      {"an array of a foreign answer and the own",
       "[" + answer2 + " , " + answer1 + "]",
       {message(num(2)), message(num(1))}},
      {"an array holding a malformed answer",
       R"([{"jsonrpc":"2.0","id":3,"result":{"x":}}])",
       {fails(num(3))}},
      {"an array of numbers", "[1,2,3]", {}},
      {"an array of other values, then an answer",
       R"([[1,{"id":5}],"x",{"id":4,"x":}])",
       {fails(num(4))}},
      {"over the cap, an array naming two",
       R"([{"result":")" + over + R"(","id":10},{"id":11}])",
       {fails(num(10)), fails(num(11))},
       "exceeds 1024 bytes"},
      {"glued answers", answer1 + answer2, {message(num(1)), message(num(2))}},
      {"an answer glued behind a notification",
       R"({"jsonrpc":"2.0","method":"notifications/x"})" + answer2,
       {message(JsonRpcId::None()), message(num(2))}},
      {"an answer behind a lone CR", answer1 + "\r" + answer2, {message(num(1)), message(num(2))}},
      {"an escaped key", R"({"jsonrpc":"2.0","\u0069\u0064":7,"x":})", {fails(num(7))}},
      {"two IDs: the last", R"({"jsonrpc":"2.0","id":1,"id":8,"x":})", {fails(num(8))}},
      {"an escaped key that is not id", R"({"jsonrpc":"2.0","\u0069\u0065":7,"x":})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh pipe and transport for each row, so leftovers of one row can't be read as results of
    // the next.
    Pipe in, out;
    std::vector<std::string> skipped;
    IoTransportOptions opts;
    opts.max_line = 1024;
    opts.fail_undecodable = true;
    opts.on_skip = [&](std::string_view line, const base::Error&) { skipped.emplace_back(line); };
    auto t = NewIoTransport(NewFdReader(in.r), NewFdWriter(out.w), opts);
    auto c = *t->Connect(Context::Background());
    std::jthread writer([&] {
      std::string data = row.line + "\n{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n";
      [[maybe_unused]] auto n = write(in.w, data.data(), data.size());
    });
    // One deadline covers all reads of the row, so a message that gets lost shows as a failed read
    // instead of a hang.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    bool first = true;
    for (const auto& want : row.got) {
      auto got = c->Read(ctx);
      if (want.fails) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(IsUndecodableLine(got.error())) << got.error().what();
        EXPECT_EQ(UndecodableLineID(got.error()), want.id) << got.error().what();
        // The wording is checked on the first read alone; the row naming 10 and 11 still has both
        // IDs checked.
        if (first && !row.words.empty()) {
          EXPECT_NE(got.error().what().find(row.words), std::string::npos) << got.error().what();
        }
      } else {
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(got->id, want.id);
      }
      first = false;
    }
    // Getting 99 here shows that the bad line was consumed exactly to its end and that the
    // connection survived the failed reads.
    auto next = c->Read(ctx);
    ASSERT_TRUE(next) << next.error().what();
    EXPECT_EQ(next->id, JsonRpcId::Number(99));
    // A line that yields nothing is reported once as a whole: [1,2,3] gives one report, not three.
    // When a line yields any result, its other values go unreported, such as the "x" beside id 4.
    EXPECT_EQ(skipped.size(), row.got.empty() ? 1u : 0u);
    writer.join();
    close(in.w);
    close(out.r);
  }
}

// (issue 72) A line gives at most 1024 values; the rest of it is not read.
TEST(IoTransportTest, ALineGivesAtMostOneThousandTwentyFourValues) {
  Pipe in, out;
  IoTransportOptions opts;
  opts.fail_undecodable = true;
  auto t = NewIoTransport(NewFdReader(in.r), NewFdWriter(out.w), opts);
  auto c = *t->Connect(Context::Background());
  std::jthread writer([&] {
    std::string data;
    // 1100 objects of 30 bytes make 33000 bytes, far below the default max_line of 16 MiB, so the
    // count of values is the limit that applies, not the length.
    for (int i = 0; i < 1100; ++i) data += R"({"jsonrpc":"2.0","method":"n"})";
    data += "\n{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n";
    [[maybe_unused]] auto n = write(in.w, data.data(), data.size());
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  for (int i = 0; i < 1024; ++i) {
    auto got = c->Read(ctx);
    ASSERT_TRUE(got) << i << ": " << got.error().what();
    ASSERT_EQ(got->method, "n") << i;
  }
  // The 76 objects past the 1024th are dropped without an error, and the following line is still
  // read whole.
  auto next = c->Read(ctx);
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(next->id, JsonRpcId::Number(99));
  writer.join();
  close(in.w);
  close(out.r);
}

TEST(IoTransportTest, RoundTripThroughRealChild) {
  Pipe to_child, from_child;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates made on 0 and 1 don't carry the close-on-exec flag, so just these two ends
  // survive into the child.
  posix_spawn_file_actions_adddup2(&fa, to_child.r, 0);
  posix_spawn_file_actions_adddup2(&fa, from_child.w, 1);
  pid_t pid;
  char* argv[] = {const_cast<char*>("cat"), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends. While it held from_child.w, the reader could
  // not see the end of the stream even after the child exited.
  close(to_child.r);
  close(from_child.w);

  auto t = NewIoTransport(NewFdReader(from_child.r), NewFdWriter(to_child.w));
  auto c = *t->Connect(Context::Background());
  // All 100 calls are written before the first read. At roughly 70 bytes a line that is about 7
  // KB, which the pipes can hold, so neither side waits for the other.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(c->Write(Context::Background(),
                         NewCall(JsonRpcId::Number(i), "tools/call", R"({"n":[1,2,3]})")));
  }
  for (int i = 0; i < 100; ++i) {
    auto m = c->Read(Context::Background());
    ASSERT_TRUE(m) << m.error().what();
    EXPECT_EQ(m->id, JsonRpcId::Number(i));
    // The parameters must come back as the same text, not merely as equal JSON.
    EXPECT_EQ(m->params, R"({"n":[1,2,3]})");
  }
  // Closing the connection closes the child's standard input, which is what makes cat exit. The
  // wait below would block forever without it.
  ASSERT_TRUE(c->Close());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(InMemoryTransportTest, PairCarriesMessagesAndCloseEndsBothSides) {
  auto pair = NewInMemoryTransports();
  auto client = *pair.client->Connect(Context::Background());
  auto server = *pair.server->Connect(Context::Background());
  // Written and read on one thread, so the pipe has to hold the message until the server asks for
  // it.
  ASSERT_TRUE(client->Write(Context::Background(), NewCall(JsonRpcId::Number(1), "ping", "")));
  auto got = server->Read(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "ping");
  ASSERT_TRUE(server->Write(Context::Background(), NewResult(JsonRpcId::Number(1), "{}")));
  EXPECT_TRUE(client->Read(Context::Background()));

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (void)client->Close();
  });
  // The peer's close is seen as kClosed, not as the end of the stream, because closing either end
  // closes the pipe for both.
  EXPECT_TRUE(base::Is(server->Read(Context::Background()).error(), ErrorKind::kClosed));
  closer.join();
  auto later = *pair.client->Connect(Context::Background());
  EXPECT_FALSE(later->Write(Context::Background(), NewNotification("x", "")));
}

TEST(LoggingTransportTest, OneLinePerEvent) {
  auto pair = NewInMemoryTransports();
  std::vector<std::string> lines;
  // Only the client side is wrapped. The server's write below therefore adds no line of its own;
  // it shows up once, when the client reads it.
  auto logged =
      NewLoggingTransport(pair.client, [&](std::string_view l) { lines.emplace_back(l); });
  auto c = *logged->Connect(Context::Background());
  auto s = *pair.server->Connect(Context::Background());
  ASSERT_TRUE(c->Write(Context::Background(), NewNotification("a", "")));
  ASSERT_TRUE(s->Write(Context::Background(), NewResult(JsonRpcId::Number(2), "{}")));
  ASSERT_TRUE(c->Read(Context::Background()));
  (void)c->Close();
  EXPECT_FALSE(c->Read(Context::Background()));
  // One write, one read and one failed read. Close adds no line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(write: {"jsonrpc":"2.0","method":"a"})");
  EXPECT_EQ(lines[1], R"(read: {"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(lines[2], "read error: connection closed");
}

}  // namespace
}  // namespace grellix::mcp
