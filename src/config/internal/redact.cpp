// Keeping credentials out of messages and out of what shows the configuration file.
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/config.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/internal/yaml_tree.h"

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

std::string QMasked(std::string_view text) { return Q(MaskSecrets(text)); }

std::string RedactConfigFileText(std::string_view text) {
  if (text.empty()) return std::string();
  auto doc = ParseFirstYamlDocument(text);
  if (!doc) return std::string(kWithheld);
  std::string out(text);
  const YamlNode* key_node = apiKeyNode(*doc);
  std::string key;
  if (key_node != nullptr && key_node->kind == YamlNode::Kind::kScalar) {
    std::string v = Trim(key_node->value);
    if (!v.empty() && !HasPrefixFold(v, "env:") && !HasPrefixFold(v, "file:")) key = v;
  }
  if (!key.empty()) {
    size_t end = scalarEnd(out, key_node->pos);
    if (end != std::string_view::npos) {
      out.replace(key_node->pos, end - key_node->pos, "\"***\"");
    }
    // Copies elsewhere (a comment, a second document) go too.
    replaceAll(out, key, kMask);
    auto check = ParseFirstYamlDocument(out);
    const YamlNode* after = check ? apiKeyNode(*check) : nullptr;
    if (!check || after == nullptr || after->value.find(key) != std::string::npos ||
        out.find(key) != std::string::npos) {
      return std::string(kWithheld);
    }
  }
  return MaskSecrets(out);
}

}  // namespace grellix::config::internal

namespace grellix::config {

std::string RuntimeConfig::RedactedConfigFileContents() const {
  return internal::RedactConfigFileText(config_file_contents);
}

}  // namespace grellix::config
