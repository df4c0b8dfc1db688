#include "mcpclient/forwarding.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "config/config.h"
#include "mcpclient/internal/carrier.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using mcp::Message;

class ForwardingConnectionImpl : public ForwardingConnection {
 public:
  explicit ForwardingConnectionImpl(std::shared_ptr<mcp::Connection> base)
      : base_(std::move(base)) {}

  base::Status Close() override { return base_->Close(); }

  base::Result<Message> Read(const Context& ctx) override {
    auto msg = base_->Read(ctx);
    if (!msg) (void)base_->Close();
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
    out.error = base_->Write(carried->ctx, msg);
    auto [status, resp_headers] = carried->carrier->ResponseStatusAndHeaders();
    out.status = status;
    out.headers = std::move(resp_headers);
    if (!out.error) (void)base_->Close();
    return out;
  }

 private:
  std::shared_ptr<mcp::Connection> base_;
};

class ForwardingTransportImpl : public ForwardingTransport {
 public:
  explicit ForwardingTransportImpl(std::shared_ptr<mcp::Transport> base) : base_(std::move(base)) {}
  base::Result<std::shared_ptr<ForwardingConnection>> Connect(const Context& ctx) override {
    auto conn = base_->Connect(ctx);
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<ForwardingConnection>(
        std::make_shared<ForwardingConnectionImpl>(std::move(*conn)));
  }

 private:
  std::shared_ptr<mcp::Transport> base_;
};

// The channel-wide call lock. It is taken in one call and may be released on another thread,
// which a std::mutex does not allow.
class CallLock {
 public:
  void Lock() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class SerializedConnection : public ForwardingConnection {
 public:
  SerializedConnection(std::shared_ptr<ForwardingConnection> base, std::shared_ptr<CallLock> lock)
      : base_(std::move(base)), lifecycle_mu_(std::move(lock)) {}
  ~SerializedConnection() override { Release(); }

  base::Status Close() override {
    auto st = base_->Close();
    Release();
    return st;
  }

  base::Result<Message> Read(const Context& ctx) override {
    auto msg = base_->Read(ctx);
    if (!msg || ShouldReleaseAfterRead(*msg)) Release();
    return msg;
  }

  WriteOutcome Write(const Context& ctx, const std::optional<HeaderMap>& headers,
                     const Message& msg) override {
    const bool is_call = msg.IsCall();
    Acquire(is_call, msg.id);
    WriteOutcome out = base_->Write(ctx, headers, msg);
    if (!out.error || !is_call || out.status >= 400) Release();
    return out;
  }

 private:
  void Acquire(bool is_call, const mcp::JsonRpcId& id) {
    lifecycle_mu_->Lock();
    std::lock_guard lock(state_mu_);
    lock_held_ = true;
    awaiting_response_ = is_call;
    expected_id_ = is_call ? id : mcp::JsonRpcId::None();
  }

  bool ShouldReleaseAfterRead(const Message& msg) {
    std::lock_guard lock(state_mu_);
    if (!lock_held_) return false;
    if (!awaiting_response_) return true;
    if (!msg.IsResponse()) return false;
    // Any response ends the call, whatever its ID: the connection carries one call.
    awaiting_response_ = false;
    return true;
  }

  void Release() {
    bool was_held;
    {
      std::lock_guard lock(state_mu_);
      was_held = lock_held_;
      lock_held_ = false;
      awaiting_response_ = false;
      expected_id_ = mcp::JsonRpcId::None();
    }
    if (was_held) lifecycle_mu_->Unlock();
  }

  std::shared_ptr<ForwardingConnection> base_;
  std::shared_ptr<CallLock> lifecycle_mu_;
  std::mutex state_mu_;
  bool lock_held_ = false;
  bool awaiting_response_ = false;
  mcp::JsonRpcId expected_id_;
};

class SerializedTransport : public ForwardingTransport {
 public:
  explicit SerializedTransport(std::shared_ptr<ForwardingTransport> base)
      : base_(std::move(base)), mu_(std::make_shared<CallLock>()) {}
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

std::shared_ptr<ForwardingTransport> NewForwardingTransport(std::shared_ptr<mcp::Transport> base) {
  if (!base) return nullptr;
  return std::make_shared<ForwardingTransportImpl>(std::move(base));
}

std::shared_ptr<ForwardingTransport> NewSerializedForwardingTransport(
    std::shared_ptr<ForwardingTransport> base) {
  if (!base) return nullptr;
  return std::make_shared<SerializedTransport>(std::move(base));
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
