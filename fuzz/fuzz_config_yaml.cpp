// The YAML configuration file and profiles: the strict first-document reader, the schema
// decode, the pre-write profile check and the redaction of the file's text. Nothing here
// resolves references, so no input makes the target read a file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/internal/file_config.h"
#include "config/internal/settings.h"
#include "config/internal/yaml_tree.h"
#include "config/load.h"

using namespace grellix::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)internal::ParseFirstYamlDocument(text);
  if (auto cfg = internal::parseFileConfig("fuzz.yaml", text)) {
    (void)internal::validateFileConfigSyntax(*cfg);
    if (cfg->mcp.server_urls) (void)internal::formatMCPServerURLEntries(*cfg->mcp.server_urls);
    if (cfg->mcp.commands) (void)internal::formatMCPCommandEntries(*cfg->mcp.commands);
    if (auto lists = cfg->listItems()) {
      for (const auto& t : lists->harpoon_targets) {
        (void)internal::parseFileHarpoonTarget(t, /*allow_plaintext=*/true);
      }
    }
  }
  (void)ValidateProfileBytes("fuzz.yaml", text);
  (void)internal::RedactConfigFileText(text);
  return 0;
}
