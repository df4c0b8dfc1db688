// Loading the configuration: flags, then the environment, then the YAML file or profile, then
// the defaults.
//
//   command::FlagSet fs("run");
//   config::RegisterFlags(fs);
//   fs.Parse(args);
//   auto cfg = config::LoadFromFlagSet(fs, env);  // errors without prefix; run adds one
//
// A variable set to the empty text hides the file's value. The file's scalar values are mapped
// onto the same variable names, so they follow the variables' syntax and messages name the
// variable; its lists and maps are taken item by item, never as the variables' entry text.
// Nothing is written anywhere by loading.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/env.h"

namespace grellix::command {
class FlagSet;
}  // namespace grellix::command

namespace grellix::config {

// Where the configuration file comes from; an empty path means no file. For a profile, path
// and profile_path are the same file.
struct ConfigSource {
  std::string path;
  std::string profile_name;
  std::string profile_path;
  std::string profile_dir;
};

// Registers every setting of `run` (and `doctor`) with its usage text, then the hidden
// dash-form aliases.
void RegisterFlags(command::FlagSet& fs);

// The usage text of `run`: version line, flag listing, next steps and variables. Writes to
// out, else the flag set's output, else standard error.
void WriteUsage(command::FlagSet* fs, std::ostream* out);

// Builds a new Config from a parsed flag set that RegisterFlags filled. The lookup may be
// empty: then the process environment. The first failure is returned as it is.
base::Result<Config> LoadFromFlagSet(command::FlagSet& fs, EnvLookup lookup = {});
// As LoadFromFlagSet, with the selected file's bytes read already by the caller (doctor reads
// the file once, so a pipe or FIFO works as it does for run); unused when no file is selected.
base::Result<Config> LoadFromFlagSetWithFileData(command::FlagSet& fs, EnvLookup lookup,
                                                 std::string file_data);
// Reads the file a source selects, as the loader does, at most 1 MiB; the loader's errors add
// "read config file p: ". A profile (chosen by name, in the profile directory) is the
// program's own file, read as init and profiles add write it: a link, FIFO, socket, device or
// directory there is refused at once ("read p: is a symbolic link (not followed)"). A file
// named by --config or GRELLIX_CONFIG is the user's source: read once, non-blocking and
// bounded in time, a pipe included ("read p: is a device, not a file").
base::Result<std::string> ReadConfigSource(const ConfigSource& source);

// The secrets a run configuration holds: the resolved control-plane key, the credentials of
// every configured URL (base URL, server URLs, targets, proxies: log::URLCredentials, the
// password as written and percent-decoded, its Basic form, credential query values), and the
// values of the extra headers.
std::vector<std::string> ConfigSecrets(const Config& cfg);
// The credentials of the environment's proxy variables (HTTP_PROXY, HTTPS_PROXY and their
// lower-case forms), read as the proxy reading takes them, used or ignored
// (log::URLCredentials).
std::vector<std::string> EnvironmentProxySecrets(const EnvLookup& env);
// Both into the run's literal secrets (log::RegisterCredentials); the loader calls it for every
// configuration it builds.
void RegisterRunSecrets(const Config& cfg, const EnvLookup& env);

// Reads only --config, --profile, --profile-dir, GRELLIX_CONFIG and GRELLIX_PROFILE (and the
// directory variables for a profile).
base::Result<ConfigSource> ResolveConfigSource(const command::FlagSet& fs, EnvLookup lookup = {});

// The tunnel key of the file ResolveConfigSource selects, for withholding it from children
// whether or not the rest of the file loads: each control_plane.api_key of the YAML (a
// duplicate included) resolved as the loader resolves it (empty when that fails), and the
// variable an env: reference names. Only regular files are read: the file itself, or a
// file: reference, that is a pipe or anything else is left unopened (for `run` to read), so
// a reference gives an empty key. None when no file is selected; an error only when the
// file is not a regular one, cannot be read or is no YAML.
struct ConfigFileAPIKey {
  std::string key;
  std::string env;
};
base::Result<std::vector<ConfigFileAPIKey>> ReadConfigFileAPIKeys(const command::FlagSet& fs,
                                                                  EnvLookup lookup = {});

// The explicit directory (--profile-dir) when not blank, else GRELLIX_PROFILE_DIR, else the
// default one.
base::Result<std::string> ResolveProfileDir(std::string_view dir, EnvLookup lookup = {});
// $XDG_CONFIG_HOME/grellix, else $HOME/.config/grellix, else the user's configuration
// directory from the platform.
base::Result<std::string> DefaultProfileDir(EnvLookup lookup = {});
// The profile file (<dir>/<name>.yaml) and the profile directory.
base::Result<std::pair<std::string, std::string>> ProfilePath(std::string_view name,
                                                              std::string_view dir,
                                                              EnvLookup lookup = {});
base::Status ValidateProfileName(std::string_view name);
// Checks a profile's YAML text before a command writes it; path only names it in messages.
// Nothing is resolved or read. A control_plane.api_key must be an env: or file: reference
// with its prefix in lower case and nothing blank after the colon (a hand-written file that
// run reads may hold a literal key); then every value goes through the loader's own reading
// as run loads it (durations, log format and level, proxies, the tunnel ID, Harpoon targets,
// transports and patterns, MCP entries), so what is written loads as written. Only what
// depends on the machine is left to run (the key reference, certificate files, proxies named
// by variable).
base::Status ValidateProfileBytes(std::string_view path, std::string_view data);

// The administration commands' persistent flags: --ca-bundle, --control-plane.base-url,
// --admin-key, --json.
void RegisterAdminFlags(command::FlagSet& fs);
// Reads --organization-id and --workspace-id too when the set has them.
base::Result<AdminConfig> LoadAdminConfig(const command::FlagSet& fs, EnvLookup lookup = {});

}  // namespace grellix::config
