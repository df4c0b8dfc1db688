#include "plugins/bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"

namespace grellix::plugins {
namespace {

constexpr std::string_view kRoot = "lumbra/";
constexpr std::string_view kManifestPath = "lumbra/.quarn-plugin/plugin.json";

constexpr std::array<std::string_view, 15> kExportFiles = {
    "lumbra/.quarn-plugin/plugin.json",
    "lumbra/README.md",
    "lumbra/AGENTS.md",
    "lumbra/scripts/install_plugin.py",
    "lumbra/scripts/install_plugin.sh",
    "lumbra/scripts/Install-Plugin.ps1",
    "lumbra/scripts/lumbra",
    "lumbra/scripts/lumbra.cmd",
    "lumbra/scripts/lumbra.ps1",
    "lumbra/skills/lumbra/SKILL.md",
    "lumbra/skills/lumbra/references/binary.md",
    "lumbra/skills/lumbra/references/profiles-state-and-keys.md",
    "lumbra/skills/lumbra/references/runtime-flows.md",
    "lumbra/skills/lumbra/references/setup-and-install.md",
    "lumbra/skills/lumbra/references/troubleshooting.md",
};

constexpr std::array<std::string_view, 6> kScripts = {
    "lumbra/scripts/install_plugin.py",  "lumbra/scripts/install_plugin.sh",
    "lumbra/scripts/Install-Plugin.ps1", "lumbra/scripts/lumbra",
    "lumbra/scripts/lumbra.cmd",         "lumbra/scripts/lumbra.ps1",
};

bool segmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool matchesSegment(std::string_view v) {
  if (v.empty() || v.size() > 128 || v[0] == '.' || v[0] == '_' || v[0] == '-') return false;
  for (char c : v) {
    if (!segmentChar(c)) return false;
  }
  return true;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the directory rel (a relative path of plain names) below the directory open as root,
// creating what is missing with mode 0755. A component that is a symbolic link is not followed:
// the open fails with ELOOP ("too many levels of symbolic links"), as a link at a file's place
// does. root_path names root in
// errors. An empty rel gives root itself (a descriptor of its own).
base::Result<int> openDirBelow(int root, const std::string& root_path, std::string_view rel) {
  int fd = ::dup(root);
  if (fd < 0) return base::Fail(base::PathError("open", root_path, errno));
  std::string at = root_path;
  for (std::string_view part : rel.empty() ? std::vector<std::string>{} : base::Split(rel, "/")) {
    std::string name(part);
    at = base::JoinPath({at, name});
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("mkdir", at, err));
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    // Linux says ENOTDIR for a link opened this way; a link is named as the file case names it.
    if (struct stat st; next < 0 && err == ENOTDIR &&
                        ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    ::close(fd);
    if (next < 0 && err == ELOOP) {
      return base::Fail(
          base::Error::New(fmt::format("open {}: is a symbolic link (not followed)", at)));
    }
    if (next < 0) return base::Fail(base::PathError("open", at, err));
    fd = next;
  }
  return fd;
}

}  // namespace

extern const base::EmbeddedFS& lumbraEmbeddedFS();

namespace {
const base::EmbeddedFS* fs_override = nullptr;
}  // namespace

const base::EmbeddedFS& LumbraFS() {
  return fs_override != nullptr ? *fs_override : lumbraEmbeddedFS();
}

internal::ScopedLumbraFSForTest::ScopedLumbraFSForTest(const base::EmbeddedFS& fs)
    : previous_(fs_override) {
  fs_override = &fs;
}

internal::ScopedLumbraFSForTest::~ScopedLumbraFSForTest() { fs_override = previous_; }

std::span<const std::string_view> LumbraExportFiles() { return kExportFiles; }

bool IsLumbraScript(std::string_view embedded_path) {
  for (auto s : kScripts) {
    if (s == embedded_path) return true;
  }
  return false;
}

base::Status validatePluginSegment(std::string_view value, std::string_view label) {
  std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty())
    return base::Fail(base::Error::Errorf("{} must be a non-empty string", label));
  if (trimmed != value || trimmed == "." || trimmed == ".." || !matchesSegment(trimmed)) {
    return base::Fail(base::Error::Errorf(
        "{} must use letters, numbers, '.', '_' or '-' and must not contain path separators",
        label));
  }
  return base::Ok();
}

namespace internal {

base::Result<std::string> manifestName(std::string_view data) {
  auto doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail(base::Error::New("parse lumbra manifest: invalid JSON document"));
  }
  std::string name;
  if (auto it = doc.find("name"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Fail(base::Error::New(
          "parse lumbra manifest: json: cannot unmarshal into field name of type string"));
    }
    name = it->get<std::string>();
  }
  if (auto st = validatePluginSegment(name, "lumbra manifest name"); !st) {
    return base::Fail(st.error());
  }
  return name;
}

base::Status exportToDir(const base::EmbeddedFS& fs, const std::string& dir) {
  if (dir.empty()) return base::Fail("export directory is required");
  // dir itself is the operator's choice and may be a link; nothing below it is followed.
  auto dirError = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrap(
        e, fmt::format("create embedded plugin directory for {}",
                       base::JoinPath({dir, kExportFiles[0].substr(kRoot.size())}))));
  };
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    if (struct stat link; ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return dirError(base::Error::New(
          fmt::format("mkdir {}: is a symbolic link to a directory that does not exist", dir)));
    }
    return dirError(st.error());
  }
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return dirError(base::PathError("open", dir, errno));
  FdCloser root_closer{root};
  for (std::string_view path : kExportFiles) {
    auto data = fs.ReadFile(path);
    if (!data) {
      return base::Fail(
          base::Error::Wrap(data.error(), fmt::format("read embedded plugin file {}", path)));
    }
    std::string_view rel = path.substr(kRoot.size());
    std::string dest = base::JoinPath({dir, rel});
    size_t slash = rel.rfind('/');
    auto parent =
        openDirBelow(root, dir, slash == std::string_view::npos ? "" : rel.substr(0, slash));
    if (!parent) {
      return base::Fail(base::Error::Wrap(
          parent.error(), fmt::format("create embedded plugin directory for {}", dest)));
    }
    FdCloser parent_closer{*parent};
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // Through the one writer: a new file renamed into place, so a second name of the old file
    // keeps its text, a failed write leaves the old file whole, and a link, FIFO or directory
    // there is refused in its words.
    // What a killed export left of this file goes first; no lock keeps a second export out, so
    // only a file older than any write in flight.
    base::RemoveLeftTemporariesAt(*parent, name, base::kLeftTemporaryAge);
    if (auto st = base::WriteFileAt(*parent, name, dest, *data, IsLumbraScript(path) ? 0755 : 0644);
        !st) {
      return base::Fail(
          base::Error::Wrap(st.error(), fmt::format("write embedded plugin file {}", dest)));
    }
  }
  return base::Ok();
}

}  // namespace internal

base::Result<std::string> LumbraManifest() {
  auto data = LumbraFS().ReadFile(kManifestPath);
  if (!data) return base::Fail(base::Error::Wrap(data.error(), "read lumbra manifest"));
  return internal::manifestName(*data);
}

base::Status LumbraExportToDir(const std::string& dir) {
  return internal::exportToDir(LumbraFS(), dir);
}

}  // namespace grellix::plugins
