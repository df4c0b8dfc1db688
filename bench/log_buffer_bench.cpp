// The admin UI's log buffer: the cost of LogBuffer::Handle for one record (attribute
// conversion, the nine redaction passes, the literal secrets, the ring store and the offer to
// every subscriber), with 8 subscribers drained by threads of their own, and without any.
//
//   build/bench/bench/grellix_log_buffer_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "adminui/log_buffer.h"
#include "base/context.h"
#include "log/secrets.h"

namespace {

using namespace std::chrono_literals;
using grellix::adminui::LogBuffer;
using grellix::adminui::LogEvent;
using grellix::adminui::LogSubscription;
using grellix::base::Context;
namespace structlog = grellix::structlog;

// Records shaped like the agent's own: a relay line, a poll line with a URL holding a
// password, an HTTP line with a bearer header, a plain start-up line.
std::vector<structlog::Record> SampleRecords() {
  auto rec = [](std::string msg, std::vector<structlog::Attr> attrs) {
    structlog::Record r;
    r.time = std::chrono::system_clock::now();
    r.message = std::move(msg);
    r.attrs = std::move(attrs);
    return r;
  };
  return {
      rec("mcp request forwarded",
          {structlog::String("component", "forwarding"), structlog::String("request_id", "r-1234"),
           structlog::String("tunnel_request_id", "t-5678"), structlog::Int("status", 200),
           structlog::Duration("took", 3ms)}),
      rec("poll failed",
          {structlog::String("component", "poll"),
           structlog::String("url", "https://user:hunter22@cp.example/v1/poll?api_key=abcdef123"),
           structlog::Int64("retry_in_ms", 500)}),
      rec("raw http request",
          {structlog::String("component", "httpraw"),
           structlog::String("headers",
                             "Authorization: Bearer eyJhbGciOi.payload.sig\r\nAccept: */*"),
           structlog::Any("body", nlohmann::json{{"password", "p"}, {"items", {1, 2, 3}}})}),
      rec("grellix startup summary", {structlog::String("health_url", "http://127.0.0.1:8080"),
                                      structlog::Bool("quarn_detected", false)}),
  };
}

// The run's literal secrets, registered once as the loader registers them.
std::shared_ptr<LogBuffer> newBuffer() {
  grellix::log::RegisterSecrets({"the-runtime-key-0123456789", "hunter22"});
  return LogBuffer::New(2000);
}

void BM_Handle8Subscribers(benchmark::State& state) {
  auto buffer = newBuffer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([sub = buffer->Subscribe(ctx)] {
      LogEvent ev;
      while (sub->Next(1s, &ev) != LogSubscription::kClosed) {
      }
    });
  }
  const auto records = SampleRecords();
  size_t i = 0;
  for (auto _ : state) buffer->Handle({}, records[i++ % records.size()]);
  state.SetItemsProcessed(state.iterations());
  cancel();
}
BENCHMARK(BM_Handle8Subscribers)->UseRealTime();

void BM_HandleNoSubscribers(benchmark::State& state) {
  auto buffer = newBuffer();
  const auto records = SampleRecords();
  size_t i = 0;
  for (auto _ : state) buffer->Handle({}, records[i++ % records.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleNoSubscribers);

}  // namespace

BENCHMARK_MAIN();
