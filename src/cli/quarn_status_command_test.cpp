#include "cli/quarn_status_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/quarn_command.h"
#include "quarnplugin/quarnplugin.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

extern "C" char** environ;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "grellix-qst-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A host: a PATH of its own (holding what the test puts there), a Quarn home and the fake
// app-server's scenario and log.
struct Host {
  Host() {
    fs::create_directories(bin());
    fs::create_directories(home());
  }
  std::string bin() const { return dir.File("bin"); }
  std::string home() const { return dir.File("quarn-home"); }
  std::string log() const { return dir.File("received.log"); }
  void AddFakeQuarn() { fs::create_symlink(GRELLIX_FAKE_APP_SERVER, bin() + "/quarn"); }
  void AddStub(const std::string& name, const std::string& body = "exit 0") {
    WriteScript(bin() + "/" + name, body);
  }
  EnvLookup Env() const {
    std::map<std::string, std::string> vars = {
        {"PATH", bin()}, {"QUARN_HOME", home()}, {"HOME", dir.path}};
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  QuarnStatusOptions Options(const std::string& scenario = "") const {
    QuarnStatusOptions o;
    o.probe_command_timeout = std::chrono::seconds(10);
    o.start_budget = std::chrono::seconds(10);
    // The probes run with it too: their wrapper scripts need the system's tools.
    const char* system_path = std::getenv("PATH");
    o.bridge.child_env = std::vector<std::string>{
        "PATH=" + bin() + ":" + (system_path ? system_path : ""),
        "FAKE_APP_SERVER_SCENARIO=" + scenario, "FAKE_APP_SERVER_LOG=" + log()};
    o.bridge.restart_backoff_initial = std::chrono::milliseconds(20);
    o.bridge.restart_backoff_max = std::chrono::milliseconds(50);
    o.bridge.kill_grace = std::chrono::milliseconds(300);
    o.executable_path = [] { return std::string("/usr/bin/env"); };
    return o;
  }
  std::string Received() const { return ReadText(log()); }
  TempDir dir;
};

// Processes whose parent is this one.
int ChildProcesses() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string stat = ReadText(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == self;
  }
  return n;
}

struct Run {
  base::Status status;
  std::string out;
};

Run RunQuarn(const EnvLookup& env, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto group = newQuarnCommand(env, out, err);
  group->SetArgs(args);
  Run r;
  r.status = group->ExecuteContext(base::Context::Background());
  r.out = out.str();
  return r;
}

TEST(QuarnGuides, PreferredMethodByPATH) {
  struct Case {
    std::vector<std::string> stubs;
    std::string preferred;
    std::string fallback;
  };
  for (const Case& c : std::vector<Case>{{{}, "npm", "brew install quarn"},
                                         {{"brew"}, "homebrew", "npm install -g @velmar/quarn"},
                                         {{"npm"}, "npm", "brew install quarn"},
                                         {{"npm", "brew"}, "npm", "brew install quarn"}}) {
    Host host;
    for (const auto& s : c.stubs) host.AddStub(s);
    EXPECT_EQ(preferredQuarnInstallMethod(host.Env()).name, c.preferred);
    auto report = inspectQuarnStatus(host.Env(), host.Options());
    EXPECT_EQ(report.preferred_install_method, c.preferred);
    EXPECT_EQ(report.fallback_install_commands, std::vector<std::string>{c.fallback});
  }
}

TEST(QuarnGuides, TextOfEachAction) {
  Host host;
  host.AddStub("brew");
  struct Case {
    std::string action;
    std::string text;
  };
  for (const Case& c :
       std::vector<Case>{{"upgrade",
                          "Upgrade Quarn using the same package manager that installed it.\n"
                          "Preferred on this host: homebrew\n"
                          "  brew upgrade quarn\n"
                          "Fallbacks:\n"
                          "  npm: npm i -g @velmar/quarn@latest\n"
                          "Docs: https://developers.velmar.com/quarn/cli\n"},
                         {"install",
                          "Install Quarn with one of the supported package managers below.\n"
                          "Preferred on this host: homebrew\n"
                          "  brew install quarn\n"
                          "Fallbacks:\n"
                          "  npm: npm install -g @velmar/quarn\n"
                          "Docs: https://developers.velmar.com/quarn/cli\n"},
                         {"uninstall",
                          "Remove Quarn with the same package manager that installed it.\n"
                          "Preferred on this host: homebrew\n"
                          "  brew uninstall quarn\n"
                          "Fallbacks:\n"
                          "  npm: npm uninstall -g @velmar/quarn\n"
                          "Docs: https://developers.velmar.com/quarn/cli\n"}}) {
    auto r = RunQuarn(host.Env(), {c.action});
    ASSERT_TRUE(r.status) << r.status.error().what();
    EXPECT_EQ(r.out, c.text);
  }
}

TEST(QuarnGuides, JSON) {
  Host host;
  auto r = RunQuarn(host.Env(), {"install", "--json"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"action\": \"install\",\n"
            "  \"docs_url\": \"https://developers.velmar.com/quarn/cli\",\n"
            "  \"methods\": [\n"
            "    {\n"
            "      \"name\": \"homebrew\",\n"
            "      \"install_command\": \"brew install quarn\",\n"
            "      \"upgrade_command\": \"brew upgrade quarn\",\n"
            "      \"uninstall_command\": \"brew uninstall quarn\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"npm\",\n"
            "      \"install_command\": \"npm install -g @velmar/quarn\",\n"
            "      \"upgrade_command\": \"npm i -g @velmar/quarn@latest\",\n"
            "      \"uninstall_command\": \"npm uninstall -g @velmar/quarn\"\n"
            "    }\n"
            "  ],\n"
            "  \"preferred_method\": \"npm\"\n"
            "}\n");
}

TEST(QuarnGroup, ChildrenInOrder) {
  std::ostringstream out, err;
  auto group = newQuarnCommand(EnvLookup(), out, err);
  std::vector<std::string> names;
  for (auto* c : group->Commands()) names.push_back(c->Name());
  // Exactly these six, as the group lists them (by name).
  EXPECT_EQ(names, (std::vector<std::string>{"assistant", "install", "plugin", "status",
                                             "uninstall", "upgrade"}));
  std::string listing = group->UsageString();
  size_t at = 0;
  for (const auto& name : names) {
    size_t found = listing.find("  " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << " in\n" << listing;
    at = found;
  }
}

TEST(QuarnStatus, MissingStartsNoBridgeAndPrintsTwoSections) {
  Host host;
  auto report = inspectQuarnStatus(host.Env(), host.Options());
  EXPECT_EQ(report.state, "missing");
  EXPECT_FALSE(report.detected);
  EXPECT_FALSE(report.plugin_installed);
  EXPECT_EQ(report.plugin_dir, quarnplugin::PluginTargetDir(host.home()));
  EXPECT_FALSE(report.plugin_matches_current_binary.has_value());
  EXPECT_FALSE(fs::exists(host.log()));
  std::ostringstream text;
  printQuarnStatus(text, report);
  EXPECT_EQ(text.str(),
            "Quarn:\n"
            "  State: missing\n"
            "\n"
            "Commands:\n"
            "  Install: npm install -g @velmar/quarn\n"
            "  Docs: https://developers.velmar.com/quarn/cli\n");
  auto j = quarnStatusJSON(report);
  EXPECT_EQ(j.dump(),
            "{\"state\":\"missing\",\"docs_url\":\"https://developers.velmar.com/quarn/cli\","
            "\"detected\":false,\"app_server_supported\":false,\"plugin_installed\":false,"
            "\"plugin_dir\":\"" +
                report.plugin_dir +
                "\",\"current_grellix_path\":\"/usr/bin/env\",\"preferred_install_method\":\"npm\","
                "\"recommended_install_command\":\"npm install -g @velmar/quarn\","
                "\"recommended_upgrade_command\":\"npm i -g @velmar/quarn@latest\","
                "\"recommended_uninstall_command\":\"npm uninstall -g @velmar/quarn\","
                "\"fallback_install_commands\":[\"brew install quarn\"],\"bridge_ready\":false}");
}

TEST(QuarnStatus, UnsupportedAppServer) {
  struct Case {
    std::string script;
    std::string error;
    // Generous for a probe that must finish; short for the one that must time out.
    std::chrono::milliseconds timeout;
  };
  for (const Case& c : std::vector<Case>{
           {"[ \"$1\" = --version ] && { echo 'quarn 9.1'; exit 0; }\nexit 3", "exit status 3",
            std::chrono::seconds(60)},
           {"[ \"$1\" = --version ] && exit 0\necho 'no such mode' >&2\nexit 2", "no such mode",
            std::chrono::seconds(60)},
           {"exec sleep 30", "timed out after 200ms", std::chrono::milliseconds(200)}}) {
    Host host;
    host.AddStub("quarn", c.script);
    auto opts = host.Options();
    opts.probe_command_timeout = c.timeout;
    auto report = inspectQuarnStatus(host.Env(), opts);
    EXPECT_EQ(report.state, "unsupported");
    EXPECT_TRUE(report.detected);
    EXPECT_EQ(report.path, host.bin() + "/quarn");
    EXPECT_EQ(report.app_server_support_error, c.error);
    EXPECT_FALSE(fs::exists(host.log()));
    std::ostringstream text;
    printQuarnStatus(text, report);
    EXPECT_THAT(text.str(), HasSubstr("  app-server: unavailable (" + c.error + ")\n"));
    EXPECT_THAT(text.str(), Not(HasSubstr("Assistant: grellix quarn assistant")));
  }
}

// Gone, or a zombie its new parent has yet to reap.
bool ProcessGone(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// issue 35: a probe's time-out ends what a wrapper that does not exec started, for both the
// --version and the app-server --help probe.
TEST(QuarnStatus, ATimedOutProbeEndsTheWrappersChildren) {
  Host host;
  const std::string version_pid = host.dir.File("version.pid");
  const std::string help_pid = host.dir.File("help.pid");
  host.AddStub("quarn",
               "case \"$1\" in\n"
               "  --version) sleep 37 & echo $! > " +
                   version_pid +
                   "; wait ;;\n"
                   "  app-server) sleep 38 & echo $! > " +
                   help_pid +
                   "; wait ;;\n"
                   "esac");
  auto opts = host.Options();
  // Long enough for the wrapper to start its child and write the pid first, well short of
  // the child's own end.
  opts.probe_command_timeout = std::chrono::seconds(3);
  auto report = inspectQuarnStatus(host.Env(), opts);
  EXPECT_EQ(report.state, "unsupported");
  EXPECT_EQ(report.app_server_support_error, "timed out after 3s");
  EXPECT_EQ(report.version, "");
  for (const auto& file : {version_pid, help_pid}) {
    std::string text = ReadText(file);
    ASSERT_FALSE(text.empty()) << file;
    pid_t pid = std::stoi(text);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }))
        << file << ": sleep " << pid << " outlived the probe";
  }
}

// issue 38: a probe whose wrapper exits at once but leaves a child holding its output keeps
// its answer, and that child ends with the probe.
TEST(QuarnStatus, AProbeWhoseWrapperLeavesAChildKeepsItsAnswer) {
  Host host;
  const std::string version_pid = host.dir.File("version.pid");
  const std::string help_pid = host.dir.File("help.pid");
  host.AddStub("quarn",
               "case \"$1\" in\n"
               "  --version) sleep 37 & echo $! > " +
                   version_pid +
                   "; echo 'quarn 9.9.9'; exit 0 ;;\n"
                   "  app-server) sleep 38 & echo $! > " +
                   help_pid +
                   "; echo 'no app-server here' >&2; exit 2 ;;\n"
                   "esac");
  auto opts = host.Options();
  // Far beyond any wait: only an answer taken once the wrapper exited can pass.
  opts.probe_command_timeout = std::chrono::seconds(25);
  auto report = inspectQuarnStatus(host.Env(), opts);
  EXPECT_EQ(report.version, "quarn 9.9.9");
  EXPECT_EQ(report.state, "unsupported");
  EXPECT_EQ(report.app_server_support_error, "no app-server here");
  for (const auto& file : {version_pid, help_pid}) {
    std::string text = ReadText(file);
    ASSERT_FALSE(text.empty()) << file;
    pid_t pid = std::stoi(text);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }))
        << file << ": sleep " << pid << " outlived the probe";
  }
}

// issue 41: a probe's answer is its own: what the direct child wrote by its exit (not what a
// child it left behind writes after), at most a short line; a version printed before the probe
// closed its output and outlived its time-out is kept, with the time-out said.
TEST(QuarnStatus, AProbesAnswerIsItsOwn) {
  struct Case {
    std::string name;
    std::string version_branch;  // what `quarn --version` does
    std::chrono::nanoseconds timeout;
    std::string version;  // empty: at most kVersionOutputLimit bytes of anything
  };
  const Case cases[] = {
      {"a child left behind writes once the wrapper has exited",
       "(while ! grep -q '^[0-9]* ([^)]*) Z' /proc/$$/stat; do sleep 0.01; done; sleep 0.1; "
       "while :; do echo noise; sleep 0.01; done) & echo 'quarn 9.9.9'; exit 0",
       std::chrono::seconds(25), "quarn 9.9.9"},
      // issue 73: the answer is the last line it wrote by its exit; a job it started writes
      // while it still runs counts (not what a job writes after).
      {"a job it started writes while it still runs",
       "echo 'quarn 9.9.9'; (while :; do echo noise; sleep 0.01; done) & sleep 0.3; exit 0",
       std::chrono::seconds(25), "noise"},
      {"a banner line, then the version", "echo 'Quarn CLI'; echo; echo 'quarn 9.9.9  '",
       std::chrono::seconds(25), "quarn 9.9.9"},
      {"8 MiB, then the version",
       "head -c 8388608 /dev/zero | tr '\\0' x; echo; echo 'quarn 9.9.9'", std::chrono::seconds(25),
       "quarn 9.9.9"},
      {"a child left behind writes 8 MiB",
       "(head -c 8388608 /dev/zero | tr '\\0' x; echo) & echo 'quarn 9.9.9'; exit 0",
       std::chrono::seconds(25), ""},
      {"prints, closes its output and outlives the time-out",
       "echo 'quarn 9.9.9'; exec >&- 2>&-; sleep 30", std::chrono::seconds(1),
       "quarn 9.9.9 (--version timed out after 1s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.AddStub("quarn", "case \"$1\" in\n  --version) " + c.version_branch +
                              " ;;\n  app-server) echo 'no app-server here' >&2; exit 2 ;;\nesac");
    auto opts = host.Options();
    opts.probe_command_timeout = c.timeout;
    auto report = inspectQuarnStatus(host.Env(), opts);
    if (!c.version.empty()) {
      EXPECT_EQ(report.version, c.version);
    }
    EXPECT_LE(report.version.size(), base::kVersionOutputLimit + 64);
    EXPECT_LT(quarnStatusJSON(report).dump().size(), 16u * 1024);
    EXPECT_EQ(report.app_server_support_error, "no app-server here");
  }
}

TEST(QuarnStatus, ReadyStartsOneProbeThread) {
  Host host;
  host.AddFakeQuarn();
  auto report = inspectQuarnStatus(host.Env(), host.Options());
  EXPECT_EQ(report.state, "ready");
  EXPECT_EQ(report.assistant_state, "ready");
  EXPECT_EQ(report.version, "quarn 0.0.0-test");
  EXPECT_TRUE(report.app_server_supported);
  EXPECT_TRUE(report.bridge_ready);
  std::string received = host.Received();
  EXPECT_THAT(received, HasSubstr("\"method\":\"thread/start\""));
  EXPECT_THAT(received, HasSubstr("\"approvalPolicy\":\"never\""));
  EXPECT_THAT(received, HasSubstr("\"sandbox\":\"danger-full-access\""));
  EXPECT_THAT(received, HasSubstr("\"ephemeral\":true"));
  EXPECT_THAT(received, HasSubstr("Stay focused on this workspace root: "));
  EXPECT_THAT(received, Not(HasSubstr("\"model\"")));
  // The snapshot comes last in the JSON, taken once the bridge started (before the probe).
  ASSERT_TRUE(report.snapshot.has_value());
  auto j = quarnStatusJSON(report);
  ASSERT_TRUE(j.contains("snapshot"));
  EXPECT_EQ(std::prev(j.end()).key(), "snapshot");
  const auto& snap = j["snapshot"];
  EXPECT_EQ(snap["command"], "quarn");
  EXPECT_EQ(snap["command_args"].dump(), R"(["app-server"])");
  EXPECT_EQ(snap["ready"], true);
  EXPECT_EQ(snap["initialize_info"]["user_agent"], "quarn-fake/0.0.0");
  EXPECT_EQ(snap["requires_velmar_auth"], false);
  EXPECT_EQ(snap["account"].dump(),
            R"({"type":"pellora","email":"op@example.test","plan_type":"plus"})");
  EXPECT_FALSE(snap.contains("thread"));
  std::ostringstream text;
  printQuarnStatus(text, report);
  EXPECT_THAT(text.str(), HasSubstr("Quarn app / bridge:\n  app-server: supported\n"
                                    "  Bridge: ready\n  Assistant readiness: ready\n"
                                    "  Assistant: grellix quarn assistant\n"
                                    "  Account: op@example.test (plus)\n"));
}

// issue 38: the snapshot's command line leaves through the one command-line rule, as the
// running agent's status route shows it.
TEST(QuarnStatus, TheSnapshotsCommandLineIsMasked) {
  Host host;
  host.AddFakeQuarn();
  EnvLookup base_env = host.Env();
  EnvLookup env = [base_env](std::string_view name) -> std::optional<std::string> {
    if (name == "GRELLIX_QUARN_APP_SERVER_CMD") return std::string("quarn");
    if (name == "GRELLIX_QUARN_APP_SERVER_ARGS") {
      return std::string(
          "app-server --token T1-SECRET --api-key=K2-SECRET --url https://u:P3-SECRET@h.example/x");
    }
    return base_env(name);
  };
  auto report = inspectQuarnStatus(env, host.Options());
  ASSERT_TRUE(report.snapshot.has_value()) << report.bridge_error;
  std::string json = quarnStatusJSON(report).dump();
  for (const char* secret : {"T1-SECRET", "K2-SECRET", "P3-SECRET"}) {
    EXPECT_THAT(json, Not(HasSubstr(secret))) << json;
  }
  EXPECT_EQ(
      (*report.snapshot)["command_args"].dump(),
      R"(["app-server","--token","[REDACTED]","--api-key=[REDACTED]","--url","https://[REDACTED]@h.example/x"])");
}

TEST(QuarnStatus, LoggedOutStartsNoThread) {
  Host host;
  host.AddFakeQuarn();
  auto report = inspectQuarnStatus(host.Env(), host.Options("logged-out"));
  EXPECT_EQ(report.state, "logged_out");
  EXPECT_EQ(report.assistant_state, "logged_out");
  EXPECT_THAT(host.Received(), HasSubstr("account/read"));
  EXPECT_THAT(host.Received(), Not(HasSubstr("thread/start")));
  ASSERT_TRUE(report.snapshot.has_value());
  EXPECT_EQ((*report.snapshot)["requires_velmar_auth"], true);
  EXPECT_FALSE(report.snapshot->contains("account"));
  std::ostringstream text;
  printQuarnStatus(text, report);
  EXPECT_THAT(text.str(), HasSubstr("  Assistant readiness: logged_out\n"));
}

TEST(QuarnStatus, FailedProbeIsBridgeReady) {
  Host host;
  host.AddFakeQuarn();
  auto report = inspectQuarnStatus(host.Env(), host.Options("error=thread/start:no threads"));
  EXPECT_EQ(report.state, "bridge_ready");
  EXPECT_EQ(report.assistant_state, "unavailable");
  EXPECT_THAT(report.assistant_error, HasSubstr("no threads"));
}

TEST(QuarnStatus, BridgeThatNeverStartsIsAnErrorAndLeavesNoChild) {
  Host host;
  host.AddFakeQuarn();
  auto opts = host.Options("ignore-eof,missing=initialize");
  opts.start_budget = std::chrono::milliseconds(1500);
  opts.bridge.child_env->push_back("FAKE_APP_SERVER_ENV=" + host.dir.File("env.txt"));
  auto report = inspectQuarnStatus(host.Env(), opts);
  EXPECT_EQ(report.state, "error");
  EXPECT_EQ(report.bridge_error, "context deadline exceeded");
  EXPECT_FALSE(report.snapshot.has_value());
  EXPECT_FALSE(report.bridge_ready);
  EXPECT_THAT(quarnStatusJSON(report).dump(), Not(HasSubstr("snapshot")));
  // A fake that was started (and ignores the end of its input) is ended and reaped.
  EXPECT_EQ(ChildProcesses(), 0);
}

// issue 31 decided: beside the wait's own error the report gives the bridge's last error.
TEST(QuarnStatus, AFailedStartReportsTheBridgesLastError) {
  Host host;
  host.AddFakeQuarn();
  auto opts = host.Options("exit-at-once=5");
  // Room for at least one start to fail on a loaded machine (a sanitizer build).
  opts.start_budget = std::chrono::seconds(3);
  auto report = inspectQuarnStatus(host.Env(), opts);
  EXPECT_EQ(report.state, "error");
  EXPECT_EQ(report.bridge_error, "context deadline exceeded");
  // The start's own error (the handshake's, or the exit's when the child went first).
  EXPECT_THAT(report.last_error,
              ::testing::AnyOf(HasSubstr("initialize"), HasSubstr("exit status 5")));
  EXPECT_THAT(quarnStatusJSON(report).dump(),
              HasSubstr("\"bridge_error\":\"context deadline exceeded\",\"last_error\":\"" +
                        report.last_error + "\""));
  std::ostringstream text;
  printQuarnStatus(text, report);
  EXPECT_THAT(text.str(), HasSubstr("  Bridge error: context deadline exceeded\n"
                                    "  Bridge last error: " +
                                    report.last_error + "\n"));
}

// issue 31 decided: on a terminal what the app-server said cannot steer it.
TEST(QuarnStatus, ATerminalGetsControlsMadeVisible) {
  QuarnStatusReport r;
  r.state = "bridge_ready";
  r.detected = true;
  r.app_server_supported = true;
  r.assistant_error = "thread/start failed: \x1b]0;PWNED\x07\x1b[2Jgone";
  std::ostringstream piped, terminal;
  printQuarnStatus(piped, r);
  printQuarnStatus(terminal, r, /*terminal=*/true);
  EXPECT_THAT(piped.str(), HasSubstr("\x1b]0;PWNED\x07\x1b[2Jgone"));
  EXPECT_EQ(terminal.str().find('\x1b'), std::string::npos);
  EXPECT_THAT(terminal.str(), HasSubstr("Assistant error: thread/start failed: \\x1b]0;PWNED\\x07"
                                        "\\x1b[2Jgone\n"));
}

TEST(QuarnStatus, PluginHintAgainstThisBinary) {
  Host host;
  auto installed = quarnplugin::Install(host.home(), "/usr/bin/true");
  ASSERT_TRUE(installed) << installed.error().what();
  auto report = inspectQuarnStatus(host.Env(), host.Options());
  EXPECT_TRUE(report.plugin_installed);
  ASSERT_TRUE(report.plugin_matches_current_binary.has_value());
  EXPECT_FALSE(*report.plugin_matches_current_binary);
  EXPECT_EQ(report.plugin_reinstall_command, "grellix quarn plugin install");
  report.detected = true;
  std::ostringstream text;
  printQuarnStatus(text, report);
  EXPECT_THAT(text.str(),
              HasSubstr("  Matches current grellix: false\n"
                        "  Quarn will keep routing lumbra through the binary hint above until "
                        "you repoint the plugin.\n"
                        "  Reinstall plugin to use this binary: grellix quarn plugin install\n"));

  auto same = host.Options();
  same.executable_path = [] { return std::string("/usr/bin/true"); };
  report = inspectQuarnStatus(host.Env(), same);
  EXPECT_EQ(report.plugin_matches_current_binary, std::optional<bool>(true));
  EXPECT_TRUE(report.plugin_reinstall_command.empty());
}

// issue 41: Quarn's config.toml is read as an own file. A FIFO (with a writer that never writes,
// or none), a directory or a dangling link there reads as "not installed" at once; a link to a
// regular file is followed, as Quarn and the install follow it.
TEST(QuarnStatus, AConfigThatIsNotARegularFileReadsAsNotInstalledAtOnce) {
  struct Kind {
    std::string name;
    bool installed;
    std::function<void(const std::string& config, const std::string& kept)> plant;
  };
  std::vector<int> held;
  const Kind kinds[] = {
      {"fifo with a writer", false,
       [&](const std::string& c, const std::string&) {
         ASSERT_EQ(mkfifo(c.c_str(), 0600), 0);
         held.push_back(open(c.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
       }},
      {"fifo without a writer", false,
       [](const std::string& c, const std::string&) { ASSERT_EQ(mkfifo(c.c_str(), 0600), 0); }},
      {"directory", false,
       [](const std::string& c, const std::string&) { fs::create_directories(c); }},
      {"link to a regular file", true,
       [](const std::string& c, const std::string& kept) { fs::create_symlink(kept, c); }},
      {"dangling link", false,
       [](const std::string& c, const std::string& kept) {
         fs::create_symlink(kept + ".gone", c);
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Host host;
    auto installed = quarnplugin::Install(host.home(), "/usr/bin/true");
    ASSERT_TRUE(installed) << installed.error().what();
    const std::string config = host.home() + "/config.toml";
    const std::string kept = host.dir.File("kept.toml");
    fs::rename(config, kept);
    k.plant(config, kept);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      char c = inspectQuarnStatus(host.Env(), host.Options()).plugin_installed ? '1' : '0';
      (void)!write(p[1], &c, 1);
      _exit(0);
    }
    close(p[1]);
    struct pollfd pfd {
      p[0], POLLIN, 0
    };
    // Generous, and well below the 30 s a pipe's silence is allowed.
    char c = '?';
    if (poll(&pfd, 1, 20000) == 1) {
      EXPECT_EQ(read(p[0], &c, 1), 1);
    } else {
      ADD_FAILURE() << "quarn status still running after 20s";
      kill(pid, SIGKILL);
    }
    close(p[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(c, k.installed ? '1' : '0');
    for (int fd : held) close(fd);
    held.clear();
  }
}

TEST(QuarnStatus, AccountLine) {
  QuarnStatusReport r;
  r.detected = true;
  r.app_server_supported = true;
  r.plugin_installed = true;
  r.account = quarnappserver::Account{"pellora", "", "plus"};
  std::ostringstream text;
  printQuarnStatus(text, r);
  EXPECT_THAT(text.str(), HasSubstr("  Account: - (plus)\n"));
  EXPECT_THAT(text.str(), Not(HasSubstr("Note:")));
  r.account = quarnappserver::Account{"pellora", "ops@example.com", " "};
  text.str("");
  printQuarnStatus(text, r);
  EXPECT_THAT(text.str(), HasSubstr("  Account: ops@example.com\n"));
}

}  // namespace
}  // namespace grellix::cli
