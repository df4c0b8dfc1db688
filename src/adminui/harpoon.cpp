// The Harpoon views: status, the registered targets and the recent calls.
#include <nlohmann/json.hpp>

#include "adminui/log_buffer.h"
#include "adminui/redact.h"
#include "adminui/views.h"
#include "base/json.h"
#include "base/text.h"
#include "harpoon/registry.h"
#include "harpoon/server.h"

namespace grellix::adminui {

namespace {

// Leaves the key out when the value is empty, so optional fields are absent from the answer and
// not sent as "". Fields a client can rely on are assigned directly in the to_json functions.
void putIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// Keeps the checker's routes of kind "harpoon_target", in the order the checker lists them.
// Without a checker the result is empty, and the status JSON then has no "proxy_routes" key at
// all.
std::vector<proxy::RouteSummary> harpoonProxyRoutes(const proxyhealth::Snapshotter* checker) {
  std::vector<proxy::RouteSummary> out;
  if (checker == nullptr) return out;
  for (auto& r : checker->RouteSummaries()) {
    if (r.kind == "harpoon_target") out.push_back(std::move(r));
  }
  return out;
}

harpoonStatusResponse buildHarpoonStatus(const harpoon::Registry* registry,
                                         const config::HarpoonConfig* harpoon,
                                         const proxyhealth::Snapshotter* checker) {
  harpoonStatusResponse h;
  // Two different reasons for being disabled: no registry at all, or a registry that holds no
  // target. reason stays empty when enabled, so to_json drops it in that case.
  if (registry == nullptr) {
    h.reason = "harpoon not initialized";
  } else if (registry->Count() == 0) {
    h.reason = "no targets configured";
  } else {
    h.enabled = true;
  }
  // The settings are filled in whether or not Harpoon is enabled, so a disabled status still shows
  // them. Without a config the fields keep the defaults of harpoonStatusResponse.
  if (harpoon != nullptr) {
    h.capture_payloads = harpoon->capture_payloads;
    h.allow_plaintext_http = harpoon->allow_plaintext_http;
    h.max_response_bytes = harpoon->max_response_bytes;
    h.max_redirects = harpoon->max_redirects;
  }
  h.proxy_routes = harpoonProxyRoutes(checker);
  return h;
}

// A missing registry and an empty one are kept apart: nullopt for the first, an empty vector for
// the second. handleHarpoonTargets turns them into null and [].
std::optional<std::vector<harpoonTargetResponse>> buildHarpoonTargets(
    const harpoon::Registry* registry) {
  if (registry == nullptr) return std::nullopt;
  std::vector<harpoonTargetResponse> out;
  for (const auto& t : registry->Targets()) {
    // A target without a BaseURL gets an empty url. to_json still writes that field, so the key is
    // present for every target.
    out.push_back(harpoonTargetResponse{
        .label = t.Label,
        .url = t.BaseURL ? viewURLText(*t.BaseURL) : std::string(),
        .description = t.Description,
        .category = t.Category,
        .source = t.Source,
        .tags = t.Tags,
        .inclusion_reason = t.InclusionReason,
    });
  }
  return out;
}

namespace {

// Builds the wire form of one recorded call, for both buildHarpoonCalls and handleHarpoonCalls.
// The URL and the error text pass through redactString here, so a caller must not put the raw
// entry in an answer.
harpoonCallResponse callResponse(const harpoon::CallEntry& e, bool capture) {
  harpoonCallResponse c{
      .timestamp = e.Timestamp,
      .label = e.Label,
      .url = redactString(e.URL),
      .method = e.Method,
      .status = e.Status,
      .latency_ms = e.LatencyMS,
      .req_bytes = e.ReqBytes,
      .resp_bytes = e.RespBytes,
      .error = redactString(e.Error),
  };
  if (capture) {
    // Tells to_json to write the body fields. Without it the bodies are neither copied nor
    // mentioned, even if the entry holds some.
    c.with_bodies = true;
    // Captured bodies leave through the admin UI: through the string redaction and the
    // run's literal secrets like every other text.
    c.request_body = redactString(e.RequestBody);
    c.response_body = redactString(e.ResponseBody);
    c.response_body_transformed = redactString(e.ResponseBodyTransformed);
    c.body_is_base64 = e.BodyIsBase64;
  }
  return c;
}

}  // namespace

std::optional<std::vector<harpoonCallResponse>> buildHarpoonCalls(
    const harpoon::CallBuffer* calls, const config::HarpoonConfig* harpoon, std::string_view label,
    int limit) {
  // nullopt means there is nothing recorded at all. If the buffer has calls but the snapshot for
  // this label comes back empty, the result is an empty vector instead.
  if (calls == nullptr || calls->Size() == 0) return std::nullopt;
  // Showing bodies depends on the configuration handed in now, not on the entry. A missing config
  // counts as capture off.
  bool capture = harpoon != nullptr && harpoon->capture_payloads;
  std::vector<harpoonCallResponse> out;
  for (const auto& e : calls->Snapshot(limit, base::TrimSpace(label))) {
    out.push_back(callResponse(e, capture));
  }
  return out;
}

// The keys appear in the order they are assigned, because ordered_json keeps insertion order.
// Moving a line here changes the text of the answer.
void to_json(nlohmann::ordered_json& j, const harpoonStatusResponse& h) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = h.enabled;
  putIfNotEmpty(j, "reason", h.reason);
  j["capture_payloads"] = h.capture_payloads;
  j["allow_plaintext_http"] = h.allow_plaintext_http;
  j["max_response_bytes"] = h.max_response_bytes;
  j["max_redirects"] = h.max_redirects;
  if (!h.proxy_routes.empty()) j["proxy_routes"] = h.proxy_routes;
}

void to_json(nlohmann::ordered_json& j, const harpoonTargetResponse& t) {
  j = nlohmann::ordered_json::object();
  j["label"] = t.label;
  j["url"] = t.url;
  putIfNotEmpty(j, "description", t.description);
  putIfNotEmpty(j, "category", t.category);
  putIfNotEmpty(j, "source", t.source);
  if (!t.tags.empty()) j["tags"] = t.tags;
  putIfNotEmpty(j, "inclusion_reason", t.inclusion_reason);
}

void to_json(nlohmann::ordered_json& j, const harpoonCallResponse& c) {
  j = nlohmann::ordered_json::object();
  // The same formatter as the log events use, so calls and log lines can be matched by their time
  // text.
  j["timestamp"] = logTimeString(c.timestamp);
  j["label"] = c.label;
  j["url"] = c.url;
  j["method"] = c.method;
  j["status"] = c.status;
  j["latency_ms"] = c.latency_ms;
  j["req_bytes"] = c.req_bytes;
  j["resp_bytes"] = c.resp_bytes;
  putIfNotEmpty(j, "error", c.error);
  // With capture on, request_body and response_body are written even when empty, so a client can
  // tell an empty body from one that was not captured. Only the transformed body is dropped when
  // empty.
  if (c.with_bodies) {
    j["request_body"] = c.request_body;
    j["response_body"] = c.response_body;
    putIfNotEmpty(j, "response_body_transformed", c.response_body_transformed);
    j["body_is_base64"] = c.body_is_base64;
  }
}

void handleHarpoonStatus(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest&) {
  const auto& p = s.params;
  writeJSON(w, 200,
            buildHarpoonStatus(p.harpoon_reg.get(), p.harpoon_config.get(), p.proxy_health.get()),
            p.logger);
}

void handleHarpoonTargets(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest&) {
  auto targets = buildHarpoonTargets(s.params.harpoon_reg.get());
  writeJSONWith(
      w, 200,
      [&](nlohmann::ordered_json& j) {
        j = nlohmann::ordered_json::object();
        // A default-constructed ordered_json is null, so a missing registry answers
        // {"targets":null} and an empty one {"targets":[]}.
        j["targets"] = targets ? nlohmann::ordered_json(*targets) : nlohmann::ordered_json();
      },
      s.params.logger);
}

void handleHarpoonCalls(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r) {
  std::string label;
  auto q = r.Query();
  // Only the first value counts: ?label=a&label=b filters by "a". A missing parameter leaves label
  // empty.
  if (auto it = q.find("label"); it != q.end() && !it->second.empty()) label = it->second.front();
  int limit = parseLimit(r, 100, 100);
  const harpoon::CallBuffer* buffer = s.params.harpoon_buffer.get();
  const bool capture = s.params.harpoon_config && s.params.harpoon_config->capture_payloads;
  // Trimmed before its first use, so that SnapshotBytes and Snapshot below select by the same text
  // and the announced size belongs to the entries that are encoded.
  label = std::string(base::TrimSpace(label));
  // With captured bodies a view is tens of megabytes: each entry is encoded on its own into the
  // text and its copy freed at once, so neither a tree of the whole nor the copied history is
  // held while the answer waits for its client.
  writeLargeJSON(
      w, buffer != nullptr ? buffer->SnapshotBytes(limit, label) : 0,
      [&] {
        // The same distinction as in buildHarpoonCalls: null for a missing or empty buffer, []
        // when the buffer has calls but the snapshot holds none.
        if (buffer == nullptr || buffer->Size() == 0) return std::string(R"({"calls":null})");
        auto entries = buffer->Snapshot(limit, label);
        std::string body = R"({"calls":[)";
        for (size_t i = 0; i < entries.size(); ++i) {
          // The separator goes before each entry but the first, so two entries give [a,b] and none
          // gives [].
          if (i > 0) body.push_back(',');
          body += base::MarshalJSON(nlohmann::ordered_json(callResponse(entries[i], capture)));
          entries[i] = {};
        }
        body += "]}";
        return body;
      },
      s.params.logger);
}

}  // namespace grellix::adminui
