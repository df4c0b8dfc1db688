// HTTP header maps with Go-compatible canonical names.
//
// Keys are stored as given; Get, Values, Has, Add, Set and Del canonicalise the name they are
// passed, so a value stored under a non-canonical key (through Raw()) is not found by them.
// A name with an empty list of values is kept (and copied).
//
//   HeaderMap h;
//   h.Add("x-request-id", "r1");        // stored under "X-Request-Id"
//   h.Get("X-REQUEST-ID");              // "r1"
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grellix::base {

// "x-request-id" -> "X-Request-Id": the first letter and every letter after '-' upper case,
// the rest lower case. A name holding a byte that is not a token character (a blank, a
// control byte, a non-ASCII byte, ...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty RFC 7230 token.
bool IsValidHeaderName(std::string_view name);

// True when a header value holds no control byte but the tab: a CR or LF would let a value
// inject further headers, and curl stops a value at a NUL.
bool IsValidHeaderValue(std::string_view value);

class HeaderMap {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  HeaderMap() = default;
  // Keys as given (like a map literal); values in order.
  HeaderMap(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init)
      : map_(init) {}

  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  // All values under the canonical name (empty when absent); valid until the map changes.
  std::span<const std::string> Values(std::string_view name) const;
  // True when the canonical name is present, even with an empty list.
  bool Has(std::string_view name) const;

  void Add(std::string_view name, std::string value);
  // Replaces every value of the canonical name with this one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  Map& Raw() { return map_; }
  const Map& Raw() const { return map_; }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  Map map_;
};

}  // namespace grellix::base
