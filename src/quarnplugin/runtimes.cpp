// The `runtimes` operations of the Manager: create and connect an alias, list the aliases
// (and the tunnels of a scope), inspect, stop and remove one.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "log/redact.h"
#include "log/secrets.h"
#include "net/client.h"
#include "quarnplugin/internal/text.h"
#include "quarnplugin/manager.h"

namespace grellix::quarnplugin {

namespace {

using adminclient::Tunnel;
using base::Fail;
using base::Result;
using base::Status;

using internal::trimmed;

// The description of last resort, when neither the options nor a record or tunnel has one: alias
// docs gives "MCP tunnel for docs".
std::string tunnelDescriptionFor(std::string_view alias) {
  return "MCP tunnel for " + std::string(alias);
}

// An empty list is shown as null and not as [], so a reader of the output has to accept both
// kinds.
Payload listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? Payload(nullptr) : Payload(v);
}

// The object's members with extra ones laid over, keys in sorted order.
Payload withMembers(const Payload& obj, std::map<std::string, Payload> extra) {
  std::map<std::string, Payload> m;
  for (auto it = obj.begin(); it != obj.end(); ++it) m[it.key()] = it.value();
  // Written after the object's own members, so an extra with the same key wins.
  for (auto& [k, v] : extra) m[k] = std::move(v);
  return sortedObject(std::move(m));
}

// The form in which ListRuntimes shows a record. Text fields are present even when empty, as the
// profile fields are after Create; the three id lists turn to null instead.
Payload aliasToMap(const state::AliasRecord& a) {
  return sortedObject({{"alias", a.alias},
                       {"tunnel_id", a.tunnel_id},
                       {"name", a.name},
                       {"admin_profile", a.admin_profile},
                       {"description", a.description},
                       {"config_path", a.config_path},
                       {"profile_name", a.profile_name},
                       {"profile_dir", a.profile_dir},
                       {"profile_path", a.profile_path},
                       {"health_url_file", a.health_url_file},
                       {"updated_at", a.updated_at},
                       {"organization_ids", listOrNull(a.organization_ids)},
                       {"workspace_ids", listOrNull(a.workspace_ids)},
                       {"tenant_ids", listOrNull(a.tenant_ids)}});
}

// The variable an env: reference names, or "".
std::string envReferenceName(std::string_view ref) {
  // The prefix is four characters long, so env:CONTROL_PLANE_API_KEY gives CONTROL_PLANE_API_KEY.
  // A reference of another kind gives empty, which the callers take as no variable to set or
  // unset.
  std::string r = trimmed(ref);
  return r.starts_with("env:") ? r.substr(4) : std::string();
}

// A PID alone can be given to an unrelated process later, so the start time and the profile go
// with it.
session::ProcessIdentity identityOf(const state::ProcessRecord& p) {
  return {.pid = recordedPID(p),
          .start_time = p.pid_start_time,
          .profile_dir = p.profile_dir,
          .profile_name = p.profile_name};
}

// Walks the keys down nested objects: {"health", "healthz", "ok"} reads health.healthz.ok. A
// missing step, a step that is no object or a final value of another type gives false instead of
// throwing, so false can also mean not known.
bool boolAt(const Payload& obj, std::initializer_list<const char*> keys) {
  const Payload* cur = &obj;
  for (const char* k : keys) {
    if (!cur->is_object() || !cur->contains(k)) return false;
    cur = &(*cur)[k];
  }
  return cur->is_boolean() && cur->get<bool>();
}

// The same walk as boolAt. A missing step, a null or a number gives an empty string, so the caller
// cannot tell these from an empty text.
std::string stringAt(const Payload& obj, std::initializer_list<const char*> keys) {
  const Payload* cur = &obj;
  for (const char* k : keys) {
    if (!cur->is_object() || !cur->contains(k)) return "";
    cur = &(*cur)[k];
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

// Whether path lies inside root (both absolute and clean).
bool insideRoot(const std::string& path, const std::string& root) {
  // The slash after the prefix keeps siblings out. With root /a/st, the path /a/st/x passes;
  // /a/state/x fails, as an 'a' follows the prefix; /a/st itself fails the length test. Cleaning
  // first folds dot-dot parts, so /a/st/../x does not pass either.
  std::string p = base::CleanPath(path);
  std::string r = base::CleanPath(root);
  return !r.empty() && p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 &&
         p[r.size()] == '/';
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The length cap of a new alias; an alias already recorded keeps its name. Checked against
// the records as they are, before anything is made, and again under the root lock.
Status checkNewAlias(const std::string& alias, const state::AliasMap& aliases) {
  if (aliases.contains(alias)) return base::Ok();
  return state::CheckNewNameLength(alias, "alias");
}

// A name within the cap cannot fail, so the records are read for a longer one alone. This read
// takes no lock, and records that cannot be loaded count as none, which makes the long name a new
// one and has it refused.
Status checkNewAlias(const std::string& root, const std::string& alias) {
  if (alias.size() <= state::kMaxAliasLength) return base::Ok();
  return checkNewAlias(alias, state::LoadAliases(root).value_or(state::AliasMap{}));
}

}  // namespace

// Carries a whole result document inside an error, so a command that failed can still show what it
// found. The message is a fixed text; the document is reached through AsPayloadError.
base::Error NewPayloadError(Payload payload) {
  return base::Error::New("payload error").WithPayload(PayloadError{2, std::move(payload)});
}

const PayloadError* AsPayloadError(const base::Error& err) { return base::As<PayloadError>(err); }

// ---- helpers

Status validateCreateOrConnectScope(std::string_view word,
                                    const std::vector<std::string>& organization_ids,
                                    const std::vector<std::string>& workspace_ids) {
  // Two families at once are refused here. The empty tenant id passed on below means that a tenant
  // is no scope for create or connect.
  if (!organization_ids.empty() && !workspace_ids.empty()) {
    return Fail(
        fmt::format("runtimes {} accepts exactly one remote scope family: --organization-id or "
                    "--workspace-id",
                    word));
  }
  // The lookup by name lists one scope: its limits, named for the command that was run.
  return validateListScope(organization_ids, workspace_ids, "", word);
}

// The URL wins when both options are given, and the command is then not looked at. An option of
// blanks counts as not given. The URL is stored trimmed, the command exactly as it came.
Result<Target> targetFromOptions(std::string_view server_url, std::string_view command_line) {
  if (!trimmed(server_url).empty()) {
    std::string url = trimmed(server_url);
    if (!net::ParseHTTPURLWithHost(url))
      return Fail("--mcp-server-url must be an http or https URL");
    if (auto st = state::RejectInlineSecretMaterial(server_url, "mcp server URL"); !st) {
      return Fail(st.error());
    }
    return Target{"server_url", url};
  }
  if (!trimmed(command_line).empty()) {
    // A runtime's command is configured here: what the rule hides in one the check refuses is
    // a literal secret; in one it takes, references only, which name no secret (issue 75).
    if (auto st = state::RejectInlineSecretMaterial(command_line, "mcp command"); !st) {
      // Done before the return, so that the secret is already on the run's list when the error is
      // shown.
      log::RegisterCommandLineSecrets(command_line);
      return Fail(st.error());
    }
    return Target{"command", std::string(command_line)};
  }
  return Fail("connect requires --mcp-server-url or --mcp-command");
}

// Hands the runtime its key under the variable the reference names: env:MY_KEY resolving to v
// gives {MY_KEY: v}. Another kind of reference has no variable to set. One that does not resolve
// gives an empty map too, and the launch goes on without an override.
std::map<std::string, std::string> runtimeLaunchEnvOverrides(std::string_view key_ref,
                                                             const EnvLookup& lookup) {
  std::string name = envReferenceName(key_ref);
  if (name.empty()) return {};
  auto value = resolveSecretReference(key_ref, lookup);
  if (!value) return {};
  return {{name, *value}};
}

// Built from the options alone, for an attach whose lookup failed, so the control plane has
// confirmed nothing in it. The name falls back to the alias, and tenant_ids stays empty.
Tunnel providedTunnel(std::string_view alias, const ConnectOptions& opts) {
  Tunnel t;
  t.id = trimmed(opts.tunnel_id);
  t.name = firstNonEmpty({opts.name, alias});
  t.description = firstNonEmpty({opts.description, tunnelDescriptionFor(alias)});
  t.organization_ids = opts.organization_ids;
  t.workspace_ids = opts.workspace_ids;
  return t;
}

// Used when the control plane answers that it does not find the tunnel but the alias record still
// holds an id. A record with a blank name or description still gives a tunnel with both filled in.
Tunnel localTunnelFromAlias(std::string_view alias, const state::AliasRecord& rec) {
  Tunnel t;
  t.id = rec.tunnel_id;
  t.name = firstNonEmpty({rec.name, alias});
  t.description = firstNonEmpty({rec.description, tunnelDescriptionFor(alias)});
  t.organization_ids = rec.organization_ids;
  t.workspace_ids = rec.workspace_ids;
  t.tenant_ids = rec.tenant_ids;
  return t;
}

// Best effort: a blank path, a file that cannot be read within the limit, text that is no JSON
// object and a key that is no valid reference all give an empty result, and Status moves on to its
// next candidate. Because of the reference check, a literal key in a profile is not handed on.
// base_url may be empty; keyCandidates then fills in the default.
ProfileKeyRef controlPlaneAPIKeyRefFromProfile(std::string_view path_in) {
  std::string path = trimmed(path_in);
  if (path.empty()) return {};
  auto text = base::ReadFile(std::string(path_in), base::kUserConfigFileLimit);
  if (!text) return {};
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  std::string ref = stringAt(*doc, {"control_plane", "api_key"});
  if (ref.empty() || !state::ValidateSecretReference(ref, "runtime api_key")) return {};
  return {ref, stringAt(*doc, {"control_plane", "base_url"})};
}

// Keeps the first occurrence and the given order, and drops blanks. Paths are compared as text.
// Repeats are normal, since connect records one file as both config_path and profile_path.
std::vector<std::string> uniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (trimmed(p).empty()) continue;
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

// ---- create and connect

Result<Payload> Manager::Create(std::string_view alias_in, std::string_view name,
                                std::string_view description, std::string_view admin_profile,
                                std::string_view admin_key, std::string_view base_url,
                                const std::vector<std::string>& organization_ids,
                                const std::vector<std::string>& workspace_ids) {
  // Create runs in stages: checks of the name and scope, then reading the secrets, then all work
  // on the records under the root lock.
  auto alias = state::NormalizeAlias(alias_in);
  if (!alias) return Fail(alias.error());
  std::string root = StateRoot();
  if (auto st = checkNewAlias(root, *alias); !st) return Fail(st.error());
  if (auto st = validateCreateOrConnectScope("create", organization_ids, workspace_ids); !st) {
    return Fail(st.error());
  }
  // Made only after the checks above, so a refused alias or scope leaves no new state root behind.
  // The root has to exist before it can be locked.
  if (auto st = state::EnsureDirs(root); !st) return Fail(st.error());
  forgetSecrets();
  // Secrets are read before the lock is taken, so the time this needs is not spent keeping other
  // commands waiting.
  if (auto st = prefetchSecret(admin_key); !st) return Fail(st.error());
  prefetchStoredAdminKeys(root, admin_profile, admin_key, *alias);
  // Held until the return, across the remote work as well. Otherwise two creates of one alias
  // could both find it missing, and the later save would drop the earlier one's record.
  auto locked = state::LockAndLoad(root, {.aliases = true});
  if (!locked) return Fail(locked.error());
  state::AliasMap& aliases = locked->aliases;
  if (auto st = checkNewAlias(*alias, aliases); !st) return Fail(st.error());
  state::AliasRecord old;
  // Stays empty for a new alias. Its admin_profile is passed on as the choice recorded for this
  // alias.
  if (auto it = aliases.find(*alias); it != aliases.end()) old = it->second;

  auto selection = resolveAdminProfile(root, admin_profile, admin_key, base_url, old.admin_profile);
  if (!selection) return Fail(selection.error());
  auto tunnel =
      resolveTunnel(root, *alias, name, description, organization_ids, workspace_ids, *selection);
  if (!tunnel) return Fail(tunnel.error());

  // The new record replaces the old one whole: its profile fields wait for the next connect.
  aliases[*alias] = state::AliasRecordFromTunnel(
      *alias, tunnel->id, tunnel->name, tunnel->description, tunnel->organization_ids,
      tunnel->workspace_ids, tunnel->tenant_ids, selection->name, "", "", "", "", "");
  // The record is what later commands work from, so a failed save fails the command; a failure to
  // append the history line below is ignored.
  if (auto st = state::SaveAliases(root, aliases); !st) return Fail(st.error());
  (void)state::AppendHistory(root, "create", *alias, tunnel->id,
                             "name=" + tunnel->name + " admin_profile=" + selection->name);
  return sortedObject({{"alias", *alias},
                       {"tunnel", tunnelToMap(*tunnel)},
                       {"admin_profile", selection->name},
                       {"admin_profile_path", selection->path},
                       {"state_root", root}});
}

namespace {

// What connect is asked to run, checked before anything is read or written.
struct ConnectInput {
  std::string alias;
  std::string profile_name;
  std::string profile_dir;
  Target target;
  std::string key_ref;  // the runtime's key reference
};

// Stops at the first value that breaks a rule. Without a key option the reference is
// env:CONTROL_PLANE_API_KEY. The tunnel id is checked here although chooseTunnel reads it from the
// options again, so a malformed one ends the run before a request is made.
Result<ConnectInput> connectInput(const std::string& alias, const ConnectOptions& opts,
                                  const EnvLookup& lookup) {
  auto profile_name = session::NormalizeProfileName(opts.profile, alias);
  if (!profile_name) return Fail(profile_name.error());
  auto profile_dir = session::ResolveProfileDir(opts.profile_dir, lookup);
  if (!profile_dir) return Fail(profile_dir.error());
  auto target = targetFromOptions(opts.mcp_server_url, opts.mcp_command);
  if (!target) return Fail(target.error());
  std::string key_ref = firstNonEmpty({opts.runtime_api_key, "env:CONTROL_PLANE_API_KEY"});
  if (auto st = state::ValidateSecretReference(key_ref, "runtime api_key"); !st) {
    return Fail(st.error());
  }
  if (std::string id = trimmed(opts.tunnel_id); !id.empty()) {
    if (auto st = config::ValidateTunnelID(id); !st) return Fail(st.error());
  }
  return ConnectInput{alias, *profile_name, *profile_dir, *target, key_ref};
}

// The tunnel connect runs with, and the text of a lookup failure it worked around.
struct ChosenTunnel {
  Tunnel tunnel;
  std::string remote_error;
};

// With an id given, a failed lookup is no obstacle: the options fill the tunnel in and the failure
// is kept as remote_error. Without an id the tunnel is resolved by name and scope, and the alias
// record may stand in for one that is not found. Other failures end the connect.
Result<ChosenTunnel> chooseTunnel(Manager& m, const std::string& root, const ConnectInput& in,
                                  const ConnectOptions& opts, const AdminProfileSelection& sel,
                                  const state::AliasRecord& old) {
  if (std::string id = trimmed(opts.tunnel_id); !id.empty()) {
    // Attaching needs no admin key: the lookup is made with the runtime's own key.
    auto fetched = m.remoteGet(id, in.key_ref, sel);
    if (fetched) return ChosenTunnel{*fetched, ""};
    return ChosenTunnel{providedTunnel(in.alias, opts), fetched.error().what()};
  }
  auto resolved = m.resolveTunnel(root, in.alias, opts.name, opts.description,
                                  opts.organization_ids, opts.workspace_ids, sel);
  if (resolved) return ChosenTunnel{*resolved, ""};
  // Only a remote not-found is worked around. A refused key or a network failure says nothing
  // about whether the tunnel exists, so it is returned as it is.
  if (IsRemoteError(resolved.error()) && !trimmed(old.tunnel_id).empty() &&
      isNotFound(resolved.error())) {
    return ChosenTunnel{localTunnelFromAlias(in.alias, old), resolved.error().what()};
  }
  return Fail(resolved.error());
}

// Whether a running runtime must give way to a new one: it serves another tunnel, or runs on
// another profile file, or on this one before it changed.
bool replaceDecision(bool tunnel_changed, bool profile_changed, const state::ProcessRecord* old,
                     const std::string& profile_path) {
  // A record without a profile path cannot show a path change, so the two flags then decide alone.
  // The result may be true with no old process as well: a first connect finds no earlier profile
  // text, which counts as a changed profile.
  bool path_changed =
      old != nullptr && !old->profile_path.empty() && old->profile_path != profile_path;
  return tunnel_changed || profile_changed || path_changed;
}

// Gives nullopt when the file is missing or cannot be read. Connect treats both alike and takes
// the profile as changed, which leads to a replacement rather than to keeping a runtime on unknown
// settings.
std::optional<std::string> readProfile(const std::string& path) {
  auto text = base::ReadFile(path, base::kUserConfigFileLimit);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

// Under the root lock connect chooses the tunnel, writes the profile, saves the alias, starts or
// reuses the runtime and saves the process record, in this order. The alias is saved before the
// launch, so after a failed launch a second connect or rm still finds it. An unhealthy runtime
// comes back as a payload error holding the same document a success returns.
Result<Payload> Manager::Connect(const ConnectOptions& opts) {
  auto alias = state::NormalizeAlias(opts.alias);
  if (!alias) return Fail(alias.error());
  std::string root = StateRoot();
  if (auto st = checkNewAlias(root, *alias); !st) return Fail(st.error());
  if (auto st = validateCreateOrConnectScope("connect", opts.organization_ids, opts.workspace_ids);
      !st) {
    return Fail(st.error());
  }
  if (auto st = state::EnsureDirs(root); !st) return Fail(st.error());
  auto in = connectInput(*alias, opts, lookup_);
  if (!in) return Fail(in.error());
  // Only the key the lookup will use is read: an attach looks its tunnel up with the
  // runtime's key and never needs the admin key.
  forgetSecrets();
  // The same test as in chooseTunnel, where a blank id also counts as none. The two must agree, or
  // the key read here is not the one the lookup uses.
  bool attach = !trimmed(opts.tunnel_id).empty();
  if (auto st = prefetchSecret(attach ? in->key_ref : opts.admin_key); !st) {
    return Fail(st.error());
  }
  if (!attach) prefetchStoredAdminKeys(root, opts.admin_profile, opts.admin_key, *alias);
  // Held through the launch too, so two connects of one alias cannot both find no runtime and each
  // start one.
  auto lock = state::LockRoot(root);
  if (!lock) return Fail(lock.error());

  auto aliases = state::LoadAliases(root);
  if (!aliases) return Fail(aliases.error());
  if (auto st = checkNewAlias(*alias, *aliases); !st) return Fail(st.error());
  // Left empty for a new alias: its empty tunnel_id keeps tunnel_changed false and rules out the
  // fallback to the record.
  state::AliasRecord old;
  if (auto it = aliases->find(*alias); it != aliases->end()) old = it->second;
  auto selection = resolveAdminProfile(root, opts.admin_profile, opts.admin_key,
                                       opts.control_plane_base_url, old.admin_profile);
  if (!selection) return Fail(selection.error());

  // The tunnel.
  auto chosen = chooseTunnel(*this, root, *in, opts, *selection, old);
  if (!chosen) return Fail(chosen.error());
  const Tunnel& tunnel = chosen->tunnel;
  // A first connect, or a record without an id, is no change. With t1 recorded and t2 chosen it is
  // true, and a runtime that serves t1 must give way.
  bool tunnel_changed = !trimmed(old.tunnel_id).empty() && old.tunnel_id != tunnel.id;

  // The profile and the alias record. A runtime is reused only while it runs on the very
  // profile this run writes.
  std::string expected_path = base::JoinPath({in->profile_dir, in->profile_name + ".yaml"});
  // Must be read before WriteRuntimeProfile. Read afterwards, both texts would be equal and a
  // runtime started on the old settings would be kept.
  auto before = readProfile(expected_path);
  auto profile_path = session::WriteRuntimeProfile(
      *alias, in->profile_name, tunnel.id, selection->control_plane_base_url, lookup_, in->key_ref,
      in->target.kind, in->target.value, in->profile_dir, root);
  if (!profile_path) return Fail(profile_path.error());
  auto after = readProfile(*profile_path);
  // Whole texts are compared, so writing the same profile again still allows reuse.
  bool profile_changed = !before || !after || *before != *after;
  auto health_file = session::ProfileHealthURLFile(*alias, root);
  if (!health_file) return Fail(health_file.error());
  // A description given on this run beats the tunnel's own, and the generated one comes last.
  std::string description =
      firstNonEmpty({opts.description, tunnel.description, tunnelDescriptionFor(*alias)});
  // Built from the chosen tunnel and the profile just written, so the fields Create left blank are
  // filled from here on.
  state::AliasRecord rec = state::AliasRecordFromTunnel(
      *alias, tunnel.id, tunnel.name, description, tunnel.organization_ids, tunnel.workspace_ids,
      tunnel.tenant_ids, selection->name, *profile_path, in->profile_name, in->profile_dir,
      *profile_path, *health_file);
  (*aliases)[*alias] = rec;
  if (auto st = state::SaveAliases(root, *aliases); !st) return Fail(st.error());

  // Reuse or replace.
  auto processes = state::LoadProcesses(root);
  if (!processes) return Fail(processes.error());
  // Points into the map. The assignment of the new record further down overwrites what it refers
  // to, so the old values must be used before that.
  const state::ProcessRecord* old_process = nullptr;
  if (auto it = processes->find(*alias); it != processes->end()) old_process = &it->second;
  // Put down while the old tunnel id is still at hand; the record that holds it is replaced after
  // the launch.
  if (tunnel_changed && old_process != nullptr) {
    (void)state::AppendHistory(root, "stale-process", *alias, old_process->tunnel_id,
                               "replacing with tunnel_id=" + tunnel.id);
  }
  bool replace = replaceDecision(tunnel_changed, profile_changed, old_process, *profile_path);

  // The launch.
  std::vector<std::string> extra_unset;
  // The runtime works with its own key, so the variable holding the admin key is taken out of its
  // environment. An admin key given as another kind of reference has no variable to remove.
  if (std::string admin_var = envReferenceName(selection->admin_key); !admin_var.empty()) {
    extra_unset.push_back(admin_var);
  }
  // Lets the request be filled in one way with or without an old process. prev may refer to it, so
  // it has to live as long as prev is used.
  state::ProcessRecord none;
  const state::ProcessRecord& prev = old_process != nullptr ? *old_process : none;
  // The previous fields tell StartOrReuse which runtime may still be there, and replace tells it
  // that this one must not be kept.
  session::StartRequest req{
      .alias = *alias,
      .profile_name = in->profile_name,
      .profile_dir = in->profile_dir,
      .executable = firstNonEmpty({opts.grellix_bin, "grellix"}),
      .state_root = root,
      .env = session::RuntimeEnvironment(runtimeLaunchEnvOverrides(in->key_ref, lookup_),
                                         std::move(extra_unset)),
      .previous = identityOf(prev),
      .previous_mode = prev.mode,
      .previous_session = prev.session_name,
      .replace = replace,
      .waits = waits_,
  };
  // On a failure here the process record on disk stays as it was, while the alias record already
  // names the new tunnel and profile.
  auto launch = session::StartOrReuse(runtime_, req);
  if (!launch) return Fail(launch.error());
  const session::LaunchResult& l = *launch;

  // The process record.
  state::ProcessRecord proc{
      .alias = *alias,
      .tunnel_id = tunnel.id,
      .config_path = *profile_path,
      .health_url_file = *health_file,
      .target_kind = in->target.kind,
      .target_value = in->target.value,
      .command = l.command,
      .started_at = state::UTCNow(),
      .admin_profile = selection->name,
      .profile_name = in->profile_name,
      .profile_dir = in->profile_dir,
      .profile_path = *profile_path,
      .mode = l.mode,
      .session_name = l.session_name,
      .pid = l.pid,
      .log_path = l.log_path,
      .pid_start_time = l.pid_start_time,
  };
  (*processes)[*alias] = proc;
  // Saved for an unhealthy runtime as well, before the error is returned below, so that stop can
  // reach what was started.
  if (auto st = state::SaveProcesses(root, *processes); !st) return Fail(st.error());
  (void)state::AppendHistory(
      root, "connect", *alias, tunnel.id,
      fmt::format("mode={} session={} pid={} started={} healthy={} ready={}", l.mode,
                  trimmed(l.session_name).empty() ? "-" : l.session_name, l.pid,
                  boolText(l.started), boolText(l.healthy), boolText(l.ready)));

  Payload payload =
      connectPayload(root, *alias, rec, proc, tunnel, *selection, l, chosen->remote_error);
  // The document goes into the error whole, because the log path, the command and the next steps
  // in it matter most when the runtime is not healthy.
  if (!l.healthy) return Fail(NewPayloadError(std::move(payload)));
  return payload;
}

namespace {

// How a text of a runtime document is shown.
enum class shownAs : uint8_t {
  kText,      // through the rule and the run's literal secrets
  kCommand,   // a command line shown: through the command-line rule
  kRunnable,  // a command printed to be run again (repair_command, next_steps[])
};

// Every text of a runtime document as its place says. A command printed to be run again runs
// as it was stored (issue 75): one that connect's own check takes holds references only (every
// literal was refused there), so it is printed as it is, beside the run's literal secrets; any
// other is masked as a shown command line is.
void redactPayloadTexts(Payload& value, shownAs as) {
  // Works in place and recursively. The key an item sits under picks its kind, and an array hands
  // its kind to its elements, so each string in next_steps is treated as runnable. An object
  // ignores the kind it was given and chooses anew for its own keys.
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    // The status is true when nothing was rejected, so this branch takes commands without literal
    // secrets. A plain mask would make such a command useless to run again.
    if (as == shownAs::kRunnable && state::RejectInlineSecretMaterial(text, "command")) {
      log::ApplyRunSecrets(&text);
    } else if (as == shownAs::kText) {
      text = log::RedactText(text);
    } else {
      // Reached by shown commands and by a runnable one that the check refused: hiding the secret
      // then counts for more than being able to run it.
      text = log::RedactCommandLine(text);
    }
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      // The log tail is redacted line by line where it is read; read again, a mask would take
      // the JSON around it.
      if (key == "tail") continue;
      redactPayloadTexts(item, key == "repair_command" || key == "next_steps" ? shownAs::kRunnable
                               : key == "command"                             ? shownAs::kCommand
                                                                              : shownAs::kText);
    }
  } else if (value.is_array()) {
    // Elements have no key of their own and so keep the kind of the array.
    for (auto& item : value) redactPayloadTexts(item, as);
  }
}

}  // namespace

// Two sources are merged. The launch result gives healthy, ready, mode and pid;
// localRuntimeDetails gives the URLs, the runtime state and the tmux details. Some fields of local
// are lifted to the top level, and local is then added whole as well.
Payload Manager::connectPayload(const std::string& root, const std::string& alias,
                                const state::AliasRecord& rec, const state::ProcessRecord& proc,
                                const Tunnel& tunnel, const AdminProfileSelection& selection,
                                const session::LaunchResult& l, const std::string& remote_error) {
  Payload local = localRuntimeDetails(root, alias, rec, proc);
  std::map<std::string, Payload> m = {
      {"alias", alias},
      {"tunnel", tunnelToMap(tunnel)},
      {"admin_profile", selection.name},
      {"admin_profile_path", selection.path},
      {"profile_name", rec.profile_name},
      {"profile_dir", rec.profile_dir},
      {"profile_path", rec.profile_path},
      {"config_path", rec.config_path},
      {"health_url_file", rec.health_url_file},
      {"profile_exists", boolAt(local, {"profile", "exists"})},
      {"health_url", stringAt(local, {"health", "url"})},
      {"ui_url", stringAt(local, {"health", "ui"})},
      {"ui_launcher_url", stringAt(local, {"ui_launcher_url"})},
      {"runtime_state", stringAt(local, {"runtime_state"})},
      {"healthy", l.healthy},
      {"ready", l.ready},
      {"launched", l.launched},
      {"started", l.started},
      {"running", l.running},
      {"already_running", l.already_running},
      {"mode", l.mode},
      {"command", l.command},
      {"session_name", l.session_name},
      {"log_path", l.log_path},
      {"remote_error", remote_error},
      {"tmux", local["tmux"]},
      {"process_running", local["process_running"]},
      {"process", processToMap(proc)},
      {"next_steps",
       Payload::array({doctorCommand(rec.profile_name, rec.profile_dir, rec.config_path, true)})},
  };
  // pid and exit_code are present only when there is a value, so a reader must allow for their
  // absence.
  if (l.pid > 0) m["pid"] = l.pid;
  if (l.exit_code) m["exit_code"] = *l.exit_code;
  // Has to follow the initialiser above, which still reads fields from local; after the move its
  // contents are gone.
  m["local"] = std::move(local);
  Payload out = sortedObject(std::move(m));
  // Comes last, on the finished document, so that text from every part above passes through it.
  redactPayloadTexts(out, shownAs::kText);
  return out;
}

// ---- list, status, stop, remove

Result<Payload> Manager::ListRuntimes(std::string_view admin_profile, std::string_view admin_key,
                                      std::string_view base_url,
                                      const std::vector<std::string>& organization_ids,
                                      const std::vector<std::string>& workspace_ids,
                                      std::string_view tenant_id) {
  // A listing creates no directory and needs no right to write: where the lock cannot be
  // taken (a read-only root) it reads without it; every state file is replaced whole by one
  // rename, so each read sees one version.
  std::string root = StateRoot();
  // Without a scope the listing stays local: no secret is prefetched and no request is made.
  bool remote_scope =
      !organization_ids.empty() || !workspace_ids.empty() || !trimmed(tenant_id).empty();
  forgetSecrets();
  if (remote_scope) {
    if (auto st = prefetchSecret(admin_key); !st) return Fail(st.error());
    prefetchStoredAdminKeys(root, admin_profile, admin_key, "");
  }
  auto lock = state::LockRoot(root);
  // Only a root that is missing or cannot be written is read without the lock; a lock file
  // that is no regular file, in a root that can be written, is refused as by every command.
  if (!lock && ::access(root.c_str(), W_OK) == 0) return Fail(lock.error());
  // A read-only command: the admin profile file is never written.
  auto selection = resolveAdminProfile(root, admin_profile, admin_key, base_url, "", false);
  if (!selection) return Fail(selection.error());
  auto aliases = state::LoadAliases(root);
  if (!aliases) return Fail(aliases.error());
  Payload list = Payload::array();
  for (const auto& [key, rec] : *aliases) list.push_back(aliasToMap(rec));
  std::map<std::string, Payload> m = {{"aliases", std::move(list)},
                                      {"admin_profile", selection->name},
                                      {"admin_profile_path", selection->path},
                                      {"state_root", root}};
  if (remote_scope) {
    auto tunnels = remoteListForLookup(organization_ids, workspace_ids, tenant_id, *selection);
    if (!tunnels) return Fail(tunnels.error());
    std::map<std::string, const state::AliasRecord*> by_tunnel;
    // Joins remote tunnels to local aliases by tunnel id. emplace keeps the first entry, so of two
    // aliases on one tunnel the earlier in map order is shown. The pointers lead into the alias
    // map, which must not change while they are in use.
    for (const auto& [key, rec] : *aliases) by_tunnel.emplace(rec.tunnel_id, &rec);
    Payload remote = Payload::array();
    for (const auto& t : *tunnels) {
      auto it = by_tunnel.find(t.id);
      // A record without a tunnel id sits in the index under the empty key; the second test keeps
      // it from matching a tunnel that has no id.
      bool known = it != by_tunnel.end() && !t.id.empty();
      // A tunnel without an alias here still gets both keys, as empty strings, so the entries have
      // one shape.
      remote.push_back(withMembers(
          tunnelToMap(t), {{"local_alias", known ? it->second->alias : ""},
                           {"local_admin_profile", known ? it->second->admin_profile : ""}}));
    }
    m["remote_tunnels"] = std::move(remote);
  }
  return sortedObject(std::move(m));
}

namespace {

// Ties a key reference to the server it is to be used with. kind is reported as
// remote_lookup_auth_kind when a request is made.
struct KeyCandidate {
  std::string ref;
  std::string kind;
  std::string base_url;  // for a runtime profile's key: that profile's own base URL
};

// The order is the preference: keys named by the profiles, with the process record's file before
// the alias record's, then the two runtime variables, and the admin key last. A key from a profile
// goes with that profile's base URL, or the default one, and not with the selection's. A profile
// that yields no key still adds an entry with an empty reference, which Status skips.
std::vector<KeyCandidate> keyCandidates(const AdminProfileSelection& sel,
                                        const state::AliasRecord& a,
                                        const state::ProcessRecord& p) {
  std::vector<KeyCandidate> out;
  for (const std::string* path :
       {&p.profile_path, &a.profile_path, &p.config_path, &a.config_path}) {
    ProfileKeyRef r = controlPlaneAPIKeyRefFromProfile(*path);
    std::string base = firstNonEmpty({r.base_url, config::kDefaultControlPlaneBaseURL});
    out.push_back({r.key_ref, "runtime", base});
  }
  out.push_back({"env:CONTROL_PLANE_API_KEY", "runtime", sel.control_plane_base_url});
  out.push_back({"env:VELMAR_API_KEY", "runtime", sel.control_plane_base_url});
  out.push_back({sel.admin_key, "admin", sel.control_plane_base_url});
  return out;
}

}  // namespace

// Shared by Status and Stop, which put their differing fields in extra. p is null for an alias
// without a process record: process is then shown as null, and an empty record stands in where a
// record is needed. healthy and ready are read from the local details, not from a launch as in
// connectPayload.
Payload Manager::statusPayload(const std::string& root, const std::string& alias,
                               const AdminProfileSelection& sel, const state::AliasRecord& a,
                               const state::ProcessRecord* p,
                               std::map<std::string, Payload> extra) {
  state::ProcessRecord none;
  const state::ProcessRecord& proc = p != nullptr ? *p : none;
  Payload local = localRuntimeDetails(root, alias, a, proc);
  std::string repair = repairCommand(alias, a, proc);
  std::map<std::string, Payload> m = {
      {"alias", alias},
      {"tunnel_id", a.tunnel_id},
      {"admin_profile", sel.name},
      {"admin_profile_path", sel.path},
      {"config_path", a.config_path},
      {"profile_name", a.profile_name},
      {"profile_dir", a.profile_dir},
      {"profile_path", a.profile_path},
      {"health_url_file", a.health_url_file},
      {"profile_exists", boolAt(local, {"profile", "exists"})},
      {"health_url", stringAt(local, {"health", "url"})},
      {"ui_url", stringAt(local, {"health", "ui"})},
      {"ui_launcher_url", stringAt(local, {"ui_launcher_url"})},
      {"runtime_state", stringAt(local, {"runtime_state"})},
      {"healthy", boolAt(local, {"health", "healthz", "ok"})},
      {"ready", boolAt(local, {"health", "readyz", "ok"})},
      {"tmux", local["tmux"]},
      {"process_running", local["process_running"]},
      {"process", p != nullptr ? processToMap(*p) : Payload(nullptr)},
      {"repair_command", repair},
      {"next_steps",
       Payload::array({doctorCommand(a.profile_name, a.profile_dir, a.config_path, true), repair,
                       "grellix runtimes status " + base::ShellQuote(alias)})},
  };
  m["local"] = std::move(local);
  // Laid on after the common fields, so an extra replaces a field of the same name.
  for (auto& [k, v] : extra) m[k] = std::move(v);
  // The configured command as the record holds it: what the rule hides in one connect's check
  // refuses joins the run's list; one it takes hides references only, which name no secret.
  if (proc.target_kind == "command" &&
      !state::RejectInlineSecretMaterial(proc.target_value, "mcp command")) {
    // Has to come before the redaction below, which masks what is on the run's list.
    log::RegisterCommandLineSecrets(proc.target_value);
  }
  Payload out = sortedObject(std::move(m));
  redactPayloadTexts(out, shownAs::kText);
  return out;
}

namespace {

// Status and stop: the records under the root lock, of an alias that has an alias record.
Result<state::LockedState> lockKnownAlias(const std::string& root, const std::string& alias) {
  // The locked state is returned whole, so the lock stays held for as long as the caller keeps it.
  // An alias with a process record alone is refused here, although Remove accepts it.
  auto locked = state::LockAndLoad(root, {.aliases = true, .processes = true});
  if (!locked) return Fail(locked.error());
  if (!locked->aliases.contains(alias)) {
    return Fail(state::NewError("alias " + alias + " is not known; run create or connect first"));
  }
  return locked;
}

}  // namespace

// Reports the local state and, when a key is available, the remote tunnel. A lookup that fails or
// is skipped does not by itself fail the command: the reason goes into remote_error or
// remote_skipped_reason. The exception is a tunnel not found for an alias without a process
// record.
Result<Payload> Manager::Status(std::string_view alias_in, std::string_view admin_profile,
                                std::string_view admin_key, std::string_view base_url) {
  std::string root = StateRoot();
  auto alias = state::NormalizeAlias(alias_in);
  if (!alias) return Fail(alias.error());
  auto locked = lockKnownAlias(root, *alias);
  if (!locked) return Fail(locked.error());
  state::ProcessMap& processes = locked->processes;
  const state::AliasRecord& a = locked->aliases.at(*alias);
  auto pit = processes.find(*alias);
  const state::ProcessRecord* p = pit != processes.end() ? &pit->second : nullptr;
  // A read-only command: the admin profile file is never written.
  auto selection =
      resolveAdminProfile(root, admin_profile, admin_key, base_url, a.admin_profile, false);
  if (!selection) return Fail(selection.error());

  // The first usable key: a runtime profile's own, the runtime variables, the admin key. A
  // reference already tried gives no second reason.
  std::optional<KeyCandidate> chosen;
  std::string last_reason;
  std::set<std::string> seen;
  for (const auto& c : keyCandidates(*selection, a, p != nullptr ? *p : state::ProcessRecord{})) {
    // insert reports false for a reference seen before, which is common because several recorded
    // paths can name one profile. The first candidate with a reference is the one that counts,
    // along with its base URL.
    if (trimmed(c.ref).empty() || !seen.insert(trimmed(c.ref)).second) continue;
    // The result is the reason a key cannot be used, so having no value is the good case.
    auto why = secretReferenceAvailable(c.ref, lookup_);
    if (!why) {
      chosen = c;
      break;
    }
    // A later reason replaces an earlier one, and an empty reason leaves the last text standing.
    if (!why->empty()) last_reason = *why;
  }

  Payload remote(nullptr);
  bool stale = false;
  bool attempted = false;
  std::string error, skipped;
  if (chosen) {
    if (auto why = secretReferenceAvailable(chosen->ref, lookup_); why) {
      skipped = *why;
    } else {
      attempted = true;
      // A copy with the base URL that belongs to the chosen key, so a profile's key is used with
      // that profile's server while the payload still reports the original selection.
      AdminProfileSelection target = *selection;
      target.control_plane_base_url = chosen->base_url;
      auto t = remoteGet(a.tunnel_id, chosen->ref, target);
      if (t) {
        remote = tunnelToMap(*t);
      } else {
        error = t.error().what();
        // Stale means the control plane answered that the tunnel is not there. Other errors leave
        // it false, as they prove nothing about the tunnel.
        stale = isNotFound(t.error());
      }
    }
  } else {
    skipped = last_reason.empty()
                  ? "no runtime or admin key reference is available for read-only lookup"
                  : last_reason;
  }
  // The key's kind and reference are filled in only if a request was made, so a skipped lookup
  // cannot be read as one that used a key.
  Payload payload = statusPayload(root, *alias, *selection, a, p,
                                  {{"remote", std::move(remote)},
                                   {"stale", stale},
                                   {"error", error},
                                   {"remote_error", error},
                                   {"remote_lookup_attempted", attempted},
                                   {"remote_lookup_auth_kind", attempted ? chosen->kind : ""},
                                   {"remote_lookup_auth_ref", attempted ? chosen->ref : ""},
                                   {"remote_skipped_reason", skipped}});
  // With a process record there is still a local runtime entry to report on, so a missing tunnel
  // is then shown through stale and error and the command succeeds.
  if (stale && p == nullptr) return Fail(NewPayloadError(std::move(payload)));
  return payload;
}

// Works from the process record, which is changed only when stopping succeeded. Nothing left to
// stop is a success too, marked by already_stopped. A failed stop returns the usual status
// document as a payload error.
Result<Payload> Manager::Stop(std::string_view alias_in, std::string_view admin_profile,
                              std::string_view admin_key, std::string_view base_url) {
  std::string root = StateRoot();
  auto alias = state::NormalizeAlias(alias_in);
  if (!alias) return Fail(alias.error());
  auto locked = lockKnownAlias(root, *alias);
  if (!locked) return Fail(locked.error());
  state::ProcessMap& processes = locked->processes;
  const state::AliasRecord a = locked->aliases.at(*alias);
  auto selection = resolveAdminProfile(root, admin_profile, admin_key, base_url, a.admin_profile);
  if (!selection) return Fail(selection.error());

  auto pit = processes.find(*alias);
  // Stays true when there is no process record or its mode names nothing to stop.
  bool already_stopped = true;
  std::string stop_error;
  std::string previous_mode;
  if (pit != processes.end()) {
    const state::ProcessRecord& p = pit->second;
    previous_mode = p.mode;
    base::Status st = base::Ok();
    if (p.mode == "tmux" && !session::TmuxAvailable(runtime_)) {
      // tmux cannot be run from here: the runtime its pane ran is found by its run command.
      for (const auto& id : session::RuntimeProcessesOf(p.profile_dir, p.profile_name)) {
        bool gone = true;
        st = session::StopRecordedProcess(id, waits_, &gone);
        // Joined with and, so one process that was still running is enough to make the whole
        // answer false.
        already_stopped = already_stopped && gone;
        // The first failure ends the loop and becomes stop_error; going on would let a later
        // success overwrite it.
        if (!st) break;
      }
    } else if (p.mode == "tmux") {
      // The recorded name comes first; a record without one falls back to the name derived from
      // the alias and the root.
      std::string session =
          firstNonEmpty({p.session_name, session::TmuxSessionName(*alias, root).value_or("")});
      if (!session.empty())
        st = session::StopTmuxSession(runtime_, session, waits_, &already_stopped);
    } else if (p.mode == "process" && recordedPID(p) > 0) {
      // A PID that is no longer the runtime is left alone: nothing to stop.
      session::Waits waits = waits_;
      // Process mode has a stop timeout of its own. It is set on this copy alone, so waits_ keeps
      // its value for the tmux calls.
      waits.stop_timeout = waits_.process_stop_timeout;
      st = session::StopRecordedProcess(identityOf(p), waits, &already_stopped);
    }
    if (st && p.mode != "tmux") {
      // The session the alias ran in before it switched to process mode (its pane kept by
      // remain-on-exit, tmux out of reach at the switch) ends with the runtime.
      if (auto name = session::TmuxSessionName(*alias, root)) {
        // Called without already_stopped, so ending an old session does not change what is
        // reported about the runtime itself.
        st = session::StopTmuxSession(runtime_, *name, waits_);
      }
    }
    if (!st) stop_error = st.error().what();
  }
  // Points into the map, so the payload built below shows the record as it is after the change to
  // stopped.
  const state::ProcessRecord* updated = pit != processes.end() ? &pit->second : nullptr;
  // A runtime that did not stop keeps its record and its health URL file: it still runs, so a
  // second stop tries again, rm refuses and connect finds it.
  if (stop_error.empty()) {
    session::ClearHealthURLFile(*alias, root);
    if (pit != processes.end()) {
      // The record is kept and not erased, because Remove needs its paths. The PID and start time
      // are cleared so that a later command does not take the old number for a live runtime.
      pit->second.mode = "stopped";
      pit->second.session_name.clear();
      pit->second.pid = 0;
      pit->second.pid_start_time = 0;
      if (auto st = state::SaveProcesses(root, processes); !st) return Fail(st.error());
    }
  }
  std::string detail =
      "previous_mode=" + (trimmed(previous_mode).empty() ? std::string("-") : previous_mode) +
      " already_stopped=" + boolText(already_stopped);
  // Added only on failure, so a history line without error= tells of a stop that worked.
  if (!stop_error.empty()) detail += " error=" + stop_error;
  (void)state::AppendHistory(root, "stop", *alias, a.tunnel_id, detail);

  // The remote fields get fixed values, so that stop and status answer with the same set and a
  // reader needs no special case.
  Payload payload = statusPayload(root, *alias, *selection, a, updated,
                                  {{"remote", Payload(nullptr)},
                                   {"stale", false},
                                   {"error", stop_error},
                                   {"remote_error", stop_error},
                                   {"remote_lookup_attempted", false},
                                   {"remote_lookup_auth_kind", ""},
                                   {"remote_lookup_auth_ref", ""},
                                   {"remote_skipped_reason", "stop is a local-only operation"},
                                   {"already_stopped", already_stopped},
                                   {"stopped", stop_error.empty()},
                                   {"stop_error", stop_error}});
  if (!stop_error.empty()) return Fail(NewPayloadError(std::move(payload)));
  return payload;
}

// The three admin arguments are left unnamed because removal makes no request: the tunnel itself
// stays on the control plane. The records go first, then the local files they name.
Result<Payload> Manager::Remove(std::string_view alias_in, std::string_view, std::string_view,
                                std::string_view) {
  std::string root = StateRoot();
  auto alias = state::NormalizeAlias(alias_in);
  if (!alias) return Fail(alias.error());
  auto locked = state::LockAndLoad(root, {.aliases = true, .processes = true});
  if (!locked) return Fail(locked.error());
  state::AliasMap& aliases = locked->aliases;
  state::ProcessMap& processes = locked->processes;
  auto ait = aliases.find(*alias);
  auto pit = processes.find(*alias);
  // One of the two records is enough, so a process record left without its alias can be cleared as
  // well.
  if (ait == aliases.end() && pit == processes.end()) {
    return Fail(state::NewError("alias " + *alias + " is not known"));
  }
  // Copies, because the paths and tunnel ids are still needed after the map entries have been
  // erased.
  state::AliasRecord a = ait != aliases.end() ? ait->second : state::AliasRecord{};
  state::ProcessRecord p = pit != processes.end() ? pit->second : state::ProcessRecord{};
  // Only an empty mode or stopped is let through. A failed stop leaves the old mode in place, so
  // its runtime goes on blocking the removal.
  if (pit != processes.end() && !p.mode.empty() && p.mode != "stopped") {
    return Fail(state::NewError("alias " + *alias +
                                " still has a managed runtime; run `grellix runtimes stop " +
                                *alias + "` first"));
  }
  // Both records are saved before a file is deleted. A failure further down then leaves stray
  // files, not records that point to files already gone.
  aliases.erase(*alias);
  if (auto st = state::SaveAliases(root, aliases); !st) return Fail(st.error());
  processes.erase(*alias);
  if (auto st = state::SaveProcesses(root, processes); !st) return Fail(st.error());

  // Only this alias's runtime profile, and only state files inside the root, are removed.
  std::vector<std::string> profiles = {a.config_path, a.profile_path, p.config_path,
                                       p.profile_path};
  std::vector<std::string> ordered =
      uniquePaths({a.config_path, a.profile_path, a.health_url_file, p.config_path, p.profile_path,
                   p.health_url_file, p.log_path});
  Payload removed = Payload::array();
  for (const auto& path : ordered) {
    // Picks the rule for the path. A profile may lie outside the root, so IsRuntimeProfileOf is
    // asked about it; health and log files must lie inside.
    bool is_profile = std::find(profiles.begin(), profiles.end(), path) != profiles.end();
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing, and the link is removed
    // and not its target.
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (is_profile) {
      // A profile that is not this alias's own is passed over and not listed. A missing one has
      // nothing left to check and goes on to the list.
      if (exists && !session::IsRuntimeProfileOf(path, *alias, root)) continue;
    } else if (!insideRoot(path, root)) {
      continue;
    }
    // ENOENT means the file went away between the lstat and this call, which is the result wanted
    // anyway.
    if (exists && std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(base::Error::Errorf("remove local state path {}: {}", path,
                                      base::PathError("remove", path, errno).what()));
    }
    // Reached for paths that were already gone too, so the list names what is no longer there and
    // not just what this call deleted.
    removed.push_back(path);
  }
  // With no alias record the id comes from the process record, so the history line can still name
  // the tunnel.
  std::string tunnel_id = firstNonEmpty({a.tunnel_id, p.tunnel_id});
  (void)state::AppendHistory(root, "rm", *alias, tunnel_id,
                             "removed_paths=" + std::to_string(removed.size()));
  return sortedObject({{"alias", *alias},
                       {"removed", true},
                       {"removed_paths", std::move(removed)},
                       {"state_root", root},
                       {"tunnel_id", tunnel_id}});
}

}  // namespace grellix::quarnplugin
