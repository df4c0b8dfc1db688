#include "adminui/runtime_snapshot.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <boost/url/url.hpp>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "adminui/redact.h"
#include "base/duration.h"
#include "base/process_args.h"
#include "base/text.h"
#include "config/config.h"
#include "config/internal/yaml_tree.h"
#include "log/redact.h"
#include "net/url.h"
#include "proxy/proxy.h"
#include "structlog/level.h"
#include "tlsconfig/tlsconfig.h"
#include "version/version.h"

namespace grellix::adminui {

namespace {

constexpr std::string_view kExtraHeadersFlag = "control-plane.extra-headers";
constexpr std::string_view kExtraHeadersEnv = "CONTROL_PLANE_EXTRA_HEADERS";

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view stripDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name;
}

bool isExtraHeadersFlag(std::string_view name) { return stripDashes(name) == kExtraHeadersFlag; }

// --mcp.command and its alias: the value shows a command line.
bool isCommandFlag(std::string_view name) {
  std::string_view n = stripDashes(name);
  return n == "mcp.command" || n == "mcp-command";
}

// The proxy variables, however spelled.
bool isProxyVariable(std::string_view name) {
  std::string n = base::ToUpper(name);
  return n == "HTTP_PROXY" || n == "HTTPS_PROXY";
}

// A captured value as the bundle shows it: one holding "scheme://" loses everything from there
// to the last "@", whether or not it reads as a URL (base::MaskURLValue), then the rule.
std::string redactCapturedValue(std::string_view value) {
  return redactString(base::MaskURLValue(value, kRedacted));
}

// A proxy variable's value without user information, read as the loader reads it; a value
// the loader does not take as a proxy goes through redactCapturedValue.
std::string redactProxyVariable(std::string_view value) {
  auto url = proxy::ParseEnvProxyValue(value);
  if (!url) return redactCapturedValue(value);
  url->remove_userinfo();
  return redactString(url->buffer());
}

// The value of a sensitive flag: a reference may stay, anything else is withheld.
std::string redactSensitiveValue(std::string_view value) {
  return isReferenceValue(value) ? redactString(value) : std::string(kRedacted);
}

}  // namespace

logExportClientDetails defaultClientDetails() {
  return {"vmq-grellix", version::SemanticVersion(), version::Version(), version::UserAgent()};
}

bool isSensitiveRuntimeKey(std::string_view name) {
  std::string_view n = stripDashes(name);
  if (n.empty()) return false;
  return isSensitiveAttrKey(n) || log::IsSensitiveName(n);
}

bool isReferenceValue(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return v.rfind("env:", 0) == 0 || v.rfind("file:", 0) == 0;
}

bool isSafeReferenceValue(std::string_view value) {
  return base::ToLower(base::TrimSpace(value)).rfind("env:", 0) == 0;
}

namespace {

// The URL without user information, query and fragment, when text is a URL with scheme and
// host.
std::optional<std::string> snapshotURL(std::string_view text) {
  auto parsed = net::ParseUrl(text);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return std::nullopt;
  }
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace

std::string redactSnapshotString(std::string_view text) {
  if (auto u = snapshotURL(text)) return *u;
  // A query or fragment holding characters RFC 3986 does not allow there (an earlier
  // "[REDACTED]", a space) still ends a URL: it is dropped all the same.
  size_t cut = text.find_first_of("?#");
  if (cut != std::string_view::npos) {
    if (auto u = snapshotURL(text.substr(0, cut))) return *u;
  }
  return redactString(text);
}

std::vector<std::string> envReferencesFromString(std::string_view text) {
  std::vector<std::string> out;
  std::string lower = base::ToLower(text);
  size_t pos = 0;
  while ((pos = lower.find("env:", pos)) != std::string::npos) {
    size_t start = pos + 4;
    size_t end = start;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    pos = end > start ? end : start;
  }
  return out;
}

std::vector<std::string> envReferencesFromArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    for (auto& name : envReferencesFromString(a)) out.push_back(std::move(name));
  }
  return out;
}

bool isRelevantRuntimeEnvKey(std::string_view name) {
  std::string n = base::ToUpper(name);
  for (std::string_view exact : {"NO_PROXY", "PID_FILE", "CA_BUNDLE", "HTTP_PROXY", "HTTPS_PROXY",
                                 "OPEN_WEB_UI", "VELMAR_API_KEY", "ALLOW_REMOTE_UI",
                                 "HEALTH_URL_FILE", "HEALTH_LISTEN_ADDR", "PROXY_CHECK_INTERVAL"}) {
    if (n == exact) return true;
  }
  for (std::string_view prefix : {"ADMIN_UI_", "CONTROL_PLANE_", "HARPOON_", "LOG_", "MCP_",
                                  "VELMAR_TUNNEL_", "TUNNEL_", "GRELLIX_", "LUMBRA_"}) {
    if (n.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::map<std::string, std::string> splitEnvironment(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

std::string redactExtraHeaderFlag(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::string(kRedacted);
  return std::string(value.substr(0, colon + 1)) + " " + std::string(kRedacted);
}

std::string redactExtraHeadersEnv(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t sep = value.find_first_of(",;", start);
    if (sep == std::string_view::npos) sep = value.size();
    std::string_view entry = value.substr(start, sep - start);
    if (!base::TrimSpace(entry).empty()) out += redactExtraHeaderFlag(entry);
    if (sep == value.size()) break;
    out += value[sep];
    start = sep + 1;
  }
  return out;
}

std::vector<std::string> redactArgv(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  enum class Pending { kNone, kSensitive, kHeaders, kCommand } pending = Pending::kNone;
  for (const std::string& a : args) {
    if (pending != Pending::kNone) {
      switch (pending) {
        case Pending::kSensitive:
          out.push_back(redactSensitiveValue(a));
          break;
        case Pending::kHeaders:
          out.push_back(redactExtraHeaderFlag(a));
          break;
        default:
          out.push_back(log::RedactCommandLine(a));
          break;
      }
      pending = Pending::kNone;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        std::string name = a.substr(0, eq);
        std::string_view value = std::string_view(a).substr(eq + 1);
        std::string redacted;
        if (isSensitiveRuntimeKey(name)) {
          redacted = redactSensitiveValue(value);
        } else if (isExtraHeadersFlag(name)) {
          redacted = redactExtraHeaderFlag(value);
        } else if (isCommandFlag(name)) {
          redacted = log::RedactCommandLine(value);
        } else {
          redacted = redactCapturedValue(value);
        }
        out.push_back(name + "=" + redacted);
        continue;
      }
      if (isSensitiveRuntimeKey(a)) {
        pending = Pending::kSensitive;
      } else if (isExtraHeadersFlag(a)) {
        pending = Pending::kHeaders;
      } else if (isCommandFlag(a)) {
        pending = Pending::kCommand;
      }
      out.push_back(a);
      continue;
    }
    out.push_back(redactCapturedValue(a));
  }
  return out;
}

logExportRuntime collectLogExportRuntime(const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         const std::vector<std::string>& file_references) {
  logExportRuntime rt;
  rt.argv = redactArgv(args);
  rt.client = defaultClientDetails();
  std::map<std::string, std::string> env = splitEnvironment(environment);
  std::vector<std::string> referenced = envReferencesFromArgs(args);
  referenced.insert(referenced.end(), file_references.begin(), file_references.end());
  for (const auto& [name, value] : env) {
    if (isRelevantRuntimeEnvKey(name)) {
      if (isSensitiveRuntimeKey(name)) {
        rt.environment[name] = std::string(kRedacted);
      } else if (base::ToUpper(name) == kExtraHeadersEnv) {
        rt.environment[name] = redactExtraHeadersEnv(value);
      } else if (base::ToUpper(name) == "MCP_COMMAND") {
        rt.environment[name] = log::RedactCommandLine(value);
      } else if (isProxyVariable(name)) {
        rt.environment[name] = redactProxyVariable(value);
      } else {
        rt.environment[name] = redactCapturedValue(value);
      }
    }
  }
  // A referenced variable holds what a flag was given: a secret whatever its own name.
  for (const std::string& name : referenced) {
    if (env.count(name) != 0) rt.environment[name] = std::string(kRedacted);
  }
  return rt;
}

namespace {

using config::internal::YamlNode;

// A scalar as the loader resolves it: numbers and booleans stay as they are, an integer or
// float the JSON form cannot hold stays text.
nlohmann::ordered_json scalarValue(const YamlNode& node) {
  const std::string& text = node.value;
  if (node.tag == "bool") {
    if (auto b = config::internal::ParseYamlBool(text)) return *b;
  } else if (node.tag == "int") {
    if (auto n = config::internal::ParseYamlInt(text)) return *n;
  } else if (node.tag == "float") {
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && std::isfinite(d)) return d;
  }
  return text;
}

nlohmann::ordered_json redactConfigFileValue(std::string_view key, const YamlNode& node) {
  using Kind = YamlNode::Kind;
  if (isSensitiveRuntimeKey(key)) {
    if (node.kind == Kind::kScalar && isSafeReferenceValue(node.value)) {
      return redactSnapshotString(node.value);
    }
    return std::string(kRedacted);
  }
  switch (node.kind) {
    case Kind::kMapping: {
      // Extra headers exist to authenticate to the tunnel side: no value is shown, whatever
      // its header's name.
      const bool headers = key == "extra_headers";
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [k, v] : node.entries) {
        out[k.value] =
            headers ? nlohmann::ordered_json(kRedacted) : redactConfigFileValue(k.value, v);
      }
      return out;
    }
    case Kind::kSequence: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& item : node.items) out.push_back(redactConfigFileValue("", item));
      return out;
    }
    case Kind::kScalar: {
      nlohmann::ordered_json v = scalarValue(node);
      if (!v.is_string()) return v;
      // mcp.commands[].command: a command line, masked word by word as every copy of it is.
      if (key == "command") return log::RedactCommandLine(v.get_ref<const std::string&>());
      return redactSnapshotString(v.get_ref<const std::string&>());
    }
    default:
      return nullptr;
  }
}

}  // namespace

nlohmann::ordered_json configFileSnapshotContents(std::string_view contents) {
  auto parseError = [](std::string_view text) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["parse_error"] = redactString(text);
    return j;
  };
  auto root = config::internal::ParseFirstYamlDocument(contents);
  if (!root) return parseError(root.error().what());
  return redactConfigFileValue("", *root);
}

void to_json(nlohmann::ordered_json& j, const logExportClientDetails& c) {
  j = nlohmann::ordered_json::object();
  j["client_name"] = c.client_name;
  j["semantic_version"] = c.semantic_version;
  j["version"] = c.version;
  j["user_agent"] = c.user_agent;
}

std::optional<logExportConfigFileSnapshot> buildConfigFileSnapshot(const config::Config* cfg) {
  if (cfg == nullptr || cfg->runtime.config_file.empty() ||
      cfg->runtime.config_file_contents.empty()) {
    return std::nullopt;
  }
  logExportConfigFileSnapshot snap;
  snap.path = redactString(cfg->runtime.config_file);
  // Only the redacted text is parsed: a literal key must not reach the snapshot through an
  // alias or a parse error either. White space alone holds nothing to redact (and the
  // redaction would withhold it); it reports the end-of-input error.
  const std::string& raw = cfg->runtime.config_file_contents;
  nlohmann::json contents = configFileSnapshotContents(
      base::TrimSpace(raw).empty() ? raw : cfg->runtime.RedactedConfigFileContents());
  if (!contents.is_null()) snap.contents = std::make_shared<const nlohmann::json>(contents);
  return snap;
}

namespace {

std::string urlForSnapshot(const std::optional<config::Url>& url) {
  if (!url || url->empty()) return "";
  return redactSnapshotString(url->buffer());
}

std::string durationText(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

std::string durationOrEmpty(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? std::string() : base::FormatDuration(d);
}

nlohmann::json clientCertificateSnapshot(const tlsconfig::ClientCertificate* cert) {
  if (cert == nullptr) return nullptr;
  return {{"cert_path", redactString(cert->cert_path)},
          {"key_path", cert->key_path.empty() ? "" : std::string(kRedacted)}};
}

nlohmann::json mcpBindingSnapshots(const std::vector<config::MCPChannelBinding>& bindings) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& b : bindings) {
    out.push_back({
        {"channel", b.channel.String()},
        {"transport", b.transport_kind},
        {"server_url", urlForSnapshot(b.server_url)},
        {"command", log::RedactCommandLine(b.command)},
        {"command_args", log::RedactCommandArgs(b.command_args)},
        {"client_certificate", clientCertificateSnapshot(b.client_certificate.get())},
        {"http_proxy", urlForSnapshot(b.http_proxy)},
        {"http_proxy_source", b.http_proxy_source.String()},
    });
  }
  return out;
}

nlohmann::json harpoonTargetSnapshots(const std::vector<config::HarpoonTarget>& targets) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : targets) {
    out.push_back({{"label", t.label},
                   {"description", redactString(t.description)},
                   {"base_url", urlForSnapshot(std::optional<config::Url>(t.base_url))}});
  }
  return out;
}

nlohmann::json extraHeadersSnapshot(
    const std::optional<std::map<std::string, std::string>>& headers) {
  nlohmann::json out = nlohmann::json::object();
  if (!headers) return out;
  // These headers exist to authenticate to the tunnel side: no value is shown, whatever its
  // header's name.
  for (const auto& [name, value] : *headers) out[name] = std::string(kRedacted);
  return out;
}

}  // namespace

std::shared_ptr<const nlohmann::json> buildEffectiveConfigSnapshot(const config::Config* cfg) {
  if (cfg == nullptr) return nullptr;
  const auto& rt = cfg->runtime;
  const auto& cp = cfg->control_plane;
  const auto& mcp = cfg->mcp;
  const auto& hp = cfg->harpoon;
  auto out = std::make_shared<nlohmann::json>(nlohmann::json::object());
  nlohmann::json& j = *out;
  j["source"] = {{"config_file", redactString(rt.config_file)},
                 {"profile", redactString(rt.profile_name)},
                 {"profile_path", redactString(rt.profile_path)},
                 {"profile_dir", redactString(rt.profile_dir)}};
  j["control_plane"] = {
      {"base_url", urlForSnapshot(std::optional<config::Url>(cp.base_url))},
      {"tunnel_id", cp.tunnel_id.String()},
      {"api_key", cp.api_key.empty() ? "" : std::string(kRedacted)},
      {"max_inflight_requests", cp.max_in_flight_requests},
      {"poll_timeout", durationText(cp.poll_timeout)},
      {"extra_headers", extraHeadersSnapshot(cp.extra_headers)},
      {"http_proxy", urlForSnapshot(cp.http_proxy)},
      {"http_proxy_source", cp.http_proxy_source.String()},
      {"poll_backoff_min", durationOrEmpty(cp.poll_backoff_min)},
      {"poll_backoff_max", durationOrEmpty(cp.poll_backoff_max)},
  };
  j["log"] = {
      {"level", structlog::LevelString(static_cast<structlog::Level>(cfg->logging.level))},
      {"format", std::string(config::String(cfg->logging.format))},
      {"file", redactString(cfg->logging.file)},
      {"http_raw_unsafe", cfg->logging.http_raw_unsafe},
  };
  j["health"] = {{"listen_addr", cfg->health.listen_addr},
                 {"url_file", redactString(cfg->health.url_file)}};
  j["process"] = {{"pid_file", redactString(cfg->process.pid_file)}};
  j["admin_ui"] = {{"allow_remote", cfg->admin_ui.allow_remote},
                   {"open_browser", cfg->admin_ui.open_browser},
                   {"log_buffer_events", cfg->admin_ui.log_buffer_events}};
  j["mcp"] = {
      {"server_url", urlForSnapshot(mcp.server_url)},
      {"command", log::RedactCommandLine(mcp.command)},
      {"command_args", log::RedactCommandArgs(mcp.command_args)},
      {"transport", mcp.transport_kind},
      {"client_certificate", clientCertificateSnapshot(mcp.client_certificate.get())},
      {"connection_max_ttl", durationText(mcp.connection_max_ttl)},
      {"max_concurrent_requests", mcp.max_concurrent_requests},
      {"http_proxy", urlForSnapshot(mcp.http_proxy)},
      {"http_proxy_source", mcp.http_proxy_source.String()},
      {"channel_bindings", mcpBindingSnapshots(mcp.channel_bindings)},
  };
  nlohmann::json transports = nlohmann::json::array();
  for (const auto& t : hp.additional_transports) transports.push_back(t);
  j["harpoon"] = {
      {"allow_plaintext_http", hp.allow_plaintext_http},
      {"max_response_bytes", hp.max_response_bytes},
      {"max_redirects", hp.max_redirects},
      {"additional_transports", transports},
      {"targets", harpoonTargetSnapshots(hp.targets)},
      {"capture_payloads", hp.capture_payloads},
      {"host_classifier",
       {{"include_suffix", hp.host_classifier.include_suffix},
        {"include_regex", hp.host_classifier.include_regex},
        {"include_loopback", hp.host_classifier.include_loopback},
        {"include_private", hp.host_classifier.include_private}}},
      {"http_proxy", urlForSnapshot(hp.http_proxy)},
      {"http_proxy_source", hp.http_proxy_source.String()},
  };
  j["proxy"] = {{"check_interval", durationText(cfg->proxy_health.check_interval)}};
  if (cfg->tls) j["tls"] = {{"ca_bundle", redactString(cfg->tls->path)}};
  return out;
}

RuntimeSnapshotProvider NewRuntimeSnapshotProvider(std::shared_ptr<const config::Config> cfg) {
  return [cfg = std::move(cfg)]() {
    std::vector<std::string> file_refs;
    if (cfg) file_refs = envReferencesFromString(cfg->runtime.config_file_contents);
    logExportRuntime rt =
        collectLogExportRuntime(base::ProcessArgs(), base::ProcessEnvironment(), file_refs);
    rt.actual_config = buildConfigFileSnapshot(cfg.get());
    rt.effective_config = buildEffectiveConfigSnapshot(cfg.get());
    return rt;
  };
}

logExportRuntime callRuntimeSnapshot(const RuntimeSnapshotProvider* provider) {
  logExportRuntime rt;
  if (provider != nullptr && *provider) rt = (*provider)();
  if (rt.client.client_name.empty()) rt.client = defaultClientDetails();
  return rt;
}

namespace {

// The JSON form writes a list or map that was never filled as null.
nlohmann::ordered_json emptiesAsNull(const nlohmann::json& v) {
  if (v.is_object()) {
    if (v.empty()) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v.items()) out[k] = emptiesAsNull(item);
    return out;
  }
  if (v.is_array()) {
    if (v.empty()) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(emptiesAsNull(item));
    return out;
  }
  return v;
}

// The snapshot as one ordered document; json_form: the manifest's form.
nlohmann::ordered_json runtimeDocument(const logExportRuntime& rt, bool json_form) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["argv"] = rt.argv;
  j["environment"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : rt.environment) j["environment"][k] = v;
  j["client"] = rt.client;
  if (rt.actual_config) {
    nlohmann::ordered_json ac = nlohmann::ordered_json::object();
    ac["path"] = rt.actual_config->path;
    if (rt.actual_config->contents) ac["contents"] = *rt.actual_config->contents;
    j["actual_config"] = std::move(ac);
  }
  if (rt.effective_config) {
    j["effective_config"] = json_form ? emptiesAsNull(*rt.effective_config)
                                      : nlohmann::ordered_json(*rt.effective_config);
  }
  return j;
}

// Whether a plain scalar with this text would read back as something other than text (a
// number, a boolean, null, a timestamp, the merge key "<<" or the value key "=" under YAML
// 1.1 or 1.2), so it must be quoted.
bool resolvesAsNonText(const std::string& text) {
  static const std::vector<std::string_view> kWords = {
      "",  "~", "null", "true", "false", "yes",   "no", "on", "off",
      "y", "n", ".nan", ".inf", "-.inf", "+.inf", "<<", "="};
  std::string lower = base::ToLower(text);
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  // YAML 1.1's timestamp, with the blanks before the zone that readers also take.
  static const RE2 kTimestamp(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}|"
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?");
  if (RE2::FullMatch(text, kTimestamp)) return true;
  // Numbers in any notation a reader may resolve (decimal, float, exponent, 0x/0o/0b,
  // sexagesimal, "_" separators): a digit first (after a sign or point), then only the
  // characters those notations use.
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i < text.size() && text[i] == '.') ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  return text.find_first_not_of("0123456789abcdefABCDEFxXoO._:+-", i) == std::string::npos;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as the JSON writer does: a
// reader refuses a YAML document holding one.
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (r.rune == 0xFFFD && r.size == 1) {
      base::AppendRune(out, r.rune);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

// Whether valid UTF-8 text holds a character outside YAML's printable set (C0 but tab and
// line feed, DEL, C1, U+FFFE, U+FFFF) or a line break other than LF (CR, NEL, LS, PS): a
// reader refuses the first raw and folds the second, so neither may be written plain.
bool needsEscapes(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    char32_t c = r.rune;
    if (c == '\t' || c == '\n') continue;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0xfffe ||
        c == 0xffff) {
      return true;
    }
  }
  return false;
}

// A key or text scalar: invalid UTF-8 repaired, then double-quoted when a plain scalar would
// not read back as this text; with odd characters every character past ASCII is escaped too
// (yaml-cpp leaves DEL, LS and PS raw in double quotes otherwise; it writes U+FFFE and U+FFFF
// as U+FFFD).
void emitText(YAML::Emitter& out, std::string_view raw) {
  std::string text = validUTF8(raw);
  if (needsEscapes(text)) {
    out << YAML::DoubleQuoted << YAML::EscapeNonAscii;
  } else if (resolvesAsNonText(text)) {
    out << YAML::DoubleQuoted;
  }
  out << text;
}

// Six characters a byte: a byte that is no UTF-8 is written "\ufffd" (issue 76).
constexpr size_t kLongestImplicitKeyBytes = (1024 - 2) / 6;

void emitYAML(YAML::Emitter& out, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        // An implicit key is at most 1,024 characters as written, and an escaped byte takes
        // up to six: a longer key is written explicit ("? key"), which every reader
        // takes (the emitter judges by the text, not by its escaped spelling).
        if (k.size() > kLongestImplicitKeyBytes) out << YAML::LongKey;
        out << YAML::Key;
        emitText(out, k);
        out << YAML::Value;
        emitYAML(out, item);
      }
      out << YAML::EndMap;
      return;
    case nlohmann::ordered_json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) emitYAML(out, item);
      out << YAML::EndSeq;
      return;
    case nlohmann::ordered_json::value_t::string: {
      emitText(out, v.get_ref<const std::string&>());
      return;
    }
    case nlohmann::ordered_json::value_t::boolean:
      out << v.get<bool>();
      return;
    case nlohmann::ordered_json::value_t::number_integer:
      out << v.get<int64_t>();
      return;
    case nlohmann::ordered_json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      return;
    case nlohmann::ordered_json::value_t::number_float:
      out << v.get<double>();
      return;
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const logExportRuntime& rt) {
  j = runtimeDocument(rt, /*json_form=*/true);
}

base::Result<std::string> runtimeSnapshotYAML(const logExportRuntime& rt) {
  YAML::Emitter out;
  out.SetIndent(4);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  out.SetNullFormat(YAML::LowerNull);
  emitYAML(out, runtimeDocument(rt, /*json_form=*/false));
  if (!out.good()) return base::Fail(base::Error::New(out.GetLastError()));
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace grellix::adminui
