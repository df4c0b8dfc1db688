// JSON output with Go's encoding/json conventions, and a parse helper that never throws.
//
//   nlohmann::ordered_json doc = {{"name", "a<b"}, {"items", nlohmann::json::array()}};
//   MarshalJSON(doc)        -> {"name":"a\u003cb","items":[]}
//   MarshalJSONIndent(doc)  -> two-space indented, as json.MarshalIndent(v, "", "  ")
//   auto parsed = ParseJSON(body);  if (!parsed) return Fail(parsed.error());
//
// Strings escape <, > and & (unless escape_html is off), U+2028 and U+2029; invalid UTF-8
// becomes \ufffd; floats print as Go prints float64 (1, 0.5, 1e+21, 1e-7); NaN and
// infinities, which Go refuses, print as null.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grellix::base {

struct JsonOptions {
  bool escape_html = true;
  // Empty: compact. Otherwise the indent of each level (Go's MarshalIndent prefix is "").
  std::string indent;
};

std::string MarshalJSON(const nlohmann::json& value, const JsonOptions& options = {});
std::string MarshalJSON(const nlohmann::ordered_json& value, const JsonOptions& options = {});
std::string MarshalJSONIndent(const nlohmann::json& value, std::string_view indent = "  ");
std::string MarshalJSONIndent(const nlohmann::ordered_json& value, std::string_view indent = "  ");

// A JSON string literal for s, with the same escaping.
std::string QuoteJSON(std::string_view s, bool escape_html = true);

// The deepest a document may nest objects and arrays to be parsed (as Go's decoder): every
// walk over a parsed tree (a dump, a redaction, a copy) recurses at most this deep.
inline constexpr size_t kMaxJSONDepth = 10000;

// Whether a JSON text nests objects and arrays deeper than limit, read once without recursion
// (brackets inside strings do not count; the text need not be valid JSON).
bool NestedDeeperThan(std::string_view text, size_t limit);

// Parses one JSON document (surrounding white space allowed). Errors are kInvalidArgument;
// empty input gives "unexpected end of JSON input", one nested deeper than kMaxJSONDepth
// "exceeded max depth".
Result<nlohmann::json> ParseJSON(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

}  // namespace grellix::base
