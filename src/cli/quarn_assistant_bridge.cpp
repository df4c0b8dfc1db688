// AssistantBridge over the app-server bridge of this process.
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/quarn_assistant_command.h"

namespace grellix::cli {

namespace {

using base::Context;
using nlohmann::json;

std::string textMember(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& objectMember(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kNull;
}

std::string turnSandboxPolicyType(std::string_view sandbox) {
  auto s = base::TrimSpace(sandbox);
  if (s == "read-only") return "readOnly";
  if (s == "workspace-write") return "workspaceWrite";
  if (s == "danger-full-access") return "dangerFullAccess";
  return std::string(s);
}

void putOptional(json& params, const char* key, const std::string& value) {
  if (!value.empty()) params[key] = value;
}

class BridgeAdapter : public AssistantBridge {
 public:
  explicit BridgeAdapter(std::shared_ptr<quarnappserver::Bridge> bridge)
      : bridge_(std::move(bridge)) {}

  base::Status EnsureStarted(const Context& ctx) override { return bridge_->EnsureStarted(ctx); }

  AssistantAuth Auth() override {
    auto state = bridge_->protocolState();
    AssistantAuth a;
    a.has_account = state.account && !base::TrimSpace(state.account->type).empty();
    a.requires_auth = state.requires_auth;
    std::lock_guard lock(mu_);
    if (login_events_) {
      // The outcome of the device-code login this run started.
      while (auto ev = login_events_->TryReceive()) followLogin(*ev);
      a.login_known = true;
      a.login_pending = login_pending_;
      a.login_error = login_error_;
      a.has_account = a.has_account || login_succeeded_;
    }
    return a;
  }

  base::Result<AssistantDeviceCode> StartDeviceCodeLogin(const Context& ctx) override {
    {
      // Subscribed before the request, so a completion that follows the reply at once is seen.
      std::lock_guard lock(mu_);
      if (!login_events_) login_events_ = bridge_->Subscribe(login_life_);
    }
    auto raw = bridge_->request(ctx, "account/login/start", {{"type", "pelloraDeviceCode"}});
    if (!raw) return base::Fail(raw.error());
    auto j = json::parse(*raw, nullptr, false);
    if (!j.is_object()) {
      return base::Fail("decode device-code login response: invalid JSON result");
    }
    if (textMember(j, "type") != "pelloraDeviceCode") {
      return base::Fail("unexpected login response type " + base::Quote(textMember(j, "type")));
    }
    AssistantDeviceCode code{textMember(j, "loginId"), textMember(j, "verificationUrl"),
                             textMember(j, "userCode")};
    std::lock_guard lock(mu_);
    login_id_ = code.login_id;
    login_pending_ = true;
    login_error_.clear();
    return code;
  }

  base::Result<std::string> StartThread(const Context& ctx,
                                        const AssistantThreadParams& p) override {
    json params = {
        {"ephemeral", true}, {"experimentalRawEvents", false}, {"persistExtendedHistory", false}};
    putOptional(params, "cwd", p.cwd);
    putOptional(params, "model", p.model);
    putOptional(params, "modelProvider", p.model_provider);
    putOptional(params, "approvalPolicy", p.approval_policy);
    putOptional(params, "sandbox", p.sandbox_type);
    putOptional(params, "developerInstructions", p.developer_instructions);
    auto raw = bridge_->request(ctx, "thread/start", params);
    if (!raw) return base::Fail(raw.error());
    auto j = json::parse(*raw, nullptr, false);
    std::string id = textMember(objectMember(j, "thread"), "id");
    if (id.empty()) return base::Fail("thread/start response did not include thread.id");
    return id;
  }

  base::Status InjectThreadItems(const Context& ctx, const std::string& thread_id,
                                 const std::vector<json>& items) override {
    if (base::TrimSpace(thread_id).empty()) return base::Fail("thread id is required");
    if (items.empty()) return base::Ok();
    auto raw = bridge_->request(ctx, "thread/inject_items",
                                {{"items", json(items)}, {"threadId", thread_id}});
    if (!raw) return base::Fail(raw.error());
    return base::Ok();
  }

  AssistantEvents Subscribe(const Context& ctx) override {
    auto channel = bridge_->Subscribe(ctx);
    return [channel](const Context& wait) { return channel->Receive(wait); };
  }

  base::Result<std::string> StartTurn(const Context& ctx, const AssistantTurnParams& p) override {
    json params = {{"input", p.input}, {"threadId", p.thread_id}};
    putOptional(params, "cwd", p.cwd);
    putOptional(params, "approvalPolicy", p.approval_policy);
    if (!p.sandbox_type.empty()) {
      params["sandboxPolicy"] = {{"type", turnSandboxPolicyType(p.sandbox_type)}};
    }
    putOptional(params, "model", p.model);
    putOptional(params, "effort", p.effort);
    putOptional(params, "summary", p.summary);
    auto raw = bridge_->request(ctx, "turn/start", params);
    if (!raw) return base::Fail(raw.error());
    auto j = json::parse(*raw, nullptr, false);
    std::string id = textMember(objectMember(j, "turn"), "id");
    if (id.empty()) return base::Fail("turn/start response did not include turn.id");
    return id;
  }

  std::optional<AssistantTurn> Turn(const quarnappserver::Event& completed) override {
    auto j = json::parse(completed.payload, nullptr, false);
    const json& turn = objectMember(objectMember(j, "params"), "turn");
    AssistantTurn t;
    t.id = textMember(turn, "id");
    if (t.id.empty()) t.id = completed.turn_id;
    t.status = textMember(turn, "status");
    t.error = textMember(objectMember(turn, "error"), "message");
    return t;
  }

  std::string RecentDiagnosticSummary(int n) override {
    return bridge_->RecentDiagnosticSummary(n);
  }

  base::Status Stop(const Context& ctx) override { return bridge_->Stop(ctx); }

 private:
  void followLogin(const quarnappserver::Event& ev) {
    if (ev.method != "account/login/completed") return;
    auto j = json::parse(ev.payload, nullptr, false);
    const json& params = objectMember(j, "params");
    std::string id = textMember(params, "loginId");
    if (!id.empty() && id != login_id_) return;
    login_pending_ = false;
    auto success = params.is_object() ? params.find("success") : params.end();
    login_succeeded_ = params.is_object() && success != params.end() && success->is_boolean() &&
                       success->get<bool>();
    login_error_ = textMember(params, "error");
    // A failure without a text must still end the wait.
    if (!login_succeeded_ && base::TrimSpace(login_error_).empty()) {
      login_error_ = "device-code login failed";
    }
  }

  std::shared_ptr<quarnappserver::Bridge> bridge_;
  base::Context login_life_ = base::Context::Background();
  std::mutex mu_;
  std::shared_ptr<quarnappserver::EventChannel> login_events_;
  std::string login_id_;
  bool login_pending_ = false;
  bool login_succeeded_ = false;
  std::string login_error_;
};

}  // namespace

std::unique_ptr<AssistantBridge> newAssistantBridge(
    std::shared_ptr<quarnappserver::Bridge> bridge) {
  return std::make_unique<BridgeAdapter>(std::move(bridge));
}

}  // namespace grellix::cli
