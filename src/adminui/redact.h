// Redaction of everything the admin UI lets out of the agent: log copies, live streams,
// views and the support bundle.
//
//   redactString("Authorization: Bearer abc")    -> "Authorization: Bearer [REDACTED]"
//   redactString("postgres://u:p@db/x")          -> "postgres://[REDACTED]@db/x"
//   isSensitiveAttrKey("X-Tunnel-Shard-Token")   -> true
//
// Every text also loses the run's literal secrets (log/secrets.h): the one list, registered
// where each secret is learned (the configuration's key, URL passwords and header values at
// load, the command lines' hidden values, the UI token).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "log/redact.h"

namespace grellix::adminui {

using log::kRedacted;

// log::RedactText under the admin UI's name (the rule, then the run's literal secrets): the log,
// the views and the bundle share one text redaction. A command line goes through
// log::RedactCommandLine.
std::string redactString(std::string_view text);

// Whether an attribute or map key names a credential ("-" read as "_", any letter case).
bool isSensitiveAttrKey(std::string_view key);

// The value with every text inside it passed through redactString, and every sensitive object
// member's value replaced by "[REDACTED]".
nlohmann::json redactAny(const nlohmann::json& value);
// The same, keeping the members' order.
nlohmann::ordered_json redactAny(const nlohmann::ordered_json& value);

}  // namespace grellix::adminui
