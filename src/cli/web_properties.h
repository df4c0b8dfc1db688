// The canonical setup pages that the root help, init and doctor point operators to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grellix::cli {

struct webProperty {
  std::string_view key;  // also the id of doctor's informational check
  std::string_view label;
  std::string_view url;
};

// The four pages, in this order: tunnels management, runtime API keys, admin API keys,
// Pellora connector settings.
const std::vector<webProperty>& webProperties();

// The header (when not empty), then "  <label>: <url>" per page.
std::vector<std::string> canonicalWebPropertyLines(std::string_view header);

// When to create the connector, naming the command that starts the daemon ("grellix run"
// when blank).
std::string connectorSettingsRuntimeNote(std::string_view run_command);

}  // namespace grellix::cli
