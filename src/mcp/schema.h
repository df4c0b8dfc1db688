// A small JSON Schema (2020-12) validator for the keywords our tool schemas use:
// type, properties, required, additionalProperties, propertyNames, items, enum, const,
// minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength, maxLength (in code
// points), minItems, maxItems and pattern (RE2, unanchored search). Annotations such as
// default, title, description, contentEncoding, $schema and $id do not affect validation.
//
//   auto st = mcp::ValidateSchema(schema, value);
//   if (!st) log(st.error().what());   // "/timeout_ms: minimum: 5 is less than 100"
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace grellix::mcp {

using Json = nlohmann::ordered_json;

base::Status ValidateSchema(const Json& schema, const Json& value);

// Fills each missing top-level property of an object with the default its schema gives.
void ApplyDefaults(const Json& schema, Json& value);

}  // namespace grellix::mcp
