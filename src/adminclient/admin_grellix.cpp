#include "adminclient/admin_grellix.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "transport/transport.h"

namespace grellix::adminclient {

using base::Error;
using base::Fail;
using base::Result;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kErrorBodyLimit = 4096;
// A tunnel record or a list of them: a larger answer fails its request (issue 78).
constexpr size_t kAnswerBodyLimit = 4 << 20;
constexpr std::string_view kTunnelsPath = "/v1/tunnels";
constexpr std::string_view kRedacted = "[REDACTED]";

void putList(ordered_json& doc, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) doc[key] = list;
}

std::string_view kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Error wrongKind(const json& v, std::string_view field, std::string_view want) {
  return Error::Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), field,
                       want);
}

base::Status readString(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Fail(wrongKind(*it, key, "string"));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status readList(const json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return Fail(wrongKind(*it, key, "[]string"));
  out.clear();
  for (const auto& item : *it) {
    if (!item.is_string()) return Fail(wrongKind(item, key, "string"));
    out.push_back(item.get<std::string>());
  }
  return base::Ok();
}

// url.QueryEscape: unreserved bytes stay, a blank becomes "+".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// url.Values.Encode: parameters in order of name.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string tunnelPath(std::string_view tunnel_id) {
  return std::string(kTunnelsPath) + "/" + PathEscape(tunnel_id);
}

// Up to limit bytes; a read failure keeps what came before it.
std::string readPrefix(net::BodyReader& body, const base::Context& ctx, size_t limit) {
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = body.Read(ctx, std::span<char>(buf.data(), want));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

}  // namespace

void Tunnel::setRequestID(std::string_view id_text) {
  if (!id_text.empty()) request_id = std::string(id_text);
}

void TunnelListResponse::setRequestID(std::string_view id_text) {
  if (!id_text.empty()) request_id = std::string(id_text);
}

std::string RequestError::Error() const {
  std::string text;
  if (method == "DELETE" && status_code == 404 && path.rfind("/v1/tunnels/", 0) == 0 &&
      response_body.find("Invalid URL") != std::string::npos) {
    text = fmt::format(
        "request {} {} failed: {} delete is not exposed on this control-plane base URL yet; "
        "get/list/create/update may still work ({})",
        method, path, status_code, response_body);
  } else {
    text = fmt::format("request {} {} failed: {} {}", method, path, status_code, response_body);
  }
  if (!redirect.empty()) text += fmt::format(" ({})", redirect);
  if (!request_id.empty()) text += fmt::format(" (x-request-id: {})", request_id);
  return text;
}

ordered_json TunnelJSON(const Tunnel& t) {
  ordered_json doc = ordered_json::object();
  doc["id"] = t.id;
  doc["name"] = t.name;
  doc["description"] = t.description;
  if (!t.creator.empty()) doc["creator"] = t.creator;
  putList(doc, "tenant_ids", t.tenant_ids);
  putList(doc, "workspace_ids", t.workspace_ids);
  putList(doc, "organization_ids", t.organization_ids);
  if (!t.request_id.empty()) doc["request_id"] = t.request_id;
  return doc;
}

ordered_json TunnelListJSON(const TunnelListResponse& list) {
  ordered_json doc = ordered_json::object();
  doc["tunnels"] = ordered_json::array();
  for (const auto& t : list.tunnels) doc["tunnels"].push_back(TunnelJSON(t));
  if (!list.request_id.empty()) doc["request_id"] = list.request_id;
  return doc;
}

ordered_json TunnelCreateRequestJSON(const TunnelCreateRequest& req) {
  ordered_json doc = ordered_json::object();
  doc["name"] = req.name;
  doc["description"] = req.description;
  putList(doc, "tenant_ids", req.tenant_ids);
  putList(doc, "workspace_ids", req.workspace_ids);
  putList(doc, "organization_ids", req.organization_ids);
  return doc;
}

ordered_json TunnelUpdateRequestJSON(const TunnelUpdateRequest& req) {
  ordered_json doc = ordered_json::object();
  if (req.name) doc["name"] = *req.name;
  if (req.description) doc["description"] = *req.description;
  if (req.tenant_ids) doc["tenant_ids"] = *req.tenant_ids;
  if (req.workspace_ids) doc["workspace_ids"] = *req.workspace_ids;
  if (req.organization_ids) doc["organization_ids"] = *req.organization_ids;
  return doc;
}

Result<Tunnel> TunnelFromJSON(const json& doc) {
  Tunnel t;
  if (doc.is_null()) return t;
  if (!doc.is_object()) {
    return Fail(Error::Errorf("json: cannot unmarshal {} into a tunnel record", kindName(doc)));
  }
  for (auto [key, field] : {std::pair{"id", &t.id},
                            {"name", &t.name},
                            {"description", &t.description},
                            {"creator", &t.creator},
                            {"request_id", &t.request_id}}) {
    if (auto st = readString(doc, key, *field); !st) return Fail(st.error());
  }
  for (auto [key, field] : {std::pair{"tenant_ids", &t.tenant_ids},
                            {"workspace_ids", &t.workspace_ids},
                            {"organization_ids", &t.organization_ids}}) {
    if (auto st = readList(doc, key, *field); !st) return Fail(st.error());
  }
  return t;
}

Result<TunnelListResponse> TunnelListFromJSON(const json& doc) {
  TunnelListResponse list;
  if (doc.is_null()) return list;
  if (!doc.is_object()) {
    return Fail(Error::Errorf("json: cannot unmarshal {} into a tunnel list", kindName(doc)));
  }
  if (auto it = doc.find("tunnels"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(wrongKind(*it, "tunnels", "[]Tunnel"));
    for (const auto& item : *it) {
      auto t = TunnelFromJSON(item);
      if (!t) return Fail(t.error());
      list.tunnels.push_back(std::move(*t));
    }
  }
  if (auto st = readString(doc, "request_id", list.request_id); !st) return Fail(st.error());
  return list;
}

std::string PathEscape(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    bool keep = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
                c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

AdminGrellix::AdminGrellix(net::Client http_client, net::Url base_url, std::string admin_key)
    : http_client_(std::move(http_client)),
      base_url_(std::move(base_url)),
      admin_key_(std::move(admin_key)) {}

std::string AdminGrellix::redact(std::string text) const {
  if (admin_key_.empty()) return text;
  for (size_t pos = text.find(admin_key_); pos != std::string::npos;
       pos = text.find(admin_key_, pos + kRedacted.size())) {
    text.replace(pos, admin_key_.size(), kRedacted);
  }
  return text;
}

Error AdminGrellix::redactError(const Error& err) const {
  if (admin_key_.empty() || err.what().find(admin_key_) == std::string::npos) return err;
  return Error::New(redact(err.what()), err.Kind());
}

Result<AdminGrellix::Answer> AdminGrellix::doRequest(
    const base::Context& ctx, std::string_view method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>* query, const ordered_json* body) const {
  net::Request req;
  req.method = std::string(method);
  req.url = base_url_;
  req.url.set_encoded_path(path);
  req.url.remove_fragment();
  if (query != nullptr && !query->empty()) {
    req.url.set_encoded_query(encodeQuery(*query));
  } else {
    req.url.remove_query();
  }
  req.ctx = ctx;
  req.headers.Set("Authorization", "Bearer " + admin_key_);
  req.headers.Set("Accept", "application/json");
  if (body != nullptr) {
    // Written as the service's own clients write JSON (invalid UTF-8 replaced), so encoding
    // cannot fail here.
    req.headers.Set("Content-Type", "application/json");
    req.body = net::Body(base::MarshalJSON(*body));
  }

  auto resp = http_client_.Do(std::move(req));
  if (!resp) return Fail(redactError(resp.error()));

  Answer answer;
  answer.request_id = resp->headers.Get("X-Request-Id");
  if (resp->status >= 200 && resp->status <= 299) {
    auto data = net::ReadBodyWithin(ctx, *resp, kAnswerBodyLimit);
    if (!data) return Fail(redactError(Error::Wrap(data.error(), "read response")));
    answer.body = std::move(*data);
    return answer;
  }
  // Read past the limit by the key's length, so that a key the service echoes across the
  // cut is still found whole.
  std::string head = redact(readPrefix(*resp->body, ctx, kErrorBodyLimit + admin_key_.size()));
  if (head.size() > kErrorBodyLimit) head.resize(kErrorBodyLimit);
  RequestError re;
  re.method = std::string(method);
  re.path = path;
  re.status_code = resp->status;
  re.response_body = std::string(base::TrimSpace(head));
  re.request_id = answer.request_id;
  re.redirect = net::RedirectNotFollowed(*resp);
  return Fail(Error::New(re.Error()).WithPayload(std::move(re)));
}

Result<Tunnel> AdminGrellix::doTunnel(const base::Context& ctx, std::string_view method,
                                      const std::string& path, const ordered_json* body) const {
  auto answer = doRequest(ctx, method, path, nullptr, body);
  if (!answer) return Fail(answer.error());
  Tunnel t;
  if (answer->body.empty()) return t;
  auto doc = base::ParseJSON(answer->body);
  if (!doc) return Fail(redactError(Error::Wrap(doc.error(), "decode response")));
  auto decoded = TunnelFromJSON(*doc);
  if (!decoded) return Fail(Error::Wrap(decoded.error(), "decode response"));
  decoded->setRequestID(answer->request_id);
  return decoded;
}

Result<Tunnel> AdminGrellix::CreateTunnel(const base::Context& ctx, const std::string& name,
                                          const std::string& description,
                                          const std::vector<std::string>& tenant_ids,
                                          const std::vector<std::string>& workspace_ids,
                                          const std::vector<std::string>& organization_ids) const {
  ordered_json body = TunnelCreateRequestJSON(
      TunnelCreateRequest{name, description, tenant_ids, workspace_ids, organization_ids});
  return doTunnel(ctx, "POST", std::string(kTunnelsPath), &body);
}

Result<Tunnel> AdminGrellix::GetTunnel(const base::Context& ctx, std::string_view tunnel_id) const {
  if (tunnel_id.empty()) return Fail("tunnel id is required");
  return doTunnel(ctx, "GET", tunnelPath(tunnel_id), nullptr);
}

Result<TunnelListResponse> AdminGrellix::ListTunnels(const base::Context& ctx,
                                                     std::string_view organization_id,
                                                     std::string_view workspace_id,
                                                     std::string_view tenant_id) const {
  std::vector<std::pair<std::string, std::string>> query;
  if (!organization_id.empty()) query.emplace_back("organization_id", organization_id);
  if (!tenant_id.empty()) query.emplace_back("tenant_id", tenant_id);
  if (!workspace_id.empty()) query.emplace_back("workspace_id", workspace_id);
  auto answer = doRequest(ctx, "GET", std::string(kTunnelsPath), &query, nullptr);
  if (!answer) return Fail(answer.error());
  TunnelListResponse list;
  if (answer->body.empty()) return list;
  auto doc = base::ParseJSON(answer->body);
  if (!doc) return Fail(redactError(Error::Wrap(doc.error(), "decode response")));
  auto decoded = TunnelListFromJSON(*doc);
  if (!decoded) return Fail(Error::Wrap(decoded.error(), "decode response"));
  decoded->setRequestID(answer->request_id);
  return decoded;
}

Result<Tunnel> AdminGrellix::UpdateTunnel(const base::Context& ctx, std::string_view tunnel_id,
                                          const TunnelUpdateRequest& req) const {
  if (tunnel_id.empty()) return Fail("tunnel id is required");
  ordered_json body = TunnelUpdateRequestJSON(req);
  return doTunnel(ctx, "POST", tunnelPath(tunnel_id), &body);
}

Result<Tunnel> AdminGrellix::DeleteTunnel(const base::Context& ctx,
                                          std::string_view tunnel_id) const {
  if (tunnel_id.empty()) return Fail("tunnel id is required");
  return doTunnel(ctx, "DELETE", tunnelPath(tunnel_id), nullptr);
}

Result<AdminGrellix> NewAdminGrellix(const config::AdminConfig* cfg, const AdminOptions& options) {
  if (cfg == nullptr) return Fail("admin client: config is required");
  if (cfg->base_url.empty()) return Fail("admin client: base URL is required");
  if (cfg->admin_key.empty()) return Fail("admin client: admin key is required");
  auto rt = transport::CloneDefaultWithBundle(cfg->tls.get());
  if (!rt) return Fail(rt.error());
  // The admin key goes to the configured service only: a redirect is a failed call.
  return AdminGrellix(net::Client(std::move(*rt), net::RedirectPolicy::None(), options.timeout),
                      cfg->base_url, cfg->admin_key);
}

}  // namespace grellix::adminclient
