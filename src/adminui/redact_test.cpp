#include "adminui/redact.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/config.h"
#include "config/load.h"
#include "log/secrets.h"

namespace grellix::adminui {
namespace {

TEST(RedactStringTest, IsTheLogTextRule) {
  // The passes themselves are tested with log::RedactText.
  for (std::string_view in : {"", "Authorization: Bearer abc", "postgres://u:p@db/x", "plain"}) {
    EXPECT_EQ(redactString(in), log::RedactText(in)) << in;
  }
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

// The admin UI reads the one list of the run's secrets: six bytes or more, the longest first.
TEST(RunSecretsTest, ReplacesLiteralsOfSixOrMore) {
  log::RegisterSecrets({"qvxdef", "qvx", "qvxdefghij", ""});
  std::string text = "k=qvxdefghij; p qvxdef; x qvx";
  EXPECT_EQ(redactString(text), "k=[REDACTED]; p [REDACTED]; x qvx");
  EXPECT_EQ(redactString("nothing"), "nothing");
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
  auto got = config::ConfigSecrets(cfg);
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
  auto got =
      config::EnvironmentProxySecrets([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
  for (std::string_view want :
       {"SCHEMELESS-PASS", "AT1%40AT2SECRET", "AT1@AT2SECRET", "p%2Fw-encoded", "p/w-encoded"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
  // issue 65: and the Basic credentials each proxy's user information becomes.
  for (std::string_view pair : {"huser:SCHEMELESS-PASS", "au:AT1@AT2SECRET", "u:p/w-encoded"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), base::Base64Encode(pair)), got.end()) << pair;
  }
  EXPECT_EQ(got.size(), 9u);
  EXPECT_TRUE(config::EnvironmentProxySecrets(nullptr).empty());
  // issue 75: a scheme-relative value gives its password too.
  got = config::EnvironmentProxySecrets([](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return "//sr:SCHEMEREL-PASS@127.0.0.1:4";
    return std::nullopt;
  });
  EXPECT_NE(std::find(got.begin(), got.end(), "SCHEMEREL-PASS"), got.end());
}

TEST(RedactAnyTest, WalksMapsAndListsAndKeysAtAnyDepth) {
  log::RegisterSecrets({"literal-secret-rat"});
  auto in = nlohmann::json::parse(R"({
    "outer": {"Password": "x", "list": ["Cookie: c", 3, {"api_key": 1}]},
    "note": "uses literal-secret-rat here", "n": 1.5, "ok": true, "none": null})");
  auto want = nlohmann::json::parse(R"({
    "outer": {"Password": "[REDACTED]", "list": ["Cookie: [REDACTED]", 3, {"api_key": "[REDACTED]"}]},
    "note": "uses [REDACTED] here", "n": 1.5, "ok": true, "none": null})");
  EXPECT_EQ(redactAny(in), want);
}

}  // namespace
}  // namespace grellix::adminui
