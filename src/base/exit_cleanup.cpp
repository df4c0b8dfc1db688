#include "base/exit_cleanup.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace grellix::base {
namespace {

// A slot is free, being filled by its owner, live, or taken (by the exit or its owner's
// removal). Only a live slot is read by anyone but its owner.
enum : int { kFree = 0, kFilling = 1, kLive = 2, kTaken = 3 };

constexpr int kGroups = 32;
constexpr int kFiles = 16;

struct GroupSlot {
  std::atomic<int> state{kFree};
  pid_t pgid = 0;
  int64_t grace_ns = 0;
};

struct FileSlot {
  std::atomic<int> state{kFree};
  int dirfd = AT_FDCWD;
  bool directory = false;
  dev_t dev = 0;
  ino_t ino = 0;
  char name[PATH_MAX] = {};
};

GroupSlot groups[kGroups];
FileSlot files[kFiles];

static_assert(std::atomic<int>::is_always_lock_free);

int64_t monotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether a member of the group is still there; the members that are this process's own
// children and have ended are reaped first (a zombie still counts as a member).
bool groupAlive(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) == 0;
}

int removeFile(const FileSlot& f) {
  if (f.dev != 0 || f.ino != 0) {
    struct stat st;
    if (::fstatat(f.dirfd, f.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // The name is no longer what was registered: what is there now is not ours.
    if (st.st_dev != f.dev || st.st_ino != f.ino) return 0;
  }
  if (::unlinkat(f.dirfd, f.name, f.directory ? AT_REMOVEDIR : 0) != 0) return errno;
  return 0;
}

std::atomic<int> ending{0};

void onEndingSignal(int sig) {
  int none = 0;
  if (!ending.compare_exchange_strong(none, sig)) {
    // Another thread is ending the process by its signal already.
    for (;;) ::pause();
  }
  EndAtExit();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: each of these signals ends the process by default
}

}  // namespace

int RegisterExitGroup(pid_t pgid, std::chrono::nanoseconds grace) {
  if (pgid <= 0) return -1;
  for (int i = 0; i < kGroups; ++i) {
    int free = kFree;
    if (!groups[i].state.compare_exchange_strong(free, kFilling)) continue;
    groups[i].pgid = pgid;
    groups[i].grace_ns = grace.count() > 0 ? static_cast<int64_t>(grace.count()) : 0;
    groups[i].state.store(kLive);
    return i;
  }
  return -1;
}

void ForgetExitGroup(int handle) {
  if (handle < 0 || handle >= kGroups) return;
  int live = kLive;
  // Taken: the process is ending and the slot is the exit's now.
  (void)groups[handle].state.compare_exchange_strong(live, kFree);
}

int RegisterExitFile(const ExitFile& file) {
  if (file.name.empty() || file.name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kFiles; ++i) {
    int free = kFree;
    if (!files[i].state.compare_exchange_strong(free, kFilling)) continue;
    FileSlot& f = files[i];
    f.dirfd = file.dirfd;
    f.directory = file.directory;
    f.dev = file.dev;
    f.ino = file.ino;
    std::memcpy(f.name, file.name.c_str(), file.name.size() + 1);
    f.state.store(kLive);
    return i;
  }
  return -1;
}

int RemoveExitFile(int handle) {
  if (handle < 0 || handle >= kFiles) return 0;
  int live = kLive;
  if (!files[handle].state.compare_exchange_strong(live, kTaken)) return 0;
  const int err = removeFile(files[handle]);
  files[handle].state.store(kFree);
  return err;
}

void EndAtExit() {
  pid_t taken[kGroups];
  int n = 0;
  int64_t grace = 0;
  for (auto& g : groups) {
    int live = kLive;
    if (!g.state.compare_exchange_strong(live, kTaken)) continue;
    taken[n++] = g.pgid;
    if (g.grace_ns > grace) grace = g.grace_ns;
    (void)::kill(-g.pgid, SIGTERM);
  }
  const int64_t deadline = monotonicNs() + grace;
  for (;;) {
    bool any = false;
    for (int i = 0; i < n; ++i) {
      if (taken[i] > 0 && !groupAlive(taken[i])) taken[i] = 0;
      any = any || taken[i] > 0;
    }
    if (!any || monotonicNs() >= deadline) break;
    struct timespec step = {0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  for (int i = 0; i < n; ++i) {
    if (taken[i] > 0) (void)::kill(-taken[i], SIGKILL);
  }
  for (bool directories : {false, true}) {
    for (auto& f : files) {
      if (f.directory != directories) continue;
      int live = kLive;
      if (!f.state.compare_exchange_strong(live, kTaken)) continue;
      (void)removeFile(f);
    }
  }
}

void InstallExitSignalHandlers() {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onEndingSignal;
    // While one ends the process, the others wait for it.
    sigemptyset(&sa.sa_mask);
    for (int other : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&sa.sa_mask, other);
    (void)::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace grellix::base
