#include "adminui/log_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adminui/test_fixture.h"
#include "adminui/ui.h"
#include "base/duration.h"
#include "base/json.h"
#include "config/config.h"
#include "log/secrets.h"
#include "metrics/metrics.h"

namespace grellix::adminui {
namespace {

using namespace std::chrono_literals;
using testing::AdminFixture;

// 2026-02-03T09:05:07.25Z
const base::SystemTime kExportTime = base::SystemTime(std::chrono::seconds(1770109507)) + 250ms;

struct entry {
  std::string name;
  int filetype = 0;
  int perm = 0;
  int64_t uid = -1, gid = -1;
  std::string uname, gname;
  int64_t mtime = 0;
  std::string body;
};

// The archive read back with libarchive's own reader.
std::vector<entry> readArchive(const std::string& bytes) {
  std::vector<entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    entry x;
    x.name = archive_entry_pathname(e);
    x.filetype = static_cast<int>(archive_entry_filetype(e));
    x.perm = static_cast<int>(archive_entry_perm(e));
    x.uid = archive_entry_uid(e);
    x.gid = archive_entry_gid(e);
    x.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    x.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    x.mtime = archive_entry_mtime(e);
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) x.body.append(buf, n);
    out.push_back(std::move(x));
  }
  EXPECT_EQ(archive_read_free(a), ARCHIVE_OK);
  return out;
}

std::vector<std::string> names(const std::vector<entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

const entry* find(const std::vector<entry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

LogEvent event(int64_t seq, std::string msg, base::SystemTime t) {
  LogEvent e;
  e.seq = seq;
  e.time = t;
  e.message = std::move(msg);
  return e;
}

viewEncoder view(nlohmann::ordered_json value) {
  return [value = std::move(value)](nlohmann::ordered_json& j) { j = value; };
}

logsArchiveInput sampleInput(base::FakeClock* clock) {
  logsArchiveInput in;
  in.events = {event(1, "first <a>", kExportTime - 2min), event(2, "second", kExportTime - 1min)};
  in.exported_at = kExportTime;
  in.window = 30min;
  in.capacity = 2000;
  in.runtime = collectLogExportRuntime({"grellix", "run"}, {});
  in.metrics = {"grellix.metrics.prom", "up 1\n"};
  in.clock = clock;
  return in;
}

TEST(LogExportTest, ExportWindow) {
  const std::vector<std::pair<std::string, std::chrono::minutes>> cases = {
      {"/api/logs/export", 30min},
      {"/api/logs/export?minutes=", 30min},
      {"/api/logs/export?minutes=60", 60min},
      {"/api/logs/export?minutes=%2B7", 7min},
      // A query's "+" is a space.
      {"/api/logs/export?minutes=+7", 30min},
      {"/api/logs/export?minutes=5000", 1440min},
      // issue 30 decided: a number too large to parse is unparsable, so the default.
      {"/api/logs/export?minutes=99999999999999999999999", 30min},
      {"/api/logs/export?minutes=99999999999999999999", 30min},
      {"/api/logs/export?minutes=0", 30min},
      {"/api/logs/export?minutes=-5", 30min},
      {"/api/logs/export?minutes=word", 30min},
      {"/api/logs/export?minutes=5m", 30min},
      {"/api/logs/export?minutes=1.5", 30min},
      {"/api/logs/export?minutes=12&minutes=100", 12min},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(parseExportWindow(net::NewServerRequest("GET", target)), want) << target;
  }
  EXPECT_EQ(base::FormatDuration(30min), "30m0s");
  EXPECT_EQ(base::FormatDuration(1440min), "24h0m0s");
}

TEST(LogExportTest, ArchiveName) {
  EXPECT_EQ(logsArchiveName(kExportTime), "grellix-logs-20260203T090507Z.tar.gz");
}

TEST(LogExportTest, ArchiveEntriesAndManifest) {
  base::FakeClock clock(kExportTime + 600ms);
  logsArchiveInput in = sampleInput(&clock);
  auto bytes = buildLogsArchive(in);
  ASSERT_TRUE(bytes) << bytes.error().what();

  // gzip header: magic, deflate, no FNAME flag, MTIME zero.
  ASSERT_GT(bytes->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]), 0x8b);
  EXPECT_EQ((*bytes)[3] & 0x08, 0);
  EXPECT_EQ(bytes->substr(4, 4), std::string(4, '\0'));

  auto entries = readArchive(*bytes);
  const std::vector<std::string> want = {
      "manifest.json",        "README.txt",        "grellix.runtime.yaml", "grellix.logs.ndjson",
      "grellix.metrics.prom", "admin/status.json", "admin/system.json",    "admin/oauth.json"};
  EXPECT_EQ(names(entries), want);
  for (const auto& e : entries) {
    EXPECT_EQ(e.filetype, AE_IFREG) << e.name;
    EXPECT_EQ(e.perm, 0600) << e.name;
    EXPECT_EQ(e.uid, 0) << e.name;
    EXPECT_EQ(e.gid, 0) << e.name;
    EXPECT_EQ(e.uname, "") << e.name;
    EXPECT_EQ(e.gname, "") << e.name;
    // 09:05:07.85 rounds up.
    EXPECT_EQ(e.mtime, 1770109508) << e.name;
  }

  auto manifest = base::ParseOrderedJSON(find(entries, "manifest.json")->body);
  ASSERT_TRUE(manifest);
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "window_start", "window_end", "window",
                                            "event_count", "log_buffer_capacity", "metrics_bytes",
                                            "redacted", "files", "runtime"}));
  EXPECT_EQ((*manifest)["generated_at"], "2026-02-03T09:05:07.25Z");
  EXPECT_EQ((*manifest)["window_start"], "2026-02-03T08:35:07.25Z");
  EXPECT_EQ((*manifest)["window_end"], "2026-02-03T09:05:07.25Z");
  EXPECT_EQ((*manifest)["window"], "30m0s");
  EXPECT_EQ((*manifest)["event_count"], 2);
  EXPECT_EQ((*manifest)["log_buffer_capacity"], 2000);
  EXPECT_EQ((*manifest)["metrics_bytes"], 5);
  EXPECT_EQ((*manifest)["redacted"], true);
  EXPECT_EQ((*manifest)["files"], nlohmann::ordered_json(want));
  EXPECT_EQ((*manifest)["runtime"]["client"]["client_name"], "vmq-grellix");
  EXPECT_EQ(find(entries, "manifest.json")->body.back(), '\n');
  EXPECT_NE(find(entries, "manifest.json")->body.find("\n  \"window\": \"30m0s\""),
            std::string::npos);

  const std::string& readme = find(entries, "README.txt")->body;
  EXPECT_EQ(readme.substr(0, 21), "Grellix log export.\n\n");
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 8);

  const std::string& ndjson = find(entries, "grellix.logs.ndjson")->body;
  EXPECT_EQ(std::count(ndjson.begin(), ndjson.end(), '\n'), 2);
  EXPECT_NE(ndjson.find("\"message\":\"first \\u003ca\\u003e\"}\n"), std::string::npos) << ndjson;
  EXPECT_EQ(find(entries, "grellix.metrics.prom")->body, "up 1\n");
  EXPECT_NE(find(entries, "grellix.runtime.yaml")->body.find("client_name: vmq-grellix"),
            std::string::npos);
  EXPECT_EQ(find(entries, "admin/status.json")->body, "{}\n");
}

TEST(LogExportTest, WithoutMetricsOrEvents) {
  base::FakeClock clock(kExportTime);
  logsArchiveInput in = sampleInput(&clock);
  in.events.clear();
  in.metrics = {};
  in.runtime = {};
  auto bytes = buildLogsArchive(in);
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto entries = readArchive(*bytes);
  EXPECT_EQ(entries.size(), 7u);
  EXPECT_EQ(find(entries, "grellix.metrics.prom"), nullptr);
  EXPECT_EQ(find(entries, "grellix.logs.ndjson")->body, "");
  auto manifest = base::ParseJSON(find(entries, "manifest.json")->body);
  EXPECT_EQ((*manifest)["files"].size(), 7u);
  EXPECT_EQ((*manifest)["metrics_bytes"], 0);
  EXPECT_EQ((*manifest)["event_count"], 0);
  // A runtime snapshot without a client gets the defaults.
  EXPECT_EQ((*manifest)["runtime"]["client"]["client_name"], "vmq-grellix");

  // A metrics file with an empty body is still written.
  in.metrics = {"grellix.metrics.prom", ""};
  entries = readArchive(*buildLogsArchive(in));
  ASSERT_NE(find(entries, "grellix.metrics.prom"), nullptr);
  EXPECT_EQ(find(entries, "grellix.metrics.prom")->body, "");
}

TEST(LogExportTest, ViewsAreRedactedStructurally) {
  base::FakeClock clock(kExportTime);
  logsArchiveInput in = sampleInput(&clock);
  nlohmann::ordered_json status = {
      {"zeta", 1},
      {"rows", {{{"authorization", "Bearer abc"}, {"url", "https://u:p@h.test/x?token=t#f"}}}},
      {"deep", {{"inner", {{"api_key", {{"nested", "x"}}}, {"ratio", 0.5}, {"n", 3}}}}},
  };
  nlohmann::ordered_json oauth = {
      {"metadata",
       {{"headers", {{"Set-Cookie", {"sid=secret-cookie"}}, {"Content-Type", {"a/b"}}}},
        {"client_secret", "s3cr3t-value"},
        {"body_text", "password=hunter2"}}},
  };
  in.admin = {view(status), nullptr, view(oauth)};
  auto bytes = buildLogsArchive(in);
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto entries = readArchive(*bytes);

  const std::string& s = find(entries, "admin/status.json")->body;
  auto j = base::ParseJSON(s);
  ASSERT_TRUE(j) << s;
  EXPECT_EQ((*j)["rows"][0]["authorization"], "[REDACTED]");
  EXPECT_EQ((*j)["rows"][0]["url"], "https://h.test/x");
  EXPECT_EQ((*j)["deep"]["inner"]["api_key"], "[REDACTED]");
  EXPECT_EQ((*j)["deep"]["inner"]["ratio"], 0.5);
  EXPECT_EQ((*j)["deep"]["inner"]["n"], 3);
  // Generic objects: keys ascending.
  EXPECT_LT(s.find("\"deep\""), s.find("\"rows\""));
  EXPECT_LT(s.find("\"rows\""), s.find("\"zeta\""));

  EXPECT_EQ(find(entries, "admin/system.json")->body, "{}\n");
  const std::string& o = find(entries, "admin/oauth.json")->body;
  auto oj = base::ParseJSON(o);
  EXPECT_EQ((*oj)["metadata"]["headers"]["Set-Cookie"], "[REDACTED]");
  EXPECT_EQ((*oj)["metadata"]["headers"]["Content-Type"], nlohmann::json({"a/b"}));
  EXPECT_EQ((*oj)["metadata"]["client_secret"], "[REDACTED]");
  EXPECT_EQ((*oj)["metadata"]["body_text"], "password=[REDACTED]");
  for (const char* secret : {"secret-cookie", "s3cr3t-value", "hunter2", "Bearer abc"}) {
    EXPECT_EQ(bytes->find(secret), std::string::npos) << secret;
    for (const auto& e : entries) EXPECT_EQ(e.body.find(secret), std::string::npos) << e.name;
  }
}

// The run's literal secrets (an environment proxy's password, say) are replaced in the runtime
// snapshot and the views as they are in the log records.
TEST(LogExportTest, LiteralSecretsLeaveNoEntry) {
  base::FakeClock clock(kExportTime);
  logsArchiveInput in = sampleInput(&clock);
  in.runtime.argv = {"grellix", "run", "--note", "literal-secret-1"};
  in.runtime.environment["GRELLIX_NOTE"] = "has literal-secret-1";
  in.runtime.effective_config =
      std::make_shared<const nlohmann::json>(nlohmann::json{{"a", {{"b", "literal-secret-1"}}}});
  in.admin = {view({{"note", "x literal-secret-1"}}), nullptr, nullptr};
  log::RegisterSecrets({"literal-secret-1"});
  auto bytes = buildLogsArchive(in);
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto entries = readArchive(*bytes);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    EXPECT_EQ(e.body.find("literal-secret-1"), std::string::npos) << e.name << ": " << e.body;
  }
  EXPECT_NE(find(entries, "grellix.runtime.yaml")->body.find("has [REDACTED]"), std::string::npos);
}

// issue 65: every file of the bundle passes the one filter as it is written, whatever built it:
// the metrics snapshot and the log events too (a secret that reached them some other way),
// and the JSON files stay JSON.
TEST(LogExportTest, EveryFilePassesTheFilter) {
  base::FakeClock clock(kExportTime);
  logsArchiveInput in = sampleInput(&clock);
  const std::string secret = "bundle-65 \"sec\\";
  log::RegisterSecrets({secret});
  in.metrics = {"grellix.metrics.prom", "# HELP x " + secret + "\nx 1\n"};
  LogEvent ev;
  ev.time = kExportTime;
  ev.message = "raw " + secret;
  in.events = {ev};
  auto bytes = buildLogsArchive(in);
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto entries = readArchive(*bytes);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    EXPECT_EQ(e.body.find("bundle-65"), std::string::npos) << e.name << ": " << e.body;
    if (e.name.ends_with(".json")) {
      EXPECT_TRUE(nlohmann::json::accept(e.body)) << e.name;
    }
  }
  EXPECT_NE(find(entries, "grellix.metrics.prom")->body.find("# HELP x [REDACTED]"),
            std::string::npos);
}

TEST(LogExportTest, EncodingFailuresNameTheEntry) {
  base::FakeClock clock(kExportTime);
  logsArchiveInput in = sampleInput(&clock);
  in.admin.system = [](nlohmann::ordered_json&) { throw std::runtime_error("boom"); };
  auto bytes = buildLogsArchive(in);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().what(), "marshal admin/system.json for redaction: boom");
}

class fixedMetrics : public net::Handler {
 public:
  explicit fixedMetrics(int status) : status_(status) {}
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) override {
    ++calls;
    path = r.path;
    if (status_ != 0) w.WriteHeader(status_);
    (void)w.Write("grellix_up 1\n");
  }
  int calls = 0;
  std::string path;

 private:
  int status_;
};

TEST(LogExportTest, MetricsSnapshot) {
  auto ok = std::make_shared<fixedMetrics>(0);
  auto provider = NewMetricsSnapshotProvider(ok);
  auto snap = callMetricsSnapshot(&provider);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->filename, "grellix.metrics.prom");
  EXPECT_EQ(snap->body, "grellix_up 1\n");
  EXPECT_EQ(ok->path, "/metrics");

  auto unavailable = NewMetricsSnapshotProvider(std::make_shared<fixedMetrics>(503));
  auto failed = callMetricsSnapshot(&unavailable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "capture metrics snapshot: unexpected status 503");

  auto none = NewMetricsSnapshotProvider(nullptr);
  EXPECT_EQ(callMetricsSnapshot(&none)->filename, "");
  EXPECT_EQ(callMetricsSnapshot(nullptr)->filename, "");
}

class fakeExporter : public metrics::MetricsExporter {
 public:
  explicit fakeExporter(int status) : status_(status) {}
  void Serve(net::ResponseWriter& w, const net::ServerRequest&) override {
    w.WriteHeader(status_);
    (void)w.Write("grellix_up 1\n");
  }

 private:
  int status_;
};

structlog::Record rec(std::string msg, base::SystemTime t) {
  structlog::Record r;
  r.time = t;
  r.message = std::move(msg);
  return r;
}

TEST(LogExportTest, Route) {
  base::FakeClock clock(kExportTime);
  int runtime_calls = 0;
  auto runtime = std::make_shared<const RuntimeSnapshotProvider>([&runtime_calls] {
    ++runtime_calls;
    return collectLogExportRuntime({"grellix", "run", "--api-key", "sk-route-secret-1"}, {});
  });

  AdminFixture f;
  f.buffer->Handle({}, rec("too old", kExportTime - 10min));
  f.buffer->Handle({}, rec("recent", kExportTime - 1min));
  routeParams p;
  p.clock = &clock;
  p.runtime_snapshot = runtime;
  p.metric_exporter = std::make_shared<fakeExporter>(200);
  auto cp = std::make_shared<config::ControlPlaneConfig>();
  cp->base_url = config::Url("https://cp-user:cp-pass-77@cp.example.test/api?token=q-secret-1");
  p.control_plane = cp;
  f.Register(p);

  auto w = f.Get("/api/logs/export?minutes=5");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  const auto& h = w->SentHeaders();
  EXPECT_EQ(h.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(h.Get("Content-Disposition"),
            "attachment; filename=\"grellix-logs-20260203T090507Z.tar.gz\"");
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(w->Body().size()));
  EXPECT_EQ(h.Get("Cache-Control"), "no-store, max-age=0");
  auto entries = readArchive(w->Body());
  ASSERT_EQ(entries.size(), 8u);
  auto manifest = base::ParseJSON(find(entries, "manifest.json")->body);
  EXPECT_EQ((*manifest)["window"], "5m0s");
  EXPECT_EQ((*manifest)["event_count"], 1);
  EXPECT_EQ((*manifest)["log_buffer_capacity"], 100);
  EXPECT_EQ((*manifest)["metrics_bytes"], 13);
  EXPECT_EQ((*manifest)["runtime"]["argv"][3], "[REDACTED]");
  EXPECT_NE(find(entries, "grellix.logs.ndjson")->body.find("recent"), std::string::npos);
  EXPECT_EQ(find(entries, "grellix.logs.ndjson")->body.find("too old"), std::string::npos);
  // The views are the routes' documents, re-redacted: the URL loses its query as well.
  auto status = base::ParseJSON(find(entries, "admin/status.json")->body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["control_plane_base_url"], "https://cp.example.test/api");
  EXPECT_TRUE(base::ParseJSON(find(entries, "admin/system.json")->body)->is_object());
  EXPECT_TRUE(base::ParseJSON(find(entries, "admin/oauth.json")->body)->is_object());
  for (const char* secret : {"sk-route-secret-1", "cp-pass-77", "q-secret-1"}) {
    for (const auto& e : entries) EXPECT_EQ(e.body.find(secret), std::string::npos) << e.name;
  }
  EXPECT_EQ(runtime_calls, 1);
}

TEST(LogExportTest, RouteWithUnavailableMetrics) {
  int runtime_calls = 0;
  auto runtime = std::make_shared<const RuntimeSnapshotProvider>([&runtime_calls] {
    ++runtime_calls;
    return logExportRuntime{};
  });
  AdminFixture f;
  routeParams p;
  p.runtime_snapshot = runtime;
  p.metric_exporter = std::make_shared<fakeExporter>(503);
  f.Register(p);
  auto w = f.Get("/api/logs/export");
  EXPECT_EQ(w->Code(), 500);
  EXPECT_EQ(w->Body(), "capture metrics snapshot\n");
  // The metrics come first: nothing else was captured.
  EXPECT_EQ(runtime_calls, 0);

  AdminFixture bare;
  bare.Register();
  auto ok = bare.Get("/api/logs/export");
  ASSERT_EQ(ok->Code(), 200);
  EXPECT_EQ(readArchive(ok->Body()).size(), 7u);
}

}  // namespace
}  // namespace grellix::adminui
