// Application assembly: the configuration supplied as values, the TLS bundle, the modules in
// their fixed order, the two root start-up actions, then the caller's options.
//
//   auto app = app::New(cfg, {di::WithLogger(newEventLogger)});
//   (void)app->Run();
#pragma once

#include <memory>
#include <vector>

#include "config/config.h"
#include "di/app.h"
#include "di/container.h"

namespace grellix::app {

// Without a configuration the list is one failure ("grellix config is nil") and the caller's
// options.
std::vector<di::Option> Options(std::shared_ptr<const config::Config> cfg,
                                std::vector<di::Option> extra);

std::unique_ptr<di::App> New(std::shared_ptr<const config::Config> cfg,
                             std::vector<di::Option> extra);

}  // namespace grellix::app
