// issue 65: a credential the program is given is never shown. One table, generated over the
// credential's kind × the character it holds × where a peer echoes it, checked at every exit
// of one running agent (the log file, the terminal, each /api/* view and the log stream, each
// bundle file, the app-server's thread input, and since issue 75 /healthz, /readyz and
// /metrics), of doctor beside it (text and JSON), and of the refusals that quote a URL (since
// issue 75 also a scheme-relative one). Issue 75 added the spellings a server gives a query
// value (form-decoded, form-encoded, lower-case escapes), scheme-relative user information, and
// passwords that are also the views' member names. Every value is split by its character into a
// head and a tail that are unique to the row, and neither half may show anywhere, in any spelling:
// as written, percent-encoded, JSON-escaped, or inside the Basic value the transport builds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fault_peers.h"
#include "harness.h"
#include "mcpclient/test_peers.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "support/fake_tunnel_service.h"
#include "support/test_proxy.h"

namespace grellix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeTunnelService;
using testsupport::WaitUntil;

// The characters a password breaks a reading with, by name.
const std::vector<std::pair<std::string, std::string>> kChars = {
    {"hash", "#"},  {"query", "?"},  {"slash", "/"}, {"backslash", "\\"},
    {"blank", " "}, {"quote", "\""}, {"lt", "<"},    {"tab", "\t"},
};

// What percent-encoding makes of a value (every byte but the unreserved ones).
std::string percentEncoded(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string percentDecoded(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A query as a form reader decodes it ("+" a blank), as a form writer writes a decoded one back
// (a blank "+"), and with its escapes in lower case, as some encoders write them (issue 75).
std::string formDecoded(std::string v) {
  std::replace(v.begin(), v.end(), '+', ' ');
  return percentDecoded(v);
}
std::string formEncoded(std::string_view v) {
  std::string out;
  for (size_t at = 0; at < v.size(); ++at) {
    if (v[at] == '=' || v[at] == '&') {
      out += v[at];
    } else {
      out += v[at] == ' ' ? std::string("+") : percentEncoded(v.substr(at, 1));
    }
  }
  return out;
}
std::string lowerEscapes(std::string v) {
  for (size_t at = v.find('%'); at != std::string::npos && at + 2 < v.size();
       at = v.find('%', at + 1)) {
    v[at + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[at + 1])));
    v[at + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[at + 2])));
  }
  return v;
}

// The password of an "Authorization: Basic" value, decoded by hand.
std::string basicPassword(const std::string& auth) {
  if (!auth.starts_with("Basic ")) return "";
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : auth.substr(6)) {
    size_t at = kAlphabet.find(c);
    if (at == std::string::npos) break;
    acc = (acc << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return decoded.substr(decoded.find(':') + 1);
}

// One credential of the table: its kind, the character it holds, how a peer echoes it, and its
// two halves.
struct Row {
  std::string kind, chr, echo;
  std::string head, tail;
  std::string Value() const {
    return head +
           std::string(std::find_if(kChars.begin(), kChars.end(),
                                    [&](const auto& c) { return c.first == chr; })
                           ->second) +
           tail;
  }
};

// A streamable HTTP MCP server that repeats what it was given: it refuses initialize on
// /echo/<name>/mcp with the Authorization it got, the password that header holds, the target
// with its query, and `extra` words (in JSON, or for names starting with "s" as an event
// stream); on /ok/mcp it answers initialize and refuses every call with the caller's
// credential headers, on /num/mcp with the digits of its password as the error's code; every
// OAuth metadata path gets a document that repeats `extra`.
class EchoServer {
 public:
  EchoServer()
      : server_([this](net::ResponseWriter& w, const net::ServerRequest& r) { Serve(w, r); }) {}
  std::string Url(const std::string& path) const { return server_.Url(path); }
  std::string Authority() const {
    std::string u = server_.Url("/");
    return u.substr(7, u.size() - 8);
  }
  void SetExtra(std::string words) {
    std::lock_guard lock(mu_);
    extra_ = std::move(words);
  }

 private:
  std::string extra() const {
    std::lock_guard lock(mu_);
    return extra_;
  }
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) {
    if (r.path.starts_with("/.well-known/")) {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(json{
          {"resource", Url("/echo/main/mcp")},
          {"authorization_servers", {Url("/as")}},
          {"resource_documentation",
           extra()}}.dump());
      return;
    }
    if (r.method == "GET" && r.path == "/api") {
      // A Harpoon target that repeats what it was sent.
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(json{
          {"seen",
           "auth " + r.headers.Get("Authorization") + " password " +
               basicPassword(r.headers.Get("Authorization")) + " query " + percentDecoded(r.query) +
               " form " + formDecoded(r.query) + " lower " + lowerEscapes(r.query) + " also " +
               extra()}}.dump());
      return;
    }
    if (r.method != "POST") {
      w.WriteHeader(405);
      return;
    }
    auto body = r.ReadBody(1 << 20);
    json msg = json::parse(body ? *body : "", nullptr, false);
    if (msg.is_discarded() || !msg.contains("id")) {
      w.WriteHeader(202);
      return;
    }
    const std::string method = msg.value("method", "");
    std::string refusal;
    if (r.path == "/ok/mcp" || r.path == "/num/mcp") {
      if (method == "initialize") {
        w.Headers().Set("Content-Type", "application/json");
        w.Headers().Set("Mcp-Session-Id", "echo-session");
        w.WriteHeader(200);
        (void)w.Write(json{{"jsonrpc", "2.0"},
                           {"id", msg["id"]},
                           {"result",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", {{"tools", json::object()}}},
                             {"serverInfo", {{"name", "echo"}, {"version", "1"}}}}}}
                          .dump());
        return;
      }
      // issue 75: also the decoded Basic password, one cookie of several, the key encoded.
      const std::string cookies = r.headers.Get("Cookie");
      const size_t session = cookies.find("session=");
      refusal = "refused " + r.headers.Get("Authorization") + "; key " +
                r.headers.Get("X-Api-Key") + "; password " +
                basicPassword(r.headers.Get("Authorization")) + "; session " +
                (session == std::string::npos
                     ? std::string()
                     : cookies.substr(session + 8, cookies.find(';', session) - session - 8)) +
                "; encoded " + percentEncoded(r.headers.Get("X-Api-Key"));
    } else {
      std::string auth = r.headers.Get("Authorization");
      const std::string password = basicPassword(auth);
      refusal = "refused auth " + auth + " (password " + password + ", encoded " +
                percentEncoded(password) + ") for " + r.target + " query " +
                percentDecoded(r.query) + " form " + formDecoded(r.query) + " written " +
                formEncoded(formDecoded(r.query)) + " lower " + lowerEscapes(r.query) + "; also " +
                extra();
    }
    json answer = {
        {"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32001}, {"message", refusal}}}};
    if (r.path == "/num/mcp") {
      // issue 75: a digits-only password written back as the error's code, a JSON number.
      answer["error"] = {{"code", std::stoll("0" + basicPassword(r.headers.Get("Authorization")))},
                         {"message", "pin refused"}};
    }
    if (r.path.starts_with("/echo/s")) {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write("event: message\ndata: " + answer.dump() + "\n\n");
      return;
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(answer.dump());
  }

  mutable std::mutex mu_;
  std::string extra_;
  mcpclient::testing::FakeServer server_;
};

// A raw HTTP exchange with the admin listener: the whole answer (head and body) until the
// server closes or `limit` passes.
std::string exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                     const std::atomic<bool>* stop = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !(stop != nullptr && stop->load())) {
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

std::string get(uint16_t port, const std::string& path, const std::string& token = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  if (!token.empty()) r += "X-Grellix-Token: " + token + "\r\n";
  return exchange(port, r + "\r\n", 20s);
}

// The body of a raw answer, its chunks joined when it came chunked.
std::string bodyOf(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return "";
  std::string body = answer.substr(head_end + 4);
  std::string head = answer.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (head.find("transfer-encoding: chunked") == std::string::npos) return body;
  std::string joined;
  size_t at = 0;
  while (at < body.size()) {
    const size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    joined += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return joined;
}

std::string post(uint16_t port, const std::string& path, const std::string& token,
                 const std::string& body) {
  return exchange(port,
                  "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nX-Grellix-"
                      "Token: " +
                      token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body,
                  60s);
}

// Every spelling of a half an exit could show: as written, percent-encoded, JSON-escaped
// (twice, for a JSON text inside a JSON string).
std::vector<std::string> shownSpellings(const std::string& half) {
  std::string json_once = json(half).dump();
  json_once = json_once.substr(1, json_once.size() - 2);
  return {half, percentEncoded(half), json_once};
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(GuaranteeTest, NoCredentialShowsAtAnyExit) {
  const fs::path dir =
      fs::temp_directory_path() / ("grellix-guarantee-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "quarn");
  fs::create_directories(dir / "run");
  EchoServer echo;
  auto proxy = testsupport::TestProxy::Start();
  ASSERT_TRUE(proxy);
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();

  // The table. Kinds given by a flag, a variable or an entry; echoes: a server's error (JSON or
  // an event stream), an OAuth document, an app-server's stderr, a command word.
  std::vector<Row> rows;
  auto add = [&](const std::string& kind, const std::string& chr, const std::string& echo_kind) {
    const std::string id = std::to_string(rows.size() + 10);
    rows.push_back({kind, chr, echo_kind, "H65" + id + "Qa", "T65" + id + "Qb"});
    return rows.back();
  };
  std::vector<std::string> args = RunArgs(**fake);
  std::map<std::string, std::string> env;
  std::vector<std::string> words;  // every value, for the command word, stderr and OAuth echoes
  std::vector<std::string> headers_entries;
  std::vector<std::string> proxy_vars = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};
  std::vector<std::string> other_vars = {
      "GRELLIX_MIRROR_URL", "MCP_UPSTREAM",      "TUNNEL_RELAY",      "ADMIN_UI_LINK",
      "LUMBRA_HOOK",        "VELMAR_TUNNEL_URL", "HARPOON_EXTRA_URL", "CONTROL_PLANE_FALLBACK_URL"};
  std::string no_proxy = "127.0.0.1";
  size_t c = 0;
  for (const auto& [name, chr] : kChars) {
    // A server URL's password and its Basic form, and a credential query value: echoed by the
    // server's error, as JSON or as an event stream. The first is the main channel.
    const bool stream = c % 2 == 1;
    Row pw = add("url-password", name, stream ? "event stream" : "server error");
    Row q = add("query-value", name, stream ? "event stream" : "server error");
    // issue 75: one written as a form writes it (a blank "+"); the server repeats the query
    // form-decoded, form-encoded again and with lower-case escapes.
    Row qf = add("query-form-value", name, stream ? "event stream" : "server error");
    const std::string channel = (stream ? "s" : "j") + std::to_string(c);
    const std::string url = "http://mu:" + percentEncoded(pw.Value()) + "@" + echo.Authority() +
                            "/echo/" + channel + "/mcp?api_key=" + percentEncoded(q.Value()) +
                            "&x=1&token=" + formEncoded(qf.Value());
    args.insert(args.end(),
                {"--mcp.server-url", c == 0 ? url : "channel=" + channel + ",url=" + url});
    // A Harpoon target's password and access token, an extra header's value, the Harpoon proxy's
    // password (one), the environment's proxies (used or ignored), other captured variables and
    // NO_PROXY holding such a URL: echoed in a command word, the app-server's stderr and an OAuth
    // document.
    Row tp = add("harpoon-target-password", name, "command word");
    Row tt = add("harpoon-target-token", name, "command word");
    args.insert(args.end(),
                {"--harpoon.target",
                 "label=t" + std::to_string(c) + ",url=http://hu:" + percentEncoded(tp.Value()) +
                     "@" + (c == 0 ? echo.Authority() + "/api" : "127.0.0.1:9/x") +
                     "?access_token=" + percentEncoded(tt.Value()) + ",desc=d"});
    Row h = add("extra-header", name, "app-server stderr");
    headers_entries.push_back("X-Extra-" + std::to_string(c) + ": " + h.Value());
    Row e =
        add(c < proxy_vars.size() ? "proxy-variable" : "captured-variable", name, "oauth document");
    if (c < proxy_vars.size()) {
      env[proxy_vars[c]] = "http://px:" + e.Value() + "@127.0.0.1:9";
    } else {
      env[other_vars[c - proxy_vars.size()]] = "https://cv:" + e.Value() + "@mirror.example/x";
    }
    Row n = add("no-proxy-url", name, "bundle only");
    no_proxy += ",http://np:" + n.Value() + "@127.0.0.2";
    // issue 75: scheme-relative user information, in NO_PROXY and a program-prefixed variable.
    Row nr = add("no-proxy-scheme-relative", name, "bundle only");
    no_proxy += ",//nr:" + nr.Value() + "@127.0.0.3";
    Row vr = add("scheme-relative-variable", name, "bundle only");
    env["GRELLIX_RELATIVE_" + std::to_string(c)] = "//vr:" + vr.Value() + "@127.0.0.1:9/x";
    if (c == 0) {
      Row hp = add("harpoon-proxy-password", name, "command word");
      // A real proxy: the Harpoon call to the first target goes through it.
      args.insert(args.end(), {"--harpoon.http-proxy", "http://hp:" + percentEncoded(hp.Value()) +
                                                           "@" + proxy->Url().substr(7)});
    }
    ++c;
  }
  env["NO_PROXY"] = no_proxy;
  for (const auto& e : headers_entries)
    args.insert(args.end(), {"--control-plane.extra-headers", e});
  args.insert(args.end(), {"--harpoon.allow-plaintext-http", "--harpoon.capture-payloads",
                           "--log.level", "debug"});
  // A hosted caller's credential headers, echoed by the server's answer to its call.
  Row caller_key = add("caller-header", "blank", "server error");
  Row caller_bearer = add("caller-header", "slash", "server error");
  Row caller_basic = add("caller-header", "query", "server error");
  Row caller_cookie = add("caller-header", "slash", "server error");
  args.insert(args.end(), {"--mcp.server-url", "channel=okecho,url=" + echo.Url("/ok/mcp")});
  // issue 75: a digits-only password a server writes back as a JSON number.
  const std::string digits_password = "753141592";
  args.insert(args.end(), {"--mcp.server-url", "channel=num,url=http://mu:" + digits_password +
                                                   "@" + echo.Authority() + "/num/mcp"});
  // issue 75: passwords that are also member names of the views.
  for (const std::string word : {"enabled", "channels"}) {
    args.insert(args.end(), {"--mcp.server-url", "channel=word" + word + ",url=http://mu:" + word +
                                                     "@127.0.0.1:9/mcp"});
  }
  // The values the run is given as credentials are echoed everywhere; NO_PROXY's, the captured
  // variables' and a caller's are no credentials of the run: they are only given (and shown
  // nowhere but masked in the bundle, or in the call's records).
  for (const auto& r : rows) {
    if (r.kind != "no-proxy-url" && r.kind != "captured-variable" && r.kind != "caller-header" &&
        r.kind != "no-proxy-scheme-relative" && r.kind != "scheme-relative-variable") {
      words.push_back(r.Value());
    }
  }
  words.push_back(std::string((*fake)->Options().api_key));
  std::string plain;
  for (const auto& w : words) plain += " " + w;
  echo.SetExtra(plain);
  // The command word: every value as a word of a stdio channel's command line.
  const std::string dying = WriteDyingStdioServer("guarantee");
  std::string command = "sh " + dying + " " + (dir / "child.env").string();
  for (const auto& w : words) command += " " + base::ShellQuote(w);
  args.insert(args.end(), {"--mcp.command", "channel=words,command=" + command});

  // The app-server: repeats every value on its stderr at start, and records what it is sent.
  writeScript(dir / "bin" / "xdg-open", "#!/bin/sh\ncat \"$1\" > '" + (dir / "page").string() +
                                            ".tmp' && mv '" + (dir / "page").string() + ".tmp' '" +
                                            (dir / "page").string() + "'\n");
  writeScript(dir / "app-server", "#!/bin/sh\nexec '" + std::string(GRELLIX_TEST_BINARY_DIR) +
                                      "/tests/support/grellix-fake-app-server' \"$@\"\n");
  std::string stderr_text = "stderr says";
  for (const auto& w : words) {
    std::string one = w;
    std::replace(one.begin(), one.end(), ',', ';');
    stderr_text += " " + one;
  }
  env.insert(
      {{"PATH", (dir / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
       {"QUARN_HOME", (dir / "quarn").string()},
       {"XDG_RUNTIME_DIR", (dir / "run").string()},
       {"GRELLIX_QUARN_APP_SERVER_CMD", (dir / "app-server").string()},
       {"FAKE_APP_SERVER_LOG", (dir / "app.log").string()},
       {"FAKE_APP_SERVER_SCENARIO", "stderr-text=" + stderr_text},
       {"FAKE_APP_SERVER_SCRIPT", (dir / "app.script").string()},
       {"VELMAR_ADMIN_KEY", "admin-key-for-the-plugin"}});
  // And in a notification once the thread starts, which the event stream gets.
  std::ofstream(dir / "app.script")
      << "after thread/start "
      << json{{"method", "thread/echo"}, {"params", {{"text", "notified" + plain}}}}.dump() << "\n";
  const std::string log_file = (dir / "agent.records").string();
  const std::string url_file = (dir / "health.url").string();
  args.insert(args.end(), {"--log.file", log_file, "--health.url-file", url_file, "--open-web-ui"});

  std::map<std::string, std::string> outputs;
  std::string ui_token;
  // doctor, text and JSON, beside the agent.
  std::vector<std::unique_ptr<Agent>> doctors;
  for (const std::string form : {"--json", "--explain"}) {
    std::vector<std::string> doctor_args = args;
    doctor_args[0] = "doctor";
    // The agent's own files and browser stay the agent's.
    doctor_args.erase(std::find(doctor_args.begin(), doctor_args.end(), "--open-web-ui"));
    for (const char* own : {"--log.file", "--health.url-file"}) {
      auto at = std::find(doctor_args.begin(), doctor_args.end(), own);
      doctor_args.erase(at, at + 2);
    }
    doctor_args.push_back(form);
    auto d = std::make_unique<Agent>();
    ASSERT_TRUE(d->Start(doctor_args, (dir / ("doctor" + form)).string(), env));
    doctors.push_back(std::move(d));
  }
  // The refusals that quote a URL: each command given a URL whose password holds the raw
  // character, run side by side.
  struct Refusal {
    Row row;
    std::unique_ptr<Agent> agent;
  };
  std::vector<Refusal> refusals;
  {
    size_t k = 0;
    for (const auto& [name, chr] : kChars) {
      for (const std::string where : {"init --mcp-server-url", "init --control-plane-base-url",
                                      "profiles add", "run --harpoon.target", "HARPOON_TARGETS"}) {
        if ((k++ % 2) != 0 && name != "hash") continue;  // half the product, every command
        // issue 75: the three commands that quoted a scheme-relative URL whole get one too.
        const bool relative =
            (k % 3) == 0 && where != "profiles add" && where != "init --mcp-server-url";
        Row r = add("refused-url-password", name,
                    "refusal: " + where + (relative ? " (scheme-relative)" : ""));
        const std::string url = (relative ? "//u:" : "http://u:") + r.Value() + "@127.0.0.1:9/x";
        const fs::path home = dir / ("home" + std::to_string(refusals.size()));
        fs::create_directories(home);
        std::vector<std::string> a;
        std::map<std::string, std::string> e = {{"HOME", home.string()},
                                                {"XDG_CONFIG_HOME", (home / "cfg").string()}};
        if (where == "init --mcp-server-url") {
          a = {"init",
               "--profile",
               "p",
               "--profile-dir",
               (home / "profiles").string(),
               "--tunnel-id",
               "tunnel_0123456789abcdef0123456789abcdef",
               "--mcp-server-url",
               url};
        } else if (where == "init --control-plane-base-url") {
          a = {"init",
               "--profile",
               "p",
               "--profile-dir",
               (home / "profiles").string(),
               "--tunnel-id",
               "tunnel_0123456789abcdef0123456789abcdef",
               "--mcp-server-url",
               "http://127.0.0.1:9/mcp",
               "--control-plane-base-url",
               url};
        } else if (where == "profiles add") {
          a = {"profiles",
               "--profile-dir",
               (home / "profiles").string(),
               "add",
               "p",
               "--sample",
               "sample_mcp_remote_no_auth",
               "--tunnel-id",
               "tunnel_0123456789abcdef0123456789abcdef",
               "--mcp-server-url",
               url};
        } else if (where == "run --harpoon.target") {
          a = RunArgs(**fake);
          a.insert(a.end(), {"--embedded-mcp-stub", "--harpoon.allow-plaintext-http",
                             "--harpoon.target", "label=t,url=" + url + ",desc=d"});
        } else {
          a = RunArgs(**fake);
          a.insert(a.end(), {"--embedded-mcp-stub", "--harpoon.allow-plaintext-http"});
          e["HARPOON_TARGETS"] = "label=t,url=" + url + ",desc=d";
        }
        auto agent = std::make_unique<Agent>();
        ASSERT_TRUE(agent->Start(a, (home / "out").string(), e));
        refusals.push_back({r, std::move(agent)});
      }
    }
    // issue 75: an extra-header entry without a colon (a value pasted without its name), by flag
    // and by variable, is refused without being quoted.
    for (const bool by_variable : {false, true}) {
      Row r = add("refused-header-entry", "hash",
                  by_variable ? "refusal: CONTROL_PLANE_EXTRA_HEADERS" : "refusal: extra header");
      std::vector<std::string> a = RunArgs(**fake);
      a.push_back("--embedded-mcp-stub");
      std::map<std::string, std::string> e;
      if (by_variable) {
        e["CONTROL_PLANE_EXTRA_HEADERS"] = r.Value();
      } else {
        a.insert(a.end(), {"--control-plane.extra-headers", r.Value()});
      }
      auto agent = std::make_unique<Agent>();
      ASSERT_TRUE(
          agent->Start(a, (dir / ("header-refusal" + std::to_string(by_variable))).string(), e));
      refusals.push_back({r, std::move(agent)});
    }
  }

  {
    Agent agent;
    ASSERT_TRUE(agent.Start(args, (dir / "agent.log").string(), env));
    const std::string base = HealthURL(url_file);
    ASSERT_FALSE(base.empty()) << agent.Log();
    const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    // The live stream, read for the whole run.
    std::atomic<bool> stop_stream{false};
    std::string stream;
    std::jthread reader([&] {
      stream = exchange(
          port,
          "GET /api/logs/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
          300s, &stop_stream);
    });
    ASSERT_TRUE(WaitUntil([&] { return !Slurp((dir / "page").string()).empty(); }, 60s))
        << agent.Log();
    std::smatch t;
    const std::string page = Slurp((dir / "page").string());
    ASSERT_TRUE(std::regex_search(page, t, std::regex("#token=([0-9a-f]{64})")));
    const std::string token = t[1].str();
    ui_token = token;
    // The assistant's event stream, from before the app-server starts.
    std::string events_stream;
    std::jthread events_reader([&] {
      events_stream = exchange(
          port,
          "GET /api/quarn/events/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nX-Grellix-Token: " + token + "\r\n\r\n",
          300s, &stop_stream);
    });
    // A failed assertion ends the streams too (before the readers are joined).
    struct stopOnExit {
      std::atomic<bool>& stop;
      ~stopOnExit() { stop = true; }
    } stop_streams{stop_stream};
    // Every channel has been probed and answered.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::string status = get(port, "/api/status");
          size_t n = 0;
          for (size_t at = status.find("\"probe_status\""); at != std::string::npos;
               at = status.find("\"probe_status\"", at + 1)) {
            ++n;
          }
          return n >= 1 && status.find("\"pending\"") == std::string::npos &&
                 Slurp(log_file).find("stdio MCP command started") != std::string::npos;
        },
        120s))
        << Slurp(log_file);
    // A hosted call carrying the caller's credentials, refused by a server that repeats them.
    (*fake)->Enqueue(Command("h1", "okecho",
                             json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/list"}},
                             json{{"X-Api-Key", {caller_key.Value()}},
                                  {"Authorization", {"Bearer " + caller_bearer.Value()}}})
                         .dump());
    (void)PostsFor(**fake, "h1", 1);
    (*fake)->Enqueue(
        Command(
            "h2", "okecho", json{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "tools/list"}},
            json{{"Authorization", {"Basic " + base::Base64Encode("cu:" + caller_basic.Value())}},
                 {"Cookie", {"a=1; session=" + caller_cookie.Value() + "; b=2"}}})
            .dump());
    (void)PostsFor(**fake, "h2", 1);
    (*fake)->Enqueue(
        Command("h3", "num", json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/list"}}).dump());
    (void)PostsFor(**fake, "h3", 1);
    // A Harpoon call to a target that repeats its credentials, through the Harpoon proxy.
    const json init = {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}};
    (*fake)->Enqueue(
        Command("hp1", "harpoon",
                json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", init}})
            .dump());
    (void)PostsFor(**fake, "hp1", 1);
    (*fake)->Enqueue(
        Command("hp2", "harpoon", json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})
            .dump());
    (void)PostsFor(**fake, "hp2", 1);
    (*fake)->Enqueue(Command("hp3", "harpoon",
                             json{{"jsonrpc", "2.0"},
                                  {"id", 2},
                                  {"method", "tools/call"},
                                  {"params",
                                   {{"name", "call_target"},
                                    {"arguments", {{"label", "t0"}, {"method", "GET"}}}}}})
                         .dump());
    auto called = PostsFor(**fake, "hp3", 1);
    ASSERT_FALSE(called.empty());
    // The app-server gets the thread and its context.
    outputs["/api/quarn/thread/start"] =
        post(port, "/api/quarn/thread/start", token, R"({"inject_context":true})");
    (void)WaitUntil([&] {
      return Slurp((dir / "app.log").string()).find("thread/inject_items") != std::string::npos;
    });
    for (const char* route :
         {"/api/status", "/api/system", "/api/oauth", "/api/logs?limit=5000", "/api/log-level",
          "/api/harpoon/status", "/api/harpoon/targets", "/api/harpoon/calls"}) {
      outputs[route] = get(port, route);
    }
    for (const char* route : {"/api/quarn/status", "/api/quarn/events"}) {
      outputs[route] = get(port, route, token);
    }
    // issue 75: the health listener's texts, which answer anyone.
    for (const char* route : {"/healthz", "/readyz", "/metrics"}) outputs[route] = get(port, route);
    EXPECT_NE(outputs["/readyz"].find("[REDACTED]"), std::string::npos) << outputs["/readyz"];
    EXPECT_NE(outputs["/metrics"].find("readiness"), std::string::npos) << outputs["/metrics"];
    EXPECT_NE(outputs["/api/quarn/events"].find("stderr says"), std::string::npos)
        << outputs["/api/quarn/events"];
    EXPECT_NE(outputs["/api/system"].find("main_channel_probe_error"), std::string::npos)
        << outputs["/api/system"];
    EXPECT_NE(outputs["/api/harpoon/calls"].find("response_body"), std::string::npos)
        << outputs["/api/harpoon/calls"];
    EXPECT_FALSE(proxy->Records().empty());
    // The bundle, each file by itself.
    net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                       30s);
    auto req = net::NewRequest(base::Context::Background(), "GET",
                               base + "/api/logs/export?minutes=5", "");
    ASSERT_TRUE(req);
    auto resp = client.Do(std::move(*req));
    ASSERT_TRUE(resp && resp->status == 200);
    auto bundle = resp->body->ReadAll(64 << 20);
    ASSERT_TRUE(bundle);
    const fs::path archive = dir / "bundle.tar.gz";
    std::ofstream(archive, std::ios::binary) << *bundle;
    fs::create_directories(dir / "bundle");
    ASSERT_EQ(
        std::system(("tar -mxzf '" + archive.string() + "' -C '" + (dir / "bundle").string() + "'")
                        .c_str()),
        0);
    for (const auto& e : fs::recursive_directory_iterator(dir / "bundle")) {
      if (e.is_regular_file()) {
        outputs["bundle " + fs::relative(e.path(), dir / "bundle").string()] =
            Slurp(e.path().string());
      }
    }
    EXPECT_EQ(outputs.count("bundle grellix.runtime.yaml"), 1u);
    stop_stream = true;
    reader.join();
    events_reader.join();
    outputs["/api/logs/stream"] = stream;
    outputs["/api/quarn/events/stream"] = events_stream;
    EXPECT_NE(events_stream.find("thread/echo"), std::string::npos) << events_stream;
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    outputs["terminal"] = agent.Log();
    outputs["log file"] = Slurp(log_file);
    outputs["app-server thread input"] = Slurp((dir / "app.log").string());
  }
  EXPECT_NE(outputs["log file"].find("rpc_error_message"), std::string::npos);
  EXPECT_NE(outputs["app-server thread input"].find("mcp.main_probe_error"), std::string::npos)
      << outputs["app-server thread input"];
  for (size_t i = 0; i < doctors.size(); ++i) {
    doctors[i]->Wait(120s);
    outputs[i == 0 ? "doctor --json" : "doctor --explain"] = doctors[i]->Log();
  }
  EXPECT_NE(outputs["doctor --json"].find("mcp_target"), std::string::npos)
      << outputs["doctor --json"];

  // issue 75: the passwords "enabled" and "channels" leave every view its member names.
  for (const char* view : {"/api/status", "/api/system", "/api/oauth", "/api/harpoon/status",
                           "/api/harpoon/targets", "/api/quarn/status"}) {
    SCOPED_TRACE(view);
    json parsed = json::parse(bodyOf(outputs[view]), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << outputs[view];
    std::vector<const json*> todo = {&parsed};
    while (!todo.empty()) {
      const json* at = todo.back();
      todo.pop_back();
      if (at->is_object()) {
        for (const auto& [key, value] : at->items()) {
          EXPECT_EQ(key.find("[REDACTED]"), std::string::npos) << view << ": " << key;
          todo.push_back(&value);
        }
      } else if (at->is_array()) {
        for (const auto& value : *at) todo.push_back(&value);
      }
    }
    if (std::string(view) == "/api/harpoon/status") {
      EXPECT_TRUE(parsed.contains("enabled")) << outputs[view];
    }
    if (std::string(view) == "/api/status") {
      ASSERT_TRUE(parsed.contains("channels")) << outputs[view];
      EXPECT_TRUE(parsed["channels"].at(0).contains("enabled")) << outputs[view];
    }
  }

  // Kept for a failure's reading (the directory goes when the test passes).
  for (const auto& [exit, text] : outputs) {
    std::string name = exit;
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    std::ofstream(dir / ("exit-" + name)) << text;
  }
  // Every row at every exit of the agent and of doctor.
  for (const auto& row : rows) {
    if (row.kind == "refused-url-password" || row.kind == "refused-header-entry") continue;
    SCOPED_TRACE(row.kind + " holding " + row.chr + ", echoed by " + row.echo);
    std::vector<std::string> spellings;
    for (const auto& half : {row.head, row.tail}) {
      for (auto& s : shownSpellings(half)) spellings.push_back(s);
    }
    if (row.kind == "url-password") spellings.push_back(base::Base64Encode("mu:" + row.Value()));
    if (row.kind == "harpoon-target-password") {
      spellings.push_back(base::Base64Encode("hu:" + row.Value()));
    }
    if (row.kind == "harpoon-proxy-password") {
      spellings.push_back(base::Base64Encode("hp:" + row.Value()));
    }
    for (const auto& [exit, text] : outputs) {
      for (const auto& s : spellings) {
        EXPECT_EQ(text.find(s), std::string::npos) << s << " at " << exit << ":\n"
                                                   << text.substr(0, 4000);
      }
    }
  }
  // The tunnel key (echoed as a command word, in the stderr and the OAuth document) and the UI
  // token, which only the launcher page holds.
  ASSERT_EQ(ui_token.size(), 64u);
  for (const std::string& secret :
       {std::string((*fake)->Options().api_key), ui_token, digits_password}) {
    for (const auto& [exit, text] : outputs) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the key or token at " << exit;
    }
  }
  // The refusals: exit 1, the mistake named, the password shown nowhere.
  for (auto& r : refusals) {
    SCOPED_TRACE(r.row.echo + " with a password holding " + r.row.chr);
    EXPECT_EQ(r.agent->Wait(60s), 1) << r.agent->Log();
    const std::string text = r.agent->Log();
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_NE(lower.find(r.row.kind == "refused-header-entry" ? "header" : "url"),
              std::string::npos)
        << text;
    for (const auto& half : {r.row.head, r.row.tail}) {
      EXPECT_EQ(text.find(half), std::string::npos) << text;
    }
  }
  if (!HasFailure()) {
    fs::remove_all(dir);
    fs::remove(dying);
  }
}

}  // namespace
}  // namespace grellix::e2e
