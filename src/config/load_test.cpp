#include "config/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <tuple>

#include "command/flagset.h"
#include "config/env.h"
#include "config/test_util.h"
#include "log/secrets.h"

namespace grellix::config {
namespace {

using testing::BaseEnv;
using testing::Env;
using testing::Flags;
using ::testing::HasSubstr;
using testing::Load;
using testing::LoadError;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestdataPath;
using testing::With;
using testing::Without;

TEST(SourcesTest, ChoosingTheSource) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    ConfigSource want;
    std::string want_error;
  } cases[] = {
      {"none", {}, {}, {}, ""},
      {"config flag, trimmed",
       {"--config", " /etc/g.yaml "},
       {{"GRELLIX_PROFILE", "p"}},
       {"/etc/g.yaml", "", "", ""},
       ""},
      {"profile flag in the flag's directory",
       {"--profile", " prod ", "--profile-dir", "/p//d/"},
       {},
       {"/p/d/prod.yaml", "prod", "/p/d/prod.yaml", "/p/d"},
       ""},
      {"config variable",
       {},
       {{"GRELLIX_CONFIG", " /x.yaml"}, {"GRELLIX_PROFILE", "  "}},
       {"/x.yaml", "", "", ""},
       ""},
      {"profile variable, directory variable",
       {},
       {{"GRELLIX_PROFILE", "dev"}, {"GRELLIX_PROFILE_DIR", "~/profiles"}, {"HOME", "/home/u"}},
       {"/home/u/profiles/dev.yaml", "dev", "/home/u/profiles/dev.yaml", "/home/u/profiles"},
       ""},
      {"default directory from HOME",
       {"--profile", "p"},
       {{"HOME", "/home/u"}},
       {"/home/u/.config/grellix/p.yaml", "p", "/home/u/.config/grellix/p.yaml",
        "/home/u/.config/grellix"},
       ""},
      {"default directory from XDG",
       {"--profile", "p"},
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg/"}},
       {"/xdg/grellix/p.yaml", "p", "/xdg/grellix/p.yaml", "/xdg/grellix"},
       ""},
      {"relative directory stays relative",
       {"--profile", "p", "--profile-dir", "./a/../b"},
       {},
       {"b/p.yaml", "p", "b/p.yaml", "b"},
       ""},
      {"both flags",
       {"--config", "a", "--profile", "b"},
       {},
       {},
       "--config and --profile are mutually exclusive"},
      {"both variables",
       {},
       {{"GRELLIX_CONFIG", "a"}, {"GRELLIX_PROFILE", "b"}},
       {},
       "GRELLIX_CONFIG and GRELLIX_PROFILE are mutually exclusive"},
      {"blank profile",
       {"--profile", ""},
       {},
       {},
       "profile name is required when --profile is set"},
      {"blank config",
       {"--config", " "},
       {},
       {},
       "config file path is required when --config is set"},
      {"blank profile dir without profile",
       {"--profile-dir", " "},
       {},
       {},
       "profile directory is required when --profile-dir is set"},
      {"tilde without HOME",
       {},
       {{"GRELLIX_PROFILE", "p"}, {"GRELLIX_PROFILE_DIR", "~/profiles"}},
       {},
       "cannot expand \"~/profiles\" without HOME"},
      {"bad profile name",
       {"--profile", "a/b"},
       {},
       {},
       "invalid profile name \"a/b\": path separators are not allowed"},
  };
  for (const auto& c : cases) {
    auto fs = Flags(c.args);
    auto src = ResolveConfigSource(*fs, MapEnv(c.env));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(src) << c.name;
      EXPECT_EQ(src.error().what(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(src) << c.name << ": " << src.error().what();
    EXPECT_EQ(src->path, c.want.path) << c.name;
    EXPECT_EQ(src->profile_name, c.want.profile_name) << c.name;
    EXPECT_EQ(src->profile_path, c.want.profile_path) << c.name;
    EXPECT_EQ(src->profile_dir, c.want.profile_dir) << c.name;
  }
}

TEST(SourcesTest, ProfileNames) {
  const std::string sep = ": path separators are not allowed";
  const std::string letters = ": use letters, numbers, '.', '_' or '-'";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"prod.v2_x-1", ""},
      {" padded ", ""},
      {std::string(128, 'a'), ""},
      {"  ", "profile name is required"},
      {".", "invalid profile name \".\"" + sep},
      {"..", "invalid profile name \"..\"" + sep},
      {"a/b", "invalid profile name \"a/b\"" + sep},
      {"a\\b", "invalid profile name \"a\\\\b\"" + sep},
      {"-a", "invalid profile name \"-a\"" + letters},
      {"a b", "invalid profile name \"a b\"" + letters},
      {std::string(129, 'a'), "invalid profile name \"" + std::string(129, 'a') + "\"" + letters},
  };
  for (const auto& c : cases) {
    auto st = ValidateProfileName(c.name);
    EXPECT_EQ(st ? "" : st.error().what(), c.want) << c.name;
  }
}

TEST(SourcesTest, ProfileDirectories) {
  EXPECT_EQ(ResolveProfileDir("~", MapEnv({{"HOME", " /home/u "}})).value(), "/home/u");
  EXPECT_EQ(ResolveProfileDir("~user/x", MapEnv({})).value(), "~user/x");
  EXPECT_EQ(ResolveProfileDir(" ", MapEnv({{"GRELLIX_PROFILE_DIR", "/d/./e/"}})).value(), "/d/e");
  EXPECT_EQ(DefaultProfileDir(MapEnv({{"XDG_CONFIG_HOME", " "}, {"HOME", "/h"}})).value(),
            "/h/.config/grellix");
  auto path = ProfilePath(" p ", "/dir", MapEnv({}));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->first, "/dir/p.yaml");
  EXPECT_EQ(path->second, "/dir");
  // Without XDG_CONFIG_HOME and HOME the platform names the user's directory.
  auto platform = DefaultProfileDir(MapEnv({}));
  ASSERT_TRUE(platform) << platform.error().what();
  EXPECT_THAT(*platform, ::testing::EndsWith("/.config/grellix"));
}

TEST(SourcesTest, ValidateProfileBytes) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"control_plane:\n  api_key: file:/secret\n", ""},
      {"control_plane:\n  api_key: ' env:GOOD_NAME '\n", ""},
      {"control_plane:\n  api_key: sk-literal\n",
       "parse config file p.yaml: control_plane.api_key must be an env:NAME or file:/path "
       "reference; literal keys are not stored in profiles"},
      {"control_plane:\n  api_key: ENV:GOOD_NAME\n",
       "parse config file p.yaml: control_plane.api_key must be an env:NAME or file:/path "
       "reference; literal keys are not stored in profiles"},
      {"control_plane:\n  api_key: File:/secret\n",
       "parse config file p.yaml: control_plane.api_key must be an env:NAME or file:/path "
       "reference; literal keys are not stored in profiles"},
      // issue 56 decided: env:NAME is read as run reads it, any name the environment can
      // hold (this was refused before).
      {"control_plane:\n  api_key: env:1X\n", ""},
      {"control_plane:\n  api_key: env:A-B\n", ""},
      {"control_plane:\n  api_key: 'env:X=Y'\n",
       "parse config file p.yaml: invalid control_plane.api_key reference \"env:X=Y\": "
       "environment variable name is invalid"},
      {"control_plane:\n  api_key: 'file:  '\n",
       "parse config file p.yaml: invalid control_plane.api_key reference \"file:\": file path "
       "is required"},
      // issue 76: a shell reference is refused with what to write; a $ inside a key is not.
      {"control_plane:\n  api_key: \"${GRELLIX_API_KEY}\"\n",
       "parse config file p.yaml: invalid control_plane.api_key \"${GRELLIX_API_KEY}\": the file "
       "is not expanded: write env:GRELLIX_API_KEY"},
      {"control_plane:\n  api_key: $GRELLIX_API_KEY\n",
       "parse config file p.yaml: invalid control_plane.api_key \"$GRELLIX_API_KEY\": the file "
       "is not expanded: write env:GRELLIX_API_KEY"},
      {"control_plane:\n  api_key: ''\n",
       "parse config file p.yaml: control_plane.api_key cannot be empty"},
      {"mcp:\n  commands:\n    - channel: x\n",
       "parse config file p.yaml: mcp.commands entry requires command"},
      {"mcp:\n  server_urls:\n    - channel: x\n",
       "parse config file p.yaml: mcp.server_urls entry requires url"},
      // issue 48 decided: what run refuses at load is refused here too (this passed before).
      {"harpoon:\n  targets:\n    - label: Not Valid\n",
       "parse config file p.yaml: harpoon.targets entry \"Not Valid\" requires url"},
      // issue 32 decided: the loader's own entry, URL and reference checks; still nothing is
      // resolved or read (the proxy variable and the certificate files do not exist).
      {"control_plane:\n  api_key: 'env: SPACED'\n",
       "parse config file p.yaml: invalid control_plane.api_key reference \"env: SPACED\": "
       "nothing blank may follow the colon"},
      {"control_plane:\n  api_key: 'file: /k'\n",
       "parse config file p.yaml: invalid control_plane.api_key reference \"file: /k\": "
       "nothing blank may follow the colon"},
      {"control_plane:\n  base_url: cp.example.test\n",
       "parse config file p.yaml: invalid control-plane.base-url: parse URL: the scheme is "
       "missing (such as https://)"},
      {"mcp:\n  commands:\n    - command: \"cat\\nchannel=extra,command=touch x\"\n",
       "parse config file p.yaml: mcp.commands.command must not contain a line break"},
      {"mcp:\n  commands:\n    - command: cat\n      channel: \"a\\rb\"\n",
       "parse config file p.yaml: mcp.commands.channel must not contain a line break"},
      {"mcp:\n  server_urls:\n    - url: \"http://h/m\\nchannel=side,url=http://h/o\"\n",
       "parse config file p.yaml: mcp.server_urls.url must not contain a line break"},
      // issue 35: a value keeps its commas; it is never re-read as entry text. A literal
      // proxy is checked as run reads it.
      {"mcp:\n  commands:\n    - command: sh -c 'echo a,url=b'\n", ""},
      {"mcp:\n  server_urls:\n    - url: http://127.0.0.1:1/mcp\n"
       "      http_proxy: \"http://127.0.0.1:8,url=http://127.0.0.1:9/other\"\n",
       "parse config file p.yaml: invalid mcp.server-url proxy: parse URL: invalid port "
       "\":8,url=http:\" after host"},
      {"mcp:\n  commands:\n    - command: >\n        python3 srv.py\n", ""},
      {"mcp:\n  commands:\n    - command: sh -c 'open\n",
       "parse config file p.yaml: invalid mcp.command: unterminated quoted string"},
      {"mcp:\n  server_urls:\n    - url: localhost:3001/mcp\n",
       "parse config file p.yaml: invalid mcp.server-url: parse URL: the scheme is missing (such "
       "as https://)"},
      {"mcp:\n  server_urls:\n    - url: http:///mcp\n",
       "parse config file p.yaml: invalid mcp.server-url: must include scheme and host"},
      {"mcp:\n  server_urls:\n    - url: http://127.0.0.1:1/mcp\n      http_proxy: env:NOT_SET\n"
       "      client_cert: /nonexistent/c.pem\n      client_key: /nonexistent/k.pem\n",
       ""},
      // issue 67: a proxy's env: name is read as the key's is, wherever the proxy is set.
      {"mcp:\n  http_proxy: 'env:A=B'\n",
       "parse config file p.yaml: invalid mcp.http_proxy reference \"env:A=B\": environment "
       "variable name is invalid"},
      {"http_proxy: 'env:A=B'\n",
       "parse config file p.yaml: invalid http_proxy reference \"env:A=B\": environment variable "
       "name is invalid"},
      {"control_plane:\n  http_proxy: 'env:'\n",
       "parse config file p.yaml: invalid control_plane.http_proxy reference \"env:\": "
       "environment variable name is invalid"},
      {"harpoon:\n  http_proxy: env:A-B\n", ""},
      {"mcp:\n  server_urls:\n    - url: http://127.0.0.1:1/mcp\n      http_proxy: 'env:X=1'\n",
       "parse config file p.yaml: invalid mcp.server_urls.http_proxy reference \"env:X=1\": "
       "environment variable name is invalid"},
      // issue 67: refused where add, doctor and run read it, not only at the bind.
      {"health:\n  listen_addr: '[::ffff:127.0.0.1]:0'\n",
       "parse config file p.yaml: invalid health.listen-addr: \"[::ffff:127.0.0.1]:0\" is an "
       "IPv4 address in IPv6 form, which the listener cannot bind; write the IPv4 address itself "
       "(such as 127.0.0.1:0)"},
      {"health:\n  listen_addr: '[::1]:0'\n", ""},
      {"config_version: 3\n", "parse config file p.yaml: unsupported config_version 3"},
      {"oops: 1\n",
       "parse config file p.yaml: yaml: line 1: field oops not found in type fileConfig"},
  };
  for (const auto& c : cases) {
    auto st = ValidateProfileBytes("p.yaml", c.data);
    EXPECT_EQ(st ? "" : st.error().what(), c.want) << c.data;
  }
}

// issue 38: a control-plane base URL takes the one rule (http or https in any case, with a
// host) from every source run, doctor, the admin commands and profiles add read; what it
// refuses it says in words, and the scheme comes back lower-case.
TEST(LoadTest, ABaseURLTakesOneRuleFromEverySource) {
  const std::string rule = "must be an http or https URL with a host";
  const std::string no_scheme = "parse URL: the scheme is missing (such as https://)";
  struct Case {
    std::string url, want;  // want: the URL loaded, or the error after the setting's name
  } cases[] = {
      {"https://h.example:8443/prefix/", "https://h.example:8443/prefix/"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://localhost:1234", "http://localhost:1234"},
      {"https://api.example.com/", "https://api.example.com/"},
      {"HTTP://127.0.0.1:5", "http://127.0.0.1:5"},
      {"HtTpS://h.example/p", "https://h.example/p"},
      {"htps://api.example.com", rule},
      {"ftp://x", rule},
      {"http://", rule},
      {"http://:8080", rule},
      {"http:///x", rule},
      {"localhost:8080", rule},
      {"127.0.0.1:8080", no_scheme},
      {"cp.example.test", no_scheme},
      {"https://[::1", "parse URL: the host's \"[\" is not closed"},
      {"https://u@[::1/p", "parse URL: the host's \"[\" is not closed"},
  };
  TempDir home;
  const Env base = BaseEnv();
  auto admin = [](const std::vector<std::string>& args, const Env& env) {
    command::FlagSet fs("admin");
    RegisterAdminFlags(fs);
    EXPECT_TRUE(fs.Parse(args).has_value());
    auto cfg = LoadAdminConfig(fs, MapEnv(env));
    return cfg ? base::Result<std::string>(std::string(cfg->base_url.buffer()))
               : base::Result<std::string>(base::Fail(cfg.error()));
  };
  auto run = [](const std::vector<std::string>& args, const Env& env) {
    auto cfg = Load(args, env);
    return cfg ? base::Result<std::string>(std::string(cfg->control_plane.base_url.buffer()))
               : base::Result<std::string>(base::Fail(cfg.error()));
  };
  const Env admin_env = {{"VELMAR_ADMIN_KEY", "k"}};
  for (const auto& c : cases) {
    const std::string text = "control_plane:\n  base_url: '" + c.url + "'\n";
    const std::string config = home.Write("c.yaml", text);
    home.Write(".config/grellix/p.yaml", text);
    const std::pair<std::string, base::Result<std::string>> loads[] = {
        {"run --control-plane.base-url", run({"--control-plane.base-url", c.url}, base)},
        {"run CONTROL_PLANE_BASE_URL", run({}, With(base, {{"CONTROL_PLANE_BASE_URL", c.url}}))},
        {"run --config", run({"--config", config}, base)},
        {"run --profile", run({"--profile", "p"}, With(base, {{"HOME", home.path()}}))},
        {"admin --control-plane.base-url", admin({"--control-plane.base-url", c.url}, admin_env)},
        {"admin CONTROL_PLANE_BASE_URL",
         admin({}, With(admin_env, {{"CONTROL_PLANE_BASE_URL", c.url}}))},
    };
    const bool ok = c.want.rfind("http", 0) == 0;  // a URL, not an error
    for (const auto& [source, got] : loads) {
      SCOPED_TRACE(c.url + " via " + source);
      if (ok) {
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_THAT(got.error().what(),
                    ::testing::EndsWith("invalid control-plane.base-url: " + c.want));
      }
    }
    auto st = ValidateProfileBytes("p.yaml", text);  // profiles add --from-file, doctor's file
    if (ok) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().what();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().what(),
                "parse config file p.yaml: invalid control-plane.base-url: " + c.want);
    }
  }
}

TEST(LoadTest, ReadsProfilesAndFiles) {
  TempDir home;
  std::string text = "control_plane:\n  tunnel_id: " + std::string(testing::kTunnelID) +
                     "\n  api_key: from-profile\nmcp:\n  server_urls:\n    - url: http://p/mcp\n";
  std::string path = home.Write(".config/grellix/p.yaml", text);
  Env env = {{"HOME", home.path()}, {"GRELLIX_PROFILE", "p"}};
  auto cfg = Load({}, env);
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.api_key, "from-profile");
  EXPECT_EQ(cfg->mcp.server_url->buffer(), "http://p/mcp");
  EXPECT_EQ(cfg->runtime.config_file, path);
  EXPECT_EQ(cfg->runtime.profile_name, "p");
  EXPECT_EQ(cfg->runtime.profile_path, path);
  EXPECT_EQ(cfg->runtime.profile_dir, home.path() + "/.config/grellix");
  EXPECT_EQ(cfg->runtime.config_file_contents, text);

  // --config wins over GRELLIX_PROFILE without a word.
  cfg = Load({"--config", TestdataPath("json.json")}, env);
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.api_key, "json-key");
  EXPECT_EQ(cfg->admin_ui.log_buffer_events, 42);
  EXPECT_EQ(cfg->runtime.profile_name, "");

  // issue 67: a second document is refused, not silently dropped.
  cfg = Load({"--config", TestdataPath("two_documents.yaml")}, {});
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().what(),
              HasSubstr("yaml: line 7: a second YAML document starts here; the file must hold "
                        "one document"));
}

TEST(LoadTest, FileErrors) {
  TempDir dir;
  std::string tunnel = std::string(testing::kTunnelID);
  std::string empty_id = dir.Write("empty-id.yaml", "control_plane:\n  tunnel_id: ''\n");
  std::string empty_base =
      dir.Write("empty-base.yaml", "control_plane:\n  base_url: ''\n  tunnel_id: " + tunnel + "\n");
  std::string debug = dir.Write("debug.yaml", "log:\n  level: debug\n");
  std::string secret = TestdataPath("secret_ref.yaml");
  std::string missing = dir.path() + "/missing.yaml";

  EXPECT_EQ(LoadError({"--config", missing}, {}),
            "read config file " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_EQ(LoadError({"--config", dir.path()}, {}),
            "read config file " + dir.path() + ": read " + dir.path() + ": is a directory");
  EXPECT_EQ(
      LoadError({"--config", TestdataPath("version2.yaml")}, {}),
      "parse config file " + TestdataPath("version2.yaml") + ": unsupported config_version 2");
  EXPECT_EQ(LoadError({"--config", empty_id}, Without(BaseEnv(), {"CONTROL_PLANE_TUNNEL_ID"})),
            "tunnel ID is required; set --control-plane.tunnel-id or CONTROL_PLANE_TUNNEL_ID");
  auto cfg = Load({"--config", empty_base}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.base_url.buffer(), kDefaultControlPlaneBaseURL);
  // An empty LOG_LEVEL hides the file's debug level: info needs no format.
  cfg = Load({"--config", debug}, With(BaseEnv(), {{"LOG_LEVEL", ""}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->logging.level, 0);
  // The file's values are read in the variables' syntax and named by them.
  std::string bad_int = dir.Write("i.yaml", "control_plane:\n  poll_timeout: 30\n");
  EXPECT_EQ(LoadError({"--config", bad_int}, BaseEnv()),
            "invalid CONTROL_PLANE_POLL_TIMEOUT: time: missing unit in duration \"30\"");
  // The file's reference must resolve even when the environment has the key.
  EXPECT_EQ(LoadError({"--config", secret}, BaseEnv()),
            "parse config file " + secret +
                ": invalid control_plane.api_key: environment variable KEY_VAR referenced by "
                "--control-plane.api-key is not set");
  cfg = Load({"--config", secret}, With(BaseEnv(), {{"KEY_VAR", "resolved"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.api_key, "key-123");  // the environment's variable wins
  cfg = Load({"--config", secret}, {{"KEY_VAR", "resolved"}, {"VELMAR_API_KEY", "velmar"}});
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.api_key, "resolved");  // and the file beats VELMAR_API_KEY
  // issue 38: a header value keeps its comma; a header of the file is checked as a flag's.
  std::string headers = dir.Write("h.yaml", "control_plane:\n  extra_headers:\n    Accept: a, b\n");
  cfg = Load({"--config", headers}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.extra_headers->at("Accept"), "a, b");
  std::string no_value =
      dir.Write("nv.yaml", "control_plane:\n  extra_headers:\n    Authorization: ' '\n");
  EXPECT_EQ(LoadError({"--config", no_value}, BaseEnv()),
            "invalid header \"Authorization:\": value cannot be empty");
}

// issue 32 decided: a file's binding entries reach the parser as a list, so a line break in
// one value can never become a second binding; flags refuse one too. The variables keep
// their one-entry-per-line syntax.
TEST(LoadTest, BindingEntriesAreNeverSplitAtLineBreaks) {
  TempDir dir;
  std::string two = dir.Write("two.yaml",
                              "mcp:\n  commands:\n    - command: cat\n    - channel: b\n"
                              "      command: sh -c 'a;\n        b'\n");
  auto cfg = Load({"--config", two}, Without(BaseEnv(), {"MCP_SERVER_URL"}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_EQ(cfg->mcp.channel_bindings.size(), 2u);
  EXPECT_EQ(cfg->mcp.channel_bindings[1].command, "sh -c 'a; b'");

  std::string lf = dir.Write("lf.yaml",
                             "mcp:\n  commands:\n    - command: \"sh -c 'exec cat'\\nchannel="
                             "extra,command=touch x\"\n");
  EXPECT_EQ(LoadError({"--config", lf}, Without(BaseEnv(), {"MCP_SERVER_URL"})),
            "parse config file " + lf + ": mcp.commands.command must not contain a line break");
  std::string url = dir.Write("url.yaml",
                              "mcp:\n  server_urls:\n    - url: \"http://127.0.0.1:1/mcp\\r\\n"
                              "channel=side,url=http://127.0.0.1:9/o\"\n");
  EXPECT_EQ(LoadError({"--config", url}, Without(BaseEnv(), {"MCP_SERVER_URL"})),
            "parse config file " + url + ": mcp.server_urls.url must not contain a line break");
  EXPECT_EQ(LoadError({"--mcp.command", "cat\nchannel=extra,command=touch x"}, BaseEnv()),
            "mcp config: mcp.command must not contain a line break");
  EXPECT_EQ(LoadError({"--mcp.server-url", "http://127.0.0.1:1/mcp\rurl=http://h/o"}, BaseEnv()),
            "mcp config: mcp.server-url must not contain a line break");

  // An empty variable still hides the file's entries; a set one replaces them.
  EXPECT_THAT(LoadError({"--config", two},
                        With(Without(BaseEnv(), {"MCP_SERVER_URL"}), {{"MCP_COMMAND", ""}})),
              StartsWith("main channel is required"));
  cfg = Load({"--config", two}, With(Without(BaseEnv(), {"MCP_SERVER_URL"}),
                                     {{"MCP_COMMAND", "a\nchannel=c,command=b"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_EQ(cfg->mcp.channel_bindings.size(), 2u);
  EXPECT_EQ(cfg->mcp.channel_bindings[0].command, "a");
}

// issue 32 decided: every file a user names is read once, non-blocking and bounded; a device
// fails with its path named, a FIFO without a writer ends at once, a pipe is read as run reads
// it.
TEST(LoadTest, NamedFilesAreReadOnceAndBounded) {
  TempDir dir;
  const std::string device = "read /dev/zero: is a device, not a file";
  EXPECT_EQ(LoadError({"--config", "/dev/zero"}, BaseEnv()),
            "read config file /dev/zero: " + device);
  std::string key_in_file = dir.Write("k.yaml", "control_plane:\n  api_key: file:/dev/zero\n");
  EXPECT_EQ(
      LoadError({"--config", key_in_file}, Without(BaseEnv(), {"CONTROL_PLANE_API_KEY"})),
      "parse config file " + key_in_file +
          ": invalid control_plane.api_key: read control-plane api key file /dev/zero: " + device);
  EXPECT_EQ(LoadError({"--control-plane.api-key", "file:/dev/zero"}, BaseEnv()),
            "read control-plane api key file /dev/zero: " + device);
  EXPECT_EQ(LoadError({"--ca-bundle", "/dev/zero"}, BaseEnv()),
            "invalid ca-bundle \"/dev/zero\": read CA bundle \"/dev/zero\": " + device);
  EXPECT_THAT(
      LoadError({"--mcp.client-cert", "/dev/zero", "--mcp.client-key", "/dev/zero"}, BaseEnv()),
      HasSubstr(device));
  std::string big = dir.Write("big.yaml", "# " + std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(LoadError({"--config", big}, BaseEnv()),
            "read config file " + big + ": read " + big + ": larger than 1048576 bytes");
  std::string big_key = dir.Write("big.key", std::string(65 << 10, 'k'));
  EXPECT_EQ(LoadError({"--control-plane.api-key", "file:" + big_key}, BaseEnv()),
            "read control-plane api key file " + big_key + ": read " + big_key +
                ": larger than 65536 bytes");

  // A FIFO nobody writes to ends at once and says why (issue 35).
  std::string fifo = dir.path() + "/cfg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadError({"--config", fifo}, BaseEnv()),
            "read config file " + fifo + ": read " + fifo + ": no writer and no data");

  // A pipe, as `--config <(cat x.yaml)` gives one.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string text = "health:\n  listen_addr: 127.0.0.1:0\n";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  std::string fd_path = "/dev/fd/" + std::to_string(p[0]);
  auto cfg = Load({"--config", fd_path}, BaseEnv());
  ::close(p[0]);
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->runtime.config_file_contents, text);
}

// issue 35: a file or profile binding is built from its fields. A comma in one value stays
// part of it (it never becomes another key), and surrounding white space such as a block
// scalar's final line feed is trimmed; only a line break inside a value is refused. The same
// holds through --config, GRELLIX_CONFIG and a profile, and profiles accept what loads.
// issue 38: the same for every list and map of the file (harpoon.targets, the harpoon host and
// transport lists, control_plane.extra_headers) and for every other string field.
TEST(LoadTest, FileBindingsKeepTheirValues) {
  struct Want {
    std::string channel, url, command, proxy;
  };
  using Check = std::function<void(const Config&)>;
  auto bindings = [](std::vector<Want> want) -> Check {
    return [want](const Config& cfg) {
      const auto& bs = cfg.mcp.channel_bindings;
      ASSERT_EQ(bs.size(), want.size());
      for (size_t i = 0; i < bs.size(); ++i) {
        const auto& b = bs[i];
        EXPECT_EQ(b.channel.String(), want[i].channel);
        EXPECT_EQ(b.server_url ? std::string(b.server_url->buffer()) : "", want[i].url);
        EXPECT_EQ(b.command, want[i].command);
        EXPECT_EQ(b.http_proxy ? std::string(b.http_proxy->buffer()) : "", want[i].proxy);
      }
    };
  };
  // "label url description" of each configured target.
  auto targets = [](std::vector<std::string> want) -> Check {
    return [want](const Config& cfg) {
      std::vector<std::string> got;
      for (const auto& t : cfg.harpoon.targets) {
        got.push_back(t.label + " " + std::string(t.base_url.buffer()) + " " + t.description);
      }
      EXPECT_EQ(got, want);
    };
  };
  auto headers = [](std::map<std::string, std::string> want) -> Check {
    return [want](const Config& cfg) {
      ASSERT_TRUE(cfg.control_plane.extra_headers);
      EXPECT_EQ(*cfg.control_plane.extra_headers, want);
    };
  };
  struct Case {
    std::string label, yaml;
    Check check;  // empty: want_err
    std::string want_err;
  };
  const std::string mcp = "mcp:\n";
  const std::string harpoon =
      "mcp:\n  server_urls:\n    - url: http://127.0.0.1:1/mcp\n"
      "harpoon:\n  allow_plaintext_http: true\n  targets:\n    - label: items\n";
  const std::string url_a = "      url: http://127.0.0.1:1/api\n";
  const std::string main_url = "mcp:\n  server_urls:\n    - url: http://127.0.0.1:1/mcp\n";
  const Case cases[] = {
      {"url holding ,http-proxy=",
       mcp +
           "  server_urls:\n    - url: \"http://127.0.0.1:1/mcp,http-proxy=http://127.0.0.1:8\"\n",
       bindings({{"main", "http://127.0.0.1:1/mcp,http-proxy=http://127.0.0.1:8", "", ""}}), ""},
      {"url holding ,channel=",
       mcp + "  server_urls:\n    - url: \"http://127.0.0.1:1/mcp,channel=side\"\n",
       bindings({{"main", "http://127.0.0.1:1/mcp,channel=side", "", ""}}), ""},
      {"proxy holding ,url=",
       mcp + "  server_urls:\n    - url: http://127.0.0.1:1/mcp\n"
             "      http_proxy: \"http://127.0.0.1:8/,url=http://127.0.0.1:9/other\"\n",
       bindings({{"main", "http://127.0.0.1:1/mcp", "",
                  "http://127.0.0.1:8/,url=http://127.0.0.1:9/other"}}),
       ""},
      {"channel then a url with a comma",
       mcp + "  server_urls:\n    - url: http://127.0.0.1:1/mcp\n"
             "    - channel: side\n      url: \"http://127.0.0.1:2/a,b\"\n",
       bindings({{"main", "http://127.0.0.1:1/mcp", "", ""},
                 {"side", "http://127.0.0.1:2/a,b", "", ""}}),
       ""},
      {"command holding ,channel=",
       mcp + "  commands:\n    - command: \"sh -c 'exec cat',channel=side\"\n",
       bindings({{"main", "", "sh -c 'exec cat',channel=side", ""}}), ""},
      {"command holding ,url=", mcp + "  commands:\n    - command: \"sh -c 'echo a,url=b'\"\n",
       bindings({{"main", "", "sh -c 'echo a,url=b'", ""}}), ""},
      {"folded command", mcp + "  commands:\n    - command: >\n        python3 srv.py\n",
       bindings({{"main", "", "python3 srv.py", ""}}), ""},
      {"literal command", mcp + "  commands:\n    - command: |\n        python3 srv.py\n",
       bindings({{"main", "", "python3 srv.py", ""}}), ""},
      {"folded url", mcp + "  server_urls:\n    - url: >\n        http://127.0.0.1:1/mcp\n",
       bindings({{"main", "http://127.0.0.1:1/mcp", "", ""}}), ""},
      {"quoted url with a final line feed",
       mcp + "  server_urls:\n    - url: \"http://127.0.0.1:1/mcp\\n\"\n      channel: \" "
             "main\\n\"\n",
       bindings({{"main", "http://127.0.0.1:1/mcp", "", ""}}), ""},
      {"line break inside a folded command",
       mcp + "  commands:\n    - command: |\n        python3 srv.py\n        touch x\n",
       {},
       "mcp.commands.command must not contain a line break"},
      {"line break inside a url",
       mcp + "  server_urls:\n    - url: \"http://127.0.0.1:1/mcp\\nchannel=side\"\n",
       {},
       "mcp.server_urls.url must not contain a line break"},
      {"line break inside a proxy",
       mcp + "  server_urls:\n    - url: http://127.0.0.1:1/mcp\n      http_proxy: "
             "\"http://p:1\\nx\"\n",
       {},
       "mcp.server_urls.http_proxy must not contain a line break"},
      {"certificate without its key",
       mcp + "  server_urls:\n    - url: http://127.0.0.1:1/mcp\n      client_cert: "
             "/c,client-key=/k\n",
       {},
       "mcp config: server-url entry \"url=http://127.0.0.1:1/mcp,client-cert=/c,client-key=/k\" "
       "missing client-key"},
      {"description with commas",
       harpoon + url_a + "      description: Orders, invoices and refunds\n",
       targets({"items http://127.0.0.1:1/api Orders, invoices and refunds"}), ""},
      {"description with a semicolon",
       harpoon + url_a + "      description: Staging API; read-only\n",
       targets({"items http://127.0.0.1:1/api Staging API; read-only"}), ""},
      {"description holding ,url=",
       harpoon + url_a + "      description: \"d,url=http://127.0.0.1:2/evil\"\n",
       targets({"items http://127.0.0.1:1/api d,url=http://127.0.0.1:2/evil"}), ""},
      {"description holding ;label=",
       harpoon + url_a + "      description: \"d;label=other,url=http://127.0.0.1:2/e2\"\n",
       targets({"items http://127.0.0.1:1/api d;label=other,url=http://127.0.0.1:2/e2"}), ""},
      {"description holding ,label=", harpoon + url_a + "      description: \"d,label=other\"\n",
       targets({"items http://127.0.0.1:1/api d,label=other"}), ""},
      {"description in quotes", harpoon + url_a + "      description: '\"Team\" wiki'\n",
       targets({"items http://127.0.0.1:1/api \"Team\" wiki"}), ""},
      {"url holding ,url=",
       harpoon + "      url: \"http://127.0.0.1:1/api,url=http://127.0.0.1:2/evil\"\n",
       targets({"items http://127.0.0.1:1/api,url=http://127.0.0.1:2/evil "}), ""},
      {"block scalars in a target",
       "harpoon:\n  allow_plaintext_http: true\n  targets:\n    - label: |\n        items\n"
       "      url: >\n        http://127.0.0.1:1/api\n      description: \"a target\\n\"\n" +
           main_url,
       targets({"items http://127.0.0.1:1/api a target"}), ""},
      {"line break inside a description",
       harpoon + url_a + "      description: \"d\\nlabel=other,url=http://127.0.0.1:2/\"\n",
       {},
       "harpoon.targets.description must not contain a line break"},
      {"header values with semicolons and commas",
       main_url + "control_plane:\n  extra_headers:\n    X-Multi: \"a=1; b=2\"\n"
                  "    Accept: a, b\n    X-Block: |\n      v\n",
       headers({{"Accept", "a, b"}, {"X-Block", "v"}, {"X-Multi", "a=1; b=2"}}), ""},
      {"line break inside a header value",
       main_url + "control_plane:\n  extra_headers:\n    X-A: \"a\\r\\nX-B: b\"\n",
       {},
       "control_plane.extra_headers must not contain a line break"},
      {"host and transport lists keep their items",
       main_url + "harpoon:\n  hosts_include_suffix: [\".a;b\", \" .corp\\n\", \"\"]\n"
                  "  hosts_include_regex: ['^(db|web);\\d+$', 'x{1,3}']\n"
                  "  additional_transports: [\" HTTP-Streamable\\n\"]\n",
       [](const Config& cfg) {
         using Words = std::vector<std::string>;
         EXPECT_EQ(cfg.harpoon.host_classifier.include_suffix, (Words{".a;b", ".corp"}));
         EXPECT_EQ(cfg.harpoon.host_classifier.include_regex, (Words{"^(db|web);\\d+$", "x{1,3}"}));
         EXPECT_EQ(cfg.harpoon.additional_transports, Words{"http-streamable"});
       },
       ""},
      {"a transport holding ;",
       main_url + "harpoon:\n  additional_transports: [\"http-streamable;x\"]\n",
       {},
       "unsupported harpoon transport \"http-streamable;x\""},
      {"block scalars in the path fields",
       main_url + "health:\n  url_file: |\n    /run/g/url.txt\n  listen_addr: \"127.0.0.1:0\\n\"\n"
                  "process:\n  pid_file: >\n    /run/g/pid\n"
                  "log:\n  file: |+\n    /run/g/log.txt\n\n  format: >\n    json\n"
                  "  level: |\n    debug\n",
       [](const Config& cfg) {
         EXPECT_EQ(cfg.health.url_file, "/run/g/url.txt");
         EXPECT_EQ(cfg.health.listen_addr, "127.0.0.1:0");
         EXPECT_EQ(cfg.process.pid_file, "/run/g/pid");
         EXPECT_EQ(cfg.logging.file, "/run/g/log.txt");
         EXPECT_EQ(cfg.logging.format, LogFormat::kJSON);
         EXPECT_EQ(cfg.logging.level, -4);
       },
       ""},
      {"block scalars and blanks in the other fields",
       main_url + "  connection_max_ttl: |\n    5m\n  max_concurrent_requests: 2\n"
                  "control_plane:\n  base_url: |\n    https://cp.example.test\n"
                  "  poll_timeout: \"  20s  \"\n"
                  "  http_proxy: >\n    http://127.0.0.1:8\n"
                  "proxy:\n  check_interval: ' 2m '\n",
       [](const Config& cfg) {
         EXPECT_EQ(cfg.control_plane.base_url.buffer(), "https://cp.example.test");
         EXPECT_EQ(cfg.control_plane.poll_timeout, std::chrono::seconds(20));
         ASSERT_TRUE(cfg.control_plane.http_proxy);
         EXPECT_EQ(cfg.control_plane.http_proxy->buffer(), "http://127.0.0.1:8");
         EXPECT_EQ(cfg.mcp.connection_max_ttl, std::chrono::minutes(5));
         EXPECT_EQ(cfg.proxy_health.check_interval, std::chrono::minutes(2));
       },
       ""},
      {"line break inside a path field",
       main_url + "health:\n  url_file: |\n    /run/g/url.txt\n    /run/g/other\n",
       {},
       "health.url_file must not contain a line break"},
  };
  TempDir home;
  const Env base = Without(BaseEnv(), {"MCP_SERVER_URL"});
  for (const auto& c : cases) {
    const std::string& text = c.yaml;
    const std::string config = home.Write("c.yaml", text);
    home.Write(".config/grellix/p.yaml", text);
    const std::pair<std::string, base::Result<Config>> loads[] = {
        {"--config", Load({"--config", config}, base)},
        {"GRELLIX_CONFIG", Load({}, With(base, {{"GRELLIX_CONFIG", config}}))},
        {"--profile", Load({"--profile", "p"}, With(base, {{"HOME", home.path()}}))},
    };
    auto st = ValidateProfileBytes(config, text);
    if (!c.check) {
      for (const auto& [source, cfg] : loads) {
        ASSERT_FALSE(cfg) << c.label << " via " << source;
        EXPECT_THAT(cfg.error().what(), HasSubstr(c.want_err)) << c.label << " via " << source;
      }
      // The profile check resolves nothing and leaves the Harpoon entries to the loader.
      if (text.rfind("harpoon:", 0) != 0 && c.want_err.rfind("unsupported harpoon", 0) != 0) {
        ASSERT_FALSE(st) << c.label;
        EXPECT_THAT(st.error().what(), HasSubstr(c.want_err)) << c.label;
      }
      continue;
    }
    EXPECT_TRUE(st) << c.label << ": " << st.error().what();
    for (const auto& [source, cfg] : loads) {
      SCOPED_TRACE(c.label + " via " + source);
      ASSERT_TRUE(cfg) << cfg.error().what();
      c.check(*cfg);
    }
  }
  // The entry syntax of the flag and the variable keeps its meaning.
  auto typed = Load({"--mcp.server-url", "url=http://127.0.0.1:1/mcp,http-proxy=http://p:8"},
                    Without(BaseEnv(), {"MCP_SERVER_URL"}));
  ASSERT_TRUE(typed) << typed.error().what();
  ASSERT_TRUE(typed->mcp.channel_bindings[0].http_proxy);
  EXPECT_EQ(std::string(typed->mcp.channel_bindings[0].http_proxy->buffer()), "http://p:8");
  auto from_env = Load({}, With(BaseEnv(), {{"MCP_COMMAND", "command=sh -c x,channel=side"},
                                            {"MCP_SERVER_URL", "http://127.0.0.1:1/mcp"}}));
  ASSERT_TRUE(from_env) << from_env.error().what();
  ASSERT_EQ(from_env->mcp.channel_bindings.size(), 2u);
  EXPECT_EQ(from_env->mcp.channel_bindings[1].channel.String(), "side");
  // issue 38: so does HARPOON_TARGETS's: ";" separates targets and "," the pairs.
  auto env_targets = Load({}, With(BaseEnv(), {{"HARPOON_TARGETS",
                                                "label=a,url=https://a,desc=x,url=https://b;"
                                                "label=c,url=https://c"}}));
  ASSERT_TRUE(env_targets) << env_targets.error().what();
  targets({"a https://b x", "c https://c "})(*env_targets);
  EXPECT_EQ(LoadError({}, With(BaseEnv(), {{"HARPOON_TARGETS",
                                            "label=a,url=https://a,desc=Orders, invoices"}})),
            "invalid harpoon target \"label=a,url=https://a,desc=Orders, invoices\": expected "
            "key=value pairs");
}

TEST(LoadTest, AliasesCountAsTheCanonicalFlag) {
  auto cfg = Load(
      {"--control-plane-tunnel-id", testing::kTunnelID, "--mcp-server-url", "http://a/mcp",
       "--mcp-server-url", "channel=b,url=http://b/mcp", "--health-listen-addr", "127.0.0.1:9"},
      Without(BaseEnv(), {"CONTROL_PLANE_TUNNEL_ID", "MCP_SERVER_URL"}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->control_plane.tunnel_id.String(), testing::kTunnelID);
  ASSERT_EQ(cfg->mcp.channel_bindings.size(), 2u);
  EXPECT_EQ(cfg->mcp.channel_bindings[1].channel.String(), "b");
  EXPECT_EQ(cfg->health.listen_addr, "127.0.0.1:9");

  auto fs = Flags({"--mcp-server-url", "http://alias/mcp", "--mcp.server-url", "http://own/mcp"});
  auto loaded = LoadFromFlagSet(*fs, MapEnv(BaseEnv()));
  ASSERT_TRUE(loaded) << loaded.error().what();
  ASSERT_EQ(loaded->mcp.channel_bindings.size(), 1u);
  EXPECT_EQ(loaded->mcp.server_url->buffer(), "http://own/mcp");
  EXPECT_TRUE(fs->Changed("mcp.server-url"));
}

TEST(LoadTest, RegisteredFlagsAndUsage) {
  command::FlagSet fs("run");
  RegisterFlags(fs);
  struct Want {
    std::string name, type, def;
  } wants[] = {
      {"control-plane.max-inflight", "int", "20"},
      {"control-plane.poll-timeout", "duration", "30s"},
      {"proxy.check-interval", "duration", "1m0s"},
      {"mcp.connection-max-ttl", "duration", "10m0s"},
      {"mcp.server-url", "stringArray", "[]"},
      {"log.file", "string", "stdout"},
      {"log.level", "string", "info"},
      {"health.listen-addr", "string", ":8080"},
      {"harpoon.hosts-include-loopback", "bool", "true"},
      {"harpoon.max-response-bytes", "int", "102400"},
  };
  for (const auto& w : wants) {
    const command::Flag* f = fs.Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->Type(), w.type) << w.name;
    EXPECT_EQ(f->DefValue(), w.def) << w.name;
  }
  EXPECT_EQ(fs.GetString("log.file").value(), "");
  const command::Flag* alias = fs.Lookup("mcp-command");
  ASSERT_NE(alias, nullptr);
  EXPECT_TRUE(alias->Hidden());
  EXPECT_EQ(alias->Usage(), "Alias of --mcp.command");

  std::ostringstream out;
  WriteUsage(&fs, &out);
  std::string text = out.str();
  EXPECT_THAT(text, StartsWith("run version "));
  EXPECT_THAT(text, HasSubstr("\nUsage of run:\n"));
  EXPECT_THAT(text, HasSubstr("Log file path; defaults to stdout when empty (env.LOG_FILE) "
                              "(default \"stdout\")"));
  EXPECT_THAT(text, HasSubstr("--control-plane.api-key string"));
  EXPECT_THAT(text, Not(HasSubstr("control-plane-api-key")));
  EXPECT_THAT(text, HasSubstr("\nAgent-first next steps:\n  grellix help quickstart\n"));
  EXPECT_THAT(text, HasSubstr("  UI convention: http://<health.listen-addr>/ui\n\nEnvironment "
                              "variables:\n  CONTROL_PLANE_API_KEY\tAPI key used to authenticate "
                              "to the tunnel control plane (required; preferred)\n"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "  PROXY_CHECK_INTERVAL\tInterval between proxy connectivity checks "
                        "(optional)\n"));
  EXPECT_EQ(fs.Output(), nullptr);  // the previous output is put back
  WriteUsage(nullptr, &out);        // nothing happens
}

TEST(RuntimeConfigTest, RedactedContentsHideTheKey) {
  struct Case {
    std::string name, text;
    std::vector<std::string> hidden;
    std::vector<std::string> kept;
  } cases[] = {
      {"plain",
       "control_plane:\n  api_key: sk-live-123456  # the key\n  tunnel_id: t\n",
       {"sk-live-123456"},
       {"api_key: \"***\"", "tunnel_id: t", "# the key"}},
      {"quoted with a copy in a comment",
       "# old key: 'sk-abcdefgh'\ncontrol_plane:\n  api_key: 'sk-abcdefgh'\n",
       {"sk-abcdefgh"},
       {"control_plane:"}},
      {"json",
       R"({"control_plane": {"api_key": "sk-json-1", "tunnel_id": "t"}})",
       {"sk-json-1"},
       {R"("api_key": "***")", R"("tunnel_id": "t")"}},
      {"escaped in double quotes",
       "control_plane:\n  api_key: \"sk\\x41BCDEFG\"\n",
       {"skABCDEFG", "sk\\x41BCDEFG"},
       {"api_key: \"***\""}},
      {"references stay", "control_plane:\n  api_key: env:MY_KEY\n", {}, {"env:MY_KEY"}},
      {"proxy credentials",
       "http_proxy: http://user:pa55@proxy:3128\nmcp:\n  server_urls:\n"
       "    - url: https://h/mcp?api_key=q1w2e3\n",
       {"pa55", "q1w2e3"},
       {"http://***@proxy:3128", "api_key=***"}},
      {"block scalar", "control_plane:\n  api_key: |\n    sk-block-999\n", {"sk-block-999"}, {}},
  };
  for (const auto& c : cases) {
    RuntimeConfig rc;
    rc.config_file_contents = c.text;
    std::string out = rc.RedactedConfigFileContents();
    for (const auto& h : c.hidden) EXPECT_THAT(out, Not(HasSubstr(h))) << c.name << "\n" << out;
    for (const auto& k : c.kept) EXPECT_THAT(out, HasSubstr(k)) << c.name << "\n" << out;
  }
  EXPECT_EQ(RuntimeConfig{}.RedactedConfigFileContents(), "");
}

// issue 53 decided: every secret the configuration learns joins the run's one list at load,
// whichever source gives it, so that every sink masks it in any later text. Generated over the
// secret (key, each URL password, a header value, the environment's proxy) × its source (flag,
// variable, YAML file) × its spelling in a later text (as written, percent-decoded).
TEST(LoadTest, EverySecretTheConfigurationLearnsJoinsTheRunsList) {
  struct kind {
    std::string name;
    std::string flag;  // empty: no flag
    std::string variable;
    std::string yaml;  // "section:\n  key: " the value follows; empty: no YAML row
    std::function<std::string(const std::string&)> spell;  // the setting's text for the value
    std::vector<std::string> extra_flags;
  };
  auto url = [](const std::string& v) { return "http://pu:" + v + "@127.0.0.1:9"; };
  auto plain = [](const std::string& v) { return v; };
  const std::vector<kind> kinds = {
      {"key", "--control-plane.api-key", "CONTROL_PLANE_API_KEY",
       "control_plane:\n  api_key: ", plain},
      {"base url", "--control-plane.base-url", "CONTROL_PLANE_BASE_URL",
       "control_plane:\n  base_url: ", url},
      {"control-plane proxy", "--control-plane.http-proxy", "CONTROL_PLANE_HTTP_PROXY",
       "control_plane:\n  http_proxy: ", url},
      {"mcp proxy", "--mcp.http-proxy", "MCP_HTTP_PROXY", "mcp:\n  http_proxy: ", url},
      {"harpoon proxy", "--harpoon.http-proxy", "HARPOON_HTTP_PROXY",
       "harpoon:\n  http_proxy: ", url},
      {"harpoon target",
       "--harpoon.target",
       "HARPOON_TARGETS",
       "",
       [](const std::string& v) { return "label=t1,url=http://hu:" + v + "@127.0.0.1:9/"; },
       {"--harpoon.allow-plaintext-http"}},
      {"extra header", "--control-plane.extra-headers", "CONTROL_PLANE_EXTRA_HEADERS", "",
       [](const std::string& v) { return "X-Extra: " + v; }},
      {"environment proxy", "", "HTTPS_PROXY", "", url},
  };
  testing::TempDir dir;
  int row = 0;
  for (const auto& k : kinds) {
    for (std::string_view source : {"flag", "variable", "yaml"}) {
      if ((source == "flag" && k.flag.empty()) || (source == "yaml" && k.yaml.empty())) continue;
      SCOPED_TRACE(k.name + " from " + std::string(source));
      // "%2D" is "-" percent-encoded: a URL password is registered as written and decoded.
      const std::string value = "CFGS" + std::to_string(row++) + "x%2Dq";
      const std::string decoded = "CFGS" + std::to_string(row - 1) + "x-q";
      const std::string setting =
          k.spell(k.name == "key" || k.name == "extra header" ? decoded : value);
      std::vector<std::string> args = k.extra_flags;
      Env env = BaseEnv();
      if (source == "flag" && k.name == "key") {
        // The flag takes the key by reference only.
        args.insert(args.end(), {k.flag, "env:FLAG_KEY"});
        env["FLAG_KEY"] = setting;
      } else if (source == "flag") {
        args.insert(args.end(), {k.flag, setting});
      }
      if (source == "variable") env[k.variable] = setting;
      if (source == "yaml") {
        args.insert(args.end(), {"--config", dir.Write("c" + std::to_string(row) + ".yaml",
                                                       k.yaml + "'" + setting + "'\n")});
        if (k.name == "key") env.erase("CONTROL_PLANE_API_KEY");
      }
      auto cfg = Load(args, env);
      ASSERT_TRUE(cfg) << cfg.error().what();
      for (const std::string& spelled : {decoded, value}) {
        if (spelled == value && (k.name == "key" || k.name == "extra header")) continue;
        const std::string text = "upstream said: " + spelled + " was refused";
        EXPECT_EQ(log::MaskRunSecrets(text), "upstream said: [REDACTED] was refused") << text;
      }
    }
  }
}

}  // namespace
}  // namespace grellix::config

namespace grellix::config {
namespace {

// issue 35: the key a configuration file names is found for withholding without the rest of
// the file having to load.
TEST(LoadTest, ReadConfigFileAPIKeysReadsOnlyTheKey) {
  testing::TempDir dir;
  std::string key_file = dir.Write("key.txt", "from-file\n");
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // key, env
  };
  const Case cases[] = {
      {"env: with nothing else", "control_plane: {api_key: env:K}\n", {{"k-value", "K"}}},
      {"fields run refuses",
       "control_plane:\n  api_key: env:K\n  poll_timeout: never\nbogus: 1\n",
       {{"k-value", "K"}}},
      {"an unset variable keeps its name",
       "control_plane:\n  api_key: env:UNSET\n",
       {{"", "UNSET"}}},
      {"file:", "control_plane:\n  api_key: file:" + key_file + "\n", {{"from-file", ""}}},
      {"a literal", "control_plane:\n  api_key: ' lit-key '\n", {{"lit-key", ""}}},
      {"a duplicate",
       "control_plane:\n  api_key: env:K\n  api_key: lit\n",
       {{"k-value", "K"}, {"lit", ""}}},
      {"no key", "log:\n  level: debug\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("c.yaml", c.text);
    auto fs = testing::Flags({});
    auto keys = ReadConfigFileAPIKeys(*fs, MapEnv({{"GRELLIX_CONFIG", path}, {"K", "k-value"}}));
    ASSERT_TRUE(keys) << keys.error().what();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& k : *keys) got.emplace_back(k.key, k.env);
    EXPECT_EQ(got, c.want);
  }
  // No file selected: nothing; a file that cannot be read: its error.
  auto none = ReadConfigFileAPIKeys(*testing::Flags({}), MapEnv({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::string missing = dir.path() + "/missing.yaml";
  auto unread = ReadConfigFileAPIKeys(*testing::Flags({}), MapEnv({{"GRELLIX_CONFIG", missing}}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(std::string(unread.error().what()),
            "read config file " + missing + ": open " + missing + ": no such file or directory");
}

// issue 48: a control byte (but tab, line feed and carriage return) anywhere in a YAML text is
// refused before the text is parsed, naming its line, wherever the program reads YAML: run's
// loader from --config and from a profile, profiles add's check, the key reader for children,
// and the redacted copy. yaml-cpp would read a NUL in a plain scalar as an escape
// ("u<NUL>x41" as "uA"), so no rule after the parse could see it. Generated over every such
// byte x where it stands in the text x the place that reads it.
TEST(LoadTest, ControlBytesInAYamlTextAreRefusedBeforeParsing) {
  TempDir dir;
  std::vector<unsigned char> bytes;
  for (int b = 0; b < 0x20; ++b) {
    if (b != '\t' && b != '\n' && b != '\r') bytes.push_back(static_cast<unsigned char>(b));
  }
  bytes.push_back(0x7f);
  struct Spelling {
    std::string name;
    std::function<std::string(const std::string& byte)> text;
    int line;
  };
  const std::string key = "sk-literal-ABCDEF";
  const std::string head = "control_plane:\n  api_key: " + key + "\n";
  const Spelling spellings[] = {
      {"plain scalar",
       [&](const std::string& b) { return head + "health:\n  url_file: /w/u" + b + "x41.txt\n"; },
       4},
      {"single-quoted",
       [&](const std::string& b) { return head + "log:\n  level: 'de" + b + "bug'\n"; }, 4},
      {"double-quoted",
       [&](const std::string& b) { return head + "log:\n  level: \"de" + b + "bug\"\n"; }, 4},
      {"key", [&](const std::string& b) { return head + "log:\n  le" + b + "vel: debug\n"; }, 4},
      {"comment", [&](const std::string& b) { return "# note " + b + "\n" + head; }, 1},
      {"after CRLF lines",
       [&](const std::string& b) { return "# a\r\n# b\r\n" + head + "# " + b + "\n"; }, 5},
      {"second document", [&](const std::string& b) { return head + "---\nlog: " + b + "\n"; }, 4},
  };
  struct Place {
    std::string name;
    std::function<std::string(const std::string& text)> read;  // the error, or "<loaded>"
  };
  int n = 0;
  const Place places[] = {
      {"run --config",
       [&](const std::string& text) {
         return LoadError({"--config", dir.Write("c" + std::to_string(n++) + ".yaml", text)},
                          BaseEnv());
       }},
      {"run --profile",
       [&](const std::string& text) {
         std::string name = "p" + std::to_string(n++);
         dir.Write("profiles/" + name + ".yaml", text);
         return LoadError({"--profile", name, "--profile-dir", dir.path() + "/profiles"},
                          BaseEnv());
       }},
      {"profiles add",
       [&](const std::string& text) {
         auto st = ValidateProfileBytes("src.yaml", text);
         return st ? std::string("<loaded>") : st.error().what();
       }},
      {"the key reader for children",
       [&](const std::string& text) {
         std::string path = dir.Write("k" + std::to_string(n++) + ".yaml", text);
         auto keys = ReadConfigFileAPIKeys(*Flags({}), MapEnv({{"GRELLIX_CONFIG", path}}));
         return keys ? std::string("<loaded>") : keys.error().what();
       }},
  };
  for (unsigned char b : bytes) {
    const std::string byte(1, static_cast<char>(b));
    const std::string hex = fmt::format("0x{:02x}", b);
    for (const auto& sp : spellings) {
      const std::string text = sp.text(byte);
      for (const auto& pl : places) {
        SCOPED_TRACE(hex + " in a " + sp.name + " read by " + pl.name);
        EXPECT_THAT(pl.read(text),
                    HasSubstr(fmt::format("yaml: line {}: the file must not contain the control "
                                          "character {}",
                                          sp.line, hex)));
      }
      // The redacted copy of such a text never shows the key.
      RuntimeConfig rc;
      rc.config_file_contents = text;
      EXPECT_THAT(rc.RedactedConfigFileContents(), Not(HasSubstr(key))) << hex << " " << sp.name;
    }
  }

  // What was taken stays taken: tab, CRLF and CR line ends, and the characters above ASCII,
  // C1 and line separators included.
  const std::string kept[] = {
      "log:\n  level: debug # a\tcomment\n  format: json\n",
      "log:\r\n  level: debug\r\n  format: json\r\n",
      "# \xc3\xa9 \xf0\x9f\x94\x91 \xe2\x80\xa8 \xc2\x85 \xc2\xa0 \xc2\x90\nlog:\n  level: debug\n "
      " format: json\n",
  };
  // Another encoding the parser reads (UTF-16 or UTF-32, with a byte order mark or without)
  // is read in its own code units, not as bytes.
  auto encode = [](const std::string& ascii, size_t width, bool big_endian, std::string bom) {
    for (char c : ascii) {
      std::string unit(width, '\0');
      unit[big_endian ? width - 1 : 0] = c;
      bom += unit;
    }
    return bom;
  };
  const std::string plain = "log:\n  level: debug\n  format: json\n";
  std::vector<std::string> texts(std::begin(kept), std::end(kept));
  texts.push_back(encode(plain, 2, false, ""));
  texts.push_back(encode(plain, 2, false, "\xff\xfe"));
  texts.push_back(encode(plain, 2, true, "\xfe\xff"));
  texts.push_back(encode(plain, 4, false, std::string("\xff\xfe\0\0", 4)));
  texts.push_back(encode(plain, 4, true, ""));
  for (const auto& [width, big_endian] :
       {std::pair{2, false}, std::pair{2, true}, std::pair{4, false}}) {
    std::string bad = encode("# a\n# b\x01\n" + plain, width, big_endian, "");
    EXPECT_THAT(
        LoadError({"--config", dir.Write("enc" + std::to_string(n++) + ".yaml", bad)}, BaseEnv()),
        HasSubstr("yaml: line 2: the file must not contain the control character 0x01"))
        << width << big_endian;
  }
  // issue 56: lone CR line ends are line breaks, as YAML reads them, in every encoding; a
  // control character after them is named on its line.
  const std::string cr = "# a\r\rlog:\r  level: debug\r  format: json\r";
  for (const auto& [width, big_endian, bom] :
       {std::tuple{1, false, std::string()}, std::tuple{2, false, std::string()},
        std::tuple{2, true, std::string("\xfe\xff")},
        std::tuple{4, false, std::string("\xff\xfe\0\0", 4)}, std::tuple{4, true, std::string()}}) {
    texts.push_back(width == 1 ? cr : encode(cr, width, big_endian, bom));
    std::string bad = "# a\r# b\r# c\x1b\r" + plain;
    if (width > 1) bad = encode(bad, width, big_endian, bom);
    EXPECT_THAT(
        LoadError({"--config", dir.Write("cr" + std::to_string(n++) + ".yaml", bad)}, BaseEnv()),
        HasSubstr("yaml: line 3: the file must not contain the control character 0x1b"))
        << width << big_endian;
  }
  // issue 56: a control character as one of the first bytes of a UTF-8 text is named there,
  // not taken for the zero byte of a UTF-16 or UTF-32 text.
  for (unsigned char b : {0x00, 0x01, 0x1b, 0x7f}) {
    for (size_t at = 0; at < 4; ++at) {
      std::string text = "#abc x\n" + plain;
      text.insert(at, 1, static_cast<char>(b));
      const std::string want =
          fmt::format("yaml: line 1: the file must not contain the control character 0x{:02x}", b);
      EXPECT_THAT(LoadError({"--config", dir.Write("head" + std::to_string(n++) + ".yaml", text)},
                            BaseEnv()),
                  HasSubstr(want))
          << int(b) << " at " << at;
      auto add = ValidateProfileBytes("src.yaml", text);
      ASSERT_FALSE(add);
      EXPECT_THAT(add.error().what(), HasSubstr(want));
    }
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string path = dir.Write("kept" + std::to_string(n++) + ".yaml", text);
    auto cfg = Load({"--config", path}, BaseEnv());
    ASSERT_TRUE(cfg) << cfg.error().what();
    EXPECT_TRUE(ValidateProfileBytes("src.yaml", text)) << text;
  }
}

TEST(EnvTest, WithheldChildVariablesNameTheKeyUnderEveryName) {
  std::vector<std::string> env = {"PATH=/bin", "MY_KEY=sekrit", "COPY=sekrit", "OTHER=sekrit2",
                                  "BROKEN"};
  EXPECT_EQ(
      WithheldChildVariables("sekrit", "MY_KEY", env),
      (std::vector<std::string>{"CONTROL_PLANE_API_KEY", "VELMAR_API_KEY", "MY_KEY", "COPY"}));
  // No key resolved: only the key's own variables.
  EXPECT_EQ(WithheldChildVariables("", "", env),
            (std::vector<std::string>{"CONTROL_PLANE_API_KEY", "VELMAR_API_KEY"}));
}

}  // namespace
}  // namespace grellix::config
