/*
 * Masks sensitive data in text and JSON trees. Strings go through the log redactor, while JSON is
 * walked recursively into a new value, leaving the input untouched. Within objects the key is
 * checked first, and only values under other keys are searched further.
 */
#include "adminui/redact.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log/redact.h"

namespace grellix::adminui {

namespace {

// Folds ASCII letters only, independent of locale, so "Set-Cookie" becomes "set_cookie".
std::string toLowerUnderscore(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

}  // namespace

std::string redactString(std::string_view text) { return log::RedactText(text); }

// Entries must be lowercase with underscores, since the key is normalized before an exact,
// whole-name comparison: "X-Tunnel-Shard-Token" matches, "password_hint" does not.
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

namespace {

// One template serves both JSON types because they share the same value_t enum; building the
// result as Json keeps ordered_json's key order.
template <class Json>
Json redactJSON(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return redactString(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : value.items()) {
        // A sensitive key replaces its whole value, even a nested object or array, without
        // descending into it.
        out[k] = isSensitiveAttrKey(k) ? Json(kRedacted) : redactJSON(v);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& v : value) out.push_back(redactJSON(v));
      return out;
    }
    // Numbers, booleans and null are copied as they are.
    default:
      return value;
  }
}

}  // namespace

nlohmann::json redactAny(const nlohmann::json& value) { return redactJSON(value); }

nlohmann::ordered_json redactAny(const nlohmann::ordered_json& value) { return redactJSON(value); }

}  // namespace grellix::adminui
