#include "mcp/client.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace grellix::mcp {

using base::Error;
using base::Fail;
using base::Result;

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
  return versions;
}

namespace {

Result<InitializeResultInfo> ParseInitializeResult(const RawJson& raw) {
  InitializeResultInfo out;
  out.raw = raw;
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error::New("initialize: result is not an object"));
  }
  auto pv = j.find("protocolVersion");
  if (pv == j.end() || !pv->is_string()) {
    return Fail(Error::New("initialize: result has no protocolVersion"));
  }
  out.protocol_version = pv->get<std::string>();
  if (auto si = j.find("serverInfo"); si != j.end() && si->is_object()) {
    Implementation impl;
    if (auto n = si->find("name"); n != si->end() && n->is_string()) impl.name = *n;
    if (auto v = si->find("version"); v != si->end() && v->is_string()) impl.version = *v;
    out.server_info = impl;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Session>> Client::Connect(const base::Context& ctx, Transport& transport) {
  auto conn = transport.Connect(ctx);
  if (!conn) return Fail(conn.error());
  auto& c = **conn;
  auto close_on_fail = [&](Error e) -> Result<std::unique_ptr<Session>> {
    (void)c.Close();
    return Fail(std::move(e));
  };

  nlohmann::json params = {{"protocolVersion", kLatestProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", info_.name}, {"version", info_.version}}}};
  const JsonRpcId init_id = JsonRpcId::Number(0);
  if (auto st = c.Write(ctx, NewCall(init_id, "initialize", params.dump())); !st) {
    return close_on_fail(Error::Wrap(st.error(), "calling \"initialize\""));
  }
  while (true) {
    auto msg = c.Read(ctx);
    // A line that is not JSON-RPC before the answer (a banner, say) was logged by the transport.
    if (!msg && IsUndecodableLine(msg.error())) continue;
    if (!msg) return close_on_fail(Error::Wrap(msg.error(), "calling \"initialize\""));
    if (msg->IsCall()) {
      Message reply = msg->method == "ping"
                          ? NewResult(msg->id, "{}")
                          : NewErrorResponse(msg->id, kMethodNotFound, "method not found");
      if (auto st = c.Write(ctx, reply); !st) return close_on_fail(st.error());
      continue;
    }
    if (msg->IsNotification() || !(msg->id == init_id)) continue;
    if (auto err = msg->Error()) {
      return close_on_fail(
          Error::New(fmt::format("calling \"initialize\": {} (code {})", err->message, err->code)));
    }
    auto result = ParseInitializeResult(msg->result);
    if (!result) return close_on_fail(result.error());
    const auto& supported = SupportedProtocolVersions();
    if (std::find(supported.begin(), supported.end(), result->protocol_version) ==
        supported.end()) {
      return close_on_fail(
          Error::New(fmt::format("unsupported protocol version \"{}\"", result->protocol_version)));
    }
    c.SetProtocolVersion(result->protocol_version);
    if (auto st = c.Write(ctx, NewNotification("notifications/initialized", "{}")); !st) {
      return close_on_fail(Error::Wrap(st.error(), "sending \"notifications/initialized\""));
    }
    return std::make_unique<Session>(*conn, std::move(*result));
  }
}

}  // namespace grellix::mcp
