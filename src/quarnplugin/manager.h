// The runtime manager: admin profiles (named base URL and admin-key reference pairs in the
// state directory), the choice of a profile for a `runtimes` command, secret references, the
// tunnel administration calls and the resolution of an alias to a remote tunnel, and the
// local inspection of an alias's runtime.
//
//   quarnplugin::Manager m(env, session::DefaultRuntime());
//   auto payload = m.SetAdminProfile("Prod", "", "env:PROD_ADMIN_KEY", true);
//   if (!payload) return Fail(payload.error());
//   quarnplugin::writeJSON(out, *payload);
//
// Every operation resolves the state root itself and gives a payload (written as JSON by the
// commands) or an error. Operations that may write hold the state root's lock from their first
// load to their last save; the internal operations below (for the `runtimes` commands) expect
// their caller to hold it. No key is ever stored: profiles hold references only, and a key is
// read from its reference when a remote call is made.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adminclient/admin_grellix.h"
#include "base/error.h"
#include "config/env.h"
#include "quarnplugin/session/session.h"
#include "quarnplugin/state/state.h"

namespace grellix::quarnplugin {

using config::EnvLookup;
// A payload: objects written with their keys in sorted order, records in declared order.
using Payload = nlohmann::ordered_json;

// The admin profile chosen for a `runtimes` command.
struct AdminProfileSelection {
  std::string name;
  std::string control_plane_base_url;
  std::string admin_key;  // a reference
  std::string path;       // admin_profiles.yaml
};

// A failed administration call; its text is the client's error text unchanged. Carried as the
// payload of the base::Error the remote calls give, so callers can tell it from local failures.
struct RemoteError {
  std::string text;
};
bool IsRemoteError(const base::Error& err);

// An operation of the `runtimes` group that ran to its end with a failed outcome (an unhealthy
// runtime, a stale tunnel, a failed stop). Carried as the payload of a base::Error whose text
// is "payload error", beside the full payload the command prints under --json.
struct PayloadError {
  int code = 2;
  Payload payload;
};
base::Error NewPayloadError(Payload payload);
const PayloadError* AsPayloadError(const base::Error& err);

// The input of Manager::Connect.
struct ConnectOptions {
  std::string alias;
  std::string name;
  std::string description;
  std::string admin_profile;
  std::string admin_key;
  std::string control_plane_base_url;
  std::vector<std::string> organization_ids;
  std::vector<std::string> workspace_ids;
  std::string tunnel_id;
  std::string profile;
  std::string profile_dir;
  std::string mcp_server_url;
  std::string mcp_command;
  std::string runtime_api_key;
  std::string grellix_bin;
};

inline constexpr std::string_view kDefaultAdminProfile = "default";
inline constexpr std::string_view kDefaultAdminKeyRef = "env:VELMAR_ADMIN_KEY";

class Manager {
 public:
  // A missing lookup means the process environment; missing runners mean the defaults.
  explicit Manager(EnvLookup lookup = {}, session::Runtime runtime = {});

  // The state root, made absolute (it enters profiles, records and command lines).
  std::string StateRoot() const;

  base::Result<Payload> ListAdminProfiles();
  base::Result<Payload> SetAdminProfile(std::string_view name, std::string_view base_url,
                                        std::string_view admin_key, bool activate);
  base::Result<Payload> ActivateAdminProfile(std::string_view name);
  base::Result<Payload> DeleteAdminProfile(std::string_view name);

  // ---- the `runtimes` commands. Each takes the root lock once, for the whole operation.

  base::Result<Payload> Create(std::string_view alias, std::string_view name,
                               std::string_view description, std::string_view admin_profile,
                               std::string_view admin_key, std::string_view base_url,
                               const std::vector<std::string>& organization_ids,
                               const std::vector<std::string>& workspace_ids);
  // An unhealthy runtime gives a PayloadError that carries the payload.
  base::Result<Payload> Connect(const ConnectOptions& opts);
  base::Result<Payload> ListRuntimes(std::string_view admin_profile, std::string_view admin_key,
                                     std::string_view base_url,
                                     const std::vector<std::string>& organization_ids,
                                     const std::vector<std::string>& workspace_ids,
                                     std::string_view tenant_id);
  // A stale tunnel without a process record gives a PayloadError.
  base::Result<Payload> Status(std::string_view alias, std::string_view admin_profile,
                               std::string_view admin_key, std::string_view base_url);
  // A failed stop gives a PayloadError and leaves the record as it was (PID, start time,
  // mode), so the runtime stays known: a second stop tries again and rm refuses.
  base::Result<Payload> Stop(std::string_view alias, std::string_view admin_profile,
                             std::string_view admin_key, std::string_view base_url);
  // The admin values are not used.
  base::Result<Payload> Remove(std::string_view alias, std::string_view admin_profile = "",
                               std::string_view admin_key = "", std::string_view base_url = "");

  // Health waits and stop budgets of the launcher (tests shorten or lengthen them).
  void SetWaits(const session::Waits& waits) { waits_ = waits; }

  // ---- internal operations of the `runtimes` commands (the caller holds the root lock)

  // Saves the profile (and activates it) only when it is new or its values changed, and only
  // once the values passed the checks (the key reference's form, a new base URL an http or
  // https URL with a host, a new name's length). With save false (the read-only commands)
  // nothing is written.
  base::Result<AdminProfileSelection> resolveAdminProfile(
      const std::string& root, std::string_view profile_flag, std::string_view admin_key_flag,
      std::string_view base_url_flag, std::string_view recorded_profile, bool save = true);
  // The alias's recorded tunnel while it exists; else the tunnel of the given scope named the
  // name (or the alias); else a new tunnel, which needs a scope.
  base::Result<adminclient::Tunnel> resolveTunnel(const std::string& root, std::string_view alias,
                                                  std::string_view name,
                                                  std::string_view description,
                                                  const std::vector<std::string>& organization_ids,
                                                  const std::vector<std::string>& workspace_ids,
                                                  const AdminProfileSelection& selection);
  base::Result<adminclient::Tunnel> remoteGet(std::string_view tunnel_id,
                                              std::string_view key_ref_override,
                                              const AdminProfileSelection& selection);
  base::Result<adminclient::Tunnel> remoteCreate(std::string_view alias, std::string_view name,
                                                 std::string_view description,
                                                 const std::vector<std::string>& organization_ids,
                                                 const std::vector<std::string>& workspace_ids,
                                                 const AdminProfileSelection& selection);
  base::Result<std::vector<adminclient::Tunnel>> remoteListForLookup(
      const std::vector<std::string>& organization_ids,
      const std::vector<std::string>& workspace_ids, std::string_view tenant_id,
      const AdminProfileSelection& selection);
  base::Result<adminclient::AdminGrellix> newAdminClient(const AdminProfileSelection& selection,
                                                         std::string_view key_ref);

  // The local details object of an alias's runtime (missing records passed as empty ones).
  Payload localRuntimeDetails(const std::string& root, std::string_view alias,
                              const state::AliasRecord& alias_record,
                              const state::ProcessRecord& process_record);

  // The connect payload: the saved records, the tunnel used, the launch and the text of a
  // lookup failure that connect worked around.
  Payload connectPayload(const std::string& root, const std::string& alias,
                         const state::AliasRecord& rec, const state::ProcessRecord& proc,
                         const adminclient::Tunnel& tunnel, const AdminProfileSelection& selection,
                         const session::LaunchResult& launch, const std::string& remote_error);

  // The status payload of an alias (p null without a process record); extra holds the
  // remote lookup's members (or stop's).
  Payload statusPayload(const std::string& root, const std::string& alias,
                        const AdminProfileSelection& selection, const state::AliasRecord& a,
                        const state::ProcessRecord* p, std::map<std::string, Payload> extra);

  const EnvLookup& lookupEnv() const { return lookup_; }
  const session::Runtime& runtime() const { return runtime_; }

  // The value of a key reference: the outcome of its one read before the root lock
  // (prefetchSecret, prefetchStoredAdminKeys) when there was one, else
  // resolveSecretReference.
  base::Result<std::string> resolveSecret(std::string_view ref);

 private:
  // Reads a file: reference named on the command line before the root lock is taken, so a
  // file that cannot be read fails the command before it holds the lock; the value is kept
  // for this operation (a pipe cannot be read twice). Other references are left alone.
  base::Status prefetchSecret(std::string_view ref);
  // Reads, before the root lock, the file: references stored in the admin profiles that the
  // command's remote calls may use when it names no key: the profile it selects and, when
  // the alias records a tunnel, the alias's own profile. The records are only peeked at; the
  // outcome (value or error) is kept and counts only when the call uses the reference, so a
  // read that waits never holds the lock and an unused one fails nothing.
  void prefetchStoredAdminKeys(const std::string& root, std::string_view profile_flag,
                               std::string_view admin_key_flag, std::string_view alias);
  void forgetSecrets() { secrets_.clear(); }

  EnvLookup lookup_;
  session::Runtime runtime_;
  session::Waits waits_;
  std::map<std::string, base::Result<std::string>, std::less<>> secrets_;
};

// ---- helpers shared with the `runtimes` commands

// env:NAME (the variable's trimmed value) or file:PATH (the file's trimmed content, read once
// and within bounds: a regular file or a pipe of at most 64 KiB, within 2 s).
base::Result<std::string> resolveSecretReference(std::string_view ref, const EnvLookup& lookup);
// Whether the value could be had, without reading a secret file: nullopt when available,
// else why not.
std::optional<std::string> secretReferenceAvailable(std::string_view ref, const EnvLookup& lookup);
// Only an answer of the administration API with status 404 is a not-found; a transport
// failure or another status never is, whatever its text says.
bool isNotFound(const base::Error& err);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string envValue(const EnvLookup& lookup, std::string_view name);
// One scope family at most, at most one organization ID and one workspace ID; the messages
// name the command word ("runtimes <word> accepts ...").
base::Status validateListScope(const std::vector<std::string>& organization_ids,
                               const std::vector<std::string>& workspace_ids,
                               std::string_view tenant_id, std::string_view word = "list");
// A record's PID as a process ID: 0 (no PID) outside 1..INT32_MAX.
int recordedPID(const state::ProcessRecord& process);
// The tunnel object of the payloads (lists as null when empty).
Payload tunnelToMap(const adminclient::Tunnel& t);

// ---- helpers of the `runtimes` commands

// "runtimes <word> accepts exactly one remote scope family: ..." when both are given, then
// the lookup's own limits (one organization ID, one workspace ID) in the word's name.
base::Status validateCreateOrConnectScope(std::string_view word,
                                          const std::vector<std::string>& organization_ids,
                                          const std::vector<std::string>& workspace_ids);
struct Target {
  std::string kind;  // "server_url" or "command"
  std::string value;
};
base::Result<Target> targetFromOptions(std::string_view server_url, std::string_view command_line);
// {NAME: value} for an env:NAME reference whose variable is set; else nothing.
std::map<std::string, std::string> runtimeLaunchEnvOverrides(std::string_view key_ref,
                                                             const EnvLookup& lookup);
adminclient::Tunnel providedTunnel(std::string_view alias, const ConnectOptions& opts);
adminclient::Tunnel localTunnelFromAlias(std::string_view alias, const state::AliasRecord& rec);
// The control_plane.api_key reference of a runtime profile (empty when the file cannot be
// read, is not a JSON object or holds no valid reference) and its control_plane.base_url.
struct ProfileKeyRef {
  std::string key_ref;
  std::string base_url;
};
ProfileKeyRef controlPlaneAPIKeyRefFromProfile(std::string_view path);
// Blank and repeated paths dropped, the order kept.
std::vector<std::string> uniquePaths(const std::vector<std::string>& paths);

// One JSON document: two-space indent, <>& escaped, one trailing newline.
base::Status writeJSON(std::ostream& out, const Payload& value);
// An object from a map: the keys in sorted order.
Payload sortedObject(std::map<std::string, Payload> members);

// ---- local runtime inspection

Payload pathDetails(std::string_view path);
// The last lines of a log, read from its end (at most kLogTailLimit bytes of it).
inline constexpr size_t kLogTailLimit = 64 << 10;
std::string readLogTail(const std::string& path, size_t lines);
// The runtime's way into its web UI: the last launcher page (file://…/grellix-ui-*/
// open-web-ui.html, a regular file of this user) that text names, that still exists (a
// stopped runtime removed its own) and that leads to the port of live_base_url, the live
// run's health address (issue 74: a killed run's page, or one of another runtime that other
// text names, leads elsewhere), as its file:// address; "" when there is none. The page holds
// the run's UI token; no line does.
std::string lastLauncherURL(std::string_view text, std::string_view live_base_url);
// lastLauncherURL over a runtime's log file, read from its end (at most kLauncherSearchLimit
// bytes of it).
inline constexpr size_t kLauncherSearchLimit = 16 << 20;
std::string launcherURLFromLog(const std::string& path, std::string_view live_base_url);
// The text with every token=VALUE's value masked ("token=[REDACTED]"): the runtime's log
// carries the admin UI's URL with its token, which no payload shows.
std::string maskTokenValues(std::string_view text);
std::vector<std::string> localIssues(bool tmux_running, bool pid_alive, bool profile_exists,
                                     const Payload& health, bool log_exists,
                                     const state::ProcessRecord& process);
Payload processToMap(const state::ProcessRecord& process);
// The two suggested command lines, each word shell-quoted (plain words as they are).
std::string doctorCommand(std::string_view profile_name, std::string_view profile_dir,
                          std::string_view config_path, bool explain);
std::string repairCommand(std::string_view alias, const state::AliasRecord& alias_record,
                          const state::ProcessRecord& process_record);

}  // namespace grellix::quarnplugin
