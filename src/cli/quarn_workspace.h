// Where the terminal assistant points Quarn and what it tells it: the working directory of the
// assistant's threads and their developer instructions, and what its app-server child never
// gets. `quarn status` probes with the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/root_command.h"

namespace grellix::cli {

// The trimmed --cwd when given; else the checkout around BUILD_WORKING_DIRECTORY when that
// is set; else the process's current directory (empty when it cannot be read).
std::string assistantWorkingDirectory(std::string_view cwd_flag, const EnvLookup& env);

// The nearest directory at or above dir that is a grellix checkout (or holds one as
// api/grellix); the cleaned dir when there is none. Empty for an empty dir.
std::string inferGrellixWorkspace(std::string_view dir);

// A top-level CMakeLists.txt and a src/cli directory.
bool looksLikeGrellixWorkspace(const std::string& dir);

// The fixed base text plus the workspace line; extra instructions follow after a blank line
// unless they already hold the whole base text, in which case they are used alone.
std::string buildQuarnCLIDeveloperInstructions(std::string_view workspace, std::string_view extra);

// The variables the app-server child of `quarn assistant` and `quarn status` never gets, as
// `grellix run` withholds them: the tunnel key's own names, the variable an env: reference of
// the key names, and every variable of the child's environment (nullopt: the process
// environment) holding a key these commands can resolve: the one run's configuration gives
// (the control_plane.api_key of the file GRELLIX_CONFIG or GRELLIX_PROFILE selects as run
// selects it, whether or not the rest of that file loads), and the value of
// CONTROL_PLANE_API_KEY or VELMAR_API_KEY in env. With a profile_path, the key that file holds
// is withheld the same way (the editor of a profile gets none of its key).
std::vector<std::string> quarnChildWithheldVariables(
    const EnvLookup& env, const std::optional<std::vector<std::string>>& child_env = std::nullopt,
    const std::string& profile_path = {});

}  // namespace grellix::cli
