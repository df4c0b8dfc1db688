// The admin UI of the real binary: the web UI line and the start-up summary, the recording
// browser opener, the app-server bridge started and stopped with the application, the page
// and log routes over real sockets, the assistant routes over the fake app-server, and headless
// Chromium that renders the log and chats in the Assistant tab.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/test_pki.h"
#include "support/test_proxy.h"

namespace grellix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One HTTP/1.1 exchange on a fresh connection ("Connection: close"), read to its end or until
// `until` shows up (streams).
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool Send(const std::string& s) {
    return ok_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Reads until `want` is in what arrived (true), or the peer closes / the time runs out.
  bool ReadUntil(const std::string& want, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (want.empty() || got_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        eof_ = true;
        return want.empty();
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool eof() const { return eof_; }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string got_;
};

std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::map<std::string, std::string>& headers = {},
                    const std::string& body = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty() || method == "PUT")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

Answer roundTrip(uint16_t port, const std::string& raw) {
  Conn c(port);
  Answer a;
  if (!c.Send(raw)) return a;
  c.ReadUntil("");
  const std::string& got = c.got();
  size_t split = got.find("\r\n\r\n");
  if (split == std::string::npos) return a;
  a.head = got.substr(0, split);
  a.body = got.substr(split + 4);
  if (a.head.size() > 12) a.status = std::atoi(a.head.substr(9, 3).c_str());
  if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    size_t at = 0;
    while (at < a.body.size()) {
      size_t eol = a.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(a.body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      plain += a.body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    a.body = plain;
  }
  return a;
}

std::string header(const Answer& a, const std::string& name) {
  std::regex re("\r\n" + name + ": ([^\r\n]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(a.head, m, re) ? m[1].str() : "";
}

void writeScript(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class AdminUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testsupport::FakeTunnelService::Start();
    ASSERT_TRUE(fake) << fake.error().what();
    fake_ = std::move(*fake);
    dir_ = fs::temp_directory_path() /
           ("grellix-adminui-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "quarn");
    // The browser opener records its arguments and its environment; the app-server wrapper
    // records its PID.
    writeScript(dir_ / "bin" / "xdg-open",
                "#!/bin/sh\nenv > '" + (dir_ / "env-xdg-open").string() + ".$$' && mv '" +
                    (dir_ / "env-xdg-open").string() + ".$$' '" + (dir_ / "env-xdg-open").string() +
                    "'\nprintf '%s\\n' \"$@\" >> '" + (dir_ / "opened").string() +
                    "'\ncat \"$1\" > '" + (dir_ / "opened.page").string() + "'\n");
    fs::create_directories(dir_ / "run");
    writeScript(dir_ / "app-server", "#!/bin/sh\necho $$ > '" + (dir_ / "app.pid").string() +
                                         "'\nexec '" + std::string(GRELLIX_TEST_BINARY_DIR) +
                                         "/tests/support/grellix-fake-app-server' \"$@\"\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // with_token false: the browser is not opened unless extra asks, and no token is taken.
  bool StartAgent(std::vector<std::string> extra = {},
                  const std::map<std::string, std::string>& extra_env = {},
                  bool with_token = true) {
    auto args = RunArgs(*fake_);
    if (!key_by_flag_) {
      auto flag = std::find(args.begin(), args.end(), "--control-plane.api-key");
      if (flag != args.end()) args.erase(flag, flag + 2);
    }
    args.push_back("--embedded-mcp-stub");
    args.insert(args.end(), extra.begin(), extra.end());
    // issue 53 decided: the UI token is one of the run's secrets, masked in every record; the
    // tests take it where a person gets it, from the launcher page the browser is handed.
    if (with_token && std::find(args.begin(), args.end(), "--open-web-ui") == args.end()) {
      args.push_back("--open-web-ui");
    }
    // What an earlier start in the same test handed the browser is not this start's.
    fs::remove(dir_ / "opened");
    fs::remove(dir_ / "opened.page");
    if (!agent_.Start(args, (dir_ / "agent.log").string(), AgentEnv(extra_env))) return false;
    if (!agent_.WaitForLog("grellix startup summary")) return false;
    auto line = nlohmann::ordered_json::parse(agent_.LogLine("WEB UI: "), nullptr, false);
    if (line.is_discarded()) return false;
    const std::string shown = line.value("ui_url", "");
    std::smatch m;
    // issue 64: the address holds no token; the launcher page beside it does.
    std::regex re("^http://127\\.0\\.0\\.1:([0-9]+)/ui$");
    if (!std::regex_match(shown, m, re)) return false;
    port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
    host_ = "127.0.0.1:" + m[1].str();
    if (!with_token) return true;
    const fs::path page = dir_ / "opened.page";
    (void)testsupport::WaitUntil([&] { return !testsupport::Slurp(page.string()).empty(); });
    const std::string launcher = testsupport::Slurp(page.string());
    std::smatch t;
    if (!std::regex_search(launcher, t, std::regex("#token=([0-9a-f]{64})"))) return false;
    token_ = t[1].str();
    ui_url_ = "http://" + host_ + "/ui?token=" + token_;
    return true;
  }

  // The agent's environment: the recording browser opener and the fake app-server first on
  // PATH, the launcher pages under the test's own run directory; extra_env on top.
  std::map<std::string, std::string> AgentEnv(
      const std::map<std::string, std::string>& extra_env = {}) const {
    std::map<std::string, std::string> env = {
        {"PATH",
         (dir_ / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"QUARN_HOME", (dir_ / "quarn").string()},
        {"GRELLIX_QUARN_APP_SERVER_CMD", (dir_ / "app-server").string()},
        {"FAKE_APP_SERVER_LOG", (dir_ / "app.log").string()},
        {"FAKE_APP_SERVER_ENV", (dir_ / "app.env").string()},
        {"VELMAR_ADMIN_KEY", "admin-key-for-the-plugin"},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
    };
    for (const auto& [k, v] : extra_env) env[k] = v;
    return env;
  }

  Answer Get(const std::string& path, const std::map<std::string, std::string>& headers = {}) {
    return roundTrip(port_, request("GET", path, host_, headers));
  }

  std::unique_ptr<testsupport::FakeTunnelService> fake_;
  fs::path dir_;
  // False: the agent takes its key from CONTROL_PLANE_API_KEY, not from the flag.
  bool key_by_flag_ = true;
  Agent agent_;
  std::string ui_url_, token_, host_;
  uint16_t port_ = 0;
};

TEST_F(AdminUITest, SummaryBrowserBridgeRoutesAndStop) {
  ASSERT_TRUE(StartAgent({"--open-web-ui"})) << agent_.Log();

  // The web UI line, then the summary with its sixteen attributes in order, then the hint.
  auto web = nlohmann::ordered_json::parse(agent_.LogLine("WEB UI: "));
  const std::string launcher_url = web.value("ui_launcher_url", "");
  EXPECT_EQ(web["msg"], "🌐 WEB UI: http://" + host_ + "/ui (open " + launcher_url + " to sign in)");
  EXPECT_EQ(agent_.Log().find(token_), std::string::npos);
  EXPECT_EQ(web["health_url"], "http://" + host_);
  EXPECT_EQ(web["metrics_url"], "http://" + host_ + "/metrics");
  auto summary = nlohmann::ordered_json::parse(agent_.LogLine("grellix startup summary"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) {
    if (k != "time" && k != "level" && k != "msg" && k != "component") keys.push_back(k);
  }
  const std::vector<std::string> want = {"health_url",
                                         "health_url_file",
                                         "ui_url",
                                         "ui_launcher_url",
                                         "metrics_url",
                                         "config_source",
                                         "profile_name",
                                         "profile_path",
                                         "tunnel_id",
                                         "mcp_target_kind",
                                         "mcp_target_value",
                                         "first_failing_dependency",
                                         "quarn_detected",
                                         "quarn_home",
                                         "quarn_plugin_installed",
                                         "quarn_plugin_dir",
                                         "quarn_plugin_install_hint"};
  // tunnel_id also comes first from the logger; the summary's own keys follow in order.
  keys.erase(std::remove(keys.begin(), keys.end(), "tunnel_id"), keys.end());
  auto want_no_tunnel = want;
  want_no_tunnel.erase(std::find(want_no_tunnel.begin(), want_no_tunnel.end(), "tunnel_id"));
  EXPECT_EQ(keys, want_no_tunnel);
  EXPECT_EQ(summary["config_source"], "flags/environment");
  EXPECT_EQ(summary["quarn_plugin_installed"], false);
  // Logged after the summary, and written by the log's own writer thread.
  ASSERT_TRUE(agent_.WaitForLog("Quarn detected without Lumbra plugin")) << agent_.Log();
  auto hint = nlohmann::json::parse(agent_.LogLine("Quarn detected without Lumbra plugin"));
  EXPECT_EQ(hint["next_step"], "grellix quarn plugin install");

  // issue 30 decided: the browser got the path of a private launcher page, never the token
  // (a command line is readable by every local user); the page carries the token in its
  // content. The app-server child got initialize and no runtime key.
  (void)testsupport::WaitUntil(
      [&] { return !testsupport::Slurp((dir_ / "opened.page").string()).empty(); });
  std::string opened = testsupport::Slurp((dir_ / "opened").string());
  EXPECT_EQ(opened.find(token_), std::string::npos) << opened;
  EXPECT_TRUE(
      std::regex_match(opened, std::regex("^" + (dir_ / "run").string() +
                                          "/grellix-ui-[A-Za-z0-9]{6}/open-web-ui\\.html\n$")))
      << opened;
  const std::string launcher = opened.empty() ? "" : opened.substr(0, opened.size() - 1);
  // issue 64: the page it opens is the one the web UI line and the summary name.
  EXPECT_EQ(launcher_url, "file://" + launcher);
  EXPECT_EQ(summary["ui_launcher_url"], launcher_url);
  // issue 74: the page POSTs the token to the UI address; no address holds it.
  const std::string opened_page = testsupport::Slurp((dir_ / "opened.page").string());
  EXPECT_NE(opened_page.find("<form method=\"post\" action=\"http://" + host_ + "/ui\">"),
            std::string::npos)
      << opened_page;
  EXPECT_NE(opened_page.find("name=\"token\" value=\"" + token_ + "\""), std::string::npos)
      << opened_page;
  EXPECT_EQ(fs::status(launcher).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(launcher).parent_path()).permissions(), fs::perms::owner_all);
  for (int i = 0;
       i < 200 &&
       testsupport::Slurp((dir_ / "app.log").string()).find("\"initialize\"") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(testsupport::Slurp((dir_ / "app.log").string()).find("\"method\":\"initialize\""),
            std::string::npos);
  std::string child_env = testsupport::Slurp((dir_ / "app.env").string());
  EXPECT_EQ(child_env.find(testsupport::kFakeAPIKey), std::string::npos) << child_env;
  EXPECT_EQ(child_env.find("E2E_KEY="), std::string::npos);
  EXPECT_NE(child_env.find("VELMAR_ADMIN_KEY=admin-key-for-the-plugin"), std::string::npos);

  // Page routes.
  for (std::string path : {"/", "/ui", "/ui/"}) {
    auto a = Get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(header(a, "Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(header(a, "Referrer-Policy"), "no-referrer");
  }
  auto missing = Get("/ui/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(header(Get("/assets/app.js"), "Cache-Control"), "no-store, max-age=0");
  auto favicon = Get("/favicon.ico");
  EXPECT_EQ(favicon.status, 204);
  EXPECT_TRUE(favicon.body.empty());
  // DNS rebinding and cross-origin requests.
  EXPECT_EQ(roundTrip(port_, request("GET", "/api/logs", "rebind.example:" + std::to_string(port_)))
                .status,
            403);
  EXPECT_EQ(Get("/api/logs", {{"Origin", "http://evil.example"}}).status, 403);

  // A live stream, then a level change that it sees.
  Conn stream(port_);
  ASSERT_TRUE(stream.Send(request("GET", "/api/logs/stream", host_)));
  // The stream's head is written once it is subscribed: every record after it reaches it.
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n")) << stream.got();
  auto no_token =
      roundTrip(port_, request("PUT", "/api/log-level", host_,
                               {{"Content-Type", "application/json"}}, R"({"level":"debug"})"));
  EXPECT_EQ(no_token.status, 403);
  auto put =
      roundTrip(port_, request("PUT", "/api/log-level", host_,
                               {{"Content-Type", "application/json"}, {"X-Grellix-Token", token_}},
                               R"({"level":"debug"})"));
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"level\":\"debug\",\"supported_levels\":[\"debug\",\"info\",\"warn\"]}\n");
  EXPECT_TRUE(stream.ReadUntil("runtime log level updated")) << stream.got();
  EXPECT_NE(stream.got().find("event: log\nid: "), std::string::npos);

  // The buffer never holds the token or the key.
  auto logs = Get("/api/logs?limit=5000");
  EXPECT_EQ(logs.status, 200);
  EXPECT_NE(logs.body.find("grellix startup summary"), std::string::npos);
  EXPECT_EQ(logs.body.find(token_), std::string::npos);
  EXPECT_EQ(logs.body.find(testsupport::kFakeAPIKey), std::string::npos);

  // SIGTERM: exit 0, the stream ends, the app-server child is gone.
  pid_t child = std::atoi(testsupport::Slurp((dir_ / "app.pid").string()).c_str());
  ASSERT_GT(child, 0);
  EXPECT_EQ(agent_.Stop(SIGTERM), 0) << agent_.Log();
  EXPECT_TRUE(stream.ReadUntil("\r\n0\r\n\r\n", 5s) || stream.eof()) << stream.got();
  // The launcher page and its directory went with the run.
  EXPECT_FALSE(fs::exists(fs::path(launcher).parent_path())) << launcher;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }));
}

// issue 30 decided: streams are capped at 32, heads are read without a connection thread and
// liveness and readiness have reserved threads, so neither held streams nor half-open
// connections stop /healthz from answering; the stream's headers come at once.
TEST_F(AdminUITest, HealthStaysAnswerableWhileStreamsAndHalfOpenConnectionsHoldTheListener) {
  ASSERT_TRUE(StartAgent()) << agent_.Log();
  std::vector<std::unique_ptr<Conn>> streams;
  int open_streams = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(
        streams.back()->Send("GET /api/logs/stream HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
    ASSERT_TRUE(streams.back()->ReadUntil("\r\n\r\n", 20s)) << i << streams.back()->got();
    const std::string& got = streams.back()->got();
    if (got.starts_with("HTTP/1.1 200 OK")) ++open_streams;
    if (got.starts_with("HTTP/1.1 503 Service Unavailable")) ++refused;
  }
  EXPECT_EQ(open_streams, 32);
  EXPECT_EQ(refused, 268);
  std::vector<std::unique_ptr<Conn>> half_open;
  for (int i = 0; i < 300; ++i) {
    half_open.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(half_open.back()->Send("GET /healthz HTTP/1.1\r\nHost: " + host_ + "\r\n"));
  }
  for (const char* path : {"/healthz", "/readyz", "/api/status"}) {
    auto a = Get(path);
    EXPECT_NE(a.status, 0) << path;
    if (std::string(path) == "/healthz") {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "live");
    }
  }
}

// The listener's connections to port in CLOSE-WAIT (the client has gone, the agent has not
// closed its side), from /proc/net/tcp.
int closeWaitOn(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(local_port) && state == "08") ++n;
  }
  return n;
}

// issue 30 decided: a client that leaves a request whose body the handler never reads ends
// the request, so no connection stays behind in CLOSE-WAIT.
TEST_F(AdminUITest, AbandonedDeviceLoginLeavesNoConnectionBehind) {
  ASSERT_TRUE(StartAgent({}, {{"GRELLIX_QUARN_APP_SERVER_CMD", "/nonexistent/quarn"}}))
      << agent_.Log();
  const std::map<std::string, std::string> json_token = {{"X-Grellix-Token", token_},
                                                         {"Content-Type", "application/json"}};
  for (int i = 0; i < 3; ++i) {
    Conn c(port_);
    ASSERT_TRUE(c.Send(request("POST", "/api/quarn/login/device", host_, json_token, "{}")));
    c.ReadUntil("HTTP/1.1 ", 1s);
  }
  int left = -1;
  (void)testsupport::WaitUntil([&] { return (left = closeWaitOn(port_)) == 0; });
  EXPECT_EQ(left, 0);
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(AdminUITest, NoHintOnceThePluginIsInstalled) {
  testsupport::ChildProcess install;
  ASSERT_TRUE(install.Start(
      std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix",
      {"quarn", "plugin", "install", "--quarn-home", (dir_ / "quarn").string()},
      (dir_ / "install.log").string(),
      {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}, {"HOME", "/nonexistent"}}));
  ASSERT_EQ(install.Wait(30s), 0) << install.Log();
  ASSERT_TRUE(StartAgent({}, {}, /*with_token=*/false)) << agent_.Log();
  auto summary = nlohmann::json::parse(agent_.LogLine("grellix startup summary"));
  EXPECT_EQ(summary["quarn_plugin_installed"], true);
  EXPECT_TRUE(agent_.LogLine("Quarn detected without Lumbra plugin").empty());
  EXPECT_TRUE(testsupport::Slurp((dir_ / "opened").string()).empty());
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
}

bool haveBrowser() {
  const fs::path source = GRELLIX_TEST_SOURCE_DIR;
  bool have_chromium = false;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) have_chromium = true;
  }
  return have_chromium && fs::exists(source / "tests/e2e/node_modules/playwright-core");
}

// Runs tests/e2e/browser/<script> under node with the arguments given, its output going to
// `log`; waits up to 120 s (killed after). The exit code, or -1 when it did not start or end.
struct BrowserRun {
  int code = -1;
  std::string output;
};
BrowserRun runBrowserScript(const std::string& script, std::vector<std::string> args,
                            const fs::path& log, const fs::path& home) {
  const fs::path source = GRELLIX_TEST_SOURCE_DIR;
  args.insert(args.begin(), {"node", (source / "tests/e2e/browser" / script).string()});
  testsupport::ChildProcess browser;
  BrowserRun run;
  if (!browser.Start(
          "/usr/bin/env", args, log.string(),
          {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.string()}})) {
    run.output = "node did not start";
    return run;
  }
  run.code = browser.Wait(120s);
  if (run.code < 0) browser.Stop(SIGKILL);
  run.output = browser.Log();
  return run;
}

// One headless Chromium (driven by playwright-core under node) loads the UI URL and waits for
// the page to render the summary record from /api/logs and to connect its log stream.
TEST_F(AdminUITest, ChromiumRendersTheLog) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  ASSERT_TRUE(StartAgent()) << agent_.Log();
  auto run = runBrowserScript("render-log.mjs", {ui_url_, "grellix startup summary"},
                              dir_ / "dom.html", dir_);
  const std::string& dom = run.output;
  ASSERT_EQ(run.code, 0) << dom.substr(0, 4000);
  EXPECT_NE(dom.find("id=\"log-lines\""), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("class=\"logline info\""), std::string::npos);
  // The records the page rendered, with the token redacted.
  EXPECT_EQ(dom.find(token_), std::string::npos);
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
}

// Headless Chromium visits the tabs against the real agent: each renders from the agent's own
// API without an error line (Overview its tunnel ID, Metrics five figures, the OAuth timeline,
// Harpoon why it is off, System the trust card), and fragments and clicks route as they should.
TEST_F(AdminUITest, ChromiumRendersEveryTab) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  ASSERT_TRUE(StartAgent()) << agent_.Log();
  auto run = runBrowserScript("render-tabs.mjs", {ui_url_, std::string(testsupport::kFakeTunnelID)},
                              dir_ / "tabs.log", dir_);
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000);
  EXPECT_NE(run.output.find("tabs ok"), std::string::npos) << run.output;
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
}

// issue 30 decided: --open-web-ui hands the browser a launcher page, not the token URL; the page
// it leads to keeps the token out of its address (history, session restore) and in this tab's
// sessionStorage. The printed ?token= address is read and taken out the same way.
TEST_F(AdminUITest, ChromiumFollowsTheLauncherAndDropsTheTokenFromTheAddress) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  ASSERT_TRUE(StartAgent({"--open-web-ui"})) << agent_.Log();
  std::string opened;
  (void)testsupport::WaitUntil(
      [&] { return !testsupport::Slurp((dir_ / "opened.page").string()).empty(); });
  opened = testsupport::Slurp((dir_ / "opened").string());
  ASSERT_FALSE(opened.empty());
  opened.pop_back();
  auto run =
      runBrowserScript("open-launcher.mjs", {opened, ui_url_, token_}, dir_ / "launcher.log", dir_);
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000);
  EXPECT_NE(run.output.find("launcher ok"), std::string::npos) << run.output;
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(opened));
}

// A shell command's standard output.
std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The way in as a person finds it in what the program printed: the port of the plain /ui
// address and the launcher page's file:// address beside it, the page's path, and the token
// read from the page with the command README.md gives for a remote login.
struct WayIn {
  std::string port, launcher_url, path, token;
};
WayIn wayInFrom(const std::string& printed) {
  WayIn w;
  std::smatch m;
  static const std::regex re(
      "http://127\\.0\\.0\\.1:([0-9]+)/ui \\(open (file://[A-Za-z0-9._~/%-]+) to sign in\\)");
  if (!std::regex_search(printed, m, re)) return w;
  w.port = m[1].str();
  w.launcher_url = m[2].str();
  w.path = w.launcher_url.substr(std::string("file://").size());
  w.token = shellOutput("grep -o 'token=[0-9a-f]*' '" + w.path + "' | cut -d= -f2");
  while (!w.token.empty() && w.token.back() == '\n') w.token.pop_back();
  return w;
}

// Every view of the admin API, then every file of the support bundle (unpacked), as text.
std::map<std::string, std::string> viewsAndBundle(uint16_t port, const std::string& host,
                                                  const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const char* route :
       {"/api/logs?limit=5000", "/api/status", "/api/system", "/api/oauth", "/api/log-level",
        "/api/harpoon/status", "/api/harpoon/targets", "/api/harpoon/calls"}) {
    Answer a = roundTrip(port, request("GET", route, host));
    EXPECT_EQ(a.status, 200) << route;
    out[route] = a.body;
  }
  Answer bundle = roundTrip(port, request("GET", "/api/logs/export?minutes=5", host));
  EXPECT_EQ(bundle.status, 200);
  const fs::path archive = dir / "bundle.tar.gz";
  std::ofstream(archive, std::ios::binary) << bundle.body;
  std::istringstream names(shellOutput("tar -tzf '" + archive.string() + "'"));
  for (std::string name; std::getline(names, name);) {
    out["bundle " + name] = shellOutput("tar -xzOf '" + archive.string() + "' '" + name + "'");
  }
  EXPECT_EQ(out.count("bundle grellix.runtime.yaml"), 1u);
  return out;
}

// issue 64: a new user gets into the UI from what `grellix run` prints, on the terminal (the
// default log form on standard error) and in a log file, without --open-web-ui: the web UI
// line names the launcher page beside the plain /ui address; the page, loaded in Chromium,
// changes the runtime log level, and so does the /ui address with the token that README.md's
// command reads from the page (a remote login). The token is in no log line, view, bundle file
// or child's environment; the page goes with the run.
TEST_F(AdminUITest, ANewUserGetsInFromWhatTheRunPrints) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "log file" : "terminal");
    const fs::path log_file = dir_ / "grellix.log";
    fs::remove(log_file);
    auto args = RunArgs(*fake_);
    args.erase(std::find(args.begin(), args.end(), "--log.format"), args.end());
    args.push_back("--embedded-mcp-stub");
    if (to_file) args.insert(args.end(), {"--log.format", "struct-text", "--log.file", log_file});
    ASSERT_TRUE(agent_.Start(args, (dir_ / "agent.log").string(), AgentEnv())) << agent_.Log();
    auto printed = [&] { return to_file ? testsupport::Slurp(log_file.string()) : agent_.Log(); };
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return printed().find("grellix startup summary") != std::string::npos; }, 120s))
        << agent_.Log() << printed();

    const WayIn way = wayInFrom(printed());
    ASSERT_FALSE(way.launcher_url.empty()) << printed();
    EXPECT_NE(printed().find("ui_launcher_url=" + way.launcher_url), std::string::npos);
    ASSERT_EQ(way.token.size(), 64u) << way.path;
    EXPECT_EQ(fs::status(way.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    port_ = static_cast<uint16_t>(std::stoi(way.port));
    host_ = "127.0.0.1:" + way.port;

    auto run = runBrowserScript(
        "change-level.mjs",
        {way.launcher_url, "debug", "http://" + host_ + "/ui#token=" + way.token, "warn"},
        dir_ / "browser.log", dir_);
    ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000) << agent_.Log();
    EXPECT_NE(run.output.find("levels ok"), std::string::npos) << run.output;
    EXPECT_EQ(nlohmann::json::parse(Get("/api/log-level").body, nullptr, false).value("level", ""),
              "warn");

    auto outputs = viewsAndBundle(port_, host_, dir_);
    EXPECT_NE(outputs["/api/logs?limit=5000"].find("runtime log level updated"), std::string::npos);
    outputs["the terminal"] = agent_.Log();
    outputs["the log file"] = testsupport::Slurp(log_file.string());
    outputs["the app-server's environment"] = testsupport::Slurp((dir_ / "app.env").string());
    EXPECT_EQ(agent_.Stop(SIGTERM), 0) << agent_.Log();
    outputs["the terminal after the stop"] = agent_.Log();
    outputs["the log file after the stop"] = testsupport::Slurp(log_file.string());
    for (const auto& [where, text] : outputs) {
      EXPECT_EQ(text.find(way.token), std::string::npos) << where;
    }
    EXPECT_FALSE(fs::exists(fs::path(way.path).parent_path())) << way.path;
  }
}

// Whether this test may make a mount namespace of its own (root, or a runner that allows it).
bool canUnshareMounts() { return ::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") == 0; }

// issue 74: when the first place cannot take the page, the next one does, and what the run
// prints still leads in: XDG_RUNTIME_DIR of another user (the agent run as nobody), a full
// tmpfs and a read-only tmpfs there (in a mount namespace of the agent's own), each with a
// writable TMPDIR. Without the rights for those, directories that cannot take the page stand
// in: one without write permission (for a user that is not root) and a file in place of a
// directory. The rows run side by side; one Chromium follows every printed address and changes
// the level through it.
TEST_F(AdminUITest, ThePageFindsAPlaceWhenTheFirstCannotTakeIt) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  const bool root = ::geteuid() == 0;
  const bool mounts = canUnshareMounts();
  const std::string binary = std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix";
  struct Row {
    std::string name;
    fs::path xdg, tmp;
    std::string bin;
    std::vector<std::string> pre;  // before the binary and its arguments
    Agent agent;
    WayIn way;
  };
  std::vector<std::unique_ptr<Row>> rows;
  auto add = [&](std::string name) {
    auto r = std::make_unique<Row>();
    r->name = std::move(name);
    const fs::path base = dir_ / ("row" + std::to_string(rows.size()));
    r->xdg = base / "xdg";
    r->tmp = base / "tmp";
    fs::create_directories(r->tmp);
    fs::permissions(r->tmp.parent_path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    rows.push_back(std::move(r));
    return rows.back().get();
  };
  // The mount namespace: a tmpfs at $1 (filled up when full=1, read-only when ro=1), then the
  // agent.
  const std::string mount_script =
      "set -e; /bin/mkdir -p \"$1\"; /bin/mount -t tmpfs -o \"size=4k$2\" tmpfs \"$1\"; "
      "if [ \"$3\" = full ]; then /bin/dd if=/dev/zero of=\"$1/fill\" bs=1k 2>/dev/null || true; "
      "fi; shift 3; exec \"$@\"";
  if (root) {
    Row* r = add("XDG_RUNTIME_DIR of another user");
    fs::create_directories(r->xdg);
    fs::permissions(r->xdg, fs::perms::owner_all);
    ASSERT_EQ(::chown(r->tmp.c_str(), 65534, 65534), 0);
    r->bin = "/usr/bin/setpriv";
    r->pre = {"--reuid=65534", "--regid=65534", "--clear-groups", binary};
  } else {
    Row* r = add("a runtime directory without write permission");
    fs::create_directories(r->xdg);
    fs::permissions(r->xdg, fs::perms::owner_read | fs::perms::owner_exec);
    r->bin = binary;
  }
  if (mounts) {
    for (std::string kind : {"full", "ro"}) {
      Row* r = add(kind == "full" ? "a full tmpfs" : "a read-only tmpfs");
      r->bin = "/usr/bin/unshare";
      r->pre = {
          "-m", "/bin/sh", "-c", mount_script, "sh", r->xdg.string(), kind == "ro" ? ",ro" : "",
          kind, binary};
    }
  } else {
    Row* r = add("a file in place of the runtime directory");
    std::ofstream(r->xdg) << "not a directory";
    r->bin = binary;
  }
  for (auto& r : rows) {
    auto args = RunArgs(*fake_);
    args.erase(std::find(args.begin(), args.end(), "--log.format"), args.end());
    args.push_back("--embedded-mcp-stub");
    std::vector<std::string> all = r->pre;
    all.insert(all.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env = {
        {"E2E_KEY", std::string(testsupport::kFakeAPIKey)},
        {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", "/nonexistent"},
        {"XDG_RUNTIME_DIR", r->xdg.string()},
        {"TMPDIR", r->tmp.string()}};
    ASSERT_TRUE(static_cast<testsupport::ChildProcess&>(r->agent).Start(
        r->bin, all, (r->tmp.parent_path() / "agent.log").string(), env))
        << r->name;
  }
  std::vector<std::string> browser_args;
  for (auto& r : rows) {
    SCOPED_TRACE(r->name);
    ASSERT_TRUE(r->agent.WaitForLog("grellix startup summary")) << r->agent.Log();
    r->way = wayInFrom(r->agent.Log());
    ASSERT_FALSE(r->way.launcher_url.empty()) << r->agent.Log();
    // The next place took it: TMPDIR.
    EXPECT_EQ(fs::path(r->way.path).parent_path().parent_path(), r->tmp) << r->way.path;
    ASSERT_EQ(r->way.token.size(), 64u) << r->way.path;
    EXPECT_EQ(r->agent.Log().find("failed to write web UI launcher page"), std::string::npos);
    browser_args.insert(browser_args.end(), {r->way.launcher_url, "debug"});
  }
  auto run = runBrowserScript("change-level.mjs", browser_args, dir_ / "browser.log", dir_);
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000);
  EXPECT_NE(run.output.find("levels ok"), std::string::npos) << run.output;
  for (auto& r : rows) {
    SCOPED_TRACE(r->name);
    Answer level = roundTrip(static_cast<uint16_t>(std::stoi(r->way.port)),
                             request("GET", "/api/log-level", "127.0.0.1:" + r->way.port));
    EXPECT_EQ(nlohmann::json::parse(level.body, nullptr, false).value("level", ""), "debug");
    EXPECT_EQ(r->agent.Stop(SIGTERM), 0) << r->agent.Log();
    EXPECT_EQ(r->agent.Log().find(r->way.token), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(r->way.path).parent_path())) << r->way.path;
  }
}

// issue 74: a persistent Chromium profile signed in through the launcher page, its Logs and
// Assistant tabs visited, then closed: no file of the profile holds the token but the tab's
// own session storage (History, the session-restore files and the URL-keyed stores read
// addresses, and no address held it).
TEST_F(AdminUITest, APersistentProfileKeepsTheTokenOnlyInSessionStorage) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  ASSERT_TRUE(StartAgent({}, {}, /*with_token=*/false)) << agent_.Log();
  const WayIn way = wayInFrom(agent_.Log());
  ASSERT_FALSE(way.launcher_url.empty()) << agent_.Log();
  ASSERT_EQ(way.token.size(), 64u);
  const fs::path profile = dir_ / "profile";
  auto run = runBrowserScript("profile-sign-in.mjs", {way.launcher_url, profile.string()},
                              dir_ / "browser.log", dir_);
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000);
  EXPECT_NE(run.output.find("profile ok"), std::string::npos) << run.output;
  // The token as UTF-8 and as UTF-16 (how a store may keep a string).
  std::string wide;
  for (char c : way.token) wide += std::string{c, '\0'};
  size_t files = 0;
  std::vector<std::string> holding;
  for (const auto& e : fs::recursive_directory_iterator(profile)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = testsupport::Slurp(e.path().string());
    if (text.find(way.token) == std::string::npos && text.find(wide) == std::string::npos) {
      continue;
    }
    const std::string rel = fs::relative(e.path(), profile).string();
    if (rel.rfind("Default/Session Storage/", 0) != 0) holding.push_back(rel);
  }
  EXPECT_GT(files, 10u);
  EXPECT_TRUE(holding.empty()) << ::testing::PrintToString(holding);
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
}

// issue 64: the same from `make run`'s output (scripts/demo): its "web UI:" line names the
// launcher page; Chromium follows it and changes the log level; the demo's output never holds
// the token, and its stop takes the page away.
TEST_F(AdminUITest, ANewUserGetsInFromWhatMakeRunPrints) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  const fs::path source = GRELLIX_TEST_SOURCE_DIR;
  testsupport::ChildProcess demo;
  ASSERT_TRUE(demo.Start(
      "/usr/bin/env",
      {"bash", (source / "scripts/demo").string(), "--build-dir", GRELLIX_TEST_BINARY_DIR},
      (dir_ / "demo.out").string(),
      {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
       {"HOME", dir_.string()},
       {"TMPDIR", dir_.string()}}));
  // The demo stops its two programs on SIGTERM, whatever this test found.
  struct stopDemo {
    testsupport::ChildProcess& demo;
    ~stopDemo() { (void)demo.Stop(SIGTERM); }
  } stop_at_end{demo};
  ASSERT_TRUE(demo.WaitForLog("Press Ctrl-C to stop.")) << demo.Log();
  const std::string web_ui = demo.LogLine("web UI:");
  const WayIn way = wayInFrom(web_ui);
  ASSERT_FALSE(way.launcher_url.empty()) << demo.Log();
  ASSERT_EQ(way.token.size(), 64u) << way.path;
  port_ = static_cast<uint16_t>(std::stoi(way.port));
  host_ = "127.0.0.1:" + way.port;
  auto run =
      runBrowserScript("change-level.mjs", {way.launcher_url, "debug"}, dir_ / "browser.log", dir_);
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000) << demo.Log();
  EXPECT_EQ(nlohmann::json::parse(Get("/api/log-level").body, nullptr, false).value("level", ""),
            "debug");
  auto outputs = viewsAndBundle(port_, host_, dir_);
  EXPECT_EQ(demo.Stop(SIGTERM), 0) << demo.Log();
  outputs["the demo's output"] = demo.Log();
  for (const auto& [where, text] : outputs) {
    EXPECT_EQ(text.find(way.token), std::string::npos) << where;
  }
  EXPECT_NE(demo.Log().find("demo: stopped"), std::string::npos) << demo.Log();
  EXPECT_FALSE(fs::exists(fs::path(way.path).parent_path())) << way.path;
}

// issue 38: the running agent's children for the coding agent, the app-server and the status
// route's `quarn app-server --help`, get none of its tunnel key's variables, whether the key
// comes from an env: reference or from CONTROL_PLANE_API_KEY, nor a copy under another name.
// issue 41: nor does the browser opener of --open-web-ui, for every source of the key.
TEST_F(AdminUITest, TheAssistantsChildrenGetNoTunnelKey) {
  // Writes its environment to env-<its arguments> (renamed into place: the app-server
  // restarts and the check runs again while the test reads), then is the fake app-server.
  writeScript(dir_ / "bin" / "quarn",
              "#!/bin/sh\nf='" + dir_.string() +
                  "'/env-$(printf '%s' \"$*\" | tr -c 'A-Za-z0-9' _)\nenv > \"$f.$$\" && mv "
                  "\"$f.$$\" \"$f\"\nexec '" +
                  std::string(GRELLIX_TEST_BINARY_DIR) +
                  "/tests/support/grellix-fake-app-server' \"$@\"\n");
  const std::string key(testsupport::kFakeAPIKey);
  const std::string key_file = (dir_ / "key.txt").string();
  std::ofstream(key_file) << key << "\n";
  struct Case {
    std::string name;
    bool key_by_flag;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"an env: reference and a copy", true, {{"COPY_OF_KEY", key}}, {}},
      {"CONTROL_PLANE_API_KEY and a copy",
       false,
       {{"CONTROL_PLANE_API_KEY", key}, {"COPY_OF_KEY", key}},
       {}},
      {"VELMAR_API_KEY and a copy", false, {{"VELMAR_API_KEY", key}, {"COPY_OF_KEY", key}}, {}},
      {"a file: key and a copy",
       false,
       {{"COPY_OF_KEY", key}},
       {"--control-plane.api-key", "file:" + key_file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "env-app_server");
    fs::remove(dir_ / "env-app_server___help");
    fs::remove(dir_ / "env-xdg-open");
    key_by_flag_ = c.key_by_flag;
    // An app-server that exits at once: the status route then checks its mode.
    auto env = c.env;
    env["GRELLIX_QUARN_APP_SERVER_CMD"] = (dir_ / "bin" / "quarn").string();
    env["FAKE_APP_SERVER_SCENARIO"] = "exit-at-once=1";
    auto args = c.args;
    args.push_back("--open-web-ui");
    ASSERT_TRUE(StartAgent(args, env)) << agent_.Log();
    for (int i = 0; i < 600 && !(fs::exists(dir_ / "env-app_server___help") &&
                                 fs::exists(dir_ / "env-xdg-open"));
         ++i) {
      (void)Get("/api/quarn/status", {{"X-Grellix-Token", token_}});
      std::this_thread::sleep_for(50ms);
    }
    for (std::string file : {"env-app_server", "env-app_server___help", "env-xdg-open"}) {
      SCOPED_TRACE(file);
      std::string child_env = testsupport::Slurp((dir_ / file).string());
      EXPECT_NE(child_env.find("VELMAR_ADMIN_KEY=admin-key-for-the-plugin"), std::string::npos)
          << child_env;
      EXPECT_EQ(child_env.find(key), std::string::npos) << child_env;
    }
    EXPECT_EQ(agent_.Stop(SIGTERM), 0);
  }
}

// The lines the fake app-server received with this method, oldest first.
std::vector<nlohmann::json> appServerLines(const fs::path& log, std::string_view method) {
  std::vector<nlohmann::json> out;
  std::istringstream in(testsupport::Slurp(log.string()));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method) out.push_back(j);
  }
  return out;
}

// The assistant routes of the real binary, over the fake app-server (also on PATH as `quarn`,
// for the status route's check of the app-server mode).
TEST_F(AdminUITest, AssistantRoutes) {
  writeScript(dir_ / "bin" / "quarn", "#!/bin/sh\nexec '" + std::string(GRELLIX_TEST_BINARY_DIR) +
                                          "/tests/support/grellix-fake-app-server' \"$@\"\n");
  ASSERT_TRUE(StartAgent()) << agent_.Log();
  const std::map<std::string, std::string> token = {{"X-Grellix-Token", token_}};
  const std::map<std::string, std::string> json_token = {{"X-Grellix-Token", token_},
                                                         {"Content-Type", "application/json"}};
  auto post = [&](const std::string& path, const std::string& body,
                  const std::map<std::string, std::string>& headers) {
    return roundTrip(port_, request("POST", path, host_, headers, body));
  };
  const fs::path app_log = dir_ / "app.log";

  // The status needs the token; with it, the snapshot's members and then the state.
  auto refused = Get("/api/quarn/status");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "admin UI token required: open the launcher page named in the start-up line \"🌐 WEB "
            "UI: ... (open file://.../open-web-ui.html to sign in)\", a "
            "grellix-ui-*/open-web-ui.html in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; from "
            "another machine, read the token from that file\n");
  nlohmann::ordered_json status;
  (void)testsupport::WaitUntil([&] {
    status = nlohmann::ordered_json::parse(Get("/api/quarn/status", token).body, nullptr, false);
    return status.is_object() && status.value("state", "") == "ready";
  });
  ASSERT_EQ(status.value("state", ""), "ready") << status.dump();
  EXPECT_EQ(status.begin().key(), "command");
  EXPECT_EQ((--status.end()).key(), "state");
  EXPECT_EQ(status["account"]["type"], "pellora");
  EXPECT_EQ(status["running"], true);

  // Wrong method, content type, body.
  auto get_start = Get("/api/quarn/thread/start", token);
  EXPECT_EQ(get_start.status, 405);
  EXPECT_EQ(get_start.body, "method not allowed\n");
  EXPECT_EQ(header(get_start, "Allow"), "");
  EXPECT_EQ(post("/api/quarn/thread/start", "{}", token).status, 415);
  EXPECT_EQ(post("/api/quarn/thread/start", "{}", {{"Content-Type", "application/json"}}).status,
            403);
  auto empty = post("/api/quarn/thread/start", "", json_token);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"decode request: EOF\"}\n");
  auto blank = post("/api/quarn/turn/start", R"({"prompt":"  "})", json_token);
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "{\"error\":\"prompt is required\"}\n");

  // The event stream takes the token from its query, as a browser's event source sends it.
  Conn stream(port_);
  ASSERT_TRUE(stream.Send(request("GET", "/api/quarn/events/stream?token=" + token_, host_)));
  ASSERT_TRUE(stream.ReadUntil("\r\n\r\n")) << stream.got();  // subscribed

  auto thread = post("/api/quarn/thread/start", "{}", json_token);
  ASSERT_EQ(thread.status, 200) << thread.body;
  std::string thread_id = nlohmann::json::parse(thread.body)["thread_id"];
  auto starts = appServerLines(app_log, "thread/start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& params = starts[0]["params"];
  EXPECT_EQ(params["approvalPolicy"], "never");
  EXPECT_EQ(params["sandbox"], "danger-full-access");
  EXPECT_EQ(params["developerInstructions"],
            "You are running inside grellix's Quarn bridge MVP.\n"
            "The browser talks only to grellix; grellix supervises quarn app-server over stdio.\n"
            "Do not tell the user to connect the browser directly to quarn app-server.\n"
            "Treat any injected tunnel context as authoritative runtime state for grellix, the "
            "tunnel, and proxy routing.\n"
            "Keep streamed progress updates concise and concrete because the admin UI renders "
            "incremental deltas directly.");

  // A turn with the context: one injection (context, then knowledge) before turn/start.
  auto turn =
      post("/api/quarn/turn/start",
           R"({"prompt":"How do I install the lumbra plugin?","inject_context":true})", json_token);
  ASSERT_EQ(turn.status, 200) << turn.body;
  EXPECT_EQ(nlohmann::json::parse(turn.body)["thread_id"], thread_id);
  std::vector<std::string> order;
  {
    std::istringstream in(testsupport::Slurp(app_log.string()));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      std::string m = j.is_object() ? j.value("method", "") : "";
      if (m == "thread/inject_items" || m == "turn/start") order.push_back(m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"thread/inject_items", "turn/start"}));
  auto injected = appServerLines(app_log, "thread/inject_items");
  ASSERT_EQ(injected.size(), 1u);
  const auto& items = injected[0]["params"]["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  std::string context = items[0]["content"][0]["text"];
  EXPECT_EQ(context.rfind("Tunnel context injected by grellix.\n", 0), 0u) << context;
  EXPECT_NE(context.find("\ntunnel.control_plane_tunnel_id=" + fake_->Options().tunnel_id + "\n"),
            std::string::npos)
      << context;
  EXPECT_EQ(items[1]["role"], "developer");
  EXPECT_NE(items[1]["content"][0]["text"].get<std::string>().find("plugin"), std::string::npos);

  // The turn streams in as quarn frames.
  EXPECT_TRUE(stream.ReadUntil("turn/completed")) << stream.got();
  EXPECT_NE(stream.got().find("event: quarn\nid: "), std::string::npos);
  EXPECT_NE(stream.got().find("\"delta\":\"Hel\""), std::string::npos) << stream.got();
  auto events = Get("/api/quarn/events?limit=3", token);
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(nlohmann::json::parse(events.body)["events"].size(), 3u);

  // Login, then its cancellation with no body.
  auto login = post("/api/quarn/login/device", "{}", json_token);
  ASSERT_EQ(login.status, 200) << login.body;
  auto login_id = nlohmann::json::parse(login.body)["login_id"].get<std::string>();
  auto cancel = post("/api/quarn/login/cancel", "", json_token);
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(cancel.body, "{\"status\":\"cancel_requested\"}\n");
  auto cancels = appServerLines(app_log, "account/login/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["loginId"], login_id);

  EXPECT_EQ(agent_.Stop(SIGTERM), 0) << agent_.Log();
  EXPECT_TRUE(stream.ReadUntil("\r\n0\r\n\r\n", 5s) || stream.eof()) << stream.got();
}

// Whether `pid` names a live process (a zombie is none).
bool alive(pid_t pid) {
  std::string stat = testsupport::Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// issue 58 decided: an app-server that ignores SIGTERM and the end of its input ends with the
// run all the same (SIGKILL after the grace): a failed start leaves no app-server beside the
// next one, the stop ends with exit 0, no app-server outlives the run, and a client waiting
// on the bridge is answered.
TEST_F(AdminUITest, AnAppServerIgnoringSigtermAndEofEndsWithTheRun) {
  // The app-server wrapper appends its PID (the fake's, after the exec) to app.pids.
  writeScript(dir_ / "app-server", "#!/bin/sh\necho $$ >> '" + (dir_ / "app.pids").string() +
                                       "'\nexec '" + std::string(GRELLIX_TEST_BINARY_DIR) +
                                       "/tests/support/grellix-fake-app-server' \"$@\"\n");
  const fs::path app_log = dir_ / "app.log";
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream in(testsupport::Slurp((dir_ / "app.pids").string()));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  auto live = [&] {
    size_t n = 0;
    for (pid_t p : pids()) n += alive(p) ? 1 : 0;
    return n;
  };
  struct Case {
    std::string name;
    std::string scenario;
    // The route a client is left waiting on at the stop ("" for none) and its body.
    std::string waiting_path, waiting_body;
  };
  const Case cases[] = {
      {"an open turn", "quiet-turns", "", ""},
      {"an unanswered turn/start", "missing=turn/start", "/api/quarn/turn/start",
       R"({"prompt":"hi"})"},
      {"three failed starts", "error=initialize", "/api/quarn/thread/start", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "app.pids");
    fs::remove(app_log);
    ASSERT_TRUE(
        StartAgent({}, {{"FAKE_APP_SERVER_SCENARIO", "ignore-sigterm,ignore-eof," + c.scenario}}))
        << agent_.Log();
    const std::map<std::string, std::string> json_token = {{"X-Grellix-Token", token_},
                                                           {"Content-Type", "application/json"}};
    auto post = [&](const std::string& path, const std::string& body) {
      return roundTrip(port_, request("POST", path, host_, json_token, body));
    };
    if (c.scenario == "error=initialize") {
      // Every start fails at its initialize; each one's app-server is gone before the next.
      size_t most = 0;
      (void)testsupport::WaitUntil([&] {
        most = std::max(most, live());
        return pids().size() >= 4;
      });
      ASSERT_GE(pids().size(), 4u) << agent_.Log();
      EXPECT_LE(most, 1u);
    } else {
      ASSERT_EQ(post("/api/quarn/thread/start", "{}").status, 200) << agent_.Log();
    }
    if (c.name == "an open turn") {
      ASSERT_EQ(post("/api/quarn/turn/start", R"({"prompt":"hi"})").status, 200);
    }
    Answer waited;
    std::thread client;
    if (!c.waiting_path.empty()) {
      size_t before = appServerLines(app_log, "turn/start").size() +
                      appServerLines(app_log, "initialize").size();
      client = std::thread([&] { waited = post(c.waiting_path, c.waiting_body); });
      // The request reached the app-server (or, for the failed starts, one more start did).
      (void)testsupport::WaitUntil([&] {
        return appServerLines(app_log, "turn/start").size() +
                   appServerLines(app_log, "initialize").size() !=
               before;
      });
    }
    if (c.scenario == "error=initialize") {
      EXPECT_LE(live(), 1u);
    } else {
      ASSERT_EQ(live(), 1u);
    }
    EXPECT_EQ(agent_.Stop(SIGTERM), 0) << agent_.Log();
    if (client.joinable()) client.join();
    EXPECT_EQ(live(), 0u) << testsupport::Slurp((dir_ / "app.pids").string());
    for (pid_t p : pids()) {
      if (alive(p)) ::kill(p, SIGKILL);
    }
    if (!c.waiting_path.empty()) {
      EXPECT_EQ(waited.status, 502) << waited.head << waited.body;
    }
  }
}

// The Assistant tab in headless Chromium over the real routes: state ready, a chat started and
// a prompt sent from the composer, and an answer holding markup streamed in as text.
TEST_F(AdminUITest, ChromiumAssistantChat) {
  if (!haveBrowser()) {
    GTEST_SKIP() << "chromium or playwright-core is missing (scripts/setup installs both)";
  }
  writeScript(dir_ / "bin" / "quarn", "#!/bin/sh\nexec '" + std::string(GRELLIX_TEST_BINARY_DIR) +
                                          "/tests/support/grellix-fake-app-server' \"$@\"\n");
  const std::string answer = "Hello <img src=x onerror=window.__pwned=1> there";
  nlohmann::json delta = {
      {"method", "item/agentMessage/delta"},
      {"params",
       {{"threadId", "thr_1"}, {"turnId", "turn_1"}, {"itemId", "item_1"}, {"delta", answer}}}};
  nlohmann::json done = {
      {"method", "turn/completed"},
      {"params", {{"threadId", "thr_1"}, {"turn", {{"id", "turn_1"}, {"status", "completed"}}}}}};
  const fs::path script = dir_ / "app.script";
  std::ofstream(script) << "after turn/start " << delta.dump() << "\nlater turn/start "
                        << done.dump() << "\n";
  ASSERT_TRUE(StartAgent({}, {{"FAKE_APP_SERVER_SCENARIO", "quiet-turns"},
                              {"FAKE_APP_SERVER_SCRIPT", script.string()}}))
      << agent_.Log();
  const std::string prompt = "Which tunnel is this?";
  auto run =
      runBrowserScript("assistant-chat.mjs", {ui_url_, prompt, answer}, dir_ / "browser.log", dir_);
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 4000) << agent_.Log();
  EXPECT_NE(run.output.find("assistant chat ok"), std::string::npos);
  auto turns = appServerLines(dir_ / "app.log", "turn/start");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["params"]["input"][0]["text"], prompt);
  EXPECT_EQ(turns[0]["params"]["threadId"], "thr_1");
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
}

// The status views of a run whose two Harpoon targets go through an https proxy with user
// information: the proxy tunnels the first CONNECT and refuses the second with 407.
TEST_F(AdminUITest, StatusViewsOfARunBehindAnHttpsProxy) {
  testsupport::TestCa ca;
  auto leaf = ca.Issue({.ip_addresses = {"127.0.0.1"}, .server_auth = true});
  std::atomic<int> connects{0};
  auto proxy = testsupport::TestProxy::Start(
      {.cert_pem = leaf.cert, .key_pem = leaf.key, .script = [&](const testsupport::ProxyRecord&) {
         return ++connects == 1
                    ? testsupport::ProxyScript::Reply("HTTP/1.1 200 Connection established\r\n\r\n")
                    : testsupport::ProxyScript::Reply(
                          "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
       }});
  ASSERT_TRUE(proxy);
  const std::string bundle = (dir_ / "ca.pem").string();
  std::ofstream(bundle) << ca.CertPem();
  const std::string proxy_url =
      "https://proxyuser:proxy-pass-123@127.0.0.1:" + std::to_string(proxy->Port());
  ASSERT_TRUE(StartAgent({"--ca-bundle", bundle, "--harpoon.http-proxy", proxy_url,
                          "--harpoon.target", "label=a,url=https://127.0.0.1:9/a",
                          "--harpoon.target", "label=b,url=https://127.0.0.1:9/b"}))
      << agent_.Log();

  auto view = [&](const std::string& path) {
    auto a = Get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(header(a, "Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_EQ(a.body.find("proxy-pass-123"), std::string::npos) << path << ": " << a.body;
    return nlohmann::ordered_json::parse(a.body, nullptr, false);
  };

  // Both routes checked once at start.
  nlohmann::ordered_json system;
  (void)testsupport::WaitUntil([&] {
    system = view("/api/system");
    int checked = 0;
    for (const auto& s : system.value("proxy_health", nlohmann::ordered_json::array())) {
      checked += s.contains("last_check") ? 1 : 0;
    }
    return checked == 2;
  });
  ASSERT_TRUE(system.contains("proxy_health")) << system.dump();
  std::map<std::string, nlohmann::ordered_json> by_name;
  for (const auto& s : system["proxy_health"]) by_name[s["route"]["name"]] = s;
  ASSERT_EQ(by_name.count("a"), 1u) << system.dump();
  ASSERT_EQ(by_name.count("b"), 1u) << system.dump();
  EXPECT_EQ(by_name["a"]["health_state"], "healthy");
  EXPECT_EQ(by_name["b"]["health_state"], "unhealthy");
  const auto& failed = by_name["b"]["history"].back();
  EXPECT_EQ(failed["error_phase"], "connect");
  EXPECT_EQ(failed["error_reason"], "bad_status");
  EXPECT_EQ(failed["http_status_category"], "4xx");
  EXPECT_EQ(system["proxy_identity_map"].size(), 1u);
  EXPECT_EQ(system["tls"]["extra_bundle"]["path"], bundle);
  // Every CONNECT went inside a TLS session, credentials included.
  for (const auto& r : proxy->Records()) {
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.raw_head.substr(0, r.raw_head.find("\r\n")), "CONNECT 127.0.0.1:9 HTTP/1.1");
    EXPECT_NE(r.raw_head.find("\r\nProxy-Authorization: Basic "), std::string::npos);
  }

  // Status: main, then harpoon; the checker's routes; the main probe settles.
  nlohmann::ordered_json status;
  (void)testsupport::WaitUntil([&] {
    status = view("/api/status");
    return status["channels"][0].value("probe_status", "") != "pending";
  });
  ASSERT_EQ(status["channels"].size(), 2u) << status.dump();
  EXPECT_EQ(status["channels"][0]["name"], "main");
  EXPECT_EQ(status["channels"][0]["probe_status"], "ok") << status.dump();
  EXPECT_EQ(status["channels"][1]["name"], "harpoon");
  EXPECT_EQ(status["channels"][1]["enabled"], true);
  EXPECT_EQ(status["control_plane_route"]["kind"], "control_plane");
  EXPECT_EQ(status["mcp_routes"][0]["name"], "main");
  EXPECT_EQ(status["raw_http_logging_enabled"], false);
  EXPECT_TRUE(status["mcp_server_url"].is_string());
  EXPECT_EQ(status["health_listen_addr"], host_);

  auto oauth = view("/api/oauth");
  (void)testsupport::WaitUntil([&] {
    if (!oauth.contains("pending")) return true;
    oauth = view("/api/oauth");
    return !oauth.contains("pending");
  });
  EXPECT_FALSE(oauth.contains("pending")) << oauth.dump();
  EXPECT_EQ(oauth["auth_server_metadata_mode"], "authorization_servers[0] only (source of truth)");

  auto harpoon = view("/api/harpoon/status");
  EXPECT_EQ(harpoon["enabled"], true);
  EXPECT_EQ(harpoon["proxy_routes"].size(), 2u);
  auto targets = view("/api/harpoon/targets");
  ASSERT_EQ(targets["targets"].size(), 2u);
  EXPECT_EQ(targets["targets"][0]["label"], "a");
  EXPECT_EQ(targets["targets"][0]["url"], "https://127.0.0.1:9/a");
  EXPECT_EQ(view("/api/harpoon/calls?limit=500").dump(), R"({"calls":null})");
  EXPECT_EQ(agent_.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace grellix::e2e
