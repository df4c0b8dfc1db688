// The support bundle at its largest: one export of a full 100000-event log buffer (the
// buffer's maximum) with the runtime snapshot, a metrics text and three small views, built in
// memory as /api/logs/export builds it. Reports the time per bundle, the archive size and the
// process's peak resident memory before and after the exports.
//
//   build/bench/bench/grellix_log_export_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adminui/log_buffer.h"
#include "adminui/log_export.h"
#include "adminui/runtime_snapshot.h"
#include "config/config.h"

namespace {

using namespace std::chrono_literals;
namespace adminui = grellix::adminui;
namespace structlog = grellix::structlog;

constexpr int64_t kEvents = 100000;

double peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Records shaped like the agent's own relay and poll lines.
std::shared_ptr<adminui::LogBuffer> fullBuffer() {
  auto buffer = adminui::LogBuffer::New(kEvents);
  auto now = std::chrono::system_clock::now();
  for (int64_t i = 0; i < kEvents; ++i) {
    structlog::Record r;
    r.time = now - std::chrono::milliseconds(kEvents - i);
    if (i % 2 == 0) {
      r.message = "mcp request forwarded";
      r.attrs = {structlog::String("component", "forwarding"),
                 structlog::String("request_id", "r-" + std::to_string(i)),
                 structlog::String("tunnel_request_id", "t-" + std::to_string(i)),
                 structlog::Int("status", 200), structlog::Duration("took", 3ms)};
    } else {
      r.message = "poll cycle finished";
      r.attrs = {structlog::String("component", "poll"),
                 structlog::String("url", "https://cp.example.test/v1/tunnels/t/poll"),
                 structlog::Int64("commands", i % 5)};
    }
    buffer->Handle({}, r);
  }
  return buffer;
}

std::string metricsText() {
  std::string out;
  for (int i = 0; i < 400; ++i) {
    out += "# TYPE grellix_metric_" + std::to_string(i) + " gauge\ngrellix_metric_" +
           std::to_string(i) + "{route=\"/v1/x\"} " + std::to_string(i * 3) + "\n";
  }
  return out;
}

void BM_BuildFullBundle(benchmark::State& state) {
  auto buffer = fullBuffer();
  const double rss_before = peakRSSMiB();
  grellix::config::Config cfg;
  cfg.runtime.config_file = "/etc/grellix/run.yaml";
  cfg.runtime.config_file_contents = "control_plane:\n  api_key: env:KEY\n  tunnel_id: t\n";
  auto runtime =
      adminui::NewRuntimeSnapshotProvider(std::make_shared<const grellix::config::Config>(cfg));
  adminui::metricsSnapshot metrics{std::string(adminui::kMetricsSnapshotFile), metricsText()};
  nlohmann::ordered_json view = {{"channels", {{{"name", "main"}, {"url", "https://h/x?k=v"}}}},
                                 {"authorization", "Bearer x"}};
  auto encoder = [&view](nlohmann::ordered_json& j) { j = view; };
  size_t bytes = 0;
  size_t events = 0;
  for (auto _ : state) {
    adminui::logsArchiveInput in;
    in.exported_at = std::chrono::system_clock::now();
    in.window = 1440min;
    in.events = buffer->Since(in.exported_at - in.window, static_cast<int>(buffer->Capacity()));
    in.capacity = buffer->Capacity();
    in.runtime = adminui::callRuntimeSnapshot(&runtime);
    in.metrics = metrics;
    in.admin = {encoder, encoder, encoder};
    auto archive = adminui::buildLogsArchive(in);
    if (!archive) {
      state.SkipWithError(archive.error().what().c_str());
      return;
    }
    events = in.events.size();
    bytes = archive->size();
    benchmark::DoNotOptimize(archive->data());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["archive_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rss_full_buffer_MiB"] = rss_before;
  state.counters["peak_rss_after_exports_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_BuildFullBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
