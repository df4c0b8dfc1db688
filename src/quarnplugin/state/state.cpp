#include "quarnplugin/state/state.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "quarnplugin/internal/text.h"

namespace grellix::quarnplugin::state {

namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

using internal::trimmed;

// A variable that is present and not blank, trimmed and cleaned as a path.
std::optional<std::string> envPath(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return base::CleanPath(t);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- decoding: Go's encoding/json rules for our records (field names without regard to
// case, an exact match preferred; unknown fields skipped; null leaves a field as it is; a
// value of the wrong kind fails the whole document).

struct DecodeError {};

void decodeValue(const Json& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw DecodeError{};
  out = v.get<std::string>();
}

void decodeValue(const Json& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) throw DecodeError{};
  out.clear();
  for (const auto& e : v) {
    std::string s;
    decodeValue(e, s);
    out.push_back(std::move(s));
  }
}

void decodeValue(const Json& v, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) throw DecodeError{};
    out = v.get<int64_t>();
    return;
  }
  throw DecodeError{};
}

void decodeValue(const Json& v, uint64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return;
  }
  throw DecodeError{};
}

// ---- the records' fields: the JSON names in declared order, the member, and whether an
// empty string is written all the same. Decoding and encoding both walk these tables.

template <class R>
struct Field {
  std::string_view name;
  std::variant<std::string R::*, std::vector<std::string> R::*, int64_t R::*, uint64_t R::*> member;
  bool always = false;
};

const Field<AliasRecord> kAliasFields[] = {
    {"alias", &AliasRecord::alias, true},
    {"tunnel_id", &AliasRecord::tunnel_id, true},
    {"name", &AliasRecord::name, true},
    {"admin_profile", &AliasRecord::admin_profile},
    {"description", &AliasRecord::description},
    {"organization_ids", &AliasRecord::organization_ids},
    {"workspace_ids", &AliasRecord::workspace_ids},
    {"tenant_ids", &AliasRecord::tenant_ids},
    {"config_path", &AliasRecord::config_path},
    {"profile_name", &AliasRecord::profile_name},
    {"profile_dir", &AliasRecord::profile_dir},
    {"profile_path", &AliasRecord::profile_path},
    {"health_url_file", &AliasRecord::health_url_file},
    {"updated_at", &AliasRecord::updated_at},
};

const Field<ProcessRecord> kProcessFields[] = {
    {"alias", &ProcessRecord::alias, true},
    {"tunnel_id", &ProcessRecord::tunnel_id, true},
    {"config_path", &ProcessRecord::config_path, true},
    {"health_url_file", &ProcessRecord::health_url_file, true},
    {"target_kind", &ProcessRecord::target_kind, true},
    {"target_value", &ProcessRecord::target_value, true},
    {"command", &ProcessRecord::command, true},
    {"started_at", &ProcessRecord::started_at, true},
    {"admin_profile", &ProcessRecord::admin_profile},
    {"profile_name", &ProcessRecord::profile_name},
    {"profile_dir", &ProcessRecord::profile_dir},
    {"profile_path", &ProcessRecord::profile_path},
    {"mode", &ProcessRecord::mode},
    {"session_name", &ProcessRecord::session_name},
    {"pid", &ProcessRecord::pid},
    {"log_path", &ProcessRecord::log_path},
    {"pid_start_time", &ProcessRecord::pid_start_time},
};

const Field<AdminProfile> kAdminProfileFields[] = {
    {"name", &AdminProfile::name, true},
    {"control_plane_base_url", &AdminProfile::control_plane_base_url, true},
    {"admin_key", &AdminProfile::admin_key, true},
    {"updated_at", &AdminProfile::updated_at},
};

// Go's rules: an exact name first, else the first field whose name matches without regard to
// case; unknown members skipped.
template <class R>
R decodeRecord(const Json& obj, std::span<const Field<R>> fields) {
  R r;
  if (obj.is_null()) return r;
  if (!obj.is_object()) throw DecodeError{};
  for (const auto& [key, value] : obj.items()) {
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const Field<R>& f) { return f.name == key; });
    if (field == fields.end()) {
      field = std::find_if(fields.begin(), fields.end(),
                           [&](const Field<R>& f) { return base::EqualFoldASCII(f.name, key); });
    }
    if (field == fields.end()) continue;
    std::visit([&](auto member) { decodeValue(value, r.*member); }, field->member);
  }
  return r;
}

template <class Record>
std::map<std::string, Record> decodeMap(const Json& doc, std::span<const Field<Record>> fields) {
  std::map<std::string, Record> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) throw DecodeError{};
  for (const auto& [key, value] : doc.items()) out[key] = decodeRecord(value, fields);
  return out;
}

base::Error notJSON(const std::string& path) {
  return NewError("state file " + path + " is not valid JSON-compatible YAML; repair or remove it");
}

// The file's bytes; nullopt when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrorKind::kNotFound)) return std::nullopt;
    return Fail(base::Error::Wrap(data.error(), "read state file " + path));
  }
  return std::optional<std::string>(std::move(*data));
}

template <class Record>
Result<std::map<std::string, Record>> loadRecords(const std::string& root, std::string_view file,
                                                  std::span<const Field<Record>> fields) {
  std::string path = StateFilePath(root, file);
  auto data = readStateFile(path);
  if (!data) return Fail(data.error());
  if (!*data) return std::map<std::string, Record>{};
  auto doc = base::ParseJSON(**data);
  if (!doc) return Fail(notJSON(path));
  try {
    return decodeMap(*doc, fields);
  } catch (const DecodeError&) {
    return Fail(notJSON(path));
  }
}

// ---- encoding

// Empty strings, lists and zero numbers are left out unless the field is always written.
void encodeValue(OJson& o, const std::string& key, const std::string& v, bool always) {
  if (always || !v.empty()) o[key] = v;
}
void encodeValue(OJson& o, const std::string& key, const std::vector<std::string>& v, bool) {
  if (!v.empty()) o[key] = v;
}
template <class N>
requires std::is_integral_v<N>
void encodeValue(OJson& o, const std::string& key, N v, bool) {
  if (v != 0) o[key] = v;
}

template <class R>
OJson encodeRecord(const R& r, std::span<const Field<R>> fields) {
  OJson o = OJson::object();
  for (const auto& f : fields) {
    std::visit([&](auto member) { encodeValue(o, std::string(f.name), r.*member, f.always); },
               f.member);
  }
  return o;
}

template <class Record>
OJson encodeMap(const std::map<std::string, Record>& m, std::span<const Field<Record>> fields) {
  OJson o = OJson::object();
  for (const auto& [key, rec] : m) o[key] = encodeRecord(rec, fields);  // std::map: sorted keys
  return o;
}

std::string documentText(const OJson& doc) { return base::MarshalJSONIndent(doc) + "\n"; }

Status saveStateFile(const std::string& root, std::string_view file, const std::string& text) {
  std::string path = StateFilePath(root, file);
  if (auto st = base::MkdirAll(root, 0755); !st) {
    return Fail(base::Error::Wrap(st.error(), "create state directory for " + path));
  }
  // A unique temporary file in the same directory, then a rename: readers see the old or the
  // new file, never a mix, even when two writers race.
  if (auto st = base::WriteFile(path, text, 0600, base::FileModeRule::kExact); !st) {
    return Fail(base::Error::Wrap(st.error(), "write state file " + path));
  }
  return Ok();
}

}  // namespace

base::Error NewError(std::string text) {
  std::string t = text;
  return base::Error::New(std::move(text), base::ErrorKind::kInvalidArgument)
      .WithPayload(Error{std::move(t)});
}

bool IsValidationError(const base::Error& err) { return base::As<Error>(err) != nullptr; }

std::string PlatformHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

std::string ResolveRoot(const EnvLookup& lookup_in, const HomeDirFunc& home_in) {
  EnvLookup lookup = lookup_in ? lookup_in : config::ProcessEnv();
  HomeDirFunc home = home_in ? home_in : HomeDirFunc(PlatformHomeDir);
  if (auto dir = envPath(lookup, "GRELLIX_STATE_DIR")) return *dir;
  auto quarn_home = envPath(lookup, "QUARN_HOME");
  auto home_env = envPath(lookup, "HOME");
  std::vector<std::string> legacy;
  if (quarn_home) legacy.push_back(base::JoinPath({*quarn_home, "lumbra"}));
  if (home_env) {
    legacy.push_back(base::JoinPath({*home_env, ".quarn", "lumbra"}));
    legacy.push_back(base::JoinPath({*home_env, ".grellix"}));
  }
  for (const auto& dir : legacy) {
    if (isDir(dir)) return dir;
  }
  if (auto xdg = envPath(lookup, "XDG_STATE_HOME")) return base::JoinPath({*xdg, "grellix"});
  if (home_env) return base::JoinPath({*home_env, ".local", "state", "grellix"});
  std::string platform_home = trimmed(home());
  if (!platform_home.empty()) return base::JoinPath({platform_home, ".local", "state", "grellix"});
  return ".grellix";
}

Status EnsureDirs(const std::string& root) {
  for (std::string_view sub : {"", "configs", "health", "logs"}) {
    std::string dir = sub.empty() ? root : base::JoinPath({root, sub});
    if (auto st = base::MkdirAll(dir, 0755); !st) {
      return Fail(base::Error::Wrap(st.error(), "create state directory " + dir));
    }
  }
  return Ok();
}

Result<std::string> NormalizeAlias(std::string_view text) {
  std::string lowered = base::ToLower(base::TrimSpace(text));
  std::string out;
  bool pending_dash = false;
  for (char c : lowered) {
    if (c == '_') c = '-';
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep || c == '-') {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    out += c;
  }
  if (out.empty()) return Fail(NewError("alias must contain at least one ASCII letter or number"));
  return out;
}

Status CheckNewNameLength(std::string_view normalized, std::string_view what) {
  if (normalized.size() <= kMaxAliasLength) return Ok();
  return Fail(NewError(std::string(what) + " must be at most " + std::to_string(kMaxAliasLength) +
                       " characters after normalisation"));
}

std::string UTCNow() {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return base::FormatRFC3339(now, base::TimePrecision::kSeconds);
}

std::string StateFilePath(const std::string& root, std::string_view file) {
  return base::JoinPath({root, file});
}

Result<AliasMap> LoadAliases(const std::string& root) {
  return loadRecords<AliasRecord>(root, kAliasesFile, kAliasFields);
}

Result<ProcessMap> LoadProcesses(const std::string& root) {
  return loadRecords<ProcessRecord>(root, kProcessesFile, kProcessFields);
}

std::string EncodeAliases(const AliasMap& aliases) {
  return documentText(encodeMap<AliasRecord>(aliases, kAliasFields));
}

std::string EncodeProcesses(const ProcessMap& processes) {
  return documentText(encodeMap<ProcessRecord>(processes, kProcessFields));
}

std::string EncodeAdminProfiles(const std::string& active, const AdminProfileMap& profiles) {
  OJson doc = OJson::object();
  doc["active_profile"] = active;
  doc["profiles"] = encodeMap<AdminProfile>(profiles, kAdminProfileFields);
  return documentText(doc);
}

Status SaveAliases(const std::string& root, const AliasMap& aliases) {
  return saveStateFile(root, kAliasesFile, EncodeAliases(aliases));
}

Status SaveProcesses(const std::string& root, const ProcessMap& processes) {
  return saveStateFile(root, kProcessesFile, EncodeProcesses(processes));
}

Status SaveAdminProfiles(const std::string& root, const std::string& active,
                         const AdminProfileMap& profiles) {
  return saveStateFile(root, kAdminProfilesFile, EncodeAdminProfiles(active, profiles));
}

Result<AdminProfilesFile> LoadAdminProfiles(const std::string& root) {
  std::string path = StateFilePath(root, kAdminProfilesFile);
  auto data = readStateFile(path);
  if (!data) return Fail(data.error());
  AdminProfilesFile out;
  if (!*data) return out;
  auto doc = base::ParseJSON(**data);
  if (!doc || !(doc->is_object() || doc->is_null())) return Fail(notJSON(path));
  if (doc->is_null()) return out;
  if (auto it = doc->find("active_profile"); it != doc->end()) {
    if (!it->is_string()) {
      return Fail(NewError("state file " + path + " must contain a string active_profile"));
    }
    out.active_profile = it->get<std::string>();
  }
  base::Error no_profiles = NewError("state file " + path + " must contain a profiles object");
  try {
    if (auto it = doc->find("profiles"); it != doc->end()) {
      out.profiles = decodeMap<AdminProfile>(*it, kAdminProfileFields);
      return out;
    }
    // The legacy flat form: every other member is a profile.
    for (const auto& [key, value] : doc->items()) {
      if (key == "active_profile") continue;
      out.profiles[key] = decodeRecord<AdminProfile>(value, kAdminProfileFields);
    }
  } catch (const DecodeError&) {
    return Fail(no_profiles);
  }
  return out;
}

std::string HistoryLine(std::string_view time, std::string_view action, std::string_view alias,
                        std::string_view tunnel_id, std::string_view detail) {
  std::string id = trimmed(tunnel_id).empty() ? std::string("-") : std::string(tunnel_id);
  std::string line = "- " + std::string(time) + " action=" + std::string(action) +
                     " alias=" + std::string(alias) + " tunnel_id=" + id;
  std::string d(detail);
  for (char& c : d) {
    if (c == '\n') c = ' ';
  }
  d = trimmed(d);
  if (!d.empty()) line += " detail=" + d;
  return line + "\n";
}

Status AppendHistory(const std::string& root, std::string_view action, std::string_view alias,
                     std::string_view tunnel_id, std::string_view detail) {
  if (auto st = EnsureDirs(root); !st) return st;
  std::string path = StateFilePath(root, kHistoryFile);
  std::string line = HistoryLine(UTCNow(), action, alias, tunnel_id, detail);
  if (auto st = base::AppendFile(path, line, 0600); !st) {
    return Fail(base::Error::Wrap(st.error(), "append history " + path));
  }
  return Ok();
}

AliasRecord AliasRecordFromTunnel(std::string alias, std::string tunnel_id, std::string name,
                                  std::string description,
                                  std::vector<std::string> organization_ids,
                                  std::vector<std::string> workspace_ids,
                                  std::vector<std::string> tenant_ids, std::string admin_profile,
                                  std::string config_path, std::string profile_name,
                                  std::string profile_dir, std::string profile_path,
                                  std::string health_url_file) {
  AliasRecord r;
  r.alias = std::move(alias);
  r.tunnel_id = std::move(tunnel_id);
  r.name = std::move(name);
  r.description = std::move(description);
  r.organization_ids = std::move(organization_ids);
  r.workspace_ids = std::move(workspace_ids);
  r.tenant_ids = std::move(tenant_ids);
  r.admin_profile = std::move(admin_profile);
  r.config_path = std::move(config_path);
  r.profile_name = std::move(profile_name);
  r.profile_dir = std::move(profile_dir);
  r.profile_path = std::move(profile_path);
  r.health_url_file = std::move(health_url_file);
  r.updated_at = UTCNow();
  return r;
}

RootLock& RootLock::operator=(RootLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

Result<RootLock> LockRoot(const std::string& root) {
  if (!isDir(root)) return RootLock();
  std::string path = base::JoinPath({root, ".lock"});
  // Close-on-exec: a runtime or tmux server started while the lock is held must not keep it.
  // Nothing is written to it; opened as an own file, a FIFO or link there is refused.
  auto fd = base::OpenAppendFile(path, 0600);
  if (!fd) return Fail(base::Error::Wrap(fd.error(), "lock state"));
  while (::flock(fd->Get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(base::Error::Wrap(base::PathError("flock", path, errno), "lock state"));
  }
  return RootLock(fd->Release());
}

Result<LockedState> LockAndLoad(const std::string& root, StateFiles files) {
  LockedState st;
  auto lock = LockRoot(root);
  if (!lock) return Fail(lock.error());
  st.lock = std::move(*lock);
  // Under the lock, what a killed writer left of the files this command reads goes first.
  for (auto [wanted, file] : {std::pair{files.aliases, kAliasesFile},
                              {files.processes, kProcessesFile},
                              {files.admin_profiles, kAdminProfilesFile}}) {
    if (wanted && isDir(root)) base::RemoveLeftTemporaries(root, file);
  }
  if (files.aliases) {
    auto aliases = LoadAliases(root);
    if (!aliases) return Fail(aliases.error());
    st.aliases = std::move(*aliases);
  }
  if (files.processes) {
    auto processes = LoadProcesses(root);
    if (!processes) return Fail(processes.error());
    st.processes = std::move(*processes);
  }
  if (files.admin_profiles) {
    auto profiles = LoadAdminProfiles(root);
    if (!profiles) return Fail(profiles.error());
    st.admin_profiles = std::move(*profiles);
  }
  return st;
}

}  // namespace grellix::quarnplugin::state
