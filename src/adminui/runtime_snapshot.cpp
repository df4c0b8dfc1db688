#include "adminui/runtime_snapshot.h"

#include <yaml-cpp/yaml.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "adminui/redact.h"
#include "base/text.h"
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

// The value of a sensitive flag: a reference may stay, anything else is withheld.
std::string redactSensitiveValue(std::string_view value) {
  return isReferenceValue(value) ? redactString(value) : std::string(kRedacted);
}

}  // namespace

logExportClientDetails defaultClientDetails() {
  return {"vmq-grellix", version::SemanticVersion(), version::Version(), version::UserAgent()};
}

bool isSensitiveRuntimeKey(std::string_view name) {
  std::string n = base::ToLower(stripDashes(name));
  for (char& c : n) {
    if (c == '-' || c == '.') c = '_';
  }
  if (n.empty()) return false;
  if (isSensitiveAttrKey(n)) return true;
  for (const std::string& part : base::Split(n, "_")) {
    for (std::string_view word :
         {"key", "token", "cookie", "secret", "password", "authorization"}) {
      if (part == word) return true;
    }
  }
  auto ends = [&](std::string_view suffix) {
    return n.size() >= suffix.size() &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends("_api_key") || ends("_private_key");
}

bool isReferenceValue(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return v.rfind("env:", 0) == 0 || v.rfind("file:", 0) == 0;
}

bool isSafeReferenceValue(std::string_view value) {
  return base::ToLower(base::TrimSpace(value)).rfind("env:", 0) == 0;
}

std::string redactSnapshotString(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (parsed && !parsed->scheme().empty() && parsed->has_authority() &&
      !parsed->encoded_host().empty()) {
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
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

std::string redactExtraHeaders(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t sep = value.find_first_of(",;", start);
    if (sep == std::string_view::npos) sep = value.size();
    std::string_view entry = value.substr(start, sep - start);
    size_t colon = entry.find(':');
    if (colon != std::string_view::npos &&
        isSensitiveRuntimeKey(base::TrimSpace(entry.substr(0, colon)))) {
      out.append(entry.substr(0, colon + 1));
      out += " ";
      out.append(kRedacted);
    } else {
      out += redactString(entry);
    }
    if (sep == value.size()) break;
    out += value[sep];
    start = sep + 1;
  }
  return out;
}

std::vector<std::string> redactArgv(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  enum class Pending { kNone, kSensitive, kHeaders } pending = Pending::kNone;
  for (const std::string& a : args) {
    if (pending != Pending::kNone) {
      out.push_back(pending == Pending::kSensitive ? redactSensitiveValue(a)
                                                   : redactExtraHeaders(a));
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
          redacted = redactExtraHeaders(value);
        } else {
          redacted = redactString(value);
        }
        out.push_back(name + "=" + redacted);
        continue;
      }
      if (isSensitiveRuntimeKey(a)) {
        pending = Pending::kSensitive;
      } else if (isExtraHeadersFlag(a)) {
        pending = Pending::kHeaders;
      }
      out.push_back(a);
      continue;
    }
    out.push_back(redactString(a));
  }
  return out;
}

logExportRuntime collectLogExportRuntime(const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment) {
  logExportRuntime rt;
  rt.argv = redactArgv(args);
  rt.client = defaultClientDetails();
  std::map<std::string, std::string> env = splitEnvironment(environment);
  std::vector<std::string> referenced = envReferencesFromArgs(args);
  for (const auto& [name, value] : env) {
    if (isRelevantRuntimeEnvKey(name)) {
      if (isSensitiveRuntimeKey(name)) {
        rt.environment[name] = std::string(kRedacted);
      } else if (base::ToUpper(name) == kExtraHeadersEnv) {
        rt.environment[name] = redactExtraHeaders(value);
      } else {
        rt.environment[name] = redactString(value);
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

nlohmann::ordered_json scalarValue(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;  // quoted: always text
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (auto n = base::Atoi(text)) return *n;
  return text;
}

nlohmann::ordered_json redactConfigFileValue(std::string_view key, const YAML::Node& node) {
  if (isSensitiveRuntimeKey(key)) {
    if (node.IsScalar() && isSafeReferenceValue(node.Scalar())) {
      return redactSnapshotString(node.Scalar());
    }
    return std::string(kRedacted);
  }
  if (!node.IsDefined() || node.IsNull()) return nullptr;
  if (node.IsMap()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& kv : node) {
      std::string k = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
      out[k] = redactConfigFileValue(k, kv.second);
    }
    return out;
  }
  if (node.IsSequence()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : node) out.push_back(redactConfigFileValue("", item));
    return out;
  }
  nlohmann::ordered_json v = scalarValue(node);
  if (v.is_string()) return redactSnapshotString(v.get<std::string>());
  return v;
}

}  // namespace

nlohmann::ordered_json configFileSnapshotContents(std::string_view contents) {
  auto parseError = [](std::string_view text) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["parse_error"] = redactString(text);
    return j;
  };
  if (base::TrimSpace(contents).empty()) return parseError("EOF");
  try {
    YAML::Node root = YAML::Load(std::string(contents));
    return redactConfigFileValue("", root);
  } catch (const YAML::Exception& e) {
    return parseError(e.what());
  }
}

void to_json(nlohmann::ordered_json& j, const logExportClientDetails& c) {
  j = nlohmann::ordered_json::object();
  j["client_name"] = c.client_name;
  j["semantic_version"] = c.semantic_version;
  j["version"] = c.version;
  j["user_agent"] = c.user_agent;
}

}  // namespace grellix::adminui
