// Small file helpers with Go-style error texts ("open /x: no such file or directory").
//
//   if (auto st = WriteFileAtomic(path, yaml, 0600); !st) return Fail(st.error());
//   auto data = ReadFile(path);  // kNotFound when it does not exist
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::base {

// "op path: message" for an errno value, with the kind set for ENOENT (kNotFound),
// EEXIST (kExists) and EACCES/EPERM (kPermission). The message is the C library's text with
// a lower-case first letter, as Go prints it.
Error PathError(std::string_view op, std::string_view path, int errnum);
// The message alone ("no such file or directory").
std::string ErrnoText(int errnum);

// Replaces path with data: a temporary file in the same directory, written, fsynced and
// chmod'ed to mode, then renamed over path. The temporary file is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates or truncates path and writes data (mode applies when the file is created).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates path and writes data (mode less the umask). Anything already there, a symbolic link
// included, fails with kExists ("open p: file exists"); a file left part-written is removed.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

// Whether a written file's mode is mode less the umask, or mode exactly.
enum class FileModeRule { kUmask, kExact };

// For files written into directories others can write: a symbolic link at path fails ("open
// p: too many levels of symbolic links") instead of being followed, and a FIFO without a
// reader fails at once ("no such device or address"). A missing file is created; a file of our
// own with one name is truncated in place and keeps its mode; another user's file, or one with
// a second name, is replaced by a new file of our own renamed over it ("replace p: the file
// there belongs to uid 65534: rename ...: operation not permitted" where a sticky directory
// forbids it).
Status WriteFileNoFollow(const std::string& path, std::string_view data, mode_t mode,
                         FileModeRule rule = FileModeRule::kUmask);

Result<std::string> ReadFile(const std::string& path);

// Reads a file a user named (a configuration, a profile, a key or secret reference) once and
// within bounds: opened non-blocking, so a FIFO without a writer ends at once instead of
// hanging ("read p: no writer and no data"); a regular file, a pipe or a FIFO is read up to
// max_bytes, anything larger fails ("read p: larger than N bytes"); a pipe is waited for as
// long as it keeps writing and fails only after `silence` without any data ("read p: no data
// for 30s"); a directory, a device or a socket is refused ("read p: is a directory", "read p:
// is a device, not a file").
Result<std::string> ReadUserFile(const std::string& path, size_t max_bytes,
                                 std::chrono::milliseconds silence);

// The caps for ReadUserFile: a configuration or profile source, and a key or secret file.
inline constexpr size_t kUserConfigFileLimit = 1 << 20;
inline constexpr size_t kUserSecretFileLimit = 64 << 10;
// The silence ReadUserFile allows a pipe: generous, for a producer that first asks a person.
inline constexpr std::chrono::milliseconds kUserFileReadTimeout{30000};
// The silence allowed for a file the program wrote itself at a user's path (a runtime profile, a
// health URL file): no producer writes it, so a FIFO planted there must not hold a lock for long.
inline constexpr std::chrono::milliseconds kOwnFileReadTimeout{2000};

// True when path names an existing file or directory (symbolic links followed).
bool FileExists(const std::string& path);

// Go os.MkdirAll: creates path and its missing parents with mode (the umask applies); an
// existing directory is no failure, an existing non-directory is "mkdir p: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace grellix::base
