/*
 * Checks the log buffer from both ends: what Handle stores, as seen through Recent, Since and the
 * JSON form, and what subscribers receive while records arrive and contexts end. Records are made
 * by small helpers, and most tests compare sequence numbers, which start at 1 in each new buffer.
 * The redaction tests compare complete attribute objects, so a key that should have been dropped
 * fails them too. The last tests use threads and rely on cancelling the context to let the readers
 * finish.
 */
#include "adminui/log_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "config/config.h"
#include "log/secrets.h"

namespace grellix::adminui {
namespace {

using namespace std::chrono_literals;

// The level stays at the record's default; tests that need another level or time set it
// afterwards.
structlog::Record rec(std::string msg, std::vector<structlog::Attr> attrs = {}) {
  structlog::Record r;
  r.time = std::chrono::system_clock::now();
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

std::vector<int64_t> seqs(const std::vector<LogEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// Encodes and parses the event again, so expectations apply to the text a client would get. The
// result is a plain json object, so comparisons with it do not depend on key order.
nlohmann::json wire(const LogEvent& e) {
  return nlohmann::json::parse(base::MarshalJSON(nlohmann::ordered_json(e)));
}

TEST(LogBufferTest, RingKeepsTheNewest) {
  auto b = LogBuffer::New(3);
  EXPECT_TRUE(b->Recent(10).empty());
  // Five records into three slots: 1 and 2 are overwritten, 3 to 5 remain.
  for (int i = 1; i <= 5; ++i) b->Handle({}, rec("m" + std::to_string(i)));
  EXPECT_EQ(seqs(b->Recent(10)), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(seqs(b->Recent(2)), (std::vector<int64_t>{4, 5}));
  // A count of 0 means 200, which is then cut to the three events present.
  EXPECT_EQ(seqs(b->Recent(0)), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(b->Capacity(), 3u);
}

TEST(LogBufferTest, ConfiguredCapacity) {
  config::AdminUIConfig cfg;
  EXPECT_EQ(newConfiguredLogBuffer(&cfg)->Capacity(), 2000u);
  cfg.log_buffer_events = -4;
  EXPECT_EQ(newConfiguredLogBuffer(&cfg)->Capacity(), 2000u);
  cfg.log_buffer_events = 7;
  EXPECT_EQ(newConfiguredLogBuffer(&cfg)->Capacity(), 7u);
  // A missing config still gives a working buffer, whereas the missing buffer below reports a
  // capacity of 0.
  EXPECT_EQ(newConfiguredLogBuffer(nullptr)->Capacity(), 2000u);
  EXPECT_EQ(Capacity(nullptr), 0u);
  EXPECT_EQ(StartedAt(nullptr), structlog::SystemTime{});
}

TEST(LogBufferTest, SinceFiltersByTime) {
  auto b = LogBuffer::New(10);
  auto t0 = std::chrono::system_clock::now();
  auto r1 = rec("old");
  r1.time = t0 - 1h;
  auto r2 = rec("new");
  r2.time = t0;
  auto r3 = rec("no time");
  r3.time = {};
  b->Handle({}, r1);
  b->Handle({}, r2);
  b->Handle({}, r3);
  // Record 1 is an hour old and record 3 has no time, so only record 2 passes. An event without a
  // time is dropped as soon as a bound is given.
  EXPECT_EQ(seqs(b->Since(t0 - 1min, 0)), (std::vector<int64_t>{2}));
  // The zero time switches the filter off, which lets the untimed record back in.
  EXPECT_EQ(seqs(b->Since({}, 0)), (std::vector<int64_t>{1, 2, 3}));
}

// A value computed on demand; it shows up as "computed" only if the buffer resolves valuers before
// it looks at the kind.
class Lazy : public structlog::LogValuer {
 public:
  structlog::Value LogValue() const override { return structlog::Value::String("computed"); }
};

TEST(LogBufferTest, AttributesAreConvertedAndRedacted) {
  // Must come before Handle: text is redacted when it is captured, and reading it back applies no
  // further masking.
  log::RegisterSecrets({"the-runtime-key"});
  auto b = LogBuffer::New(10);
  b->Handle({}, rec("Authorization: Bearer xyz uses the-runtime-key",
                    {
                        structlog::String("api-key", "k"),
                        structlog::Any("nested", nlohmann::json{{"Password", "p"}, {"ok", 1}}),
                        structlog::Group("grp", {structlog::String("secret", "s")}),
                        structlog::Group("empty", {}),
                        structlog::Group("", {structlog::Int("dropped", 1)}),
                        structlog::Err(base::Error::New("dial postgres://u:p@db failed")),
                        structlog::Duration("took", 1500ms),
                        structlog::Any("bytes", nlohmann::json::array({104, 105})),
                        structlog::Valuer("lazy", std::make_shared<Lazy>()),
                        structlog::Int("dup", 1),
                        structlog::Int("dup", 2),
                        structlog::Uint64("u", 7),
                        structlog::Bool("b", true),
                        structlog::String("", "no key"),
                        structlog::String("note", "key the-runtime-key"),
                        structlog::String("command", "srv --token=T0K --api-key K3Y -v"),
                    }));
  auto ev = b->Recent(1).at(0);
  auto j = wire(ev);
  // issue 75: the header's value ends with its credential; the words after it stay, the run's
  // key among them masked.
  EXPECT_EQ(j["message"], "Authorization: Bearer [REDACTED] uses [REDACTED]");
  // The keys "empty", "" and "dropped" are missing here on purpose: an empty group, a group
  // without a name and an attribute without a key leave nothing behind. "dup" holds the later of
  // its two values.
  auto want = nlohmann::json::parse(R"({
    "api-key": "[REDACTED]",
    "nested": {"Password": "[REDACTED]", "ok": 1},
    "grp": {"secret": "[REDACTED]"},
    "error": "dial postgres://[REDACTED]@db failed",
    "took": "1.5s",
    "bytes": [104, 105],
    "lazy": "computed",
    "dup": 2, "u": 7, "b": true,
    "note": "key [REDACTED]",
    "command": "srv --token=[REDACTED] --api-key [REDACTED] -v"})");
  EXPECT_EQ(j["attrs"], want);
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["level"], "INFO");
}

TEST(LogBufferTest, SensitiveGroupIsReplacedWhole) {
  auto b = LogBuffer::New(10);
  // The member "a" is harmless in itself; it vanishes because the group's own name is sensitive
  // and is tested before the group is opened.
  b->Handle({}, rec("m", {structlog::Group("Authorization", {structlog::String("a", "b")})}));
  EXPECT_EQ(wire(b->Recent(1)[0])["attrs"], nlohmann::json({{"Authorization", "[REDACTED]"}}));
}

TEST(LogBufferTest, WireFormOfOddValues) {
  auto b = LogBuffer::New(10);
  auto r = rec("bad \xff utf8",
               {structlog::Float64("nan", std::nan("")), structlog::String("inv", "x\xc3")});
  // A level between the named ones is written as the name below it plus the distance, here INFO+2.
  r.level = structlog::Level::kInfo + 2;
  b->Handle({}, r);
  b->Handle({}, rec("plain"));
  auto events = b->Recent(2);
  std::string text = base::MarshalJSON(nlohmann::ordered_json(events[0]));
  EXPECT_NE(text.find(R"("level":"INFO+2")"), std::string::npos) << text;
  // JSON has no NaN, so the value arrives as null while the key stays.
  EXPECT_NE(text.find(R"("nan":null)"), std::string::npos) << text;
  // The doubled backslash makes this look for the six-character escape in the text, not for the
  // replacement character itself.
  EXPECT_NE(text.find("\\ufffd"), std::string::npos) << text;
  std::string plain = base::MarshalJSON(nlohmann::ordered_json(events[1]));
  EXPECT_EQ(plain.find("attrs"), std::string::npos) << plain;
  // Position 0 pins the order of the first keys, which the parsed form used elsewhere cannot show.
  EXPECT_EQ(plain.find(R"({"seq":2,"time":")"), 0u) << plain;
}

TEST(LogBufferTest, TimeIsLocalRFC3339Nano) {
  structlog::SystemTime t{std::chrono::seconds(1700000000) + 500ms};
  setenv("TZ", "UTC", 1);
  // Makes the C library pick up the changed TZ. Without it the local offset could still be the
  // machine's own and the expected "Z" would not appear.
  tzset();
  EXPECT_EQ(logTimeString(t), "2023-11-14T22:13:20.5Z");
}

TEST(LogBufferTest, SlowSubscriberLosesEventsButTheRingKeepsTheNewest) {
  auto b = LogBuffer::New(50);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto sub = b->Subscribe(ctx);
  // Nobody reads during the loop, so the queue fills at 256 and events 257 to 300 are refused. The
  // ring of 50 meanwhile moves on and ends with 251 to 300.
  for (int i = 0; i < 300; ++i) b->Handle({}, rec("m"));
  LogEvent ev;
  std::vector<int64_t> got;
  while (sub->Next(0ns, &ev) == LogSubscription::kEvent) got.push_back(ev.seq);
  ASSERT_EQ(got.size(), kSubscriberQueueSize);
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), 256);
  EXPECT_EQ(seqs(b->Recent(1)), (std::vector<int64_t>{300}));
  cancel();
}

TEST(LogBufferTest, ContextEndRemovesAndClosesTheQueue) {
  auto b = LogBuffer::New(5);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto sub = b->Subscribe(ctx);
  EXPECT_EQ(b->Subscribers(), 1u);
  LogEvent ev;
  EXPECT_EQ(sub->Next(1ms, &ev), LogSubscription::kTimeout);
  // Works in either order: if cancel comes first, Next sees the closed flag at once; otherwise
  // closing wakes it well before the 10 seconds. ev is left alone by the main thread until the
  // join.
  std::jthread waiter([&] { EXPECT_EQ(sub->Next(10s, &ev), LogSubscription::kClosed); });
  cancel();
  waiter.join();
  EXPECT_EQ(b->Subscribers(), 0u);
  // A subscription with an ended context is closed at once; earlier events are not replayed.
  b->Handle({}, rec("m"));
  // The context has already ended, so the subscription is registered and removed again within this
  // call.
  auto late = b->Subscribe(ctx);
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(b->Subscribers(), 0u);
}

TEST(LogBufferTest, ConcurrentLoggersAndSubscribers) {
  auto b = LogBuffer::New(64);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::jthread> readers;
  std::atomic<int> received{0};
  for (int i = 0; i < 4; ++i) {
    // The subscription is made in the capture, on the main thread, so all four queues exist before
    // the first writer starts.
    readers.emplace_back([&, sub = b->Subscribe(ctx)] {
      LogEvent ev;
      while (sub->Next(1s, &ev) != LogSubscription::kClosed) received++;
    });
  }
  {
    // The inner scope joins the writers at its end, so all 800 records are stored before the ring
    // is examined.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        for (int n = 0; n < 200; ++n) b->Handle({}, rec("w", {structlog::Int("n", n)}));
      });
    }
  }
  auto all = b->Recent(64);
  EXPECT_EQ(all.size(), 64u);
  cancel();
  // Joins the readers, whose loops end only on kClosed; cancel must therefore come first.
  readers.clear();
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(b->Subscribers(), 0u);
}

}  // namespace
}  // namespace grellix::adminui
