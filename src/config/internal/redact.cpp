// Keeping credentials out of messages and out of what shows the configuration file.
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/internal/yaml_tree.h"

namespace grellix::config::internal {
namespace {

constexpr std::string_view kMask = "***";

bool isSchemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

// Where a URL ends inside a larger text (an entry, a YAML line).
bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '`';
}

bool isSecretParam(std::string_view name) {
  std::string n = Lower(name);
  for (std::string_view word :
       {"key", "token", "secret", "passw", "pwd", "auth", "sig", "credential", "session"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

// Masks the value of every key-like parameter in a query (without the leading "?").
std::string maskQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(start, amp - start);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && isSecretParam(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == query.size()) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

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

std::string MaskSecrets(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    if (sep < copied) continue;
    size_t scheme_start = sep;
    while (scheme_start > copied && isSchemeChar(text[scheme_start - 1])) --scheme_start;
    if (scheme_start == sep) continue;
    size_t auth_start = sep + 3;
    size_t auth_end = auth_start;
    while (auth_end < text.size() && !endsURL(text[auth_end]) && text[auth_end] != '/' &&
           text[auth_end] != '?' && text[auth_end] != '#') {
      ++auth_end;
    }
    size_t url_end = auth_end;
    while (url_end < text.size() && !endsURL(text[url_end])) ++url_end;

    out.append(text.substr(copied, auth_start - copied));
    std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    std::string_view rest = text.substr(auth_end, url_end - auth_end);
    size_t q = rest.find('?');
    if (q == std::string_view::npos) {
      out.append(rest);
    } else {
      size_t hash = rest.find('#', q);
      std::string_view query = rest.substr(
          q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
      out.append(rest.substr(0, q + 1));
      out.append(maskQuery(query));
      if (hash != std::string_view::npos) out.append(rest.substr(hash));
    }
    copied = url_end;
  }
  out.append(text.substr(copied));
  return out;
}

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
