/*
 * Answers the protocol requests initialize, ping, tools/list and tools/call from a registry of
 * named tools. Serve reads from one connection on the calling thread and gives each call a thread
 * of its own, which runs Handle and writes the reply, so replies may leave in a different order
 * than the requests came. Handle picks the method by name and can also be used without Serve. The
 * registry is shared by those threads and guarded by mu_, while the list of running calls belongs
 * to one Serve and has its own mutex.
 */
#include "mcp/server.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "mcp/client.h"

namespace grellix::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

std::string Dump(const Json& j) { return base::MarshalJSON(j); }

// Absent or null params read as an empty object, so a tools/call without params gets past here and
// fails at the missing name instead. The parser runs with exceptions off and reports bad text as a
// discarded value; arrays and scalars fail the same way.
Result<Json> ParseObject(const RawJson& raw) {
  if (raw.empty() || raw == "null") return Json::object();
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("params must be an object"));
  return j;
}

}  // namespace

CallToolResult CallToolResult::Text(std::string text, bool is_error) {
  CallToolResult r;
  r.content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  r.is_error = is_error;
  return r;
}

// Echoes a supported version by exact match and answers anything else with the latest one instead
// of an error, leaving it to the client to accept that or not.
std::string NegotiateProtocolVersion(const std::string& requested) {
  const auto& supported = SupportedProtocolVersions();
  if (std::find(supported.begin(), supported.end(), requested) != supported.end()) {
    return requested;
  }
  return kLatestProtocolVersion;
}

Server::Server(ServerInfo info, std::string instructions)
    : info_(std::move(info)), instructions_(std::move(instructions)) {}

void Server::AddTool(Tool tool) {
  std::lock_guard lock(mu_);
  // The name is copied first because the tool is moved from in the next statement.
  auto name = tool.name;
  // Replacing a tool swaps the pointer and leaves the old object alone, so a call already running
  // keeps the tool it looked up.
  tools_[name] = std::make_shared<const Tool>(std::move(tool));
}

// Records nothing about the client, so it can be repeated, and the other methods do not check that
// it came first.
Message Server::Initialize(const Message& msg) {
  auto params = ParseObject(msg.params);
  if (!params) return NewErrorResponse(msg.id, kInvalidParams, params.error().what());
  std::string requested;
  // A missing or non-string version is not an error: requested stays empty and goes through
  // negotiation like other text.
  if (auto pv = params->find("protocolVersion"); pv != params->end() && pv->is_string()) {
    requested = *pv;
  }
  // Added member by member so that an empty title is left out and a present one stands between
  // name and version.
  Json server_info = {{"name", info_.name}};
  if (!info_.title.empty()) server_info["title"] = info_.title;
  server_info["version"] = info_.version;
  Json result = {{"protocolVersion", NegotiateProtocolVersion(requested)},
                 {"capabilities", {{"tools", {{"listChanged", true}}}}},
                 {"serverInfo", server_info}};
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return NewResult(msg.id, Dump(result));
}

Message Server::ListTools(const Message& msg) {
  Json list = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& [name, tool] : tools_) {  // std::map: sorted by name
    Json t = {{"name", tool->name}};
    if (!tool->title.empty()) t["title"] = tool->title;
    if (!tool->description.empty()) t["description"] = tool->description;
    t["inputSchema"] = tool->input_schema;
    if (!tool->output_schema.is_null()) t["outputSchema"] = tool->output_schema;
    if (!tool->annotations.is_null()) t["annotations"] = tool->annotations;
    list.push_back(std::move(t));
  }
  return NewResult(msg.id, Dump(Json{{"tools", list}}));
}

// Bad params, an unknown tool and invalid arguments give protocol errors. A failing handler gives
// an ordinary result flagged isError.
Message Server::CallTool(const Context& ctx, const Message& msg) {
  auto params = ParseObject(msg.params);
  if (!params) return NewErrorResponse(msg.id, kInvalidParams, params.error().what());
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) {
    return NewErrorResponse(msg.id, kInvalidParams, "tools/call: missing tool name");
  }
  std::shared_ptr<const Tool> tool;
  {
    // The lock covers the lookup alone. The handler runs without it, so a slow tool does not hold
    // up listing or other calls.
    std::lock_guard lock(mu_);
    auto it = tools_.find(name->get<std::string>());
    if (it != tools_.end()) tool = it->second;
  }
  if (!tool) {
    return NewErrorResponse(msg.id, kInvalidParams,
                            "unknown tool \"" + name->get<std::string>() + "\"");
  }
  Json args = Json::object();
  if (auto a = params->find("arguments"); a != params->end() && !a->is_null()) args = *a;
  // Defaults go in before validation, so the handler sees them: with a default of 1 for times,
  // {"message":"hi"} reaches it with times set to 1.
  ApplyDefaults(tool->input_schema, args);
  if (auto st = ValidateSchema(tool->input_schema, args); !st) {
    return NewErrorResponse(msg.id, kInvalidParams,
                            "invalid params: validating \"arguments\": " + st.error().what());
  }
  auto result = tool->handler ? tool->handler(ctx, args)
                              : Result<CallToolResult>(Fail(Error::New("tool has no handler")));
  CallToolResult r =
      result ? std::move(*result) : CallToolResult::Text(result.error().what(), true);
  // An error result skips both checks, since it has no output to hold against the schema.
  if (!r.is_error && !tool->output_schema.is_null()) {
    if (!r.structured_content) {
      return NewErrorResponse(msg.id, kInternalError,
                              "tool result has no structured content for its output schema");
    }
    if (auto st = ValidateSchema(tool->output_schema, *r.structured_content); !st) {
      return NewErrorResponse(msg.id, kInternalError,
                              "validating tool output: " + st.error().what());
    }
  }
  Json out = {{"content", r.content}};
  if (r.structured_content) out["structuredContent"] = *r.structured_content;
  if (r.is_error) out["isError"] = true;
  return NewResult(msg.id, Dump(out));
}

// Unknown methods get an error only when they are calls; a notification returns before the method
// is looked at.
std::optional<Message> Server::Handle(const Context& ctx, const Message& msg) {
  if (!msg.IsCall()) return std::nullopt;
  if (msg.method == "initialize") return Initialize(msg);
  if (msg.method == "ping") return NewResult(msg.id, "{}");
  if (msg.method == "tools/list") return ListTools(msg);
  if (msg.method == "tools/call") return CallTool(ctx, msg);
  return NewErrorResponse(msg.id, kMethodNotFound, "method not found");
}

Status Server::Serve(const Context& ctx, std::shared_ptr<Connection> conn) {
  auto [serve_ctx, stop_all] = Context::WithCancel(ctx);
  struct InFlight {
    JsonRpcId id;
    base::CancelFn cancel;
    // Declared last so that it is destroyed first: its destructor joins the thread, which still
    // writes to cancel, while the other fields exist.
    std::jthread thread;
  };
  std::mutex mu;
  std::vector<std::unique_ptr<InFlight>> calls;
  // A cleared cancel means the thread has done its last work under mu, so joining it here with mu
  // held cannot deadlock.
  auto reap = [&] {
    std::lock_guard lock(mu);
    std::erase_if(calls, [](const auto& c) { return !c->cancel; });
  };

  Status outcome = base::Ok();
  while (true) {
    auto msg = conn->Read(serve_ctx);
    if (!msg) {
      // An ended context, the end of the stream and a closed connection are normal ends and leave
      // the outcome Ok.
      if (!serve_ctx.Done() && !base::Is(msg.error(), base::ErrorKind::kEndOfStream) &&
          !base::Is(msg.error(), base::ErrorKind::kClosed)) {
        outcome = Fail(msg.error());
      }
      break;
    }
    if (msg->method == "notifications/cancelled") {
      auto p = ParseObject(msg->params);
      if (p) {
        auto rid = p->find("requestId");
        if (rid != p->end()) {
          // Wrapping the id in a small response lets Decode read it as it reads message ids, so
          // strings and numbers compare alike: "s" becomes {"jsonrpc":"2.0","id":"s","result":{}}.
          auto id = Decode("{\"jsonrpc\":\"2.0\",\"id\":" + Dump(*rid) + ",\"result\":{}}");
          std::lock_guard lock(mu);
          for (auto& c : calls) {
            if (id && c->id == id->id && c->cancel) c->cancel();
          }
        }
      }
      continue;
    }
    if (!msg->IsCall()) continue;
    reap();
    auto [call_ctx, cancel] = Context::WithCancel(serve_ctx);
    auto entry = std::make_unique<InFlight>();
    entry->id = msg->id;
    entry->cancel = cancel;
    InFlight* raw = entry.get();
    // Held until the thread is stored in its entry, since the new thread needs mu to mark the
    // entry finished.
    std::lock_guard lock(mu);
    calls.push_back(std::move(entry));
    raw->thread = std::jthread([this, conn, call_ctx = call_ctx, m = std::move(*msg), raw, &mu] {
      auto reply = Handle(call_ctx, m);
      if (reply) (void)conn->Write(call_ctx, *reply);
      std::lock_guard l(mu);
      raw->cancel = nullptr;  // marks the entry for reaping; the thread is joined then
    });
  }
  // Every call context derives from serve_ctx, so this tells the running handlers to stop before
  // they are joined.
  stop_all();
  std::vector<std::unique_ptr<InFlight>> rest;
  {
    std::lock_guard lock(mu);
    // Moved out so the joins happen without mu, which each call thread must take before it can
    // end.
    rest.swap(calls);
  }
  rest.clear();  // joins every call thread
  return outcome;
}

}  // namespace grellix::mcp
