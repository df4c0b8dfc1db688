/*
 * Builds the Checker from the container's values and ties it to the application's lifecycle.
 * provideChecker must get a logger, while the configs, registry, meter provider and TLS bundle are
 * looked up as optional; an error from either kind of lookup ends the build. The invoke step then
 * resolves the Checker and hands it to startChecker together with the lifecycle.
 */
#include "proxyhealth/module.h"

#include "harpoon/registry.h"
#include "proxyhealth/checker.h"
#include "tlsconfig/tlsconfig.h"

namespace grellix::proxyhealth {

namespace {

base::Result<std::shared_ptr<Checker>> provideChecker(di::Resolver& r) {
  auto logger = r.Get<structlog::Logger>();
  if (!logger) return base::Fail(logger.error());
  auto ph = r.Optional<config::ProxyHealthConfig>();
  if (!ph) return base::Fail(ph.error());
  auto cp = r.Optional<config::ControlPlaneConfig>();
  if (!cp) return base::Fail(cp.error());
  auto mcp = r.Optional<config::MCPConfig>();
  if (!mcp) return base::Fail(mcp.error());
  auto hc = r.Optional<config::HarpoonConfig>();
  if (!hc) return base::Fail(hc.error());
  auto registry = r.Optional<harpoon::Registry>();
  if (!registry) return base::Fail(registry.error());
  auto provider = r.Optional<telemetry::MeterProvider>();
  if (!provider) return base::Fail(provider.error());
  auto bundle = r.Optional<tlsconfig::Bundle>();
  if (!bundle) return base::Fail(bundle.error());

  CheckerParams p;
  // The logger and the four configs go in as bare pointers, which keep nothing alive; the
  // registry, meter provider and bundle go in as the handles the resolver returned.
  p.logger = logger->get();
  p.proxy_health = ph->get();
  p.control_plane = cp->get();
  p.mcp = mcp->get();
  p.harpoon = hc->get();
  p.registry = *registry;
  p.meter_provider = *provider;
  p.tls = *bundle;
  return internal::newChecker(p);
}

}  // namespace

di::Option Module() {
  return di::Module("proxyhealth", {di::Provide(provideChecker, di::As<Snapshotter>()),
                                    di::Invoke(
                                        [](di::Resolver& r) -> base::Status {
                                          // A failed lookup is returned as this step's status, so
                                          // startChecker is not reached.
                                          auto checker = r.Optional<Checker>();
                                          if (!checker) return base::Fail(checker.error());
                                          internal::startChecker(r.Lifecycle().get(), *checker);
                                          return base::Ok();
                                        },
                                        "startChecker")});
}

}  // namespace grellix::proxyhealth
