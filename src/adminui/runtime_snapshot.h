// The runtime snapshot of the support bundle: how the agent was started (arguments, the
// relevant environment, the program's identity), every value redacted by the name that
// carries it.
//
//   auto rt = collectLogExportRuntime({"grellix", "run", "--api-key", "k"}, {"LOG_LEVEL=debug"});
//   rt.argv  // {"grellix", "run", "--api-key", "[REDACTED]"}
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grellix::adminui {

struct logExportClientDetails {
  std::string client_name;
  std::string semantic_version;
  std::string version;
  std::string user_agent;
};

struct logExportRuntime {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
  logExportClientDetails client;
};

// "vmq-grellix" and the program's version texts.
logExportClientDetails defaultClientDetails();

// Flag, variable, header and configuration key names whose values are secrets.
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

// "Name: value" entries joined by "," or ";" with every sensitive header's value replaced.
std::string redactExtraHeaders(std::string_view value);
std::vector<std::string> redactArgv(const std::vector<std::string>& args);

// The argument list and environment entries in, argv, environment and client details out.
// Every variable the arguments reference with env: is written "[REDACTED]", whatever its name.
logExportRuntime collectLogExportRuntime(const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment);

// The configuration file as the snapshot shows it: the contents parsed as one YAML document and
// walked with redactConfigFileValue, or {"parse_error": ...}. Callers pass the file's redacted
// text (config::RuntimeConfig::RedactedConfigFileContents), never the raw bytes.
nlohmann::ordered_json configFileSnapshotContents(std::string_view contents);

void to_json(nlohmann::ordered_json& j, const logExportClientDetails& c);

}  // namespace grellix::adminui
