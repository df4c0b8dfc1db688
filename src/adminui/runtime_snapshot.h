// The runtime snapshot of the support bundle: how the agent was started (arguments, the
// relevant environment, the program's identity), every value redacted by the name that
// carries it.
//
//   auto rt = collectLogExportRuntime({"grellix", "run", "--api-key", "k"}, {"LOG_LEVEL=debug"});
//   rt.argv  // {"grellix", "run", "--api-key", "[REDACTED]"}
//
//   RuntimeSnapshotProvider provider = NewRuntimeSnapshotProvider(cfg);
//   logExportRuntime now = callRuntimeSnapshot(&provider);   // argv and environment read now
//   auto yaml = runtimeSnapshotYAML(now);                     // grellix.runtime.yaml
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::config {
struct Config;
}

namespace grellix::adminui {

struct logExportClientDetails {
  std::string client_name;
  std::string semantic_version;
  std::string version;
  std::string user_agent;
};

struct logExportConfigFileSnapshot {
  std::string path;
  // The parsed, redacted file (map keys ascending) or {"parse_error": ...}; null when the
  // document is empty.
  std::shared_ptr<const nlohmann::json> contents;
};

struct logExportRuntime {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
  logExportClientDetails client;
  std::optional<logExportConfigFileSnapshot> actual_config;
  // Sections by name (keys ascending); null when there is no configuration.
  std::shared_ptr<const nlohmann::json> effective_config;
};

// Builds a new snapshot on every call.
using RuntimeSnapshotProvider = std::function<logExportRuntime()>;

// Keeps cfg; each call reads the process arguments (as main kept them) and the environment
// afresh, then adds the configuration file and the effective configuration.
RuntimeSnapshotProvider NewRuntimeSnapshotProvider(std::shared_ptr<const config::Config> cfg);

// The provider's snapshot, with the default client details when it has no client name; the
// default client details alone without a provider.
logExportRuntime callRuntimeSnapshot(const RuntimeSnapshotProvider* provider);

// "vmq-grellix" and the program's version texts.
logExportClientDetails defaultClientDetails();

// Flag, variable, header and configuration key names whose values are secrets: the attribute
// keys and log::IsSensitiveName, the one rule for every redaction by name.
bool isSensitiveRuntimeKey(std::string_view name);
// "env:..." or "file:..." (trimmed, any letter case); only "env:" is safe to show.
bool isReferenceValue(std::string_view value);
bool isSafeReferenceValue(std::string_view value);
// A URL with scheme and host loses user information, query and fragment; any other text goes
// through redactString.
std::string redactSnapshotString(std::string_view text);

// The variables a text references as env:NAME, in order of appearance.
std::vector<std::string> envReferencesFromString(std::string_view text);
std::vector<std::string> envReferencesFromArgs(const std::vector<std::string>& args);
bool isRelevantRuntimeEnvKey(std::string_view name);
// "NAME=value" entries; skips entries without "=" or name; a later name wins.
std::map<std::string, std::string> splitEnvironment(const std::vector<std::string>& entries);

// One --control-plane.extra-headers occurrence ("Name: value", taken whole as the loader takes
// it) with the value replaced by "[REDACTED]" whatever the name; no name: "[REDACTED]".
std::string redactExtraHeaderFlag(std::string_view value);
// CONTROL_PLANE_EXTRA_HEADERS: entries split at "," and ";" as the loader splits them, each
// written as redactExtraHeaderFlag writes it.
std::string redactExtraHeadersEnv(std::string_view value);
std::vector<std::string> redactArgv(const std::vector<std::string>& args);

// The argument list and environment entries in, argv, environment and client details out.
// Every variable the arguments (or file_references, the names the configuration file
// references) reference with env: is written "[REDACTED]", whatever its name.
logExportRuntime collectLogExportRuntime(const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         const std::vector<std::string>& file_references = {});

// The configuration file as the snapshot shows it: the contents parsed as one YAML document and
// walked with redactConfigFileValue, or {"parse_error": ...}. Callers pass the file's redacted
// text (config::RuntimeConfig::RedactedConfigFileContents), never the raw bytes.
nlohmann::ordered_json configFileSnapshotContents(std::string_view contents);

// Nothing without a configuration, a recorded file path or recorded contents; otherwise the
// path through redactString and the contents of the file's redacted text.
std::optional<logExportConfigFileSnapshot> buildConfigFileSnapshot(const config::Config* cfg);
// The effective configuration by section (source, control_plane, log, health, process,
// admin_ui, mcp, harpoon, proxy, and tls with a CA bundle); null without a configuration.
std::shared_ptr<const nlohmann::json> buildEffectiveConfigSnapshot(const config::Config* cfg);

void to_json(nlohmann::ordered_json& j, const logExportClientDetails& c);
// Members in declared order; empty lists and maps of the effective configuration as null.
void to_json(nlohmann::ordered_json& j, const logExportRuntime& rt);

// The snapshot as YAML: block style, four-space indent, members in declared order, map keys
// ascending, empty lists and maps as [] and {}. Fails only when the emitter does.
base::Result<std::string> runtimeSnapshotYAML(const logExportRuntime& rt);

}  // namespace grellix::adminui
