// The run's literal secrets: every value the redaction rule hides in a configured command line or
// binding entry, registered where the configuration reads it, and replaced in every text a sink
// lets out (each log record's message and string attributes, views, the bundle, doctor, error
// texts on the terminal). A later text that quotes the value some other way (a start failure, a
// preflight message) shows "[REDACTED]" in its place.
//
//   log::RegisterCommandLineSecrets("GITHUB_TOKEN=ghp-123456 srv");  // at load
//   log::MaskRunSecrets("exec: \"GITHUB_TOKEN=ghp-123456\"")  -> "exec:
//   \"GITHUB_TOKEN=[REDACTED]\""
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grellix::log {

// Values shorter than this are not registered: they would hit ordinary words.
inline constexpr size_t kMinSecretLength = 6;

// The values RedactCommandLine hides in the line, as written and with their quotes removed
// (for "user:password" also the password). Empty when the rule hides nothing.
std::vector<std::string> CommandLineSecrets(std::string_view line);

// Adds values to the process's literal secrets (shorter ones are ignored). Safe from any thread.
void RegisterSecrets(const std::vector<std::string>& values);
// RegisterSecrets(CommandLineSecrets(line)).
void RegisterCommandLineSecrets(std::string_view line);

// Replaces every registered secret in *text by "[REDACTED]" (the longest first); true when one
// was found.
bool ApplyRunSecrets(std::string* text);
// Whether any secret is registered.
bool AnyRunSecrets();
// The text with every registered secret replaced.
std::string MaskRunSecrets(std::string_view text);

}  // namespace grellix::log
