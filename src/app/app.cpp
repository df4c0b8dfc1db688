/*
 * Turns one loaded configuration into the ordered list of dependency-injection options from which
 * the application container is built. The list first supplies the configuration and its sections,
 * then adds the modules, then two startup invocations, and last the caller's extra options. Most
 * supplied values are pointers into the same configuration object rather than copies, so they
 * share its lifetime. A null configuration yields a list holding an error in place of all the
 * built-in entries.
 */
#include "app/app.h"

#include "adminui/module.h"
#include "controlplane/module.h"
#include "dispatcher/module.h"
#include "harpoon/module.h"
#include "health/health.h"
#include "log/module.h"
#include "log/options.h"
#include "mcpclient/module.h"
#include "metrics/metrics.h"
#include "oauth/module.h"
#include "process/module.h"
#include "proxyhealth/module.h"
#include "structlog/logger.h"
#include "tlsconfig/tlsconfig.h"
#include "types/channel.h"

namespace grellix::app {

namespace {

// What the logger module reads of the logging settings.
log::LoggingOptions loggingOptions(const config::LoggingConfig& c) {
  log::LoggingOptions o;
  // The cast carries the number across unchanged, so both level enums must give the same value to
  // the same level.
  o.level = static_cast<structlog::Level>(c.level);
  o.format = std::string(config::String(c.format));
  o.file = c.file;
  o.http_raw_unsafe = c.http_raw_unsafe;
  return o;
}

// A section as a shared reference into the one configuration.
template <class T>
std::shared_ptr<const T> section(const std::shared_ptr<const config::Config>& cfg, const T& part) {
  // The aliasing constructor shares ownership of the whole configuration while pointing at one
  // member. A holder of just the logging section therefore keeps the entire Config alive, and
  // nothing is copied or freed separately.
  return std::shared_ptr<const T>(cfg, &part);
}

}  // namespace

std::vector<di::Option> Options(std::shared_ptr<const config::Config> cfg,
                                std::vector<di::Option> extra) {
  std::vector<di::Option> opts;
  // Must come before the section calls below, which dereference cfg. The extra options are still
  // appended after the error.
  if (!cfg) {
    opts.push_back(di::Error(base::Error::New("grellix config is nil")));
    for (auto& o : extra) opts.push_back(std::move(o));
    return opts;
  }
  // The cast drops const from the pointer type only. This entry and the sections below refer to
  // the same object, so a change made through one would show in the others.
  opts.push_back(di::Supply(std::const_pointer_cast<config::Config>(cfg)));
  opts.push_back(di::Supply(
      std::const_pointer_cast<config::ControlPlaneConfig>(section(cfg, cfg->control_plane))));
  opts.push_back(
      di::Supply(std::const_pointer_cast<config::LoggingConfig>(section(cfg, cfg->logging))));
  opts.push_back(
      di::Supply(std::const_pointer_cast<config::HealthConfig>(section(cfg, cfg->health))));
  opts.push_back(
      di::Supply(std::const_pointer_cast<config::ProcessConfig>(section(cfg, cfg->process))));
  opts.push_back(di::Supply(std::const_pointer_cast<config::MCPConfig>(section(cfg, cfg->mcp))));
  opts.push_back(
      di::Supply(std::const_pointer_cast<config::AdminUIConfig>(section(cfg, cfg->admin_ui))));
  opts.push_back(
      di::Supply(std::const_pointer_cast<config::HarpoonConfig>(section(cfg, cfg->harpoon))));
  opts.push_back(di::Supply(
      std::const_pointer_cast<config::ProxyHealthConfig>(section(cfg, cfg->proxy_health))));
  // What the logger module reads of the configuration.
  opts.push_back(di::Supply(std::make_shared<log::LoggingOptions>(loggingOptions(cfg->logging))));
  // With an empty tunnel ID no TunnelID is supplied here, so code that needs one must cope with
  // its absence.
  if (!cfg->control_plane.tunnel_id.String().empty()) {
    opts.push_back(di::Supply(std::make_shared<types::TunnelID>(cfg->control_plane.tunnel_id)));
  }
  // Capturing cfg by value keeps the configuration alive until the provider runs, which may be
  // after this function has returned.
  opts.push_back(di::Provide([cfg]() -> std::shared_ptr<tlsconfig::Bundle> {
    return std::const_pointer_cast<tlsconfig::Bundle>(cfg->tls);
  }));

  // The modules, in their fixed order: logger, admin UI, dispatcher, control plane, Harpoon,
  // MCP client, metrics, OAuth, process, proxy health, health.
  opts.push_back(log::Module());
  opts.push_back(adminui::Module());
  opts.push_back(dispatcher::Module());
  opts.push_back(controlplane::Module());
  opts.push_back(harpoon::Module());
  opts.push_back(mcpclient::Module());
  opts.push_back(metrics::Module());
  opts.push_back(oauth::Module());
  opts.push_back(process::Module());
  opts.push_back(proxyhealth::Module());
  opts.push_back(health::Module());

  opts.push_back(di::Invoke(
      [](di::Resolver& r) -> base::Status {
        auto logger = r.Get<structlog::Logger>();
        if (!logger) return base::Fail(logger.error());
        // A failed lookup still fails this invocation; the report receives a raw pointer that it
        // only borrows from bundle.
        auto bundle = r.Optional<tlsconfig::Bundle>();
        if (!bundle) return base::Fail(bundle.error());
        tlsconfig::LogTrustReport(**logger, bundle->get());
        return base::Ok();
      },
      "LogTrustReport"));
  // Always build the health server, even when nothing else asks for it.
  opts.push_back(di::Invoke(
      [](di::Resolver& r) -> base::Status {
        auto service = r.Get<health::Service>();
        if (!service) return base::Fail(service.error());
        return base::Ok();
      },
      "health service"));
  // Elements are moved out of the by-value parameter, keeping the caller's order.
  for (auto& o : extra) opts.push_back(std::move(o));
  return opts;
}

std::unique_ptr<di::App> New(std::shared_ptr<const config::Config> cfg,
                             std::vector<di::Option> extra) {
  return di::App::New(Options(std::move(cfg), std::move(extra)));
}

}  // namespace grellix::app
