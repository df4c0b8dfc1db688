// The one way to read and write the program's own files, and the bounded reader for a source
// a user names. Error texts are Go-style ("open /x: no such file or directory").
//
//   if (auto st = WriteFile(path, yaml, 0600, FileModeRule::kExact); !st) return Fail(st.error());
//   auto data = ReadFile(path, kOwnFileLimit);  // kNotFound when it does not exist
//
// An own file (state, history, profiles, the PID and health URL files, the launcher page, what
// is read of Quarn's files) is a regular file at the path itself: a symbolic link is not
// followed, and a link, a FIFO, a directory or a device there is refused at once, never waited
// on ("read p: is a FIFO, not a regular file", "write p: is a symbolic link (not followed)",
// "append p: is a directory").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/subprocess.h"

namespace grellix::base {

// "op path: message" for an errno value, with the kind set for ENOENT (kNotFound),
// EEXIST (kExists) and EACCES/EPERM (kPermission). The message is the C library's text with
// a lower-case first letter, as Go prints it.
Error PathError(std::string_view op, std::string_view path, int errnum);
// The message alone ("no such file or directory").
std::string ErrnoText(int errnum);

// The cap for ReadFile where a caller has no tighter one.
inline constexpr size_t kOwnFileLimit = 16 << 20;

// Reads an own file: opened non-blocking and without following a link; anything but a regular
// file is refused, and so is one larger than max_bytes ("read p: larger than N bytes").
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kOwnFileLimit);
// As ReadFile, for the name in the directory open as dir (AT_FDCWD: the path itself); path
// names the file in errors.
Result<std::string> ReadFileAt(int dir, std::string_view name, const std::string& path,
                               size_t max_bytes = kOwnFileLimit);

// Whether a written file's mode is mode less the umask (an existing file of our own keeps its
// mode), or mode exactly.
enum class FileModeRule { kUmask, kExact };
// Whether a file already at the path is replaced or the write fails with kExists
// ("create p: file exists").
enum class IfExists { kReplace, kFail };

// Writes an own file: data goes to a new file beside path (".<name>.tmp-<random>"), which is
// flushed to disk and renamed over path, so a failed write leaves the old file as it was and
// whatever was there (another user's file, a second name of a file) is left alone. A link,
// FIFO, directory or device at path is refused and left in place.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode,
                 FileModeRule rule = FileModeRule::kUmask, IfExists if_exists = IfExists::kReplace);
// As WriteFile, for the file name (a plain name, no '/') in the directory open as dir; path
// names the file in errors. The directory is never looked up by name again, so a link planted
// above it after it was opened leads nowhere else.
Status WriteFileAt(int dir, std::string_view name, const std::string& path, std::string_view data,
                   mode_t mode, FileModeRule rule = FileModeRule::kUmask,
                   IfExists if_exists = IfExists::kReplace);

// Removes what WriteFile leaves beside name in dir when its process is killed between the
// create and the rename (".<name>.tmp-<digits>": regular files only, a link is never followed).
// The holder of the place's lock passes 0; a writer without a lock passes a min_age no write
// in flight reaches, so a concurrent writer's file stays.
void RemoveLeftTemporaries(const std::string& dir, std::string_view name,
                           std::chrono::seconds min_age = std::chrono::seconds(0));
// As RemoveLeftTemporaries, in the directory open as dir.
void RemoveLeftTemporariesAt(int dir, std::string_view name,
                             std::chrono::seconds min_age = std::chrono::seconds(0));
// The min_age of a caller without a lock: far more than any one write takes.
inline constexpr std::chrono::seconds kLeftTemporaryAge{600};

// Opens an own file for appending (created with mode less the umask), with the same refusals
// as ReadFile. The descriptor is blocking again once the file is known to be regular.
Result<UniqueFd> OpenAppendFile(const std::string& path, mode_t mode);
// Appends data to an own file in one write.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode);

// Reads a file a user named as a source (a configuration, a profile to import, a key or secret
// reference, a pipe) once and within bounds: opened non-blocking, so a FIFO without a writer
// ends at once instead of hanging ("read p: no writer and no data"); a regular file, a pipe or a
// FIFO is read up to max_bytes, anything larger fails ("read p: larger than N bytes"); a pipe is
// waited for while it keeps writing, and fails after `silence` without any data ("read p: no
// data for 30s") or once the whole read has taken `total` ("read p: not complete after 1m0s"),
// so a producer that trickles cannot hold the read open; a directory, a device or a socket is
// refused ("read p: is a directory", "read p: is a device, not a file"). Links are followed:
// the user named the path.
// The silence ReadUserFile allows a pipe: generous, for a producer that first asks a person.
inline constexpr std::chrono::milliseconds kUserFileReadTimeout{30000};
// The whole read of a user source: twice the silence, room for a person and then the data.
inline constexpr std::chrono::milliseconds kUserFileReadTotal{60000};
Result<std::string> ReadUserFile(const std::string& path, size_t max_bytes,
                                 std::chrono::milliseconds silence,
                                 std::chrono::milliseconds total = kUserFileReadTotal);

// The caps for ReadUserFile: a configuration or profile source, and a key or secret file.
inline constexpr size_t kUserConfigFileLimit = 1 << 20;
inline constexpr size_t kUserSecretFileLimit = 64 << 10;

// A key or secret file as a user writes one: ReadUserFile under the secret cap, the text without
// a leading UTF-8 byte-order mark (an editor's, never part of a key) and its surrounding blanks.
Result<std::string> ReadUserSecretFile(const std::string& path);

// True when path names an existing file or directory (symbolic links followed).
bool FileExists(const std::string& path);

// Go os.MkdirAll: creates path and its missing parents with mode (the umask applies); an
// existing directory is no failure, an existing non-directory is "mkdir p: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace grellix::base
