/*
 * Carries JSON-RPC messages over HTTP: Write posts one message and Read hands out what came back.
 * A JSON answer is queued before Write returns, while an event stream is drained by a background
 * thread that queues messages as they arrive. Write, Read, Close and the reader threads meet in
 * one State, guarded by its mutex, whose condition variable wakes waiting Reads. Read reports the
 * end of the stream once the queue is empty and no reader is active, so a call has to be written
 * before its answer is read. Close stops the readers first and then ends the session on the
 * server.
 */
#include "mcp/streamable_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/client.h"
#include "net/sse_reader.h"

namespace grellix::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Names the two answer forms that Write can decode.
constexpr std::string_view kAccept = "application/json, text/event-stream";

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" comes out as "application/json".
  auto semi = content_type.find(';');
  std::string out(base::TrimSpace(content_type.substr(0, semi)));
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Transport failures are reported by their cause, so the URL stays out of the text.
Error SendError(const Error& err) {
  const Error& cause = err.Cause() != nullptr ? *err.Cause() : err;
  return Error::Wrap(cause, "send request");
}

// Type used as the key under which a context carries the caller's session id.
struct CallerSessionKey {
  using type = std::string;
};

// Held by shared_ptr so that reader threads and context callbacks can use it without touching the
// connection object.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  // Holds failures as well as messages, so a broken stream reaches Read after the messages that
  // came before it.
  std::deque<Result<Message>> queue;
  // Readers still running. Read takes zero with an empty queue as the end of the stream.
  int active_streams = 0;
  bool closed = false;
  std::string session_id;
  std::string caller_session;  // a session a write carried for its caller: never deleted
  std::string protocol_version;
};

// Two mutexes split the work: the one in State guards what Read waits for, and readers_mu_ guards
// the thread list. Neither is held during network I/O or while joining.
class StreamableConnection final : public Connection {
 public:
  StreamableConnection(std::string endpoint, std::shared_ptr<const net::Client> client,
                       StreamableClientOptions options)
      : endpoint_(std::move(endpoint)),
        client_(std::move(client)),
        options_(options),
        state_(std::make_shared<State>()) {
    // Starts from the background context, so the connection's lifetime is independent of the
    // context given to Connect.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    life_ = ctx;
    end_life_ = cancel;
  }

  // Stops the readers but sends no DELETE; ending the session on the server takes an explicit
  // Close.
  ~StreamableConnection() override { StopReaders(); }

  Status Write(const Context& ctx, const Message& msg) override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Fail(ErrConnectionClosed());
      // Noted before the request goes out, so Close can tell this session from one of the
      // connection's own even if the write fails.
      if (const std::string* sid = ctx.Value<CallerSessionKey>()) state_->caller_session = *sid;
    }
    auto req = net::NewRequest(ctx, "POST", endpoint_, Encode(msg));
    if (!req) return Fail(req.error());
    req->headers.Set("Content-Type", "application/json");
    req->headers.Set("Accept", std::string(kAccept));
    // A JSON-RPC message is never sent again as a GET without its body (a 301, 302 or 303):
    // that status is the answer, so nothing else's 2xx passes for its delivery.
    req->keep_method = true;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->session_id.empty()) req->headers.Set("Mcp-Session-Id", state_->session_id);
      if (!state_->protocol_version.empty()) {
        req->headers.Set("Mcp-Protocol-Version", state_->protocol_version);
      }
    }
    auto resp = client_->Do(std::move(*req));
    if (!resp) return Fail(SendError(resp.error()));
    // Read before the status check, so an error answer can set the id too. A later header replaces
    // the earlier id.
    if (auto sid = resp->headers.Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(state_->mu);
      state_->session_id = std::string(sid);
    }
    if (resp->status < 200 || resp->status > 299) {
      (void)resp->body->ReadAll(ctx, 64 << 10);  // lets the connection be reused
      return Fail(Error::New(fmt::format("request failed: {}", resp->StatusLine()))
                      .WithPayload(HttpStatusError{
                          resp->status, !resp->headers.Get("WWW-Authenticate").empty()}));
    }
    std::string media = MediaType(resp->headers.Get("Content-Type"));
    if (!msg.IsCall()) {
      // Nothing awaits an answer (a notification, a response): any 2xx accepts the message,
      // whatever body or content type came with it. The body is dropped unread (a complete one
      // leaves the connection for reuse), so a peer that holds it open holds nothing here.
      return base::Ok();
    }
    // Accepted without an answer in the body, so nothing is queued. The body is still read, up to
    // 64 KiB.
    if (resp->status == 202 || media.empty()) {
      (void)resp->body->ReadAll(ctx, 64 << 10);
      return base::Ok();
    }
    if (media == "application/json") {
      // One byte more than the limit is requested to tell a full body from an oversized one: with
      // the default, 16777216 bytes pass and 16777217 fail.
      auto body = resp->body->ReadAll(ctx, options_.max_message + 1);
      if (!body) return Fail(Error::Wrap(body.error(), "read response"));
      if (body->size() > options_.max_message) {
        return Fail(Error::New("response exceeds the message size limit"));
      }
      if (base::TrimSpace(*body).empty()) return base::Ok();
      // A body may hold several messages; they are queued under one lock, in order, so a Read
      // cannot see half a batch.
      auto msgs = DecodeBatch(*body);
      if (!msgs) return Fail(Error::Wrap(msgs.error(), "decode response"));
      std::lock_guard lock(state_->mu);
      for (auto& m : *msgs) state_->queue.emplace_back(std::move(m));
      state_->cv.notify_all();
      return base::Ok();
    }
    if (media == "text/event-stream") {
      // The reader is counted as active before this returns, so a Read that follows the Write
      // waits for the stream instead of reporting its end.
      StartReader(ctx, std::move(*resp));
      return base::Ok();
    }
    return Fail(Error::New(fmt::format("unexpected content type \"{}\"", media)));
  }

  Result<Message> Read(const Context& ctx) override {
    // The callback takes the mutex so its wake-up cannot fall between a waiter's check and its
    // sleep. The registration is declared before the lock and so is released after the mutex is
    // free.
    auto reg = ctx.OnDone([s = state_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] {
      return state_->closed || !state_->queue.empty() || state_->active_streams == 0 || ctx.Done();
    });
    // The order of these checks decides what wins: closing hides messages still queued, while
    // queued messages are delivered even if the context has ended.
    if (state_->closed) return Fail(ErrConnectionClosed());
    if (!state_->queue.empty()) {
      auto m = std::move(state_->queue.front());
      state_->queue.pop_front();
      return m;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    // Nothing queued and no stream that could still bring something.
    return Fail(ErrEOF());
  }

  // Repeated calls return Ok without sending anything. The closed flag is set under the lock
  // before the readers stop, so waiting Reads wake with the closed error.
  Status Close() override {
    std::string sid;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return base::Ok();
      state_->closed = true;
      sid = state_->session_id;
      // A session brought by the caller is not ended here; an empty sid skips the DELETE below.
      if (sid == state_->caller_session) sid.clear();
      state_->cv.notify_all();
    }
    // Called without the state lock, because the readers need it to finish.
    StopReaders();
    if (sid.empty()) return base::Ok();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.close_timeout);
    auto req = net::NewRequest(ctx, "DELETE", endpoint_);
    if (!req) return Fail(req.error());
    req->headers.Set("Mcp-Session-Id", sid);
    {
      std::lock_guard lock(state_->mu);
      if (!state_->protocol_version.empty()) {
        req->headers.Set("Mcp-Protocol-Version", state_->protocol_version);
      }
    }
    auto resp = client_->Do(std::move(*req));
    cancel();
    if (!resp) return Fail(SendError(resp.error()));
    // 405 means the server does not let clients end sessions, which is not a failure of closing.
    if (resp->status == 405 || (resp->status >= 200 && resp->status <= 299)) return base::Ok();
    return Fail(Error::New(fmt::format("delete session: {}", resp->StatusLine()))
                    .WithPayload(HttpStatusError{resp->status}));
  }

  std::string SessionID() const override {
    std::lock_guard lock(state_->mu);
    return state_->session_id;
  }

  void SetProtocolVersion(const std::string& version) override {
    std::lock_guard lock(state_->mu);
    // Goes out as a header from the next request on; until it is set, writes omit the header.
    state_->protocol_version = version;
  }

 private:
  void StartReader(const Context& write_ctx, net::Response resp) {
    {
      std::lock_guard lock(state_->mu);
      // Counted here and not in the thread, which might start only after a Read has already
      // looked.
      ++state_->active_streams;
    }
    // The stream lives until the write's context ends or the connection closes or is dropped.
    Context read_ctx = base::MergeContexts(write_ctx, life_);
    auto body = std::shared_ptr<net::BodyReader>(std::move(resp.body));
    size_t max = options_.max_message;
    std::lock_guard lock(readers_mu_);
    // Captures the state and the body but not this, so the thread does not depend on the
    // connection's own fields.
    readers_.emplace_back([s = state_, read_ctx, body, max] {
      net::SseReader events(*body, max);
      while (true) {
        auto ev = events.Next(read_ctx);
        if (!ev) {
          std::lock_guard l(s->mu);
          // A normal end or an ended context stops the thread quietly; other failures are queued
          // for Read, and the notify after the loop announces them.
          if (!base::Is(ev.error(), base::ErrorKind::kEndOfStream) && !read_ctx.Done()) {
            s->queue.emplace_back(Fail(Error::Wrap(ev.error(), "read event stream")));
          }
          break;
        }
        if (ev->event != "message" || ev->data.empty()) continue;
        auto msgs = DecodeBatch(ev->data);
        std::lock_guard l(s->mu);
        if (!msgs) {
          // One undecodable event does not end the stream: the failure takes its place in the
          // queue and reading goes on.
          s->queue.emplace_back(Fail(Error::Wrap(msgs.error(), "decode event")));
        } else {
          for (auto& m : *msgs) s->queue.emplace_back(std::move(m));
        }
        s->cv.notify_all();
      }
      std::lock_guard l(s->mu);
      // Lowered after the last message is queued, so Read empties the queue before it can report
      // the end.
      --s->active_streams;
      s->cv.notify_all();
    });
  }

  void StopReaders() {
    // Must precede the join, or a stream the server holds open would keep the thread waiting.
    end_life_();
    std::vector<std::jthread> readers;
    {
      std::lock_guard lock(readers_mu_);
      // Swapping leaves the list empty, so the destructor can call this again after Close at no
      // cost.
      readers.swap(readers_);
    }
    readers.clear();  // joins
  }

  std::string endpoint_;
  std::shared_ptr<const net::Client> client_;
  StreamableClientOptions options_;
  std::shared_ptr<State> state_;
  Context life_;
  base::CancelFn end_life_;
  std::mutex readers_mu_;
  std::vector<std::jthread> readers_;
};

class StreamableTransport final : public Transport {
 public:
  StreamableTransport(std::string endpoint, std::shared_ptr<const net::Client> client,
                      StreamableClientOptions options)
      : endpoint_(std::move(endpoint)), client_(std::move(client)), options_(options) {}

  // Does no I/O, so an unreachable endpoint shows up at the first Write. Connections share the
  // HTTP client but have separate state.
  Result<std::shared_ptr<Connection>> Connect(const Context&) override {
    return std::shared_ptr<Connection>(
        std::make_shared<StreamableConnection>(endpoint_, client_, options_));
  }

 private:
  std::string endpoint_;
  std::shared_ptr<const net::Client> client_;
  StreamableClientOptions options_;
};

}  // namespace

base::Context ContextWithCallerSession(const base::Context& ctx, std::string session_id) {
  return Context::WithValue<CallerSessionKey>(ctx, std::move(session_id));
}

std::shared_ptr<Transport> NewStreamableClientTransport(std::string endpoint,
                                                        std::shared_ptr<const net::Client> client,
                                                        StreamableClientOptions options) {
  return std::make_shared<StreamableTransport>(std::move(endpoint), std::move(client), options);
}

}  // namespace grellix::mcp
