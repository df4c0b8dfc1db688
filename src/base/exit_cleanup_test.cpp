#include "base/exit_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/subprocess.h"

namespace grellix::base {
namespace {

using namespace std::chrono_literals;

// A shell in a session of its own that ignores SIGTERM and leaves a child that does too.
std::unique_ptr<Process> stubbornGroup() {
  SpawnOptions so(ChildEnv::Without({}));
  so.argv = {"/bin/sh", "-c", "trap '' TERM; sh -c \"trap '' TERM; sleep 600\" & sleep 600"};
  so.stdin_mode = so.stdout_mode = so.stderr_mode = StdioMode::kNull;
  so.new_session = true;
  auto p = Process::Spawn(std::move(so));
  if (!p) return nullptr;
  return std::move(*p);
}

// No member of the group is alive (a zombie whose parent has not reaped it yet is none).
bool groupGone(pid_t pgid, std::chrono::seconds bound) {
  auto alive = [pgid] {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!alive()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// issue 73: the process's end signals each registered group (SIGTERM, SIGKILL after the
// grace), leaves a forgotten one alone and removes the registered files, then directories.
TEST(ExitCleanupTest, TheEndTakesTheRegisteredGroupsAndFiles) {
  auto kept = stubbornGroup();
  auto ended = stubbornGroup();
  ASSERT_TRUE(kept && ended);
  std::this_thread::sleep_for(100ms);  // the shells have started their children
  const int forgotten = RegisterExitGroup(kept->Pid(), 100ms);
  ASSERT_GE(forgotten, 0);
  ForgetExitGroup(forgotten);
  ASSERT_GE(RegisterExitGroup(ended->Pid(), 200ms), 0);

  const std::string dir = ::testing::TempDir() + "exit_cleanup_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string page = dir + "/page.html";
  std::ofstream(page) << "x";
  ASSERT_GE(RegisterExitFile({.name = dir, .directory = true}), 0);
  ASSERT_GE(RegisterExitFile({.name = page}), 0);
  // One whose name came to be another file is left: that file is not ours.
  const std::string swapped = dir + "-swapped";
  std::ofstream(swapped) << "ours";
  struct stat st;
  ASSERT_EQ(::stat(swapped.c_str(), &st), 0);
  ASSERT_GE(RegisterExitFile({.name = swapped, .dev = st.st_dev, .ino = st.st_ino}), 0);
  std::ofstream(swapped + ".other") << "someone else's";
  ASSERT_EQ(::rename((swapped + ".other").c_str(), swapped.c_str()), 0);

  const auto t0 = std::chrono::steady_clock::now();
  EndAtExit();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(groupGone(ended->Pid(), 5s)) << "the registered group outlived the end";
  EXPECT_FALSE(groupGone(kept->Pid(), 0s)) << "a forgotten group was signalled";
  EXPECT_FALSE(exists(page));
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(exists(swapped));

  (void)::kill(-kept->Pid(), SIGKILL);
  (void)kept->Wait(Context());
  (void)ended->Wait(Context());
  ::unlink(swapped.c_str());
}

// The owner's removal at the stop removes the file once; the end then finds nothing of it.
TEST(ExitCleanupTest, TheOwnersRemovalTakesItOnce) {
  const std::string path = ::testing::TempDir() + "exit_cleanup_own_" + std::to_string(::getpid());
  std::ofstream(path) << "x";
  const int f = RegisterExitFile({.name = path});
  ASSERT_GE(f, 0);
  EXPECT_EQ(RemoveExitFile(f), 0);
  EXPECT_FALSE(exists(path));
  std::ofstream(path) << "a later file of the same name";
  EXPECT_EQ(RemoveExitFile(f), 0);
  EndAtExit();
  EXPECT_TRUE(exists(path));
  ::unlink(path.c_str());
  EXPECT_EQ(RemoveExitFile(-1), 0);
  EXPECT_EQ(RegisterExitFile({.name = std::string(5000, 'x')}), -1);
}

// A signal that ends the process by default still ends it by that signal, and the registered
// group and file go first (issue 73).
void endsBySignalTakingWhatItRegistered(int sig) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same names in the child, which runs the test again from its start.
  const std::string base = ::testing::TempDir() + "exit_cleanup_sig_" + std::to_string(sig);
  const std::string pid_file = base + ".pid";
  const std::string page = base + ".html";
  ::unlink(pid_file.c_str());
  std::ofstream(page) << "x";
  EXPECT_EXIT(
      {
        InstallExitSignalHandlers();
        auto g = stubbornGroup();
        if (!g) std::_Exit(3);
        std::ofstream(pid_file) << g->Pid();
        std::this_thread::sleep_for(100ms);
        (void)RegisterExitGroup(g->Pid(), 300ms);
        (void)RegisterExitFile({.name = page});
        // From another thread, as a terminal's signal may come to any.
        std::thread([sig] { ::kill(::getpid(), sig); }).join();
        std::this_thread::sleep_for(30s);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(sig), "");
  std::string text;
  std::ifstream(pid_file) >> text;
  ASSERT_FALSE(text.empty());
  const pid_t pgid = std::stoi(text);
  EXPECT_TRUE(groupGone(pgid, 5s)) << "group " << pgid << " outlived the signal";
  if (!groupGone(pgid, 0s)) (void)::kill(-pgid, SIGKILL);
  EXPECT_FALSE(exists(page));
  ::unlink(pid_file.c_str());
  ::unlink(page.c_str());
}

TEST(ExitCleanupTest, SIGHUPTakesWhatItRegistered) { endsBySignalTakingWhatItRegistered(SIGHUP); }
TEST(ExitCleanupTest, SIGINTTakesWhatItRegistered) { endsBySignalTakingWhatItRegistered(SIGINT); }
TEST(ExitCleanupTest, SIGQUITTakesWhatItRegistered) { endsBySignalTakingWhatItRegistered(SIGQUIT); }

}  // namespace
}  // namespace grellix::base
