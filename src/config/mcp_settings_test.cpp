#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/command_argv.h"
#include "config/config.h"
#include "config/internal/settings.h"
#include "config/test_util.h"
#include "log/secrets.h"
#include "support/test_pki.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::config {
namespace {

using testing::BaseEnv;
using ::testing::ElementsAre;
using testing::Env;
using ::testing::HasSubstr;
using testing::Load;
using testing::LoadError;
using testing::TempDir;
using testing::With;
using testing::Without;

using Words = std::vector<std::string>;

TEST(CommandArgvTest, Splits) {
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {R"(python "my server.py" --name 'a b')", {"python", "my server.py", "--name", "a b"}},
      {R"(a\ b c)", {"a b", "c"}},
      {R"(echo "say \"hi\"")", {"echo", "say \"hi\""}},
      {R"(echo 'a\b')", {"echo", "a\\b"}},
      {R"(a"b c"d)", {"ab cd"}},
      {"x \"\" y", {"x", "y"}},
      {"  srv\t--x\r\n--y  ", {"srv", "--x", "--y"}},
      {"caf\xc3\xa9 \xe2\x9c\x93", {"caf\xc3\xa9", "\xe2\x9c\x93"}},
  };
  for (const auto& c : cases) {
    auto words = ParseCommandArgv(c.line);
    ASSERT_TRUE(words) << c.line << ": " << words.error().what();
    EXPECT_EQ(*words, c.words) << c.line;
  }
  struct Bad {
    std::string line, want;
  } bad[] = {
      {R"(run "unclosed)", "unterminated quoted string"},
      {"run 'unclosed", "unterminated quoted string"},
      {R"(run trailing\)", "unterminated escape sequence"},
      {"   \t ", "command is empty"},
      {"\"\"", "command is empty"},
  };
  for (const auto& b : bad) {
    auto words = ParseCommandArgv(b.line);
    ASSERT_FALSE(words) << b.line;
    EXPECT_EQ(words.error().what(), b.want) << b.line;
  }
}

struct Binding {
  std::string channel, kind, target;  // target: the URL or the command line
  Words args;
};

std::vector<Binding> Bindings(const Config& cfg) {
  std::vector<Binding> out;
  for (const auto& b : cfg.mcp.channel_bindings) {
    out.push_back({b.channel.String(), b.transport_kind,
                   b.server_url ? std::string(b.server_url->buffer()) : b.command, b.command_args});
  }
  return out;
}

MATCHER_P4(IsBinding, channel, kind, target, args, "") {
  return arg.channel == channel && arg.kind == kind && arg.target == target &&
         (Words(args).empty() || arg.args == Words(args));
}

Env NoMCP() { return Without(BaseEnv(), {"MCP_SERVER_URL"}); }

TEST(MCPBindingsTest, EntryGrammar) {
  auto cfg = Load(
      {}, With(NoMCP(),
               {{"MCP_SERVER_URL",
                 "http://127.0.0.1:3001/mcp\n\n  channel=ops,url=https://ops.internal/mcp\r"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_THAT(
      Bindings(*cfg),
      ElementsAre(IsBinding("main", "http-streamable", "http://127.0.0.1:3001/mcp", Words{}),
                  IsBinding("ops", "http-streamable", "https://ops.internal/mcp", Words{})));

  cfg = Load({"--mcp.server-url", "url=http://a/mcp,,channel=Billing", "--mcp.server-url",
              "url=http://m/mcp", "--mcp.command", "command=npx -y server --opt a,b,channel=tools",
              "--mcp.command", "channel=lists,command=run --list=a,b", "--mcp.command",
              "command=srv, channel=x,channel=other"},
             NoMCP());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_THAT(
      Bindings(*cfg),
      ElementsAre(IsBinding("billing", "http-streamable", "http://a/mcp", Words{}),
                  IsBinding("main", "http-streamable", "http://m/mcp", Words{}),
                  IsBinding("tools", "stdio", "npx -y server --opt a,b",
                            (Words{"npx", "-y", "server", "--opt", "a,b"})),
                  IsBinding("lists", "stdio", "run --list=a,b", (Words{"run", "--list=a,b"})),
                  IsBinding("other", "stdio", "srv, channel=x", (Words{"srv,", "channel=x"}))));

  // A comma and a blank before channel= is no separator: the whole text is the command.
  cfg = Load({"--mcp.command", "command=srv, channel=x"}, NoMCP());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_THAT(Bindings(*cfg), ElementsAre(IsBinding("main", "stdio", "srv, channel=x",
                                                    (Words{"srv,", "channel=x"}))));
  EXPECT_EQ(cfg->mcp.command, "srv, channel=x");
  EXPECT_EQ(cfg->mcp.transport_kind, "stdio");
  EXPECT_EQ(cfg->mcp.channel_bindings[0].http_proxy_source.String(), "ignored");

  // A plain command entry is taken whole, quotes and all.
  cfg = Load({}, With(NoMCP(), {{"MCP_COMMAND", R"(python "my server.py")"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->mcp.command_args, (Words{"python", "my server.py"}));
}

TEST(MCPBindingsTest, EntryErrors) {
  const std::string no_main_at_all =
      "main channel is required; set --mcp.server-url or --mcp.command, or MCP_SERVER_URL or "
      "MCP_COMMAND";
  const std::string no_main =
      "main channel is required; add channel=main to one --mcp.server-url or --mcp.command entry";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string want;
  } cases[] = {
      {"nothing", {}, NoMCP(), no_main_at_all},
      {"flag hides the variable",
       {"--mcp.server-url", "channel=ops,url=http://o"},
       BaseEnv(),
       no_main},
      {"upper-case key",
       {"--mcp.server-url", "CHANNEL=ops,url=http://o"},
       NoMCP(),
       "mcp config: unsupported key \"CHANNEL\" in entry \"CHANNEL=ops,url=http://o\""},
      {"trailing empty channel",
       {"--mcp.server-url", "url=http://o,channel="},
       NoMCP(),
       "mcp config: invalid entry \"url=http://o,channel=\" (empty channel)"},
      {"pair without =",
       {"--mcp.server-url", "url=http://o,oops"},
       NoMCP(),
       "mcp config: invalid entry \"url=http://o,oops\" (expected key=value)"},
      {"missing url",
       {"--mcp.server-url", "channel=main"},
       NoMCP(),
       "mcp config: server-url entry \"channel=main\" missing url"},
      {"key without cert",
       {"--mcp.server-url", "url=http://o,client-key=/k"},
       NoMCP(),
       "mcp config: server-url entry \"url=http://o,client-key=/k\" missing client-cert"},
      {"cert without key",
       {"--mcp.server-url", "url=http://o,client-cert=/c"},
       NoMCP(),
       "mcp config: server-url entry \"url=http://o,client-cert=/c\" missing client-key"},
      {"reserved",
       {"--mcp.server-url", "url=http://o,channel=harpoon"},
       NoMCP(),
       "mcp config: mcp.server-url channel \"harpoon\" is reserved"},
      {"reserved command",
       {"--mcp.command", "command=x,channel=Harpoon"},
       BaseEnv(),
       "mcp config: mcp.command channel \"harpoon\" is reserved"},
      {"duplicate",
       {"--mcp.command", "channel=main,command=srv"},
       BaseEnv(),
       "mcp config: duplicate channel \"main\" from mcp.command (http-streamable already "
       "configured)"},
      {"url inside a command",
       {"--mcp.command", "command=srv --x,url=y"},
       NoMCP(),
       "mcp config: unsupported key \"url\" in entry \"command=srv --x,url=y\""},
      {"channel without comma",
       {"--mcp.command", "channel=ops"},
       NoMCP(),
       "mcp config: command entry \"channel=ops\" missing command"},
      {"channel then no command",
       {"--mcp.command", "channel=ops,srv"},
       NoMCP(),
       "mcp config: invalid entry \"channel=ops,srv\" (expected command=...)"},
      {"other prefix",
       {"--mcp.command", "url=http://x"},
       NoMCP(),
       "mcp config: invalid entry \"url=http://x\" (expected channel=... or command=...)"},
      {"empty command",
       {"--mcp.command", "command=  ,channel=x"},
       NoMCP(),
       "mcp config: command entry \"command=  ,channel=x\" missing command"},
      {"blank entry", {"--mcp.command", "  "}, NoMCP(), "mcp config: stdio entry is empty"},
      {"bad argv",
       {"--mcp.command", "srv 'open"},
       NoMCP(),
       "invalid mcp.command: unterminated quoted string"},
      {"no host",
       {"--mcp.server-url", "localhost:3001"},
       NoMCP(),
       // issue 76: a host name and port read as a scheme are said to lack one.
       "invalid mcp.server-url: parse URL: the scheme is missing (such as https://)"},
      {"bad channel",
       {"--mcp.server-url", "url=http://o,channel=a b"},
       NoMCP(),
       "invalid channel \"a b\""},
      {"ttl",
       {"--mcp.connection-max-ttl", "0s"},
       BaseEnv(),
       "mcp.connection-max-ttl must be positive"},
      {"ttl variable",
       {},
       With(BaseEnv(), {{"MCP_CONNECTION_MAX_TTL", "ten"}}),
       "invalid mcp.connection-max-ttl: time: invalid duration \"ten\""},
      {"workers flag",
       {"--mcp.max-concurrent-requests", "0"},
       BaseEnv(),
       "mcp.max-concurrent-requests must be greater than zero"},
      {"workers variable",
       {},
       With(BaseEnv(), {{"MCP_MAX_CONCURRENT_REQUESTS", "0"}}),
       "MCP_MAX_CONCURRENT_REQUESTS must be greater than zero"},
      {"workers unreadable",
       {},
       With(BaseEnv(), {{"MCP_MAX_CONCURRENT_REQUESTS", "x"}}),
       "invalid MCP_MAX_CONCURRENT_REQUESTS: strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.args, c.env), c.want) << c.name;

  auto cfg = Load({}, With(BaseEnv(), {{"MCP_MAX_CONCURRENT_REQUESTS", ""},
                                       {"MCP_CONNECTION_MAX_TTL", "90s"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->mcp.max_concurrent_requests, 10);
  EXPECT_EQ(cfg->mcp.connection_max_ttl, std::chrono::seconds(90));
}

TEST(MCPBindingsTest, ProxiesAndCertificatesPerBinding) {
  TempDir dir;
  testsupport::TestCa ca("Config Test Root");
  auto client = ca.Issue({.common_name = "client", .client_auth = true});
  std::string cert = dir.Write("c.pem", client.cert);
  std::string key = dir.Write("k.pem", client.key);
  std::string other_cert = dir.Write("c2.pem", client.cert);

  auto cfg = Load(
      {"--mcp.command", "srv --stdio", "--mcp.server-url",
       "channel=ops,url=https://ops/mcp,http-proxy=env:OPS_PROXY", "--mcp.server-url",
       "channel=own,url=https://own/mcp,client-cert=" + other_cert + ",client-key=env:KEY_PATH",
       "--mcp.server-url", "channel=plain,url=https://plain/mcp", "--mcp.client-cert", cert,
       "--mcp.client-key", key, "--mcp.http-proxy", "http://section:1"},
      With(NoMCP(), {{"OPS_PROXY", "http://ops-proxy:3128"}, {"KEY_PATH", key}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  const auto* ops = cfg->mcp.ChannelBindingFor(" OPS ");
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->http_proxy->buffer(), "http://ops-proxy:3128");
  EXPECT_EQ(ops->http_proxy_source.String(), "env:OPS_PROXY");
  EXPECT_EQ(ops->client_certificate->cert_path, cert);
  const auto* own = cfg->mcp.ChannelBindingFor("own");
  EXPECT_EQ(own->client_certificate->cert_path, other_cert);
  const auto* plain = cfg->mcp.ChannelBindingFor("plain");
  EXPECT_EQ(plain->http_proxy->buffer(), "http://section:1");
  EXPECT_EQ(plain->http_proxy_source.String(), "mcp.http-proxy");
  const auto* main = cfg->mcp.MainChannelBinding();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->transport_kind, "stdio");
  EXPECT_EQ(main->http_proxy_source.String(), "ignored");
  EXPECT_EQ(main->client_certificate, nullptr);
  EXPECT_EQ(cfg->mcp.client_certificate, nullptr);  // mirrors the stdio main binding
  EXPECT_EQ(cfg->mcp.ChannelBindingFor("nope"), nullptr);
  EXPECT_EQ(ChannelBindingFor(nullptr, types::Channel("main")), nullptr);

  EXPECT_EQ(LoadError({"--mcp.server-url", "url=http://o,http-proxy=socks5://p:1"}, NoMCP()),
            "invalid mcp.server-url proxy: proxy URL scheme must be http or https, got \"socks5\"");
  std::string bad_pair = dir.Write("bad.pem", "not a pem");
  EXPECT_THAT(LoadError({"--mcp.server-url",
                         "url=http://o,client-cert=" + bad_pair + ",client-key=" + bad_pair},
                        NoMCP()),
              ::testing::StartsWith("invalid mcp.server-url client certificate entry \"url="
                                    "http://o,client-cert=" +
                                    bad_pair + ",client-key=" + bad_pair +
                                    "\": load client certificate/key pair: "));
}

TEST(MCPBindingsTest, MessagesMaskCredentialsInEntries) {
  std::string msg = LoadError(
      {"--mcp.server-url",
       "url=https://u:hunter2@host/mcp?api_key=abc123&x=1,http-proxy=http://pu:pp@p:1,oops"},
      NoMCP());
  EXPECT_EQ(
      msg,
      "mcp config: invalid entry \"url=https://***@host/mcp?api_key=***&x=1,http-proxy=http://"
      "***@p:1,oops\" (expected key=value)");
  msg =
      LoadError({"--harpoon.target", "label=Wiki,url=https://user:pw@wiki/?token=t0k"}, BaseEnv());
  EXPECT_THAT(msg, ::testing::Not(HasSubstr("pw@")));
  EXPECT_THAT(msg, ::testing::Not(HasSubstr("t0k")));
  msg = LoadError({"--harpoon.target", "label=wiki,url=http://user:pw@wiki/"}, BaseEnv());
  EXPECT_EQ(msg, "invalid harpoon target url \"http://***@wiki/\": https is required");
}

// issue 47: a command entry is registered as the run's literal secrets before it is checked, so
// the message of a malformed entry quotes it through the rule and no later text shows what the
// rule hides. Generated over entry shapes × command spellings × sources (flag, variable, file).
TEST(MCPBindingsTest, AMalformedCommandEntryShowsNoSecretItsRuleHides) {
  const std::vector<std::string> shapes = {
      "channel=ops,CMD",
      "command=CMD,url=http://x",
      "http-proxy=http://p,command=CMD",
      "channel=ops,cmd=CMD",
      "channel=ops,command=CMD,client-key=/k",
  };
  const std::vector<std::string> commands = {
      "srv --token SEC",
      "srv -H X-Api-Key:SEC",
      "GITHUB_TOKEN=SEC srv",
      "srv --url https://u:SEC@h.example/x",
      "sh -c 'exec srv --api-key=SEC -v'",
  };
  auto plant = [](std::string text, std::string_view what, const std::string& value) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + value.size())) {
      text.replace(at, what.size(), value);
    }
    return text;
  };
  int row = 0;
  for (const auto& shape : shapes) {
    for (const auto& command : commands) {
      for (std::string source : {"flag", "MCP_COMMAND"}) {
        const std::string secret = "ENTSEC" + std::to_string(++row) + "q";
        const std::string entry = plant(shape, "CMD", plant(command, "SEC", secret));
        SCOPED_TRACE(source + ": " + entry);
        std::string msg =
            source == "flag"
                ? LoadError({"--mcp.command", entry}, Without(BaseEnv(), {"MCP_COMMAND"}))
                : LoadError({}, With(BaseEnv(), {{"MCP_COMMAND", entry}}));
        EXPECT_THAT(msg, HasSubstr("mcp config:"));
        EXPECT_THAT(msg, ::testing::Not(HasSubstr(secret)));
        const std::string later = "exec: \"" + secret + "\": executable file not found";
        EXPECT_THAT(log::MaskRunSecrets(later), ::testing::Not(HasSubstr(secret)));
      }
    }
  }
}

TEST(HarpoonTest, Targets) {
  auto cfg = Load({}, With(BaseEnv(), {{"HARPOON_TARGETS",
                                        "label=wiki,url=https://wiki.internal;label=jira,url="
                                        "https://jira.internal,desc=Issues,tags=a\n\n"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_EQ(cfg->harpoon.targets.size(), 2u);
  EXPECT_EQ(cfg->harpoon.targets[0].label, "wiki");
  EXPECT_EQ(cfg->harpoon.targets[0].description, "");
  EXPECT_EQ(cfg->harpoon.targets[1].label, "jira");
  EXPECT_EQ(cfg->harpoon.targets[1].description, "Issues");
  EXPECT_EQ(cfg->harpoon.targets[1].base_url.buffer(), "https://jira.internal");

  cfg = Load({"--harpoon.target", R"( LABEL = "wiki" , URL='https://w.internal/x' ,desc=a;b)",
              "--harpoon.allow-plaintext-http", "--harpoon.target", "label=p,url=http://p.local"},
             BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  EXPECT_EQ(cfg->harpoon.targets[0].label, "wiki");
  EXPECT_EQ(cfg->harpoon.targets[0].base_url.buffer(), "https://w.internal/x");
  EXPECT_EQ(cfg->harpoon.targets[0].description, "a;b");
  EXPECT_EQ(cfg->harpoon.targets[1].base_url.buffer(), "http://p.local");

  struct Case {
    std::string entry, want;
  } cases[] = {
      {"label=Wiki,url=https://w",
       "invalid harpoon target \"label=Wiki,url=https://w\": label must match "
       "^[a-z0-9][a-z0-9_-]{0,63}$"},
      {"label=wiki,url=http://w", "invalid harpoon target url \"http://w\": https is required"},
      {"label=wiki", "invalid harpoon target \"label=wiki\": label and url are required"},
      {"label=wiki,url=https://w,Billing API",
       "invalid harpoon target \"label=wiki,url=https://w,"
       "Billing API\": expected key=value pairs"},
      {"=x,label=wiki,url=https://w",
       "invalid harpoon target \"=x,label=wiki,url=https://w\": "
       "empty key"},
      {"label=wiki,url=/relative",
       "invalid harpoon target url \"/relative\": must include scheme "
       "and host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError({"--harpoon.target", c.entry}, BaseEnv()), c.want) << c.entry;
  }
}

// issue 38: a file target is built from its fields, so its description keeps its comma (the
// entry grammar of the flag and the variable would cut it). Messages quote the item as an
// entry.
TEST(HarpoonTest, FileTargetKeepsTheCommaOfItsDescription) {
  TempDir dir;
  std::string file = dir.Write("h.yaml", R"(harpoon:
  targets:
    - label: billing
      url: https://billing.internal
      description: Billing API, read-only
)");
  auto cfg = Load({"--config", file}, BaseEnv());
  ASSERT_TRUE(cfg) << cfg.error().what();
  ASSERT_EQ(cfg->harpoon.targets.size(), 1u);
  EXPECT_EQ(cfg->harpoon.targets[0].description, "Billing API, read-only");
  EXPECT_EQ(cfg->harpoon.targets[0].base_url.buffer(), "https://billing.internal");
  std::string bad = dir.Write("b.yaml", R"(harpoon:
  targets:
    - label: Billing
      url: https://u:pw@billing.internal
      description: Billing API, read-only
)");
  EXPECT_EQ(LoadError({"--config", bad}, BaseEnv()),
            "invalid harpoon target \"label=Billing,url=https://***@billing.internal,desc=Billing "
            "API, read-only\": label must match ^[a-z0-9][a-z0-9_-]{0,63}$");
  std::string plain = dir.Write("p.yaml", R"(harpoon:
  targets:
    - label: billing
      url: http://billing.internal
)");
  EXPECT_EQ(LoadError({"--config", plain}, BaseEnv()),
            "invalid harpoon target url \"http://billing.internal\": https is required");
}

TEST(HarpoonTest, LimitsListsAndTransports) {
  auto cfg =
      Load({"--harpoon.max-response-bytes", "102400", "--harpoon.max-redirects", "0",
            "--harpoon.hosts-include-regex", "^db[0-9]+\\.corp$",
            "--harpoon.hosts-include-loopback=false"},
           With(BaseEnv(), {{"HARPOON_ADDITIONAL_TRANSPORTS", "HTTP-Streamable; http-streamable"},
                            {"HARPOON_HOSTS_INCLUDE_SUFFIX", ".corp;\n .lan ;"},
                            {"HARPOON_HOSTS_INCLUDE_PRIVATE", "false"},
                            {"HARPOON_CAPTURE_PAYLOADS", "t"}}));
  ASSERT_TRUE(cfg) << cfg.error().what();
  const auto& h = cfg->harpoon;
  EXPECT_EQ(h.max_response_bytes, 102400);
  EXPECT_EQ(h.max_redirects, 0);
  EXPECT_EQ(h.additional_transports, (Words{"http-streamable"}));
  EXPECT_TRUE(h.AdditionalTransportEnabled("http-streamable"));
  EXPECT_FALSE(h.AdditionalTransportEnabled("HTTP-Streamable"));
  EXPECT_EQ(h.host_classifier.include_suffix, (Words{".corp", ".lan"}));
  EXPECT_EQ(h.host_classifier.include_regex, (Words{"^db[0-9]+\\.corp$"}));
  EXPECT_FALSE(h.host_classifier.include_loopback);
  EXPECT_FALSE(h.host_classifier.include_private);
  EXPECT_TRUE(h.capture_payloads);

  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;
  } cases[] = {
      {{"--harpoon.max-response-bytes", "102401"},
       {},
       "harpoon.max-response-bytes must be less than or equal to 102400"},
      {{}, {{"HARPOON_MAX_RESPONSE_BYTES", "0"}}, "harpoon.max-response-bytes must be positive"},
      {{"--harpoon.max-redirects", "-1"}, {}, "harpoon.max-redirects must be non-negative"},
      {{},
       {{"HARPOON_MAX_REDIRECTS", "6"}},
       "harpoon.max-redirects must be less than or equal to 5"},
      {{},
       {{"HARPOON_MAX_REDIRECTS", "five"}},
       "invalid HARPOON_MAX_REDIRECTS: strconv.Atoi: parsing \"five\": invalid syntax"},
      {{}, {{"HARPOON_ADDITIONAL_TRANSPORTS", "SSE"}}, "unsupported harpoon transport \"sse\""},
      {{"--harpoon.hosts-include-regex", "("},
       {},
       "invalid harpoon host regex \"(\": missing ): (?i:()"},
      {{},
       {{"HARPOON_HOSTS_INCLUDE_LOOPBACK", "maybe"}},
       "parse HARPOON_HOSTS_INCLUDE_LOOPBACK: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(c.args, With(BaseEnv(), c.env)), c.want) << c.want;
  }
}

}  // namespace
}  // namespace grellix::config
