#include "cli/quarn_workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "command/flagset.h"
#include "config/env.h"
#include "config/load.h"

extern char** environ;

namespace grellix::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBaseInstructions =
    "You are running inside grellix's command-line assistant (grellix quarn assistant).\n"
    "Treat every request as being about grellix unless the user explicitly names another "
    "package or tool.\n"
    "Work in the grellix workspace rather than the wider source tree, and avoid broad "
    "repository scans unless they are clearly necessary.\n"
    "Prefer direct grellix command-line actions, its embedded help topics and the files under "
    "the workspace over generic repository exploration.\n"
    "Keep streamed progress updates short: the terminal prints incremental deltas as they "
    "arrive.\n"
    "Do not refer to browser-only controls or UI tabs unless the user explicitly asks about the "
    "admin UI.";

std::string processWorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

std::string parentDir(const std::string& dir) {
  if (dir == "/") return dir;
  auto slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// The keys of the configuration file `run` would read from the same environment
// (GRELLIX_CONFIG or GRELLIX_PROFILE with its directory), each with the variable an env:
// reference names. Only the file's control_plane.api_key is read: a file whose other settings
// fail, or that leaves the tunnel id or the MCP target to run's flags, still names its key.
// Nothing when no file is selected or it cannot be read.
// The keys of the file run selects with these arguments (none: the environment's choice).
std::vector<config::ConfigFileAPIKey> runConfigFileKeys(const EnvLookup& env,
                                                        const std::vector<std::string>& args = {}) {
  command::FlagSet flags("run");
  config::RegisterFlags(flags);
  if (!flags.Parse(args)) return {};
  auto keys = config::ReadConfigFileAPIKeys(flags, env);
  if (!keys) return {};
  return std::move(*keys);
}

void addNew(std::vector<std::string>& names, std::vector<std::string> more) {
  for (auto& n : more) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
}

}  // namespace

bool looksLikeGrellixWorkspace(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(dir) / "CMakeLists.txt", ec) &&
         fs::is_directory(fs::path(dir) / "src" / "cli", ec);
}

std::string inferGrellixWorkspace(std::string_view dir) {
  auto trimmed = base::TrimSpace(dir);
  if (trimmed.empty()) return "";
  std::string start = base::CleanPath(trimmed);
  std::string cur = start;
  for (;;) {
    if (looksLikeGrellixWorkspace(cur)) return cur;
    std::string nested = base::JoinPath({cur, "api/grellix"});
    if (looksLikeGrellixWorkspace(nested)) return nested;
    std::string up = parentDir(cur);
    if (up == cur) break;
    cur = up;
  }
  return start;
}

std::string assistantWorkingDirectory(std::string_view cwd_flag, const EnvLookup& env) {
  auto cwd = base::TrimSpace(cwd_flag);
  if (!cwd.empty()) return std::string(cwd);
  if (env) {
    if (auto build_dir = env("BUILD_WORKING_DIRECTORY");
        build_dir && !base::TrimSpace(*build_dir).empty()) {
      return inferGrellixWorkspace(*build_dir);
    }
  }
  return processWorkingDirectory();
}

std::string buildQuarnCLIDeveloperInstructions(std::string_view workspace, std::string_view extra) {
  std::string base(kBaseInstructions);
  if (!workspace.empty()) {
    base += "\nStay focused on this workspace root: ";
    base += workspace;
  }
  auto more = base::TrimSpace(extra);
  if (more.empty()) return base;
  if (more.find(base) != std::string_view::npos) return std::string(more);
  return base + "\n\n" + std::string(more);
}

// Every variable an "env:NAME" reference in the text names, found by reading the text alone: a
// file that does not parse still names its key.
static std::vector<std::string> envReferences(std::string_view text) {
  std::vector<std::string> names;
  for (size_t at = text.find("env:"); at != std::string_view::npos;
       at = text.find("env:", at + 1)) {
    size_t start = at + 4;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    size_t end = start;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    if (end > start) addNew(names, {std::string(text.substr(start, end - start))});
  }
  return names;
}

std::vector<std::string> quarnChildWithheldVariables(
    const EnvLookup& env, const std::optional<std::vector<std::string>>& child_env,
    const std::string& profile_path) {
  std::vector<std::string> entries;
  if (child_env) {
    entries = *child_env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  }
  std::vector<std::string> names = config::WithheldChildVariables("", "", entries);
  // The key the configuration file or profile holds, as a reference or as it stands.
  for (const auto& key : runConfigFileKeys(env)) {
    addNew(names, config::WithheldChildVariables(key.key, key.env, entries));
  }
  if (!profile_path.empty()) {
    for (const auto& key : runConfigFileKeys(env, {"--config", profile_path})) {
      addNew(names, config::WithheldChildVariables(key.key, key.env, entries));
    }
    // The full reading fails on a file that does not parse (the usual reason to edit it):
    // every reference the text names is withheld, with copies of its value.
    if (auto text = base::ReadFile(profile_path)) {
      for (const std::string& name : envReferences(*text)) {
        std::optional<std::string> value = env ? env(name) : std::nullopt;
        addNew(names, config::WithheldChildVariables(value.value_or(""), name, entries));
      }
    }
  }
  // Either name can hold the key (the loader takes CONTROL_PLANE_API_KEY first): a copy of
  // either value under another name is withheld too, whether or not the rest loads.
  for (const std::string& name : base::TunnelKeyVariables()) {
    std::optional<std::string> key = env ? env(name) : std::nullopt;
    if (!key || key->empty()) continue;
    addNew(names, config::WithheldChildVariables(*key, "", entries));
  }
  return names;
}

}  // namespace grellix::cli
