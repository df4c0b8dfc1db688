/*
 * Checks the reader against bodies that arrive in pieces of chosen sizes. ReadAllEvents runs a
 * reader over a ChunkedReader until Next fails and hands back the events with that last error. The
 * table test feeds each stream through the cuts that Chunkings makes and expects the same events
 * every time; the other two tests cover a body that fails midway and a line over the limit.
 */
#include "net/sse_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace grellix::net {
namespace {

using base::Context;
using base::ErrorKind;

// Hands the body out in the given pieces, one per Read.
class ChunkedReader : public BodyReader {
 public:
  explicit ChunkedReader(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  Result<size_t> Read(const Context&, std::span<char> buf) override {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return base::Fail(EndOfStream());
    std::string& c = chunks_.front();
    // A piece longer than buf is handed out over several reads, with the rest kept at the front of
    // the deque.
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    return n;
  }

 private:
  std::deque<std::string> chunks_;
};

// Any error ends the loop, not just the end of the body, so callers that care which one it was
// must pass last.
std::vector<SseEvent> ReadAllEvents(std::vector<std::string> chunks, Error* last = nullptr) {
  ChunkedReader body(std::move(chunks));
  SseReader reader(body);
  std::vector<SseEvent> events;
  for (;;) {
    auto ev = reader.Next(Context::Background());
    if (!ev) {
      if (last) *last = ev.error();
      return events;
    }
    events.push_back(*ev);
  }
}

// Every way of cutting the stream into two or three pieces.
std::vector<std::vector<std::string>> Chunkings(const std::string& s) {
  std::vector<std::vector<std::string>> out{{s}};
  for (size_t i = 1; i < s.size(); ++i) {
    out.push_back({s.substr(0, i), s.substr(i)});
    // The second cut moves in steps of three, so the middle piece is 1, 4, 7 and so on bytes long,
    // and no piece is empty.
    for (size_t j = i + 1; j < s.size(); j += 3) {
      out.push_back({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
    }
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

struct Want {
  std::string event;
  std::string data;
  std::string id;
  std::optional<int64_t> retry;
};

TEST(SseReaderTest, StreamsParseTheSameUnderEveryChunking) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<Want> want;
  };
  // Some expectations hang on one byte. "data:  c" loses a single blank and keeps the other,
  // giving " c". In "data: two\r\r" the second CR is the blank line that ends the event. A bare
  // "id" line has an empty value and so resets the ID, which is why "third" has none, while "id:
  // 3" in a block without data still reaches the event after it.
  const std::vector<Case> cases = {
      {"single", "data: hello\n\n", {{"message", "hello", "", std::nullopt}}},
      {"multi-line data joined by LF",
       "data: a\ndata:b\ndata:  c\n\n",
       {{"message", "a\nb\n c", "", std::nullopt}}},
      {"event, id and retry",
       "event: update\nid: 7\nretry: 1500\ndata: {\"x\":1}\n\n",
       {{"update", "{\"x\":1}", "7", 1500}}},
      {"CRLF and lone CR line ends",
       "data: one\r\n\r\ndata: two\r\rdata: three\n\n",
       {{"message", "one", "", std::nullopt},
        {"message", "two", "", std::nullopt},
        {"message", "three", "", std::nullopt}}},
      {"comments and unknown fields ignored",
       ": keep-alive\nfoo: bar\ndata: x\n: more\n\n",
       {{"message", "x", "", std::nullopt}}},
      {"id carries over; event type does not",
       "event: a\nid: 1\ndata: first\n\ndata: second\n\nid\ndata: third\n\n",
       {{"a", "first", "1", std::nullopt},
        {"message", "second", "1", std::nullopt},
        {"message", "third", "", std::nullopt}}},
      {"block without data dispatches nothing",
       "event: ping\n\nid: 3\n\ndata: after\n\n",
       {{"message", "after", "3", std::nullopt}}},
      {"empty data line gives an empty event",
       "data\n\ndata:\n\n",
       {{"message", "", "", std::nullopt}, {"message", "", "", std::nullopt}}},
      {"field without colon and value colons kept",
       "data:a:b: c\n\n",
       {{"message", "a:b: c", "", std::nullopt}}},
      {"invalid retry ignored", "retry: 12a\ndata: x\n\n", {{"message", "x", "", std::nullopt}}},
      {"leading BOM stripped",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {{"message", "bom", "", std::nullopt}}},
      {"unfinished event at the end dropped",
       "data: done\n\ndata: partial\n",
       {{"message", "done", "", std::nullopt}}},
  };
  for (const auto& c : cases) {
    for (const auto& chunks : Chunkings(c.stream)) {
      // A placeholder: ReadAllEvents returns only after an error, so it is always overwritten.
      Error last = Error::New("");
      auto events = ReadAllEvents(chunks, &last);
      std::string where = c.name + " / " + std::to_string(chunks.size()) + " pieces, first " +
                          std::to_string(chunks.front().size());
      // Must stop the test on a mismatch, as the loop below indexes c.want by the position in
      // events.
      ASSERT_EQ(events.size(), c.want.size()) << where;
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, c.want[i].event) << where;
        EXPECT_EQ(events[i].data, c.want[i].data) << where;
        EXPECT_EQ(events[i].id, c.want[i].id) << where;
        EXPECT_EQ(events[i].retry, c.want[i].retry) << where;
      }
      EXPECT_TRUE(base::Is(last, ErrorKind::kEndOfStream)) << where << ": " << last.what();
    }
  }
}

TEST(SseReaderTest, BodyErrorIsPassedOn) {
  class Failing : public BodyReader {
   public:
    Result<size_t> Read(const Context&, std::span<char> buf) override {
      if (!sent_) {
        sent_ = true;
        // One whole event and the start of another in a single read. The first Next returns "x"
        // without reading again; the second finds no line end after "data: y", reads, and gets the
        // error.
        std::string s = "data: x\n\ndata: y";
        std::copy(s.begin(), s.end(), buf.begin());
        return s.size();
      }
      return base::Fail(Error::New("connection reset", ErrorKind::kClosed));
    }
    bool sent_ = false;
  } body;
  SseReader reader(body);
  auto first = reader.Next(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "x");
  auto second = reader.Next(Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrorKind::kClosed));
}

TEST(SseReaderTest, OverlongLineIsAnError) {
  // 106 bytes with no line end against a limit of 32. The size check fails before a second read,
  // so the error is the limit's and not the end of the body.
  ChunkedReader body({"data: " + std::string(100, 'x')});
  SseReader reader(body, 32);
  auto ev = reader.Next(Context::Background());
  ASSERT_FALSE(ev.has_value());
  EXPECT_THAT(ev.error().what(), ::testing::HasSubstr("too long"));
}

}  // namespace
}  // namespace grellix::net
