#include "quarnplugin/quarnplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "base/duration.h"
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

// Every file of the bundle is there: a tree that lost one is no installed plugin.
bool pluginTreeWhole(const std::string& dir) {
  for (std::string_view path : plugins::LumbraExportFiles()) {
    std::string_view rel = path.substr(path.find('/') + 1);
    struct stat st;
    if (::stat(base::JoinPath({dir, rel}).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
  }
  return true;
}

bool pluginLooksInstalled(const std::string& home, const std::string& name) {
  if (home.empty() || name.empty()) return false;
  std::string config = configPathFor(home);
  if (!pluginTreeWhole(pluginDirFor(home, name)) || !fileExists(config)) return false;
  // Read as an own file: a FIFO there counts as "not installed" at once.
  auto text = internal::readConfigText(config);
  return text &&
         text->find(fmt::format("[plugins.\"{}@{}\"]", name, kMarketplace)) != std::string::npos;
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

std::chrono::milliseconds install_lock_wait = std::chrono::seconds(30);

// The lock one install or uninstall holds from its first read of the tree and config.toml
// to its last write; it sits beside the plugin's directory, in the plugin's own parent.
// Another holder is waited for within install_lock_wait.
base::Result<base::UniqueFd> lockPluginParent(const std::string& parent) {
  std::string path = base::JoinPath({parent, ".install.lock"});
  auto fd = base::OpenAppendFile(path, 0644);
  if (!fd) return base::Fail(base::Error::Wrap(fd.error(), "lock plugin install"));
  auto deadline = std::chrono::steady_clock::now() + install_lock_wait;
  while (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return base::Fail(
          base::Error::Wrap(base::PathError("flock", path, err), "lock plugin install"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(
          base::Error::Errorf("lock plugin install: another install or uninstall held {} for {}",
                              path, base::FormatDuration(install_lock_wait)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::move(*fd);
}

// What a killed install or uninstall leaves: its trees beside the plugin's directory
// (".<name>.tmp-XXXXXX", ".<name>.old-XXXXXX", and the ".old" a rename without exchange steps
// aside to) and config.toml's temporary file. Only under the plugin lock.
void removeLeftovers(const std::string& home, const std::string& dir) {
  std::filesystem::path p(dir);
  const std::string name = p.filename().string();
  std::vector<std::filesystem::path> left;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(p.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    for (std::string_view tag : {".tmp-", ".old-"}) {
      std::string prefix = "." + name + std::string(tag);
      if (n.size() < prefix.size() + 6 || n.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view rest = std::string_view(n).substr(prefix.size());
      std::string_view x = rest.substr(0, 6);
      if (std::all_of(x.begin(), x.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
          (rest.size() == 6 || rest.substr(6) == ".old")) {
        left.push_back(it->path());
      }
    }
  }
  for (const auto& path : left) std::filesystem::remove_all(path, ec);  // links, not targets
  base::RemoveLeftTemporaries(home, "config.toml");
}

// A new directory beside dir (".<name>.tmp-XXXXXX", mode 0755 less the umask), removed with
// what it holds unless Keep() is called.
class tempDirBeside {
 public:
  static base::Result<tempDirBeside> Make(const std::string& dir, std::string_view tag) {
    std::filesystem::path p(dir);
    std::string tmpl = base::JoinPath(
        {p.parent_path().string(), fmt::format(".{}.{}-XXXXXX", p.filename().string(), tag)});
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Fail(base::PathError("mkdir", tmpl, errno));
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(tmpl.c_str(), 0755 & ~mask) != 0) {
      int err = errno;
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      return base::Fail(base::PathError("chmod", tmpl, err));
    }
    return tempDirBeside(std::move(tmpl));
  }
  tempDirBeside(tempDirBeside&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  tempDirBeside(const tempDirBeside&) = delete;
  tempDirBeside& operator=(const tempDirBeside&) = delete;
  tempDirBeside& operator=(tempDirBeside&&) = delete;
  ~tempDirBeside() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // remove_all removes a link, never its target
  }
  const std::string& Path() const { return path_; }

 private:
  explicit tempDirBeside(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Puts the whole tree built at from in dir's place by one rename. Whatever was at dir ends up
// at from (the caller's temporary directory), to be removed with it.
base::Status renameTreeInto(const std::string& from, const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::PathError("lstat", dir, errno));
    if (::rename(from.c_str(), dir.c_str()) != 0) {
      return base::Fail(base::Error::Wrap(base::PathError("rename", from, errno),
                                          fmt::format("move plugin into {}", dir)));
    }
    return base::Ok();
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    return base::Ok();
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return base::Fail(base::Error::Wrap(base::PathError("rename", from, errno),
                                        fmt::format("move plugin into {}", dir)));
  }
  // A file system without exchange: the old tree steps aside first, for a moment.
  std::string aside = from + ".old";
  if (::rename(dir.c_str(), aside.c_str()) != 0) {
    return base::Fail(base::Error::Wrap(base::PathError("rename", dir, errno),
                                        "move existing plugin target aside"));
  }
  if (::rename(from.c_str(), dir.c_str()) != 0) {
    int err = errno;
    (void)::rename(aside.c_str(), dir.c_str());
    return base::Fail(base::Error::Wrap(base::PathError("rename", from, err),
                                        fmt::format("move plugin into {}", dir)));
  }
  (void)::rename(aside.c_str(), from.c_str());
  return base::Ok();
}

}  // namespace

internal::ScopedInstallLockWaitForTest::ScopedInstallLockWaitForTest(std::chrono::milliseconds wait)
    : previous_(install_lock_wait) {
  install_lock_wait = wait;
}

internal::ScopedInstallLockWaitForTest::~ScopedInstallLockWaitForTest() {
  install_lock_wait = previous_;
}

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
  std::string dir = pluginDirFor(home, *name);
  // One install at a time: the tree is built beside its place and renamed in whole, and
  // config.toml enables it only after that, so neither a failure nor a second install can
  // leave a part of a tree that config.toml enables.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (auto st = base::MkdirAll(parent, 0755); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "create plugin directory"));
  }
  auto lock = lockPluginParent(parent);
  if (!lock) return base::Fail(lock.error());
  removeLeftovers(home, dir);
  auto sections = internal::loadConfigSections(config);
  if (!sections) return base::Fail(sections.error());

  auto tmp = tempDirBeside::Make(dir, "tmp");
  if (!tmp) {
    return base::Fail(base::Error::Wrap(tmp.error(), "create plugin directory beside " + dir));
  }
  if (auto st = plugins::LumbraExportToDir(tmp->Path()); !st) return base::Fail(st.error());
  if (auto st = writeBinaryHint(tmp->Path(), exe_path); !st) return base::Fail(st.error());
  if (auto st = renameTreeInto(tmp->Path(), dir); !st) return base::Fail(st.error());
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
  // The parent is not created: without it no install ran or runs here.
  base::UniqueFd lock;
  if (std::string parent = std::filesystem::path(r.plugin_dir).parent_path().string();
      dirExists(parent)) {
    auto held = lockPluginParent(parent);
    if (!held) return base::Fail(held.error());
    lock = std::move(*held);
    removeLeftovers(home, r.plugin_dir);
  }
  auto sections = internal::loadConfigSections(r.config_path);
  if (!sections) return base::Fail(sections.error());

  // What is in the plugin's place, not followed: a link there is the plugin's own entry.
  struct stat st;
  bool present = ::lstat(r.plugin_dir.c_str(), &st) == 0;
  if (!present && errno != ENOENT) {
    return base::Fail(
        base::Error::Wrap(base::PathError("stat", r.plugin_dir, errno),
                          fmt::format("stat installed plugin target {}", r.plugin_dir)));
  }
  // config.toml first: a failure there leaves the plugin whole and enabled, and once it no
  // longer enables the plugin, the tree is moved aside in one rename and removed.
  auto changed =
      internal::removeConfigSections(r.config_path, std::move(*sections), *name, kMarketplace);
  if (!changed) return base::Fail(changed.error());
  r.config_changed = *changed;
  if (present && !S_ISDIR(st.st_mode)) {
    // A link (or a file) goes itself; what a link points to is left alone.
    if (::unlink(r.plugin_dir.c_str()) != 0) {
      return base::Fail(base::Error::Wrap(base::PathError("unlink", r.plugin_dir, errno),
                                          "remove installed plugin link"));
    }
    r.removed = true;
  } else if (present) {
    auto aside = tempDirBeside::Make(r.plugin_dir, "old");
    if (!aside) {
      return base::Fail(base::Error::Wrap(aside.error(), "remove installed plugin target"));
    }
    if (::rename(r.plugin_dir.c_str(), aside->Path().c_str()) != 0) {
      return base::Fail(base::Error::Wrap(base::PathError("rename", r.plugin_dir, errno),
                                          "remove installed plugin target"));
    }
    r.removed = true;
  }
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
