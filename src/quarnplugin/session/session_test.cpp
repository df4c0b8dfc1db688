/*
 * Tests the launcher on two levels. Names, files, environment and health URLs are checked as plain
 * functions, while starting, reusing and stopping go through a Runtime whose process execution is
 * replaced. The fake Runtime records each call and answers tmux subcommands from scripted queues,
 * so a test fixes what tmux reports, runs StartOrReuse or StopTmuxSession, then compares the
 * recorded calls. Process-mode tests keep that fake for tmux, switched off, but start real
 * children with startProcess. The fixture gives each test its own state root and profile
 * directory, and kills and reaps the children listed with it before it removes them.
 */
#include "quarnplugin/session/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "command/flagset.h"
#include "config/load.h"
#include "quarnplugin/state/state.h"
#include "support/test_http_server.h"

namespace grellix::quarnplugin::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Has to be an ID the config loader accepts, because a profile written with it is loaded again
// below.
constexpr const char* kTunnel = "tunnel_0123456789abcdef0123456789abcdef";

// The timeouts are upper limits that a loaded machine should not reach, and the short intervals
// let a wait end soon after its condition holds. Tests in which no runtime can become healthy
// lower health_timeout themselves, or they would sit out the full 5 s.
Waits fastWaits() {
  Waits w;
  w.health_timeout = 5s;
  w.health_interval = 20ms;
  w.stop_timeout = 5s;
  w.stop_interval = 20ms;
  return w;
}

// Records every call; answers tmux subcommands from a script (default: exit 0, no output).
struct FakeRuntime {
  // One recorded call. The input is empty for Run and Start, and the log path given to Start is
  // not kept.
  struct Call {
    std::vector<std::string> argv;
    std::optional<EnvOverrides> env;
    std::string input;
  };
  std::vector<Call> calls;
  // Answers are taken from the front, and the last one stays in the queue and repeats. With exit
  // codes {0, 0, 1} the third call and those after it get 1.
  std::map<std::string, std::deque<CompletedProcess>> answers;  // by tmux subcommand
  // When false, Run and RunInput fail as if the binary were missing. Start does not look at it.
  bool tmux = true;

  // The returned functions hold a pointer to this object, so it must outlive the Runtime and must
  // not be moved while that is in use.
  Runtime Get() {
    Runtime rt;
    rt.Run = [this](const std::vector<std::string>& argv,
                    const std::optional<EnvOverrides>& env) -> base::Result<CompletedProcess> {
      return answer(argv, env, "");
    };
    rt.RunInput = [this](const std::vector<std::string>& argv,
                         const std::optional<EnvOverrides>& env,
                         const std::string& input) -> base::Result<CompletedProcess> {
      return answer(argv, env, input);
    };
    rt.Start = [this](const std::vector<std::string>& argv, const std::optional<EnvOverrides>& env,
                      const std::string&) -> base::Result<std::unique_ptr<Process>> {
      // Recorded before the refusal, so a test can still check which command process mode was
      // about to start.
      calls.push_back({argv, env, ""});
      return base::Fail("start refused by the test");
    };
    return rt;
  }
  base::Result<CompletedProcess> answer(const std::vector<std::string>& argv,
                                        const std::optional<EnvOverrides>& env,
                                        const std::string& input) {
    // Comes before the check for tmux, so calls that fail are in the record too.
    calls.push_back({argv, env, input});
    if (!tmux) return base::Fail("exec: \"tmux\": executable file not found in $PATH");
    // The word after "tmux" picks the queue: {"tmux", "new-session", "-d"} is answered from
    // "new-session".
    std::string sub = argv.size() > 1 ? argv[1] : "";
    // A subcommand without a script gets an empty queue here and so exit 0 with no output. For
    // has-session that means the session exists.
    auto& q = answers[sub];
    if (q.empty()) return CompletedProcess{};
    CompletedProcess c = q.front();
    if (q.size() > 1) q.pop_front();
    return c;
  }
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
    return out;
  }
};

// Shared fixture: a private directory tree per test, and a list of children that must not outlive
// it.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile test expects a created directory to have mode 0755, which holds only under a
    // known umask.
    umask(022);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/grellix-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/state";
    profiles_ = dir_ + "/profiles";
  }
  void TearDown() override {
    // SIGKILL, because one test starts a runtime that ignores SIGTERM. The waitpid reaps the
    // zombie, and doing this before the directory is removed keeps a live runtime from writing
    // into it.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // Gives a real process that is no runtime, for tests about PID identity and signalling. It ends
  // by itself after 60 s even if the test program dies before TearDown.
  pid_t spawnSleeper() {
    pid_t p = fork();
    if (p == 0) {
      execl("/bin/sleep", "sleep", "60", nullptr);
      // Reached only when the exec fails. _exit skips the exit handlers and stream buffers the
      // child copied from the test program.
      _exit(127);
    }
    children_.push_back(p);
    // Wait until the exec happened, so the start time and command line are the sleeper's.
    for (int i = 0; i < 200 && base::ReadFile("/proc/" + std::to_string(p) + "/cmdline")
                                       .value_or("")
                                       .rfind("/bin/sleep", 0) != 0;
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return p;
  }
  // The empty profile name makes the file take the normalised alias: "Prod" is written to
  // prod.yaml in profiles_. The environment lookup is empty because profiles_ is absolute and
  // needs no HOME.
  std::string writeProfile(const std::string& alias, const std::string& kind = "server_url",
                           const std::string& value = "http://127.0.0.1:9/mcp") {
    return WriteRuntimeProfile(alias, "", kTunnel, "https://cp.example", config::MapEnv({}),
                               "env:CONTROL_PLANE_API_KEY", kind, value, profiles_, root_)
        .value();
  }

  std::string dir_, root_, profiles_;
  // Only spawnSleeper adds to this list by itself. A test that launches a runtime must add its
  // PID, best right after the launch, so that a later failed assertion does not leave it running.
  std::vector<pid_t> children_;
};

TEST_F(SessionTest, DerivedNames) {
  // Normalising lowers the case and turns the underscore into a hyphen: Prod_1 becomes prod-1.
  EXPECT_EQ(ProfileHealthURLFile("Prod_1", "/r").value(), "/r/health/prod-1.url");
  EXPECT_EQ(LogPath("prod", "/r").value(), "/r/logs/prod.log");
  std::string a = TmuxSessionName("prod", "/r").value();
  ASSERT_EQ(a.size(), std::string("lumbra__prod__").size() + 8) << a;
  EXPECT_EQ(a.rfind("lumbra__prod__", 0), 0u);
  // 14 is the length of "lumbra__prod__", so this looks only at the eight characters of the hash.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_EQ(TmuxSessionName("prod", "/r").value(), a);
  // The same alias under another state root gets another session, so two state trees do not take
  // over each other's runtimes.
  EXPECT_NE(TmuxSessionName("prod", "/r2").value(), a);
  // The first four bytes of SHA-256("/r").
  EXPECT_EQ(a, "lumbra__prod__6588117f");
  // An alias that does not normalise gets no paths of its own ("../.." would leave the tree).
  for (const char* bad : {"../..", "__", ":."}) {
    EXPECT_FALSE(ProfileHealthURLFile(bad, "/r")) << bad;
    EXPECT_FALSE(LogPath(bad, "/r")) << bad;
    EXPECT_FALSE(TmuxSessionName(bad, "/r")) << bad;
  }
}

TEST_F(SessionTest, ProfileNames) {
  struct Case {
    // Holds either the expected name or the expected error text, so one comparison serves accepted
    // and refused names alike.
    std::string name, alias, want;
  };
  // The alias counts only when the name is empty: My_Prod then gives my-prod, and "__" fails
  // because nothing is left of it. A name that is given but bad is refused, not replaced by the
  // alias. Surrounding blanks are trimmed before the check, while a blank inside the name is an
  // error.
  const Case cases[] = {
      {"", "My_Prod", "my-prod"},
      {" p.1 ", "x", "p.1"},
      {"..", "x", "profile name must not contain path separators"},
      {".", "x", "profile name must not contain path separators"},
      {"a/b", "x", "profile name must not contain path separators"},
      {"a\\b", "x", "profile name must not contain path separators"},
      {"-a", "x", "profile name must use letters, numbers, '.', '_' or '-'"},
      {"a b", "x", "profile name must use letters, numbers, '.', '_' or '-'"},
      {std::string(129, 'a'), "x", "profile name must use letters, numbers, '.', '_' or '-'"},
      {"", "__", "alias must contain at least one ASCII letter or number"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeProfileName(c.name, c.alias);
    EXPECT_EQ(r ? *r : r.error().what(), c.want) << c.name;
  }
}

TEST_F(SessionTest, GrellixCommandQuotesEveryUnsafeWord) {
  // Words made only of harmless characters stay bare, which keeps the command readable when it is
  // shown to a user.
  EXPECT_EQ(GrellixCommand("/opt/gx/grellix", "prod", "/h/u/.config/grellix"),
            "/opt/gx/grellix run --profile-dir /h/u/.config/grellix --profile prod");
  // The blank in the executable and the ";" and ">" in the directory would split the command or
  // start another one in a shell, so just those two words are quoted.
  EXPECT_EQ(GrellixCommand("/opt/my app/grellix", "p", "/tmp/p;id>o"),
            "'/opt/my app/grellix' run --profile-dir '/tmp/p;id>o' --profile p");
}

TEST_F(SessionTest, RuntimeProfileIsStrictJSONTheLoaderAccepts) {
  std::string path = writeProfile("Prod", "server_url", "https://mcp.example/a?x=1&y=2");
  EXPECT_EQ(path, profiles_ + "/prod.yaml");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file mode is narrower than the umask would give, while the directory that was created
  // along with it gets the ordinary 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(profiles_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string text = base::ReadFile(path).value();
  EXPECT_EQ(text,
            "{\n  \"admin_ui\": {\n    \"open_browser\": false\n  },\n  \"config_version\": 1,\n"
            "  \"control_plane\": {\n    \"api_key\": \"env:CONTROL_PLANE_API_KEY\",\n"
            "    \"base_url\": \"https://cp.example\",\n    \"tunnel_id\": \"" +
                std::string(kTunnel) +
                "\"\n  },\n  \"health\": {\n    \"listen_addr\": \"127.0.0.1:0\",\n"
                "    \"url_file\": \"" +
                root_ +
                "/health/prod.url\"\n  },\n  \"log\": {\n    \"format\": \"json\",\n"
                "    \"level\": \"info\"\n  },\n  \"mcp\": {\n    \"server_urls\": [\n      {\n"
                "        \"channel\": \"main\",\n        \"url\": "
                "\"https://mcp.example/a?x=1\\u0026y=2\"\n      }\n    ]\n  }\n}\n");
  // Writing the profile also creates the directory of health.url_file, so the runtime can put its
  // URL there.
  EXPECT_TRUE(fs::is_directory(root_ + "/health"));

  // Goes through the flag set and the loader of the configuration, which shows that JSON in a
  // .yaml file is read as a profile. The key is found because the profile holds only the reference
  // env:CONTROL_PLANE_API_KEY and the lookup supplies its value.
  command::FlagSet flags("run");
  config::RegisterFlags(flags);
  std::vector<std::string> args = {"--profile-dir", profiles_, "--profile", "prod"};
  ASSERT_TRUE(flags.Parse(args));
  auto cfg = config::LoadFromFlagSet(flags, config::MapEnv({{"CONTROL_PLANE_API_KEY", "rk"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.tunnel_id.String(), kTunnel);
  EXPECT_EQ(cfg->health.url_file, root_ + "/health/prod.url");

  // Rewritten in place for the same alias; the command kind and an unknown kind.
  path = writeProfile("prod", "command", "npx -y srv --port 1");
  auto doc = nlohmann::json::parse(base::ReadFile(path).value());
  EXPECT_EQ(doc["mcp"],
            nlohmann::json::parse(
                R"({"commands":[{"channel":"main","command":"npx -y srv --port 1"}]})"));
  // A target kind that is neither server_url nor command is no error; it leaves "mcp" an empty
  // object.
  path = writeProfile("prod", "other", "x");
  EXPECT_EQ(nlohmann::json::parse(base::ReadFile(path).value())["mcp"], nlohmann::json::object());
}

TEST_F(SessionTest, RuntimeProfileRefusals) {
  fs::create_directories(profiles_);
  std::string own = profiles_ + "/mine.yaml";
  // Plain YAML is no JSON object, so IsRuntimeProfileOf does not take it for a runtime profile and
  // the write must leave it as it is.
  ASSERT_TRUE(base::WriteFile(own, "control_plane:\n  tunnel_id: x\n", 0600));
  auto env = config::MapEnv({});
  auto r = WriteRuntimeProfile("a", "mine", kTunnel, "https://cp", env, "env:K", "server_url",
                               "https://m", profiles_, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "profile " + own +
                                  " exists and is not a runtime profile of alias a; choose "
                                  "another --profile or --profile-dir");
  EXPECT_EQ(base::ReadFile(own).value(), "control_plane:\n  tunnel_id: x\n");
  // Another alias's runtime profile is not this alias's either.
  writeProfile("b");
  // b.yaml is a valid runtime profile, but its health.url_file ends in b.url. Ownership is decided
  // by that path, so alias a may not overwrite it.
  r = WriteRuntimeProfile("a", "b", kTunnel, "https://cp", env, "env:K", "server_url", "https://m",
                          profiles_, root_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("is not a runtime profile of alias a"), std::string::npos);

  // The literal after --api-key would end up readable in the profile, so the command is refused
  // and the error does not repeat it.
  r = WriteRuntimeProfile("a", "", kTunnel, "https://cp", env, "env:K", "command",
                          "srv --api-key literal", profiles_, root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "mcp command appears to contain inline secret material; use env or file references "
            "instead");

  // "~" is the home directory, and a relative directory is made absolute.
  auto home =
      WriteRuntimeProfile("a", "", kTunnel, "https://cp", config::MapEnv({{"HOME", dir_ + "/hd"}}),
                          "env:K", "server_url", "https://m", "~/p", root_);
  ASSERT_TRUE(home) << home.error().what();
  EXPECT_EQ(*home, dir_ + "/hd/p/a.yaml");
  EXPECT_EQ(ResolveProfileDir("rel/x", env).value(), fs::current_path().string() + "/rel/x");
}

TEST_F(SessionTest, EnvironmentIsReducedThenOverridden) {
  EnvOverrides env = RuntimeEnvironment({{"CONTROL_PLANE_API_KEY", "rk"}}, {"MY_ADMIN_KEY"});
  // Each entry meets one rule. The first PATH loses to the later one, NOEQUALS is skipped,
  // MY_ADMIN_KEY goes through the extra names, and the old API key gives way to the override. The
  // tunnel ID, the other admin key and LOG_LEVEL go through the fixed list. Two entries remain,
  // sorted by name.
  const char* base_env[] = {"PATH=/bin",
                            "CONTROL_PLANE_TUNNEL_ID=tunnel_x",
                            "CONTROL_PLANE_API_KEY=old",
                            "VELMAR_ADMIN_KEY=ak",
                            "MY_ADMIN_KEY=ak2",
                            "LOG_LEVEL=debug",
                            "NOEQUALS",
                            "PATH=/usr/bin",
                            nullptr};
  auto out = ChildEnvironment(env, const_cast<char**>(base_env));
  EXPECT_EQ(out, (std::vector<std::string>{"CONTROL_PLANE_API_KEY=rk", "PATH=/usr/bin"}));
}

TEST_F(SessionTest, TmuxMissingMeansProcessMode) {
  FakeRuntime fake;
  fake.tmux = false;
  StartRequest req{.alias = "a",
                   .profile_name = "a",
                   .profile_dir = profiles_,
                   .executable = "/bin/false",
                   .state_root = root_};
  auto r = StartOrReuse(fake.Get(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "start refused by the test");
  // With tmux failing, the last recorded call is the direct start. Its arguments are separate
  // words without quoting, since no shell reads them.
  EXPECT_EQ(fake.calls.back().argv, (std::vector<std::string>{"/bin/false", "run", "--profile-dir",
                                                              profiles_, "--profile", "a"}));
}

TEST_F(SessionTest, TmuxReuseRunsOnlyTheSessionCheck) {
  FakeRuntime fake;
  // Nothing is scripted, so the fake reports that tmux works, that the session exists and that its
  // pane list is empty. An empty list does not prove the panes dead, and the session is reused.
  StartRequest req{.alias = "a",
                   .profile_name = "a",
                   .profile_dir = profiles_,
                   .executable = "/x/grellix",
                   .state_root = root_};
  req.waits = fastWaits();
  // No runtime stands behind the fake session, so a health wait could only run into its timeout.
  req.waits.health_timeout = 0ms;
  auto r = StartOrReuse(fake.Get(), req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(r->already_running);
  EXPECT_FALSE(r->launched);
  EXPECT_EQ(r->mode, "tmux");
  EXPECT_EQ(r->session_name, TmuxSessionName("a", root_).value());
  // issue 35: besides the session check, only the read-only look at its panes runs.
  for (const auto& sub : fake.subcommands()) {
    EXPECT_TRUE(sub == "-V" || sub == "has-session" || sub == "list-panes") << sub;
  }
}

// issue 35: a session is reused only while its pane lives and the alias's last launch was in
// tmux; a dead pane (remain-on-exit) or a session left behind by a process-mode launch is
// replaced.
TEST_F(SessionTest, TmuxReuseNeedsALivePaneOfATmuxLaunch) {
  struct Case {
    std::string name;
    std::string pane_dead;  // the list-panes answer
    std::string previous_mode;
    bool reused;
  };
  // A session is replaced when each listed pane is dead or when the last launch ran as a process.
  // A single live pane is enough to keep it, as in "1\n0\n", and so is an empty list, which says
  // nothing about the panes. A missing record does not prevent reuse.
  const Case cases[] = {
      {"live pane", "0\n", "tmux", true},
      {"no record", "0\n", "", true},
      {"unknown pane state", "", "tmux", true},
      {"dead pane", "1\n", "tmux", false},
      {"dead pane after a stop", "1\n", "stopped", false},
      {"left behind by process mode", "0\n", "process", false},
      {"one of two panes alive", "1\n0\n", "tmux", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime fake;
    // The one answer also serves the later list-panes call of a launch, which takes its first
    // non-blank line as the pane to use. The odd pane ID does not matter here because the fake
    // accepts the script.
    fake.answers["list-panes"] = {CompletedProcess{.stdout_text = c.pane_dead}};
    StartRequest req{.alias = "a",
                     .profile_name = "a",
                     .profile_dir = profiles_,
                     .executable = "/x/grellix",
                     .state_root = root_,
                     .previous_mode = c.previous_mode};
    req.waits = fastWaits();
    req.waits.health_timeout = 0ms;
    auto r = StartOrReuse(fake.Get(), req);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->already_running, c.reused);
    EXPECT_EQ(r->launched, !c.reused);
    auto subs = fake.subcommands();
    // A replacement kills the old session once and creates the new one once, while reuse does
    // neither.
    EXPECT_EQ(std::count(subs.begin(), subs.end(), "kill-session"), c.reused ? 0 : 1);
    EXPECT_EQ(std::count(subs.begin(), subs.end(), "new-session"), c.reused ? 0 : 1);
  }
}

// issue 35: a dead pane keeps the PID its runtime had; the stop never signals it.
TEST_F(SessionTest, StopTmuxSessionSignalsOnlyLivePanes) {
  pid_t sleeper = spawnSleeper();
  FakeRuntime fake;
  // The line is "<dead> <pid>". The PID belongs to a live process on purpose, as if the number had
  // been given out again after the runtime ended.
  fake.answers["list-panes"] = {
      CompletedProcess{.stdout_text = "1 " + std::to_string(sleeper) + "\n"}};
  // Starts with the opposite of the expected value, so the check below fails if the call never
  // writes it.
  bool already = true;
  auto st = StopTmuxSession(fake.Get(), "lumbra__a__0", fastWaits(), &already);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_FALSE(already);
  EXPECT_TRUE(PIDAlive(sleeper));
  auto subs = fake.subcommands();
  EXPECT_EQ(std::count(subs.begin(), subs.end(), "kill-session"), 1);
  // The "=" makes tmux match the session name exactly. Without it tmux also accepts a prefix, and
  // the stop could hit another session.
  EXPECT_EQ(fake.calls[1].argv,
            (std::vector<std::string>{"tmux", "list-panes", "-t", "=lumbra__a__0", "-F",
                                      "#{pane_dead} #{pane_pid}"}));
}

TEST_F(SessionTest, TmuxNewSessionScriptCarriesTheValues) {
  FakeRuntime fake;
  // The single answer repeats, so the check after the launch finds no session either. The launch
  // still counts as a result, not as an error.
  fake.answers["has-session"] = {CompletedProcess{.return_code = 1}};
  // The blank line is skipped and %3, the first pane, is the one the script has to name.
  fake.answers["list-panes"] = {CompletedProcess{.stdout_text = "\n%3\n%4\n"}};
  StartRequest req{.alias = "a",
                   .profile_name = "a",
                   .profile_dir = "/p;id>o",
                   .executable = "/x/grellix",
                   .state_root = root_};
  // The value is full of characters that tmux or a shell would interpret, so a missing quote in
  // the script changes the expected text.
  req.env = RuntimeEnvironment({{"CONTROL_PLANE_API_KEY", "rk;a#b{c}~$d'e"}}, {"MY_ADMIN"});
  req.waits = fastWaits();
  req.waits.health_timeout = 0ms;
  auto r = StartOrReuse(fake.Get(), req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(r->launched);
  std::string session = TmuxSessionName("a", root_).value();
  // The order matters: the pane must exist before its ID can be listed, and the script needs that
  // ID. The last has-session belongs to the check for a running runtime after the launch.
  std::vector<std::string> want_subs = {"-V",         "has-session", "new-session",
                                        "list-panes", "source-file", "has-session"};
  EXPECT_EQ(fake.subcommands(), want_subs);
  EXPECT_EQ(fake.calls[2].argv,
            (std::vector<std::string>{"tmux", "new-session", "-d", "-s", session}));
  std::string script = fake.calls[4].input;
  std::string target = "'=" + session + "'";
  std::string want;
  std::vector<std::string> dropped = req.env.unset;
  // The script lists the removed names in sorted order, whereas env.unset keeps the order in which
  // they were collected.
  std::sort(dropped.begin(), dropped.end());
  for (const auto& n : dropped) {
    // A variable that gets a new value must not be marked for removal, so a name that is also set
    // has no -r line.
    if (n != "CONTROL_PLANE_API_KEY") want += "set-environment -t " + target + " -r '" + n + "'\n";
  }
  // Inside single quotes only the quote itself needs care: it closes the string, adds \' and opens
  // it again, so d'e becomes d'\''e.
  want += "set-environment -t " + target + " 'CONTROL_PLANE_API_KEY' 'rk;a#b{c}~$d'\\''e'\n";
  // Two layers of quoting. The directory is quoted for the shell as '/p;id>o', then the whole
  // command is quoted for tmux, which turns each of those quotes into '\''. The exec makes the
  // runtime take over the shell's PID, so the pane's PID, which StopTmuxSession signals, is that
  // of the runtime.
  want +=
      "respawn-pane -k -t '%3' 'exec /x/grellix run --profile-dir '\\''/p;id>o'\\'' "
      "--profile a'\n";
  EXPECT_EQ(script, want);
  // Command lines can be read by other users of the machine, so the key may appear only in the
  // script sent on standard input.
  for (const auto& c : fake.calls) {
    for (const auto& w : c.argv) EXPECT_EQ(w.find("rk;a"), std::string::npos) << w;
    if (c.env) {
      EXPECT_TRUE(c.env->set.empty());  // tmux itself holds no key
      EXPECT_EQ(c.env->unset, req.env.unset);
    }
  }
}

TEST_F(SessionTest, TmuxFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::deque<CompletedProcess>> answers;
    bool replace;
    std::string error;
    // Whether kill-session must have run. A session that new-session created is removed again when
    // a later step fails; if new-session itself fails there is nothing to remove.
    bool killed;
  };
  // The tmux message is trimmed and put into the error, from standard output when standard error
  // is empty. source-file is the exception: its message can quote a line of the script, and with
  // it the key, so only the exit status is given.
  const std::vector<Case> cases = {
      {"kill on replace fails",
       {{"list-panes", {CompletedProcess{.stdout_text = ""}}},
        {"kill-session", {CompletedProcess{.return_code = 1, .stderr_text = " no server \n"}}}},
       true,
       "tmux kill-session failed: no server",
       true},
      {"new-session fails",
       {{"has-session", {CompletedProcess{.return_code = 1}}},
        {"new-session", {CompletedProcess{.return_code = 1, .stdout_text = "duplicate session"}}}},
       false,
       "tmux launch failed: duplicate session",
       false},
      {"list-panes fails",
       {{"has-session", {CompletedProcess{.return_code = 1}}},
        {"list-panes", {CompletedProcess{.return_code = 1, .stderr_text = "can't find session"}}}},
       false,
       "tmux list-panes failed: can't find session",
       true},
      {"no pane",
       {{"has-session", {CompletedProcess{.return_code = 1}}},
        {"list-panes", {CompletedProcess{.stdout_text = " \n"}}}},
       false,
       "tmux list-panes returned no pane id for session ",
       true},
      {"script refused, no value in the error",
       {{"has-session", {CompletedProcess{.return_code = 1}}},
        {"list-panes", {CompletedProcess{.stdout_text = "%0"}}},
        {"source-file", {CompletedProcess{.return_code = 1, .stderr_text = "-:2: bad rk-secret"}}}},
       false,
       "tmux launch failed: tmux source-file - exited with status 1",
       true},
  };
  for (const auto& c : cases) {
    FakeRuntime fake;
    fake.answers = c.answers;
    StartRequest req{.alias = "a",
                     .profile_name = "a",
                     .profile_dir = profiles_,
                     .executable = "/x/grellix",
                     .state_root = root_,
                     .replace = c.replace};
    req.env = RuntimeEnvironment({{"K", "rk-secret"}});
    req.waits = fastWaits();
    auto r = StartOrReuse(fake.Get(), req);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.error;
    // The session name depends on the random directory of this run, so it cannot stand in the
    // table.
    if (c.name == "no pane") want += TmuxSessionName("a", root_).value();
    EXPECT_EQ(r.error().what(), want) << c.name;
    auto subs = fake.subcommands();
    EXPECT_EQ(std::count(subs.begin(), subs.end(), "kill-session") > 0, c.killed) << c.name;
  }
}

TEST_F(SessionTest, StopTmuxSessionThatEndsDuringTheKill) {
  // has-session: there before the SIGTERM, still there after the wait, then (when the runtime's
  // exit closed the session and its server under the kill) gone.
  for (bool gone : {true, false}) {
    FakeRuntime fake;
    std::deque<CompletedProcess> has = {CompletedProcess{}, CompletedProcess{}};
    // This last answer decides the outcome. kill-session fails in both rounds, and that is an
    // error only if the session can still be found afterwards.
    has.push_back(CompletedProcess{.return_code = gone ? 1 : 0});
    fake.answers = {
        {"has-session", has},
        {"kill-session",
         {CompletedProcess{.return_code = 1, .stderr_text = "server exited unexpectedly\n"}}}};
    bool already = true;
    auto st = StopTmuxSession(fake.Get(), "lumbra__a__0", fastWaits(), &already);
    EXPECT_FALSE(already);
    if (gone) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), "tmux kill-session failed: server exited unexpectedly");
    }
  }
}

TEST_F(SessionTest, HealthBaseURLs) {
  struct Case {
    std::string in, want;
  };
  // The results show the order of the steps: blanks go first, then a final /healthz, then a final
  // /readyz, and the trailing slash last. "/readyz/healthz" therefore loses both parts, while
  // "/healthz/" loses only its slash.
  const Case cases[] = {
      {" http://127.0.0.1:5/ ", "http://127.0.0.1:5"},
      {"http://h/healthz", "http://h"},
      {"http://h/readyz", "http://h"},
      {"http://h/healthz/", "http://h/healthz"},
      {"http://h/readyz/healthz", "http://h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHealthBaseURL(c.in), c.want) << c.in;
  // A blank address gives an empty probe in which not even the endpoint URLs are filled in.
  HealthProbe empty = ProbeHealthEndpoints("  ");
  EXPECT_EQ(empty.base_url, "");
  EXPECT_EQ(empty.healthz.url, "");
  EXPECT_EQ(ReadHealthURL(dir_ + "/missing"), "");
}

TEST_F(SessionTest, ProbesReadACappedBodyDirectlyAndKeepAHalfReadOne) {
  auto server = testsupport::TestHttpServer::Start([](const testsupport::TestRequest& r) {
    testsupport::TestResponse resp;
    if (r.target == "/healthz") {
      // More than the probe keeps, so the body must come back cut to 4096 bytes.
      resp.body = std::string(10000, 'b');
    } else {
      // A body that outlasts the probe's deadline: what arrived counts.
      resp.stream = [](testsupport::ResponseStream& out) {
        out.Write("partial ");
        // Longer than the 500 ms a probe may take, so "late" comes after the probe has given up.
        std::this_thread::sleep_for(900ms);
        out.Write("late");
      };
    }
    return resp;
  });
  ASSERT_NE(server, nullptr);
  // Proxy variables that would break every request that heeded them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  HealthProbe probe = ProbeHealthEndpoints(server->Url("/"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  EXPECT_TRUE(probe.healthz.ok) << probe.healthz.error;
  EXPECT_EQ(probe.healthz.body, std::string(4096, 'b'));
  EXPECT_TRUE(probe.readyz.ok) << probe.readyz.error;
  // The status line arrived in time, which makes the probe a success although the body was cut
  // off. The blank after "partial" is trimmed from what was read.
  EXPECT_EQ(probe.readyz.body, "partial");
  for (const auto& r : server->Requests()) EXPECT_EQ(r.target[0], '/') << r.target;
  server->Stop();
}

TEST_F(SessionTest, PIDIdentity) {
  pid_t sleeper = spawnSleeper();
  uint64_t start = ProcessStartTime(sleeper);
  // 0 stands for "unknown" and would switch the cases below to the comparison of command lines.
  ASSERT_NE(start, 0u);
  struct Case {
    std::string name;
    ProcessIdentity id;
    bool alive;
  };
  // The start time tells two processes with the same PID apart, and a difference of 1 is enough.
  // Without one, the command line must be the run command of the recorded profile, which "sleep
  // 60" is not.
  const std::vector<Case> cases = {
      {"start time matches", {.pid = sleeper, .start_time = start}, true},
      {"start time differs: a later process with the PID",
       {.pid = sleeper, .start_time = start + 1},
       false},
      {"no start time, command line not a run command", {.pid = sleeper}, false},
      {"no such PID", {.pid = 0, .start_time = start}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordedProcessAlive(c.id), c.alive) << c.name;

  // An unrelated process in a record is neither reused nor signalled.
  bool already = false;
  // Nothing to stop counts as success, which is why only the flag tells this from a real stop.
  ASSERT_TRUE(
      StopRecordedProcess({.pid = sleeper, .start_time = start + 1}, fastWaits(), &already));
  EXPECT_TRUE(already);
  EXPECT_TRUE(PIDAlive(sleeper));

  // A zombie is gone.
  ::kill(sleeper, SIGKILL);
  // The killed child stays a zombie, because nothing waits for it until TearDown. Its PID, its
  // /proc entry and its start time are all still there, so only the process state can show that it
  // has ended.
  for (int i = 0; i < 200 && PIDAlive(sleeper); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(RecordedProcessAlive({.pid = sleeper, .start_time = start}));
  EXPECT_TRUE(base::FileExists("/proc/" + std::to_string(sleeper) + "/stat"));  // not reaped yet
}

TEST_F(SessionTest, PermissionRefusedCountsAsAliveAfterTheCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  pid_t sleeper = spawnSleeper();
  uint64_t start = ProcessStartTime(sleeper);
  // The change of user cannot be undone, so it happens in a child. A failed gtest assertion there
  // would not reach the parent, so the child reports the failing step by its exit code, 10 to 14.
  pid_t checker = fork();
  if (checker == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // Makes sure of the precondition: without EPERM the next two steps would not test the refused
    // signal.
    if (::kill(sleeper, 0) == 0 || errno != EPERM) _exit(11);
    if (!RecordedProcessAlive({.pid = sleeper, .start_time = start})) _exit(12);
    // The identity check comes before the signal, so a wrong start time means "not the runtime"
    // even where the signal is refused.
    if (RecordedProcessAlive({.pid = sleeper, .start_time = start + 1})) _exit(13);
    auto st = TerminateProcess(sleeper);
    if (st || st.error().what() !=
                  "terminate process " + std::to_string(sleeper) + ": operation not permitted") {
      _exit(14);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(PIDAlive(sleeper));
}

// ---- process mode with the fake runtime

class ProcessModeTest : public SessionTest {
 protected:
  // Puts variables into the test program's own environment that a runtime must not inherit. The
  // dump variable does get through, and the fake runtime writes what it received to the file it
  // names.
  void SetUp() override {
    SessionTest::SetUp();
    ::setenv("VELMAR_ADMIN_KEY", "admin-secret", 1);
    ::setenv("CONTROL_PLANE_TUNNEL_ID", "tunnel_operator", 1);
    ::setenv("FAKE_RUNTIME_ENV_DUMP", (dir_ + "/env").c_str(), 1);
  }
  // A member and not a local, because the Runtime made from it keeps a pointer to it.
  FakeRuntime noTmux_;
  // tmux calls fail, which leads StartOrReuse into process mode, and there the real startProcess
  // is used.
  Runtime processRuntime() {
    noTmux_.tmux = false;
    Runtime rt = noTmux_.Get();
    rt.Start = startProcess;
    return rt;
  }
  // The profile is written first, since the command line carries only its directory and name. The
  // previous runtime is left empty, so a test about reuse or replacement must fill it in.
  StartRequest request(const std::string& alias) {
    writeProfile(alias);
    StartRequest req{.alias = alias,
                     .profile_name = alias,
                     .profile_dir = profiles_,
                     .executable = GRELLIX_FAKE_RUNTIME,
                     .state_root = root_};
    req.env = RuntimeEnvironment({{"CONTROL_PLANE_API_KEY", "rk;a#b{c}~$d'e"}});
    req.waits = fastWaits();
    return req;
  }
};

TEST_F(ProcessModeTest, LaunchWaitsForHealthAndReducesTheEnvironment) {
  auto r = StartOrReuse(processRuntime(), request("a"));
  ASSERT_TRUE(r) << r.error().what();
  children_.push_back(r->pid);
  EXPECT_EQ(r->mode, "process");
  EXPECT_TRUE(r->launched);
  EXPECT_TRUE(r->healthy);
  EXPECT_TRUE(r->started);
  EXPECT_TRUE(r->ready);
  EXPECT_TRUE(r->running);
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->pid_start_time, ProcessStartTime(r->pid));
  EXPECT_EQ(r->log_path, root_ + "/logs/a.log");
  EXPECT_NE(base::ReadFile(r->log_path).value_or("").find("fake runtime listening"),
            std::string::npos);
  std::string env = base::ReadFile(dir_ + "/env").value_or("");
  // The newlines on both sides require a whole line, so a value cut short or extended would not
  // match.
  EXPECT_NE(env.find("\nCONTROL_PLANE_API_KEY=rk;a#b{c}~$d'e\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("VELMAR_ADMIN_KEY"), std::string::npos);
  EXPECT_EQ(env.find("CONTROL_PLANE_TUNNEL_ID"), std::string::npos);
  // The file holds the base URL the runtime wrote, and the result gives the address of its health
  // endpoint.
  EXPECT_EQ(r->health_url, base::ReadFile(root_ + "/health/a.url").value() + "/healthz");

  // Reused while it runs; replaced only once the old one is gone.
  StartRequest again = request("a");
  // PID and start time are all that is needed to recognise the runtime; profile names matter only
  // to records without a start time.
  again.previous = {.pid = r->pid, .start_time = r->pid_start_time};
  auto reuse = StartOrReuse(processRuntime(), again);
  ASSERT_TRUE(reuse);
  EXPECT_TRUE(reuse->already_running);
  EXPECT_EQ(reuse->pid, r->pid);
  // The same record with replace set must now stop the process that was just reused.
  again.replace = true;
  auto replaced = StartOrReuse(processRuntime(), again);
  ASSERT_TRUE(replaced) << replaced.error().what();
  children_.push_back(replaced->pid);
  EXPECT_NE(replaced->pid, r->pid);
  EXPECT_TRUE(replaced->healthy);
  EXPECT_FALSE(RecordedProcessAlive({.pid = r->pid, .start_time = r->pid_start_time}));
  // The old runtime's exit did not take the new one's health URL file with it.
  EXPECT_TRUE(base::FileExists(root_ + "/health/a.url"));
}

TEST_F(ProcessModeTest, AStaleHealthURLFileIsGoneBeforeTheStart) {
  // A runtime killed without its clean-up left the file naming its dead listener.
  ASSERT_TRUE(state::EnsureDirs(root_));
  ASSERT_TRUE(base::WriteFile(root_ + "/health/a.url", "http://127.0.0.1:1", 0644));
  ::setenv("FAKE_RUNTIME_NO_URL_FILE", "1", 1);
  StartRequest req = request("a");
  // The fake runtime writes no URL file in this test, so the wait is bound to run out and is kept
  // short.
  req.waits.health_timeout = 200ms;
  auto r = StartOrReuse(processRuntime(), req);
  ::unsetenv("FAKE_RUNTIME_NO_URL_FILE");
  ASSERT_TRUE(r) << r.error().what();
  children_.push_back(r->pid);
  // Since this runtime writes no file, its absence shows that the launch removed the old one.
  // Otherwise the wait would have probed the dead listener's address.
  EXPECT_FALSE(base::FileExists(root_ + "/health/a.url"));
  EXPECT_EQ(r->health_url, "");
  EXPECT_FALSE(r->healthy);
}

TEST_F(ProcessModeTest, EarlyExitGivesTheCodeWithoutAHealthWait) {
  ::setenv("FAKE_RUNTIME_EXIT_CODE", "3", 1);
  StartRequest req = request("a");
  // The default of 50 ms could pass before the child has exited, and the launch would then go on
  // to the health wait.
  req.waits.early_exit_window = 5s;  // returns as soon as the exit is seen
  auto r = StartOrReuse(processRuntime(), req);
  ::unsetenv("FAKE_RUNTIME_EXIT_CODE");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(r->launched);
  ASSERT_TRUE(r->exit_code);
  EXPECT_EQ(*r->exit_code, 3);
  EXPECT_FALSE(r->healthy);
  EXPECT_EQ(r->health_url, "");
}

TEST_F(ProcessModeTest, NeverHealthyIsAResult) {
  ::setenv("FAKE_RUNTIME_NO_URL_FILE", "1", 1);
  StartRequest req = request("a");
  req.waits.health_timeout = 100ms;
  auto r = StartOrReuse(processRuntime(), req);
  ::unsetenv("FAKE_RUNTIME_NO_URL_FILE");
  ASSERT_TRUE(r) << r.error().what();
  children_.push_back(r->pid);
  // Running and healthy are separate answers: the process lives, but without a URL file there is
  // nothing to probe.
  EXPECT_TRUE(r->running);
  EXPECT_FALSE(r->healthy);
  EXPECT_FALSE(r->ready);
}

TEST_F(ProcessModeTest, ReplaceRefusesWhileTheOldRuntimeIgnoresSIGTERM) {
  ::setenv("FAKE_RUNTIME_IGNORE_SIGTERM", "1", 1);
  // The child inherits the variable at this start. It is unset right afterwards so that only this
  // runtime ignores the signal.
  auto first = StartOrReuse(processRuntime(), request("a"));
  ::unsetenv("FAKE_RUNTIME_IGNORE_SIGTERM");
  ASSERT_TRUE(first) << first.error().what();
  children_.push_back(first->pid);
  StartRequest req = request("a");
  req.previous = {.pid = first->pid, .start_time = first->pid_start_time};
  req.replace = true;
  // This process will not exit on SIGTERM however long the wait is, so a short one is enough.
  req.waits.stop_timeout = 100ms;
  auto r = StartOrReuse(processRuntime(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "process " + std::to_string(first->pid) + " did not exit after SIGTERM");
  EXPECT_TRUE(base::FileExists(root_ + "/health/a.url"));  // the running one keeps its file
}

TEST_F(ProcessModeTest, ARecordedUnrelatedPIDStartsAFreshRuntime) {
  pid_t sleeper = spawnSleeper();
  StartRequest req = request("a");
  // A start time that does not match makes this the record of a runtime whose PID now belongs to
  // another process. Even with replace set there is then nothing to stop, and the launch goes
  // ahead.
  req.previous = {.pid = sleeper, .start_time = ProcessStartTime(sleeper) + 7};
  req.replace = true;
  auto r = StartOrReuse(processRuntime(), req);
  ASSERT_TRUE(r) << r.error().what();
  children_.push_back(r->pid);
  EXPECT_TRUE(r->launched);
  EXPECT_NE(r->pid, sleeper);
  EXPECT_TRUE(PIDAlive(sleeper));  // never signalled
}

}  // namespace
}  // namespace grellix::quarnplugin::session
