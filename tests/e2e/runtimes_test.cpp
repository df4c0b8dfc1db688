// `grellix runtimes` as an operator (or the plugin's router) runs it: the built binary
// against the fake administration API, starting itself as the runtime, detached or in a
// tmux server of the test's own. Output, error output and status are checked together.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "support/child_process.h"
#include "support/fake_admin_api.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAdminKey = "e2e-admin-key";
constexpr const char* kRuntimeKey = "e2e-runtime-key";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// A process that exists and has not ended (a zombie waiting for its reaper has ended).
bool Running(pid_t pid) {
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string Binary() {
  char buf[4096];
  std::string p = std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix";
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

class RuntimesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    // Short: a tmux socket path must fit in sockaddr_un.
    char tmpl[] = "/tmp/gre-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/state";
    profiles_ = dir_ + "/profiles";
    fs::create_directories(dir_ + "/empty-bin");
    api_ = std::make_shared<testsupport::FakeAdminAPI>(
        std::vector<std::string>{kAdminKey, kRuntimeKey});
    api_->SetAgentTunnelIDs(true);
    server_ = testsupport::FakeAdminServer::Start(api_);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (tmux_) (void)Run({"tmux", "kill-server"});
    auto procs = base::ReadFile(root_ + "/processes.yaml");
    if (procs) {
      auto doc = json::parse(*procs, nullptr, false);
      if (doc.is_object()) {
        for (auto& [alias, rec] : doc.items()) {
          if (rec.contains("pid") && rec["pid"].is_number()) {
            ::kill(rec["pid"].get<pid_t>(), SIGKILL);
          }
        }
      }
    }
    server_.reset();
    fs::remove_all(dir_);
    umask(old_umask_);
  }

  // PATH has tmux only in tmux mode.
  std::vector<std::string> Env() const {
    return {"PATH=" + (tmux_ ? std::string("/usr/bin:/bin") : dir_ + "/empty-bin"),
            "HOME=" + dir_ + "/home", "TMUX_TMPDIR=" + dir_,
            // The runtime's web UI launcher page goes there, and with the test.
            "TMPDIR=" + dir_, "GRELLIX_STATE_DIR=" + root_, "GRELLIX_PROFILE_DIR=" + profiles_,
            "CONTROL_PLANE_BASE_URL=" + server_->BaseURL(),
            std::string("VELMAR_ADMIN_KEY=") + kAdminKey,
            std::string("CONTROL_PLANE_API_KEY=") + kRuntimeKey};
  }
  Ran Run(const std::vector<std::string>& argv) {
    base::SpawnOptions o(base::ChildEnv::Entries(Env()));
    o.argv = argv;
    o.stdin_mode = base::StdioMode::kNull;
    auto r = base::RunProcess(base::Context::Background(), std::move(o));
    if (!r) return {-1, "", r.error().what()};
    return {r->status.exit_code, r->stdout_text, r->stderr_text};
  }
  Ran Grellix(std::vector<std::string> args) {
    args.insert(args.begin(), Binary());
    return Run(args);
  }
  json Doc(const Ran& r) {
    auto doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out << r.err;
    return doc;
  }
  std::vector<std::string> Connect(const std::string& alias) {
    return {"runtimes",          "connect", "--alias",          alias,
            "--organization-id", "org_1",   "--mcp-server-url", "http://127.0.0.1:9/mcp"};
  }
  std::string WriteExec(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, text, 0755));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  // The real runtime (this binary) started by connect, then reused. Connect waits only two
  // seconds for health; a runtime slower than that is still starting, and the next connect
  // reuses it and waits again.
  Ran ConnectUntilHealthy() {
    Ran first;
    for (int attempt = 0; attempt < 10; ++attempt) {
      first = Grellix(Connect(attempt == 0 ? "Web" : "web"));
      if (first.code != 2) break;
      // Unhealthy, no remote error: the one-line reason.
      EXPECT_EQ(first.out, "");
      EXPECT_THAT(first.err, StartsWith("runtime web is not healthy: "));
    }
    return first;
  }
  // A process-mode stop waits one second for the runtime; a stop that failed keeps the
  // runtime known, so the next one tries again.
  Ran StopUntilStopped(const std::string& alias) {
    Ran r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = Grellix({"runtimes", "stop", alias});
      if (r.code == 0) break;
      EXPECT_THAT(r.err, HasSubstr("did not exit after SIGTERM"));
    }
    return r;
  }
  void ConnectTwice(const std::string& mode) {
    Ran first = ConnectUntilHealthy();
    ASSERT_EQ(first.code, 0) << first.err << first.out;
    EXPECT_EQ(first.out, "Connected web using " + mode + " mode\n");
    EXPECT_EQ(first.err, "");
    std::vector<std::string> again = Connect("web");
    again.push_back("--json");
    Ran second = Grellix(again);
    ASSERT_EQ(second.code, 0) << second.err;
    json doc = Doc(second);
    EXPECT_EQ(doc["mode"], mode);
    EXPECT_EQ(doc["already_running"], true);
    EXPECT_EQ(doc["launched"], false);
    EXPECT_EQ(doc["healthy"], true);
    EXPECT_EQ(doc["remote_error"], "");
    EXPECT_THAT(doc["health_url"].get<std::string>(), StartsWith("http://127.0.0.1:"));
    EXPECT_THAT(doc["ui_url"].get<std::string>(), HasSubstr("/ui"));
    ASSERT_EQ(doc["next_steps"].size(), 1u);
    EXPECT_EQ(doc["next_steps"][0],
              "grellix doctor --profile web --profile-dir " + profiles_ + " --explain");
    EXPECT_EQ(doc["command"], Binary() + " run --profile-dir " + profiles_ + " --profile web");
    // issue 64: status names the launcher page the runtime wrote (its web UI line may follow
    // health by a moment); the page holds the run's token, the payload does not.
    json status;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      status = Doc(Grellix({"runtimes", "status", "web", "--json"}));
      return !status.value("ui_launcher_url", "").empty();
    })) << status.dump();
    const std::string launcher = status.value("ui_launcher_url", "");
    EXPECT_THAT(launcher,
                MatchesRegex("file://" + dir_ + "/grellix-ui-[A-Za-z0-9]+/open-web-ui\\.html"));
    EXPECT_EQ(status["local"]["ui_launcher_url"], launcher);
    std::string page = base::ReadFile(launcher.substr(7)).value_or("");
    std::smatch token;
    ASSERT_TRUE(std::regex_search(page, token, std::regex("#token=([0-9a-f]{64})"))) << page;
    EXPECT_EQ(status.dump().find(token[1].str()), std::string::npos);
    std::vector<std::string> third = Connect("web");
    third.push_back("--json");
    EXPECT_EQ(Doc(Grellix(third)).value("ui_launcher_url", ""), launcher);
    if (mode == "tmux") {
      EXPECT_THAT(doc["session_name"].get<std::string>(), StartsWith("lumbra__web__"));
      EXPECT_FALSE(doc.contains("pid"));
      EXPECT_EQ(doc["tmux"]["running"], true);
    } else {
      EXPECT_GT(doc["pid"].get<int>(), 0);
      EXPECT_EQ(doc["process_running"], true);
    }
  }

  mode_t old_umask_ = 0;
  bool tmux_ = false;
  std::string dir_, root_, profiles_;
  std::shared_ptr<testsupport::FakeAdminAPI> api_;
  std::unique_ptr<testsupport::FakeAdminServer> server_;
};

TEST_F(RuntimesE2E, CreateNamesTheAliasAndActivatesTheDefaultProfile) {
  Ran created = Grellix({"runtimes", "create", "--alias", "My_Tunnel (Prod)", "--organization-id",
                         "org_1", "extra", "positionals"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_THAT(created.out, StartsWith("Created alias my-tunnel-prod for tunnel tunnel_fake"));
  EXPECT_EQ(created.out.back(), '\n');
  EXPECT_EQ(created.err, "");
  json profiles = Doc(Grellix({"admin-profiles", "list", "--json"}));
  EXPECT_EQ(profiles["active_profile"], "default");

  Ran again = Grellix({"runtimes", "--json", "create", "--alias", "my-tunnel-prod"});
  ASSERT_EQ(again.code, 0) << again.err;
  json doc = Doc(again);
  EXPECT_EQ(doc["alias"], "my-tunnel-prod");
  EXPECT_EQ(doc["admin_profile"], "default");
  EXPECT_EQ(doc["state_root"], root_);
  EXPECT_EQ(doc["tunnel"]["organization_ids"], json::array({"org_1"}));
  EXPECT_THAT(created.out, HasSubstr(doc["tunnel"]["id"].get<std::string>()));
  EXPECT_EQ(api_->TunnelCount(), 1u);
}

TEST_F(RuntimesE2E, OrdinaryFailuresPrintNoJSON) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"runtimes", "--json", "create", "--alias", "__", "--organization-id", "o"},
       "alias must contain at least one ASCII letter or number\n"},
      {{"runtimes", "--json", "create", "--organization-id", "o"},
       "required flag(s) \"alias\" not set\n"},
      {{"runtimes", "--json", "connect", "--alias", "a", "--organization-id", "a,b",
        "--workspace-id", "w", "--mcp-command", "x"},
       "runtimes connect accepts exactly one remote scope family: --organization-id or "
       "--workspace-id\n"},
      {{"runtimes", "--json", "connect", "--alias", "a"},
       "connect requires --mcp-server-url or --mcp-command\n"},
      {{"runtimes", "connect", "--alias", "a", "--mcp-command", "x", "--runtime-api-key",
        "sk-live-secret"},
       "runtime api_key must be an env:NAME or file:/path reference\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    Ran r = Grellix(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.err, Not(HasSubstr("sk-live-secret")));
  }
  EXPECT_FALSE(fs::exists(root_ + "/aliases.yaml"));
}

TEST_F(RuntimesE2E, AnUnhealthyRuntimeFollowsTheExitTable) {
  std::string failing = WriteExec("failing-runtime", "#!/bin/sh\nexit 3\n");
  std::vector<std::string> base = Connect("web");
  base.insert(base.end(), {"--grellix-bin", failing});

  std::vector<std::string> with_json = base;
  with_json.push_back("--json");
  Ran json_run = Grellix(with_json);
  EXPECT_EQ(json_run.code, 2);
  EXPECT_EQ(json_run.err, "");
  json doc = Doc(json_run);
  EXPECT_EQ(doc["healthy"], false);
  EXPECT_EQ(doc["exit_code"], 3);
  EXPECT_EQ(doc["mode"], "process");
  EXPECT_EQ(doc["remote_error"], "");

  // issue 29 decided: without --json the payload's reason is printed, one line.
  Ran silent = Grellix(base);
  EXPECT_EQ(silent.code, 2);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "runtime web exited with status 3 (log " + root_ + "/logs/web.log)\n");

  // A worked-around lookup failure is the text printed without --json.
  std::vector<std::string> attach = {"runtimes",      "connect",
                                     "--alias",       "other",
                                     "--tunnel-id",   "tunnel_00000000000000000000000000000404",
                                     "--mcp-command", "npx server",
                                     "--grellix-bin", failing};
  Ran attached = Grellix(attach);
  EXPECT_EQ(attached.code, 1);
  EXPECT_EQ(attached.out, "");
  attach.push_back("--json");
  json attached_doc = Doc(Grellix(attach));
  std::string remote_error = attached_doc["remote_error"];
  EXPECT_NE(remote_error, "");
  // The same text but for the answer's own request ID.
  std::string without_id = remote_error.substr(0, remote_error.find(" (x-request-id"));
  EXPECT_THAT(attached.err, StartsWith(without_id));
  EXPECT_THAT(without_id, HasSubstr("404"));
  EXPECT_EQ(attached_doc["tunnel"]["name"], "other");
}

TEST_F(RuntimesE2E, ConnectRunsTheProgramAsADetachedProcess) { ConnectTwice("process"); }

TEST_F(RuntimesE2E, ConnectRunsTheProgramInTmux) {
  if (!base::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  tmux_ = true;
  ConnectTwice("tmux");
  json record = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  std::string session = record["session_name"];
  Ran pane = Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_pid}"});
  ASSERT_EQ(pane.code, 0) << pane.err;
  pid_t runtime = std::stoi(pane.out);
  ASSERT_TRUE(Running(runtime));

  Ran refused = Grellix({"runtimes", "rm", "web"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "alias web still has a managed runtime; run `grellix runtimes stop web` first\n");

  Ran stopped = Grellix({"runtimes", "stop", "Web"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Stopped Web\n");
  EXPECT_NE(Run({"tmux", "has-session", "-t", "=" + session}).code, 0);
  EXPECT_FALSE(Running(runtime));
  EXPECT_FALSE(fs::exists(root_ + "/health/web.url"));
  json after = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  EXPECT_EQ(after["mode"], "stopped");
  EXPECT_FALSE(after.contains("session_name"));
  Ran removed = Grellix({"runtimes", "rm", "web"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(profiles_ + "/web.yaml"));
}

// issue 74: a runtime SIGKILLed leaves its launcher page; restarted where no place takes a
// page (TMPDIR names a file and, in a mount namespace of its own, /tmp is a read-only tmpfs
// that shows only the test's directory), connect --json and status --json name no page, never
// the dead run's. Without the rights for a mount namespace the new run's page goes to /tmp,
// and the payloads name that one.
TEST_F(RuntimesE2E, AKilledRunsPageIsNeverNamedForTheNextRun) {
  Ran first = ConnectUntilHealthy();
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  json status;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    status = Doc(Grellix({"runtimes", "status", "web", "--json"}));
    return !status.value("ui_launcher_url", "").empty();
  })) << status.dump();
  const std::string old_page = status.value("ui_launcher_url", "");
  const std::string old_health = status["local"]["health"]["base_url"];
  json record = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  const pid_t pid = record["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Running(pid); })) << "the killed runtime";
  ASSERT_TRUE(fs::exists(old_page.substr(7))) << old_page;

  // A tmpfs over /tmp would hide a binary that lies under /tmp (a clone there): then the file in
  // place of a directory alone stands in.
  const bool mounts =
      Run({"/usr/bin/unshare", "-m", "/bin/true"}).code == 0 && !Binary().starts_with("/tmp/");
  std::string wrapper = "#!/bin/sh\nexport TMPDIR='" + dir_ + "/not-a-directory'\n";
  if (mounts) {
    wrapper +=
        "exec /usr/bin/unshare -m /bin/sh -c 'exec 3<\"$1\" && /bin/mount -t tmpfs tmpfs "
        "/tmp && /bin/mkdir -p \"$1\" && /bin/mount -c --bind /proc/self/fd/3 \"$1\" && "
        "/bin/mount -o remount,ro /tmp && exec 3<&- && shift && exec \"$@\"' sh '" +
        dir_ + "' '" + Binary() + "' \"$@\"\n";
  } else {
    wrapper += "exec '" + Binary() + "' \"$@\"\n";
  }
  ASSERT_TRUE(base::WriteFile(dir_ + "/not-a-directory", "x", 0600));
  const std::string bin = WriteExec("no-page-runtime", wrapper);
  std::vector<std::string> again = Connect("web");
  again.insert(again.end(), {"--grellix-bin", bin, "--json"});
  json doc;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Ran r = Grellix(again);
    doc = Doc(r);
    if (r.code == 0) break;
  }
  ASSERT_EQ(doc.value("healthy", false), true) << doc.dump();
  // Once the new run has said how it came in (its web UI line follows health by a moment).
  const std::string log = root_ + "/logs/web.log";
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const std::string text = base::ReadFile(log).value_or("");
    size_t n = 0;
    for (size_t at = text.find("WEB UI: "); at != std::string::npos;
         at = text.find("WEB UI: ", at + 1)) {
      ++n;
    }
    return n >= 2;
  })) << base::ReadFile(log).value_or("");
  status = Doc(Grellix({"runtimes", "status", "web", "--json"}));
  const std::string new_health = status["local"]["health"]["base_url"];
  EXPECT_NE(new_health, old_health);
  std::vector<std::string> named = {doc.value("ui_launcher_url", ""),
                                    status.value("ui_launcher_url", ""),
                                    status["local"].value("ui_launcher_url", "")};
  for (const auto& url : named) {
    EXPECT_NE(url, old_page);
    if (mounts) {
      EXPECT_EQ(url, "");
    } else {
      EXPECT_THAT(url, StartsWith("file:///tmp/grellix-ui-"));
    }
  }
  if (mounts) {
    EXPECT_THAT(base::ReadFile(log).value_or(""),
                HasSubstr("failed to write web UI launcher page"));
  }
  Ran stopped = StopUntilStopped("web");
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// issue 29 decided: a connect in one mode first stops the alias's runtime of the other mode,
// so stop and rm leave nothing running.
TEST_F(RuntimesE2E, AModeSwitchLeavesNoRuntimeBehind) {
  if (!base::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  Ran as_process = ConnectUntilHealthy();
  ASSERT_EQ(as_process.code, 0) << as_process.err;
  pid_t detached = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"]["pid"];
  ASSERT_TRUE(Running(detached));

  tmux_ = true;
  Ran as_tmux = ConnectUntilHealthy();
  ASSERT_EQ(as_tmux.code, 0) << as_tmux.err;
  EXPECT_EQ(as_tmux.out, "Connected web using tmux mode\n");
  EXPECT_FALSE(Running(detached));
  std::string session =
      json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"]["session_name"];
  Ran pane = Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_pid}"});
  ASSERT_EQ(pane.code, 0) << pane.err;
  pid_t in_tmux = std::stoi(pane.out);

  // And back, with tmux off the path: the pane's runtime goes and its session with it.
  tmux_ = false;
  Ran back = ConnectUntilHealthy();
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "Connected web using process mode\n");
  (void)testsupport::WaitUntil([&] { return !Running(in_tmux); });
  EXPECT_FALSE(Running(in_tmux));
  tmux_ = true;
  (void)testsupport::WaitUntil([&] {
    return Run({"tmux", "has-session", "-t", "=" + session}).code != 0;
  });
  EXPECT_NE(Run({"tmux", "has-session", "-t", "=" + session}).code, 0);
  tmux_ = false;

  pid_t last = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"]["pid"];
  ASSERT_EQ(StopUntilStopped("web").code, 0);
  EXPECT_FALSE(Running(last));
  EXPECT_EQ(Grellix({"runtimes", "rm", "web"}).code, 0);
}

// issue 29 decided: a file: reference is read once, in bounds, and fails at once.
TEST_F(RuntimesE2E, SecretFilesThatCannotBeReadFailAtOnce) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_ + "/big";
  ASSERT_TRUE(base::WriteFile(big, std::string(1 << 20, 'k'), 0600));
  const std::pair<std::string, std::string> cases[] = {
      // issue 35: a FIFO without a writer fails at once and says so.
      {fifo, "failed to read secret file " + fifo + ": read " + fifo + ": no writer and no data\n"},
      {"/dev/zero",
       "failed to read secret file /dev/zero: read /dev/zero: is a device, not a file\n"},
      {big, "failed to read secret file " + big + ": read " + big + ": larger than 65536 bytes\n"},
  };
  for (const auto& [path, err] : cases) {
    SCOPED_TRACE(path);
    Ran r = Grellix({"runtimes", "--admin-key", "file:" + path, "create", "--alias", "x",
                     "--organization-id", "o"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(Grellix({"admin-profiles", "set", "other"}).code, 0);
  EXPECT_TRUE(api_->Requests().empty());
}

// issue 41: the runtime manager's own files (the admin profiles, the aliases, the history and
// the lock) are regular files at their paths. Every kind of thing planted there instead, for
// every command that reads or writes the file, is refused at once with what is there, and is
// left as it was, nothing written into it (the history is a side record: a create whose history
// line is refused still succeeds, at once); a write that fails (the file-size limit, which
// holds for root too) leaves the old file as it was.
TEST_F(RuntimesE2E, OwnStateFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::string target = dir_ + "/target";
  std::vector<int> held;
  struct Kind {
    std::string name, words;
    std::function<void(const std::string&)> plant;
  };
  const Kind kinds[] = {
      {"fifo with a writer", "is a FIFO, not a regular file",
       [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         held.push_back(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
       }},
      {"fifo without a writer", "is a FIFO, not a regular file",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", "is a directory", [](const std::string& p) { fs::create_directories(p); }},
      {"link to a regular file", "is a symbolic link (not followed)",
       [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"dangling link", "is a symbolic link (not followed)",
       [&](const std::string& p) { fs::create_symlink(dir_ + "/nowhere", p); }},
  };
  const std::vector<std::string> set = {"admin-profiles", "set", "ap", "--activate=false"};
  const std::vector<std::string> create = {"runtimes",          "create", "--alias", "web",
                                           "--organization-id", "org_1"};
  const std::vector<std::string> list = {"runtimes", "list"};
  const std::vector<std::string> ap_list = {"admin-profiles", "list"};
  // Each file with the commands that read or write it.
  const std::pair<std::string, std::vector<std::vector<std::string>>> files[] = {
      {"admin_profiles.yaml", {ap_list, set, create}},
      {"aliases.yaml", {list, create}},
      {"history.md", {create}},
      {".lock", {set, list}},
  };
  auto bounded = [&](const std::vector<std::string>& argv) {
    base::SpawnOptions o(base::ChildEnv::Entries(Env()));
    o.argv = argv;
    o.stdin_mode = base::StdioMode::kNull;
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto r = base::RunProcess(ctx, std::move(o));
    cancel();
    if (!r) return Ran{-1, "", r.error().what()};
    return Ran{r->status.exit_code, r->stdout_text, r->stderr_text};
  };
  for (const auto& [file, commands] : files) {
    for (const auto& k : kinds) {
      for (const auto& args : commands) {
        SCOPED_TRACE(file + " as " + k.name + ": " + base::Join(args, " "));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_TRUE(base::WriteFile(target, "keep", 0600));
        const std::string path = root_ + "/" + file;
        k.plant(path);
        std::vector<std::string> argv = {Binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        Ran r = bounded(argv);
        if (file == "history.md") {
          EXPECT_EQ(r.code, 0) << r.out << r.err;
        } else {
          EXPECT_EQ(r.code, 1) << r.out << r.err;
          EXPECT_THAT(r.err, HasSubstr(path + ": " + k.words + "\n"));
        }
        EXPECT_EQ(base::ReadFile(target).value_or(""), "keep");
        EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
        EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::regular);
        for (int fd : held) {
          char buf[16];
          EXPECT_EQ(::read(fd, buf, sizeof(buf)), -1) << "something was written into the FIFO";
          ::close(fd);
        }
        held.clear();
      }
    }
  }

  // A write that fails part-way: the old file stays whole, and no temporary file is left.
  fs::remove_all(root_);
  ASSERT_EQ(Grellix({"admin-profiles", "set", "old"}).code, 0);
  ASSERT_EQ(Grellix(create).code, 0);
  const std::string profiles = base::ReadFile(root_ + "/admin_profiles.yaml").value();
  const std::string aliases = base::ReadFile(root_ + "/aliases.yaml").value();
  const std::string history = base::ReadFile(root_ + "/history.md").value();
  for (const auto& args : {set, std::vector<std::string>{"runtimes", "create", "--alias", "second",
                                                         "--organization-id", "org_1"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    std::string line = "ulimit -f 0; trap '' XFSZ; exec " + base::ShellQuote(Binary());
    for (const auto& a : args) line += " " + base::ShellQuote(a);
    Ran r = bounded({"/bin/sh", "-c", line});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(": file too large"));
    EXPECT_EQ(base::ReadFile(root_ + "/admin_profiles.yaml").value(), profiles);
    EXPECT_EQ(base::ReadFile(root_ + "/aliases.yaml").value(), aliases);
    EXPECT_EQ(base::ReadFile(root_ + "/history.md").value(), history);
    for (const auto& e : fs::directory_iterator(root_)) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
    }
  }
}

// A recorded tunnel the administration API no longer knows, and no process record: the
// payload and 2 under --json, the error text and 1 without.
TEST_F(RuntimesE2E, StatusOfAStaleAliasFollowsTheExitTable) {
  ASSERT_EQ(Grellix({"runtimes", "create", "--alias", "web", "--organization-id", "org_1"}).code,
            0);
  api_->Script({.status = 404, .body = "tunnel not found"});
  Ran with_json = Grellix({"runtimes", "status", "web", "--json"});
  EXPECT_EQ(with_json.code, 2);
  EXPECT_EQ(with_json.err, "");
  json doc = Doc(with_json);
  EXPECT_EQ(doc["stale"], true);
  EXPECT_TRUE(doc["process"].is_null());
  std::string error = doc["error"];
  EXPECT_THAT(error, HasSubstr("404"));
  EXPECT_EQ(doc["remote_error"], error);

  api_->Script({.status = 404, .body = "tunnel not found"});
  Ran text = Grellix({"runtimes", "status", "web"});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_THAT(text.err, StartsWith(error.substr(0, error.find(" (x-request-id"))));

  // Another failure is reported in the payload and the status succeeds.
  api_->Script({.status = 500, .body = "backend down"});
  Ran failed = Grellix({"runtimes", "status", "web", "--json"});
  EXPECT_EQ(failed.code, 0) << failed.err;
  EXPECT_EQ(Doc(failed)["stale"], false);
}

TEST_F(RuntimesE2E, StatusListStopAndRemove) {
  Ran connected = ConnectUntilHealthy();
  ASSERT_EQ(connected.code, 0) << connected.err;
  json record = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  pid_t pid = record["pid"].get<pid_t>();
  std::string tunnel = record["tunnel_id"];

  Ran status = Grellix({"runtimes", "status", "Web", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  json doc = Doc(status);
  EXPECT_EQ(doc["remote_lookup_attempted"], true);
  EXPECT_EQ(doc["remote_lookup_auth_kind"], "runtime");
  EXPECT_EQ(doc["remote_lookup_auth_ref"], "env:CONTROL_PLANE_API_KEY");
  EXPECT_EQ(doc["remote_skipped_reason"], "");
  EXPECT_EQ(doc["remote"]["id"], tunnel);
  EXPECT_EQ(doc["stale"], false);
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(doc["process"]["pid"], pid);
  EXPECT_EQ(doc["next_steps"][2], "grellix runtimes status web");
  EXPECT_THAT(status.out, Not(HasSubstr(kRuntimeKey)));
  // issue 29 decided: the log tail carries no admin UI token. The runtime's own line may be
  // older than the tail by now: one in its form is added.
  std::string token(64, 'f');
  std::string log = root_ + "/logs/web.log";
  ASSERT_TRUE(base::WriteFile(log,
                              base::ReadFile(log).value_or("") +
                                  "{\"msg\":\"WEB UI: http://127.0.0.1:1/ui?token=" + token +
                                  "\",\"ui_url\":\"http://127.0.0.1:1/ui?token=" + token + "\"}\n",
                              0600));
  std::string tail = Doc(Grellix({"runtimes", "status", "web", "--json"}))["local"]["log"]["tail"];
  EXPECT_THAT(tail, Not(HasSubstr(token)));
  EXPECT_THAT(
      tail,
      HasSubstr("/ui?token=[REDACTED]\",\"ui_url\":\"http://127.0.0.1:1/ui?token=[REDACTED]\"}"));
  Ran status_text = Grellix({"runtimes", "status", "web"});
  EXPECT_EQ(status_text.out,
            "web\t" + doc["runtime_state"].get<std::string>() + "\t" + tunnel + "\n");
  EXPECT_EQ(Grellix({"runtimes", "list"}).out, "web\t" + tunnel + "\n");

  Ran refused = Grellix({"runtimes", "rm", "web"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "alias web still has a managed runtime; run `grellix runtimes stop web` first\n");
  EXPECT_EQ(Grellix({"runtimes", "stop"}).err, "accepts 1 arg(s), received 0\n");

  Ran stopped = StopUntilStopped("Web");
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Stopped Web\n");
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(fs::exists(root_ + "/health/web.url"));
  json after = json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  EXPECT_EQ(after["mode"], "stopped");
  EXPECT_FALSE(after.contains("pid"));
  json again = Doc(Grellix({"runtimes", "disconnect", "web", "--json"}));
  EXPECT_EQ(again["already_stopped"], true);
  EXPECT_EQ(again["stopped"], true);
  EXPECT_EQ(again["remote_skipped_reason"], "stop is a local-only operation");

  Ran removed = Grellix({"runtimes", "remove", "Web", "--json"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  json rm = Doc(removed);
  EXPECT_EQ(rm["removed"], true);
  EXPECT_EQ(rm["tunnel_id"], tunnel);
  EXPECT_EQ(rm["removed_paths"][0], profiles_ + "/web.yaml");
  EXPECT_FALSE(fs::exists(profiles_ + "/web.yaml"));
  EXPECT_FALSE(fs::exists(root_ + "/logs/web.log"));
  EXPECT_EQ(Grellix({"runtimes", "status", "web"}).err,
            "alias web is not known; run create or connect first\n");
  EXPECT_EQ(Grellix({"runtimes", "rm", "web"}).err, "alias web is not known\n");
  EXPECT_EQ(Grellix({"runtimes", "list"}).out, "No runtime aliases found in " + root_ + "\n");
  EXPECT_EQ(api_->TunnelCount(), 1u);  // the remote tunnel stays
}

// issue 35: a base URL that parses but cannot work (another scheme, no host) fails the
// command before it replaces, or adds, a stored admin profile, whichever command carries it.
TEST_F(RuntimesE2E, ABaseURLThatCannotWorkIsNeverStored) {
  ASSERT_EQ(Grellix({"admin-profiles", "set", "good", "--control-plane-base-url",
                     server_->BaseURL(), "--admin-key", "env:VELMAR_ADMIN_KEY"})
                .code,
            0);
  ASSERT_EQ(Grellix({"runtimes", "--admin-profile", "good", "create", "--alias", "web",
                     "--organization-id", "org_1"})
                .code,
            0);
  std::string path = root_ + "/admin_profiles.yaml";
  std::string stored = base::ReadFile(path).value();
  size_t requests = api_->Requests().size();
  const std::string attach_id = "tunnel_0123456789abcdef0123456789abcdef";
  api_->AddTunnel({.id = attach_id, .name = "att", .organization_ids = {"org_1"}});
  struct Case {
    std::string url, err;
  };
  const Case urls[] = {
      {"ftp://x.example",
       "control-plane base URL ftp://x.example must be an http or https URL "
       "with a host\n"},
      {"http://", "control-plane base URL http:// must be an http or https URL with a host\n"},
      {"not a url", "parse control-plane base URL not a url: "},
  };
  std::string failing = WriteExec("failing-runtime", "#!/bin/sh\nexit 3\n");
  for (const auto& [url, err] : urls) {
    const std::vector<std::string> commands[] = {
        {"runtimes", "--admin-profile", "good", "--control-plane-base-url", url, "create",
         "--alias", "x7", "--organization-id", "o"},
        {"runtimes", "--admin-profile", "fresh", "--control-plane-base-url", url, "create",
         "--alias", "x7", "--organization-id", "o"},
        {"runtimes", "--admin-profile", "good", "--control-plane-base-url", url, "connect",
         "--alias", "x7", "--organization-id", "o", "--mcp-server-url", "http://127.0.0.1:9/mcp",
         "--grellix-bin", failing},
        {"runtimes", "--admin-profile", "good", "--control-plane-base-url", url, "connect",
         "--alias", "att", "--tunnel-id", attach_id, "--mcp-server-url", "http://127.0.0.1:9/mcp",
         "--grellix-bin", failing},
        {"runtimes", "--admin-profile", "good", "--control-plane-base-url", url, "stop", "web"},
        {"admin-profiles", "set", "good", "--control-plane-base-url", url},
        {"admin-profiles", "set", "fresh", "--control-plane-base-url", url},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(base::ShellJoin(args));
      Ran r = Grellix(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith(err));
      EXPECT_EQ(base::ReadFile(path).value(), stored);
    }
  }
  EXPECT_EQ(api_->Requests().size(), requests);
  EXPECT_FALSE(fs::exists(root_ + "/processes.yaml"));
  // Every working form is still taken.
  for (std::string url : {"HTTPS://good.example", "http://127.0.0.1:1/base/", "https://a"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Grellix({"admin-profiles", "set", "other", "--control-plane-base-url", url}).code, 0);
    EXPECT_EQ(Grellix({"runtimes", "--admin-profile", "good", "--control-plane-base-url", url,
                       "stop", "web"})
                  .code,
              0);
  }
}

// issue 35: the length cap is for new names; records stored before it (an alias and an admin
// profile of 200 characters) are found by their stored names by every command.
TEST_F(RuntimesE2E, StoredLongNamesAreStillAddressed) {
  const std::string alias(200, 'l');
  const std::string profile(200, 'p');
  const std::string tunnel = "tunnel_0123456789abcdef0123456789abcdef";
  api_->AddTunnel({.id = tunnel, .name = alias, .organization_ids = {"org_1"}});
  fs::create_directories(root_);
  json profiles = {{"active_profile", "default"},
                   {"profiles",
                    {{"default",
                      {{"name", "default"},
                       {"control_plane_base_url", server_->BaseURL()},
                       {"admin_key", "env:VELMAR_ADMIN_KEY"}}},
                     {profile,
                      {{"name", profile},
                       {"control_plane_base_url", server_->BaseURL()},
                       {"admin_key", "env:VELMAR_ADMIN_KEY"}}}}}};
  json aliases = {{alias, {{"alias", alias}, {"tunnel_id", tunnel}, {"admin_profile", profile}}}};
  json processes = {
      {alias,
       {{"alias", alias}, {"tunnel_id", tunnel}, {"admin_profile", profile}, {"mode", "stopped"}}}};
  ASSERT_TRUE(base::WriteFile(root_ + "/admin_profiles.yaml", profiles.dump(2), 0600));
  ASSERT_TRUE(base::WriteFile(root_ + "/aliases.yaml", aliases.dump(2), 0600));
  ASSERT_TRUE(base::WriteFile(root_ + "/processes.yaml", processes.dump(2), 0600));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a prefix
  };
  const std::string cap = " must be at most 128 characters after normalisation\n";
  const Case cases[] = {
      {{"runtimes", "list"}, 0, alias + "\t" + tunnel + "\n"},
      {{"runtimes", "status", alias}, 0, alias + "\tstopped\t" + tunnel + "\n"},
      {{"runtimes", "status", alias, "--json"}, 0, "{"},
      {{"runtimes", "stop", alias}, 0, "Stopped " + alias + "\n"},
      {{"runtimes", "create", "--alias", alias},
       0,
       "Created alias " + alias + " for tunnel " + tunnel},
      {{"runtimes", "rm", alias}, 0, "Removed local runtime metadata for " + alias + "\n"},
      {{"admin-profiles", "activate", profile}, 0, "Activated admin profile " + profile + "\n"},
      {{"admin-profiles", "set", profile, "--admin-key", "env:OTHER_KEY"},
       0,
       "Saved admin profile " + profile},
      {{"admin-profiles", "list"}, 0, "default\t"},
      {{"admin-profiles", "delete", profile}, 0, "Deleted admin profile " + profile + "\n"},
      // New names are capped, and the message names what was refused.
      {{"runtimes", "create", "--alias", alias, "--organization-id", "org_1"}, 1, "alias" + cap},
      {{"runtimes", "connect", "--alias", alias, "--organization-id", "org_1", "--profile", "p",
        "--mcp-server-url", "http://127.0.0.1:9/mcp"},
       1,
       "alias" + cap},
      {{"admin-profiles", "set", profile}, 1, "admin profile name" + cap},
      {{"runtimes", "--admin-profile", profile, "create", "--alias", "s", "--organization-id",
        "org_1"},
       1,
       "admin profile name" + cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = Grellix(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      // Marking a profile other than "default" active says how runtimes really choose one.
      const bool marks =
          c.args[0] == "admin-profiles" && (c.args[1] == "activate" || c.args[1] == "set");
      EXPECT_EQ(r.err, marks ? "note: runtimes commands choose their admin profile by "
                               "--admin-profile, the alias's recorded profile or "
                               "LUMBRA_ADMIN_PROFILE, else \"default\", not by the active "
                               "mark: use --admin-profile " +
                                   profile + " or export LUMBRA_ADMIN_PROFILE=" + profile + "\n"
                             : "");
      EXPECT_THAT(r.out, StartsWith(c.out));
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.out);
    }
  }
  EXPECT_EQ(Grellix({"runtimes", "list"}).out, "No runtime aliases found in " + root_ + "\n");
  EXPECT_EQ(Grellix({"admin-profiles", "list"}).out.find(profile), std::string::npos);
}

// issue 35: an attach (--tunnel-id) looks the tunnel up with the runtime's key and never reads
// the admin key; a reference the operation uses is still read, and fails, before the lock.
TEST_F(RuntimesE2E, AnAttachReadsOnlyTheRuntimeKey) {
  const std::string tunnel = "tunnel_0123456789abcdef0123456789abcdef";
  api_->AddTunnel({.id = tunnel, .name = "att", .organization_ids = {"org_1"}});
  std::string failing = WriteExec("failing-runtime", "#!/bin/sh\nexit 3\n");
  std::string missing = dir_ + "/nokeyfile";
  std::string key_file = dir_ + "/runtime.key";
  ASSERT_TRUE(base::WriteFile(key_file, std::string(kRuntimeKey) + "\n", 0600));
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // global flags, then connect's
    int code;
    std::string err;  // a prefix
  };
  const std::string unreadable = "failed to read secret file " + missing + ": open " + missing;
  const Case cases[] = {
      {"attach, admin key unreadable",
       {"--admin-key", "file:" + missing, "connect", "--tunnel-id", tunnel},
       2,
       ""},
      {"attach, admin key unset",
       {"--admin-key", "env:UNSET_ADMIN", "connect", "--tunnel-id", tunnel},
       2,
       ""},
      {"attach, runtime key from a file",
       {"--admin-key", "file:" + missing, "connect", "--tunnel-id", tunnel, "--runtime-api-key",
        "file:" + key_file},
       2,
       ""},
      {"attach, runtime key unreadable",
       {"connect", "--tunnel-id", tunnel, "--runtime-api-key", "file:" + missing},
       1,
       unreadable},
      {"lookup, admin key unreadable",
       {"--admin-key", "file:" + missing, "connect", "--organization-id", "org_1"},
       1,
       unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"runtimes", "--admin-profile", "att"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--alias", "att1", "--mcp-server-url", "http://127.0.0.1:9/mcp",
                             "--grellix-bin", failing, "--json"});
    Ran r = Grellix(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 2) {
      EXPECT_EQ(r.err, "");
      json doc = Doc(r);
      EXPECT_EQ(doc["tunnel"]["id"], tunnel);
      EXPECT_EQ(doc["tunnel"]["name"], "att");  // looked up, not made up
      EXPECT_EQ(doc["remote_error"], "");
      EXPECT_EQ(doc["exit_code"], 3);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith(c.err));
    }
  }
  // Only the runtime's key went to the administration API.
  for (const auto& req : api_->Requests()) {
    EXPECT_EQ(req.headers.Get("Authorization"), std::string("Bearer ") + kRuntimeKey);
  }
}

// issue 35: a key file stored in the admin profile a command selects is read before the root
// lock, like one named on the command line: a secrets pipe that takes its time holds no lock.
// The test holds the lock and sees each command open the pipe meanwhile.
TEST_F(RuntimesE2E, StoredAdminKeyFilesAreReadBeforeTheLock) {
  std::string fifo = dir_ + "/admin.key";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The profile the commands select when they name none.
  ASSERT_EQ(Grellix({"admin-profiles", "set", "default", "--control-plane-base-url",
                     server_->BaseURL(), "--admin-key", "file:" + fifo})
                .code,
            0);
  std::string failing = WriteExec("failing-runtime", "#!/bin/sh\nexit 3\n");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"runtimes", "create", "--alias", "web", "--organization-id", "org_1"}, 0},
      // The alias's recorded tunnel is looked up with its own profile's key.
      {{"runtimes", "create", "--alias", "web"}, 0},
      {{"runtimes", "connect", "--alias", "web", "--mcp-server-url", "http://127.0.0.1:9/mcp",
        "--grellix-bin", failing},
       2},
      {{"runtimes", "list", "--organization-id", "org_1"}, 0},
  };
  auto opened = [&](pid_t pid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec) == fifo) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::ShellJoin(c.args));
    int lock = ::open((root_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Read and write: the pipe has its writer before the command opens it.
    int pipe = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    std::string key = std::string(kAdminKey) + "\n";
    ASSERT_EQ(::write(pipe, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    base::SpawnOptions o(base::ChildEnv::Entries(Env()));
    o.argv = c.args;
    o.argv.insert(o.argv.begin(), Binary());
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p);
    bool read_under_lock = false;
    (void)testsupport::WaitUntil([&] { return read_under_lock = opened((*p)->Pid()); });
    ::close(pipe);
    ::close(lock);
    auto st = (*p)->Wait(base::Context::Background());
    ASSERT_TRUE(st);
    EXPECT_TRUE(read_under_lock);
    EXPECT_EQ(st->exit_code, c.code);
  }
  for (const auto& req : api_->Requests()) {
    EXPECT_EQ(req.headers.Get("Authorization"), std::string("Bearer ") + kAdminKey);
  }
  EXPECT_FALSE(api_->Requests().empty());
}

// issue 35: with remain-on-exit on in the operator's tmux configuration, a session outlives
// its runtime. Such a session (a dead pane, or one left behind while the alias ran as a
// process) is replaced by the next connect, not reused, and status does not count it.
TEST_F(RuntimesE2E, RemainOnExitLeavesNoDeadSessionToReuse) {
  if (!base::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  fs::create_directories(dir_ + "/home");
  ASSERT_TRUE(base::WriteFile(dir_ + "/home/.tmux.conf", "set -g remain-on-exit on\n", 0644));
  auto record = [&] {
    return json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  };
  auto paneDead = [&](const std::string& session) {
    return Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_dead}"}).out;
  };
  auto panePID = [&](const std::string& session) {
    return std::stoi(Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_pid}"}).out);
  };

  tmux_ = true;
  Ran as_tmux = ConnectUntilHealthy();
  ASSERT_EQ(as_tmux.code, 0) << as_tmux.err;
  std::string session = record()["session_name"];
  pid_t first = panePID(session);

  // tmux -> process: the pane's runtime is stopped, its session stays with a dead pane.
  tmux_ = false;
  Ran as_process = ConnectUntilHealthy();
  ASSERT_EQ(as_process.code, 0) << as_process.err;
  EXPECT_EQ(as_process.out, "Connected web using process mode\n");
  pid_t detached = record()["pid"];
  tmux_ = true;
  (void)testsupport::WaitUntil([&] { return paneDead(session) == "1\n"; });
  ASSERT_EQ(paneDead(session), "1\n");
  EXPECT_FALSE(Running(first));

  // process -> tmux: the leftover session is replaced and the detached runtime stopped.
  Ran back = ConnectUntilHealthy();
  ASSERT_EQ(back.code, 0) << back.err << back.out;
  EXPECT_EQ(back.out, "Connected web using tmux mode\n");
  EXPECT_FALSE(Running(detached));
  EXPECT_EQ(paneDead(session), "0\n");
  std::vector<std::string> again = Connect("web");
  again.push_back("--json");
  json reused = Doc(Grellix(again));
  EXPECT_EQ(reused["mode"], "tmux");
  EXPECT_EQ(reused["already_running"], true);
  EXPECT_EQ(reused["healthy"], true);

  // A runtime that died in its pane: status says so, and connect starts a new one.
  pid_t second = panePID(session);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  (void)testsupport::WaitUntil([&] { return paneDead(session) == "1\n"; });
  ASSERT_EQ(paneDead(session), "1\n");
  json status = Doc(Grellix({"runtimes", "status", "web", "--json"}));
  EXPECT_EQ(status["tmux"]["running"], false);
  EXPECT_EQ(status["process_running"], false);
  EXPECT_EQ(status["runtime_state"], "stopped");
  Ran revived = ConnectUntilHealthy();
  ASSERT_EQ(revived.code, 0) << revived.err << revived.out;
  EXPECT_EQ(paneDead(session), "0\n");
  EXPECT_NE(panePID(session), second);

  ASSERT_EQ(Grellix({"runtimes", "stop", "web"}).code, 0);
  EXPECT_NE(Run({"tmux", "has-session", "-t", "=" + session}).code, 0);
}

// issue 38: a runtime that left tmux mode while tmux was out of reach (PATH without it) keeps
// its old session, the pane dead under remain-on-exit, until `stop`, which ends it and the
// tmux server with it.
TEST_F(RuntimesE2E, AStopAfterLeavingTmuxLeavesNoSessionOrServer) {
  if (!base::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  fs::create_directories(dir_ + "/home");
  ASSERT_TRUE(base::WriteFile(dir_ + "/home/.tmux.conf", "set -g remain-on-exit on\n", 0644));
  auto record = [&] {
    return json::parse(base::ReadFile(root_ + "/processes.yaml").value())["web"];
  };
  tmux_ = true;
  Ran as_tmux = ConnectUntilHealthy();
  ASSERT_EQ(as_tmux.code, 0) << as_tmux.err;
  std::string session = record()["session_name"];
  pid_t server = std::stoi(Run({"tmux", "display-message", "-p", "#{pid}"}).out);
  ASSERT_TRUE(Running(server));

  tmux_ = false;
  Ran as_process = ConnectUntilHealthy();
  ASSERT_EQ(as_process.code, 0) << as_process.err;
  EXPECT_EQ(as_process.out, "Connected web using process mode\n");
  pid_t detached = record()["pid"];
  tmux_ = true;
  (void)testsupport::WaitUntil([&] {
    return Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_dead}"}).out == "1\n";
  });
  ASSERT_EQ(Run({"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_dead}"}).out, "1\n");

  Ran stopped = StopUntilStopped("web");
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_FALSE(Running(detached));
  EXPECT_NE(Run({"tmux", "has-session", "-t", "=" + session}).code, 0);
  (void)testsupport::WaitUntil([&] { return !Running(server); });
  EXPECT_FALSE(Running(server));
  Ran listed = Run({"tmux", "list-sessions"});
  EXPECT_NE(listed.code, 0);
  EXPECT_THAT(listed.err, HasSubstr("no server running"));
  // A second stop finds nothing left.
  EXPECT_EQ(Grellix({"runtimes", "stop", "web"}).code, 0);
}

TEST_F(RuntimesE2E, ConcurrentCreatesAllLand) {
  std::vector<std::unique_ptr<base::Process>> procs;
  for (int i = 0; i < 10; ++i) {
    base::SpawnOptions o(base::ChildEnv::Entries(Env()));
    o.argv = {Binary(),         "runtimes", "create", "--alias", "a" + std::to_string(i),
              "--workspace-id", "ws_1"};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p);
    procs.push_back(std::move(*p));
  }
  for (auto& p : procs) {
    auto st = p->Wait(base::Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 0);
  }
  json list = Doc(Grellix({"runtimes", "list", "--json", "--workspace-id", "ws_1"}));
  EXPECT_EQ(list["aliases"].size(), 10u);
  ASSERT_EQ(list["remote_tunnels"].size(), 10u);
  EXPECT_THAT(list["remote_tunnels"][0]["local_alias"].get<std::string>(), StartsWith("a"));
  Ran scope = Grellix({"runtimes", "list", "--organization-id", "a,b"});
  EXPECT_EQ(scope.code, 1);
  EXPECT_EQ(scope.err, "runtimes list accepts at most one --organization-id for remote listing\n");
}

}  // namespace
}  // namespace grellix::e2e
