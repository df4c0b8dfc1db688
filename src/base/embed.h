// Read-only files compiled into the binary (see cmake/embed.cmake).
//
//   const base::EmbeddedFS& fs = cli::HelpTopicsFS();
//   for (const auto& name : fs.ReadDir("topics")) { ... }
//   auto text = fs.ReadFile("topics/doctor.md");
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::base {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

struct EmbeddedDirEntry {
  std::string name;
  bool is_dir = false;
};

class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  // kNotFound when there is no such file.
  Result<std::string_view> ReadFile(std::string_view path) const;
  // The direct children of dir ("" or "." for the root), sorted by name; kNotFound when the
  // directory has no file under it.
  Result<std::vector<EmbeddedDirEntry>> ReadDir(std::string_view dir) const;
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace grellix::base
