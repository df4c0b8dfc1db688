#include "base/text.h"

#include <gtest/gtest.h>

namespace grellix::base {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},  // printable Unicode kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji kept
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},          // format character
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate encoding is invalid
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"1x", R"("1x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xc2\xa0\xe3\x80\x80value\xe2\x80\x83\xc2\x85", "value"},  // NBSP, ideographic, em
      {"\xe2\x80\x8bvalue", "\xe2\x80\x8bvalue"},                  // ZWSP is not a space
      {" \xff ", "\xff"},
      {"   ", ""},
      {"a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, ParseBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true);
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false);
  for (const char* s : {"", "yes", "tRUE", " true", "2"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().what(), "strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
  }
}

TEST(TextTest, Atoi) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+42", 42, ""},
      {"-17", -17, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-99999999999999999999", 0,
       R"(strconv.Atoi: parsing "-99999999999999999999": value out of range)"},
      {"", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"-", 0, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"1_000", 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {" 1", 0, R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = Atoi(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().what();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().what(), c.err);
    }
  }
}

TEST(TextTest, CaseAndSplitting) {
  EXPECT_EQ(ToLower("MaIn-\xc3\x89T\xc3\x89"), "main-\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(ToUpper("harpoon"), "HARPOON");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFoldASCII("Content-Type", "content-typ"));

  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split("a=>b=>", "=>"), (V{"a", "b", ""}));
  EXPECT_EQ(SplitN("k=v=w", "=", 2), (V{"k", "v=w"}));
  EXPECT_EQ(SplitN("k=v", "=", 0), V{});
  EXPECT_EQ(Fields("  npx  -y\tserver\n"), (V{"npx", "-y", "server"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ", "), "");
}

TEST(TextTest, CleanAndJoinPath) {
  struct Case {
    std::string in, want;
  };
  const Case clean[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"./a/", "a"},
      {"abc/def/../../../ghi", "../ghi"},
      {"a/b/c/./../d", "a/b/d"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/etc/", "../tmp", "x"}), "/tmp/x");
  EXPECT_EQ(JoinPath({"", "/x"}), "/x");
}

TEST(TextTest, ShellQuoteQuotesAllButPlainWords) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/usr/bin/grellix", "/usr/bin/grellix"},
      {"a-b_c@d%e+f=g:h,i.j", "a-b_c@d%e+f=g:h,i.j"},
      {"", "''"},
      {"my dir", "'my dir'"},
      {"it's", "'it'\\''s'"},
      {"/tmp/p;id>o", "'/tmp/p;id>o'"},
      {"~/x", "'~/x'"},
      {"a{b}#c", "'a{b}#c'"},
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
  EXPECT_EQ(ShellJoin({"grellix", "doctor", "--profile-dir", "/a b;c", "it's"}),
            "grellix doctor --profile-dir '/a b;c' 'it'\\''s'");
  EXPECT_EQ(ShellJoin({}), "");
}

// Each word knows where it is spelled, so a shown line can be rewritten word by word.
TEST(TextTest, SplitCommandWordsKeepsWhereEachWordIsSpelled) {
  const std::string line = "  srv 'a b'\"c\" x\\ y '' -v\t";
  std::string error = "stale";
  auto words = SplitCommandWords(line, &error);
  EXPECT_EQ(error, "");
  std::vector<std::string> texts, spellings;
  for (const auto& w : words) {
    texts.push_back(w.text);
    spellings.push_back(line.substr(w.begin, w.end - w.begin));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"srv", "a bc", "x y", "-v"}));
  EXPECT_EQ(spellings, (std::vector<std::string>{"srv", "'a b'\"c\"", "x\\ y", "-v"}));

  // An unterminated quote runs to the end of the line.
  words = SplitCommandWords("srv --token 'T U", &error);
  EXPECT_EQ(error, "unterminated quoted string");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2].text, "T U");
  EXPECT_EQ(words[2].end, 16u);
  words = SplitCommandWords("srv \\", &error);
  EXPECT_EQ(error, "unterminated escape sequence");
  EXPECT_EQ(words.size(), 1u);
  EXPECT_TRUE(SplitCommandWords(" \t").empty());
}

// issue 47: a script of bash or zsh is read as they read it: $'...' with its escapes, $"..."
// as "..."; the program's own splitter keeps "$" as a letter.
TEST(TextTest, SplitCommandWordsReadsAShellScriptsQuoting) {
  struct {
    std::string line;
    std::vector<std::string> script, command;
  } cases[] = {
      {R"(srv $'--token' T)", {"srv", "--token", "T"}, {"srv", "$--token", "T"}},
      {R"(srv -H $'X-Api-Key: K' -v)",
       {"srv", "-H", "X-Api-Key: K", "-v"},
       {"srv", "-H", "$X-Api-Key: K", "-v"}},
      {R"(a $"x y"z)", {"a", "x yz"}, {"a", "$x yz"}},
      {R"($'a\tb\n' $'it\'s' $'\x41\101\u00e9\cA' $'\q')",
       {"a\tb\n", "it's", "AA\xc3\xa9\x01", "\\q"},
       {}},
      {R"(x$'--to'"ken" $)", {"x--token", "$"}, {"x$--token", "$"}},
      // issue 65: inside "..." bash keeps a backslash before any character but $ ` " \ and a
      // newline; it ends a $'...' text at the NUL it makes.
      {R"(srv "\a\$\"\\" "\Qv")", {"srv", "\\a$\"\\", "\\Qv"}, {"srv", "a$\"\\", "Qv"}},
      {R"(a $'b\0c'd $'\x00x'y $'e\u0000f')", {"a", "bd", "y", "e"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error = "stale";
    std::vector<std::string> got;
    for (auto& w : SplitCommandWords(c.line, WordSyntax::kShellScript, &error)) {
      got.push_back(w.text);
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, c.script);
    if (c.command.empty()) continue;
    got.clear();
    for (auto& w : SplitCommandWords(c.line, &error)) got.push_back(w.text);
    EXPECT_EQ(got, c.command);
  }
  std::string error;
  auto words = SplitCommandWords("srv $'T U", WordSyntax::kShellScript, &error);
  EXPECT_EQ(error, "unterminated quoted string");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].text, "T U");
  // The spelling of a word still spans its quotes.
  const std::string line = "srv $'a b' c";
  words = SplitCommandWords(line, WordSyntax::kShellScript, &error);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(line.substr(words[1].begin, words[1].end - words[1].begin), "$'a b'");
}

// issue 75: a script's word ends where the shell ends it, at an unquoted operator, and the
// operators are words of their own; quoted, escaped or outside a script they are letters.
TEST(TextTest, SplitCommandWordsEndsAScriptsWordAtAnOperator) {
  struct {
    std::string line;
    std::vector<std::string> script;
  } cases[] = {
      {"srv --token V; echo done", {"srv", "--token", "V", ";", "echo", "done"}},
      {"srv --token=V;echo done", {"srv", "--token=V", ";", "echo", "done"}},
      {"srv --token V|tee log", {"srv", "--token", "V", "|", "tee", "log"}},
      {"srv --token V||x", {"srv", "--token", "V", "||", "x"}},
      {"srv --token V&", {"srv", "--token", "V", "&"}},
      {"srv --token V&&echo ok", {"srv", "--token", "V", "&&", "echo", "ok"}},
      {"srv --token V>log", {"srv", "--token", "V", ">", "log"}},
      {"srv --token V>>log 2>&1", {"srv", "--token", "V", ">>", "log", "2", ">&", "1"}},
      {"srv --token V<in", {"srv", "--token", "V", "<", "in"}},
      {"(srv --token V)", {"(", "srv", "--token", "V", ")"}},
      {"GITHUB_TOKEN=V; export GITHUB_TOKEN", {"GITHUB_TOKEN=V", ";", "export", "GITHUB_TOKEN"}},
      {"srv --token \"V\";echo", {"srv", "--token", "V", ";", "echo"}},
      {"srv --token V\necho done", {"srv", "--token", "V", "echo", "done"}},
      {"srv 'a;b' \"c|d\" e\\&f", {"srv", "a;b", "c|d", "e&f"}},
      {"srv --token $(cat f)", {"srv", "--token", "$(cat", "f", ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error = "stale";
    std::vector<std::string> got;
    for (auto& w : SplitCommandWords(c.line, WordSyntax::kShellScript, &error)) {
      EXPECT_EQ(c.line.substr(w.begin, w.end - w.begin).find_first_of(" \t\n"), std::string::npos)
          << w.text;
      got.push_back(w.text);
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(got, c.script);
  }
  // A command (no shell) keeps them in its words: the child gets "V;".
  std::vector<std::string> got;
  for (auto& w : SplitCommandWords("srv --token V; echo")) got.push_back(w.text);
  EXPECT_EQ(got, (std::vector<std::string>{"srv", "--token", "V;", "echo"}));
}

// issue 47: one rule for every name of a credential, by its word parts; the words the rule
// leaves alone stay readable.
TEST(TextTest, IsSensitiveNameReadsWordParts) {
  for (std::string_view name : {"token",
                                "--token",
                                "--api-key",
                                "api_key",
                                "apikey",
                                "APIKEY",
                                "X-API-KEY",
                                "--apiKey",
                                "--accessToken",
                                "--clientSecret",
                                "client-secret",
                                "--passphrase",
                                "--jwt",
                                "JWT",
                                "--cookie",
                                "Set-Cookie",
                                "DB_PASS",
                                "SMTP_PASS",
                                "--pass",
                                "--db-pass",
                                "GITHUB_PAT",
                                "--pat",
                                "--github-pat",
                                "CREDS",
                                "--creds",
                                "credentials",
                                "X-Auth",
                                "--auth",
                                "AUTH",
                                "Authentication",
                                "Authorization",
                                "Proxy-Authorization",
                                "X-JWT",
                                "--bearer",
                                "--oauth2-bearer",
                                "OAuth2Token",
                                "oauth",
                                "X-Tunnel-Shard-Token",
                                "shardToken",
                                "PGPASSWORD",
                                "MYSQL_PWD",
                                "user_pwd",
                                "passwd",
                                "DB_PW",
                                "SESSION_COOKIE",
                                "AWS_SECRET_ACCESS_KEY",
                                "--private-key",
                                "-Dapi.key",
                                "control-plane.api-key",
                                "X-Goog-Api-Key",
                                "Ocp-Apim-Subscription-Key",
                                "--basic-auth",
                                "XAuthToken"}) {
    EXPECT_TRUE(IsSensitiveName(name)) << name;
    EXPECT_TRUE(IsSensitiveQueryName(name)) << name;
  }
  for (std::string_view name : {"",
                                "--port",
                                "X-Request-Id",
                                "Content-Type",
                                "Accept",
                                "User-Agent",
                                "Mcp-Session-Id",
                                "X-Client-Request-Id",
                                "--author",
                                "author",
                                "--path",
                                "PATH",
                                "--passive",
                                "passive",
                                "--authority",
                                "--log-level",
                                "--name",
                                "HOME",
                                "KEYCLOAK_URL",
                                "--keyboard",
                                "--max-tokens",
                                "-t",
                                "-k",
                                "-p",
                                "-u",
                                "--session",
                                "X-Session-Id",
                                "state",
                                "code",
                                "barcode",
                                "Www-Authenticate",
                                "--passthrough"}) {
    EXPECT_FALSE(IsSensitiveName(name)) << name;
  }
  // issue 53: the plural keys, pswd, pword and passcode; run-together words that only end like
  // a credential, and names of where or what a credential is, are none.
  for (std::string_view name :
       {"--api-keys", "API_KEYS", "X-Api-Keys", "apiKeys", "--pswd", "DB_PSWD", "--pword",
        "SMTP_PASSCODE", "dbpassword", "storepass", "SSHPASS"}) {
    EXPECT_TRUE(IsSensitiveName(name)) << name;
    EXPECT_TRUE(IsSensitiveQueryName(name)) << name;
  }
  for (std::string_view name : {"--compat",           "--bypass-cache",
                                "--compass",          "--hotkey",
                                "--monkey-patch",     "OLDPWD",
                                "--key-id",           "--key-file",
                                "--public-key",       "--sort-key",
                                "--primary-key",      "--auth-url",
                                "--auth-type",        "--token-endpoint",
                                "--token-url",        "--token-ttl",
                                "--token-limit",      "--cookie-jar",
                                "--cookie-domain",    "--secret-name",
                                "--credentials-file", "--password-min-length",
                                "--api-key-env",      "SSH_AUTH_SOCK",
                                "AUTH_MODE",          "token_type"}) {
    EXPECT_FALSE(IsSensitiveName(name)) << name;
  }
  // issue 75: a last part that says who the credential is for, whose it is, what it is called
  // or where it comes from names none; a header after the credential it carries is its name,
  // after auth the authorization header itself.
  for (std::string_view name :
       {"--oauth-audience", "--token-audience", "--api-key-header", "--token-header", "--key-alias",
        "--credential-source", "--secret-engine", "--auth-tenant", "--auth-scope", "--auth-user",
        "--password-hint", "API_KEY_HEADER", "TOKEN_AUDIENCE", "--secret-reference", "X-Auth-User",
        "tokenAudience", "--cookie-headers", "SECRET_SOURCES"}) {
    EXPECT_FALSE(IsSensitiveName(name)) << name;
  }
  for (std::string_view name :
       {"--auth-header", "--authorization-header", "--bearer-header", "--audience-token",
        "--user-password", "--header-token", "--source-key", "--hint-secret", "--oauth",
        "--tenant-api-key", "USER_TOKEN", "X-Auth-Token"}) {
    EXPECT_TRUE(IsSensitiveName(name)) << name;
  }
  // A URL's query names also a signature, a session and the authorization code.
  for (std::string_view name : {"X-Amz-Signature", "sig", "sessionId", "session", "JSESSIONID",
                                "PHPSESSID", "sid", "code"}) {
    EXPECT_TRUE(IsSensitiveQueryName(name)) << name;
  }
  for (std::string_view name : {"barcode", "state", "page", "design", "author"}) {
    EXPECT_FALSE(IsSensitiveQueryName(name)) << name;
  }
}

// issue 48: user information runs to the last "@" before the host.
TEST(TextTest, MaskURLSecretsHidesUserInfoToTheLastAt) {
  EXPECT_EQ(MaskURLSecrets("http://me@corp.example:pw-SECRET@127.0.0.1:9/x?token=T&a=1"),
            "http://***@127.0.0.1:9/x?token=***&a=1");
  EXPECT_EQ(MaskURLSecrets("entry url=https://u:p@ss-SECRET@h/x,next"),
            "entry url=https://***@h/x,next");
  EXPECT_EQ(MaskURLSecrets("https://h/x?X-Amz-Signature=S&sessionId=I&page=2"),
            "https://h/x?X-Amz-Signature=***&sessionId=***&page=2");
}

// issue 65: the one URL-refusal form hides everything from "scheme://" to the last "@" before
// the next URL, whatever the password holds, and keeps what names the mistake readable.
// issue 75: a scheme-relative "//user:password@host" loses its user information wherever it
// stands (a value, an entry, a list), whatever the password holds; a "//" inside a path is no
// URL's start.
TEST(TextTest, Issue75MaskURLValueReadsSchemeRelativeUserInfo) {
  EXPECT_EQ(MaskURLValue("//pu:Pi75rel@127.0.0.1:9"), "//***@127.0.0.1:9");
  EXPECT_EQ(MaskURLValue("//pu:Pi75rel@127.0.0.1:9", "[REDACTED]"), "//[REDACTED]@127.0.0.1:9");
  EXPECT_EQ(MaskURLValue("localhost,//pu:Pi75np@h.example"), "localhost,//***@h.example");
  EXPECT_EQ(MaskURLValue("label=t,url=//u:Rf75pw@127.0.0.1:9/mcp,desc=x"),
            "label=t,url=//***@127.0.0.1:9/mcp,desc=x");
  EXPECT_EQ(MaskURLValue("//u:a#Pw75 b@h/x?q=1"), "//***@h/x?q=1");
  EXPECT_EQ(MaskURLValue("//u:a/Pw75?b@h/x"), "//***@h/x");
  EXPECT_EQ(MaskURLValue("a,//u:Pw75a@h1,//v:Pw75b@h2"), "a,//***@h1,//***@h2");
  for (std::string_view kept : {"//h.example/x", "/srv//data@2", "a,//h/x"}) {
    EXPECT_EQ(MaskURLValue(kept), kept);
  }
}

TEST(TextTest, MaskURLValueHidesAnyPassword) {
  for (std::string_view c : {"#", "?", "/", "\\", " ", "\"", "<", ">", "\t", "\n", ": ", "@"}) {
    const std::string url = "http://u:a" + std::string(c) + "PW65x@127.0.0.1:9/x?token=T&a=1";
    const std::string shown = MaskURLValue(url);
    EXPECT_EQ(shown, "http://***@127.0.0.1:9/x?token=***&a=1") << url;
    EXPECT_EQ(MaskURLValue(url, "[REDACTED]"), "http://[REDACTED]@127.0.0.1:9/x?token=***&a=1");
    const std::string entry = "label=t,url=" + url + ",desc=d";
    EXPECT_EQ(MaskURLValue(entry).find("PW65x"), std::string::npos) << entry;
  }
  // Two URLs in one entry: each keeps its own host.
  EXPECT_EQ(MaskURLValue("url=http://h/mcp,http-proxy=http://px:a#b@p:3128"),
            "url=http://h/mcp,http-proxy=http://***@p:3128");
  EXPECT_EQ(MaskURLValue("127.0.0.1:3001/mcp"), "127.0.0.1:3001/mcp");
  EXPECT_EQ(MaskURLValue("http://127.0.0.1:9/mcp,bogus"), "http://127.0.0.1:9/mcp,bogus");
}

// issue 65: a port check never quotes the start of a password.
TEST(TextTest, CheckURLPortNamesACutPassword) {
  for (std::string_view c : {"#", "?", "/"}) {
    auto st = CheckURLPort("http://u:a" + std::string(c) + "PW65@127.0.0.1:9/x");
    ASSERT_FALSE(st);
    EXPECT_EQ(std::string(st.error().what()).find(":a"), std::string::npos) << st.error().what();
    EXPECT_NE(std::string(st.error().what()).find("write it as %"), std::string::npos);
  }
  EXPECT_EQ(std::string(CheckURLPort("http://h:80x/p").error().what()),
            "invalid port \":80x\" after host");
}

TEST(TextTest, Base64Encode) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("u"), "dQ==");
  EXPECT_EQ(Base64Encode("u:"), "dTo=");
  EXPECT_EQ(Base64Encode("u:p"), "dTpw");
  EXPECT_EQ(Base64Encode("mu:SRVPWecho77"), "bXU6U1JWUFdlY2hvNzc=");
  EXPECT_EQ(Base64Encode("\xff\xfe"), "//4=");
}

TEST(TextTest, DecodeRune) {
  EXPECT_EQ(DecodeRune("").size, 0u);
  auto d = DecodeRune("\xe2\x82\xac!");
  EXPECT_EQ(d.rune, U'\u20ac');
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("\xc0\x80");  // overlong
  EXPECT_EQ(d.rune, 0xFFFDu);
  EXPECT_EQ(d.size, 1u);
  std::string out;
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(TextTest, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {":0", "", "0", ""},
      {"host:", "host", "", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"[]:1", "", "1", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().what(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().what();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "0"), "[::1]:0");
  EXPECT_EQ(JoinHostPort("", "8080"), ":8080");
}

TEST(TextTest, CheckURLPort) {
  struct Case {
    std::string_view url;
    std::string_view err;  // "" when the port passes
  };
  const Case cases[] = {
      {"http://h/p", ""},
      {"http://h:8080/p", ""},
      {"http://h:/p", ""},
      {"http://h:65535", ""},
      {"https://user:pa:ss@h:443/p?x=1:2#f:3", ""},
      {"http://[::1]:8080/", ""},
      {"http://[::1]/", ""},
      {"mailto:a@b", ""},
      {"/relative:80x/path", ""},
      {"http://127.0.0.1:bad/", R"(invalid port ":bad" after host)"},
      {"http://h:80x/p", R"(invalid port ":80x" after host)"},
      {"http://h:99999/p", R"(invalid port ":99999" after host)"},
      {"http://h:65536", R"(invalid port ":65536" after host)"},
      {"http://alice:s3cret@proxy.corp:99999", R"(invalid port ":99999" after host)"},
      {"http://[::1]:x/", R"(invalid port ":x" after host)"},
      {"http://h:-1/", R"(invalid port ":-1" after host)"},
  };
  for (const auto& c : cases) {
    auto st = CheckURLPort(c.url);
    EXPECT_EQ(st ? "" : st.error().what(), c.err) << c.url;
  }
}

TEST(TextTest, ToValidUTF8ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xef\xbf\xbd"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},                // a cut sequence: one per byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, VisibleControlsKeepsOnlyNewlineAndTab) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"line one\n\tline two", "line one\n\tline two"},
      {"\x1b]52;c;ZWNobw==\x07", "\\x1b]52;c;ZWNobw==\\x07"},
      {"\x1b[2J\x1b[8mhidden", "\\x1b[2J\\x1b[8mhidden"},
      {"a\rb\x7f", "a\\x0db\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"bad \x9b byte", "bad \\x9b byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleControls(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace grellix::base
