// The protocol on top of the line transport: the initialize handshake and the account read
// of every start, device-code login, threads, turns, item injection, the handling of the
// app-server's own lines and the snapshot.
#include "quarnappserver/protocol.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "quarnappserver/bridge.h"
#include "quarnappserver/internal/envelope.h"
#include "quarnappserver/internal/sync.h"

namespace grellix::quarnappserver {

using base::Context;
using base::Error;
using base::Fail;
using base::Status;
using nlohmann::json;

namespace {

// Turns the raw initialize reply into a record. It works on a local copy, so a member of the wrong
// kind fails the whole decode and no half-filled record reaches the stored state.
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

// The two facts taken from getAuthStatus, held apart from the stored state so that both are
// decoded before either is written.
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

// An empty account means the reply named none, which refreshAccountState stores as such and so
// clears an earlier account.
struct AccountRead {
  std::optional<Account> account;
  std::optional<bool> requires_auth;
};

base::Result<AccountRead> decodeAccountRead(const std::string& raw) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  AccountRead out;
  // A missing account and a null one are both accepted and leave the optional empty. Any other
  // kind than an object is an error: "account": 5 gives "json: cannot unmarshal number into field
  // account of type object".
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

// Runs the handshake in its fixed order: the initialize request, the decoding of its reply, the
// initialized notification, then the first account read. A failure at any step ends it with an
// error that names the step.
Status Bridge::initializeProcess(const Context& ctx) {
  json params = {{"capabilities", nullptr},
                 {"clientInfo",
                  {{"name", kClientName}, {"title", kClientTitle}, {"version", kClientVersion}}}};
  auto result = requestNoEnsure(ctx, "initialize", params);
  // rfind with position 0 can match only at the start, so this is a prefix test. It keeps the text
  // from reading "initialize: initialize: ...".
  if (!result) {
    // An error reply (or the exit) already reads "initialize: ...".
    if (result.error().what().rfind("initialize: ", 0) == 0) return Fail(result.error());
    return Fail(Error::Wrap(result.error(), "initialize"));
  }
  auto info = decodeInitialize(*result);
  if (!info) return Fail(Error::Wrap(info.error(), "decode initialize response"));
  if (auto st = notify(ctx, "initialized", json::object()); !st) {
    return Fail(Error::Wrap(st.error(), "initialized notification"));
  }
  {
    // The block drops mu_ before refreshAccountState, which locks it itself; holding it across the
    // call would lock it twice on one thread.
    std::unique_lock lock(mu_);
    protocol_.initialize = std::move(*info);
  }
  // An account read that fails makes the whole initialization fail, although the initialize record
  // is stored by then.
  return refreshAccountState(ctx);
}

// Asks for the authentication status and then the account, and is used both by the handshake and
// by the background refresh. Both requests run without mu_, which is taken only to store the
// decoded answers, so callers must not hold it.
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
  // Assigned even when empty, so an account that is gone from the reply also disappears from the
  // snapshot.
  protocol_.account = std::move(account->account);
  // Overwrites only when this reply carries the flag. If getAuthStatus said true and account/read
  // says nothing, true stays.
  if (account->requires_auth) protocol_.requires_auth = account->requires_auth;
  return base::Ok();
}

// ---- JSON forms ----

std::string FormatTime(base::SystemTime t) {
  // The clock's zero value doubles as "unset", so the first instant of 1970 cannot be written as a
  // time of its own.
  if (t == base::SystemTime{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339(t, base::TimePrecision::kNanos);
}

namespace {

void text(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Starting from an explicit object makes a record with only empty texts come out as {} and not as
// null. The other record forms below do the same.
void to_json(nlohmann::ordered_json& j, const InitializeInfo& v) {
  j = nlohmann::ordered_json::object();
  text(j, "user_agent", v.user_agent);
  text(j, "quarn_home", v.quarn_home);
  text(j, "platform_family", v.platform_family);
  text(j, "platform_os", v.platform_os);
}

void to_json(nlohmann::ordered_json& j, const Account& v) {
  j = nlohmann::ordered_json::object();
  text(j, "type", v.type);
  text(j, "email", v.email);
  text(j, "plan_type", v.plan_type);
}

// pending and started_at are written whatever their value; a reader has to take any other missing
// key as an empty text.
void to_json(nlohmann::ordered_json& j, const LoginState& v) {
  j = nlohmann::ordered_json::object();
  j["pending"] = v.pending;
  text(j, "type", v.type);
  text(j, "login_id", v.login_id);
  text(j, "verification_url", v.verification_url);
  text(j, "user_code", v.user_code);
  j["started_at"] = FormatTime(v.started_at);
  text(j, "last_error", v.last_error);
}

void to_json(nlohmann::ordered_json& j, const ThreadState& v) {
  j = nlohmann::ordered_json::object();
  text(j, "id", v.id);
  text(j, "preview", v.preview);
  text(j, "cwd", v.cwd);
  text(j, "model", v.model);
  text(j, "model_provider", v.model_provider);
  text(j, "approval_policy", v.approval_policy);
  text(j, "sandbox", v.sandbox);
  j["created_at"] = FormatTime(v.created_at);
  j["updated_at"] = FormatTime(v.updated_at);
}

void to_json(nlohmann::ordered_json& j, const TurnState& v) {
  j = nlohmann::ordered_json::object();
  text(j, "id", v.id);
  text(j, "thread_id", v.thread_id);
  text(j, "status", v.status);
  text(j, "error", v.error);
  j["updated_at"] = FormatTime(v.updated_at);
}

// ordered_json keeps insertion order, so the order of these statements is the order of the output.
// A new member belongs at the place where the struct declares it.
void to_json(nlohmann::ordered_json& j, const Snapshot& v) {
  j = nlohmann::ordered_json::object();
  j["command"] = v.command;
  if (!v.command_args.empty()) j["command_args"] = v.command_args;
  text(j, "command_cwd", v.command_cwd);
  // Process id 0 stands for "no process" and is left out.
  if (v.pid != 0) j["pid"] = v.pid;
  j["running"] = v.running;
  j["starting"] = v.starting;
  j["ready"] = v.ready;
  j["initialized"] = v.initialized;
  text(j, "last_error", v.last_error);
  j["started_at"] = FormatTime(v.started_at);
  j["last_exit_at"] = FormatTime(v.last_exit_at);
  // Written even before a handshake has filled it, then as an empty object.
  j["initialize_info"] = v.initialize_info;
  text(j, "auth_method", v.auth_method);
  // Three states survive here: true and false are both written, and only "unknown" leaves the key
  // out. Testing the value instead of the optional would lose false.
  if (v.requires_velmar_auth) j["requires_velmar_auth"] = *v.requires_velmar_auth;
  if (v.account) j["account"] = *v.account;
  if (v.login) j["login"] = *v.login;
  if (v.thread) j["thread"] = *v.thread;
  if (v.turn) j["turn"] = *v.turn;
}

// All three keys are written even when their text is empty, unlike in the forms built with text().
void to_json(nlohmann::ordered_json& j, const DeviceCodeLoginResult& v) {
  j = {{"login_id", v.login_id},
       {"verification_url", v.verification_url},
       {"user_code", v.user_code}};
}

void to_json(nlohmann::ordered_json& j, const ThreadStartResult& v) {
  j = nlohmann::ordered_json::object();
  j["thread_id"] = v.thread_id;
  text(j, "cwd", v.cwd);
  text(j, "model", v.model);
  text(j, "model_provider", v.model_provider);
  text(j, "approval_policy", v.approval_policy);
  text(j, "sandbox", v.sandbox);
  text(j, "thread_preview", v.thread_preview);
}

void to_json(nlohmann::ordered_json& j, const TurnStartResult& v) {
  j = nlohmann::ordered_json::object();
  j["turn_id"] = v.turn_id;
  j["thread_id"] = v.thread_id;
  text(j, "status", v.status);
}

// ---- Spellings and times ----

std::string NormalizeSandboxType(std::string_view v) {
  // The comparison is exact and case-sensitive after trimming: " readOnly " becomes "read-only",
  // while "readonly" passes through unchanged. An empty value stays empty, which makes StartThread
  // leave the parameter out.
  std::string t(base::TrimSpace(v));
  if (t == "readOnly") return "read-only";
  if (t == "workspaceWrite") return "workspace-write";
  if (t == "dangerFullAccess") return "danger-full-access";
  return t;
}

// An empty result tells StartTurn to send no sandboxPolicy at all.
std::string NormalizeTurnSandboxPolicyType(std::string_view v) {
  std::string t(base::TrimSpace(v));
  if (t == "read-only") return "readOnly";
  if (t == "workspace-write") return "workspaceWrite";
  if (t == "danger-full-access") return "dangerFullAccess";
  return t;
}

// Returns the spelling as it was given; decodeThreadStart normalizes it afterwards. {"type":
// "workspaceWrite"} yields "workspaceWrite" here and "workspace-write" in the thread record.
std::string DecodeSandboxType(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

base::SystemTime UnixSeconds(int64_t seconds) {
  if (seconds <= 0) return base::SystemTime{};
  return base::SystemTime(std::chrono::seconds(seconds));
}

// ---- Decoding results and notifications ----

namespace {

base::SystemTime Now() { return std::chrono::system_clock::now(); }

// Reads texts of obj into the given places; the first type error wins.
Status readTexts(const json& obj, std::initializer_list<std::pair<const char*, std::string*>> f) {
  // Entries before the failing one have already been written, so after an error the caller has to
  // discard the record it was filling.
  for (const auto& [key, dst] : f) {
    auto v = internal::TextMember(obj, key);
    if (!v) return Fail(v.error());
    *dst = std::move(*v);
  }
  return base::Ok();
}

// {id, preview, cwd, createdAt, updatedAt}
base::Result<ThreadState> decodeThread(const json& obj) {
  // Shared by the thread/start reply and the thread/started notification. Model, provider,
  // approval policy and sandbox are not part of this object and stay empty unless
  // decodeThreadStart adds them.
  ThreadState t;
  if (auto st = readTexts(obj, {{"id", &t.id}, {"preview", &t.preview}, {"cwd", &t.cwd}}); !st) {
    return Fail(st.error());
  }
  auto created = internal::IntMember(obj, "createdAt");
  if (!created) return Fail(created.error());
  auto updated = internal::IntMember(obj, "updatedAt");
  if (!updated) return Fail(updated.error());
  t.created_at = UnixSeconds(*created);
  t.updated_at = UnixSeconds(*updated);
  return t;
}

base::Result<ThreadState> decodeThreadStart(const std::string& raw) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  auto thread_obj = internal::ObjectMember(*obj, "thread");
  if (!thread_obj) return Fail(thread_obj.error());
  auto t = decodeThread(*thread_obj);
  if (!t) return t;
  // These members are read from the reply itself, beside the "thread" object and not inside it.
  if (auto st = readTexts(*obj, {{"model", &t->model},
                                 {"modelProvider", &t->model_provider},
                                 {"approvalPolicy", &t->approval_policy}});
      !st) {
    return Fail(st.error());
  }
  // Looked up directly because the sandbox may be a text or an object, and a text-only read would
  // reject the second form. An unusable value becomes an empty text, not an error.
  auto sb = obj->find("sandbox");
  t->sandbox = NormalizeSandboxType(sb == obj->end() ? std::string() : DecodeSandboxType(*sb));
  return t;
}

// Fills only the four texts; pending and started_at stay as the caller set them.
Status decodeLoginStart(const std::string& raw, LoginState* login) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  return readTexts(*obj, {{"type", &login->type},
                          {"loginId", &login->login_id},
                          {"verificationUrl", &login->verification_url},
                          {"userCode", &login->user_code}});
}

// Leaves thread_id alone, since StartTurn has already set it from its own request.
Status decodeTurnStart(const std::string& raw, TurnState* turn) {
  auto obj = internal::DecodeObject(raw);
  if (!obj) return Fail(obj.error());
  auto t = internal::ObjectMember(*obj, "turn");
  if (!t) return Fail(t.error());
  return readTexts(*t, {{"id", &turn->id}, {"status", &turn->status}});
}

struct TurnRead {
  std::string thread_id;
  std::string id;
  std::string status;
  std::string error;
};

// {threadId, turn {id, status, error {message}}}, with the top-level turnId and status as
// fallbacks.
base::Result<TurnRead> decodeTurnParams(const json& params) {
  TurnRead r;
  if (!params.is_object()) return Fail(Error::New("params are not an object"));
  if (auto st = readTexts(params, {{"threadId", &r.thread_id}}); !st) return Fail(st.error());
  auto turn = internal::ObjectMember(params, "turn");
  if (!turn) return Fail(turn.error());
  if (auto st = readTexts(*turn, {{"id", &r.id}, {"status", &r.status}}); !st) {
    return Fail(st.error());
  }
  auto err = internal::ObjectMember(*turn, "error");
  if (!err) return Fail(err.error());
  if (auto st = readTexts(*err, {{"message", &r.error}}); !st) return Fail(st.error());
  // The fallback is read only when the nested id is empty. With turnId "u1" and an empty turn
  // object the id becomes "u1"; with a nested id present, turnId is not looked at, so even a wrong
  // kind there does no harm.
  if (r.id.empty()) {
    if (auto st = readTexts(params, {{"turnId", &r.id}}); !st) return Fail(st.error());
  }
  if (r.status.empty()) {
    if (auto st = readTexts(params, {{"status", &r.status}}); !st) return Fail(st.error());
  }
  return r;
}

// The one way the app-server's own lines are read where a member of the wrong kind only
// means "not given": a member of an object, or nullptr.
const json* memberOf(const json& obj, std::string_view key) {
  // The returned pointer refers into obj and is valid only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A text member, "" for anything else.
std::string textOf(const json& obj, std::string_view key) {
  const json* v = memberOf(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Upper bound on parked login completions. Once eight are waiting, onLoginCompleted drops further
// ones, so a stream of them cannot grow the list.
constexpr size_t kEarlyLoginLimit = 8;

// account/login/start: the new login, pending.
base::Result<LoginState> requestDeviceCodeLogin(Bridge& bridge, const Context& ctx) {
  // Performs the request and checks the reply without touching the stored login;
  // StartDeviceCodeLogin decides what to store.
  auto raw = bridge.request(ctx, "account/login/start", {{"type", "pelloraDeviceCode"}});
  if (!raw) return Fail(raw.error());
  LoginState login{.pending = true};
  if (auto st = decodeLoginStart(*raw, &login); !st) {
    return Fail(Error::Wrap(st.error(), "decode device-code login response"));
  }
  // A reply of another login type is refused, because the caller hands out a verification URL and
  // a user code that belong to this type.
  if (login.type != "pelloraDeviceCode") {
    return Fail(Error::New("unexpected login response type " + base::Quote(login.type)));
  }
  login.started_at = Now();
  return login;
}

// The outcome of account/login/completed on the login it belongs to.
void settleLogin(LoginState* login, bool success, std::string error) {
  // Used for a completion that arrives after the login is stored and for one that was parked
  // before it.
  login->pending = false;
  login->last_error = std::move(error);
  // A failure without a text still ends a waiting login.
  if (!success && login->last_error.empty()) login->last_error = "device-code login failed";
}

// Accepts both spellings of cancelled and ignores surrounding spaces, but not case. Anything else,
// the empty status included, counts as still open.
bool terminalStatus(std::string_view status) {
  auto s = base::TrimSpace(status);
  return s == "failed" || s == "cancelled" || s == "canceled" || s == "completed";
}

}  // namespace

// ---- Operations ----

base::Result<DeviceCodeLoginResult> Bridge::StartDeviceCodeLogin(const Context& ctx) {
  {
    // Counted before the request goes out, so that a completion overtaking the reply finds
    // login_starts_ above zero and is parked by onLoginCompleted instead of dropped.
    std::unique_lock lock(mu_);
    ++login_starts_;
  }
  // mu_ is free during the request, because the handling of incoming notifications needs it. A
  // failed request leaves the previously stored login in place.
  auto login = requestDeviceCodeLogin(*this, ctx);
  bool refresh = false;
  {
    std::unique_lock lock(mu_);
    if (login) {
      // The completion may have been read before this reply.
      auto early = std::find_if(early_logins_.begin(), early_logins_.end(), [&](const auto& c) {
        // A parked completion without an id matches whichever login asks first; one with an id
        // matches only that login.
        return !c.login_id || *c.login_id == login->login_id;
      });
      if (early != early_logins_.end()) {
        // Settled before it is stored, so a snapshot does not show an already finished login as
        // pending.
        settleLogin(&*login, early->success, early->error);
        refresh = early->success;
        early_logins_.erase(early);
      }
      protocol_.login = *login;
    }
    // Runs on success and on failure alike, or the count would never return to zero. With two
    // starts under way, the first to finish takes it from 2 to 1 and leaves the remaining
    // completions for the second; the step to 0 clears them.
    if (--login_starts_ == 0) early_logins_.clear();
  }
  // Called after the block because refreshAccountInBackground takes mu_ itself.
  if (refresh) refreshAccountInBackground();
  if (!login) return Fail(login.error());
  return DeviceCodeLoginResult{login->login_id, login->verification_url, login->user_code};
}

Status Bridge::CancelLogin(const Context& ctx, std::string_view login_id) {
  std::string id(base::TrimSpace(login_id));
  // Without a given id the stored login is meant, whether or not it is still pending. The shared
  // lock ends with this block, before the request is sent.
  if (id.empty()) {
    std::shared_lock lock(mu_);
    if (protocol_.login) id = protocol_.login->login_id;
  }
  if (id.empty()) return Fail(Error::New("login id is required"));
  auto raw = request(ctx, "account/login/cancel", {{"loginId", id}});
  if (!raw) return Fail(raw.error());
  std::unique_lock lock(mu_);
  // Compared again because another login may have been stored while the request was running; that
  // one must stay pending.
  if (protocol_.login && protocol_.login->login_id == id) protocol_.login->pending = false;
  return base::Ok();
}

// Starts a thread and makes it the current one, which StartTurn then uses when it is given no
// thread id. The stored state changes only after the reply has been decoded and found to carry an
// id.
base::Result<ThreadStartResult> Bridge::StartThread(const Context& ctx,
                                                    const ThreadStartParams& p) {
  // Done before the request's timeout is set up, so the time spent starting does not count against
  // it.
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  auto timeout = boundedTimeout(ctx, opts_.request_timeout);
  auto [rctx, cancel] = Context::WithTimeout(ctx, timeout);
  json params = {
      {"ephemeral", true}, {"experimentalRawEvents", false}, {"persistExtendedHistory", false}};
  auto put = [&](const char* key, const std::string& v) {
    // An empty setting is left out of the request altogether, not sent as an empty text.
    if (!v.empty()) params[key] = v;
  };
  put("cwd", p.cwd);
  put("model", p.model);
  put("modelProvider", p.model_provider);
  put("approvalPolicy", p.approval_policy);
  put("sandbox", NormalizeSandboxType(p.sandbox_type));
  put("developerInstructions", p.developer_instructions);
  auto raw = request(rctx, "thread/start", params);
  // Called before the result is looked at, so the timeout context is released on both paths. The
  // timeout value is kept for the error text.
  cancel();
  if (!raw) return Fail(stageRequestError("thread/start", timeout, raw.error()));
  auto thread = decodeThreadStart(*raw);
  if (!thread) return Fail(Error::Wrap(thread.error(), "decode thread/start response"));
  if (thread->id.empty())
    return Fail(Error::New("thread/start response did not include thread.id"));
  // Copied out before the record is moved into the state below; swapping the two steps would
  // return emptied texts.
  ThreadStartResult out{thread->id,
                        thread->cwd,
                        thread->model,
                        thread->model_provider,
                        thread->approval_policy,
                        thread->sandbox,
                        thread->preview};
  std::unique_lock lock(mu_);
  protocol_.thread = std::move(*thread);
  // The stored turn belonged to the previous thread.
  protocol_.turn.reset();
  return out;
}

base::Result<TurnStartResult> Bridge::StartTurn(const Context& ctx, const TurnStartParams& p) {
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  // An id given by the caller wins over the current thread, and a blank one counts as not given.
  std::string thread_id(base::TrimSpace(p.thread_id));
  if (thread_id.empty()) {
    std::shared_lock lock(mu_);
    if (protocol_.thread) thread_id = protocol_.thread->id;
  }
  if (thread_id.empty()) return Fail(Error::New("thread id is required"));
  auto timeout = boundedTimeout(ctx, opts_.request_timeout);
  auto [rctx, cancel] = Context::WithTimeout(ctx, timeout);
  json params = {{"threadId", thread_id}};
  params["input"] = p.input.empty() ? json(nullptr) : json(p.input);
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) params[key] = v;
  };
  put("cwd", p.cwd);
  put("approvalPolicy", p.approval_policy);
  if (auto type = NormalizeTurnSandboxPolicyType(p.sandbox_type); !type.empty()) {
    // turn/start takes the sandbox as an object with a type, where thread/start takes a plain
    // text; hence the two spellings.
    params["sandboxPolicy"] = {{"type", type}};
  }
  put("model", p.model);
  put("effort", p.effort);
  put("summary", p.summary);
  auto raw = request(rctx, "turn/start", params);
  cancel();
  if (!raw) return Fail(stageRequestError("turn/start", timeout, raw.error()));
  TurnState turn{.thread_id = thread_id};
  if (auto st = decodeTurnStart(*raw, &turn); !st) {
    return Fail(Error::Wrap(st.error(), "decode turn/start response"));
  }
  if (turn.id.empty()) return Fail(Error::New("turn/start response did not include turn.id"));
  turn.updated_at = Now();
  std::unique_lock lock(mu_);
  // A turn/completed that overtook this reply is not undone.
  if (protocol_.turn && protocol_.turn->id == turn.id && terminalStatus(protocol_.turn->status)) {
    turn.status = protocol_.turn->status;
    turn.error = protocol_.turn->error;
    turn.updated_at = protocol_.turn->updated_at;
  }
  // Copied, not moved, since the result on the next line still reads it.
  protocol_.turn = turn;
  return TurnStartResult{turn.id, turn.thread_id, turn.status};
}

Status Bridge::InjectThreadItems(const Context& ctx, std::string_view thread_id,
                                 const std::vector<json>& items) {
  if (auto st = EnsureStarted(ctx); !st) return st;
  std::string id(base::TrimSpace(thread_id));
  // Unlike StartTurn, this does not fall back to the current thread.
  if (id.empty()) return Fail(Error::New("thread id is required"));
  // Nothing to inject counts as success and sends no request, though the process has been started
  // and the id checked by then.
  if (items.empty()) return base::Ok();
  auto raw = request(ctx, "thread/inject_items", {{"items", items}, {"threadId", id}});
  if (!raw) return Fail(raw.error());
  return base::Ok();
}

// ---- The app-server's own lines ----

void Bridge::refreshAccountInBackground() {
  {
    // Keeps at most one refresh task at a time. A call during a running refresh only sets
    // refresh_again_, so three such calls lead to one more round, not three.
    std::unique_lock lock(mu_);
    if (closing_) return;
    if (refreshing_) {
      refresh_again_ = true;
      return;
    }
    refreshing_ = true;
  }
  tasks_->Go([this] {
    for (;;) {
      // Each round gets a full time budget of its own, bounded by the bridge's life_ context.
      auto [ctx, cancel] = Context::WithTimeout(life_, opts_.refresh_budget);
      (void)refreshAccountState(ctx);  // errors here are dropped
      cancel();
      std::unique_lock lock(mu_);
      // The check and the clearing of refreshing_ happen under one lock. Were they apart, a call
      // between them would set refresh_again_ for a task that is already leaving, and its refresh
      // would be lost.
      if (!refresh_again_ || closing_) {
        refreshing_ = false;
        refresh_again_ = false;
        return;
      }
      // Cleared before the next round starts, so a call that arrives during that round asks for
      // yet another one. The lock ends with the loop body, before the requests.
      refresh_again_ = false;
    }
  });
}

namespace {

// {error: {message}}: the message when it is a text, else "turn error".
std::string errorSummary(const json& params) {
  const json* err = memberOf(params, "error");
  const json* message = err ? memberOf(*err, "message") : nullptr;
  return message && message->is_string() ? message->get<std::string>() : "turn error";
}

// {item: {type, text}}: "<type> completed", and an agent message's text as the delta.
void describeItemCompleted(const json& params, Event& ev) {
  if (!params.is_object()) return;
  auto item = internal::ObjectMember(params, "item");
  std::string type, item_text;
  // The texts are copied into the event only if both decode, so an item of an unexpected shape
  // leaves summary and delta empty.
  if (item && readTexts(*item, {{"type", &type}, {"text", &item_text}})) {
    ev.summary = type + " completed";
    if (type == "agentMessage") ev.delta = item_text;
  }
}

}  // namespace

void Bridge::onTurnNotification(const json& params, Event& ev) {
  auto read = decodeTurnParams(params);
  // An unreadable turn or one without an id leaves the stored turn alone; handleEnvelope still
  // publishes the event with the ids it found itself.
  if (!read || read->id.empty()) return;
  bool completed = ev.method == "turn/completed";
  ev.thread_id = read->thread_id;
  ev.turn_id = read->id;
  ev.summary = completed ? "turn completed" : "turn started";
  // Replaces the stored turn as a whole, whatever its id was, so an error text of an earlier turn
  // does not linger.
  TurnState t{.id = read->id, .thread_id = read->thread_id, .status = read->status};
  if (completed) t.error = read->error;
  t.updated_at = Now();
  std::unique_lock lock(mu_);
  protocol_.turn = std::move(t);
}

void Bridge::onThreadStarted(const json& params, Event& ev) {
  if (!params.is_object()) return;
  auto obj = internal::ObjectMember(params, "thread");
  if (!obj) return;
  auto t = decodeThread(*obj);
  // Without an id there is nothing to make current, so both the state and the event stay as they
  // were.
  if (!t || t->id.empty()) return;
  ev.thread_id = t->id;
  ev.summary = "thread started";
  std::unique_lock lock(mu_);
  protocol_.thread = std::move(*t);
  protocol_.turn.reset();
}

void Bridge::onAccountUpdated(const json& params, Event& ev) {
  std::string mode = textOf(params, "authMode");
  // A missing mode keeps the known method; handleEnvelope asks for an account refresh either way.
  if (mode.empty()) return;
  ev.summary = "account auth mode updated";
  std::unique_lock lock(mu_);
  protocol_.auth_method = mode;
}

// Returns whether the caller should read the account again. The refresh is not started here
// because mu_ is still held on return.
bool Bridge::onLoginCompleted(const json& params, Event& ev) {
  const json* success_member = memberOf(params, "success");
  // A success member that is missing or not a boolean counts as failure.
  bool success = success_member && success_member->is_boolean() && success_member->get<bool>();
  ev.summary = success ? "device-code login completed" : "device-code login failed";
  const json* id_member = memberOf(params, "loginId");
  bool has_id = id_member && !id_member->is_null();
  std::string login_id = textOf(params, "loginId");
  std::string error = textOf(params, "error");
  std::unique_lock lock(mu_);
  // A completion without an id, or with a null one, is taken to mean the stored login.
  if (protocol_.login && (!has_id || login_id == protocol_.login->login_id)) {
    settleLogin(&*protocol_.login, success, error);
    return success;  // a new account to read
  }
  // Parked only while a StartDeviceCodeLogin is waiting for its reply; at other times a completion
  // for an unknown login is dropped. The missing id is kept as nullopt, so that it can match any
  // login later.
  if (login_starts_ > 0 && early_logins_.size() < kEarlyLoginLimit) {
    early_logins_.push_back(
        {has_id ? std::optional<std::string>(login_id) : std::nullopt, success, error});
  }
  // A parked success needs no refresh yet: StartDeviceCodeLogin starts one when it picks the
  // completion up.
  return false;
}

void Bridge::handleEnvelope(const std::string& line, const Envelope& env) {
  // Notifications, the app-server's own requests (never answered) and replies that came
  // after their request gave up (no method).
  const std::string& method = env.method;
  if (method == "account/rateLimits/updated" || method == "mcpServer/startupStatus/updated") {
    return;  // too frequent to be of use in the stream
  }
  // Params that are not an object carry nothing we read.
  json params = env.params.empty() ? json() : json::parse(env.params, nullptr, false);
  if (!params.is_object()) params = json();
  // The ids are first taken from the top level of the params; the turn and thread handlers
  // overwrite them with the ones they decode. The payload is the whole line, not just its params.
  Event ev{.source = "notification",
           .method = method,
           .thread_id = textOf(params, "threadId"),
           .turn_id = textOf(params, "turnId"),
           .item_id = textOf(params, "itemId"),
           .payload = line};
  bool refresh = false;
  if (method == "error") {
    ev.summary = errorSummary(params);
  } else if (method == "turn/started" || method == "turn/completed") {
    onTurnNotification(params, ev);
  } else if (method == "thread/started") {
    onThreadStarted(params, ev);
  } else if (method == "item/completed") {
    describeItemCompleted(params, ev);
  } else if (method == "item/agentMessage/delta") {
    ev.summary = "assistant delta";
    ev.delta = textOf(params, "delta");
  } else if (method == "item/commandExecution/outputDelta") {
    ev.summary = "command output delta";
    ev.delta = textOf(params, "delta");
  } else if (method == "account/updated") {
    onAccountUpdated(params, ev);
    refresh = true;
  } else if (method == "account/login/completed") {
    refresh = onLoginCompleted(params, ev);
  } else {
    // Methods without a handler are still published, with their name as the summary.
    ev.summary = method;
  }
  // The state changed above, before a subscriber can see the event.
  publish(std::move(ev));
  // The handlers have released mu_ by now, which the refresh needs to lock.
  if (refresh) refreshAccountInBackground();
}

}  // namespace grellix::quarnappserver
