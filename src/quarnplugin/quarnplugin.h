// Quarn's side of the Lumbra plugin: where Quarn keeps its home, installing the embedded
// bundle into Quarn's plugin cache and enabling it in config.toml, removing it, exporting it,
// and the executable-path hint file the plugin's router reads.
//
//   auto det = quarnplugin::Detect(env);  // never fails; unreadable items count as absent
//   if (!det.plugin_installed) std::cout << det.install_hint << "\n";
//   auto res = quarnplugin::Install(quarnplugin::ResolveQuarnHome(env), exe_path);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::quarnplugin {

// A variable's value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// What is known of Quarn and the plugin on this machine.
struct Detection {
  std::string quarn_home;
  std::string config_path;  // <quarn_home>/config.toml
  std::string plugin_dir;   // PluginTargetDir(quarn_home)
  bool quarn_installed = false;
  std::string plugin_name;  // empty when the manifest cannot be read
  bool plugin_installed = false;
  std::string binary_hint;   // ReadInstalledBinaryHint(quarn_home)
  std::string install_hint;  // "grellix quarn plugin install"
};

struct UninstallResult {
  std::string quarn_home;
  std::string config_path;
  std::string plugin_dir;
  std::string plugin_name;
  bool removed = false;         // the plugin directory existed and was removed
  bool config_changed = false;  // a plugin section was removed from config.toml
};

inline constexpr std::string_view kMarketplace = "debug";
inline constexpr std::string_view kVersionSegment = "local";
inline constexpr std::string_view kBinaryHintFile = ".grellix-bin";
inline constexpr std::string_view kInstallHint = "grellix quarn plugin install";

// QUARN_HOME (trimmed, cleaned), else $HOME/.quarn, else the account's home + .quarn, else
// ".quarn". A null lookup reads the process environment.
std::string ResolveQuarnHome(const EnvLookup& env);

// <home>/plugins/cache/debug/<name>/local, with "lumbra" when the manifest cannot be read.
std::string PluginTargetDir(const std::string& home);

// PATH for the look-up of a `quarn` program comes from env when it has one, else from the
// process environment.
Detection Detect(const EnvLookup& env);

// Builds the bundle and the hint naming exe_path (nothing for an empty path) in a new
// directory beside the plugin directory, renames it into place whole, and only then enables
// the plugin in config.toml; returns Detect of that home. One install or uninstall runs at a
// time (a lock beside the plugin directory, waited for at most 30 s); a failure leaves the old
// plugin as it was, or none.
base::Result<Detection> Install(const std::string& home, const std::string& exe_path);

// Removes every plugin section of config.toml, then the plugin directory (renamed aside in
// one step, then removed), under the install lock.
base::Result<UninstallResult> Uninstall(const std::string& home);

// Writes the bundle under dir and, for a non-empty exe_path, the hint file.
base::Status Export(const std::string& dir, const std::string& exe_path);

// The normalised path named by the installed hint file, or empty.
std::string ReadInstalledBinaryHint(const std::string& home);

// Trimmed, absolute, symbolic links resolved; a path that does not exist gives its cleaned
// absolute form. Empty gives empty.
base::Result<std::string> NormalizeBinaryPath(std::string_view path);

namespace internal {
// While alive, Install and Uninstall wait at most `wait` for the install lock (tests).
class ScopedInstallLockWaitForTest {
 public:
  explicit ScopedInstallLockWaitForTest(std::chrono::milliseconds wait);
  ~ScopedInstallLockWaitForTest();
  ScopedInstallLockWaitForTest(const ScopedInstallLockWaitForTest&) = delete;
  ScopedInstallLockWaitForTest& operator=(const ScopedInstallLockWaitForTest&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
}  // namespace internal

}  // namespace grellix::quarnplugin
