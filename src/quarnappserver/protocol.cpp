// The protocol steps of every start: the initialize handshake and the account read; and the
// handling of the app-server's own lines.
#include "quarnappserver/protocol.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "quarnappserver/bridge.h"
#include "quarnappserver/internal/envelope.h"

namespace grellix::quarnappserver {

using base::Context;
using base::Error;
using base::Fail;
using base::Status;
using nlohmann::json;

namespace {

base::Result<InitializeInfo> decodeInitialize(const std::string& raw) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  InitializeInfo info;
  std::pair<const char*, std::string*> fields[] = {{"user_agent", &info.user_agent},
                                                   {"quarn_home", &info.quarn_home},
                                                   {"platform_family", &info.platform_family},
                                                   {"platform_os", &info.platform_os}};
  for (auto& [key, out] : fields) {
    auto v = internal::TextMember(*obj, key);
    if (!v) return Fail(v.error());
    *out = std::move(*v);
  }
  return info;
}

struct AuthStatus {
  std::string auth_method;
  std::optional<bool> requires_auth;
};

base::Result<AuthStatus> decodeAuthStatus(const std::string& raw) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  auto method = internal::TextMember(*obj, "authMethod");
  if (!method) return Fail(method.error());
  auto requires_auth = internal::BoolMember(*obj, "requiresVelmarAuth");
  if (!requires_auth) return Fail(requires_auth.error());
  return AuthStatus{std::move(*method), *requires_auth};
}

struct AccountRead {
  std::optional<Account> account;
  std::optional<bool> requires_auth;
};

base::Result<AccountRead> decodeAccountRead(const std::string& raw) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  AccountRead out;
  if (auto it = obj->find("account"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail(Error::New("json: cannot unmarshal " + std::string(it->type_name()) +
                             " into field account of type object"));
    }
    Account a;
    std::pair<const char*, std::string*> fields[] = {
        {"type", &a.type}, {"email", &a.email}, {"planType", &a.plan_type}};
    for (auto& [key, dst] : fields) {
      auto v = internal::TextMember(*it, key);
      if (!v) return Fail(v.error());
      *dst = std::move(*v);
    }
    out.account = std::move(a);
  }
  auto requires_auth = internal::BoolMember(*obj, "requiresVelmarAuth");
  if (!requires_auth) return Fail(requires_auth.error());
  out.requires_auth = *requires_auth;
  return out;
}

}  // namespace

Status Bridge::initializeProcess(const Context& ctx) {
  json params = {{"capabilities", nullptr},
                 {"clientInfo",
                  {{"name", kClientName}, {"title", kClientTitle}, {"version", kClientVersion}}}};
  auto result = requestNoEnsure(ctx, "initialize", params);
  if (!result) return Fail(Error::Wrap(result.error(), "initialize"));
  auto info = decodeInitialize(*result);
  if (!info) return Fail(Error::Wrap(info.error(), "decode initialize response"));
  if (auto st = notify(ctx, "initialized", json::object()); !st) {
    return Fail(Error::Wrap(st.error(), "initialized notification"));
  }
  {
    std::unique_lock lock(mu_);
    protocol_.initialize = std::move(*info);
  }
  return refreshAccountState(ctx);
}

Status Bridge::refreshAccountState(const Context& ctx) {
  // The authentication status is a hint: its failure changes nothing and is not reported.
  auto auth =
      requestNoEnsure(ctx, "getAuthStatus", {{"includeToken", false}, {"refreshToken", false}});
  if (auth) {
    if (auto decoded = decodeAuthStatus(*auth)) {
      std::unique_lock lock(mu_);
      protocol_.auth_method = std::move(decoded->auth_method);
      protocol_.requires_auth = decoded->requires_auth;
    }
  }
  auto read = requestNoEnsure(ctx, "account/read", {{"refreshToken", false}});
  if (!read) return Fail(read.error());
  auto account = decodeAccountRead(*read);
  if (!account) return Fail(Error::Wrap(account.error(), "decode account/read response"));
  std::unique_lock lock(mu_);
  protocol_.account = std::move(account->account);
  if (account->requires_auth) protocol_.requires_auth = account->requires_auth;
  return base::Ok();
}

void Bridge::handleEnvelope(const std::string& line, const Envelope& env) {
  // Notifications, the app-server's own requests (never answered) and replies that came
  // after their request gave up (no method).
  Event ev{.source = "notification", .method = env.method, .payload = line};
  if (!env.params.empty()) {
    auto params = json::parse(env.params, nullptr, false);
    if (params.is_object()) {
      std::pair<const char*, std::string*> ids[] = {
          {"threadId", &ev.thread_id}, {"turnId", &ev.turn_id}, {"itemId", &ev.item_id}};
      for (auto& [key, dst] : ids) {
        if (auto it = params.find(key); it != params.end() && it->is_string()) {
          *dst = it->get<std::string>();
        }
      }
    }
  }
  ev.summary = env.method;
  publish(std::move(ev));
}

}  // namespace grellix::quarnappserver
