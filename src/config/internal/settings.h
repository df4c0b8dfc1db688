// The builders behind LoadFromFlagSet and LoadAdminConfig, one per section, and the reading
// rules they share. Internal to the config package; tests call them directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/env.h"
#include "config/internal/file_config.h"

namespace grellix::command {
class FlagSet;
}  // namespace grellix::command

namespace grellix::config::internal {

using command::FlagSet;

// --- reading one setting --------------------------------------------------------------

// True when the set has the flag and it was given on the command line (or Set by code).
bool flagGiven(const FlagSet& fs, std::string_view name);
// The flag's text and whether it was given; a flag the set lacks counts as not given.
std::pair<std::string, bool> changedStringFlag(const FlagSet& fs, std::string_view name);
// The flag's text when given, else the empty text.
std::string getValue(const FlagSet& fs, std::string_view name);
// All occurrences of a list flag when given, else none.
std::optional<std::vector<std::string>> givenListFlag(const FlagSet& fs, std::string_view name);
// The trimmed value and whether the variable is present with a non-blank value.
std::pair<std::string, bool> trimmedEnv(const EnvLookup& lookup, std::string_view name);
// The variable's value when present and not empty.
std::optional<std::string> nonEmptyEnv(const EnvLookup& lookup, std::string_view name);
// First non-empty of the flag (when given), the variable and the default.
std::string firstNonEmpty(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                          std::string_view var, std::string_view def = {});

base::Result<int64_t> getInt(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                             std::string_view var, int64_t def);
base::Result<bool> getBool(const FlagSet& fs, const EnvLookup& lookup, std::string_view flag,
                           std::string_view var);
base::Result<bool> getBoolWithDefault(const FlagSet& fs, const EnvLookup& lookup,
                                      std::string_view flag, std::string_view var, bool def);

// --- URLs, references, proxies --------------------------------------------------------

// A URL with scheme and host ("must include scheme and host"); parser errors never quote
// the input.
base::Result<Url> parseURL(std::string_view text);
// parseURL plus "proxy URL scheme must be http or https, got %q".
base::Result<Url> parseHTTPProxyURL(std::string_view text);

// env:NAME or a path; blank gives the empty path.
base::Result<std::string> resolvePathReference(std::string_view setting, std::string_view value,
                                               const EnvLookup& lookup);

struct ProxyChoice {
  std::optional<Url> url;
  ProxySource source;
};
base::Result<ProxyChoice> parseProxyReference(std::string_view setting, std::string_view value,
                                              const EnvLookup& lookup);
// The proxy of one flag/variable pair; none when neither gives one.
base::Result<std::optional<ProxyChoice>> resolveProxyFlag(const FlagSet& fs,
                                                          const EnvLookup& lookup,
                                                          std::string_view flag);
base::Result<ProxyChoice> resolveProxyWithFallback(const FlagSet& fs, const EnvLookup& lookup,
                                                   std::string_view flag,
                                                   const ProxyChoice& fallback);

// --- secrets -----------------------------------------------------------------------------

// The control-plane key from the flag text (env:/file:, lower case) or, without one, from
// CONTROL_PLANE_API_KEY, else VELMAR_API_KEY.
base::Result<std::string> getControlPlaneAPIKey(std::string_view flag_text,
                                                const EnvLookup& lookup);
// A value that is wholly $NAME or ${NAME}: a habit of shells, Compose files and units that
// nothing expands here, refused with what to write ("... the file is not expanded: write
// env:NAME") rather than taken as the key itself (issue 76).
base::Status refuseShellReference(std::string_view key, std::string_view value);
// A file's api_key: a reference (env:/file: in any case) resolved as the flag's, or the key
// (never a shell reference).
base::Result<std::string> resolveConfigSecretReference(std::string_view key, std::string_view value,
                                                       const EnvLookup& lookup);
base::Result<std::string> resolveAdminKey(std::string_view flag_text, const EnvLookup& lookup);

// --- sections ----------------------------------------------------------------------------

base::Result<std::shared_ptr<const tlsconfig::Bundle>> buildTLSBundle(const FlagSet& fs,
                                                                      const EnvLookup& lookup);
// `file_headers`: the file's control_plane.extra_headers, read after the flag and the variable.
base::Result<ControlPlaneConfig> buildControlPlaneConfig(
    const FlagSet& fs, const EnvLookup& lookup, const ProxyChoice& global,
    const std::map<std::string, std::string>& file_headers = {});
base::Result<std::optional<std::map<std::string, std::string>>> buildControlPlaneExtraHeaders(
    const FlagSet& fs, const EnvLookup& lookup,
    const std::map<std::string, std::string>& file_headers = {});
std::vector<std::string> splitHeaderList(std::string_view text);
// The file's setting the control-plane headers come from.
inline constexpr std::string_view kFileHeaders = "control_plane.extra_headers";
// A header from its name and value, trimmed and checked as the HTTP layer will send it: the
// name an HTTP token, the value free of control bytes but the tab. `setting` names where the
// header was given; `entry` is the text whose first word messages quote.
base::Result<std::pair<std::string, std::string>> makeHeader(std::string_view setting,
                                                             std::string_view name,
                                                             std::string_view value,
                                                             std::string_view entry);
// One "Key: Value" entry of the flag or the variable.
base::Result<std::pair<std::string, std::string>> parseHeader(std::string_view setting,
                                                              std::string_view entry);

base::Result<LoggingConfig> buildLoggingConfig(const FlagSet& fs, const EnvLookup& lookup);
// The logging facility's level names: debug, info, warn, error (any case) with an optional
// signed offset ("info+2").
base::Result<int> parseLogLevel(std::string_view text);
base::Result<HealthConfig> buildHealthConfig(const FlagSet& fs, const EnvLookup& lookup);
ProcessConfig buildProcessConfig(const FlagSet& fs, const EnvLookup& lookup);
base::Result<AdminUIConfig> buildAdminUIConfig(const FlagSet& fs, const EnvLookup& lookup);
base::Result<ProxyHealthConfig> buildProxyHealthConfig(const FlagSet& fs, const EnvLookup& lookup);
base::Result<std::shared_ptr<const tlsconfig::ClientCertificate>> buildMCPClientCertificate(
    const FlagSet& fs, const EnvLookup& lookup);

// `file`: the configuration file's entries, read after the flag and the variable.
base::Result<MCPConfig> buildMCPConfig(const FlagSet& fs, const EnvLookup& lookup,
                                       const ProxyChoice& global, const FileMCPEntries& file = {});
base::Result<HarpoonConfig> buildHarpoonConfig(const FlagSet& fs, const EnvLookup& lookup,
                                               const ProxyChoice& global,
                                               const FileListItems& file = {});

// --- entry grammars ----------------------------------------------------------------------

bool isQualifiedMCPEntry(std::string_view entry);
base::Result<MCPChannelBinding> parseMCPBindingEntry(std::string_view entry, std::string_view kind,
                                                     const EnvLookup& lookup);
// parseMCPBindingEntry's checks of the entry itself (line breaks, keys, channel, command
// words, URL scheme and host, the client-cert/client-key pair); nothing is resolved or read.
base::Status checkMCPBindingEntrySyntax(std::string_view entry, std::string_view kind);
base::Result<std::vector<MCPChannelBinding>> parseMCPChannelBindings(
    const std::vector<std::string>& server_urls, const std::vector<std::string>& commands,
    const EnvLookup& lookup);
// A file item (of FileMCPEntries) as a binding, built from its fields with the checks and
// messages of the entry grammar; the Check forms resolve and read nothing.
base::Result<MCPChannelBinding> parseFileMCPServerURL(const fileMCPServerURL& item,
                                                      const EnvLookup& lookup);
base::Result<MCPChannelBinding> parseFileMCPCommand(const fileMCPCommand& item);
base::Status checkFileMCPServerURLSyntax(const fileMCPServerURL& item);
base::Status checkFileMCPCommandSyntax(const fileMCPCommand& item);
base::Result<HarpoonTarget> parseHarpoonTarget(std::string_view entry, bool allow_plaintext);
// A harpoon.targets item (label and url present) as a target, built from its fields with the
// checks and messages of the entry grammar.
base::Result<HarpoonTarget> parseFileHarpoonTarget(const fileHarpoonTarget& item,
                                                   bool allow_plaintext);

// --- seams onto the TLS package ------------------------------------------------------------

base::Result<std::shared_ptr<const tlsconfig::Bundle>> loadBundle(const std::string& path);
base::Result<std::shared_ptr<const tlsconfig::ClientCertificate>> loadClientCertificate(
    const std::string& cert_path, const std::string& key_path);

// --- messages ------------------------------------------------------------------------------

// The text with URL user information and the values of key-like query parameters masked,
// for messages that quote a whole entry or URL.
std::string MaskSecrets(std::string_view text);
// Q(MaskSecrets(text)).
std::string QMasked(std::string_view text);
// A command entry quoted in a message: through the command-line redaction.
std::string QCommandMasked(std::string_view entry);
// Registers the password of a configured URL (as written and decoded) as a literal secret.
void RegisterURLSecrets(std::string_view url);
// Registers every value the redaction rule hides in a configured command line or binding entry
// (and in each of an entry's comma-separated values) as a literal secret of the run, so that no
// message, log record or view shows it later. Called before the entry is checked.
void RegisterEntrySecrets(std::string_view entry);
// A configuration file's text with the literal API key and URL credentials masked; the whole
// text is withheld when the key cannot be located safely.
std::string RedactConfigFileText(std::string_view text);

}  // namespace grellix::config::internal
