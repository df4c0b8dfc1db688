// The Lumbra plugin for Quarn, compiled into the binary: its 15 files under "lumbra/", the
// manifest name check and the export of the files to a directory.
//
//   auto name = plugins::LumbraManifest();            // "lumbra", checked as a path segment
//   if (auto st = plugins::LumbraExportToDir(dir); !st) return st;
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "base/error.h"

namespace grellix::plugins {

// The one manifest field the program reads.
struct PluginManifest {
  std::string name;
};

// The embedded tree; paths start with "lumbra/".
const base::EmbeddedFS& LumbraFS();

// The 15 embedded paths in the order in which they are written.
std::span<const std::string_view> LumbraExportFiles();
// True for the six scripts, which are written with mode 0755 (the others 0644).
bool IsLumbraScript(std::string_view embedded_path);

// The manifest's name, read and checked on every call.
// Errors: "read lumbra manifest: %w", "parse lumbra manifest: %w", the name check's.
base::Result<std::string> LumbraManifest();

// Writes the 15 files under dir, creating directories with mode 0755, each through the one
// writer (base::WriteFileAt): a new file renamed over the old one, which keeps its mode when it
// is ours; a failed write leaves the old file whole. Below dir nothing is followed: a symbolic
// link in place of a directory or a file, or anything but a regular file at a file's place,
// fails the export. Files not in the bundle are left alone; the first failure stops the export.
base::Status LumbraExportToDir(const std::string& dir);

// A value used as one path segment: 1 to 128 of [A-Za-z0-9._-], starting with a letter or
// digit, not "." or "..", no surrounding white space. label names the value in the messages.
base::Status validatePluginSegment(std::string_view value, std::string_view label);

namespace internal {
// LumbraManifest over given manifest bytes.
base::Result<std::string> manifestName(std::string_view data);
// LumbraExportToDir from another tree (tests).
base::Status exportToDir(const base::EmbeddedFS& fs, const std::string& dir);
// While alive, LumbraFS() gives fs instead of the embedded tree (tests of a bad bundle).
class ScopedLumbraFSForTest {
 public:
  explicit ScopedLumbraFSForTest(const base::EmbeddedFS& fs);
  ~ScopedLumbraFSForTest();
  ScopedLumbraFSForTest(const ScopedLumbraFSForTest&) = delete;
  ScopedLumbraFSForTest& operator=(const ScopedLumbraFSForTest&) = delete;

 private:
  const base::EmbeddedFS* previous_;
};
}  // namespace internal

}  // namespace grellix::plugins
