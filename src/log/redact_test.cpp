#include "log/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grellix::log {
namespace {

TEST(RedactTextTest, Passes) {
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
  for (const auto& tc : cases) EXPECT_EQ(RedactText(tc.in), tc.want) << tc.in;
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
      // issue 38: a quoted script is a command line of its own, in either kind of quotes.
      {"sh -c 'exec srv --token T1 -v'", "sh -c 'exec srv --token [REDACTED] -v'"},
      {"bash -lc \"srv --api-key K2 --port 1\"", "bash -lc \"srv --api-key [REDACTED] --port 1\""},
      // issue 41: the script is read word by word, so what follows a masked word stays.
      {"sh -c 'env DB_PWD=p srv'", "sh -c 'env DB_PWD=[REDACTED] srv'"},
      {"sh -c 'echo a,url=b' 'two words'", "sh -c 'echo a,url=b' 'two words'"},
      {"srv --secret 'a b c' 'x --token T3'", "srv --secret [REDACTED] 'x --token [REDACTED]'"},
      // A quoted name=value word keeps the word rule, blanks in its value or not; the masked
      // word needs no quotes any more (issue 41).
      {"srv '--password=correct horse' \"--token=SEC RET\" -v",
       "srv --password=[REDACTED] --token=[REDACTED] -v"},
      // Header words: the name decides (issue 38).
      {"srv -H 'X-Api-Key: HK1' -H \"X-Auth-Token: HK2\" -H 'X-Request-Id: r1'",
       "srv -H 'X-Api-Key: [REDACTED]' -H \"X-Auth-Token: [REDACTED]\" -H 'X-Request-Id: r1'"},
      {"srv --header X-Api-Key: HK3 --header Accept: json",
       "srv --header X-Api-Key: [REDACTED] --header Accept: json"},
      {"srv -H 'Authorization: Bearer B1' -v", "srv -H 'Authorization: Bearer [REDACTED]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactCommandLine(tc.in), tc.want) << tc.in;
}

TEST(RedactCommandArgsTest, OneWordEach) {
  EXPECT_EQ(RedactCommandArgs({"--api-key", "two words", "--token=T", "DB_PWD=p", "x", "-v"}),
            (std::vector<std::string>{"--api-key", "[REDACTED]", "--token=[REDACTED]",
                                      "DB_PWD=[REDACTED]", "x", "-v"}));
  EXPECT_TRUE(RedactCommandArgs({}).empty());
  // issue 38: a script word is a command line of its own.
  EXPECT_EQ(RedactCommandArgs({"zsh", "-lc", "quarn app-server --token T1 -v"}),
            (std::vector<std::string>{"zsh", "-lc", "quarn app-server --token [REDACTED] -v"}));
  // issue 41: a script word is read word by word, a credential assignment in it too.
  EXPECT_EQ(
      RedactCommandArgs({"sh", "-c", "srv --token T1 --api-key=K2 -v"}),
      (std::vector<std::string>{"sh", "-c", "srv --token [REDACTED] --api-key=[REDACTED] -v"}));
  EXPECT_EQ(RedactCommandArgs({"-H", "X-Api-Key: HK1", "-H", "Accept: json"}),
            (std::vector<std::string>{"-H", "X-Api-Key: [REDACTED]", "-H", "Accept: json"}));
  EXPECT_EQ(RedactCommandArgs({"sh", "-c", "exec srv 'two words' --secret \"a b\" x"}),
            (std::vector<std::string>{"sh", "-c", "exec srv 'two words' --secret [REDACTED] x"}));
}

// The credentials a stdio command line can carry, in each form a command line comes in.
TEST(RedactCommandLineTest, HeadersURLUserInfoAndAssignments) {
  struct {
    std::string in, want;
  } cases[] = {
      // A header credential hides the rest of the line: what follows it may be more of it.
      {"srv --token T -H 'Authorization: Bearer B' --header 'Authorization: Bearer H' --url "
       "https://u:P@h.example/x password=PW",
       "srv --token [REDACTED] -H 'Authorization: Bearer [REDACTED]"},
      {"srv --url https://u:P@h.example/x password=PW -H 'Authorization: Bearer B'",
       "srv --url https://[REDACTED]@h.example/x password=[REDACTED] -H 'Authorization: Bearer "
       "[REDACTED]"},
      {"srv --header=\"Proxy-Authorization: Basic dXNlcjpw\"",
       "srv --header=\"Proxy-Authorization: Basic [REDACTED]"},
      // The word reads as an assignment to a key: all after its first "=" goes.
      {"srv --url https://h.example/x?api_key=K&page=2",
       "srv --url https://h.example/x?api_key=[REDACTED]"},
      {"srv --url https://h.example/x?page=2&sig=S",
       "srv --url https://h.example/x?page=2&sig=[REDACTED]"},
      {"srv --cookie 'Cookie: sid=1'", "srv --cookie 'Cookie: [REDACTED]"},
      {"srv vm-abcdefghij12", "srv vm-REDACTED"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactCommandLine(tc.in), tc.want) << tc.in;

  EXPECT_EQ(RedactCommandArgs({"srv", "--token", "T", "-H", "Authorization: Bearer B", "--header",
                               "Authorization: Bearer H", "--url", "https://u:P@h.example/x",
                               "password=PW"}),
            (std::vector<std::string>{"srv", "--token", "[REDACTED]", "-H",
                                      "Authorization: Bearer [REDACTED]", "--header",
                                      "Authorization: Bearer [REDACTED]", "--url",
                                      "https://[REDACTED]@h.example/x", "password=[REDACTED]"}));
}

// What is masked once stays as it is: a copy may pass the rule again at another sink.
TEST(RedactCommandLineTest, MaskedTextPassesUnchanged) {
  for (std::string_view in :
       {"srv --token T -H 'Authorization: Bearer B'", "srv --url https://u:P@h.example/x",
        "srv --api-key=K password=PW", "npx server --port 3000"}) {
    std::string once = RedactCommandLine(in);
    EXPECT_EQ(RedactCommandLine(once), once) << in;
  }
}

}  // namespace
}  // namespace grellix::log
