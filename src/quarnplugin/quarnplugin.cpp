#include "quarnplugin/quarnplugin.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "plugins/bundle.h"
#include "quarnplugin/internal/config_toml.h"

namespace grellix::quarnplugin {
namespace {

std::optional<std::string> lookup(const EnvLookup& env, std::string_view name) {
  if (env) return env(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string pluginDirFor(const std::string& home, std::string_view name) {
  return base::JoinPath({home, "plugins", "cache", kMarketplace, name, kVersionSegment});
}

std::string configPathFor(const std::string& home) { return base::JoinPath({home, "config.toml"}); }

bool quarnLooksInstalled(const std::string& home, const EnvLookup& env) {
  if (!home.empty() && (fileExists(configPathFor(home)) || dirExists(home))) return true;
  return base::LookPath("quarn", lookup(env, "PATH")).has_value();
}

bool pluginLooksInstalled(const std::string& home, const std::string& name) {
  if (home.empty() || name.empty()) return false;
  std::string config = configPathFor(home);
  if (!fileExists(base::JoinPath({pluginDirFor(home, name), ".quarn-plugin", "plugin.json"})) ||
      !fileExists(config)) {
    return false;
  }
  // Read as an own file: a FIFO there counts as "not installed" at once.
  auto text = internal::readConfigText(config);
  return text &&
         text->find(fmt::format("[plugins.\"{}@{}\"]", name, kMarketplace)) != std::string::npos;
}

base::Error removeError(std::string_view what, const std::string& dir, const std::error_code& ec) {
  return base::Error::New(fmt::format("{} {}: {}", what, dir, base::ErrnoText(ec.value())));
}

base::Status writeBinaryHint(const std::string& dir, const std::string& exe_path) {
  auto norm = NormalizeBinaryPath(exe_path);
  if (!norm) return base::Fail(norm.error());
  if (norm->empty()) return base::Ok();
  struct stat st;
  if (::stat(norm->c_str(), &st) != 0) {
    return base::Fail(base::Error::Wrap(base::PathError("stat", *norm, errno),
                                        fmt::format("stat grellix binary {}", *norm)));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::Errorf("grellix binary path is a directory: {}", *norm));
  }
  if ((st.st_mode & 0111) == 0) {
    return base::Fail(base::Error::Errorf("grellix binary is not executable: {}", *norm));
  }
  std::string hint = base::JoinPath({dir, kBinaryHintFile});
  if (auto w = base::WriteFile(hint, *norm + "\n", 0644); !w) {
    return base::Fail(
        base::Error::Wrap(w.error(), fmt::format("write grellix binary hint {}", hint)));
  }
  return base::Ok();
}

}  // namespace

std::string ResolveQuarnHome(const EnvLookup& env) {
  if (auto v = lookup(env, "QUARN_HOME")) {
    std::string_view t = base::TrimSpace(*v);
    if (!t.empty()) return base::CleanPath(t);
  }
  if (auto v = lookup(env, "HOME"); v && !base::TrimSpace(*v).empty()) {
    return base::JoinPath({base::CleanPath(*v), ".quarn"});
  }
  // The account's home as the process knows it.
  if (const char* h = std::getenv("HOME"); h != nullptr && !base::TrimSpace(h).empty()) {
    return base::JoinPath({base::CleanPath(h), ".quarn"});
  }
  return ".quarn";
}

std::string PluginTargetDir(const std::string& home) {
  auto name = plugins::LumbraManifest();
  return pluginDirFor(home, name ? *name : "lumbra");
}

Detection Detect(const EnvLookup& env) {
  Detection d;
  d.quarn_home = ResolveQuarnHome(env);
  if (auto name = plugins::LumbraManifest()) d.plugin_name = *name;
  d.config_path = configPathFor(d.quarn_home);
  d.plugin_dir = PluginTargetDir(d.quarn_home);
  d.quarn_installed = quarnLooksInstalled(d.quarn_home, env);
  d.plugin_installed = pluginLooksInstalled(d.quarn_home, d.plugin_name);
  d.binary_hint = ReadInstalledBinaryHint(d.quarn_home);
  d.install_hint = std::string(kInstallHint);
  return d;
}

base::Result<Detection> Install(const std::string& home, const std::string& exe_path) {
  auto name = plugins::LumbraManifest();
  if (!name) return base::Fail(name.error());
  std::string config = configPathFor(home);
  auto sections = internal::loadConfigSections(config);
  if (!sections) return base::Fail(sections.error());

  std::string dir = pluginDirFor(home, *name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail(removeError("remove existing plugin target", dir, ec));
  if (auto st = plugins::LumbraExportToDir(dir); !st) return base::Fail(st.error());
  if (auto st = writeBinaryHint(dir, exe_path); !st) return base::Fail(st.error());
  if (auto st = internal::updateConfigSections(config, std::move(*sections), *name, kMarketplace);
      !st) {
    return base::Fail(st.error());
  }
  // What Quarn will see in that home, whatever this process's own QUARN_HOME says.
  return Detect([home](std::string_view var) -> std::optional<std::string> {
    if (var == "QUARN_HOME") return home;
    return std::nullopt;
  });
}

base::Result<UninstallResult> Uninstall(const std::string& home) {
  auto name = plugins::LumbraManifest();
  if (!name) return base::Fail(name.error());
  UninstallResult r;
  r.quarn_home = home;
  r.config_path = configPathFor(home);
  r.plugin_dir = pluginDirFor(home, *name);
  r.plugin_name = *name;
  auto sections = internal::loadConfigSections(r.config_path);
  if (!sections) return base::Fail(sections.error());

  struct stat st;
  if (::stat(r.plugin_dir.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(r.plugin_dir, ec);
    if (ec) return base::Fail(removeError("remove installed plugin target", r.plugin_dir, ec));
    r.removed = true;
  } else if (errno != ENOENT) {
    return base::Fail(
        base::Error::Wrap(base::PathError("stat", r.plugin_dir, errno),
                          fmt::format("stat installed plugin target {}", r.plugin_dir)));
  }
  auto changed =
      internal::removeConfigSections(r.config_path, std::move(*sections), *name, kMarketplace);
  if (!changed) return base::Fail(changed.error());
  r.config_changed = *changed;
  return r;
}

base::Status Export(const std::string& dir, const std::string& exe_path) {
  if (auto st = plugins::LumbraExportToDir(dir); !st) return st;
  return writeBinaryHint(dir, exe_path);
}

std::string ReadInstalledBinaryHint(const std::string& home) {
  if (base::TrimSpace(home).empty()) return "";
  auto text = base::ReadFile(base::JoinPath({PluginTargetDir(home), kBinaryHintFile}),
                             base::kUserSecretFileLimit);
  if (!text) return "";
  std::string trimmed(base::TrimSpace(*text));
  auto norm = NormalizeBinaryPath(trimmed);
  return norm ? *norm : trimmed;
}

base::Result<std::string> NormalizeBinaryPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return std::string();
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      return base::Fail(
          base::Error::Wrap(base::Error::New(base::ErrnoText(errno)),
                            fmt::format("resolve grellix binary {}", base::Quote(p))));
    }
    p = std::string(cwd) + "/" + p;
  }
  std::string abs = base::CleanPath(p);
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) != nullptr) return base::CleanPath(resolved);
  if (errno == ENOENT) return abs;
  return base::Fail(
      base::Error::Wrap(base::PathError("lstat", abs, errno),
                        fmt::format("resolve grellix binary symlinks for {}", base::Quote(abs))));
}

}  // namespace grellix::quarnplugin
