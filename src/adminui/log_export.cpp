/*
 * Builds a downloadable tar.gz bundle of recent log events, runtime settings, metrics and admin
 * views. handleLogsExport reserves memory, gathers the pieces and passes them to buildLogsArchive,
 * which encodes them and feeds them one by one to a tarWriter that appends compressed bytes to a
 * string. The masking is layered: admin views are redacted as JSON trees, the runtime snapshot has
 * its literal secrets replaced on a copy, and each file's text is filtered once more as it is
 * written. Nothing is sent until the archive is complete, so a failure can still be answered with
 * an error status.
 */
#include "adminui/log_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "adminui/redact.h"
#include "adminui/ui.h"
#include "adminui/views.h"
#include "base/duration.h"
#include "base/json.h"
#include "log/secrets.h"
#include "metrics/metrics.h"

namespace grellix::adminui {

namespace {

// Describes the entries buildLogsArchive writes; a change to the file list there needs a change
// here. The metrics file is the one that may be absent, hence "when available".
constexpr std::string_view kReadme =
    "Grellix log export.\n"
    "\n"
    "The logs come from the admin UI's in-memory log buffer and were redacted before export.\n"
    "grellix.logs.ndjson holds one redacted JSON log event per line.\n"
    "manifest.json holds the archive index and redacted runtime metadata.\n"
    "grellix.runtime.yaml holds the redacted argv, the relevant environment variables, the "
    "start-up YAML configuration file when there is one, and the effective start-up "
    "configuration.\n"
    "grellix.metrics.prom is a Prometheus snapshot taken at export time from /metrics when "
    "available.\n"
    "admin/status.json, admin/system.json and admin/oauth.json mirror the admin API's "
    "snapshots at export time.\n";

base::Error stepError(std::string_view what, std::string_view cause) {
  return base::Error::Wrap(base::Error::New(std::string(cause)), what);
}

// The archive's bytes, appended by libarchive's write callback.
la_ssize_t appendOutput(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  // The count returned is what libarchive regards as consumed; returning all of n tells it that no
  // rest is left to write.
  return static_cast<la_ssize_t>(n);
}

// Owns one libarchive writer that produces a gzip-compressed ustar stream into a caller's string.
// The order is Opened, WriteFile for each entry, then Close; the string must outlive the object.
class tarWriter {
 public:
  tarWriter(std::string* out, base::TimeSource& clock) : a_(archive_write_new()), clock_(clock) {
    // The chain stops at the first step that fails, so the error text Opened reports belongs to
    // that step. The format, filter and options have to be set before the archive is opened.
    ok_ = a_ != nullptr && archive_write_set_format_ustar(a_) == ARCHIVE_OK &&
          archive_write_add_filter_gzip(a_) == ARCHIVE_OK &&
          // No time stamp in the gzip header (the filter writes the current time otherwise).
          archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr) == ARCHIVE_OK &&
          // The compressed stream ends where it ends: no padding of the last block.
          archive_write_set_bytes_in_last_block(a_, 1) == ARCHIVE_OK &&
          archive_write_open(a_, out, nullptr, appendOutput, nullptr) == ARCHIVE_OK;
  }
  ~tarWriter() {
    // Freeing also closes an archive that was left open, which can still append bytes to the
    // output string after an early return.
    if (a_ != nullptr) archive_write_free(a_);
  }
  tarWriter(const tarWriter&) = delete;
  tarWriter& operator=(const tarWriter&) = delete;

  // A constructor cannot return a Status, so the outcome is kept in ok_ and must be asked for here
  // before the first WriteFile.
  base::Status Opened() const {
    if (ok_) return base::Ok();
    return base::Fail(stepError("open tar writer", lastError()));
  }

  // writeTarFile: one regular file, 0600, owned by 0/0 without names, modified now. Every file
  // of the bundle passes here, and so the run's literal secrets, whatever built it.
  base::Status WriteFile(std::string_view name, std::string_view text) {
    // Filtering comes before the header is made, because the header states the size and a
    // replacement may change the length. From here on only the filtered text is used.
    std::string filtered(text);
    log::ApplyRunSecretsInDocument(&filtered);
    std::string_view body = filtered;
    archive_entry* e = archive_entry_new();
    if (e == nullptr)
      return base::Fail(stepError(fmt::format("write tar header {}", name), "out of memory"));
    archive_entry_set_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    auto now = clock_.Now();
    // Rounds to the nearest whole second, so 12.6 s becomes 13; the nanosecond argument below is
    // zero.
    auto secs = std::chrono::round<std::chrono::seconds>(now.time_since_epoch()).count();
    archive_entry_set_mtime(e, static_cast<time_t>(secs), 0);
    int rc = archive_write_header(a_, e);
    // The entry is freed before the result is checked, so the failure path does not leak it.
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) {
      return base::Fail(stepError(fmt::format("write tar header {}", name), lastError()));
    }
    // An empty file is complete with its header alone, as with an export that has no events. For
    // others a short write counts as a failure, since the header has already promised the full
    // size.
    if (!body.empty() &&
        archive_write_data(a_, body.data(), body.size()) != static_cast<la_ssize_t>(body.size())) {
      return base::Fail(stepError(fmt::format("write tar file {}", name), lastError()));
    }
    return base::Ok();
  }

  // Ends the tar stream, then the gzip stream.
  base::Status Close() {
    // Has to succeed before the string is used: the end of the tar stream and the last compressed
    // data are written only here.
    if (archive_write_close(a_) != ARCHIVE_OK) {
      return base::Fail(stepError("close tar writer", lastError()));
    }
    return base::Ok();
  }

 private:
  std::string lastError() const {
    const char* msg = a_ != nullptr ? archive_error_string(a_) : nullptr;
    // archive_error_string can return null, and a std::string must not be built from a null
    // pointer.
    return msg != nullptr ? msg : "archive error";
  }

  struct archive* a_;
  base::TimeSource& clock_;
  bool ok_ = false;
};

std::string indentedJSON(const nlohmann::ordered_json& j) {
  return base::MarshalJSONIndent(j, "  ") + "\n";
}

// writeTarJSON
base::Status writeTarJSON(tarWriter& tw, std::string_view name,
                          const std::function<void(nlohmann::ordered_json&)>& build) {
  std::string body;
  // Both building and encoding may throw; the exception becomes an error result naming the file,
  // and nothing has been added to the archive by then.
  try {
    nlohmann::ordered_json j;
    build(j);
    body = indentedJSON(j);
  } catch (const std::exception& e) {
    return base::Fail(stepError(fmt::format("marshal {}", name), e.what()));
  }
  return tw.WriteFile(name, body);
}

// writeTarRedactedJSON: encoded, decoded as generic values, walked, written.
base::Status writeTarRedactedJSON(tarWriter& tw, std::string_view name, const viewEncoder& view) {
  std::string encoded;
  try {
    // Starts as an object, so a view without an encoder is written as {} and the entry still
    // exists as the manifest says.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (view) view(j);
    encoded = base::MarshalJSON(j);
  } catch (const std::exception& e) {
    return base::Fail(stepError(fmt::format("marshal {} for redaction", name), e.what()));
  }
  // The round trip turns typed view data into generic values, so that one walk can test every key
  // whatever structure produced it.
  auto decoded = base::ParseJSON(encoded);
  if (!decoded) {
    return base::Fail(
        base::Error::Wrap(decoded.error(), fmt::format("decode {} for redaction", name)));
  }
  nlohmann::json redacted = redactSnapshotJSONValue(*decoded);
  // Works on the decoded strings, where no JSON escaping stands between the text and a literal
  // secret. WriteFile filters the encoded text again.
  log::ApplyRunSecretsIn(&redacted);
  return writeTarJSON(tw, name, [&](nlohmann::ordered_json& j) { j = redacted; });
}

base::Result<std::string> encodeEvents(const std::vector<LogEvent>& events) {
  std::string out;
  // One JSON object and a newline per event, oldest first as they were handed in. If one event
  // fails, the whole text is given up and no partial log is returned. No events give an empty
  // text.
  for (const auto& e : events) {
    try {
      nlohmann::ordered_json j = e;
      out += base::MarshalJSON(j);
      out.push_back('\n');
    } catch (const std::exception& ex) {
      return base::Fail(stepError("encode log event", ex.what()));
    }
  }
  return out;
}

// The snapshot with the run's literal secrets replaced in every text.
void applySecrets(logExportRuntime& rt) {
  for (auto& a : rt.argv) log::ApplyRunSecrets(&a);
  // Only the values are changed; the variable names stay as they are.
  for (auto& [name, value] : rt.environment) log::ApplyRunSecrets(&value);
  if (rt.effective_config) {
    // The configuration is held through a shared pointer, so it is copied before it is changed.
    // Editing in place would alter the object for its other holders.
    auto copy = std::make_shared<nlohmann::json>(*rt.effective_config);
    log::ApplyRunSecretsIn(copy.get());
    rt.effective_config = std::move(copy);
  }
  if (rt.actual_config) {
    log::ApplyRunSecrets(&rt.actual_config->path);
    if (rt.actual_config->contents) {
      // The start-up file's contents are shared in the same way and get their own copy too.
      auto copy = std::make_shared<nlohmann::json>(*rt.actual_config->contents);
      log::ApplyRunSecretsIn(copy.get());
      rt.actual_config->contents = std::move(copy);
    }
  }
}

std::string utcText(base::SystemTime t) {
  return base::FormatRFC3339(t, base::TimePrecision::kNanos);
}

}  // namespace

// Returns a redacted copy of a JSON tree and leaves the input unchanged. Objects and arrays are
// walked recursively, strings go through redactSnapshotString, and numbers, booleans and null pass
// as they are.
nlohmann::json redactSnapshotJSONValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.items()) {
        // The key decides first: under a sensitive key the whole value, even an object or array,
        // becomes the one marker and is not walked.
        out[k] = isSensitiveAttrKey(k) ? nlohmann::json(kRedacted) : redactSnapshotJSONValue(v);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& v : value) out.push_back(redactSnapshotJSONValue(v));
      return out;
    }
    case nlohmann::json::value_t::string:
      return redactSnapshotString(value.get_ref<const std::string&>());
    default:
      return value;
  }
}

// Wraps the metrics handler in a function that runs a made-up GET /metrics against it in-process
// and keeps the recorded answer. No network connection is involved, and the shared pointer keeps
// the handler alive as long as the provider.
MetricsSnapshotProvider NewMetricsSnapshotProvider(std::shared_ptr<net::Handler> handler) {
  return [handler = std::move(handler)]() -> base::Result<metricsSnapshot> {
    // No handler is not an error: a default snapshot is returned, and buildLogsArchive leaves out
    // a metrics file whose filename is empty.
    if (!handler) return metricsSnapshot{};
    net::ServerRequest req = net::NewServerRequest("GET", "/metrics");
    net::ResponseRecorder w;
    handler->Serve(w, req);
    // Any status but 200 is a failure, so an error page cannot end up in the bundle as if it were
    // metrics.
    if (w.Code() != 200) {
      return base::Fail(base::Error::New(
          fmt::format("capture metrics snapshot: unexpected status {}", w.Code())));
    }
    return metricsSnapshot{std::string(kMetricsSnapshotFile), w.Body()};
  };
}

base::Result<metricsSnapshot> callMetricsSnapshot(const MetricsSnapshotProvider* provider) {
  // Covers both a null pointer and an empty function, since calling an empty std::function would
  // throw.
  if (provider == nullptr || !*provider) return metricsSnapshot{};
  return (*provider)();
}

logExportAdminSnapshots callAdminSnapshots(const AdminSnapshotProvider* provider) {
  if (provider == nullptr || !*provider) return {};
  return (*provider)();
}

// The three views are built when the provider is called, but turned into JSON only when an encoder
// runs in writeTarRedactedJSON. The encoders hold their view by shared pointer, so copying an
// encoder does not copy the view, and the view lives as long as the encoder.
AdminSnapshotProvider newAdminSnapshotProvider(const routeParams& params) {
  return [params] {
    auto status = std::make_shared<statusResponse>(buildStatus(params));
    auto system = std::make_shared<systemResponse>(buildSystem(params));
    auto oauth = std::make_shared<oauthStatusResponse>(buildOAuthStatus(params));
    return logExportAdminSnapshots{
        .status = [status](nlohmann::ordered_json& j) { j = *status; },
        .system = [system](nlohmann::ordered_json& j) { j = *system; },
        .oauth = [oauth](nlohmann::ordered_json& j) { j = *oauth; },
    };
  };
}

// Reads the "minutes" query value and falls back to the default window for anything that is not a
// positive whole number. A bad value is never reported to the client.
std::chrono::minutes parseExportWindow(const net::ServerRequest& r) {
  auto q = r.Query();
  auto it = q.find("minutes");
  if (it == q.end() || it->second.empty()) return kDefaultExportWindow;
  std::string_view text = it->second.front();
  // std::from_chars does not accept a leading plus sign, so one is removed: "+15" is read as 15,
  // while a lone "+" leaves an empty text and gives the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "90x" stops before the end, "-5" is not positive, and a number too large for long long sets
  // ec; each gives the default.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v <= 0) {
    return kDefaultExportWindow;
  }
  // A number that parses but is too large is cut to the maximum and does not fall back to the
  // default.
  return std::chrono::minutes(std::min<long long>(v, kMaxExportWindow.count()));
}

std::string logsArchiveName(base::SystemTime t) {
  // Fractions are dropped downwards, so the name does not run ahead of the time. 1700000000 s
  // gives grellix-logs-20231114T221320Z.tar.gz.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("grellix-logs-{}.tar.gz", buf);
}

// Produces the complete archive in memory, or an error and no bytes. The encodings that can fail
// independently of the tar stream, events and YAML, are done before the writer is opened.
base::Result<std::string> buildLogsArchive(const logsArchiveInput& in) {
  // A copy, because the client details and the secrets are changed below while the input is const.
  logExportRuntime runtime = in.runtime;
  if (runtime.client.client_name.empty()) runtime.client = defaultClientDetails();
  // Must come before the YAML and the manifest are encoded, as both are made from this snapshot.
  applySecrets(runtime);

  // This list goes into the manifest, which is the first entry, so it is fixed before anything is
  // written. Keep it in step with the writes below, in the same order.
  std::vector<std::string> files = {"manifest.json", "README.txt", "grellix.runtime.yaml",
                                    "grellix.logs.ndjson"};
  if (!in.metrics.filename.empty()) files.push_back(in.metrics.filename);
  for (const char* view : {"admin/status.json", "admin/system.json", "admin/oauth.json"}) {
    files.emplace_back(view);
  }

  auto events = encodeEvents(in.events);
  if (!events) return base::Fail(events.error());
  auto yaml = runtimeSnapshotYAML(runtime);
  if (!yaml) return base::Fail(base::Error::Wrap(yaml.error(), "marshal grellix.runtime.yaml"));

  // Declared before the writer so that it is destroyed after it; the writer's destructor may still
  // append to it on an early return.
  std::string out;
  tarWriter tw(&out, in.clock != nullptr ? *in.clock : base::SystemClock());
  if (auto st = tw.Opened(); !st) return base::Fail(st.error());
  auto manifest = [&](nlohmann::ordered_json& j) {
    j = nlohmann::ordered_json::object();
    j["generated_at"] = utcText(in.exported_at);
    // An export at 12:00 with a window of 15 minutes covers 11:45 to 12:00. handleLogsExport uses
    // the same instant to choose the events, so the manifest agrees with the log file.
    j["window_start"] = utcText(in.exported_at - in.window);
    j["window_end"] = utcText(in.exported_at);
    j["window"] = base::FormatDuration(in.window);
    j["event_count"] = in.events.size();
    j["log_buffer_capacity"] = in.capacity;
    j["metrics_bytes"] = in.metrics.body.size();
    j["redacted"] = true;
    j["files"] = files;
    j["runtime"] = runtime;
  };
  if (auto st = writeTarJSON(tw, "manifest.json", manifest); !st) return base::Fail(st.error());
  if (auto st = tw.WriteFile("README.txt", kReadme); !st) return base::Fail(st.error());
  if (auto st = tw.WriteFile("grellix.runtime.yaml", *yaml); !st) return base::Fail(st.error());
  if (auto st = tw.WriteFile("grellix.logs.ndjson", *events); !st) return base::Fail(st.error());
  // The same condition as for the file list above; if the two differ, the manifest names a file
  // that is not there or misses one that is.
  if (!in.metrics.filename.empty()) {
    if (auto st = tw.WriteFile(in.metrics.filename, in.metrics.body); !st) {
      return base::Fail(st.error());
    }
  }
  if (auto st = writeTarRedactedJSON(tw, "admin/status.json", in.admin.status); !st) {
    return base::Fail(st.error());
  }
  if (auto st = writeTarRedactedJSON(tw, "admin/system.json", in.admin.system); !st) {
    return base::Fail(st.error());
  }
  if (auto st = writeTarRedactedJSON(tw, "admin/oauth.json", in.admin.oauth); !st) {
    return base::Fail(st.error());
  }
  if (auto st = tw.Close(); !st) return base::Fail(st.error());
  return out;
}

// The bundle's files other than the records (metrics, views, runtime), the tar and the gzip
// state.
constexpr size_t kBundleFixedCost = 1 << 20;

void handleLogsExport(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r) {
  const routeParams& p = s.params;
  base::TimeSource& clock = p.clock != nullptr ? *p.clock : base::SystemClock();
  std::chrono::minutes window = parseExportWindow(r);
  // Read once and used for the window, the manifest and the archive name, so that all three agree.
  base::SystemTime now = clock.Now();
  size_t capacity = Capacity(p.buffer.get());
  // What the bundle holds while it is built (issue 77): the copied records, their lines and the
  // exit filter's copies of them, and the other files, the tar and gzip state besides; reserved
  // before anything is built, so a client past the listener's bound gets a whole 503.
  const size_t records = p.buffer ? p.buffer->RecentBytes(static_cast<int>(capacity)) : 0;
  if (!w.Reserve(kLargeViewCost * records + kBundleFixedCost)) return;
  logsArchiveInput in;
  // Without a buffer the export still goes ahead, with an empty event file. Since drops events
  // that carry no time, because a bound is given here.
  if (p.buffer) in.events = p.buffer->Since(now - window, static_cast<int>(capacity));

  MetricsSnapshotProvider metrics = NewMetricsSnapshotProvider(p.metric_exporter);
  // Taken after the records are copied, so log lines caused by the capture itself are not in the
  // bundle.
  auto snapshot = callMetricsSnapshot(&metrics);
  const structlog::Logger& logger = p.logger ? p.logger : structlog::Default();
  if (!snapshot) {
    logger.Warn(r.Context(), "admin api: capture metrics snapshot failed",
                {structlog::String("error", snapshot.error().what())});
    net::HttpError(w, "capture metrics snapshot", 500);
    return;
  }
  in.exported_at = now;
  in.window = window;
  in.capacity = capacity;
  in.runtime = callRuntimeSnapshot(p.runtime_snapshot.get());
  AdminSnapshotProvider admin = newAdminSnapshotProvider(p);
  in.admin = callAdminSnapshots(&admin);
  in.metrics = std::move(*snapshot);
  in.clock = &clock;

  auto archive = buildLogsArchive(in);
  in = {};
  // The details go to the log only; the client gets a fixed text and status 500, which is possible
  // because no header has been sent yet.
  if (!archive) {
    logger.Warn(r.Context(), "admin api: build logs archive failed",
                {structlog::String("error", archive.error().what())});
    net::HttpError(w, "build logs archive", 500);
    return;
  }
  auto& h = w.Headers();
  h.Set("Content-Type", "application/gzip");
  h.Set("Content-Disposition", "attachment; filename=\"" + logsArchiveName(now) + "\"");
  // The length is known because the whole archive is already in memory, and it lets a client
  // notice a download that was cut off.
  h.Set("Content-Length", std::to_string(archive->size()));
  h.Set("Cache-Control", "no-store, max-age=0");
  // While the client reads, only the archive is held.
  if (!w.Reserve(archive->size())) return;
  // The headers above have to be set before this call, since it sends them off with the status.
  w.WriteHeader(200);
  (void)w.Write(*archive);
}

}  // namespace grellix::adminui
