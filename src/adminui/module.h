// The container module "adminui": the log buffer (also the logging facility's sink), the
// run's UI token, the admin routes on admin_mux and the start-up hook with the web UI line
// and the start-up summary.
//
//   di::App::New({..., log::Module(), adminui::Module(), ...});
#pragma once

#include "di/container.h"

namespace grellix::adminui {

di::Option Module();

}  // namespace grellix::adminui
