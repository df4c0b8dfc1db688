// Redaction of everything the admin UI lets out of the agent: log copies, live streams,
// views and the support bundle.
//
//   redactString("Authorization: Bearer abc")    -> "Authorization: Bearer [REDACTED]"
//   redactString("postgres://u:p@db/x")          -> "postgres://[REDACTED]@db/x"
//   isSensitiveAttrKey("X-Tunnel-Shard-Token")   -> true
//   SecretValues secrets({api_key, ui_token});   // literal run secrets, 6 characters or more
//   secrets.Apply(&text);
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/redact.h"

namespace grellix::config {
struct Config;
}

namespace grellix::adminui {

using log::kRedacted;

// log::RedactText under the admin UI's name: the log, the views and the bundle share one text
// redaction. A command line goes through log::RedactCommandLine.
std::string redactString(std::string_view text);

// Whether an attribute or map key names a credential ("-" read as "_", any letter case).
bool isSensitiveAttrKey(std::string_view key);

// Literal values of this run's secrets, replaced wherever they appear in a text. Values
// shorter than kMinSecretLength are ignored: they would hit ordinary words.
class SecretValues {
 public:
  static constexpr size_t kMinSecretLength = 6;

  SecretValues() = default;
  explicit SecretValues(std::vector<std::string> values);

  // Replaces every occurrence of a secret in *text by "[REDACTED]"; true when one was found.
  bool Apply(std::string* text) const;
  // The same in every text of a JSON value (member names stay).
  void ApplyAll(nlohmann::json* value) const;
  void ApplyAll(nlohmann::ordered_json* value) const;
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::string> values_;  // longest first, so a secret holding another goes whole
};

// A text as the admin UI lets it out: redactString, then the secrets (none: none).
std::string redactText(std::string_view text, const SecretValues* secrets);

// The secrets of a run configuration: the resolved control-plane key, the passwords of every
// configured URL (targets and proxies), also in their percent-decoded form, and the values of
// the extra headers.
std::vector<std::string> configSecrets(const config::Config& cfg);
// The passwords of the environment's proxy variables (HTTP_PROXY, HTTPS_PROXY and their
// lower-case forms), read as the loader reads them, in both forms.
std::vector<std::string> environmentProxySecrets(
    const std::function<std::optional<std::string>(std::string_view)>& env);

// The value with every text inside it passed through redactString and then the secrets, and
// every sensitive object member's value replaced by "[REDACTED]".
nlohmann::json redactAny(const nlohmann::json& value, const SecretValues* secrets = nullptr);
// The same, keeping the members' order.
nlohmann::ordered_json redactAny(const nlohmann::ordered_json& value,
                                 const SecretValues* secrets = nullptr);

}  // namespace grellix::adminui
