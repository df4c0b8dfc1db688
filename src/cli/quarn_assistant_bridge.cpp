// AssistantBridge over the app-server bridge of this process.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/quarn_assistant_command.h"

namespace grellix::cli {

namespace {

using base::Context;
using nlohmann::json;

// Keeps no state but the shared bridge: each override makes one call on it and copies what it
// needs into the Assistant types, so users of the interface never touch the app-server's own
// structs.
class BridgeAdapter : public AssistantBridge {
 public:
  explicit BridgeAdapter(std::shared_ptr<quarnappserver::Bridge> bridge)
      : bridge_(std::move(bridge)) {}

  base::Status EnsureStarted(const Context& ctx) override { return bridge_->EnsureStarted(ctx); }

  AssistantAuth Auth() override {
    // A single snapshot feeds every field below, so the account and the login state come from the
    // same read.
    auto s = bridge_->Snapshot();
    AssistantAuth a;
    // An account whose type is blank counts as no account.
    a.has_account = s.account && !base::TrimSpace(s.account->type).empty();
    a.requires_auth = s.requires_velmar_auth;
    if (s.login) {
      a.login_known = true;
      a.login_pending = s.login->pending;
      a.login_error = s.login->last_error;
    }
    return a;
  }

  base::Result<AssistantDeviceCode> StartDeviceCodeLogin(const Context& ctx) override {
    auto r = bridge_->StartDeviceCodeLogin(ctx);
    if (!r) return base::Fail(r.error());
    return AssistantDeviceCode{r->login_id, r->verification_url, r->user_code};
  }

  base::Result<std::string> StartThread(const Context& ctx,
                                        const AssistantThreadParams& p) override {
    // The values are matched by position, so their order must follow the fields of
    // ThreadStartParams; two swapped values of the same type would still compile.
    quarnappserver::ThreadStartParams params{p.cwd,
                                             p.model,
                                             p.model_provider,
                                             p.approval_policy,
                                             p.sandbox_type,
                                             p.developer_instructions};
    auto r = bridge_->StartThread(ctx, params);
    if (!r) return base::Fail(r.error());
    return r->thread_id;
  }

  base::Status InjectThreadItems(const Context& ctx, const std::string& thread_id,
                                 const std::vector<json>& items) override {
    return bridge_->InjectThreadItems(ctx, thread_id, items);
  }

  AssistantEvents Subscribe(const Context& ctx) override {
    auto channel = bridge_->Subscribe(ctx);
    // The function holds its own copy of the channel pointer and so keeps the channel alive as
    // long as it exists. The context given to Subscribe goes with the subscription, while each
    // read is bounded by the context passed to that read.
    return [channel](const Context& wait) { return channel->Receive(wait); };
  }

  base::Result<std::string> StartTurn(const Context& ctx, const AssistantTurnParams& p) override {
    quarnappserver::TurnStartParams params;
    params.thread_id = p.thread_id;
    // Input that is not an array is not copied, which leaves the turn's input list empty.
    if (p.input.is_array()) params.input.assign(p.input.begin(), p.input.end());
    params.cwd = p.cwd;
    params.approval_policy = p.approval_policy;
    params.sandbox_type = p.sandbox_type;
    params.model = p.model;
    params.effort = p.effort;
    params.summary = p.summary;
    auto r = bridge_->StartTurn(ctx, params);
    if (!r) return base::Fail(r.error());
    return r->turn_id;
  }

  std::optional<AssistantTurn> Turn() override {
    auto turn = bridge_->Snapshot().turn;
    if (!turn) return std::nullopt;
    return AssistantTurn{turn->id, turn->status, turn->error};
  }

  std::string RecentDiagnosticSummary(int n) override {
    return bridge_->RecentDiagnosticSummary(n);
  }

  std::string AppServerStart() override {
    auto st = bridge_->processStatus();
    // The start time tells two processes apart even when the system reuses a pid: pid 412 with a
    // start count of 9000 gives "412@9000". threadLost compares these strings for equality only.
    return fmt::format("{}@{}", st.pid, st.started_at.time_since_epoch().count());
  }

  base::Status Stop(const Context& ctx) override { return bridge_->Stop(ctx); }

 private:
  std::shared_ptr<quarnappserver::Bridge> bridge_;
};

}  // namespace

std::unique_ptr<AssistantBridge> newAssistantBridge(
    std::shared_ptr<quarnappserver::Bridge> bridge) {
  return std::make_unique<BridgeAdapter>(std::move(bridge));
}

}  // namespace grellix::cli
