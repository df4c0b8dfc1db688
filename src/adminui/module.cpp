/*
 * Wires the admin UI into the dependency container. The providers build the log buffer, the
 * runtime snapshot and the assistant bridge, and two actions collect their parameters and hand
 * them to registerRoutes and registerStartup. Each value is fetched through one helper that treats
 * it as required or optional. A missing optional value stays null for the receiver to handle,
 * while the first error ends the function and goes back to the container.
 */
#include "adminui/module.h"

#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#include "adminui/log_buffer.h"
#include "adminui/startup.h"
#include "adminui/ui.h"
#include "config/env.h"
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

enum class presence { kRequired, kOptional };
using enum presence;

// Sets *out to the value under (T, name), null for an optional one nothing provides; the
// resolver's error otherwise. A const T is looked up under the same key as T.
template <class T>
base::Status lookup(di::Resolver& r, std::shared_ptr<T>* out, presence p,
                    std::string_view name = {}) {
  using V = std::remove_const_t<T>;
  // Both calls give a Result: Get fails when nothing provides the key, and Optional succeeds with
  // null. An error from Optional is therefore a real one and is passed on as well.
  auto v = p == kRequired ? r.Get<V>(name) : r.Optional<V>(name);
  if (!v) return base::Fail(v.error());
  *out = std::move(*v);
  return base::Ok();
}

// Returns from the enclosing function, so it fits functions that return a Status or a Result. The
// status lives inside the if, which lets the macro be used many times in one scope. It is
// undefined again after its last use.
#define GRELLIX_TRY(expr)           \
  if (auto st_ = (expr); !st_) {    \
    return base::Fail(st_.error()); \
  }

// The name is copied first because getenv needs a terminated string, which a string_view does not
// promise. A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The configuration is required here, so without it the provider fails and no buffer is made.
base::Result<std::shared_ptr<LogBuffer>> newLogBufferProvider(di::Resolver& r) {
  std::shared_ptr<config::AdminUIConfig> cfg;
  GRELLIX_TRY(lookup(r, &cfg, kRequired));
  return newConfiguredLogBuffer(cfg.get());
}

base::Result<std::shared_ptr<RuntimeSnapshotProvider>> newRuntimeSnapshotProvider(di::Resolver& r) {
  std::shared_ptr<config::Config> cfg;
  GRELLIX_TRY(lookup(r, &cfg, kOptional));
  return std::make_shared<RuntimeSnapshotProvider>(NewRuntimeSnapshotProvider(cfg));
}

base::Result<std::shared_ptr<quarnappserver::Bridge>> newBridgeProvider(di::Resolver& r) {
  auto lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(lookup(r, &logger, kOptional));
  std::shared_ptr<config::Config> cfg;
  GRELLIX_TRY(lookup(r, &cfg, kOptional));
  // The assistant routes answer once the start budget has passed, started or not.
  quarnappserver::BridgeOptions options;
  // The bridge's own default budget is taken over as the wait, so the two stay equal if that
  // default changes.
  options.start_wait = options.start_budget;
  // Without a logger in the container the bridge gets a default-constructed one, and
  // withheldVariables gets null when there is no configuration.
  return quarnappserver::NewBridge(lifecycle, logger ? *logger : structlog::Logger(),
                                   withheldVariables(cfg.get()), options);
}

quarnDetection detectQuarn() {
  auto d = quarnplugin::Detect(processEnv);
  return quarnDetection{.detected = d.quarn_installed,
                        .home = d.quarn_home,
                        .plugin_installed = d.plugin_installed,
                        .plugin_dir = d.plugin_dir,
                        .install_hint = d.install_hint};
}

// Required are the mux, buffer, runtime snapshot, health service, bridge and token. The other
// values may stay null, and the handlers have to check for that, as the log level route does with
// its controller.
base::Status registerRoutesAction(di::Resolver& r) {
  routeParams p;
  // The one lookup with a name: the admin mux is registered under kAdminMuxName, so a lookup by
  // type alone would ask for another key.
  GRELLIX_TRY(lookup(r, &p.admin_mux, kRequired, health::kAdminMuxName));
  p.lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(lookup(r, &logger, kOptional));
  if (logger) p.logger = *logger;
  GRELLIX_TRY(lookup(r, &p.buffer, kRequired));
  GRELLIX_TRY(lookup(r, &p.level_control, kOptional));
  GRELLIX_TRY(lookup(r, &p.runtime_snapshot, kRequired));
  GRELLIX_TRY(lookup(r, &p.metric_exporter, kOptional));
  GRELLIX_TRY(lookup(r, &p.health_service, kRequired));
  GRELLIX_TRY(lookup(r, &p.logging_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.control_plane, kOptional));
  GRELLIX_TRY(lookup(r, &p.mcp_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.harpoon_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.admin_ui_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.health_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.metadata_state, kOptional));
  GRELLIX_TRY(lookup(r, &p.oauth_state, kOptional));
  GRELLIX_TRY(lookup(r, &p.harpoon_buffer, kOptional));
  GRELLIX_TRY(lookup(r, &p.harpoon_reg, kOptional));
  GRELLIX_TRY(lookup(r, &p.quarn_bridge, kRequired));
  GRELLIX_TRY(lookup(r, &p.stdio_info, kOptional));
  GRELLIX_TRY(lookup(r, &p.mcp_probe_state, kOptional));
  GRELLIX_TRY(lookup(r, &p.proxy_health, kOptional));
  GRELLIX_TRY(lookup(r, &p.tls_bundle, kOptional));
  GRELLIX_TRY(lookup(r, &p.token, kRequired));
  return registerRoutes(std::move(p));
}

// Here the health service is optional, although the routes require it. The token is required in
// both actions.
base::Status registerStartupAction(di::Resolver& r) {
  startupParams p;
  p.lifecycle = r.Lifecycle();
  std::shared_ptr<structlog::Logger> logger;
  GRELLIX_TRY(lookup(r, &logger, kOptional));
  if (logger) p.logger = *logger;
  GRELLIX_TRY(lookup(r, &p.config, kOptional));
  GRELLIX_TRY(lookup(r, &p.health_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.admin_ui_config, kOptional));
  GRELLIX_TRY(lookup(r, &p.health_service, kOptional));
  GRELLIX_TRY(lookup(r, &p.probe_state, kOptional));
  GRELLIX_TRY(lookup(r, &p.oauth_state, kOptional));
  GRELLIX_TRY(lookup(r, &p.token, kRequired));
  // Passed as a function, not as a result, so nothing is detected while the parameters are
  // gathered.
  p.detect = detectQuarn;
  return registerStartup(std::move(p));
}

#undef GRELLIX_TRY

}  // namespace

// The buffer is provided under its own type and also as structlog::Sink, which lets the logging
// side write to the buffer that the log routes read.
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
