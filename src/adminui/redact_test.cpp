#include "adminui/redact.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "config/config.h"

namespace grellix::adminui {
namespace {

TEST(RedactStringTest, Passes) {
  struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"nothing to hide here", "nothing to hide here"},
      // Pass 1: every scheme keeps its word; the proxy's header too; no scheme at all.
      {"Authorization: Bearer abc.def\r\nHost: x", "Authorization: Bearer [REDACTED]\r\nHost: x"},
      {"authorization:   bearer  tok", "authorization:   bearer  [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic [REDACTED]"},
      {"Authorization: rawsecretvalue", "Authorization: [REDACTED]"},
      // issue 30 decided: only real scheme names stay readable; a bare credential followed by
      // words is hidden with them.
      {"Authorization: s3cr3tT0kenValue was refused", "Authorization: [REDACTED]"},
      {"Authorization: Digest username=\"u\"", "Authorization: Digest [REDACTED]"},
      {"Authorization: Negotiate YIIx", "Authorization: Negotiate [REDACTED]"},
      {"Authorization: NTLM TlRMTVNT", "Authorization: NTLM [REDACTED]"},
      // Passes 2-4.
      {"X-Tunnel-Shard-Token: s-123\nnext", "X-Tunnel-Shard-Token: [REDACTED]\nnext"},
      {"Cookie: a=b; c=d", "Cookie: [REDACTED]"},
      {"Set-Cookie: sid=1; HttpOnly", "Set-Cookie: [REDACTED]"},
      // Pass 5: the vendor key form, case-sensitive, at least ten characters.
      {"key vm-abcdefghij12 used", "key vm-REDACTED used"},
      {"short vm-abc stays", "short vm-abc stays"},
      {"VM-abcdefghij12 stays", "VM-abcdefghij12 stays"},
      // Pass 6: any parameter named like a credential, and code; state stays.
      {"GET /cb?code=xyz&state=abc", "GET /cb?code=[REDACTED]&state=abc"},
      {"https://h/p?x_api_key=1&page=2", "https://h/p?x_api_key=[REDACTED]&page=2"},
      {"/x?sessionId=9#frag", "/x?sessionId=[REDACTED]#frag"},
      {"/x?X-Amz-Signature=abc&X-Amz-Credential=def",
       "/x?X-Amz-Signature=[REDACTED]&X-Amz-Credential=[REDACTED]"},
      {"/x?user_pwd=a&oauth=b", "/x?user_pwd=[REDACTED]&oauth=[REDACTED]"},
      {"/x?barcode=7&state=s", "/x?barcode=7&state=s"},
      // Pass 7.
      {"password = hunter2 and more", "password = [REDACTED] and more"},
      {"client_secret=abc&x=1", "client_secret=[REDACTED]&x=1"},
      // Pass 8: a quoted value with an escaped quote, a bare value; other members untouched.
      {R"({"password":"a\"b","user":"u"})", R"({"password":"[REDACTED]","user":"u"})"},
      {R"({"access_token": 12345, "n": 1})", R"({"access_token": "[REDACTED]", "n": 1})"},
      // Pass 9: the whole user information, with or without a password.
      {"postgres://user:pa55@db.example:5432/app", "postgres://[REDACTED]@db.example:5432/app"},
      {"https://alice@example.com/x", "https://[REDACTED]@example.com/x"},
      {"mail a@b.com", "mail a@b.com"},
  };
  for (const auto& tc : cases) EXPECT_EQ(redactString(tc.in), tc.want) << tc.in;
}

TEST(RedactCommandLineTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"npx server --port 3000", "npx server --port 3000"},
      {"srv --api-key abc123 --port 1", "srv --api-key [REDACTED] --port 1"},
      {"srv --token=abc --x", "srv --token=[REDACTED] --x"},
      {"env GITHUB_TOKEN=ghp_x DB_PWD=p node s.js",
       "env GITHUB_TOKEN=[REDACTED] DB_PWD=[REDACTED] node s.js"},
      {"srv -secret 'two words' next", "srv -secret [REDACTED] next"},
      {"srv --Credential-File /k --auth-header \"Bearer x y\"",
       "srv --Credential-File [REDACTED] --auth-header [REDACTED]"},
      {"srv --url postgres://u:p@db/x", "srv --url postgres://[REDACTED]@db/x"},
      {"srv --password", "srv --password"},
      {"command=/bin/srv --token=T0K3N --api-key K3Y password=PW -p keep",
       "command=/bin/srv --token=[REDACTED] --api-key [REDACTED] password=[REDACTED] -p keep"},
  };
  for (const auto& tc : cases) EXPECT_EQ(redactCommandLine(tc.in), tc.want) << tc.in;
}

TEST(RedactCommandArgsTest, OneWordEach) {
  EXPECT_EQ(redactCommandArgs({"--api-key", "two words", "--token=T", "DB_PWD=p", "x", "-v"}),
            (std::vector<std::string>{"--api-key", "[REDACTED]", "--token=[REDACTED]",
                                      "DB_PWD=[REDACTED]", "x", "-v"}));
  EXPECT_TRUE(redactCommandArgs({}).empty());
}

TEST(IsSensitiveAttrKeyTest, Table) {
  for (std::string_view k : {"Authorization", "X-Tunnel-Shard-Token", "Set-Cookie", "api-key",
                             "APIKEY", "password", "client_secret", "Proxy-Authorization",
                             "refresh_token", "id_token", "shard_token", "cookie", "secret"}) {
    EXPECT_TRUE(isSensitiveAttrKey(k)) << k;
  }
  for (std::string_view k : {"token", "api-key-id", "passwords", "", "user"}) {
    EXPECT_FALSE(isSensitiveAttrKey(k)) << k;
  }
}

TEST(SecretValuesTest, ReplacesLiteralsOfSixOrMore) {
  SecretValues s({"abcdef", "abc", "abcdefghij", ""});
  std::string text = "k=abcdefghij, p=abcdef, x=abc";
  EXPECT_TRUE(s.Apply(&text));
  EXPECT_EQ(text, "k=[REDACTED], p=[REDACTED], x=abc");
  std::string clean = "nothing";
  EXPECT_FALSE(s.Apply(&clean));
}

TEST(ConfigSecretsTest, KeyAndURLPasswordsInBothForms) {
  config::Config cfg;
  cfg.control_plane.api_key = "the-runtime-key";
  cfg.control_plane.http_proxy = config::Url("http://u:p%40ss%20word@proxy:3128");
  config::MCPChannelBinding b;
  b.server_url = config::Url("https://bob:binding-pass@mcp.example/mcp");
  cfg.mcp.channel_bindings.push_back(b);
  cfg.control_plane.extra_headers =
      std::map<std::string, std::string>{{"X-Custom-Auth", "custom-header-value"}};
  auto got = configSecrets(cfg);
  for (std::string_view want :
       {"the-runtime-key", "p%40ss%20word", "p@ss word", "binding-pass", "custom-header-value"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
}

TEST(EnvironmentProxySecretsTest, PasswordsHoweverSpelled) {
  std::map<std::string, std::string, std::less<>> env = {
      {"HTTP_PROXY", "huser:SCHEMELESS-PASS@127.0.0.1:3128"},
      {"https_proxy", "http://au:AT1@AT2SECRET@127.0.0.1:3129"},
      {"HTTPS_PROXY", "http://nopass@127.0.0.1:1"},
      {"http_proxy", "http://u:p%2Fw-encoded@127.0.0.1:2"},
  };
  auto got = environmentProxySecrets([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  for (std::string_view want :
       {"SCHEMELESS-PASS", "AT1%40AT2SECRET", "AT1@AT2SECRET", "p%2Fw-encoded", "p/w-encoded"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(environmentProxySecrets(nullptr).empty());
}

TEST(RedactAnyTest, WalksMapsAndListsAndKeysAtAnyDepth) {
  SecretValues secrets({"literal-secret"});
  auto in = nlohmann::json::parse(R"({
    "outer": {"Password": "x", "list": ["Cookie: c", 3, {"api_key": 1}]},
    "note": "uses literal-secret here", "n": 1.5, "ok": true, "none": null})");
  auto want = nlohmann::json::parse(R"({
    "outer": {"Password": "[REDACTED]", "list": ["Cookie: [REDACTED]", 3, {"api_key": "[REDACTED]"}]},
    "note": "uses [REDACTED] here", "n": 1.5, "ok": true, "none": null})");
  EXPECT_EQ(redactAny(in, &secrets), want);
}

}  // namespace
}  // namespace grellix::adminui
