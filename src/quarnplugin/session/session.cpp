/*
 * Keeps one runtime per alias going, either inside a tmux session or as a detached process, and
 * reports whether it answers its health checks. StartOrReuse drives the rest: it derives names
 * from the alias and state root, stops a runtime left in the other mode, then reuses the live one
 * or launches a new one and polls it. The runtime tells its address through a URL file named in
 * its profile, so that file is cleared before a launch and re-read on every poll. Processes are
 * matched by PID plus start time, or by exact command line. Tmux commands and launches go through
 * the functions in Runtime.
 */
#include "quarnplugin/session/session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "config/load.h"
#include "quarnplugin/internal/text.h"
#include "quarnplugin/state/state.h"

extern char** environ;

namespace grellix::quarnplugin::session {

namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

using internal::trimmed;

// Both candidates are trimmed, so the result carries no outer blanks; it is empty when both are
// blank.
std::string firstNonBlank(const std::string& a, const std::string& b) {
  std::string t = trimmed(a);
  return t.empty() ? trimmed(b) : t;
}

using internal::absolutePath;

// Accepts 1 to 128 ASCII characters, the first a letter or digit: "a.b-1" passes, while ".a" and
// "-a" fail. The ranges are spelled out so that the answer does not depend on the locale.
bool validProfileNameChars(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || name.size() > 128 || !alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The alias's normalised form for derived names; an alias that does not normalise gets no
// file or session of its own.
Result<std::string> derivedAlias(std::string_view alias) { return state::NormalizeAlias(alias); }

// The first four digest bytes as eight lower-case hex digits; the ninth byte of the buffer is for
// the terminating NUL.
std::string sha256Prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  char out[9];
  std::snprintf(out, sizeof(out), "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return out;
}

// One word for tmux's configuration parser: always single-quoted.
std::string tmuxQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new quote opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// A health URL file holds one URL.
constexpr size_t kHealthURLFileLimit = 4096;

// Text for error messages: stderr when it says something, else stdout.
std::string firstNonBlankOutput(const CompletedProcess& p) {
  return firstNonBlank(p.stderr_text, p.stdout_text);
}

// /proc/<pid>/stat: the state letter and the start time; nullopt when there is no such entry.
struct ProcStat {
  char state = '?';
  // In clock ticks since boot. Callers take 0 to mean that the time is unknown.
  uint64_t start_time = 0;
};

std::optional<ProcStat> readProcStat(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // Field 2 is the program name in parentheses and may itself hold blanks or ')'. Searching from
  // the end finds the true end of it: in "12 (a) b) S 1" the fields after it start at S.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = base::Fields(std::string_view(*text).substr(close + 1));
  // fields[0] is field 3 (state); field 22 (start time) is fields[19].
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat st;
  st.state = fields[0][0];
  st.start_time = std::strtoull(fields[19].c_str(), nullptr, 10);
  return st;
}

// Arguments are NUL-terminated in this file. Empty ones are kept, so "a", "" and "b" come back as
// three words, and a last word without its NUL counts too. An unreadable entry gives an empty
// list, which matches no runtime's command line.
std::vector<std::string> readCmdline(int pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  if (!text) return out;
  std::string cur;
  for (char c : *text) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Signal 0 delivers nothing and just tests the target. EPERM means that the process exists but
// belongs to someone else, so it counts as alive.
bool signalZeroAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A zombie keeps its /proc entry and still answers signal 0 until its parent reaps it. Without
// this test a stopped but unreaped runtime would look alive until the stop timeout.
bool liveState(const ProcStat& st) { return st.state != 'Z' && st.state != 'X'; }

bool sleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

// Puts an owned base::Process behind the Process interface, so that StartOrReuse can work with
// whatever Runtime::Start returns.
class OSProcess : public Process {
 public:
  explicit OSProcess(std::unique_ptr<base::Process> p) : p_(std::move(p)) {}
  int PID() const override { return p_->Pid(); }
  // nullopt means that no exit has been seen yet; the launch loop in StartOrReuse keeps polling on
  // it.
  std::optional<int> Poll() override {
    auto st = p_->Exited();
    if (!st) return std::nullopt;
    return st->exit_code;
  }

 private:
  std::unique_ptr<base::Process> p_;
};

// The runtime manager's children (tmux, its server, the runtime) start from the whole
// environment: the runtime needs the tunnel key that the overrides name.
base::ChildEnv runtimeChildEnvironment(const std::optional<EnvOverrides>& env) {
  if (env) return base::ChildEnv::Entries(ChildEnvironment(*env));
  return base::ChildEnv::WholeForRuntime();
}

// Fails when the command could not be run. A command that ran and exited non-zero is a successful
// result here, so callers have to look at return_code as well. The background context sets no
// deadline.
Result<CompletedProcess> runWith(const std::vector<std::string>& argv,
                                 const std::optional<EnvOverrides>& env,
                                 std::optional<std::string> input) {
  if (argv.empty()) return Fail("exec: no command");
  base::SpawnOptions o(runtimeChildEnvironment(env));
  o.argv = argv;
  // Empty input is treated like no input: stdin is the null device, and the text is dropped so
  // that RunProcess is not handed data for a stdin that takes none.
  if (!input || input->empty()) {
    o.stdin_mode = base::StdioMode::kNull;
    input.reset();
  }
  auto out = base::RunProcess(base::Context::Background(), std::move(o), std::move(input));
  if (!out) return Fail(out.error());
  CompletedProcess cp;
  cp.return_code = out->status.exit_code;
  cp.stdout_text = std::move(out->stdout_text);
  cp.stderr_text = std::move(out->stderr_text);
  return cp;
}

}  // namespace

// ---- runners

Result<CompletedProcess> runCommand(const std::vector<std::string>& argv,
                                    const std::optional<EnvOverrides>& env) {
  return runWith(argv, env, std::nullopt);
}

Result<CompletedProcess> runCommandWithInput(const std::vector<std::string>& argv,
                                             const std::optional<EnvOverrides>& env,
                                             const std::string& input) {
  return runWith(argv, env, input);
}

// Launches without waiting for the process to end. Stdout and stderr share one append-mode
// descriptor, so a restart adds to the alias's earlier log instead of replacing it.
Result<std::unique_ptr<Process>> startProcess(const std::vector<std::string>& argv,
                                              const std::optional<EnvOverrides>& env,
                                              const std::string& log_path) {
  std::string dir = base::JoinPath({log_path, ".."});
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return Fail(base::Error::Wrap(st.error(), "create log directory " + dir));
  }
  auto opened = base::OpenAppendFile(log_path, 0600);
  if (!opened) return Fail(base::Error::Wrap(opened.error(), "open log file " + log_path));
  // Must stay in scope until Spawn has returned, because the options below hold just its raw
  // descriptor number.
  base::UniqueFd log = std::move(*opened);
  base::SpawnOptions o(runtimeChildEnvironment(env));
  o.argv = argv;
  o.stdin_mode = base::StdioMode::kNull;
  o.stdout_mode = base::StdioMode::kFd;
  o.stderr_mode = base::StdioMode::kFd;
  o.stdout_fd = log.Get();
  o.stderr_fd = log.Get();
  // A session of its own detaches the runtime from the launcher's terminal, so a Ctrl-C or hangup
  // there does not reach it.
  o.new_session = true;
  auto p = base::Process::Spawn(std::move(o));
  if (!p) return Fail(p.error());
  return std::unique_ptr<Process>(std::make_unique<OSProcess>(std::move(*p)));
}

Runtime DefaultRuntime() { return Runtime{runCommand, runCommandWithInput, startProcess}; }

// All or nothing: if one of the three functions is missing, the whole set is replaced, including
// those the caller did supply.
Runtime WithDefaults(Runtime rt) {
  if (!rt.Run || !rt.Start || !rt.RunInput) return DefaultRuntime();
  return rt;
}

// Builds the list through a map, so a repeated name keeps its last value and the output is sorted
// by name. Entries are split at the first '=': "A=1=2" is name A with value "1=2"; an entry
// without '=' is dropped. A null base_env means the launcher's own environment.
std::vector<std::string> ChildEnvironment(const EnvOverrides& env, char** base_env) {
  std::map<std::string, std::string> vars;
  for (char** e = base_env != nullptr ? base_env : environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Removal comes first, so a name listed in both unset and set ends up set.
  for (const auto& name : env.unset) vars.erase(name);
  for (const auto& [name, value] : env.set) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// RuntimeEnvironment unsets these, so values in the launcher's own environment do not reach a
// runtime. To pass one on purpose, put it in the overrides, which ChildEnvironment applies after
// the removals.
const std::vector<std::string>& DroppedRuntimeVariables() {
  static const std::vector<std::string> names = {
      "CONTROL_PLANE_TUNNEL_ID",
      "CONTROL_PLANE_API_KEY",
      "VELMAR_API_KEY",
      "CONTROL_PLANE_BASE_URL",
      "MCP_SERVER_URL",
      "MCP_COMMAND",
      "HEALTH_LISTEN_ADDR",
      "HEALTH_URL_FILE",
      "LOG_LEVEL",
      "LOG_FORMAT",
      "OPEN_WEB_UI",
      "VELMAR_ADMIN_KEY",
  };
  return names;
}

// The unset list keeps first-seen order with duplicates and empty names left out. A name may stand
// in both lists; the override then wins.
EnvOverrides RuntimeEnvironment(std::map<std::string, std::string> overrides,
                                std::vector<std::string> extra_unset) {
  EnvOverrides env;
  std::set<std::string> seen;
  for (const auto& n : DroppedRuntimeVariables()) {
    if (seen.insert(n).second) env.unset.push_back(n);
  }
  for (auto& n : extra_unset) {
    if (!n.empty() && seen.insert(n).second) env.unset.push_back(std::move(n));
  }
  env.set = std::move(overrides);
  return env;
}

// ---- names and files

Result<std::string> ResolveProfileDir(std::string_view flag_value, const EnvLookup& lookup) {
  // The path is made absolute because it goes into the runtime's command line, where it must not
  // depend on a working directory and is later compared as plain text.
  auto dir = config::ResolveProfileDir(flag_value, lookup);
  if (!dir) return Fail(dir.error());
  return absolutePath(*dir);
}

Result<std::string> DefaultProfileDir(const EnvLookup& lookup) {
  auto dir = config::DefaultProfileDir(lookup);
  if (!dir) return Fail(dir.error());
  return absolutePath(*dir);
}

// A blank profile name falls back to the normalised alias, which then passes through the same
// checks as a name given by hand. The result is used as a file name and as a command-line word.
Result<std::string> NormalizeProfileName(std::string_view profile_name, std::string_view alias) {
  std::string name = trimmed(profile_name);
  if (name.empty()) {
    auto a = state::NormalizeAlias(alias);
    if (!a) return Fail(a.error());
    name = *a;
  }
  // These names would fail the character check below as well; testing them first gives a more
  // precise message.
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    return Fail(state::NewError("profile name must not contain path separators"));
  }
  if (!validProfileNameChars(name)) {
    return Fail(state::NewError("profile name must use letters, numbers, '.', '_' or '-'"));
  }
  return name;
}

// For root /s and normalised alias web this is /s/health/web.url. The profile writer, the health
// wait and the ownership test in IsRuntimeProfileOf all need the same string: a changed layout
// would make existing profiles look like someone else's.
Result<std::string> ProfileHealthURLFile(std::string_view alias, const std::string& root) {
  auto a = derivedAlias(alias);
  if (!a) return Fail(a.error());
  return base::JoinPath({root, "health", *a + ".url"});
}

// Process mode sends the runtime's output here; under tmux the output stays in the pane.
Result<std::string> LogPath(std::string_view alias, const std::string& root) {
  auto a = derivedAlias(alias);
  if (!a) return Fail(a.error());
  return base::JoinPath({root, "logs", *a + ".log"});
}

// For alias web the name is lumbra__web__ plus eight hex digits. The hash keeps equal aliases
// under different state roots apart on one tmux server. It covers the root as spelled, so /s and
// /s/ give different sessions.
Result<std::string> TmuxSessionName(std::string_view alias, const std::string& root) {
  auto a = derivedAlias(alias);
  if (!a) return Fail(a.error());
  return "lumbra__" + *a + "__" + sha256Prefix(root);
}

// The word order and count are also an identity: RecordedProcessAlive compares a process's command
// line with this list and expects six words. Change both together, and note that runtimes already
// started with the old form will no longer match by command line.
std::vector<std::string> GrellixArgv(const std::string& executable, const std::string& profile_name,
                                     const std::string& profile_dir) {
  return {executable, "run", "--profile-dir", profile_dir, "--profile", profile_name};
}

std::string GrellixCommand(const std::string& executable, const std::string& profile_name,
                           const std::string& profile_dir) {
  return base::ShellJoin(GrellixArgv(executable, profile_name, profile_dir));
}

// Names and the target are checked before directories are created or the profile is written, so
// rejected input leaves no new files. Returns the path of the written profile.
Result<std::string> WriteRuntimeProfile(std::string_view alias, std::string_view profile_name,
                                        const std::string& tunnel_id, const std::string& base_url,
                                        const EnvLookup& lookup, const std::string& api_key_ref,
                                        const std::string& target_kind,
                                        const std::string& target_value,
                                        std::string_view profile_dir,
                                        const std::string& state_root) {
  auto norm_alias = state::NormalizeAlias(alias);
  if (!norm_alias) return Fail(norm_alias.error());
  auto name = NormalizeProfileName(profile_name, *norm_alias);
  if (!name) return Fail(name.error());
  if (auto st = state::RejectInlineSecretMaterial(target_value, "mcp " + target_kind); !st) {
    return Fail(st.error());
  }
  if (auto st = state::EnsureDirs(state_root); !st) return Fail(st.error());
  auto dir = ResolveProfileDir(profile_dir, lookup);
  if (!dir) return Fail(dir.error());
  std::string path = base::JoinPath({*dir, *name + ".yaml"});
  auto health_file = ProfileHealthURLFile(*norm_alias, state_root);
  if (!health_file) return Fail(health_file.error());

  // Port 0 lets the kernel pick a free port, so several runtimes can run side by side. The real
  // address is known only after the start, from the file named in url_file.
  nlohmann::json doc = {
      {"admin_ui", {{"open_browser", false}}},
      {"config_version", 1},
      {"control_plane",
       {{"api_key", api_key_ref}, {"base_url", base_url}, {"tunnel_id", tunnel_id}}},
      {"health", {{"listen_addr", "127.0.0.1:0"}, {"url_file", *health_file}}},
      {"log", {{"format", "json"}, {"level", "info"}}},
  };
  nlohmann::json entry = {{"channel", "main"}};
  nlohmann::json mcp = nlohmann::json::object();
  // The kind selects the list the target goes into: "command" fills mcp.commands and "server_url"
  // fills mcp.server_urls, each with one entry on channel main. Any other kind leaves mcp an empty
  // object.
  if (target_kind == "command") {
    entry["command"] = target_value;
    mcp["commands"] = nlohmann::json::array({entry});
  } else if (target_kind == "server_url") {
    entry["url"] = target_value;
    mcp["server_urls"] = nlohmann::json::array({entry});
  }
  doc["mcp"] = mcp;

  if (auto st = base::MkdirAll(*dir, 0755); !st) {
    return Fail(base::Error::Wrap(st.error(), "create profile directory " + *dir));
  }
  // An operator's own profile, or another alias's, is never overwritten.
  struct stat st;
  // lstat rather than stat, so a dangling symlink counts as an existing entry. The read below then
  // fails and the write is refused, instead of creating a file at the link's target.
  if (::lstat(path.c_str(), &st) == 0) {
    // Read here first because IsRuntimeProfileOf answers plain false for an unreadable file, which
    // would hide the real error behind the ownership message.
    auto existing = base::ReadFile(path, base::kUserConfigFileLimit);
    if (!existing) return Fail(base::Error::Wrap(existing.error(), "write profile " + path));
    if (!IsRuntimeProfileOf(path, *norm_alias, state_root)) {
      return Fail(state::NewError("profile " + path +
                                  " exists and is not a runtime profile of alias " + *norm_alias +
                                  "; choose another --profile or --profile-dir"));
    }
  } else if (errno != ENOENT) {
    return Fail(base::Error::Wrap(base::PathError("lstat", path, errno), "write profile " + path));
  }
  // JSON is also valid YAML flow syntax, so this text can stand in a .yaml file, and
  // IsRuntimeProfileOf can read it back with the JSON parser.
  std::string text = base::MarshalJSONIndent(doc) + "\n";
  if (auto written = base::WriteFile(path, text, 0600); !written) {
    return Fail(base::Error::Wrap(written.error(), "write profile " + path));
  }
  return path;
}

// The mark of ownership is health.url_file being exactly the alias's own URL file. Whatever cannot
// be read or parsed as JSON, such as a hand-written block-style YAML profile, counts as not ours
// and is left alone by WriteRuntimeProfile.
bool IsRuntimeProfileOf(const std::string& path, std::string_view alias,
                        const std::string& state_root) {
  auto text = base::ReadFile(path, base::kUserConfigFileLimit);
  if (!text) return false;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return false;
  auto h = doc->find("health");
  if (h == doc->end() || !h->is_object()) return false;
  auto u = h->find("url_file");
  auto want = ProfileHealthURLFile(alias, state_root);
  return u != h->end() && u->is_string() && want && u->get<std::string>() == *want;
}

// ---- processes

uint64_t ProcessStartTime(int pid) {
  auto st = readProcStat(pid);
  return st ? st->start_time : 0;
}

// A PID alone is no identity, since the kernel reuses it. With a recorded start time, PID and time
// must both match; without one, the full command line must.
bool RecordedProcessAlive(const ProcessIdentity& id) {
  auto st = readProcStat(id.pid);
  if (!st || !liveState(*st)) return false;
  if (id.start_time != 0) {
    if (st->start_time != id.start_time) return false;
  } else {
    std::vector<std::string> argv = readCmdline(id.pid);
    // The size test also guarantees that argv[0] exists for the next step. A blank recorded
    // directory or name can match nothing.
    if (id.profile_dir.empty() || id.profile_name.empty() || argv.size() != 6) return false;
    // The executable is taken from the process itself, so its path is not compared: a runtime
    // started from another install location still matches.
    std::vector<std::string> want = GrellixArgv(argv[0], id.profile_name, id.profile_dir);
    if (argv != want) return false;
  }
  return signalZeroAlive(id.pid);
}

// No identity check: whatever process has the PID now counts. It suits PIDs just read from tmux,
// not ones kept in a record.
bool PIDAlive(int pid) {
  auto st = readProcStat(pid);
  return st && liveState(*st) && signalZeroAlive(pid);
}

// Scans /proc for live processes of the same user whose command line is the run command for this
// profile. Blank arguments or an unreadable /proc give an empty list.
std::vector<ProcessIdentity> RuntimeProcessesOf(const std::string& profile_dir,
                                                const std::string& profile_name) {
  std::vector<ProcessIdentity> out;
  if (trimmed(profile_dir).empty() || trimmed(profile_name).empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const uid_t me = ::geteuid();
  while (struct dirent* e = ::readdir(proc)) {
    // Entries such as "self" or "meminfo" are not numbers and are skipped, and so is the launcher
    // itself.
    auto pid = base::Atoi(e->d_name);
    if (!pid || *pid <= 0 || *pid > INT32_MAX || *pid == ::getpid()) continue;
    struct stat st;
    std::string dir = std::string("/proc/") + e->d_name;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    ProcessIdentity id{.pid = static_cast<int>(*pid),
                       .start_time = 0,
                       .profile_dir = profile_dir,
                       .profile_name = profile_name};
    // The command-line identity: the record form without a start time.
    if (!RecordedProcessAlive(id)) continue;
    // Adding the start time once the command line has matched gives later stop and wait steps the
    // stronger identity. Should the process end in between, it is 0 and the command line decides
    // again.
    id.start_time = ProcessStartTime(id.pid);
    out.push_back(std::move(id));
  }
  ::closedir(proc);
  return out;
}

// A process already gone is a success, since the goal is reached. PIDs of 0 and below are skipped
// because kill would take them as process groups, and -1 as every process it may signal.
Status TerminateProcess(int pid) {
  if (pid <= 0) return Ok();
  if (::kill(pid, SIGTERM) == 0 || errno == ESRCH) return Ok();
  return Fail(base::Error::Errorf("terminate process {}: {}", pid, base::ErrnoText(errno)));
}

bool WaitForProcessExit(const std::function<bool()>& alive, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive()) return true;
    sleepFor(interval);
  }
  // A last look after the deadline: it catches an exit during the final sleep and gives a zero
  // timeout one real check.
  return !alive();
}

// already_stopped may be null. It is true when there was nothing to stop and turns false once a
// live process is found, even if stopping it then fails. There is no escalation to SIGKILL: a
// process that ignores SIGTERM ends in an error.
Status StopRecordedProcess(const ProcessIdentity& id, const Waits& waits, bool* already_stopped) {
  if (already_stopped != nullptr) *already_stopped = true;
  if (id.pid <= 0 || !RecordedProcessAlive(id)) return Ok();
  if (already_stopped != nullptr) *already_stopped = false;
  if (auto st = TerminateProcess(id.pid); !st) return st;
  // The wait tests the identity, not the bare PID, so a new process that gets the number meanwhile
  // counts as an exit.
  if (!WaitForProcessExit([&] { return RecordedProcessAlive(id); }, waits.stop_timeout,
                          waits.stop_interval)) {
    return Fail(base::Error::Errorf("process {} did not exit after SIGTERM", id.pid));
  }
  return Ok();
}

// ---- tmux

bool TmuxAvailable(const Runtime& rt) {
  auto r = rt.Run({"tmux", "-V"}, std::nullopt);
  return r && r->return_code == 0;
}

// The "=" asks tmux for an exact name; without it a target can also match another session by
// prefix. False covers a tmux that cannot be run as well as a missing session.
bool TmuxHasSessionName(const Runtime& rt, const std::string& session) {
  auto r = rt.Run({"tmux", "has-session", "-t", "=" + session}, std::nullopt);
  return r && r->return_code == 0;
}

// True when at least one pane is listed and all listed ones are dead: "1\n1" gives true, "1\n0"
// false. A failed or empty listing gives false, so doubt never marks a session as dead.
bool TmuxPanesDead(const Runtime& rt, const std::string& session) {
  auto r = rt.Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_dead}"}, std::nullopt);
  if (!r || r->return_code != 0) return false;
  bool any = false;
  for (const auto& line : base::Split(r->stdout_text, "\n")) {
    std::string dead = trimmed(line);
    if (dead.empty()) continue;
    if (dead != "1") return false;
    any = true;
  }
  return any;
}

bool TmuxSessionRunning(const Runtime& rt, const std::string& session) {
  return TmuxHasSessionName(rt, session) && !TmuxPanesDead(rt, session);
}

// Returns the scrollback from its start, with wrapped lines joined. A failure gives an empty
// string, the same as a blank pane.
std::string TmuxPaneText(const Runtime& rt, const std::string& session) {
  // "=name:": the session's current window, its active pane (a bare "=name" names no pane).
  auto r = rt.Run({"tmux", "capture-pane", "-p", "-J", "-S", "-", "-t", "=" + session + ":"},
                  std::nullopt);
  if (!r || r->return_code != 0) return "";
  return r->stdout_text;
}

// The order matters: respawn-pane comes last because the new process takes the session's
// environment as it stands at that moment. The command is already quoted for the shell; tmuxQuote
// adds the layer for tmux's own parser. The -k ends the shell that new-session put in the pane.
std::string TmuxLaunchScript(const std::string& session, const std::string& pane,
                             const std::string& command, const EnvOverrides& env) {
  std::string target = tmuxQuote("=" + session);
  std::string script;
  // Dropped names leave the session's environment too, so a tmux server that was started
  // with them (the operator's own) does not hand them to the runtime.
  std::vector<std::string> dropped = env.unset;
  // Sorted so that equal input gives an identical script.
  std::sort(dropped.begin(), dropped.end());
  for (const auto& name : dropped) {
    if (env.set.count(name) != 0) continue;
    // With -r the name is removed before a process starts. Merely unsetting it in the session
    // would let the server's global value show through.
    script += "set-environment -t " + target + " -r " + tmuxQuote(name) + "\n";
  }
  for (const auto& [name, value] : env.set) {
    script +=
        "set-environment -t " + target + " " + tmuxQuote(name) + " " + tmuxQuote(value) + "\n";
  }
  // exec: the pane's process is the runtime itself, not a shell waiting for it.
  script += "respawn-pane -k -t " + tmuxQuote(pane) + " " + tmuxQuote("exec " + command) + "\n";
  return script;
}

// Creates the session with a plain shell, finds its pane, then sources a script that sets the
// environment and swaps the shell for the runtime. The script goes in through stdin, so override
// values do not appear in a tmux command line. Callers must check return_code: tmux refusing a
// step can come back as a result rather than a failure.
Result<CompletedProcess> StartTmux(const Runtime& rt, const std::string& session,
                                   const std::string& executable, const std::string& profile_name,
                                   const std::string& profile_dir, const EnvOverrides& env) {
  // tmux (and a server it starts) gets the reduced environment; the overrides travel in the
  // script alone.
  EnvOverrides tmux_env{.unset = env.unset, .set = {}};
  auto kill = [&] { (void)rt.Run({"tmux", "kill-session", "-t", "=" + session}, tmux_env); };
  auto created = rt.Run({"tmux", "new-session", "-d", "-s", session}, tmux_env);
  if (!created) return Fail(created.error());
  // No kill here: new-session also fails on a duplicate name, and that session would not be this
  // call's to end.
  if (created->return_code != 0) return created;

  // A pane id such as %3 stays valid whatever window and pane numbering the user's tmux
  // configuration sets.
  auto panes = rt.Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_id}"}, tmux_env);
  if (!panes) {
    kill();
    return Fail(panes.error());
  }
  if (panes->return_code != 0) {
    kill();
    return Fail(base::Error::New("tmux list-panes failed: " + firstNonBlankOutput(*panes)));
  }
  std::string pane;
  for (const auto& line : base::Split(panes->stdout_text, "\n")) {
    pane = trimmed(line);
    if (!pane.empty()) break;
  }
  if (pane.empty()) {
    kill();
    return Fail(base::Error::New("tmux list-panes returned no pane id for session " + session));
  }
  std::string script =
      TmuxLaunchScript(session, pane, GrellixCommand(executable, profile_name, profile_dir), env);
  auto sourced = rt.RunInput({"tmux", "source-file", "-"}, tmux_env, script);
  if (!sourced || sourced->return_code != 0) kill();
  if (!sourced) return Fail(sourced.error());
  if (sourced->return_code != 0) {
    // tmux echoes the failing script line, which may hold a value: keep it out of the error.
    CompletedProcess out;
    out.return_code = sourced->return_code;
    out.stderr_text =
        "tmux source-file - exited with status " + std::to_string(sourced->return_code);
    return out;
  }
  return sourced;
}

// Ends the runtimes first, then the session. If a runtime survives SIGTERM past the timeout, an
// error is returned and the session is left in place for another try.
Status StopTmuxSession(const Runtime& rt, const std::string& session, const Waits& waits,
                       bool* already_stopped) {
  if (already_stopped != nullptr) *already_stopped = true;
  if (!TmuxHasSessionName(rt, session)) return Ok();
  if (already_stopped != nullptr) *already_stopped = false;
  // The runtime takes SIGTERM as its stop signal; the SIGHUP of kill-session is none. A dead
  // pane (remain-on-exit) keeps the PID its runtime had, which may be another process's now.
  auto panes = rt.Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_dead} #{pane_pid}"},
                      std::nullopt);
  std::vector<int> pids;
  if (panes && panes->return_code == 0) {
    for (const auto& line : base::Split(panes->stdout_text, "\n")) {
      std::string fields = trimmed(line);
      auto blank = fields.find(' ');
      // A live pane prints "0 4321" and gives PID 4321; "1 4321" is a dead pane and is skipped.
      if (blank == std::string::npos || fields.substr(0, blank) == "1") continue;
      auto pid = base::Atoi(trimmed(fields.substr(blank + 1)));
      if (pid && *pid > 0 && *pid <= INT32_MAX) pids.push_back(static_cast<int>(*pid));
    }
  }
  // All panes are signalled before the first wait, so their runtimes shut down side by side. The
  // waits below each have the full stop timeout, so the total can reach that timeout times the
  // number of panes.
  for (int pid : pids) {
    if (!PIDAlive(pid)) continue;
    if (auto st = TerminateProcess(pid); !st) return st;
  }
  for (int pid : pids) {
    if (!WaitForProcessExit([pid] { return PIDAlive(pid); }, waits.stop_timeout,
                            waits.stop_interval)) {
      return Fail(base::Error::Errorf("process {} did not exit after SIGTERM", pid));
    }
  }
  if (!TmuxHasSessionName(rt, session)) return Ok();
  auto killed = rt.Run({"tmux", "kill-session", "-t", "=" + session}, std::nullopt);
  if (!killed) return Fail(killed.error());
  if (killed->return_code != 0) {
    // The session ends by itself when its runtime's pane closes, and the server with it when
    // it was the last: a kill that lost that race finds nothing left to stop.
    if (!TmuxHasSessionName(rt, session)) return Ok();
    return Fail(base::Error::New("tmux kill-session failed: " + firstNonBlankOutput(*killed)));
  }
  return Ok();
}

// ---- health

std::string ReadHealthURL(const std::string& path) {
  if (trimmed(path).empty()) return "";
  auto text = base::ReadFile(path, kHealthURLFileLimit);
  return text ? trimmed(*text) : std::string();
}

std::string NormalizeHealthBaseURL(std::string_view text) {
  std::string s = trimmed(text);
  for (std::string_view suffix : {"/healthz", "/readyz"}) {
    if (s.size() >= suffix.size() &&
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
      s.resize(s.size() - suffix.size());
    }
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A leftover file would make the first poll probe the previous runtime's address. The unlink
// result is ignored because a missing file is the normal case.
void ClearHealthURLFile(std::string_view alias, const std::string& root) {
  auto path = ProfileHealthURLFile(alias, root);
  if (path) ::unlink(path->c_str());
}

// Polls until the runtime is healthy, has stopped running or the time is up, and returns the last
// round's findings. Readiness is reported but not waited for. At least one round runs, even with a
// zero timeout.
HealthWaitResult WaitForRuntimeHealth(const Runtime& rt, std::string_view alias,
                                      const std::string& root, const std::string& mode,
                                      const ProcessIdentity& process, const std::string& session,
                                      const Waits& waits) {
  std::string health_file = ProfileHealthURLFile(alias, root).value_or("");
  std::string tmux_session = session;
  if (tmux_session.empty()) tmux_session = TmuxSessionName(alias, root).value_or("");
  // The mode decides what counts as running: a session with a pane that is not dead, or the
  // recorded process. Another mode counts as not running, which ends the wait after one round.
  auto running = [&] {
    if (mode == "tmux") return !tmux_session.empty() && TmuxSessionRunning(rt, tmux_session);
    if (mode == "process") return process.pid > 0 && RecordedProcessAlive(process);
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + waits.health_timeout;
  for (;;) {
    HealthWaitResult r;
    r.running = running();
    // The file is read anew in each round, since the runtime writes it some time after its start.
    r.probe = ProbeHealthEndpoints(ReadHealthURL(health_file));
    r.health_url = r.probe.healthz.url;
    r.healthy = r.probe.healthz.ok;
    r.ready = r.probe.readyz.ok;
    // The deadline is tested after the probes, so the last round can overrun it by the time those
    // take.
    if (r.healthy || !r.running || std::chrono::steady_clock::now() >= deadline) return r;
    sleepFor(waits.health_interval);
  }
}

namespace {

// A runtime of the alias that still runs in the mode this start does not use, stopped the way
// `runtimes stop` stops it (with the replace budget): in tmux mode the recorded detached
// process; in process mode the runtime a tmux session was running, found by its run command,
// since tmux cannot be reached from here.
Status stopOtherMode(const StartRequest& req, bool tmux_mode) {
  if (tmux_mode) {
    if (req.previous.pid > 0 && RecordedProcessAlive(req.previous)) {
      return StopRecordedProcess(req.previous, req.waits);
    }
    return Ok();
  }
  if (req.previous_mode != "tmux") return Ok();
  // The recorded profile comes first: the request may name a new one, while the old runtime still
  // has the old one on its command line.
  std::string dir = firstNonBlank(req.previous.profile_dir, req.profile_dir);
  std::string name = firstNonBlank(req.previous.profile_name, req.profile_name);
  for (const auto& id : RuntimeProcessesOf(dir, name)) {
    if (auto st = StopRecordedProcess(id, req.waits); !st) return st;
  }
  return Ok();
}

// Here started means healthy, not merely launched; launched and already_running are set by the
// caller beforehand.
LaunchResult withHealth(LaunchResult l, const HealthWaitResult& h) {
  l.started = h.healthy;
  l.healthy = h.healthy;
  l.running = h.running;
  l.ready = h.ready;
  l.health_url = h.health_url;
  return l;
}

}  // namespace

// Fails when something could not be stopped or launched. A runtime that runs without becoming
// healthy is still a successful result, with healthy false, so callers need to read the fields.
Result<LaunchResult> StartOrReuse(const Runtime& rt_in, const StartRequest& req) {
  Runtime rt = WithDefaults(rt_in);
  auto session = TmuxSessionName(req.alias, req.state_root);
  if (!session) return Fail(session.error());
  auto log_path = LogPath(req.alias, req.state_root);
  if (!log_path) return Fail(log_path.error());
  std::string command = GrellixCommand(req.executable, req.profile_name, req.profile_dir);

  bool tmux_mode = TmuxAvailable(rt);
  // Done before either mode goes on, because two runtimes of one alias would share the same health
  // URL file.
  if (auto st = stopOtherMode(req, tmux_mode); !st) return Fail(st.error());
  if (!tmux_mode) {
    // A session of the alias (a pane kept by remain-on-exit) would outlive the switch to
    // process mode: it ends here when tmux can be run, else at the next stop.
    if (auto st = StopTmuxSession(rt, *session, req.waits); !st) return Fail(st.error());
  }
  if (tmux_mode) {
    LaunchResult l;
    l.mode = "tmux";
    l.command = command;
    l.session_name = *session;
    if (TmuxHasSessionName(rt, *session)) {
      // A session whose runtime ended (its pane kept by remain-on-exit), or one left behind
      // while the alias ran as a process, is no runtime to reuse: it is replaced.
      if (!req.replace && req.previous_mode != "process" && !TmuxPanesDead(rt, *session)) {
        // A reused runtime keeps its old command and environment; changed settings in the request
        // take effect only with replace. It is not relaunched if its health check fails.
        l.already_running = true;
        return withHealth(l, WaitForRuntimeHealth(rt, req.alias, req.state_root, "tmux",
                                                  req.previous, *session, req.waits));
      }
      if (auto st = StopTmuxSession(rt, *session, req.waits); !st) return Fail(st.error());
    }
    // It has to be between stop and start: any later, it could delete the address the new runtime
    // has just written.
    ClearHealthURLFile(req.alias, req.state_root);
    auto started =
        StartTmux(rt, *session, req.executable, req.profile_name, req.profile_dir, req.env);
    if (!started) return Fail(started.error());
    if (started->return_code != 0) {
      return Fail(base::Error::New("tmux launch failed: " + firstNonBlankOutput(*started)));
    }
    l.launched = true;
    return withHealth(
        l, WaitForRuntimeHealth(rt, req.alias, req.state_root, "tmux", {}, *session, req.waits));
  }

  LaunchResult l;
  l.mode = "process";
  l.command = command;
  l.log_path = *log_path;
  if (req.previous.pid > 0 && RecordedProcessAlive(req.previous)) {
    if (!req.replace) {
      l.already_running = true;
      l.pid = req.previous.pid;
      // A record without a start time gets one here, so the caller can store the stronger identity
      // from now on.
      l.pid_start_time = req.previous.start_time != 0 ? req.previous.start_time
                                                      : ProcessStartTime(req.previous.pid);
      return withHealth(l, WaitForRuntimeHealth(rt, req.alias, req.state_root, "process",
                                                req.previous, "", req.waits));
    }
    // The old runtime removes the health URL file when it stops: it must be gone before the
    // new one writes its own.
    if (auto st = StopRecordedProcess(req.previous, req.waits); !st) return Fail(st.error());
  }
  ClearHealthURLFile(req.alias, req.state_root);
  auto proc =
      rt.Start(GrellixArgv(req.executable, req.profile_name, req.profile_dir), req.env, *log_path);
  if (!proc) return Fail(proc.error());
  l.launched = true;
  l.pid = (*proc)->PID();
  l.pid_start_time = ProcessStartTime(l.pid);
  // Watches for a runtime that quits right after its launch, so that its exit code can be reported
  // instead of a bare health failure.
  auto window_end = std::chrono::steady_clock::now() + req.waits.early_exit_window;
  std::optional<int> code = (*proc)->Poll();
  while (!code && std::chrono::steady_clock::now() < window_end) {
    sleepFor(req.waits.early_exit_interval);
    code = (*proc)->Poll();
  }
  if (!code) code = (*proc)->Poll();
  // Any exit within the window, even with code 0, ends the launch here: launched stays true, the
  // exit code is set, and no health wait follows.
  if (code) {
    l.exit_code = *code;
    return l;
  }
  ProcessIdentity id{.pid = l.pid,
                     .start_time = l.pid_start_time,
                     .profile_dir = req.profile_dir,
                     .profile_name = req.profile_name};
  return withHealth(
      l, WaitForRuntimeHealth(rt, req.alias, req.state_root, "process", id, "", req.waits));
}

}  // namespace grellix::quarnplugin::session
