#include "adminui/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <charconv>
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

std::string uiLauncherPage(const std::string& ui_url, const std::string& token) {
  // MarshalJSON escapes <, > and &: the text cannot end the script element.
  std::string target = base::MarshalJSON(nlohmann::json(ui_url + "#token=" + token));
  return "<!doctype html>\n"
         "<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<title>grellix</title></head>\n"
         "<body><p>Opening the grellix web UI&hellip;</p>\n"
         "<script>location.replace(" +
         target +
         ");</script>\n"
         "</body></html>\n";
}

namespace {

std::string launcherRoot(const std::string& root) {
  if (!root.empty()) return root;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    struct stat st {};
    if (v != nullptr && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
  }
  return "/tmp";
}

}  // namespace

base::Result<std::unique_ptr<uiLauncher>> uiLauncher::Write(const std::string& root,
                                                            const std::string& ui_url,
                                                            const std::string& token) {
  std::string tmpl = launcherRoot(root) + "/grellix-ui-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp makes the directory 0700: only this user can list or open what is in it.
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(base::PathError("create web UI launcher directory", tmpl, errno));
  }
  std::string dir(buf.data());
  std::string path = dir + "/open-web-ui.html";
  if (auto st = base::WriteFile(path, uiLauncherPage(ui_url, token), 0600,
                                base::FileModeRule::kExact, base::IfExists::kFail);
      !st) {
    ::rmdir(dir.c_str());
    return base::Fail(base::Error::Wrap(st.error(), "write web UI launcher"));
  }
  std::unique_ptr<uiLauncher> launcher(new uiLauncher(std::move(dir), std::move(path)));
  // However the program ends, the page and its directory go with it (issue 73).
  launcher->exit_files_[0] = base::RegisterExitFile({.name = launcher->path_});
  launcher->exit_files_[1] = base::RegisterExitFile({.name = launcher->dir_, .directory = true});
  return launcher;
}

void uiLauncher::Remove() {
  for (int& f : exit_files_) (void)base::RemoveExitFile(std::exchange(f, -1));
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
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
        auto written = uiLauncher::Write(s.launcher_root, ui_url, s.token ? s.token->Value() : "");
        if (written) {
          *launcher = std::move(*written);
          launcher_url = (*launcher)->URL();
        } else {
          log.Warn(base::Context(), "failed to write web UI launcher page",
                   {structlog::String("ui_url", ui_url),
                    structlog::String("error", written.error().what())});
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
