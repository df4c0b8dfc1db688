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

// A new file of our own beside path (".<name>.tmp-<random>" in its directory), to be renamed
// over it once written.
struct TempBeside {
  std::string dir;
  std::string tmp;
  int fd = -1;
};

Result<TempBeside> CreateTempBeside(const std::string& path, mode_t mode) {
  TempBeside t;
  t.dir = ".";
  std::string base = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    t.dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    t.tmp = (t.dir == "/" ? "" : t.dir) + "/." + base + ".tmp-" + RandomSuffix();
    t.fd = ::open(t.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (t.fd >= 0 || errno != EEXIST) break;
  }
  if (t.fd < 0) return Fail(PathError("open", t.tmp, errno));
  return t;
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  return Error::New(fmt::format("rename {} {}: {}", from, to, ErrnoText(err)),
                    err == EACCES || err == EPERM ? ErrorKind::kPermission : ErrorKind::kNone);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto created = CreateTempBeside(path, 0600);
  if (!created) return Fail(created.error());
  const std::string& dir = created->dir;
  const std::string& tmp = created->tmp;
  int fd = created->fd;
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(RenameError(tmp, path, err));
  }
  // Make the rename durable; failure here does not undo a completed replace.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

namespace {
Status WriteFileFlags(const std::string& path, std::string_view data, mode_t mode, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Status st = WriteAll(fd, data, path);
  if (::close(fd) != 0 && st) return Fail(PathError("close", path, errno));
  return st;
}
}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileFlags(path, data, mode, 0);
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", path, errno));
  Status st = WriteAll(fd.Get(), data, path);
  if (::close(fd.Release()) != 0 && st) st = Fail(PathError("close", path, errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

namespace {

// Writes data to a new file beside path and renames it over path: whatever was there (another
// user's file, a hard link) is left alone and path names a file of our own.
// why says what was wrong with the file there, for the error.
Status ReplaceNoFollow(const std::string& path, std::string_view data, mode_t mode,
                       FileModeRule rule, const std::string& why) {
  auto fail = [&](Error e) {
    return Fail(Error::Wrap(std::move(e), fmt::format("replace {}: {}", path, why)));
  };
  auto created = CreateTempBeside(path, mode);
  if (!created) return fail(created.error());
  const std::string& tmp = created->tmp;
  int fd = created->fd;
  Status st = WriteAll(fd, data, tmp);
  if (st && rule == FileModeRule::kExact && ::fchmod(fd, mode) != 0) {
    st = Fail(PathError("chmod", tmp, errno));
  }
  if (::close(fd) != 0 && st) st = Fail(PathError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(RenameError(tmp, path, errno));
  if (st) return st;
  ::unlink(tmp.c_str());
  return fail(st.error());
}

}  // namespace

Status WriteFileNoFollow(const std::string& path, std::string_view data, mode_t mode,
                         FileModeRule rule) {
  // Non-blocking: a FIFO planted at the path fails at once instead of holding the caller.
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode));
  bool regular = true;  // a FIFO or device with a reader is written as it is
  if (!fd && errno == EEXIST) {
    fd = UniqueFd(::open(path.c_str(), kFlags));
    if (fd) {
      struct stat st;
      if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
      regular = S_ISREG(st.st_mode);
      // Another user's file (or a second name of one) stays theirs to rewrite while we run: a
      // new file of our own takes its place.
      if (regular && st.st_uid != ::geteuid()) {
        fd.Reset();
        return ReplaceNoFollow(path, data, mode, rule,
                               fmt::format("the file there belongs to uid {}", st.st_uid));
      }
      if (regular && st.st_nlink != 1) {
        fd.Reset();
        return ReplaceNoFollow(path, data, mode, rule, "the file there has another name too");
      }
      if (regular && ::ftruncate(fd.Get(), 0) != 0) {
        return Fail(PathError("truncate", path, errno));
      }
    }
  }
  if (!fd) return Fail(PathError("open", path, errno));
  if (regular && rule == FileModeRule::kExact && ::fchmod(fd.Get(), mode) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  Status st = WriteAll(fd.Get(), data, path);
  if (::close(fd.Release()) != 0 && st) return Fail(PathError("close", path, errno));
  return st;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
