#include "adminui/module.h"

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
#include "metrics/metrics.h"
#include "net/router.h"
#include "oauth/discovery.h"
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

base::Status registerRoutesAction(di::Resolver& r) {
  routeParams p;
  GRELLIX_TRY(need(r, &p.admin_mux, health::kAdminMuxName));
  p.lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(maybe(r, &logger));
  if (logger) p.logger = *logger;
  GRELLIX_TRY(need(r, &p.buffer));
  GRELLIX_TRY(maybe(r, &p.level_control));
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
  GRELLIX_TRY(maybe(r, &p.mcp_probe_state));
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
  return registerStartup(std::move(p));
}

#undef GRELLIX_TRY

}  // namespace

di::Option Module() {
  return di::Module("adminui", {
                                   di::Provide([] { return UIToken::Generate(); }),
                                   di::Provide(newLogBufferProvider, di::As<structlog::Sink>()),
                                   di::Invoke(registerRoutesAction, "registerRoutes"),
                                   di::Invoke(registerStartupAction, "registerStartup"),
                               });
}

}  // namespace grellix::adminui
