// The runtime launcher: writes an alias's runtime profile, starts `grellix run` for it in a
// detached tmux session (when tmux works) or as a detached process with a log file, reuses
// or replaces a runtime that already runs, and waits briefly for its health endpoints. Also
// the primitives that status and stop use.
//
//   session::Runtime rt = session::DefaultRuntime();
//   session::StartRequest req{.alias = "prod", .profile_name = "prod", .profile_dir = dir,
//                             .executable = exe, .state_root = root};
//   req.env = session::RuntimeEnvironment({{"CONTROL_PLANE_API_KEY", key}}, {"ADMIN_KEY"});
//   auto launch = session::StartOrReuse(rt, req);   // a runtime that never gets healthy is a
//                                                    // result (Healthy false), not an error
//
// All process execution goes through the Runtime, so callers can be tested without real
// processes. Nothing here logs. Nothing here waits for a launched runtime to exit: the
// command that launches it returns while it runs on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/env.h"

namespace grellix::quarnplugin::session {

using config::EnvLookup;

// How a child's environment differs from ours: names removed, then values laid over.
struct EnvOverrides {
  std::vector<std::string> unset;
  std::map<std::string, std::string> set;
};

struct CompletedProcess {
  int return_code = 0;  // -1 when killed by a signal or unknown
  std::string stdout_text;
  std::string stderr_text;
};

// A started runtime.
class Process {
 public:
  virtual ~Process() = default;
  virtual int PID() const = 0;
  // The exit code once the process has exited; nullopt while it runs. Never blocks.
  virtual std::optional<int> Poll() = 0;
};

// nullopt env: the environment is inherited unchanged.
using Runner = std::function<base::Result<CompletedProcess>(
    const std::vector<std::string>& argv, const std::optional<EnvOverrides>& env)>;
using RunnerWithInput = std::function<base::Result<CompletedProcess>(
    const std::vector<std::string>& argv, const std::optional<EnvOverrides>& env,
    const std::string& input)>;
using Starter = std::function<base::Result<std::unique_ptr<Process>>(
    const std::vector<std::string>& argv, const std::optional<EnvOverrides>& env,
    const std::string& log_path)>;

struct Runtime {
  Runner Run;
  RunnerWithInput RunInput;
  Starter Start;
};

// The three real runners; a Runtime with a missing function gets all three.
Runtime DefaultRuntime();
Runtime WithDefaults(Runtime rt);
base::Result<CompletedProcess> runCommand(const std::vector<std::string>& argv,
                                          const std::optional<EnvOverrides>& env);
base::Result<CompletedProcess> runCommandWithInput(const std::vector<std::string>& argv,
                                                   const std::optional<EnvOverrides>& env,
                                                   const std::string& input);
// Detached in a new session, output appended to log_path (0600), standard input not
// connected.
base::Result<std::unique_ptr<Process>> startProcess(const std::vector<std::string>& argv,
                                                    const std::optional<EnvOverrides>& env,
                                                    const std::string& log_path);

// The child environment ("NAME=value", sorted by name): ours (entries without '=' skipped,
// later duplicates winning) less env.unset, with env.set laid over.
std::vector<std::string> ChildEnvironment(const EnvOverrides& env, char** base_env = nullptr);

// Variables that would outrank or double what the runtime profile sets, or hand the runtime
// an administration key it never needs. The runtime starts without them.
const std::vector<std::string>& DroppedRuntimeVariables();
// The runtime's environment: DroppedRuntimeVariables and extra_unset removed (for example
// the variable an admin key reference names), then overrides laid over.
EnvOverrides RuntimeEnvironment(std::map<std::string, std::string> overrides,
                                std::vector<std::string> extra_unset = {});

struct EndpointProbe {
  std::string url;
  bool ok = false;
  int status_code = 0;
  std::string body;
  std::string error;
};

struct HealthProbe {
  std::string base_url;
  EndpointProbe healthz;
  EndpointProbe readyz;
};

struct HealthWaitResult {
  bool running = false;
  std::string health_url;
  bool healthy = false;
  bool ready = false;
  HealthProbe probe;
};

struct LaunchResult {
  std::string mode;
  std::string command;
  bool launched = false;
  bool started = false;
  bool running = false;
  bool healthy = false;
  bool ready = false;
  bool already_running = false;
  std::string health_url;
  std::string session_name;
  int pid = 0;
  std::string log_path;
  std::optional<int> exit_code;
  // The start time of pid (field 22 of /proc/<pid>/stat); 0 when unknown.
  uint64_t pid_start_time = 0;
};

// Time limits; tests shorten them.
struct Waits {
  std::chrono::milliseconds health_timeout{2000};
  std::chrono::milliseconds health_interval{50};
  std::chrono::milliseconds early_exit_window{50};
  std::chrono::milliseconds early_exit_interval{10};
  // How long a replaced runtime, or one stopped in tmux mode, gets to exit after SIGTERM
  // (its stop budget).
  std::chrono::milliseconds stop_timeout{15000};
  // How long `runtimes stop` waits for a process-mode runtime to exit after SIGTERM.
  std::chrono::milliseconds process_stop_timeout{1000};
  std::chrono::milliseconds stop_interval{50};
};

// ---- names and files

base::Result<std::string> ResolveProfileDir(std::string_view flag_value, const EnvLookup& lookup);
base::Result<std::string> DefaultProfileDir(const EnvLookup& lookup);
base::Result<std::string> NormalizeProfileName(std::string_view profile_name,
                                               std::string_view alias);
// <root>/health/<alias>.url, <root>/logs/<alias>.log, "lumbra__<alias>__<8 hex of the root's
// SHA-256>". The alias is normalised; one that does not normalise is refused.
base::Result<std::string> ProfileHealthURLFile(std::string_view alias, const std::string& root);
base::Result<std::string> LogPath(std::string_view alias, const std::string& root);
base::Result<std::string> TmuxSessionName(std::string_view alias, const std::string& root);

// <executable> run --profile-dir <dir> --profile <name>, each word shell-quoted.
std::string GrellixCommand(const std::string& executable, const std::string& profile_name,
                           const std::string& profile_dir);
std::vector<std::string> GrellixArgv(const std::string& executable, const std::string& profile_name,
                                     const std::string& profile_dir);

// Whether the file at path is a runtime profile of the alias: JSON whose health.url_file is
// the alias's health URL file. An unreadable file, or one that is no JSON object, is not.
bool IsRuntimeProfileOf(const std::string& path, std::string_view alias,
                        const std::string& state_root);

// Writes <dir>/<name>.yaml (JSON, 0600) and gives its path. A file there that is not this
// alias's runtime profile is left alone, and a link there is not followed.
base::Result<std::string> WriteRuntimeProfile(
    std::string_view alias, std::string_view profile_name, const std::string& tunnel_id,
    const std::string& base_url, const EnvLookup& lookup, const std::string& api_key_ref,
    const std::string& target_kind, const std::string& target_value, std::string_view profile_dir,
    const std::string& state_root);

// ---- processes

// A recorded runtime process: its PID, the start time recorded at launch (0 when the record
// has none) and the profile it was started with (for records without a start time).
struct ProcessIdentity {
  int pid = 0;
  uint64_t start_time = 0;
  std::string profile_dir;
  std::string profile_name;
};

// The start time of a live PID (field 22 of /proc/<pid>/stat); 0 when it cannot be read.
uint64_t ProcessStartTime(int pid);
// Whether the PID is still the recorded runtime: its /proc entry exists, it is not a zombie
// or dead, and its start time matches (without one: its command line is the record's run
// command). Only then does signal 0 decide, refused for lack of permission counting as alive.
bool RecordedProcessAlive(const ProcessIdentity& id);
// A PID that exists and has not ended (no identity check; for a tmux pane's process).
bool PIDAlive(int pid);
// The live processes of this user that run the profile's run command (GrellixArgv with any
// executable): a runtime of the profile however it was started, for instance in a tmux pane
// that can no longer be reached through tmux.
std::vector<ProcessIdentity> RuntimeProcessesOf(const std::string& profile_dir,
                                                const std::string& profile_name);

// SIGTERM for a positive PID; "no such process" is no error ("terminate process %d: %w").
base::Status TerminateProcess(int pid);
// Waits until alive() is false; true when it went within the time.
bool WaitForProcessExit(const std::function<bool()>& alive, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds interval);
// The stop of a recorded process: SIGTERM when it is still the runtime, then the wait.
// Errors: "terminate process %d: %w", "process %d did not exit after SIGTERM".
// already_stopped tells whether there was nothing to stop.
base::Status StopRecordedProcess(const ProcessIdentity& id, const Waits& waits,
                                 bool* already_stopped = nullptr);

// ---- tmux

bool TmuxAvailable(const Runtime& rt);
bool TmuxHasSessionName(const Runtime& rt, const std::string& session);
// Whether tmux lists the session's panes and every one of them is dead: its runtime has
// ended while the session stays (remain-on-exit on). A session that cannot be listed is not
// known to be dead.
bool TmuxPanesDead(const Runtime& rt, const std::string& session);
// The session exists and runs something: TmuxHasSessionName and not TmuxPanesDead.
bool TmuxSessionRunning(const Runtime& rt, const std::string& session);
// What the session's pane shows, its history included and wrapped lines joined; "" when tmux
// cannot say.
std::string TmuxPaneText(const Runtime& rt, const std::string& session);
// New session, then the launch script on `tmux source-file -`. Environment values travel only
// in the script, never on a command line; tmux itself runs with env.unset removed.
base::Result<CompletedProcess> StartTmux(const Runtime& rt, const std::string& session,
                                         const std::string& executable,
                                         const std::string& profile_name,
                                         const std::string& profile_dir, const EnvOverrides& env);
// The script StartTmux feeds to tmux.
std::string TmuxLaunchScript(const std::string& session, const std::string& pane,
                             const std::string& command, const EnvOverrides& env);
// Stops the runtime of a session: SIGTERM to the process of each live pane and the wait,
// then kill-session when the session still exists. Errors: "tmux kill-session failed: %s",
// "process %d did not exit after SIGTERM".
base::Status StopTmuxSession(const Runtime& rt, const std::string& session, const Waits& waits,
                             bool* already_stopped = nullptr);

// ---- health

std::string ReadHealthURL(const std::string& path);
std::string NormalizeHealthBaseURL(std::string_view text);
// GET <base>/healthz then <base>/readyz, each within 500 ms, direct (never through a proxy).
HealthProbe ProbeHealthEndpoints(std::string_view health_url);
void ClearHealthURLFile(std::string_view alias, const std::string& root);

HealthWaitResult WaitForRuntimeHealth(const Runtime& rt, std::string_view alias,
                                      const std::string& root, const std::string& mode,
                                      const ProcessIdentity& process, const std::string& session,
                                      const Waits& waits);

struct StartRequest {
  std::string alias;
  std::string profile_name;
  std::string profile_dir;
  std::string executable;
  std::string state_root;
  // The runtime's environment (see RuntimeEnvironment).
  EnvOverrides env;
  // The alias's process record (pid 0 when none), its mode and tmux session name.
  ProcessIdentity previous;
  std::string previous_mode;
  std::string previous_session;
  // Stop a running runtime of the alias and start a new one.
  bool replace = false;
  Waits waits;
};

// Starts or reuses the alias's runtime (see the file comment). A runtime of the alias that
// still runs in the other mode (the recorded process while tmux is used, the tmux session or
// its pane's runtime while it is not) is stopped first; when it cannot be stopped, that is
// the error and nothing is launched. A tmux session is reused only while its pane is alive
// and the alias's last launch was in tmux: a session whose runtime ended (kept by
// remain-on-exit) or one left behind while the runtime ran as a process is replaced.
base::Result<LaunchResult> StartOrReuse(const Runtime& rt, const StartRequest& req);

}  // namespace grellix::quarnplugin::session
