// The one rule for names whose values are credentials: headers, flags, variables and
// configuration keys alike.
//
//   IsSensitiveName("X-Custom-Token")         -> true   ("token" is one of its words)
//   IsSensitiveName("control-plane.api-key")  -> true
//   IsSensitiveName("X-Request-Id")           -> false
//   RedactCommandWords("srv --token=T --api-key K -v") -> "srv --token=[REDACTED] --api-key
//                                                          [REDACTED] -v"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grellix::log {

// Read with "-" and "." as "_" in any letter case: true when one of the name's words is key,
// token, cookie, secret, password, passwd, authorization or credential(s), when it is apikey
// or holds api_key, apikey or shard_token.
bool IsSensitiveName(std::string_view name);

// The command-word rule for a stdio command line as it is shown anywhere (a log record, the
// summary, a view, the bundle): a name=value word whose name looks like a credential keeps only
// its name, and the word after such a flag is hidden. Blanks and quoting stay as written.
std::string RedactCommandWords(std::string_view command);
// The same rule over argv words, one word each.
std::vector<std::string> RedactCommandArgWords(const std::vector<std::string>& args);

}  // namespace grellix::log
