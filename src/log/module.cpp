/*
 * Turns what the container holds into a level controller and a logger, with the first failed
 * lookup or build returned as the provider's own error. The logger's provider gets the controller
 * from the container instead of building one, so both work on the same level. Closing the log file
 * is left to the application's lifecycle, through a callback handed to NewLogger.
 */
#include "log/module.h"

#include "di/lifecycle.h"
#include "log/logger.h"
#include "types/channel.h"

namespace grellix::log {

base::Result<std::shared_ptr<LevelController>> newLevelController(di::Resolver& r) {
  auto config = r.Optional<LoggingOptions>();
  if (!config) return base::Fail(config.error());
  return NewLevelController(config->get());
}

base::Result<std::shared_ptr<structlog::Logger>> newLogger(di::Resolver& r) {
  std::shared_ptr<di::Lifecycle> lifecycle = r.Lifecycle();
  auto config = r.Optional<LoggingOptions>();
  if (!config) return base::Fail(config.error());
  auto tunnel = r.Optional<types::TunnelID>();
  if (!tunnel) return base::Fail(tunnel.error());
  auto level = r.Get<LevelController>();
  if (!level) return base::Fail(level.error());
  auto writer = r.Optional<structlog::Writer>();
  if (!writer) return base::Fail(writer.error());
  auto sink = r.Optional<Sink>();
  if (!sink) return base::Fail(sink.error());

  LoggerParams params;
  params.config = config->get();
  // An ID that was not supplied arrives as a null pointer in a successful result, so it needs this
  // test besides the one above.
  if (*tunnel) params.tunnel_id = (*tunnel)->String();
  params.level_control = *level;
  params.default_writer = *writer;
  params.sink = *sink;
  params.append_stop_hook = [lifecycle](di::HookFn on_stop) {
    lifecycle->Append({.name = "close log file", .on_start = nullptr, .on_stop = on_stop});
  };
  auto logger = NewLogger(params);
  if (!logger) return base::Fail(logger.error());
  return std::make_shared<structlog::Logger>(std::move(*logger));
}

di::Option Module() {
  return di::Module("logger", {
                                  di::Provide(newLevelController),
                                  di::Provide(newLogger),
                              });
}

}  // namespace grellix::log
