// The app-server protocol state that every start reads: what the initialize reply told and
// the account and authentication fields of the account read.
#pragma once

#include <optional>
#include <string>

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

struct ProtocolState {
  InitializeInfo initialize;
  std::string auth_method;
  std::optional<bool> requires_auth;  // unknown until an answer says
  std::optional<Account> account;
};

}  // namespace grellix::quarnappserver
