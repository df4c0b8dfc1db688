// The one rule for names whose values are credentials: headers, flags, variables and
// configuration keys alike.
//
//   IsSensitiveName("X-Custom-Token")         -> true   ("token" is one of its words)
//   IsSensitiveName("control-plane.api-key")  -> true
//   IsSensitiveName("X-Request-Id")           -> false
//
// And the one rule for a text that leaves the process (RedactText) and for a command line
// shown anywhere (RedactCommandLine):
//
//   RedactText("postgres://u:p@db/x")                 -> "postgres://[REDACTED]@db/x"
//   RedactCommandLine("srv -H 'Authorization: Bearer B'") -> "srv -H 'Authorization: Bearer
//                                                            [REDACTED]"
//   RedactCommandLine("sh -c 'srv --token T -v'")      -> "sh -c 'srv --token [REDACTED] -v'"
//   RedactCommandLine("srv -H X-Api-Key:K")            -> "srv -H X-Api-Key:[REDACTED]"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace grellix::log {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Read with "-" and "." as "_" in any letter case: true when one of the name's words is key,
// token, cookie, secret, password, passwd, authorization or credential(s), when it is apikey
// or holds api_key, apikey or shard_token. The rule lives in base, where the HTTP client's
// redirect rule reads it too.
using base::IsSensitiveName;

// The text after the nine ordered pattern passes (authorization, shard-token and cookie header
// lines, the vendor key form, secret query parameters, assignments and JSON members, URL user
// information). The empty text is returned unchanged.
std::string RedactText(std::string_view text);

// A stdio command line as every copy of it shows it (each log record at every sink, the
// summary, the views, the bundle, doctor). The line is split into words as the child is started
// with them (base::SplitCommandWords, quotes removed before any name is compared); a word
// holding blanks (the script of "sh -c", "bash -lc", "env -S") is a command line of its own,
// unless it is name=value with a name holding no blank. Then per word: a flag whose name holds
// key, token, secret, passw, pwd, auth or credential hides the next word; such a name=value
// hides its value; a header "Name:value", "Name: value" or "Name:" + the next word with a name
// IsSensitiveName takes (also after "-H", "--header", "--header=") hides its value, a scheme
// name before it stays; then RedactText over each word and the whole line. Words the rule
// leaves alone keep their spelling; a masked word is shell-quoted again.
std::string RedactCommandLine(std::string_view command);
// The same rule over a command's words, one argument each.
std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args);

}  // namespace grellix::log
