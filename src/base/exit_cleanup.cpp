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
// removal). Only a live slot is read by anyone but its owner. The slot's word holds its state
// and the count of its registrations, which the handle carries too: a handle of an earlier
// registration names nothing once the slot was freed and taken again.
enum : uint32_t { kFree = 0, kFilling = 1, kLive = 2, kTaken = 3 };

constexpr int kGroups = 32;
constexpr int kFiles = 16;
constexpr int kIndexBits = 6;
constexpr uint32_t kGenMask = 0xFFFFF;

uint32_t word(uint32_t gen, uint32_t state) { return (gen << 2) | state; }

struct Slot {
  std::atomic<uint32_t> word{0};

  // Free to filling: the handle, or -1 when the slot is in use.
  int claim(int index) {
    uint32_t w = word.load();
    if ((w & 3) != kFree) return -1;
    const uint32_t gen = ((w >> 2) + 1) & kGenMask;
    if (!word.compare_exchange_strong(w, ::grellix::base::word(gen, kFilling))) return -1;
    return static_cast<int>(gen << kIndexBits) | index;
  }
  void publish(int handle) {
    word.store(::grellix::base::word(static_cast<uint32_t>(handle) >> kIndexBits, kLive));
  }
  // Live (of this handle's registration, or any when handle < 0) to `to`.
  bool take(int handle, uint32_t to, uint32_t* gen_out = nullptr) {
    uint32_t w = word.load();
    if ((w & 3) != kLive) return false;
    const uint32_t gen = w >> 2;
    if (handle >= 0 && gen != static_cast<uint32_t>(handle) >> kIndexBits) return false;
    if (!word.compare_exchange_strong(w, ::grellix::base::word(gen, to))) return false;
    if (gen_out != nullptr) *gen_out = gen;
    return true;
  }
  void release(uint32_t gen) { word.store(::grellix::base::word(gen, kFree)); }
};

struct GroupSlot : Slot {
  pid_t pgid = 0;
  int64_t grace_ns = 0;
};

struct FileSlot : Slot {
  int dirfd = AT_FDCWD;
  bool directory = false;
  dev_t dev = 0;
  ino_t ino = 0;
  char name[PATH_MAX] = {};
};

GroupSlot groups[kGroups];
FileSlot files[kFiles];

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(kGroups <= (1 << kIndexBits) && kFiles <= (1 << kIndexBits));

int slotIndex(int handle) { return handle & ((1 << kIndexBits) - 1); }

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
    const int handle = groups[i].claim(i);
    if (handle < 0) continue;
    groups[i].pgid = pgid;
    groups[i].grace_ns = grace.count() > 0 ? static_cast<int64_t>(grace.count()) : 0;
    groups[i].publish(handle);
    return handle;
  }
  return -1;
}

void ForgetExitGroup(int handle) {
  if (handle < 0) return;
  GroupSlot& g = groups[slotIndex(handle) % kGroups];
  uint32_t gen = 0;
  // Not live: the process's end has taken it.
  if (g.take(handle, kTaken, &gen)) g.release(gen);
}

int RegisterExitFile(const ExitFile& file) {
  if (file.name.empty() || file.name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kFiles; ++i) {
    const int handle = files[i].claim(i);
    if (handle < 0) continue;
    FileSlot& f = files[i];
    f.dirfd = file.dirfd;
    f.directory = file.directory;
    f.dev = file.dev;
    f.ino = file.ino;
    std::memcpy(f.name, file.name.c_str(), file.name.size() + 1);
    f.publish(handle);
    return handle;
  }
  return -1;
}

int RemoveExitFile(int handle) {
  if (handle < 0) return 0;
  FileSlot& f = files[slotIndex(handle) % kFiles];
  uint32_t gen = 0;
  if (!f.take(handle, kTaken, &gen)) return 0;
  const int err = removeFile(f);
  f.release(gen);
  return err;
}

void EndAtExit() {
  pid_t taken[kGroups];
  int64_t grace = 0;
  for (int i = 0; i < kGroups; ++i) {
    taken[i] = 0;
    uint32_t gen = 0;
    if (!groups[i].take(-1, kTaken, &gen)) continue;
    taken[i] = groups[i].pgid;
    if (groups[i].grace_ns > grace) grace = groups[i].grace_ns;
    groups[i].release(gen);
    (void)::kill(-taken[i], SIGTERM);
  }
  const int64_t deadline = monotonicNs() + grace;
  for (;;) {
    bool any = false;
    for (auto& pgid : taken) {
      if (pgid > 0 && !groupAlive(pgid)) pgid = 0;
      any = any || pgid > 0;
    }
    if (!any || monotonicNs() >= deadline) break;
    struct timespec step = {0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  for (pid_t pgid : taken) {
    if (pgid > 0) (void)::kill(-pgid, SIGKILL);
  }
  // Files first, then the directories that held them.
  uint32_t gens[kFiles];
  bool held[kFiles];
  for (int i = 0; i < kFiles; ++i) held[i] = files[i].take(-1, kTaken, &gens[i]);
  for (bool directories : {false, true}) {
    for (int i = 0; i < kFiles; ++i) {
      if (!held[i] || files[i].directory != directories) continue;
      (void)removeFile(files[i]);
      files[i].release(gens[i]);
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
