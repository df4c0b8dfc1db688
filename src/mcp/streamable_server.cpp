/*
 * Answers one HTTP request at a time for an MCP server. Serve first refuses untrusted Host and
 * Origin values, then hands POST, GET and DELETE to their own methods, which look the session up
 * by its header before doing any work. The session table and the cancel functions of running calls
 * are shared between request threads and guarded by mu_. A POST call runs without that lock, so
 * that a cancel notification, a DELETE or an eviction arriving on another thread can reach it.
 */
#include "mcp/streamable_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include "base/text.h"
#include "httpguard/guard.h"
#include "mcp/client.h"
#include "net/sse_writer.h"

namespace grellix::mcp {

using base::Context;

namespace internal {

bool IsLoopbackOrigin(std::string_view origin) {
  std::string o = base::ToLower(base::TrimSpace(origin));
  // A view into o, so o has to stay alive and unchanged until the return.
  std::string_view rest;
  if (o.starts_with("http://")) {
    rest = std::string_view(o).substr(7);
  } else if (o.starts_with("https://")) {
    rest = std::string_view(o).substr(8);
  } else {
    return false;
  }
  // An origin has neither path nor user part. Without this test, text around the real host could
  // reach the host check.
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) {
    return false;
  }
  return httpguard::IsLoopbackHost(rest);
}

}  // namespace internal

namespace {

// The error carries no request ID, because it is also used before a message has been decoded.
// Headers must be set before WriteHeader sends them.
void JsonError(net::ResponseWriter& w, int status, int64_t code, std::string_view message) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(Encode(NewErrorResponse(JsonRpcId::None(), code, message)));
}

std::string MediaType(std::string_view v) {
  // Without a semicolon, find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  auto semi = v.find(';');
  return base::ToLower(base::TrimSpace(v.substr(0, semi)));
}

bool Accepts(const net::ServerRequest& r, std::string_view type) {
  for (const auto& value : r.headers.Values("Accept")) {
    for (const auto& part : base::Split(value, ",")) {
      auto m = MediaType(part);
      if (m == type || m == "*/*") return true;
      auto slash = type.find('/');
      if (m == std::string(type.substr(0, slash)) + "/*") return true;
    }
  }
  return false;
}

std::string NewSessionID() {
  static std::mutex mu;
  static std::random_device rd;
  // The random device is shared by all request threads, so draws are taken one at a time.
  std::lock_guard lock(mu);
  std::string id;
  static const char* kHex = "0123456789abcdef";
  // Four 32-bit draws, eight hex digits each, give a 32-character ID.
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j) {
      id += kHex[v & 15];
      v >>= 4;
    }
  }
  return id;
}

// These methods skip the cross-origin test in Serve, though not the loopback checks.
bool IsSafeMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

StreamableHTTPHandler::StreamableHTTPHandler(std::shared_ptr<Server> server,
                                             StreamableHTTPOptions options)
    : server_(std::move(server)), options_(options) {}

std::shared_ptr<StreamableHTTPHandler> NewStreamableHTTPHandler(std::shared_ptr<Server> server,
                                                                StreamableHTTPOptions options) {
  return std::make_shared<StreamableHTTPHandler>(std::move(server), options);
}

size_t StreamableHTTPHandler::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void StreamableHTTPHandler::Serve(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (options_.loopback_only) {
    if (!httpguard::IsLoopbackHost(r.host)) {
      net::HttpError(w, "Forbidden: invalid Host header", 403);
      return;
    }
    // A missing Origin passes, since clients that are not browsers usually send none.
    if (r.headers.Has("Origin") && !internal::IsLoopbackOrigin(r.headers.Get("Origin"))) {
      net::HttpError(w, "Forbidden: invalid Origin header", 403);
      return;
    }
  }
  if (!IsSafeMethod(r.method)) {
    // Cross-origin protection: browsers say where a request comes from.
    if (r.headers.Has("Sec-Fetch-Site")) {
      // When this header is present it decides alone, and Origin is not compared with Host. "none"
      // marks a request the user started directly, such as a typed address.
      auto site = base::ToLower(r.headers.Get("Sec-Fetch-Site"));
      if (site != "same-origin" && site != "none") {
        net::HttpError(w, "Forbidden: cross-origin request", 403);
        return;
      }
    } else if (r.headers.Has("Origin")) {
      std::string origin = base::ToLower(r.headers.Get("Origin"));
      auto scheme_end = origin.find("://");
      std::string origin_host =
          scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
      if (origin_host != base::ToLower(r.host)) {
        net::HttpError(w, "Forbidden: cross-origin request", 403);
        return;
      }
    }
  }
  if (r.method == "POST") return ServePost(w, r);
  if (r.method == "GET") return ServeGet(w, r);
  if (r.method == "DELETE") return ServeDelete(w, r);
  w.Headers().Set("Allow", "GET, POST, DELETE");
  JsonError(w, 405, -32000, "Method not allowed.");
}

std::shared_ptr<StreamableHTTPHandler::Session> StreamableHTTPHandler::FindSession(
    net::ResponseWriter& w, const net::ServerRequest& r) {
  std::string id = r.headers.Get("Mcp-Session-Id");
  if (id.empty()) {
    JsonError(w, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    JsonError(w, 404, -32001, "Session not found");
    return nullptr;
  }
  // Refreshing the time here is what protects a session in use from eviction in NewSession.
  it->second->last_used = std::chrono::steady_clock::now();
  return it->second;
}

std::shared_ptr<StreamableHTTPHandler::Session> StreamableHTTPHandler::NewSession() {
  auto s = std::make_shared<Session>();
  s->id = NewSessionID();
  s->last_used = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Room is made before the insert: with a limit of 1024 and 1024 sessions open, one goes and the
  // count ends at 1024 again. A limit of 0 means no limit.
  while (options_.max_sessions > 0 && sessions_.size() >= options_.max_sessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second->last_used < b.second->last_used;
    });
    // Cancel functions run with mu_ held, so nothing they trigger may lock mu_ on this thread.
    // Calls still running keep their Session alive through their own pointer.
    for (auto& [_, cancel] : oldest->second->in_flight) cancel();
    sessions_.erase(oldest);
  }
  sessions_[s->id] = s;
  return s;
}

void StreamableHTTPHandler::ServePost(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (MediaType(r.headers.Get("Content-Type")) != "application/json") {
    JsonError(w, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (!Accepts(r, "application/json") || !Accepts(r, "text/event-stream")) {
    JsonError(w, 406, -32000,
              "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  auto body = r.ReadBody(options_.max_body_bytes);
  if (!body) {
    // 413 only past the limit; a malformed or cut body is the client's bad request (issue 77).
    JsonError(w, net::BodyTooLarge(body.error()) ? 413 : 400, kParseError,
              "Parse error: " + body.error().what());
    return;
  }
  auto msg = Decode(*body);
  if (!msg) {
    JsonError(w, 400, kParseError, "Parse error: " + msg.error().what());
    return;
  }
  // A missing version header is accepted. The check comes before NewSession, so a refused
  // initialize leaves no session behind.
  if (auto pv = r.headers.Get("Mcp-Protocol-Version"); !pv.empty()) {
    const auto& supported = SupportedProtocolVersions();
    if (std::find(supported.begin(), supported.end(), pv) == supported.end()) {
      JsonError(w, 400, -32000, "Bad Request: Unsupported protocol version: " + pv);
      return;
    }
  }
  std::shared_ptr<Session> session;
  if (msg->method == "initialize" && !r.headers.Has("Mcp-Session-Id")) {
    session = NewSession();
  } else {
    session = FindSession(w, r);
    if (!session) return;
  }

  if (!msg->IsCall()) {
    if (msg->method == "notifications/cancelled") {
      // With exceptions off, bad JSON gives a discarded value that is no object, and the
      // notification is then ignored but still gets 202.
      auto p = nlohmann::json::parse(msg->params.empty() ? "{}" : msg->params, nullptr, false);
      if (p.is_object() && p.contains("requestId")) {
        // The key is JSON text, so the number 2 and the string "2" stay different calls.
        std::string id = p["requestId"].dump();
        std::lock_guard lock(mu_);
        if (auto it = session->in_flight.find(id); it != session->in_flight.end()) it->second();
      }
    }
    w.WriteHeader(202);
    return;
  }

  auto [call_ctx, cancel] = Context::WithCancel(r.Context());
  const std::string id_text = msg->id.ToJson();
  {
    std::lock_guard lock(mu_);
    // Registered before Handle starts, so a cancel that arrives during the call finds it.
    session->in_flight[id_text] = cancel;
  }
  auto reply = server_->Handle(call_ctx, *msg);
  {
    std::lock_guard lock(mu_);
    session->in_flight.erase(id_text);
  }
  cancel();
  if (!reply) {
    w.WriteHeader(202);
    return;
  }
  w.Headers().Set("Mcp-Session-Id", session->id);
  net::SseWriter::SetHeaders(w);
  w.WriteHeader(200);
  net::SseWriter sse(w);
  (void)sse.WriteEvent("message", Encode(*reply));
}

void StreamableHTTPHandler::ServeGet(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (!Accepts(r, "text/event-stream")) {
    JsonError(w, 406, -32000, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  auto session = FindSession(w, r);
  if (!session) return;
  w.Headers().Set("Mcp-Session-Id", session->id);
  net::SseWriter::SetHeaders(w);
  w.WriteHeader(200);
  // No event follows, so the headers are pushed out now; otherwise the client would keep waiting
  // for its response.
  if (!w.Flush()) return;
  // This server sends nothing on its own; the stream stays open until the client leaves,
  // the session ends or the server shuts down.
  while (!r.Context().Wait(std::chrono::seconds(1))) {
    std::lock_guard lock(mu_);
    // The table is asked by ID because the local pointer keeps the object alive after removal. The
    // loop looks about once a second, so an ended session closes its stream with that delay.
    if (sessions_.count(session->id) == 0 || w.Closed()) break;
  }
}

void StreamableHTTPHandler::ServeDelete(net::ResponseWriter& w, const net::ServerRequest& r) {
  auto session = FindSession(w, r);
  if (!session) return;
  {
    std::lock_guard lock(mu_);
    // Running calls are cancelled before the entry goes, since afterwards no request could find
    // them through the table.
    for (auto& [_, cancel] : session->in_flight) cancel();
    sessions_.erase(session->id);
  }
  w.WriteHeader(200);
}

}  // namespace grellix::mcp
