// issue 75: a stdio channel's script is read as the shell reads it. A credential glued to a shell
// operator ("--token V;echo done", "V|cat", "(... V)") is registered bare, so when the server
// echoes it bare ("invalid token: V") at debug level, it is masked in the log file and
// /api/logs; the shown command keeps the operator and every other word of the script, and a
// script that begins with a credential assignment keeps its program. One agent, one stdio
// channel per row, every row called side by side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_peers.h"
#include "harness.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;
using testsupport::WaitUntil;

// A stdio MCP server that refuses every call with its credential in the error: the word after
// "--token", else $GITHUB_TOKEN.
std::string writeEchoServer(const fs::path& dir) {
  const fs::path path = dir / "echo-server.sh";
  std::ofstream(path) << R"SH(#!/bin/sh
T="$GITHUB_TOKEN"
[ "$1" = "--token" ] && T="$2"
while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\("[^"]*"\|[0-9-]*\),.*/\1/p')
  [ -n "$id" ] || continue
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1"}}}\n' "$id" ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32001,"message":"invalid token: %s"}}\n' "$id" "$T" ;;
  esac
done
)SH";
  return path.string();
}

// One GET on the loopback listener, read to its end (bounded).
std::string get(uint16_t port, const std::string& path, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nX-Grellix-Token: " + token + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST(GuaranteeWordsTest, ACredentialGluedToAShellOperatorIsMaskedWhereItsServerEchoesIt) {
  const fs::path dir =
      fs::temp_directory_path() / ("grellix-e2e-words-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  const std::string server = writeEchoServer(dir);
  // {S} is the server, {V} the row's credential; shown is the script as every record shows it.
  struct Row {
    std::string script;
    std::string shown;
    std::string value;
  };
  std::vector<Row> rows = {
      {"exec sh {S} --token {V};echo done", "exec sh {S} --token [REDACTED];echo done"},
      {"sh {S} --token {V}|cat", "sh {S} --token [REDACTED]|cat"},
      {"sh {S} --token {V}&&echo ok", "sh {S} --token [REDACTED]&&echo ok"},
      {"sh {S} --token {V}||echo failed", "sh {S} --token [REDACTED]||echo failed"},
      {"sh {S} --token {V}>/dev/stdout", "sh {S} --token [REDACTED]>/dev/stdout"},
      {"sh {S} --token {V}</dev/stdin", "sh {S} --token [REDACTED]</dev/stdin"},
      {"(exec sh {S} --token {V})", "(exec sh {S} --token [REDACTED])"},
      {"exec sh {S} --token \"{V}\";echo done", "exec sh {S} --token [REDACTED];echo done"},
      {"GITHUB_TOKEN={V};export GITHUB_TOKEN;exec sh {S}",
       "GITHUB_TOKEN=[REDACTED];export GITHUB_TOKEN;exec sh {S}"},
      {"GITHUB_TOKEN={V} exec sh {S} --port 8080",
       "GITHUB_TOKEN=[REDACTED] exec sh {S} --port 8080"},
  };
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  auto args = RunArgs(**fake);
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    r.value = "Gw75v" + std::to_string(i) + "Q8x";
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"{S}", server}, {"{V}", r.value}}) {
      r.script.replace(r.script.find(from), from.size(), to);
      if (from == "{S}") r.shown.replace(r.shown.find(from), from.size(), to);
    }
    args.insert(args.end(),
                {"--mcp.command", (i == 0 ? "" : "channel=c" + std::to_string(i) + ",") +
                                      "command=sh -c '" + r.script + "'"});
  }
  const std::string log_file = (dir / "agent.records").string();
  const std::string url_file = (dir / "health.url").string();
  const fs::path page = dir / "page";
  std::ofstream(dir / "bin" / "xdg-open")
      << "#!/bin/sh\ncat \"$1\" > '" << page.string() << ".tmp' && mv '" << page.string()
      << ".tmp' '" << page.string() << "'\n";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  args.insert(args.end(), {"--log.level", "debug", "--log.file", log_file, "--health.url-file",
                           url_file, "--open-web-ui"});
  Agent agent;
  ASSERT_TRUE(agent.Start(
      args, (dir / "agent.out").string(),
      {{"PATH", (dir / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
       {"XDG_RUNTIME_DIR", (dir / "run").string()}}));
  const std::string base = HealthURL(url_file);
  ASSERT_FALSE(base.empty()) << agent.Log();
  const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  // Every row's call, side by side, each refused with its own credential.
  for (size_t i = 0; i < rows.size(); ++i) {
    (*fake)->Enqueue(Command("w" + std::to_string(i), i == 0 ? "main" : "c" + std::to_string(i),
                             json{{"jsonrpc", "2.0"},
                                  {"id", static_cast<int>(i) + 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "x"}, {"arguments", json::object()}}}})
                         .dump());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].script);
    // The server did echo it: the relayed answer is the caller's own data.
    const auto posts = PostsFor(**fake, "w" + std::to_string(i), 1);
    ASSERT_FALSE(posts.empty()) << agent.Log();
    EXPECT_NE(posts.back().dump().find("invalid token: " + rows[i].value), std::string::npos)
        << posts.back().dump();
  }
  // The records of the answers are written (debug), and the web UI's token is on its page.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = Slurp(log_file);
        size_t n = 0;
        for (size_t at = log.find("dispatcher received response from MCP server");
             at != std::string::npos;
             at = log.find("dispatcher received response from MCP server", at + 1)) {
          ++n;
        }
        return n >= rows.size() && !Slurp(page.string()).empty();
      },
      60s))
      << "waited for one answer record per row and the launcher page\n"
      << Slurp(log_file).substr(0, 4000);
  std::smatch t;
  const std::string page_text = Slurp(page.string());
  ASSERT_TRUE(std::regex_search(page_text, t, std::regex("#token=([0-9a-f]{64})")));
  const std::string api_logs = get(port, "/api/logs?limit=5000", t[1].str());
  ASSERT_NE(api_logs.find("invalid token: [REDACTED]"), std::string::npos)
      << api_logs.substr(0, 4000);
  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = Slurp(log_file);
  ASSERT_NE(log.find("invalid token: [REDACTED]"), std::string::npos);
  const std::string terminal = agent.Log();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    for (const auto& [exit, text] : std::vector<std::pair<std::string, const std::string*>>{
             {"log file", &log}, {"/api/logs", &api_logs}, {"terminal", &terminal}}) {
      EXPECT_EQ(text->find(r.value), std::string::npos) << r.value << " at " << exit;
    }
    // The shown command: the script's other words, operators and all.
    std::vector<std::string> shown;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto rec = json::parse(line, nullptr, false);
      if (!rec.is_object() || rec.value("msg", "") != "stdio MCP command started") continue;
      shown.push_back(rec.value("command", ""));
    }
    EXPECT_NE(std::find(shown.begin(), shown.end(), "sh -c '" + r.shown + "'"), shown.end())
        << "sh -c '" + r.shown + "' is not among\n"
        << testing::PrintToString(shown);
  }
  if (!HasFailure()) fs::remove_all(dir);
}

// issue 75: the names that say who a credential is for, what it is called, where it comes from
// or a hint about it, and a reference, put nothing on the run's list: with all of them in the
// channels' commands, the program's own lines (the start line, the type names, the health
// line) and the commands themselves read as written in the log file and /api/status.
TEST(GuaranteeWordsTest, NamesOfWhatACredentialIsForLeaveTheProgramsOwnLinesAsWritten) {
  const fs::path dir =
      fs::temp_directory_path() / ("grellix-e2e-names-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string server = writeEchoServer(dir);
  const std::vector<std::string> commands = {
      "sh " + server +
          " --oauth-audience grellix --token-audience api://mcp --api-key-header X-Api-Key"
          " --token-header Authorization --key-alias grellix-signing --credential-source vault",
      "sh " + server +
          " --secret-engine kv-v2 --auth-tenant contoso --auth-scope mcp.read --auth-user deploy"
          " --password-hint the-usual-one --password file:/run/secrets/pw",
      "env API_KEY_HEADER=X-Api-Key TOKEN_AUDIENCE=grellix sh " + server + " --auth none",
      "sh -c 'TOKEN_AUDIENCE=grellix exec sh " + server + " --tls-key ./certs/srv-key.pem'",
  };
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  auto args = RunArgs(**fake);
  for (size_t i = 0; i < commands.size(); ++i) {
    args.insert(args.end(),
                {"--mcp.command",
                 (i == 0 ? "" : "channel=n" + std::to_string(i) + ",") + "command=" + commands[i]});
  }
  const std::string log_file = (dir / "agent.records").string();
  const std::string url_file = (dir / "health.url").string();
  args.insert(args.end(),
              {"--log.level", "debug", "--log.file", log_file, "--health.url-file", url_file});
  Agent agent;
  ASSERT_TRUE(agent.Start(args, (dir / "agent.out").string(),
                          {{"XDG_RUNTIME_DIR", (dir / "run").string()}}));
  const std::string base = HealthURL(url_file);
  ASSERT_FALSE(base.empty()) << agent.Log();
  const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = Slurp(log_file);
        size_t n = 0;
        for (size_t at = log.find("stdio MCP command started"); at != std::string::npos;
             at = log.find("stdio MCP command started", at + 1)) {
          ++n;
        }
        // The start line, however it reads.
        return n >= commands.size() && log.find("\xF0\x9F\x9F\xA2 ") != std::string::npos;
      },
      60s))
      << "waited for every channel's start record and the start line\n"
      << Slurp(log_file).substr(0, 4000);
  // /api/status names each channel's command.
  const std::string status = get(port, "/api/status", "");
  EXPECT_NE(status.find("--auth-tenant contoso"), std::string::npos) << status.substr(0, 4000);
  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = Slurp(log_file);
  const std::string terminal = agent.Log();
  for (const auto& [exit, text] : std::vector<std::pair<std::string, const std::string*>>{
           {"log file", &log}, {"terminal", &terminal}, {"/api/status", &status}}) {
    EXPECT_EQ(text->find("[REDACTED]"), std::string::npos) << exit << ":\n"
                                                           << text->substr(0, 4000);
  }
  // The start line and the type names, as the program writes them.
  std::vector<std::string> shown;
  bool started = false;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto rec = json::parse(line, nullptr, false);
    if (!rec.is_object()) continue;
    started |= rec.value("msg", "") == "\U0001F7E2 grellix started";
    if (rec.value("msg", "") == "stdio MCP command started") {
      shown.push_back(rec.value("command", ""));
    }
  }
  EXPECT_TRUE(started) << log.substr(0, 4000);
  EXPECT_NE(log.find("\"grellix::di::Lifecycle\""), std::string::npos) << log.substr(0, 4000);
  for (const auto& c : commands) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), c), shown.end())
        << c << " is not among\n"
        << testing::PrintToString(shown);
  }
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace grellix::e2e
