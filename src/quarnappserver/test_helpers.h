// Helpers of the bridge's tests: temporary directories, the fake app-server with short
// timings, and waiting for a condition.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "quarnappserver/bridge.h"

extern char** environ;

namespace grellix::quarnappserver::test {

using base::Context;
using std::chrono::milliseconds;

inline constexpr const char* kFake = GRELLIX_FAKE_APP_SERVER;

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "grellix-qas-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

inline std::string ThreadNames() {
  std::string out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out += ReadText(e.path().string() + "/comm");
  }
  return out;
}

// The thread count before a bridge exists, once the process-wide helpers that the first
// use starts (the contexts' timer) run.
inline int BaselineThreads() {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  cancel();
  return ThreadCount();
}

// Waits (in real time, generously) until pred holds.
template <class Pred>
inline bool Eventually(Pred pred, milliseconds limit = milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return pred();
}

inline std::pair<Context, base::CancelFn> Timeout(milliseconds d) {
  return Context::WithTimeout(Context::Background(), d);
}

// The process environment without what steers the fake: its own variables, and QUARN_HOME,
// which it reports (a developer's shell may well have it set).
inline std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("FAKE_APP_SERVER_", 0) == 0 || entry.rfind("QUARN_HOME=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  return env;
}

// A bridge on the fake app-server with short timings.
struct FakeSetup {
  explicit FakeSetup(std::string scenario = "") {
    options.command = CommandConfig{kFake, {"app-server"}, dir.path};
    options.child_env = ProcessEnviron();
    options.child_env->push_back("FAKE_APP_SERVER_SCENARIO=" + scenario);
    options.child_env->push_back("FAKE_APP_SERVER_LOG=" + Log());
    options.start_budget = std::chrono::seconds(10);
    options.request_timeout = std::chrono::seconds(10);
    options.restart_backoff_initial = milliseconds(20);
    options.restart_backoff_max = milliseconds(80);
    options.kill_grace = milliseconds(300);
  }
  std::shared_ptr<Bridge> New(std::vector<std::string> withheld = {}) {
    return NewBridge(nullptr, {}, std::move(withheld), options);
  }
  // Lines for FAKE_APP_SERVER_SCRIPT ("before|after|result|reply METHOD JSON").
  void Script(const std::vector<std::string>& lines) {
    std::ofstream out(dir.File("script"));
    for (const auto& l : lines) out << l << "\n";
    options.child_env->push_back("FAKE_APP_SERVER_SCRIPT=" + dir.File("script"));
  }
  std::string Log() const { return dir.File("received.log"); }
  std::vector<std::string> Received() const { return Lines(ReadText(Log())); }

  TempDir dir;
  BridgeOptions options;
};

inline std::vector<Event> EventsWith(const Bridge& b, std::string_view method) {
  std::vector<Event> out;
  for (auto& e : b.RecentEvents(0)) {
    if (e.method == method) out.push_back(e);
  }
  return out;
}

}  // namespace grellix::quarnappserver::test
