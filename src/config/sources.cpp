// Choosing the configuration source: --config, --profile, the profile directory and names.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "command/flagset.h"
#include "config/internal/file_config.h"
#include "config/internal/settings.h"
#include "config/internal/text.h"
#include "config/load.h"

namespace grellix::config {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using internal::IsBlank;
using internal::Q;
using internal::Trim;

// Public entry points run this first, so the helpers below can call the lookup without testing it.
// Applying it again to a resolved lookup changes nothing.
EnvLookup orProcessEnv(EnvLookup lookup) { return lookup ? lookup : ProcessEnv(); }

// Expands only a bare "~" or a leading "~/". With HOME=/home/u, "~/p" joins /home/u and "p", while
// "~bob/p" and "/a/~" come back unchanged and do not need HOME.
Result<std::string> expandHome(std::string_view path, const EnvLookup& lookup) {
  if (path != "~" && path.rfind("~/", 0) != 0) return std::string(path);
  auto [home, ok] = internal::trimmedEnv(lookup, "HOME");
  if (!ok) return Fail(Error::Errorf("cannot expand {} without HOME", Q(path)));
  if (path == "~") return home;
  return base::JoinPath({home, path.substr(2)});
}

// Expansion runs before the blank check and the cleaning, so the cleaned path already contains the
// home directory.
Result<std::string> cleanProfileDir(std::string_view dir, const EnvLookup& lookup) {
  auto expanded = expandHome(dir, lookup);
  if (!expanded) return expanded;
  std::string trimmed = Trim(*expanded);
  if (trimmed.empty()) return Fail("profile directory is required");
  return base::CleanPath(trimmed);
}

// The platform's idea of the user's configuration directory, when the environment names none.
Result<std::string> platformConfigDir() {
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf and must be copied before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && !IsBlank(found->pw_dir)) {
    return base::JoinPath({Trim(found->pw_dir), ".config"});
  }
  return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<ConfigSource> configSourceForProfile(std::string_view name, std::string_view dir,
                                            const EnvLookup& lookup) {
  auto path = ProfilePath(name, dir, lookup);
  if (!path) return Fail(path.error());
  return ConfigSource{path->first, Trim(name), path->first, path->second};
}

}  // namespace

// Tries XDG_CONFIG_HOME, then HOME, then the password database. XDG_CONFIG_HOME=/cfg gives
// /cfg/grellix; HOME=/home/u alone gives /home/u/.config/grellix. A blank variable counts as
// unset, but one that is set and fails to resolve ends the search with its error.
Result<std::string> DefaultProfileDir(EnvLookup lookup) {
  lookup = orProcessEnv(std::move(lookup));
  if (auto v = lookup("XDG_CONFIG_HOME"); v && !IsBlank(*v)) {
    auto dir = cleanProfileDir(*v, lookup);
    if (!dir) return dir;
    return base::JoinPath({*dir, "grellix"});
  }
  if (auto v = lookup("HOME"); v && !IsBlank(*v)) {
    auto dir = cleanProfileDir(*v, lookup);
    if (!dir) return dir;
    return base::JoinPath({*dir, ".config", "grellix"});
  }
  auto platform = platformConfigDir();
  if (!platform) {
    return Fail(Error::Wrap(platform.error(), "resolve default profile directory"));
  }
  return base::JoinPath({*platform, "grellix"});
}

// The argument wins over GRELLIX_PROFILE_DIR, and both name the profile directory itself:
// "grellix" is appended only on the default path.
Result<std::string> ResolveProfileDir(std::string_view dir, EnvLookup lookup) {
  lookup = orProcessEnv(std::move(lookup));
  if (!IsBlank(dir)) return cleanProfileDir(dir, lookup);
  if (auto v = lookup("GRELLIX_PROFILE_DIR"); v && !IsBlank(*v)) {
    return cleanProfileDir(*v, lookup);
  }
  return DefaultProfileDir(lookup);
}

// Trims a private copy, so success says nothing about spaces around the caller's string. Callers
// that build a path must trim too, as ProfilePath does.
base::Status ValidateProfileName(std::string_view name) {
  std::string n = Trim(name);
  if (n.empty()) return Fail("profile name is required");
  // The character loop would refuse these names as well; testing them first gives the more
  // specific message.
  if (n == "." || n == ".." || n.find('/') != std::string::npos ||
      n.find('\\') != std::string::npos) {
    return Fail(Error::Errorf("invalid profile name {}: path separators are not allowed", Q(n)));
  }
  // The limit is in bytes. A longer name starts with ok false, which skips the loop.
  bool ok = n.size() <= 128;
  for (size_t i = 0; ok && i < n.size(); ++i) {
    char c = n[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Punctuation is accepted only after the first character: "a.b-1" passes, ".a" and "-a" fail.
    // Bytes outside ASCII fail everywhere.
    ok = alnum || (i > 0 && (c == '.' || c == '_' || c == '-'));
  }
  if (!ok) {
    return Fail(
        Error::Errorf("invalid profile name {}: use letters, numbers, '.', '_' or '-'", Q(n)));
  }
  return base::Ok();
}

// Returns the file first and its directory second: "dev" in "/p" gives "/p/dev.yaml" and "/p". The
// name is validated before the join, which keeps the file directly inside that directory.
Result<std::pair<std::string, std::string>> ProfilePath(std::string_view name, std::string_view dir,
                                                        EnvLookup lookup) {
  lookup = orProcessEnv(std::move(lookup));
  std::string n = Trim(name);
  if (auto st = ValidateProfileName(n); !st) return Fail(st.error());
  auto resolved = ResolveProfileDir(dir, lookup);
  if (!resolved) return Fail(resolved.error());
  return std::pair{base::JoinPath({*resolved, n + ".yaml"}), *resolved};
}

// Flags outrank the environment: once --config or --profile is given, GRELLIX_CONFIG and
// GRELLIX_PROFILE are not consulted, so a conflict between those two goes unreported.
Result<ConfigSource> ResolveConfigSource(const command::FlagSet& fs, EnvLookup lookup) {
  lookup = orProcessEnv(std::move(lookup));
  auto [dir, dir_given] = internal::changedStringFlag(fs, "profile-dir");
  auto [config, config_given] = internal::changedStringFlag(fs, "config");
  auto [profile, profile_given] = internal::changedStringFlag(fs, "profile");
  // Blank flags are refused before any choice is made; otherwise an empty --config would count as
  // a chosen source with no path.
  if (dir_given && IsBlank(dir)) {
    return Fail("profile directory is required when --profile-dir is set");
  }
  if (config_given && IsBlank(config)) {
    return Fail("config file path is required when --config is set");
  }
  if (profile_given && IsBlank(profile)) {
    return Fail("profile name is required when --profile is set");
  }
  // Left empty without the flag, which lets ResolveProfileDir go on to GRELLIX_PROFILE_DIR and the
  // default. The directory alone selects no source, but it also applies to a profile named by
  // GRELLIX_PROFILE.
  std::string explicit_dir = dir_given ? dir : std::string();
  if (config_given) {
    if (profile_given) return Fail("--config and --profile are mutually exclusive");
    return ConfigSource{Trim(config), "", "", ""};
  }
  if (profile_given) return configSourceForProfile(Trim(profile), explicit_dir, lookup);

  auto [env_config, has_config] = internal::trimmedEnv(lookup, "GRELLIX_CONFIG");
  auto [env_profile, has_profile] = internal::trimmedEnv(lookup, "GRELLIX_PROFILE");
  if (has_config && has_profile) {
    return Fail(
        Error::Errorf("{} and {} are mutually exclusive", "GRELLIX_CONFIG", "GRELLIX_PROFILE"));
  }
  if (has_config) return ConfigSource{env_config, "", "", ""};
  if (has_profile) return configSourceForProfile(env_profile, explicit_dir, lookup);
  // Choosing nothing is a success with an empty source, not an error.
  return ConfigSource{};
}

// Stops at the first failing stage. The path only labels messages here; the content checked is
// data.
base::Status ValidateProfileBytes(std::string_view path, std::string_view data) {
  auto cfg = internal::parseFileConfig(path, data);
  if (!cfg) return Fail(cfg.error());
  if (auto st = internal::validateFileConfigSyntax(*cfg); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("parse config file {}", path)));
  }
  // Profiles that our commands write hold references only, in the form run reads back.
  if (cfg->control_plane.api_key) {
    // An absent key is accepted, but a blank one trims to "" and is refused for lacking a prefix.
    // The match is case-sensitive.
    std::string key = Trim(*cfg->control_plane.api_key);
    if (key.rfind("env:", 0) != 0 && key.rfind("file:", 0) != 0) {
      return Fail(Error::Errorf(
          "parse config file {}: control_plane.api_key must be an env:NAME or file:/path "
          "reference; literal keys are not stored in profiles",
          path));
    }
  }
  // Then every value as run reads it at load: one reading for both.
  if (auto st = internal::checkFileValuesAsRunLoadsThem(*cfg); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("parse config file {}", path)));
  }
  return base::Ok();
}

}  // namespace grellix::config
