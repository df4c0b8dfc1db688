// `grellix admin tunnels` run as a user runs it: the built program against the fake
// administration API on 127.0.0.1.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_admin_api.h"

namespace grellix::cli::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeAdminAPI;
using testsupport::FakeAdminServer;

constexpr char kAdminKey[] = "adm-key-91b2c7";
constexpr char kRuntimeKey[] = "rt-key-44d0e1";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  return ss.str();
}

// Runs the program with exactly this environment (no proxy variables leak in from ours).
Outcome runBinary(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  const char* dir = std::getenv("GRELLIX_BINARY_DIR");
  std::string bin = dir != nullptr ? std::string(dir) + "/grellix" : GRELLIX_TEST_BINARY;
  char out_path[] = "/tmp/grellix-admin-out-XXXXXX";
  char err_path[] = "/tmp/grellix-admin-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> store = {bin};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  Outcome o;
  if (rc == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

class AdminTunnelsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_shared<FakeAdminAPI>(std::vector<std::string>{kAdminKey, kRuntimeKey});
    server_ = FakeAdminServer::Start(api_);
    ASSERT_NE(server_, nullptr);
    api_->AddTunnel({.id = "tun_1",
                     .name = "payments",
                     .description = "Payments MCP",
                     .creator = "ops@example.test",
                     .tenant_ids = {"ten_1"},
                     .workspace_ids = {"ws_1"},
                     .organization_ids = {"org_1", "org_2"}});
    api_->AddTunnel({.id = "tun_2", .name = "docs", .description = "Docs MCP"});
  }

  // The admin group with the fake's base URL, then the rest.
  Outcome run(std::vector<std::string> args,
              std::map<std::string, std::string> env = {{"VELMAR_ADMIN_KEY", kAdminKey}}) {
    std::vector<std::string> full = {"admin", "--control-plane.base-url", server_->BaseURL()};
    full.insert(full.end(), args.begin(), args.end());
    env.emplace("HOME", "/nonexistent");
    return runBinary(full, env);
  }

  std::shared_ptr<FakeAdminAPI> api_;
  std::unique_ptr<FakeAdminServer> server_;
};

constexpr char kTun1Text[] =
    "Tunnel tun_1\n"
    "  Name: payments\n"
    "  Description: Payments MCP\n"
    "  Creator: ops@example.test\n"
    "  Organizations: org_1, org_2\n"
    "  Workspaces: ws_1\n"
    "  Tenants: ten_1\n";

constexpr char kTun2Text[] =
    "Tunnel tun_2\n"
    "  Name: docs\n"
    "  Description: Docs MCP\n"
    "  Organizations: \n"
    "  Workspaces: \n";

constexpr char kTun2Updated[] =
    "Tunnel tun_2\n  Name: docs v2\n  Description:  spaced \n  Organizations: \n"
    "  Workspaces: \n";

// issue 68: a proxy variable the one proxy reading ignores leaves `admin tunnels list` and
// `doctor` connecting directly, as it leaves run's routes, and each says so once, as run does,
// without the variable's password.
TEST_F(AdminTunnelsBinaryTest, AnIgnoredProxyVariableIsSaidOnce) {
  const std::string record = "proxy variable ignored; those routes connect directly";
  for (const std::string value :
       {"gopher://px:pw-9f1e@127.0.0.2:70", "http:/127.0.0.2:3128",
        "http://px:pw-9f1e@127.0.0.2:65536", "http://px:pw-9f1e%0A@127.0.0.2:3128"}) {
    SCOPED_TRACE(value);
    Outcome o = run({"tunnels", "list", "--organization-id", "org_1"},
                    {{"VELMAR_ADMIN_KEY", kAdminKey}, {"HTTP_PROXY", value}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kTun1Text);  // straight to the service
    size_t said = 0;
    for (size_t at = o.err.find(record); at != std::string::npos; at = o.err.find(record, at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << o.err;
    EXPECT_NE(o.err.find("HTTP_PROXY: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("pw-9f1e"), std::string::npos) << o.err;

    Outcome d = runBinary(
        {"doctor", "--control-plane.base-url", server_->BaseURL(), "--control-plane.tunnel-id",
         "tunnel_0123456789abcdef0123456789abcdef", "--control-plane.api-key", "env:K",
         "--mcp.server-url", server_->BaseURL() + "/mcp", "--health.listen-addr", "127.0.0.1:0"},
        {{"HOME", "/nonexistent"}, {"K", "key"}, {"HTTP_PROXY", value}});
    said = 0;
    for (size_t at = d.err.find(record); at != std::string::npos; at = d.err.find(record, at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << d.out << d.err;
    EXPECT_NE(d.out.find("mcp_server_reachable"), std::string::npos) << d.out;
    EXPECT_EQ(d.err.find("pw-9f1e"), std::string::npos) << d.err;
    EXPECT_EQ(d.out.find("pw-9f1e"), std::string::npos) << d.out;
  }
  // A proxy it can use is not named.
  Outcome o = run({"tunnels", "list", "--organization-id", "org_1"},
                  {{"VELMAR_ADMIN_KEY", kAdminKey},
                   {"NO_PROXY", "127.0.0.1"},
                   {"HTTP_PROXY", "http://127.0.0.2:3128"}});
  EXPECT_EQ(o.out, kTun1Text);
  EXPECT_EQ(o.err.find(record), std::string::npos) << o.err;
}

TEST_F(AdminTunnelsBinaryTest, TextOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string method, target, body;
  };
  std::vector<Case> cases = {
      {"get", {"tunnels", "get", "tun_1"}, kTun1Text, "GET", "/v1/tunnels/tun_1", ""},
      {"list by organization",
       {"tunnels", "list", "--organization-id", "org_1"},
       kTun1Text,
       "GET",
       "/v1/tunnels?organization_id=org_1",
       ""},
      {"list with no match",
       {"tunnels", "list", "--tenant-id", "nobody"},
       "",
       "GET",
       "/v1/tunnels?tenant_id=nobody",
       ""},
      {"update trims the name only",
       {"tunnels", "update", "tun_2", "--name", "  docs v2 ", "--description", " spaced ",
        "--organization-id", ""},
       kTun2Updated,
       "POST",
       "/v1/tunnels/tun_2",
       R"({"name":"docs v2","description":" spaced ","organization_ids":[]})"},
      {"delete",
       {"tunnels", "delete", "tun_2", "--confirm"},
       kTun2Updated,
       "DELETE",
       "/v1/tunnels/tun_2",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out);
    auto seen = api_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.Get("Authorization"), std::string("Bearer ") + kAdminKey);
  }
  EXPECT_FALSE(api_->Tunnel("tun_2"));

  Outcome created = run({"tunnels", "create", "--name", "search", "--description", "Search MCP",
                         "--organization-id", "org_1,org_3", "--workspace-id", "ws_9"});
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.out,
            "Tunnel tun_fake0001\n  Name: search\n  Description: Search MCP\n"
            "  Creator: fake-admin\n  Organizations: org_1, org_3\n  Workspaces: ws_9\n"
            "Note: wait 25-30 seconds before expecting a newly created tunnel to be active and "
            "ready.\n");
  EXPECT_EQ(api_->Requests().back().body,
            R"({"name":"search","description":"Search MCP","workspace_ids":["ws_9"],)"
            R"("organization_ids":["org_1","org_3"]})");
}

TEST_F(AdminTunnelsBinaryTest, JSONOutput) {
  // --json works before the group's children and after the command's argument.
  Outcome got = run({"--json", "tunnels", "get", "tun_1"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, R"({
  "id": "tun_1",
  "name": "payments",
  "description": "Payments MCP",
  "creator": "ops@example.test",
  "tenant_ids": [
    "ten_1"
  ],
  "workspace_ids": [
    "ws_1"
  ],
  "organization_ids": [
    "org_1",
    "org_2"
  ],
  "request_id": "req-admin-1"
}
)");

  Outcome listed = run({"tunnels", "list", "--workspace-id", "ws_none", "--json"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "{\n  \"tunnels\": [],\n  \"request_id\": \"req-admin-2\"\n}\n");

  Outcome created = run({"tunnels", "create", "--json", "--name", "a<b", "--description", "d",
                         "--workspace-id", "ws_1"});
  EXPECT_EQ(created.status, 0);
  EXPECT_THAT(created.out, HasSubstr(R"("name": "a\u003cb")"));
  EXPECT_THAT(created.out, Not(HasSubstr("Note:")));
  auto doc = nlohmann::json::parse(created.out);
  EXPECT_EQ(doc["workspace_ids"], nlohmann::json::array({"ws_1"}));

  Outcome updated = run({"--json", "tunnels", "update", "tun_1", "--workspace-id", "ws_2"});
  EXPECT_EQ(updated.status, 0);
  EXPECT_EQ(nlohmann::json::parse(updated.out)["workspace_ids"], nlohmann::json::array({"ws_2"}));
  EXPECT_EQ(api_->Requests().back().body, R"({"workspace_ids":["ws_2"]})");

  Outcome deleted = run({"--json", "tunnels", "delete", "tun_1", "--confirm"});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(nlohmann::json::parse(deleted.out)["id"], "tun_1");
}

// Refused calls and setting errors: text on standard error, or with --json an error document
// on standard output and nothing on standard error; status 1 either way.
TEST_F(AdminTunnelsBinaryTest, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
    std::string json_extra;  // the RequestError members of the JSON document
    bool sends = false;
  };
  const std::map<std::string, std::string> admin_env = {{"VELMAR_ADMIN_KEY", kAdminKey}};
  std::vector<Case> cases = {
      {"unknown tunnel",
       {"tunnels", "get", "nope"},
       admin_env,
       R"(request GET /v1/tunnels/nope failed: 404 {"error":"tunnel not found"} )"
       "(x-request-id: req-admin-N)",
       R"(,"method":"GET","path":"/v1/tunnels/nope","request_id":"req-admin-N","status_code":404)",
       true},
      {"no admin key",
       {"tunnels", "list", "--organization-id", "org_1"},
       {},
       "admin key is required; set --admin-key or VELMAR_ADMIN_KEY"},
      {"literal admin key",
       {"--admin-key", "my-literal-secret", "tunnels", "list", "--organization-id", "org_1"},
       {},
       "admin-key must use env: or file: prefixes"},
      {"referenced variable unset",
       {"--admin-key", "env:OPS_ADMIN_KEY", "tunnels", "delete", "tun_1", "--confirm"},
       admin_env,
       "environment variable OPS_ADMIN_KEY referenced by --admin-key is not set"},
      {"get without any key",
       {"tunnels", "get", "tun_1"},
       {},
       "admin key is required; set --admin-key or VELMAR_ADMIN_KEY"},
      {"delete without confirm",
       {"tunnels", "delete", "tun_1"},
       {},
       "refusing to delete without --confirm"},
      {"list with two scopes",
       {"tunnels", "list", "--organization-id", "org_1", "--tenant-id", "ten_1"},
       admin_env,
       "provide exactly one of --organization-id, --workspace-id, or --tenant-id"},
      {"list without scope",
       {"tunnels", "list"},
       admin_env,
       "provide exactly one of --organization-id, --workspace-id, or --tenant-id"},
      {"update without fields",
       {"tunnels", "update", "tun_1"},
       admin_env,
       "provide at least one field to update"},
      {"create without scope",
       {"tunnels", "create", "--name", "n", "--description", "d"},
       admin_env,
       "at least one of --organization-id or --workspace-id is required"},
      {"create with a blank name",
       {"tunnels", "create", "--name", " ", "--description", "d", "--workspace-id", "w"},
       {},
       "name is required (set --name)"},
      {"duplicate scope values",
       {"tunnels", "delete", "tun_1", "--confirm", "--workspace-id", "w,w"},
       admin_env,
       "duplicate workspace-id values: w"},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.name + (json ? " --json" : ""));
      api_->ClearRequests();
      std::vector<std::string> args = c.args;
      if (json) args.emplace_back("--json");
      Outcome o = run(args, c.env);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(api_->Requests().size(), c.sends ? 1u : 0u);
      std::string rid = api_->Requests().empty() ? "" : "req-admin-" + std::to_string(json ? 2 : 1);
      auto fill = [&](std::string s) {
        if (auto pos = s.find("req-admin-N"); pos != std::string::npos) s.replace(pos, 11, rid);
        if (auto pos = s.find("req-admin-N"); pos != std::string::npos) s.replace(pos, 11, rid);
        return s;
      };
      if (!json) {
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, fill(c.message) + "\n");
      } else {
        EXPECT_EQ(o.err, "");
        auto doc = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << o.out;
        auto want = nlohmann::json::parse(fill(
            R"({"error":{"message":)" + nlohmann::json(c.message).dump() + c.json_extra + "}}"));
        EXPECT_EQ(doc, want);
        EXPECT_EQ(o.out.back(), '\n');
      }
      EXPECT_THAT(o.out + o.err, Not(HasSubstr("my-literal-secret")));
    }
  }
}

TEST_F(AdminTunnelsBinaryTest, ParserErrorsStayPlainText) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--json", "tunnels", "create", "--workspace-id", "w"},
                                             {"--json", "tunnels", "get"},
                                             {"--json", "tunnels", "get", "a", "b"},
                                             {"--json", "tunnels", "list", "--bogus"}}) {
    SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : ""));
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, Not(HasSubstr("{")));
    EXPECT_NE(o.err, "");
  }
  EXPECT_EQ(run({"--json", "tunnels", "create", "--workspace-id", "w"}).err,
            "required flag(s) \"description\", \"name\" not set\n");
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(AdminTunnelsBinaryTest, GetFallsBackToTheRuntimeKey) {
  struct Case {
    std::string name;
    std::vector<std::string> pre_args;
    std::map<std::string, std::string> env;
    std::string bearer;  // empty: no request, "admin key is required" error
  };
  std::vector<Case> cases = {
      {"control-plane key",
       {},
       {{"CONTROL_PLANE_API_KEY", std::string(" ") + kRuntimeKey}},
       kRuntimeKey},
      {"velmar api key", {}, {{"VELMAR_API_KEY", kRuntimeKey}}, kRuntimeKey},
      {"default reference",
       {"--admin-key", "env:VELMAR_ADMIN_KEY"},
       {{"VELMAR_API_KEY", kRuntimeKey}},
       kRuntimeKey},
      {"admin key wins",
       {},
       {{"VELMAR_ADMIN_KEY", kAdminKey}, {"VELMAR_API_KEY", kRuntimeKey}},
       kAdminKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->ClearRequests();
    std::vector<std::string> args = c.pre_args;
    args.insert(args.end(), {"tunnels", "get", "tun_2"});
    Outcome o = run(args, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kTun2Text);
    ASSERT_EQ(api_->Requests().size(), 1u);
    EXPECT_EQ(api_->Requests()[0].headers.Get("Authorization"), "Bearer " + c.bearer);
  }

  // Another reference names its own variable: no fallback.
  Outcome o = run({"--admin-key", "env:OPS_KEY", "tunnels", "get", "tun_2"},
                  {{"CONTROL_PLANE_API_KEY", kRuntimeKey}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "environment variable OPS_KEY referenced by --admin-key is not set\n");
}

TEST_F(AdminTunnelsBinaryTest, SeveralListValuesAreNamed) {
  Outcome o =
      run({"tunnels", "list", "--organization-id", "org_2", "--organization-id", "org_7,org_8"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kTun1Text);
  EXPECT_EQ(o.err,
            "Note: tunnels are listed by one --organization-id value; using org_2, not sent: "
            "org_7, org_8\n");
  EXPECT_EQ(api_->Requests().back().target, "/v1/tunnels?organization_id=org_2");

  Outcome j = run({"--json", "tunnels", "list", "--workspace-id", "ws_1,ws_2"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(nlohmann::json::parse(j.out)["tunnels"].size(), 1u);
  EXPECT_THAT(j.err, HasSubstr("not sent: ws_2"));
}

TEST_F(AdminTunnelsBinaryTest, KeyNeverShownAndFileReferencesWork) {
  char path[] = "/tmp/grellix-admin-key-XXXXXX";
  int fd = mkstemp(path);
  std::string content = std::string(kAdminKey) + "\n";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);

  api_->Script(
      {.status = 400, .body = std::string("rejected request: Authorization: Bearer ") + kAdminKey});
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"--admin-key", std::string("file:") + path, "tunnels", "get",
                                     "tun_1"};
    if (json) args.emplace_back("--json");
    Outcome o = run(args, {});
    if (!json) {
      EXPECT_EQ(o.status, 1);
      // issue 53 decided: the final error goes through the rule; issue 75: its header pass hides
      // the echoed credential only, the request ID after it stays.
      EXPECT_EQ(o.err,
                "request GET /v1/tunnels/tun_1 failed: 400 rejected request: Authorization: "
                "Bearer [REDACTED] (x-request-id: req-admin-1)\n");
    } else {
      EXPECT_EQ(o.status, 0);  // the script is used up: the file's key is accepted
      EXPECT_EQ(o.out.substr(0, 20), "{\n  \"id\": \"tun_1\",\n ");
    }
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(kAdminKey)));
  }
  EXPECT_EQ(api_->Requests().back().headers.Get("Authorization"),
            std::string("Bearer ") + kAdminKey);
  std::remove(path);

  // The "Invalid URL" answer of a base URL without the delete route.
  api_->SetDeleteNotExposed(true);
  Outcome del = run({"tunnels", "delete", "tun_1", "--confirm"});
  EXPECT_EQ(del.status, 1);
  EXPECT_THAT(del.err, HasSubstr("failed: 404 delete is not exposed on this control-plane base "
                                 "URL yet; get/list/create/update may still work"));
}

}  // namespace
}  // namespace grellix::cli::admin
