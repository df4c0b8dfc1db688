// The list_targets and call_target tools: schemas, argument decoding and results.
#include <set>

#include "base/json.h"
#include "harpoon/server.h"
#include "mcp/server.h"
#include "version/version.h"

namespace grellix::harpoon {

using mcp::Json;

namespace {

constexpr const char* kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";
// Matches 1 to 64 characters: a lowercase letter or digit, then up to 63 more that may also be '_'
// or '-'. The total equals the maxLength of 64 in LabelSchema, so the two limits have to change
// together. "db-1" matches, "-db" and "DB" do not.
constexpr const char* kLabelPattern = "^[a-z0-9][a-z0-9_-]{0,63}$";
constexpr const char* kHeaderNamePattern = "^[!#$%&'*+.^_`|~0-9A-Za-z-]+$";

Json Obj(std::string_view id, std::string_view title, std::string_view description, Json properties,
         Json required) {
  Json s = Json::object();
  s["$schema"] = kSchemaDraft;
  s["$id"] = "https://grellix.local/harpoon/" + std::string(id);
  s["title"] = title;
  s["description"] = description;
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // An empty list leaves the keyword out altogether, which is how list_targets declares that its
  // filters may be omitted.
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

Json StringArray(std::string_view description) {
  return Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// Feeds the enums of the list_targets output and the call_target input as well as the
// allowed_methods value in listTargets, so a change here reaches all three together.
Json MethodEnum() { return Json::array({"GET", "POST", "PUT"}); }

Json LabelSchema(std::string_view description) {
  return Json{{"type", "string"},
              {"minLength", 1},
              {"maxLength", 64},
              {"pattern", kLabelPattern},
              {"description", description}};
}

// Built on the first call and then reused, which is possible because nothing in it depends on the
// server's ceilings, unlike the call_target schemas.
const Json& ListTargetsInputSchema() {
  static const Json kSchema =
      Obj("list_targets_request", "List Harpoon targets", "List available allowlisted targets.",
          Json{{"categories", StringArray("Target categories to include.")},
               {"sources", StringArray("Target sources to include.")},
               {"tags", StringArray("Target tags to include (all tags must match).")}},
          Json::array());
  return kSchema;
}

const Json& ListTargetsOutputSchema() {
  static const Json kSchema = [] {
    Json info = Json::object();
    info["type"] = "object";
    info["properties"] =
        Json{{"label", LabelSchema("Target label.")},
             {"description", {{"type", "string"}, {"description", "Target description."}}},
             {"category", {{"type", "string"}, {"description", "Target category."}}},
             {"source", {{"type", "string"}, {"description", "Target source."}}},
             {"tags", StringArray("Target tags.")},
             {"allowed_methods",
              {{"type", "array"},
               {"items", {{"type", "string"}, {"enum", MethodEnum()}}},
               {"description", "HTTP methods permitted for this target"}}}};
    // Only the two keys that listTargets writes unconditionally are required; it leaves
    // description, category, source and tags out of an entry when they are empty.
    info["required"] = Json::array({"label", "allowed_methods"});
    info["additionalProperties"] = false;
    return Obj(
        "list_targets_response", "Harpoon target list",
        "Allowlisted targets available to call_target.",
        Json{{"targets",
              {{"type", "array"}, {"items", info}, {"description", "Allowlisted targets."}}}},
        Json::array({"targets"}));
  }();
  return kSchema;
}

// Uses each ceiling as both maximum and default: with a response_ceiling of 1000 the schema allows
// 1 to 1000 bytes and announces 1000 for an omitted value. DecodeCallTarget does not fill these
// defaults in, so omitted numbers reach callTarget unset.
Json CallTargetInputSchema(int64_t response_ceiling, int64_t redirect_ceiling) {
  Json props = Json::object();
  props["label"] = LabelSchema("Allowlisted target label");
  props["method"] = Json{{"type", "string"},
                         {"enum", MethodEnum()},
                         {"description", "HTTP method for the outbound request"}};
  props["headers"] =
      Json{{"type", "object"},
           {"additionalProperties", {{"type", "string"}}},
           {"propertyNames", {{"type", "string"}, {"pattern", kHeaderNamePattern}}},
           {"default", Json::object()},
           {"description",
            "HTTP headers to include in the request (allowlisted: Accept Authorization "
            "Content-Type)"}};
  props["body"] = Json{{"type", "string"}, {"description", "Request body as a raw string"}};
  props["timeout_ms"] = Json{{"type", "integer"},
                             {"minimum", 100},
                             {"maximum", 120000},
                             {"default", 30000},
                             {"description", "Request timeout in milliseconds"}};
  props["max_response_bytes"] = Json{{"type", "integer"},
                                     {"minimum", 1},
                                     {"maximum", response_ceiling},
                                     {"default", response_ceiling},
                                     {"description", "Maximum response bytes to read"}};
  props["follow_redirects"] = Json{
      {"type", "boolean"}, {"default", true}, {"description", "Whether to follow HTTP redirects"}};
  props["max_redirects"] =
      Json{{"type", "integer"},
           {"minimum", 0},
           {"maximum", redirect_ceiling},
           {"default", redirect_ceiling},
           {"description", "Maximum redirects to follow when follow_redirects is true"}};
  return Obj("call_target_request", "Call Harpoon target",
             "Call an allowlisted HTTP target by label.", std::move(props),
             Json::array({"label", "method"}));
}

Json CallTargetOutputSchema(int64_t response_ceiling) {
  Json props = Json::object();
  props["status_code"] = Json{{"type", "integer"},
                              {"minimum", 100},
                              {"maximum", 599},
                              {"description", "HTTP status code returned by the target."}};
  // Values are arrays because a header can occur more than once in a response; HeadersJSON
  // produces the same shape.
  props["headers"] =
      Json{{"type", "object"},
           {"additionalProperties", {{"type", "array"}, {"items", {{"type", "string"}}}}},
           {"propertyNames", {{"type", "string"}, {"pattern", kHeaderNamePattern}}},
           {"description", "Response headers returned by the target."}};
  props["body_base64"] = Json{{"type", "string"},
                              {"contentEncoding", "base64"},
                              {"description", "Base64-encoded response body bytes."}};
  props["body_size_bytes"] = Json{{"type", "integer"},
                                  {"minimum", 0},
                                  {"maximum", response_ceiling},
                                  {"description", "Number of bytes in body_base64."}};
  props["truncated"] =
      Json{{"type", "boolean"}, {"description", "Whether the response body was truncated."}};
  return Obj("call_target_response", "Harpoon call result", "Response details from the target.",
             std::move(props), Json::array({"status_code", "body_size_bytes"}));
}

// Turns a failure into a tool result that carries the error text, so handlers return it as a value
// and not as the failed side of base::Result. The label is empty when the arguments could not be
// decoded and none is known.
mcp::CallToolResult toolErrorResult(const std::string& label, const std::string& msg) {
  return mcp::CallToolResult::Text(newToolError(label, msg).Error(), true);
}

// Appends the strings under key to out. A missing key or null counts as not given: it returns true
// and leaves out untouched. On a wrong type it returns false, but earlier strings are already
// appended: ["a", 3] leaves "a" in out, so the caller must discard out on false.
bool GetStrings(const Json& args, const char* key, std::vector<std::string>* out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out->push_back(v.get<std::string>());
  }
  return true;
}

// Missing and null both leave the optional unset, which keeps an omitted value distinct from an
// explicit 0. Only the type is checked: a fractional number such as 1.5 is refused, while the
// schema's minimum and maximum are not applied here.
bool GetInt(const Json& args, const char* key, std::optional<int64_t>* out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

// Gives nullopt at the first value of the wrong type. Missing and null fields keep the request's
// defaults, so even an absent label or method decodes successfully, and unknown keys are ignored.
std::optional<CallTargetRequest> DecodeCallTarget(const Json& args) {
  CallTargetRequest r;
  if (!args.is_object()) return std::nullopt;
  auto str = [&](const char* key, std::string* out) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!str("label", &r.Label) || !str("method", &r.Method) || !str("body", &r.Body)) {
    return std::nullopt;
  }
  if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    // One non-string value rejects the whole call, so a request does not go out with part of its
    // headers dropped.
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return std::nullopt;
      r.Headers[k] = v.get<std::string>();
    }
  }
  if (!GetInt(args, "timeout_ms", &r.TimeoutMS) ||
      !GetInt(args, "max_response_bytes", &r.MaxResponseBytes) ||
      !GetInt(args, "max_redirects", &r.MaxRedirects)) {
    return std::nullopt;
  }
  if (auto f = args.find("follow_redirects"); f != args.end() && !f->is_null()) {
    if (!f->is_boolean()) return std::nullopt;
    r.FollowRedirects = f->get<bool>();
  }
  return r;
}

// Each header becomes an array of its values, even when there is just one: {"Content-Type":
// ["text/plain"]}. Starting from Json::object() makes an empty map come out as {} and not as null.
Json HeadersJSON(const base::HeaderMap& h) {
  Json out = Json::object();
  for (const auto& [name, values] : h.Raw()) {
    Json list = Json::array();
    for (const auto& v : values) list.push_back(v);
    out[name] = std::move(list);
  }
  return out;
}

}  // namespace

// Walks the registry in its own order and keeps the targets that pass all three filters; an empty
// filter passes everything. Categories and sources need one equal value, while tags need all of
// them. With categories a and b and tags x and y, a target in category a tagged only x is skipped.
Json Server::listTargets(const std::vector<std::string>& categories,
                         const std::vector<std::string>& sources,
                         const std::vector<std::string>& tags) const {
  auto normalize = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& v : in) {
      auto n = normalizeToken(v);
      // Entries that normalize to nothing are dropped, so a filter made up solely of such entries
      // ends up empty and restricts nothing.
      if (!n.empty()) out.push_back(std::move(n));
    }
    return out;
  };
  auto cats = normalize(categories);
  auto srcs = normalize(sources);
  auto want_tags = normalize(tags);
  std::set<std::string> cat_set(cats.begin(), cats.end());
  std::set<std::string> src_set(srcs.begin(), srcs.end());
  // Starts as an array so that a search without matches yields an empty targets list and not null,
  // which the output schema would not accept.
  Json list = Json::array();
  for (const auto& t : registry_->Targets()) {
    // The wanted values are normalized but Category and Source are compared as stored, so a match
    // relies on the registry holding them in normalized form.
    if (!cat_set.empty() && cat_set.count(t.Category) == 0) continue;
    if (!src_set.empty() && src_set.count(t.Source) == 0) continue;
    if (!want_tags.empty()) {
      // Tags are normalized on both sides for the comparison only; the entry below reports them as
      // stored.
      auto have = normalizeTags(t.Tags);
      bool all = std::all_of(want_tags.begin(), want_tags.end(), [&](const std::string& w) {
        return std::find(have.begin(), have.end(), w) != have.end();
      });
      if (!all) continue;
    }
    Json info = Json::object();
    info["label"] = t.Label;
    if (!t.Description.empty()) info["description"] = t.Description;
    if (!t.Category.empty()) info["category"] = t.Category;
    if (!t.Source.empty()) info["source"] = t.Source;
    if (!t.Tags.empty()) info["tags"] = t.Tags;
    info["allowed_methods"] = MethodEnum();
    list.push_back(std::move(info));
  }
  return Json{{"targets", std::move(list)}};
}

// Builds a new mcp::Server on each call and registers both tools on it. This object must already
// be owned by a shared_ptr, as shared_from_this depends on that.
std::shared_ptr<mcp::Server> Server::MCPServer() {
  auto server = std::make_shared<mcp::Server>(
      mcp::ServerInfo{"harpoon", "Harpoon (Constrained HTTP Client)", version::Version()},
      kInstructions);
  std::shared_ptr<Server> self = shared_from_this();

  mcp::Tool list;
  list.name = "list_targets";
  list.title = "List Harpoon targets";
  list.description = "List available Harpoon targets by label.";
  list.input_schema = ListTargetsInputSchema();
  list.output_schema = ListTargetsOutputSchema();
  list.annotations =
      Json{{"readOnlyHint", true}, {"idempotentHint", true}, {"openWorldHint", false}};
  // Holding self by value keeps this Server alive for as long as the handler exists, even if the
  // caller drops its own reference.
  list.handler = [self](const base::Context&,
                        const Json& args) -> base::Result<mcp::CallToolResult> {
    std::vector<std::string> categories, sources, tags;
    if (!args.is_object() || !GetStrings(args, "categories", &categories) ||
        !GetStrings(args, "sources", &sources) || !GetStrings(args, "tags", &tags)) {
      return toolErrorResult("", "invalid parameters");
    }
    Json result = self->listTargets(categories, sources, tags);
    // The text has to be marshalled before result is moved into structured_content; both then
    // carry the same document.
    mcp::CallToolResult r = mcp::CallToolResult::Text(base::MarshalJSON(result));
    r.structured_content = std::move(result);
    return r;
  };
  server->AddTool(std::move(list));

  mcp::Tool call;
  call.name = "call_target";
  call.title = "Call Harpoon target";
  call.description = "Call an allowlisted HTTP target by label.";
  call.input_schema = CallTargetInputSchema(ResponseCeiling(), RedirectCeiling());
  call.output_schema = CallTargetOutputSchema(ResponseCeiling());
  call.annotations = Json{{"openWorldHint", true}};
  call.handler = [self](const base::Context& ctx,
                        const Json& args) -> base::Result<mcp::CallToolResult> {
    auto req = DecodeCallTarget(args);
    if (!req) return toolErrorResult("", "invalid parameters");
    auto out = self->callTarget(ctx, *req);
    if (!out) return toolErrorResult(out.error().label, out.error().msg);
    // The result is rendered twice. The text form omits headers and body when they are empty,
    // whereas the structured form keeps both keys, as {} and "".
    Json text = Json::object();
    text["status_code"] = out->StatusCode;
    if (!out->Headers.empty()) text["headers"] = HeadersJSON(out->Headers);
    if (!out->BodyBase64.empty()) text["body_base64"] = out->BodyBase64;
    text["body_size_bytes"] = out->BodySize;
    Json structured = Json::object();
    structured["status_code"] = out->StatusCode;
    structured["headers"] = HeadersJSON(out->Headers);
    structured["body_base64"] = out->BodyBase64;
    structured["body_size_bytes"] = out->BodySize;
    structured["truncated"] = false;
    mcp::CallToolResult r = mcp::CallToolResult::Text(base::MarshalJSON(text));
    r.structured_content = std::move(structured);
    return r;
  };
  server->AddTool(std::move(call));
  return server;
}

}  // namespace grellix::harpoon
