/*
 * Checks a JSON value against a schema by walking both together, and stops at the first keyword
 * that fails with an error that starts with the path of the value at fault. Validate handles the
 * keywords itself, except that numeric limits go to Bounds and object members to Object, which
 * calls back into Validate for each child. The only state kept between calls is the cache of
 * compiled patterns, guarded by a mutex. ApplyDefaults is a separate step that edits the value and
 * validates nothing, so defaults are checked only if it runs before ValidateSchema.
 */
#include "mcp/schema.h"

#include <re2/re2.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace grellix::mcp {
namespace {

using base::Error;
using base::Fail;
using base::Status;

// Compiled patterns, shared by every validation; our schemas use a handful.
const RE2* CompiledPattern(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> cache;
  // The lock covers lookup and compilation, but the caller matches after it is released. That
  // works because entries are never erased, each RE2 stays at its own heap address, and const
  // matching may run from several threads at once.
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    it = cache.emplace(pattern, std::make_unique<RE2>(pattern, opts)).first;
  }
  // A pattern that does not compile stays in the cache too, so later calls get null without
  // compiling it again.
  return it->second->ok() ? it->second.get() : nullptr;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A float with no fraction counts as an integer: 100.0 passes, 100.5 does not. The isfinite test
// is needed because floor(infinity) equals infinity.
bool IsInteger(const Json& v) {
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// An unknown type name matches no value, so a misspelled type in a schema rejects instead of being
// ignored.
bool HasType(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  if (type == "integer") return IsInteger(v);
  return false;
}

// Renders a value for an error message in at most 64 bytes (61 plus the dots). The replace handler
// matters because dump would otherwise throw on a string with invalid UTF-8.
std::string Short(const Json& v) {
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (s.size() > 64) s = s.substr(0, 61) + "...";
  return s;
}

// Numbers compared as JSON numbers: integers exactly, others as doubles.
int Compare(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      // Fall through to doubles for the rare mixed large values.
    } else {
      auto x = a.get<int64_t>(), y = b.get<int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
  }
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

class Validator {
 public:
  // Each block first tests the kind of v, so a keyword for another kind is no constraint:
  // minLength says nothing about a number. The path is empty at the root and grows by "/" and a
  // key or index, while depth grows by one with each nested schema.
  Status Validate(const Json& schema, const Json& v, const std::string& path, int depth) {
    if (depth > 64) return Fail(At(path, "schema nesting too deep"));
    // Boolean schemas let items or additionalProperties be a plain true or false and still come
    // through this method.
    if (schema.is_boolean()) {
      if (schema.get<bool>()) return base::Ok();
      return Fail(At(path, "false schema"));
    }
    if (!schema.is_object()) return base::Ok();

    if (auto t = schema.find("type"); t != schema.end()) {
      bool ok = false;
      // A list of types accepts the value if one entry matches. A "type" that is neither string
      // nor array leaves ok false and so rejects.
      if (t->is_string()) {
        ok = HasType(v, t->get<std::string>());
      } else if (t->is_array()) {
        for (const auto& one : *t) ok = ok || (one.is_string() && HasType(v, one));
      }
      if (!ok)
        return Fail(At(path, "type: " + Short(v) + " has the wrong type, want " + Short(*t)));
    }
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      bool found = false;
      // The library compares numbers by value, so an enum entry 1 also matches 1.0.
      for (const auto& one : *e) found = found || one == v;
      if (!found) return Fail(At(path, "enum: " + Short(v) + " is not one of " + Short(*e)));
    }
    if (auto c = schema.find("const"); c != schema.end() && !(*c == v)) {
      return Fail(At(path, "const: " + Short(v) + " does not equal " + Short(*c)));
    }
    if (v.is_number()) {
      if (auto st = Bounds(schema, v, path); !st) return st;
    }
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      size_t n = CodePoints(s);
      if (auto m = schema.find("minLength");
          m != schema.end() && m->is_number() && static_cast<double>(n) < m->get<double>()) {
        return Fail(
            At(path, "minLength: length " + std::to_string(n) + " is less than " + Short(*m)));
      }
      if (auto m = schema.find("maxLength");
          m != schema.end() && m->is_number() && static_cast<double>(n) > m->get<double>()) {
        return Fail(
            At(path, "maxLength: length " + std::to_string(n) + " is greater than " + Short(*m)));
      }
      if (auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
        const RE2* re = CompiledPattern(*p);
        // An invalid pattern fails the value, so a broken schema shows up as an error rather than
        // as a missing check.
        if (re == nullptr) return Fail(At(path, "pattern: invalid pattern " + Short(*p)));
        if (!RE2::PartialMatch(s, *re)) {
          return Fail(At(path, "pattern: " + Short(v) + " does not match " + Short(*p)));
        }
      }
    }
    if (v.is_array()) {
      if (auto m = schema.find("minItems");
          m != schema.end() && m->is_number() && static_cast<double>(v.size()) < m->get<double>()) {
        return Fail(At(path, "minItems: " + std::to_string(v.size()) + " items"));
      }
      if (auto m = schema.find("maxItems");
          m != schema.end() && m->is_number() && static_cast<double>(v.size()) > m->get<double>()) {
        return Fail(At(path, "maxItems: " + std::to_string(v.size()) + " items"));
      }
      if (auto items = schema.find("items"); items != schema.end()) {
        for (size_t i = 0; i < v.size(); ++i) {
          if (auto st = Validate(*items, v[i], path + "/" + std::to_string(i), depth + 1); !st) {
            return st;
          }
        }
      }
    }
    if (v.is_object()) return Object(schema, v, path, depth);
    return base::Ok();
  }

 private:
  static Error At(const std::string& path, const std::string& what) {
    return Error::New((path.empty() ? std::string("/") : path) + ": " + what,
                      base::ErrorKind::kInvalidArgument);
  }

  Status Bounds(const Json& schema, const Json& v, const std::string& path) {
    struct Rule {
      const char* key;
      bool (*bad)(int);
      const char* what;
    };
    // Each bad function takes the sign of Compare(value, limit). For 99 against a minimum of 100
    // it is -1, which breaks the rule; for 100 against an exclusiveMinimum of 100 it is 0, which
    // passes "minimum" but not this one. The what text completes the message: "minimum: 99 is less
    // than 100".
    static const Rule rules[] = {
        {"minimum", [](int c) { return c < 0; }, "is less than"},
        {"maximum", [](int c) { return c > 0; }, "is greater than"},
        {"exclusiveMinimum", [](int c) { return c <= 0; }, "is not greater than"},
        {"exclusiveMaximum", [](int c) { return c >= 0; }, "is not less than"},
    };
    for (const auto& r : rules) {
      auto b = schema.find(r.key);
      if (b == schema.end() || !b->is_number()) continue;
      if (r.bad(Compare(v, *b))) {
        return Fail(
            At(path, std::string(r.key) + ": " + Short(v) + " " + r.what + " " + Short(*b)));
      }
    }
    return base::Ok();
  }

  Status Object(const Json& schema, const Json& v, const std::string& path, int depth) {
    // Runs before the member loop, so a missing property is reported ahead of a fault inside a
    // present one.
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& name : *req) {
        if (name.is_string() && !v.contains(name.get<std::string>())) {
          return Fail(At(path, "required: missing property " + Short(name)));
        }
      }
    }
    const Json* props = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    auto names = schema.find("propertyNames");
    auto additional = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string child = path + "/" + it.key();
      if (names != schema.end()) {
        // The key is wrapped as a JSON string so that an ordinary schema can judge it, and this
        // applies to keys listed in properties too. The inner error already has its path, so the
        // path appears twice: "/headers/Bad Name: propertyNames: /headers/Bad Name: pattern: ...".
        if (auto st = Validate(*names, Json(it.key()), child, depth + 1); !st) {
          return Fail(At(child, "propertyNames: " + st.error().what()));
        }
      }
      if (props != nullptr) {
        if (auto ps = props->find(it.key()); ps != props->end()) {
          if (auto st = Validate(*ps, it.value(), child, depth + 1); !st) return st;
          // A listed property is done here; without this, additionalProperties would be applied to
          // it as well.
          continue;
        }
      }
      if (additional != schema.end()) {
        // Plain false is caught before Validate so that the message names the unexpected property
        // instead of saying "false schema".
        if (additional->is_boolean() && !additional->get<bool>()) {
          return Fail(At(path, "additionalProperties: unexpected property " + Short(it.key())));
        }
        if (auto st = Validate(*additional, it.value(), child, depth + 1); !st) return st;
      }
    }
    return base::Ok();
  }
};

}  // namespace

Status ValidateSchema(const Json& schema, const Json& value) {
  return Validator().Validate(schema, value, "", 0);
}

void ApplyDefaults(const Json& schema, Json& value) {
  if (!schema.is_object() || !value.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  // The loop runs over the schema, so inserting into value does not disturb its iterators; the two
  // must be different objects.
  for (auto it = props->begin(); it != props->end(); ++it) {
    if (!it.value().is_object()) continue;
    auto d = it.value().find("default");
    // Only an absent key is filled: an explicit null stays. The default is copied as it stands,
    // and defaults nested inside it are not applied.
    if (d != it.value().end() && !value.contains(it.key())) value[it.key()] = *d;
  }
}

}  // namespace grellix::mcp
