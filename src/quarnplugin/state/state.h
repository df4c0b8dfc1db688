// The runtime manager's state directory: where it lies, its three JSON record files
// (aliases.yaml, processes.yaml, admin_profiles.yaml), the append-only history.md, and the
// input rules every runtime-manager command applies (alias normalisation, secret references,
// no secrets inside MCP targets).
//
//   std::string root = state::ResolveRoot(lookup);
//   if (auto st = state::EnsureDirs(root); !st) return Fail(st.error());
//   auto lock = state::LockRoot(root);           // held from the first load to the last save
//   auto aliases = state::LoadAliases(root);     // empty map when the file is missing
//   (*aliases)["prod"] = record;
//   if (auto st = state::SaveAliases(root, *aliases); !st) return Fail(st.error());
//
// The .yaml files hold JSON (two-space indent, map keys sorted, record fields in declared
// order, empty fields left out, <>& escaped); they are read with a JSON parser, field names
// matching without regard to case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/env.h"

namespace grellix::quarnplugin::state {

using config::EnvLookup;

// The validation error of the runtime manager: its text is shown as it stands. Carried as the
// payload of the base::Error the functions return.
struct Error {
  std::string text;
};
base::Error NewError(std::string text);
bool IsValidationError(const base::Error& err);

struct AliasRecord {
  std::string alias;
  std::string tunnel_id;
  std::string name;
  std::string admin_profile;
  std::string description;
  std::vector<std::string> organization_ids;
  std::vector<std::string> workspace_ids;
  std::vector<std::string> tenant_ids;
  std::string config_path;
  std::string profile_name;
  std::string profile_dir;
  std::string profile_path;
  std::string health_url_file;
  std::string updated_at;

  bool operator==(const AliasRecord&) const = default;
};

// The last launch of an alias's local runtime.
struct ProcessRecord {
  std::string alias;
  std::string tunnel_id;
  std::string config_path;
  std::string health_url_file;
  std::string target_kind;  // "server_url" or "command"
  std::string target_value;
  std::string command;
  std::string started_at;
  std::string admin_profile;
  std::string profile_name;
  std::string profile_dir;
  std::string profile_path;
  std::string mode;  // "tmux", "process" or "stopped"
  std::string session_name;
  int64_t pid = 0;
  std::string log_path;
  // Field 22 of /proc/<pid>/stat at launch: tells the runtime from a process that got its PID
  // later. 0 when unknown.
  uint64_t pid_start_time = 0;

  bool operator==(const ProcessRecord&) const = default;
};

struct AdminProfile {
  std::string name;
  std::string control_plane_base_url;
  std::string admin_key;  // always a reference (env:NAME or file:/path), never a key
  std::string updated_at;

  bool operator==(const AdminProfile&) const = default;
};

struct AdminProfilesFile {
  std::string active_profile;
  std::map<std::string, AdminProfile> profiles;
};

using AliasMap = std::map<std::string, AliasRecord>;
using ProcessMap = std::map<std::string, ProcessRecord>;
using AdminProfileMap = std::map<std::string, AdminProfile>;

inline constexpr std::string_view kAliasesFile = "aliases.yaml";
inline constexpr std::string_view kProcessesFile = "processes.yaml";
inline constexpr std::string_view kAdminProfilesFile = "admin_profiles.yaml";
inline constexpr std::string_view kHistoryFile = "history.md";

// The user's home directory as the platform reports it; empty when unknown.
using HomeDirFunc = std::function<std::string()>;
std::string PlatformHomeDir();

// GRELLIX_STATE_DIR, else the first existing legacy directory ($QUARN_HOME/lumbra,
// $HOME/.quarn/lumbra, $HOME/.grellix), else $XDG_STATE_HOME/grellix, else
// $HOME/.local/state/grellix, else the platform home's .local/state/grellix, else .grellix.
// Never fails. A missing lookup means the process environment; a missing home function means
// PlatformHomeDir.
std::string ResolveRoot(const EnvLookup& lookup, const HomeDirFunc& home = {});

// The root and its configs, health and logs directories (0755, parents too).
base::Status EnsureDirs(const std::string& root);

// "My_Tunnel (Prod)" -> "my-tunnel-prod"; nothing left is the validation error
// "alias must contain at least one ASCII letter or number". Used for admin profile names too.
// No length limit: a stored name of any length is still found by it.
base::Result<std::string> NormalizeAlias(std::string_view text);
// A new name (an alias that create or connect records, an admin profile that is saved) is at
// most kMaxAliasLength characters after normalisation, the longest profile name an alias can
// become: "<what> must be at most 128 characters after normalisation" (what: "alias" or
// "admin profile name"). Names stored before the limit are left as they are.
inline constexpr size_t kMaxAliasLength = 128;
base::Status CheckNewNameLength(std::string_view normalized, std::string_view what);

// Now in UTC to the second: "2025-03-04T05:06:07Z".
std::string UTCNow();

std::string StateFilePath(const std::string& root, std::string_view file);

base::Result<AliasMap> LoadAliases(const std::string& root);
base::Status SaveAliases(const std::string& root, const AliasMap& aliases);
base::Result<ProcessMap> LoadProcesses(const std::string& root);
base::Status SaveProcesses(const std::string& root, const ProcessMap& processes);
base::Result<AdminProfilesFile> LoadAdminProfiles(const std::string& root);
base::Status SaveAdminProfiles(const std::string& root, const std::string& active,
                               const AdminProfileMap& profiles);

// The JSON text a save writes (exposed for tests and inspection).
std::string EncodeAliases(const AliasMap& aliases);
std::string EncodeProcesses(const ProcessMap& processes);
std::string EncodeAdminProfiles(const std::string& active, const AdminProfileMap& profiles);

// "- <time> action=<a> alias=<alias> tunnel_id=<id|->[ detail=<detail>]\n", one write.
std::string HistoryLine(std::string_view time, std::string_view action, std::string_view alias,
                        std::string_view tunnel_id, std::string_view detail);
base::Status AppendHistory(const std::string& root, std::string_view action, std::string_view alias,
                           std::string_view tunnel_id, std::string_view detail);

// Refuses an MCP server URL or command line that carries a key, a token, a password or an
// authorization header: "<label> appears to contain inline secret material; use env or file
// references instead".
base::Status RejectInlineSecretMaterial(std::string_view value, std::string_view label);
// Only the lower-case prefix is checked: "<label> must be an env:NAME or file:/path reference".
base::Status ValidateSecretReference(std::string_view value, std::string_view label);

AliasRecord AliasRecordFromTunnel(std::string alias, std::string tunnel_id, std::string name,
                                  std::string description,
                                  std::vector<std::string> organization_ids,
                                  std::vector<std::string> workspace_ids,
                                  std::vector<std::string> tenant_ids, std::string admin_profile,
                                  std::string config_path, std::string profile_name,
                                  std::string profile_dir, std::string profile_path,
                                  std::string health_url_file);

// An exclusive advisory lock on <root>/.lock, held while alive. Commands that may write hold
// it from their first load to their last save, so concurrent commands never lose each
// other's updates. Never nested: a second lock in the same process waits for the first.
class RootLock {
 public:
  RootLock() = default;
  RootLock(RootLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RootLock& operator=(RootLock&& o) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock();

  bool Held() const { return fd_ >= 0; }

 private:
  friend base::Result<RootLock> LockRoot(const std::string& root);
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits for the lock of an existing root. A root that does not exist is not created: the
// lock is then empty (nothing there to protect yet).
base::Result<RootLock> LockRoot(const std::string& root);

// The start of a command: the root's lock, then the files it reads under it (aliases, then
// processes, then admin profiles; a file not asked for stays empty). The lock is held while
// the result lives.
//
//   auto st = state::LockAndLoad(root, {.aliases = true, .processes = true});
//   if (!st) return Fail(st.error());
struct StateFiles {
  bool aliases = false;
  bool processes = false;
  bool admin_profiles = false;
};
struct LockedState {
  RootLock lock;
  AliasMap aliases;
  ProcessMap processes;
  AdminProfilesFile admin_profiles;
};
base::Result<LockedState> LockAndLoad(const std::string& root, StateFiles files);

}  // namespace grellix::quarnplugin::state
