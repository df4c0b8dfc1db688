#include "mcpclient/forwarding.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "mcp/streamable_client.h"
#include "mcpclient/internal/carrier.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using mcp::Message;

bool isContextEnd(const base::Error& err) {
  return base::Is(err, base::ErrorKind::kCanceled) ||
         base::Is(err, base::ErrorKind::kDeadlineExceeded);
}

class ForwardingConnectionImpl : public ForwardingConnection {
 public:
  ForwardingConnectionImpl(std::shared_ptr<mcp::Connection> base, bool shared)
      : base_(std::move(base)), shared_(shared) {}

  base::Status Close() override { return base_->Close(); }

  base::Result<Message> Read(const Context& ctx) override {
    auto msg = base_->Read(ctx);
    if (!msg && !(shared_ && isContextEnd(msg.error()))) (void)base_->Close();
    return msg;
  }

  WriteOutcome Write(const Context& ctx, const std::optional<HeaderMap>& headers,
                     const Message& msg) override {
    WriteOutcome out;
    auto carried = internal::ContextWithHeaders(ctx, headers);
    if (!carried) {
      out.error = base::Fail(carried.error());
      return out;
    }
    Context write_ctx = carried->ctx;
    // The session a forwarded write names is the hosted client's: closing this connection
    // after a failure must not end it upstream.
    if (auto session = FindHeaderValue(headers, "Mcp-Session-Id")) {
      write_ctx = mcp::ContextWithCallerSession(write_ctx, *session);
    }
    out.error = base_->Write(write_ctx, msg);
    auto [status, resp_headers] = carried->carrier->ResponseStatusAndHeaders();
    out.status = status;
    out.headers = std::move(resp_headers);
    if (!out.error && !(shared_ && isContextEnd(out.error.error()))) (void)base_->Close();
    return out;
  }

 private:
  std::shared_ptr<mcp::Connection> base_;
  // One connection for every caller of the channel: the end of one caller's context leaves
  // it open for the others.
  const bool shared_;
};

class ForwardingTransportImpl : public ForwardingTransport {
 public:
  ForwardingTransportImpl(std::shared_ptr<mcp::Transport> base, bool shared)
      : base_(std::move(base)), shared_(shared) {}
  base::Result<std::shared_ptr<ForwardingConnection>> Connect(const Context& ctx) override {
    auto conn = base_->Connect(ctx);
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<ForwardingConnection>(
        std::make_shared<ForwardingConnectionImpl>(std::move(*conn), shared_));
  }

 private:
  std::shared_ptr<mcp::Transport> base_;
  const bool shared_;
};

// The channel-wide call lock. It is taken in one call and may be released on another thread,
// which a std::mutex does not allow. It also keeps the agent's own call IDs on the shared
// connection and those of abandoned calls, whose late answers the next holder reads and drops;
// both are only touched by the lock's holder.
class CallLock {
 public:
  // Waits for the lock until ctx ends (its error then).
  base::Status Lock(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (ctx.Done()) return base::Fail(ctx.Err());
    held_ = true;
    return base::Ok();
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Every waiter looks again: some of them are leaving with their context.
    cv_.notify_all();
  }

  // The next call ID of the agent's own on this connection; never given twice.
  mcp::JsonRpcId NextID() { return mcp::JsonRpcId::Number(++last_id_); }

  std::vector<mcp::JsonRpcId> abandoned;
  const SerializedOptions options;

  explicit CallLock(SerializedOptions opts) : options(std::move(opts)) {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int64_t last_id_ = 0;
};

class SerializedConnection : public ForwardingConnection {
 public:
  SerializedConnection(std::shared_ptr<ForwardingConnection> base, std::shared_ptr<CallLock> lock)
      : base_(std::move(base)), lifecycle_mu_(std::move(lock)) {}
  ~SerializedConnection() override { Release(); }

  base::Status Close() override {
    // An abandoned call leaves the shared connection to the channel's other calls.
    auto st = abandoned_ ? base::Ok() : base_->Close();
    Release();
    return st;
  }

  base::Result<Message> Read(const Context& ctx) override {
    for (;;) {
      auto msg = base_->Read(ctx);
      if (!msg && isContextEnd(msg.error())) Abandon();
      if (!msg) {
        Release();
        return msg;
      }
      if (msg->IsResponse()) {
        // Only the waiting call's own ID is an answer; it goes back under the hosted ID.
        if (!TakeAnswer(*msg)) continue;
        Release();
        return msg;
      }
      if (ShouldReleaseAfterRead()) Release();
      return msg;
    }
  }

  WriteOutcome Write(const Context& ctx, const std::optional<HeaderMap>& headers,
                     const Message& msg) override {
    const bool is_call = msg.IsCall();
    if (auto st = Acquire(ctx, is_call, msg.id); !st) return WriteOutcome{0, std::nullopt, st};
    if (auto st = DrainAbandoned(ctx); !st) {
      Release();
      return WriteOutcome{0, std::nullopt, st};
    }
    WriteOutcome out;
    if (is_call) {
      // The server sees an ID of the agent's own, so that a stale or doubled answer of an
      // earlier call can never be taken for this one's.
      Message own = msg;
      own.id = OwnID();
      out = base_->Write(ctx, headers, own);
    } else {
      out = base_->Write(ctx, headers, msg);
    }
    if (!out.error || !is_call || out.status >= 400) Release();
    return out;
  }

 private:
  base::Status Acquire(const Context& ctx, bool is_call, const mcp::JsonRpcId& id) {
    if (auto st = lifecycle_mu_->Lock(ctx); !st) return st;
    std::lock_guard lock(state_mu_);
    lock_held_ = true;
    awaiting_response_ = is_call;
    hosted_id_ = is_call ? id : mcp::JsonRpcId::None();
    own_id_ = is_call ? lifecycle_mu_->NextID() : mcp::JsonRpcId::None();
    return base::Ok();
  }

  mcp::JsonRpcId OwnID() {
    std::lock_guard lock(state_mu_);
    return own_id_;
  }

  // The call outlived its context: its answer may still come, so the next holder reads it
  // before writing (matched by the agent's ID), and the connection stays open.
  void Abandon() {
    std::lock_guard lock(state_mu_);
    if (!lock_held_ || !awaiting_response_) return;
    lifecycle_mu_->abandoned.push_back(own_id_);
    abandoned_ = true;
  }

  // Reads and drops what abandoned calls still send, up to their answers. Called with the
  // call lock held. Fails with ctx's error when ctx ends first (the calls stay abandoned).
  base::Status DrainAbandoned(const Context& ctx) {
    auto& pending = lifecycle_mu_->abandoned;
    while (!pending.empty()) {
      auto msg = base_->Read(ctx);
      if (!msg) {
        if (isContextEnd(msg.error())) return base::Fail(msg.error());
        pending.clear();  // the connection is gone; the write says so
        return base::Ok();
      }
      if (!msg->IsResponse()) continue;
      auto it = std::find(pending.begin(), pending.end(), msg->id);
      if (it != pending.end()) {
        pending.erase(it);
      } else {
        DropStray(*msg);
      }
    }
    return base::Ok();
  }

  // True when response answers the waiting call: its ID is then the hosted one. Any other
  // answer (a second one, a late one, another ID or none) is dropped here, never delivered.
  bool TakeAnswer(Message& response) {
    {
      std::lock_guard lock(state_mu_);
      if (lock_held_ && awaiting_response_ && response.id == own_id_) {
        response.id = hosted_id_;
        awaiting_response_ = false;
        return true;
      }
    }
    auto& pending = lifecycle_mu_->abandoned;
    if (auto it = std::find(pending.begin(), pending.end(), response.id); it != pending.end()) {
      pending.erase(it);  // the late answer of an abandoned call
      return false;
    }
    DropStray(response);
    return false;
  }

  void DropStray(const Message& response) {
    const auto& o = lifecycle_mu_->options;
    if (!o.logger) return;
    o.logger.Warn(Context(), "dropped an MCP server answer that belongs to no waiting call",
                  {structlog::String("channel", o.channel),
                   structlog::String("rpc_response_id", response.id.ToJson())});
  }

  bool ShouldReleaseAfterRead() {
    std::lock_guard lock(state_mu_);
    return lock_held_ && !awaiting_response_;
  }

  void Release() {
    bool was_held;
    {
      std::lock_guard lock(state_mu_);
      was_held = lock_held_;
      lock_held_ = false;
      awaiting_response_ = false;
      hosted_id_ = mcp::JsonRpcId::None();
      own_id_ = mcp::JsonRpcId::None();
    }
    if (was_held) lifecycle_mu_->Unlock();
  }

  std::shared_ptr<ForwardingConnection> base_;
  std::shared_ptr<CallLock> lifecycle_mu_;
  std::mutex state_mu_;
  bool lock_held_ = false;
  bool awaiting_response_ = false;
  bool abandoned_ = false;
  mcp::JsonRpcId hosted_id_;
  mcp::JsonRpcId own_id_;
};

class SerializedTransport : public ForwardingTransport {
 public:
  SerializedTransport(std::shared_ptr<ForwardingTransport> base, SerializedOptions options)
      : base_(std::move(base)), mu_(std::make_shared<CallLock>(std::move(options))) {}
  base::Result<std::shared_ptr<ForwardingConnection>> Connect(const Context& ctx) override {
    auto conn = base_->Connect(ctx);
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<ForwardingConnection>(
        std::make_shared<SerializedConnection>(std::move(*conn), mu_));
  }

 private:
  std::shared_ptr<ForwardingTransport> base_;
  std::shared_ptr<CallLock> mu_;
};

class SharedConnection : public mcp::Connection {
 public:
  SharedConnection(std::shared_ptr<mcp::Connection> base, std::function<void(const void*)> on_close)
      : base_(std::move(base)), on_close_(std::move(on_close)) {}
  base::Status Write(const Context& ctx, const Message& msg) override {
    return base_->Write(ctx, msg);
  }
  base::Result<Message> Read(const Context& ctx) override { return base_->Read(ctx); }
  base::Status Close() override {
    on_close_(this);
    return base_->Close();
  }
  std::string SessionID() const override { return base_->SessionID(); }
  void SetProtocolVersion(const std::string& version) override {
    base_->SetProtocolVersion(version);
  }

 private:
  std::shared_ptr<mcp::Connection> base_;
  std::function<void(const void*)> on_close_;
};

class SharedConnectionTransport : public mcp::Transport,
                                  public std::enable_shared_from_this<SharedConnectionTransport> {
 public:
  SharedConnectionTransport(std::shared_ptr<mcp::Transport> base, SharedConnectionOptions options)
      : base_(std::move(base)), options_(std::move(options)) {}

  base::Result<std::shared_ptr<mcp::Connection>> Connect(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (conn_) return conn_;
    auto conn = base_->Connect(ctx);
    if (!conn) return base::Fail(conn.error());
    std::weak_ptr<SharedConnectionTransport> self = weak_from_this();
    conn_ = std::make_shared<SharedConnection>(std::move(*conn), [self](const void* which) {
      if (auto t = self.lock()) t->OnClose(which);
    });
    return conn_;
  }

 private:
  void OnClose(const void* which) {
    bool cleared = false;
    {
      std::lock_guard lock(mu_);
      if (conn_.get() == which) {
        conn_.reset();
        cleared = true;
      }
    }
    if (cleared && options_.logger && !reported_.exchange(true)) {
      options_.logger.Error(Context(),
                            "mcp channel connection closed; the channel stays unusable until "
                            "grellix restarts",
                            {structlog::String("channel", options_.channel)});
    }
  }

  std::shared_ptr<mcp::Transport> base_;
  SharedConnectionOptions options_;
  std::mutex mu_;
  std::shared_ptr<mcp::Connection> conn_;
  std::atomic<bool> reported_{false};
};

}  // namespace
}  // namespace grellix::mcpclient

namespace grellix::mcpclient {

std::shared_ptr<ForwardingTransport> NewForwardingTransport(std::shared_ptr<mcp::Transport> base,
                                                            bool shared) {
  if (!base) return nullptr;
  return std::make_shared<ForwardingTransportImpl>(std::move(base), shared);
}

std::shared_ptr<ForwardingTransport> NewSerializedForwardingTransport(
    std::shared_ptr<ForwardingTransport> base, SerializedOptions options) {
  if (!base) return nullptr;
  return std::make_shared<SerializedTransport>(std::move(base), std::move(options));
}

bool NeedsSerializedForwarding(const config::MCPChannelBinding& binding) {
  return binding.transport_kind == config::kMCPTransportStdio ||
         binding.transport_kind == config::kMCPTransportInMemory;
}

std::shared_ptr<mcp::Transport> NewSharedConnectionTransport(std::shared_ptr<mcp::Transport> base,
                                                             SharedConnectionOptions options) {
  if (!base) return nullptr;
  return std::make_shared<SharedConnectionTransport>(std::move(base), std::move(options));
}

std::optional<std::string> FindHeaderValue(const HeaderMap& headers, std::string_view name) {
  if (headers.empty()) return std::nullopt;
  std::string v = headers.Get(name);
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> FindHeaderValue(const std::optional<HeaderMap>& headers,
                                           std::string_view name) {
  if (!headers) return std::nullopt;
  return FindHeaderValue(*headers, name);
}

}  // namespace grellix::mcpclient
