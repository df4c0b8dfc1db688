#include "config/command_argv.h"

#include "base/text.h"

namespace grellix::config {

base::Result<std::vector<std::string>> ParseCommandArgv(std::string_view line) {
  std::string_view text = base::TrimSpace(line);
  if (text.empty()) return base::Fail("command is empty");

  std::vector<std::string> words;
  std::string word;
  bool escaped = false, in_single = false, in_double = false;
  for (char c : text) {
    if (escaped) {
      word += c;
      escaped = false;
    } else if (in_single) {
      if (c == '\'') {
        in_single = false;
      } else {
        word += c;
      }
    } else if (in_double) {
      if (c == '"') {
        in_double = false;
      } else if (c == '\\') {
        escaped = true;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (c == '"') {
      in_double = true;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '\\') {
      escaped = true;
    } else {
      word += c;
    }
  }
  if (escaped) return base::Fail("unterminated escape sequence");
  if (in_single || in_double) return base::Fail("unterminated quoted string");
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return base::Fail("command is empty");
  return words;
}

}  // namespace grellix::config
