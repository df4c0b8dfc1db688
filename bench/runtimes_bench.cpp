// Runtimes benchmark: the built `grellix runtimes` commands as an operator runs them, against
// the fake administration API (tests/support) on 127.0.0.1, with the same binary as the
// runtime it starts.
//
// For each mode (a detached process; tmux when it is installed, in a tmux server of its own):
//   connect   `runtimes connect` of a stopped alias until it exits healthy: the command's
//             whole run (start-up, admin API lookup, profile write, launch, health wait);
//   reuse     `runtimes connect` again while the runtime runs (already_running): the same
//             command without the launch, i.e. what connect costs besides the runtime;
//   stop      `runtimes stop` of the running runtime;
//   status    `runtimes status --json` while the runtime runs, with its remote lookup;
//   start-up  `grellix --version` at the same time: what any command of the binary costs.
//
//   grellix_runtimes_bench [--n 20] [--status-n 100] [--mode process|tmux|both]
//                          [--grellix PATH]
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "support/fake_admin_api.h"

namespace {

namespace fs = std::filesystem;
using namespace grellix;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The fake API is started with both keys and Env() hands the same two to the child processes, so
// the two sides have to stay in step.
constexpr const char* kAdminKey = "bench-admin-key";
constexpr const char* kRuntimeKey = "bench-runtime-key";
constexpr const char* kTmux = "/usr/bin/tmux";

struct Flags {
  int n = 20;
  int status_n = 100;
  bool process = true;
  bool tmux = true;
  std::string grellix = GRELLIX_BINARY;
};

// Also serves --help: the text goes to stderr and the process ends with exit code 2, so callers
// need no return path.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: grellix_runtimes_bench [--n N] [--status-n N] "
               "[--mode process|tmux|both] [--grellix PATH]\n",
               why.c_str());
  std::exit(2);
}

int PositiveInt(const std::string& flag, const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Rejects empty text, trailing characters such as "20x", and values outside 1 to 100000. An
  // overflowing number comes back from strtol as LONG_MAX or LONG_MIN and fails the range too,
  // which keeps the cast to int exact.
  if (end == text || *end != '\0' || v < 1 || v > 100'000) {
    Usage(flag + ": want a positive number, got \"" + text + "\"");
  }
  return static_cast<int>(v);
}

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i onto the flag's argument, so the loop's own ++i then moves to the next flag.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(a + ": missing value");
      return argv[++i];
    };
    if (a == "--n") {
      f.n = PositiveInt(a, value());
    } else if (a == "--status-n") {
      f.status_n = PositiveInt(a, value());
    } else if (a == "--mode") {
      std::string m = value();
      if (m != "process" && m != "tmux" && m != "both") Usage("--mode: process, tmux or both");
      // Each mode is switched off only by naming the other one, so "both" leaves the two of them
      // on.
      f.process = m != "tmux";
      f.tmux = m != "process";
    } else if (a == "--grellix") {
      f.grellix = value();
    } else if (a == "-h" || a == "--help") {
      Usage("times runtimes connect, status and stop of the built grellix");
    } else {
      Usage("unknown flag " + a);
    }
  }
  return f;
}

struct Stats {
  double min_ms = 0, median_ms = 0, p90_ms = 0, max_ms = 0;
};

// Takes a copy because it sorts. An empty list gives all zeros instead of indexing into nothing.
Stats Summarise(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    // The index is rounded down, with no interpolation. For 20 samples the median is 0.5 * 19 =
    // 9.5, index 9, and p90 is 0.9 * 19 = 17.1, index 17.
    return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  s.min_ms = ms.front();
  s.median_ms = at(0.5);
  s.p90_ms = at(0.9);
  s.max_ms = ms.back();
  return s;
}

void Print(const char* what, const std::vector<double>& ms) {
  Stats s = Summarise(ms);
  std::printf("  %-8s n %4zu   min %7.1f ms   median %7.1f ms   p90 %7.1f ms   max %7.1f ms\n",
              what, ms.size(), s.min_ms, s.median_ms, s.p90_ms, s.max_ms);
}

// Outcome of one child process. A code of -1 with the reason in err means RunProcess itself
// returned an error.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  double ms = 0;
};

// One alias in one mode, in a directory of its own (state root, profiles, tmux socket).
class Bench {
 public:
  Bench(const Flags& flags, bool tmux, std::string base_url)
      : flags_(flags), tmux_(tmux), base_url_(std::move(base_url)) {}
  ~Bench() {
    // Run() sets TMUX_TMPDIR to this bench's directory, so this ends the server started there and
    // not the operator's own. It comes before remove_all, which deletes that directory.
    if (tmux_) (void)Run({kTmux, "kill-server"});
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool Setup() {
    // Short: a tmux socket path must fit in sockaddr_un.
    char tmpl[] = "/tmp/grb-XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the directory. On failure dir_ stays empty, so the
    // destructor removes nothing.
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    fs::create_directories(dir_ + "/empty-bin");
    Ran created = Grellix({"runtimes", "create", "--alias", "web", "--organization-id", "org_1"});
    if (created.code != 0) return Fail("create", created);
    return true;
  }

  // Runs n cycles of connect, connect again and stop, each starting from the stopped alias the
  // previous cycle left. An unexpected answer ends the run through Fail() before any table is
  // printed.
  bool Measure() {
    const char* mode = tmux_ ? "tmux" : "process";
    for (int i = 0; i < flags_.n; ++i) {
      Ran connected = Grellix(Connect());
      // With exceptions off, bad JSON yields a discarded value, which the is_object() tests below
      // turn away.
      json doc = json::parse(connected.out, nullptr, false);
      // Not healthy within connect's health wait (2 s): counted, stopped, and the next cycle.
      if (connected.code == 2 && doc.is_object() && doc["healthy"] == false) {
        ++unhealthy_;
        if (Ran stopped = Grellix({"runtimes", "stop", "web"}); stopped.code != 0) {
          return Fail("stop", stopped);
        }
        // This cycle adds no sample to any list, so the n printed for connect, reuse and stop can
        // be lower than --n.
        continue;
      }
      if (connected.code != 0) return Fail("connect", connected);
      // is_object() has to come first, since indexing a JSON string or number by key throws. A
      // missing key reads as null and so fails its comparison.
      if (!doc.is_object() || doc["healthy"] != true || doc["launched"] != true ||
          doc["mode"] != mode) {
        return Fail("connect (not a healthy launch)", connected);
      }
      // Kept so the destructor can kill the runtime if a later step of this cycle fails.
      if (doc.contains("pid")) pid_ = doc["pid"].get<pid_t>();
      connect_.push_back(connected.ms);

      Ran again = Grellix(Connect());
      json reused = json::parse(again.out, nullptr, false);
      if (again.code != 0 || !reused.is_object() || reused["already_running"] != true) {
        return Fail("second connect", again);
      }
      reuse_.push_back(again.ms);

      // Status is sampled in the first healthy cycle only, while its runtime is up; status_n is at
      // least 1, so the list is not empty afterwards.
      if (status_.empty()) {
        for (int s = 0; s < flags_.status_n; ++s) {
          // Alternates with status, so both series are taken under the same machine load and can
          // be compared.
          Ran version = Grellix({"--version"});
          if (version.code != 0) return Fail("--version", version);
          startup_.push_back(version.ms);
          Ran status = Grellix({"runtimes", "status", "web", "--json"});
          json st = json::parse(status.out, nullptr, false);
          if (status.code != 0 || !st.is_object() || st["remote_lookup_attempted"] != true ||
              st["error"] != "" || st["runtime_state"] != "healthy") {
            return Fail("status", status);
          }
          status_.push_back(status.ms);
        }
      }

      Ran stopped = Grellix({"runtimes", "stop", "web"});
      if (stopped.code != 0) return Fail("stop", stopped);
      stop_.push_back(stopped.ms);
      // The runtime has stopped and the system may reuse its pid, so the destructor must not
      // signal it.
      pid_ = 0;
    }
    std::printf("%s mode\n", mode);
    Print("connect", connect_);
    Print("reuse", reuse_);
    Print("stop", stop_);
    Print("status", status_);
    Print("start-up", startup_);
    if (unhealthy_ > 0) {
      std::printf("  unhealthy after connect's 2 s wait: %d of %d\n", unhealthy_, flags_.n);
    }
    return true;
  }

 private:
  std::vector<std::string> Connect() const {
    return {"runtimes",
            "connect",
            "--alias",
            "web",
            "--organization-id",
            "org_1",
            "--mcp-server-url",
            "http://127.0.0.1:9/mcp",
            "--json"};
  }
  // PATH has tmux only in tmux mode.
  std::vector<std::string> Env() const {
    // In process mode PATH names only the empty directory made by Setup(), so a search of it finds
    // no tmux even where one is installed.
    return {"PATH=" + (tmux_ ? std::string("/usr/bin:/bin") : dir_ + "/empty-bin"),
            "HOME=" + dir_ + "/home",
            "TMUX_TMPDIR=" + dir_,
            "GRELLIX_STATE_DIR=" + dir_ + "/state",
            "GRELLIX_PROFILE_DIR=" + dir_ + "/profiles",
            "CONTROL_PLANE_BASE_URL=" + base_url_,
            std::string("VELMAR_ADMIN_KEY=") + kAdminKey,
            std::string("CONTROL_PLANE_API_KEY=") + kRuntimeKey};
  }
  Ran Run(const std::vector<std::string>& argv) const {
    base::SpawnOptions o(base::ChildEnv::Entries(Env()));
    o.argv = argv;
    o.stdin_mode = base::StdioMode::kNull;
    auto start = Clock::now();
    auto r = base::RunProcess(base::Context::Background(), std::move(o));
    // Taken before the result is looked at, so a failed run carries its duration too.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) return {-1, "", r.error().what(), ms};
    return {r->status.exit_code, r->stdout_text, r->stderr_text, ms};
  }
  Ran Grellix(std::vector<std::string> args) const {
    args.insert(args.begin(), flags_.grellix);
    return Run(args);
  }
  // Returns false in every case, so callers can report and leave in one statement. The runtime's
  // log is added when it can be read and is not empty.
  bool Fail(const std::string& what, const Ran& r) const {
    std::fprintf(stderr, "%s: exit %d after %.0f ms\nstdout: %s\nstderr: %s\n", what.c_str(),
                 r.code, r.ms, r.out.c_str(), r.err.c_str());
    std::string log = base::ReadFile(dir_ + "/state/logs/web.log").value_or("");
    if (!log.empty()) std::fprintf(stderr, "runtime log:\n%s\n", log.c_str());
    return false;
  }

  // A reference, so the Flags object must outlive the Bench; main's does.
  const Flags& flags_;
  bool tmux_;
  std::string base_url_;
  std::string dir_;
  pid_t pid_ = 0;
  int unhealthy_ = 0;
  std::vector<double> connect_, reuse_, stop_, status_, startup_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  // Child processes inherit this mask, so file modes do not depend on the operator's shell.
  umask(022);
  auto api =
      std::make_shared<testsupport::FakeAdminAPI>(std::vector<std::string>{kAdminKey, kRuntimeKey});
  api->SetAgentTunnelIDs(true);
  auto server = testsupport::FakeAdminServer::Start(api);
  if (server == nullptr) {
    std::fprintf(stderr, "fake administration API did not start\n");
    return 1;
  }
  std::printf("grellix runtimes benchmark\n");
  std::printf("  binary   %s\n", flags.grellix.c_str());
  std::printf("  cycles   %d connect/reuse/stop, %d status per mode\n", flags.n, flags.status_n);

  bool tmux_installed = base::FileExists(kTmux);
  if (flags.tmux && !tmux_installed) std::printf("tmux mode: skipped, tmux is not installed\n");
  bool ok = true;
  for (bool tmux : {false, true}) {
    if (!(tmux ? flags.tmux && tmux_installed : flags.process)) continue;
    // Scoped to one pass, so the destructor clears away the first mode's processes and directory
    // before the next mode starts.
    Bench b(flags, tmux, server->BaseURL());
    // A failed Setup() skips Measure(), and a failure in process mode also skips tmux mode and
    // makes the exit code 1.
    ok = b.Setup() && b.Measure() && ok;
    if (!ok) break;
  }
  return ok ? 0 : 1;
}
