// What the process takes with it however it ends: the process groups it started for others
// (SIGTERM, then SIGKILL once their grace has passed) and its own files (removed). The
// entries sit in fixed tables that a signal handler may read, so the handler of the signals
// that end the process by default, the exit that skips the exit handlers and the ordinary
// stop all go through the same entries.
//
//   int g = base::RegisterExitGroup(child_pid, std::chrono::seconds(2));  // it leads a group
//   ...
//   base::ForgetExitGroup(g);                  // the group has been ended by its owner
//
//   int f = base::RegisterExitFile({.name = "/run/user/1000/agent.url"});
//   ...
//   int err = base::RemoveExitFile(f);         // at the stop: removed by whichever comes first
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace grellix::base {

// A process group (its leader's pid) to end when the process ends, with the time it gets
// between SIGTERM and SIGKILL. A handle, or -1 when the table is full (the group is then its
// owner's alone to end).
int RegisterExitGroup(pid_t pgid, std::chrono::nanoseconds grace);
// The owner has ended the group; a handle below 0 is ignored.
void ForgetExitGroup(int handle);

// A file or an empty directory to remove when the process ends: `name` relative to the
// directory descriptor `dirfd` (AT_FDCWD: the working directory; the descriptor must stay
// open while registered). With `dev`/`ino` set (non-zero) the name is removed only while it
// still is that file.
struct ExitFile {
  int dirfd = AT_FDCWD;
  std::string name;
  bool directory = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
// A handle, or -1 when the table is full or the name too long.
int RegisterExitFile(const ExitFile& file);
// Removes it now unless the process's end already did, and forgets it: 0, or the errno of
// the removal (ENOENT when it was gone). A handle below 0 gives 0.
int RemoveExitFile(int handle);

// Async-signal-safe. Every registered group gets SIGTERM; once each is gone, or the longest
// grace has passed, what is left gets SIGKILL; then every registered file is removed (files
// before directories). The entries it took are gone afterwards.
void EndAtExit();

// For each of SIGHUP, SIGINT, SIGQUIT and SIGTERM whose action is the default, a handler that
// runs EndAtExit and then ends the process by the same signal with its default action (the
// exit status by the signal is kept). A signal taken by a waiting thread (run's stop) never
// reaches it; one the caller ignores (nohup) stays ignored.
void InstallExitSignalHandlers();

}  // namespace grellix::base
