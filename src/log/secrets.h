// The run's literal secrets: one list, registered where each secret is learned (the loader: the
// control-plane key, every URL password of the configuration and of the proxy variables, the
// extra headers' values; every value the redaction rule hides in a configured command line or
// binding entry; the admin UI's token), and replaced in every text a sink lets out (each log
// record's message and string attributes, views, the bundle, doctor, error texts on the
// terminal), in each spelling a later text gives it (as written, JSON- and %q-escaped, shell-
// quoted).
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

// Replaces every registered secret in *text by "[REDACTED]" (the longest first) where it stands
// as a whole value: bounded by what cannot be part of the same value (a blank, a quote, "=",
// ":", "/", "@", "&", an escape...; not a letter, a digit, "_", nor "." or "-" between them),
// so no tunnel ID, type name or host loses a substring; true when one was found.
bool ApplyRunSecrets(std::string* text);
// Whether any secret is registered.
bool AnyRunSecrets();
// The text with every registered secret replaced.
std::string MaskRunSecrets(std::string_view text);
// ApplyRunSecrets in every text of a JSON value (member names stay); true when one was found.
bool ApplyRunSecretsIn(nlohmann::json* value);

}  // namespace grellix::log
