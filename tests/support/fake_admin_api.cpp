/*
 * Serves a tunnel admin API from memory over loopback HTTP and records the requests it gets.
 * FakeAdminServer runs the HTTP server on a thread of its own, and requests reach serve, which
 * logs each one and then replies with the next scripted answer or, when none is queued, checks the
 * key and works on the stored tunnels. tunnels_ holds the records by id and order_ their order of
 * arrival; an id is added to or removed from both under one hold of mu_. The same mutex lets a
 * test change settings and read the log while the server runs.
 */
#include "fake_admin_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace grellix::testsupport {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kItemPrefix = "/v1/tunnels/";

ordered_json tunnelJSON(const FakeTunnel& t) {
  ordered_json doc = ordered_json::object();
  doc["id"] = t.id;
  doc["name"] = t.name;
  doc["description"] = t.description;
  // An empty creator or id list is left out of the document, while id, name and description are
  // there even when empty.
  if (!t.creator.empty()) doc["creator"] = t.creator;
  if (!t.tenant_ids.empty()) doc["tenant_ids"] = t.tenant_ids;
  if (!t.workspace_ids.empty()) doc["workspace_ids"] = t.workspace_ids;
  if (!t.organization_ids.empty()) doc["organization_ids"] = t.organization_ids;
  return doc;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Copies the members present in doc; false when one has the wrong kind.
bool applyMembers(const json& doc, FakeTunnel& t) {
  // A member missing from doc leaves its field as it was, which makes a POST to an existing tunnel
  // a partial update. Other members, such as id or creator, are ignored.
  for (auto [key, field] : {std::pair{"name", &t.name}, {"description", &t.description}}) {
    if (auto it = doc.find(key); it != doc.end()) {
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
    }
  }
  for (auto [key, field] : {std::pair{"tenant_ids", &t.tenant_ids},
                            {"workspace_ids", &t.workspace_ids},
                            {"organization_ids", &t.organization_ids}}) {
    if (auto it = doc.find(key); it != doc.end()) {
      if (!it->is_array()) return false;
      // A given array replaces the whole list, so [] empties it. A wrong element further on
      // returns false with t already partly changed, so callers pass a tunnel that is not yet
      // stored.
      field->clear();
      for (const auto& v : *it) {
        if (!v.is_string()) return false;
        field->push_back(v.get<std::string>());
      }
    }
  }
  return true;
}

void writeJSON(net::ResponseWriter& w, int status, const ordered_json& doc) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(doc.dump());
}

void writeError(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ordered_json{{"error", message}});
}

}  // namespace

// With no keys, every request without a scripted answer gets a 401.
FakeAdminAPI::FakeAdminAPI(std::vector<std::string> keys) : keys_(std::move(keys)) {}

void FakeAdminAPI::Register(net::ServeMux& mux) {
  // The handler keeps a plain pointer to this object, which must therefore outlive the serving of
  // requests; FakeAdminServer holds a shared_ptr to it for that.
  auto handler = net::MakeHandler(
      [this](net::ResponseWriter& w, const net::ServerRequest& r) { serve(w, r); });
  mux.Handle("/v1/tunnels", handler);
  mux.Handle(kItemPrefix, handler);
}

void FakeAdminAPI::AddTunnel(FakeTunnel t) {
  std::lock_guard lock(mu_);
  // Adding an id that is already stored replaces the record but keeps its place in the list. The
  // id is copied here, before t is moved from.
  if (tunnels_.count(t.id) == 0) order_.push_back(t.id);
  tunnels_[t.id] = std::move(t);
}

std::optional<FakeTunnel> FakeAdminAPI::Tunnel(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the stored tunnel changes.
  return it->second;
}

size_t FakeAdminAPI::TunnelCount() const {
  std::lock_guard lock(mu_);
  return tunnels_.size();
}

void FakeAdminAPI::SetCreator(std::string creator) {
  std::lock_guard lock(mu_);
  creator_ = std::move(creator);
}

void FakeAdminAPI::SetAgentTunnelIDs(bool on) {
  std::lock_guard lock(mu_);
  agent_ids_ = on;
}

void FakeAdminAPI::SetDeleteNotExposed(bool on) {
  std::lock_guard lock(mu_);
  delete_not_exposed_ = on;
}

// Each answer serves one request, first in, first out, whatever its path, method or key.
void FakeAdminAPI::Script(FakeAdminAnswer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

std::vector<FakeAdminRequest> FakeAdminAPI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeAdminAPI::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeAdminAPI::serve(net::ResponseWriter& w, const net::ServerRequest& r) {
  // The body is read before the lock is taken, so a slow client does not hold up other callers. A
  // failed read is still logged, with an empty body, and gets its 400 only after the script and
  // the key check.
  auto body = r.ReadBody(1 << 20);
  std::lock_guard lock(mu_);
  requests_.push_back(
      FakeAdminRequest{r.method, r.target, r.path, r.query, r.headers, body ? *body : ""});

  // The counter also moves for scripted answers: if the second request is scripted with its own
  // id, the third is still req-admin-3.
  std::string request_id = fmt::format("req-admin-{}", ++next_request_);
  if (!script_.empty()) {
    FakeAdminAnswer a = std::move(script_.front());
    script_.pop_front();
    // An unset request_id keeps the generated one, and an empty one leaves the header out.
    if (a.request_id) request_id = *a.request_id;
    if (!request_id.empty()) w.Headers().Set("X-Request-Id", request_id);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
    return;
  }
  w.Headers().Set("X-Request-Id", request_id);

  std::string auth = r.headers.Get("Authorization");
  bool authorized = false;
  for (const auto& k : keys_) authorized = authorized || auth == "Bearer " + k;
  if (!authorized) return writeError(w, 401, "invalid or missing admin key");
  if (!body) return writeError(w, 400, body.error().what());

  if (r.path == "/v1/tunnels") {
    if (r.method == "GET") {
      std::string org = r.QueryValue("organization_id");
      std::string ws = r.QueryValue("workspace_id");
      std::string tenant = r.QueryValue("tenant_id");
      ordered_json list = ordered_json::array();
      // Walks order_ so that tunnels are listed in the order they were added. The filters combine:
      // a tunnel must match each one given, and an empty or absent parameter filters nothing. at()
      // throws for an id missing from tunnels_, so the two must stay in step.
      for (const auto& id : order_) {
        const FakeTunnel& t = tunnels_.at(id);
        if (!org.empty() && !contains(t.organization_ids, org)) continue;
        if (!ws.empty() && !contains(t.workspace_ids, ws)) continue;
        if (!tenant.empty() && !contains(t.tenant_ids, tenant)) continue;
        list.push_back(tunnelJSON(t));
      }
      return writeJSON(w, 200, ordered_json{{"tunnels", list}});
    }
    if (r.method == "POST") {
      // The false turns off exceptions: text that is not JSON gives a discarded value, which is no
      // object and so gets the same 400 as an array would.
      json doc = json::parse(*body, nullptr, false);
      if (!doc.is_object()) return writeError(w, 400, "body must be a JSON object");
      FakeTunnel t;
      if (!applyMembers(doc, t)) return writeError(w, 400, "malformed tunnel fields");
      if (t.name.empty()) return writeError(w, 400, "name is required");
      // Counted only after the checks, so a rejected body uses up no number. The count never goes
      // down, so a deleted tunnel's generated id is not given out again.
      ++next_tunnel_;
      // The third tunnel is "tun_fake0003", or in the agent form "tunnel_fake" followed by 3
      // padded with zeros to 28 digits.
      t.id = agent_ids_ ? fmt::format("tunnel_fake{:028}", next_tunnel_)
                        : fmt::format("tun_fake{:04}", next_tunnel_);
      t.creator = creator_;
      order_.push_back(t.id);
      tunnels_[t.id] = t;
      return writeJSON(w, 200, tunnelJSON(t));
    }
    return writeError(w, 405, "method not allowed");
  }

  // "/v1/tunnels/tun_fake0001" leaves "tun_fake0001".
  std::string id = r.path.substr(kItemPrefix.size());
  // Comes before the lookup, so known and unknown ids get the same 404 and the tunnel stays
  // stored.
  if (r.method == "DELETE" && delete_not_exposed_) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("{\"message\":\"Invalid URL\"}\n");
    return;
  }
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return writeError(w, 404, "tunnel not found");
  if (r.method == "GET") return writeJSON(w, 200, tunnelJSON(it->second));
  if (r.method == "POST") {
    json doc = json::parse(*body, nullptr, false);
    if (!doc.is_object()) return writeError(w, 400, "body must be a JSON object");
    // Changes go to a copy, so a malformed body leaves the stored tunnel untouched.
    FakeTunnel updated = it->second;
    if (!applyMembers(doc, updated)) return writeError(w, 400, "malformed tunnel fields");
    it->second = updated;
    return writeJSON(w, 200, tunnelJSON(updated));
  }
  if (r.method == "DELETE") {
    // Copied before the erase, which invalidates it, because the reply shows the deleted tunnel.
    FakeTunnel removed = it->second;
    tunnels_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    return writeJSON(w, 200, tunnelJSON(removed));
  }
  writeError(w, 405, "method not allowed");
}

std::unique_ptr<FakeAdminServer> FakeAdminServer::Start(std::shared_ptr<FakeAdminAPI> api) {
  std::unique_ptr<FakeAdminServer> s(new FakeAdminServer());
  s->api_ = std::move(api);
  s->mux_ = std::make_shared<net::ServeMux>();
  s->api_->Register(*s->mux_);
  s->server_ = std::make_unique<net::HttpServer>(s->mux_);
  // Port 0 lets the kernel pick a free port, and the address that was bound goes into addr_ for
  // BaseURL.
  auto bound = s->server_->Listen("127.0.0.1:0");
  if (!bound) return nullptr;
  s->addr_ = bound->String();
  // Started last, when the routes and the listener are in place. The thread uses a raw pointer to
  // the server, so it must end before server_ is destroyed.
  s->serving_ = std::jthread([srv = s->server_.get()] { (void)srv->Serve(); });
  return s;
}

FakeAdminServer::~FakeAdminServer() {
  // Close comes before the join, which waits for Serve to return.
  if (server_) server_->Close();
  if (serving_.joinable()) serving_.join();
}

std::string FakeAdminServer::BaseURL() const { return "http://" + addr_; }

}  // namespace grellix::testsupport
