#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/duration.h"
#include "base/subprocess.h"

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
Error openError(std::string_view op, const std::string& path, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENXIO || err == EISDIR || err == EOPNOTSUPP) &&
      ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return notRegular(op, path, st.st_mode);
  }
  return PathError("open", path, err);
}

// Opens path without following a link or waiting on a FIFO, and refuses anything but a regular
// file.
Result<UniqueFd> openOwn(std::string_view op, const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return Fail(openError(op, path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(op, path, st.st_mode));
  return fd;
}

// A new file of our own beside path (".<name>.tmp-<random>" in its directory), to be renamed
// over it once written.
struct TempBeside {
  std::string dir;
  std::string tmp;
  UniqueFd fd;
};

Result<TempBeside> createTempBeside(const std::string& path, mode_t mode) {
  TempBeside t;
  t.dir = ".";
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    t.dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    t.tmp = (t.dir == "/" ? "" : t.dir) + "/." + base + ".tmp-" + RandomSuffix();
    t.fd =
        UniqueFd(::open(t.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (t.fd || errno != EEXIST) break;
  }
  // Named by the path asked for: a missing directory reads "open p: no such file or directory".
  if (!t.fd) return Fail(PathError("open", path, errno));
  return t;
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error::New(fmt::format("rename {} {}: {}", from, to, ErrnoText(err)),
                    err == EACCES || err == EPERM ? ErrorKind::kPermission : ErrorKind::kNone);
}

// Moves the written temporary file to path: over what is there, or only where nothing is.
int moveInto(const std::string& tmp, const std::string& path, IfExists if_exists) {
  if (if_exists == IfExists::kReplace) return ::rename(tmp.c_str(), path.c_str());
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a second name fails the same way where one exists.
  if (::link(tmp.c_str(), path.c_str()) != 0) return -1;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode, FileModeRule rule,
                 IfExists if_exists) {
  // What is there decides the refusal and the mode; a rename never writes through what it
  // replaces, so nothing planted after this look is written to either.
  struct stat old;
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Fail(PathError("stat", path, errno));
  if (exists && !S_ISREG(old.st_mode)) return Fail(notRegular("write", path, old.st_mode));
  if (exists && if_exists == IfExists::kFail) return Fail(PathError("create", path, EEXIST));
  const bool ours = exists && old.st_uid == ::geteuid();

  auto created = createTempBeside(path, mode);
  if (!created) return Fail(created.error());
  const std::string& tmp = created->tmp;
  auto fail = [&](Error e) -> Status {
    created->fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The final mode is set before any data is in the file.
  int fd = created->fd.Get();
  if (rule == FileModeRule::kExact && ::fchmod(fd, mode) != 0) {
    return fail(PathError("chmod", tmp, errno));
  }
  if (rule == FileModeRule::kUmask && ours && ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail(PathError("chmod", tmp, errno));
  }
  if (auto st = WriteAll(fd, data, path); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  int rc = ::close(created->fd.Release());
  if (rc != 0) return fail(PathError("close", path, errno));
  if (moveInto(tmp, path, if_exists) != 0) {
    int err = errno;
    if (err == EEXIST) return fail(PathError("create", path, EEXIST));
    Error e = renameError(tmp, path, err);
    // Where a sticky directory keeps another user's file, say whose it is.
    if (exists && !ours) {
      e = Error::Wrap(std::move(e), fmt::format("replace {}: the file there belongs to uid {}",
                                                path, old.st_uid));
    }
    return fail(std::move(e));
  }
  // Make the rename durable; failure here does not undo a completed replace.
  if (UniqueFd dfd(::open(created->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    (void)::fsync(dfd.Get());
  }
  return Ok();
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
  auto fd = openOwn("read", path, O_RDONLY, 0);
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
                                 std::chrono::milliseconds silence) {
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
  // The bound is on silence, not on the whole read: a producer that starts late (a secrets
  // tool asking for a passphrase) or writes slowly is waited for as long as it keeps writing.
  auto deadline = std::chrono::steady_clock::now() + silence;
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(Error::New("read " + path + ": no data for " + FormatDuration(silence)));
    }
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Fail(PathError("poll", path, errno));
  }
  return out;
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
