// The tunnel service's administration API for tests: an in-memory tunnel table behind
// /v1/tunnels, bearer-key checks, a request ID on every answer, recorded requests and
// scripted refusals. It registers on any net::ServeMux, so the fake tunnel service can mount
// it beside its agent endpoints, or it runs alone on 127.0.0.1:
//
//   auto admin = std::make_shared<testsupport::FakeAdminAPI>("admin-key-1");
//   auto server = testsupport::FakeAdminServer::Start(admin);
//   std::string base = server->BaseURL();          // "http://127.0.0.1:41234"
//   admin->AddTunnel({.id = "tun_1", .name = "a", .organization_ids = {"org_1"}});
//   admin->Script({.status = 403, .body = "forbidden"});   // the next request gets this
//   auto seen = admin->Requests();
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/header_map.h"
#include "net/router.h"
#include "net/server.h"

namespace grellix::testsupport {

struct FakeTunnel {
  std::string id;
  std::string name;
  std::string description;
  std::string creator;
  std::vector<std::string> tenant_ids;
  std::vector<std::string> workspace_ids;
  std::vector<std::string> organization_ids;
};

struct FakeAdminRequest {
  std::string method;
  std::string target;  // as sent: "/v1/tunnels/a%20b?x=1"
  std::string path;    // decoded
  std::string query;   // raw, without "?"
  base::HeaderMap headers;
  std::string body;
};

struct FakeAdminAnswer {
  int status = 200;
  std::string body;
  // Replaces the generated request ID; an empty value sends no X-Request-Id at all.
  std::optional<std::string> request_id;
};

class FakeAdminAPI {
 public:
  // Requests must carry "Authorization: Bearer <key>" with one of the keys.
  explicit FakeAdminAPI(std::vector<std::string> keys);
  explicit FakeAdminAPI(std::string key) : FakeAdminAPI(std::vector<std::string>{key}) {}

  // "/v1/tunnels" and "/v1/tunnels/".
  void Register(net::ServeMux& mux);

  void AddTunnel(FakeTunnel t);
  std::optional<FakeTunnel> Tunnel(const std::string& id) const;
  size_t TunnelCount() const;
  // The creator that created tunnels get.
  void SetCreator(std::string creator);
  // Created tunnels get IDs of the agent's form ("tunnel_fake" and 28 digits) instead of
  // "tun_fakeNNNN", so a runtime can be configured with them.
  void SetAgentTunnelIDs(bool on);
  // DELETE answers 404 with an "Invalid URL" body, as a base URL without the delete route does.
  void SetDeleteNotExposed(bool on);
  // Answers the next requests in order, before any other handling (the request is recorded).
  void Script(FakeAdminAnswer answer);

  std::vector<FakeAdminRequest> Requests() const;
  void ClearRequests();

 private:
  void serve(net::ResponseWriter& w, const net::ServerRequest& r);

  mutable std::mutex mu_;
  std::vector<std::string> keys_;
  std::map<std::string, FakeTunnel> tunnels_;
  std::vector<std::string> order_;  // ids in creation order
  std::string creator_ = "fake-admin";
  bool delete_not_exposed_ = false;
  bool agent_ids_ = false;
  std::deque<FakeAdminAnswer> script_;
  std::vector<FakeAdminRequest> requests_;
  uint64_t next_request_ = 0;
  uint64_t next_tunnel_ = 0;
};

// The administration API alone on 127.0.0.1 with an ephemeral port, over plain HTTP.
class FakeAdminServer {
 public:
  static std::unique_ptr<FakeAdminServer> Start(std::shared_ptr<FakeAdminAPI> api);
  ~FakeAdminServer();
  FakeAdminServer(const FakeAdminServer&) = delete;
  FakeAdminServer& operator=(const FakeAdminServer&) = delete;

  std::string BaseURL() const;
  FakeAdminAPI& API() { return *api_; }

 private:
  FakeAdminServer() = default;

  std::shared_ptr<FakeAdminAPI> api_;
  std::shared_ptr<net::ServeMux> mux_;
  std::unique_ptr<net::HttpServer> server_;
  std::string addr_;
  std::jthread serving_;
};

}  // namespace grellix::testsupport
