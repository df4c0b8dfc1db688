#include "adminui/runtime_snapshot.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/process_args.h"
#include "base/text.h"
#include "config/config.h"
#include "config/internal/yaml_tree.h"
#include "tlsconfig/tlsconfig.h"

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
      // issue 30 decided: a flag occurrence is one header, taken whole as the loader takes it,
      // and its value is withheld whatever the header's name.
      {{"--control-plane.extra-headers", "X-Api-Key: abc, X-Trace: 1"},
       {"--control-plane.extra-headers", "X-Api-Key: [REDACTED]"}},
      {{"--control-plane.extra-headers=Authorization: Basic Zm9v;X-A: b"},
       {"--control-plane.extra-headers=Authorization: [REDACTED]"}},
      {{"--control-plane.extra-headers", "Cookie: sid=one; csrf=SPLITSECRET-1"},
       {"--control-plane.extra-headers", "Cookie: [REDACTED]"}},
      {{"--control-plane.extra-headers", "X-Custom-Auth: HDRCUSTOM-888"},
       {"--control-plane.extra-headers", "X-Custom-Auth: [REDACTED]"}},
      {{"--control-plane.extra-headers", "no colon SECRET"},
       {"--control-plane.extra-headers", "[REDACTED]"}},
      // A stdio command line loses its credential-like words, whichever flag form carries it.
      {{"--mcp.command", "command=srv --token=T0K --api-key K3Y -p keep"},
       {"--mcp.command", "command=srv --token=[REDACTED] --api-key [REDACTED] -p keep"}},
      {{"--mcp-command=srv password=PW"}, {"--mcp-command=srv password=[REDACTED]"}},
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
      "HTTP_PROXY=huser:SCHEMELESSPASS-1@127.0.0.1:41059",
      "HTTPS_PROXY=http://au:AT1@AT2SECRET@127.0.0.1:41060",
      "MCP_COMMAND=srv --api-key STDIOKEY",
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
      // Proxy variables lose their user information however they are spelled.
      {"http_proxy", "http://proxy:3128"},
      {"HTTP_PROXY", "http://127.0.0.1:41059"},
      {"HTTPS_PROXY", "http://127.0.0.1:41060"},
      {"MCP_COMMAND", "srv --api-key [REDACTED]"},
      // The variable form keeps the loader's split; every value is withheld.
      {"CONTROL_PLANE_EXTRA_HEADERS", "Cookie: [REDACTED]; X-Team: [REDACTED]"},
      {"LOG_LEVEL", "debug"},
  };
  EXPECT_EQ(rt.environment, want);
  EXPECT_EQ(rt.argv[2], "--api-key=env:PROD_CRED");
  EXPECT_EQ(rt.client.client_name, "vmq-grellix");
  EXPECT_EQ(rt.client.user_agent, "vmq-grellix/" + rt.client.version);
  EXPECT_TRUE(collectLogExportRuntime({}, {}).environment.empty());
}

// issue 75: a scheme-relative "//user:password@host" loses its user information in the
// bundle's copy of a proxy variable, NO_PROXY and a program-prefixed variable alike.
TEST(RuntimeSnapshotTest, Issue75SchemeRelativeUserInfo) {
  auto rt =
      collectLogExportRuntime({"grellix", "run"}, {"HTTP_PROXY=//pu:Pi75a5rel@127.0.0.1:9",
                                                   "NO_PROXY=localhost,//pu:Pi75a9np@h.example",
                                                   "GRELLIX_UPSTREAM=//pu:Pi75aAgx@127.0.0.1:9/x"});
  ASSERT_EQ(rt.environment.size(), 3u);
  for (const auto& [name, value] : rt.environment) {
    EXPECT_EQ(value.find("Pi75a"), std::string::npos) << name << "=" << value;
    EXPECT_NE(value.find("[REDACTED]@"), std::string::npos) << name << "=" << value;
  }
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
      {"https://cp.test/api?token=[REDACTED]", "https://cp.test/api"},
      {"https://u@cp.test/a b?x=1 2", "https://[REDACTED]@cp.test/a b?x=1 2"},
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
      "  extra_headers:\n"
      "    X-Custom-Auth: HDRCUSTOM-888\n"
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
      "  float: 1.5\n"
      "  hex: 0x1F\n"
      "  octal: 0o17\n"
      "  exp: 1e3\n"
      "  big: 99999999999999999999\n"
      "1: one\n");
  EXPECT_EQ(j["control_plane"]["api_key"], "env:CP_KEY");
  EXPECT_EQ(j["control_plane"]["extra_headers"]["X-Custom-Auth"], "[REDACTED]");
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
  // Numbers in every notation the loader reads stay numbers.
  EXPECT_EQ(j["mcp"]["float"], 1.5);
  EXPECT_EQ(j["mcp"]["hex"], 31);
  EXPECT_EQ(j["mcp"]["octal"], 15);
  EXPECT_EQ(j["mcp"]["exp"], 1000.0);
  EXPECT_EQ(j["mcp"]["big"], "99999999999999999999");

  auto ws = configFileSnapshotContents("  \n\t\n");
  EXPECT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws["parse_error"], "the file holds no settings: it is empty or holds only comments");
  auto bad = configFileSnapshotContents("a: [1,\n");
  EXPECT_TRUE(bad.contains("parse_error"));
}

// issue 35: the file's stdio command lines are masked as every other copy of a command is.
TEST(RuntimeSnapshotTest, FileCommandLinesAreMaskedWordByWord) {
  const std::string contents =
      "mcp:\n"
      "  commands:\n"
      "    - channel: main\n"
      "      command: \"srv --token T1-planted --api-key K2-planted --token=E3-planted -v\"\n"
      "    - channel: side\n"
      "      command: >\n"
      "        srv --client-secret S4-planted\n"
      "        password=P5-planted\n";
  auto j = configFileSnapshotContents(contents);
  const auto& commands = j["mcp"]["commands"];
  ASSERT_EQ(commands.size(), 2u) << j.dump();
  EXPECT_EQ(commands[0]["channel"], "main");
  EXPECT_EQ(commands[0]["command"],
            "srv --token [REDACTED] --api-key [REDACTED] --token=[REDACTED] -v");
  EXPECT_EQ(commands[1]["command"], "srv --client-secret [REDACTED] password=[REDACTED]\n");
  for (std::string_view planted : {"T1-", "K2-", "E3-", "S4-", "P5-"}) {
    EXPECT_EQ(j.dump().find(planted), std::string::npos) << planted << " in " << j.dump();
  }
}

TEST(RuntimeSnapshotTest, LiteralKeyNeverReachesTheSnapshot) {
  config::RuntimeConfig rc;
  rc.config_file_contents =
      "control_plane:\n  api_key: &k sk-literal-key-123456\nother: *k\n# sk-literal-key-123456\n";
  auto j = configFileSnapshotContents(rc.RedactedConfigFileContents());
  EXPECT_EQ(j.dump().find("sk-literal-key-123456"), std::string::npos) << j.dump();
}

config::Config sampleConfig() {
  config::Config cfg;
  cfg.runtime.config_file = "/etc/grellix/run.yaml";
  cfg.runtime.config_file_contents =
      "control_plane:\n  api_key: sk-literal-key-123456\nmcp:\n  server_url: env:SB_FILE_REF\n";
  cfg.runtime.profile_name = "dev";
  cfg.control_plane.base_url = config::Url("https://u:pw@cp.example.test/api?token=t");
  cfg.control_plane.tunnel_id = types::TunnelID("tun-1");
  cfg.control_plane.api_key = "sk-literal-key-123456";
  cfg.control_plane.max_in_flight_requests = 8;
  cfg.control_plane.poll_timeout = std::chrono::seconds(30);
  cfg.control_plane.http_proxy = config::Url("http://alice:secret@proxy.test:3128");
  cfg.control_plane.http_proxy_source = config::ProxySource("HTTPS_PROXY");
  cfg.logging.level = 4;
  cfg.logging.format = config::LogFormat::kJSON;
  cfg.health.listen_addr = ":8080";
  cfg.admin_ui.log_buffer_events = 2000;
  cfg.mcp.command = "server --token abc";
  cfg.mcp.command_args = {"server", "password=hunter2"};
  cfg.mcp.transport_kind = "stdio";
  cfg.mcp.connection_max_ttl = std::chrono::minutes(10);
  config::MCPChannelBinding b;
  b.channel = types::Channel("main");
  b.server_url = config::Url("https://mcp.test/mcp?key=x#f");
  auto cert = std::make_shared<tlsconfig::ClientCertificate>();
  cert->cert_path = "/c.pem";
  cert->key_path = "/k.pem";
  b.client_certificate = cert;
  cfg.mcp.channel_bindings.push_back(b);
  cfg.harpoon.targets.push_back({"a", "first", config::Url("http://127.0.0.1:9/x?sig=1")});
  cfg.harpoon.host_classifier.include_suffix = {".internal"};
  cfg.proxy_health.check_interval = std::chrono::seconds(60);
  return cfg;
}

TEST(RuntimeSnapshotTest, EffectiveConfig) {
  config::Config cfg = sampleConfig();
  auto j = buildEffectiveConfigSnapshot(&cfg);
  ASSERT_TRUE(j);
  const nlohmann::json& e = *j;
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"/source/config_file", "/etc/grellix/run.yaml"},
      {"/source/profile", "dev"},
      {"/control_plane/base_url", "https://cp.example.test/api"},
      {"/control_plane/tunnel_id", "tun-1"},
      {"/control_plane/api_key", "[REDACTED]"},
      {"/control_plane/max_inflight_requests", 8},
      {"/control_plane/poll_timeout", "30s"},
      {"/control_plane/extra_headers", nlohmann::json::object()},
      {"/control_plane/http_proxy", "http://proxy.test:3128"},
      {"/control_plane/http_proxy_source", "HTTPS_PROXY"},
      {"/control_plane/poll_backoff_min", ""},
      {"/control_plane/poll_backoff_max", ""},
      {"/log/level", "WARN"},
      {"/log/format", "json"},
      {"/health/listen_addr", ":8080"},
      {"/admin_ui/log_buffer_events", 2000},
      {"/mcp/server_url", ""},
      {"/mcp/command", "server --token [REDACTED]"},
      {"/mcp/command_args", {"server", "password=[REDACTED]"}},
      {"/mcp/transport", "stdio"},
      {"/mcp/client_certificate", nullptr},
      {"/mcp/connection_max_ttl", "10m0s"},
      {"/mcp/channel_bindings/0/server_url", "https://mcp.test/mcp"},
      {"/mcp/channel_bindings/0/client_certificate",
       {{"cert_path", "/c.pem"}, {"key_path", "[REDACTED]"}}},
      {"/mcp/channel_bindings/0/command_args", nlohmann::json::array()},
      {"/mcp/channel_bindings/0/http_proxy_source", "none"},
      {"/harpoon/targets/0",
       {{"label", "a"}, {"description", "first"}, {"base_url", "http://127.0.0.1:9/x"}}},
      {"/harpoon/additional_transports", nlohmann::json::array()},
      {"/harpoon/host_classifier/include_suffix", {".internal"}},
      {"/harpoon/host_classifier/include_loopback", true},
      {"/proxy/check_interval", "1m0s"},
  };
  for (const auto& [ptr, want] : cases) {
    EXPECT_EQ(e.value(nlohmann::json::json_pointer(ptr), nlohmann::json("<missing>")), want) << ptr;
  }
  EXPECT_FALSE(e.contains("tls"));
  EXPECT_EQ(e.dump().find("secret"), std::string::npos);
  EXPECT_EQ(e.dump().find("sk-literal"), std::string::npos);

  cfg.control_plane.extra_headers = {{{"X-Api-Key", "abc"}, {"X-Team", "core"}}};
  cfg.control_plane.poll_backoff_min = std::chrono::milliseconds(1500);
  auto bundle = std::make_shared<tlsconfig::Bundle>();
  bundle->path = "/etc/ca.pem";
  cfg.tls = bundle;
  auto j2 = buildEffectiveConfigSnapshot(&cfg);
  EXPECT_EQ((*j2)["control_plane"]["extra_headers"],
            (nlohmann::json{{"X-Api-Key", "[REDACTED]"}, {"X-Team", "[REDACTED]"}}));
  EXPECT_EQ((*j2)["control_plane"]["poll_backoff_min"], "1.5s");
  EXPECT_EQ((*j2)["tls"], (nlohmann::json{{"ca_bundle", "/etc/ca.pem"}}));
  EXPECT_EQ(buildEffectiveConfigSnapshot(nullptr), nullptr);
}

TEST(RuntimeSnapshotTest, ConfigFileSnapshot) {
  config::Config cfg = sampleConfig();
  auto snap = buildConfigFileSnapshot(&cfg);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->path, "/etc/grellix/run.yaml");
  ASSERT_TRUE(snap->contents);
  EXPECT_EQ((*snap->contents)["mcp"]["server_url"], "env:SB_FILE_REF");
  EXPECT_EQ(snap->contents->dump().find("sk-literal"), std::string::npos);

  cfg.runtime.config_file_contents = " \n";
  snap = buildConfigFileSnapshot(&cfg);
  ASSERT_TRUE(snap && snap->contents);
  EXPECT_EQ(*snap->contents,
            (nlohmann::json{{"parse_error",
                             "the file holds no settings: it is empty or holds only comments"}}));

  for (auto edit : {+[](config::Config& c) { c.runtime.config_file.clear(); },
                    +[](config::Config& c) { c.runtime.config_file_contents.clear(); }}) {
    config::Config c = sampleConfig();
    edit(c);
    EXPECT_FALSE(buildConfigFileSnapshot(&c));
  }
  EXPECT_FALSE(buildConfigFileSnapshot(nullptr));
}

TEST(RuntimeSnapshotTest, ProviderReadsTheProcessAtEachCall) {
  auto cfg = std::make_shared<config::Config>(sampleConfig());
  const char* argv[] = {"grellix", "run", "--control-plane.api-key", "sk-arg-secret-99"};
  base::SetProcessArgs(4, argv);
  ::setenv("SB_FILE_REF", "file-referenced-value", 1);
  ::unsetenv("GRELLIX_SB_LATE");
  RuntimeSnapshotProvider provider = NewRuntimeSnapshotProvider(cfg);
  ::setenv("GRELLIX_SB_LATE", "later", 1);
  logExportRuntime rt = callRuntimeSnapshot(&provider);
  ::unsetenv("GRELLIX_SB_LATE");
  ::unsetenv("SB_FILE_REF");
  base::SetProcessArgs(0, nullptr);

  EXPECT_EQ(rt.argv, (Args{"grellix", "run", "--control-plane.api-key", "[REDACTED]"}));
  EXPECT_EQ(rt.environment["GRELLIX_SB_LATE"], "later");
  // Referenced from the configuration file: withheld whatever its name.
  EXPECT_EQ(rt.environment["SB_FILE_REF"], "[REDACTED]");
  EXPECT_TRUE(rt.actual_config);
  EXPECT_TRUE(rt.effective_config);
  EXPECT_EQ(rt.client.client_name, "vmq-grellix");

  logExportRuntime bare = callRuntimeSnapshot(nullptr);
  EXPECT_TRUE(bare.argv.empty());
  EXPECT_EQ(bare.client.client_name, "vmq-grellix");
  RuntimeSnapshotProvider nameless = [] { return logExportRuntime{.argv = {"x"}}; };
  EXPECT_EQ(callRuntimeSnapshot(&nameless).client.user_agent, defaultClientDetails().user_agent);
}

TEST(RuntimeSnapshotTest, JSONAndYAMLForms) {
  config::Config cfg = sampleConfig();
  cfg.runtime.config_file_contents = "b: \"7\"\na: [true, ~]\nc: {}\n";
  logExportRuntime rt = collectLogExportRuntime({"grellix", "run"}, {"LOG_LEVEL=debug"});
  rt.actual_config = buildConfigFileSnapshot(&cfg);
  rt.effective_config = buildEffectiveConfigSnapshot(&cfg);

  nlohmann::ordered_json j = rt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"argv", "environment", "client", "actual_config", "effective_config"}));
  // Never-filled lists and maps are null in JSON, a missing certificate too.
  EXPECT_TRUE(j["effective_config"]["control_plane"]["extra_headers"].is_null());
  EXPECT_TRUE(j["effective_config"]["harpoon"]["additional_transports"].is_null());
  EXPECT_TRUE(j["effective_config"]["mcp"]["client_certificate"].is_null());

  auto yaml = runtimeSnapshotYAML(rt);
  ASSERT_TRUE(yaml) << yaml.error().what();
  const std::string& text = *yaml;
  EXPECT_NE(text.find("\n        extra_headers: {}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n        additional_transports: []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n        client_certificate: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n        poll_timeout: 30s\n"), std::string::npos) << text;
  EXPECT_LT(text.find("\nenvironment:"), text.find("\nclient:"));
  EXPECT_LT(text.find("\n    admin_ui:"), text.find("\n    control_plane:"));

  YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["argv"][1].as<std::string>(), "run");
  EXPECT_EQ(back["environment"]["LOG_LEVEL"].as<std::string>(), "debug");
  EXPECT_EQ(back["client"]["client_name"].as<std::string>(), "vmq-grellix");
  // Text that would read back as a number stays quoted.
  EXPECT_EQ(back["actual_config"]["contents"]["b"].Tag(), "!");
  EXPECT_EQ(back["actual_config"]["contents"]["a"][0].as<bool>(), true);
  EXPECT_TRUE(back["actual_config"]["contents"]["a"][1].IsNull());
  EXPECT_TRUE(back["actual_config"]["contents"]["c"].IsMap());
  EXPECT_EQ(back["effective_config"]["control_plane"]["max_inflight_requests"].as<int>(), 8);
  EXPECT_EQ(back["effective_config"]["control_plane"]["poll_backoff_min"].as<std::string>(), "");
  EXPECT_EQ(back["effective_config"]["mcp"]["channel_bindings"][0]["client_certificate"]["key_path"]
                .as<std::string>(),
            "[REDACTED]");
}

TEST(RuntimeSnapshotTest, YAMLHoldsOnlyValidUTF8AndKeepsNumbers) {
  config::Config cfg = sampleConfig();
  cfg.runtime.config_file_contents = "rate: 1.5\nmask: 0x1F\n";
  logExportRuntime rt = collectLogExportRuntime(
      {"grellix", "run", "caf\xe9"}, {"GRELLIX_NOTE=caf\xe9 \xff\xfe end", "LOG_\xe9=x"});
  rt.actual_config = buildConfigFileSnapshot(&cfg);
  auto yaml = runtimeSnapshotYAML(rt);
  ASSERT_TRUE(yaml) << yaml.error().what();
  const std::string& text = *yaml;
  // Each invalid byte is U+FFFD, as in the manifest's JSON; nothing else changes.
  EXPECT_EQ(text.find("\xe9"), std::string::npos);
  EXPECT_EQ(text.find("\xff"), std::string::npos);
  EXPECT_NE(text.find("caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd end"), std::string::npos) << text;
  YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["argv"][2].as<std::string>(), "caf\xef\xbf\xbd");
  EXPECT_EQ(back["environment"]["LOG_\xef\xbf\xbd"].as<std::string>(), "x");
  EXPECT_EQ(back["actual_config"]["contents"]["rate"].as<double>(), 1.5);
  EXPECT_EQ(back["actual_config"]["contents"]["rate"].Tag(), "?");
  EXPECT_EQ(back["actual_config"]["contents"]["mask"].as<int>(), 31);
}

// issue 67: a text a YAML 1.1 reader resolves as something else (a number, a boolean, null, a
// timestamp, the value key "=", the merge key "<<") is written quoted, in an argv word, an
// environment value and a key, and reads back as that text; its near misses stay plain.
TEST(RuntimeSnapshotTest, YAMLQuotesEveryTextAReaderWouldResolve) {
  struct {
    std::string text;
    bool quoted;
  } cases[] = {
      {"=", true},
      {"<<", true},
      {"2026-12-17 10:00:00", true},
      {"2026-12-17", true},
      {"2001-12-14t21:59:43.10-05:00", true},
      {"2001-12-14T21:59:43Z", true},
      {"2001-12-14 21:59:43.10 -5", true},
      {"2001-12-15 2:59:43.10", true},
      {"2001-1-2\t3:04:05 Z", true},
      {"yes", true},
      {"Off", true},
      {"~", true},
      {"0o17", true},
      {"1:30", true},
      {"+.inf", true},
      {"a=b", false},
      {"==", false},
      {"<<x", false},
      {"2026-12-17 10:00", false},
      {"2026-12-17 x", false},
      {"26-12-17 10:00:00", false},
      {"plain", false},
  };
  using config::internal::YamlNode;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    logExportRuntime rt = collectLogExportRuntime({"grellix", "run", tc.text}, {});
    rt.environment = {{"GRELLIX_ODDV", tc.text}, {tc.text, "v"}};
    auto yaml = runtimeSnapshotYAML(rt);
    ASSERT_TRUE(yaml) << yaml.error().what();
    YAML::Node back = YAML::Load(*yaml);
    EXPECT_EQ(back["argv"][2].as<std::string>(), tc.text) << *yaml;
    EXPECT_EQ(back["argv"][2].Tag(), tc.quoted ? "!" : "?") << *yaml;
    EXPECT_EQ(back["environment"]["GRELLIX_ODDV"].as<std::string>(), tc.text);
    EXPECT_EQ(back["environment"]["GRELLIX_ODDV"].Tag(), tc.quoted ? "!" : "?") << *yaml;
    EXPECT_EQ(back["environment"][tc.text].as<std::string>(), "v") << *yaml;
    // The project's own reader: each is text.
    auto doc = config::internal::ParseFirstYamlDocument(*yaml);
    ASSERT_TRUE(doc) << doc.error().what() << "\n" << *yaml;
    for (const auto& [key, value] : doc->entries) {
      if (key.value == "argv") {
        EXPECT_EQ(value.items.at(2).tag, "str");
      }
      if (key.value != "environment") continue;
      ASSERT_EQ(value.entries.size(), 2u) << *yaml;
      for (const auto& [k, v] : value.entries) {
        EXPECT_EQ(k.tag, "str");
        EXPECT_EQ(v.tag, "str");
        EXPECT_TRUE(k.value == tc.text || v.value == tc.text) << k.value << " " << v.value;
      }
    }
  }
}

// issue 67: a key that is long, or escaped to a spelling past YAML's 1,024 characters for an
// implicit key, still gives a file every reader takes, whatever the mix of its characters.
TEST(RuntimeSnapshotTest, YAMLWritesALongKeySoEveryReaderTakesIt) {
  using config::internal::YamlNode;
  for (const std::string unit : {"a", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", "\"", "\x01x"}) {
    for (size_t bytes : {200u, 255u, 256u, 300u, 609u, 1000u, 1024u, 1025u, 1108u, 3000u}) {
      std::string name = "GRELLIX_";
      while (name.size() + unit.size() <= bytes) name += unit;
      SCOPED_TRACE(::testing::Message()
                   << unit.size() << "-byte unit, " << name.size() << " bytes");
      logExportRuntime rt = collectLogExportRuntime({"grellix", "run"}, {});
      rt.environment = {{name, "v"}, {"GRELLIX_AFTER", "w"}};
      auto yaml = runtimeSnapshotYAML(rt);
      ASSERT_TRUE(yaml) << yaml.error().what();
      YAML::Node back;
      try {
        back = YAML::Load(*yaml);
      } catch (const YAML::Exception& e) {
        FAIL() << e.what() << "\n" << yaml->substr(0, 300);
      }
      EXPECT_EQ(back["environment"][name].as<std::string>(), "v");
      EXPECT_EQ(back["environment"]["GRELLIX_AFTER"].as<std::string>(), "w");
      auto doc = config::internal::ParseFirstYamlDocument(*yaml);
      ASSERT_TRUE(doc) << doc.error().what();
      bool found = false;
      for (const auto& [key, value] : doc->entries) {
        if (key.value != "environment") continue;
        ASSERT_EQ(value.entries.size(), 2u);
        for (const auto& [k, v] : value.entries)
          found = found || (k.value == name && v.value == "v");
      }
      EXPECT_TRUE(found);
    }
  }
}

// issue 76: a name of bytes that are no UTF-8 is written escaped, six characters a byte; an
// implicit key so written still stays within YAML's 1,024 characters (a longer one is "? key").
TEST(RuntimeSnapshotTest, AnImplicitKeyOfInvalidBytesStaysWithinTheBound) {
  for (size_t count : {100u, 150u, 165u, 170u, 171u, 200u, 300u}) {
    SCOPED_TRACE(count);
    logExportRuntime rt = collectLogExportRuntime({"grellix", "run"}, {});
    rt.environment = {{"GRELLIX_\x01" + std::string(count, '\xff'), "v"}};
    auto yaml = runtimeSnapshotYAML(rt);
    ASSERT_TRUE(yaml) << yaml.error().what();
    std::istringstream lines(*yaml);
    bool seen = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("GRELLIX_") == std::string::npos) continue;
      seen = true;
      const std::string_view key = base::TrimSpace(line);
      if (key.starts_with("? ")) continue;
      EXPECT_LE(line.find(": "), 1024u + line.find_first_not_of(' ')) << line.substr(0, 80);
    }
    EXPECT_TRUE(seen);
  }
}

// Every character outside YAML's printable set and every line break but LF, in an argv word,
// a configuration value and a key: the snapshot holds none of them raw, and the project's own
// reader reads each back as it was; the noncharacters U+FFFE and U+FFFF, which the YAML writer
// replaces as it replaces invalid bytes, read back as U+FFFD.
TEST(RuntimeSnapshotTest, YAMLEscapesOddCharactersInEveryPlace) {
  std::vector<char32_t> odd;
  for (char32_t c = 0; c < 0x20; ++c) {
    if (c != '\t' && c != '\n') odd.push_back(c);
  }
  for (char32_t c = 0x7f; c <= 0x9f; ++c) odd.push_back(c);
  for (char32_t c : {0x2028, 0x2029, 0xfffe, 0xffff}) odd.push_back(c);
  using config::internal::YamlNode;
  auto child = [](const YamlNode& node, const std::string& key) -> const YamlNode* {
    for (const auto& [k, v] : node.entries) {
      if (k.value == key) return &v;
    }
    return nullptr;
  };
  enum class Place { kArgvWord, kValue, kKey };
  for (char32_t c : odd) {
    std::string ch;
    base::AppendRune(ch, c);
    const std::string word = "odd" + ch + "dir";
    const std::string back = c == 0xfffe || c == 0xffff ? "odd\xef\xbf\xbd"
                                                          "dir"
                                                        : word;
    for (Place place : {Place::kArgvWord, Place::kValue, Place::kKey}) {
      SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c) << " in "
                                        << static_cast<int>(place));
      logExportRuntime rt = collectLogExportRuntime(
          {"grellix", "run", place == Place::kArgvWord ? word : "plain", "caf\xc3\xa9"}, {});
      nlohmann::json section = nlohmann::json::object();
      if (place == Place::kKey) {
        section[word] = "v";
      } else {
        section["url_file"] = place == Place::kValue ? word : "v";
      }
      rt.effective_config =
          std::make_shared<const nlohmann::json>(nlohmann::json{{"health", section}});
      auto yaml = runtimeSnapshotYAML(rt);
      ASSERT_TRUE(yaml) << yaml.error().what();
      EXPECT_EQ(yaml->find(ch), std::string::npos) << *yaml;
      // Only the scalar that needs it is escaped.
      EXPECT_NE(yaml->find("caf\xc3\xa9"), std::string::npos) << *yaml;
      auto doc = config::internal::ParseFirstYamlDocument(*yaml);
      ASSERT_TRUE(doc) << doc.error().what() << "\n" << *yaml;
      const YamlNode* argv = child(*doc, "argv");
      ASSERT_TRUE(argv && argv->items.size() == 4u) << *yaml;
      const YamlNode* effective = child(*doc, "effective_config");
      const YamlNode* health = effective ? child(*effective, "health") : nullptr;
      ASSERT_TRUE(health && health->entries.size() == 1u) << *yaml;
      const auto& [key, value] = health->entries[0];
      switch (place) {
        case Place::kArgvWord:
          EXPECT_EQ(argv->items[2].value, back);
          break;
        case Place::kValue:
          EXPECT_EQ(value.value, back);
          break;
        case Place::kKey:
          EXPECT_EQ(key.value, back);
          break;
      }
      EXPECT_EQ(value.tag, "str");
    }
  }
}

}  // namespace
}  // namespace grellix::adminui
