// The app-server protocol records: what the initialize reply told, the account and
// authentication fields, the device-code login, the current thread and turn, the bridge's
// Snapshot and the parameter and result records of its operations, with their JSON forms
// (snake-case keys; empty texts and absent records left out; unset times written
// "0001-01-01T00:00:00Z").
//
//   nlohmann::ordered_json j = bridge->Snapshot();   // the admin API's form
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace grellix::quarnappserver {

// The client the bridge introduces itself as (the same for every user of the bridge).
inline constexpr const char* kClientName = "grellix-adminui";
inline constexpr const char* kClientTitle = "grellix admin UI";
inline constexpr const char* kClientVersion = "0.1.0";

struct InitializeInfo {
  std::string user_agent;
  std::string quarn_home;
  std::string platform_family;
  std::string platform_os;
  bool operator==(const InitializeInfo&) const = default;
};

struct Account {
  std::string type;
  std::string email;
  std::string plan_type;
  bool operator==(const Account&) const = default;
};

// The last device-code login this bridge started.
struct LoginState {
  bool pending = false;
  std::string type;
  std::string login_id;
  std::string verification_url;
  std::string user_code;
  base::SystemTime started_at{};
  std::string last_error;
  bool operator==(const LoginState&) const = default;
};

struct ThreadState {
  std::string id;
  std::string preview;
  std::string cwd;
  std::string model;
  std::string model_provider;
  std::string approval_policy;
  std::string sandbox;
  base::SystemTime created_at{};
  base::SystemTime updated_at{};
  bool operator==(const ThreadState&) const = default;
};

struct TurnState {
  std::string id;
  std::string thread_id;
  std::string status;
  std::string error;
  base::SystemTime updated_at{};
  bool operator==(const TurnState&) const = default;
};

struct ProtocolState {
  InitializeInfo initialize;
  std::string auth_method;
  std::optional<bool> requires_auth;  // unknown until an answer says
  std::optional<Account> account;
  std::optional<LoginState> login;
  std::optional<ThreadState> thread;
  std::optional<TurnState> turn;
};

// A copy of the bridge's state; the caller may keep and change it.
struct Snapshot {
  std::string command;
  std::vector<std::string> command_args;
  std::string command_cwd;
  pid_t pid = 0;
  bool running = false;
  bool starting = false;
  bool ready = false;
  bool initialized = false;  // equals ready
  std::string last_error;
  base::SystemTime started_at{};
  base::SystemTime last_exit_at{};
  InitializeInfo initialize_info;
  std::string auth_method;
  std::optional<bool> requires_velmar_auth;
  std::optional<Account> account;
  std::optional<LoginState> login;
  std::optional<ThreadState> thread;
  std::optional<TurnState> turn;
};

struct DeviceCodeLoginResult {
  std::string login_id;
  std::string verification_url;
  std::string user_code;
  bool operator==(const DeviceCodeLoginResult&) const = default;
};

// Every text is optional (sent only when not empty).
struct ThreadStartParams {
  std::string cwd;
  std::string model;
  std::string model_provider;
  std::string approval_policy;
  std::string sandbox_type;
  std::string developer_instructions;
};

struct ThreadStartResult {
  std::string thread_id;
  std::string cwd;
  std::string model;
  std::string model_provider;
  std::string approval_policy;
  std::string sandbox;
  std::string thread_preview;
  bool operator==(const ThreadStartResult&) const = default;
};

struct TurnStartParams {
  std::string thread_id;  // empty: the current thread
  // The turn's input items, passed through as given (JSON null when none).
  std::vector<nlohmann::json> input;
  std::string cwd;
  std::string approval_policy;
  std::string sandbox_type;
  std::string model;
  std::string effort;
  std::string summary;
};

struct TurnStartResult {
  std::string turn_id;
  std::string thread_id;
  std::string status;
  bool operator==(const TurnStartResult&) const = default;
};

// The JSON forms of the admin API and `quarn status --json`, members in declared order.
void to_json(nlohmann::ordered_json& j, const InitializeInfo& v);
void to_json(nlohmann::ordered_json& j, const Account& v);
void to_json(nlohmann::ordered_json& j, const LoginState& v);
void to_json(nlohmann::ordered_json& j, const ThreadState& v);
void to_json(nlohmann::ordered_json& j, const TurnState& v);
void to_json(nlohmann::ordered_json& j, const Snapshot& v);
void to_json(nlohmann::ordered_json& j, const DeviceCodeLoginResult& v);
void to_json(nlohmann::ordered_json& j, const ThreadStartResult& v);
void to_json(nlohmann::ordered_json& j, const TurnStartResult& v);

// A point in time as the bridge's JSON writes it: RFC 3339 UTC with as many fractional
// digits as needed; an unset time (the zero value) as "0001-01-01T00:00:00Z".
std::string FormatTime(base::SystemTime t);

// thread/start's spelling: readOnly -> read-only, workspaceWrite -> workspace-write,
// dangerFullAccess -> danger-full-access; anything else trimmed.
std::string NormalizeSandboxType(std::string_view v);
// turn/start's spelling: the reverse mapping; anything else trimmed.
std::string NormalizeTurnSandboxPolicyType(std::string_view v);
// A thread-start result's sandbox: a text, or an object's `type` text; anything else "".
std::string DecodeSandboxType(const nlohmann::json& v);
// Whole seconds since 1970; 0 or less is the unset time.
base::SystemTime UnixSeconds(int64_t seconds);

}  // namespace grellix::quarnappserver
