// The redaction of raw HTTP dumps: bodies and request targets as they come from the tunnel
// service and the MCP servers (JSON or any other text), and of shown command lines.
//
// Invariants: no text makes the rule throw, and a JSON object or array stays JSON through it
// and through the dump; a value put under a credential member of a JSON body never shows in its
// dump, however deep the body nests (past the bound it is withheld, never walked); a value planted
// in a command line in any credential spelling (also generated from the name rule's vocabulary,
// styles, joiners and quoting, $'...' inside a bash script), value syntax, wrapper and neighbours
// (chosen by the input) never shows in the masked line nor in the masked words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "log/internal/redact.h"
#include "log/redact.h"

using namespace grellix::log::internal;

namespace {

// The input read front to back as small choices; zero once it runs out.
struct Choices {
  std::string_view in;
  uint8_t Next() {
    if (in.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  size_t Pick(size_t n) { return Next() % n; }
};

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

// SEC stands for the planted value.
constexpr std::string_view kSpellings[] = {
    "--token SEC",
    "--token=SEC",
    "'--token' 'SEC'",
    "\"--token\" SEC",
    "--api-key=SEC",
    "--api-key \"SEC\"",
    "--Client-Secret SEC",
    "\"--token=SEC SEC\"",
    "--token=SEC==",
    "-H 'X-Api-Key: SEC'",
    "-H X-Api-Key:SEC",
    "-H\"X-Api-Key: SEC\"",
    "-H \"X-Auth-Token:SEC\"",
    "--header=X-Api-Key:SEC",
    "--header X-Api-Key:SEC",
    "--header X-Api-Key: SEC",
    "--header=Authorization:Bearer-SEC",
    "--header 'Authorization: Bearer SEC'",
    "-H 'Authorization:Basic SEC'",
    "-H 'Cookie: sid=SEC'",
    "--url https://u:SEC@h.example/x",
    "--url=https://u:SEC@h.example/x",
    "password=SEC",
    "DB_PASSWORD=SEC",
    "-H X-Api-Key:\\ SEC",
    // issue 47: the one name rule's words, -name:value, user:password, other value syntaxes.
    "--passphrase SEC",
    "--jwt=SEC",
    "--cookie 'sid=SEC'",
    "DB_PASS=SEC",
    "GITHUB_PAT=SEC",
    "CREDS=SEC",
    "-H 'X-Auth: SEC'",
    "-H 'Authentication: Bearer SEC'",
    "-H X-JWT:SEC",
    "--accessToken:SEC",
    "--auth:SEC",
    "-u user:SEC",
    "--user=user:SEC",
    "--proxy-user u:SEC",
    "--url https://me@corp.example:SEC@127.0.0.1:9/",
    "--url https://u:p@SEC@h.example/x",
    "--dsn user:SEC@tcp(db:3306)/app",
    "--config '{\"token\":\"SEC\"}'",
    "--args '[\"--token\",\"SEC\"]'",
    "python3 -c \"run(['srv','--token','SEC'])\"",
    "node -e 'f(\"SEC\")'",
};

// The name vocabulary of the rule, each written in a style and joined to its value.
constexpr std::string_view kNameWords[][2] = {
    {"api", "key"},     {"access", "token"}, {"client", "secret"}, {"db", "pass"},
    {"github", "pat"},  {"x", "auth"},       {"x", "jwt"},         {"session", "cookie"},
    {"passphrase", ""}, {"creds", ""},       {"bearer", ""},       {"authentication", ""},
    {"pwd", ""},        {"auth", "token"},   {"private", "key"},
};

std::string generatedSpelling(Choices& c, bool* shell_quotes) {
  const auto& parts = kNameWords[c.Pick(std::size(kNameWords))];
  const size_t style = c.Pick(5);
  std::string name;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::string p(part);
    if (!name.empty()) {
      if (style == 0) name += '-';
      if (style == 1 || style == 3) name += '_';
      if (style == 2) p[0] = static_cast<char>(p[0] - 'a' + 'A');
    }
    if (style == 3) {
      for (char& ch : p) ch = static_cast<char>(ch - 'a' + 'A');
    }
    name += p;
  }
  // A name must not hold the placeholder itself ("CLIENT_SECRET").
  if (name.find("SEC") != std::string::npos) name = grellix::base::ToLower(name);
  std::string value = "SEC";
  switch (c.Pick(4)) {
    case 1:
      value = "'SEC'";
      break;
    case 2:
      value = "\"SEC\"";
      break;
    case 3:
      value = "$'SEC'";
      *shell_quotes = true;
      break;
    default:
      break;
  }
  switch (c.Pick(6)) {
    case 0:
      return "--" + name + " " + value;
    case 1:
      return "--" + name + "=" + value;
    case 2:
      return "--" + name + ":" + value;
    case 3:
      return "-H " + name + ":" + value;
    case 4:
      *shell_quotes = true;
      return "-H $'" + name + ": SEC'";
    default:
      return name + "=" + value;
  }
}

// Words that carry no credential and leave the next word alone.
constexpr std::string_view kNeighbours[] = {"--port 8080", "--log-level=debug",
                                            "-v",          "--name 'a b'",
                                            "A=1",         "-H 'X-Request-Id: r1'",
                                            "--mode=fast", "\"two words\"",
                                            "x\\ y",       "--url https://h.example/x?page=2",
                                            "''"};

std::string wrap(Choices& c, const std::string& line, int depth) {
  if (depth == 0) return line;
  std::string inner = wrap(c, line, depth - 1);
  switch (c.Pick(9)) {
    case 7:
      return "sudo -u x -E " + inner;
    case 8:
      return "timeout 5 nohup " + inner;
    case 0:
      return "sh -c " + singleQuoted(inner);
    case 1:
      return "bash -lc " + doubleQuoted(inner);
    case 2:
      return "zsh -lc " + singleQuoted(inner);
    case 3:
      return "env A=1 " + inner;
    case 4:
      return "env -S " + (c.Pick(2) ? singleQuoted(inner) : doubleQuoted(inner));
    case 5:
      return "exec " + inner;
    default:
      return inner;
  }
}

void plantedSecretStaysHidden(std::string_view data) {
  Choices c{data};
  std::string secret = "Q";
  for (size_t n = 8 + c.Pick(16); n > 0; --n) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    secret += kAlphabet[c.Pick(kAlphabet.size())];
  }
  std::string line = "/opt/mcp/srv";
  std::string skeleton = line;
  bool shell_quotes = false;
  for (size_t words = 1 + c.Pick(6); words > 0; --words) {
    std::string piece;
    switch (c.Pick(4)) {
      case 0:
        piece = kSpellings[c.Pick(std::size(kSpellings))];
        break;
      case 1:
        piece = generatedSpelling(c, &shell_quotes);
        break;
      default:
        piece = kNeighbours[c.Pick(std::size(kNeighbours))];
        break;
    }
    std::string planted(piece);
    // Searched on past each planted value: the secret may hold "SEC" itself (issue 75).
    for (size_t at = planted.find("SEC"); at != std::string::npos;
         at = planted.find("SEC", at + secret.size())) {
      planted.replace(at, 3, secret);
    }
    line += " " + planted;
    skeleton += " " + std::string(piece);
  }
  // $'...' is read by bash and zsh: the line is a bash script before any other wrapper.
  if (shell_quotes) line = "bash -lc " + doubleQuoted(line);
  line = wrap(c, line, static_cast<int>(c.Pick(4)));
  // A value the line's own words hold cannot be told from a shown one.
  if (skeleton.find(secret) != std::string::npos || line.find(secret) == std::string::npos) return;

  if (grellix::log::RedactCommandLine(line).find(secret) != std::string::npos) std::abort();
  std::vector<std::string> argv;
  for (auto& w : grellix::base::SplitCommandWords(line)) argv.push_back(std::move(w.text));
  for (const auto& a : grellix::log::RedactCommandArgs(argv)) {
    if (a.find(secret) != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any text through the rule, never a throw (a NUL included); a JSON object or array stays
  // JSON, and so does its dump.
  const std::string redacted = grellix::log::RedactText(text);
  const std::string_view trimmed = grellix::base::TrimSpace(text);
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[') &&
      text.find('\0') == std::string_view::npos && nlohmann::json::accept(text)) {
    if (!nlohmann::json::accept(redacted)) std::abort();
    const std::string body = RedactBody(text);
    if (body.rfind("[body withheld", 0) != 0 && !nlohmann::json::accept(body)) std::abort();
  }
  (void)RedactBody(text);
  (void)RedactTarget(text);
  (void)grellix::log::IsSensitiveName(text);
  // Any text as a shown command line, and its words.
  (void)grellix::log::RedactCommandLine(text);
  std::vector<std::string> words;
  for (auto& w : grellix::base::SplitCommandWords(text)) words.push_back(std::move(w.text));
  (void)grellix::log::RedactCommandArgs(words);
  plantedSecretStaysHidden(text);

  // The input as a forwarded credential header inside a poll answer's command record.
  const std::string secret = nlohmann::json(std::string(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (secret.size() < 10) return 0;  // short values can match the document's own text
  const std::string inner = secret.substr(1, secret.size() - 2);
  nlohmann::json doc = {
      {"commands", {{{"request_id", "r1"}, {"headers", {{"Authorization", {text}}}}}}}};
  const std::string body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string skeleton =
      R"({"commands":[{"headers":{"Authorization":["[REDACTED]"]},"request_id":"r1"}]})";
  if (skeleton.find(inner) != std::string::npos) return 0;
  if (RedactBody(body).find(inner) != std::string::npos) std::abort();

  // The same value under a credential member beside a nesting as deep as the input chooses,
  // on both sides of the dump's bound and far past it: never shown, never a crash.
  Choices c{text};
  size_t depth = kMaxBodyDepth - 2 + c.Pick(4);
  if (c.Pick(2) == 1) depth += 100000;
  const std::string nest = std::string(depth, '[') + std::string(depth, ']');
  const std::string deep = R"({"token":)" + secret + R"(,"a":)" + nest + "}";
  const std::string deep_skeleton = RedactBody(R"({"token":"x","a":)" + nest + "}");
  if (deep_skeleton.find(inner) != std::string::npos) return 0;
  if (RedactBody(deep).find(inner) != std::string::npos) std::abort();
  return 0;
}
