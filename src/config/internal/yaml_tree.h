// A plain tree of the first YAML document of a text, built from yaml-cpp's parser events.
//
// yaml-cpp's own Node type merges nothing for us but also hides what a strict reader needs:
// duplicate keys, whether a scalar was quoted, and its tag. This tree keeps all of it, with
// the line of every node, so the schema walk can refuse what does not fit.
//
//   auto doc = ParseFirstYamlDocument(text);   // "EOF" when the text holds no document
//   if (!doc) return Fail(doc.error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace grellix::config::internal {

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  int line = 0;    // 1-based
  size_t pos = 0;  // byte offset of the node in the text
  // Scalars: the resolved tag without prefix ("str", "int", "bool", "float", "null"), or the
  // explicit tag as written when it is not one of the core schema's.
  std::string tag;
  std::string value;
  std::vector<YamlNode> items;                         // sequences
  std::vector<std::pair<YamlNode, YamlNode>> entries;  // mappings, in document order

  bool IsNull() const { return kind == Kind::kNull; }

  // Defined out of line: clang would otherwise instantiate the entries' pair while this type
  // is still incomplete.
  YamlNode();
  YamlNode(const YamlNode&);
  YamlNode(YamlNode&&) noexcept;
  YamlNode& operator=(const YamlNode&);
  YamlNode& operator=(YamlNode&&) noexcept;
  ~YamlNode();
};

// Parses the first document only. A text without any document gives the error "EOF".
// Syntax errors read "yaml: line N: ...". Aliases are expanded, within a node budget. Every
// YAML text the program reads is parsed here, and a control byte anywhere in it (but tab, line
// feed and carriage return) is refused before parsing: "yaml: line N: the file must not
// contain the control character 0x00".
base::Result<YamlNode> ParseFirstYamlDocument(std::string_view text);

// Core-schema resolution of a plain scalar: "null", "bool", "int", "float" or "str".
std::string ResolvePlainScalarTag(std::string_view value);

// The value of an integer scalar (decimal, 0x, 0o, optional sign); none on overflow or
// when the text is no integer.
std::optional<int64_t> ParseYamlInt(std::string_view value);

// The value of a core-schema boolean scalar.
std::optional<bool> ParseYamlBool(std::string_view value);

}  // namespace grellix::config::internal
