/*
 * Keeps the operator setup pages in one table and renders them either as indented label and
 * address lines or as a note on when to create the connector.
 */
#include "cli/web_properties.h"

#include <fmt/format.h>

#include "base/text.h"

namespace grellix::cli {

const std::vector<webProperty>& webProperties() {
  // Built on the first call and shared by later ones, so the returned reference stays valid. Row
  // order matters: connectorSettingsRuntimeNote takes its address from the last row, so a page
  // appended after it would change that note.
  static const std::vector<webProperty> table = {
      {"tunnels_management_url", "Tunnels management", "https://console.velmar.com/tunnels"},
      {"runtime_api_keys_url", "Runtime API keys", "https://console.velmar.com/settings/keys"},
      {"admin_api_keys_url", "Admin API keys", "https://console.velmar.com/settings/admin-keys"},
      {"pellora_connector_settings_url", "Pellora connector settings",
       "https://pellora.velmar.com/settings/connectors"},
  };
  return table;
}

std::vector<std::string> canonicalWebPropertyLines(std::string_view header) {
  std::vector<std::string> lines;
  if (!header.empty()) lines.emplace_back(header);
  for (const auto& p : webProperties()) lines.push_back(fmt::format("  {}: {}", p.label, p.url));
  return lines;
}

std::string connectorSettingsRuntimeNote(std::string_view run_command) {
  std::string_view cmd = base::TrimSpace(run_command);
  if (cmd.empty()) cmd = "grellix run";
  return fmt::format(
      "Create or verify the connector in {} only while `{}` is running. Keep the daemon up for "
      "connector discovery and every MCP call from Pellora.",
      webProperties().back().url, cmd);
}

}  // namespace grellix::cli
