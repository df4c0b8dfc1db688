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
//   RedactCommandLine("srv -H 'Authorization: Bearer B' -v") -> "srv -H 'Authorization: Bearer
//                                                               [REDACTED]' -v"
//   RedactCommandLine("sh -c 'srv --token T -v'")      -> "sh -c 'srv --token [REDACTED] -v'"
//   RedactCommandLine("srv -H X-Api-Key:K")            -> "srv -H X-Api-Key:[REDACTED]"
//   RedactCommandLine("srv --accessToken:T -v")        -> "srv --accessToken:[REDACTED] -v"
//   RedactCommandLine("python3 -c 'run(\"T\")'")       -> "python3 -c [REDACTED]"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace grellix::log {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The one name rule, by word parts (base::IsSensitiveName): key, token, secret, password,
// passphrase, pass, pwd, auth, authorization, authentication, credential(s), creds, cookie, jwt,
// bearer, pat... as a part or at the end of a run-together one. It lives in base, where the
// HTTP client's redirect rule reads it too.
using base::IsSensitiveName;

// The text after the ordered passes: authorization, shard-token and cookie header lines, the
// vendor key form, query parameters (base::IsSensitiveQueryName), assignments and JSON members
// (also escaped inside a JSON string) with a name the rule takes, URL user information up to
// the last "@" before the host, and the password of "user:password@host" without a scheme
// (a DSN); a program word an error text quotes ("exec: \"srv --token T\"") by the
// command-line rule. A text that is one JSON object or array is read as JSON
// (internal::RedactJSONText) and stays JSON. Never throws; the empty text is returned
// unchanged.
std::string RedactText(std::string_view text);

// A stdio command line as every copy of it shows it (each log record at every sink, the
// summary, the views, the bundle, doctor). The line is split into words as the child is started
// with them (base::SplitCommandWords, quotes removed before any name is compared); a word
// holding blanks (the script of "sh -c", "bash -lc", "env -S") is a command line of its own,
// read as a shell reads it ($'...' and $"..." too), unless it is name=value with a name holding
// no blank. Then per word, names judged by the one rule: a flag with such a name hides the next
// word; such a name=value, or -name:value, hides its value; a header "Name:value",
// "Name: value" or "Name:" + the next word (also after "-H", "--header", "--header=") hides its
// value, a scheme name before it stays; the value of -u, -U, --user, --proxy-user loses what
// follows its first ":"; a word that is a JSON object or array has its members judged by the
// rule and its strings read as words (an array's as a command's); the code after an
// interpreter's inline-code flag (python -c, node -e/-p/--eval, ruby -e, perl -e, php -r, deno
// eval...) is hidden whole; a word read as a script gets the whole-word shapes (markup, member
// lists, connection strings) and the text passes that judge one match over what its reading
// showed, every other word RedactText on its own, so no pass runs past its word; then the run's
// literal secrets over the line. A reference (env:NAME, file:..., $NAME, ${NAME}), "none" and a
// key's file name no secret. A script's words end at the shell's operators too (";", "|", "&",
// "<", ">", "(", ")"), and the script after a shell's "-c" or env's "-S" is read as a script
// before any other shape ("sh -c 'TOKEN=T srv'" keeps "srv"). Words the rule leaves alone keep
// their spelling; a masked word is shell-quoted again.
std::string RedactCommandLine(std::string_view command);
// What RedactCommandLine hides in the line: each hidden value itself as the child gets it (the
// token, the password of "user:password", the value of a header), never the words around it;
// code and scripts hidden whole in their place give none.
//   CommandLineHiddenValues("sh -c 'GITHUB_TOKEN=ghp_1 exec srv --host 127.0.0.1'")
//     -> {"ghp_1 exec srv --host 127.0.0.1", "ghp_1"}
std::vector<std::string> CommandLineHiddenValues(std::string_view command);
// The same rule over a command's words, one argument each.
std::vector<std::string> RedactCommandArgs(const std::vector<std::string>& args);

}  // namespace grellix::log
