#include "mcpclient/forwarding.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

  // A shared connection is closed only by its own failed read or write (below), never by
  // one caller leaving early, its answer's post refused say (issue 72): it is every caller's.
  base::Status Close() override { return shared_ ? base::Ok() : base_->Close(); }

  base::Result<Message> Read(const Context& ctx) override {
    // A read whose context had ended before it began only looks at what has arrived.
    const bool look = ctx && ctx.Done();
    auto msg = base_->Read(ctx);
    if (!msg) {
      const base::Error& err = msg.error();
      // A line that could not be decoded was read whole: the connection goes on.
      const bool keep = (shared_ || look) && isContextEnd(err);
      if (!keep && !(shared_ && mcp::IsUndecodableLine(err))) (void)base_->Close();
    }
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

// Raw JSON surgery on a message's params: a member read or replaced keeps every other byte's
// meaning (numbers keep their spelling).
std::optional<std::string> rawMember(std::string_view object, std::string_view key) {
  if (object.empty()) return std::nullopt;
  auto members = mcp::internal::SplitObject(object, false);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    if (m.key == key) return std::string(m.value);
  }
  return std::nullopt;
}

std::string withMember(std::string_view object, std::string_view key, std::string_view value) {
  auto members = mcp::internal::SplitObject(object, false);
  if (!members) return std::string(object);
  std::string out = "{";
  for (const auto& m : *members) {
    if (out.size() > 1) out += ',';
    out += mcp::internal::QuoteJsonString(m.key);
    out += ':';
    out += m.key == key ? value : m.value;
  }
  out += '}';
  return out;
}

// The progress token a call names (params._meta.progressToken), raw.
std::optional<std::string> callProgressToken(const Message& call) {
  auto meta = rawMember(call.params, "_meta");
  return meta ? rawMember(*meta, "progressToken") : std::nullopt;
}

constexpr std::string_view kCancelledMethod = "notifications/cancelled";
constexpr std::string_view kProgressMethod = "notifications/progress";
// How many abandoned calls' IDs are remembered, so that their late answers drop quietly.
constexpr size_t kRememberedAbandoned = 1024;
// How long the cancellation of an abandoned call may take to write.
constexpr auto kAbandonCancelBound = std::chrono::seconds(1);
// How often the dropped notifications of calls that are not waiting are logged.
constexpr auto kDroppedNoteRecordEvery = std::chrono::seconds(10);
// How long one try of a write waits for the server to read before what it wrote meanwhile
// is read (and dropped or refused), so that a server blocked on its own output goes on.
constexpr auto kWriteStep = std::chrono::milliseconds(100);

base::Error callerCancelledError() { return base::Error::New("the caller cancelled the call"); }

struct CallerCancellationKey {
  using type = std::shared_ptr<CallerCancellation>;
};

// A call of the channel: written (the current one) or waiting for the call lock.
struct ChannelCall {
  mcp::JsonRpcId hosted_id;
  std::string session;  // the caller's Mcp-Session-Id, when it sent one
  mcp::JsonRpcId own_id;
  std::optional<std::string> own_token;     // the progress token the server sees
  std::optional<std::string> hosted_token;  // the caller's, restored on the way back
  base::CancelFn end;                       // ends the call's wait or read
  bool cancelled = false;                   // by its caller
  bool told = false;                        // the server was sent a cancellation naming it
};

// The channel-wide call lock. It is taken in one call and may be released on another thread,
// which a std::mutex does not allow. Beside it, what every connection of the channel shares
// about its calls (under mu): the call written and waiting for its answer, the calls waiting
// for the lock, and the own IDs of abandoned calls, whose late answers are dropped quietly.
class CallLock {
 public:
  // Waits for the lock until ctx ends (its error then).
  base::Status Lock(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      { std::lock_guard lock(lock_mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(lock_mu_);
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (ctx.Done()) return base::Fail(ctx.Err());
    held_ = true;
    return base::Ok();
  }
  void Unlock() {
    {
      std::lock_guard lock(lock_mu_);
      held_ = false;
    }
    // Every waiter looks again: some of them are leaving with their context.
    cv_.notify_all();
  }

  // The next call ID of the agent's own on this connection; never given twice. Under mu.
  mcp::JsonRpcId NextID() { return mcp::JsonRpcId::Number(++last_id_); }

  void RememberAbandoned(const mcp::JsonRpcId& id) {
    abandoned.push_back(id);
    if (abandoned.size() > kRememberedAbandoned) abandoned.pop_front();
  }
  bool ForgetAbandoned(const mcp::JsonRpcId& id) {
    auto it = std::find(abandoned.begin(), abandoned.end(), id);
    if (it == abandoned.end()) return false;
    abandoned.erase(it);
    return true;
  }

  // The one call of the channel (written or waiting for the lock) the hosted cancellation
  // names: the same hosted ID and the same caller's session, where no session matches only
  // no session. When several calls match, none is named: a cancellation ends only a call it
  // can be tied to, never the call of a caller that did not send it.
  ChannelCall* FindHosted(const mcp::JsonRpcId& id, const std::string& session) {
    ChannelCall* found = nullptr;
    int matches = 0;
    auto look = [&](ChannelCall* c) {
      if (c->hosted_id == id && c->session == session) {
        found = c;
        ++matches;
      }
    };
    if (current != nullptr) look(current);
    for (auto* c : waiting) look(c);
    return matches == 1 ? found : nullptr;
  }

  // A notification for a call that is not waiting was dropped: logged at once, then at most
  // once every kDroppedNoteRecordEvery with the count dropped since the last record. Under mu.
  void DroppedNotification(std::string_view method) {
    ++dropped_notes_;
    const auto now = std::chrono::steady_clock::now();
    if (recorded_drop_ && now - last_drop_record_ < kDroppedNoteRecordEvery) return;
    Record(structlog::Level::kWarn,
           "dropped an MCP server notification for a call that is not waiting",
           {structlog::String("method", std::string(method)),
            structlog::Int64("dropped", static_cast<int64_t>(dropped_notes_))});
    dropped_notes_ = 0;
    recorded_drop_ = true;
    last_drop_record_ = now;
  }

  void Record(structlog::Level level, std::string_view text, std::vector<structlog::Attr> attrs) {
    if (!options.logger) return;
    attrs.insert(attrs.begin(), structlog::String("channel", options.channel));
    options.logger.Log(Context(), level, std::string(text), std::move(attrs));
  }

  std::mutex mu;
  ChannelCall* current = nullptr;  // the lock holder's call, while its answer is awaited
  std::vector<ChannelCall*> waiting;
  std::deque<mcp::JsonRpcId> abandoned;
  std::atomic<bool> server_request_logged{false};
  const SerializedOptions options;

  explicit CallLock(SerializedOptions opts) : options(std::move(opts)) {}

 private:
  std::mutex lock_mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int64_t last_id_ = 0;
  // Under mu.
  uint64_t dropped_notes_ = 0;
  bool recorded_drop_ = false;
  std::chrono::steady_clock::time_point last_drop_record_;
};

// One caller's use of the shared connection. What one call does costs only that call: the
// next call is written at once (an abandoned call's late answer is dropped when it comes),
// what arrives between calls reaches no caller, a notification that names a call reaches
// that call or none, a request from the server is refused on the spot, and a cancellation
// is written beside the call it names and ends that call at once.
class SerializedConnection : public ForwardingConnection {
 public:
  SerializedConnection(std::shared_ptr<ForwardingConnection> base, std::shared_ptr<CallLock> lock)
      : base_(std::move(base)), ch_(std::move(lock)) {}
  ~SerializedConnection() override { Release(); }

  base::Status Close() override {
    // A call that leaves before its answer (a notification's post failed, say) is abandoned:
    // the server is told, its late answer is dropped, and the shared connection stays for the
    // channel's other calls; one whose answer was read has nothing left to give up.
    Abandon(true);
    auto st = abandoned_ ? base::Ok() : base_->Close();
    Release();
    return st;
  }

  base::Result<Message> Read(const Context& ctx) override {
    const Context read_ctx = base::MergeContexts(ctx, call_ctx_);
    for (;;) {
      auto msg = base_->Read(read_ctx);
      if (!msg) {
        const base::Error& err = msg.error();
        if (CancelledByCaller()) {
          Abandon(false);
          Release();
          return base::Fail(callerCancelledError());
        }
        // A line that names another call's ID (or an abandoned one's) costs this call nothing.
        if (auto named = mcp::UndecodableLineID(err); named && !IsOwnAnswer(*named)) {
          DropAnswer(*named);
          continue;
        }
        if (isContextEnd(err) || mcp::IsUndecodableLine(err)) {
          Abandon(isContextEnd(err), CallerWords(ctx));
        }
        Release();
        return msg;
      }
      if (msg->IsResponse()) {
        // Only the waiting call's own ID is an answer; it goes back under the hosted ID.
        if (!TakeAnswer(*msg)) continue;
        Release();
        return msg;
      }
      if (msg->IsCall()) {
        RefuseServerRequest(*msg);
        continue;
      }
      if (!ClaimNotification(*msg)) continue;
      if (ShouldReleaseAfterRead()) Release();
      return msg;
    }
  }

  WriteOutcome Write(const Context& ctx, const std::optional<HeaderMap>& headers,
                     const Message& msg) override {
    if (!ctx) return base_->Write(ctx, headers, msg);
    if (msg.IsNotification() && msg.method == kCancelledMethod) {
      return WriteCancel(ctx, headers, msg);
    }
    const bool is_call = msg.IsCall();
    if (is_call) {
      auto [call_ctx, end] = Context::WithCancel(Context::Background());
      call_ctx_ = call_ctx;
      call_.hosted_id = msg.id;
      call_.session = FindHeaderValue(headers, "Mcp-Session-Id").value_or("");
      call_.end = end;
    }
    if (auto st = Acquire(is_call ? base::MergeContexts(ctx, call_ctx_) : ctx, is_call); !st) {
      if (is_call && CancelledByCaller(false)) {
        return WriteOutcome{0, std::nullopt, base::Fail(callerCancelledError())};
      }
      return WriteOutcome{0, std::nullopt, st};
    }
    DropBetweenCalls();
    // The server sees an ID (and a progress token) of the agent's own, so that a stale or
    // doubled answer of an earlier call can never be taken for this one's.
    WriteOutcome out =
        is_call ? WriteDraining(base::MergeContexts(ctx, call_ctx_), headers, BeginCall(msg))
                : WriteDraining(ctx, headers, msg);
    if (!out.error || !is_call || out.status >= 400) Release();
    if (!out.error && is_call && CancelledByCaller(false))
      out.error = base::Fail(callerCancelledError());
    return out;
  }

 private:
  base::Status Acquire(const Context& ctx, bool is_call) {
    if (is_call) {
      std::lock_guard lock(ch_->mu);
      ch_->waiting.push_back(&call_);
      ch_->Record(structlog::Level::kDebug, "a call waits for the channel's call lock",
                  {structlog::String("rpc_request_id", call_.hosted_id.ToJson())});
    }
    auto st = ch_->Lock(ctx);
    std::lock_guard lock(ch_->mu);
    if (is_call) std::erase(ch_->waiting, &call_);
    if (!st) return st;
    lock_held_ = true;
    return base::Ok();
  }

  Message BeginCall(const Message& msg) {
    Message own = msg;
    std::lock_guard lock(ch_->mu);
    call_.own_id = ch_->NextID();
    call_.told = false;
    own.id = call_.own_id;
    if (auto token = callProgressToken(msg)) {
      call_.hosted_token = *token;
      call_.own_token = call_.own_id.ToJson();
      auto meta = rawMember(msg.params, "_meta");
      own.params =
          withMember(msg.params, "_meta", withMember(*meta, "progressToken", *call_.own_token));
    }
    ch_->current = &call_;
    awaiting_response_ = true;
    return own;
  }

  // The caller cancelled this connection's call (written, or still waiting for the lock).
  bool CancelledByCaller(bool written = true) {
    std::lock_guard lock(ch_->mu);
    return (!written || awaiting_response_) && call_.cancelled;
  }

  // The params of the caller's cancellation that ended ctx, when one did.
  static std::optional<std::string> CallerWords(const Context& ctx) {
    const auto* cancellation = ctx.Value<CallerCancellationKey>();
    if (cancellation == nullptr || !*cancellation) return std::nullopt;
    return (*cancellation)->Get();
  }

  // The call outlived its context (or its answer could not be read): its answer may still
  // come and is then dropped, and the connection stays open for the others. The server is
  // told at once, so it stops the work nobody waits for: in the caller's words when its
  // cancellation ended the call.
  void Abandon(bool tell_server, const std::optional<std::string>& caller_words = std::nullopt) {
    mcp::JsonRpcId own;
    {
      std::lock_guard lock(ch_->mu);
      if (!lock_held_ || !awaiting_response_) return;
      own = call_.own_id;
      ch_->RememberAbandoned(own);
      abandoned_ = true;
      // The server is told once: the caller's cancellation may be on its way already.
      if (call_.told) tell_server = false;
      if (tell_server) call_.told = true;
    }
    if (!tell_server) return;
    const std::string params = caller_words ? withMember(*caller_words, "requestId", own.ToJson())
                                            : R"({"requestId":)" + own.ToJson() +
                                                  R"(,"reason":"the caller stopped waiting"})";
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kAbandonCancelBound);
    (void)base_->Write(ctx, std::nullopt,
                       mcp::NewNotification(std::string(kCancelledMethod), params));
    cancel();
  }

  // Writes msg; while the server reads none of it, what the server wrote meanwhile is read
  // (and dropped or refused) every kWriteStep, so a server that waits to write before it
  // reads again never holds this write until ctx ends. Only a write that has not begun ends
  // with its step (a begun one finishes under its own bound), so no half line is retried.
  WriteOutcome WriteDraining(const Context& ctx, const std::optional<HeaderMap>& headers,
                             const Message& msg) {
    for (;;) {
      auto [step, cancel] = Context::WithTimeout(ctx, kWriteStep);
      WriteOutcome out = base_->Write(step, headers, msg);
      cancel();
      if (out.error || ctx.Done() || !isContextEnd(out.error.error())) return out;
      DropBetweenCalls();
    }
  }

  // Reads what is already there before this caller's write: it came while no call waited
  // (late answers, notifications of an ended call, banners) and belongs to no caller.
  void DropBetweenCalls() {
    auto [now, cancel] = Context::WithCancel(Context::Background());
    cancel();
    for (;;) {
      auto msg = base_->Read(now);
      if (!msg) {
        if (auto named = mcp::UndecodableLineID(msg.error())) {
          DropAnswer(*named);
          continue;
        }
        return;  // nothing more there now, or the connection is gone (the write says so)
      }
      if (msg->IsResponse()) {
        (void)TakeAnswer(*msg);
      } else if (msg->IsCall()) {
        RefuseServerRequest(*msg);
      } else {
        ch_->Record(structlog::Level::kDebug,
                    "dropped an MCP server notification that arrived between calls",
                    {structlog::String("method", msg->method)});
      }
    }
  }

  // True when response answers the waiting call: its ID is then the hosted one. Any other
  // answer (a second one, a late one, another ID or none) is dropped here, never delivered.
  bool TakeAnswer(Message& response) {
    if (!IsOwnAnswer(response.id)) {
      DropAnswer(response.id);
      return false;
    }
    std::lock_guard lock(ch_->mu);
    response.id = call_.hosted_id;
    awaiting_response_ = false;
    ch_->current = nullptr;
    return true;
  }

  // The waiting call's own ID.
  bool IsOwnAnswer(const mcp::JsonRpcId& id) {
    std::lock_guard lock(ch_->mu);
    return lock_held_ && awaiting_response_ && id == call_.own_id;
  }

  // An answer (or a line that can be one) for no waiting call: logged unless it is the late
  // answer of an abandoned call.
  void DropAnswer(const mcp::JsonRpcId& id) {
    std::lock_guard lock(ch_->mu);
    if (ch_->ForgetAbandoned(id)) return;
    ch_->Record(structlog::Level::kWarn,
                "dropped an MCP server answer that belongs to no waiting call",
                {structlog::String("rpc_response_id", id.ToJson())});
  }

  // A notification that names a call (a progress token, the ID a server's cancellation
  // names) goes to that call only, under the caller's own token or ID; one that names none
  // goes to the call that waits.
  bool ClaimNotification(Message& note) {
    std::string_view key;
    if (note.method == kProgressMethod) key = "progressToken";
    if (note.method == kCancelledMethod) key = "requestId";
    if (key.empty()) return true;
    auto named = rawMember(note.params, key);
    if (!named) return true;
    std::lock_guard lock(ch_->mu);
    if (lock_held_ && awaiting_response_) {
      if (key == "progressToken" && call_.own_token && *named == *call_.own_token) {
        note.params = withMember(note.params, key, *call_.hosted_token);
        return true;
      }
      if (key == "requestId" && mcp::CancelledRequestID(note) == call_.own_id) {
        note.params = withMember(note.params, key, call_.hosted_id.ToJson());
        return true;
      }
    }
    ch_->DroppedNotification(note.method);
    return false;
  }

  // Requests from the server cannot be relayed to the hosted caller on a shared connection:
  // each is refused on the spot so that the server goes on, and the call with it. A refusal
  // the server has no room for now is dropped: waiting for a server that writes before it
  // reads would hold the call (and the next caller) until its context ends.
  void RefuseServerRequest(const Message& request) {
    if (!ch_->server_request_logged.exchange(true)) {
      ch_->Record(structlog::Level::kWarn,
                  "refused a request from the MCP server: not supported through the agent",
                  {structlog::String("method", request.method)});
    }
    auto [now, cancel] = Context::WithCancel(Context::Background());
    cancel();
    (void)base_->Write(
        now, std::nullopt,
        mcp::NewErrorResponse(request.id, mcp::kMethodNotFound, "not supported through the agent"));
  }

  // A cancellation is written at once, beside the call it names (it waits for no answer),
  // naming that call's own ID, and ends that call's wait. One that names no call of this
  // channel is not written: its ID could be another caller's own.
  WriteOutcome WriteCancel(const Context& ctx, const std::optional<HeaderMap>& headers,
                           const Message& msg) {
    auto named = rawMember(msg.params, "requestId");
    auto hosted = mcp::CancelledRequestID(msg);
    const std::string session = FindHeaderValue(headers, "Mcp-Session-Id").value_or("");
    std::optional<mcp::JsonRpcId> own;
    base::CancelFn end;
    {
      std::lock_guard lock(ch_->mu);
      ChannelCall* call = hosted ? ch_->FindHosted(*hosted, session) : nullptr;
      if (call != nullptr) {
        call->cancelled = true;
        end = call->end;
        if (call == ch_->current && !call->told) {
          own = call->own_id;
          call->told = true;
        }
      }
    }
    // The call ends first: the cancellation's own write may wait behind a begun write.
    if (end) end();
    WriteOutcome out;
    if (own) {
      Message mapped = msg;
      mapped.params = withMember(msg.params, "requestId", own->ToJson());
      out = base_->Write(ctx, headers, mapped);
    } else {
      ch_->Record(structlog::Level::kDebug,
                  "a cancellation names no call in flight on the channel it can be tied to; not "
                  "written",
                  {structlog::String("rpc_request_id", named.value_or("null"))});
    }
    return out;
  }

  bool ShouldReleaseAfterRead() {
    std::lock_guard lock(ch_->mu);
    return lock_held_ && !awaiting_response_;
  }

  void Release() {
    bool was_held;
    {
      std::lock_guard lock(ch_->mu);
      was_held = lock_held_;
      if (ch_->current == &call_) ch_->current = nullptr;
      lock_held_ = false;
      awaiting_response_ = false;
    }
    if (was_held) ch_->Unlock();
  }

  std::shared_ptr<ForwardingConnection> base_;
  std::shared_ptr<CallLock> ch_;
  // Under ch_->mu.
  bool lock_held_ = false;
  bool awaiting_response_ = false;
  bool abandoned_ = false;
  ChannelCall call_;
  Context call_ctx_;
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

void CallerCancellation::Set(std::string params) {
  std::lock_guard lock(mu_);
  params_ = std::move(params);
}

std::optional<std::string> CallerCancellation::Get() const {
  std::lock_guard lock(mu_);
  return params_;
}

base::Context ContextWithCallerCancellation(const base::Context& ctx,
                                            std::shared_ptr<CallerCancellation> cancellation) {
  return base::Context::WithValue<CallerCancellationKey>(ctx, std::move(cancellation));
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
