/*
 * Translates between the app-server's text lines and typed values. Incoming lines become an
 * envelope whose params and result stay JSON text, so a caller decodes them later, once it knows
 * which members to expect, with the object and member readers at the end. Outgoing messages are
 * built as a JSON value, stripped of secrets and only then turned into text. Failures are returned
 * as errors that name the JSON kind found, and the field where there is one.
 */
#include "quarnappserver/internal/envelope.h"

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "log/secrets.h"

namespace grellix::quarnappserver::internal {

using base::Error;
using base::Fail;
using nlohmann::json;

namespace {

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

Error typeError(const json& v, std::string_view key, std::string_view want) {
  return Error::Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), key,
                       want);
}

// Dumps without indentation, so the text holds no line feed; the replace handler keeps dump from
// throwing on invalid UTF-8.
std::string raw(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

base::Result<Envelope> DecodeEnvelope(std::string_view line) {
  // A stray byte that is not UTF-8 must not cost a reply its request: the line is read as
  // if the byte were U+FFFD.
  auto parsed = base::ParseJSON(base::ToValidUTF8(line));
  if (!parsed) return Fail(parsed.error());
  Envelope env;
  const json& doc = *parsed;
  // A bare null line is not an error: it gives an envelope with nothing set.
  if (doc.is_null()) return env;
  if (!doc.is_object()) {
    return Fail(Error::Errorf("json: cannot unmarshal {} into an envelope", kindName(doc)));
  }
  // A null id counts as no id. Any other type is kept as it is, and ParseRequestID decides later
  // whether it is usable.
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
    env.has_id = true;
    env.id = *it;
  }
  if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(typeError(*it, "method", "string"));
    env.has_method = true;
    env.method = it->get<std::string>();
  }
  // Unlike the other members, a null here is kept, as the text "null"; only an absent member
  // leaves the string empty.
  if (auto it = doc.find("params"); it != doc.end()) env.params = raw(*it);
  if (auto it = doc.find("result"); it != doc.end()) env.result = raw(*it);
  // An error object without code or message still sets env.error, with code 0 or an empty message,
  // so the reply counts as failed.
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(typeError(*it, "error", "object"));
    RpcError e;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (c->is_number_integer()) {
        e.code = c->get<int64_t>();
      } else if (c->is_number_unsigned() &&
                 c->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        e.code = static_cast<int64_t>(c->get<uint64_t>());
      } else {
        return Fail(typeError(*c, "error.code", "int"));
      }
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return Fail(typeError(*m, "error.message", "string"));
      e.message = m->get<std::string>();
    }
    env.error = std::move(e);
  }
  return env;
}

std::optional<int64_t> ParseRequestID(const Envelope& env) {
  if (!env.has_id) return std::nullopt;
  const json& id = env.id;
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_unsigned()) {
    auto v = id.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (id.is_number_float()) {
    // Truncation turns 7.9 into 7 and -7.9 into -7. The bound of 9.2e18 lies just below 2^63,
    // about 9.223e18, so the cast to int64_t stays defined.
    double v = std::trunc(id.get<double>());
    if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // A text id such as "12" matches the number 12; text that does not parse gives no id.
  if (id.is_string()) {
    auto n = base::Atoi(id.get<std::string>());
    if (n) return *n;
  }
  return std::nullopt;
}

std::string EncodeLine(std::optional<int64_t> id, std::string_view method, const json& params) {
  // nlohmann::json keeps object members sorted, which is the order the app-server reads.
  json msg = json::object();
  // The id is what makes the line a request; without it the message goes out as a notification.
  if (id) msg["id"] = *id;
  msg["method"] = std::string(method);
  if (!params.is_null()) msg["params"] = params;
  // Every line to the app-server passes here: no credential of the run goes to the coding
  // agent (the injected context, a prompt that quotes one).
  log::ApplyRunSecretsIn(&msg);
  // A prompt, an argument or a directory name need not be UTF-8: bad bytes go as U+FFFD.
  std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  // dump escapes line feeds inside strings, so this is the only one in the line and the reader can
  // split on it.
  line.push_back('\n');
  return line;
}

// Null counts as an empty object, so the member readers below then give their empty values.
base::Result<json> DecodeObject(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) {
    return Fail(Error::Errorf("json: cannot unmarshal {} into an object", kindName(*parsed)));
  }
  return std::move(*parsed);
}

// A caller cannot tell an absent member from an empty text; both give "".
base::Result<std::string> TextMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(typeError(*it, key, "string"));
  return it->get<std::string>();
}

// The optional keeps absent apart from an explicit false.
base::Result<std::optional<bool>> BoolMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return Fail(typeError(*it, key, "bool"));
  return std::optional<bool>(it->get<bool>());
}

// The test is on the JSON type and not the value: 3.0 is parsed as a float and refused, although
// it is whole.
base::Result<int64_t> IntMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return Fail(typeError(*it, key, "int64"));
  }
  // 9223372036854775807 passes; one more would turn negative in the conversion below, so it is an
  // error.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return Fail(typeError(*it, key, "int64"));
  }
  return it->get<int64_t>();
}

// Returns a copy, so the result stays usable after obj is gone.
base::Result<json> ObjectMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return json::object();
  if (!it->is_object()) return Fail(typeError(*it, key, "object"));
  return *it;
}

}  // namespace grellix::quarnappserver::internal
