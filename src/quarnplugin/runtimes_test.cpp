// The `runtimes` operations of the Manager against the fake administration API, with the
// fake runtime started for real as a detached process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "quarnplugin/manager.h"
#include "support/fake_admin_api.h"

namespace grellix::quarnplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAdminKey = "admin-key-1";
constexpr const char* kRuntimeKey = "runtime-key-1";
constexpr const char* kTunnelA = "tunnel_0123456789abcdef0123456789abcdef";
constexpr const char* kTunnelB = "tunnel_fedcba9876543210fedcba9876543210";

// The default runners, except that tmux is never there: the detached-process path.
session::Runtime processOnlyRuntime() {
  session::Runtime rt = session::DefaultRuntime();
  rt.Run = [](const std::vector<std::string>& argv, const std::optional<session::EnvOverrides>& env)
      -> base::Result<session::CompletedProcess> {
    if (!argv.empty() && argv[0] == "tmux") {
      return session::CompletedProcess{127, "", "tmux: not found"};
    }
    return session::runCommand(argv, env);
  };
  return rt;
}

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    char tmpl[] = "/tmp/grellix-runtimes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/state";
    profiles_ = dir_ + "/profiles";
    api_ = std::make_shared<testsupport::FakeAdminAPI>(
        std::vector<std::string>{kAdminKey, kRuntimeKey});
    api_->SetAgentTunnelIDs(true);
    server_ = testsupport::FakeAdminServer::Start(api_);
    ASSERT_NE(server_, nullptr);
    env_ = {{"GRELLIX_STATE_DIR", root_},
            {"GRELLIX_PROFILE_DIR", profiles_},
            {"CONTROL_PLANE_BASE_URL", server_->BaseURL()},
            {"VELMAR_ADMIN_KEY", kAdminKey},
            {"CONTROL_PLANE_API_KEY", kRuntimeKey}};
  }
  void TearDown() override {
    // Runtimes started by a test end with it.
    for (const auto& [alias, p] : state::LoadProcesses(root_).value_or(state::ProcessMap{})) {
      if (p.pid > 0) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    for (pid_t pid : extra_pids_) ::kill(pid, SIGKILL);
    ::unsetenv("FAKE_RUNTIME_NO_URL_FILE");
    fs::remove_all(dir_);
  }
  Manager manager(session::Runtime rt = processOnlyRuntime()) {
    Manager m(config::MapEnv(env_), std::move(rt));
    session::Waits w;
    w.health_timeout = 10s;
    w.health_interval = 20ms;
    w.stop_timeout = 10s;
    w.stop_interval = 20ms;
    m.SetWaits(w);
    return m;
  }
  ConnectOptions web(std::string url = "http://127.0.0.1:9/mcp") {
    return {.alias = "Web",
            .organization_ids = {"org_1"},
            .mcp_server_url = std::move(url),
            .grellix_bin = GRELLIX_FAKE_RUNTIME};
  }
  std::string read(const std::string& p) { return base::ReadFile(p).value_or(""); }
  std::vector<std::string> history() {
    std::vector<std::string> actions;
    for (const auto& line : base::Split(read(root_ + "/history.md"), "\n")) {
      auto at = line.find("action=");
      if (at == std::string::npos) continue;
      actions.push_back(line.substr(at + 7, line.find(' ', at) - at - 7));
    }
    return actions;
  }
  state::ProcessRecord process(const std::string& alias) {
    auto all = state::LoadProcesses(root_).value_or(state::ProcessMap{});
    return all.count(alias) ? all[alias] : state::ProcessRecord{};
  }

  std::string dir_, root_, profiles_;
  std::shared_ptr<testsupport::FakeAdminAPI> api_;
  std::unique_ptr<testsupport::FakeAdminServer> server_;
  std::map<std::string, std::string, std::less<>> env_;
  std::vector<pid_t> extra_pids_;
};

TEST_F(RuntimesTest, CreateMakesOrReusesTheTunnelAndReplacesTheRecord) {
  Manager m = manager();
  auto created = m.Create("My_Tunnel (Prod)", "", "", "", "", "", {"org_1"}, {});
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_EQ((*created)["alias"], "my-tunnel-prod");
  std::string id = (*created)["tunnel"]["id"];
  EXPECT_TRUE(id.starts_with("tunnel_"));
  EXPECT_EQ((*created)["tunnel"]["name"], "my-tunnel-prod");
  EXPECT_EQ((*created)["tunnel"]["organization_ids"], Payload::array({"org_1"}));
  EXPECT_TRUE((*created)["tunnel"]["tenant_ids"].is_null());
  EXPECT_EQ((*created)["admin_profile"], "default");
  EXPECT_EQ((*created)["admin_profile_path"], root_ + "/admin_profiles.yaml");
  EXPECT_EQ((*created)["state_root"], root_);
  EXPECT_EQ(m.ListAdminProfiles().value()["active_profile"], "default");
  EXPECT_EQ(history(), std::vector<std::string>{"create"});
  EXPECT_NE(read(root_ + "/history.md").find("detail=name=my-tunnel-prod admin_profile=default"),
            std::string::npos);

  // Connected, then created again: the tunnel is reused and the profile fields are gone.
  ConnectOptions opts = web();
  opts.alias = "my-tunnel-prod";
  auto connected = m.Connect(opts);
  ASSERT_TRUE(connected) << connected.error().what();
  EXPECT_FALSE(state::LoadAliases(root_).value()["my-tunnel-prod"].profile_path.empty());
  auto again = m.Create("my-tunnel-prod", "", "", "", "", "", {}, {});
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ((*again)["tunnel"]["id"], id);
  EXPECT_EQ(api_->TunnelCount(), 1u);
  state::AliasRecord rec = state::LoadAliases(root_).value()["my-tunnel-prod"];
  EXPECT_EQ(rec.tunnel_id, id);
  EXPECT_EQ(
      rec.config_path + rec.profile_name + rec.profile_dir + rec.profile_path + rec.health_url_file,
      "");
}

TEST_F(RuntimesTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    ConnectOptions opts;
    std::string message;
    bool dirs_created;
  };
  ConnectOptions both = web();
  both.workspace_ids = {"ws_1"};
  ConnectOptions no_target = web("");
  ConnectOptions ftp = web("ftp://example.com/mcp");
  ConnectOptions no_host = web("http:///mcp");
  ConnectOptions literal = web();
  literal.runtime_api_key = "sk-live-1234";
  ConnectOptions upper_id = web();
  upper_id.tunnel_id = "TUNNEL_0123456789ABCDEF0123456789ABCDEF";
  ConnectOptions inline_secret = web("http://user:hunter2@127.0.0.1:9/mcp");
  ConnectOptions bad_alias = web();
  bad_alias.alias = "__";
  ConnectOptions long_alias = web();
  long_alias.alias = std::string(129, 'a');
  ConnectOptions two_orgs = web();
  two_orgs.organization_ids = {"org_1", "org_2"};
  const Case cases[] = {
      {"both scopes", both,
       "runtimes connect accepts exactly one remote scope family: --organization-id or "
       "--workspace-id",
       false},
      {"no target", no_target, "connect requires --mcp-server-url or --mcp-command", true},
      {"ftp", ftp, "--mcp-server-url must be an http or https URL", true},
      {"no host", no_host, "--mcp-server-url must be an http or https URL", true},
      {"literal key", literal, "runtime api_key must be an env:NAME or file:/path reference", true},
      {"upper-case tunnel", upper_id,
       "invalid tunnel ID \"TUNNEL_0123456789ABCDEF0123456789ABCDEF\": must match "
       "tunnel_<32 lowercase letters or digits>",
       true},
      {"inline secret", inline_secret,
       "mcp server URL appears to contain inline secret material; use env or file references "
       "instead",
       true},
      {"alias", bad_alias, "alias must contain at least one ASCII letter or number", false},
      // issue 29 decided: the alias is capped where it is normalised, and the scope limits
      // name the command that was run.
      {"long alias", long_alias, "alias must be at most 128 characters after normalisation", false},
      {"two organizations", two_orgs,
       "runtimes connect accepts at most one --organization-id for remote listing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    auto r = manager().Connect(c.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.message);
    EXPECT_EQ(AsPayloadError(r.error()), nullptr);
    EXPECT_EQ(fs::exists(root_ + "/configs"), c.dirs_created);
    EXPECT_FALSE(fs::exists(root_ + "/aliases.yaml"));
    EXPECT_FALSE(fs::exists(root_ + "/processes.yaml"));
  }
  EXPECT_TRUE(api_->Requests().empty());
  auto create = manager().Create("a", "", "", "", "", "", {"org_1"}, {"ws_1"});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().what(),
            "runtimes create accepts exactly one remote scope family: --organization-id or "
            "--workspace-id");
  create = manager().Create("a", "", "", "", "", "", {"org_1", "org_2"}, {});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().what(),
            "runtimes create accepts at most one --organization-id for remote listing");
  create = manager().Create(std::string(129, 'a'), "", "", "", "", "", {"org_1"}, {});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().what(), "alias must be at most 128 characters after normalisation");
  EXPECT_TRUE(api_->Requests().empty());

  // Accepted forms: an upper-case scheme, and a URL beside a command line.
  EXPECT_EQ(targetFromOptions(" HTTPS://example.com/mcp ", "").value().value,
            "HTTPS://example.com/mcp");
  Target both_given = targetFromOptions("http://a.example/mcp", "npx server").value();
  EXPECT_EQ(both_given.kind, "server_url");
  Target cmd = targetFromOptions("", " npx server ").value();
  EXPECT_EQ(cmd.kind, "command");
  EXPECT_EQ(cmd.value, " npx server ");
}

TEST_F(RuntimesTest, ConnectStartsReusesAndReplacesAProcessRuntime) {
  Manager m = manager();
  auto first = m.Connect(web());
  ASSERT_TRUE(first) << first.error().what();
  const Payload& p = *first;
  EXPECT_EQ(p["alias"], "web");
  EXPECT_EQ(p["mode"], "process");
  EXPECT_EQ(p["healthy"], true);
  EXPECT_EQ(p["launched"], true);
  EXPECT_EQ(p["already_running"], false);
  EXPECT_EQ(p["remote_error"], "");
  EXPECT_EQ(p["runtime_state"], "ready");
  EXPECT_EQ(p["profile_exists"], true);
  EXPECT_EQ(p["profile_path"], profiles_ + "/web.yaml");
  EXPECT_EQ(p["config_path"], profiles_ + "/web.yaml");
  EXPECT_EQ(p["health_url_file"], root_ + "/health/web.url");
  EXPECT_EQ(p["log_path"], root_ + "/logs/web.log");
  EXPECT_TRUE(p["health_url"].get<std::string>().ends_with("/healthz"));
  EXPECT_TRUE(p["ui_url"].get<std::string>().ends_with("/ui"));
  EXPECT_EQ(p["next_steps"], Payload::array({"grellix doctor --profile web --profile-dir " +
                                             profiles_ + " --explain"}));
  EXPECT_FALSE(p.contains("exit_code"));
  int pid = p["pid"];
  EXPECT_GT(pid, 0);
  EXPECT_EQ(p["process"]["pid"], pid);
  EXPECT_EQ(p["tunnel"]["name"], "web");
  EXPECT_EQ(p["tunnel"]["description"], "MCP tunnel for web");
  state::ProcessRecord rec = process("web");
  EXPECT_EQ(rec.pid, pid);
  EXPECT_EQ(rec.pid_start_time, session::ProcessStartTime(pid));
  EXPECT_NE(rec.pid_start_time, 0u);
  EXPECT_EQ(rec.target_kind, "server_url");
  EXPECT_EQ(rec.mode, "process");
  std::string tunnel = p["tunnel"]["id"];
  EXPECT_EQ(rec.tunnel_id, tunnel);
  EXPECT_EQ(state::LoadAliases(root_).value()["web"].description, "MCP tunnel for web");

  // Same options: the running runtime is reused.
  auto second = m.Connect(web());
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ((*second)["already_running"], true);
  EXPECT_EQ((*second)["launched"], false);
  EXPECT_EQ((*second)["pid"], pid);

  // Another target changes the profile: the old runtime goes, a new one loads it.
  auto third = m.Connect(web("http://127.0.0.1:10/mcp"));
  ASSERT_TRUE(third) << third.error().what();
  EXPECT_EQ((*third)["launched"], true);
  EXPECT_NE((*third)["pid"], pid);
  EXPECT_FALSE(session::PIDAlive(pid));
  EXPECT_EQ(history(), (std::vector<std::string>{"connect", "connect", "connect"}));
  EXPECT_NE(read(root_ + "/history.md")
                .find("detail=mode=process session=- pid=" + std::to_string(pid) +
                      " started=true healthy=true ready=true"),
            std::string::npos);
}

TEST_F(RuntimesTest, AttachingToATunnelIDUsesTheRuntimeKeyAndSurvivesAnUnreachableAPI) {
  api_->AddTunnel({.id = kTunnelA, .name = "shared", .organization_ids = {"org_9"}});
  Manager m = manager();
  ConnectOptions opts = web();
  opts.organization_ids.clear();
  opts.tunnel_id = std::string(" ") + kTunnelA + " ";
  auto r = m.Connect(opts);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ((*r)["tunnel"]["name"], "shared");
  auto seen = api_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, std::string("/v1/tunnels/") + kTunnelA);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), std::string("Bearer ") + kRuntimeKey);

  // The API is gone: the runtime is configured with the given ID all the same.
  env_["CONTROL_PLANE_BASE_URL"] = "http://127.0.0.1:1";
  ConnectOptions other = web();
  other.alias = "other";
  other.organization_ids.clear();
  other.tunnel_id = kTunnelB;
  auto offline = manager().Connect(other);
  ASSERT_TRUE(offline) << offline.error().what();
  EXPECT_NE((*offline)["remote_error"], "");
  EXPECT_EQ((*offline)["tunnel"]["id"], kTunnelB);
  EXPECT_EQ((*offline)["tunnel"]["name"], "other");
  EXPECT_EQ((*offline)["tunnel"]["description"], "MCP tunnel for other");
  auto profile = base::ParseJSON(read(profiles_ + "/other.yaml")).value();
  EXPECT_EQ(profile["control_plane"]["tunnel_id"], kTunnelB);
  EXPECT_EQ(profile["control_plane"]["api_key"], "env:CONTROL_PLANE_API_KEY");
  EXPECT_EQ((*offline)["healthy"], true);
}

TEST_F(RuntimesTest, AnotherTunnelReplacesTheRuntime) {
  api_->AddTunnel({.id = kTunnelA, .name = "a"});
  api_->AddTunnel({.id = kTunnelB, .name = "b"});
  Manager m = manager();
  ConnectOptions opts = web();
  opts.tunnel_id = kTunnelA;
  auto first = m.Connect(opts);
  ASSERT_TRUE(first) << first.error().what();
  int old_pid = (*first)["pid"];
  opts.tunnel_id = kTunnelB;
  auto second = m.Connect(opts);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ((*second)["launched"], true);
  EXPECT_FALSE(session::PIDAlive(old_pid));
  EXPECT_EQ(history(), (std::vector<std::string>{"connect", "stale-process", "connect"}));
  EXPECT_NE(read(root_ + "/history.md")
                .find(std::string("tunnel_id=") + kTunnelA +
                      " detail=replacing with tunnel_id=" + kTunnelB),
            std::string::npos);
}

TEST_F(RuntimesTest, AnUnhealthyRuntimeIsAPayloadErrorWithItsRecordSaved) {
  ::setenv("FAKE_RUNTIME_NO_URL_FILE", "1", 1);
  Manager m = manager();
  session::Waits w;
  w.health_timeout = 300ms;
  w.health_interval = 20ms;
  m.SetWaits(w);
  auto r = m.Connect(web());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "payload error");
  const PayloadError* pe = AsPayloadError(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->code, 2);
  EXPECT_EQ(pe->payload["healthy"], false);
  EXPECT_EQ(pe->payload["running"], true);
  EXPECT_EQ(pe->payload["remote_error"], "");
  int pid = pe->payload["pid"];
  EXPECT_TRUE(session::PIDAlive(pid));  // not stopped
  EXPECT_EQ(process("web").pid, pid);
}

TEST_F(RuntimesTest, StaleAndFailingLookupsOfTheRecordedTunnel) {
  Manager m = manager();
  auto created = m.Create("web", "", "", "", "", "", {"org_1"}, {});
  ASSERT_TRUE(created);
  std::string first_id = (*created)["tunnel"]["id"];

  // A 500 that says "not found" is no not-found: the alias keeps its tunnel.
  api_->Script({.status = 500, .body = "tunnel not found (backend)"});
  auto failed = m.Create("web", "", "", "", "", "", {"org_1"}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(state::LoadAliases(root_).value()["web"].tunnel_id, first_id);

  // A 404: the alias is stale; the tunnel is found again by name, or made anew.
  api_->Script({.status = 404, .body = "tunnel not found"});
  auto relinked = m.Create("web", "", "", "", "", "", {"org_1"}, {});
  ASSERT_TRUE(relinked) << relinked.error().what();
  EXPECT_EQ((*relinked)["tunnel"]["id"], first_id);
  EXPECT_EQ(history(), (std::vector<std::string>{"create", "stale-alias", "create"}));

  // Connect works around a not-found from the administration API with the recorded tunnel.
  for (int i = 0; i < 3; ++i) api_->Script({.status = 404, .body = "gone"});
  auto connected = m.Connect(web());
  ASSERT_TRUE(connected) << connected.error().what();
  EXPECT_EQ((*connected)["tunnel"]["id"], first_id);
  EXPECT_NE((*connected)["remote_error"], "");
  EXPECT_EQ((*connected)["tunnel"]["organization_ids"], Payload::array({"org_1"}));
}

TEST_F(RuntimesTest, LaunchEnvironmentOverrides) {
  auto env = config::MapEnv({{"RK", " key "}, {"BLANK", " "}});
  EXPECT_EQ(runtimeLaunchEnvOverrides("env:RK", env),
            (std::map<std::string, std::string>{{"RK", "key"}}));
  EXPECT_TRUE(runtimeLaunchEnvOverrides("env:BLANK", env).empty());
  EXPECT_TRUE(runtimeLaunchEnvOverrides("env:UNSET", env).empty());
  EXPECT_TRUE(runtimeLaunchEnvOverrides("file:/nonexistent", env).empty());
}

TEST_F(RuntimesTest, StatusKeyChoiceAndStaleTunnels) {
  Manager m = manager();
  ASSERT_TRUE(m.Create("web", "", "", "", "", "", {"org_1"}, {}));
  std::string id = state::LoadAliases(root_).value()["web"].tunnel_id;

  auto found = m.Status("Web", "", "", "");
  ASSERT_TRUE(found) << found.error().what();
  EXPECT_EQ((*found)["remote_lookup_auth_kind"], "runtime");
  EXPECT_EQ((*found)["remote_lookup_auth_ref"], "env:CONTROL_PLANE_API_KEY");
  EXPECT_EQ((*found)["remote"]["id"], id);
  EXPECT_TRUE((*found)["process"].is_null());
  EXPECT_EQ((*found)["runtime_state"], "stopped");

  // No usable reference at all: the admin key's reason, and no lookup.
  env_.erase("CONTROL_PLANE_API_KEY");
  env_.erase("VELMAR_ADMIN_KEY");
  auto skipped = manager().Status("web", "", "", "");
  ASSERT_TRUE(skipped) << skipped.error().what();
  EXPECT_EQ((*skipped)["remote_lookup_attempted"], false);
  EXPECT_EQ((*skipped)["remote_skipped_reason"],
            "environment variable VELMAR_ADMIN_KEY is not set");
  EXPECT_EQ((*skipped)["remote_lookup_auth_kind"], "");

  // The admin key is the last candidate; a 404 without a process record is a payload error.
  env_["VELMAR_ADMIN_KEY"] = kAdminKey;
  api_->Script({.status = 404, .body = "tunnel not found"});
  auto stale = manager().Status("web", "", "", "");
  ASSERT_FALSE(stale);
  const PayloadError* pe = AsPayloadError(stale.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->payload["stale"], true);
  EXPECT_EQ(pe->payload["remote_lookup_auth_kind"], "admin");
  EXPECT_NE(pe->payload["error"], "");
  EXPECT_EQ(pe->payload["error"], pe->payload["remote_error"]);
  // Another failure is reported and the status succeeds.
  api_->Script({.status = 500, .body = "tunnel not found"});
  auto failed = manager().Status("web", "", "", "");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["stale"], false);
  EXPECT_NE((*failed)["error"], "");

  EXPECT_EQ(manager().Status("ghost", "", "", "").error().what(),
            "alias ghost is not known; run create or connect first");
  fs::remove_all(root_);
  ASSERT_FALSE(manager().Status("web", "", "", ""));
  ASSERT_FALSE(manager().Stop("web", "", "", ""));
  ASSERT_FALSE(manager().Remove("web"));
  EXPECT_FALSE(fs::exists(root_));  // never created by status, stop or rm
}

TEST_F(RuntimesTest, StopLeavesAnUnrelatedProcessAndReportsOneThatIgnoresSIGTERM) {
  Manager m = manager();
  ASSERT_TRUE(m.Connect(web()));
  state::ProcessRecord rec = process("web");
  ASSERT_GT(rec.pid, 0);
  pid_t runtime_pid = static_cast<pid_t>(rec.pid);

  // The record names a PID that now belongs to something else.
  pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }
  extra_pids_.push_back(other);
  auto all = state::LoadProcesses(root_).value();
  all["web"].pid = other;
  ASSERT_TRUE(state::SaveProcesses(root_, all));
  auto stopped = m.Stop("web", "", "", "");
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ((*stopped)["already_stopped"], true);
  EXPECT_TRUE(session::PIDAlive(other));
  EXPECT_EQ(process("web").mode, "stopped");
  EXPECT_FALSE(fs::exists(root_ + "/health/web.url"));
  ::kill(runtime_pid, SIGKILL);
  EXPECT_NE(read(root_ + "/history.md").find("previous_mode=process already_stopped=true"),
            std::string::npos);

  // A runtime that ignores SIGTERM: a stop error, and the runtime stays known.
  ::setenv("FAKE_RUNTIME_IGNORE_SIGTERM", "1", 1);
  auto again = m.Connect(web());
  ::unsetenv("FAKE_RUNTIME_IGNORE_SIGTERM");
  ASSERT_TRUE(again) << again.error().what();
  int pid = (*again)["pid"];
  extra_pids_.push_back(pid);
  state::ProcessRecord running = process("web");
  session::Waits w;
  w.stop_timeout = 10s;  // replace's budget: not what stop waits in process mode
  w.process_stop_timeout = 300ms;
  w.stop_interval = 20ms;
  w.health_timeout = 10s;
  w.health_interval = 20ms;
  m.SetWaits(w);
  std::string want = "process " + std::to_string(pid) + " did not exit after SIGTERM";
  // issue 29 decided: a failed stop keeps the record (PID, start time, mode), so a second
  // stop tries again, rm refuses and connect reuses the survivor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto refused = m.Stop("web", "", "", "");
    ASSERT_FALSE(refused);
    const PayloadError* pe = AsPayloadError(refused.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->payload["stop_error"], want);
    EXPECT_EQ(pe->payload["error"], want);
    EXPECT_EQ(pe->payload["stopped"], false);
    EXPECT_EQ(pe->payload["already_stopped"], false);
    EXPECT_EQ(pe->payload["process"]["pid"], pid);
    state::ProcessRecord kept = process("web");
    EXPECT_EQ(kept.mode, "process");
    EXPECT_EQ(kept.pid, pid);
    EXPECT_EQ(kept.pid_start_time, running.pid_start_time);
    EXPECT_TRUE(fs::exists(root_ + "/health/web.url"));  // the survivor still serves it
  }
  EXPECT_EQ(m.Remove("web").error().what(),
            "alias web still has a managed runtime; run `grellix runtimes stop web` first");
  auto reused = m.Connect(web());
  ASSERT_TRUE(reused) << reused.error().what();
  EXPECT_EQ((*reused)["already_running"], true);
  EXPECT_EQ((*reused)["pid"], pid);
  ::kill(pid, SIGKILL);
  auto gone = m.Stop("web", "", "", "");
  ASSERT_TRUE(gone) << gone.error().what();
  EXPECT_EQ(process("web").mode, "stopped");
  ASSERT_TRUE(m.Remove("web"));
}

TEST_F(RuntimesTest, RemoveTakesOnlyThisAliasesFiles) {
  Manager m = manager();
  ASSERT_TRUE(m.Connect(web()));
  auto refused = m.Remove("web");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "alias web still has a managed runtime; run `grellix runtimes stop web` first");
  ASSERT_TRUE(m.Stop("web", "", "", ""));
  // Records that name an operator's file and a file outside the state root.
  std::string own = dir_ + "/operator.yaml";
  std::string outside = dir_ + "/outside.log";
  ASSERT_TRUE(base::WriteFile(own, "{\"config_version\": 1}\n", 0600));
  ASSERT_TRUE(base::WriteFile(outside, "x", 0600));
  auto all = state::LoadProcesses(root_).value();
  all["web"].config_path = own;
  all["web"].log_path = outside;
  ASSERT_TRUE(state::SaveProcesses(root_, all));
  ASSERT_TRUE(fs::remove(profiles_ + "/web.yaml"));  // deleted by hand: still listed

  auto removed = m.Remove("Web");
  ASSERT_TRUE(removed) << removed.error().what();
  EXPECT_EQ((*removed)["removed_paths"],
            Payload::array({profiles_ + "/web.yaml", root_ + "/health/web.url"}));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(state::LoadAliases(root_).value().count("web"), 0u);
  EXPECT_EQ(state::LoadProcesses(root_).value().count("web"), 0u);
  EXPECT_EQ(uniquePaths({"a", " ", "b", "a", ""}), (std::vector<std::string>{"a", "b"}));
}

// issue 53 decided: every text of the status document goes through the rule, the repair
// command and the next steps too, not only process.target_value. Generated over the command
// forms the rule hides a value in × a value plain or holding quotes.
TEST_F(RuntimesTest, StatusShowsNoValueTheRuleHidesInAnyText) {
  Manager m = manager();
  ASSERT_TRUE(m.Create("web", "", "", "", "", "", {"org_1"}, {}));
  const std::vector<std::string> forms = {"srv --token {V}", "env GITHUB_TOKEN={V} srv",
                                          "sh -c 'GITHUB_TOKEN={V} exec srv --port 1'",
                                          "srv -H 'X-Api-Key: {V}'", "srv --api-key={V} --verbose"};
  int row = 0;
  for (const std::string& form : forms) {
    for (const std::string shape : {"RSV", "RSQ\"x"}) {
      const std::string marker = "RS" + std::to_string(row++) + "ZQ";
      std::string command = form;
      command.replace(command.find("{V}"), 3, marker + shape);
      SCOPED_TRACE(command);
      state::ProcessMap all = {
          {"web",
           {.alias = "web", .target_kind = "command", .target_value = command, .mode = "process"}}};
      ASSERT_TRUE(state::SaveProcesses(root_, all));
      auto status = m.Status("web", "", "", "");
      ASSERT_TRUE(status) << status.error().what();
      const std::string text = status->dump();
      EXPECT_EQ(text.find(marker), std::string::npos) << text;
      // The repair command still names the flag and stays one word per value.
      EXPECT_NE((*status)["repair_command"].get<std::string>().find("--mcp-command"),
                std::string::npos)
          << text;
    }
  }
}

// issue 65: a reference names no secret, so the repair command of a command that holds one
// repeats it as stored and runs as printed (connect refuses every literal).
TEST_F(RuntimesTest, StatusRepairCommandKeepsReferences) {
  Manager m = manager();
  ASSERT_TRUE(m.Create("web", "", "", "", "", "", {"org_1"}, {}));
  for (const std::string command :
       {"srv --token env:RV12XTOK --port 1", "sh -c 'GITHUB_TOKEN=$RV13XVAR exec srv --port 1'",
        "srv --api-key ${RV14XKEY} -H 'Authorization: Bearer $RV15XTOK'",
        "env GITHUB_TOKEN=${RV16XVAR} srv --password=$RV17XPW"}) {
    SCOPED_TRACE(command);
    state::ProcessMap all = {
        {"web",
         {.alias = "web", .target_kind = "command", .target_value = command, .mode = "process"}}};
    ASSERT_TRUE(state::SaveProcesses(root_, all));
    auto status = m.Status("web", "", "", "");
    ASSERT_TRUE(status) << status.error().what();
    const std::string repair = (*status)["repair_command"].get<std::string>();
    const auto words = base::SplitCommandWords(repair);
    auto flag = std::find_if(words.begin(), words.end(),
                             [](const base::CommandWord& w) { return w.text == "--mcp-command"; });
    ASSERT_NE(flag, words.end()) << repair;
    ASSERT_NE(flag + 1, words.end()) << repair;
    EXPECT_EQ((flag + 1)->text, command) << repair;
    EXPECT_EQ(repair.find("[REDACTED]"), std::string::npos) << repair;
  }
}

// issue 75: every reference form connect's check takes (env:NAME, file: and anything, $NAME and
// ${NAME} with a name in any case, a default that names no secret) is kept in the repair
// command, and the repair command run as printed (its words as a shell splits them) stores the
// command unchanged and starts the runtime with it.
TEST_F(RuntimesTest, TheRepairCommandRunAsPrintedStoresTheCommandUnchanged) {
  Manager m = manager();
  for (const std::string command : {
           "srv --password file:/run/secrets/db_pw --port 1",
           "srv --token file:relative-pw.txt --port 1",
           "srv --token $my_token --port 1",
           "srv --api-key $_Key9 --token ${my_token} --port 1",
           "srv --token env:RV12XTOK --secret ${RV_S1} --port 1",
           "env GITHUB_TOKEN=$gh_token srv --port 1",
           "sh -c 'exec srv --token \"$my_token\" --port 1'",
           "sh -c 'GITHUB_TOKEN=$gh_token exec srv --port 1; echo done'",
           "srv --token ${TOK:-none} --port 1",
       }) {
    SCOPED_TRACE(command);
    ConnectOptions opts = web("");
    opts.mcp_command = command;
    auto connected = m.Connect(opts);
    ASSERT_TRUE(connected) << connected.error().what();
    ASSERT_EQ(process("web").target_value, command);
    auto status = m.Status("web", "", "", "");
    ASSERT_TRUE(status) << status.error().what();
    const std::string repair = (*status)["repair_command"].get<std::string>();
    EXPECT_EQ(repair.find("[REDACTED]"), std::string::npos) << repair;
    EXPECT_EQ((*status)["next_steps"][1], repair);
    // The printed words, as a shell gives them to the program.
    std::string error;
    const auto words = base::SplitCommandWords(repair, &error);
    ASSERT_EQ(error, "") << repair;
    ASSERT_GE(words.size(), 3u);
    ASSERT_EQ(words[0].text + " " + words[1].text + " " + words[2].text,
              "grellix runtimes connect");
    ConnectOptions again{.grellix_bin = GRELLIX_FAKE_RUNTIME};
    for (size_t i = 3; i + 1 < words.size(); i += 2) {
      const std::string& flag = words[i].text;
      const std::string& value = words[i + 1].text;
      if (flag == "--alias") {
        again.alias = value;
      } else if (flag == "--admin-profile") {
        again.admin_profile = value;
      } else if (flag == "--profile") {
        again.profile = value;
      } else if (flag == "--profile-dir") {
        again.profile_dir = value;
      } else if (flag == "--organization-id") {
        again.organization_ids = {value};
      } else if (flag == "--mcp-command") {
        again.mcp_command = value;
      } else {
        FAIL() << "unknown word " << flag << " in " << repair;
      }
    }
    auto repaired = m.Connect(again);
    ASSERT_TRUE(repaired) << repaired.error().what();
    EXPECT_EQ(process("web").target_value, command);
  }
  // Connect still refuses a literal, in each place a reference stood.
  for (const std::string command :
       {"srv --password hunter2x --port 1", "srv --token ${TOK:-ghp_literal1}",
        "env GITHUB_TOKEN=ghp_literal1 srv"}) {
    SCOPED_TRACE(command);
    ConnectOptions opts = web("");
    opts.mcp_command = command;
    auto refused = m.Connect(opts);
    ASSERT_FALSE(refused);
    EXPECT_NE(std::string(refused.error().what()).find("inline secret material"),
              std::string::npos);
  }
}

TEST_F(RuntimesTest, ARecordedPIDBeyondTheIntRangeIsNoPID) {
  Manager m = manager();
  ASSERT_TRUE(m.Create("web", "", "", "", "", "", {"org_1"}, {}));
  pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  extra_pids_.push_back(sleeper);
  // Narrowed to an int, this PID would be the sleeper's, start time and all.
  int64_t wide = (int64_t{1} << 32) + sleeper;
  state::ProcessMap all = {{"web",
                            {.alias = "web",
                             .mode = "process",
                             .pid = wide,
                             .pid_start_time = session::ProcessStartTime(sleeper)}}};
  ASSERT_TRUE(state::SaveProcesses(root_, all));
  auto status = m.Status("web", "", "", "");
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ((*status)["process_running"], false);
  EXPECT_EQ((*status)["runtime_state"], "stopped");
  EXPECT_FALSE((*status)["process"].contains("pid"));
  auto stopped = m.Stop("web", "", "", "");
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ((*stopped)["already_stopped"], true);
  EXPECT_TRUE(session::PIDAlive(sleeper));  // never signalled
  EXPECT_EQ(recordedPID({.pid = -1}), 0);
  EXPECT_EQ(recordedPID({.pid = INT32_MAX}), INT32_MAX);
  EXPECT_EQ(recordedPID({.pid = int64_t{INT32_MAX} + 1}), 0);
}

TEST_F(RuntimesTest, AFailingCommandKeepsTheStoredProfileAndReadOnlyCommandsWriteNone) {
  Manager m = manager();
  ASSERT_TRUE(m.SetAdminProfile("good", server_->BaseURL(), "env:VELMAR_ADMIN_KEY", true));
  std::string path = root_ + "/admin_profiles.yaml";
  std::string stored = read(path);
  auto bad = m.Create("x", "", "", "good", "", "not a url", {"org_1"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::string(bad.error().what()).rfind("parse control-plane base URL not a url: ", 0),
            0u)
      << bad.error().what();
  EXPECT_EQ(read(path), stored);

  ASSERT_TRUE(m.Create("web", "", "", "good", "", "", {"org_1"}, {}));
  stored = read(path);
  ASSERT_TRUE(m.ListRuntimes("good", "env:OTHER", "https://elsewhere.example", {}, {}, ""));
  ASSERT_TRUE(m.ListRuntimes("fresh", "", "", {}, {}, ""));
  ASSERT_TRUE(m.Status("web", "good", "", "https://elsewhere.example"));
  EXPECT_EQ(read(path), stored);
  auto selection = m.resolveAdminProfile(root_, "good", "", "", "", false);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->control_plane_base_url, server_->BaseURL());
}

// issue 56 decided: a listing creates nothing: a state root not there is listed as empty and
// stays absent (a read-only one is read without its lock).
TEST_F(RuntimesTest, ListCreatesNothing) {
  fs::remove_all(root_);
  auto listed = manager().ListRuntimes("", "", "", {}, {}, "");
  ASSERT_TRUE(listed) << listed.error().what();
  EXPECT_EQ((*listed)["aliases"], Payload::array());
  EXPECT_FALSE(fs::exists(root_));
}

// issue 38: a base URL whose scheme is upper-case passes the one rule and then works for every
// admin call; parse failures say what is wrong.
TEST_F(RuntimesTest, AnUpperCaseSchemeIsStoredAndWorks) {
  Manager m = manager();
  std::string upper = server_->BaseURL();
  ASSERT_EQ(upper.rfind("http://", 0), 0u) << upper;
  upper.replace(0, 4, "HTTP");
  ASSERT_TRUE(m.SetAdminProfile("up", upper, "env:VELMAR_ADMIN_KEY", true));
  auto created = m.Create("web", "", "", "up", "", "", {"org_1"}, {});
  ASSERT_TRUE(created) << created.error().what();
  ASSERT_TRUE(m.Status("web", "up", "", ""));
  ASSERT_TRUE(m.ListRuntimes("up", "", "", {}, {}, ""));
  const std::pair<std::string, std::string> bad[] = {
      {"127.0.0.1:8080",
       "parse control-plane base URL 127.0.0.1:8080: parse URL: the scheme is missing (such as "
       "https://)"},
      {"https://[::1",
       "parse control-plane base URL https://[::1: parse URL: the host's \"[\" is not closed"},
      {"htps://api.example.com",
       "control-plane base URL htps://api.example.com must be an http or https URL with a host"},
      // A refused URL's password is not echoed.
      {"https://u:SECRETPW@[::1",
       "parse control-plane base URL https://[REDACTED]@[::1: parse URL: the host's \"[\" is "
       "not closed"},
      {"htps://u:SECRETPW@h.example",
       "control-plane base URL htps://h.example must be an http or https URL with a host"},
  };
  for (const auto& [url, want] : bad) {
    auto st = m.SetAdminProfile("up", url, "env:VELMAR_ADMIN_KEY", true);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().what(), want);
  }
  // A password holding a character that ends an authority, or one no URL holds, is hidden
  // with the rest of the user info (issue 54).
  for (const std::string c : {"#", "?", "\\", "/", " ", "@", "%", ":"}) {
    for (const std::string scheme : {"http", "htps"}) {
      const std::string url = scheme + "://u:a" + c + "upw-PLANTED-54@127.0.0.2:8080/ap";
      auto st = m.SetAdminProfile("up", url, "env:VELMAR_ADMIN_KEY", true);
      if (st) continue;  // a form the reader takes (the last "@" ends the user info)
      EXPECT_EQ(std::string(st.error().what()).find("upw-PLANTED-54"), std::string::npos)
          << st.error().what();
    }
  }
}

// issue 35: an alias stored before the length cap connects again under its own profile
// name, and is stopped and removed; a new one of that length is refused.
TEST_F(RuntimesTest, AStoredLongAliasConnectsStopsAndGoes) {
  const std::string alias(200, 'l');
  api_->AddTunnel({.id = kTunnelA, .name = alias, .organization_ids = {"org_1"}});
  ASSERT_TRUE(state::EnsureDirs(root_));
  ASSERT_TRUE(state::SaveAliases(root_, {{alias, {.alias = alias, .tunnel_id = kTunnelA}}}));
  Manager m = manager();
  ConnectOptions opts = web();
  opts.alias = alias;
  opts.profile = "long";
  auto connected = m.Connect(opts);
  ASSERT_TRUE(connected) << connected.error().what();
  EXPECT_EQ((*connected)["alias"], alias);
  EXPECT_EQ((*connected)["tunnel"]["id"], kTunnelA);
  EXPECT_EQ((*connected)["healthy"], true);
  EXPECT_EQ(process(alias).health_url_file, root_ + "/health/" + alias + ".url");
  auto status = m.Status(alias, "", "", "");
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ((*status)["process_running"], true);
  auto stopped = m.Stop(alias, "", "", "");
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ((*stopped)["already_stopped"], false);
  auto removed = m.Remove(alias);
  ASSERT_TRUE(removed) << removed.error().what();
  EXPECT_FALSE(fs::exists(profiles_ + "/long.yaml"));
  auto refused = m.Connect(opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "alias must be at most 128 characters after normalisation");
}

// issue 35: an attach needs only the runtime's key, so an admin key file that cannot be read
// does not fail it; the runtime's key file is read before the lock.
TEST_F(RuntimesTest, AnAttachNeverReadsTheAdminKey) {
  api_->AddTunnel({.id = kTunnelA, .name = "att", .organization_ids = {"org_1"}});
  ConnectOptions opts = web();
  opts.alias = "att";
  opts.tunnel_id = kTunnelA;
  opts.admin_key = "file:" + dir_ + "/missing";
  auto attached = manager().Connect(opts);
  ASSERT_TRUE(attached) << attached.error().what();
  EXPECT_EQ((*attached)["tunnel"]["name"], "att");
  EXPECT_EQ((*attached)["remote_error"], "");
  for (const auto& req : api_->Requests()) {
    EXPECT_EQ(req.headers.Get("Authorization"), std::string("Bearer ") + kRuntimeKey);
  }
}

// issue 35: a stored key file is read before the lock, and its outcome counts only for a
// call that uses the key.
TEST_F(RuntimesTest, AStoredKeyFileFailsOnlyTheCallThatUsesIt) {
  Manager m = manager();
  ASSERT_TRUE(m.Create("web", "", "", "", "", "", {"org_1"}, {}));
  std::string missing = dir_ + "/missing";
  ASSERT_TRUE(m.SetAdminProfile("broken", server_->BaseURL(), "file:" + missing, false));
  // The recorded tunnel is found with the alias's own profile: the broken key is not used.
  auto again = m.Create("web", "", "", "broken", "", "", {}, {});
  ASSERT_TRUE(again) << again.error().what();
  auto fresh = m.Create("fresh", "", "", "broken", "", "", {"org_1"}, {});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().what(), "failed to read secret file " + missing + ": open " + missing +
                                      ": no such file or directory");
}

TEST_F(RuntimesTest, StatusKeysAndSkippedReasons) {
  Manager m = manager();
  ASSERT_TRUE(m.Connect(web()));
  // issue 29 decided: a 404 for an alias with a process record is stale, not a failure.
  api_->Script({.status = 404, .body = "tunnel not found"});
  auto stale = m.Status("web", "", "", "");
  ASSERT_TRUE(stale) << stale.error().what();
  EXPECT_EQ((*stale)["stale"], true);
  EXPECT_FALSE((*stale)["process"].is_null());

  // The runtime profile names a key reference of its own: it wins over the variables.
  std::string key_file = dir_ + "/runtime.key";
  ASSERT_TRUE(base::WriteFile(key_file, std::string(kRuntimeKey) + "\n", 0600));
  ConnectOptions own = web();
  own.runtime_api_key = "file:" + key_file;
  ASSERT_TRUE(m.Connect(own));
  auto status = m.Status("web", "", "", "");
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_EQ((*status)["remote_lookup_auth_kind"], "runtime");
  EXPECT_EQ((*status)["remote_lookup_auth_ref"], "file:" + key_file);
  EXPECT_FALSE((*status)["remote"].is_null());

  // A reference already tried gives no second reason: the admin key named like the runtime
  // variable leaves the other runtime variable's reason.
  ASSERT_TRUE(fs::remove(key_file));
  env_.erase("CONTROL_PLANE_API_KEY");
  auto skipped = manager().Status("web", "", "env:CONTROL_PLANE_API_KEY", "");
  ASSERT_TRUE(skipped) << skipped.error().what();
  EXPECT_EQ((*skipped)["remote_lookup_attempted"], false);
  EXPECT_EQ((*skipped)["remote_skipped_reason"], "environment variable VELMAR_API_KEY is not set");
}

TEST_F(RuntimesTest, SecretFilesAreReadInBoundsBeforeTheLock) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_ + "/big";
  ASSERT_TRUE(base::WriteFile(big, std::string(1 << 20, 'k'), 0600));
  ASSERT_TRUE(state::EnsureDirs(root_));
  // Another command holds the root: a reference that cannot be read fails at once anyway.
  auto lock = state::LockRoot(root_);
  ASSERT_TRUE(lock);
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      // issue 35: a FIFO without a writer fails at once and says so.
      {fifo, "read " + fifo + ": no writer and no data"},
      {"/dev/zero", "read /dev/zero: is a device, not a file"},
      {big, "read " + big + ": larger than 65536 bytes"},
      {dir_, "read " + dir_ + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string want = "failed to read secret file " + c.path + ": " + c.reason;
    auto created = manager().Create("web", "", "", "", "file:" + c.path, "", {"org_1"}, {});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().what(), want);
    ConnectOptions opts = web();
    opts.admin_key = "file:" + c.path;
    auto connected = manager().Connect(opts);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().what(), want);
    auto listed = manager().ListRuntimes("", "file:" + c.path, "", {"org_1"}, {}, "");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().what(), want);
  }
  EXPECT_TRUE(api_->Requests().empty());
}

// The fake runtime in a tmux server of the test's own, and as a detached process.
class RuntimesTmuxTest : public RuntimesTest {
 protected:
  void SetUp() override {
    if (!base::FileExists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    RuntimesTest::SetUp();
    ::setenv("TMUX_TMPDIR", dir_.c_str(), 1);
    ::unsetenv("TMUX");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    (void)session::runCommand({"tmux", "kill-server"}, std::nullopt);
    RuntimesTest::TearDown();
    ::unsetenv("TMUX_TMPDIR");
  }
  int panePID(const std::string& session) {
    auto pane = session::runCommand(
        {"tmux", "list-panes", "-t", "=" + session, "-F", "#{pane_pid}"}, std::nullopt);
    return pane && pane->return_code == 0 ? std::atoi(pane->stdout_text.c_str()) : 0;
  }
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
};

// issue 29 decided: a connect in one mode first stops the alias's runtime of the other mode.
TEST_F(RuntimesTmuxTest, AModeSwitchStopsTheRuntimeOfTheOtherMode) {
  session::Runtime tmux_rt = session::DefaultRuntime();
  auto as_process = manager().Connect(web());
  ASSERT_TRUE(as_process) << as_process.error().what();
  ASSERT_EQ((*as_process)["mode"], "process");
  int pid = (*as_process)["pid"];
  session::ProcessIdentity first{.pid = pid, .start_time = process("web").pid_start_time};

  auto as_tmux = manager(tmux_rt).Connect(web());
  ASSERT_TRUE(as_tmux) << as_tmux.error().what();
  EXPECT_EQ((*as_tmux)["mode"], "tmux");
  EXPECT_EQ((*as_tmux)["launched"], true);
  EXPECT_FALSE(session::RecordedProcessAlive(first));
  std::string session = (*as_tmux)["session_name"];
  int pane = panePID(session);
  ASSERT_GT(pane, 0);

  // And back: the runtime in the tmux pane goes, though tmux cannot be run.
  auto back = manager().Connect(web());
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ((*back)["mode"], "process");
  EXPECT_EQ((*back)["launched"], true);
  EXPECT_TRUE(eventually([&] { return !session::PIDAlive(pane); }));
  EXPECT_TRUE(eventually([&] { return !session::TmuxHasSessionName(tmux_rt, session); }));

  // A runtime of the other mode that does not stop: connect fails and launches nothing.
  ASSERT_TRUE(manager().Stop("web", "", "", ""));
  ::setenv("FAKE_RUNTIME_IGNORE_SIGTERM", "1", 1);
  auto stubborn = manager().Connect(web());
  ::unsetenv("FAKE_RUNTIME_IGNORE_SIGTERM");
  ASSERT_TRUE(stubborn) << stubborn.error().what();
  int stubborn_pid = (*stubborn)["pid"];
  extra_pids_.push_back(stubborn_pid);
  Manager short_stop = manager(tmux_rt);
  session::Waits w;
  w.stop_timeout = 300ms;
  w.stop_interval = 20ms;
  short_stop.SetWaits(w);
  auto refused = short_stop.Connect(web());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "process " + std::to_string(stubborn_pid) + " did not exit after SIGTERM");
  EXPECT_FALSE(session::TmuxHasSessionName(tmux_rt, session));
  EXPECT_EQ(process("web").mode, "process");
  EXPECT_EQ(process("web").pid, stubborn_pid);
}

// A tmux runtime stopped where tmux cannot be run: its pane's runtime is found and stopped.
TEST_F(RuntimesTmuxTest, StopWithoutTmuxStopsThePanesRuntime) {
  session::Runtime tmux_rt = session::DefaultRuntime();
  auto connected = manager(tmux_rt).Connect(web());
  ASSERT_TRUE(connected) << connected.error().what();
  ASSERT_EQ((*connected)["mode"], "tmux");
  int pane = panePID((*connected)["session_name"]);
  ASSERT_GT(pane, 0);
  auto stopped = manager().Stop("web", "", "", "");
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ((*stopped)["already_stopped"], false);
  EXPECT_TRUE(eventually([&] { return !session::PIDAlive(pane); }));
  EXPECT_EQ(process("web").mode, "stopped");
}

TEST_F(RuntimesTmuxTest, RemoveInTmuxModeWaitsForStop) {
  Manager m = manager(session::DefaultRuntime());
  auto connected = m.Connect(web());
  ASSERT_TRUE(connected) << connected.error().what();
  ASSERT_EQ((*connected)["mode"], "tmux");
  auto refused = m.Remove("web");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "alias web still has a managed runtime; run `grellix runtimes stop web` first");
  ASSERT_TRUE(m.Stop("web", "", "", ""));
  auto removed = m.Remove("web");
  ASSERT_TRUE(removed) << removed.error().what();
  EXPECT_FALSE(fs::exists(profiles_ + "/web.yaml"));
}

}  // namespace
}  // namespace grellix::quarnplugin
