/*
 * Checks the admin UI's start-up at two levels. Helpers that build the base URL, the MCP target,
 * the summary and the launcher page are called with fixed inputs and compared with expected
 * results. The start hook is run as a whole by runStart, which puts a fake health address, a fixed
 * detection result and a recording browser into a small app and hands back a StartRun. Tests then
 * read its log buffer, the recorded browser calls and the files on disk, under a ScratchDir where
 * they inspect launcher pages. The app stays in the StartRun, because stopping it is what removes
 * the page.
 */
#include "adminui/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "adminui/log_buffer.h"
#include "base/file.h"
#include "di/app.h"
#include "health/health.h"
#include "mcpclient/probe.h"
#include "oauth/discovery.h"
#include "structlog/handler.h"

namespace grellix::adminui {
namespace {

using namespace std::chrono_literals;

TEST(BuildAdminBaseURLTest, Table) {
  struct {
    std::string configured, bound, want;
  } cases[] = {
      {":8080", "[::]:8080", "http://localhost:8080"},
      {"0.0.0.0:8080", "0.0.0.0:8080", "http://localhost:8080"},
      {"127.0.0.1:0", "127.0.0.1:43210", "http://127.0.0.1:43210"},
      {"[::1]:9000", "[::1]:9000", "http://[::1]:9000"},
      {"myhost:1", "[::]:7000", "http://myhost:7000"},
      {"", "10.1.2.3:80", "http://10.1.2.3:80"},
      {":8080", "no-port", ""},
      {":8080", "127.0.0.1:", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(buildAdminBaseURL(tc.configured, tc.bound), tc.want)
        << tc.configured << " " << tc.bound;
  }
}

// Builds a configuration with one binding, for the channel "main". The transport kind is set both
// on the binding and on the enclosing section, so the two agree whichever is read. Without a url
// the binding's server_url stays unset, as a stdio command needs.
config::Config withMain(std::optional<std::string> url, std::string command, std::string kind) {
  config::Config cfg;
  config::MCPChannelBinding b;
  b.channel = types::Channel("main");
  b.transport_kind = kind;
  if (url) b.server_url = config::Url(*url);
  b.command = command;
  cfg.mcp.channel_bindings.push_back(b);
  cfg.mcp.transport_kind = kind;
  return cfg;
}

// The target is meant for display, so credentials must not survive in it. User info is dropped
// with or without a password, and the api_key value is replaced while its name and the harmless
// x=1 stay in place.
TEST(StartupMCPTargetTest, Table) {
  auto url = startupMCPTarget(
      withMain("https://user:pw@mcp.example/mcp?api_key=zzz&x=1", "", "http-streamable"));
  EXPECT_EQ(url.kind, "http-streamable");
  EXPECT_EQ(url.value, "https://mcp.example/mcp?api_key=[REDACTED]&x=1");
  auto user_only =
      startupMCPTarget(withMain("https://user@mcp.example/mcp", "", "http-streamable"));
  EXPECT_EQ(user_only.value, "https://mcp.example/mcp");
  // In a command line the word after --token is replaced, and the rest is kept as typed.
  auto cmd = startupMCPTarget(withMain(std::nullopt, "srv --token t1", "stdio"));
  EXPECT_EQ(cmd.kind, "stdio");
  EXPECT_EQ(cmd.value, "srv --token [REDACTED]");
  // With no channel binding at all, the section's own command and transport kind are used.
  config::Config section;
  section.mcp.command = "fallback --x";
  section.mcp.transport_kind = "stdio";
  auto fb = startupMCPTarget(section);
  EXPECT_EQ(fb.kind, "stdio");
  EXPECT_EQ(fb.value, "fallback --x");
  // An empty configuration gives an empty kind and value, not an error.
  auto none = startupMCPTarget(config::Config{});
  EXPECT_EQ(none.kind, "");
  EXPECT_EQ(none.value, "");
}

TEST(StartupFirstFailingDependencyTest, Table) {
  auto cfg = withMain("https://mcp.example/mcp", "", "http-streamable");
  mcpclient::ProbeState probe;
  oauth::DiscoveryState discovery;
  // States that nothing has been set on count as not failing, so a start that has not probed yet
  // reports an empty string.
  EXPECT_EQ(startupFirstFailingDependency(cfg, &probe, &discovery), "");
  discovery.Set(std::nullopt, base::Error::New("no metadata"), nullptr, {});
  EXPECT_EQ(startupFirstFailingDependency(cfg, &probe, &discovery), "oauth_metadata: no metadata");
  // The discovery error is still set here, yet a stdio target ignores it: OAuth metadata matters
  // only to the HTTP transport in this table.
  auto stdio = withMain(std::nullopt, "srv", "stdio");
  EXPECT_EQ(startupFirstFailingDependency(stdio, &probe, &discovery), "");
  // Both states now hold an error, which shows the order: the probe is named before the metadata.
  probe.Set(base::Error::New("refused"));
  EXPECT_EQ(startupFirstFailingDependency(cfg, &probe, &discovery), "mcp_probe: refused");
  // Null states are allowed and read as no failure.
  EXPECT_EQ(startupFirstFailingDependency(cfg, nullptr, nullptr), "");
}

// issue 64: the launcher page's address joins the sixteen, after ui_url.
TEST(BuildStartupSummaryTest, InOrderAndConfigSource) {
  // Profile name and path are both set, so the config_source check below also shows that the name
  // wins over the path.
  auto cfg = withMain("https://mcp.example/mcp", "", "http-streamable");
  cfg.runtime.profile_name = "edge";
  cfg.runtime.profile_path = "/p/edge.yaml";
  cfg.health.url_file = "/tmp/h.url";
  quarnDetection q{.detected = true,
                   .home = "/q",
                   .plugin_installed = false,
                   .plugin_dir = "/q/plugins/lumbra",
                   .install_hint = "grellix quarn plugin install"};
  auto attrs = buildStartupSummary(cfg, "http://127.0.0.1:1", "http://127.0.0.1:1/ui",
                                   "file:///r/grellix-ui-a/open-web-ui.html", q, "");
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  // The order is part of the contract, and the checks below read attributes by position. A key
  // added in the middle shifts them: index 5 is config_source and index 12 is quarn_detected.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "health_url", "health_url_file", "ui_url", "ui_launcher_url", "metrics_url",
                "config_source", "profile_name", "profile_path", "tunnel_id", "mcp_target_kind",
                "mcp_target_value", "first_failing_dependency", "quarn_detected", "quarn_home",
                "quarn_plugin_installed", "quarn_plugin_dir", "quarn_plugin_install_hint"}));
  EXPECT_EQ(attrs[2].value.AsString(), "http://127.0.0.1:1/ui");
  EXPECT_EQ(attrs[3].value.AsString(), "file:///r/grellix-ui-a/open-web-ui.html");
  EXPECT_EQ(attrs[5].value.AsString(), "profile:edge");
  EXPECT_EQ(attrs[4].value.AsString(), "http://127.0.0.1:1/metrics");
  EXPECT_TRUE(attrs[12].value.AsBool());
  // The same object is filled step by step to show how config_source is chosen. With nothing set
  // it is "flags/environment", a config file replaces that, and a profile path then wins although
  // the config file is still set.
  config::Config flags;
  EXPECT_EQ(buildStartupSummary(flags, "b", "u", "", {}, "")[5].value.AsString(),
            "flags/environment");
  flags.runtime.config_file = "/etc/g.yaml";
  EXPECT_EQ(buildStartupSummary(flags, "b", "u", "", {}, "")[5].value.AsString(), "/etc/g.yaml");
  flags.runtime.profile_path = "/p/x.yaml";
  EXPECT_EQ(buildStartupSummary(flags, "b", "u", "", {}, "")[5].value.AsString(), "/p/x.yaml");
}

// Encoding works byte by byte, not by character: the two UTF-8 bytes of é become %C3%A9, and a
// newline becomes %0A. A literal percent sign is encoded too, as %25, so a path that already looks
// encoded is not mistaken for one.
TEST(FileURLTest, EveryByteButTheUnreservedOnesAndSlashIsEncoded) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/run/user/1000/grellix-ui-AbC123/open-web-ui.html",
       "file:///run/user/1000/grellix-ui-AbC123/open-web-ui.html"},
      {"/tmp/a b/x_y~z.html", "file:///tmp/a%20b/x_y~z.html"},
      {"/t/\"q'(p)%#?&<>", "file:///t/%22q%27%28p%29%25%23%3F%26%3C%3E"},
      {"/t/\xc3\xa9\n\t", "file:///t/%C3%A9%0A%09"},
  };
  for (const auto& tc : cases) EXPECT_EQ(fileURL(tc.path), tc.want) << tc.path;
}

// Answers at once with the result it was given and ignores the timeout, so the failing case needs
// no real wait.
class fakeHealth : public health::Service {
 public:
  explicit fakeHealth(base::Result<std::string> addr) : addr_(std::move(addr)) {}
  base::Result<std::string> Addr(std::chrono::nanoseconds) const override { return addr_; }

 private:
  base::Result<std::string> addr_;
};

// Discards the JSON half of the tee logger. It reports the full size as written, so the logger
// sees a complete write and not a short one.
class NullWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

struct StartRun {
  // Holds 50 events, the same number that messages() asks for, so a run's lines are read back in
  // full as long as they fit.
  std::shared_ptr<LogBuffer> buffer = LogBuffer::New(50);
  std::vector<std::string> opened;
  // What the opened launcher held when the browser was started.
  std::vector<std::string> launcher_pages;
  // Start's outcome, kept instead of asserted, so that tests of a failing start can examine it.
  base::Status result = base::Ok();
  // Declared last and therefore destroyed first, while the buffer and the recorded calls still
  // exist.
  std::unique_ptr<di::App> app;
};

// A private scratch directory for the launcher pages of one test.
struct ScratchDir {
  std::string path;
  // mkdtemp writes the chosen name into its argument, so the template is copied into a writable
  // buffer with a closing NUL. If it fails, path is empty, which tests check with ASSERT_FALSE
  // before relying on it.
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "/grellix-startup-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path = ::mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Runs the real start hook with its outside contacts replaced, and returns after Start has
// finished. The app is left running, so a test can look at the page on disk before it calls Stop.
StartRun runStart(base::Result<std::string> addr, quarnDetection q, bool open,
                  base::Status open_result = base::Ok(), std::string launcher_root = "") {
  StartRun run;
  startupParams p;
  p.logger = structlog::Logger(structlog::NewTeeHandler(
      structlog::NewJSONHandler(std::make_shared<NullWriter>()), run.buffer));
  auto cfg =
      std::make_shared<config::Config>(withMain("https://mcp.example/mcp", "", "http-streamable"));
  cfg->health.listen_addr = "127.0.0.1:0";
  cfg->admin_ui.open_browser = open;
  p.config = cfg;
  // These pointers share ownership of the whole configuration while pointing at one section of it,
  // so a section cannot outlive the object that contains it.
  p.health_config = std::shared_ptr<const config::HealthConfig>(cfg, &cfg->health);
  p.admin_ui_config = std::shared_ptr<const config::AdminUIConfig>(cfg, &cfg->admin_ui);
  p.health_service = std::make_shared<fakeHealth>(std::move(addr));
  // A recognisable value: tests rebuild the same 64 characters to search logs, paths and pages for
  // it.
  p.token = std::make_shared<UIToken>(std::string(64, 'c'));
  // A fixed answer keeps the result independent of what is installed on the machine running the
  // test.
  p.detect = [q] { return q; };
  p.launcher_root = std::move(launcher_root);
  // Captures run by reference, so it may be called only while this function's run exists; here
  // that is during Start.
  p.open_browser = [&run, open_result](const std::string& path) {
    run.opened.push_back(path);
    // The page is read now because Stop deletes it. An unreadable page is recorded as an empty
    // string, which keeps launcher_pages and opened the same length, with equal indexes belonging
    // together.
    auto page = base::ReadFile(path);
    run.launcher_pages.push_back(page ? *page : "");
    return open_result;
  };
  // The lifecycle exists only inside the app, so it is filled in here, just before registration.
  // The lambda is mutable because it changes and then moves its own copy of p.
  run.app = di::App::New({di::Invoke([p](di::Resolver& r) mutable {
    p.lifecycle = r.Lifecycle();
    return registerStartup(std::move(p));
  })});
  // An ASSERT would not compile here, since it returns nothing from a function that must return a
  // StartRun.
  EXPECT_FALSE(run.app->Err());
  run.result = run.app->Start(base::Context::Background());
  return run;
}

// Keeps the buffer's order, which is oldest first, so expected lists read in the order the lines
// were logged.
std::vector<std::string> messages(const LogBuffer& b) {
  std::vector<std::string> out;
  for (const auto& e : b.Recent(50)) out.push_back(e.message);
  return out;
}

// Returns an empty string both for a missing key and for an empty value, so a comparison with ""
// accepts either. The contains check must come before the lookup, and a value that is not a string
// makes get throw.
std::string attr(const LogEvent& e, const std::string& key) {
  return e.attrs && e.attrs->contains(key) ? (*e.attrs)[key].get<std::string>() : "";
}

// issue 64: every start writes the launcher page (0600 in a 0700 directory of its own), and the
// web UI line and the summary name its file:// address beside the plain /ui address; the
// address holds no token, the page does. The stop takes it away.
TEST(StartHookTest, WebUILineNamesTheLauncherPageWrittenAtEveryStart) {
  // Declared before the run, so it is destroyed after it and the app never loses the directory
  // under its feet.
  ScratchDir root;
  ASSERT_FALSE(root.path.empty());
  quarnDetection q{.detected = true,
                   .home = "/q",
                   .plugin_dir = "/q/p",
                   .install_hint = "grellix quarn plugin install"};
  auto run = runStart(std::string("127.0.0.1:45678"), q, false, base::Ok(), root.path);
  ASSERT_TRUE(run.result) << run.result.error().what();
  auto entries = run.buffer->Recent(50);
  // Stops the test on a wrong count, because the entries are read by index from here on.
  ASSERT_EQ(entries.size(), 3u);
  const std::string launcher_url = attr(entries[0], "ui_launcher_url");
  // The address is not known in advance, so its shape is matched: the six characters stand where
  // mkdtemp fills in its X's. Later checks reuse this very address.
  EXPECT_TRUE(std::regex_match(
      launcher_url,
      std::regex("file://" + root.path + "/grellix-ui-[A-Za-z0-9]{6}/open-web-ui\\.html")))
      << launcher_url;
  EXPECT_EQ(messages(*run.buffer),
            (std::vector<std::string>{
                "🌐 WEB UI: http://127.0.0.1:45678/ui (open " + launcher_url + " to sign in)",
                "grellix startup summary", "Quarn detected without Lumbra plugin"}));
  EXPECT_EQ(attr(entries[0], "ui_url"), "http://127.0.0.1:45678/ui");
  EXPECT_EQ(attr(entries[1], "ui_url"), "http://127.0.0.1:45678/ui");
  EXPECT_EQ(attr(entries[1], "ui_launcher_url"), launcher_url);
  // Looks through the message and the attributes of every entry, since the token could slip into
  // either.
  const std::string token(64, 'c');
  for (const auto& e : entries) {
    EXPECT_EQ(e.message.find(token), std::string::npos);
    EXPECT_EQ(e.attrs->dump().find(token), std::string::npos);
  }
  EXPECT_TRUE(run.opened.empty());

  // Cutting off the scheme leaves any percent-encoding in place, so this gives a real path only
  // while the scratch path needs no encoding.
  const std::string path = launcher_url.substr(std::string("file://").size());
  auto page = base::ReadFile(path);
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_NE(page->find("action=\"http://127.0.0.1:45678/ui\""), std::string::npos) << *page;
  EXPECT_NE(page->find("name=\"token\" value=\"" + token + "\""), std::string::npos) << *page;
  struct stat file {
  }, dir{};
  // lstat does not follow links, so the mode belongs to the entry itself and not to something it
  // points at.
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  ASSERT_EQ(::lstat(std::filesystem::path(path).parent_path().c_str(), &dir), 0);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so an unexpected
  // one of those fails the check as well.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  ASSERT_TRUE(run.app->Stop(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

// A launcher page that cannot be written is a warning: the start goes on, the line shows the
// plain address, and --open-web-ui says it could not open the page.
TEST(StartHookTest, ALauncherPageThatCannotBeWrittenIsAWarning) {
  ScratchDir root;
  // "absent" is never created, so making the launcher directory fails in both rounds. Only the
  // last log entry should differ between them.
  for (bool open : {false, true}) {
    auto run = runStart(std::string("127.0.0.1:1"), {}, open, base::Ok(), root.path + "/absent");
    ASSERT_TRUE(run.result) << run.result.error().what();
    auto entries = run.buffer->Recent(50);
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "failed to write web UI launcher page");
    EXPECT_EQ(entries[0].level, structlog::Level::kWarn);
    EXPECT_NE(attr(entries[0], "error").find("create web UI launcher directory"),
              std::string::npos);
    EXPECT_NE(attr(entries[0], "next_step").find("set TMPDIR to one"), std::string::npos);
    EXPECT_EQ(entries[1].message, "🌐 WEB UI: http://127.0.0.1:1/ui");
    EXPECT_EQ(attr(entries[1], "ui_launcher_url"), "");
    // Holds even when opening was requested: with no page written the browser is not called at
    // all, and the plain address is not used in its place.
    EXPECT_TRUE(run.opened.empty());
    EXPECT_EQ(entries.back().message,
              open ? "failed to open web UI in browser" : "grellix startup summary");
  }
}

// issue 30 decided: the browser opens a private launcher page, never the token URL, so the
// token never reaches a command line.
TEST(StartHookTest, NoHintWithThePluginAndBrowserOpensThePrivateLauncher) {
  ScratchDir root;
  ASSERT_FALSE(root.path.empty());
  // The plugin counts as installed, so the install hint is left out and two messages remain, the
  // web UI line and the summary.
  quarnDetection q{.detected = true, .plugin_installed = true, .install_hint = "x"};
  auto run = runStart(std::string("127.0.0.1:1"), q, true, base::Ok(), root.path);
  ASSERT_TRUE(run.result);
  auto m = messages(*run.buffer);
  EXPECT_EQ(m.size(), 2u);
  ASSERT_EQ(run.opened.size(), 1u);
  const std::string token(64, 'c');
  const std::string& path = run.opened[0];
  EXPECT_EQ(path.find(token), std::string::npos) << path;
  // rfind with position 0 only tries the start of the string, so this is a prefix test.
  EXPECT_EQ(path.rfind(root.path + "/grellix-ui-", 0), 0u) << path;
  EXPECT_NE(run.launcher_pages[0].find("name=\"token\" value=\"" + token + "\""), std::string::npos)
      << run.launcher_pages[0];
  struct stat file {
  }, dir{};
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  ASSERT_EQ(::lstat(std::filesystem::path(path).parent_path().c_str(), &dir), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // Stopping the run takes the page and its directory away.
  ASSERT_TRUE(run.app->Stop(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

// issue 74: the page hands the token over in a form's body; the address holds none.
TEST(UILauncherTest, PageEscapesAndRemove) {
  // The address carries a quote, closing tags and an ampersand, enough to leave the action
  // attribute if it were inserted raw. The checks want the escaped form present and the raw one
  // absent.
  std::string page = uiLauncherPage("http://h:1/ui\"></form><script>&", "t0k");
  EXPECT_EQ(page.find("\"></form><script>&"), std::string::npos) << page;
  EXPECT_NE(page.find("<form method=\"post\" action=\"http://h:1/ui&quot;&gt;&lt;/form&gt;"
                      "&lt;script&gt;&amp;\">"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find(
          "<input type=\"password\" hidden autocomplete=\"off\" name=\"token\" value=\"t0k\">"),
      std::string::npos);
  // Reads the action address back out of a page just built. The sweep test below relies on the
  // same pages being recognised, so the markup and its reader must change together.
  EXPECT_EQ(launcherPageTarget(uiLauncherPage("http://127.0.0.1:5/ui", "t0k")),
            "http://127.0.0.1:5/ui");
  // A page of an earlier version: its script's target, without the fragment.
  EXPECT_EQ(launcherPageTarget("<script>location.replace(\"http://[::1]:7/ui#token=x\");</script>"),
            "http://[::1]:7/ui");
  EXPECT_EQ(launcherPageTarget("<p>nothing</p>"), "");
  ScratchDir root;
  auto l = uiLauncher::Write({root.path}, "http://h:1/ui", "t0k");
  ASSERT_TRUE(l) << l.error().what();
  // A copy, so the path can still be checked after Remove.
  std::string path = (*l)->Path();
  EXPECT_TRUE(std::filesystem::exists(path));
  (*l)->Remove();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  (*l)->Remove();  // once only
  auto missing = uiLauncher::Write({root.path + "/absent"}, "http://h:1/ui", "t0k");
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string(missing.error().what()).find("create web UI launcher directory"),
            std::string::npos)
      << missing.error().what();
}

// issue 74: each place in turn until one takes the page: a missing directory, a file in place
// of a directory, one that cannot be written (as the test's user may be root, a directory
// only made read-only stands for it where root could write anyway), then one that takes it.
TEST(UILauncherTest, EachPlaceInTurnUntilOneTakesThePage) {
  ScratchDir scratch;
  const std::string file = scratch.path + "/a-file";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used as a place.
  std::ofstream(file) << "x";
  const std::string locked = scratch.path + "/locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string good = scratch.path + "/good";
  std::filesystem::create_directory(good);
  std::vector<std::string> places = {scratch.path + "/absent", file, locked, good};
  // Root can write despite the permission bits, so "locked" would take the page. Index 2 is its
  // position in the list, and the erase must follow if the list changes.
  if (::geteuid() == 0) places.erase(places.begin() + 2);
  auto l = uiLauncher::Write(places, "http://h:1/ui", "t");
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ((*l)->Path().rfind(good + "/grellix-ui-", 0), 0u) << (*l)->Path();
  (*l)->Remove();
  // When every place fails, the error gathers one reason for each instead of only the last.
  auto none = uiLauncher::Write({scratch.path + "/absent", file}, "http://h:1/ui", "t");
  ASSERT_FALSE(none);
  // Each place's reason, in order.
  const std::string why = none.error().what();
  EXPECT_NE(why.find(scratch.path + "/absent/grellix-ui-XXXXXX: no such file or directory"),
            std::string::npos)
      << why;
  EXPECT_NE(why.find(file + "/grellix-ui-XXXXXX: not a directory"), std::string::npos) << why;
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(UILauncherTest, PlacesFromTheEnvironmentInOrder) {
  // The runtime directory comes first, then TMPDIR, then /tmp as a fixed last resort. Trailing
  // slashes are cut, a relative path is skipped and repeats are dropped: "/same" and "/same//"
  // give one entry followed by /tmp.
  struct {
    const char *xdg, *tmp;
    std::vector<std::string> want;
  } cases[] = {
      {"/run/user/1", "/var/tmp/", {"/run/user/1", "/var/tmp", "/tmp"}},
      {nullptr, nullptr, {"/tmp"}},
      {"relative", "/tmp", {"/tmp"}},
      {"/same", "/same//", {"/same", "/tmp"}},
  };
  const char* saved_xdg = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_tmp = std::getenv("TMPDIR");
  // The values are copied because setenv may invalidate what getenv returned. The old pointers are
  // used afterwards only to tell an unset variable from an empty one.
  std::string keep_xdg = saved_xdg ? saved_xdg : "", keep_tmp = saved_tmp ? saved_tmp : "";
  for (const auto& tc : cases) {
    tc.xdg ? ::setenv("XDG_RUNTIME_DIR", tc.xdg, 1) : ::unsetenv("XDG_RUNTIME_DIR");
    tc.tmp ? ::setenv("TMPDIR", tc.tmp, 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(launcherRoots(""), tc.want);
  }
  // The environment belongs to the whole process, so it is put back for the tests that run later.
  saved_xdg ? ::setenv("XDG_RUNTIME_DIR", keep_xdg.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  saved_tmp ? ::setenv("TMPDIR", keep_tmp.c_str(), 1) : ::unsetenv("TMPDIR");
  // An explicit root replaces the list completely, without /tmp as a fallback.
  EXPECT_EQ(launcherRoots("/given"), std::vector<std::string>{"/given"});
}

// issue 73: the page goes through the directory's descriptor; a directory renamed during the
// run and a link put in its place leave the link's target alone.
TEST(UILauncherTest, RemoveGoesThroughTheKeptDirectory) {
  ScratchDir scratch;
  const std::string victim = scratch.path + "/victim";
  std::filesystem::create_directory(victim);
  // Has the same file name as a launcher page, so a removal that went by path through the link
  // would delete this file.
  std::ofstream(victim + "/open-web-ui.html") << "someone else's";
  auto l = uiLauncher::Write({scratch.path}, "http://h:1/ui", "t");
  ASSERT_TRUE(l) << l.error().what();
  const std::filesystem::path dir = std::filesystem::path((*l)->Path()).parent_path();
  const std::string moved = scratch.path + "/moved";
  // From here the path known to the launcher names the link, while the directory it created lives
  // under another name.
  std::filesystem::rename(dir, moved);
  std::filesystem::create_directory_symlink(victim, dir);
  (*l)->Remove();
  EXPECT_TRUE(std::filesystem::exists(victim + "/open-web-ui.html"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir));
  // The page itself is gone from where it was moved; the directory is not ours to take by a
  // name that no longer is it.
  EXPECT_FALSE(std::filesystem::exists(moved + "/open-web-ui.html"));
  EXPECT_TRUE(std::filesystem::exists(moved));
}

// A listener on loopback and a port with nothing on it.
struct Ports {
  int listener = -1;
  uint16_t live = 0, dead = 0;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it was.
  // The second socket is bound while the first still holds its port, so live and dead differ.
  // Nothing needs to accept: the kernel completes connections for a listening socket on its own.
  Ports() {
    auto bound = [](int fd) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      return ntohs(a.sin_port);
    };
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    live = bound(listener);
    ::listen(listener, 4);
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    dead = bound(closed);
    ::close(closed);
  }
  ~Ports() { ::close(listener); }
};

// issue 73: a start removes this user's pages that lead to no live listener, and a page that
// leads to its own address (an earlier run's on the same port); a live run's page, a directory
// still without its page, a link and what is not a page of ours stay.
TEST(UILauncherTest, AStartSweepsThePagesOfDeadRuns) {
  ScratchDir root;
  Ports ports;
  // Left as a killed run leaves its page.
  int n = 0;
  // Numbers the directories so each call makes a new one, and writes a page for the given port
  // without a uiLauncher, so no object is left that would remove it.
  auto page = [&](uint16_t port) {
    const std::string dir = root.path + "/grellix-ui-run" + std::to_string(++n);
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/open-web-ui.html")
        << uiLauncherPage("http://127.0.0.1:" + std::to_string(port) + "/ui", "t");
    return dir;
  };
  const std::string dead = page(ports.dead);
  const std::string live = page(ports.live);
  // Uses the port that the sweep is told is its own, which makes this page stale whether or not
  // anything listens there.
  const std::string own = page(4242);
  const std::string empty = root.path + "/grellix-ui-empty";
  std::filesystem::create_directory(empty);
  const std::string other = root.path + "/grellix-ui-other";
  std::filesystem::create_directory(other);
  std::ofstream(other + "/open-web-ui.html") << "<p>not a launcher page</p>";
  const std::string linked = root.path + "/grellix-ui-link";
  std::filesystem::create_directory_symlink(dead, linked);
  // The second root does not exist, which must not stop the sweep or raise an error.
  sweepStaleLaunchers({root.path, root.path + "/absent"}, "http://127.0.0.1:4242");
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(live + "/open-web-ui.html"));
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_TRUE(std::filesystem::exists(other + "/open-web-ui.html"));
  // The link's target is gone by now, so exists would say false; is_symlink looks at the link
  // itself.
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

// The page was written and only the browser failed, so the start still succeeds and the warning
// carries the address to open by hand.
TEST(StartHookTest, BrowserFailureIsAWarning) {
  ScratchDir root;
  auto run =
      runStart(std::string("127.0.0.1:1"), {}, true, base::Fail("exec: no xdg-open"), root.path);
  ASSERT_TRUE(run.result);
  auto last = run.buffer->Recent(1).at(0);
  EXPECT_EQ(last.message, "failed to open web UI in browser");
  EXPECT_EQ(last.level, structlog::Level::kWarn);
  EXPECT_EQ((*last.attrs)["error"], "exec: no xdg-open");
  // issue 64: it names the page to open by hand, the one the browser was to open.
  ASSERT_EQ(run.opened.size(), 1u);
  EXPECT_EQ(attr(last, "ui_launcher_url"), fileURL(run.opened[0]));
  EXPECT_EQ(attr(last, "next_step"), "open " + fileURL(run.opened[0]) + " in a browser");
  EXPECT_EQ(attr(last, "ui_url"), "http://127.0.0.1:1/ui");
}

TEST(StartHookTest, Failures) {
  // The health service's own error is kept and only prefixed, so the cause stays readable in the
  // result.
  auto no_addr = runStart(base::Fail("health: address unavailable after 2s"), {}, false);
  ASSERT_FALSE(no_addr.result);
  EXPECT_NE(std::string(no_addr.result.error().what())
                .find("adminui: health address unavailable: health: address unavailable after 2s"),
            std::string::npos)
      << no_addr.result.error().what();
  // An address did arrive, but no port can be taken from it, so no base URL can be built. The
  // error quotes the address as received.
  auto bad = runStart(std::string("weird"), {}, false);
  ASSERT_FALSE(bad.result);
  EXPECT_NE(std::string(bad.result.error().what())
                .find("adminui: health URL could not be determined (health_addr=weird)"),
            std::string::npos);
}

// Each call gets a copy of p, so p keeps its values and one more field can be filled before the
// next call. The error then names the next missing input, which fixes the order of the checks.
TEST(RegisterStartupTest, RequiredInputsInOrder) {
  startupParams p;
  EXPECT_EQ(std::string(registerStartup(p).error().what()), "adminui: lifecycle is required");
  p.lifecycle = std::make_shared<di::Lifecycle>();
  EXPECT_EQ(std::string(registerStartup(p).error().what()), "adminui: health config is required");
  p.health_config = std::make_shared<config::HealthConfig>();
  EXPECT_EQ(std::string(registerStartup(p).error().what()), "adminui: admin UI config is required");
  p.admin_ui_config = std::make_shared<config::AdminUIConfig>();
  EXPECT_EQ(std::string(registerStartup(p).error().what()), "adminui: health service is required");
}

}  // namespace
}  // namespace grellix::adminui
