/*
 * Splits a command line through base::SplitCommandWords and keeps just the text of each word,
 * turning a reported split error or an empty result into a failure.
 */
#include "config/command_argv.h"

#include "base/text.h"

namespace grellix::config {

base::Result<std::vector<std::string>> ParseCommandArgv(std::string_view line) {
  std::string error;
  std::vector<base::CommandWord> split = base::SplitCommandWords(line, &error);
  if (!error.empty()) return base::Fail(error);
  if (split.empty()) return base::Fail("command is empty");
  std::vector<std::string> words;
  words.reserve(split.size());
  for (auto& w : split) words.push_back(std::move(w.text));
  return words;
}

}  // namespace grellix::config
