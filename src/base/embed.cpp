/*
 * Answers file and directory lookups from a flat table of paths, scanned in order on each call.
 * The table is borrowed, so its array must outlive the object and any view ReadFile returns.
 * Directories are not stored: ReadDir derives them from path prefixes.
 */
#include "base/embed.h"

#include <algorithm>

namespace grellix::base {

EmbeddedFS::EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

Result<std::string_view> EmbeddedFS::ReadFile(std::string_view path) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  for (const auto& f : files_) {
    if (f.path == path) return f.data;
  }
  return Fail(Error::New("open " + std::string(path) + ": file does not exist",
                         ErrorKind::kNotFound));
}

Result<std::vector<EmbeddedDirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  std::string prefix(dir);
  if (prefix == "." || prefix == "./") prefix.clear();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The slash keeps "dir" from matching "dir2/x"; an empty prefix matches every path.
  if (!prefix.empty()) prefix += '/';
  std::vector<EmbeddedDirEntry> out;
  for (const auto& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    // For prefix "dir/", "dir/sub/c" leaves "sub/c", giving directory "sub"; with no slash,
    // substr(0, npos) keeps the whole name.
    EmbeddedDirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.name == e.name; });
    if (!seen) out.push_back(std::move(e));
  }
  if (out.empty()) {
    return Fail(Error::New("open " + std::string(dir) + ": file does not exist",
                           ErrorKind::kNotFound));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace grellix::base
