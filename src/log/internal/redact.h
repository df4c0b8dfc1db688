// Redaction of credentials in raw HTTP dumps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "log/redact.h"

namespace grellix::log::internal {

// The authorization scheme names a shown credential keeps readable ("Bearer [REDACTED]").
inline constexpr std::string_view kAuthSchemes[] = {
    "Bearer",        "Basic",  "Digest",           "Negotiate", "NTLM",  "Kerberos",
    "HOBA",          "Mutual", "AWS4-HMAC-SHA256", "DPoP",      "Token", "SCRAM-SHA-1",
    "SCRAM-SHA-256", "vapid"};

// Whether a value in a credential's place names no secret: a reference ("env:NAME", "file:"
// and anything, "$NAME" with an environment's upper-case name, "${name}" in any case, also with
// a default that names none, "${TOK:-none}"; a shell or the program reads the credential from
// there), "none", a key's file ("./certs/srv-key.pem", "/etc/ks.p12") or a placeholder of a
// fixed text ("...", "value", "<token>").
bool NamesNoSecret(std::string_view value);

// The passes of RedactText that judge a name or a shape one match at a time: query
// parameters (base::IsSensitiveQueryName), assignments and JSON members (also escaped inside a
// JSON string) with a name IsSensitiveName takes, URL user information up to the last "@"
// before the host, and "user:password@host" without a scheme.
void RedactJudged(std::string* s);

// A JSON body nested deeper than this is withheld from a dump (the JSON-RPC scanner's bound).
inline constexpr size_t kMaxBodyDepth = 512;

// A text that is a JSON object or array with credentials replaced in place, read token by
// token without a parser that can throw (a NUL is a byte no JSON text holds): the values of
// members whose name the rule takes (a scalar; an array's values; an object's values but those
// that say what the credential is, "type", "id"...; a container inside them whole), every
// other string through RedactText, and the run's literal secrets in names, strings and numbers
// on their decoded text (a number becomes "[REDACTED]"). Quotes, blanks and delimiters stay as
// written, so the text stays JSON. Nothing for a text that is no JSON object or array.
std::optional<std::string> RedactJSONText(std::string_view text);

// The body with credentials replaced: in a body that is one JSON document (the whole of it),
// the values of credential members as RedactJSONText hides them and every bearer/basic value or
// URL user-info in a string; in other text, a credential member's value of any kind (an array
// or an object too), "name: value" or "name=value" with such a name. The body itself when
// nothing is to hide; "[body withheld: JSON nested deeper than 512 levels, N bytes]"
// for JSON nested deeper than kMaxBodyDepth.
std::string RedactBody(std::string_view body);

// A request target ("/path?api_key=x") with the values of the query parameters
// base::IsSensitiveQueryName takes replaced.
std::string RedactTarget(std::string_view target);

}  // namespace grellix::log::internal
