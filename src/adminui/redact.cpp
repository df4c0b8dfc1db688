#include "adminui/redact.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "log/redact.h"
#include "proxy/proxy.h"

namespace grellix::adminui {

namespace {

std::string toLowerUnderscore(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

void addURLSecrets(const config::Url& u, std::vector<std::string>& out) {
  if (!u.has_password()) return;
  out.push_back(std::string(u.encoded_password()));
  out.push_back(std::string(u.password()));
}

void addURLSecrets(const std::optional<config::Url>& u, std::vector<std::string>& out) {
  if (u) addURLSecrets(*u, out);
}

}  // namespace

std::string redactString(std::string_view text) { return log::RedactText(text); }

bool isSensitiveAttrKey(std::string_view key) {
  static constexpr std::string_view kNames[] = {"apikey",
                                                "api_key",
                                                "cookie",
                                                "secret",
                                                "id_token",
                                                "password",
                                                "set_cookie",
                                                "shard_token",
                                                "access_token",
                                                "authorization",
                                                "client_secret",
                                                "refresh_token",
                                                "x_tunnel_shard_token",
                                                "proxy_authorization"};
  std::string k = toLowerUnderscore(key);
  return std::find(std::begin(kNames), std::end(kNames), k) != std::end(kNames);
}

SecretValues::SecretValues(std::vector<std::string> values) {
  for (auto& v : values) {
    if (v.size() < kMinSecretLength) continue;
    if (std::find(values_.begin(), values_.end(), v) != values_.end()) continue;
    values_.push_back(std::move(v));
  }
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool SecretValues::Apply(std::string* text) const {
  bool found = false;
  for (const auto& v : values_) {
    size_t pos = text->find(v);
    while (pos != std::string::npos) {
      found = true;
      text->replace(pos, v.size(), kRedacted);
      pos = text->find(v, pos + kRedacted.size());
    }
  }
  return found;
}

std::string redactText(std::string_view text, const SecretValues* secrets) {
  std::string out = redactString(text);
  if (secrets) secrets->Apply(&out);
  return out;
}

std::vector<std::string> configSecrets(const config::Config& cfg) {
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

std::vector<std::string> environmentProxySecrets(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::vector<std::string> out;
  if (!env) return out;
  for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    auto value = env(name);
    if (!value) continue;
    auto url = proxy::ParseEnvProxyValue(*value);
    if (!url || !url->has_password()) continue;
    out.push_back(std::string(url->encoded_password()));
    out.push_back(std::string(url->password()));
  }
  return out;
}

namespace {

template <class Json>
Json redactJSON(const Json& value, const SecretValues* secrets) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      std::string s = redactString(value.template get_ref<const std::string&>());
      if (secrets) secrets->Apply(&s);
      return s;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) {
        out[k] = isSensitiveAttrKey(k) ? Json(kRedacted) : redactJSON(v, secrets);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& v : value) out.push_back(redactJSON(v, secrets));
      return out;
    }
    default:
      return value;
  }
}

template <class Json>
void applySecretsIn(Json& value, const SecretValues& secrets) {
  if (value.is_string()) {
    secrets.Apply(&value.template get_ref<std::string&>());
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) applySecretsIn(item, secrets);
  }
}

}  // namespace

void SecretValues::ApplyAll(nlohmann::json* value) const { applySecretsIn(*value, *this); }
void SecretValues::ApplyAll(nlohmann::ordered_json* value) const { applySecretsIn(*value, *this); }

nlohmann::json redactAny(const nlohmann::json& value, const SecretValues* secrets) {
  return redactJSON(value, secrets);
}

nlohmann::ordered_json redactAny(const nlohmann::ordered_json& value, const SecretValues* secrets) {
  return redactJSON(value, secrets);
}

}  // namespace grellix::adminui
