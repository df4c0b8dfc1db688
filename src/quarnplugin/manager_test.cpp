/*
 * Exercises the runtime manager against a temporary state directory and, for tunnel calls, a fake
 * administration server, with the environment supplied as a map. The basic fixture makes the
 * directory and hands out managers over it; a derived one adds the server and a resolved admin
 * profile, which the tunnel tests pass straight to the internal operations. The first half covers
 * admin profiles, secret references and the choice between reusing, finding and creating a tunnel.
 * The second half covers the inspection helpers: runtime state, log tails, launcher pages and the
 * suggested command lines. Records are often written directly through the state functions, so a
 * test can set up situations no command sequence has to produce first.
 */
#include "quarnplugin/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "support/fake_admin_api.h"

namespace grellix::quarnplugin {
namespace {

namespace fs = std::filesystem;

// The environment maps ADMIN_K to this value and the fake server is built with the same one, so
// the two must stay equal for tunnel calls to be accepted.
constexpr const char* kKey = "admin-key-1";

// Gives each test its own temporary directory, removed afterwards, with the state root as a
// subdirectory that is named here but not created. Tests that call internal operations or write
// files below the root first call EnsureDirs.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known umask makes the later mode check meaningful: under an inherited 077, a file created
    // as 0666 would come out as 0600 and the check would pass for the wrong reason.
    umask(022);
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/grellix-manager-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/state";
    // VELMAR_ADMIN_KEY is deliberately absent: profiles can hold the default reference although it
    // has no value here, since a key is read only for a remote call.
    env_ = {{"GRELLIX_STATE_DIR", root_}, {"ADMIN_K", kKey}};
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Builds a new manager from env_ as it is now. A test that edits env_ calls this again instead
  // of counting on an earlier manager to see the change.
  Manager manager() { return Manager(config::MapEnv(env_)); }
  std::string read(const std::string& p) { return base::ReadFile(p).value_or("<none>"); }

  std::string dir_, root_;
  std::map<std::string, std::string, std::less<>> env_;
};

// Walks one state directory through listing, setting, activating and deleting, so each step
// depends on the profiles left by the one before.
TEST_F(ManagerTest, AdminProfileOperations) {
  Manager m = manager();
  auto listed = m.ListAdminProfiles();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["profiles"], Payload::array());
  // Listing is a pure read: with no state yet it gives an empty array and does not even create the
  // root.
  EXPECT_FALSE(fs::exists(root_));

  // The name is stored in lower case, and the empty base URL and key fall back to the defaults on
  // a new profile.
  auto set = m.SetAdminProfile("Prod", "", "", true);
  ASSERT_TRUE(set) << set.error().what();
  EXPECT_EQ((*set)["profile"]["name"], "prod");
  EXPECT_EQ((*set)["profile"]["control_plane_base_url"], "https://api.velmar.com");
  EXPECT_EQ((*set)["profile"]["admin_key"], "env:VELMAR_ADMIN_KEY");
  EXPECT_EQ((*set)["profile"]["active"], true);
  EXPECT_EQ((*set)["active_profile"], "prod");
  std::string path = root_ + "/admin_profiles.yaml";
  EXPECT_EQ((*set)["path"], path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(m.SetAdminProfile("other", "https://b", "file:/k", false));
  EXPECT_EQ((*m.ListAdminProfiles())["active_profile"], "prod");
  // Empty values on a known profile mean "keep what is stored", so this call changes only which
  // profile is active.
  ASSERT_TRUE(m.SetAdminProfile("other", "", "", true));
  auto after = m.ListAdminProfiles().value();
  EXPECT_EQ(after["active_profile"], "other");
  // Index 0 is "other" although "prod" was added first, because the list comes in name order.
  EXPECT_EQ(after["profiles"][0]["control_plane_base_url"], "https://b");  // kept from before

  // A literal key is refused before anything is saved, hence the count of still two profiles
  // below.
  auto bad = m.SetAdminProfile("x", "", "sk-literal-key", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(),
            "admin profile x admin_key must be an env:NAME or file:/path reference");
  EXPECT_EQ(m.ListAdminProfiles().value()["profiles"].size(), 2u);

  auto ghost = m.ActivateAdminProfile("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().what(), "admin profile ghost is not known");

  // Two kinds of record hold a profile in place. An alias does so by itself; with the aliases
  // emptied, a process record does so while its mode is "process" but no longer once it is
  // "stopped".
  state::AliasMap aliases = {{"a", {.alias = "a", .admin_profile = "prod"}}};
  ASSERT_TRUE(state::SaveAliases(root_, aliases));
  auto refused = m.DeleteAdminProfile("prod");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "admin profile prod is still referenced by alias a");
  ASSERT_TRUE(state::SaveAliases(root_, {}));
  ASSERT_TRUE(state::SaveProcesses(
      root_, {{"a", {.alias = "a", .admin_profile = "prod", .mode = "process"}}}));
  refused = m.DeleteAdminProfile("prod");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "admin profile prod is still referenced by active runtime a");
  ASSERT_TRUE(state::SaveProcesses(
      root_, {{"a", {.alias = "a", .admin_profile = "prod", .mode = "stopped"}}}));
  // Makes the profile about to be deleted the active one, so the deletion also has to pass the
  // active role on to the remaining profile, "other".
  ASSERT_TRUE(m.ActivateAdminProfile("prod"));
  auto deleted = m.DeleteAdminProfile("Prod");
  ASSERT_TRUE(deleted) << deleted.error().what();
  EXPECT_EQ((*deleted)["deleted_profile"], "prod");
  EXPECT_EQ((*deleted)["active_profile"], "other");
}

// Calls the internal resolution directly, without the root lock its callers normally hold; nothing
// else uses this temporary root.
TEST_F(ManagerTest, ResolveAdminProfileSavesOnlyOnADifference) {
  Manager m = manager();
  ASSERT_TRUE(state::EnsureDirs(root_));
  auto sel = m.resolveAdminProfile(root_, "", "", "", "");
  ASSERT_TRUE(sel) << sel.error().what();
  EXPECT_EQ(sel->name, "default");
  EXPECT_EQ(sel->admin_key, "env:VELMAR_ADMIN_KEY");
  std::string path = root_ + "/admin_profiles.yaml";
  std::string first = read(path);
  EXPECT_NE(first.find("\"active_profile\": \"default\""), std::string::npos);
  ASSERT_TRUE(m.resolveAdminProfile(root_, "", "", "", ""));
  // A second resolution with the same outcome must leave the file byte for byte as it was.
  EXPECT_EQ(read(path), first);
  env_["LUMBRA_ADMIN_PROFILE"] = "Ops";
  // K2 has no value in env_, which does not matter: resolution checks the form of a reference, not
  // whether it can be read. The new profile takes its name from the variable, lower-cased, and
  // becomes active.
  auto ops = manager().resolveAdminProfile(root_, "", "env:K2", "", "");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->name, "ops");
  EXPECT_EQ(manager().ListAdminProfiles().value()["active_profile"], "ops");
}

// Runs each reference through both the real read and the availability check, which may disagree
// because the second does not read secret files.
TEST_F(ManagerTest, SecretReferences) {
  std::string empty = dir_ + "/empty", blank = dir_ + "/blank", full = dir_ + "/full";
  ASSERT_TRUE(base::WriteFile(empty, "", 0600));
  ASSERT_TRUE(base::WriteFile(blank, " \n", 0600));
  ASSERT_TRUE(base::WriteFile(full, " k \n", 0600));
  std::string fifo = dir_ + "/fifo", big = dir_ + "/big";
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 1 << 20 is 1048576 bytes, sixteen times the 65536 byte limit.
  ASSERT_TRUE(base::WriteFile(big, std::string(1 << 20, 'k'), 0600));
  // K is set but blank, which counts as not set once trimmed; V shows the trimming of a usable
  // value.
  auto env = config::MapEnv({{"K", "  "}, {"V", " v "}});
  struct Case {
    std::string ref, value;
    std::string available;  // "" when available
  };
  // The columns differ where only reading reveals the problem. The blank file holds two bytes, so
  // it counts as available, yet it trims to nothing when resolved; the oversized file likewise
  // passes the check and fails the read.
  const std::vector<Case> cases = {
      {"env:V", "v", ""},
      {"env:K", "environment variable K is not set", "environment variable K is not set"},
      {"file:" + full, "k", ""},
      {"file:" + empty, "secret file " + empty + " is empty", "secret file " + empty + " is empty"},
      {"file:" + blank, "secret file " + blank + " is empty", ""},
      {"file:" + dir_ + "/none",
       "failed to read secret file " + dir_ + "/none: open " + dir_ +
           "/none: no such file or directory",
       "secret file " + dir_ + "/none does not exist"},
      // issue 29 decided: read once, non-blocking, in bounds; no device, no hang. Issue 35: a
      // FIFO without a writer says so rather than reading as empty.
      {"file:" + fifo,
       "failed to read secret file " + fifo + ": read " + fifo + ": no writer and no data",
       "secret file " + fifo + " is empty"},
      {"file:/dev/zero",
       "failed to read secret file /dev/zero: read /dev/zero: is a device, not a file",
       "secret file /dev/zero is empty"},
      {"file:" + big,
       "failed to read secret file " + big + ": read " + big + ": larger than 65536 bytes", ""},
      {"raw", "secret reference must be an env:NAME or file:/path reference",
       "secret file raw does not exist"},
      {" ", "secret reference must be an env:NAME or file:/path reference",
       "secret reference is empty"},
  };
  for (const auto& c : cases) {
    auto v = resolveSecretReference(c.ref, env);
    // On failure the error text is compared instead of the value, so one column serves both
    // outcomes.
    EXPECT_EQ(v ? *v : v.error().what(), c.value) << c.ref;
    EXPECT_EQ(secretReferenceAvailable(c.ref, env).value_or(""), c.available) << c.ref;
  }
}

// Adds the fake administration server and a selection that points at it. The base SetUp has to run
// first, as it creates the directory and the environment that the profile and key reference rely
// on.
class ResolveTunnelTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    api_ = std::make_shared<testsupport::FakeAdminAPI>(kKey);
    server_ = testsupport::FakeAdminServer::Start(api_);
    ASSERT_TRUE(state::EnsureDirs(root_));
    // The server must already be running here, because its base URL is known only then and is
    // stored in the profile.
    ASSERT_TRUE(manager().SetAdminProfile("default", server_->BaseURL(), "env:ADMIN_K", true));
    sel_ = manager().resolveAdminProfile(root_, "", "", "", "").value();
  }
  // Replaces the whole alias file with a single "prod" entry, so calling it again also restores an
  // alias that a test has seen dropped.
  void recordAlias(const std::string& tunnel_id) {
    ASSERT_TRUE(state::SaveAliases(
        root_, {{"prod", {.alias = "prod", .tunnel_id = tunnel_id, .admin_profile = "default"}}}));
  }
  bool aliasKept() { return state::LoadAliases(root_).value().count("prod") == 1; }

  std::shared_ptr<testsupport::FakeAdminAPI> api_;
  std::unique_ptr<testsupport::FakeAdminServer> server_;
  AdminProfileSelection sel_;
  // No test adds a tunnel with this ID, so the fake server does not know it; the digits at its end
  // are only a label.
  const std::string gone_ = "tunnel_00000000000000000000000000000404";
};

// Takes the three ways to a tunnel in order of preference: the recorded one, one found by name in
// the given scope, and a newly created one.
TEST_F(ResolveTunnelTest, ReuseLookupAndCreate) {
  api_->AddTunnel({.id = "tunnel_aaaa", .name = "prod", .organization_ids = {"org_1"}});
  recordAlias("tunnel_aaaa");
  Manager m = manager();
  // No scope is passed, and creating would need one, so success here can only come from the
  // recorded tunnel.
  auto t = m.resolveTunnel(root_, "prod", "", "", {}, {}, sel_);
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->id, "tunnel_aaaa");

  // The recorded tunnel is gone: stale-alias, then the exact-name lookup in the scope.
  recordAlias(gone_);
  // A second tunnel in the same scope differs only in the case of its name, to show that the
  // lookup compares names exactly.
  api_->AddTunnel({.id = "tunnel_bbbb", .name = "Prod", .organization_ids = {"org_1"}});
  t = m.resolveTunnel(root_, "prod", "", "", {"org_1"}, {}, sel_);
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->id, "tunnel_aaaa");  // "Prod" is not "prod"
  // The alias is dropped although the lookup then succeeds: resolveTunnel returns the replacement
  // but does not record it, which is left to its caller.
  EXPECT_FALSE(aliasKept());
  std::string history = read(root_ + "/history.md");
  EXPECT_NE(
      history.find("action=stale-alias alias=prod tunnel_id=" + gone_ + " detail=request GET"),
      std::string::npos)
      << history;

  size_t before = api_->TunnelCount();
  // "staging" has neither an alias nor a tunnel in ws_1, so this has to create one. The name falls
  // back to the alias and the description is derived from it.
  t = m.resolveTunnel(root_, "staging", "", "", {}, {"ws_1"}, sel_);
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(api_->TunnelCount(), before + 1);
  EXPECT_EQ(t->name, "staging");
  EXPECT_EQ(t->description, "MCP tunnel for staging");
  EXPECT_EQ(t->workspace_ids, std::vector<std::string>{"ws_1"});
  // Covers the get, list and create requests made so far: the key travels in the header and must
  // not appear in a request target, where it could end up in logs.
  for (const auto& r : api_->Requests()) {
    EXPECT_EQ(r.headers.Get("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.target.find(kKey), std::string::npos);
  }
}

// A stored base URL whose user info holds a raw "@" (an e-mail as the user, an "@" in the
// password) is requested at the host after the last "@", never at one taken from inside the
// password (issue 45).
TEST_F(ResolveTunnelTest, AStoredBaseURLIsRequestedAtTheHostAfterTheLastAt) {
  api_->AddTunnel({.id = "tunnel_aaaa", .name = "prod", .organization_ids = {"org_1"}});
  recordAlias("tunnel_aaaa");
  // Cuts off the scheme so that user info can be put in front of the host and port. With
  // "u:p@ss@", splitting at the first "@" would give a host beginning "ss@".
  const std::string host_port = server_->BaseURL().substr(std::string("http://").size());
  for (const std::string userinfo :
       {"me@corp.example:pw-SECRET@", "u:p@ss@", "corp.example:pw-SECRET@", "a@b@c:d@e@"}) {
    const std::string url = "http://" + userinfo + host_port;
    ASSERT_TRUE(manager().SetAdminProfile("default", url, "env:ADMIN_K", true)) << url;
    auto sel = manager().resolveAdminProfile(root_, "", "", "", "");
    ASSERT_TRUE(sel) << url << ": " << sel.error().what();
    // Counted after the profile has been saved and resolved, so any growth comes from
    // resolveTunnel itself.
    size_t before = api_->Requests().size();
    auto t = manager().resolveTunnel(root_, "prod", "", "", {}, {}, *sel);
    ASSERT_TRUE(t) << url << ": " << t.error().what();
    EXPECT_EQ(t->id, "tunnel_aaaa") << url;
    EXPECT_GT(api_->Requests().size(), before) << url;
  }
}

// An alias may be forgotten only when the server really says the tunnel is gone; taking an outage
// or a rejected key for that would lose the record of a live tunnel.
TEST_F(ResolveTunnelTest, OnlyATyped404DropsTheAlias) {
  Manager m = manager();
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // Both bodies speak of "not found" or 404 under another status, so a check that searched the
  // error text would be fooled.
  const std::vector<Case> cases = {
      {"500 saying not found", 500, "tunnel not found (404)"},
      {"401 saying 404", 401, "404 not found"},
  };
  for (const auto& c : cases) {
    recordAlias(gone_);
    // Clearing first makes the request count below belong to this case alone.
    api_->ClearRequests();
    api_->Script({.status = c.status, .body = c.body});
    auto t = m.resolveTunnel(root_, "prod", "", "", {"org_1"}, {}, sel_);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(IsRemoteError(t.error())) << c.name;
    EXPECT_FALSE(isNotFound(t.error())) << c.name;
    EXPECT_TRUE(aliasKept()) << c.name;
    EXPECT_EQ(api_->Requests().size(), 1u) << c.name;  // no lookup, no creation
  }
  // A transport failure is no not-found either.
  AdminProfileSelection offline = sel_;
  // Port 1 on the loopback address is expected to have no listener, so the connection itself fails
  // and there is no HTTP status at all.
  offline.control_plane_base_url = "http://127.0.0.1:1";
  auto t = m.remoteGet(gone_, "", offline);
  ASSERT_FALSE(t);
  EXPECT_FALSE(isNotFound(t.error()));
}

// Both mistakes have to be caught locally, which the empty request list at the end confirms.
TEST_F(ResolveTunnelTest, ScopeErrors) {
  Manager m = manager();
  auto t = m.resolveTunnel(root_, "new", "", "", {}, {}, sel_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().what(), "creating a tunnel requires --organization-id or --workspace-id");
  t = m.resolveTunnel(root_, "new", "", "", {"org_1", "org_2"}, {}, sel_);
  ASSERT_FALSE(t);
  // The text says "runtimes list" because the lookup applies the list scope rules, whose command
  // word defaults to "list".
  EXPECT_EQ(t.error().what(),
            "runtimes list accepts at most one --organization-id for remote listing");
  EXPECT_TRUE(api_->Requests().empty());
}

// ---- inspection

TEST_F(ManagerTest, InspectionStatesAndIssues) {
  std::string health_file = root_ + "/health/a.url";
  ASSERT_TRUE(state::EnsureDirs(root_));
  std::string log = root_ + "/logs/a.log";
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(base::WriteFile(log, lines, 0600));
  // Of 25 lines the last 20 begin at 25 - 20 + 1 = 6. The eight characters compared also show that
  // the CR was dropped.
  EXPECT_EQ(readLogTail(log, 20).substr(0, 8), "line 6\nl");
  EXPECT_EQ(readLogTail(log, 20).back(), '5');
  EXPECT_EQ(readLogTail(dir_ + "/none", 20), "");
  EXPECT_EQ(readLogTail(dir_, 20), "");

  // Both command runners report exit code 1, so a tmux session looks absent whatever the machine
  // has running. Process start stays real, because a runtime is launched further down.
  Manager m(config::MapEnv(env_),
            session::Runtime{
                [](const std::vector<std::string>&, const std::optional<session::EnvOverrides>&)
                    -> base::Result<session::CompletedProcess> {
                  return session::CompletedProcess{.return_code = 1};
                },
                [](const std::vector<std::string>&, const std::optional<session::EnvOverrides>&,
                   const std::string&) -> base::Result<session::CompletedProcess> {
                  return session::CompletedProcess{.return_code = 1};
                },
                session::startProcess});
  // Created, never connected.
  Payload fresh = m.localRuntimeDetails(root_, "a", {}, {});
  EXPECT_EQ(fresh["runtime_state"], "stopped");
  EXPECT_EQ(fresh["issues"], Payload::array());
  EXPECT_EQ(fresh["profile"]["path"], "");
  EXPECT_EQ(fresh["health"]["ui"], "");

  // A tmux record whose session is gone and whose URL file names a dead listener.
  ASSERT_TRUE(base::WriteFile(health_file, "http://127.0.0.1:1", 0644));
  // This record breaks every condition a tmux runtime is checked for, which fixes both the set of
  // issues and their order.
  state::ProcessRecord p{.alias = "a",
                         .health_url_file = health_file,
                         .profile_path = dir_ + "/none.yaml",
                         .mode = "tmux",
                         .session_name = "lumbra__a__x",
                         .log_path = log};
  Payload dead = m.localRuntimeDetails(root_, "a", {}, p);
  EXPECT_EQ(dead["runtime_state"], "stopped");
  std::vector<std::string> issues = dead["issues"].get<std::vector<std::string>>();
  ASSERT_EQ(issues.size(), 5u) << dead.dump();
  EXPECT_EQ(issues[0], "recorded tmux session is not running");
  EXPECT_EQ(issues[1], "recorded runtime profile is missing");
  // rfind with position 0 is a prefix test; the reason in parentheses depends on the failed
  // connection and is not compared.
  EXPECT_EQ(issues[2].rfind("health endpoint is not healthy at http://127.0.0.1:1/healthz (", 0),
            0u);
  EXPECT_EQ(issues[3].rfind("ready endpoint is not ready at http://127.0.0.1:1/readyz (", 0), 0u);
  EXPECT_EQ(issues[4], "runtime log exists but no active runtime is running");
  EXPECT_EQ(dead["health"]["ui"], "http://127.0.0.1:1/ui");

  // A live process (this test, by its start time) with an unpopulated URL file and a dead pid.
  state::ProcessRecord live{.alias = "a",
                            .health_url_file = dir_ + "/empty.url",
                            .mode = "process",
                            .pid = getpid(),
                            .pid_start_time = session::ProcessStartTime(getpid())};
  Payload alive = m.localRuntimeDetails(root_, "a", {}, live);
  EXPECT_EQ(alive["runtime_state"], "starting");
  EXPECT_EQ(alive["process_running"], true);
  EXPECT_EQ(alive["issues"], Payload({"health URL file has not been populated"}));
  // A PID alone does not identify a process, since the system reuses it. With the start time off
  // by one the record no longer matches, though the PID is alive.
  live.pid_start_time += 1;  // another process got the PID
  Payload other = m.localRuntimeDetails(root_, "a", {}, live);
  EXPECT_EQ(other["runtime_state"], "stopped");
  EXPECT_EQ(other["issues"][0], "recorded process pid is not running");

  // A healthy but not ready runtime.
  ::setenv("FAKE_RUNTIME_NOT_READY", "1", 1);
  std::string profiles = dir_ + "/profiles";
  ASSERT_TRUE(session::WriteRuntimeProfile("a", "", "tunnel_0123456789abcdef0123456789abcdef",
                                           "https://cp", config::MapEnv({}), "env:K", "server_url",
                                           "http://m/", profiles, root_));
  session::StartRequest req{.alias = "a",
                            .profile_name = "a",
                            .profile_dir = profiles,
                            .executable = GRELLIX_FAKE_RUNTIME,
                            .state_root = root_};
  // The child gets the variable set above through this process's environment, so it must be set
  // before this call. It is cleared before the launch is checked, so a failed launch does not
  // leave it behind for later tests.
  auto launch = session::StartOrReuse(m.runtime(), req);
  ::unsetenv("FAKE_RUNTIME_NOT_READY");
  ASSERT_TRUE(launch) << launch.error().what();
  // The URL file is the one that held the dead address earlier; the launched runtime has to have
  // replaced it for the next checks to pass.
  state::ProcessRecord run{.alias = "a",
                           .health_url_file = health_file,
                           .mode = "process",
                           .pid = launch->pid,
                           .pid_start_time = launch->pid_start_time};
  // Health alone decides the state; a runtime that is not ready stays "healthy" and shows the 503
  // as an issue.
  Payload healthy = m.localRuntimeDetails(root_, "a", {}, run);
  EXPECT_EQ(healthy["runtime_state"], "healthy");
  EXPECT_EQ(healthy["issues"],
            Payload({"ready endpoint is not ready at " +
                     healthy["health"]["base_url"].get<std::string>() + "/readyz (HTTP 503)"}));
  // This is a real child process and would outlive the test. Stopping it by PID and start time
  // together avoids hitting an unrelated process.
  ASSERT_TRUE(
      session::StopRecordedProcess({.pid = launch->pid, .start_time = launch->pid_start_time}, {}));
}

TEST_F(ManagerTest, LogTailIsReadFromTheEndAndCarriesNoToken) {
  ASSERT_TRUE(state::EnsureDirs(root_));
  std::string log = root_ + "/logs/a.log";
  // Far more than the tail reads, with lines long and short, and CR LF ends at the cut.
  std::string text;
  // Builds at least 3 * 65536 = 196608 bytes with lines of about 700 bytes at most, so twenty of
  // them fit well within the 64 KiB read while its start can fall inside a line.
  for (int i = 0; text.size() < 3 * kLogTailLimit; ++i) {
    text += std::string(static_cast<size_t>(i % 700), 'x') + " line " + std::to_string(i) + "\r\n";
  }
  ASSERT_TRUE(base::WriteFile(log, text, 0600));
  std::vector<std::string> all = base::Split(text, "\r\n");
  // The text ends with a separator, so the split leaves an empty last piece that is not a line.
  all.pop_back();
  std::vector<std::string> last(all.end() - 20, all.end());
  EXPECT_EQ(readLogTail(log, 20), base::Join(last, "\n"));
  EXPECT_EQ(readLogTail(log, 1), all.back());

  // One line longer than the cap: only whole lines come out.
  ASSERT_TRUE(base::WriteFile(log, std::string(2 * kLogTailLimit, 'y') + "\nlast\n", 0600));
  // The 64 KiB read begins inside the 131072 byte line of y, and that partial line is discarded
  // instead of being shown as if whole.
  EXPECT_EQ(readLogTail(log, 20), "last");

  // A FIFO where the log should be reads as nothing, at once.
  std::string fifo = dir_ + "/fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readLogTail(fifo, 20), "");

  // issue 29 decided: the tail goes through the token masking before a payload has it.
  std::string token(64, 'a');
  // The same token appears once after "token=" and once after "Token=", since the masking must
  // ignore case.
  ASSERT_TRUE(base::WriteFile(log,
                              "{\"msg\":\"WEB UI: http://127.0.0.1:5/ui?token=" + token +
                                  "\",\"ui_url\":\"http://127.0.0.1:5/ui?Token=" + token +
                                  "\"}\nplain\n",
                              0600));
  Payload details = manager().localRuntimeDetails(
      root_, "a", {}, {.alias = "a", .mode = "stopped", .log_path = log});
  std::string tail = details["log"]["tail"];
  EXPECT_EQ(tail.find(token), std::string::npos) << tail;
  EXPECT_EQ(tail,
            "{\"msg\":\"WEB UI: http://127.0.0.1:5/ui?token=[REDACTED]\",\"ui_url\":\"http://"
            "127.0.0.1:5/ui?Token=[REDACTED]\"}\nplain");
  // A value ends at "&", a blank or "#". An empty value is left as it is, and "access_token=" is
  // masked because it ends in "token=".
  EXPECT_EQ(maskTokenValues("a?token=x&b=1 token= access_token=y#z"),
            "a?token=[REDACTED]&b=1 token= access_token=[REDACTED]#z");
}

// issue 64: the runtime's way into its web UI is the last launcher page its web UI line names
// that still exists, read from the line in each log form and from its log file's end.
// issue 74: and that leads to the live run's health port; a page of a killed run, or one of
// another runtime that other text in the log names, is passed over.
TEST_F(ManagerTest, TheLauncherPageIsTheLastOneNamedThatStillExists) {
  ASSERT_TRUE(state::EnsureDirs(root_));
  const std::string old_dir = dir_ + "/grellix-ui-Old111";
  const std::string dir = dir_ + "/grellix-ui-New222";
  const std::string spaced = dir_ + "/a b/grellix-ui-Spc333";
  const std::string elsewhere = dir_ + "/grellix-ui-Dead44";
  const std::string live = "http://127.0.0.1:5";
  // The port in the form's action is what ties a page to a run, so it is the only part that
  // varies.
  auto page = [](int port) {
    return "<form method=\"post\" action=\"http://127.0.0.1:" + std::to_string(port) +
           "/ui\">\n<input type=\"hidden\" name=\"token\" value=\"t\">";
  };
  // This page exists and leads to the right port but lies outside a grellix-ui-* directory, so it
  // must still be refused.
  ASSERT_TRUE(base::WriteFile(dir_ + "/open-web-ui.html", page(5), 0600));
  for (const auto& d : {old_dir, dir, spaced, elsewhere}) {
    std::filesystem::create_directories(d);
    ASSERT_TRUE(base::WriteFile(d + "/open-web-ui.html", page(d == elsewhere ? 6 : 5), 0600));
  }
  const std::string elsewhere_url = "file://" + elsewhere + "/open-web-ui.html";
  const std::string old_url = "file://" + old_dir + "/open-web-ui.html";
  const std::string url = "file://" + dir + "/open-web-ui.html";
  const std::string gone = "file://" + dir_ + "/grellix-ui-Gone44/open-web-ui.html";
  // The address is percent-encoded while the directory on disk has a real blank, so the lookup has
  // to decode before it opens the page.
  const std::string spaced_url = "file://" + dir_ + "/a%20b/grellix-ui-Spc333/open-web-ui.html";
  struct {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"INFO 🌐 WEB UI: http://127.0.0.1:5/ui (open " + url + " to sign in) ui_launcher_url=" + url +
           "\n",
       url},
      {"{\"msg\":\"🌐 WEB UI: http://127.0.0.1:5/ui (open " + url +
           " to sign in)\",\"ui_launcher_url\":\"" + url + "\"}\n",
       url},
      {"web UI: http://127.0.0.1:5/ui (open " + spaced_url + " to sign in)", spaced_url},
      // The newest line wins; a page a stopped run removed is passed over.
      {"WEB UI (open " + old_url + " to sign in)\nWEB UI (open " + url + " to sign in)\n", url},
      {"WEB UI (open " + url + " to sign in)\nWEB UI (open " + gone + " to sign in)\n", url},
      {"WEB UI (open " + gone + " to sign in)\n", ""},
      // Not an address the agent writes: a blank or a quote inside, no scheme, another file.
      {"open file://" + dir_ + "/a b/grellix-ui-Spc333/open-web-ui.html", ""},
      {"open " + dir + "/open-web-ui.html", ""},
      {"open file://" + dir + "/other.html", ""},
      {"open file://" + dir_ + "/open-web-ui.html", ""},
      // A page that leads to another port: a killed run's, or another runtime's.
      {"WEB UI (open " + url + " to sign in)\nWEB UI: http://127.0.0.1:6/ui (open " +
           elsewhere_url + " to sign in)\n",
       url},
      {"WEB UI: http://127.0.0.1:6/ui (open " + elsewhere_url + " to sign in)\n", ""},
      {"WARN invalid channel \"" + elsewhere_url + "\"\n", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(lastLauncherURL(tc.text, live), tc.want) << tc.text;
  // No live health address: no page.
  EXPECT_EQ(lastLauncherURL("WEB UI (open " + url + " to sign in)\n", ""), "");
  // The page passed over above is accepted once the live address is on port 6, so the port was the
  // reason for refusing it.
  EXPECT_EQ(
      lastLauncherURL("WEB UI (open " + elsewhere_url + " to sign in)\n", "http://127.0.0.1:6"),
      elsewhere_url);

  // From the log file's end, past far more than the tail reads, and across block edges.
  std::string log = root_ + "/logs/a.log";
  std::string text = "WEB UI (open " + old_url + " to sign in)\n";
  for (int i = 0; text.size() < 3 * kLogTailLimit; ++i) text += std::string(997, 'x') + "\n";
  // Padding of 0, 40000 and 80000 bytes moves the wanted line to different places relative to the
  // read blocks. The 196608 bytes of z after it put it beyond the reach of the log tail, while the
  // whole file stays far below the 16 MiB search limit.
  for (size_t pad = 0; pad < 3; ++pad) {
    std::string body = text + std::string(pad * 40000, 'y') + "\nWEB UI (open " + url +
                       " to sign in)\n" + std::string(3 * kLogTailLimit, 'z') + "\n";
    ASSERT_TRUE(base::WriteFile(log, body, 0600));
    EXPECT_EQ(launcherURLFromLog(log, live), url) << pad;
  }
  ASSERT_TRUE(base::WriteFile(log, text, 0600));
  // With no newer line, the search has to go back to the very first line of the file.
  EXPECT_EQ(launcherURLFromLog(log, live), old_url);
  EXPECT_EQ(launcherURLFromLog(root_ + "/logs/missing.log", live), "");
}

// Each printed command line, run through a shell, gives back exactly its words.
TEST_F(ManagerTest, PrintedCommandsParseBackIntoTheirWords) {
  // Holds a blank, a semicolon, a comment sign, a command substitution and a single quote. If any
  // of it were left unquoted, the shell would run touch and create the file looked for at the end.
  std::string dir = dir_ + "/p9;touch " + dir_ + "/PWNED;#$(id)'x";
  state::AliasRecord a{.admin_profile = "ops",
                       .organization_ids = {"org_1"},
                       .profile_name = "web",
                       .profile_dir = dir};
  state::ProcessRecord p{.target_kind = "command", .target_value = "npx -y srv --port 1"};
  auto words = [&](const std::string& line) {
    base::SpawnOptions o(base::ChildEnv::Without({}));
    // "set --" turns the line into positional parameters and printf writes one per line, so the
    // output shows how the shell split it. This works only for words without a line break.
    o.argv = {"/bin/sh", "-c", "set -- " + line + "; printf '%s\\n' \"$@\""};
    auto r = base::RunProcess(base::Context::Background(), std::move(o));
    EXPECT_TRUE(r && r->status.exit_code == 0) << line;
    std::vector<std::string> out = base::Split(r ? r->stdout_text : "", "\n");
    out.pop_back();
    return out;
  };
  EXPECT_EQ(words(repairCommand("web", a, p)),
            (std::vector<std::string>{"grellix", "runtimes", "connect", "--alias", "web",
                                      "--admin-profile", "ops", "--profile", "web", "--profile-dir",
                                      dir, "--organization-id", "org_1", "--mcp-command",
                                      "npx -y srv --port 1"}));
  EXPECT_EQ(words(doctorCommand("web", dir, "", true)),
            (std::vector<std::string>{"grellix", "doctor", "--profile", "web", "--profile-dir", dir,
                                      "--explain"}));
  EXPECT_EQ(words(doctorCommand("", "", dir + "/c.yaml", false)),
            (std::vector<std::string>{"grellix", "doctor", "--config", dir + "/c.yaml"}));
  EXPECT_FALSE(fs::exists(dir_ + "/PWNED"));
}

// Checks the exact text of the suggested commands and which record members they use, without a
// state directory.
TEST(InspectionCommandsTest, DoctorAndRepair) {
  // A profile name wins over a config path; the path is used only when there is no name.
  EXPECT_EQ(doctorCommand("p", "", "/c.yaml", true), "grellix doctor --profile p --explain");
  EXPECT_EQ(doctorCommand("", "", "/c.yaml", true), "grellix doctor --config /c.yaml --explain");
  EXPECT_EQ(doctorCommand("", "", "", true), "grellix doctor --explain");
  EXPECT_EQ(doctorCommand("p", "/d", "", false), "grellix doctor --profile p --profile-dir /d");
  state::AliasRecord a{.admin_profile = "ops",
                       .workspace_ids = {"ws_1", "ws_2"},
                       .profile_name = "p",
                       .profile_dir = "/d"};
  state::ProcessRecord p{.target_kind = "command", .target_value = "npx -y srv"};
  // Only the first of the two workspace IDs is printed, since connect accepts at most one.
  EXPECT_EQ(repairCommand("a", a, p),
            "grellix runtimes connect --alias a --admin-profile ops --profile p --profile-dir /d "
            "--workspace-id ws_1 --mcp-command 'npx -y srv'");
  // Tenant IDs have no flag in the command, and without a recorded target the line ends in a
  // placeholder that the user has to fill in.
  state::AliasRecord tenant_only{.tenant_ids = {"t_1"}};
  EXPECT_EQ(repairCommand("a", tenant_only, {}),
            "grellix runtimes connect --alias a <add --mcp-server-url or --mcp-command>");
  Payload proc = processToMap({.alias = "a", .pid = 0});
  // A PID of 0 means none was recorded, so the member is left out instead of being shown as 0; the
  // other 15 remain.
  EXPECT_FALSE(proc.contains("pid"));
  EXPECT_EQ(proc.size(), 15u);
  EXPECT_EQ(processToMap({.alias = "a", .pid = 9})["pid"], 9);
  // issue 38: the stored target is shown through the command-line rule (a state file may have
  // been written by hand); the repair command keeps it as written, to be run.
  state::ProcessRecord stored{.target_kind = "command",
                              .target_value = "srv --token T1 -H 'X-Api-Key: K2' -v"};
  EXPECT_EQ(processToMap(stored)["target_value"],
            "srv --token [REDACTED] -H 'X-Api-Key: [REDACTED]' -v");
  // Inside single quotes the shell has no escape, so each quote in the value becomes '\'' : close,
  // a literal quote, reopen.
  EXPECT_NE(repairCommand("a", {}, stored).find("'srv --token T1 -H '\\''X-Api-Key: K2'\\'' -v'"),
            std::string::npos);
  // For a URL target the whole user info is masked, the user name included, and the host and path
  // stay readable.
  EXPECT_EQ(processToMap(
                {.target_kind = "server_url", .target_value = "https://u:P3@h/x"})["target_value"],
            "https://[REDACTED]@h/x");
}

}  // namespace
}  // namespace grellix::quarnplugin
