#include "adminui/runtime_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace grellix::adminui {
namespace {

using Args = std::vector<std::string>;

TEST(RuntimeSnapshotTest, SensitiveRuntimeNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"--api-key", true},
      {"CONTROL_PLANE_API_KEY", true},
      {"client_key", true},
      {"Authorization", true},
      {"--client-key", true},
      {"mcp.token", true},
      {"session-cookie", true},
      {"--tunnel-id", false},
      {"keyboard_layout", false},
      {"tokens", false},
      {"", false},
      {"---", false},
      {"ssh_private_key", true},
      {"HTTP_PROXY", false},
      {"VELMAR_API_KEY", true},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isSensitiveRuntimeKey(name), want) << name;
}

TEST(RuntimeSnapshotTest, RedactArgv) {
  struct Case {
    Args in, want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"run", "--api-key", "literal-key", "--tunnel-id", "tun-1"},
       {"run", "--api-key", "[REDACTED]", "--tunnel-id", "tun-1"}},
      {{"--api-key=env:MY_KEY"}, {"--api-key=env:MY_KEY"}},
      {{"--client-key=file:/k.pem"}, {"--client-key=file:/k.pem"}},
      {{"--control-plane.api-key", "FILE:/run/key"}, {"--control-plane.api-key", "FILE:/run/key"}},
      {{"--api-key=abc", "next"}, {"--api-key=[REDACTED]", "next"}},
      {{"--mcp.server-url=https://u:p@h/x"}, {"--mcp.server-url=https://[REDACTED]@h/x"}},
      {{"--control-plane.extra-headers", "X-Api-Key: abc, X-Trace: 1"},
       {"--control-plane.extra-headers", "X-Api-Key: [REDACTED], X-Trace: 1"}},
      {{"--control-plane.extra-headers=Authorization: Basic Zm9v;X-A: b"},
       {"--control-plane.extra-headers=Authorization: [REDACTED];X-A: b"}},
      {{"-k", "--api-key"}, {"-k", "--api-key"}},
  };
  for (const auto& c : cases) EXPECT_EQ(redactArgv(c.in), c.want);
}

TEST(RuntimeSnapshotTest, EnvironmentCapture) {
  Args args = {
      "grellix",     "run", "--api-key=env:PROD_CRED", "--mcp-command=server env:Tool_Dir/x",
      "--tunnel-id", "t"};
  std::vector<std::string> env = {
      "PROD_CRED=the-real-key",
      "Tool_Dir=/opt/tools",
      "API_KEY=not-captured",
      "VELMAR_API_KEY=vk",
      "CONTROL_PLANE_TUNNEL_ID=tun-9",
      "http_proxy=http://alice:pw@proxy:3128",
      "CONTROL_PLANE_EXTRA_HEADERS=Cookie: a=b; X-Team: core",
      "HOME=/root",
      "broken",
      "=empty",
      "LOG_LEVEL=info",
      "LOG_LEVEL=debug",
  };
  auto rt = collectLogExportRuntime(args, env);
  std::map<std::string, std::string> want = {
      {"PROD_CRED", "[REDACTED]"},
      {"Tool_Dir", "[REDACTED]"},
      {"VELMAR_API_KEY", "[REDACTED]"},
      {"CONTROL_PLANE_TUNNEL_ID", "tun-9"},
      {"http_proxy", "http://[REDACTED]@proxy:3128"},
      {"CONTROL_PLANE_EXTRA_HEADERS", "Cookie: [REDACTED]; X-Team: core"},
      {"LOG_LEVEL", "debug"},
  };
  EXPECT_EQ(rt.environment, want);
  EXPECT_EQ(rt.argv[2], "--api-key=env:PROD_CRED");
  EXPECT_EQ(rt.client.client_name, "vmq-grellix");
  EXPECT_EQ(rt.client.user_agent, "vmq-grellix/" + rt.client.version);
  EXPECT_TRUE(collectLogExportRuntime({}, {}).environment.empty());
}

TEST(RuntimeSnapshotTest, EnvReferences) {
  EXPECT_EQ(envReferencesFromString("a ENV:One env:two_2 env: env:-x Env:Three"),
            (Args{"One", "two_2", "Three"}));
}

TEST(RuntimeSnapshotTest, SnapshotStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://u:p@host:8443/path?token=x#frag", "https://host:8443/path"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"localhost:8080", "localhost:8080"},
      {"plain text password=hunter2", "plain text password=[REDACTED]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactSnapshotString(in), want) << in;
  EXPECT_TRUE(isReferenceValue(" File:/x"));
  EXPECT_FALSE(isSafeReferenceValue("file:/x"));
  EXPECT_TRUE(isSafeReferenceValue(" ENV:X"));
}

TEST(RuntimeSnapshotTest, ConfigFileWalk) {
  auto j = configFileSnapshotContents(
      "control_plane:\n"
      "  api_key: env:CP_KEY\n"
      "  base_url: https://u:p@cp.example.test/x?token=t\n"
      "  client_key: file:/k.pem\n"
      "mcp:\n"
      "  token: {a: 1}\n"
      "  secret: [1, 2]\n"
      "  password: 42\n"
      "  cookie: ~\n"
      "  max: 3\n"
      "  on: true\n"
      "  quoted: \"7\"\n"
      "  list: [\"password=hunter2\", 5]\n"
      "1: one\n");
  EXPECT_EQ(j["control_plane"]["api_key"], "env:CP_KEY");
  EXPECT_EQ(j["control_plane"]["base_url"], "https://cp.example.test/x");
  EXPECT_EQ(j["control_plane"]["client_key"], "[REDACTED]");
  EXPECT_EQ(j["mcp"]["token"], "[REDACTED]");
  EXPECT_EQ(j["mcp"]["secret"], "[REDACTED]");
  EXPECT_EQ(j["mcp"]["password"], "[REDACTED]");
  EXPECT_EQ(j["mcp"]["cookie"], "[REDACTED]");
  EXPECT_EQ(j["mcp"]["max"], 3);
  EXPECT_EQ(j["mcp"]["on"], true);
  EXPECT_EQ(j["mcp"]["quoted"], "7");
  EXPECT_EQ(j["mcp"]["list"][0], "password=[REDACTED]");
  EXPECT_EQ(j["mcp"]["list"][1], 5);
  EXPECT_EQ(j["1"], "one");

  auto ws = configFileSnapshotContents("  \n\t\n");
  EXPECT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws["parse_error"], "EOF");
  auto bad = configFileSnapshotContents("a: [1,\n");
  EXPECT_TRUE(bad.contains("parse_error"));
}

TEST(RuntimeSnapshotTest, LiteralKeyNeverReachesTheSnapshot) {
  config::RuntimeConfig rc;
  rc.config_file_contents =
      "control_plane:\n  api_key: &k sk-literal-key-123456\nother: *k\n# sk-literal-key-123456\n";
  auto j = configFileSnapshotContents(rc.RedactedConfigFileContents());
  EXPECT_EQ(j.dump().find("sk-literal-key-123456"), std::string::npos) << j.dump();
}

}  // namespace
}  // namespace grellix::adminui
