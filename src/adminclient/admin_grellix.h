// The client of the tunnel service's administration API: create, read, list, update and
// delete tunnels with an administration key. Built per command from an AdminConfig; it holds
// no mutable state, so one instance may serve concurrent calls.
//
//   auto admin = adminclient::NewAdminGrellix(&admin_cfg);
//   if (!admin) return Fail(admin.error());
//   auto [ctx, cancel] = base::Context::WithTimeout(parent, std::chrono::seconds(30));
//   auto tunnel = admin->GetTunnel(ctx, "tun_123");
//   if (!tunnel) {
//     if (const auto* re = base::As<adminclient::RequestError>(tunnel.error())) ...;
//   }
//
// The admin key only ever travels in the Authorization header: it is cut out of every error
// text this client gives, the echo of a refused request included.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/client.h"

namespace grellix::adminclient {

struct Tunnel {
  std::string id;
  std::string name;
  std::string description;
  std::string creator;
  std::vector<std::string> tenant_ids;
  std::vector<std::string> workspace_ids;
  std::vector<std::string> organization_ids;
  std::string request_id;

  // Takes the answer's request ID when it is non-empty.
  void setRequestID(std::string_view id_text);
};

struct TunnelListResponse {
  std::vector<Tunnel> tunnels;
  std::string request_id;

  void setRequestID(std::string_view id_text);
};

struct TunnelCreateRequest {
  std::string name;
  std::string description;
  std::vector<std::string> tenant_ids;
  std::vector<std::string> workspace_ids;
  std::vector<std::string> organization_ids;
};

// Only present members are sent: an absent one keeps the stored value, a present list
// (even an empty one) replaces it.
struct TunnelUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tenant_ids;
  std::optional<std::vector<std::string>> workspace_ids;
  std::optional<std::vector<std::string>> organization_ids;
};

// An answer outside 200-299. Carried as the payload of the base::Error the calls return.
struct RequestError {
  std::string method;
  std::string path;  // the request path as sent
  int status_code = 0;
  std::string response_body;  // at most the first 4096 bytes, trimmed
  std::string request_id;     // the answer's x-request-id, empty when absent
  std::string redirect;       // a 3xx: net::RedirectNotFollowed's words (no credentials)

  std::string Error() const;
};

// The JSON forms, members in the order the API writes them.
nlohmann::ordered_json TunnelJSON(const Tunnel& t);
nlohmann::ordered_json TunnelListJSON(const TunnelListResponse& list);
nlohmann::ordered_json TunnelCreateRequestJSON(const TunnelCreateRequest& req);
nlohmann::ordered_json TunnelUpdateRequestJSON(const TunnelUpdateRequest& req);
// Decoding ignores unknown members; absent or null members stay empty.
base::Result<Tunnel> TunnelFromJSON(const nlohmann::json& doc);
base::Result<TunnelListResponse> TunnelListFromJSON(const nlohmann::json& doc);

struct AdminOptions {
  // Overall limit of one request, reading the answer included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

class AdminGrellix {
 public:
  AdminGrellix(net::Client http_client, net::Url base_url, std::string admin_key);

  base::Result<Tunnel> CreateTunnel(const base::Context& ctx, const std::string& name,
                                    const std::string& description,
                                    const std::vector<std::string>& tenant_ids,
                                    const std::vector<std::string>& workspace_ids,
                                    const std::vector<std::string>& organization_ids) const;
  base::Result<Tunnel> GetTunnel(const base::Context& ctx, std::string_view tunnel_id) const;
  // Empty IDs are not sent.
  base::Result<TunnelListResponse> ListTunnels(const base::Context& ctx,
                                               std::string_view organization_id,
                                               std::string_view workspace_id,
                                               std::string_view tenant_id) const;
  base::Result<Tunnel> UpdateTunnel(const base::Context& ctx, std::string_view tunnel_id,
                                    const TunnelUpdateRequest& req) const;
  base::Result<Tunnel> DeleteTunnel(const base::Context& ctx, std::string_view tunnel_id) const;

  const net::Client& HTTPClient() const { return http_client_; }

 private:
  struct Answer {
    std::string body;  // empty: nothing to decode
    std::string request_id;
  };
  base::Result<Answer> doRequest(const base::Context& ctx, std::string_view method,
                                 const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>* query,
                                 const nlohmann::ordered_json* body) const;
  base::Result<Tunnel> doTunnel(const base::Context& ctx, std::string_view method,
                                const std::string& path, const nlohmann::ordered_json* body) const;
  // The text with every occurrence of the admin key replaced.
  std::string redact(std::string text) const;
  base::Error redactError(const base::Error& err) const;

  const net::Client http_client_;
  const net::Url base_url_;
  const std::string admin_key_;
};

// Checks the configuration ("admin client: config is required", "... base URL is required",
// "... admin key is required"), then builds the client over a copy of the default outbound
// transport that also trusts the configuration's CA bundle. The organization and workspace
// lists are not used by the client itself.
base::Result<AdminGrellix> NewAdminGrellix(const config::AdminConfig* cfg,
                                           const AdminOptions& options = {});

// Go's url.PathEscape: one path segment, "/" and blanks escaped.
std::string PathEscape(std::string_view segment);

}  // namespace grellix::adminclient
