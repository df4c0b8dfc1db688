// The OAuth view: start-up protected-resource discovery and the authorization server it names.
#include <nlohmann/json.hpp>

#include "adminui/redact.h"
#include "adminui/runtime_snapshot.h"
#include "adminui/views.h"
#include "base/json.h"

namespace grellix::adminui {

namespace {

// Header values of credentials become ["[REDACTED]"], the list form of the header maps; the
// body gets the bundle's structural pass (credential members withheld, texts redacted).
void redactHeaders(nlohmann::ordered_json& record) {
  // Works in place on one recorded answer. A record that is not an object is left as it is, and
  // absent members are not added.
  if (!record.is_object()) return;
  if (auto it = record.find("headers"); it != record.end() && it->is_object()) {
    for (auto& [name, values] : it->items()) {
      if (isSensitiveRuntimeKey(name)) values = nlohmann::ordered_json::array({kRedacted});
    }
  }
  if (auto it = record.find("body"); it != record.end()) *it = redactAny(*it);
  if (auto it = record.find("body_text"); it != record.end() && it->is_string()) {
    *it = redactString(it->get<std::string>());
  }
}

}  // namespace

// Picks the first listed server and counts the whole list, duplicates included: ["a","b"] gives
// "a" and 2, while ["a",5] gives an empty name and 0. No result, an empty or unreadable body and
// an empty list give the same empty pair.
std::pair<std::string, int64_t> deriveAuthServerSelection(const oauth::DiscoveryResult* result) {
  if (result == nullptr || result->body.empty()) return {"", 0};
  auto doc = base::ParseJSON(result->body);
  if (!doc || !doc->is_object()) return {"", 0};
  auto it = doc->find("authorization_servers");
  if (it == doc->end() || !it->is_array() || it->empty()) return {"", 0};
  std::vector<std::string> servers;
  for (const auto& v : *it) {
    // A list holding anything but texts is not a list of servers.
    if (!v.is_string()) return {"", 0};
    servers.push_back(v.get<std::string>());
  }
  return {servers.front(), static_cast<int64_t>(servers.size())};
}

oauthStatusResponse buildOAuthStatus(const routeParams& p) {
  oauthStatusResponse o;
  // URLs derived from the main channel's server address, so the view has something to show while
  // discovery is pending or not set up. Those that discovery recorded replace them further down.
  if (const auto* main = config::ChannelBindingFor(p.mcp_config.get(), types::Channel("main"))) {
    if (main->server_url) {
      for (const auto& u : oauth::BuildResourceMetadataURLs(&*main->server_url)) {
        o.discovery_urls.push_back(viewURLText(u));
      }
    }
  }
  if (!p.oauth_state) return o;
  // Waits at most kViewStateWait, so a slow discovery does not hold the page; it is then reported
  // as pending.
  auto got = p.oauth_state->Wait(kViewStateWait);
  if (!got.ok) {
    o.pending = true;
    return o;
  }
  if (!got.urls.empty()) {
    o.discovery_urls.clear();
    for (const auto& u : got.urls) o.discovery_urls.push_back(redactString(u));
  }
  o.www_authenticate_probe = got.probe;
  if (got.failure) {
    const auto* result = got.result ? &*got.result : nullptr;
    const auto* probe = got.probe ? &*got.probe : nullptr;
    // A server that just does not offer discovery is no error. Setting the source here also keeps
    // the later step from overwriting it, as that one fills an empty source.
    if (oauth::IsOptionalDiscoveryFailure(result, probe, &*got.failure)) {
      o.metadata_source = "not_advertised";
    } else {
      o.error = got.failure->what();
    }
  }
  if (got.result) {
    auto [selected, count] = deriveAuthServerSelection(&*got.result);
    o.selected_authorization_server = selected;
    o.authorization_server_count = count;
    if (o.metadata_source.empty() && !got.result->url.empty()) {
      // When the probe's header named the very URL the metadata came from, the header gets the
      // credit; otherwise it was one of the well-known addresses.
      o.metadata_source =
          got.probe && got.probe->url == got.result->url ? "www_authenticate" : "well_known";
    }
    // Moved last, because the selection and the source above still read the result.
    o.metadata = std::move(got.result);
  }
  return o;
}

// Empty members are left out; just the mode and the server count are written in every case.
void to_json(nlohmann::ordered_json& j, const oauthStatusResponse& o) {
  j = nlohmann::ordered_json::object();
  if (!o.discovery_urls.empty()) j["discovery_urls"] = o.discovery_urls;
  if (o.metadata) {
    auto m = oauth::ToJSON(*o.metadata);
    // Redaction is applied to the JSON form, so o.metadata itself still holds the raw headers and
    // body.
    redactHeaders(m);
    if (auto as = m.find("auth_server_metadata"); as != m.end() && as->is_object()) {
      if (auto attempts = as->find("attempts"); attempts != as->end() && attempts->is_array()) {
        // Each attempt is a record with its own headers and body and needs the same pass.
        for (auto& a : *attempts) redactHeaders(a);
      }
    }
    j["metadata"] = std::move(m);
  }
  if (!o.error.empty()) j["error"] = o.error;
  if (o.pending) j["pending"] = true;
  if (o.www_authenticate_probe)
    j["www_authenticate_probe"] = oauth::ToJSON(*o.www_authenticate_probe);
  if (!o.metadata_source.empty()) j["metadata_source"] = o.metadata_source;
  j["auth_server_metadata_mode"] = o.auth_server_metadata_mode;
  j["authorization_server_count"] = o.authorization_server_count;
  if (!o.selected_authorization_server.empty()) {
    j["selected_authorization_server"] = o.selected_authorization_server;
  }
}

void handleOAuth(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest&) {
  writeJSON(w, 200, buildOAuthStatus(s.params), s.params.logger);
}

}  // namespace grellix::adminui
