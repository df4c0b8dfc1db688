// Text and path helpers shared by the files of quarnplugin and of its state/ and session/
// libraries.
//
//   trimmed("  web \n")  -> "web"
//   absolutePath("logs") -> "<working directory>/logs"
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace grellix::quarnplugin::internal {

// s without its leading and trailing white space (base::TrimSpace), as a string of its own.
inline std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// An absolute, cleaned form of path (relative paths resolve against the working directory).
inline std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return base::CleanPath(path);
  return base::JoinPath({buf, path});
}

}  // namespace grellix::quarnplugin::internal
