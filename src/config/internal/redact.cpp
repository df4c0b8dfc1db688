// Keeping credentials out of messages and out of what shows the configuration file.
#include "log/redact.h"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/config.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/internal/yaml_tree.h"
#include "config/load.h"
#include "log/secrets.h"
#include "net/url.h"

namespace grellix::config::internal {
namespace {

constexpr std::string_view kMask = "***";

// The source span of the scalar that starts at pos, or npos when it cannot be told.
size_t scalarEnd(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  char c = text[pos];
  if (c == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '\'') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
          continue;
        }
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '|' || c == '>' || c == '!' || c == '&' || c == '*') return std::string_view::npos;
  size_t end = pos;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
    if (text[end] == '#' && end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t')) break;
    if (text[end] == ',' || text[end] == '}' || text[end] == ']') break;
    ++end;
  }
  while (end > pos && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return end;
}

const YamlNode* mappingValue(const YamlNode& map, std::string_view key) {
  if (map.kind != YamlNode::Kind::kMapping) return nullptr;
  for (const auto& [k, v] : map.entries) {
    if (k.kind == YamlNode::Kind::kScalar && k.value == key) return &v;
  }
  return nullptr;
}

const YamlNode* apiKeyNode(const YamlNode& root) {
  const YamlNode* cp = mappingValue(root, "control_plane");
  return cp == nullptr ? nullptr : mappingValue(*cp, "api_key");
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

constexpr std::string_view kWithheld =
    "# configuration file contents withheld: the API key could not be redacted\n";

}  // namespace

std::string MaskSecrets(std::string_view text) { return base::MaskURLSecrets(text); }

// A refusal quotes a URL or an entry holding one in the one URL-refusal form.
std::string QMasked(std::string_view text) { return Q(base::MaskURLValue(text)); }

std::string QCommandMasked(std::string_view entry) {
  return Q(log::RedactCommandLine(MaskSecrets(entry)));
}

void RegisterURLSecrets(std::string_view url) {
  log::RegisterCredentials(log::URLCredentials(url));
}

void RegisterEntrySecrets(std::string_view entry) {
  log::RegisterCommandLineSecrets(entry);
  // A qualified entry's pieces ("channel=ops,command=srv --token T"): each value by itself.
  std::vector<std::string> pieces = base::Split(entry, ",");
  if (pieces.size() < 2) return;
  for (const std::string& piece : pieces) {
    std::string_view v = piece;
    size_t eq = v.find('=');
    if (eq != std::string_view::npos && v.substr(0, eq).find(' ') == std::string_view::npos) {
      v.remove_prefix(eq + 1);
    }
    log::RegisterCommandLineSecrets(v);
  }
}

namespace {

// One scalar whose shown value differs from its value.
struct scalarMask {
  size_t pos;
  std::string value;
};

// The tree with every scalar masked: a literal API key becomes "***", every other text loses its
// URL secrets. The masked scalars are collected with their place in the text.
void maskTree(YamlNode& node, const YamlNode* api_key, const std::string& key,
              std::vector<scalarMask>& masks) {
  auto maskScalar = [&](YamlNode& n, bool is_key_value) {
    if (n.kind != YamlNode::Kind::kScalar) return;
    std::string shown = is_key_value ? std::string(kMask) : MaskSecrets(n.value);
    if (!key.empty()) replaceAll(shown, key, kMask);
    if (shown == n.value) return;
    n.value = std::move(shown);
    masks.push_back({n.pos, n.value});
  };
  switch (node.kind) {
    case YamlNode::Kind::kScalar:
      maskScalar(node, false);
      break;
    case YamlNode::Kind::kSequence:
      for (auto& item : node.items) maskTree(item, api_key, key, masks);
      break;
    case YamlNode::Kind::kMapping:
      for (auto& [k, v] : node.entries) {
        maskTree(k, api_key, key, masks);
        if (&v == api_key) {
          if (!key.empty()) maskScalar(v, true);
        } else {
          maskTree(v, api_key, key, masks);
        }
      }
      break;
    case YamlNode::Kind::kNull:
      break;
  }
}

// The same tree: kinds, keys and scalar values alike.
bool sameTree(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlNode::Kind::kScalar:
      return a.value == b.value && (a.tag == "str") == (b.tag == "str");
    case YamlNode::Kind::kSequence:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!sameTree(a.items[i], b.items[i])) return false;
      }
      return true;
    case YamlNode::Kind::kMapping:
      if (a.entries.size() != b.entries.size()) return false;
      for (size_t i = 0; i < a.entries.size(); ++i) {
        if (!sameTree(a.entries[i].first, b.entries[i].first) ||
            !sameTree(a.entries[i].second, b.entries[i].second)) {
          return false;
        }
      }
      return true;
    case YamlNode::Kind::kNull:
      return true;
  }
  return false;
}

// A YAML double-quoted scalar holding exactly text.
std::string doubleQuoted(std::string_view text) {
  YAML::Emitter e;
  e << YAML::DoubleQuoted << std::string(text);
  return e.c_str();
}

void emitTree(YAML::Emitter& e, const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kNull:
      e << YAML::Null;
      break;
    case YamlNode::Kind::kScalar:
      if (n.tag == "str" || ResolvePlainScalarTag(n.value) != n.tag) {
        e << YAML::DoubleQuoted << n.value;
      } else {
        e << n.value;
      }
      break;
    case YamlNode::Kind::kSequence:
      e << YAML::BeginSeq;
      for (const auto& item : n.items) emitTree(e, item);
      e << YAML::EndSeq;
      break;
    case YamlNode::Kind::kMapping:
      e << YAML::BeginMap;
      for (const auto& [k, v] : n.entries) {
        e << YAML::Key;
        emitTree(e, k);
        e << YAML::Value;
        emitTree(e, v);
      }
      e << YAML::EndMap;
      break;
  }
}

// The text with each masked scalar written again in double quotes at its place; what lies
// outside the scalars (comments) loses its URL secrets. None when a scalar's extent cannot be
// told from the text (a block scalar, an alias).
std::optional<std::string> respellScalars(std::string_view text, std::vector<scalarMask> masks) {
  std::sort(masks.begin(), masks.end(),
            [](const scalarMask& a, const scalarMask& b) { return a.pos < b.pos; });
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    const scalarMask& m = masks[i];
    // An alias's copy of a node carries the node's place: written once.
    if (i > 0 && m.pos == masks[i - 1].pos) continue;
    if (m.pos < at) return std::nullopt;
    size_t end = scalarEnd(text, m.pos);
    if (end == std::string_view::npos) return std::nullopt;
    out += MaskSecrets(text.substr(at, m.pos - at));
    out += doubleQuoted(m.value);
    at = end;
  }
  out += MaskSecrets(text.substr(at));
  return out;
}

}  // namespace

std::string RedactConfigFileText(std::string_view text) {
  if (text.empty()) return std::string();
  auto doc = ParseFirstYamlDocument(text);
  if (!doc) return std::string(kWithheld);
  const YamlNode* key_node = apiKeyNode(*doc);
  std::string key;
  if (key_node != nullptr && key_node->kind == YamlNode::Kind::kScalar) {
    std::string v = Trim(key_node->value);
    if (!v.empty() && !HasPrefixFold(v, "env:") && !HasPrefixFold(v, "file:")) key = v;
  }
  // The parsed scalars are masked, not the text: a mask never runs across a quote or an escape.
  YamlNode masked = *doc;
  std::vector<scalarMask> masks;
  maskTree(masked, apiKeyNode(masked), key, masks);
  auto holdsAsMasked = [&](const std::string& out) {
    if (!key.empty() && out.find(key) != std::string::npos) return false;
    auto check = ParseFirstYamlDocument(out);
    return check && sameTree(*check, masked);
  };
  if (auto out = respellScalars(text, masks)) {
    // Copies elsewhere (a comment, a second document) go too.
    replaceAll(*out, key, kMask);
    if (holdsAsMasked(*out)) return std::move(*out);
  }
  // Written anew from the masked tree (comments go).
  YAML::Emitter e;
  emitTree(e, masked);
  std::string out = std::string(e.c_str()) + "\n";
  if (e.good() && holdsAsMasked(out)) return out;
  return std::string(kWithheld);
}

}  // namespace grellix::config::internal

namespace grellix::config {

std::string RuntimeConfig::RedactedConfigFileContents() const {
  return internal::RedactConfigFileText(config_file_contents);
}

namespace {

void addURLSecrets(const Url& u, std::vector<std::string>& out) {
  for (auto& v : log::URLCredentials(u.buffer())) out.push_back(std::move(v));
}

void addURLSecrets(const std::optional<Url>& u, std::vector<std::string>& out) {
  if (u) addURLSecrets(*u, out);
}

}  // namespace

std::vector<std::string> ConfigSecrets(const Config& cfg) {
  std::vector<std::string> out;
  out.push_back(cfg.control_plane.api_key);
  addURLSecrets(cfg.control_plane.base_url, out);
  addURLSecrets(cfg.control_plane.http_proxy, out);
  addURLSecrets(cfg.mcp.server_url, out);
  addURLSecrets(cfg.mcp.http_proxy, out);
  for (const auto& b : cfg.mcp.channel_bindings) {
    addURLSecrets(b.server_url, out);
    addURLSecrets(b.http_proxy, out);
  }
  addURLSecrets(cfg.harpoon.http_proxy, out);
  for (const auto& t : cfg.harpoon.targets) addURLSecrets(t.base_url, out);
  // Extra headers exist to authenticate to the tunnel side: every value is a secret.
  if (cfg.control_plane.extra_headers) {
    for (const auto& [name, value] : *cfg.control_plane.extra_headers) out.push_back(value);
  }
  return out;
}

std::vector<std::string> EnvironmentProxySecrets(const EnvLookup& env) {
  std::vector<std::string> out;
  if (!env) return out;
  for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    auto value = env(name);
    if (!value) continue;
    // As the proxy reading takes it: a value without a scheme is an http proxy.
    std::string_view v = base::TrimSpace(*value);
    // One the reading ignores still gives its password (log::URLCredentials).
    std::string text = v.find("://") != std::string_view::npos ? std::string(v)
                       : v.starts_with("//") ? "http:" + std::string(v)  // issue 75
                                             : "http://" + std::string(v);
    auto url = net::ParseUrl(text);
    for (auto& s : log::URLCredentials(url ? std::string_view(url->buffer()) : text)) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

void RegisterRunSecrets(const Config& cfg, const EnvLookup& env) {
  log::RegisterCredentials(ConfigSecrets(cfg));
  log::RegisterCredentials(EnvironmentProxySecrets(env));
}

}  // namespace grellix::config
