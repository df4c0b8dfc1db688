// Test doubles of the dispatcher's tests: polled commands, a recording responder, a log
// capture and a scripted forwarding connection.
#pragma once

#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/header_map.h"
#include "controlplane/controlplane.h"
#include "mcp/jsonrpc.h"
#include "mcpclient/forwarding.h"
#include "structlog/handler.h"
#include "structlog/logger.h"
#include "telemetry/telemetry.h"
#include "tunnelctx/tunnelctx.h"

namespace grellix::dispatcher::testing {

using base::Context;
using base::HeaderMap;

// What a fake command reports. The defaults make a usable command on the main channel, so a test
// sets only what it checks. The enqueue time defaults to the clock's epoch and the poll time to
// the moment the struct is made.
struct commandFields {
  std::string request_id = "req-1";
  std::string shard_token = "shard-A";
  std::string channel = "main";
  HeaderMap headers;
  base::SystemTime enqueued_at{};
  base::SystemTime polled_at = std::chrono::system_clock::now();
};

class fakeBase {
 public:
  // The channel and ID are built from f_, not from the parameter, which has been moved from by
  // then. This relies on f_ being declared first, as members are initialised in declaration order.
  explicit fakeBase(commandFields f) : f_(std::move(f)), channel_(f_.channel), id_(f_.request_id) {}

 protected:
  commandFields f_;
  // Kept as objects because the accessors return references to them.
  types::Channel channel_;
  types::RequestID id_;
};

// The accessors that all fakes share. fakeBase does not derive from a command interface and so
// cannot override its methods; each fake expands these overrides in its own body instead. A
// missing or empty session header reads as no session.
#define GRELLIX_FAKE_COMMAND_BODY                                         \
  const types::Channel& Channel() const override { return channel_; }     \
  base::SystemTime EnqueuedAt() const override { return f_.enqueued_at; } \
  const HeaderMap& Headers() const override { return f_.headers; }        \
  base::SystemTime PolledAt() const override { return f_.polled_at; }     \
  const types::RequestID& RequestID() const override { return id_; }      \
  std::optional<std::string> SessionID() const override {                 \
    auto v = f_.headers.Get("Mcp-Session-Id");                            \
    if (v.empty()) return std::nullopt;                                   \
    return v;                                                             \
  }                                                                       \
  const std::string& ShardToken() const override { return f_.shard_token; }

// A command that carries a fixed JSON-RPC message; Call, Notification and HostedResponse differ
// only in the message they put in.
class fakeJsonRpcCommand : public controlplane::JsonRpcCommand, fakeBase {
 public:
  fakeJsonRpcCommand(commandFields f, mcp::Message msg)
      : fakeBase(std::move(f)), msg_(std::move(msg)) {}
  GRELLIX_FAKE_COMMAND_BODY
  const mcp::Message& Message() const override { return msg_; }

 private:
  mcp::Message msg_;
};

class fakeOauthCommand : public controlplane::OauthDiscoveryCommand, fakeBase {
 public:
  explicit fakeOauthCommand(commandFields f) : fakeBase(std::move(f)) {}
  GRELLIX_FAKE_COMMAND_BODY
  bool IsOAuthDiscovery() const override { return true; }
};

// A command that is neither JSON-RPC nor OAuth discovery, for code that tells commands apart by
// type.
class fakeOtherCommand : public controlplane::PolledCommand, fakeBase {
 public:
  explicit fakeOtherCommand(commandFields f) : fakeBase(std::move(f)) {}
  GRELLIX_FAKE_COMMAND_BODY
};

#undef GRELLIX_FAKE_COMMAND_BODY

inline controlplane::PolledCommandPtr Call(commandFields f, int64_t id, std::string method,
                                           std::string params = "{}") {
  return std::make_shared<fakeJsonRpcCommand>(
      std::move(f), mcp::NewCall(mcp::JsonRpcId::Number(id), std::move(method), std::move(params)));
}
inline controlplane::PolledCommandPtr Notification(commandFields f, std::string method) {
  return std::make_shared<fakeJsonRpcCommand>(std::move(f),
                                              mcp::NewNotification(std::move(method), ""));
}
// A command whose message is a result rather than a call: it answers the given id with an empty
// object.
inline controlplane::PolledCommandPtr HostedResponse(commandFields f, int64_t id) {
  return std::make_shared<fakeJsonRpcCommand>(std::move(f),
                                              mcp::NewResult(mcp::JsonRpcId::Number(id), "{}"));
}

// One recorded post.
struct post {
  std::string request_id;
  types::ResponseType type;
  int64_t code;
  std::string payload;
  std::optional<HeaderMap> headers;
  std::string channel;
  // Read from the context of the post, not from the response, so a test can check what the caller
  // attached to its context.
  std::optional<std::string> shard_token;
  std::optional<types::ControlPlaneRequestID> cp_request_id;
};

// Records every post; fail_with (when set) makes posts fail after sending; refuse (when set)
// refuses the replies it picks before sending, as an encoding failure does; gate (when set)
// blocks posts until released or their context ends.
class recordingResponder : public controlplane::Responder {
 public:
  // Decides in a fixed order: hold, ended context, invalid response, refusal, failure, record. The
  // first that applies settles the outcome, and only a post that passes them all is listed, so a
  // failed post raises Failed but does not appear in Posts.
  controlplane::PostOutcome PostResponse(const Context& ctx, const types::RequestID& request_id,
                                         const types::TunnelResponse* response) override {
    controlplane::PostOutcome out;
    // Counted outside the lock, hence the atomic. Every attempt uses up a number, so after one
    // refused post the next one gets ts-2.
    out.request_id = types::TunnelServiceRequestID("ts-" + std::to_string(++n_));
    // Registered before the lock: the callback takes it, and runs at once on an ended ctx.
    base::Registration reg = ctx.OnDone([this] {
      // Taking the lock before notifying closes the gap between a waiter's check of the context
      // and its sleep; a notification in that gap would be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        // Announced before blocking, so that WaitHeld can tell that a post has really reached the
        // hold.
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
        --held_;
      }
      // Also reached when the context ended during the hold; such a post counts as not sent.
      if (ctx.Done()) {
        out.error = base::Fail(ctx.Err());
        out.not_sent = true;
        return out;
      }
      if (auto st = response->Validate(); !st) {
        out.error = st;
        out.not_sent = true;
        return out;
      }
      if (refuse_ && refuse_(*response)) {
        ++refused_;
        out.error = base::Fail("controlplane responder: marshal payload: refused");
        out.not_sent = true;
        return out;
      }
      // Unlike the cases above this one leaves not_sent alone, because it stands for a post that
      // went out and then failed.
      if (fail_with_) {
        ++failed_;
        out.error = base::Fail(*fail_with_);
        return out;
      }
      posts_.push_back({request_id.String(), response->Type(), response->ResponseCode(),
                        response->Payload(), response->Headers(), response->Channel().String(),
                        tunnelctx::ShardTokenFromContext(ctx),
                        tunnelctx::ControlPlaneCommandRequestIDFromContext(ctx)});
      // Wakes WaitPosts. The lock is released at the end of this scope, before the registration is
      // dropped, since the callback needs the same lock.
      cv_.notify_all();
    }
    return out;
  }

  std::vector<post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }
  // The picker runs with the responder's lock held, so it must not call back into the responder:
  // the mutex is not recursive.
  void Refuse(std::function<bool(const types::TunnelResponse&)> pick) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(pick);
  }
  // Posts refused before sending, and posts failed after it.
  int Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  int Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  // Turning the hold off wakes all blocked posts; turning it on affects only posts that arrive
  // afterwards.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Waits until n posts were recorded (or 10 s passed).
  bool WaitPosts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_.size() >= n; });
  }
  // Counts the posts blocked at this moment, not those held in total; the number falls again as
  // they are let go.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<post> posts_;
  std::optional<base::Error> fail_with_;
  std::function<bool(const types::TunnelResponse&)> refuse_;
  int refused_ = 0;
  int failed_ = 0;
  bool hold_ = false;
  int held_ = 0;
  std::atomic<int> n_{0};
};

struct logLine {
  structlog::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// Keeps every record (attributes as text, later keys win).
class captureHandler : public structlog::Handler,
                       public std::enable_shared_from_this<captureHandler> {
 public:
  // Shared by a handler and all handlers derived from it, so records logged through a derived
  // logger are found from the original capture.
  struct store {
    std::mutex mu;
    std::vector<logLine> lines;
  };
  captureHandler() : store_(std::make_shared<store>()) {}
  captureHandler(std::shared_ptr<store> s, std::vector<structlog::Attr> attrs)
      : store_(std::move(s)), attrs_(std::move(attrs)) {}

  // No level is filtered out, so tests can look for debug records too.
  bool Enabled(const Context&, structlog::Level) const override { return true; }
  base::Status Handle(const Context&, const structlog::Record& r) const override {
    logLine line{r.level, r.message, {}};
    // The handler's attributes go in first and the record's after them, so on an equal key the
    // record's value replaces the other.
    for (const auto* list : {&attrs_, &r.attrs}) {
      for (const auto& a : *list) {
        if (a.IsEmpty()) continue;
        auto v = a.value.Resolve();
        const nlohmann::json* any = v.kind() == structlog::Kind::kAny ? v.AsAny() : nullptr;
        // A JSON value is stored as its serialised text, so a JSON string keeps its quotes; other
        // kinds use their plain text form.
        line.attrs[a.key] = any != nullptr ? any->dump() : v.ToText();
      }
    }
    std::lock_guard lock(store_->mu);
    store_->lines.push_back(std::move(line));
    return base::Ok();
  }
  // Returns a new handler and leaves this one unchanged. The new attributes go at the end, so they
  // win over inherited ones with the same key.
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<captureHandler>(store_, std::move(all));
  }
  // The group name is dropped and keys stay flat: an attribute id logged inside a group is found
  // as id, without a prefix.
  std::shared_ptr<structlog::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<captureHandler>(store_, attrs_);
  }

  // Returns a copy, so callers can go through it while other threads keep logging.
  std::vector<logLine> Lines() const {
    std::lock_guard lock(store_->mu);
    return store_->lines;
  }
  // The first record with this message, if any.
  std::optional<logLine> Find(std::string_view message) const {
    for (auto& l : Lines()) {
      if (l.message == message) return l;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<store> store_;
  std::vector<structlog::Attr> attrs_;
};

// A forwarding connection that plays a script: the write's outcome, then one read result per
// Read; past the script, Read throws `throw_past_script` when set, else blocks until its
// context ends or the connection is closed.
class scriptedConnection : public mcpclient::ForwardingConnection {
 public:
  mcpclient::WriteOutcome write;
  // Fill the script before the connection is in use: Read takes from it under the lock, but
  // setting the field directly does not lock.
  std::deque<base::Result<mcp::Message>> reads;
  std::string throw_past_script;

  // Counts every call and wakes blocked reads; closing again is harmless and only raises the
  // count.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    cv_.notify_all();
    return base::Ok();
  }
  // Scripted results are handed out first, even when the connection is closed or the context has
  // ended. Only an empty script leads to the exception or the wait.
  base::Result<mcp::Message> Read(const Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!reads.empty()) {
      auto r = std::move(reads.front());
      reads.pop_front();
      return r;
    }
    if (!throw_past_script.empty()) throw std::runtime_error(throw_past_script);
    auto reg_lock_free = [&] {
      // The lock is given up while registering, because on an already ended context the callback
      // runs at once and takes the lock itself.
      lock.unlock();
      auto reg = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return ctx.Done() || closes_ > 0; });
      // Released again before the registration is reset, so that a callback still waiting for the
      // lock can finish.
      lock.unlock();
      reg.Reset();
      lock.lock();
    };
    reg_lock_free();
    // When the connection was closed and the context has ended as well, the closed error wins.
    if (closes_ > 0) return base::Fail(mcp::ErrConnectionClosed());
    return base::Fail(ctx.Err());
  }
  // Ignores its context and gives the same scripted outcome each time. The message and headers are
  // recorded even when that outcome is an error.
  mcpclient::WriteOutcome Write(const Context&, const std::optional<HeaderMap>& headers,
                                const mcp::Message& msg) override {
    std::lock_guard lock(mu_);
    written_headers_ = headers;
    written_.push_back(msg);
    mcpclient::WriteOutcome out;
    out.status = write.status;
    out.headers = write.headers;
    out.error = write.error;
    return out;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::optional<HeaderMap> WrittenHeaders() const {
    std::lock_guard lock(mu_);
    return written_headers_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int closes_ = 0;
  std::optional<HeaderMap> written_headers_;
  std::vector<mcp::Message> written_;
};

class scriptedTransport : public mcpclient::ForwardingTransport {
 public:
  explicit scriptedTransport(std::shared_ptr<scriptedConnection> conn) : conn_(std::move(conn)) {}
  std::optional<base::Error> connect_error;
  // Every successful Connect returns the same connection, so what is left of the script and the
  // close count carry over from one connect to the next.
  base::Result<std::shared_ptr<mcpclient::ForwardingConnection>> Connect(const Context&) override {
    if (connect_error) return base::Fail(*connect_error);
    return std::shared_ptr<mcpclient::ForwardingConnection>(conn_);
  }

 private:
  std::shared_ptr<scriptedConnection> conn_;
};

// The value of one exposition line that starts with prefix (e.g. a series with its labels).
inline std::optional<std::string> MetricLine(const std::string& text, std::string_view needle) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.rfind('#', 0) != 0 && line.find(needle) != std::string_view::npos) {
      return std::string(line);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace grellix::dispatcher::testing
