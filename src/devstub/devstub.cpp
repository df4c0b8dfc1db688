/*
 * Runs a small HTTP server inside the process, with three demo MCP tools at /mcp and OAuth
 * metadata documents whose URLs follow the host of each request. startDevMCPStub binds the address
 * first, builds the handler from what was bound, and then creates the instance, whose constructor
 * starts the serving thread. That thread leaves its result under mu_; the first Wait or Shutdown
 * to find it takes it, and later calls get Ok. Destroying the instance closes the server unless
 * Shutdown has already joined the thread.
 */
#include "devstub/devstub.h"

#include <pthread.h>

#include <csignal>

#include "base/json.h"
#include "base/text.h"
#include "httpguard/guard.h"
#include "mcp/server.h"
#include "mcp/streamable_server.h"
#include "net/router.h"

namespace grellix::devstub {

using mcp::Json;

namespace {

void WriteJSON(net::ResponseWriter& w, const nlohmann::json& doc) {
  // The header is set before WriteHeader, which commits the status and headers.
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::MarshalJSONIndent(doc) + "\n");
}

// Built from the request, not the bound address, so the metadata names the host the client used.
// The scheme is plain http, as in the instance's base URL.
std::string RequestBase(const net::ServerRequest& r) { return "http://" + r.host; }

Json InputSchema() {
  return Json::parse(
      R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})");
}

// The schema of a structured result whose members are all strings, or lists of strings.
Json OutputSchema(const std::vector<std::string>& texts,
                  const std::vector<std::string>& lists = {}) {
  // Every member named is also required: {"echoed"} gives properties {"echoed":{"type":"string"}}
  // and required ["echoed"].
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& t : texts) {
    // The double braces make an object; single ones would make the array ["type","string"].
    props[t] = {{"type", "string"}};
    required.push_back(t);
  }
  for (const auto& l : lists) {
    props[l] = {{"type", "array"}, {"items", {{"type", "string"}}}};
    required.push_back(l);
  }
  return {{"type", "object"}, {"properties", props}, {"required", required}};
}

// The handler is chosen once the listener is bound (it depends on the bound address) and
// before serving starts, so it is never read while it changes.
class deferredHandler : public net::Handler {
 public:
  void Serve(net::ResponseWriter& w, const net::ServerRequest& r) override { inner->Serve(w, r); }
  // Null until startDevMCPStub sets it after Listen. Serve does not check it and no lock guards
  // it, so it must be set before the serving thread starts.
  std::shared_ptr<net::Handler> inner;
};

// Blocks SIGINT and SIGTERM in the calling thread while it lives, so the threads started
// meanwhile (the server's I/O, connection and serve threads) never take a stop signal: those
// belong to whoever owns the process's stop (`run`'s signal thread, `dev mcp-stub`'s), and a
// stub thread taking one would end the process without a clean stop.
class stopSignalsBlocked {
 public:
  stopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, which is how the block reaches
    // the server's threads.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Puts back the saved mask instead of unblocking both signals, so a caller that had them blocked
  // keeps them blocked. The mask belongs to a thread, so this must run on the thread that ran the
  // constructor.
  ~stopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  stopSignalsBlocked(const stopSignalsBlocked&) = delete;
  stopSignalsBlocked& operator=(const stopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::shared_ptr<net::Handler> newDevMCPStubHandler(std::string name, std::string version,
                                                   bool loopback_only) {
  auto server = std::make_shared<mcp::Server>(mcp::ServerInfo{name, "", version}, "");
  mcp::Tool info;
  info.name = "server_info";
  info.description = "Describe the demo MCP server and show a few sample prompts to try in Pellora";
  info.input_schema = Json{{"type", "object"}};
  info.output_schema = OutputSchema({"name", "version"}, {"available_tools", "sample_prompts"});
  // name and version are captured by value because the handler runs after this function has
  // returned.
  info.handler = [name, version](const base::Context&,
                                 const Json&) -> base::Result<mcp::CallToolResult> {
    // For mcp-stub and 0.1.0 the text is "mcp-stub 0.1.0 demo tools: server_info, echo,
    // uppercase". The tool names are written out here and again in available_tools, so a new tool
    // must be added to both.
    auto r = mcp::CallToolResult::Text(name + " " + version +
                                       " demo tools: server_info, echo, uppercase");
    // The keys must stay those given to OutputSchema above, which marks all four as required.
    r.structured_content = Json{{"name", name},
                                {"version", version},
                                {"available_tools", {"server_info", "echo", "uppercase"}},
                                {"sample_prompts",
                                 {"Use the echo tool with input 'hello from grellix'.",
                                  "Use the uppercase tool on 'velmar tunnel'.",
                                  "Call server_info and summarize the available demo tools."}}};
    return r;
  };
  server->AddTool(info);
  mcp::Tool echo;
  echo.name = "echo";
  echo.description = "Echo a string back to the caller";
  echo.input_schema = InputSchema();
  echo.output_schema = OutputSchema({"echoed"});
  echo.handler = [](const base::Context&, const Json& a) -> base::Result<mcp::CallToolResult> {
    std::string in = a["input"].get<std::string>();
    auto r = mcp::CallToolResult::Text(in);
    r.structured_content = Json{{"echoed", in}};
    return r;
  };
  server->AddTool(echo);
  mcp::Tool upper;
  upper.name = "uppercase";
  upper.description = "Return an uppercased copy of the provided input string";
  upper.input_schema = InputSchema();
  upper.output_schema = OutputSchema({"uppercase"});
  // Input "hello" gives "HELLO", both as the text and under the uppercase key.
  upper.handler = [](const base::Context&, const Json& a) -> base::Result<mcp::CallToolResult> {
    std::string out = base::ToUpper(a["input"].get<std::string>());
    auto r = mcp::CallToolResult::Text(out);
    r.structured_content = Json{{"uppercase", out}};
    return r;
  };
  server->AddTool(upper);

  auto mux = std::make_shared<net::ServeMux>();
  // Its GET opens an event stream: the listener caps them (503 past the cap).
  mux->HandleStream("/mcp",
                    mcp::NewStreamableHTTPHandler(server, {.loopback_only = loopback_only}));
  // Shared by two paths: the plain well-known one and the one ending in the resource's own path,
  // /mcp, which ProtectedResourceMetadataURL gives.
  auto prm = [](net::ResponseWriter& w, const net::ServerRequest& r) {
    std::string base = RequestBase(r);
    WriteJSON(w, {{"resource", base + "/mcp"},
                  {"authorization_servers", {base}},
                  {"scopes_supported", {"read", "write"}}});
  };
  mux->HandleFunc("/.well-known/oauth-protected-resource", prm);
  mux->HandleFunc("/.well-known/oauth-protected-resource/mcp", prm);
  mux->HandleFunc("/.well-known/oauth-authorization-server", [](net::ResponseWriter& w,
                                                                const net::ServerRequest& r) {
    // The issuer must equal the entry in authorization_servers above, since clients compare them;
    // both come from RequestBase.
    std::string base = RequestBase(r);
    WriteJSON(w, {{"issuer", base},
                  {"authorization_endpoint", base + "/authorize"},
                  {"token_endpoint", base + "/token"},
                  {"jwks_uri", base + "/jwks"},
                  {"registration_endpoint", base + "/register"},
                  {"response_types_supported", {"code"}},
                  {"grant_types_supported", {"authorization_code", "refresh_token"}},
                  {"token_endpoint_auth_methods_supported", {"none", "client_secret_post"}},
                  {"code_challenge_methods_supported", {"S256"}}});
  });
  mux->HandleFunc("/jwks", [](net::ResponseWriter& w, const net::ServerRequest&) {
    // An empty key set. array() is spelled out because empty braces would not give [].
    WriteJSON(w, {{"keys", nlohmann::json::array()}});
  });
  return mux;
}

devMCPStubInstance::devMCPStubInstance(std::unique_ptr<net::HttpServer> server,
                                       std::string base_url)
    : server_(std::move(server)), base_url_(std::move(base_url)) {
  // The thread uses this, so the object must stay in place until the thread is joined. Serve runs
  // without mu_, so Wait can take the lock meanwhile; result_ and served_ then change together
  // under it.
  serving_ = std::jthread([this] {
    base::Status st = server_->Serve();
    std::lock_guard lock(mu_);
    result_ = std::move(st);
    served_ = true;
    cv_.notify_all();
  });
}

devMCPStubInstance::~devMCPStubInstance() {
  // Still joinable means that Shutdown did not join it. Close has to come before join, or join
  // would wait for a serve loop that nothing ends.
  if (serving_.joinable()) {
    server_->Close();
    serving_.join();
  }
}

// An empty base gives an empty string, not the bare path "/mcp".
std::string devMCPStubInstance::MCPURL() const {
  return base_url_.empty() ? "" : base_url_ + "/mcp";
}
std::string devMCPStubInstance::ProtectedResourceMetadataURL() const {
  return base_url_.empty() ? "" : base_url_ + "/.well-known/oauth-protected-resource/mcp";
}
std::string devMCPStubInstance::AuthorizationServerMetadataURL() const {
  return base_url_.empty() ? "" : base_url_ + "/.well-known/oauth-authorization-server";
}

// The caller holds mu_. Gives nullopt while the loop runs, the real result on the first call after
// it ended, and Ok from then on, so an error is reported once.
std::optional<base::Status> devMCPStubInstance::TakeLocked() {
  if (!served_) return std::nullopt;
  if (taken_) return base::Ok();
  taken_ = true;
  return result_;
}

base::Status devMCPStubInstance::Shutdown(const base::Context& ctx) {
  (void)server_->Shutdown(ctx ? ctx : base::Context::Background());
  // Joined before mu_ is taken: the serving thread needs that lock to store its result, and
  // holding it here would deadlock.
  if (serving_.joinable()) serving_.join();
  std::lock_guard lock(mu_);
  return TakeLocked().value_or(base::Ok());
}

std::optional<base::Status> devMCPStubInstance::Wait(const base::Context& ctx) {
  const base::Context c = ctx ? ctx : base::Context::Background();
  // Registered before the lock is taken: on an ended context the callback runs at once.
  auto reg = c.OnDone([this] {
    // Without the lock, the notification could fall between Wait's test of the condition and its
    // sleep, and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return served_ || c.Done(); });
  // served_ is looked at before the context, so when both have ended the result is still given.
  if (!served_) return std::nullopt;
  return TakeLocked();
}

base::Result<std::unique_ptr<devMCPStubInstance>> startDevMCPStub(std::string_view addr,
                                                                  std::string_view name,
                                                                  std::string_view version) {
  std::string a(base::TrimSpace(addr)), n(base::TrimSpace(name)), v(base::TrimSpace(version));
  // Port 0 lets the system pick a free port, so the URL below is built from bound, not from a.
  if (a.empty()) a = "127.0.0.1:0";
  if (n.empty()) n = "mcp-stub";
  if (v.empty()) v = "0.1.0";
  // Declared before the server and kept until return, so it also covers the serving thread that
  // the instance's constructor starts.
  stopSignalsBlocked blocked;
  // The server needs a handler when it is constructed, but the real one depends on the address
  // that Listen gives; this one stands between them.
  auto handler = std::make_shared<deferredHandler>();
  auto server = std::make_unique<net::HttpServer>(handler);
  auto bound = server->Listen(a);
  if (!bound) return base::Fail(bound.error());
  // A stub on a loopback address is the local, unauthenticated server that DNS rebinding
  // targets; on other addresses the operator chose remote clients.
  handler->inner = newDevMCPStubHandler(n, v, httpguard::IsLoopbackHost(bound->ip));
  // This starts serving, so inner must already be set.
  return std::make_unique<devMCPStubInstance>(std::move(server), "http://" + bound->String());
}

}  // namespace grellix::devstub
