// The container module "logger": the level controller and the application logger.
//
// Inputs the application supplies: log::LoggingOptions (mapped from its logging settings) and,
// when a tunnel ID is set, types::TunnelID. Optional: a structlog::Writer for text and JSON
// lines (standard output otherwise) and a log::Sink (the admin UI's buffer).
//
//   di::App::New({di::Supply(std::make_shared<log::LoggingOptions>(opts)),
//                 di::Supply(std::make_shared<types::TunnelID>(cfg.control_plane.tunnel_id)),
//                 log::Module(), ...});
//   ... r.Get<structlog::Logger>() ...
#pragma once

#include <memory>

#include "base/error.h"
#include "di/container.h"
#include "log/level_controller.h"
#include "structlog/logger.h"

namespace grellix::log {

di::Option Module();

// The module's providers, in the order their inputs are asked for.
base::Result<std::shared_ptr<LevelController>> newLevelController(di::Resolver& r);
base::Result<std::shared_ptr<structlog::Logger>> newLogger(di::Resolver& r);

}  // namespace grellix::log
