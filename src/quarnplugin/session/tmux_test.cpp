// The launcher against a real tmux server of the test's own (private TMUX_TMPDIR) and the fake
// runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "quarnplugin/session/session.h"

namespace grellix::quarnplugin::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTunnel = "tunnel_0123456789abcdef0123456789abcdef";

// Each test gets its own temporary directory, which holds the tmux socket, the runtime's dump
// files and the state root. The environment changes are process-wide, so children inherit them,
// including a tmux server started by the test.
class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves dir_ empty, and TearDown still runs after it. The empty value keeps it from
    // sending kill-server to a tmux server outside the test.
    if (!base::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    umask(022);
    // Short: tmux's socket path must fit in sockaddr_un.
    char tmpl[] = "/tmp/gtx-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    ::unsetenv("TMUX");
    ::setenv("VELMAR_ADMIN_KEY", "admin-secret", 1);
    ::setenv("CONTROL_PLANE_TUNNEL_ID", "tunnel_operator", 1);
    ::setenv("FAKE_RUNTIME_ENV_DUMP", (dir_ + "/env").c_str(), 1);
    root_ = dir_ + "/state";
  }
  // The server is killed before its directory is removed, because the client finds it through the
  // socket in there. The result is ignored: a test may already have ended the server.
  void TearDown() override {
    if (dir_.empty()) return;
    (void)runCommand({"tmux", "kill-server"}, std::nullopt);
    fs::remove_all(dir_);
  }
  // Also writes profile "a" to disk, so the profile exists before the start. EXPECT is used since
  // a fatal assertion can't return from a function with a value.
  StartRequest request(const std::string& profile_dir) {
    auto path = WriteRuntimeProfile("a", "a", kTunnel, "https://cp.example", {},
                                    "env:CONTROL_PLANE_API_KEY", "server_url",
                                    "http://127.0.0.1:9/mcp", profile_dir, root_);
    EXPECT_TRUE(path) << path.error().what();
    StartRequest req{.alias = "a",
                     .profile_name = "a",
                     .profile_dir = profile_dir,
                     .executable = GRELLIX_FAKE_RUNTIME,
                     .state_root = root_};
    req.env = RuntimeEnvironment({{"CONTROL_PLANE_API_KEY", "rk;a#b{c}~$d'e"}});
    req.waits.health_timeout = 10s;
    req.waits.health_interval = 20ms;
    req.waits.stop_timeout = 10s;
    req.waits.stop_interval = 20ms;
    return req;
  }
  // Returns only lines ended by a newline: "a\nb" gives just "a". A file that can't be read gives
  // an empty vector.
  std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = base::ReadFile(path).value_or("");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  std::string dir_, root_;
};

TEST_F(TmuxTest, LaunchReuseAndReplace) {
  Runtime rt = DefaultRuntime();
  // Metacharacters in the profile directory and the key reach the runtime as written and
  // run nothing.
  std::string profile_dir = dir_ + "/p;id>" + dir_ + "/pwned";
  StartRequest req = request(profile_dir);
  auto r = StartOrReuse(rt, req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->mode, "tmux");
  EXPECT_TRUE(r->launched);
  EXPECT_TRUE(r->healthy) << base::ReadFile(root_ + "/health/a.url").value_or("no url file");
  EXPECT_TRUE(r->ready);
  EXPECT_TRUE(r->running);
  EXPECT_FALSE(base::FileExists(dir_ + "/pwned"));
  auto argv = lines(dir_ + "/env.argv");
  // Fatal, so that argv[3] below is never read out of range.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[3], profile_dir);
  auto env = lines(dir_ + "/env");
  EXPECT_NE(std::find(env.begin(), env.end(), "CONTROL_PLANE_API_KEY=rk;a#b{c}~$d'e"), env.end());
  // rfind at position 0 matches only a prefix. Both variables were set in this process by SetUp,
  // so they must be filtered out on the way to the runtime.
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("VELMAR_ADMIN_KEY=", 0), 0u) << e;
    EXPECT_NE(e.rfind("CONTROL_PLANE_TUNNEL_ID=", 0), 0u) << e;
  }

  // The pane's process is the runtime itself.
  auto pane = runCommand({"tmux", "list-panes", "-t", "=" + r->session_name, "-F", "#{pane_pid}"},
                         std::nullopt);
  ASSERT_TRUE(pane);
  // atoi stops at the newline that tmux prints after the pid.
  int pane_pid = std::atoi(pane->stdout_text.c_str());
  // A shell left wrapped around the runtime would show up here as the shell's own path. The link
  // holds a resolved path, hence canonical on the other side.
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pane_pid) + "/exe").string();
  EXPECT_EQ(exe, fs::canonical(GRELLIX_FAKE_RUNTIME).string());

  auto reuse = StartOrReuse(rt, request(profile_dir));
  ASSERT_TRUE(reuse) << reuse.error().what();
  EXPECT_TRUE(reuse->already_running);
  EXPECT_FALSE(reuse->launched);
  EXPECT_TRUE(reuse->healthy);

  StartRequest replace = request(profile_dir);
  replace.replace = true;
  auto replaced = StartOrReuse(rt, replace);
  ASSERT_TRUE(replaced) << replaced.error().what();
  EXPECT_TRUE(replaced->launched);
  EXPECT_TRUE(replaced->healthy);
  EXPECT_FALSE(PIDAlive(pane_pid));
  EXPECT_TRUE(base::FileExists(root_ + "/health/a.url"));

  // Starts as true so that a stop which never writes the flag fails the check.
  bool already = true;
  ASSERT_TRUE(StopTmuxSession(rt, replaced->session_name, replace.waits, &already));
  EXPECT_FALSE(already);
  EXPECT_FALSE(TmuxHasSessionName(rt, replaced->session_name));
  EXPECT_FALSE(base::FileExists(root_ + "/health/a.url"));  // the runtime stopped cleanly
  // Stopping a session that is already gone still succeeds; only the flag tells the two cases
  // apart.
  ASSERT_TRUE(StopTmuxSession(rt, replaced->session_name, replace.waits, &already));
  EXPECT_TRUE(already);
}

TEST_F(TmuxTest, WithoutTmuxOnThePathTheRuntimeIsAProcess) {
  fs::create_directories(dir_ + "/bin");
  // Copied, since the setenv below may invalidate the pointer from getenv.
  std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  auto r = StartOrReuse(DefaultRuntime(), request(dir_ + "/profiles"));
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked only after PATH is back: a fatal failure returns at once, and TearDown needs to find
  // tmux.
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->mode, "process");
  EXPECT_TRUE(r->healthy);
  // This runtime isn't in a tmux pane, so TearDown's kill-server would not end it.
  EXPECT_TRUE(
      StopRecordedProcess({.pid = r->pid, .start_time = r->pid_start_time}, request(dir_).waits));
}

// issue 38: a start in process mode ends the alias's tmux session, whose pane remain-on-exit
// would keep, and the tmux server with it when it was the last.
TEST_F(TmuxTest, AProcessModeStartEndsTheOldSession) {
  Runtime rt = DefaultRuntime();
  const std::string profile_dir = dir_ + "/profiles";
  auto in_tmux = StartOrReuse(rt, request(profile_dir));
  ASSERT_TRUE(in_tmux) << in_tmux.error().what();
  ASSERT_EQ(in_tmux->mode, "tmux");
  ASSERT_TRUE(in_tmux->healthy);
  // The server's pid has to be read now, while it still runs to answer.
  auto server = runCommand({"tmux", "display-message", "-p", "#{pid}"}, std::nullopt);
  ASSERT_TRUE(server);
  int server_pid = std::atoi(server->stdout_text.c_str());
  ASSERT_GT(server_pid, 0);
  auto set = runCommand({"tmux", "set-option", "-g", "remain-on-exit", "on"}, std::nullopt);
  ASSERT_TRUE(set && set->return_code == 0);

  // Process mode with tmux still reachable: only its version check fails.
  Runtime no_tmux_mode = rt;
  // Wraps a copy of the real Run and fails only on the exact argv "tmux -V", so the session can
  // still be queried and ended. rt itself stays unchanged for the checks below.
  no_tmux_mode.Run = [run = rt.Run](
                         const std::vector<std::string>& argv,
                         const std::optional<EnvOverrides>& env) -> base::Result<CompletedProcess> {
    if (argv == std::vector<std::string>{"tmux", "-V"}) return CompletedProcess{.return_code = 1};
    return run(argv, env);
  };
  StartRequest req = request(profile_dir);
  req.previous_mode = "tmux";
  auto as_process = StartOrReuse(no_tmux_mode, req);
  ASSERT_TRUE(as_process) << as_process.error().what();
  EXPECT_EQ(as_process->mode, "process");
  EXPECT_TRUE(as_process->healthy);
  EXPECT_FALSE(TmuxHasSessionName(rt, in_tmux->session_name));
  // The server exits on its own time after its last session ends, so this polls for up to 250 * 20
  // ms = 5 s.
  for (int i = 0; i < 250 && PIDAlive(server_pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(PIDAlive(server_pid));
  EXPECT_TRUE(StopRecordedProcess(
      {.pid = as_process->pid, .start_time = as_process->pid_start_time}, req.waits));
}

}  // namespace
}  // namespace grellix::quarnplugin::session
