/*
 * Plays the tunnel service for a client under test: commands queued by Enqueue go out through
 * polls, and the client's posts come back to be judged, stored and listed. Request handlers and
 * the test's own calls meet in queues, scripts and logs guarded by mu_. Waits with different
 * conditions share cv_, so changes are announced with notify_all. Start sets up the routes before
 * it listens, and Stop wakes held requests before it shuts the server down.
 */
#include "support/fake_tunnel_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "net/router.h"
#include "net/server.h"

namespace grellix::testsupport {

namespace {

constexpr size_t kMaxBody = 8 << 20;

// A post of one of these types, once answered 200, finishes its command: ServePost then refuses
// later posts for it with 404. Posts of other types may be repeated.
bool isTerminal(std::string_view resp_type) {
  return resp_type == "jsonrpc_response" || resp_type == "notify_ack" ||
         resp_type == "oauth_discovery_response";
}

void writeJSON(net::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

FakeTunnelService::FakeTunnelService(FakeTunnelOptions options)
    : options_(std::move(options)), mux_(std::make_shared<net::ServeMux>()) {}

base::Result<std::unique_ptr<FakeTunnelService>> FakeTunnelService::Start(
    FakeTunnelOptions options) {
  std::unique_ptr<FakeTunnelService> fake(new FakeTunnelService(std::move(options)));
  fake->Route();
  fake->server_ = std::make_unique<net::HttpServer>(fake->mux_);
  auto bound = fake->server_->Listen(fake->options_.listen_addr);
  if (!bound) return base::Fail(bound.error());
  fake->port_ = bound->port;
  fake->serving_ = std::jthread([srv = fake->server_.get()] { (void)srv->Serve(); });
  return fake;
}

FakeTunnelService::~FakeTunnelService() { Stop(); }

// May be called again, as the destructor does after an explicit Stop: the second call finds
// stopping_ set and server_ empty and returns.
void FakeTunnelService::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !server_) return;
    stopping_ = true;
    // Ends the waits in Hold and in idle polls. mu_ is released before Shutdown because handlers
    // still need it to record their request.
    cv_.notify_all();
  }
  if (server_) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
    cancel();
    server_->Close();
  }
  // The thread uses a bare pointer to the server, so it must have ended before server_ is reset.
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

std::string FakeTunnelService::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
uint16_t FakeTunnelService::Port() const { return port_; }
net::ServeMux& FakeTunnelService::Mux() { return *mux_; }

// The handlers capture this, so the object has to outlive the serving. The /test routes ask for no
// key.
void FakeTunnelService::Route() {
  mux_->HandleFunc("/v1/tunnel/", [this](net::ResponseWriter& w, const net::ServerRequest& r) {
    ServeTunnel(w, r);
  });
  mux_->HandleFunc(
      "/v1/tunnels/" + options_.tunnel_id,
      [this](net::ResponseWriter& w, const net::ServerRequest& r) { ServeMetadata(w, r); });
  if (options_.control_routes) {
    mux_->HandleFunc("/test/enqueue", [this](net::ResponseWriter& w, const net::ServerRequest& r) {
      ServeEnqueue(w, r);
    });
    mux_->HandleFunc(
        "/test/responses",
        [this](net::ResponseWriter& w, const net::ServerRequest& r) { ServeResponses(w, r); });
  }
}

std::string FakeTunnelService::NextRequestID() {
  std::lock_guard lock(mu_);
  return fmt::format("treq-{}", ++next_id_);
}

void FakeTunnelService::Record(FakeRequest rec) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(rec));
  cv_.notify_all();
}

// Returns true when the whole of d passed, false when the service is stopping or the request's
// context ended first. The caller must not hold mu_.
bool FakeTunnelService::Hold(const net::ServerRequest& r, std::chrono::milliseconds d) {
  const base::Context ctx = r.Context();
  // Without this callback a client that leaves would go unnoticed until d is over. It locks mu_ so
  // that the wake-up cannot fall between the wait's check and its sleep.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_ || ctx.Done(); });
}

// On false the 401 is already written and noted in rec, so callers only record the request and
// write nothing more.
bool FakeTunnelService::Authorized(net::ResponseWriter& w, const net::ServerRequest& r,
                                   FakeRequest& rec) {
  if (r.headers.Get("Authorization") == "Bearer " + options_.api_key) return true;
  rec.status = 401;
  writeJSON(w, 401, R"({"error":"unauthorized"})");
  return false;
}

void FakeTunnelService::ServeTunnel(net::ResponseWriter& w, const net::ServerRequest& r) {
  FakeRequest rec{r.method, r.path, r.query, r.headers, {}, 0};
  w.Headers().Set("X-Request-Id", NextRequestID());
  const std::string prefix = "/v1/tunnel/" + options_.tunnel_id + "/";
  std::string_view rest = r.path;
  // The tunnel ID is checked before the key, so a wrong ID gives 404 even with a bad key. With the
  // ID "t1", "/v1/tunnel/t1/poll" passes and leaves "poll" to choose the handler.
  if (rest.substr(0, prefix.size()) != prefix) {
    rec.status = 404;
    net::NotFound(w, r);
  } else if (!Authorized(w, r, rec)) {
  } else if (rest.substr(prefix.size()) == "poll" && r.method == "GET") {
    ServePoll(w, r, rec);
  } else if (rest.substr(prefix.size()) == "response" && r.method == "POST") {
    ServePost(w, r, rec);
  } else {
    rec.status = 405;
    net::HttpError(w, "method not allowed", 405);
  }
  // Recorded after the handler returns, so a poll that is still held does not yet show in Requests
  // or count for WaitForPolls.
  Record(std::move(rec));
}

// Uses up at most one script per poll. A script with only a delay postpones the normal answer;
// hang, reset or a non-zero status replaces it and leaves queued commands alone. Status 0 in rec
// means that no answer was written.
void FakeTunnelService::ServePoll(net::ResponseWriter& w, const net::ServerRequest& r,
                                  FakeRequest& rec) {
  std::optional<PollScript> script;
  {
    std::lock_guard lock(mu_);
    if (!poll_scripts_.empty()) {
      script = std::move(poll_scripts_.front());
      poll_scripts_.pop_front();
    }
  }
  if (script && script->delay.count() > 0 && !Hold(r, script->delay)) {
    rec.status = 0;
    return;
  }
  if (script && script->hang) {
    (void)Hold(r, std::chrono::hours(1));
    rec.status = 0;
    return;
  }
  if (script && script->reset) {
    rec.status = 200;
    w.Headers().Set("Content-Type", "application/json");
    // Promises 4096 bytes but sends 27, so the client sees a body cut off in the middle of a
    // command.
    w.Headers().Set("Content-Length", "4096");
    w.WriteHeader(200);
    (void)w.Write(R"({"commands":[{"request_id":)");
    (void)w.Flush();
    return;  // the short body ends the connection
  }
  if (script && script->status != 0) {
    rec.status = script->status;
    for (const auto& [k, v] : script->headers) w.Headers().Set(k, v);
    w.WriteHeader(script->status);
    if (!script->body.empty()) (void)w.Write(script->body);
    return;
  }

  int limit = 0;
  try {
    // A missing or non-numeric limit throws and counts as 0, which hands out no command: the poll
    // gets 204 and the queue stays as it is, unless ignore_limit_ is set.
    limit = std::stoi(r.QueryValue("limit"));
  } catch (...) {
    limit = 0;
  }
  std::vector<std::string> out;
  {
    const base::Context ctx = r.Context();
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.poll_hold,
                 [&] { return stopping_ || ctx.Done() || !commands_.empty(); });
    // With limit 2 and three commands queued, the first two leave in order and the third waits for
    // the next poll.
    while (!commands_.empty() && (ignore_limit_ || static_cast<int>(out.size()) < limit)) {
      out.push_back(std::move(commands_.front()));
      commands_.pop_front();
    }
  }
  if (out.empty()) {
    rec.status = 204;
    w.WriteHeader(204);
    return;
  }
  std::string body = "{\"commands\":[";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) body += ',';
    body += out[i];
  }
  body += "]}";
  rec.status = 200;
  rec.body = body;
  writeJSON(w, 200, body);
}

// Judges a post in a fixed order: 400 for a body that is no object, lacks a request_id or has the
// wrong shard token, 404 for a finished command, then the script chosen for it, then the next
// queued status, else 200. Early refusals use up no queued status.
void FakeTunnelService::ServePost(net::ResponseWriter& w, const net::ServerRequest& r,
                                  FakeRequest& rec) {
  auto body = r.ReadBody(kMaxBody);
  FakePost post;
  post.headers = r.headers;
  post.shard_token = r.headers.Get("X-Tunnel-Shard-Token");
  post.body = body ? *body : "";
  rec.body = post.body;
  std::string resp_type;
  auto doc = nlohmann::json::parse(post.body, nullptr, false);
  if (doc.is_object()) {
    if (auto it = doc.find("request_id"); it != doc.end() && it->is_string()) {
      post.request_id = it->get<std::string>();
    }
    if (auto it = doc.find("resp_type"); it != doc.end() && it->is_string()) {
      resp_type = it->get<std::string>();
    }
  }
  std::optional<PostScript> chosen;
  {
    std::lock_guard lock(mu_);
    // The first match is erased, so a script serves one post; an empty resp_type matches every
    // type. It is used up even if the post is then refused.
    auto it = std::find_if(chosen_posts_.begin(), chosen_posts_.end(), [&](const chosenPost& c) {
      return c.request_id == post.request_id && (c.resp_type.empty() || c.resp_type == resp_type);
    });
    if (it != chosen_posts_.end()) {
      chosen = it->script;
      chosen_posts_.erase(it);
    }
  }
  if (chosen && chosen->delay.count() > 0 && !Hold(r, chosen->delay)) {
    std::lock_guard lock(mu_);
    post.status = 0;
    posts_.push_back(post);
    cv_.notify_all();
    rec.status = 0;
    return;
  }
  int status = 200;
  {
    // Check and update share one lock, so of two simultaneous final posts for a command only one
    // gets 200.
    std::lock_guard lock(mu_);
    auto known = shard_tokens_.find(post.request_id);
    if (!doc.is_object() || post.request_id.empty()) {
      status = 400;
    } else if (known != shard_tokens_.end() && known->second != post.shard_token) {
      status = 400;  // a post must carry its command's shard token
    } else if (finished_.count(post.request_id) > 0) {
      status = 404;
    } else if (chosen) {
      if (chosen->status != 0) status = chosen->status;
    } else if (!post_statuses_.empty()) {
      status = post_statuses_.front();
      post_statuses_.pop_front();
    }
    // A scripted failure such as 500 leaves the command open, so the client's retry can still
    // succeed.
    if (status == 200 && isTerminal(resp_type)) finished_[post.request_id] = true;
    post.status = status;
    // Stored before the answer is written, so WaitForPosts may return while the client is still
    // waiting for it.
    posts_.push_back(post);
    cv_.notify_all();
  }
  rec.status = status;
  if (status == 200) {
    writeJSON(w, 200, R"({"ok":true})");
  } else {
    writeJSON(w, status, fmt::format(R"({{"error":"status {}"}})", status));
  }
}

void FakeTunnelService::ServeMetadata(net::ResponseWriter& w, const net::ServerRequest& r) {
  FakeRequest rec{r.method, r.path, r.query, r.headers, {}, 0};
  w.Headers().Set("X-Request-Id", NextRequestID());
  MetadataScript script;
  {
    std::lock_guard lock(mu_);
    // Copied rather than consumed, so the setting holds for later requests too; the copy also lets
    // Hold run without mu_ held.
    script = metadata_;
  }
  if (!Authorized(w, r, rec)) {
  } else if (r.method != "GET") {
    rec.status = 405;
    net::HttpError(w, "method not allowed", 405);
  } else if (script.hang) {
    (void)Hold(r, std::chrono::hours(1));
  } else if (script.delay.count() > 0 && !Hold(r, script.delay)) {
  } else {
    std::string body = script.body;
    if (body.empty() && script.status == 200) {
      body = nlohmann::json{{"id", options_.tunnel_id},
                            {"name", "Fake tunnel"},
                            {"description", "A tunnel served by the fake tunnel service"}}
                 .dump();
    }
    rec.status = script.status;
    writeJSON(w, script.status, body);
  }
  Record(std::move(rec));
}

void FakeTunnelService::ServeEnqueue(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (r.method != "POST") return net::HttpError(w, "method not allowed", 405);
  auto body = r.ReadBody(kMaxBody);
  // Only this route insists on valid JSON; Enqueue called directly queues other text as well.
  if (!body || !nlohmann::json::accept(*body)) {
    return net::HttpError(w, "body must be one JSON command record", 400);
  }
  Enqueue(*body);
  writeJSON(w, 200, R"({"queued":true})");
}

void FakeTunnelService::ServeResponses(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (r.method != "GET") return net::HttpError(w, "method not allowed", 405);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : Posts()) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : p.headers) headers[k] = v;
    // The listing is served without a key, so the key it checked stays out of it.
    if (headers.contains("Authorization")) headers["Authorization"] = {"[REDACTED]"};
    auto body = nlohmann::json::parse(p.body, nullptr, false);
    out.push_back({{"request_id", p.request_id},
                   {"shard_token", p.shard_token},
                   {"status", p.status},
                   {"headers", headers},
                   {"body", body.is_discarded() ? nlohmann::json(p.body) : body}});
  }
  // A post that is not UTF-8 is listed with its bytes replaced, never dropped.
  writeJSON(w, 200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A command with both a request_id and a shard_token opens or reopens that request: queueing a
// finished "r1" again lets it be answered once more, with the new token. Lacking either, the
// command is still queued but changes no token or finished state.
void FakeTunnelService::Enqueue(std::string command_json) {
  std::string request_id, shard;
  auto doc = nlohmann::json::parse(command_json, nullptr, false);
  if (doc.is_object()) {
    if (auto it = doc.find("request_id"); it != doc.end() && it->is_string()) {
      request_id = it->get<std::string>();
    }
    if (auto it = doc.find("shard_token"); it != doc.end() && it->is_string()) {
      shard = it->get<std::string>();
    }
  }
  std::lock_guard lock(mu_);
  if (!request_id.empty() && !shard.empty()) {
    shard_tokens_[request_id] = shard;
    finished_.erase(request_id);
  }
  commands_.push_back(std::move(command_json));
  cv_.notify_all();
}

size_t FakeTunnelService::Pending() const {
  std::lock_guard lock(mu_);
  return commands_.size();
}

void FakeTunnelService::SetIgnoreLimit(bool on) {
  std::lock_guard lock(mu_);
  ignore_limit_ = on;
}

void FakeTunnelService::ScriptPolls(std::vector<PollScript> scripts) {
  std::lock_guard lock(mu_);
  for (auto& s : scripts) poll_scripts_.push_back(std::move(s));
}

void FakeTunnelService::ScriptPostStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  for (int s : statuses) post_statuses_.push_back(s);
}

void FakeTunnelService::ScriptPostFor(std::string request_id, std::string resp_type,
                                      PostScript script) {
  std::lock_guard lock(mu_);
  chosen_posts_.push_back({std::move(request_id), std::move(resp_type), script});
}

void FakeTunnelService::SetMetadata(MetadataScript script) {
  std::lock_guard lock(mu_);
  metadata_ = std::move(script);
}

std::vector<FakeRequest> FakeTunnelService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Polls refused with 401 or 404 are included, since only the method and the end of the path
// decide.
std::vector<FakeRequest> FakeTunnelService::Polls() const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.method == "GET" && r.path.size() > 5 && r.path.ends_with("/poll")) out.push_back(r);
  }
  return out;
}

std::vector<FakePost> FakeTunnelService::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

std::vector<FakePost> FakeTunnelService::PostsFor(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  std::vector<FakePost> out;
  for (const auto& p : posts_) {
    if (p.request_id == request_id) out.push_back(p);
  }
  return out;
}

// n counts the posts since the start, refused ones too, not those after this call. Returns false
// when the time runs out first.
bool FakeTunnelService::WaitForPosts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
}

bool FakeTunnelService::WaitForPolls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t polls = 0;
    for (const auto& r : requests_) {
      if (r.path.ends_with("/poll")) ++polls;
    }
    return polls >= n;
  });
}

}  // namespace grellix::testsupport
