// The run's literal secrets: one list, registered where each secret is learned (the loader: the
// control-plane key, every URL's password, Basic value and credential query values, of the
// configuration and of the proxy variables, used or ignored, the extra headers' values; every
// value the redaction rule hides in a configured command line or binding entry; the admin UI's
// token), and replaced in every text a sink lets out (each log record's message and string
// attributes, every admin API answer and stream, every bundle file and every line to the
// app-server through ApplyRunSecretsInDocument, doctor, error texts on the terminal), in each
// spelling a later text gives it (as written, percent-decoded and -encoded, JSON- and
// %q-escaped, shell-quoted).
//
//   log::RegisterCommandLineSecrets("GITHUB_TOKEN=ghp-123456 srv");  // at load
//   log::MaskRunSecrets("exec: \"GITHUB_TOKEN=ghp-123456\"")  -> "exec:
//   \"GITHUB_TOKEN=[REDACTED]\""
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace grellix::log {

// Values shorter than this are not registered: they would hit ordinary words.
inline constexpr size_t kMinSecretLength = 6;

// The values RedactCommandLine hides in the line, as written and with their quotes removed
// (for "user:password" also the password). Empty when the rule hides nothing.
std::vector<std::string> CommandLineSecrets(std::string_view line);

// Adds values to the process's literal secrets (shorter ones are ignored), each also as a later
// text spells it: JSON-escaped, %q-escaped, both, and shell-quoted. Safe from any thread.
void RegisterSecrets(const std::vector<std::string>& values);
// RegisterSecrets(CommandLineSecrets(line)).
void RegisterCommandLineSecrets(std::string_view line);
// A credential the program is given (the key, a password, a header or query value): each value
// as written, percent-decoded and percent-encoded, every one in RegisterSecrets' spellings.
void RegisterCredentials(const std::vector<std::string>& values);
// The credentials of a URL the program reads, for RegisterCredentials: its password (as written
// and decoded), the "Basic" value the transport builds from its user information (base64 of
// "user:password"), and the values of its credential query parameters
// (base::IsSensitiveQueryName). A text no URL reader takes still gives what lies between
// "://" and the last "@". Empty for a URL without any.
//   URLCredentials("http://u:p%40w@h/x?api_key=K") -> {"p%40w", "p@w", "dTpwQHc=", "K"}
std::vector<std::string> URLCredentials(std::string_view url);

// The spellings RegisterCredentials puts on the run's list, for a list of a narrower scope (the
// credential headers of one call): the same spellings, longest first.
std::vector<std::string> CredentialSpellings(const std::vector<std::string>& values);
// A list of a narrower scope than the run's (the credential headers one command carries): the
// values in RegisterSecrets' spellings, longest first, and their replacement in a text.
std::vector<std::string> SecretSpellings(const std::vector<std::string>& values);
bool ApplySecretSpellings(const std::vector<std::string>& spellings, std::string* text);

// Replaces every registered secret in *text by "[REDACTED]" (the longest first) where it stands
// as a whole value: bounded by what cannot be part of the same value (a blank, a quote, "=",
// ":", "/", "@", "&", an escape...; not a letter, a digit, "_", nor "." or "-" between them),
// so no tunnel ID, type name or host loses a substring; true when one was found.
bool ApplyRunSecrets(std::string* text);
// ApplyRunSecrets on a number's text (a JSON number, a record's integer): only the secrets a
// number can spell (digits-only credentials) are tried, so it costs nothing without one.
bool ApplyRunSecretsInNumber(std::string* text);
// Whether any secret is registered.
bool AnyRunSecrets();
// The text with every registered secret replaced.
std::string MaskRunSecrets(std::string_view text);
// ApplyRunSecrets in every text of a JSON value (member names stay; an integer spelling a
// secret becomes the masked text); true when one was found.
bool ApplyRunSecretsIn(nlohmann::json* value);
// The exit filter of a whole text that leaves the process (an admin API answer or stream event,
// a bundle file, a line to the app-server, the health listener's texts): every JSON string
// value in it is masked as it reads, and written again escaped, so a JSON text stays the JSON
// it was; a member name stays as written, and a number spelling a secret becomes the masked
// string; any other text is masked as it stands. True when a secret was found.
bool ApplyRunSecretsInDocument(std::string* text);

}  // namespace grellix::log
