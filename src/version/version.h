// The program's version values, fixed once at start.
//
//   version::InitVersion(argv[0]);      // in main, before anything reads them
//   version::Version()   -> "0.0.7+<40-digit sha>" or "0.0.7"
//   version::UserAgent() -> "vmq-grellix/" + Version()
//
// Build inputs (CMake): GRELLIX_SEMANTIC_VERSION (default the neutral 0.0.1, so the
// embedded VERSION file decides), GRELLIX_GIT_SHA (an explicit commit identifier), and the
// build metadata that records the checkout's HEAD when the build ran. Without a commit
// identifier the checkout around the source, the program or the working directory is asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grellix::version {

// Computes the values once; later calls do nothing. The accessors call it (with no program
// path) when main has not.
void InitVersion(std::string_view argv0 = "");

const std::string& SemanticVersion();
const std::string& GitSHA();
const std::string& Version();
const std::string& UserAgent();

namespace internal {

inline constexpr std::string_view kNeutralVersion = "0.0.1";
inline constexpr std::string_view kUserAgentPrefix = "vmq-grellix/";
// The checkout marker: a file of this name, at the root or in api/grellix/, holding the
// line "module grellix".
inline constexpr std::string_view kModuleFileName = "grellix.module";
inline constexpr std::string_view kModulePath = "grellix";

using BuildSettings = std::vector<std::pair<std::string, std::string>>;
// Runs git with "-C dir" and the arguments; gives its trimmed standard output, or "" when it
// cannot start or exits non-zero.
using GitRunner =
    std::function<std::string(const std::string& dir, const std::vector<std::string>& args)>;

struct Values {
  std::string semantic_version;
  std::string git_sha;
  std::string version;
  std::string user_agent;
};

struct Inputs {
  std::string build_semantic_version;
  std::string embedded_version_text;
  std::string build_git_sha;
  BuildSettings build_settings;
  std::string source_file;  // this component's source path as the build recorded it
  std::string argv0;
  std::string executable;  // the running executable's path, "" when unknown
  std::string cwd;         // "" when unknown
  GitRunner git;
};

std::string EffectiveSemanticVersion(std::string_view build_version,
                                     std::string_view embedded_text);
std::string BuildVersion(std::string_view semantic_version, std::string_view git_sha);
std::string DetectBuildGitSHAFrom(const BuildSettings& settings);
std::vector<std::string> GitCandidateDirs(std::string_view source_file, std::string_view argv0,
                                          std::string_view executable, std::string_view cwd);
std::string FindGitRootByWalkingParents(std::string_view dir);
bool ModuleFileDeclaresGrellix(const std::string& path);
bool IsGrellixGitRoot(const std::string& root);
std::string DetectGitSHAFromCandidateDirs(const std::vector<std::string>& dirs,
                                          const GitRunner& git);
Values Compute(const Inputs& in);
// The real git on the search path, without the tunnel key's variables, for at most 5s.
std::string RunGitCommandWithExec(const std::string& dir, const std::vector<std::string>& args);

}  // namespace internal
}  // namespace grellix::version
