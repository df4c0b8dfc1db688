/*
 * Keeps admin profiles in the state directory and uses them to find, create and list tunnels over
 * the admin API. Each command resolves the state root first; the profile commands that change a
 * stored profile load it with state::LockAndLoad, edit the map and save it whole. Remote calls
 * start from an AdminProfileSelection, which names a base URL and a key reference; the reference
 * becomes a key only when newAdminClient builds a client. Secrets read from files are kept in
 * secrets_, so the prefetch methods can read them before the calls that need them. Failures of the
 * API itself pass through remoteError, which is how callers tell them from local ones.
 */
#include "quarnplugin/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "log/redact.h"
#include "net/client.h"
#include "quarnplugin/internal/text.h"

namespace grellix::quarnplugin {

namespace {

using adminclient::Tunnel;
using base::Fail;
using base::Result;
using base::Status;

using internal::trimmed;

std::string adminProfilesPath(const std::string& root) {
  return state::StateFilePath(root, state::kAdminProfilesFile);
}

// Names the profile in the message when its key reference is refused, e.g. "admin profile ops
// admin_key".
std::string keyLabel(const std::string& name) { return "admin profile " + name + " admin_key"; }

// key is the name the profile has in the map, and it, not p.name, is compared with active.
Payload profileResult(const std::string& key, const state::AdminProfile& p, const std::string& path,
                      const std::string& active) {
  Payload o = Payload::object();
  o["name"] = p.name;
  // A view of the profile: a password in the URL is not shown, the file keeps it as written.
  o["control_plane_base_url"] = log::RedactText(p.control_plane_base_url);
  // This is the reference, such as env:NAME or file:PATH, and not the key it leads to.
  o["admin_key"] = p.admin_key;
  // A profile without a time leaves the member out instead of showing an empty string.
  if (!p.updated_at.empty()) o["updated_at"] = p.updated_at;
  o["path"] = path;
  o["active"] = key == active;
  return o;
}

// The text stays that of the cause; the RemoteError payload is what IsRemoteError looks for. The
// cause must stay wrapped, since isNotFound still has to reach the RequestError and its status
// code inside it.
base::Error remoteError(const base::Error& cause) {
  return base::Error::WrapText(cause, cause.what()).WithPayload(RemoteError{cause.what()});
}

using internal::absolutePath;

// A base URL the reader refused, for its error: everything from "://" to the last "@" is
// hidden, since a password holding "#", "?", "/", "\\" or a blank ends no authority the
// redaction can find.
std::string refusedBaseURL(const std::string& url) {
  // The mask goes first, on the raw text; RedactText then works on what is left.
  return log::RedactText(base::MaskURLValue(url, log::kRedacted));
}

// A base URL about to be stored: one the admin client can use, so a command that would fail
// with it leaves the stored URL alone.
Status checkNewBaseURL(const std::string& url) {
  // The two refusals hide secrets differently: a URL that did not parse has only its raw text to
  // mask, while a parsed one goes through net::RedactUrl.
  auto parsed = net::ParseUrl(url);
  if (!parsed) {
    return Fail(
        base::Error::Wrap(parsed.error(), "parse control-plane base URL " + refusedBaseURL(url)));
  }
  if (!net::IsHTTPURLWithHost(*parsed)) {
    return Fail("control-plane base URL " + net::RedactUrl(*parsed) +
                " must be an http or https URL with a host");
  }
  return base::Ok();
}

constexpr std::string_view kProfileNameLabel = "admin profile name";

}  // namespace

// True for errors made by remoteError. A key that cannot be read or a base URL that cannot be
// parsed fails before a request is sent and is not marked.
bool IsRemoteError(const base::Error& err) { return base::As<RemoteError>(err) != nullptr; }

// An empty lookup means the process environment, so the methods can use lookup_ without a test.
Manager::Manager(EnvLookup lookup, session::Runtime runtime)
    : lookup_(lookup ? std::move(lookup) : config::ProcessEnv()),
      runtime_(session::WithDefaults(std::move(runtime))) {}

// Worked out anew on each call. A relative root is resolved against the working directory of that
// moment, so the paths in results are absolute unless that directory cannot be read.
std::string Manager::StateRoot() const { return absolutePath(state::ResolveRoot(lookup_)); }

// ---- admin profiles

Result<Payload> Manager::ListAdminProfiles() {
  // Nothing is written here, so the profiles are loaded without the lock.
  std::string root = StateRoot();
  auto file = state::LoadAdminProfiles(root);
  if (!file) return Fail(file.error());
  std::string path = adminProfilesPath(root);
  Payload list = Payload::array();
  for (const auto& [key, p] : file->profiles) {
    list.push_back(profileResult(key, p, path, file->active_profile));
  }
  return sortedObject({{"profiles", std::move(list)},
                       {"active_profile", file->active_profile},
                       {"path", path},
                       {"state_root", root}});
}

// Creates or updates one profile. Values not given keep what is stored, so a call with just a key
// changes just the key and the time. All checks come before the save, so a refused value leaves
// the file as it was.
Result<Payload> Manager::SetAdminProfile(std::string_view name_in, std::string_view base_url,
                                         std::string_view admin_key, bool activate) {
  std::string root = StateRoot();
  // The directories are made before the name is checked, so they exist afterwards even when the
  // name is refused.
  if (auto st = state::EnsureDirs(root); !st) return Fail(st.error());
  auto name = state::NormalizeAlias(name_in);
  if (!name) return Fail(name.error());
  auto locked = state::LockAndLoad(root, {.admin_profiles = true});
  if (!locked) return Fail(locked.error());
  // A reference into locked, which therefore has to live until the save below is done.
  state::AdminProfilesFile& file = locked->admin_profiles;
  // Stays empty for a new profile, so firstNonEmpty passes over its members.
  state::AdminProfile stored;
  auto it = file.profiles.find(*name);
  if (it != file.profiles.end()) {
    // The length limit is for new names alone; a longer one already in the file can still be
    // updated.
    stored = it->second;
  } else if (auto st = state::CheckNewNameLength(*name, kProfileNameLabel); !st) {
    return Fail(st.error());
  }
  state::AdminProfile p;
  p.name = *name;
  p.control_plane_base_url = firstNonEmpty({base_url, stored.control_plane_base_url,
                                            envValue(lookup_, "CONTROL_PLANE_BASE_URL"),
                                            config::kDefaultControlPlaneBaseURL});
  p.admin_key = firstNonEmpty({admin_key, stored.admin_key, kDefaultAdminKeyRef});
  // Checks the reference that was chosen, so a stored one is tested again too.
  if (auto st = state::ValidateSecretReference(p.admin_key, keyLabel(*name)); !st) {
    return Fail(st.error());
  }
  // An unchanged URL is not checked again, so the key of a profile can be replaced even if its
  // stored URL would be refused today. firstNonEmpty trims, so a stored URL with blanks around it
  // counts as changed.
  if (it == file.profiles.end() || p.control_plane_base_url != stored.control_plane_base_url) {
    if (auto st = checkNewBaseURL(p.control_plane_base_url); !st) return Fail(st.error());
  }
  p.updated_at = state::UTCNow();
  file.profiles[*name] = p;
  // With no active profile yet, the one being set becomes active even when activate is false.
  if (activate || trimmed(file.active_profile).empty()) file.active_profile = *name;
  if (auto st = state::SaveAdminProfiles(root, file.active_profile, file.profiles); !st) {
    return Fail(st.error());
  }
  std::string path = adminProfilesPath(root);
  return sortedObject({{"profile", profileResult(*name, p, path, file.active_profile)},
                       {"active_profile", file.active_profile},
                       {"path", path},
                       {"state_root", root}});
}

// Only the active name changes; the profile keeps its values and its updated_at. An unknown name
// is an error here, whereas resolveAdminProfile goes on with defaults.
Result<Payload> Manager::ActivateAdminProfile(std::string_view name_in) {
  std::string root = StateRoot();
  auto locked = state::LockAndLoad(root, {.admin_profiles = true});
  if (!locked) return Fail(locked.error());
  state::AdminProfilesFile& file = locked->admin_profiles;
  auto name = state::NormalizeAlias(name_in);
  if (!name) return Fail(name.error());
  auto it = file.profiles.find(*name);
  if (it == file.profiles.end()) return Fail("admin profile " + *name + " is not known");
  if (auto st = state::SaveAdminProfiles(root, *name, file.profiles); !st) return Fail(st.error());
  std::string path = adminProfilesPath(root);
  return sortedObject({{"profile", profileResult(*name, it->second, path, *name)},
                       {"active_profile", *name},
                       {"path", path},
                       {"state_root", root}});
}

// Refuses while an alias or a runtime that is not stopped still names the profile, since both look
// up their tunnel's key and URL through it.
Result<Payload> Manager::DeleteAdminProfile(std::string_view name_in) {
  std::string root = StateRoot();
  auto locked = state::LockAndLoad(root, {.admin_profiles = true});
  if (!locked) return Fail(locked.error());
  state::AdminProfilesFile& file = locked->admin_profiles;
  auto name = state::NormalizeAlias(name_in);
  if (!name) return Fail(name.error());
  if (file.profiles.count(*name) == 0) return Fail("admin profile " + *name + " is not known");
  auto aliases = state::LoadAliases(root);
  if (!aliases) return Fail(aliases.error());
  for (const auto& [alias, rec] : *aliases) {
    if (rec.admin_profile == *name) {
      return Fail("admin profile " + *name + " is still referenced by alias " + alias);
    }
  }
  auto processes = state::LoadProcesses(root);
  if (!processes) return Fail(processes.error());
  for (const auto& [key, rec] : *processes) {
    // Every mode but "stopped" counts as active. Records without an alias do not block the delete.
    if (!rec.alias.empty() && rec.mode != "stopped" && rec.admin_profile == *name) {
      return Fail("admin profile " + *name + " is still referenced by active runtime " + rec.alias);
    }
  }
  file.profiles.erase(*name);
  // Deleting the active profile hands the role to the first one left in the map: with a, b and c
  // stored and b active, a takes over. With none left the name is empty, and the next
  // SetAdminProfile fills it.
  if (file.active_profile == *name) {
    file.active_profile = file.profiles.empty() ? "" : file.profiles.begin()->first;
  }
  if (auto st = state::SaveAdminProfiles(root, file.active_profile, file.profiles); !st) {
    return Fail(st.error());
  }
  return sortedObject({{"deleted_profile", *name},
                       {"active_profile", file.active_profile},
                       {"path", adminProfilesPath(root)},
                       {"state_root", root}});
}

// Chooses the profile, URL and key reference for a command. Unlike the commands above, a name that
// is not stored is no error: it starts from an empty record and takes the flags, the environment
// and the defaults. The result is the same whether or not save is set.
Result<AdminProfileSelection> Manager::resolveAdminProfile(
    const std::string& root, std::string_view profile_flag, std::string_view admin_key_flag,
    std::string_view base_url_flag, std::string_view recorded_profile, bool save) {
  // The flag wins, then the profile recorded for the alias, then the environment. With no flag,
  // "ops" recorded and "dev" in the environment, the result is "ops".
  std::string raw =
      firstNonEmpty({profile_flag, recorded_profile, envValue(lookup_, "LUMBRA_ADMIN_PROFILE"),
                     kDefaultAdminProfile});
  auto name = state::NormalizeAlias(raw);
  if (!name) return Fail(name.error());
  auto file = state::LoadAdminProfiles(root);
  if (!file) return Fail(file.error());
  auto it = file->profiles.find(*name);
  // A copy, because the map entry is overwritten below.
  state::AdminProfile stored = it != file->profiles.end() ? it->second : state::AdminProfile{};
  AdminProfileSelection sel;
  sel.name = *name;
  sel.control_plane_base_url = firstNonEmpty({base_url_flag, stored.control_plane_base_url,
                                              envValue(lookup_, "CONTROL_PLANE_BASE_URL"),
                                              config::kDefaultControlPlaneBaseURL});
  sel.admin_key = firstNonEmpty({admin_key_flag, stored.admin_key, kDefaultAdminKeyRef});
  sel.path = adminProfilesPath(root);
  if (auto st = state::ValidateSecretReference(sel.admin_key, keyLabel(*name)); !st) {
    return Fail(st.error());
  }
  // When nothing differs the file is not written, and then the active profile stays what it was as
  // well.
  bool changed = it == file->profiles.end() || stored.name.empty() ||
                 stored.control_plane_base_url != sel.control_plane_base_url ||
                 stored.admin_key != sel.admin_key;
  if (changed && save) {
    // A value that cannot work replaces nothing stored.
    bool is_new = it == file->profiles.end();
    if (is_new) {
      if (auto st = state::CheckNewNameLength(*name, kProfileNameLabel); !st) {
        return Fail(st.error());
      }
    }
    // The same rule as in SetAdminProfile: a URL that is already stored is not tested again.
    if (is_new || stored.control_plane_base_url != sel.control_plane_base_url) {
      if (auto st = checkNewBaseURL(sel.control_plane_base_url); !st) return Fail(st.error());
    }
    file->profiles[*name] = {.name = *name,
                             .control_plane_base_url = sel.control_plane_base_url,
                             .admin_key = sel.admin_key,
                             .updated_at = state::UTCNow()};
    // Passing *name as the active profile means that saving a selection also activates it.
    if (auto st = state::SaveAdminProfiles(root, *name, file->profiles); !st) {
      return Fail(st.error());
    }
  }
  return sel;
}

// ---- remote calls

Status Manager::prefetchSecret(std::string_view ref_in) {
  // The trimmed text is the key in secrets_, and resolveSecret trims as well; a different form
  // would miss the entry. References that do not start with "file:" are left for resolveSecret to
  // read when needed.
  std::string ref = trimmed(ref_in);
  if (!ref.starts_with("file:")) return base::Ok();
  auto it = secrets_.find(ref);
  // A failure is stored like a value, so a later resolveSecret gives the same error without
  // reading the file again.
  if (it == secrets_.end()) it = secrets_.emplace(ref, resolveSecretReference(ref, lookup_)).first;
  if (!it->second) return Fail(it->second.error());
  return base::Ok();
}

// Reads the key files a command may need before its main work. It changes no state and reports
// nothing: a failed read is kept in secrets_ and comes out when the key is asked for. The choice
// of references has to follow resolveAdminProfile, or the file is read later after all.
void Manager::prefetchStoredAdminKeys(const std::string& root, std::string_view profile_flag,
                                      std::string_view admin_key_flag, std::string_view alias) {
  auto profiles = state::LoadAdminProfiles(root);
  if (!profiles) return;  // reported under the lock
  state::AliasRecord rec;
  if (auto aliases = state::LoadAliases(root); aliases && !alias.empty()) {
    if (auto it = aliases->find(std::string(alias)); it != aliases->end()) rec = it->second;
  }
  // The key references resolveAdminProfile would choose.
  auto storedKey = [&](const std::string& raw) -> std::string {
    // A name that cannot be normalised, like one that is not stored, gives an empty string, and
    // firstNonEmpty then moves on to the default reference.
    auto name = state::NormalizeAlias(raw);
    auto it = name ? profiles->profiles.find(*name) : profiles->profiles.end();
    return it != profiles->profiles.end() ? it->second.admin_key : std::string();
  };
  std::string flag = trimmed(admin_key_flag);
  std::string env_profile = envValue(lookup_, "LUMBRA_ADMIN_PROFILE");
  std::string selected =
      firstNonEmpty({profile_flag, rec.admin_profile, env_profile, kDefaultAdminProfile});
  // For example, with no flag and file:/run/ops.key stored in the selected profile, that file is
  // the one read.
  std::vector<std::string> refs = {firstNonEmpty({flag, storedKey(selected), kDefaultAdminKeyRef})};
  if (!trimmed(rec.tunnel_id).empty()) {
    // The recorded tunnel is looked up with the alias's own profile, which holds the key named
    // on the command line only when it is the profile selected (and saved first).
    std::string recorded = firstNonEmpty({rec.admin_profile, env_profile, kDefaultAdminProfile});
    // Compared in normalised form, so two spellings of one name count as the same profile.
    bool same = state::NormalizeAlias(recorded).value_or("") ==
                state::NormalizeAlias(selected).value_or("");
    refs.push_back(
        firstNonEmpty({same ? flag : std::string(), storedKey(recorded), kDefaultAdminKeyRef}));
  }
  for (const auto& ref_in : refs) {
    std::string ref = trimmed(ref_in);
    // The second reference is often equal to the first; the test keeps one file from being read
    // twice.
    if (!ref.starts_with("file:") || secrets_.contains(ref)) continue;
    secrets_.emplace(ref, resolveSecretReference(ref, lookup_));
  }
}

// Prefetched results come first, failures included. Anything else is resolved afresh and not
// stored.
Result<std::string> Manager::resolveSecret(std::string_view ref) {
  if (auto it = secrets_.find(trimmed(ref)); it != secrets_.end()) return it->second;
  return resolveSecretReference(ref, lookup_);
}

// The key is resolved before the URL is parsed, so with both wrong the error is about the key.
// key_ref is a parameter of its own because remoteGet can replace the selection's reference.
Result<adminclient::AdminGrellix> Manager::newAdminClient(const AdminProfileSelection& selection,
                                                          std::string_view key_ref) {
  auto key = resolveSecret(key_ref);
  if (!key) return Fail(key.error());
  auto url = net::ParseUrl(selection.control_plane_base_url);
  if (!url) {
    return Fail(base::Error::Wrap(
        url.error(),
        "parse control-plane base URL " + refusedBaseURL(selection.control_plane_base_url)));
  }
  config::AdminConfig cfg;
  cfg.base_url = *url;
  cfg.admin_key = *key;
  return adminclient::NewAdminGrellix(&cfg);
}

Result<Tunnel> Manager::remoteGet(std::string_view tunnel_id, std::string_view key_ref_override,
                                  const AdminProfileSelection& selection) {
  // A blank override means the key of the selection.
  std::string ref =
      trimmed(key_ref_override).empty() ? selection.admin_key : std::string(key_ref_override);
  auto client = newAdminClient(selection, ref);
  if (!client) return Fail(client.error());
  auto t = client->GetTunnel(base::Context::Background(), tunnel_id);
  if (!t) return Fail(remoteError(t.error()));
  return t;
}

// A blank name becomes the alias, and a blank description for alias web becomes "MCP tunnel for
// web".
Result<Tunnel> Manager::remoteCreate(std::string_view alias, std::string_view name,
                                     std::string_view description,
                                     const std::vector<std::string>& organization_ids,
                                     const std::vector<std::string>& workspace_ids,
                                     const AdminProfileSelection& selection) {
  auto client = newAdminClient(selection, selection.admin_key);
  if (!client) return Fail(client.error());
  std::string desc = firstNonEmpty({description, "MCP tunnel for " + std::string(alias)});
  // CreateTunnel takes the workspace ids before the organization ids, the reverse of this method.
  // Both are string vectors, so a swap would compile.
  auto t = client->CreateTunnel(base::Context::Background(), firstNonEmpty({name, alias}), desc, {},
                                workspace_ids, organization_ids);
  if (!t) return Fail(remoteError(t.error()));
  return t;
}

Result<std::vector<Tunnel>> Manager::remoteListForLookup(
    const std::vector<std::string>& organization_ids, const std::vector<std::string>& workspace_ids,
    std::string_view tenant_id, const AdminProfileSelection& selection) {
  // After this check each list holds at most one id, so taking front() below drops nothing.
  if (auto st = validateListScope(organization_ids, workspace_ids, tenant_id); !st) {
    return Fail(st.error());
  }
  auto client = newAdminClient(selection, selection.admin_key);
  if (!client) return Fail(client.error());
  auto list = client->ListTunnels(
      base::Context::Background(), organization_ids.empty() ? "" : organization_ids.front(),
      workspace_ids.empty() ? "" : workspace_ids.front(), trimmed(tenant_id));
  if (!list) return Fail(remoteError(list.error()));
  return std::move(list->tunnels);
}

// Tries three sources in order: the tunnel recorded for the alias, a remote tunnel with the wanted
// name, then a new one. The recorded tunnel is read with the alias's own profile; the list and the
// create use selection.
Result<Tunnel> Manager::resolveTunnel(const std::string& root, std::string_view alias,
                                      std::string_view name, std::string_view description,
                                      const std::vector<std::string>& organization_ids,
                                      const std::vector<std::string>& workspace_ids,
                                      const AdminProfileSelection& selection) {
  auto aliases = state::LoadAliases(root);
  if (!aliases) return Fail(aliases.error());
  std::string key(alias);
  if (auto it = aliases->find(key);
      it != aliases->end() && !trimmed(it->second.tunnel_id).empty()) {
    const state::AliasRecord rec = it->second;
    auto recorded = resolveAdminProfile(root, "", "", "", rec.admin_profile);
    if (!recorded) return Fail(recorded.error());
    auto t = remoteGet(rec.tunnel_id, "", *recorded);
    if (t) return t;
    // Only a 404 proves the tunnel gone. After any other failure, such as a lost connection, the
    // alias keeps its tunnel and the error is returned.
    if (!isNotFound(t.error())) return Fail(t.error());
    // The recorded tunnel is gone: forget the alias's tunnel and find or create another.
    (void)state::AppendHistory(root, "stale-alias", key, rec.tunnel_id, t.error().what());
    // The history entry is a best effort and its result is ignored, but a failed save stops here.
    // The alias is removed before the search, so it stays removed even when a later step fails.
    aliases->erase(key);
    if (auto st = state::SaveAliases(root, *aliases); !st) return Fail(st.error());
  }
  // Tested only now, so an alias whose recorded tunnel still exists needs no ids.
  if (organization_ids.empty() && workspace_ids.empty()) {
    return Fail("creating a tunnel requires --organization-id or --workspace-id");
  }
  std::string wanted = firstNonEmpty({name, alias});
  // This also limits what can be created: ids of both families, or two of one family, are refused
  // by the scope check, and that error is returned below.
  auto list = remoteListForLookup(organization_ids, workspace_ids, "", selection);
  if (list) {
    for (const auto& t : *list) {
      // The match is exact, and the first of several tunnels with one name is taken.
      if (t.name == wanted) return t;
    }
  } else if (!isNotFound(list.error())) {
    // A 404 for the list counts as an empty list and leads to the create.
    return Fail(list.error());
  }
  return remoteCreate(alias, name, description, organization_ids, workspace_ids, selection);
}

// ---- helpers

Result<std::string> resolveSecretReference(std::string_view ref_in, const EnvLookup& lookup_in) {
  // The code after the check relies on ValidateSecretReference: whatever is not "env:" is cut as
  // if it began with "file:".
  EnvLookup lookup = lookup_in ? lookup_in : config::ProcessEnv();
  std::string ref = trimmed(ref_in);
  if (auto st = state::ValidateSecretReference(ref, "secret reference"); !st) {
    return Fail(st.error());
  }
  if (ref.starts_with("env:")) {
    // Cuts the four characters of "env:", so "env:ADMIN_KEY" reads ADMIN_KEY. A variable with only
    // blanks is reported as not set, because envValue trims.
    std::string name = ref.substr(4);
    std::string value = envValue(lookup, name);
    if (value.empty()) return Fail("environment variable " + name + " is not set");
    return value;
  }
  std::string path = ref.substr(5);
  auto data = base::ReadUserSecretFile(path);
  if (!data) return Fail(base::Error::Wrap(data.error(), "failed to read secret file " + path));
  // Trimming drops the line end that most editors leave in a key file.
  std::string value = trimmed(*data);
  if (value.empty()) return Fail("secret file " + path + " is empty");
  return value;
}

// Gives the reason a reference cannot be used, and nullopt when it looks usable. It does not read
// the file, so one holding just a line end passes here and fails in resolveSecretReference.
std::optional<std::string> secretReferenceAvailable(std::string_view ref_in,
                                                    const EnvLookup& lookup_in) {
  EnvLookup lookup = lookup_in ? lookup_in : config::ProcessEnv();
  std::string ref = trimmed(ref_in);
  if (ref.empty()) return "secret reference is empty";
  if (ref.starts_with("env:")) {
    std::string name = ref.substr(4);
    if (envValue(lookup, name).empty()) return "environment variable " + name + " is not set";
    return std::nullopt;
  }
  // Text without a known prefix is taken as a path here, though resolving it goes through
  // ValidateSecretReference first.
  std::string path = ref.starts_with("file:") ? ref.substr(5) : ref;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "secret file " + path + " does not exist";
  if (st.st_size == 0) return "secret file " + path + " is empty";
  return std::nullopt;
}

// Looks through wrapping errors, so it works on the results of the remote methods. An error
// without an HTTP status, such as a refused scope, is not a 404.
bool isNotFound(const base::Error& err) {
  const auto* re = base::As<adminclient::RequestError>(err);
  return re != nullptr && re->status_code == 404;
}

// Blank text counts as empty and the result is trimmed: {"  ", " a "} gives "a". It returns its
// own string, so temporaries such as the result of envValue may be passed in the list.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    std::string s = trimmed(t);
    if (!s.empty()) return s;
  }
  return "";
}

// An unset variable and a blank one both give an empty string; callers cannot tell them apart.
std::string envValue(const EnvLookup& lookup, std::string_view name) {
  if (!lookup) return "";
  auto v = lookup(name);
  return v ? trimmed(*v) : std::string();
}

Status validateListScope(const std::vector<std::string>& organization_ids,
                         const std::vector<std::string>& workspace_ids, std::string_view tenant_id,
                         std::string_view word) {
  // Counts the kinds of scope, not the ids: one organization id with a tenant id makes 2 and is
  // refused, two organization ids make 1 and are caught below. No scope at all passes.
  int families = (organization_ids.empty() ? 0 : 1) + (workspace_ids.empty() ? 0 : 1) +
                 (trimmed(tenant_id).empty() ? 0 : 1);
  std::string cmd = "runtimes " + std::string(word);
  if (families > 1) {
    return Fail(cmd +
                " accepts exactly one remote scope family: --organization-id, "
                "--workspace-id, or --tenant-id");
  }
  if (organization_ids.size() > 1) {
    return Fail(cmd + " accepts at most one --organization-id for remote listing");
  }
  if (workspace_ids.size() > 1) {
    return Fail(cmd + " accepts at most one --workspace-id for remote listing");
  }
  return base::Ok();
}

// 0 stands for no usable process id, as for a stored 2147483648, which does not fit an int.
// Callers have to test for it, since kill with pid 0 signals the caller's whole process group.
int recordedPID(const state::ProcessRecord& p) {
  return p.pid >= 1 && p.pid <= INT32_MAX ? static_cast<int>(p.pid) : 0;
}

Payload tunnelToMap(const Tunnel& t) {
  // An empty list is written as null, not as [].
  auto list = [](const std::vector<std::string>& v) -> Payload {
    return v.empty() ? Payload(nullptr) : Payload(v);
  };
  return sortedObject({{"id", t.id},
                       {"name", t.name},
                       {"description", t.description},
                       {"organization_ids", list(t.organization_ids)},
                       {"workspace_ids", list(t.workspace_ids)},
                       {"tenant_ids", list(t.tenant_ids)}});
}

Status writeJSON(std::ostream& out, const Payload& value) {
  out << base::MarshalJSONIndent(value) << "\n";
  // Output may still sit in the buffer, so the stream is flushed before it is tested; otherwise a
  // full disk or a closed pipe could go unnoticed.
  out.flush();
  if (!out) return Fail("write standard output: I/O error");
  return base::Ok();
}

Payload sortedObject(std::map<std::string, Payload> members) {
  // The map hands out its members by key, so they are added in sorted order however the caller
  // listed them.
  Payload o = Payload::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

}  // namespace grellix::quarnplugin
