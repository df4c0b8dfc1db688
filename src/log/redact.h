// The one rule for names whose values are credentials: headers, flags, variables and
// configuration keys alike.
//
//   IsSensitiveName("X-Custom-Token")         -> true   ("token" is one of its words)
//   IsSensitiveName("control-plane.api-key")  -> true
//   IsSensitiveName("X-Request-Id")           -> false
//   RedactCommandWords("srv --token=T --api-key K -v") -> "srv --token=[REDACTED] --api-key
//                                                          [REDACTED] -v"
//
// And the one rule for a text that leaves the process (RedactText) and for a command line
// shown anywhere (RedactCommandLine):
//
//   RedactText("postgres://u:p@db/x")                 -> "postgres://[REDACTED]@db/x"
//   RedactCommandLine("srv -H 'Authorization: Bearer B'") -> "srv -H 'Authorization: Bearer
//                                                            [REDACTED]"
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

// The command-word pass of RedactCommandLine: a name=value word whose name holds key, token,
// secret, passw, pwd, auth or credential keeps only its name, and the word after such a flag
// is hidden. Blanks and quoting stay as written.
std::string RedactCommandWords(std::string_view command);
// The same pass over argv words, one word each.
std::vector<std::string> RedactCommandArgWords(const std::vector<std::string>& args);

// The text after the nine ordered pattern passes (authorization, shard-token and cookie header
// lines, the vendor key form, secret query parameters, assignments and JSON members, URL user
// information). The empty text is returned unchanged.
std::string RedactText(std::string_view text);

// A stdio command line as every copy of it shows it (each log record at every sink, the
// summary, the views, the bundle, doctor): RedactCommandWords, then RedactText.
std::string RedactCommandLine(std::string_view command);
// The same rule over a command's words, one argument each; a word that holds blanks (the
// script of "sh -c") is read as a command line too.
std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args);

}  // namespace grellix::log
