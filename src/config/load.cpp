// Flags, usage text, the layered lookup and the loader.
#include "config/load.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <memory>

#include "base/file.h"
#include "command/flagset.h"
#include "config/internal/file_config.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/internal/yaml_tree.h"
#include "net/client.h"

namespace grellix::config {
namespace internal {
// The version texts shown by the usage; see version_seam.cpp.
std::pair<std::string, std::string> versionAndGitSHA();
}  // namespace internal

namespace {

using base::Error;
using base::Fail;
using base::Result;
using std::chrono::minutes;
using std::chrono::seconds;

// One pair of spellings for the same setting. Only "string" is compared against in the code below;
// a row with another kind is registered and copied as a repeatable flag, so the kind has to agree
// with how RegisterFlags declares the canonical flag.
struct flagAlias {
  std::string_view canonical;
  std::string_view alias;
  std::string_view kind;  // "string" or "stringArray"
};

// Both registerFlagAliases and applyFlagAliases walk this table, so a new row is enough to add an
// alias. The canonical name must match a flag declared in RegisterFlags, or applyFlagAliases skips
// the row without an error.
constexpr flagAlias flagAliases[] = {
    {"control-plane.base-url", "control-plane-base-url", "string"},
    {"control-plane.tunnel-id", "control-plane-tunnel-id", "string"},
    {"control-plane.api-key", "control-plane-api-key", "string"},
    {"mcp.server-url", "mcp-server-url", "stringArray"},
    {"mcp.command", "mcp-command", "stringArray"},
    {"health.listen-addr", "health-listen-addr", "string"},
    {"health.url-file", "health-url-file", "string"},
};

// Declares the dashed spellings as flags of their own, with empty defaults. Parsing stores what
// the user typed under the alias, and nothing reaches the canonical flag until applyFlagAliases
// runs.
void registerFlagAliases(command::FlagSet& fs) {
  for (const auto& a : flagAliases) {
    std::string usage = fmt::format("Alias of --{}", a.canonical);
    command::Flag& f = a.kind == "string" ? fs.String(std::string(a.alias), "", usage)
                                          : fs.StringArray(std::string(a.alias), {}, usage);
    // Hidden so that the usage text lists a setting once, under its dotted name.
    f.SetHidden(true);
  }
}

// Copies alias values onto the canonical flags, which are the names the rest of the loader asks
// for. It works on flags the user has set, not on defaults, so an untouched alias with its empty
// default cannot wipe out a canonical default such as the base URL.
void applyFlagAliases(command::FlagSet& fs) {
  for (const auto& a : flagAliases) {
    command::Flag* canonical = fs.Lookup(a.canonical);
    command::Flag* alias = fs.Lookup(a.alias);
    // A flag set that was not built by RegisterFlags may lack either name; the row then has no
    // effect.
    if (canonical == nullptr || alias == nullptr) continue;
    // The dotted spelling wins. With --mcp.command x --mcp-command y the result is x alone; the
    // two lists are not joined. The test stands before the copying loop because the first Set
    // below would otherwise make the canonical flag look chosen by the user.
    if (canonical->Changed() || !alias->Changed()) continue;
    if (a.kind == "string") {
      (void)fs.Set(a.canonical, internal::getValue(fs, a.alias));
      continue;
    }
    // Repeated values are handed over one at a time, in the order given: --mcp-command a
    // --mcp-command b leads to two Set calls, a and then b.
    if (const auto* values = std::get_if<std::vector<std::string>>(&alias->Value())) {
      for (const auto& v : *values) {
        // The first value the canonical flag refuses ends the copying for this alias; values
        // already set stay.
        if (!fs.Set(a.canonical, v)) break;
      }
    }
  }
}

// What one read of the YAML file yields. Env holds the scalar settings under their environment
// variable names, while MCP and Lists carry the structured parts that buildConfig takes
// separately. Raw keeps the bytes as read for the runtime record. The field order matters, because
// loadFileConfigValues fills the struct by position.
struct fileConfigValues {
  std::string Path, ProfileName, ProfilePath, ProfileDir;
  std::string Raw;
  std::map<std::string, std::string> Env;
  internal::FileMCPEntries MCP;
  internal::FileListItems Lists;
};

// Shared by the loader and ReadConfigFileAPIKeys, so a failed read is worded the same in both and
// names the path.
Result<std::string> readConfigFile(const ConfigSource& source) {
  auto data = ReadConfigSource(source);
  if (!data) {
    return Fail(Error::Wrap(data.error(), fmt::format("read config file {}", source.path)));
  }
  return data;
}

// `given`: the file's bytes when the caller has read them already.
Result<std::optional<fileConfigValues>> loadFileConfigValues(const command::FlagSet& fs,
                                                             const EnvLookup& lookup,
                                                             std::optional<std::string> given) {
  // The source is resolved even when the bytes are given, since the path and profile names are
  // still needed for messages and for the runtime record.
  auto source = ResolveConfigSource(fs, lookup);
  if (!source) return Fail(source.error());
  // No file configured is a success with an empty optional, distinct from an error. This return
  // comes before `given` is looked at, so bytes without a resolved path are not used.
  if (source->path.empty()) return std::optional<fileConfigValues>();
  auto data = given ? Result<std::string>(std::move(*given)) : readConfigFile(*source);
  if (!data) return Fail(data.error());
  // The parser is handed the path, and its error goes back unwrapped. The three conversions after
  // it do not receive the path, so their errors get it added here.
  auto cfg = internal::parseFileConfig(source->path, *data);
  if (!cfg) return Fail(cfg.error());
  // The lookup passed here is the caller's own, not yet layered with file values, because those
  // values are what this call produces.
  auto env = cfg->toEnv(lookup);
  if (!env) {
    return Fail(Error::Wrap(env.error(), fmt::format("parse config file {}", source->path)));
  }
  auto mcp = cfg->mcpEntries();
  if (!mcp) {
    return Fail(Error::Wrap(mcp.error(), fmt::format("parse config file {}", source->path)));
  }
  auto lists = cfg->listItems();
  if (!lists) {
    return Fail(Error::Wrap(lists.error(), fmt::format("parse config file {}", source->path)));
  }
  // Raw is moved out only here, after parsing and all conversions have finished with the text.
  return std::optional<fileConfigValues>(fileConfigValues{
      source->path, source->profile_name, source->profile_path, source->profile_dir,
      std::move(*data), std::move(*env), std::move(*mcp), std::move(*lists)});
}

// Declared early because LoadFromFlagSet and LoadFromFlagSetWithFileData call it before its
// definition further down. The flag set is not const, since loading writes alias values into it.
Result<Config> load(command::FlagSet& fs, EnvLookup lookup, std::optional<std::string> given);

// The caller's environment first (a variable set to the empty text answers from there), then
// the file's values.
EnvLookup lookupEnvWithFileValues(EnvLookup lookup,
                                  std::shared_ptr<const std::map<std::string, std::string>> file) {
  // The closure owns both the outer lookup and a share of the map, so it stays valid after the
  // loader's locals are gone, and copies of it share one map. For example, with LOG_LEVEL=debug in
  // the environment and info in the file the answer is debug; without the variable it is info.
  return [lookup = std::move(lookup),
          file = std::move(file)](std::string_view name) -> std::optional<std::string> {
    // Tests whether the variable exists, not whether it has text, which is what lets an empty
    // variable hide the file's value.
    if (auto v = lookup(name)) return v;
    auto it = file->find(std::string(name));
    if (it == file->end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// Declares the flags of the run command with their defaults. The builders called from buildConfig
// look flags up by these exact names, and checkFileValuesAsRunLoadsThem calls this too, so a
// default changed here also changes what a profile is checked against.
void RegisterFlags(command::FlagSet& fs) {
  fs.String("ca-bundle", "",
            "Path to PEM CA bundle for outbound TLS trust (additive to system trust) "
            "(env.CA_BUNDLE)");
  fs.String("config", "",
            "Path to YAML config file (env.GRELLIX_CONFIG). Precedence: flags > environment > "
            "YAML > defaults");
  fs.String("profile", "", "Profile name to load from the profile directory (env.GRELLIX_PROFILE)");
  fs.String("profile-dir", "",
            "Directory containing profile YAML files (env.GRELLIX_PROFILE_DIR; default "
            "$XDG_CONFIG_HOME/grellix or ~/.config/grellix)");
  // The same constant is handed to firstNonEmpty in LoadAdminConfig and is the default in
  // RegisterAdminFlags, so run and the admin commands share one default address.
  fs.String("control-plane.base-url", std::string(kDefaultControlPlaneBaseURL),
            "Tunnel control-plane base URL (env.CONTROL_PLANE_BASE_URL)");
  fs.String("control-plane.tunnel-id", "",
            "Identifier for this client/tunnel (env.CONTROL_PLANE_TUNNEL_ID)");
  fs.String("control-plane.api-key", "",
            "Reference to environment variable or file containing the control-plane API key "
            "(format env:VARNAME or file:/path/to/secret)");
  fs.String("control-plane.http-proxy", "",
            "Outbound HTTP proxy for the control plane (format <url|env:VAR>)");
  fs.Int("control-plane.max-inflight", 20,
         "Maximum number of in-flight MCP requests before applying backpressure "
         "(env.CONTROL_PLANE_MAX_INFLIGHT_REQUESTS, max 10000)");
  fs.Duration("control-plane.poll-timeout", seconds(30),
              "Long-poll timeout when fetching commands from the control plane "
              "(env.CONTROL_PLANE_POLL_TIMEOUT)");
  fs.StringArray("control-plane.extra-headers", {},
                 "Additional HTTP headers to send to the tunnel control-plane (format 'Key: "
                 "Value', repeatable) (env.CONTROL_PLANE_EXTRA_HEADERS)");
  fs.String("log.level", "info", "Log level (debug, info, warn) (env.LOG_LEVEL)");
  fs.String("log.format", "", "Log format (struct-text, json) (env.LOG_FORMAT)");
  fs.String("log.file", "", "Log file path; defaults to stdout when empty (env.LOG_FILE)");
  fs.Bool("log.http-raw-unsafe", false,
          "Log full raw HTTP requests and responses (including bodies/headers). WARNING: May "
          "include PII or sensitive data. Use only for debugging. (env.LOG_HTTP_RAW_UNSAFE)");
  fs.String("health.listen-addr", ":8080",
            "Address the health HTTP server listens on (ip:port). Use :0 to request an "
            "ephemeral port from the OS. (env.HEALTH_LISTEN_ADDR)");
  fs.String("health.url-file", "",
            "File to write the health base URL to after startup (env.HEALTH_URL_FILE)");
  fs.Bool("allow-remote-ui", false,
          "Allow remote access to the embedded web UI and log endpoints (env.ALLOW_REMOTE_UI)");
  fs.Bool("open-web-ui", false,
          "Open the embedded web UI in your default browser on startup (env.OPEN_WEB_UI)");
  fs.Int("admin-ui.log-buffer-events", 2000,
         "Number of recent log events to keep in memory for the embedded web UI and export "
         "archive (env.ADMIN_UI_LOG_BUFFER_EVENTS, max 100000)");
  fs.String("pid.file", "", "File to write the grellix process ID to (env.PID_FILE)");
  fs.String("http-proxy", "",
            "Global outbound HTTP proxy (applies to control-plane, MCP, and Harpoon) (format "
            "<url|env:VAR>)");
  fs.Duration("proxy.check-interval", seconds(60),
              "Interval between proxy connectivity checks (env.PROXY_CHECK_INTERVAL)");
  fs.StringArray("mcp.server-url", {},
                 "Target MCP server URL (repeatable; format "
                 "url=...,channel=...,http-proxy=...,client-cert=...,client-key=...) "
                 "(env.MCP_SERVER_URL)");
  fs.StringArray("mcp.command", {},
                 "Command to launch an MCP server over stdio (repeatable; format "
                 "command=...,channel=...) (env.MCP_COMMAND)");
  fs.String("mcp.http-proxy", "", "Outbound HTTP proxy for MCP (format <url|env:VAR>)");
  fs.String("mcp.client-cert", "",
            "Path to PEM client certificate for MCP mTLS (format <path|env:VAR>) "
            "(env.MCP_CLIENT_CERT)");
  fs.String("mcp.client-key", "",
            "Path to PEM client private key for MCP mTLS (format <path|env:VAR>) "
            "(env.MCP_CLIENT_KEY)");
  fs.Duration("mcp.connection-max-ttl", minutes(10),
              "Maximum lifetime of MCP transport connections (env.MCP_CONNECTION_MAX_TTL)");
  fs.Int("mcp.max-concurrent-requests", 10,
         "Maximum number of concurrent requests to the MCP server "
         "(env.MCP_MAX_CONCURRENT_REQUESTS)");
  fs.StringArray("harpoon.target", {},
                 "Harpoon target mapping (format 'label=...,url=...,desc=...') "
                 "(env.HARPOON_TARGETS)");
  fs.Bool("harpoon.allow-plaintext-http", false,
          "Allow http:// harpoon targets and redirects (env.HARPOON_ALLOW_PLAINTEXT_HTTP)");
  fs.Int("harpoon.max-response-bytes", 102400,
         "Maximum harpoon response size in bytes (env.HARPOON_MAX_RESPONSE_BYTES)");
  fs.Int("harpoon.max-redirects", 5,
         "Maximum number of harpoon redirects (env.HARPOON_MAX_REDIRECTS)");
  fs.String("harpoon.http-proxy", "",
            "Outbound HTTP proxy for Harpoon requests (format <url|env:VAR>)");
  fs.StringArray("harpoon.additional-transport", {},
                 "Additional harpoon transports (http-streamable) "
                 "(env.HARPOON_ADDITIONAL_TRANSPORTS)");
  fs.Bool("harpoon.capture-payloads", false,
          "Capture request/response payloads for the Harpoon admin UI (debug only). "
          "(env.HARPOON_CAPTURE_PAYLOADS)");
  fs.StringArray("harpoon.hosts-include-suffix", {},
                 "Host suffixes treated as private for Harpoon auto-registration (repeatable) "
                 "(env.HARPOON_HOSTS_INCLUDE_SUFFIX)");
  fs.StringArray("harpoon.hosts-include-regex", {},
                 "Host regex patterns treated as private for Harpoon auto-registration "
                 "(repeatable) (env.HARPOON_HOSTS_INCLUDE_REGEX)");
  // This flag and the next are the two booleans here that start as true; turning them off takes an
  // explicit false.
  fs.Bool("harpoon.hosts-include-loopback", true,
          "Treat loopback hosts as private for Harpoon auto-registration "
          "(env.HARPOON_HOSTS_INCLUDE_LOOPBACK)");
  fs.Bool("harpoon.hosts-include-private", true,
          "Treat private IPs as private for Harpoon auto-registration "
          "(env.HARPOON_HOSTS_INCLUDE_PRIVATE)");
  // The flag's value is the empty text, which the help describes as standard output, so the
  // default text is set to say so. The line must come after log.file is declared, because the
  // result of Lookup is dereferenced without a test.
  fs.Lookup("log.file")->SetDefValue("stdout");
  registerFlagAliases(fs);
}

// Prints the help by pointing the flag set at the chosen stream for a while and then putting the
// old one back. A null flag set prints nothing.
void WriteUsage(command::FlagSet* fs, std::ostream* out) {
  if (fs == nullptr) return;
  std::ostream* previous = fs->Output();
  // The caller's stream comes first, then the one the flag set already had, then standard error,
  // so w is not null from here on.
  std::ostream* w = out != nullptr ? out : previous != nullptr ? previous : &std::cerr;
  // PrintDefaults takes no stream and uses the flag set's own output. Without this redirection the
  // flag list could land on a different stream than the text written through w.
  fs->SetOutput(w);
  std::string name = fs->Name().empty() ? "grellix" : fs->Name();
  auto [version, sha] = internal::versionAndGitSHA();
  *w << name << " version " << version;
  if (!sha.empty()) *w << " (git sha: " << sha << ")";
  *w << "\n"
     << "Usage of " << name << ":\n";
  fs->PrintDefaults();
  *w << "\nAgent-first next steps:\n"
     << "  grellix help quickstart\n"
     << "  grellix run --embedded-mcp-stub --control-plane.tunnel-id tunnel_... "
        "--health.listen-addr 127.0.0.1:0 --health.url-file /tmp/grellix-health.url\n"
     << "  grellix init --profile sample_mcp_with_dcr --tunnel-id tunnel_... --mcp-server-url "
        "http://127.0.0.1:3001/mcp\n"
     << "  grellix doctor --profile sample_mcp_with_dcr\n"
     << "  grellix profiles samples list\n"
     << "  UI convention: http://<health.listen-addr>/ui\n"
     << "\nEnvironment variables:\n";
  // Help text only: no variable is read through this table, so a variable added to the builders
  // has to be added here by hand to show up.
  constexpr std::pair<std::string_view, std::string_view> kVariables[] = {
      {"CONTROL_PLANE_API_KEY",
       "API key used to authenticate to the tunnel control plane (required; preferred)"},
      {"VELMAR_API_KEY", "API key env var used when CONTROL_PLANE_API_KEY unset"},
      {"GRELLIX_CONFIG", "Path to YAML config file (optional)"},
      {"GRELLIX_PROFILE", "Profile name to load from the profile directory (optional)"},
      {"GRELLIX_PROFILE_DIR",
       "Profile directory override (default: $XDG_CONFIG_HOME/grellix or ~/.config/grellix)"},
      {"XDG_CONFIG_HOME", "Base directory for default grellix profiles (optional)"},
      {"HEALTH_LISTEN_ADDR",
       "Health/admin listen address; use :0 to request an ephemeral port (optional)"},
      {"HEALTH_URL_FILE",
       "Write the resolved health base URL after startup; recommended with "
       "HEALTH_LISTEN_ADDR=:0 (optional)"},
      {"ALLOW_REMOTE_UI",
       "Set to true to allow non-loopback access to the embedded web UI (optional)"},
      {"OPEN_WEB_UI", "Set to true to open the embedded web UI in a browser on startup (optional)"},
      {"ADMIN_UI_LOG_BUFFER_EVENTS",
       "Recent log-event capacity for the embedded web UI and export archive (optional)"},
      {"CA_BUNDLE",
       "Path to a PEM CA bundle used for outbound TLS connections (additive to system trust) "
       "(optional)"},
      {"MCP_CLIENT_CERT", "Path (or env:VAR) to PEM client certificate for MCP mTLS (optional)"},
      {"MCP_CLIENT_KEY", "Path (or env:VAR) to PEM client private key for MCP mTLS (optional)"},
      {"PROXY_CHECK_INTERVAL", "Interval between proxy connectivity checks (optional)"},
  };
  for (const auto& [var, description] : kVariables) {
    *w << "  " << var << "\t" << description << "\n";
  }
  w->flush();
  // Restores the saved value even when it was null. An early return added above this line would
  // leave the flag set holding the caller's stream, perhaps after that stream is gone.
  fs->SetOutput(previous);
}

// A filled profile_path selects the plain read; a path given in another way goes through
// ReadUserFile, which also takes a timeout. Both share the same size limit.
Result<std::string> ReadConfigSource(const ConfigSource& source) {
  if (!source.profile_path.empty()) return base::ReadFile(source.path, base::kUserConfigFileLimit);
  return base::ReadUserFile(source.path, base::kUserConfigFileLimit, base::kUserFileReadTimeout);
}

namespace {

// Something there that is not a regular file, checked by name without opening it: opening a
// pipe would let its writer go on, and reading it could take what was meant for `run`.
bool notRegularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as regular. When stat fails,
  // as for a missing path, the answer is false, and the read that follows reports the real reason.
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

// Collects the control-plane keys the config file refers to without running the full loader. It
// walks the YAML tree directly and adds one entry per api_key scalar, so repeated keys or sections
// give several entries. A reference that cannot be resolved still gives an entry, with empty key
// text. An unreadable file or broken YAML is an error; a file without the setting gives an empty
// list.
Result<std::vector<ConfigFileAPIKey>> ReadConfigFileAPIKeys(const command::FlagSet& fs,
                                                            EnvLookup lookup) {
  EnvLookup env = lookup ? std::move(lookup) : ProcessEnv();
  auto source = ResolveConfigSource(fs, env);
  if (!source) return Fail(source.error());
  std::vector<ConfigFileAPIKey> keys;
  if (source->path.empty()) return keys;
  // Tested before readConfigFile, because the read itself would open the path.
  if (notRegularFile(source->path)) {
    return Fail(Error::New(
        fmt::format("read config file {}: not a regular file, left unread", source->path)));
  }
  auto data = readConfigFile(*source);
  if (!data) return Fail(data.error());
  auto doc = internal::ParseFirstYamlDocument(*data);
  if (!doc) {
    return Fail(Error::Wrap(doc.error(), fmt::format("parse config file {}", source->path)));
  }
  // Only this one setting: a section or field the loader would refuse does not hide the key.
  using Kind = internal::YamlNode::Kind;
  // A document that is null, a list or a single scalar has no sections, so it holds no key and is
  // not an error here.
  if (doc->kind != Kind::kMapping) return keys;
  for (const auto& [name, section] : doc->entries) {
    if (name.value != "control_plane" || section.kind != Kind::kMapping) continue;
    for (const auto& [field, value] : section.entries) {
      if (field.value != "api_key" || value.kind != Kind::kScalar) continue;
      std::string ref = internal::Trim(value.value);
      // The prefix "file:" is five characters, so substr(5) is the path: "file:/run/key" is tested
      // as "/run/key". A pipe or directory there is not opened, and the empty entry records that a
      // reference was present.
      if (ref.rfind("file:", 0) == 0 && notRegularFile(ref.substr(5))) {
        keys.push_back({});
        continue;
      }
      auto key = internal::resolveConfigSecretReference("control_plane.api_key", ref, env);
      // The second text is the variable's name for an env: reference and empty otherwise. For
      // "env:CP_KEY" it is "CP_KEY" whether or not the variable could be resolved, so a caller can
      // tell which variable was meant.
      keys.push_back({key ? std::move(*key) : std::string(),
                      ref.rfind("env:", 0) == 0 ? ref.substr(4) : std::string()});
    }
  }
  return keys;
}

// Leaves the file bytes unset, which makes load read the resolved config file itself.
Result<Config> LoadFromFlagSet(command::FlagSet& fs, EnvLookup lookup) {
  return load(fs, std::move(lookup), std::nullopt);
}

// For a caller that already holds the bytes: the file is not read a second time, so what gets
// loaded is exactly the content passed in. Which path it belongs to is still resolved from the
// flags and environment.
Result<Config> LoadFromFlagSetWithFileData(command::FlagSet& fs, EnvLookup lookup,
                                           std::string file_data) {
  return load(fs, std::move(lookup), std::move(file_data));
}

namespace {

// The settings of every section from the flags, then env (the variables, then the file's
// values), then the file's lists and MCP entries. The one reading of the values for run,
// doctor and the check of a profile before it is written.
Result<Config> buildConfig(command::FlagSet& fs, const EnvLookup& env,
                           const internal::FileMCPEntries& file_mcp,
                           const internal::FileListItems& lists) {
  // The builders run in a fixed order and the first failure is returned, so a configuration with
  // several mistakes reports one at a time, starting with the CA bundle.
  auto tls = internal::buildTLSBundle(fs, env);
  if (!tls) return Fail(tls.error());
  auto global = internal::resolveProxyFlag(fs, env, "http-proxy");
  if (!global) return Fail(global.error());
  // The global proxy becomes the fallback given to the control-plane, MCP and Harpoon builders.
  // With none configured it is an empty proxy whose source reads "none", so those builders receive
  // a value in either case.
  internal::ProxyChoice fallback =
      global->value_or(internal::ProxyChoice{std::nullopt, ProxySource("none")});

  Config cfg;
  auto cp = internal::buildControlPlaneConfig(fs, env, fallback, lists.extra_headers);
  if (!cp) return Fail(cp.error());
  auto mcp = internal::buildMCPConfig(fs, env, fallback, file_mcp);
  if (!mcp) return Fail(mcp.error());
  auto logging = internal::buildLoggingConfig(fs, env);
  if (!logging) return Fail(logging.error());
  auto health = internal::buildHealthConfig(fs, env);
  if (!health) return Fail(health.error());
  ProcessConfig process = internal::buildProcessConfig(fs, env);
  auto ui = internal::buildAdminUIConfig(fs, env);
  if (!ui) return Fail(ui.error());
  auto harpoon = internal::buildHarpoonConfig(fs, env, fallback, lists);
  if (!harpoon) return Fail(harpoon.error());
  auto proxy_health = internal::buildProxyHealthConfig(fs, env);
  if (!proxy_health) return Fail(proxy_health.error());

  // The results are moved in only after every builder has succeeded, so a half-filled
  // configuration is not returned.
  cfg.control_plane = std::move(*cp);
  cfg.mcp = std::move(*mcp);
  cfg.logging = *logging;
  cfg.health = std::move(*health);
  cfg.process = std::move(process);
  cfg.admin_ui = *ui;
  cfg.harpoon = std::move(*harpoon);
  cfg.proxy_health = *proxy_health;
  cfg.tls = std::move(*tls);
  // Every sink masks what the configuration knows to be secret, whatever text quotes it.
  RegisterRunSecrets(cfg, env);
  return cfg;
}

// The common path of both public loaders: aliases first, then the file, then the layered lookup,
// then the sections. Each step relies on the one before it.
Result<Config> load(command::FlagSet& fs, EnvLookup lookup, std::optional<std::string> given) {
  // Has to come before the flags are read, because the builders are asked for canonical names and
  // would miss a value typed under an alias.
  applyFlagAliases(fs);
  EnvLookup env = lookup ? std::move(lookup) : ProcessEnv();
  auto file = loadFileConfigValues(fs, env, std::move(given));
  if (!file) return Fail(file.error());
  // The wrapper is skipped when the file gives no scalar settings. Its lists and MCP entries do
  // not depend on it and are still passed to buildConfig below.
  if (*file && !(*file)->Env.empty()) {
    env = lookupEnvWithFileValues(
        env, std::make_shared<const std::map<std::string, std::string>>((*file)->Env));
  }
  // A named object, so that the conditional below can refer to one of two existing lists without
  // copying the file's.
  const internal::FileListItems no_lists;
  auto cfg = buildConfig(fs, env, *file ? (*file)->MCP : internal::FileMCPEntries{},
                         *file ? (*file)->Lists : no_lists);
  if (!cfg) return cfg;
  if (*file) {
    fileConfigValues& f = **file;
    // Filled after buildConfig, so the raw text can be moved instead of copied. Without a config
    // file the runtime part keeps its defaults.
    cfg->runtime =
        RuntimeConfig{f.Path, std::move(f.Raw), f.ProfileName, f.ProfilePath, f.ProfileDir};
  }
  return cfg;
}

// A proxy named by a variable (env:NAME): only the machine that runs the profile has it.
void dropVariableReference(std::optional<std::string>& value) {
  if (!value) return;
  std::string v = internal::Trim(*value);
  if (v.rfind("env:", 0) == 0 && !internal::IsBlank(std::string_view(v).substr(4))) value.reset();
}

}  // namespace

namespace internal {

// Runs the file's settings through the same buildConfig as a real start, but with untouched flag
// defaults and no environment, so the outcome does not depend on the variables of the machine
// doing the check. The built configuration is discarded; only success or the first error is
// returned.
base::Status checkFileValuesAsRunLoadsThem(const fileConfig& parsed) {
  // What only the machine that runs the profile can answer is left to run: the key reference
  // (its form is checked before), the CA and client certificate files and proxies named by
  // variable. A tunnel ID, an MCP target and a log format, which run may take from a flag or a
  // variable, stand in when the file has none.
  fileConfig cfg = parsed;
  cfg.control_plane.api_key.reset();
  cfg.ca_bundle.reset();
  cfg.mcp.client_cert.reset();
  cfg.mcp.client_key.reset();
  for (auto* proxy : {&cfg.http_proxy, &cfg.control_plane.http_proxy, &cfg.mcp.http_proxy,
                      &cfg.harpoon.http_proxy}) {
    dropVariableReference(*proxy);
  }
  if (cfg.mcp.server_urls) {
    for (auto& item : *cfg.mcp.server_urls) {
      item.client_cert.reset();
      item.client_key.reset();
      dropVariableReference(item.http_proxy);
    }
  }
  const EnvLookup no_variables = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  // Called after the resets, so the removed references do not appear among the values. mcpEntries
  // and listItems below read the same trimmed copy.
  auto values = cfg.toEnv(no_variables);
  if (!values) return Fail(values.error());
  // emplace does not replace an existing entry. A tunnel ID or log format written in the file
  // therefore stays and is the one checked; these values fill gaps only.
  values->emplace("CONTROL_PLANE_API_KEY", "key-checked-at-run");
  values->emplace("CONTROL_PLANE_TUNNEL_ID", "tunnel_" + std::string(32, '0'));
  // A log level other than info needs a format, which run may take from a flag too.
  values->emplace("LOG_FORMAT", "json");
  auto mcp = cfg.mcpEntries();
  if (!mcp) return Fail(mcp.error());
  // Added only when the file names neither a server nor a command, so a file with its own target
  // is judged on that target alone.
  if (!mcp->server_urls && !mcp->commands) values->emplace("MCP_COMMAND", "mcp-server-from-run");
  auto lists = cfg.listItems();
  if (!lists) return Fail(lists.error());
  command::FlagSet fs("check");
  RegisterFlags(fs);
  // The map becomes const and shared here, so later additions to the values must go above this
  // line.
  auto file_values = std::make_shared<const std::map<std::string, std::string>>(std::move(*values));
  auto built = buildConfig(fs, lookupEnvWithFileValues(no_variables, file_values), *mcp, *lists);
  if (!built) return Fail(built.error());
  return base::Ok();
}

}  // namespace internal

// A smaller set for the tunnel management commands. It has no config or profile flags and no
// aliases. The organization and workspace flags that LoadAdminConfig reads are not declared here;
// a command that wants them adds them itself.
void RegisterAdminFlags(command::FlagSet& fs) {
  fs.String("ca-bundle", "",
            "Path to PEM CA bundle for outbound TLS trust (additive to system trust) "
            "(env.CA_BUNDLE)");
  fs.String("control-plane.base-url", std::string(kDefaultControlPlaneBaseURL),
            "Tunnel control-plane base URL (env.CONTROL_PLANE_BASE_URL)");
  fs.String("admin-key", "", "Admin API key for tunnel management (env.VELMAR_ADMIN_KEY)");
  fs.Bool("json", false, "Output JSON instead of text");
}

namespace {

// The flag's values, comma-separated and repeatable, trimmed, blank ones dropped.
Result<std::vector<std::string>> stringSliceValue(const command::FlagSet& fs,
                                                  std::string_view name) {
  const command::Flag* f = fs.Lookup(name);
  // A command that does not declare the flag gets an empty list, not an error, which lets
  // LoadAdminConfig ask for both ID flags in every case.
  if (f == nullptr) return std::vector<std::string>();
  std::vector<std::string> raw;
  if (f->Kind() == command::FlagKind::kStringSlice) {
    auto v = fs.GetStringSlice(name);
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("parse --{}", name)));
    raw = std::move(*v);
  } else if (f->Kind() == command::FlagKind::kStringArray) {
    auto v = fs.GetStringArray(name);
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("parse --{}", name)));
    for (const auto& item : *v) {
      // A repeatable flag keeps commas inside a value, so they are split here. The values "a, b"
      // and "c," come out as a, b and c once the loop below has trimmed them and dropped the blank
      // piece.
      for (auto& piece : base::Split(item, ",")) raw.push_back(std::move(piece));
    }
  } else {
    raw = base::Split(internal::getValue(fs, name), ",");
  }
  std::vector<std::string> out;
  for (const auto& v : raw) {
    if (std::string t = internal::Trim(v); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Compares each value with those before it and names the repeats in the error. The break limits a
// value to one report per position: a, b, a, a is reported as "a, a", once for each extra
// occurrence. The comparison is exact, so case matters.
base::Status ensureUnique(std::string_view flag, const std::vector<std::string>& values) {
  std::vector<std::string> repeats;
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (values[j] == values[i]) {
        repeats.push_back(values[i]);
        break;
      }
    }
  }
  if (repeats.empty()) return base::Ok();
  return Fail(Error::Errorf("duplicate {} values: {}", flag, base::Join(repeats, ", ")));
}

}  // namespace

// Builds the settings for the admin commands from flags and environment only; no YAML file takes
// part, and env is not layered as in load. The address is checked first, then TLS, the admin key
// and the ID lists, and the first problem is returned.
Result<AdminConfig> LoadAdminConfig(const command::FlagSet& fs, EnvLookup lookup) {
  EnvLookup env = lookup ? std::move(lookup) : ProcessEnv();
  AdminConfig ac;
  std::string base_url = internal::firstNonEmpty(
      fs, env, "control-plane.base-url", "CONTROL_PLANE_BASE_URL", kDefaultControlPlaneBaseURL);
  auto url = net::ParseHTTPURLWithHost(base_url);
  if (!url) return Fail(Error::Wrap(url.error(), "invalid control-plane.base-url"));
  // The parsed form is stored, not the text, so later users do not have to parse it again.
  ac.base_url = std::move(*url);
  auto tls = internal::buildTLSBundle(fs, env);
  if (!tls) return Fail(tls.error());
  ac.tls = std::move(*tls);
  auto key = internal::resolveAdminKey(internal::getValue(fs, "admin-key"), env);
  if (!key) return Fail(key.error());
  ac.admin_key = std::move(*key);
  auto orgs = stringSliceValue(fs, "organization-id");
  if (!orgs) return Fail(orgs.error());
  auto workspaces = stringSliceValue(fs, "workspace-id");
  if (!workspaces) return Fail(workspaces.error());
  // Runs on the trimmed lists, so "x" and " x" count as the same ID. Both flags are parsed before
  // either is tested for repeats, so a parse error in workspace-id is reported ahead of a repeated
  // organization-id.
  if (auto st = ensureUnique("organization-id", *orgs); !st) return Fail(st.error());
  if (auto st = ensureUnique("workspace-id", *workspaces); !st) return Fail(st.error());
  ac.organization_ids = std::move(*orgs);
  ac.workspace_ids = std::move(*workspaces);
  return ac;
}

}  // namespace grellix::config
