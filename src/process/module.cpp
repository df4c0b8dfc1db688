/*
 * Ties the pid file to the program's start and stop: the module's invoke gathers lifecycle,
 * process settings and logger from the container, and the hooks built from them are appended to
 * the lifecycle.
 */
#include "process/module.h"

#include "process/pid_file.h"

namespace grellix::process {

namespace internal {

void registerPIDFile(const pidFileParams& params) {
  // Missing settings or a missing lifecycle are no error: nothing is registered and the invoke
  // still returns Ok.
  if (!params.config || !params.lifecycle) return;
  auto hooks = NewPIDFileHooks(params.config->pid_file, params.logger);
  if (!hooks) return;
  params.lifecycle->Append(
      {.name = "pid file", .on_start = hooks->on_start, .on_stop = hooks->on_stop});
}

}  // namespace internal

di::Option Module() {
  return di::Module("process", {di::Invoke(
                                   [](di::Resolver& r) -> base::Status {
                                     internal::pidFileParams p;
                                     p.lifecycle = r.Lifecycle();
                                     auto cfg = r.Optional<config::ProcessConfig>();
                                     if (!cfg) return base::Fail(cfg.error());
                                     p.config = *cfg;
                                     auto logger = r.Get<structlog::Logger>();
                                     if (!logger) return base::Fail(logger.error());
                                     // A lookup can succeed and still give a null logger; p.logger
                                     // then keeps its default value.
                                     if (*logger) p.logger = **logger;
                                     internal::registerPIDFile(p);
                                     return base::Ok();
                                   },
                                   "registerPIDFile")});
}

}  // namespace grellix::process
