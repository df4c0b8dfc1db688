#include "plugins/bundle.h"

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
  for (std::string_view path : kExportFiles) {
    auto data = fs.ReadFile(path);
    if (!data) {
      return base::Fail(
          base::Error::Wrap(data.error(), fmt::format("read embedded plugin file {}", path)));
    }
    std::string dest = base::JoinPath({dir, path.substr(kRoot.size())});
    std::string parent = dest.substr(0, dest.rfind('/'));
    if (auto st = base::MkdirAll(parent, 0755); !st) {
      return base::Fail(base::Error::Wrap(
          st.error(), fmt::format("create embedded plugin directory for {}", dest)));
    }
    if (auto st = base::WriteFileNoFollow(dest, *data, IsLumbraScript(path) ? 0755 : 0644); !st) {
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
