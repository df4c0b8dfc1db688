#include "log/secrets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace grellix::log
