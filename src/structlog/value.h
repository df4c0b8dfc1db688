// Attribute values and attributes of structured log records.
//
//   logger.Info(ctx, "polled", {structlog::Int("count", 3), structlog::String("id", id),
//                               structlog::Duration("took", elapsed),
//                               structlog::Group("http", {structlog::Int("status", 200)})});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace grellix::structlog {

using SystemTime = std::chrono::system_clock::time_point;

class Value;
struct Attr;

// A value that computes its loggable form when a handler writes it.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

enum class Kind {
  kAny,
  kBool,
  kDuration,
  kFloat64,
  kInt64,
  kString,
  kTime,
  kUint64,
  kGroup,
  kLogValuer
};

class Value {
 public:
  // The null "any" value.
  Value();
  static Value String(std::string v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value Duration(std::chrono::nanoseconds v);
  static Value Time(SystemTime v);
  static Value Group(std::vector<Attr> attrs);
  static Value Any(nlohmann::json v);
  static Value Valuer(std::shared_ptr<const LogValuer> v);

  Kind kind() const;
  // Accessors require the matching kind.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt64() const { return std::get<int64_t>(v_); }
  uint64_t AsUint64() const { return std::get<uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  SystemTime AsTime() const { return std::get<SystemTime>(v_); }
  const std::vector<Attr>& AsGroup() const;
  // nullptr for the null value.
  const nlohmann::json* AsAny() const;

  // Follows LogValuers until a plain value (at most 100 steps).
  Value Resolve() const;
  // The value as a text ("3", "1.5s", "[a b]"), as a handler writes it before quoting.
  std::string ToText() const;

 private:
  using Group_ = std::shared_ptr<const std::vector<Attr>>;
  using Any_ = std::shared_ptr<const nlohmann::json>;
  using Valuer_ = std::shared_ptr<const LogValuer>;
  std::variant<Any_, bool, std::chrono::nanoseconds, double, int64_t, std::string, SystemTime,
               uint64_t, Group_, Valuer_>
      v_;
};

struct Attr {
  std::string key;
  Value value;

  // The zero attribute (no key, null value), which handlers leave out.
  bool IsEmpty() const;
};

Attr String(std::string key, std::string v);
Attr Int64(std::string key, int64_t v);
Attr Int(std::string key, int64_t v);
Attr Uint64(std::string key, uint64_t v);
Attr Float64(std::string key, double v);
Attr Bool(std::string key, bool v);
Attr Duration(std::string key, std::chrono::nanoseconds v);
Attr Time(std::string key, SystemTime v);
Attr Group(std::string key, std::vector<Attr> attrs);
Attr Any(std::string key, nlohmann::json v);
Attr Valuer(std::string key, std::shared_ptr<const LogValuer> v);
// A list of texts, as a JSON array.
Attr Strings(std::string key, const std::vector<std::string>& v);
// "error" with the error's text.
Attr Err(const base::Error& err);

}  // namespace grellix::structlog
