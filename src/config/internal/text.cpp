/*
 * ASCII case folding, a prefix test built on it, and a splitter, all working byte by byte and
 * independent of the locale.
 */
#include "config/internal/text.h"

namespace grellix::config::internal {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters fall outside A-Z and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  // An empty prefix matches any text.
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == Lower(prefix);
}

std::vector<std::string> SplitTrimmed(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  // The pass at i == s.size() closes the last piece; that test must precede s[i]. With "," as
  // separator, "a, ,b" gives "a" and "b".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      std::string piece = Trim(s.substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace grellix::config::internal
