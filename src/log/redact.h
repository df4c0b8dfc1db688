// The one rule for names whose values are credentials: headers, flags, variables and
// configuration keys alike.
//
//   IsSensitiveName("X-Custom-Token")         -> true   ("token" is one of its words)
//   IsSensitiveName("control-plane.api-key")  -> true
//   IsSensitiveName("X-Request-Id")           -> false
#pragma once

#include <string_view>

namespace grellix::log {

// Read with "-" and "." as "_" in any letter case: true when one of the name's words is key,
// token, cookie, secret, password, passwd, authorization or credential(s), when it is apikey
// or holds api_key, apikey or shard_token.
bool IsSensitiveName(std::string_view name);

}  // namespace grellix::log
