// The support bundle: one tar.gz built in memory per /api/logs/export request, with the
// redacted log records of a window, a manifest, a README, the runtime snapshot, a Prometheus
// snapshot of the metrics and re-redacted copies of the status, system and OAuth views.
//
//   auto archive = buildLogsArchive({.events = events, .exported_at = now, .window = 30min,
//                                    .capacity = 2000, .runtime = rt, .metrics = m,
//                                    .admin = views});
//   if (!archive) ...;   // archive->size() bytes of gzip
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "adminui/log_buffer.h"
#include "adminui/runtime_snapshot.h"
#include "base/error.h"
#include "base/time.h"
#include "net/server.h"

namespace grellix::adminui {

struct routeParams;

inline constexpr std::chrono::minutes kDefaultExportWindow{30};
inline constexpr std::chrono::minutes kMaxExportWindow{1440};
inline constexpr std::string_view kMetricsSnapshotFile = "grellix.metrics.prom";

// Prometheus text of the metrics at one moment; no file name: no metrics entry.
struct metricsSnapshot {
  std::string filename;
  std::string body;
};
using MetricsSnapshotProvider = std::function<base::Result<metricsSnapshot>()>;

// GET /metrics served in-process by handler into an in-memory writer; without a handler an
// empty snapshot. A status other than 200 is "capture metrics snapshot: unexpected status %d".
MetricsSnapshotProvider NewMetricsSnapshotProvider(std::shared_ptr<net::Handler> handler);
base::Result<metricsSnapshot> callMetricsSnapshot(const MetricsSnapshotProvider* provider);

// A view, encoded when the archive is written; an exception is an encoding failure. A missing
// encoder gives an empty object.
using viewEncoder = std::function<void(nlohmann::ordered_json&)>;
struct logExportAdminSnapshots {
  viewEncoder status;
  viewEncoder system;
  viewEncoder oauth;
};
using AdminSnapshotProvider = std::function<logExportAdminSnapshots()>;

// The status, system and OAuth views over the route inputs, built in that order at the call.
AdminSnapshotProvider newAdminSnapshotProvider(const routeParams& params);
logExportAdminSnapshots callAdminSnapshots(const AdminSnapshotProvider* provider);

// The first "minutes" value as a decimal integer (a sign allowed): positive values capped at
// 1440 minutes; anything else 30 minutes.
std::chrono::minutes parseExportWindow(const net::ServerRequest& r);

// "grellix-logs-YYYYMMDDTHHMMSSZ.tar.gz" for the UTC time t.
std::string logsArchiveName(base::SystemTime t);

struct logsArchiveInput {
  std::vector<LogEvent> events;
  base::SystemTime exported_at;
  std::chrono::nanoseconds window{0};
  size_t capacity = 0;
  logExportRuntime runtime;
  metricsSnapshot metrics;
  logExportAdminSnapshots admin;
  // The entries' modification times (each rounded to the second when written).
  base::TimeSource* clock = nullptr;
};

// The gzip-compressed ustar archive (entries 0600, owner and group 0 without names; no file
// name and no time in the gzip header). Errors name the failed step ("marshal %s: ...",
// "write tar header %s: ...", "close gzip writer: ...").
base::Result<std::string> buildLogsArchive(const logsArchiveInput& in);

// A view as the bundle keeps it: every member named like a credential "[REDACTED]", every
// text through redactSnapshotString; keys ascending.
nlohmann::json redactSnapshotJSONValue(const nlohmann::json& value);

}  // namespace grellix::adminui
