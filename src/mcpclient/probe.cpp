/*
 * Checks once, in the background after start-up, whether the main channel's MCP server answers.
 * probeMcpServer decides whether a probe is needed and adds the hooks; the start hook runs
 * startupProbe's thread, which calls runStartupProbe. That connects under a time limit, records
 * the outcome in the shared ProbeState and closes the session again. Readers get the outcome
 * through ProbeState::Wait, and the error helpers tell a timeout or a demand for authentication
 * from other failures.
 */
#include "mcpclient/probe.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/text.h"
#include "config/config.h"
#include "di/container.h"
#include "di/lifecycle.h"
#include "mcp/client.h"
#include "mcp/streamable_client.h"
#include "mcp/transport.h"
#include "mcpclient/module.h"
#include "structlog/logger.h"
#include "structlog/value.h"

namespace grellix::mcpclient {

using base::Context;
using base::Error;
using base::Fail;

// The first outcome stays: later calls return without changing it. The time and error are written
// before done_ is set, so an outcome marked done is complete.
void ProbeState::Set(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (done_.load()) return;
  checked_at_ = std::chrono::system_clock::now();
  err_ = std::move(err);
  done_.store(true);
  cv_.notify_all();
}

// A limit of zero or less only looks at the current state and does not block. If the probe is
// still running when the limit ends, the result is a default ProbeOutcome.
ProbeOutcome ProbeState::Wait(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  if (!done_.load() && limit > std::chrono::nanoseconds(0)) {
    cv_.wait_for(lock, limit, [&] { return done_.load(); });
  }
  if (!done_.load()) return {};
  return ProbeOutcome{checked_at_, err_, true};
}

std::shared_ptr<ProbeState> NewProbeState() { return std::make_shared<ProbeState>(); }

// Puts the limit and the cause into the text and also attaches them as a payload, which is what
// AsProbeTimeoutError looks for.
Error NewProbeTimeoutError(std::chrono::nanoseconds timeout, const Error& cause) {
  return Error::WrapText(cause, fmt::format("mcp probe timed out after {}: {}",
                                            base::FormatDuration(timeout), cause.what()))
      .WithPayload(ProbeTimeoutError{timeout, cause});
}

const ProbeTimeoutError* AsProbeTimeoutError(const Error& err) {
  return base::As<ProbeTimeoutError>(err);
}

// A challenge counts whatever the status: a 403 with one means authentication is required, a 403
// without one does not. Errors that hold no HTTP status are never counted.
bool IsAuthRequiredProbeError(const Error* err) {
  if (err == nullptr) return false;
  const auto* status = base::As<mcp::HttpStatusError>(*err);
  return status != nullptr && (status->status == 401 || status->challenge);
}

namespace {

// What the connecting step hands back; shared, so a step that finishes late writes into
// memory that is still alive.
struct connectSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // Set under mu by the waiting side when it gives up. The connecting thread checks it under the
  // same lock, so a session is either handed over or closed by that thread, never both.
  bool abandoned = false;
  std::optional<base::Result<std::unique_ptr<mcp::Session>>> result;
};

}  // namespace

// Runs connect on a thread of its own so that the wait can end at the limit, then records one
// outcome in state: timeout, connect error or success. It returns only after that thread has been
// joined.
void runStartupProbe(const Context& ctx, std::chrono::nanoseconds limit,
                     const ProbeConnectFn& connect, const structlog::Logger& logger,
                     const std::shared_ptr<ProbeState>& state) {
  auto [probe_ctx, cancel] = Context::WithTimeout(
      ctx ? ctx : Context::Background(), std::chrono::duration_cast<base::Clock::duration>(limit));
  auto slot = std::make_shared<connectSlot>();
  std::jthread connector([slot, connect, c = probe_ctx] {
    // Called without the lock; holding it here would keep the waiting side from giving up at the
    // limit.
    auto r = connect(c);
    std::unique_lock lock(slot->mu);
    if (slot->abandoned) {
      // Nobody waits any more: a late session is closed rather than leaked.
      lock.unlock();
      if (r && *r) (void)(*r)->Close();
      return;
    }
    slot->result = std::move(r);
    slot->ready = true;
    slot->cv.notify_all();
  });
  std::optional<base::Result<std::unique_ptr<mcp::Session>>> got;
  {
    // The end of the context does not wake the condition variable by itself, so this callback
    // does. It takes the lock first, so the wake-up cannot fall between the waiter's check of its
    // condition and its going to sleep.
    auto reg = probe_ctx.OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->ready || probe_ctx.Done(); });
    // A result that is ready is taken even if the context has ended too, so a connect that
    // succeeded just at the limit still counts as success.
    if (slot->ready) {
      got = std::move(slot->result);
    } else {
      slot->abandoned = true;
    }
  }
  // A connect that failed because the limit passed is a timeout, whichever woke first.
  if (got && !*got && probe_ctx.Done()) got.reset();
  if (!got) {
    // A cancel through the parent context, as from the stop hook, also ends up here; the wrapped
    // cause tells it from a passed deadline.
    Error err = NewProbeTimeoutError(limit, probe_ctx.Err());
    state->Set(err);
    logger.Error(Context(), "mcp probe timed out",
                 {structlog::Duration("timeout", limit), structlog::String("error", err.what())});
  } else if (!*got) {
    state->Set(got->error());
    logger.Error(Context(), "failed to connect to mcp",
                 {structlog::String("error", got->error().what())});
  } else {
    // Recorded before the session is closed, so readers do not wait for the close, and a failing
    // close is only logged.
    state->Set(std::nullopt);
    std::unique_ptr<mcp::Session>& session = **got;
    // A connect that succeeds without a session leaves the outcome a success and only adds a
    // warning.
    if (!session) {
      logger.Warn(Context(), "mcp probe returned nil session");
    } else {
      const auto& init = session->InitializeResult();
      std::vector<structlog::Attr> attrs = {
          structlog::String("protocol_version", init.protocol_version)};
      if (init.server_info) {
        attrs.push_back(structlog::String("server_name", init.server_info->name));
        if (!init.server_info->version.empty()) {
          attrs.push_back(structlog::String("server_version", init.server_info->version));
        }
      }
      logger.Info(Context(), "mcp session initialized", std::move(attrs));
      if (auto st = session->Close(); !st) {
        logger.Warn(Context(), "failed to close mcp session",
                    {structlog::String("error", st.error().what())});
      }
    }
  }
  cancel();
  // The step ends promptly once its context has ended.
  connector.join();
}

namespace {

// Owns the background probe: the hook starts it, the stop hook cancels it, teardown joins it.
class startupProbe {
 public:
  startupProbe(std::shared_ptr<mcp::Client> client, std::shared_ptr<mcp::Transport> transport,
               structlog::Logger logger, std::shared_ptr<ProbeState> state,
               std::chrono::nanoseconds timeout)
      : client_(std::move(client)),
        transport_(std::move(transport)),
        logger_(std::move(logger)),
        state_(std::move(state)),
        timeout_(timeout) {
    // The probe has a context of its own, not the start hook's, so its run is not tied to how long
    // that hook lasts.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
  // Cancels before joining, otherwise teardown could wait for the whole timeout. The join comes
  // before the members are destroyed, and the thread uses them through this.
  ~startupProbe() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  startupProbe(const startupProbe&) = delete;
  startupProbe& operator=(const startupProbe&) = delete;

  // thread_ stays joinable after its work is finished, until the destructor joins it, so a second
  // Start does nothing and the probe runs at most once.
  void Start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this] {
      ProbeConnectFn connect = [this](const Context& c) {
        // A missing client or transport is reported as a failed connect, so it lands in the state
        // and the log and does not stop start-up.
        if (!client_ || !transport_) {
          return base::Result<std::unique_ptr<mcp::Session>>(
              Fail("mcpclient: mcp client and transport are required for the probe"));
        }
        return client_->Connect(c, *transport_);
      };
      runStartupProbe(ctx_, timeout_, connect, logger_, state_);
    });
  }
  // Only asks the probe to end and does not wait for it; the destructor does the waiting.
  void Cancel() { cancel_(); }

 private:
  std::shared_ptr<mcp::Client> client_;
  std::shared_ptr<mcp::Transport> transport_;
  structlog::Logger logger_;
  std::shared_ptr<ProbeState> state_;
  std::chrono::nanoseconds timeout_;
  Context ctx_;
  base::CancelFn cancel_;
  std::jthread thread_;
};

}  // namespace

base::Status probeMcpServer(di::Resolver& r, std::chrono::nanoseconds timeout) {
  auto cfg = r.Optional<config::MCPConfig>();
  if (!cfg) return Fail(cfg.error());
  if (!*cfg) return Fail("mcpclient: mcp config is required");
  // The main channel as the main client sees it: its binding, else the top-level settings.
  const config::MCPChannelBinding main = MainBinding(**cfg);
  const std::string kind = main.transport_kind.empty()
                               ? std::string(config::kMCPTransportHTTPStreamable)
                               : main.transport_kind;
  auto logger_ptr = r.Optional<structlog::Logger>();
  if (!logger_ptr) return Fail(logger_ptr.error());
  structlog::Logger logger = *logger_ptr ? **logger_ptr : structlog::Logger();
  auto state = r.Optional<ProbeState>();
  if (!state) return Fail(state.error());
  // Without a state in the container the probe still runs on a private one, and its outcome then
  // shows only in the log.
  std::shared_ptr<ProbeState> probe_state = *state ? *state : NewProbeState();

  // Other transports are not probed. The state is still marked done without an error, so that
  // readers in Wait are not left waiting for an outcome.
  if (kind != config::kMCPTransportHTTPStreamable) {
    probe_state->Set(std::nullopt);
    logger.Info(Context(), "Skipping MCP probe for transport",
                {structlog::String("transport", kind)});
    return base::Ok();
  }
  if (!main.server_url) {
    return Fail(Error::Errorf("mcpclient: server URL is required for {} transport", kind));
  }
  auto client = r.Optional<mcp::Client>();
  if (!client) return Fail(client.error());
  auto transport = r.Optional<mcp::Transport>();
  if (!transport) return Fail(transport.error());

  structlog::Logger component = logger.With({structlog::String("component", "mcpclient")});
  // Both hooks share ownership of the probe, so it lives until the last of them is gone, and its
  // thread is joined then.
  auto probe = std::make_shared<startupProbe>(*client, *transport, component, probe_state, timeout);
  // The target is logged without user information and with credential-like query values
  // masked.
  config::Url shown = *main.server_url;
  shown.remove_userinfo();
  std::string target = base::MaskURLSecrets(shown.buffer());
  // The start hook returns as soon as the thread is launched. An unreachable server therefore
  // shows in ProbeState and the log, not as a start-up error.
  r.Lifecycle()->Append(di::Hook{
      .name = "mcp probe",
      .on_start =
          [probe, component, kind, target](const Context&) {
            component.Info(
                Context(), "Probing MCP server",
                {structlog::String("transport", kind), structlog::String("target", target)});
            probe->Start();
            return base::Ok();
          },
      .on_stop =
          [probe](const Context&) {
            probe->Cancel();
            return base::Ok();
          },
  });
  return base::Ok();
}

// ProbeState is provided beside the action, so probeMcpServer finds this one and does not need its
// private fallback.
std::vector<di::Option> ProbeOptions(std::chrono::nanoseconds timeout) {
  return {di::Provide([] { return NewProbeState(); }),
          di::Invoke([timeout](di::Resolver& r) { return probeMcpServer(r, timeout); },
                     "probeMcpServer")};
}

}  // namespace grellix::mcpclient
