#include "log/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "log/redact.h"

namespace grellix::log {
namespace {

std::string singleQuoted(const std::string& s) { return base::ShellQuote(s); }

std::string doubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// issue 47: what the rule hides in a configured command line is registered as a literal secret,
// so a later text that quotes the value its own way (a start failure, a preflight message, a
// configuration error) shows "[REDACTED]" in its place. Generated over the ways the rule hides a
// value × wrappers × neighbours × the texts that quote it later; the words the rule leaves alone
// stay readable everywhere.
TEST(RunSecretsTest, EveryValueTheRuleHidesIsMaskedInEveryLaterText) {
  // SEC stands for the planted value.
  const std::vector<std::string> spellings = {
      "--token SEC",
      "--token=SEC",
      "'--token' 'SEC'",
      "--api-key \"SEC\"",
      "\"--token=SEC\"",
      "--client-secret=SEC",
      "-H 'X-Api-Key: SEC'",
      "-H X-Api-Key:SEC",
      "--header=X-Api-Key:SEC",
      "-H 'Authorization: Bearer SEC'",
      "-H 'Cookie: sid=SEC'",
      "--url https://u:SEC@h.example/x",
      "--url 'https://h.example/x?token=SEC&v=1'",
      "GITHUB_TOKEN=SEC",
      "'GITHUB_TOKEN=SEC'",
      "PGPASSWORD=\"SEC\"",
      "env API_KEY=SEC",
      "password=SEC",
  };
  using Wrap = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Wrap>> wrappers = {
      {"bare", [](const std::string& l) { return l; }},
      {"sh -c", [](const std::string& l) { return "sh -c " + singleQuoted(l); }},
      {"bash -lc", [](const std::string& l) { return "bash -lc " + doubleQuoted(l); }},
      {"env -S", [](const std::string& l) { return "env -S " + singleQuoted(l); }},
      {"bash -lc sh -c",
       [](const std::string& l) { return "bash -lc " + doubleQuoted("sh -c " + singleQuoted(l)); }},
  };
  // How a later text quotes the value: the word alone, %q-quoted in an exec failure, after a
  // name, inside a JSON document.
  const std::vector<std::string> later = {
      "SEC",
      "start stdio command: exec: \"GITHUB_TOKEN=SEC\": executable file not found in $PATH",
      "stdio MCP executable \"SEC\" was not found",
      "{\"error\":\"x SEC y\"}",
  };
  auto plant = [](std::string text, const std::string& value) {
    for (size_t at = text.find("SEC"); at != std::string::npos;
         at = text.find("SEC", at + value.size())) {
      text.replace(at, 3, value);
    }
    return text;
  };
  int row = 0;
  for (const auto& spelling : spellings) {
    for (const auto& [wrapper, wrap] : wrappers) {
      for (bool neighbours : {false, true}) {
        // A value of its own per row: the registry keeps every earlier row's.
        const std::string secret = "RSEC" + std::to_string(++row) + "x7Q";
        std::string inner = "/opt/mcp/srv";
        if (neighbours) inner += " --port 8080 --name innocent-word";
        inner += " " + plant(spelling, secret);
        if (neighbours) inner += " --log-level=debug";
        const std::string line = wrap(inner);
        SCOPED_TRACE(line);
        ASSERT_EQ(RedactCommandLine(line).find(secret), std::string::npos);
        RegisterCommandLineSecrets(line);
        for (const auto& text : later) {
          std::string shown = MaskRunSecrets(plant(text, secret));
          EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
          EXPECT_NE(shown.find(kRedacted), std::string::npos) << shown;
        }
        for (std::string_view kept : {"/opt/mcp/srv", "innocent-word", "--log-level=debug"}) {
          EXPECT_EQ(MaskRunSecrets(kept), kept);
        }
      }
    }
  }
}

TEST(RunSecretsTest, ShortValuesAndTheMaskItselfAreNotRegistered) {
  RegisterSecrets({"abc12", "[REDACTED]", ""});
  EXPECT_EQ(MaskRunSecrets("abc12 [REDACTED]"), "abc12 [REDACTED]");
  EXPECT_TRUE(CommandLineSecrets("srv --port 8080 -v").empty());
  // The longest secret first: one holding another goes whole.
  RegisterSecrets({"LONGSEC-1", "LONGSEC-1-and-more"});
  EXPECT_EQ(MaskRunSecrets("a LONGSEC-1-and-more b LONGSEC-1"), "a [REDACTED] b [REDACTED]");
}

// issue 65: a registered value written shell-quoted in a command line is masked once, its
// quotes kept or dropped as a shell reads it, never "[REDACTED][REDACTED]".
TEST(RunSecretsTest, Issue65AQuotedRegisteredValueIsMaskedOnce) {
  RegisterSecrets({"tk-SPL7/KEY+x="});
  for (std::string_view line :
       {"srv --x 'tk-SPL7/KEY+x='", "srv --x \"tk-SPL7/KEY+x=\"", "srv --x=tk-SPL7/KEY+x= -v",
        "sh -c 'srv --x \"tk-SPL7/KEY+x=\"'"}) {
    const std::string out = RedactCommandLine(line);
    EXPECT_EQ(out.find("tk-SPL7"), std::string::npos) << out;
    EXPECT_EQ(out.find("[REDACTED][REDACTED]"), std::string::npos) << out;
    EXPECT_EQ(out.find("'[REDACTED]"), out.find("'[REDACTED]'")) << out;
  }
  EXPECT_EQ(RedactCommandLine("srv --x 'tk-SPL7/KEY+x='"), "srv --x [REDACTED]");
}

// issue 65: a URL's credentials are the password as written and decoded, the Basic value the
// transport builds from its user information, and its credential query values; a value no URL
// reader takes still gives what lies between "://" and the last "@".
TEST(URLCredentialsTest, PasswordBasicAndQueryValues) {
  auto has = [](const std::vector<std::string>& got, std::string_view want) {
    return std::find(got.begin(), got.end(), want) != got.end();
  };
  auto got = URLCredentials("http://u:p%40w@h/x?api_key=K1&page=2&access_token=T%2F2");
  for (std::string_view want : {"p%40w", "p@w", "K1", "T%2F2"}) EXPECT_TRUE(has(got, want)) << want;
  EXPECT_TRUE(has(got, base::Base64Encode("u:p@w")));
  EXPECT_FALSE(has(got, "2"));
  EXPECT_FALSE(has(got, "u"));
  got = URLCredentials("http://px:a#PW <x@proxy.example:3128");
  EXPECT_TRUE(has(got, "a#PW <x"));
  EXPECT_TRUE(has(got, base::Base64Encode("px:a#PW <x")));
  for (std::string_view c : {"#", "?", "/", "\\", "\"", "<", "\t"}) {
    const std::string text = "http://px:H65a" + std::string(c) + "T65b@127.0.0.1:9";
    EXPECT_TRUE(has(URLCredentials(text), "H65a" + std::string(c) + "T65b")) << text;
  }
  EXPECT_TRUE(URLCredentials("http://user-only@h/x").empty());
  // An "@" after a port and a path is no user information.
  EXPECT_TRUE(URLCredentials("http://h:8080/x?e=a@b").empty());
  EXPECT_TRUE(URLCredentials("not a url").empty());
}

// issue 65: a credential is on the list as written, percent-decoded and percent-encoded.
TEST(RunSecretsTest, CredentialsInEveryPercentSpelling) {
  RegisterCredentials({"Cr3d#65 \"x/y\\z", "Cr3d%2F65enc"});
  for (std::string_view text :
       {"a Cr3d#65 \"x/y\\z b", "a Cr3d%2365%20%22x%2Fy%5Cz b", "{\"m\":\"Cr3d#65 \\\"x/y\\\\z\"}",
        "a Cr3d/65enc b", "a Cr3d%2F65enc b", "a Cr3d%252F65enc b"}) {
    EXPECT_EQ(MaskRunSecrets(text).find("Cr3d"), std::string::npos) << text;
  }
}

// issue 65: the exit filter masks a JSON text's strings as their values read and keeps it the
// JSON it was, for a value holding a quote, a backslash or digits only; a plain text too.
TEST(RunSecretsTest, TheDocumentFilterKeepsJSON) {
  RegisterSecrets({"Doc\"65\\end\\", "6565656565"});
  const std::string doc = nlohmann::json{
      {"a", "x Doc\"65\\end\\ y"},
      {"n", 65656565650},
      {"b", {"6565656565", "keep \\ me"}},
      {"c", "Doc\"65\\end\\"}}.dump(2);
  std::string text = doc;
  EXPECT_TRUE(ApplyRunSecretsInDocument(&text));
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["a"], "x [REDACTED] y");
  EXPECT_EQ(parsed["c"], "[REDACTED]");
  EXPECT_EQ(parsed["b"][0], "[REDACTED]");
  EXPECT_EQ(parsed["b"][1], "keep \\ me");
  EXPECT_EQ(text.find("Doc"), std::string::npos) << text;
  std::string frame = "event: log\ndata: {\"m\":\"Doc\\\"65\\\\end\\\\\"}\n\n";
  EXPECT_TRUE(ApplyRunSecretsInDocument(&frame));
  EXPECT_EQ(frame, "event: log\ndata: {\"m\":\"[REDACTED]\"}\n\n");
  std::string lines = "{\"m\":\"Doc\\\"65\\\\end\\\\\",\"n\":65656565650}\nplain 6565656565\n";
  EXPECT_TRUE(ApplyRunSecretsInDocument(&lines));
  EXPECT_EQ(lines, "{\"m\":\"[REDACTED]\",\"n\":65656565650}\nplain [REDACTED]\n");
  std::string plain = "unquoted Doc\"65\\end\\ here";
  EXPECT_TRUE(ApplyRunSecretsInDocument(&plain));
  EXPECT_EQ(plain, "unquoted [REDACTED] here");
  // Any byte: a NUL before an unclosed string, invalid UTF-8, a lone escape.
  static constexpr char kNul[] = "{\"a\":1}\0\"x} Doc\"65\\end\\";
  for (std::string odd : {std::string(kNul, sizeof(kNul) - 1),
                          std::string("[\"\xff\xfe Doc\"65\\end\\\"]"), std::string("\"\\u12\"")}) {
    EXPECT_NO_THROW(ApplyRunSecretsInDocument(&odd));
    EXPECT_EQ(odd.find("Doc\"65"), std::string::npos) << odd;
  }
  std::string none = "{\"a\":\"nothing\"}";
  EXPECT_FALSE(ApplyRunSecretsInDocument(&none));
  EXPECT_EQ(none, "{\"a\":\"nothing\"}");
}

// issue 75: a query value is on the list also as a form reader decodes it ("+" a blank) and a
// form writer encodes it (a blank "+"), and its escapes match in either case.
TEST(RunSecretsTest, Issue75AQueryValueInEverySpellingAServerGivesIt) {
  RegisterCredentials(URLCredentials(
      "http://h/x?api_key=Qp75+plus+77&api_key=Qu75%2Fsl77&api_key=Qs75%20sp77&api_key=Qm75+m%2B77"
      "&page=Pg75+keep+me"));
  for (std::string_view text :
       {"key Qp75 plus 77 refused", "key Qp75+plus+77 refused", "key Qu75%2fsl77 refused",
        "key Qu75/sl77 refused", "key Qs75+sp77 refused", "key Qs75 sp77 refused",
        "key Qm75 m+77 refused", "key Qm75%20m%2b77 refused"}) {
    EXPECT_EQ(MaskRunSecrets(text), "key [REDACTED] refused") << text;
  }
  EXPECT_EQ(MaskRunSecrets("page Pg75 keep me"), "page Pg75 keep me");
  RegisterCredentials({"Ec75%2Fab%3dcd"});
  for (std::string_view text : {"Ec75%2fab%3dcd", "Ec75%2Fab%3Dcd", "Ec75/ab=cd"}) {
    EXPECT_EQ(MaskRunSecrets(text), "[REDACTED]") << text;
  }
}

// issue 75: a scheme-relative "//user:password@host" gives its password and query values.
TEST(URLCredentialsTest, Issue75SchemeRelative) {
  auto has = [](const std::vector<std::string>& got, std::string_view want) {
    return std::find(got.begin(), got.end(), want) != got.end();
  };
  EXPECT_TRUE(has(URLCredentials("//pu:Pi75rel@127.0.0.1:9"), "Pi75rel"));
  auto got = URLCredentials("//u:Pw75x%23y@h.example/x?api_key=K75qval");
  EXPECT_TRUE(has(got, "Pw75x#y"));
  EXPECT_TRUE(has(got, "K75qval"));
  EXPECT_TRUE(has(URLCredentials("//u:a#Pw75 b@h.example/x"), "a#Pw75 b"));
  EXPECT_TRUE(URLCredentials("//h.example/x").empty());
}

// issue 75: the exit filter masks a JSON text's values, never its member names: a credential
// that is also a view's member name leaves the view its shape.
TEST(RunSecretsTest, Issue75TheExitFilterKeepsMemberNames) {
  RegisterSecrets({"memberword75"});
  std::string text = nlohmann::json{{"memberword75", false},
                                    {"x", "memberword75"},
                                    {"list", {{{"memberword75", "a memberword75 b"}}}}}
                         .dump();
  EXPECT_TRUE(ApplyRunSecretsInDocument(&text));
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["memberword75"], false) << text;
  EXPECT_EQ(parsed["x"], "[REDACTED]");
  EXPECT_EQ(parsed["list"][0]["memberword75"], "a [REDACTED] b") << text;
  std::string spaced = "{ \"memberword75\" \n : \"memberword75\" }";
  EXPECT_TRUE(ApplyRunSecretsInDocument(&spaced));
  EXPECT_EQ(spaced, "{ \"memberword75\" \n : \"[REDACTED]\" }");
}

// issue 75: a digits-only credential a server writes as a JSON number is masked (the masked text
// becomes a JSON string, so the text stays JSON); a number that only holds it stays.
TEST(RunSecretsTest, Issue75ANumberSpellingASecretIsMasked) {
  RegisterCredentials({"75314159"});
  std::string text =
      R"({"error":{"code":75314159,"message":"pin 75314159 refused"},"n":753141590,"m":[-75314159, 2]})";
  EXPECT_TRUE(ApplyRunSecretsInDocument(&text));
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["error"]["code"], "[REDACTED]");
  EXPECT_EQ(parsed["error"]["message"], "pin [REDACTED] refused");
  EXPECT_EQ(parsed["n"], 753141590);
  EXPECT_EQ(parsed["m"][0], "-[REDACTED]");
  EXPECT_EQ(parsed["m"][1], 2);
  std::string number = "75314159";
  EXPECT_TRUE(ApplyRunSecretsInNumber(&number));
  EXPECT_EQ(number, "[REDACTED]");
  nlohmann::json value = {{"code", 75314159}, {"n", 7531415}};
  EXPECT_TRUE(ApplyRunSecretsIn(&value));
  EXPECT_EQ(value, (nlohmann::json{{"code", "[REDACTED]"}, {"n", 7531415}}));
}

}  // namespace
}  // namespace grellix::log
