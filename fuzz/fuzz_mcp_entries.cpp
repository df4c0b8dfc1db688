// `--mcp.server-url` / `--mcp.command` entries and the stdio command-line splitter.
//
// Invariant: a split command line quoted back word by word splits into the same words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_argv.h"
#include "config/internal/settings.h"

using namespace grellix::config;

namespace {

std::string SingleQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto words = ParseCommandArgv(text)) {
    std::string line;
    for (const auto& w : *words) line += (line.empty() ? "" : " ") + SingleQuote(w);
    auto again = ParseCommandArgv(line);
    if (!again || *again != *words) std::abort();
  }
  // A client certificate entry loads files; keep the fuzzer away from device and proc files.
  for (std::string_view bad : {"/dev", "/proc", "/sys"}) {
    if (text.find(bad) != std::string_view::npos) return 0;
  }
  const EnvLookup none = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  (void)internal::isQualifiedMCPEntry(text);
  (void)internal::parseMCPBindingEntry(text, "server-url", none);
  (void)internal::parseMCPBindingEntry(text, "command", none);
  (void)internal::parseMCPChannelBindings({std::string(text)}, {std::string(text)}, none);
  (void)internal::MaskSecrets(text);
  return 0;
}
