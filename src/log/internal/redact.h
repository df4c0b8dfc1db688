// Redaction of credentials in raw HTTP dumps.
#pragma once

#include <string>
#include <string_view>

#include "log/redact.h"

namespace grellix::log::internal {

// The authorization scheme names a shown credential keeps readable ("Bearer [REDACTED]").
inline constexpr std::string_view kAuthSchemes[] = {
    "Bearer",        "Basic",  "Digest",           "Negotiate", "NTLM",  "Kerberos",
    "HOBA",          "Mutual", "AWS4-HMAC-SHA256", "DPoP",      "Token", "SCRAM-SHA-1",
    "SCRAM-SHA-256", "vapid"};

// The body with credentials replaced: in JSON, the values of credential members (the names
// log::IsSensitiveName takes, shard tokens, passwords, secrets and tokens) and every bearer/basic
// value or URL user-info in a string; in other text, the same found by pattern. The body itself
// when nothing is to hide.
std::string RedactBody(std::string_view body);

// A request target ("/path?api_key=x") with credential query values replaced.
std::string RedactTarget(std::string_view target);

}  // namespace grellix::log::internal
