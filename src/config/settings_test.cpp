#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/config.h"
#include "config/load.h"
#include "config/test_util.h"
#include "support/test_pki.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::config {
namespace {

using namespace std::chrono_literals;
using testing::BaseEnv;
using testing::Env;
using ::testing::HasSubstr;
using testing::Load;
using testing::LoadError;
using ::testing::StartsWith;
using testing::TempDir;
using testing::With;
using testing::Without;

TEST(SettingsTest, Defaults) {
  auto cfg = Load({}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  const auto& cp = cfg->control_plane;
  EXPECT_EQ(cp.base_url.buffer(), kDefaultControlPlaneBaseURL);
  EXPECT_EQ(cp.tunnel_id.String(), testing::kTunnelID);
  EXPECT_EQ(cp.api_key, "key-123");
  EXPECT_EQ(cp.max_in_flight_requests, 20);
  EXPECT_EQ(cp.poll_timeout, 30s);
  EXPECT_EQ(cp.poll_backoff_min, 0ns);
  EXPECT_EQ(cp.poll_backoff_max, 0ns);
  EXPECT_FALSE(cp.extra_headers.has_value());
  EXPECT_FALSE(cp.http_proxy.has_value());
  EXPECT_EQ(cp.http_proxy_source.String(), "none");
  EXPECT_EQ(cfg->logging.level, 0);
  EXPECT_EQ(cfg->logging.format, LogFormat::kNone);
  EXPECT_EQ(cfg->logging.file, "");
  EXPECT_FALSE(cfg->logging.http_raw_unsafe);
  EXPECT_EQ(cfg->health.listen_addr, ":8080");
  EXPECT_EQ(cfg->health.url_file, "");
  EXPECT_EQ(cfg->process.pid_file, "");
  EXPECT_FALSE(cfg->admin_ui.allow_remote);
  EXPECT_FALSE(cfg->admin_ui.open_browser);
  EXPECT_EQ(cfg->admin_ui.log_buffer_events, 2000);
  EXPECT_EQ(cfg->proxy_health.check_interval, 60s);
  EXPECT_EQ(cfg->mcp.connection_max_ttl, 10min);
  EXPECT_EQ(cfg->mcp.max_concurrent_requests, 10);
  EXPECT_EQ(cfg->harpoon.max_response_bytes, 102400);
  EXPECT_EQ(cfg->harpoon.max_redirects, 5);
  EXPECT_TRUE(cfg->harpoon.host_classifier.include_loopback);
  EXPECT_TRUE(cfg->harpoon.host_classifier.include_private);
  EXPECT_EQ(cfg->harpoon.http_proxy_source.String(), "none");
  EXPECT_EQ(cfg->tls, nullptr);
  EXPECT_EQ(cfg->runtime.config_file, "");
}

// One row per kind of setting: flag beats variable beats file beats default; a variable set
// to the empty text hides the file and gives the default.
TEST(SettingsTest, Precedence) {
  TempDir dir;
  std::string file = dir.Write("c.yaml", R"(control_plane:
  tunnel_id: tunnel_0123456789abcdef0123456789abcdef
  api_key: file-key
  poll_timeout: 40s
  extra_headers:
    X-File: "a=1; b=2"
mcp:
  server_urls:
    - url: http://127.0.0.1:3001/mcp
health:
  listen_addr: 127.0.0.1:1
admin_ui:
  log_buffer_events: 300
  open_browser: true
log:
  level: debug
  format: json
harpoon:
  hosts_include_suffix: [.file]
  hosts_include_regex: ['^f;ile$']
  additional_transports: [http-streamable]
  targets:
    - label: file
      url: https://file.internal
      description: "Orders, invoices; refunds"
)");
  // issue 38: the file's lists and maps take the place of their variables item by item; the
  // variables and flags keep their own entry syntax.
  using Words = std::vector<std::string>;
  using Headers = std::map<std::string, std::string>;
  auto targets = [&](const Config& c) {
    std::vector<std::string> out;
    for (const auto& t : c.harpoon.targets) {
      out.push_back(t.label + " " + std::string(t.base_url.buffer()) + " " + t.description);
    }
    return out;
  };
  Env env = {{"GRELLIX_CONFIG", file}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"file gives the value",
       {},
       {},
       [&](const Config& c) {
         EXPECT_EQ(c.health.listen_addr, "127.0.0.1:1");
         EXPECT_EQ(c.admin_ui.log_buffer_events, 300);
         EXPECT_TRUE(c.admin_ui.open_browser);
         EXPECT_EQ(c.control_plane.poll_timeout, 40s);
         EXPECT_EQ(c.control_plane.api_key, "file-key");
         EXPECT_EQ(c.logging.level, -4);
         EXPECT_EQ(c.harpoon.host_classifier.include_suffix, std::vector<std::string>{".file"});
         EXPECT_EQ(c.harpoon.host_classifier.include_regex, Words{"^f;ile$"});
         EXPECT_EQ(c.harpoon.additional_transports, Words{"http-streamable"});
         EXPECT_EQ(targets(c), Words{"file https://file.internal Orders, invoices; refunds"});
         EXPECT_EQ(c.control_plane.extra_headers, Headers({{"X-File", "a=1; b=2"}}));
       }},
      {"variable beats file",
       {},
       {{"HEALTH_LISTEN_ADDR", "127.0.0.1:2"},
        {"ADMIN_UI_LOG_BUFFER_EVENTS", "400"},
        {"OPEN_WEB_UI", "false"},
        {"CONTROL_PLANE_POLL_TIMEOUT", "50s"},
        {"CONTROL_PLANE_API_KEY", "env-key"},
        {"HARPOON_HOSTS_INCLUDE_SUFFIX", ".env;.env2"},
        {"HARPOON_HOSTS_INCLUDE_REGEX", "^e;nv$"},
        {"HARPOON_TARGETS", "label=a,url=https://a.internal,desc=x;label=b,url=https://b.internal"},
        {"CONTROL_PLANE_EXTRA_HEADERS", "X-A: 1, X-B: 2;X-C: 3"}},
       [&](const Config& c) {
         EXPECT_EQ(c.health.listen_addr, "127.0.0.1:2");
         EXPECT_EQ(c.admin_ui.log_buffer_events, 400);
         EXPECT_FALSE(c.admin_ui.open_browser);
         EXPECT_EQ(c.control_plane.poll_timeout, 50s);
         EXPECT_EQ(c.control_plane.api_key, "env-key");
         EXPECT_EQ(c.harpoon.host_classifier.include_suffix,
                   (std::vector<std::string>{".env", ".env2"}));
         EXPECT_EQ(c.harpoon.host_classifier.include_regex, (Words{"^e", "nv$"}));
         EXPECT_EQ(targets(c), (Words{"a https://a.internal x", "b https://b.internal "}));
         EXPECT_EQ(c.control_plane.extra_headers,
                   Headers({{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}));
       }},
      {"flag beats variable",
       {"--health.listen-addr", "127.0.0.1:3", "--admin-ui.log-buffer-events=500", "--open-web-ui",
        "--control-plane.poll-timeout", "1m", "--harpoon.hosts-include-suffix", ".flag",
        "--harpoon.target", "label=f,url=https://f.internal,desc=a;b",
        "--control-plane.extra-headers", "X-F: a, b"},
       {{"HEALTH_LISTEN_ADDR", "127.0.0.1:2"},
        {"ADMIN_UI_LOG_BUFFER_EVENTS", "400"},
        {"OPEN_WEB_UI", "false"},
        {"CONTROL_PLANE_POLL_TIMEOUT", "50s"},
        {"HARPOON_HOSTS_INCLUDE_SUFFIX", ".env"},
        {"HARPOON_TARGETS", "label=a,url=https://a.internal"},
        {"CONTROL_PLANE_EXTRA_HEADERS", "X-A: 1"}},
       [&](const Config& c) {
         EXPECT_EQ(c.health.listen_addr, "127.0.0.1:3");
         EXPECT_EQ(c.admin_ui.log_buffer_events, 500);
         EXPECT_TRUE(c.admin_ui.open_browser);
         EXPECT_EQ(c.control_plane.poll_timeout, 60s);
         EXPECT_EQ(c.harpoon.host_classifier.include_suffix, std::vector<std::string>{".flag"});
         EXPECT_EQ(targets(c), Words{"f https://f.internal a;b"});
         EXPECT_EQ(c.control_plane.extra_headers, Headers({{"X-F", "a, b"}}));
       }},
      {"empty variable hides the file",
       {},
       {{"HEALTH_LISTEN_ADDR", ""},
        {"ADMIN_UI_LOG_BUFFER_EVENTS", ""},
        {"OPEN_WEB_UI", ""},
        {"CONTROL_PLANE_POLL_TIMEOUT", ""},
        {"LOG_LEVEL", ""},
        {"HARPOON_HOSTS_INCLUDE_SUFFIX", ""},
        {"HARPOON_HOSTS_INCLUDE_REGEX", ""},
        {"HARPOON_ADDITIONAL_TRANSPORTS", ""},
        {"HARPOON_TARGETS", ""},
        {"CONTROL_PLANE_EXTRA_HEADERS", ""}},
       [&](const Config& c) {
         EXPECT_EQ(c.health.listen_addr, ":8080");
         EXPECT_EQ(c.admin_ui.log_buffer_events, 2000);
         EXPECT_FALSE(c.admin_ui.open_browser);
         EXPECT_EQ(c.control_plane.poll_timeout, 30s);
         EXPECT_EQ(c.logging.level, 0);
         EXPECT_TRUE(c.harpoon.host_classifier.include_suffix.empty());
         EXPECT_TRUE(c.harpoon.host_classifier.include_regex.empty());
         EXPECT_TRUE(c.harpoon.additional_transports.empty());
         EXPECT_TRUE(c.harpoon.targets.empty());
         EXPECT_FALSE(c.control_plane.extra_headers);
       }},
      {"flag given empty text falls through to the variable",
       {"--health.listen-addr="},
       {{"HEALTH_LISTEN_ADDR", "127.0.0.1:2"}},
       [](const Config& c) { EXPECT_EQ(c.health.listen_addr, "127.0.0.1:2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.args, With(env, c.env));
    ASSERT_TRUE(cfg) << cfg.error().what();
    c.check(*cfg);
    EXPECT_EQ(cfg->runtime.config_file, file);
  }
}

struct ErrorCase {
  std::string name;
  std::vector<std::string> args;
  Env env;  // applied over BaseEnv; a value "<unset>" removes the variable
  std::string want;
};

void RunErrorCases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    Env env = BaseEnv();
    for (const auto& [k, v] : c.env) {
      if (v == "<unset>") {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    EXPECT_EQ(LoadError(c.args, env), c.want) << c.name;
  }
}

TEST(SettingsTest, ControlPlaneChecks) {
  const std::string required =
      "tunnel ID is required; set --control-plane.tunnel-id or CONTROL_PLANE_TUNNEL_ID";
  RunErrorCases({
      {"base url without host",
       {"--control-plane.base-url", "localhost:8080"},
       {},
       "invalid control-plane.base-url: must be an http or https URL with a host"},
      {"base url from the variable",
       {},
       {{"CONTROL_PLANE_BASE_URL", "/just/a/path"}},
       "invalid control-plane.base-url: parse URL: the scheme is missing (such as https://)"},
      {"tunnel id flag empty beats the variable", {"--control-plane.tunnel-id="}, {}, required},
      {"tunnel id variable empty", {}, {{"CONTROL_PLANE_TUNNEL_ID", ""}}, required},
      {"tunnel id absent", {}, {{"CONTROL_PLANE_TUNNEL_ID", "<unset>"}}, required},
      {"max-inflight 0",
       {"--control-plane.max-inflight", "0"},
       {},
       "control-plane.max-inflight must be greater than zero"},
      {"max-inflight 10001",
       {"--control-plane.max-inflight", "10001"},
       {},
       "control-plane.max-inflight must be less than or equal to 10000"},
      {"max-inflight variable empty",
       {},
       {{"CONTROL_PLANE_MAX_INFLIGHT_REQUESTS", ""}},
       "CONTROL_PLANE_MAX_INFLIGHT_REQUESTS must be greater than zero"},
      {"max-inflight variable unreadable",
       {},
       {{"CONTROL_PLANE_MAX_INFLIGHT_REQUESTS", "x"}},
       "invalid CONTROL_PLANE_MAX_INFLIGHT_REQUESTS: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"max-inflight variable above",
       {},
       {{"CONTROL_PLANE_MAX_INFLIGHT_REQUESTS", "10001"}},
       "CONTROL_PLANE_MAX_INFLIGHT_REQUESTS must be less than or equal to 10000"},
      {"poll timeout flag negative",
       {"--control-plane.poll-timeout", "-1s"},
       {},
       "control-plane.poll-timeout must be greater than zero"},
      {"poll timeout variable zero",
       {},
       {{"CONTROL_PLANE_POLL_TIMEOUT", "0s"}},
       "CONTROL_PLANE_POLL_TIMEOUT must be greater than zero"},
      {"poll timeout variable unreadable",
       {},
       {{"CONTROL_PLANE_POLL_TIMEOUT", "soon"}},
       "invalid CONTROL_PLANE_POLL_TIMEOUT: time: invalid duration \"soon\""},
      {"header without colon",
       {},
       {{"CONTROL_PLANE_EXTRA_HEADERS", "X-A: 1,broken"}},
       // A word alone may be a value pasted without its name (issue 75).
       "invalid header in CONTROL_PLANE_EXTRA_HEADERS: expected 'Key: Value'"},
      {"header empty name",
       {"--control-plane.extra-headers", " : v"},
       {},
       "invalid header \":\": key cannot be empty"},
      {"header empty value",
       {"--control-plane.extra-headers", "X-A:  "},
       {},
       "invalid header \"X-A:\": value cannot be empty"},
      // Only the first word is quoted, so a mistyped credential stays out of the message.
      {"header without colon quotes its first word",
       {"--control-plane.extra-headers", "Authorization Bearer sk-live-123"},
       {},
       "invalid header \"Authorization\": expected 'Key: Value'"},
  });
  auto cfg = Load(
      {"--control-plane.max-inflight", "10000"},
      With(BaseEnv(), {{"CONTROL_PLANE_TUNNEL_ID", std::string("  ") + testing::kTunnelID + " "}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.max_in_flight_requests, 10000);
  EXPECT_EQ(cfg->control_plane.tunnel_id.String(), testing::kTunnelID);

  // Any scheme is accepted; it is kept in lower case, the rest as written.
  cfg = Load({"--control-plane-base-url", "HTTP://Tunnels.Example:8080/base"}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.base_url.buffer(), "http://Tunnels.Example:8080/base");
}

TEST(SettingsTest, ValidateTunnelID) {
  const std::string pattern = "must match tunnel_<32 lowercase letters or digits>";
  struct Case {
    std::string id, want;
  } cases[] = {
      {testing::kTunnelID, ""},
      {"tunnel_0123456789ABCDEF0123456789abcdef",
       "invalid tunnel ID \"tunnel_0123456789ABCDEF0123456789abcdef\": " + pattern},
      {"tunnel_0123456789abcdef0123456789abcde",
       "invalid tunnel ID \"tunnel_0123456789abcdef0123456789abcde\": " + pattern},
      {"tunel_0123456789abcdef0123456789abcdef",
       "invalid tunnel ID \"tunel_0123456789abcdef0123456789abcdef\": " + pattern},
      {"tunnel_0123/56789abcdef0123456789abcdef",
       "invalid tunnel ID \"tunnel_0123/56789abcdef0123456789abcdef\": must be safe for use as "
       "a URL path parameter"},
      {"a?b", "invalid tunnel ID \"a?b\": must be safe for use as a URL path parameter"},
      {"  ", "tunnel ID is required; set --control-plane.tunnel-id or CONTROL_PLANE_TUNNEL_ID"},
  };
  for (const auto& c : cases) {
    auto st = ValidateTunnelID(c.id);
    EXPECT_EQ(st ? "" : st.error().what(), c.want) << c.id;
  }
}

TEST(SettingsTest, ControlPlaneAPIKey) {
  TempDir dir;
  std::string key_file = dir.Write("key", "secret-from-file\n");
  std::string blank_file = dir.Write("blank", " \n\t");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string want_key, want_error;
  } cases[] = {
      {"env reference",
       {"--control-plane.api-key", "env:MY_KEY"},
       {{"MY_KEY", " spaced "}},
       " spaced ",
       ""},
      {"file reference trimmed",
       {"--control-plane.api-key", "file:" + key_file},
       {},
       "secret-from-file",
       ""},
      {"velmar fallback",
       {},
       {{"CONTROL_PLANE_API_KEY", "<unset>"}, {"VELMAR_API_KEY", "v"}},
       "v",
       ""},
      {"literal flag",
       {"--control-plane.api-key", "sk-live"},
       {},
       "",
       "invalid control-plane.api-key: value must be prefixed with \"env:\" or \"file:\""},
      {"upper-case prefix",
       {"--control-plane.api-key", "ENV:MY_KEY"},
       {{"MY_KEY", "x"}},
       "",
       "invalid control-plane.api-key: value must be prefixed with \"env:\" or \"file:\""},
      {"env: alone",
       {"--control-plane.api-key", "env:"},
       {},
       "",
       "invalid control-plane.api-key: environment variable name is required after env:"},
      {"env unset",
       {"--control-plane.api-key", "env:NOPE"},
       {},
       "",
       "environment variable NOPE referenced by --control-plane.api-key is not set"},
      // issue 76: a shell's spelling of the name says how to write it.
      {"env $NAME",
       {"--control-plane.api-key", "env:$CONTROL_PLANE_API_KEY"},
       {},
       "",
       "environment variable $CONTROL_PLANE_API_KEY referenced by --control-plane.api-key is not "
       "set (write the name without $: env:CONTROL_PLANE_API_KEY)"},
      {"env ${NAME}",
       {"--control-plane.api-key", "env:${K}"},
       {},
       "",
       "environment variable ${K} referenced by --control-plane.api-key is not set (write the "
       "name without $: env:K)"},
      {"env empty",
       {"--control-plane.api-key", "env:MY_KEY"},
       {{"MY_KEY", ""}},
       "",
       "environment variable MY_KEY referenced by --control-plane.api-key is empty"},
      {"file: alone",
       {"--control-plane.api-key", "file:"},
       {},
       "",
       "invalid control-plane.api-key: file path is required after file:"},
      {"a path from the home directory",
       {"--control-plane.api-key", "file:~/grellix-no-such-key"},
       {},
       "",
       "read control-plane api key file ~/grellix-no-such-key (~ is not expanded: write the path "
       "out in full): open ~/grellix-no-such-key: no such file or directory"},
      {"blank file",
       {"--control-plane.api-key", "file:" + blank_file},
       {},
       "",
       "file " + blank_file + " referenced by --control-plane.api-key is empty"},
      {"empty variable beats velmar",
       {},
       {{"CONTROL_PLANE_API_KEY", ""}, {"VELMAR_API_KEY", "v"}},
       "",
       "control plane API key is required; set --control-plane.api-key (env:/file:) or "
       "CONTROL_PLANE_API_KEY or VELMAR_API_KEY"},
      {"none",
       {},
       {{"CONTROL_PLANE_API_KEY", "<unset>"}},
       "",
       "control plane API key is required; set --control-plane.api-key (env:/file:) or "
       "CONTROL_PLANE_API_KEY or VELMAR_API_KEY"},
  };
  for (const auto& c : cases) {
    Env env = BaseEnv();
    for (const auto& [k, v] : c.env) {
      if (v == "<unset>") {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    auto cfg = Load(c.args, env);
    if (c.want_error.empty()) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().what();
      EXPECT_EQ(cfg->control_plane.api_key, c.want_key) << c.name;
    } else {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().what(), c.want_error) << c.name;
    }
  }
  auto missing = Load({"--control-plane.api-key", "file:" + dir.path() + "/none"}, BaseEnv());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(),
              StartsWith("read control-plane api key file " + dir.path() + "/none: open "));
}

TEST(SettingsTest, ExtraHeaders) {
  auto cfg = Load(
      {}, With(BaseEnv(), {{"CONTROL_PLANE_EXTRA_HEADERS", "X-A: 1, X-B: a:b ; x-a: 2;X-A: 3"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_TRUE(cfg->control_plane.extra_headers);
  EXPECT_EQ(*cfg->control_plane.extra_headers,
            (std::map<std::string, std::string>{{"X-A", "3"}, {"X-B", "a:b"}, {"x-a", "2"}}));
  // Flag occurrences are taken whole: no splitting at commas.
  cfg = Load({"--control-plane.extra-headers", "Accept: a, b"}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.extra_headers->at("Accept"), "a, b");
}

// issue 41: a header the HTTP layer would not send is refused at load, from every source,
// naming the setting and the header; every token name still loads, and a value may hold a tab.
TEST(SettingsTest, ExtraHeadersAreCheckedAsTheyWillBeSent) {
  // A YAML double-quoted scalar holding `text` byte for byte.
  auto quoted = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  TempDir dir;
  int n = 0;
  enum class Source { kFile, kFlag, kVariable };
  // What loading one header from `source` gives: "" when it loads with the header as given,
  // else the error.
  auto load = [&](Source source, const std::string& name, const std::string& value) {
    std::vector<std::string> args;
    Env env = BaseEnv();
    std::string path;
    switch (source) {
      case Source::kFile:
        path = dir.Write(
            std::to_string(++n) + ".yaml",
            "control_plane:\n  extra_headers:\n    " + quoted(name) + ": " + quoted(value) + "\n");
        args = {"--config", path};
        break;
      case Source::kFlag:
        args = {"--control-plane.extra-headers", name + ": " + value};
        break;
      case Source::kVariable:
        env["CONTROL_PLANE_EXTRA_HEADERS"] = name + ": " + value;
        break;
    }
    auto cfg = Load(args, env);
    if (!cfg) return std::string(cfg.error().what());
    if (!cfg->control_plane.extra_headers) return std::string("<no headers>");
    auto want = std::map<std::string, std::string>{{name, value}};
    if (*cfg->control_plane.extra_headers != want) return std::string("<other headers>");
    if (source == Source::kFile) {
      // The profile check refuses what run refuses, and accepts what loads.
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto st = ValidateProfileBytes(path, text); !st) return std::string(st.error().what());
    }
    return std::string();
  };
  const std::pair<Source, std::string> sources[] = {
      {Source::kFile, "control_plane.extra_headers"},
      {Source::kFlag, "--control-plane.extra-headers"},
      {Source::kVariable, "CONTROL_PLANE_EXTRA_HEADERS"}};

  std::vector<std::string> good_names = {"X-A", "x_a", "A1", "Authorization", "X-Api-Key"};
  for (char c : std::string("!#$%&'*+-.^_`|~")) good_names.push_back(std::string("X") + c + "A");
  const std::string good_values[] = {"v", "a=1; b=2", "a\tb", "\"q\"", "caf\xc3\xa9"};
  for (const auto& [source, setting] : sources) {
    for (const auto& name : good_names) {
      // The variable splits its entries at commas and semicolons.
      for (const auto& value : good_values) {
        if (source == Source::kVariable && value.find_first_of(",;") != std::string::npos) continue;
        EXPECT_EQ(load(source, name, value), "") << setting << " " << name << ": " << value;
      }
    }
  }

  struct Bad {
    std::string name, value, shown;  // shown: the header as the message quotes it
  };
  const Bad bad_names[] = {
      {"X Bad", "v", "\"X\""},   {"X\tBad", "v", "\"X\""},    {"X\xc3\xa9", "v", "\"X\xc3\xa9\""},
      {"X(A)", "v", "\"X(A)\""}, {"X\"A", "v", "\"X\\\"A\""}, {"X/A", "v", "\"X/A\""},
      {"X@A", "v", "\"X@A\""},   {"X{A}", "v", "\"X{A}\""},   {"X=A", "v", "\"X=A\""},
  };
  for (const auto& [source, setting] : sources) {
    for (const auto& b : bad_names) {
      EXPECT_EQ(load(source, b.name, b.value),
                "invalid header " + b.shown + " in " + setting + ": the name is not an HTTP token")
          << setting << " " << b.name;
    }
  }
  // Only the file can put a colon into a name; only the flag and the variable can reach the
  // header check with a control byte (the file's one rule for strings refuses it first).
  EXPECT_EQ(load(Source::kFile, "X-Bad: y", "v"),
            "invalid header \"X-Bad:\" in control_plane.extra_headers: the name is not an HTTP "
            "token");
  for (const auto& [source, setting] : sources) {
    for (int c : {0x00, 0x01, 0x08, 0x0b, 0x1b, 0x1f, 0x7f}) {
      std::string ctl(1, static_cast<char>(c));
      std::string got_value = load(source, "X-N", "a" + ctl + "b");
      std::string got_name = load(source, "X" + ctl + "N", "v");
      if (source == Source::kFile) {
        std::string want = fmt::format(
            "parse config file {}/{}.yaml: control_plane.extra_headers must not contain the "
            "control character {:#04x}",
            dir.path(), n - 1, c);
        EXPECT_EQ(got_value, want) << c;
        EXPECT_THAT(got_name, HasSubstr("control_plane.extra_headers must not contain the "
                                        "control character"))
            << c;
        continue;
      }
      EXPECT_EQ(got_value,
                "invalid header \"X-N\" in " + setting + ": the value holds a control character")
          << setting << " " << c;
      EXPECT_THAT(got_name, HasSubstr(" in " + setting + ": the name is not an HTTP token"))
          << setting << " " << c;
    }
  }
}

TEST(SettingsTest, Proxies) {
  auto cfg = Load({"--http-proxy", "http://global:3128"}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  for (const auto* p :
       {&cfg->control_plane.http_proxy, &cfg->mcp.http_proxy, &cfg->harpoon.http_proxy}) {
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->buffer(), "http://global:3128");
  }
  EXPECT_EQ(cfg->control_plane.http_proxy_source.String(), "http-proxy");
  EXPECT_EQ(cfg->mcp.http_proxy_source.String(), "http-proxy");
  EXPECT_EQ(cfg->harpoon.http_proxy_source.String(), "http-proxy");
  EXPECT_EQ(cfg->mcp.channel_bindings[0].http_proxy_source.String(), "http-proxy");

  cfg = Load({}, With(BaseEnv(), {{"CONTROL_PLANE_HTTP_PROXY", "env:CORP"},
                                  {"CORP", "https://corp.example:8443"},
                                  {"GRELLIX_HTTP_PROXY", "http://global:1"},
                                  {"HARPOON_HTTP_PROXY", "http://h:2"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.http_proxy->buffer(), "https://corp.example:8443");
  EXPECT_EQ(cfg->control_plane.http_proxy_source.String(), "env:CORP");
  EXPECT_EQ(cfg->mcp.http_proxy_source.String(), "GRELLIX_HTTP_PROXY");
  EXPECT_EQ(cfg->harpoon.http_proxy_source.String(), "HARPOON_HTTP_PROXY");

  RunErrorCases({
      {"flag blank",
       {"--mcp.http-proxy", " "},
       {},
       "invalid mcp.http-proxy proxy: value is required"},
      {"socks",
       {"--http-proxy", "socks5://p:1080"},
       {},
       "invalid http-proxy proxy: proxy URL scheme must be http or https, got \"socks5\""},
      {"no host",
       {"--harpoon.http-proxy", "proxy.corp:3128"},
       {},
       // issue 76: a host name without a scheme is told so as an address is.
       "invalid harpoon.http-proxy proxy: a proxy needs a scheme such as http://"},
      // issue 65: a proxy without a scheme is told so, whatever its host.
      {"no scheme",
       {"--harpoon.http-proxy", "127.0.0.2:3128"},
       {},
       "invalid harpoon.http-proxy proxy: a proxy needs a scheme such as http://"},
      {"no scheme, IPv6",
       {"--http-proxy", "[::1]:3128"},
       {},
       "invalid http-proxy proxy: a proxy needs a scheme such as http://"},
      {"env: alone",
       {"--control-plane.http-proxy", "env: "},
       {},
       "invalid control-plane.http-proxy proxy: environment variable name is required after env:"},
      {"referenced unset",
       {"--http-proxy", "env:NOPE"},
       {},
       "environment variable NOPE referenced by http-proxy proxy is not set"},
      {"referenced empty",
       {"--http-proxy", "env:P"},
       {{"P", ""}},
       "environment variable P referenced by http-proxy proxy is empty"},
      {"referenced bad",
       {"--http-proxy", "env:P"},
       {{"P", "ftp://x"}},
       "invalid http-proxy proxy from env:P: proxy URL scheme must be http or https, got \"ftp\""},
      {"variable wraps",
       {},
       {{"MCP_HTTP_PROXY", "socks5://u:pw@p:1"}},
       "invalid MCP_HTTP_PROXY: invalid mcp.http-proxy proxy: proxy URL scheme must be http or "
       "https, got \"socks5\""},
  });
}

// A port that is not all digits, or above 65535, fails every URL setting at load instead of
// moving into the path (the parser alone reads "h:bad/" as an empty port and path "bad/").
TEST(SettingsTest, MalformedPortsFailEveryURLSetting) {
  const std::string bad = R"(parse URL: invalid port ":bad" after host)";
  RunErrorCases({
      {"base url",
       {"--control-plane.base-url", "http://127.0.0.1:bad/"},
       {},
       "invalid control-plane.base-url: " + bad},
      {"base url from the variable",
       {},
       {{"CONTROL_PLANE_BASE_URL", "http://h:80x/p"}},
       R"(invalid control-plane.base-url: parse URL: invalid port ":80x" after host)"},
      {"main server url",
       {"--mcp.server-url", "http://127.0.0.1:bad/"},
       {},
       "invalid mcp.server-url: " + bad},
      {"channel server url",
       {"--mcp.server-url", "url=http://127.0.0.1:bad/,channel=docs"},
       {},
       "invalid mcp.server-url: " + bad},
      {"harpoon target",
       {"--harpoon.target", "label=wiki,url=https://127.0.0.1:bad/"},
       {},
       R"(invalid harpoon target url "https://127.0.0.1:bad/": )" + bad},
      {"global proxy",
       {"--http-proxy", "http://127.0.0.1:bad/"},
       {},
       "invalid http-proxy proxy: " + bad},
      {"proxy above 65535",
       {"--mcp.http-proxy", "http://alice:s3cret@proxy.corp:99999"},
       {},
       R"(invalid mcp.http-proxy proxy: parse URL: invalid port ":99999" after host)"},
      {"proxy variable",
       {},
       {{"HARPOON_HTTP_PROXY", "http://127.0.0.1:bad/"}},
       "invalid HARPOON_HTTP_PROXY: invalid harpoon.http-proxy proxy: " + bad},
  });
}

// issue 68: a URL whose user info holds a byte curl will not send is refused at load at every
// place it is set: an encoded NUL in a base URL, an MCP URL or a Harpoon target (curl fails each
// request with it), and any encoded control character in an explicit proxy (curl would drop the
// proxy and go direct). A line feed in an origin's password is sent (as Basic credentials) and
// is taken.
TEST(SettingsTest, UserInfoBytesCurlWillNotSendAreRefusedAtLoad) {
  const std::string nul =
      "parse URL: the user info holds an encoded NUL (%00), which cannot be sent";
  RunErrorCases({
      {"base url",
       {"--control-plane.base-url", "http://u:a%00pw@127.0.0.1:9"},
       {},
       "invalid control-plane.base-url: " + nul},
      {"base url from the variable",
       {},
       {{"CONTROL_PLANE_BASE_URL", "http://u%00:pw@127.0.0.1:9"}},
       "invalid control-plane.base-url: " + nul},
      {"main server url",
       {"--mcp.server-url", "http://u:a%00pw@127.0.0.1:9/mcp"},
       {},
       "invalid mcp.server-url: " + nul},
      {"channel server url",
       {"--mcp.server-url", "url=http://u:a%00pw@127.0.0.1:9/mcp,channel=docs"},
       {},
       "invalid mcp.server-url: " + nul},
      {"harpoon target",
       {"--harpoon.target", "label=wiki,url=https://u:a%00pw@127.0.0.1:9/"},
       {},
       "invalid harpoon target url \"https://***@127.0.0.1:9/\": " + nul},
  });
  for (const char* byte : {"00", "01", "09", "0A", "0D", "1F"}) {
    for (const bool in_user : {false, true}) {
      const std::string proxy = in_user ? fmt::format("http://p%{}x:pw@127.0.0.2:3128", byte)
                                        : fmt::format("http://px:a%{}pw@127.0.0.2:3128", byte);
      const std::string why = fmt::format(
          "proxy URL user info holds an encoded control character (%{}), which the transport "
          "cannot send to a proxy",
          byte);
      RunErrorCases({
          {"global flag", {"--http-proxy", proxy}, {}, "invalid http-proxy proxy: " + why},
          {"section flag", {"--mcp.http-proxy", proxy}, {}, "invalid mcp.http-proxy proxy: " + why},
          {"global variable",
           {},
           {{"GRELLIX_HTTP_PROXY", proxy}},
           "invalid GRELLIX_HTTP_PROXY: invalid http-proxy proxy: " + why},
          {"section variable",
           {},
           {{"HARPOON_HTTP_PROXY", proxy}},
           "invalid HARPOON_HTTP_PROXY: invalid harpoon.http-proxy proxy: " + why},
          {"reference",
           {"--control-plane.http-proxy", "env:CORP"},
           {{"CORP", proxy}},
           "invalid control-plane.http-proxy proxy from env:CORP: " + why},
          {"channel",
           {"--mcp.server-url", "url=http://127.0.0.1:9/mcp,http-proxy=" + proxy},
           {},
           "invalid mcp.server-url proxy: " + why},
      });
    }
  }
  // Taken: a line feed or a unit separator in an origin's password, and %7F in a proxy's.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--mcp.server-url", "http://u:a%0Apw@127.0.0.1:9/mcp"},
           {"--control-plane.base-url", "http://u:a%1Fpw@127.0.0.1:9"},
           {"--http-proxy", "http://px:a%7Fpw@127.0.0.2:3128"},
       }) {
    EXPECT_EQ(LoadError(args, BaseEnv()), "<loaded>") << args[1];
  }
}

TEST(SettingsTest, TLSBundle) {
  TempDir dir;
  testsupport::TestCa ca("Config Test Root");
  std::string good = dir.Write("ca.pem", ca.CertPem());
  std::string key_only = dir.Write("key.pem", ca.KeyPem());

  auto cfg = Load({}, With(BaseEnv(), {{"CA_BUNDLE", "env:BUNDLE_PATH"}, {"BUNDLE_PATH", good}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_NE(cfg->tls, nullptr);
  EXPECT_EQ(cfg->tls->path, good);

  cfg = Load({"--ca-bundle", " "}, With(BaseEnv(), {{"CA_BUNDLE", key_only}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->tls, nullptr);

  RunErrorCases({
      {"unset reference",
       {},
       {{"CA_BUNDLE", "env:NOPE"}},
       "invalid ca-bundle reference \"env:NOPE\": environment variable \"NOPE\" is not set"},
      {"blank reference",
       {"--ca-bundle", "ENV: "},
       {},
       "invalid ca-bundle reference \"ENV:\": env name is required"},
      {"empty referenced",
       {"--ca-bundle", "env:B"},
       {{"B", " "}},
       "invalid ca-bundle reference \"env:B\": environment variable \"B\" is empty"},
      {"no certificates",
       {"--ca-bundle", key_only},
       {},
       "invalid ca-bundle \"" + key_only + "\": PEM bundle contained no certificates"},
  });
}

TEST(SettingsTest, MCPClientCertificateSection) {
  TempDir dir;
  testsupport::TestCa ca("Config Test Root");
  auto client = ca.Issue({.common_name = "client", .client_auth = true});
  std::string cert = dir.Write("c.pem", client.cert);
  std::string key = dir.Write("k.pem", client.key);

  auto cfg = Load({"--mcp.client-cert", cert},
                  With(BaseEnv(), {{"MCP_CLIENT_KEY", "env:KP"}, {"KP", key}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_NE(cfg->mcp.client_certificate, nullptr);
  EXPECT_EQ(cfg->mcp.client_certificate->key_path, key);

  RunErrorCases({
      {"cert without key",
       {},
       {{"MCP_CLIENT_CERT", cert}},
       "invalid MCP client certificate configuration: client key path is required when "
       "certificate path is set"},
      {"key without cert",
       {"--mcp.client-key", key},
       {},
       "invalid MCP client certificate configuration: client certificate path is required when "
       "key path is set"},
      {"bad reference",
       {"--mcp.client-cert", "env:"},
       {},
       "invalid mcp.client-cert reference \"env:\": env name is required"},
      {"only stdio bindings",
       {"--mcp.client-cert", cert, "--mcp.client-key", key},
       {{"MCP_SERVER_URL", "<unset>"}, {"MCP_COMMAND", "server --stdio"}},
       "mcp.client-cert and mcp.client-key require at least one http-streamable mcp.server-url "
       "binding"},
  });
}

TEST(SettingsTest, Logging) {
  struct Case {
    Env env;
    int level;
    LogFormat format;
    std::string want_error;
  } cases[] = {
      {{{"LOG_LEVEL", "debug"}, {"LOG_FORMAT", "json"}}, -4, LogFormat::kJSON, ""},
      {{{"LOG_LEVEL", "INFO"}}, 0, LogFormat::kNone, ""},
      {{{"LOG_FILE", "/tmp/x.log"}, {"LOG_LEVEL", "warn"}}, 4, LogFormat::kStructText, ""},
      {{{"LOG_FORMAT", "JSON"}, {"LOG_LEVEL", "info+2"}}, 2, LogFormat::kJSON, ""},
      {{{"LOG_FORMAT", "struct-text"}, {"LOG_LEVEL", "Debug-1"}}, -5, LogFormat::kStructText, ""},
      {{{"LOG_LEVEL", "debug"}},
       0,
       LogFormat::kNone,
       "log level requires 'struct-text' or 'json' log format"},
      {{{"LOG_LEVEL", "verbose"}},
       0,
       LogFormat::kNone,
       "log level requires 'struct-text' or 'json' log format"},
      {{{"LOG_FORMAT", "text"}},
       0,
       LogFormat::kNone,
       "unsupported log format \"text\": supported formats are \"struct-text\" or \"json\""},
      {{{"LOG_FORMAT", "json"}, {"LOG_LEVEL", "verbose"}},
       0,
       LogFormat::kNone,
       "parse log level \"verbose\": slog: level string \"verbose\": unknown name"},
      {{{"LOG_HTTP_RAW_UNSAFE", "on"}},
       0,
       LogFormat::kNone,
       "parse LOG_HTTP_RAW_UNSAFE: strconv.ParseBool: parsing \"on\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto cfg = Load({}, With(BaseEnv(), c.env));
    std::string label = c.env.begin()->first + "=" + c.env.begin()->second;
    if (c.want_error.empty()) {
      ASSERT_TRUE(cfg) << label << ": " << cfg.error().what();
      EXPECT_EQ(cfg->logging.level, c.level) << label;
      EXPECT_EQ(cfg->logging.format, c.format) << label;
    } else {
      ASSERT_FALSE(cfg) << label;
      EXPECT_EQ(cfg.error().what(), c.want_error) << label;
    }
  }
  EXPECT_EQ(String(LogFormat::kStructText), "struct-text");
  EXPECT_EQ(String(static_cast<LogFormat>(7)), "");
}

TEST(SettingsTest, AdminUIAndProxyHealth) {
  RunErrorCases({
      {"buffer 100001",
       {"--admin-ui.log-buffer-events", "100001"},
       {},
       "admin-ui.log-buffer-events must be <= 100000"},
      {"buffer 0 from variable",
       {},
       {{"ADMIN_UI_LOG_BUFFER_EVENTS", "0"}},
       "admin-ui.log-buffer-events must be greater than zero"},
      {"buffer above from variable",
       {},
       {{"ADMIN_UI_LOG_BUFFER_EVENTS", "100001"}},
       "admin-ui.log-buffer-events must be <= 100000"},
      {"buffer unreadable",
       {},
       {{"ADMIN_UI_LOG_BUFFER_EVENTS", "many"}},
       "invalid ADMIN_UI_LOG_BUFFER_EVENTS: strconv.Atoi: parsing \"many\": invalid syntax"},
      {"remote yes",
       {},
       {{"ALLOW_REMOTE_UI", "yes"}},
       "parse ALLOW_REMOTE_UI: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"open web ui",
       {},
       {{"OPEN_WEB_UI", "2"}},
       "parse OPEN_WEB_UI: strconv.ParseBool: parsing \"2\": invalid syntax"},
      {"check interval zero",
       {},
       {{"PROXY_CHECK_INTERVAL", "0"}},
       "proxy.check-interval must be positive"},
      {"check interval unreadable",
       {},
       {{"PROXY_CHECK_INTERVAL", "1x"}},
       "invalid proxy.check-interval: time: unknown unit \"x\" in duration \"1x\""},
  });
  auto cfg = Load(
      {"--admin-ui.log-buffer-events", "100000"},
      With(BaseEnv(),
           {{"ALLOW_REMOTE_UI", "TRUE"}, {"OPEN_WEB_UI", "1"}, {"PROXY_CHECK_INTERVAL", "90s"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->admin_ui.log_buffer_events, 100000);
  EXPECT_TRUE(cfg->admin_ui.allow_remote);
  EXPECT_TRUE(cfg->admin_ui.open_browser);
  EXPECT_EQ(cfg->proxy_health.check_interval, 90s);
}

TEST(SettingsTest, ChecksComeInOrderAndTheFirstWins) {
  // A bad bundle is reported before a bad proxy, which comes before the control plane.
  Env env = With(BaseEnv(), {{"CA_BUNDLE", "env:NOPE"},
                             {"GRELLIX_HTTP_PROXY", "socks5://x:1"},
                             {"CONTROL_PLANE_TUNNEL_ID", "bad"},
                             {"LOG_FORMAT", "text"}});
  EXPECT_THAT(LoadError({}, env), StartsWith("invalid ca-bundle reference"));
  env.erase("CA_BUNDLE");
  EXPECT_THAT(LoadError({}, env), StartsWith("invalid GRELLIX_HTTP_PROXY"));
  env.erase("GRELLIX_HTTP_PROXY");
  EXPECT_THAT(LoadError({}, env), StartsWith("invalid tunnel ID"));
  env.erase("CONTROL_PLANE_TUNNEL_ID");
  EXPECT_THAT(LoadError({}, env), StartsWith("tunnel ID is required"));
}

TEST(AdminConfigTest, LoadAdminConfig) {
  auto run = [](const std::vector<std::string>& args, const Env& env) {
    command::FlagSet fs("admin");
    RegisterAdminFlags(fs);
    fs.StringSlice("organization-id", {}, "");
    fs.StringSlice("workspace-id", {}, "");
    EXPECT_TRUE(fs.Parse(args).has_value());
    return LoadAdminConfig(fs, MapEnv(env));
  };
  auto cfg =
      run({"--admin-key", "env:ADMIN", "--organization-id", "o1, o2", "--organization-id", " o3"},
          {{"ADMIN", "  admin-secret \n"}, {"CONTROL_PLANE_BASE_URL", "https://x.test"}});
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->admin_key, "admin-secret");
  EXPECT_EQ(cfg->base_url.buffer(), "https://x.test");
  EXPECT_EQ(cfg->organization_ids, (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_TRUE(cfg->workspace_ids.empty());

  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;
  } cases[] = {
      {{}, {}, "admin key is required; set --admin-key or VELMAR_ADMIN_KEY"},
      {{}, {{"VELMAR_ADMIN_KEY", " "}}, "VELMAR_ADMIN_KEY must be non-empty"},
      {{"--admin-key", "literal"}, {}, "admin-key must use env: or file: prefixes"},
      {{"--admin-key", "ENV:X"}, {{"X", "k"}}, "admin-key must use env: or file: prefixes"},
      {{"--admin-key", "env:"},
       {},
       "invalid admin-key: environment variable name is required after env:"},
      {{"--admin-key", "env:X"}, {}, "environment variable X referenced by --admin-key is not set"},
      {{"--admin-key", "env:X"},
       {{"X", " "}},
       "environment variable X referenced by --admin-key is empty"},
      {{"--admin-key", "file:"}, {}, "invalid admin-key: file path is required after file:"},
      {{"--organization-id", "a,b,a", "--organization-id", "a"},
       {{"VELMAR_ADMIN_KEY", "k"}},
       "duplicate organization-id values: a, a"},
      {{"--workspace-id", "w,w"}, {{"VELMAR_ADMIN_KEY", "k"}}, "duplicate workspace-id values: w"},
      {{"--control-plane.base-url", "nohost"},
       {{"VELMAR_ADMIN_KEY", "k"}},
       "invalid control-plane.base-url: parse URL: the scheme is missing (such as https://)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().what(), c.want);
  }
}

}  // namespace
}  // namespace grellix::config
