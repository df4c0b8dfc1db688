/*
 * Follows measurements from instrument to exposition text: a MeterProvider hands out Meters, these
 * create counters, histograms and callback-fed gauges, and Collect turns their state into metric
 * families that are rendered as text. The tests compare or search that text, so names and labels
 * are pinned along with the values. Others cover name conversion by itself, the route through a
 * Registry with gzip, shutdown, and updates from several threads during collection. Tests that
 * need a provider build their own, so no series carry over between them.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

namespace grellix::telemetry {
namespace {

// Inflates until zlib stops answering Z_OK. That is Z_STREAM_END for a complete stream; damaged or
// cut input also ends the loop and yields what was decoded so far.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 asks for the largest window (32 KiB), and adding 16 makes zlib expect a gzip wrapper
  // instead of a zlib one.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

// Collects afresh at each call, which also runs the registered gauge callbacks, so a Render counts
// as one callback run.
std::string Render(MeterProvider& p) { return SerializeText(p.Collect()); }

TEST(TelemetryTest, ExpositionNames) {
  struct Case {
    std::string name, unit;
    internal::Kind kind;
    std::string want;
  };
  using K = internal::Kind;
  // A unit in braces such as {count} adds nothing, while ms, s and By become words unless the name
  // already ends in them. A counter's _total stays last: sent_total with By gets its unit in front
  // of it and becomes sent_bytes_total.
  const Case cases[] = {
      {"harpoon_call_total", "{count}", K::kCounter, "harpoon_call_total"},
      {"commands_poll_cycles", "{count}", K::kCounter, "commands_poll_cycles_total"},
      {"harpoon_call_latency_milliseconds", "ms", K::kHistogram,
       "harpoon_call_latency_milliseconds"},
      {"commands_poll_latency", "s", K::kHistogram, "commands_poll_latency_seconds"},
      {"commands_poll_last_successful_timestamp_seconds", "s", K::kGauge,
       "commands_poll_last_successful_timestamp_seconds"},
      {"harpoon_response_size_bytes", "By", K::kHistogram, "harpoon_response_size_bytes"},
      {"http.client.request.size", "By", K::kCounter, "http_client_request_size_bytes_total"},
      {"liveness", "", K::kGauge, "liveness"},
      {"sent_total", "By", K::kCounter, "sent_bytes_total"},
      {"ratio", "1", K::kGauge, "ratio_ratio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrometheusMetricName(c.name, c.unit, c.kind), c.want) << c.name;
  }
  EXPECT_EQ(PrometheusLabelName("http.route"), "http_route");
  EXPECT_EQ(PrometheusLabelName("9lives"), "key_9lives");
}

// Compares the complete text, so order, number format and the final newline count too. Families
// come out sorted by name: the latency histogram is created after the counter but printed first.
TEST(TelemetryTest, TextExposition) {
  auto p = MeterProvider::New({.resource = {{"service.name", "grellix"}}});
  Meter harpoon = p->GetMeter("harpoon");
  auto calls = harpoon.Int64Counter("harpoon_call_total", "{count}", "Count of calls.").value();
  calls->Add(1, {{"outcome", "ok"}, {"label", "wiki"}});
  calls->Add(2, {{"label", "wiki"}, {"outcome", "ok"}});   // same set in another order
  calls->Add(-5, {{"label", "wiki"}, {"outcome", "ok"}});  // dropped
  auto latency =
      harpoon
          .Float64Histogram("harpoon_call_latency_milliseconds", "ms", "Latency in milliseconds.")
          .value();
  latency->Record(5, {{"error", false}});  // lands in le="5"
  // 12.5 lies between the bounds 10 and 25, so the cumulative count rises to 2 at le="25".
  latency->Record(12.5, {{"error", false}});
  // Above the highest bound, 10000, so it shows in +Inf alone. The sum is 5 + 12.5 + 20000 =
  // 20017.5.
  latency->Record(20000, {{"error", false}});
  Meter health = p->GetMeter("health", "1.2.3");
  auto live = health.Int64ObservableGauge("liveness", "", "Liveness.").value();
  auto reg = health.RegisterCallback([&](Observer& o) { o.Observe(*live, 1); }, {*live}).value();

  // Scope labels are sorted in among the attributes, but le comes last. The version label appears
  // just for the meter that was given a version.
  EXPECT_EQ(Render(*p), R"(# HELP harpoon_call_latency_milliseconds Latency in milliseconds.
# TYPE harpoon_call_latency_milliseconds histogram
harpoon_call_latency_milliseconds_count{error="false",otel_scope_name="harpoon"} 3
harpoon_call_latency_milliseconds_sum{error="false",otel_scope_name="harpoon"} 20017.5
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="0"} 0
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="5"} 1
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="10"} 1
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="25"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="50"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="75"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="100"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="250"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="500"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="750"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="1000"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="2500"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="5000"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="7500"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="10000"} 2
harpoon_call_latency_milliseconds_bucket{error="false",otel_scope_name="harpoon",le="+Inf"} 3
# HELP harpoon_call_total Count of calls.
# TYPE harpoon_call_total counter
harpoon_call_total{label="wiki",otel_scope_name="harpoon",outcome="ok"} 3
# HELP liveness Liveness.
# TYPE liveness gauge
liveness{otel_scope_name="health",otel_scope_version="1.2.3"} 1
# HELP target_info Target metadata
# TYPE target_info gauge
target_info{service_name="grellix"} 1
)");
}

// Adds 1 per attribute set, so a series' value tells how many spellings were folded into it:
// a="2",b="3" is reached by three of the sets and must read 3.
TEST(TelemetryTest, AnAttributeSetNamesOneSeriesWhateverItsOrderAndDuplicates) {
  auto p = MeterProvider::New({.resource = {{"service.name", "grellix"}}});
  auto c = p->GetMeter("m").Int64Counter("c_total", "{count}", "C.").value();
  const std::vector<Attributes> sets = {
      {{"k", "x"}, {"k", "y"}},              // the last of duplicate keys wins: k="y"
      {{"k", "y"}},                          // k="y"
      {{"b", "1"}, {"a", "2"}, {"b", "3"}},  // a="2",b="3"
      {{"a", "2"}, {"b", "3"}},              // a="2",b="3"
      {{"b", "3"}, {"a", "2"}, {"a", "2"}},  // a="2",b="3"
      {{"a", "2"}},                          // a="2" alone is a series of its own
      {{"a", "2"}, {"ab", "3"}},             // so is a key that extends another
      {},
  };
  for (const auto& attrs : sets) c->Add(1, attrs);
  // A set longer than the usual few, with a duplicate of its first key at the end.
  Attributes many;
  for (char k = 'j'; k >= 'c'; --k) many.emplace_back(std::string(1, k), "v");
  many.emplace_back("j", "last");
  c->Add(1, many);
  // The reversal stops short of the final entry. Both lists thus end with j="last", which must win
  // over the earlier j="v", and both calls land in one series.
  std::reverse(many.begin(), many.end() - 1);
  c->Add(1, many);
  const std::string text = Render(*p);
  for (const char* line : {
           R"(c_total{k="y",otel_scope_name="m"} 2)",
           R"(c_total{a="2",b="3",otel_scope_name="m"} 3)",
           R"(c_total{a="2",otel_scope_name="m"} 1)",
           R"(c_total{a="2",ab="3",otel_scope_name="m"} 1)",
           R"(c_total{otel_scope_name="m"} 1)",
           R"(c_total{c="v",d="v",e="v",f="v",g="v",h="v",i="v",j="last",otel_scope_name="m"} 2)",
       }) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  // Two header lines for c_total, six series and three lines for target_info make 11; a set that
  // was not folded would add a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 6 + 3) << text;
}

TEST(TelemetryTest, OneCallbackFeedsSeveralGaugesAndUnregisters) {
  auto p = MeterProvider::New();
  Meter m = p->GetMeter("dispatcher");
  auto cap = m.Int64ObservableGauge("dispatcher_worker_pool_capacity", "{count}").value();
  auto occ = m.Int64ObservableGauge("dispatcher_worker_pool_occupancy", "{count}").value();
  auto other = m.Int64ObservableGauge("unlisted", "").value();
  int runs = 0;
  auto reg = m.RegisterCallback(
                  [&](Observer& o) {
                    ++runs;
                    o.Observe(*cap, 10);
                    o.Observe(*occ, 3, {{"pool", "a"}});
                    o.Observe(*occ, 4, {{"pool", "a"}});  // last one wins
                    o.Observe(*other, 99);                // not registered: ignored
                  },
                  {*cap, *occ})
                 .value();
  std::string text = Render(*p);
  EXPECT_NE(text.find("dispatcher_worker_pool_capacity{otel_scope_name=\"dispatcher\"} 10\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dispatcher_worker_pool_occupancy{otel_scope_name=\"dispatcher\","
                      "pool=\"a\"} 4\n"),
            std::string::npos);
  EXPECT_EQ(text.find("unlisted"), std::string::npos);
  // One collection runs the callback once, not once for each gauge in its list.
  EXPECT_EQ(runs, 1);
  reg.Unregister();
  text = Render(*p);
  EXPECT_EQ(runs, 1);
  // The earlier value 10 is not kept: without its callback the gauge has nothing to report.
  EXPECT_EQ(text.find("dispatcher_worker_pool_capacity"), std::string::npos);
}

// Asking a meter twice for the same name gives two handles on one sum, so 1 from each makes 2. A
// bad name comes back as an error value.
TEST(TelemetryTest, SameInstrumentTwiceAndInvalidNames) {
  auto p = MeterProvider::New();
  Meter m = p->GetMeter("controlplane");
  auto a = m.Counter<int64_t>("commands_poll_errors", "{count}").value();
  auto b = m.Int64Counter("commands_poll_errors", "{count}").value();
  a->Add(1);
  b->Add(1);
  EXPECT_NE(Render(*p).find("commands_poll_errors_total{otel_scope_name=\"controlplane\"} 2"),
            std::string::npos);
  for (const char* bad : {"", "1abc", "has space", "caf\xc3\xa9"}) {
    auto r = m.Float64Histogram(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().what().rfind("telemetry: invalid instrument name \"", 0), 0u);
  }
}

// The order of the steps matters: the plain body is the reference for the zipped one, then comes
// shutdown, and last the provider is destroyed while the registry lives on.
TEST(TelemetryTest, RegistryGzipAndShutdown) {
  Registry registry;
  auto p = MeterProvider::New();
  registry.Register(p->Collector());
  auto c = p->GetMeter("health").Float64Counter("bytes_out", "By").value();
  c->Add(1.5);

  Exposition plain = RenderExposition(registry, "");
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(plain.body.find("bytes_out_bytes_total{otel_scope_name=\"health\"} 1.5\n"),
            std::string::npos)
      << plain.body;
  EXPECT_NE(plain.body.find("target_info{service_name=\"unknown_service:"), std::string::npos);

  // gzip is chosen although it is listed second with a weight below 1. No update happens between
  // the two renders, so the inflated body must equal the plain one.
  Exposition zipped = RenderExposition(registry, "deflate, gzip;q=0.8");
  EXPECT_EQ(zipped.content_encoding, "gzip");
  EXPECT_EQ(Gunzip(zipped.body), plain.body);

  // A weight of 0 means the client refuses the coding, so naming gzip is not enough.
  EXPECT_FALSE(AcceptsGzip("gzip;q=0"));
  EXPECT_FALSE(AcceptsGzip("br, identity"));
  EXPECT_TRUE(AcceptsGzip("GZIP"));

  ASSERT_TRUE(p->Shutdown(base::Context::Background()));
  EXPECT_FALSE(p->Shutdown(base::Context::Background()));
  c->Add(1);  // a no-op now
  EXPECT_TRUE(p->Collect().empty());
  // The provider still exists here, but after shutdown it contributes no families, so the body is
  // empty.
  EXPECT_EQ(RenderExposition(registry, "").body, "");
  p.reset();
  EXPECT_TRUE(registry.Gather().empty());  // the collector went with its provider
}

// Four writers update the instruments while a fifth thread collects. The exact totals at the end
// show that no update was lost to a concurrent collection.
TEST(TelemetryTest, UpdatesRaceWithCollection) {
  auto p = MeterProvider::New();
  Meter m = p->GetMeter("dispatcher");
  auto counter = m.Int64Counter("work", "{count}").value();
  auto hist = m.Histogram<double>("lat", "ms").value();
  auto gauge = m.Int64ObservableGauge("depth").value();
  std::atomic<int64_t> depth{0};
  auto reg =
      m.RegisterCallback([&](Observer& o) { o.Observe(*gauge, depth.load()); }, {*gauge}).value();
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the Render after
    // it sees finished counts. What the threads use is declared outside and outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          counter->Add(1, {{"worker", t % 2 == 0 ? "even" : "odd"}});
          hist->Record(i % 300);
          depth.store(i);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)p->Collect();
    });
  }
  std::string text = Render(*p);
  // Threads 0 and 2 write "even", 2 x 2000 = 4000. The histogram has no attributes, so the four
  // threads share one series with 4 x 2000 = 8000 records.
  EXPECT_NE(text.find("work_total{otel_scope_name=\"dispatcher\",worker=\"even\"} 4000"),
            std::string::npos);
  EXPECT_NE(text.find("lat_milliseconds_count{otel_scope_name=\"dispatcher\"} 8000"),
            std::string::npos);
}

}  // namespace
}  // namespace grellix::telemetry
