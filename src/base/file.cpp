#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "base/duration.h"
#include "base/subprocess.h"
#include "base/text.h"

namespace grellix::base {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message (not necessarily in buf).
  std::string msg = strerror_r(errnum, buf, sizeof(buf));
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return msg;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  ErrorKind kind = ErrorKind::kNone;
  if (errnum == ENOENT) kind = ErrorKind::kNotFound;
  if (errnum == EEXIST) kind = ErrorKind::kExists;
  if (errnum == EACCES || errnum == EPERM) kind = ErrorKind::kPermission;
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), kind);
}

namespace {

// What a path that is not a regular file is, for the refusal.
std::string notRegularText(mode_t m) {
  if (S_ISLNK(m)) return "is a symbolic link (not followed)";
  if (S_ISDIR(m)) return "is a directory";
  if (S_ISFIFO(m)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(m)) return "is a socket, not a regular file";
  return "is a device, not a regular file";
}

Error notRegular(std::string_view op, const std::string& path, mode_t m) {
  return Error::New(fmt::format("{} {}: {}", op, path, notRegularText(m)));
}

// The error for an open that failed with err: where the path is a link, a FIFO, a directory or a
// socket (ELOOP, ENXIO, EISDIR), it says what is there rather than the system's words.
// name is looked up in dir (AT_FDCWD: the path).
Error openError(std::string_view op, int dir, const char* name, const std::string& path, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENXIO || err == EISDIR || err == EOPNOTSUPP) &&
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return notRegular(op, path, st.st_mode);
  }
  return PathError("open", path, err);
}

// Opens path without following a link or waiting on a FIFO, and refuses anything but a regular
// file.
// name is looked up in the directory open as dir (AT_FDCWD: path itself); path names it in errors.
Result<UniqueFd> openOwnAt(std::string_view op, int dir, const char* name, const std::string& path,
                           int flags, mode_t mode) {
  UniqueFd fd(::openat(dir, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return Fail(openError(op, dir, name, path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(op, path, st.st_mode));
  return fd;
}

Result<UniqueFd> openOwn(std::string_view op, const std::string& path, int flags, mode_t mode) {
  return openOwnAt(op, AT_FDCWD, path.c_str(), path, flags, mode);
}

// Where a file is written: a name in the directory open as dir, or, with AT_FDCWD, the path
// itself; path names it in errors.
struct Place {
  int dir;
  std::string name;
  const std::string& path;
};

// A new file of our own beside the place (".<name>.tmp-<random>" in its directory), to be
// renamed over it once written. tmp is relative to the place's dir; shown names it in errors.
struct TempBeside {
  std::string tmp;
  std::string shown;
  UniqueFd fd;
};

Result<TempBeside> createTempBeside(const Place& at, mode_t mode) {
  TempBeside t;
  const size_t slash = at.name.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : at.name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? at.name : at.name.substr(slash + 1);
  const size_t shown_slash = at.path.rfind('/');
  const std::string shown_prefix =
      shown_slash == std::string::npos ? "" : at.path.substr(0, shown_slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp_base = "." + base + ".tmp-" + RandomSuffix();
    t.tmp = prefix + tmp_base;
    t.shown = shown_prefix + tmp_base;
    t.fd = UniqueFd(::openat(at.dir, t.tmp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (t.fd || errno != EEXIST) break;
  }
  // Named by the path asked for: a missing directory reads "open p: no such file or directory".
  if (!t.fd) return Fail(PathError("open", at.path, errno));
  return t;
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error::New(fmt::format("rename {} {}: {}", from, to, ErrnoText(err)),
                    err == EACCES || err == EPERM ? ErrorKind::kPermission : ErrorKind::kNone);
}

// Moves the written temporary file to the place: over what is there, or only where nothing is.
int moveInto(const Place& at, const std::string& tmp, IfExists if_exists) {
  const char* to = at.name.c_str();
  if (if_exists == IfExists::kReplace) return ::renameat(at.dir, tmp.c_str(), at.dir, to);
  if (::renameat2(at.dir, tmp.c_str(), at.dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a second name fails the same way where one exists.
  if (::linkat(at.dir, tmp.c_str(), at.dir, to, 0) != 0) return -1;
  ::unlinkat(at.dir, tmp.c_str(), 0);
  return 0;
}

// Makes the rename durable; failure here does not undo a completed replace.
void syncDirectoryOf(const Place& at) {
  if (at.dir != AT_FDCWD) {
    (void)::fsync(at.dir);
    return;
  }
  std::string dir = ".";
  if (size_t slash = at.path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : at.path.substr(0, slash);
  }
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    (void)::fsync(dfd.Get());
  }
}

Status writeOwn(const Place& at, std::string_view data, mode_t mode, FileModeRule rule,
                IfExists if_exists) {
  const std::string& path = at.path;
  // What is there decides the refusal and the mode; a rename never writes through what it
  // replaces, so nothing planted after this look is written to either.
  struct stat old;
  bool exists = ::fstatat(at.dir, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Fail(PathError("stat", path, errno));
  if (exists && !S_ISREG(old.st_mode)) return Fail(notRegular("write", path, old.st_mode));
  if (exists && if_exists == IfExists::kFail) return Fail(PathError("create", path, EEXIST));
  const bool ours = exists && old.st_uid == ::geteuid();

  auto created = createTempBeside(at, mode);
  if (!created) return Fail(created.error());
  const std::string& tmp = created->tmp;
  auto fail = [&](Error e) -> Status {
    created->fd.Reset();
    ::unlinkat(at.dir, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // The final mode is set before any data is in the file.
  int fd = created->fd.Get();
  if (rule == FileModeRule::kExact && ::fchmod(fd, mode) != 0) {
    return fail(PathError("chmod", created->shown, errno));
  }
  if (rule == FileModeRule::kUmask && ours && ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail(PathError("chmod", created->shown, errno));
  }
  if (auto st = WriteAll(fd, data, path); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  int rc = ::close(created->fd.Release());
  if (rc != 0) return fail(PathError("close", path, errno));
  if (moveInto(at, tmp, if_exists) != 0) {
    int err = errno;
    if (err == EEXIST) return fail(PathError("create", path, EEXIST));
    Error e = renameError(created->shown, path, err);
    // Where a sticky directory keeps another user's file, say whose it is.
    if (exists && !ours) {
      e = Error::Wrap(std::move(e), fmt::format("replace {}: the file there belongs to uid {}",
                                                path, old.st_uid));
    }
    return fail(std::move(e));
  }
  syncDirectoryOf(at);
  return Ok();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode, FileModeRule rule,
                 IfExists if_exists) {
  return writeOwn(Place{AT_FDCWD, path, path}, data, mode, rule, if_exists);
}

Status WriteFileAt(int dir, std::string_view name, const std::string& path, std::string_view data,
                   mode_t mode, FileModeRule rule, IfExists if_exists) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Fail(Error::New(fmt::format("write {}: not a plain file name", path)));
  }
  return writeOwn(Place{dir, std::string(name), path}, data, mode, rule, if_exists);
}

void RemoveLeftTemporaries(const std::string& dir, std::string_view name,
                           std::chrono::seconds min_age) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) RemoveLeftTemporariesAt(dfd.Get(), name, min_age);
}

void RemoveLeftTemporariesAt(int dir, std::string_view name, std::chrono::seconds min_age) {
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  const std::string prefix = "." + std::string(name) + ".tmp-";
  const time_t now = ::time(nullptr);
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() <= prefix.size() || n.substr(0, prefix.size()) != prefix) continue;
    std::string_view suffix = n.substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    left.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : left) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // A file's time can be a second ahead of time() (the kernel stamps it finer than the
    // clock time() reads), so an age of zero takes every file.
    if (min_age.count() > 0 && now - st.st_mtime < min_age.count()) continue;
    (void)::unlinkat(dir, n.c_str(), 0);
  }
}

Result<UniqueFd> OpenAppendFile(const std::string& path, mode_t mode) {
  auto fd = openOwn("append", path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!fd) return fd;
  // A regular file: a child given this descriptor writes as it would to any file.
  int fl = ::fcntl(fd->Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(PathError("fcntl", path, errno));
  }
  return fd;
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = OpenAppendFile(path, mode);
  if (!fd) return Fail(fd.error());
  ssize_t n;
  do {
    n = ::write(fd->Get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != data.size()) {
    return Fail(PathError("write", path, n < 0 ? errno : EIO));
  }
  if (::close(fd->Release()) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return ReadFileAt(AT_FDCWD, path, path, max_bytes);
}

Result<std::string> ReadFileAt(int dir, std::string_view name, const std::string& path,
                               size_t max_bytes) {
  const std::string plain(name);
  auto fd = openOwnAt("read", dir, plain.c_str(), path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  auto too_large = [&] {
    return Fail(Error::New(fmt::format("read {}: larger than {} bytes", path, max_bytes)));
  };
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadUserFile(const std::string& path, size_t max_bytes,
                                 std::chrono::milliseconds silence,
                                 std::chrono::milliseconds total) {
  UniqueFd owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!owned) return Fail(PathError("open", path, errno));
  const int fd = owned.Get();
  auto too_large = [&] {
    return Fail(
        Error::New("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes"));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::New("read " + path + ": is a directory"));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return Fail(Error::New("read " + path + ": is a device, not a file"));
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // Two bounds: silence, so a producer that starts late (a secrets tool asking for a
  // passphrase) is waited for, and the whole read, so one that trickles a byte at a time
  // cannot keep it open without end.
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + total;
  auto deadline = start + silence;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
      out.append(buf, static_cast<size_t>(n));
      deadline = std::chrono::steady_clock::now() + silence;
      continue;
    }
    if (n == 0) {
      // A FIFO opened non-blocking reads its end at once while no writer holds it open; an
      // empty text would hide that nothing was ever written.
      if (out.empty() && S_ISFIFO(st.st_mode)) {
        return Fail(Error::New("read " + path + ": no writer and no data"));
      }
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(PathError("read", path, errno));
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(deadline, end);
    if (now >= until) {
      if (until == deadline) {
        return Fail(Error::New("read " + path + ": no data for " + FormatDuration(silence)));
      }
      return Fail(Error::New("read " + path + ": not complete after " + FormatDuration(total)));
    }
    // Rounded up, so the last wait before a bound is not a busy loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Fail(PathError("poll", path, errno));
  }
  return out;
}

Result<std::string> ReadUserSecretFile(const std::string& path) {
  auto data = ReadUserFile(path, kUserSecretFileLimit, kUserFileReadTimeout);
  if (!data) return data;
  std::string_view text = *data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(TrimSpace(text));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(p.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, err));
  }
  return Ok();
}

}  // namespace grellix::base
