#include "version/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>

#include "base/embed.h"
#include "base/subprocess.h"
#include "base/text.h"

namespace grellix::version {
namespace internal {

// Generated at build time (version_info.cmake) and by grellix_embed.
const BuildSettings& BuildMetadata();
const base::EmbeddedFS& VersionFS();

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The longest one git call may take.
constexpr std::chrono::seconds kGitTimeout{5};

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// filepath.Dir: everything before the last separator, cleaned.
std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view head = p.substr(0, slash);
  if (head.empty()) return "/";
  return base::CleanPath(head);
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string GitRootForCandidateDir(const std::string& dir, const GitRunner& git) {
  std::string root = git ? Trimmed(git(dir, {"rev-parse", "--show-toplevel"})) : "";
  if (root.empty()) root = FindGitRootByWalkingParents(dir);
  return root;
}

}  // namespace

std::string EffectiveSemanticVersion(std::string_view build_version,
                                     std::string_view embedded_text) {
  std::string build = Trimmed(build_version);
  if (!build.empty() && build != kNeutralVersion) return build;
  std::string embedded = Trimmed(embedded_text);
  if (!embedded.empty()) return embedded;
  return std::string(kNeutralVersion);
}

std::string BuildVersion(std::string_view semantic_version, std::string_view git_sha) {
  std::string v(semantic_version);
  if (!git_sha.empty()) {
    v += '+';
    v += git_sha;
  }
  return v;
}

std::string DetectBuildGitSHAFrom(const BuildSettings& settings) {
  for (const auto& [key, value] : settings) {
    if (key == "vcs.revision" && !value.empty()) return value;
  }
  return "";
}

std::vector<std::string> GitCandidateDirs(std::string_view source_file, std::string_view argv0,
                                          std::string_view executable, std::string_view cwd) {
  std::vector<std::string> dirs;
  if (IsAbs(source_file)) dirs.push_back(Dir(source_file));
  if (IsAbs(argv0)) dirs.push_back(Dir(argv0));
  if (IsAbs(executable)) dirs.push_back(Dir(executable));
  if (!cwd.empty()) dirs.emplace_back(cwd);
  return dirs;
}

std::string FindGitRootByWalkingParents(std::string_view start) {
  if (start.empty()) return "";
  std::string dir = base::CleanPath(start);
  while (!dir.empty() && dir != ".") {
    if (Exists(Join(dir, ".git"))) return dir;
    std::string parent = Dir(dir);
    if (parent == dir) break;  // the file-system root was checked
    dir = parent;
  }
  return "";
}

bool ModuleFileDeclaresGrellix(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  const std::string want = "module " + std::string(kModulePath);
  std::string line;
  while (std::getline(in, line)) {
    if (base::TrimSpace(line) == want) return true;
  }
  return false;
}

bool IsGrellixGitRoot(const std::string& root) {
  return ModuleFileDeclaresGrellix(Join(root, kModuleFileName)) ||
         ModuleFileDeclaresGrellix(Join(Join(Join(root, "api"), "grellix"), kModuleFileName));
}

std::string DetectGitSHAFromCandidateDirs(const std::vector<std::string>& dirs,
                                          const GitRunner& git) {
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::string root = GitRootForCandidateDir(dir, git);
    if (root.empty() || !seen.insert(root).second) continue;
    if (!IsGrellixGitRoot(root)) continue;
    std::string sha = git ? Trimmed(git(root, {"rev-parse", "HEAD"})) : "";
    if (!sha.empty()) return sha;
  }
  return "";
}

Values Compute(const Inputs& in) {
  Values v;
  v.git_sha = in.build_git_sha;
  if (v.git_sha.empty()) v.git_sha = DetectBuildGitSHAFrom(in.build_settings);
  if (v.git_sha.empty()) {
    v.git_sha = DetectGitSHAFromCandidateDirs(
        GitCandidateDirs(in.source_file, in.argv0, in.executable, in.cwd), in.git);
  }
  v.semantic_version =
      EffectiveSemanticVersion(in.build_semantic_version, in.embedded_version_text);
  v.version = BuildVersion(v.semantic_version, v.git_sha);
  v.user_agent = std::string(kUserAgentPrefix) + v.version;
  return v;
}

std::string RunGitCommandWithExec(const std::string& dir, const std::vector<std::string>& args) {
  // git is a program of its own: the tunnel key's variables stay here.
  base::SpawnOptions o(base::ChildEnv::Without(base::TunnelKeyVariables()));
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = base::StdioMode::kNull;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kGitTimeout);
  auto out = base::RunProcess(ctx, std::move(o));
  cancel();
  if (!out || !out->status.Success()) return "";
  return Trimmed(out->stdout_text);
}

}  // namespace internal

namespace {

std::once_flag init_once;
internal::Values values;

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string WorkingDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : "";
}

}  // namespace

void InitVersion(std::string_view argv0) {
  std::call_once(init_once, [&] {
    internal::Inputs in;
    in.build_semantic_version = GRELLIX_BUILD_SEMANTIC_VERSION;
    auto embedded = internal::VersionFS().ReadFile("VERSION");
    if (embedded) in.embedded_version_text = std::string(*embedded);
    in.build_git_sha = GRELLIX_BUILD_GIT_SHA;
    in.build_settings = internal::BuildMetadata();
    in.source_file = __FILE__;
    in.argv0 = std::string(argv0);
    // Only looked for when the build recorded no commit.
    if (in.build_git_sha.empty() && internal::DetectBuildGitSHAFrom(in.build_settings).empty()) {
      in.executable = ExecutablePath();
      in.cwd = WorkingDir();
    }
    in.git = internal::RunGitCommandWithExec;
    values = internal::Compute(in);
  });
}

const std::string& SemanticVersion() {
  InitVersion();
  return values.semantic_version;
}
const std::string& GitSHA() {
  InitVersion();
  return values.git_sha;
}
const std::string& Version() {
  InitVersion();
  return values.version;
}
const std::string& UserAgent() {
  InitVersion();
  return values.user_agent;
}

}  // namespace grellix::version
