// Text helpers that behave exactly like the Go standard library functions our messages and
// configuration grammar are written against.
//
//   Quote("a\tb")            -> "\"a\\tb\""        (the %q of our messages)
//   TrimSpace("\u00a0 x \n") -> "x"                (Unicode white space)
//   ParseBool("T")           -> true;  Atoi("-12") -> -12
//   CleanPath("a/../b//c/")  -> "b/c";  JoinPath({"a", "", "b"}) -> "a/b"
//   SplitHostPort("[::1]:80") -> {"::1", "80"};  JoinHostPort("::1", "80") -> "[::1]:80"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grellix::base {

// One UTF-8 step: the rune at the front of s and its byte length. Invalid or truncated input
// gives U+FFFD with length 1 (length 0 for empty input), as Go's utf8.DecodeRuneInString.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsSpace and unicode.IsPrint.
bool IsSpaceRune(char32_t r);
bool IsPrintRune(char32_t r);

// s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, one
// replacement per byte (as Go's encoding/json writes such bytes).
std::string ToValidUTF8(std::string_view s);

// Text for a terminal: C0 controls other than newline and tab, DEL and C1 controls written as
// visible escapes (ESC as \x1b, U+009B as \u009b), bytes that are not UTF-8 as \xNN; the
// rest as it is. ("\x1b]0;t\x07" -> "\\x1b]0;t\\x07")
std::string VisibleControls(std::string_view s);

// Go strings.TrimSpace: strips leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Go strconv.Quote: a double-quoted Go string literal; printable Unicode stays as it is,
// invalid bytes become \xNN, other non-printable runes \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Go strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
// Error: strconv.ParseBool: parsing "x": invalid syntax
Result<bool> ParseBool(std::string_view s);

// Go strconv.Atoi (64-bit int): base 10, optional sign, no underscores.
// Errors: strconv.Atoi: parsing "x": invalid syntax | value out of range
Result<int64_t> Atoi(std::string_view s);

// Go strings.ToLower / ToUpper (Unicode simple case mapping; invalid bytes become U+FFFD).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only case-insensitive comparison (header names, schemes).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Go strings.Split with a non-empty separator: "" gives {""}; "a,,b" gives {"a","","b"}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go strings.SplitN: n < 0 is unlimited, n == 0 gives no pieces.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Go strings.Fields: pieces separated by runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// One word for a POSIX shell: kept as it is when it consists only of
// [A-Za-z0-9_@%+=:,./-], else single-quoted with each ' written as '\''; "" gives ''.
std::string ShellQuote(std::string_view word);
// The words joined by blanks, each through ShellQuote: a command line that, pasted into a
// shell, runs exactly these words ({"ls", "a b"} -> "ls 'a b'").
std::string ShellJoin(const std::vector<std::string>& words);

// The words of a command line as a stdio child is started with them, shell-like but without a
// shell: single quotes keep everything literal; inside double quotes a backslash makes the next
// byte literal; outside quotes a backslash escapes and blanks (space, tab, CR, LF) separate
// words. No variables, no globbing; an empty word ('') is no word. The line is trimmed of
// Unicode white space first. Each word keeps where it is spelled in the line, [begin, end).
//
//   SplitCommandWords(R"(python "my server.py" -v)") -> {"python", 0, 6}, {"my server.py", 7, 20},
//                                                       {"-v", 21, 23}
//
// *error, when given, is set to "unterminated escape sequence" or "unterminated quoted string"
// for such a line (else cleared); the unterminated word then runs to the end of the line.
struct CommandWord {
  std::string text;
  size_t begin = 0;
  size_t end = 0;
};
std::vector<CommandWord> SplitCommandWords(std::string_view line, std::string* error = nullptr);
// kShellScript reads a script as bash and zsh do (the script of "bash -c", "zsh -lc"): also
// $'...' with its ANSI-C escapes (\n, \t, \', \xHH, \0NNN, \uHHHH, \cX...) and $"..." as
// "...", and a word ends at an unquoted ";", "|", "&", "<", ">", "(" or ")" as at a blank, a run
// of them a word of its own ("srv --token V;echo" -> srv, --token, V, ;, echo; "$(" stays in
// its word). kCommand is the splitter above, which starts the child: no operators.
enum class WordSyntax { kCommand, kShellScript };
std::vector<CommandWord> SplitCommandWords(std::string_view line, WordSyntax syntax,
                                           std::string* error = nullptr);

// Go path.Clean: lexical clean-up of a slash-separated path ("" gives ".").
std::string CleanPath(std::string_view p);
// Go filepath.Join on Unix: joins the non-empty elements with "/" and cleans the result;
// all elements empty gives "".
std::string JoinPath(const std::vector<std::string_view>& elems);

// Go net.SplitHostPort: "host:port", "[v6]:port", ":port" (empty host) and "host:" (empty
// port) split; errors as Go's AddrError ("address x: missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in address").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// The port of a listen address as the listener reads it: SplitHostPort's split, then up to
// five digits no larger than 65535 (an empty port is 0, an ephemeral one); else "address A:
// invalid port". The host is not looked up.
Result<uint16_t> ListenPort(std::string_view addr);
// Go net.JoinHostPort: a host holding ':' goes inside square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The text with the user information of every URL in it ("scheme://user:pw@host", up to the
// last "@" before the host) and the values of the query parameters IsSensitiveQueryName takes
// replaced by "***", for error texts and messages that quote a URL or a whole entry.
std::string MaskURLSecrets(std::string_view text);
// The one form a refusal (or a copy of a captured value) quotes a URL in: MaskURLSecrets, and
// then everything from a "scheme://" to the last "@" before the next one is replaced by mask,
// whatever it holds: a password holding "#", "?", "/", "\\", a blank, a quote or "<" ends the
// authority by the grammar, yet it is plainly a password. A scheme-relative "//user:pw@host"
// (a "//" at the start or after what ends no scheme) is read the same way.
//   MaskURLValue("http://u:a#pw@h:1/x") -> "http://***@h:1/x"
//   MaskURLValue("//u:pw@h:1/x")        -> "//***@h:1/x"
std::string MaskURLValue(std::string_view text, std::string_view mask = "***");

// Checks the port of a URL's authority ("http://h:8080/p"): digits only and at most 65535;
// no port or an empty one passes, as does a text without "//" authority. Looks at the text
// itself, because a lenient parser reads "http://h:80x/p" as port 80 and path "x/p".
// Error: invalid port ":80x" after host. What ends the authority before a later "@" is a
// password's "/", "?" or "#", and its start is no port to quote: "the user information holds
// "#", which ends the host: write it as %23".
Status CheckURLPort(std::string_view url);

// The one rule for names whose values are credentials: flags, assignments, headers, JSON
// members, query parameters and configuration keys alike (log::IsSensitiveName is this rule).
// The name is read by its word parts (split at every other character than a letter or digit,
// at camelCase humps and where letters meet digits, in any letter case): true when a part is
// key(s), token, secret(s), password(s), passwd, passwort, passphrase, pass(code), pwd, pw, pswd,
// pword, auth, oauth, authorization, authentication, credential(s), creds, cookie(s), jwt, bearer
// or pat, or a run-together part ends with one; but see text.cpp ("--key-file" is none).
//   "X-Custom-Token", "control-plane.api-key", "--accessToken", "GITHUB_PAT", "X-Auth",
//   "DB_PASS", "XAPIKEY" are; "X-Request-Id", "Content-Type", "--port", "author", "path",
//   "passive", "Mcp-Session-Id" are not.
bool IsSensitiveName(std::string_view name);
// The rule for a URL's query parameters: IsSensitiveName, or a part that is sig, signature,
// session, sessionid, sessid (or ends with one of them) or sid, or the whole name "code" (the
// authorization code of a redirect). "X-Amz-Signature", "sessionId" and "code" are;
// "barcode", "state" and "page" are not.
bool IsSensitiveQueryName(std::string_view name);

// Standard base64 with padding (RFC 4648), the encoding of Basic credentials:
// Base64Encode("u:p") -> "dTpw".
std::string Base64Encode(std::string_view data);

}  // namespace grellix::base
