// issue 63: every stop of the built binary ends within its budget, whatever a terminal or the
// app-server's descendants do, and nothing the program started for the coding agent outlives
// it. Two tables on real pseudo-terminals and the fake app-server behind a `quarn` wrapper:
// the rows of each run side by side, every wait bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "base/text.h"
#include "harness.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;
using testsupport::WaitUntil;

// The stop budget is 15 s; a stop that ends at all ends well within this, one held by a
// terminal or a pipe never does.
constexpr auto kEndBound = 40s;

std::string grellixBin() { return std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix"; }
std::string fakeAppServer() {
  return std::string(GRELLIX_TEST_BINARY_DIR) + "/tests/support/grellix-fake-app-server";
}

// The built binary with each standard stream on the descriptor given (-1: /dev/null).
// With ctty, in a session of its own whose controlling terminal is `in` (a pty's slave), as a
// terminal's shell starts it: the terminal's Ctrl-C and hang-up reach it.
std::unique_ptr<base::Process> spawn(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env, int in, int out,
                                     int err, bool ctty = false) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  base::SpawnOptions so(base::ChildEnv::Entries(entries));
  // setsid execs the program in its place (the child leads no group, so it does not fork).
  if (ctty) so.argv = {"setsid", "--ctty"};
  so.argv.push_back(grellixBin());
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  auto fd_mode = [](int fd) { return fd < 0 ? base::StdioMode::kNull : base::StdioMode::kFd; };
  so.stdin_mode = fd_mode(in);
  so.stdout_mode = fd_mode(out);
  so.stderr_mode = fd_mode(err);
  so.stdin_fd = in;
  so.stdout_fd = out;
  so.stderr_fd = err;
  auto p = base::Process::Spawn(std::move(so));
  if (!p) {
    ADD_FAILURE() << p.error().what();
    return nullptr;
  }
  return std::move(*p);
}

// The exit status once it ended within the bound; else it is killed and none is given.
std::optional<base::ExitStatus> endsWithin(base::Process& p, std::chrono::seconds bound) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), bound);
  auto st = p.Wait(ctx);
  cancel();
  if (st) return *st;
  (void)p.Kill();
  (void)p.Wait(base::Context());
  return std::nullopt;
}

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

// The live (not zombie) processes of the process group `pgid`.
std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = Slurp(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

size_t entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// ---- Terminals ----

enum class On { kBoth, kStdout, kStderr };

struct TerminalRow {
  const char* name;
  On on;
  bool paused;  // Ctrl-S typed before the start; else never read
  std::vector<int> signals;
};

TEST(StopBudgetTest, AStalledTerminalHoldsNoStop) {
  const TerminalRow rows[] = {
      {"both never read, SIGTERM", On::kBoth, false, {SIGTERM}},
      {"both never read, SIGINT", On::kBoth, false, {SIGINT}},
      {"both never read, a second SIGTERM", On::kBoth, false, {SIGTERM, SIGTERM}},
      {"both paused, SIGTERM", On::kBoth, true, {SIGTERM}},
      {"both paused, SIGINT then SIGINT", On::kBoth, true, {SIGINT, SIGINT}},
      {"stdout never read, SIGTERM", On::kStdout, false, {SIGTERM}},
      {"stdout paused, SIGINT", On::kStdout, true, {SIGINT}},
      {"stderr never read, SIGINT", On::kStderr, false, {SIGINT}},
      {"stderr paused, SIGTERM", On::kStderr, true, {SIGTERM}},
  };
  struct Live {
    const TerminalRow* row;
    std::unique_ptr<FakeTunnelService> fake;
    int master = -1, slave = -1, file = -1;
    int commands = 0;
    std::string base;
    std::unique_ptr<base::Process> proc;
  };
  // Two batches, so that no more than five sanitizer-built agents share the cores.
  const size_t kBatch = 5;
  for (size_t first = 0; first < std::size(rows); first += kBatch) {
    std::vector<Live> live;
    for (size_t i = first; i < std::min(first + kBatch, std::size(rows)); ++i) {
      Live l;
      l.row = &rows[i];
      testsupport::FakeTunnelOptions opts;
      opts.poll_hold = 100ms;
      auto fake = FakeTunnelService::Start(opts);
      ASSERT_TRUE(fake) << fake.error().what();
      l.fake = std::move(*fake);
      ASSERT_EQ(::openpty(&l.master, &l.slave, nullptr, nullptr, nullptr), 0);
      ::fcntl(l.master, F_SETFD, FD_CLOEXEC);
      ::fcntl(l.slave, F_SETFD, FD_CLOEXEC);
      if (l.row->paused) {
        ASSERT_EQ(::write(l.master, "\x13", 1), 1);
      }
      l.base = TempLog("stop-tty-" + std::to_string(i));
      l.file = openLog(l.base);
      ASSERT_GE(l.file, 0);
      std::vector<std::string> args = RunArgs(*l.fake);
      // The default form writes to standard error, JSON to standard output: the records go
      // to the terminal.
      if (l.row->on != On::kStdout) {
        for (size_t a = 0; a + 1 < args.size(); ++a) {
          if (args[a] == "--log.format") args.erase(args.begin() + a, args.begin() + a + 2);
        }
      }
      // The stub's banner is written before the listener starts (a paused terminal held it).
      args.insert(args.end(), {"--embedded-mcp-stub", "--embedded-mcp-listen-addr", "127.0.0.1:0",
                               "--health.url-file", l.base + ".url"});
      // JSON takes the debug level (its records are larger); the default form is info only.
      if (l.row->on == On::kStdout) args.insert(args.end(), {"--log.level", "debug"});
      const int out = l.row->on == On::kStderr ? l.file : l.slave;
      const int err = l.row->on == On::kStdout ? l.file : l.slave;
      l.proc = spawn(args,
                     {{"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
                      {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
                      {"HOME", "/nonexistent"}},
                     -1, out, err);
      ASSERT_TRUE(l.proc);
      live.push_back(std::move(l));
    }
    for (auto& l : live) {
      SCOPED_TRACE(l.row->name);
      EXPECT_FALSE(HealthURL(l.base + ".url").empty()) << Slurp(l.base);
      // Far more records than a terminal holds.
      l.commands = l.row->on == On::kStdout ? 60 : 200;
      for (int c = 0; c < l.commands; ++c) {
        l.fake->Enqueue(Command("c" + std::to_string(c), "main",
                                {{"jsonrpc", "2.0"},
                                 {"id", c},
                                 {"method", "initialize"},
                                 {"params",
                                  {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}})
                            .dump());
      }
    }
    for (auto& l : live) {
      SCOPED_TRACE(l.row->name);
      auto posts = PostsFor(*l.fake, "c" + std::to_string(l.commands - 1), 1);
      EXPECT_EQ(posts.size(), 1u);
    }
    for (auto& l : live) {
      for (size_t s = 0; s < l.row->signals.size(); ++s) {
        if (s > 0) std::this_thread::sleep_for(500ms);
        ASSERT_EQ(::kill(l.proc->Pid(), l.row->signals[s]), 0);
      }
    }
    for (auto& l : live) {
      SCOPED_TRACE(l.row->name);
      auto st = endsWithin(*l.proc, kEndBound);
      ASSERT_TRUE(st) << "still running " << kEndBound.count() << " s after the signal; "
                      << Slurp(l.base);
      // A second signal may end it sooner, in its own way; one ends it in order.
      if (l.row->signals.size() == 1) {
        EXPECT_EQ(st->exit_code, 0) << st->String() << " " << Slurp(l.base);
      }
      // With standard error a file, it says that the terminal loses records.
      if (l.row->on == On::kStdout) {
        EXPECT_NE(Slurp(l.base).find("log records are being lost"), std::string::npos)
            << Slurp(l.base);
      }
    }
    for (auto& l : live) {
      if (!l.row->paused) {
        // The terminal did fill: it holds about all it can.
        SCOPED_TRACE(l.row->name);
        ::fcntl(l.master, F_SETFL, ::fcntl(l.master, F_GETFL) | O_NONBLOCK);
        size_t held = 0;
        char buf[8192];
        for (ssize_t n; (n = ::read(l.master, buf, sizeof buf)) > 0;)
          held += static_cast<size_t>(n);
        EXPECT_GE(held, 8u << 10);
      }
      ::close(l.slave);
      ::close(l.master);
      ::close(l.file);
      fs::remove(l.base + ".url");
      if (!HasFailure()) fs::remove(l.base);
    }
  }
}

// A start that fails before the stop signals are taken (the stub's address is taken) on a
// terminal paused before the start: its error line goes through the bounded writer, so it
// ends with status 1 while the terminal stays paused (issue 73).
TEST(StopBudgetTest, AFailedStartOnAPausedTerminalEnds) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(::write(master, "\x13", 1), 1);  // Ctrl-S
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  std::vector<std::string> args = RunArgs(**fake);
  args.insert(args.end(),
              {"--embedded-mcp-stub", "--embedded-mcp-listen-addr", "127.0.0.1:" + port});
  auto proc = spawn(args,
                    {{"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
                     {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
                     {"HOME", "/nonexistent"}},
                    -1, slave, slave);
  ASSERT_TRUE(proc);
  auto st = endsWithin(*proc, 10s);
  ASSERT_TRUE(st) << "a failed start on a paused terminal did not end within 10 s";
  EXPECT_EQ(st->exit_code, 1) << st->String();
  ::close(slave);
  ::close(master);
  ::close(listener);
}

// ---- The app-server's descendants ----

enum class Holder { kBackground, kCompound, kRestartLoop };
// The ends after kRepl end the program by a signal it does not handle, or past its stop
// budget (issue 73).
enum class Ends {
  kRunTerm,
  kRunInt,
  kAssistant,
  kStatus,
  kRepl,
  kReplCtrlC,       // Ctrl-C typed on the REPL's terminal
  kReplHangup,      // the REPL's terminal closed (its pty master)
  kAssistantCtrlC,  // `quarn assistant hi`, Ctrl-C typed while its turn is pending
  kRunHangup,       // run's controlling terminal closed
  kRunQuit,         // SIGQUIT to run
  kRunOverrun,      // run + SIGTERM with a stdio server that ignores SIGTERM and end of input
};

bool isRun(Ends e) {
  return e == Ends::kRunTerm || e == Ends::kRunInt || e == Ends::kRunHangup ||
         e == Ends::kRunQuit || e == Ends::kRunOverrun;
}
bool onTerminal(Ends e) {
  return e == Ends::kReplCtrlC || e == Ends::kReplHangup || e == Ends::kAssistantCtrlC ||
         e == Ends::kRunHangup;
}
bool isRepl(Ends e) { return e == Ends::kRepl || e == Ends::kReplCtrlC || e == Ends::kReplHangup; }
// The signal it ends by (0: an exit).
int endingSignal(Ends e) {
  switch (e) {
    case Ends::kReplCtrlC:
    case Ends::kAssistantCtrlC:
      return SIGINT;
    case Ends::kReplHangup:
    case Ends::kRunHangup:
      return SIGHUP;
    case Ends::kRunQuit:
      return SIGQUIT;
    default:
      return 0;
  }
}

struct AppRow {
  const char* name;
  Holder holder;
  Ends ends;
};

TEST(StopBudgetTest, TheAppServersDescendantsHoldNoStopAndEndWithIt) {
  // Batches of six; the rows past the stop budget (15 s) share the batch of the restart loop,
  // which takes as long.
  const AppRow rows[] = {
      {"background holder, run + SIGTERM", Holder::kBackground, Ends::kRunTerm},
      {"background holder, run + SIGINT", Holder::kBackground, Ends::kRunInt},
      {"background holder, quarn assistant hi", Holder::kBackground, Ends::kAssistant},
      {"background holder, quarn status --json", Holder::kBackground, Ends::kStatus},
      {"background holder, the REPL's /exit", Holder::kBackground, Ends::kRepl},
      {"background holder, the REPL + Ctrl-C", Holder::kBackground, Ends::kReplCtrlC},
      {"compound command, run + SIGTERM", Holder::kCompound, Ends::kRunTerm},
      {"compound command, run + SIGINT", Holder::kCompound, Ends::kRunInt},
      {"compound command, quarn assistant hi", Holder::kCompound, Ends::kAssistant},
      {"compound command, quarn status --json", Holder::kCompound, Ends::kStatus},
      {"compound command, the REPL's /exit", Holder::kCompound, Ends::kRepl},
      {"compound command, the REPL + Ctrl-C", Holder::kCompound, Ends::kReplCtrlC},
      {"background holder, the REPL's terminal closed", Holder::kBackground, Ends::kReplHangup},
      {"background holder, quarn assistant hi + Ctrl-C", Holder::kBackground,
       Ends::kAssistantCtrlC},
      {"background holder, run's terminal closed", Holder::kBackground, Ends::kRunHangup},
      {"background holder, run + SIGQUIT", Holder::kBackground, Ends::kRunQuit},
      {"compound command, the REPL's terminal closed", Holder::kCompound, Ends::kReplHangup},
      {"compound command, quarn assistant hi + Ctrl-C", Holder::kCompound, Ends::kAssistantCtrlC},
      {"compound command, run's terminal closed", Holder::kCompound, Ends::kRunHangup},
      {"compound command, run + SIGQUIT", Holder::kCompound, Ends::kRunQuit},
      {"background holder, run's stop past its budget", Holder::kBackground, Ends::kRunOverrun},
      {"compound command, run's stop past its budget", Holder::kCompound, Ends::kRunOverrun},
      {"restart loop with a holder, run + SIGTERM", Holder::kRestartLoop, Ends::kRunTerm},
  };
  // SIGQUIT's default action would dump a core.
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  core.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
  struct Live {
    const AppRow* row;
    fs::path dir;
    std::unique_ptr<FakeTunnelService> fake;
    std::unique_ptr<base::Process> proc;
    int log = -1;
    int stdin_write = -1;
    // Threads and descriptors of `run` at the third launch (restart loop).
    size_t threads = 0, fds = 0;
  };
  auto groups = [](const Live& l) {
    std::vector<pid_t> out;
    for (const auto& line : base::Split(Slurp((l.dir / "groups").string()), "\n")) {
      if (!base::TrimSpace(line).empty()) out.push_back(std::stoi(std::string(line)));
    }
    return out;
  };
  const size_t kBatch = 6;
  for (size_t first = 0; first < std::size(rows); first += kBatch) {
    std::vector<Live> live;
    for (size_t i = first; i < std::min(first + kBatch, std::size(rows)); ++i) {
      Live l;
      l.row = &rows[i];
      l.dir = fs::temp_directory_path() /
              ("grellix-e2e-stop-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      fs::remove_all(l.dir);
      fs::create_directories(l.dir / "bin");
      fs::create_directories(l.dir / "quarn");
      fs::create_directories(l.dir / "run");
      // `quarn`: the app-server's wrapper records its process group and, when asked, leaves a
      // background process holding the app-server's output.
      const std::string wrapper =
          "#!/bin/sh\n"
          "if [ \"$1\" = app-server ] && [ \"$2\" != --help ]; then\n"
          "  cut -d' ' -f5 /proc/$$/stat >> " +
          base::ShellQuote((l.dir / "groups").string()) +
          "\n"
          "  if [ -n \"$HOLD\" ]; then sleep 600 & fi\n"
          "fi\n"
          "exec " +
          base::ShellQuote(fakeAppServer()) + " \"$@\"\n";
      { std::ofstream(l.dir / "bin" / "quarn") << wrapper; }
      fs::permissions(l.dir / "bin" / "quarn", fs::perms::owner_all);
      std::map<std::string, std::string> env = {
          {"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
          {"PATH",
           (l.dir / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
          {"HOME", (l.dir / "quarn").string()},
          {"QUARN_HOME", (l.dir / "quarn").string()},
          {"XDG_RUNTIME_DIR", (l.dir / "run").string()},
      };
      env["FAKE_APP_SERVER_LOG"] = (l.dir / "fake.log").string();
      switch (l.row->holder) {
        case Holder::kBackground:
          env["HOLD"] = "1";
          break;
        case Holder::kCompound:
          env["GRELLIX_QUARN_APP_SERVER_COMMAND"] = "quarn app-server; exit $?";
          env["FAKE_APP_SERVER_SCENARIO"] = "ignore-sigterm,ignore-eof";
          break;
        case Holder::kRestartLoop:
          env["HOLD"] = "1";
          env["FAKE_APP_SERVER_SCENARIO"] = "exit-at-once=1";
          break;
      }
      if (l.row->ends == Ends::kAssistantCtrlC) {
        // The turn is never completed: Ctrl-C comes while it is pending.
        std::string& scenario = env["FAKE_APP_SERVER_SCENARIO"];
        scenario += (scenario.empty() ? "" : ",") + ("turn-trigger=" + (l.dir / "never").string());
      }
      std::vector<std::string> args;
      int in = -1;
      if (isRun(l.row->ends)) {
        testsupport::FakeTunnelOptions opts;
        opts.poll_hold = 100ms;
        auto fake = FakeTunnelService::Start(opts);
        ASSERT_TRUE(fake) << fake.error().what();
        l.fake = std::move(*fake);
        args = RunArgs(*l.fake);
        args.insert(args.end(), {"--health.url-file", (l.dir / "url").string()});
        if (l.row->ends == Ends::kRunOverrun) {
          // The stdio stop forces no kill by design: this server outlasts the stop budget.
          const std::string script = (l.dir / "stdio.sh").string();
          std::ofstream(script) << "trap '' TERM\necho $$ > " +
                                       base::ShellQuote((l.dir / "stdio.pid").string()) +
                                       "\nwhile :; do sleep 1; done\n";
          args.insert(args.end(), {"--mcp.command", "command=sh " + script, "--log.file",
                                   (l.dir / "agent.log").string()});
        } else {
          args.insert(args.end(),
                      {"--embedded-mcp-stub", "--embedded-mcp-listen-addr", "127.0.0.1:0"});
        }
      } else if (l.row->ends == Ends::kAssistant || l.row->ends == Ends::kAssistantCtrlC) {
        args = {"quarn", "assistant", "hi"};
      } else if (l.row->ends == Ends::kStatus) {
        args = {"quarn", "status", "--json"};
      } else {
        // The loop reads prompts from a terminal (other input is one prompt).
        args = {"quarn", "assistant"};
      }
      if (isRepl(l.row->ends) || onTerminal(l.row->ends)) {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        in = slave;
        l.stdin_write = master;
      }
      l.log = openLog((l.dir / "out.log").string());
      ASSERT_GE(l.log, 0);
      l.proc = spawn(args, env, in, l.log, l.log, onTerminal(l.row->ends));
      if (in >= 0) ::close(in);
      ASSERT_TRUE(l.proc);
      live.push_back(std::move(l));
    }
    // Each row's app-server is up (its wrapper ran), then the row's end.
    for (auto& l : live) {
      SCOPED_TRACE(l.row->name);
      const std::string log = (l.dir / "out.log").string();
      switch (l.row->ends) {
        case Ends::kRunTerm:
        case Ends::kRunInt:
        case Ends::kRunHangup:
        case Ends::kRunQuit:
        case Ends::kRunOverrun: {
          EXPECT_FALSE(HealthURL((l.dir / "url").string()).empty()) << Slurp(log);
          if (l.row->holder == Holder::kRestartLoop) {
            // The warm-up starts again and again (backing off); threads and descriptors stay
            // bounded from the third launch to the seventh.
            const std::string proc = "/proc/" + std::to_string(l.proc->Pid());
            EXPECT_TRUE(WaitUntil([&] { return groups(l).size() >= 3; }, 60s)) << Slurp(log);
            std::this_thread::sleep_for(200ms);
            l.threads = entries(proc + "/task");
            l.fds = entries(proc + "/fd");
            EXPECT_TRUE(WaitUntil([&] { return groups(l).size() >= 7; }, 60s)) << Slurp(log);
            std::this_thread::sleep_for(200ms);
            EXPECT_LE(entries(proc + "/task"), l.threads + 4);
            EXPECT_LE(entries(proc + "/fd"), l.fds + 4);
          } else {
            EXPECT_TRUE(WaitUntil([&] {
              return Slurp(log).find("quarn app-server ready") != std::string::npos ||
                     !groups(l).empty();
            })) << Slurp(log);
            // The app-server answered its start (the warm-up's handshake).
            std::this_thread::sleep_for(1s);
          }
          if (l.row->ends == Ends::kRunHangup) {
            ::close(std::exchange(l.stdin_write, -1));
          } else {
            const int sig = l.row->ends == Ends::kRunInt    ? SIGINT
                            : l.row->ends == Ends::kRunQuit ? SIGQUIT
                                                            : SIGTERM;
            ASSERT_EQ(::kill(l.proc->Pid(), sig), 0);
          }
          break;
        }
        case Ends::kRepl:
        case Ends::kReplCtrlC:
        case Ends::kReplHangup: {
          // A prompt, and once it is answered (its output is buffered in a file: the answer
          // is looked for after the exit), /exit, Ctrl-C or the terminal's end.
          ASSERT_EQ(::write(l.stdin_write, "hi\n", 3), 3);
          EXPECT_TRUE(WaitUntil([&] { return !groups(l).empty(); })) << Slurp(log);
          std::this_thread::sleep_for(2s);
          if (l.row->ends == Ends::kRepl) {
            ASSERT_EQ(::write(l.stdin_write, "/exit\n", 6), 6);
          } else if (l.row->ends == Ends::kReplCtrlC) {
            ASSERT_EQ(::write(l.stdin_write, "\x03", 1), 1);
          } else {
            ::close(std::exchange(l.stdin_write, -1));
          }
          break;
        }
        case Ends::kAssistantCtrlC:
          EXPECT_TRUE(WaitUntil([&] {
            return Slurp((l.dir / "fake.log").string()).find("turn/start") != std::string::npos;
          })) << Slurp(log);
          ASSERT_EQ(::write(l.stdin_write, "\x03", 1), 1);
          break;
        case Ends::kAssistant:
        case Ends::kStatus:
          break;  // they end by themselves
      }
    }
    for (auto& l : live) {
      SCOPED_TRACE(l.row->name);
      const std::string log = (l.dir / "out.log").string();
      auto st = endsWithin(*l.proc, kEndBound);
      ASSERT_TRUE(st) << "still running after " << kEndBound.count() << " s; " << Slurp(log);
      if (const int sig = endingSignal(l.row->ends); sig != 0) {
        // It ends by the signal, as without a handler.
        EXPECT_EQ(st->signal, sig) << st->String() << " " << Slurp(log);
      } else if (l.row->ends == Ends::kRunOverrun) {
        EXPECT_EQ(st->exit_code, 1) << st->String() << " " << Slurp(log);
        // The reason reaches the log file too.
        const std::string agent_log = Slurp((l.dir / "agent.log").string());
        EXPECT_NE(agent_log.find("\"stop failed\""), std::string::npos) << agent_log;
        EXPECT_NE(agent_log.find("did not finish in time"), std::string::npos) << agent_log;
      } else if (l.row->ends != Ends::kStatus) {
        EXPECT_EQ(st->exit_code, 0) << st->String() << " " << Slurp(log);
      }
      if (isRun(l.row->ends)) {
        // Its own files go with it: the health URL file and the launcher page's directory.
        EXPECT_FALSE(fs::exists(l.dir / "url")) << Slurp(log);
        for (auto& e : fs::directory_iterator(l.dir / "run")) {
          EXPECT_NE(e.path().filename().string().rfind("grellix-ui-", 0), 0u)
              << e.path() << " outlived the end";
        }
      }
      if (l.row->ends == Ends::kAssistant || l.row->ends == Ends::kRepl) {
        EXPECT_NE(Slurp(log).find("Hello"), std::string::npos) << Slurp(log);
      }
      if (l.row->ends == Ends::kStatus) {
        auto j = json::parse(Slurp(log), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << Slurp(log);
        EXPECT_EQ(j.value("version", ""), "quarn 0.0.0-test");
      }
      // Nothing the program started for the coding agent is left.
      auto launched = groups(l);
      EXPECT_FALSE(launched.empty()) << Slurp(log);
      for (pid_t g : launched) {
        EXPECT_TRUE(WaitUntil([&] { return liveMembers(g).empty(); }, 3s))
            << "group " << g << " outlived the end";
      }
    }
    for (auto& l : live) {
      // The agent leaves a stdio server that ignores its stop, by design; the test does not.
      const std::string stdio_pid = Slurp((l.dir / "stdio.pid").string());
      if (!base::TrimSpace(stdio_pid).empty()) (void)::kill(std::stoi(stdio_pid), SIGKILL);
      if (l.stdin_write >= 0) ::close(l.stdin_write);
      ::close(l.log);
      if (!HasFailure()) fs::remove_all(l.dir);
    }
  }
}

}  // namespace
}  // namespace grellix::e2e
