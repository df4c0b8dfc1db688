/*
 * Builds attribute values, reports their kind and renders them as plain text. A value is a
 * variant: small kinds are stored directly, while groups, JSON and valuers sit behind shared
 * pointers to const data, so copying a value does not copy them. A null pointer in the JSON slot
 * is the nil value, which is also what a default value holds. ToText calls itself for group
 * members and resolved valuers, and leaves quoting to its caller.
 */
#include "structlog/value.h"

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "structlog/internal/format.h"

namespace grellix::structlog {

namespace {

// Go's %v of a decoded JSON value: [a b], map[k:v], <nil>.
void AppendGoText(std::string& out, const nlohmann::json& j) {
  // Strings are written without quotes at any depth, so the result cannot always be read back; the
  // list ["a b"] and the list ["a","b"] both give [a b].
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      break;
    case nlohmann::json::value_t::string:
      out += j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      break;
    // Kept apart from the signed case because values above the int64 maximum would not survive the
    // signed conversion.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += internal::FormatFloatG(j.get<double>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoText(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      // nlohmann::json keeps object keys sorted, so the text does not depend on the order in which
      // they were inserted.
      for (const auto& [k, e] : j.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendGoText(out, e);
      }
      out.push_back(']');
      break;
    }
    default:
      out += j.dump();
  }
}

}  // namespace

// An empty pointer of the JSON alternative, so a default value has kind kAny and prints as <nil>.
Value::Value() : v_(Any_()) {}

Value Value::String(std::string v) {
  Value r;
  r.v_ = std::move(v);
  return r;
}
Value Value::Int64(int64_t v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::Uint64(uint64_t v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::Float64(double v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::Bool(bool v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::Duration(std::chrono::nanoseconds v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::Time(SystemTime v) {
  Value r;
  r.v_ = v;
  return r;
}
Value Value::Group(std::vector<Attr> attrs) {
  Value r;
  // Copies of the value share this vector, which is why it is const.
  r.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return r;
}
Value Value::Any(nlohmann::json v) {
  Value r;
  // JSON null is not stored but left as the default empty pointer, so nil has a single form and a
  // null check on AsAny is enough to find it.
  if (!v.is_null()) r.v_ = std::make_shared<const nlohmann::json>(std::move(v));
  return r;
}
Value Value::Valuer(std::shared_ptr<const LogValuer> v) {
  Value r;
  // A null valuer becomes the nil value, so Resolve can call LogValue without checking the
  // pointer.
  if (v) r.v_ = std::move(v);
  return r;
}

// The numbers are positions in the variant, so changing the order of its alternatives means
// changing this switch as well.
Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::kAny;
    case 1:
      return Kind::kBool;
    case 2:
      return Kind::kDuration;
    case 3:
      return Kind::kFloat64;
    case 4:
      return Kind::kInt64;
    case 5:
      return Kind::kString;
    case 6:
      return Kind::kTime;
    case 7:
      return Kind::kUint64;
    case 8:
      return Kind::kGroup;
    default:
      return Kind::kLogValuer;
  }
}

// The kind must be checked first: std::get throws when the value holds something else. The
// reference stays valid while some copy of the value still holds the group.
const std::vector<Attr>& Value::AsGroup() const { return *std::get<Group_>(v_); }

const nlohmann::json* Value::AsAny() const { return std::get<Any_>(v_).get(); }

// Follows a chain of valuers one LogValue call at a time, up to 100 calls, so a valuer that keeps
// returning another valuer ends in a fixed message and not in an endless loop. Group members are
// not resolved here.
Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < 100 && v.kind() == Kind::kLogValuer; ++i) {
    v = std::get<Valuer_>(v.v_)->LogValue();
  }
  if (v.kind() == Kind::kLogValuer) {
    return Value::String("LogValue called too many times on Value of type LogValuer");
  }
  return v;
}

std::string Value::ToText() const {
  std::string out;
  switch (kind()) {
    case Kind::kString:
      return AsString();
    case Kind::kInt64:
      return std::to_string(AsInt64());
    case Kind::kUint64:
      return std::to_string(AsUint64());
    case Kind::kFloat64:
      return internal::FormatFloatG(AsFloat64());
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kDuration:
      return base::FormatDuration(AsDuration());
    case Kind::kTime:
      internal::AppendRFC3339Millis(out, AsTime());
      return out;
    // Members are joined with spaces and nested groups keep their own brackets, as in [a=1
    // h=[b=x]]; an empty group gives [].
    case Kind::kGroup: {
      out.push_back('[');
      bool first = true;
      for (const Attr& a : AsGroup()) {
        if (!first) out.push_back(' ');
        first = false;
        out += a.key;
        out.push_back('=');
        out += a.value.ToText();
      }
      out.push_back(']');
      return out;
    }
    case Kind::kLogValuer:
      // Resolve never returns a valuer, so this recursion goes one step before another case takes
      // over.
      return Resolve().ToText();
    case Kind::kAny:
      if (const nlohmann::json* j = AsAny()) {
        AppendGoText(out, *j);
      } else {
        out = "<nil>";
      }
      return out;
  }
  return out;
}

// True just for an empty key together with nil. An empty key on a group does not count, since such
// a group still has members to print inline.
bool Attr::IsEmpty() const {
  return key.empty() && value.kind() == Kind::kAny && value.AsAny() == nullptr;
}

Attr String(std::string key, std::string v) {
  return {std::move(key), Value::String(std::move(v))};
}
Attr Int64(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
Attr Int(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
Attr Float64(std::string key, double v) { return {std::move(key), Value::Float64(v)}; }
Attr Bool(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
Attr Duration(std::string key, std::chrono::nanoseconds v) {
  return {std::move(key), Value::Duration(v)};
}
Attr Time(std::string key, SystemTime v) { return {std::move(key), Value::Time(v)}; }
Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}
Attr Any(std::string key, nlohmann::json v) { return {std::move(key), Value::Any(std::move(v))}; }
Attr Valuer(std::string key, std::shared_ptr<const LogValuer> v) {
  return {std::move(key), Value::Valuer(std::move(v))};
}
// Stored as a JSON array, so it prints as [a b] in text and as a real array in JSON; an empty
// vector stays an empty array and does not become nil.
Attr Strings(std::string key, const std::vector<std::string>& v) {
  return {std::move(key), Value::Any(nlohmann::json(v))};
}
// Keeps the message text alone, under the fixed key "error".
Attr Err(const base::Error& err) { return {"error", Value::String(err.what())}; }

}  // namespace grellix::structlog
