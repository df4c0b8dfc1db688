// No credential leaves the agent in the clear: the binary runs with raw HTTP logging at debug
// level, a known API key, hosted commands that forward Authorization and Cookie headers to an
// MCP server that sets a cookie, and every request through a forward proxy that needs a
// password. Afterwards every log line, the metrics and every file the agent wrote are searched
// for those values.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

constexpr std::string_view kAPIKey = "sk-e2e-apikey-4b1f0c9d7e";
constexpr std::string_view kForwardedToken = "fwd-bearer-8c2e51a0f3";
constexpr std::string_view kForwardedCookie = "fwd-cookie-93ad41f6b2";
constexpr std::string_view kUpstreamCookie = "up-cookie-2f7e9a11c5";
constexpr std::string_view kProxyUser = "proxyuser";
constexpr std::string_view kProxyPassword = "proxy-pw-6d2c0b94e7";

std::string Base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kTable[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A forward proxy for plain-HTTP requests in absolute form, on 127.0.0.1. Every request gets a
// connection of its own ("Connection: close" towards the target), so the proxy only pipes bytes
// after rewriting the request head. It records the Proxy-Authorization values it was given.
class PasswordProxy {
 public:
  PasswordProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] { AcceptLoop(); });
  }
  ~PasswordProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::jthread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    conns.clear();  // joins
    if (fd_ >= 0) close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Authorizations() const {
    std::lock_guard lock(mu_);
    return auths_;
  }
  size_t Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        Serve(c);
        close(c);
      });
    }
  }

  static bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  void Serve(int c) {
    std::string head;
    char buf[16384];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (stop_) return;
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, size_t(n));
    }
    if (end == std::string::npos) return;
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);

    // "GET http://127.0.0.1:port/path HTTP/1.1"
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string scheme = "http://127.0.0.1:";
    if (sp1 == std::string::npos || target.rfind(scheme, 0) != 0) {
      WriteAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    size_t slash = target.find('/', scheme.size());
    int port = std::stoi(target.substr(scheme.size(), slash - scheme.size()));
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);

    std::string out = line.substr(0, sp1) + " " + path + line.substr(sp2) + "\r\n";
    std::string auth;
    for (size_t at = line_end + 2; at < head.size();) {
      size_t e = head.find("\r\n", at);
      std::string h = head.substr(at, e - at);
      at = e + 2;
      std::string name = h.substr(0, h.find(':'));
      for (char& ch : name) ch = char(tolower(static_cast<unsigned char>(ch)));
      if (name == "proxy-authorization") {
        auth = h.substr(h.find(':') + 1);
        auth.erase(0, auth.find_first_not_of(' '));
        continue;
      }
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
      out += h + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + rest;
    {
      std::lock_guard lock(mu_);
      auths_.push_back(auth);
      ++requests_;
    }

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !WriteAll(s, out)) {
      close(s);
      WriteAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    bool client_open = true;
    while (!stop_) {
      pollfd p[2] = {{s, POLLIN, 0}, {c, short(client_open ? POLLIN : 0), 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(c, std::string_view(buf, size_t(n)))) break;
      }
      if (client_open && p[1].revents) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          client_open = false;
          shutdown(s, SHUT_WR);
        } else if (!WriteAll(s, std::string_view(buf, size_t(n)))) {
          break;
        }
      }
    }
    close(s);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> auths_;
  size_t requests_ = 0;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// A streamable HTTP MCP server answering in JSON that sets a session cookie and records the
// headers of every request.
class CookieServer {
 public:
  CookieServer()
      : server_([this](net::ResponseWriter& w, const net::ServerRequest& r) { Serve(w, r); }) {}
  std::string Url() const { return server_.Url("/mcp"); }
  std::vector<base::HeaderMap> Headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) {
    {
      std::lock_guard lock(mu_);
      headers_.push_back(r.headers);
    }
    if (r.method != "POST" || r.path != "/mcp") {
      w.WriteHeader(r.path == "/mcp" ? 405 : 404);
      return;
    }
    auto body = r.ReadBody(1 << 20);
    json msg = json::parse(body ? *body : "", nullptr, false);
    w.Headers().Set("Set-Cookie", "upstream_session=" + std::string(kUpstreamCookie) + "; Path=/");
    if (msg.is_discarded() || !msg.contains("id")) {
      w.WriteHeader(202);
      return;
    }
    json result = json::object();
    if (msg.value("method", "") == "initialize") {
      w.Headers().Set("Mcp-Session-Id", "session-1");
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "cookie-server"}, {"version", "1"}}}};
    } else if (msg.value("method", "") == "tools/call") {
      result = {{"content", {{{"type", "text"}, {"text", "done"}}}}};
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump());
  }

  mutable std::mutex mu_;
  std::vector<base::HeaderMap> headers_;
  mcpclient::testing::FakeServer server_;
};

std::string Get(const std::string& url) {
  net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                     5s);
  auto req = net::NewRequest(base::Context::Background(), "GET", url, "");
  if (!req) return "";
  auto resp = client.Do(std::move(*req));
  if (!resp || resp->status != 200) return "";
  auto body = resp->body->ReadAll(8 << 20);
  return body ? *body : "";
}

// The lines of `text` that contain `secret`, for the failure message.
std::string Hits(const std::string& text, std::string_view secret) {
  std::string out;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    out += "  " + text.substr(start, std::min<size_t>(end - start, 600)) + "\n";
    at = end == std::string::npos ? text.size() : end;
  }
  return out;
}

// false: the API key by env: reference and the proxy from HTTP_PROXY; true: the key from a
// file: reference and the proxy URL, password and all, on the command line (--http-proxy).
class SecretsTest : public ::testing::TestWithParam<bool> {};

TEST_P(SecretsTest, NoCredentialReachesALogTheMetricsOrAFile) {
  const bool literal = GetParam();
  const fs::path dir = fs::temp_directory_path() / ("grellix-secrets-" + std::to_string(getpid()) +
                                                    (literal ? "-flags" : "-env"));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");

  CookieServer upstream;
  PasswordProxy proxy;
  ASSERT_NE(proxy.Port(), 0);
  testsupport::FakeTunnelOptions opts;
  opts.api_key = std::string(kAPIKey);
  opts.poll_hold = 200ms;
  auto fake = FakeTunnelService::Start(opts);
  ASSERT_TRUE(fake) << fake.error().what();

  const std::string log_file = (dir / "agent.log").string();
  const std::string url_file = (dir / "health.url").string();
  auto args = RunArgs(**fake);
  args.insert(args.end(), {"--mcp.server-url", upstream.Url(), "--log.level", "debug",
                           "--log.http-raw-unsafe", "--log.file", log_file, "--health.url-file",
                           url_file, "--pid.file", (dir / "agent.pid").string()});
  const std::string proxy_url = "http://" + std::string(kProxyUser) + ":" +
                                std::string(kProxyPassword) +
                                "@127.0.0.1:" + std::to_string(proxy.Port());
  // The key file is the test's, not the agent's: it lies outside the searched directory.
  const std::string key_file = dir.string() + ".key";
  { std::ofstream(key_file) << kAPIKey << "\n"; }
  std::map<std::string, std::string> env = {{"E2E_KEY", std::string(kAPIKey)}};
  if (literal) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--control-plane.api-key") args[i + 1] = "file:" + key_file;
    }
    args.insert(args.end(), {"--http-proxy", proxy_url});
  } else {
    env["HTTP_PROXY"] = proxy_url;
  }
  Agent agent;
  env["HOME"] = env["XDG_CONFIG_HOME"] = (dir / "home").string();
  env["TMPDIR"] = dir.string();
  ASSERT_TRUE(agent.Start(args, TempLog(literal ? "secrets-flags" : "secrets-env"), env));
  auto started = [&] { return Slurp(log_file).find("grellix started") != std::string::npos; };
  (void)WaitUntil(started, 120s);
  ASSERT_TRUE(started()) << agent.Log() << Slurp(log_file);

  const json forwarded = {{"Authorization", {"Bearer " + std::string(kForwardedToken)}},
                          {"Cookie", {"hosted=" + std::string(kForwardedCookie)}}};
  (*fake)->Enqueue(Command("init", "main",
                           {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params",
                             {{"protocolVersion", "2025-06-18"},
                              {"capabilities", json::object()},
                              {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}},
                           forwarded)
                       .dump());
  auto init = PostsFor(**fake, "init", 1);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["resp_type"], "jsonrpc_response") << init[0].dump();
  json session = forwarded;
  session["Mcp-Session-Id"] = {"session-1"};
  (*fake)->Enqueue(Command("note", "main",
                           {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session)
                       .dump());
  (*fake)->Enqueue(Command("call", "main",
                           {{"jsonrpc", "2.0"},
                            {"id", 2},
                            {"method", "tools/call"},
                            {"params", {{"name", "echo"}, {"arguments", {{"m", "x"}}}}}},
                           session)
                       .dump());
  EXPECT_EQ(PostsFor(**fake, "note", 1).size(), 1u);
  auto call = PostsFor(**fake, "call", 1);
  ASSERT_FALSE(call.empty());
  EXPECT_EQ(call.back()["resp_type"], "jsonrpc_response") << call.back().dump();

  // The secrets really travelled: the upstream got the forwarded headers and the proxy the
  // password, so their absence below means something.
  bool forwarded_seen = false;
  for (const auto& h : upstream.Headers()) {
    if (h.Get("Authorization") == "Bearer " + std::string(kForwardedToken) &&
        h.Get("Cookie").find(kForwardedCookie) != std::string::npos) {
      forwarded_seen = true;
    }
  }
  EXPECT_TRUE(forwarded_seen);
  const std::string basic = Base64(std::string(kProxyUser) + ":" + std::string(kProxyPassword));
  ASSERT_GT(proxy.Requests(), 0u) << "the agent's requests did not go through HTTP_PROXY";
  for (const auto& a : proxy.Authorizations()) EXPECT_EQ(a, "Basic " + basic);

  const std::string health = HealthURL(url_file);
  ASSERT_FALSE(health.empty());
  const std::string metrics = Get(health + "/metrics");
  EXPECT_NE(metrics.find("# TYPE"), std::string::npos) << metrics.substr(0, 400);

  // Everything the agent wrote: its standard output and error, and every file under its
  // directory (log, health URL and PID files, anything under HOME or TMPDIR), taken while it
  // runs (some files go at stop) and after it stopped.
  std::vector<std::pair<std::string, std::string>> outputs = {{"/metrics", metrics}};
  auto collect = [&](const std::string& when) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        outputs.emplace_back(entry.path().string() + " (" + when + ")",
                             Slurp(entry.path().string()));
      }
    }
  };
  collect("running");
  EXPECT_GE(outputs.size(), 4u);  // metrics, log, health URL, PID file
  EXPECT_EQ(agent.Stop(), 0);
  collect("stopped");
  outputs.emplace_back("stdout/stderr", agent.Log());
  const std::string log = Slurp(log_file);
  EXPECT_NE(log.find("raw http request"), std::string::npos) << "raw HTTP dumps are not logged";
  EXPECT_NE(log.find("[REDACTED]"), std::string::npos);

  const std::pair<std::string_view, std::string> secrets[] = {
      {"API key", std::string(kAPIKey)},
      {"forwarded Authorization", std::string(kForwardedToken)},
      {"forwarded Cookie", std::string(kForwardedCookie)},
      {"upstream Set-Cookie", std::string(kUpstreamCookie)},
      {"proxy password", std::string(kProxyPassword)},
      {"proxy credentials", basic},
  };
  for (const auto& [where, text] : outputs) {
    for (const auto& [what, value] : secrets) {
      EXPECT_EQ(text.find(value), std::string::npos) << what << " in " << where << ":\n"
                                                     << Hits(text, value);
    }
  }
  if (HasFailure()) {
    std::cerr << "kept " << dir.string() << " for inspection\n";
  } else {
    fs::remove_all(dir);
  }
  fs::remove(key_file);
}

INSTANTIATE_TEST_SUITE_P(KeyAndProxy, SecretsTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Flags" : "Environment"; });

// A stdio MCP server is a program of its own: it gets the agent's environment without the
// tunnel API key, neither the variable an env: reference names, nor the two the key is read
// from by default, nor any other variable that holds the key's value.
TEST(StdioEnvironmentTest, TheChildGetsNoKeyVariable) {
  const std::string script = WriteDyingStdioServer("stdio-env");
  const std::string dump = TempLog("stdio-env-dump");
  fs::remove(dump);
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  auto args = RunArgs(**fake);
  args.insert(args.end(), {"--mcp.command", "command=sh " + script + " " + dump});
  Agent agent;
  ASSERT_TRUE(agent.Start(args, TempLog("stdio-env"),
                          {{"CONTROL_PLANE_API_KEY", "cp-key-0b5e2d"},
                           {"VELMAR_API_KEY", "velmar-key-7c1a9f"},
                           {"OTHER_HOLDS_KEY", std::string(testsupport::kFakeAPIKey)},
                           {"E2E_CANARY", "passes"}}));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  std::string env;
  (void)WaitUntil(
      [&] { return (env = Slurp(dump)).find("E2E_CANARY=passes") != std::string::npos; });
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  ASSERT_NE(env.find("E2E_CANARY=passes"), std::string::npos) << env;
  for (const std::string& secret :
       {std::string("E2E_KEY"), std::string("CONTROL_PLANE_API_KEY"), std::string("VELMAR_API_KEY"),
        std::string("OTHER_HOLDS_KEY"), std::string("cp-key-0b5e2d"),
        std::string("velmar-key-7c1a9f"), std::string(testsupport::kFakeAPIKey)}) {
    EXPECT_EQ(env.find(secret), std::string::npos) << secret << " reached the child";
  }
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(dump);
    fs::remove(script);
  }
}

// A proxy the HTTP client refuses (a scheme other than http/https) is quoted by the client
// library, password and all; none of it reaches a log record or the unauthenticated /readyz.
// Given as a setting, the out-of-range port already fails the load. In a variable it is a value
// the one URL reading refuses, as curl does, so it is ignored like any value without a host
// (issue 45): the agent runs direct, says so once (issue 54), and the password is shown nowhere
// either.
TEST(ProxySecretsTest, ARefusedProxyKeepsItsPasswordOutOfLogsAndReadiness) {
  constexpr std::string_view kPassword = "s3cret-pw-51e9";
  const std::string creds = "alice:" + std::string(kPassword) + "@";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    bool loads = true;
    bool ignored = false;
  };
  const std::vector<Case> cases = {
      {"EnvBadPort", {{"HTTP_PROXY", "http://" + creds + "127.0.0.1:99999"}}, {}, true, true},
      // A scheme no transport speaks is ignored as well, and never dialled (issue 54 decided
      // this: the proxy checker sent it an HTTP CONNECT before).
      {"EnvRefusedScheme", {{"HTTP_PROXY", "ftp://" + creds + "127.0.0.1:3128"}}, {}, true, true},
      {"FlagBadPort", {}, {"--http-proxy", "http://" + creds + "127.0.0.1:99999"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    McpUpstream upstream;
    auto fake = FakeTunnelService::Start({});
    ASSERT_TRUE(fake) << fake.error().what();
    auto args = RunArgs(**fake);
    args.insert(args.end(), {"--mcp.server-url", upstream.Url()});
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    Agent agent;
    ASSERT_TRUE(agent.Start(args, TempLog("proxy-secret-" + tc.name), tc.env));
    std::string readyz;
    if (tc.ignored) {
      ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
      // The upstream answers the OAuth metadata paths 405, so readiness settles on a failed
      // discovery, never 200: its text is read once nothing is pending any more.
      ASSERT_TRUE(WaitUntil([&] {
        auto [code, text] = Readyz(agent);
        readyz = text;
        return code != 0 && text.find("pending") == std::string::npos;
      })) << readyz;
      EXPECT_EQ(CountLog(LogRecords(agent), "poll failed; backing off"), 0u) << agent.Log();
      EXPECT_EQ(agent.Stop(), 0) << agent.Log();
      // Said once, so an operator who set the variable learns why it is not used.
      EXPECT_EQ(
          CountLog(LogRecords(agent), "proxy variable ignored; those routes connect directly"), 1u)
          << agent.Log();
    } else if (tc.loads) {
      ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
      (void)WaitUntil([&] { return CountLog(LogRecords(agent), "poll failed; backing off") >= 2; });
      ASSERT_GE(CountLog(LogRecords(agent), "poll failed; backing off"), 2u) << agent.Log();
      (void)WaitUntil([&] {
        auto [code, text] = Readyz(agent);
        readyz = text;
        return code == 503 && readyz.find("failed") != std::string::npos;
      });
      EXPECT_NE(readyz.find("failed"), std::string::npos) << readyz;
      EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    } else {
      EXPECT_NE(agent.Wait(30s), 0) << agent.Log();
      EXPECT_NE(agent.Log().find("invalid port"), std::string::npos) << agent.Log();
    }
    EXPECT_EQ(agent.Log().find(kPassword), std::string::npos) << agent.Log();
    EXPECT_EQ(readyz.find(kPassword), std::string::npos) << readyz;
    if (!HasFailure()) fs::remove(agent.LogPath());
  }
}

// issue 68: a proxy whose user info holds an encoded control character (%00-%1F) is one curl
// drops without a word, so it is never shown as the route: set explicitly (the global flag, a
// channel's http-proxy=) the load refuses it, from HTTP_PROXY it is ignored with the one record
// and every route says direct. Judged by a recording proxy, which sees no connection in any row
// (neither the proxy checker's nor a request's), and by the route records. A base URL or an MCP
// URL with %00 in its user info is refused at load instead of failing every request.
TEST(ProxySecretsTest, AProxyCurlWouldDropIsNeverShownAsTheRoute) {
  constexpr std::string_view kPassword = "pw51e9";
  auto proxy = testsupport::TestProxy::Start();
  ASSERT_TRUE(proxy);
  struct Row {
    std::string byte;
    bool in_user;
  };
  std::vector<Row> bytes;
  for (const char* b : {"00", "01", "09", "0A", "0D", "1F"}) bytes.push_back({b, false});
  for (const char* b : {"00", "1F"}) bytes.push_back({b, true});
  enum class Place { kEnv, kFlag, kChannel };
  for (const Row& row : bytes) {
    const std::string userinfo = row.in_user ? "p%" + row.byte + "x:" + std::string(kPassword)
                                             : "px:" + std::string(kPassword) + "%" + row.byte;
    const std::string proxy_url =
        "http://" + userinfo + "@127.0.0.1:" + std::to_string(proxy->Port());
    const std::string why = "encoded control character (%" + row.byte + ")";
    for (const Place place : {Place::kEnv, Place::kFlag, Place::kChannel}) {
      SCOPED_TRACE(proxy_url + (place == Place::kEnv    ? " in HTTP_PROXY"
                                : place == Place::kFlag ? " in --http-proxy"
                                                        : " in a channel's http-proxy="));
      McpUpstream upstream;
      auto fake = FakeTunnelService::Start({});
      ASSERT_TRUE(fake) << fake.error().what();
      auto args = RunArgs(**fake);
      std::map<std::string, std::string> env;
      switch (place) {
        case Place::kEnv:
          env["HTTP_PROXY"] = proxy_url;
          args.insert(args.end(), {"--mcp.server-url", upstream.Url()});
          break;
        case Place::kFlag:
          args.insert(args.end(), {"--mcp.server-url", upstream.Url(), "--http-proxy", proxy_url});
          break;
        case Place::kChannel:
          args.insert(args.end(),
                      {"--mcp.server-url", "url=" + upstream.Url() + ",http-proxy=" + proxy_url});
          break;
      }
      Agent agent;
      ASSERT_TRUE(agent.Start(args, TempLog("proxy-ctrl-" + row.byte), env));
      if (place == Place::kEnv) {
        ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
        // The polls go straight to the tunnel service, and go on.
        ASSERT_TRUE(WaitUntil([&] { return (*fake)->Polls().size() >= 2; })) << agent.Log();
        EXPECT_EQ(agent.Stop(), 0) << agent.Log();
        const auto records = LogRecords(agent);
        size_t ignored = 0;
        size_t routes = 0;
        for (const auto& r : records) {
          const std::string msg = r.value("msg", "");
          if (msg == "proxy variable ignored; those routes connect directly") {
            ++ignored;
            EXPECT_NE(r.value("error", "").find(why), std::string::npos) << r.dump();
          }
          if (msg.ends_with("route resolved")) {
            ++routes;
            EXPECT_EQ(r.value("route_mode", ""), "direct") << r.dump();
            EXPECT_FALSE(r.contains("proxy_url")) << r.dump();
          }
        }
        EXPECT_EQ(ignored, 1u) << agent.Log();
        EXPECT_GE(routes, 2u) << agent.Log();
      } else {
        EXPECT_NE(agent.Wait(30s), 0) << agent.Log();
        EXPECT_NE(agent.Log().find(why), std::string::npos) << agent.Log();
      }
      EXPECT_EQ(agent.Log().find(kPassword), std::string::npos) << agent.Log();
      EXPECT_EQ(proxy->Connections(), 0);
      if (!HasFailure()) fs::remove(agent.LogPath());
    }
  }
  const std::string nul = "the user info holds an encoded NUL (%00), which cannot be sent";
  for (const bool base : {true, false}) {
    SCOPED_TRACE(base ? "base URL" : "MCP URL");
    McpUpstream upstream;
    auto fake = FakeTunnelService::Start({});
    ASSERT_TRUE(fake) << fake.error().what();
    auto args = RunArgs(**fake);
    std::string mcp = upstream.Url();
    auto with_userinfo = [&](const std::string& url) {
      return "http://u:" + std::string(kPassword) + "%00@" +
             url.substr(std::string("http://").size());
    };
    if (base) {
      auto at = std::find(args.begin(), args.end(), "--control-plane.base-url");
      ASSERT_NE(at, args.end());
      *(at + 1) = with_userinfo(*(at + 1));
    } else {
      mcp = with_userinfo(mcp);
    }
    args.insert(args.end(), {"--mcp.server-url", mcp});
    Agent agent;
    ASSERT_TRUE(agent.Start(args, TempLog("url-nul"), {}));
    EXPECT_NE(agent.Wait(30s), 0) << agent.Log();
    EXPECT_NE(agent.Log().find(nul), std::string::npos) << agent.Log();
    EXPECT_EQ(agent.Log().find(kPassword), std::string::npos) << agent.Log();
    EXPECT_EQ((*fake)->Polls().size(), 0u);
    if (!HasFailure()) fs::remove(agent.LogPath());
  }
}

// issue 47: every value the rule hides in a configured command line is a literal secret of the
// run from the moment the configuration is read, so the error paths that quote the entry, the
// command or one of its words show "[REDACTED]" in its place. Generated over error path ×
// spelling, each row with a value of its own, checked at every sink the row reaches: run's
// terminal and --log.file file, doctor's report (--json and --explain), init's and profiles add's
// terminal, and for an agent that runs, /api/status and /api/logs.
class ErrorPathSecretsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ErrorPathSecretsTest, APlantedValueReachesNoSinkOnAnyErrorPath) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("grellix-errpath-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam().size()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string dying = WriteDyingStdioServer("errpath");
  struct Row {
    std::string path;     // the error path
    std::string command;  // the --mcp.command value (an entry or a command line)
    std::string secret;
    std::string shown;  // what doctor reports for the row (empty: nothing particular)
  };
  std::vector<Row> rows;
  auto plant = [](std::string text, const std::string& value) {
    for (size_t at = text.find("{V}"); at != std::string::npos;
         at = text.find("{V}", at + value.size())) {
      text.replace(at, 3, value);
    }
    return text;
  };
  auto add = [&](const std::string& path, const std::string& command, const std::string& shown) {
    const std::string secret = "EPSEC" + std::to_string(rows.size() + 1) + "zQ";
    rows.push_back({path, plant(command, secret), secret, shown});
  };
  for (const std::string shape :
       {"channel=ops,CMD", "command=CMD,url=http://x", "http-proxy=http://p,command=CMD",
        "channel=ops,cmd=CMD", "channel=ops,command=CMD,client-key=/k"}) {
    // The two command spellings take turns over the shapes.
    const std::string cmd = rows.size() % 2 ? "GITHUB_TOKEN={V} srv -v" : "srv --token {V}";
    std::string entry = shape;
    entry.replace(entry.find("CMD"), 3, cmd);
    add("malformed entry", entry, "config_validation");
  }
  for (const std::string name :
       {"GITHUB_TOKEN", "API_KEY", "PGPASSWORD", "CLIENT_SECRET", "MYSQL_PWD"}) {
    // Bare and single-quoted values take turns over the names.
    const std::string value = rows.size() % 2 ? "'{V}'" : "{V}";
    add("executable not found", name + "=" + value + " srv --port 8080", "was not found");
  }
  // issue 53 decided: a value holding '"' or '\' is quoted escaped by the start failure, and
  // a short one is under the list's length: the sink's rule and the list's spellings hide both.
  for (const std::string cmd :
       {"'GITHUB_TOKEN=qt\"{V}' srv", "'GITHUB_TOKEN=bs\\{V}' srv", "'srv --token qt\"{V}'"}) {
    add("executable not found", cmd, "was not found");
  }
  rows.push_back({"executable not found", "GITHUB_TOKEN=qZ7k srv", "qZ7k", "was not found"});
  for (const std::string shell : {"sh -c", "bash -lc"}) {
    add("script not parsed", shell + " \"srv --token {V} --name it's\"", "could not be parsed");
    add("script not parsed", shell + " 'srv -H X-Api-Key:{V} --name \"open'",
        "could not be parsed");
  }
  for (const std::string& cmd :
       {"env GITHUB_TOKEN={V} sh " + dying,
        "sh " + dying + " " + (dir / "running-agent.env").string() + " --token {V}"}) {
    add("running agent", cmd, "");
  }

  const std::string tunnel_id = (*fake)->Options().tunnel_id;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.path != GetParam()) continue;
    SCOPED_TRACE(row.path + ": " + row.command);
    const std::string tag = "row" + std::to_string(i);
    std::map<std::string, std::string> outputs;

    // run: the terminal (standard output and error) and the log file.
    const std::string log_file = (dir / (tag + ".records")).string();
    const std::string url_file = (dir / (tag + ".url")).string();
    auto args = RunArgs(**fake);
    args.insert(args.end(), {"--log.file", log_file, "--health.url-file", url_file, "--mcp.command",
                             row.command});
    {
      Agent agent;
      ASSERT_TRUE(agent.Start(args, (dir / (tag + ".run.log")).string()));
      if (row.path == "running agent") {
        // Its records go to the log file.
        (void)WaitUntil(
            [&] { return Slurp(log_file).find("grellix started") != std::string::npos; }, 120s);
        ASSERT_NE(Slurp(log_file).find("grellix started"), std::string::npos) << Slurp(log_file);
      }
      const std::string base = row.path == "running agent" ? HealthURL(url_file) : "";
      for (const char* route : {"/api/status", "/api/logs?limit=5000"}) {
        if (base.empty()) break;
        net::Client client(net::NewCurlTransport(net::TransportConfig{}),
                           net::RedirectPolicy::Follow(), 20s);
        auto req = net::NewRequest(base::Context::Background(), "GET", base + route, "");
        ASSERT_TRUE(req);
        auto resp = client.Do(std::move(*req));
        ASSERT_TRUE(resp) << resp.error().what();
        EXPECT_EQ(resp->status, 200) << route;
        auto body = resp->body->ReadAll(64 << 20);
        outputs[route] = body ? *body : "";
      }
      // A script the shell cannot parse leaves the agent running (its child exits): it is
      // stopped after a while, its records written by then.
      const auto wait = row.path == "running agent"       ? 100ms
                        : row.path == "script not parsed" ? 15000ms
                                                          : 60000ms;
      if (agent.Wait(wait) == -1) agent.Stop();
      outputs["run terminal"] = agent.Log();
      outputs["run log file"] = Slurp(log_file);
    }
    if (row.path == "executable not found") {
      EXPECT_NE(outputs["run terminal"].find("executable file not found"), std::string::npos)
          << outputs["run terminal"];
    }

    // doctor with the same settings, both forms.
    for (const std::string form : {"--json", "--explain"}) {
      std::vector<std::string> doctor_args = args;
      doctor_args[0] = "doctor";
      doctor_args.push_back(form);
      Agent doctor;
      ASSERT_TRUE(doctor.Start(doctor_args, (dir / (tag + ".doctor" + form + ".log")).string()));
      doctor.Wait(60s);
      outputs["doctor " + form] = doctor.Log();
      EXPECT_NE(outputs["doctor " + form].find(row.shown), std::string::npos)
          << outputs["doctor " + form];
    }

    // init and profiles add with the command: their terminal.
    const std::string profiles = (dir / (tag + "-profiles")).string();
    {
      Agent init;
      ASSERT_TRUE(init.Start({"init", "--tunnel-id", tunnel_id, "--profile-dir", profiles,
                              "--mcp-command", row.command},
                             (dir / (tag + ".init.log")).string()));
      init.Wait(60s);
      outputs["init"] = init.Log();
      if (row.path == "executable not found" || row.path == "script not parsed") {
        EXPECT_NE(outputs["init"].find("mcp-command preflight failed"), std::string::npos)
            << outputs["init"];
      }
    }
    {
      Agent add_profile;
      ASSERT_TRUE(add_profile.Start(
          {"profiles", "add", "p", "--profile-dir", profiles, "--sample", "sample_mcp_stdio_local",
           "--tunnel-id", tunnel_id, "--mcp-command", row.command, "--force"},
          (dir / (tag + ".add.log")).string()));
      add_profile.Wait(60s);
      outputs["profiles add"] = add_profile.Log();
    }

    for (const auto& [sink, text] : outputs) {
      EXPECT_EQ(text.find(row.secret), std::string::npos) << row.secret << " in " << sink << ":\n"
                                                          << text;
    }
  }
  if (!HasFailure()) {
    fs::remove_all(dir);
    fs::remove(dying);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ErrorPathSecretsTest,
                         ::testing::Values("malformed entry", "executable not found",
                                           "script not parsed", "running agent"),
                         [](const auto& p) {
                           std::string name;
                           for (char c : p.param) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// issue 53 decided: every secret the run knows is in one list, registered at load, and every
// sink reads it: the key, the passwords of the proxies, of a Harpoon target and of a server URL,
// an extra header's value and a value the rule hides in another channel's command, each given
// by a flag, a variable or the YAML file, then written as plain words (and inside a JSON word)
// in a command line the rule leaves alone. Checked in the log file, the terminal, /api/status,
// /api/logs, every bundle file and doctor.
class KnownSecretsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KnownSecretsTest, EveryKnownSecretIsMaskedInEverySink) {
  const std::string source = GetParam();
  const fs::path dir =
      fs::temp_directory_path() / ("grellix-known-" + std::to_string(::getpid()) + "-" + source);
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string key((*fake)->Options().api_key);
  const std::string dying = WriteDyingStdioServer("known-" + source);
  const std::string tag = "KS" + source.substr(0, 1);
  const std::string header = tag + "hdr-9q1", mcp_proxy = tag + "mpx-9q2",
                    harpoon_proxy = tag + "hpx-9q3", target = tag + "tgt-9q4",
                    server = tag + "srv-9q5", env_proxy = tag + "epx-9q6",
                    hidden = tag + "rule-9q7";
  const std::vector<std::string> secrets = {key,    header, mcp_proxy, harpoon_proxy,
                                            target, server, env_proxy, hidden};
  const std::string mcp_proxy_url = "http://pu:" + mcp_proxy + "@127.0.0.1:9";
  const std::string harpoon_proxy_url = "http://pu:" + harpoon_proxy + "@127.0.0.1:9";
  const std::string target_entry = "label=t1,url=http://hu:" + target + "@127.0.0.1:9/,desc=x";

  std::string words;
  for (const auto& v : secrets) words += " " + v;
  const std::string command =
      "sh " + dying + " " + (dir / "child.env").string() + words + " '{\"note\":\"" + key + "\"}'";
  const std::string log_file = (dir / "agent.records").string();
  const std::string url_file = (dir / "health.url").string();
  auto args = RunArgs(**fake);
  args.insert(
      args.end(),
      {"--log.file", log_file, "--health.url-file", url_file, "--mcp.command", command,
       "--mcp.command",
       "channel=ops,command=sh " + dying + " " + (dir / "ops.env").string() + " --token " + hidden,
       "--mcp.server-url", "channel=web,url=http://mu:" + server + "@127.0.0.1:9/mcp",
       "--harpoon.allow-plaintext-http"});
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://eu:" + env_proxy + "@127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1"}};
  if (source == "flag") {
    args.insert(args.end(), {"--control-plane.extra-headers", "X-Extra: " + header,
                             "--mcp.http-proxy", mcp_proxy_url, "--harpoon.http-proxy",
                             harpoon_proxy_url, "--harpoon.target", target_entry});
  } else if (source == "variable") {
    env.insert({{"CONTROL_PLANE_EXTRA_HEADERS", "X-Extra: " + header},
                {"MCP_HTTP_PROXY", mcp_proxy_url},
                {"HARPOON_HTTP_PROXY", harpoon_proxy_url},
                {"HARPOON_TARGETS", target_entry}});
  } else {
    const fs::path config = dir / "grellix.yaml";
    std::ofstream(config) << "config_version: 1\n"
                          << "control_plane:\n  extra_headers:\n    X-Extra: " << header << "\n"
                          << "mcp:\n  http_proxy: " << mcp_proxy_url << "\n"
                          << "harpoon:\n  http_proxy: " << harpoon_proxy_url << "\n";
    args.insert(args.end(), {"--config", config.string(), "--harpoon.target", target_entry});
  }

  std::map<std::string, std::string> outputs;
  {
    Agent agent;
    ASSERT_TRUE(agent.Start(args, (dir / "agent.log").string(), env));
    for (int k = 0;
         k < 1500 && Slurp(log_file).find("stdio MCP command started") == std::string::npos; ++k) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(Slurp(log_file).find("stdio MCP command started"), std::string::npos)
        << Slurp(log_file) << agent.Log();
    const std::string base = HealthURL(url_file);
    ASSERT_FALSE(base.empty()) << agent.Log();
    for (const char* route : {"/api/status", "/api/logs?limit=5000"}) {
      outputs[route] = Get(base + route);
      EXPECT_FALSE(outputs[route].empty()) << route;
    }
    // The words are masked, not dropped: the line is still there.
    EXPECT_NE(outputs["/api/status"].find(dying), std::string::npos) << outputs["/api/status"];
    net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                       20s);
    auto req = net::NewRequest(base::Context::Background(), "GET",
                               base + "/api/logs/export?minutes=5", "");
    ASSERT_TRUE(req);
    auto resp = client.Do(std::move(*req));
    ASSERT_TRUE(resp && resp->status == 200);
    auto bundle = resp->body->ReadAll(64 << 20);
    ASSERT_TRUE(bundle);
    const fs::path archive = dir / "bundle.tar.gz";
    std::ofstream(archive, std::ios::binary) << *bundle;
    const fs::path unpacked = dir / "bundle";
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(
                  ("tar -mxzf '" + archive.string() + "' -C '" + unpacked.string() + "'").c_str()),
              0);
    for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
      if (e.is_regular_file())
        outputs["bundle " + e.path().filename().string()] = Slurp(e.path().string());
    }
    EXPECT_EQ(agent.Stop(), 0) << agent.Log();
    outputs["terminal"] = agent.Log();
    outputs["log file"] = Slurp(log_file);
  }
  for (const std::string form : {"--json", "--explain"}) {
    std::vector<std::string> doctor_args = args;
    doctor_args[0] = "doctor";
    doctor_args.push_back(form);
    Agent doctor;
    ASSERT_TRUE(doctor.Start(doctor_args, (dir / ("doctor" + form + ".log")).string(), env));
    doctor.Wait(60s);
    outputs["doctor " + form] = doctor.Log();
    EXPECT_NE(outputs["doctor " + form].find("mcp_target"), std::string::npos)
        << outputs["doctor " + form];
  }
  for (const auto& [sink, text] : outputs) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << sink << ":\n"
                                                      << Hits(text, secret);
    }
  }
  if (!HasFailure()) {
    fs::remove_all(dir);
    fs::remove(dying);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, KnownSecretsTest, ::testing::Values("flag", "variable", "yaml"),
                         [](const auto& p) { return p.param; });

}  // namespace
// issue 35: a pipe source is waited for as long as it keeps writing. The configuration comes
// from a producer that writes a line every 0.5 s (about 6 s in all) and the key from one that
// starts late and writes it in two pieces (as a secrets tool that first asks for a passphrase
// would); run reads both whole and polls with that key.
TEST(PipeSourcesTest, ALateOrSlowProducerIsWaitedFor) {
  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string config = TempLog("pipe-sources-config") + ".yaml";
  {
    std::ofstream out(config);
    out << "control_plane:\n  tunnel_id: " << (*fake)->Options().tunnel_id
        << "\n  base_url: " << (*fake)->BaseURL()
        << "\nhealth:\n  listen_addr: 127.0.0.1:0\nlog:\n  format: json\nmcp:\n  commands:\n"
           "    - command: >\n        sh -c 'exec cat'\n# one\n# two\n";
  }
  const std::string key(testsupport::kFakeAPIKey);
  const std::string half = key.substr(0, key.size() / 2), rest = key.substr(key.size() / 2);
  // bash keeps the process substitutions' descriptors open across exec.
  const std::string script =
      "exec \"$0\" run --config <(while IFS= read -r l; do printf '%s\\n' \"$l\"; sleep 0.5; "
      "done < '" +
      config + "') --control-plane.api-key file:<(sleep 7; printf %s '" + half +
      "'; sleep 1.5; printf %s '" + rest + "')";
  testsupport::ChildProcess agent;
  ASSERT_TRUE(agent.Start(
      "/bin/bash", {"-c", script, std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix"},
      TempLog("pipe-sources"),
      {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}, {"HOME", "/nonexistent"}}));
  ASSERT_TRUE(agent.WaitForLog("grellix started")) << agent.Log();
  ASSERT_TRUE((*fake)->WaitForPolls(1, 30s)) << agent.Log();
  EXPECT_EQ((*fake)->Polls()[0].headers.Get("Authorization"), "Bearer " + key);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
  if (!HasFailure()) {
    fs::remove(agent.LogPath());
    fs::remove(config);
  }
}

// issue 47: a slice of the generated command-line table (names by word parts in each style x
// joiners x quoting, $'' inside a bash script, value syntaxes, wrappers), each row a channel of
// one running agent: no planted value reaches the agent's log file, its standard error or
// /api/status, while every row's child started with it.
TEST(GeneratedCommandLinesTest, PlantedValuesReachNeitherTheLogFileNorTheStatus) {
  const fs::path dir =
      fs::temp_directory_path() / ("grellix-generated-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string script = WriteDyingStdioServer("generated-lines");
  auto sq = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  auto dq = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  // Q stands for the row's planted value.
  const std::vector<std::string> names = {"passphrase",    "jwt",     "cookie", "db-pass",
                                          "githubPat",     "DB_PASS", "CREDS",  "accessToken",
                                          "client_secret", "X-Auth",  "bearer", "apikey"};
  const std::vector<std::string> joiners = {"--N Q",     "--N=Q", "--N:Q",
                                            "-H 'N: Q'", "N=Q",   "-H $'N: Q'"};
  const std::vector<std::string> values = {
      "-u user:Q",
      "--proxy-user=u:Q",
      "--url http://me@corp.example:Q@127.0.0.1:9/",
      "--dsn user:Q@tcp(db:3306)/app",
      "--config '{\"token\":\"Q\"}'",
      "--args '[\"--token\",\"Q\"]'",
      "python3 -c \"run(['srv','--token','Q'])\"",
      "node -e 'f(\"Q\")'",
  };
  struct Wrapper {
    std::function<std::string(const std::string&)> wrap;
    bool bash;
  };
  const std::vector<Wrapper> wrappers = {
      {[](const std::string& l) { return l; }, false},
      {[&](const std::string& l) { return "sh -c " + sq("exec " + l); }, false},
      {[&](const std::string& l) { return "bash -lc " + dq("exec " + l); }, true},
      {[](const std::string& l) { return "env A=1 " + l; }, false},
      {[&](const std::string& l) { return "env -S " + sq(l); }, false},
  };
  std::vector<std::string> pieces;
  for (size_t n = 0; n < names.size(); ++n) {
    for (size_t j = 0; j < joiners.size(); ++j) {
      if ((n + j) % 2 != 0) continue;
      std::string piece = joiners[j];
      piece.replace(piece.find('N'), 1, names[n]);
      pieces.push_back(piece);
    }
  }
  pieces.insert(pieces.end(), values.begin(), values.end());
  struct Row {
    std::string channel, marker, command;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool needs_bash = pieces[i].find('$') != std::string::npos;
    std::vector<const Wrapper*> eligible;
    for (const auto& w : wrappers) {
      if (!needs_bash || w.bash) eligible.push_back(&w);
    }
    Row row;
    row.channel = i == 0 ? "main" : "g" + std::to_string(i);
    row.marker = "Q47E" + std::to_string(1000 + i) + "Zk";
    std::string piece = pieces[i];
    piece.replace(piece.find('Q'), 1, row.marker);
    row.command =
        eligible[i % eligible.size()]->wrap("sh " + script + " " + (dir / row.channel).string() +
                                            " --port 8080 " + piece + " --log-level=debug");
    rows.push_back(row);
  }

  auto fake = FakeTunnelService::Start({});
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string log_file = (dir / "agent.log").string();
  const std::string url_file = (dir / "health.url").string();
  auto args = RunArgs(**fake);
  args.insert(args.end(), {"--log.file", log_file, "--health.url-file", url_file});
  for (const auto& r : rows) {
    args.insert(args.end(), {"--mcp.command", "channel=" + r.channel + ",command=" + r.command});
  }
  Agent agent;
  ASSERT_TRUE(agent.Start(args, TempLog("generated-lines"), {{"HOME", dir.string()}}));
  // Every row's child is started, and wrote its environment: its command line was logged.
  auto all_started = [&] {
    for (const auto& r : rows) {
      if (!fs::exists(dir / r.channel)) return false;
    }
    return true;
  };
  (void)WaitUntil(all_started, 120s);
  ASSERT_TRUE(all_started()) << agent.Log() << Slurp(log_file);
  const std::string health = HealthURL(url_file);
  ASSERT_FALSE(health.empty());
  const std::string status = Get(health + "/api/status");
  auto logged = [&] {
    const std::string log = Slurp(log_file);
    size_t n = 0;
    for (size_t at = log.find("stdio MCP command started"); at != std::string::npos;
         at = log.find("stdio MCP command started", at + 1)) {
      ++n;
    }
    return n >= rows.size();
  };
  (void)WaitUntil(logged);
  EXPECT_TRUE(logged()) << Slurp(log_file);
  EXPECT_EQ(agent.Stop(), 0);
  const std::pair<std::string, std::string> outputs[] = {
      {"log file", Slurp(log_file)}, {"standard error", agent.Log()}, {"/api/status", status}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_NE(status.find("\"" + r.channel + "\""), std::string::npos) << status.substr(0, 2000);
    for (const auto& [where, text] : outputs) {
      EXPECT_EQ(text.find(r.marker), std::string::npos) << where << ":\n" << Hits(text, r.marker);
    }
  }
  if (!HasFailure()) {
    fs::remove_all(dir);
    fs::remove(agent.LogPath());
    fs::remove(script);
  }
}

}  // namespace grellix::e2e
