#include "adminui/startup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "adminui/redact.h"
#include "base/exit_cleanup.h"
#include "base/file.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "config/env.h"
#include "di/lifecycle.h"
#include "health/health.h"
#include "log/redact.h"
#include "mcpclient/probe.h"
#include "net/server.h"
#include "oauth/discovery.h"

namespace grellix::adminui {

namespace {

std::string urlForSummary(const config::Url& u) {
  config::Url copy = u;
  copy.remove_userinfo();
  return redactString(copy.buffer());
}

}  // namespace

std::string buildAdminBaseURL(std::string_view configured, std::string_view bound) {
  size_t colon = bound.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= bound.size()) return "";
  std::string_view host = bound.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return "";
  }
  std::string_view port_text = bound.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) return "";
  net::BoundAddr addr{.ip = std::string(host), .port = static_cast<uint16_t>(port)};
  auto url = health::buildHealthURL(configured, addr);
  return url ? *url : std::string();
}

mcpTarget startupMCPTarget(const config::Config& cfg) {
  auto show = [](const config::MCPTransportKind& kind, const std::optional<config::Url>& url,
                 const std::string& command) -> std::optional<mcpTarget> {
    if (url) return mcpTarget{kind, urlForSummary(*url)};
    if (!command.empty()) return mcpTarget{kind, log::RedactCommandLine(command)};
    return std::nullopt;
  };
  if (const auto* b = cfg.mcp.MainChannelBinding()) {
    if (auto t = show(b->transport_kind, b->server_url, b->command)) return *t;
  }
  if (auto t = show(cfg.mcp.transport_kind, cfg.mcp.server_url, cfg.mcp.command)) return *t;
  return {};
}

std::string startupFirstFailingDependency(const config::Config& cfg,
                                          const mcpclient::ProbeState* probe,
                                          const oauth::DiscoveryState* discovery) {
  using namespace std::chrono_literals;
  if (probe && probe->IsDone()) {
    auto out = probe->Wait(10ms);
    if (out.ok && out.err) return std::string("mcp_probe: ") + out.err->what();
  }
  if (cfg.mcp.transport_kind == config::kMCPTransportHTTPStreamable && discovery &&
      discovery->IsDone()) {
    auto out = discovery->Wait(0ns);
    if (out.ok && out.failure) return std::string("oauth_metadata: ") + out.failure->what();
  }
  return "";
}

std::vector<structlog::Attr> buildStartupSummary(const config::Config& cfg,
                                                 const std::string& base_url,
                                                 const std::string& ui_url,
                                                 const std::string& ui_launcher_url,
                                                 const quarnDetection& quarn,
                                                 const std::string& first_failing) {
  const auto& rt = cfg.runtime;
  std::string source = "flags/environment";
  if (!rt.profile_name.empty()) {
    source = "profile:" + rt.profile_name;
  } else if (!rt.profile_path.empty()) {
    source = rt.profile_path;
  } else if (!rt.config_file.empty()) {
    source = rt.config_file;
  }
  auto target = startupMCPTarget(cfg);
  return {
      structlog::String("health_url", base_url),
      structlog::String("health_url_file", cfg.health.url_file),
      structlog::String("ui_url", ui_url),
      structlog::String("ui_launcher_url", ui_launcher_url),
      structlog::String("metrics_url", base_url + "/metrics"),
      structlog::String("config_source", source),
      structlog::String("profile_name", rt.profile_name),
      structlog::String("profile_path", rt.profile_path),
      structlog::String("tunnel_id", cfg.control_plane.tunnel_id.String()),
      structlog::String("mcp_target_kind", target.kind),
      structlog::String("mcp_target_value", target.value),
      structlog::String("first_failing_dependency", first_failing),
      structlog::Bool("quarn_detected", quarn.detected),
      structlog::String("quarn_home", quarn.home),
      structlog::Bool("quarn_plugin_installed", quarn.plugin_installed),
      structlog::String("quarn_plugin_dir", quarn.plugin_dir),
      structlog::String("quarn_plugin_install_hint", quarn.install_hint),
  };
}

std::string webUILine(const std::string& ui_url, const std::string& ui_launcher_url) {
  std::string line = "🌐 WEB UI: " + ui_url;
  if (!ui_launcher_url.empty()) line += " (open " + ui_launcher_url + " to sign in)";
  return line;
}

std::string fileURL(const std::string& path) {
  // Every byte but the unreserved ones and "/" percent-encoded: the address has no blank,
  // quote or bracket, so it reads back whole from any log line that holds it.
  return "file://" + boost::urls::encode(path, boost::urls::unreserved_chars + '/');
}

namespace {

// What the warning of a page no place took asks for.
constexpr std::string_view kLauncherNextStep =
    "give the agent a directory it can write with room for a small file (set TMPDIR to one, "
    "for example TMPDIR=$HOME/.cache, or free space in $XDG_RUNTIME_DIR) and restart it; "
    "until then /ui opens the read-only views";
constexpr std::string_view kLauncherPrefix = "grellix-ui-";
constexpr std::string_view kLauncherName = "open-web-ui.html";
// A launcher page is a few hundred bytes; anything larger is none of ours.
constexpr size_t kLauncherPageLimit = 64 << 10;

// For an attribute value in double quotes.
std::string htmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string uiLauncherPage(const std::string& ui_url, const std::string& token) {
  // issue 74: the token goes to the agent in the body of a form POST, never in an address, so
  // no history entry, address suggestion or URL-keyed store of the browser sees it. The comment
  // is for a person reading the file for a login from another machine (README.md). The field
  // is a password field: a browser keeps the body of a form that holds one out of what it
  // stores of the visit (its session-restore files), which it otherwise keeps with the entry.
  const std::string action = htmlAttr(ui_url);
  return "<!doctype html>\n"
         "<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<title>grellix</title></head>\n"
         "<body>\n"
         "<!-- From another machine: " +
         htmlAttr(ui_url + "#token=" + token) +
         " -->\n"
         "<form method=\"post\" action=\"" +
         action +
         "\">\n"
         "<input type=\"password\" hidden autocomplete=\"off\" name=\"token\" value=\"" +
         htmlAttr(token) +
         "\">\n"
         "<p>Opening the grellix web UI&hellip; <button type=\"submit\">Open</button></p>\n"
         "</form>\n"
         "<script>document.forms[0].submit();</script>\n"
         "</body></html>\n";
}

std::string launcherPageTarget(std::string_view page) {
  // The form's action (a page of an earlier version: the address its script went to).
  for (std::string_view open : {std::string_view("action=\""), std::string_view("replace(\"")}) {
    size_t at = page.find(open);
    if (at == std::string_view::npos) continue;
    at += open.size();
    size_t end = page.find('"', at);
    if (end == std::string_view::npos) return "";
    std::string_view url = page.substr(at, end - at);
    if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    if (!url.starts_with("http://")) return "";
    return std::string(url);
  }
  return "";
}

std::vector<std::string> launcherRoots(const std::string& root) {
  if (!root.empty()) return {root};
  std::vector<std::string> roots;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v != '/') continue;
    std::string r(v);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(std::move(r));
  }
  if (std::find(roots.begin(), roots.end(), "/tmp") == roots.end()) roots.emplace_back("/tmp");
  return roots;
}

namespace {

// Whether something accepts connections at host:port (a literal address or "localhost"):
// true also when it cannot be told (a name, a wait that ran out), so only a page that
// plainly leads nowhere counts as left behind.
bool mayListen(const std::string& host, uint16_t port) {
  std::vector<std::string> addrs;
  if (base::ToLower(host) == "localhost") {
    addrs = {"127.0.0.1", "::1"};
  } else {
    addrs = {host};
  }
  for (const auto& a : addrs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      return true;
    }
    base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return true;
    int rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len);
    if (rc == 0) return true;
    if (errno != EINPROGRESS) continue;
    pollfd p{fd.Get(), POLLOUT, 0};
    if (::poll(&p, 1, 500) <= 0) return true;
    int err = 0;
    socklen_t el = sizeof(err);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) return true;
  }
  return false;
}

// Removes the page (and what an interrupted write left beside it) through the directory's
// descriptor, then the directory, only while its name in root still is that directory.
// Only calls that are safe in a signal handler.
void removeLauncherAt(int root_fd, const char* name, int dir_fd) {
  ::unlinkat(dir_fd, kLauncherName.data(), 0);
  struct stat dir {
  }, named{};
  if (::fstat(dir_fd, &dir) == 0 && ::fstatat(root_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(named.st_mode) && named.st_dev == dir.st_dev && named.st_ino == dir.st_ino) {
    ::unlinkat(root_fd, name, AT_REMOVEDIR);
  }
}

}  // namespace

void sweepStaleLaunchers(const std::vector<std::string>& roots, const std::string& own_base_url) {
  const uid_t me = ::geteuid();
  for (const auto& root : roots) {
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) continue;
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::fcntl(root_fd.Get(), F_DUPFD_CLOEXEC, 0))) {
      while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n.starts_with(kLauncherPrefix) && n.size() > kLauncherPrefix.size()) {
          names.emplace_back(n);
        }
      }
      ::closedir(d);
    }
    for (const auto& name : names) {
      base::UniqueFd dir_fd(
          ::openat(root_fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!dir_fd || ::fstat(dir_fd.Get(), &st) != 0 || st.st_uid != me) continue;
      // A directory without its page yet may be another start's, between its two steps.
      auto page = base::ReadFileAt(dir_fd.Get(), kLauncherName,
                                   root + "/" + name + "/" + std::string(kLauncherName),
                                   kLauncherPageLimit);
      if (!page) continue;
      const std::string target_text = launcherPageTarget(*page);
      auto target = boost::urls::parse_uri(target_text);
      if (!target || !target->has_port()) continue;
      std::string origin = "http://" + std::string(target->encoded_host_and_port());
      // This run holds its own address and has written no page yet: a page leading there is
      // an earlier run's.
      bool stale = origin == own_base_url;
      if (!stale) {
        std::string host = target->host();
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        stale = !mayListen(host, target->port_number());
      }
      if (!stale) continue;
      base::RemoveLeftTemporariesAt(dir_fd.Get(), kLauncherName);
      removeLauncherAt(root_fd.Get(), name.c_str(), dir_fd.Get());
    }
  }
}

base::Result<std::unique_ptr<uiLauncher>> uiLauncher::Write(const std::vector<std::string>& roots,
                                                            const std::string& ui_url,
                                                            const std::string& token) {
  // issue 74: each place in turn, until one takes the page.
  std::vector<std::string> failures;
  for (const auto& root : roots) {
    auto one = writeIn(root, ui_url, token);
    if (one) return one;
    failures.push_back(one.error().what());
  }
  return base::Fail(base::Error::New(base::Join(failures, "; ")));
}

base::Result<std::unique_ptr<uiLauncher>> uiLauncher::writeIn(const std::string& root,
                                                              const std::string& ui_url,
                                                              const std::string& token) {
  std::string tmpl = root + "/" + std::string(kLauncherPrefix) + "XXXXXX";
  base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    return base::Fail(base::PathError("create web UI launcher directory", tmpl, errno));
  }
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp makes the directory 0700: only this user can list or open what is in it.
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(base::PathError("create web UI launcher directory", tmpl, errno));
  }
  std::string dir(buf.data());
  std::string name = dir.substr(dir.rfind('/') + 1);
  // Kept open: the page is written and removed through it, never by its name again.
  base::UniqueFd dir_fd(
      ::openat(root_fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir_fd || ::fstat(dir_fd.Get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return base::Fail(
        base::PathError("open web UI launcher directory", dir, dir_fd ? EPERM : errno));
  }
  std::string path = dir + "/" + std::string(kLauncherName);
  if (auto w = base::WriteFileAt(dir_fd.Get(), kLauncherName, path, uiLauncherPage(ui_url, token),
                                 0600, base::FileModeRule::kExact, base::IfExists::kFail);
      !w) {
    base::RemoveLeftTemporariesAt(dir_fd.Get(), kLauncherName);
    removeLauncherAt(root_fd.Get(), name.c_str(), dir_fd.Get());
    return base::Fail(base::Error::Wrap(w.error(), "write web UI launcher"));
  }
  return std::unique_ptr<uiLauncher>(
      new uiLauncher(root_fd.Release(), dir_fd.Release(), std::move(name), std::move(path)));
}

uiLauncher::uiLauncher(int root_fd, int dir_fd, std::string name, std::string path)
    : root_fd_(root_fd), dir_fd_(dir_fd), path_(std::move(path)), url_(fileURL(path_)) {
  std::snprintf(name_, sizeof(name_), "%s", name.c_str());
  // However the program ends, the page and its directory go with it (issue 73): through the
  // kept descriptors, and the directory only while its name still is this directory.
  struct stat dir {};
  if (::fstat(dir_fd_, &dir) == 0) {
    exit_files_[0] = base::RegisterExitFile({.dirfd = dir_fd_, .name = std::string(kLauncherName)});
    exit_files_[1] = base::RegisterExitFile({.dirfd = root_fd_,
                                             .name = name_,
                                             .directory = true,
                                             .dev = dir.st_dev,
                                             .ino = dir.st_ino});
  }
}

void uiLauncher::Remove() {
  // Once, whoever calls first (the stop, or an exit path that cannot wait for it).
  if (removed_.exchange(true)) return;
  for (int& f : exit_files_) (void)base::RemoveExitFile(std::exchange(f, -1));
  removeLauncherAt(root_fd_, name_, dir_fd_);
  ::close(dir_fd_);
  ::close(root_fd_);
}

std::vector<std::string> withheldVariables(const config::Config* cfg) {
  if (cfg == nullptr) return config::WithheldChildVariables("", "");
  return config::WithheldChildVariables(cfg->control_plane.api_key, cfg->control_plane.api_key_env);
}

browserOpener::~browserOpener() {
  std::lock_guard lock(mu_);
  for (auto& cancel : cancels_) cancel();
  reapers_.clear();  // joins
}

base::Status browserOpener::Open(const std::string& path) {
  // The opener and the browser it starts get the withheld set, as every child does.
  base::SpawnOptions o(base::ChildEnv::Without(withheld_));
  o.argv = {"xdg-open", path};
  o.stdin_mode = base::StdioMode::kNull;
  o.stdout_mode = base::StdioMode::kNull;
  o.stderr_mode = base::StdioMode::kNull;
  auto proc = base::Process::Spawn(std::move(o));
  if (!proc) return base::Fail(proc.error());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::lock_guard lock(mu_);
  cancels_.push_back(cancel);
  // Only reaped: its status is never read.
  reapers_.emplace_back(
      [p = std::shared_ptr<base::Process>(std::move(*proc)), ctx = ctx] { (void)p->Wait(ctx); });
  return base::Ok();
}

base::Status registerStartup(startupParams p) {
  if (!p.lifecycle) return base::Fail("adminui: lifecycle is required");
  if (!p.health_config) return base::Fail("adminui: health config is required");
  if (!p.admin_ui_config) return base::Fail("adminui: admin UI config is required");
  if (!p.health_service) return base::Fail("adminui: health service is required");
  if (!p.open_browser) {
    auto opener = std::make_shared<browserOpener>(withheldVariables(p.config.get()));
    p.open_browser = [opener](const std::string& url) { return opener->Open(url); };
  }
  auto params = std::make_shared<startupParams>(std::move(p));
  auto launcher = std::make_shared<std::unique_ptr<uiLauncher>>();
  params->lifecycle->Append(di::Hook{
      .name = "admin UI summary",
      .on_start = [params, launcher](const base::Context&) -> base::Status {
        const startupParams& s = *params;
        auto log = (s.logger ? s.logger : structlog::Default())
                       .With({structlog::String("component", "adminui")});
        auto bound = s.health_service->Addr(s.addr_wait);
        if (!bound) {
          return base::Fail(
              base::Error::Wrap(bound.error(), "adminui: health address unavailable"));
        }
        std::string configured =
            s.health_config->listen_addr.empty() ? ":8080" : s.health_config->listen_addr;
        std::string base_url = buildAdminBaseURL(configured, *bound);
        if (base_url.empty()) {
          auto now = s.health_service->Addr(std::chrono::nanoseconds(0));
          return base::Fail(
              fmt::format("adminui: health URL could not be determined (health_addr={})",
                          now ? *now : std::string()));
        }
        // The UI address carries no token: the token is one of the run's secrets, masked in
        // every record. The way in is the launcher page, written at every start and named
        // beside the address; it is what --open-web-ui opens, too.
        std::string ui_url = base_url + "/ui";
        std::string launcher_url;
        const auto roots = launcherRoots(s.launcher_root);
        sweepStaleLaunchers(roots, base_url);
        auto written = uiLauncher::Write(roots, ui_url, s.token ? s.token->Value() : "");
        if (written) {
          *launcher = std::move(*written);
          launcher_url = (*launcher)->URL();
        } else {
          log.Warn(base::Context(), "failed to write web UI launcher page",
                   {structlog::String("ui_url", ui_url),
                    structlog::String("error", written.error().what()),
                    structlog::String("next_step", std::string(kLauncherNextStep))});
        }
        quarnDetection quarn = s.detect ? s.detect() : quarnDetection{};
        config::Config empty;
        const config::Config& cfg = s.config ? *s.config : empty;
        std::string failing =
            startupFirstFailingDependency(cfg, s.probe_state.get(), s.oauth_state.get());
        auto summary = buildStartupSummary(cfg, base_url, ui_url, launcher_url, quarn, failing);
        log.Info(base::Context(), webUILine(ui_url, launcher_url),
                 {structlog::String("ui_url", ui_url),
                  structlog::String("ui_launcher_url", launcher_url),
                  structlog::String("health_url", base_url),
                  structlog::String("metrics_url", base_url + "/metrics")});
        log.Info(base::Context(), "grellix startup summary", std::move(summary));
        if (quarn.detected && !quarn.plugin_installed && !quarn.install_hint.empty()) {
          log.Info(base::Context(), "Quarn detected without Lumbra plugin",
                   {structlog::String("next_step", quarn.install_hint),
                    structlog::String("plugin_dir", quarn.plugin_dir)});
        }
        if (s.admin_ui_config->open_browser) {
          // The browser opens the launcher page, never an address holding the token.
          base::Status st = *launcher ? s.open_browser((*launcher)->Path())
                                      : base::Status(base::Fail(written.error()));
          if (!st) {
            std::vector<structlog::Attr> attrs = {
                structlog::String("ui_url", ui_url),
                structlog::String("ui_launcher_url", launcher_url),
                structlog::String("error", st.error().what())};
            if (!launcher_url.empty()) {
              attrs.push_back(
                  structlog::String("next_step", "open " + launcher_url + " in a browser"));
            }
            log.Warn(base::Context(), "failed to open web UI in browser", std::move(attrs));
          }
        }
        return base::Ok();
      },
      .on_stop = [launcher](const base::Context&) -> base::Status {
        if (*launcher) (*launcher)->Remove();
        return base::Ok();
      },
  });
  return base::Ok();
}

}  // namespace grellix::adminui
