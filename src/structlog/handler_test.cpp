/*
 * Pins the exact output of the text, JSON and default handlers, then checks derived handlers, a
 * shared threshold, the tee and concurrent logging. The fixture gives each test a fresh in-memory
 * writer, which the handlers under test write to and the test drains with Take. The format tests
 * call Handle directly with a fixed time, so the output can be compared byte for byte. The level,
 * tee and thread tests go through Logger, which adds the Enabled check and the current time, so
 * they search or parse lines instead.
 */
#include "structlog/handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "structlog/logger.h"

namespace grellix::structlog {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Collects output in memory for comparison. The lock keeps the append and the count in step when
// several threads write, and the count lets a test tell one write per record from several smaller
// ones.
class BufferWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    ++writes_;
    return data.size();
  }
  // Empties the buffer as it returns it, so the next comparison sees just what was written since.
  // The write count is not reset.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(data_, {});
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string data_;
  int writes_ = 0;
};

// All nine fractional digits are set and differ, so a time cut to milliseconds (.123) cannot be
// mistaken for one printed in full (.123456789).
const SystemTime kTime = sys_days(year(2025) / 1 / 2) + 15h + 4min + 5s + 123456789ns;

class HandlerTest : public ::testing::Test {
 protected:
  // The handlers print local time, so the zone must be fixed before a record is formatted; with
  // UTC the offset is zero and prints as Z. tzset is needed because localtime_r need not read TZ
  // again by itself.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::shared_ptr<BufferWriter> out_ = std::make_shared<BufferWriter>();
};

// Shared by the text and JSON tables, whose expected lines follow this order. The second "s" at
// the end shows that duplicate keys are neither merged nor moved, and the largest uint64 would
// come out wrong if it passed through a signed integer or a double.
std::vector<Attr> ValueKinds() {
  struct Resolver : LogValuer {
    Value LogValue() const override { return Value::String("resolved"); }
  };
  return {
      String("s", "v"),
      String("empty", ""),
      String("sp", "a b"),
      Int("n", -3),
      Uint64("u", 18446744073709551615ull),
      Float64("f", 1.5),
      Bool("ok", true),
      Duration("d", 90s),
      Time("at", kTime),
      Strings("l", {"a", "b"}),
      Any("m", nlohmann::json{{"a", 1}, {"b", "<x>"}}),
      Any("nil", nullptr),
      Err(base::Error::New("boom here")),
      Valuer("lv", std::make_shared<Resolver>()),
      String("s", "dup"),
  };
}

TEST_F(HandlerTest, TextLines) {
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  // Quoting is decided on the finished text of a value: the list becomes [a b] and is quoted for
  // its space, while <nil> stays bare. The emoji message is quoted for its spaces too, with the
  // emoji itself left unescaped. An empty group prints nothing, and a group without a name puts
  // its members at the level of its parent.
  const Case cases[] = {
      {"simple",
       {kTime, Level::kInfo, "hello", {String("k", "v"), Int("n", 3)}},
       "time=2025-01-02T15:04:05.123Z level=INFO msg=hello k=v n=3\n"},
      {"quoted message",
       {kTime, Level::kInfo, "\xf0\x9f\x9f\xa2 grellix started", {}},
       "time=2025-01-02T15:04:05.123Z level=INFO msg=\"\xf0\x9f\x9f\xa2 grellix started\"\n"},
      {"value kinds",
       {kTime, Level::kError, "m", ValueKinds()},
       "time=2025-01-02T15:04:05.123Z level=ERROR msg=m s=v empty=\"\" sp=\"a b\" n=-3 "
       "u=18446744073709551615 f=1.5 ok=true d=1m30s at=2025-01-02T15:04:05.123Z l=\"[a b]\" "
       "m=\"map[a:1 b:<x>]\" nil=<nil> error=\"boom here\" lv=resolved s=dup\n"},
      {"groups",
       {kTime,
        Level::kInfo,
        "m",
        {Group("g", {Int("a", 1), Group("h", {String("b", "x")})}), Group("empty", {}),
         Group("", {Int("inline", 2)}), Int("after", 3)}},
       "time=2025-01-02T15:04:05.123Z level=INFO msg=m g.a=1 g.h.b=x inline=2 after=3\n"},
      {"odd levels and keys",
       {kTime, Level::kWarn + 1, "line\nbreak", {String("a b", "c"), String("x", "q\"t")}},
       "time=2025-01-02T15:04:05.123Z level=WARN+1 msg=\"line\\nbreak\" \"a b\"=c "
       "x=\"q\\\"t\"\n"},
      {"no time", {SystemTime(), Level::kDebug - 2, "m", {}}, "level=DEBUG-2 msg=m\n"},
  };
  // The threshold is -8, below the lowest level in the table, DEBUG-2 or -6, so no case depends on
  // whether Handle itself filters.
  auto h = NewTextHandler(out_, {.level = Level::kDebug - 4});
  for (const auto& c : cases) {
    ASSERT_TRUE(h->Handle(base::Context(), c.record)) << c.name;
    EXPECT_EQ(out_->Take(), c.want) << c.name;
  }
}

TEST_F(HandlerTest, JSONLines) {
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  const Case cases[] = {
      {"simple",
       {kTime, Level::kInfo, "hello", {String("k", "v"), Int("n", 3)}},
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"hello","k":"v","n":3})"
       "\n"},
      {"value kinds",
       {kTime, Level::kError, "m", ValueKinds()},
       R"({"time":"2025-01-02T15:04:05.123Z","level":"ERROR","msg":"m","s":"v","empty":"",)"
       R"("sp":"a b","n":-3,"u":18446744073709551615,"f":1.5,"ok":true,"d":90000000000,)"
       R"("at":"2025-01-02T15:04:05.123456789Z","l":["a","b"],"m":{"a":1,"b":"<x>"},)"
       R"("nil":null,"error":"boom here","lv":"resolved","s":"dup"})"
       "\n"},
      {"groups",
       {kTime,
        Level::kInfo,
        "m",
        {Group("g", {Int("a", 1), Group("h", {String("b", "x")})}), Group("empty", {}),
         Group("", {Int("inline", 2)}), Int("after", 3)}},
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"m",)"
       R"("g":{"a":1,"h":{"b":"x"}},"inline":2,"after":3})"
       "\n"},
      {"escapes",
       {SystemTime(), Level::kInfo, "a\"b\n<&>", {String("k\t", "\x01")}},
       R"({"level":"INFO","msg":"a\"b\n<&>","k\t":"\u0001"})"
       "\n"},
  };
  auto h = NewJSONHandler(out_);
  for (const auto& c : cases) {
    ASSERT_TRUE(h->Handle(base::Context(), c.record)) << c.name;
    std::string got = out_->Take();
    EXPECT_EQ(got, c.want) << c.name;
    // Guards against a mistake in the expected strings themselves: a line that matches but is not
    // valid JSON still fails.
    EXPECT_TRUE(nlohmann::json::accept(got)) << c.name;
  }
}

TEST_F(HandlerTest, DerivedHandlersKeepOrderAndGroups) {
  struct Case {
    const char* name;
    bool json;
    std::string want;
  };
  const Case cases[] = {
      {"text", false,
       "time=2025-01-02T15:04:05.123Z level=INFO msg=m tunnel_id=t1 tunnel_id=t1 req.a=1 "
       "req.b=2\n"
       "time=2025-01-02T15:04:05.123Z level=INFO msg=m tunnel_id=t1 tunnel_id=t1 req.a=1\n"
       "time=2025-01-02T15:04:05.123Z level=INFO msg=m tunnel_id=t1 tunnel_id=t1 req.a=1 "
       "req.inner.c=3\n"
       "time=2025-01-02T15:04:05.123Z level=INFO msg=m\n"
       "time=2025-01-02T15:04:05.123Z level=INFO msg=m g.b=2\n"},
      {"json", true,
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"m","tunnel_id":"t1",)"
       R"("tunnel_id":"t1","req":{"a":1,"b":2}})"
       "\n"
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"m","tunnel_id":"t1",)"
       R"("tunnel_id":"t1","req":{"a":1}})"
       "\n"
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"m","tunnel_id":"t1",)"
       R"("tunnel_id":"t1","req":{"a":1,"inner":{"c":3}}})"
       "\n"
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"m"})"
       "\n"
       R"({"time":"2025-01-02T15:04:05.123Z","level":"INFO","msg":"m","g":{"b":2}})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto root = c.json ? NewJSONHandler(out_) : NewTextHandler(out_);
    // The repeated tunnel_id must appear twice. WithGroup affects what is added after it, so
    // tunnel_id stays at the top level while a, and later the record's own attributes, land under
    // req.
    auto h = root->WithAttrs({String("tunnel_id", "t1")})
                 ->WithAttrs({String("tunnel_id", "t1")})
                 ->WithGroup("req")
                 ->WithAttrs({Int("a", 1)});
    ASSERT_TRUE(h->Handle({}, {kTime, Level::kInfo, "m", {Int("b", 2)}}));
    // The group still prints without record attributes, because the handler itself holds a=1
    // inside it.
    ASSERT_TRUE(h->Handle({}, {kTime, Level::kInfo, "m", {}}));
    // Deriving "inner" from h must leave h unchanged; the new group nests inside req and follows
    // a.
    ASSERT_TRUE(h->WithGroup("inner")->Handle({}, {kTime, Level::kInfo, "m", {Int("c", 3)}}));
    // A group without attributes leaves no trace.
    ASSERT_TRUE(root->WithGroup("g")->Handle({}, {kTime, Level::kInfo, "m", {}}));
    // An empty group added with WithAttrs contributes nothing, yet g must still open for the
    // record's b, giving g.b=2.
    ASSERT_TRUE(root->WithGroup("g")
                    ->WithAttrs({Group("e", {})})
                    ->Handle({}, {kTime, Level::kInfo, "m", {Int("b", 2)}}));
    // Five records were written since the last Take, so the five lines are compared as one string,
    // which also checks their order.
    EXPECT_EQ(out_->Take(), c.want) << c.name;
  }
}

TEST_F(HandlerTest, DefaultForm) {
  auto h = NewDefaultHandler(out_)->WithAttrs({String("tunnel_id", "t1")});
  ASSERT_TRUE(h->Handle({}, {kTime,
                             Level::kWarn,
                             "poll failed again",
                             {String("error", "dial tcp: refused"), Duration("backoff", 200ms)}}));
  // Built anew from the writer, so the attribute added to h must not show up in this line. In this
  // form the message is printed without quotes even when it holds spaces, unlike attribute values.
  ASSERT_TRUE(NewDefaultHandler(out_)->Handle({}, {kTime, Level::kInfo, "plain", {}}));
  EXPECT_EQ(out_->Take(),
            "2025/01/02 15:04:05 WARN poll failed again tunnel_id=t1 "
            "error=\"dial tcp: refused\" backoff=200ms\n"
            "2025/01/02 15:04:05 INFO plain\n");
  // h came from WithAttrs, so a derived handler must still count as built in.
  EXPECT_TRUE(IsBuiltinHandler(*h));
}

TEST_F(HandlerTest, SharedLevelVariable) {
  auto var = std::make_shared<LevelVar>(Level::kInfo);
  Logger root(NewTextHandler(out_, {.level_var = var}));
  // Derived before the level changes, to show that it reads the shared variable at each call and
  // does not keep the value it was created with.
  Logger derived = root.With({String("component", "x")});
  derived.Debug({}, "hidden");
  EXPECT_EQ(out_->Take(), "");
  var->Set(Level::kDebug);
  derived.Debug({}, "shown");
  EXPECT_NE(out_->Take().find("level=DEBUG msg=shown component=x"), std::string::npos);
  var->Set(Level::kError);
  EXPECT_FALSE(root.Enabled({}, Level::kWarn));
  EXPECT_TRUE(root.Enabled({}, Level::kError));
  // Passes if it does not crash: without a handler, Enabled is false and Log returns before it
  // uses the pointer.
  Logger().Info({}, "a nil logger discards");
}

// Keeps a copy of each record, so the test can look at it after the logging call has returned. The
// members are public because the test reads them directly once logging is over.
class CaptureSink : public Sink {
 public:
  void Handle(const base::Context&, const Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<Record> records;
};

std::vector<std::string> Keys(const Record& r) {
  std::vector<std::string> keys;
  for (const auto& a : r.attrs) keys.push_back(a.key);
  return keys;
}

// The two outputs order attributes differently on purpose: the sink gets a, b, tunnel_id,
// component, while the text line puts the handler's attributes first and the record's own,
// prefixed with g, last.
TEST_F(HandlerTest, TeeGivesSinkRecordAttrsFirst) {
  auto sink = std::make_shared<CaptureSink>();
  auto var = std::make_shared<LevelVar>(Level::kInfo);
  Logger log(NewTeeHandler(NewTextHandler(out_, {.level_var = var}), sink));
  log = log.With({String("tunnel_id", "t1")}).With({String("component", "dispatcher")});
  log.WithGroup("g").Info({}, "m", {Int("a", 1), Int("b", 2)});
  // The tee passes on the text handler's answer to Enabled, so Logger drops this record before the
  // sink can see it and the count below stays at one.
  log.Debug({}, "filtered");
  // An assertion that ends the test here, since the next line indexes the first record.
  ASSERT_EQ(sink->records.size(), 1u);
  const Record& copy = sink->records[0];
  EXPECT_EQ(copy.message, "m");
  EXPECT_EQ(copy.level, Level::kInfo);
  EXPECT_EQ(Keys(copy), (std::vector<std::string>{"a", "b", "tunnel_id", "component"}));
  std::string line = out_->Take();
  EXPECT_NE(line.find("msg=m tunnel_id=t1 component=dispatcher g.a=1 g.b=2\n"), std::string::npos)
      << line;
}

TEST_F(HandlerTest, ConcurrentRecordsStayWhole) {
  auto h = NewJSONHandler(out_)->WithAttrs({String("tunnel_id", "t")});
  constexpr int kThreads = 8, kEach = 200;
  {
    // The threads join when this vector goes out of scope, so every write is finished before the
    // counts below are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads still run; h is
      // shared by reference and outlives them.
      threads.emplace_back([&, t] {
        Logger log(h);
        for (int i = 0; i < kEach; ++i) {
          // The 300 byte pad makes each line long, so that records written in pieces would be more
          // likely to mix.
          log.Info({}, "tick",
                   {Int("thread", t), Int("i", i), String("pad", std::string(300, 'x'))});
        }
      });
    }
  }
  // 8 threads times 200 records must give exactly 1600 writes, one for each record.
  EXPECT_EQ(out_->writes(), kThreads * kEach);
  std::istringstream lines(out_->Take());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // parse throws on a torn or mixed line, which fails the test.
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["tunnel_id"], "t");
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace grellix::structlog
