#include "adminui/module.h"

#include <unistd.h>

#include <cstdlib>

#include "adminui/log_buffer.h"
#include "adminui/startup.h"
#include "adminui/ui.h"
#include "controlplane/controlplane.h"
#include "di/lifecycle.h"
#include "harpoon/registry.h"
#include "harpoon/server.h"
#include "health/health.h"
#include "log/level_controller.h"
#include "mcpclient/probe.h"
#include "mcpclient/stdio.h"
#include "metrics/metrics.h"
#include "net/router.h"
#include "oauth/discovery.h"
#include "proxyhealth/checker.h"
#include "quarnappserver/bridge.h"
#include "quarnplugin/quarnplugin.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::adminui {

namespace {

template <class T>
base::Status need(di::Resolver& r, std::shared_ptr<T>* out, std::string_view name = {}) {
  auto v = r.Get<T>(name);
  if (!v) return base::Fail(v.error());
  *out = *v;
  return base::Ok();
}

template <class T>
base::Status maybe(di::Resolver& r, std::shared_ptr<T>* out, std::string_view name = {}) {
  auto v = r.Optional<T>(name);
  if (!v) return base::Fail(v.error());
  *out = *v;
  return base::Ok();
}

#define GRELLIX_TRY(expr)           \
  if (auto st_ = (expr); !st_) {    \
    return base::Fail(st_.error()); \
  }

base::Result<std::shared_ptr<LogBuffer>> newLogBufferProvider(di::Resolver& r) {
  std::shared_ptr<config::AdminUIConfig> cfg;
  GRELLIX_TRY(need(r, &cfg));
  std::shared_ptr<config::Config> whole;
  GRELLIX_TRY(maybe(r, &whole));
  std::shared_ptr<UIToken> token;
  GRELLIX_TRY(need(r, &token));
  std::vector<std::string> secrets;
  if (whole) secrets = configSecrets(*whole);
  secrets.push_back(token->Value());
  return newConfiguredLogBuffer(cfg.get(), SecretValues(std::move(secrets)));
}

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The app-server child never gets the runtime's control-plane key: not under its own
// variables, not under any other name that holds it.
std::vector<std::string> withheldVariables(const config::Config* cfg) {
  std::vector<std::string> names = {"CONTROL_PLANE_API_KEY", "VELMAR_API_KEY"};
  std::string key = cfg ? cfg->control_plane.api_key : std::string();
  if (key.empty()) return names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(eq + 1) != key) continue;
    names.emplace_back(entry.substr(0, eq));
  }
  return names;
}

base::Result<std::shared_ptr<RuntimeSnapshotProvider>> newRuntimeSnapshotProvider(di::Resolver& r) {
  std::shared_ptr<config::Config> cfg;
  GRELLIX_TRY(maybe(r, &cfg));
  return std::make_shared<RuntimeSnapshotProvider>(NewRuntimeSnapshotProvider(cfg));
}

base::Result<std::shared_ptr<quarnappserver::Bridge>> newBridgeProvider(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(maybe(r, &logger));
  std::shared_ptr<config::Config> cfg;
  GRELLIX_TRY(maybe(r, &cfg));
  return quarnappserver::NewBridge(lifecycle, logger ? *logger : structlog::Logger(),
                                   withheldVariables(cfg.get()));
}

quarnDetection detectQuarn() {
  auto d = quarnplugin::Detect(processEnv);
  return quarnDetection{.detected = d.quarn_installed,
                        .home = d.quarn_home,
                        .plugin_installed = d.plugin_installed,
                        .plugin_dir = d.plugin_dir,
                        .install_hint = d.install_hint};
}

base::Status registerRoutesAction(di::Resolver& r) {
  routeParams p;
  GRELLIX_TRY(need(r, &p.admin_mux, health::kAdminMuxName));
  p.lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(maybe(r, &logger));
  if (logger) p.logger = *logger;
  GRELLIX_TRY(need(r, &p.buffer));
  GRELLIX_TRY(maybe(r, &p.level_control));
  std::shared_ptr<RuntimeSnapshotProvider> runtime_snapshot;
  GRELLIX_TRY(need(r, &runtime_snapshot));
  p.runtime_snapshot = runtime_snapshot;
  GRELLIX_TRY(maybe(r, &p.metric_exporter));
  GRELLIX_TRY(need(r, &p.health_service));
  std::shared_ptr<config::LoggingConfig> logging;
  GRELLIX_TRY(maybe(r, &logging));
  p.logging_config = logging;
  std::shared_ptr<config::ControlPlaneConfig> cp;
  GRELLIX_TRY(maybe(r, &cp));
  p.control_plane = cp;
  std::shared_ptr<config::MCPConfig> mcp;
  GRELLIX_TRY(maybe(r, &mcp));
  p.mcp_config = mcp;
  std::shared_ptr<config::HarpoonConfig> harpoon;
  GRELLIX_TRY(maybe(r, &harpoon));
  p.harpoon_config = harpoon;
  std::shared_ptr<config::AdminUIConfig> admin;
  GRELLIX_TRY(maybe(r, &admin));
  p.admin_ui_config = admin;
  GRELLIX_TRY(maybe(r, &p.metadata_state));
  GRELLIX_TRY(maybe(r, &p.oauth_state));
  GRELLIX_TRY(maybe(r, &p.harpoon_buffer));
  GRELLIX_TRY(maybe(r, &p.harpoon_reg));
  GRELLIX_TRY(need(r, &p.quarn_bridge));
  std::shared_ptr<mcpclient::ChannelStdioRuntimeInfoProvider> stdio;
  GRELLIX_TRY(maybe(r, &stdio));
  p.stdio_info = stdio;
  GRELLIX_TRY(maybe(r, &p.mcp_probe_state));
  std::shared_ptr<proxyhealth::Snapshotter> checker;
  GRELLIX_TRY(maybe(r, &checker));
  p.proxy_health = checker;
  std::shared_ptr<tlsconfig::Bundle> bundle;
  GRELLIX_TRY(maybe(r, &bundle));
  p.tls_bundle = bundle;
  std::shared_ptr<UIToken> token;
  GRELLIX_TRY(need(r, &token));
  p.token = token;
  return registerRoutes(std::move(p));
}

base::Status registerStartupAction(di::Resolver& r) {
  startupParams p;
  p.lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(maybe(r, &logger));
  if (logger) p.logger = *logger;
  std::shared_ptr<config::Config> cfg;
  GRELLIX_TRY(maybe(r, &cfg));
  p.config = cfg;
  std::shared_ptr<config::HealthConfig> health_cfg;
  GRELLIX_TRY(maybe(r, &health_cfg));
  p.health_config = health_cfg;
  std::shared_ptr<config::AdminUIConfig> admin;
  GRELLIX_TRY(maybe(r, &admin));
  p.admin_ui_config = admin;
  GRELLIX_TRY(maybe(r, &p.health_service));
  GRELLIX_TRY(maybe(r, &p.probe_state));
  GRELLIX_TRY(maybe(r, &p.oauth_state));
  std::shared_ptr<UIToken> token;
  GRELLIX_TRY(need(r, &token));
  p.token = token;
  p.detect = detectQuarn;
  return registerStartup(std::move(p));
}

#undef GRELLIX_TRY

}  // namespace

di::Option Module() {
  return di::Module("adminui", {
                                   di::Provide([] { return UIToken::Generate(); }),
                                   di::Provide(newLogBufferProvider, di::As<structlog::Sink>()),
                                   di::Provide(newRuntimeSnapshotProvider),
                                   di::Provide(newBridgeProvider),
                                   di::Invoke(registerRoutesAction, "registerRoutes"),
                                   di::Invoke(registerStartupAction, "registerStartup"),
                               });
}

}  // namespace grellix::adminui
