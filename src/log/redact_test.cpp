#include "log/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "log/internal/redact.h"
#include "log/secrets.h"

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
      // issue 47, issue 48: up to the last "@" before the host; "@" after it is the path's.
      {"http://me@corp.example:pw-SECRET@127.0.0.1:9", "http://[REDACTED]@127.0.0.1:9"},
      {"https://u:p@ss@h/x@y and https://a@b", "https://[REDACTED]@h/x@y and https://[REDACTED]@b"},
      {R"({"url":"http://u:p@h","mail":"a@b"})", R"({"url":"http://[REDACTED]@h","mail":"a@b"})"},
      // issue 47: user:password@host without a scheme; a package or image reference is none.
      {"dsn user:P1@tcp(db:3306)/app", "dsn user:[REDACTED]@tcp(db:3306)/app"},
      {"pg=u:p@P2@db:5432/x", "pg=u:[REDACTED]@db:5432/x"},
      {"npm:pkg@1.0 img:tag@sha256:ab", "npm:pkg@1.0 img:tag@sha256:ab"},
      // issue 47: assignments and JSON members by the one name rule, also escaped in a string.
      {"DB_PASS=x GITHUB_PAT=y port=1", "DB_PASS=[REDACTED] GITHUB_PAT=[REDACTED] port=1"},
      {R"({"jwt":"a","GITHUB_TOKEN":"b","name":"n"})",
       R"({"jwt":"[REDACTED]","GITHUB_TOKEN":"[REDACTED]","name":"n"})"},
      {R"("{\"token\":\"T1\",\"n\":1}")", R"("{\"token\":\"[REDACTED]\",\"n\":1}")"},
      {"/x?jwt=a&X-Auth=b&page=2", "/x?jwt=[REDACTED]&X-Auth=[REDACTED]&page=2"},
      // A scheme name alone is no credential.
      {R"({"token_type":"Bearer","id_token":"I"})",
       R"({"token_type":"Bearer","id_token":"[REDACTED]"})"},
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
      // issue 53 decided: a name whose last part says where the credential is keeps its value.
      {"srv --Credential-File /k --auth-header \"Bearer x y\"",
       "srv --Credential-File /k --auth-header [REDACTED]"},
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
      // issue 65: the header hides its value, not the rest of the line.
      {"srv -H 'Authorization: Bearer B1' -v", "srv -H 'Authorization: Bearer [REDACTED]' -v"},
      // issue 41: the words are the child's, quotes removed; a header in one word; a script
      // word whose first "=" comes after a blank is a script.
      {"sh -c 'exec srv --token T1 --log-level=debug'",
       "sh -c 'exec srv --token [REDACTED] --log-level=debug'"},
      {"srv '--token' 'T2' \"--api-key\" K3 -v",
       "srv '--token' [REDACTED] \"--api-key\" [REDACTED] -v"},
      {"bash -lc \"sh -c 'srv --token T4 -v'\"", "bash -lc \"sh -c 'srv --token [REDACTED] -v'\""},
      {"env -S 'srv --token=T5 -v' x", "env -S 'srv --token=[REDACTED] -v' x"},
      {"srv -H X-Api-Key:K6 --header=X-Auth-Token:K7 -H\"X-Api-Key: K8\" -v",
       "srv -H X-Api-Key:[REDACTED] --header=X-Auth-Token:[REDACTED] -H\"X-Api-Key: [REDACTED]\" "
       "-v"},
      {"srv -H X-Api-Key:abc== -H X-Request-Id:r1",
       "srv -H X-Api-Key:[REDACTED] -H X-Request-Id:r1"},
      {"srv --header=Authorization:Bearer-B9", "srv --header=Authorization:[REDACTED]"},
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
      // issue 65: a header credential hides its own word's value; the words after it are
      // judged on their own (the line no longer loses them, nor the closing quote).
      {"srv --token T -H 'Authorization: Bearer B' --header 'Authorization: Bearer H' --url "
       "https://u:P@h.example/x password=PW",
       "srv --token [REDACTED] -H 'Authorization: Bearer [REDACTED]' --header 'Authorization: "
       "Bearer [REDACTED]' --url https://[REDACTED]@h.example/x password=[REDACTED]"},
      {"srv --url https://u:P@h.example/x password=PW -H 'Authorization: Bearer B'",
       "srv --url https://[REDACTED]@h.example/x password=[REDACTED] -H 'Authorization: Bearer "
       "[REDACTED]'"},
      {"srv --header=\"Proxy-Authorization: Basic dXNlcjpw\"",
       "srv --header=\"Proxy-Authorization: Basic [REDACTED]\""},
      // The word reads as an assignment to a key: all after its first "=" goes.
      {"srv --url https://h.example/x?api_key=K&page=2",
       "srv --url https://h.example/x?api_key=[REDACTED]"},
      {"srv --url https://h.example/x?page=2&sig=S",
       "srv --url https://h.example/x?page=2&sig=[REDACTED]"},
      // issue 47: --cookie names a credential: its value goes whole.
      {"srv --cookie 'Cookie: sid=1'", "srv --cookie [REDACTED]"},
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

// A text put in single quotes (' as '\'') or double quotes (" and \ escaped), as a shell and
// the command splitter read it back.
std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The words of line carry secret to the child; its masked line and its masked words do not,
// the neighbour "--port 8080" before it stays readable in the line (and, when asked, in the
// words), and the masked line passes the rule again unchanged.
void ExpectMaskedAsLineAndArgs(const std::string& line, const std::string& secret,
                               bool port_in_line, bool port_in_args) {
  std::string error;
  std::vector<std::string> argv;
  for (auto& w : base::SplitCommandWords(line, &error)) argv.push_back(w.text);
  ASSERT_EQ(error, "");
  // The child gets the credential.
  ASSERT_NE(base::Join(argv, " ").find(secret), std::string::npos);

  const std::string masked = RedactCommandLine(line);
  EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
  const std::string masked_args = base::Join(RedactCommandArgs(argv), " ");
  EXPECT_EQ(masked_args.find(secret), std::string::npos) << masked_args;
  if (port_in_line) {
    EXPECT_NE(masked.find("--port 8080 "), std::string::npos) << masked;
  }
  if (port_in_args) {
    EXPECT_NE(masked_args.find("--port 8080 "), std::string::npos) << masked_args;
  }
  EXPECT_EQ(RedactCommandLine(masked), masked);
}

// issue 41: every credential spelling, in every wrapper, with and without neighbours: the planted
// value shows in no masked form, line or words, while the words the child gets still hold it,
// and the neighbour before it stays readable.
TEST(RedactCommandLineTest, EverySpellingInEveryWrapperHidesItsSecret) {
  // SEC stands for the planted value.
  const std::vector<std::string> spellings = {
      "--token SEC",
      "--token=SEC",
      "'--token' 'SEC'",
      "\"--token\" SEC",
      "--api-key=SEC",
      "--api-key \"SEC\"",
      "--client-secret SEC",
      "\"--token=SEC SEC\"",
      "--token=SEC==",
      "-H 'X-Api-Key: SEC'",
      "-H X-Api-Key:SEC",
      "-H X-Api-Key:SEC==",
      "-H\"X-Api-Key: SEC\"",
      "-H\"X-Api-Key:SEC\"",
      "-H \"X-Auth-Token:SEC\"",
      "--header=X-Api-Key:SEC",
      "--header X-Api-Key:SEC",
      "--header X-Api-Key: SEC",
      "X-Api-Key: SEC",
      "--header=Authorization:Bearer-SEC",
      "--header 'Authorization: Bearer SEC'",
      "-H 'Authorization: Basic SEC'",
      "-H 'Authorization:Bearer SEC'",
      "-H Authorization: Bearer SEC",
      "--header='Authorization: Bearer SEC'",
      "-H 'Cookie: sid=SEC'",
      "--url https://u:SEC@h.example/x",
      "--url=https://u:SEC@h.example/x",
      "password=SEC",
      "DB_PASSWORD=SEC",
      "--Token 'SEC SEC'",
      "\"--api-key\" \"SEC\"",
      "--url 'https://u:SEC@h.example/x'",
      "--url \"https\"://u:SEC@h.example/x",
      "-H X-Api-Key:\\ SEC",
  };
  using Wrap = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Wrap>> wrappers = {
      {"bare", [](const std::string& l) { return l; }},
      {"sh -c", [](const std::string& l) { return "sh -c " + singleQuoted(l); }},
      {"bash -lc", [](const std::string& l) { return "bash -lc " + doubleQuoted(l); }},
      {"zsh -lc", [](const std::string& l) { return "zsh -lc " + singleQuoted(l); }},
      {"env A=1", [](const std::string& l) { return "env A=1 " + l; }},
      {"env -S", [](const std::string& l) { return "env -S " + singleQuoted(l); }},
      {"exec", [](const std::string& l) { return "exec " + l; }},
      {"bash -lc sh -c",
       [](const std::string& l) { return "bash -lc " + doubleQuoted("sh -c " + singleQuoted(l)); }},
      {"sh -c exec env -S",
       [](const std::string& l) {
         return "sh -c " + singleQuoted("exec env -S " + doubleQuoted(l));
       }},
  };
  const std::string secret = "PLANTED41x7Q";
  for (const auto& spelling : spellings) {
    std::string planted = spelling;
    for (size_t at; (at = planted.find("SEC")) != std::string::npos;) {
      planted.replace(at, 3, secret);
    }
    for (const auto& [wrapper, wrap] : wrappers) {
      for (bool before : {false, true}) {
        for (bool after : {false, true}) {
          std::string inner = "/opt/mcp/srv";
          if (before) inner += " --port 8080";
          inner += " " + planted;
          if (after) inner += " --log-level=debug";
          const std::string line = wrap(inner);
          SCOPED_TRACE(line);
          ExpectMaskedAsLineAndArgs(line, secret, before, before);
        }
      }
    }
  }
}

// The words a name is made of, written in each style a command line uses.
std::string spellName(const std::vector<std::string>& parts, int style) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    switch (style) {
      case 0:  // kebab: api-key
        out += (i ? "-" : "") + p;
        break;
      case 1:  // snake: api_key
        out += (i ? "_" : "") + p;
        break;
      case 2:  // camelCase: apiKey
        if (i) p[0] = static_cast<char>(std::toupper(p[0]));
        out += p;
        break;
      case 3:  // upper snake: API_KEY
        for (char& c : p) c = static_cast<char>(std::toupper(c));
        out += (i ? "_" : "") + p;
        break;
      case 4:  // run together: apikey
        out += p;
        break;
      default:  // a header's: Api-Key
        p[0] = static_cast<char>(std::toupper(p[0]));
        out += (i ? "-" : "") + p;
        break;
    }
  }
  return out;
}

// A text in $'...' (' and \ escaped) or $"..." (" \ $ ` escaped), as bash and zsh read them.
std::string ansiQuoted(std::string_view s) {
  std::string out = "$'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string localeQuoted(std::string_view s) { return "$" + doubleQuoted(s); }

// issue 47: a generated table over the name vocabulary (by word parts, in every style) x the
// joiners (=, :, a blank, a header -H "Name: v", an environment assignment) x the quoting of
// name and value (none, '', "", $'', $"") x value syntaxes (URL user info with "@" in it, a
// DSN without scheme, JSON in a word, the code of python3 -c and node -e, user:password after
// -u, --user and --proxy-user) x wrappers (sh -c, bash -lc, zsh -lc, env, env -S, sudo, timeout,
// nohup, nice, exec, nested). The planted value never shows in the masked line or words, the
// neighbour before it stays readable, and what is masked once passes again unchanged.
TEST(RedactCommandLineTest, GeneratedSpellingsValueSyntaxesAndWrappersHideTheirSecret) {
  const std::string secret = "PLANTED47qZ";
  const std::vector<std::vector<std::string>> names = {
      {"token"},
      {"api", "key"},
      {"access", "token"},
      {"client", "secret"},
      {"passphrase"},
      {"jwt"},
      {"cookie"},
      {"pass"},
      {"db", "pass"},
      {"github", "pat"},
      {"pat"},
      {"bearer"},
      {"auth"},
      {"creds"},
      {"password"},
      {"pwd"},
      {"credentials"},
      {"private", "key"},
      {"oauth2", "bearer"},
      {"session", "cookie"},
      {"x", "auth"},
      {"authentication"},
      {"x", "jwt"},
      {"authorization"},
      {"smtp", "pass"},
      {"auth", "token"},
      {"secret"},
      {"passwd"},
  };
  // How a piece is quoted: the kinds of quotes a shell reads; $'' and $"" only where a bash or
  // zsh script reads them.
  enum Quote { kNone, kSingle, kDouble, kAnsi, kLocale };
  auto quote = [](const std::string& s, Quote q) {
    switch (q) {
      case kSingle:
        return singleQuoted(s);
      case kDouble:
        return doubleQuoted(s);
      case kAnsi:
        return ansiQuoted(s);
      case kLocale:
        return localeQuoted(s);
      default:
        return s;
    }
  };
  struct Piece {
    std::string text;
    bool shell_quotes;           // uses $'' or $"", read only by bash and zsh
    bool every_wrapper = false;  // else two wrappers in turn, so every pair still meets
  };
  std::vector<Piece> pieces;
  for (const auto& parts : names) {
    for (int style = 0; style < 6; ++style) {
      const std::string name = spellName(parts, style);
      for (Quote q : {kNone, kSingle, kDouble, kAnsi, kLocale}) {
        const bool shell = q == kAnsi || q == kLocale;
        // Flags: --name V, --name=V, --name:V, the name quoted.
        pieces.push_back({"--" + name + " " + quote(secret, q), shell});
        pieces.push_back({quote("--" + name, q) + " " + secret, shell});
        pieces.push_back({quote("--" + name + "=" + secret, q), shell});
        pieces.push_back({"--" + name + "=" + quote(secret, q), shell});
        pieces.push_back({quote("--" + name + ":" + secret, q), shell});
        // Headers, in every spelling curl takes.
        pieces.push_back({"-H " + quote(name + ": " + secret, q), shell});
        pieces.push_back({"-H " + quote(name + ": Bearer " + secret, q), shell});
        pieces.push_back({"--header=" + quote(name + ":" + secret, q), shell});
        pieces.push_back({"-H" + quote(name + ":" + secret, q), shell});
        // An environment assignment.
        pieces.push_back({quote(name + "=" + secret, q), shell});
        pieces.push_back({"env " + name + "=" + quote(secret, q), shell});
      }
    }
  }
  // Values whose syntax holds the secret, whatever the flag.
  const std::vector<std::string> values = {
      "https://u:SEC@h.example/x",
      "https://u:p@SEC@h.example/x",
      "http://me@corp.example:SEC@127.0.0.1:9/",
      "http://me@corp.example:pw@SEC@[::1]:9",
      "postgres://app:SEC@db.example:5432/app?sslmode=require",
      "user:SEC@tcp(db:3306)/app",
      "u:SEC@db.example:5432/app",
      "u:p@SEC@db.example/app",
      R"({"token":"SEC"})",
      R"({"GITHUB_TOKEN":"SEC"})",
      R"({"X-Api-Key":"SEC","n":1})",
      R"(["--token","SEC"])",
      R"({"env":{"DB_PASS":"SEC"},"args":["-H","X-Auth: SEC"]})",
      R"({"command":"srv --jwt SEC"})",
      "https://h.example/x?access_token=SEC&page=2",
  };
  for (const auto& v : values) {
    std::string planted = v;
    for (size_t at; (at = planted.find("SEC")) != std::string::npos;) {
      planted.replace(at, 3, secret);
    }
    for (Quote q : {kNone, kSingle, kDouble, kAnsi}) {
      // Unquoted, a JSON text loses its quotes before the child gets it: it is JSON no more.
      if (q == kNone && planted.find('"') != std::string::npos) continue;
      const bool shell = q == kAnsi;
      pieces.push_back({"--url " + quote(planted, q), shell, true});
      pieces.push_back({"--config=" + quote(planted, q), shell, true});
    }
  }
  for (std::string_view p : {
           "-u user:SEC",
           "-uuser:SEC",
           "--user user:SEC",
           "--user=user:SEC",
           "-U u:SEC",
           "--proxy-user u:SEC",
           "--proxy-user=u:SEC",
           "python3 -c \"import subprocess; subprocess.run(['srv','--x','SEC'])\"",
           "python3 -Ic 'print(\"SEC\")'",
           "/usr/bin/python3.12 -u -c 'x = \"SEC\"'",
           "node -e \"spawnSync('srv',['--x','SEC'])\"",
           "node --eval='f(\"SEC\")'",
           "node -p 'SEC'",
           "ruby -e 'puts :SEC'",
           "perl -lne 'print q(SEC)'",
           "php -r 'echo \"SEC\";'",
           "deno eval 'SEC'",
       }) {
    std::string planted(p);
    for (size_t at; (at = planted.find("SEC")) != std::string::npos;) {
      planted.replace(at, 3, secret);
    }
    pieces.push_back({planted, false, true});
  }

  using Wrap = std::function<std::string(const std::string&)>;
  struct Wrapper {
    std::string name;
    Wrap wrap;
    bool shell_quotes;  // the line is read by bash or zsh
  };
  const std::vector<Wrapper> wrappers = {
      {"bare", [](const std::string& l) { return l; }, false},
      {"sh -c", [](const std::string& l) { return "sh -c " + singleQuoted(l); }, false},
      {"bash -lc", [](const std::string& l) { return "bash -lc " + doubleQuoted(l); }, true},
      {"zsh -lc", [](const std::string& l) { return "zsh -lc " + singleQuoted(l); }, true},
      {"bash -lc bash -c $''",
       [](const std::string& l) { return "bash -lc " + doubleQuoted("bash -c " + ansiQuoted(l)); },
       true},
      {"env A=1", [](const std::string& l) { return "env A=1 " + l; }, false},
      {"env -S", [](const std::string& l) { return "env -S " + singleQuoted(l); }, false},
      {"sudo -u x -E", [](const std::string& l) { return "sudo -u x -E " + l; }, false},
      {"timeout 5 nohup nice -n 5",
       [](const std::string& l) { return "timeout 5 nohup nice -n 5 " + l; }, false},
      {"exec", [](const std::string& l) { return "exec " + l; }, false},
      {"sh -c exec bash -lc",
       [](const std::string& l) {
         return "sh -c " + singleQuoted("exec bash -lc " + doubleQuoted(l));
       },
       true},
      {"env -S zsh -c",
       [](const std::string& l) { return "env -S " + doubleQuoted("zsh -c " + singleQuoted(l)); },
       true},
  };
  int rows = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    std::vector<const Wrapper*> eligible;
    for (const auto& w : wrappers) {
      if (!piece.shell_quotes || w.shell_quotes) eligible.push_back(&w);
    }
    if (!piece.every_wrapper) {
      eligible = {eligible[(i * 7) % eligible.size()], eligible[(i * 7 + 3) % eligible.size()]};
    }
    for (const Wrapper* wp : eligible) {
      const Wrapper& w = *wp;
      const std::string line =
          w.wrap("/opt/mcp/srv --port 8080 " + piece.text + " --log-level=debug");
      SCOPED_TRACE(line);
      ++rows;
      ExpectMaskedAsLineAndArgs(line, secret, true, false);
    }
  }
  EXPECT_GT(rows, 15000);
}

// issue 47: what names no credential stays as written, beside the rule's new names.
TEST(RedactCommandLineTest, WordsThatNameNoCredentialStayReadable) {
  for (std::string_view line : {
           "srv --port 8080 --log-level=debug -v",
           "srv -H 'X-Request-Id: r1' -H 'Content-Type: application/json' -H Accept:json",
           "srv --author me --path /srv --passive yes --keyboard us --max-tokens 100",
           "env PATH=/usr/bin HOME=/home/x KEYCLOAK_URL=https://k.example srv",
           "npx -y @modelcontextprotocol/server-everything",
           "deno run npm:cowsay@1.5.0 jsr:@std/http@1.0.0",
           "docker run img:1.2@sha256:abcdef0123 --name x",
           "sudo -u x srv -u",
           "python3 -u app.py",
           "python3 -m http.server 8000",
           "srv --mcp-session-id s1 -H 'Mcp-Session-Id: s2'",
           "srv --config '{\"name\":\"n\",\"port\":1}' --list '[\"a\",\"b\"]'",
           "bash -lc \"srv -H \\$'X-Request-Id: r1' --port 1\"",
           "ssh git@github.com:org/repo.git",
           "mail a@b.example",
       }) {
    EXPECT_EQ(RedactCommandLine(line), line);
  }
}

// issue 47: the reviewed spellings, masked as they should read.
TEST(RedactCommandLineTest, NewNamesShellQuotingAndValueSyntaxes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"srv --passphrase PP1 --jwt JW1 --cookie sid=CK1 -u user:UP1 --user=user:UP2 "
       "--proxy-user u:UP3",
       "srv --passphrase [REDACTED] --jwt [REDACTED] --cookie [REDACTED] -u user:[REDACTED] "
       "--user=user:[REDACTED] --proxy-user u:[REDACTED]"},
      {"srv -H 'X-Auth: XA1' -H 'Authentication: AU1' -H 'X-JWT: XJ1'",
       "srv -H 'X-Auth: [REDACTED]' -H 'Authentication: [REDACTED]' -H 'X-JWT: [REDACTED]'"},
      {"env DB_PASS=DP1 SMTP_PASS=SP1 GITHUB_PAT=GP1 SESSION_COOKIE=SC1 JWT=JW2 CREDS=CR1 srv",
       "env DB_PASS=[REDACTED] SMTP_PASS=[REDACTED] GITHUB_PAT=[REDACTED] "
       "SESSION_COOKIE=[REDACTED] JWT=[REDACTED] CREDS=[REDACTED] srv"},
      // $'...' in a bash script is read as bash reads it.
      {"bash -lc \"srv -H \\$'X-Api-Key: AN1' --log-level=debug\"",
       "bash -lc \"srv -H 'X-Api-Key: [REDACTED]' --log-level=debug\""},
      {"bash -c 'srv $'\\''--token'\\'' AN2'", "bash -c 'srv $'\\''--token'\\'' [REDACTED]'"},
      // --name:value is --name=value: the value goes, the next word stays.
      {"srv --accessToken:AT1 --clientSecret:CS1 --auth:AX1 --token:OK1 -v",
       "srv --accessToken:[REDACTED] --clientSecret:[REDACTED] --auth:[REDACTED] "
       "--token:[REDACTED] -v"},
      {"srv --url https://u:pa@PW1@h.example/x --dsn user:DS1@tcp(db:3306)/app --pg "
       "u:DS2@db.example:5432/app",
       "srv --url https://[REDACTED]@h.example/x --dsn user:[REDACTED]@tcp(db:3306)/app --pg "
       "u:[REDACTED]@db.example:5432/app"},
      {"srv --config '{\"token\":\"JT1\"}' --env '{\"GITHUB_TOKEN\":\"JT2\"}' --args "
       "'[\"--token\",\"JT3\"]'",
       "srv --config '{\"token\":\"[REDACTED]\"}' --env '{\"GITHUB_TOKEN\":\"[REDACTED]\"}' --args "
       "'[\"--token\",\"[REDACTED]\"]'"},
      {"python3 -c \"import subprocess; subprocess.run(['srv','--token','PY1'])\" -v",
       "python3 -c [REDACTED] -v"},
      {"node -e \"spawnSync('srv', ['--token', 'N1'])\"", "node -e [REDACTED]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactCommandLine(tc.in), tc.want) << tc.in;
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

std::string plantSecret(std::string text, std::string_view secret) {
  for (size_t at; (at = text.find("SEC")) != std::string::npos;) text.replace(at, 3, secret);
  return text;
}

// The places a value stands in a stdio command line: a flag's word, a JSON argument, a header,
// an environment assignment, and a script inside "sh -c"; NAME and VALUE stand for the two.
struct Place {
  std::string name;
  std::string (*line)(const std::string& name, const std::string& value);
};
const std::vector<Place>& places() {
  static const std::vector<Place> p = {
      {"flag", [](const std::string& n, const std::string& v) { return "srv --" + n + " " + v; }},
      {"flag=", [](const std::string& n, const std::string& v) { return "srv --" + n + "=" + v; }},
      {"json",
       [](const std::string& n, const std::string& v) {
         return "srv --config '{\"" + n + "\":\"" + v + "\",\"port\":1}'";
       }},
      {"header",
       [](const std::string& n, const std::string& v) { return "srv -H '" + n + ": " + v + "'"; }},
      {"env", [](const std::string& n, const std::string& v) { return n + "=" + v + " srv"; }},
      {"sh -c",
       [](const std::string& n, const std::string& v) {
         return "sh -c 'exec srv --" + n + " " + v + " --port 8080'";
       }},
  };
  return p;
}

// issue 53: the plural "keys" and the names pswd, pword and passcode, in every spelling and
// place; value syntaxes that are not JSON; Bearer and Basic anywhere; a connection string's
// password with a blank; "'" in user information; interpreter code after a long option; the
// password flags of programs judged by the program word; a blank before a header's colon. The
// planted value shows in no masked form, and what the rule registers is the value itself:
// every registered text holds it, and the words around it are never registered alone.
TEST(RedactCommandLineTest, Issue53VocabularyAndSyntaxesHideTheirValueAndRegisterOnlyIt) {
  const std::string secret = "PLANTED53xQ";
  std::vector<std::pair<std::string, bool>> pieces;  // the line, and whether a value registers
  for (const std::vector<std::string>& parts :
       std::vector<std::vector<std::string>>{{"api", "keys"},
                                             {"access", "keys"},
                                             {"llm", "keys"},
                                             {"keys"},
                                             {"pswd"},
                                             {"db", "pswd"},
                                             {"pword"},
                                             {"passcode"},
                                             {"smtp", "passcode"},
                                             {"dbpswd"}}) {
    for (int style = 0; style < 6; ++style) {
      // Run together, "llm" qualifies no credential: "--llmkeys" is an ordinary word.
      if (style == 4 && parts[0] == "llm") continue;
      const std::string name = spellName(parts, style);
      for (const auto& place : places()) pieces.push_back({place.line(name, "SEC"), true});
    }
  }
  for (std::string_view p : {
           "srv -H 'X-Custom: Bearer SEC'",
           "srv --value 'Bearer SEC'",
           "srv --x 'Basic SEC=='",
           "srv 'Bearer SEC'",
           "srv -H 'X-Api-Key : SEC'",
           "srv --header 'Authorization : Bearer SEC'",
           "srv --conn 'Server=h;User Id=u;Password=SEC more;'",
           "srv --conn 'Server=h;Pwd = SEC ;Database=d'",
           "srv --uri 'https://u:SEC'\\''q@h.example/x'",
           "srv --dsn \"u:SEC'q@h.example/db\"",
           "srv --config \"{'token': 'SEC'}\"",
           "srv --config \"{token: 'SEC'}\"",
           "srv --config '{token: SEC}'",
           "srv --config '{\"port\": 1, api_keys: SEC}'",
           "srv --config '<password>SEC</password>'",
           "srv --netrc-line 'machine h.example login u password SEC'",
           "srv /token:SEC",
           "srv /password:SEC",
           "srv /ApiKey SEC",
           "mysql -uroot -pSEC -h h.example db",
           "mysql --user=root -pSEC db",
           "/usr/bin/mariadb -pSEC",
           "mysqldump -pSEC db",
           "sshpass -p SEC ssh h.example srv",
           "sshpass -pSEC ssh h.example",
           "redis-cli -a SEC ping",
           "curl --cert c.pem:SEC https://h.example/",
           "curl --cert=c.pem:SEC https://h.example/",
           "zip -P SEC out.zip in",
           "docker login -u u -p SEC registry.example",
       }) {
    pieces.push_back({std::string(p), true});
  }
  // Code is hidden in its place and registers nothing.
  for (std::string_view p : {
           "pwsh -NoProfile -Command \"srv SEC\"",
           "powershell -NoProfile -NonInteractive -c \"srv SEC\"",
           "ruby -rtime -e 'system(\"srv\", \"SEC\")'",
           "perl -Mstrict -lne 'print q(SEC)'",
       }) {
    pieces.push_back({std::string(p), false});
  }
  using Wrap = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Wrap>> wrappers = {
      {"bare", [](const std::string& l) { return l; }},
      {"sh -c", [](const std::string& l) { return "sh -c " + singleQuoted(l); }},
      {"bash -lc", [](const std::string& l) { return "bash -lc " + doubleQuoted(l); }},
      {"env A=1", [](const std::string& l) { return "env A=1 " + l; }},
      {"sudo -E", [](const std::string& l) { return "sudo -E " + l; }},
      {"timeout 5", [](const std::string& l) { return "timeout 5 " + l; }},
  };
  const std::vector<std::string> innocent = {
      "/opt/mcp/srv", "--port", "--log-level=debug", "h.example", "registry.example", "server"};
  for (const auto& [piece, registers] : pieces) {
    for (const auto& [wrapper, wrap] : wrappers) {
      const std::string line = wrap(plantSecret(piece, secret));
      SCOPED_TRACE(line);
      const std::string masked = RedactCommandLine(line);
      EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
      EXPECT_EQ(RedactCommandLine(masked), masked);
      const std::vector<std::string> registered = CommandLineSecrets(line);
      bool found = false;
      for (const auto& v : registered) {
        if (v.size() < kMinSecretLength) continue;
        found |= v.find(secret) != std::string::npos;
        EXPECT_NE(v.find(secret.substr(0, 9)), std::string::npos) << "registered: " << v;
        for (const auto& w : innocent) EXPECT_NE(v, w);
      }
      if (registers) {
        EXPECT_TRUE(found);
      } else {
        EXPECT_FALSE(found);
      }
    }
  }
}

// issue 53: what names no credential keeps its value, in every place and spelling: run-together
// words that only end like a credential, names whose last part says where or what a credential
// is, keys that are no secret, and a credential flag without a value.
TEST(RedactCommandLineTest, Issue53NamesThatNameNoCredentialKeepTheirValue) {
  std::vector<std::vector<std::string>> names = {{"compat"},
                                                 {"bypass", "cache"},
                                                 {"compass"},
                                                 {"hotkey"},
                                                 {"monkey", "patch"},
                                                 {"public", "key"},
                                                 {"sort", "key"},
                                                 {"primary", "key"},
                                                 {"pubkey"},
                                                 {"ssh", "auth", "sock"},
                                                 {"password", "min", "length"},
                                                 {"api", "key", "env"},
                                                 {"oauth", "client", "id"},
                                                 {"kms", "key", "id"}};
  for (std::string_view credential : {"key", "token", "secret", "password", "auth", "cookie",
                                      "pass", "pat", "credentials", "api-key", "passwd"}) {
    for (std::string_view property :
         {"file",   "path", "dir",    "url",    "uri",    "endpoint", "id",      "name",
          "env",    "type", "mode",   "scheme", "ttl",    "limit",    "length",  "format",
          "domain", "jar",  "helper", "issuer", "expiry", "scopes",   "enabled", "socket"}) {
      std::vector<std::string> parts = base::Split(std::string(credential), "-");
      parts.emplace_back(property);
      names.push_back(parts);
    }
  }
  int rows = 0;
  for (const auto& parts : names) {
    for (int style : {0, 1, 3, 5}) {
      const std::string name = spellName(parts, style);
      EXPECT_FALSE(IsSensitiveName(name)) << name;
      for (const auto& place : places()) {
        const std::string line = place.line(name, "VALUE53");
        EXPECT_EQ(RedactCommandLine(line), line);
        EXPECT_TRUE(CommandLineSecrets(line).empty()) << line;
        ++rows;
      }
    }
  }
  EXPECT_GT(rows, 5000);
  for (std::string_view line : {
           "srv --no-auth --verbose",
           "srv --token --verbose",
           "sh -c 'srv --no-token --port 8080'",
           "srv --api-key-env SERVICE_API_KEY",
           "env SSH_AUTH_SOCK=/run/a.sock AUTH_MODE=none srv",
           "pwsh -NoProfile -File x.ps1",
           "powershell -ExecutionPolicy Bypass -File x.ps1",
           "docker run -p 8080:80 img",
           "mysql -p db",
           "srv --max-tokens 100 --keys-dir /k --tokenizer t",
       }) {
    EXPECT_EQ(RedactCommandLine(line), line);
  }
}

// issue 53: the rule registers the hidden value itself, never the words of the script around
// it, so the health address and the program's own words stay readable afterwards.
TEST(RedactCommandLineTest, Issue53RegistersTheTokenNotTheScript) {
  const std::string line =
      "sh -c 'GITHUB_TOKEN=ghp_reg53abcdef exec server --host 127.0.0.1 --transport stdio'";
  const std::vector<std::string> values = CommandLineSecrets(line);
  EXPECT_NE(std::find(values.begin(), values.end(), "ghp_reg53abcdef"), values.end());
  for (std::string_view word : {"server", "--host", "127.0.0.1", "--transport", "stdio"}) {
    EXPECT_EQ(std::find(values.begin(), values.end(), word), values.end()) << word;
  }
  RegisterCommandLineSecrets(line);
  RegisterCommandLineSecrets("srv -H 'Authorization: Bearer B53regvalue' --port 8080 --verbose");
  EXPECT_EQ(MaskRunSecrets("HEALTH URL: http://127.0.0.1:45023 --port 8080 --verbose server"),
            "HEALTH URL: http://127.0.0.1:45023 --port 8080 --verbose server");
  EXPECT_EQ(MaskRunSecrets("exec: \"GITHUB_TOKEN=ghp_reg53abcdef\""),
            "exec: \"GITHUB_TOKEN=[REDACTED]\"");
  EXPECT_EQ(MaskRunSecrets("got B53regvalue"), "got [REDACTED]");
}

// issue 53: a JSON text is masked inside its strings and members only, so it stays JSON with
// its spacing, and gets the rule's vocabulary (a captured body, an error quoting a URL).
TEST(RedactTextTest, Issue53JSONStaysJSON) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"you_sent": "grant_type=password&username=u&password=HP1", "access_token": "A1"})",
       R"({"you_sent": "grant_type=password&username=u&password=[REDACTED]", "access_token": "[REDACTED]"})"},
      {R"({"api_keys": ["K1", "K2"], "apiKeys": ["K3"], "refresh_with": "Bearer B1", "n": 1})",
       R"({"api_keys": ["[REDACTED]", "[REDACTED]"], "apiKeys": ["[REDACTED]"], "refresh_with": "Bearer [REDACTED]", "n": 1})"},
      {"{\n  \"token\": \"T1\",\n  \"nested\": {\"password\": 12, \"ok\": true},\n  \"url\": "
       "\"http://u:p@h/x?token=Q\"\n}",
       "{\n  \"token\": \"[REDACTED]\",\n  \"nested\": {\"password\": \"[REDACTED]\", \"ok\": "
       "true},\n  \"url\": \"http://[REDACTED]@h/x?token=[REDACTED]\"\n}"},
      {R"({"token_type": "Bearer", "auth": {"state": "ok"}, "key_id": "k1"})",
       R"({"token_type": "Bearer", "auth": {"state": "ok"}, "key_id": "k1"})"},
      {R"(["srv", "-H", "Authorization: Bearer B2", "next"])",
       R"(["srv", "-H", "Authorization: Bearer [REDACTED]", "next"])"},
  };
  for (const auto& tc : cases) {
    const std::string out = RedactText(tc.in);
    EXPECT_EQ(out, tc.want) << tc.in;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
  // Outside JSON a query value stops at a quote, and a quoted URL names no member.
  EXPECT_EQ(RedactText(R"(body "a=1&password=P3", next)"),
            R"(body "a=1&password=[REDACTED]", next)");
  const std::string oauth =
      R"(discovery: Get "https://h.example/.well-known/oauth-protected-resource": context deadline exceeded)";
  EXPECT_EQ(RedactText(oauth), oauth);
  EXPECT_EQ(RedactText("machine h.example login u password NP1 next"),
            "machine h.example login u password [REDACTED] next");
  EXPECT_EQ(RedactText("the password was wrong"), "the password was wrong");
  EXPECT_EQ(RedactText("sent Bearer abc.def-1 and Bearer realm=\"x\""),
            "sent Bearer [REDACTED] and Bearer realm=\"x\"");
}

// issue 65: no text makes the rule throw. A JSON reader that takes a NUL for the end of its
// input read "{"a":1}" NUL "\"x}" as JSON and the scan after it threw on the unclosed string; a
// text holding a NUL is no JSON text, and its members are still judged as text.
TEST(RedactTextTest, Issue65ANulByteAfterJSONNeverThrows) {
  const std::string nul(1, '\0');
  for (std::string_view prefix : {"{}", "[]", R"({"a":1})", R"(["x"])", "{\"token\":\"T\"}"}) {
    for (std::string_view after : {"\"x}", "\"\x01\"]", "\"\xff\xfe", "", "{\"token\":\"S1\"}",
                                   "\"", "\\", "{\"a\":\"\\u00"}) {
      const std::string text = std::string(prefix) + nul + std::string(after);
      SCOPED_TRACE(testing::PrintToString(text));
      std::string out;
      EXPECT_NO_THROW(out = RedactText(text));
      EXPECT_NO_THROW((void)RedactCommandLine(text));
      EXPECT_NO_THROW((void)RedactCommandArgs({text, "--token", text}));
      EXPECT_EQ(out.find("S1"), std::string::npos) << out;
    }
  }
}

// issue 65: one JSON reading for every JSON redaction. A credential member's value is hidden
// alike by RedactText, by the dump (RedactBody) and in a command line's JSON word, whatever
// container holds it; an object's members that say what the credential is stay readable.
TEST(RedactTextTest, Issue65OneJSONReadingHidesEveryContainerUnderACredential) {
  const std::string v = "QNESTED1234";
  struct {
    std::string in, text, body;
  } cases[] = {
      {R"({"token":[[")" + v + R"("]]})", R"({"token":["[REDACTED]"]})",
       R"({"token":["[REDACTED]"]})"},
      {R"({"password":[{"v":")" + v + R"("}]})", R"({"password":["[REDACTED]"]})",
       R"({"password":["[REDACTED]"]})"},
      {R"({"secret":{"value":")" + v + R"("}})", R"({"secret":{"value":"[REDACTED]"}})",
       R"({"secret":{"value":"[REDACTED]"}})"},
      {R"({"token":{"id":"k1","value":")" + v + R"("}})",
       R"({"token":{"id":"k1","value":"[REDACTED]"}})",
       R"({"token":{"id":"k1","value":"[REDACTED]"}})"},
      {R"({"secret":{"value":{"deep":[")" + v + R"("]}}})", R"({"secret":{"value":"[REDACTED]"}})",
       R"({"secret":{"value":"[REDACTED]"}})"},
      {R"({"client_secret":[")" + v + R"("], "n": 1})",
       R"({"client_secret":["[REDACTED]"], "n": 1})",
       R"({"client_secret":["[REDACTED]"], "n": 1})"},
      // What the credential is stays.
      {R"({"auth":{"type":"none"}})", R"({"auth":{"type":"none"}})", R"({"auth":{"type":"none"}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(RedactText(tc.in), tc.text);
    EXPECT_EQ(internal::RedactBody(tc.in), tc.body);
    EXPECT_TRUE(nlohmann::json::accept(RedactText(tc.in)));
    const std::string line = RedactCommandLine("srv --config '" + tc.in + "'");
    EXPECT_EQ(line.find(v), std::string::npos) << line;
    EXPECT_EQ(line.find("QNESTED"), std::string::npos) << line;
  }
  EXPECT_EQ(RedactCommandLine(R"(srv --config '{"auth":{"type":"none"}}')"),
            R"(srv --config '{"auth":{"type":"none"}}')");

  // A body that is not one JSON document (a NUL after one, two documents, trailing bytes, a
  // truncated one): a credential member holding an array or an object is hidden too.
  const std::string doc =
      R"({"headers":{"Authorization":["QDUMPSECRET1"]},"api_key":["QDUMPSECRET2"]})";
  for (const std::string& body :
       {std::string(R"({"commands":[]})") + std::string(1, '\0') + doc,
        std::string(R"({"commands":[]} )") + doc, doc + "trailing", doc.substr(0, doc.size() - 3),
        std::string(R"(data: {"token":{"value":"QDUMPSECRET1"},"secret":["QDUMPSECRET2")")}) {
    SCOPED_TRACE(testing::PrintToString(body));
    for (const std::string& out : {internal::RedactBody(body), RedactText(body)}) {
      EXPECT_EQ(out.find("QDUMPSECRET"), std::string::npos) << testing::PrintToString(out);
    }
  }
}

// issue 65: the run's secrets are replaced inside a JSON text's tokens, on their decoded text:
// a secret of digits makes a number the string "[REDACTED]", one ending in a backslash never
// eats an escape, and a secret spelled with escapes is still found.
TEST(RunSecretsTest, Issue65JSONTextStaysJSONUnderTheList) {
  RegisterSecrets({"7364519", "tr4il\\", "q\"uo/te\u00e9x"});
  struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"id":7364519})", R"({"id":"[REDACTED]"})"},
      {R"({"a":"x","b":[87364519,1]})", R"({"a":"x","b":[87364519,1]})"},
      {R"({"a":"tr4il\"x"})", R"({"a":"tr4il\"x"})"},
      {R"({"a":"tr4il\\"})", R"({"a":"[REDACTED]"})"},
      {R"({"a":"q\"uo\/te\u00e9x"})", R"({"a":"[REDACTED]"})"},
      {R"({"tr4il\\": 1})", R"({"[REDACTED]": 1})"},
  };
  for (const auto& tc : cases) {
    const std::string out = RedactText(tc.in);
    EXPECT_EQ(out, tc.want) << tc.in;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    EXPECT_EQ(RedactText(out), out) << out;
  }
}

// issue 65: ordinary command lines come out as written and put nothing on the list; with the
// lines that do hold credentials registered beside them, the program's own texts (the health
// and UI addresses, the tunnel ID, type names, doctor's advice, a refused entry's hint) stay
// as written, while each registered credential is still masked wherever it stands whole.
TEST(RedactCommandLineTest, Issue65OrdinaryLinesAndTheProgramsOwnTextsStayAsWritten) {
  for (std::string_view line : {
           "srv --auth-host 127.0.0.1 --port 8080",
           "srv --auth-realm grellix --auth-provider github --auth-method oauth",
           "srv --key-size 2048 --key-algorithm rsa --token-budget 2000",
           "srv --password-policy strict --compatibility strict",
           "env AUTH_PROVIDER=github COOKIE_SECURE=true srv",
           "srv --secret-ref vault:kv/app",
           "docker run --user 1000:1000 img",
           "srv --at 12:30@utc",
           "srv --token env:RV12XTOK --port 1",
           "srv --token $GH_TOKEN --api-key ${API_KEY} --password=$DB_PASS",
           "sh -c 'GITHUB_TOKEN=$RV13XVAR exec srv --port 1'",
           "srv -H 'Authorization: Bearer $TOKEN' -H \"X-Api-Key: ${KEY}\"",
           "env GITHUB_TOKEN=${GITHUB_TOKEN} srv",
           "srv --config '{\"auth\":{\"type\":\"none\"}}'",
           "srv --keys 3 --tokens 12",
       }) {
    // As written and inside each wrapper a stdio command comes in.
    for (const std::string& wrapped :
         {std::string(line), "sh -c " + base::ShellQuote(line), "env A=1 " + std::string(line),
          "timeout 5 " + std::string(line), "bash -lc " + base::ShellQuote(line)}) {
      SCOPED_TRACE(wrapped);
      EXPECT_EQ(RedactCommandLine(wrapped), wrapped);
      EXPECT_TRUE(CommandLineSecrets(wrapped).empty())
          << testing::PrintToString(CommandLineSecrets(wrapped));
    }
  }
  // A password spelled like a shell's lower-case variable is still one.
  EXPECT_EQ(RedactText("password=$ecretPass"), "password=[REDACTED]");
  EXPECT_EQ(RedactCommandLine("srv --password $ecretPass"), "srv --password [REDACTED]");
  // A key's file names where the key is, no key (issue 75).
  EXPECT_EQ(RedactCommandLine("srv --ssh-key ./keys/id_ed25519"),
            "srv --ssh-key ./keys/id_ed25519");
  EXPECT_TRUE(CommandLineSecrets("srv --ssh-key ./keys/id_ed25519").empty());
  // Values the rule hides by over-reach are none of the run's secrets; these are.
  for (std::string_view line :
       {"mysql -uroot -p123456 appdb", "srv --auth-host 127.0.0.1", "srv --auth-realm grellix",
        "psql postgresql://deploy@db.example/x", "srv --token tk-WHOLE65-abc"}) {
    RegisterCommandLineSecrets(line);
  }
  for (std::string_view text : {
           "🩺 HEALTH URL: http://127.0.0.1:37253 (written to health.url)",
           "🌐 WEB UI: http://127.0.0.1:37253/ui",
           "\"tunnel_id\":\"tunnel_0123456789abcdef0123456789abcdef\"",
           "\"type\":\"grellix::di::Lifecycle\"",
           "ssh deploy@h.example -p 22 -- deploy",
           "export CONTROL_PLANE_API_KEY=...",
           "if your tunnel key already lives in another environment variable, map it with "
           "`export CONTROL_PLANE_API_KEY=$YOUR_EXISTING_TUNNEL_KEY_ENV`",
           "mcp config: invalid entry \"url=http://127.0.0.1:9/mcp,bogus\" (expected key=value)",
           "invalid harpoon target \"label=t,bogus\": expected key=value pairs",
           "Bearer token required",
           "the request needs a token: Bearer token missing",
       }) {
    EXPECT_EQ(RedactText(text), text);
  }
  // The registered credential embedded where its neighbours are delimiters.
  for (std::string_view text : {
           "http://u:tk-WHOLE65-abc@h/x",
           "Authorization: tk-WHOLE65-abc",
           "{\"k\":\"tk-WHOLE65-abc\"}",
           "--x='tk-WHOLE65-abc'",
           "?a=tk-WHOLE65-abc&b=1",
           "invalid key tk-WHOLE65-abc.",
           "\"a\\ntk-WHOLE65-abc\"",
           "v=%20tk-WHOLE65-abc%20",
           "mysql: 123456 refused",
           "password 123456, retry",
           "invalid key \u201ctk-WHOLE65-abc\u201d (123456)",
           "mysql: using a password on the command line: -p123456",
       }) {
    const std::string out = RedactText(text);
    EXPECT_EQ(out.find("tk-WHOLE65-abc"), std::string::npos) << out;
    EXPECT_EQ(out.find("123456"), std::string::npos) << out;
  }
}

// issue 65: the forms that were hidden before issue 53 are hidden again, in every wrapper: a
// percent-encoded query name, TOML's quoted value, a connection string's password of words
// after a first key of words; "--arg token V"; a whole command quoted as one program word in
// an error text is read by the command-line rule, however short its values.
TEST(RedactCommandLineTest, Issue65RegressionsAndQuotedProgramWords) {
  using Wrap = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Wrap>> wrappers = {
      {"bare", [](const std::string& l) { return l; }},
      {"sh -c", [](const std::string& l) { return "sh -c " + base::ShellQuote(l); }},
      {"bash -lc",
       [](const std::string& l) {
         return "bash -lc \"" + [&] {
           std::string out;
           for (char c : l) {
             if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
             out += c;
           }
           return out;
         }() + "\"";
       }},
      {"zsh -c bash -lc",
       [](const std::string& l) {
         std::string inner;
         for (char c : l) {
           if (c == '"' || c == '\\' || c == '$' || c == '`') inner += '\\';
           inner += c;
         }
         return "zsh -c " + base::ShellQuote("bash -lc \"" + inner + "\"");
       }},
      {"env A=1", [](const std::string& l) { return "env A=1 " + l; }},
  };
  const std::string v = "Q18704Za";
  for (std::string_view row : {
           "srv --port 8080 --url 'https://h.example/x?api%5Fkey=SEC' --log-level=debug",
           "srv --url https://h.example/x?api%5fkey=SEC&page=1",
           "srv --port 8080 --config \"token = \\\"SEC\\\"\" --log-level=debug",
           "srv --config token\\ =\\ \\\"SEC\\\"",
           "srv --config 'token = \"SEC\"'",
           "srv --config \"password = 'SEC'\"",
           "srv --conn 'Data Source=h;Password=SEC Q18212Zb;' --port 1",
           "srv --conn 'Server=h;User Id=u;Password=SEC Q18212Zb;'",
           "jq --arg token SEC '.'",
           "srv --arg api_key SEC --argjson secret SEC",
       }) {
    std::string line(row);
    for (size_t at = line.find("SEC"); at != std::string::npos; at = line.find("SEC", at)) {
      line.replace(at, 3, v);
    }
    for (const auto& [name, wrap] : wrappers) {
      const std::string wrapped = wrap(line);
      SCOPED_TRACE(wrapped);
      const std::string masked = RedactCommandLine(wrapped);
      EXPECT_EQ(masked.find(v), std::string::npos) << masked;
      EXPECT_EQ(masked.find("Q18212Zb"), std::string::npos) << masked;
      EXPECT_EQ(RedactCommandLine(masked), masked);
    }
  }
  EXPECT_EQ(RedactText("GET /x?api%5Fkey=K1&page=2"), "GET /x?api%5Fkey=[REDACTED]&page=2");
  EXPECT_EQ(RedactCommandLine("srv --conn 'Data Source=h;Password=a b;' --port 1"),
            "srv --conn 'Data Source=h;Password=[REDACTED];' --port 1");
  EXPECT_EQ(RedactCommandLine("jq --arg token V1 --arg name n '.'"),
            "jq --arg token [REDACTED] --arg name n '.'");
  // A short value in a whole command quoted as one program word.
  for (std::string_view command :
       {"srv --token ab12", "srv -H X-Api-Key:k9k9", "srv --token=zq7"}) {
    const std::string text = "mcpclient: start stdio command: exec: " + base::Quote(command) +
                             ": executable file not found in $PATH";
    const std::string out = RedactText(text);
    EXPECT_EQ(out.find(command.substr(command.size() - 3)), std::string::npos) << out;
    EXPECT_NE(out.find("executable file not found in $PATH"), std::string::npos) << out;
    EXPECT_EQ(RedactText(out), out);
  }
  EXPECT_EQ(RedactText("exec: \"srv --token ab12\": executable file not found in $PATH"),
            "exec: \"srv --token [REDACTED]\": executable file not found in $PATH");
  EXPECT_EQ(RedactText("exec: \"srv --port 1\": not found"), "exec: \"srv --port 1\": not found");
}

// issue 65: a shown line keeps its quotes and the words after a credential; masking a masked
// line changes nothing; a deep member list in a command word is read once (a value ends where
// its own map does), its credential still hidden.
TEST(RedactCommandLineTest, Issue65ShownLinesKeepTheirWordsAndDeepWordsAreReadOnce) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"srv 'machine h login u password SECRET1x' --x 'a b'",
       "srv 'machine h login u password [REDACTED]' --x 'a b'"},
      {"srv -H 'Authorization: Bearer B12345678' --port 8080 --name 'a b'",
       "srv -H 'Authorization: Bearer [REDACTED]' --port 8080 --name 'a b'"},
      {"srv -H 'Cookie: sid=C12345678' --port 8080", "srv -H 'Cookie: [REDACTED]' --port 8080"},
      {"srv --password password --port 1", "srv --password [REDACTED] --port 1"},
      {"srv password = hunter22 --port 1", "srv password = [REDACTED] --port 1"},
      {"srv '<password>P12345678</password>' --port 8080",
       "srv '<password>[REDACTED]</password>' --port 8080"},
      {"env -S 'srv '\\''machine h login u password SECRET1x'\\'' /token:SECRET2x "
       "--header='\\''X-Token: SECRET3x'\\'''",
       ""},
      {"sh -c 'srv --token QSECRET12345 --cfg \"<password>p</password>\"'",
       "sh -c 'srv --token [REDACTED] --cfg \"<password>[REDACTED]</password>\"'"},
      {"sh -c 'PYTHONUNBUFFERED=1 exec srv --token QSECRET12345 --dsn \"Host=h;Pwd=p\"'",
       "sh -c 'PYTHONUNBUFFERED=1 exec srv --token [REDACTED] --dsn \"Host=h;Pwd=[REDACTED]\"'"},
  };
  for (const auto& tc : cases) {
    const std::string out = RedactCommandLine(tc.in);
    if (!tc.want.empty()) {
      EXPECT_EQ(out, tc.want) << tc.in;
    }
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(RedactCommandLine(out), out) << out;
  }
  // The scripts' other credentials reach the list beside the shape's value.
  for (std::string_view line : {
           "sh -c 'srv --token QSECRET12345 --cfg \"<password>p</password>\"'",
           "bash -lc \"srv --api-key QSECRET12345 '<token>t</token>'\"",
           "sh -c 'A=1 srv --token QSECRET12345 --dsn \"Server=h;Password=p\"'",
           "env -S 'A=1 srv --token QSECRET12345 --dsn Host=h;Pwd=p'",
           "sh -c 'LOG=1 srv -H \"X-Api-Key: QSECRET12345\" \"Host=h;Pwd=p\"'",
       }) {
    SCOPED_TRACE(line);
    const std::vector<std::string> values = CommandLineSecrets(line);
    EXPECT_NE(std::find(values.begin(), values.end(), "QSECRET12345"), values.end())
        << testing::PrintToString(values);
    EXPECT_EQ(RedactCommandLine(line).find("QSECRET12345"), std::string::npos);
    for (const auto& v : values) EXPECT_EQ(v.find('"'), std::string::npos) << v;
  }
  // Nested member lists 8,000 deep, unquoted, beside the same depth as JSON.
  std::string open, close;
  for (int i = 0; i < 8000; ++i) {
    open += "{a:";
    close += "}";
  }
  const std::string deep = "srv --cfg " + open + "{token:QDEEP12345}" + close;
  const std::string masked = RedactCommandLine(deep);
  EXPECT_EQ(masked.find("QDEEP12345"), std::string::npos);
  EXPECT_EQ(masked, "srv --cfg " + open + "{token:[REDACTED]}" + close);
  const std::vector<std::string> args = RedactCommandArgs({"srv", "--cfg", open + "1" + close});
  EXPECT_EQ(args[2], open + "1" + close);
}

// The wrappers a stdio command's script comes in (issue 75): the script as the shell reads it.
std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
scriptWrappers() {
  return {
      {"sh -c", [](const std::string& l) { return "sh -c " + singleQuoted(l); }},
      {"bash -c", [](const std::string& l) { return "bash -c " + singleQuoted(l); }},
      {"bash -lc \"\"", [](const std::string& l) { return "bash -lc " + doubleQuoted(l); }},
      {"env -S", [](const std::string& l) { return "env -S " + singleQuoted(l); }},
      {"env A=1 sh -c", [](const std::string& l) { return "env A=1 sh -c " + singleQuoted(l); }},
      {"zsh -lc bash -c",
       [](const std::string& l) {
         return "zsh -lc " + doubleQuoted("bash -c " + singleQuoted(l));
       }},
  };
}

// issue 75: a credential glued to (or beside) each shell operator, in every place of a script
// and every wrapper: the list learns the value bare, the shown line masks only the value and
// keeps the operator and every other word of the script, and a server's echo of the bare value
// is masked once the line is registered.
TEST(RedactCommandLineTest, Issue75AScriptsWordEndsAtEachShellOperator) {
  struct Operator {
    std::string op;         // what follows the value
    std::string after;      // the words after it
    std::string open = "";  // what opens the script ("(" for ")")
  };
  const std::vector<Operator> operators = {
      {";", " echo done"}, {"|", "tee log"},        {"||", " echo failed"},
      {"&", " wait"},      {"&&", "echo ok"},       {">", "log"},
      {">>", " log"},      {"<", "/dev/null"},      {")", " echo done", "("},
      {"\n", "echo done"}, {" 2>&1", " | tee log"}, {";", "exec srv2 --port 9"},
  };
  // SEC is the value; each spelling is a whole command (or its start) of the script.
  const std::vector<std::string> spellings = {
      "srv --port 8080 --token SEC",
      "srv --port 8080 --token=SEC",
      "srv --port 8080 --api-key SEC",
      "srv --port 8080 -H X-Api-Key:SEC",
      "GITHUB_TOKEN=SEC",
      "export GITHUB_TOKEN=SEC",
      "srv --port 8080 --user u:SEC",
      "srv --port 8080 --url https://u:SEC@h.example/x",
  };
  int row = 0;
  for (const auto& spelling : spellings) {
    for (const auto& o : operators) {
      for (bool first : {true, false}) {
        for (const auto& [wrapper, wrap] : scriptWrappers()) {
          const std::string secret = "Op75v" + std::to_string(row++) + "x";
          std::string command = spelling;
          command.replace(command.find("SEC"), 3, secret);
          // The command first in the script, or after another.
          std::string script = o.open + (first ? "" : "cd /srv && ") + command + o.op + o.after;
          const std::string line = wrap(script);
          SCOPED_TRACE(line);
          const std::vector<std::string> values = CommandLineSecrets(line);
          EXPECT_NE(std::find(values.begin(), values.end(), secret), values.end())
              << testing::PrintToString(values);
          for (const auto& v : values) {
            EXPECT_EQ(v.find_first_of(";|&<>()\n "), std::string::npos) << v;
          }
          // Shown: the value masked where it stood, every other word as written.
          std::string want = script;
          // A URL's user information goes whole.
          const std::string hidden =
              spelling.find("://u:") != std::string::npos ? "u:" + secret : secret;
          want.replace(want.find(hidden), hidden.size(), "[REDACTED]");
          const std::string shown = RedactCommandLine(line);
          EXPECT_EQ(shown, wrap(want));
          EXPECT_EQ(RedactCommandLine(shown), shown);
          // A server's echo of the bare value.
          RegisterCommandLineSecrets(line);
          const std::string echo = RedactText("invalid token: " + secret);
          EXPECT_EQ(echo, "invalid token: [REDACTED]");
        }
      }
    }
  }
  EXPECT_GT(row, 1000);
  // Quoted values and words glued after an operator.
  for (std::string_view script : {
           "srv --token \"Op75q1x\";echo done",
           "srv --token 'Op75q2x'|tee log",
           "srv --token=\"Op75q3x\">log",
           "(srv --token Op75q4x)&&echo ok",
           "GITHUB_TOKEN=Op75q5x;export GITHUB_TOKEN;exec srv --port 8080",
           "TOKEN=Op75q6x|srv",
       }) {
    for (const auto& [wrapper, wrap] : scriptWrappers()) {
      const std::string line = wrap(std::string(script));
      SCOPED_TRACE(line);
      const std::vector<std::string> values = CommandLineSecrets(line);
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(values[0].size(), 7u) << values[0];
      const std::string shown = RedactCommandLine(line);
      EXPECT_EQ(shown.find(values[0]), std::string::npos) << shown;
      for (std::string_view kept : {"echo", "tee log", ">log", "ok", "export", "srv"}) {
        if (script.find(kept) != std::string_view::npos) {
          EXPECT_NE(shown.find(kept), std::string::npos) << kept;
        }
      }
    }
  }
}

// issue 75: a script that begins with a credential assignment is shown with its program and
// every word after it, only the value masked, and the value is what the list learns; outside
// a script place the assignment's value is still the whole word ("env 'TOKEN=a b' srv").
TEST(RedactCommandLineTest, Issue75AScriptThatBeginsWithAnAssignmentKeepsItsProgram) {
  for (std::string_view name : {"GITHUB_TOKEN", "API_KEY", "DB_PASSWORD", "SECRET"}) {
    for (std::string_view rest : {" srv --port 8080", " npx -y @scope/server", " exec srv"}) {
      for (const auto& [wrapper, wrap] : scriptWrappers()) {
        const std::string script = std::string(name) + "=As75val1" + std::string(rest);
        const std::string line = wrap(script);
        SCOPED_TRACE(line);
        EXPECT_EQ(RedactCommandLine(line),
                  wrap(std::string(name) + "=[REDACTED]" + std::string(rest)));
        const std::vector<std::string> values = CommandLineSecrets(line);
        EXPECT_NE(std::find(values.begin(), values.end(), "As75val1"), values.end())
            << testing::PrintToString(values);
        for (const auto& v : values) EXPECT_EQ(v.find(' '), std::string::npos) << v;
      }
    }
  }
  EXPECT_EQ(RedactCommandLine("zsh -lc 'GITHUB_TOKEN=As75v2 npx -y @scope/server'"),
            "zsh -lc 'GITHUB_TOKEN=[REDACTED] npx -y @scope/server'");
  EXPECT_EQ(RedactCommandLine("env -S'GITHUB_TOKEN=As75v3 srv --port 8080'"),
            "env -S'GITHUB_TOKEN=[REDACTED] srv --port 8080'");
  // An interpreter named after the shell takes its own code flag back.
  EXPECT_EQ(RedactCommandLine("bash -lc \"exec sh s.sh python3 -c 'run(As75v4)' -v\""),
            "bash -lc \"exec sh s.sh python3 -c [REDACTED] -v\"");
  // An assignment word is no script: env sets the whole value.
  EXPECT_EQ(RedactCommandLine("env 'API_KEY=my pass phrase' srv"), "env API_KEY=[REDACTED] srv");
  const std::vector<std::string> values = CommandLineSecrets("env 'API_KEY=my pass phrase' srv");
  EXPECT_NE(std::find(values.begin(), values.end(), "my pass phrase"), values.end());
}

// issue 75: the names that say who a credential is for, what it is called, where it comes from
// or a hint about it, and a reference, hide nothing and put nothing on the list, in every
// wrapper and spelling; the program's own texts stay as written beside them. The names that do
// name a credential still hide their value.
TEST(RedactCommandLineTest, Issue75NamesOfWhatACredentialIsForKeepTheirValue) {
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"--oauth-audience", "grellix"},
      {"--token-audience", "api://mcp"},
      {"--api-key-header", "X-Api-Key"},
      {"--token-header", "Authorization"},
      {"--key-alias", "grellix-signing"},
      {"--credential-source", "vault"},
      {"--secret-engine", "kv-v2"},
      {"--auth-tenant", "contoso"},
      {"--auth-scope", "mcp.read"},
      {"--auth-user", "deploy"},
      {"--password-hint", "the-usual-one"},
      {"--password", "file:/run/secrets/pw"},
      {"--token", "${TOK:-none}"},
      {"--token", "${gh_token}"},
      {"--auth", "none"},
      {"--tls-key", "./certs/srv-key.pem"},
      {"--key", "./client-key.pem"},
      {"--ssl-key", "/etc/ssl/private/srv.key"},
  };
  const std::vector<std::string> assignments = {
      "API_KEY_HEADER=X-Api-Key", "TOKEN_AUDIENCE=api://mcp",
      "AUTH_TENANT=contoso",      "-Djavax.net.ssl.keyStore=/etc/ks.p12",
      "SECRET_ENGINE=kv-v2",      "PASSWORD_HINT=usual",
  };
  std::vector<std::string> lines;
  for (const auto& [flag, value] : flags) {
    lines.push_back("srv " + flag + " " + value + " --port 8080");
    lines.push_back("srv " + flag + "=" + value + " --port 8080");
  }
  for (const auto& a : assignments) lines.push_back("env " + a + " srv --port 8080");
  for (const auto& a : assignments) lines.push_back(a + " srv --port 8080");
  lines.push_back("srv --json '{\"auth\":{\"type\":\"none\"},\"keys\":[]}'");
  lines.push_back("srv --yaml 'auth: none'");
  lines.push_back("srv --callback 'https://h.example/cb?state=xyz&code_challenge_method=S256'");
  for (const auto& line : lines) {
    for (const std::string& wrapped :
         {line, "sh -c " + base::ShellQuote(line), "bash -c " + base::ShellQuote(line),
          "env A=1 " + line, "zsh -lc " + doubleQuoted("bash -c " + singleQuoted(line))}) {
      SCOPED_TRACE(wrapped);
      EXPECT_EQ(RedactCommandLine(wrapped), wrapped);
      EXPECT_TRUE(CommandLineSecrets(wrapped).empty())
          << testing::PrintToString(CommandLineSecrets(wrapped));
      RegisterCommandLineSecrets(wrapped);
    }
    // A text that quotes the line reads it as written too.
    EXPECT_EQ(RedactText(line), line);
    EXPECT_EQ(RedactText("{\"command\":" + doubleQuoted(line) + "}"),
              "{\"command\":" + doubleQuoted(line) + "}");
  }
  // The program's own lines and other channels' words, with every line above registered.
  for (std::string_view text : {
           "\U0001F7E2 grellix started",
           "\"type\":\"grellix::di::Lifecycle\"",
           "missing header X-Api-Key",
           "audience api://mcp does not match",
           "reading file:/run/secrets/pw failed",
           "srv --auth-header-name X-Api-Key",
           "tenant contoso, scope mcp.read, user deploy",
       }) {
    EXPECT_EQ(RedactText(text), text);
  }
  // Names of a credential keep hiding it, beside the names above.
  for (std::string_view line : {
           "srv --oauth-token Nm75tok1",
           "srv --audience-token Nm75tok1",
           "srv --api-key Nm75tok1",
           "srv --auth-header Nm75tok1",
           "srv --authorization-header Nm75tok1",
           "srv --user-token Nm75tok1",
           "srv --source-password Nm75tok1",
           "API_KEY=Nm75tok1 srv",
           "srv --password Nm75tok1",
           "srv --token $gh_token1",
           "srv --token ${TOK:-Nm75tok1}",
           "srv --auth Nm75tok1",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(RedactCommandLine(line).find("Nm75tok1"), std::string::npos)
        << RedactCommandLine(line);
  }
}

// issue 75: in a free text, a header's value ends where the text goes on to another header or
// a " | "; after a one-word scheme at the word's end. Only the credential is hidden.
TEST(RedactTextTest, Issue75AHeadersValueEndsWhereTheTextGoesOn) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"refused; headers: Host: h.example | Accept: */* | Authorization: Basic dTpwYXNz | "
       "Cookie: a=1; sid=Hd75c | X-Trace: t1",
       "refused; headers: Host: h.example | Accept: */* | Authorization: Basic [REDACTED] | "
       "Cookie: [REDACTED] | X-Trace: t1"},
      {"Authorization: Bearer Hd75tok was refused", "Authorization: Bearer [REDACTED] was refused"},
      {"Authorization: Custom Hd75tok Accept: */*", "Authorization: [REDACTED] Accept: */*"},
      {"Authorization: Digest username=\"u\", response=\"r\" | Host: h",
       "Authorization: Digest [REDACTED] | Host: h"},
      {"Cookie: sid=a|b; x=1", "Cookie: [REDACTED]"},
      {"Authorization: Bearer \"Hd75tok\"", "Authorization: Bearer [REDACTED]\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactText(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace grellix::log
