// The configuration file's schema and its mapping onto environment-variable names.
//
// Every scalar is optional: an absent key is distinct from an empty or zero one. The decoder
// is strict: unknown keys at any level, values of the wrong kind and duplicate keys fail.
// Every string the decoder reads (a field, a list item, a map key or value) is trimmed of
// surrounding white space, such as a block scalar's final line feed; one that still holds a
// CR or LF fails with the setting's name ("log.file must not contain a line break").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/env.h"

namespace grellix::config::internal {

struct fileMCPServerURL {
  std::optional<std::string> channel, url, http_proxy, client_cert, client_key;
};

struct fileMCPCommand {
  std::optional<std::string> channel, command;
};

struct fileHarpoonTarget {
  std::optional<std::string> label, url, description;
};

struct fileControlPlaneConfig {
  std::optional<std::string> base_url, tunnel_id, api_key, http_proxy;
  std::optional<int64_t> max_inflight_requests;
  std::optional<std::string> poll_timeout;
  std::optional<std::map<std::string, std::string>> extra_headers;
};

struct fileLogConfig {
  std::optional<std::string> level, format, file;
  std::optional<bool> http_raw_unsafe;
};

struct fileHealthConfig {
  std::optional<std::string> listen_addr, url_file;
};

struct fileAdminUIConfig {
  std::optional<bool> allow_remote, open_browser;
  std::optional<int64_t> log_buffer_events;
};

struct fileProcessConfig {
  std::optional<std::string> pid_file;
};

struct fileMCPConfig {
  std::optional<std::vector<fileMCPServerURL>> server_urls;
  std::optional<std::vector<fileMCPCommand>> commands;
  std::optional<std::string> http_proxy, client_cert, client_key, connection_max_ttl;
  std::optional<int64_t> max_concurrent_requests;
};

struct fileHarpoonConfig {
  std::optional<std::vector<fileHarpoonTarget>> targets;
  std::optional<bool> allow_plaintext_http;
  std::optional<int64_t> max_response_bytes, max_redirects;
  std::optional<std::string> http_proxy;
  std::optional<std::vector<std::string>> additional_transports;
  std::optional<bool> capture_payloads;
  std::optional<std::vector<std::string>> hosts_include_suffix, hosts_include_regex;
  std::optional<bool> hosts_include_loopback, hosts_include_private;
};

struct fileProxyConfig {
  std::optional<std::string> check_interval;
};

// The file's MCP binding items, their values trimmed and empty ones dropped. Each binding is
// built from its fields: a value is never joined into entry text and split again, so a comma
// in a URL, a proxy or a command line stays part of that value.
struct FileMCPEntries {
  std::optional<std::vector<fileMCPServerURL>> server_urls;
  std::optional<std::vector<fileMCPCommand>> commands;
};

// The file's other lists and maps, item by item: nothing is joined into the variables' entry
// text, so a comma or a semicolon in a target's description, a header value or a host pattern
// stays part of that value. Blank list items are dropped.
struct FileListItems {
  std::vector<fileHarpoonTarget> harpoon_targets;
  std::vector<std::string> harpoon_additional_transports;
  std::vector<std::string> harpoon_hosts_include_suffix, harpoon_hosts_include_regex;
  std::map<std::string, std::string> extra_headers;
};

struct fileConfig {
  std::optional<int64_t> config_version;
  std::optional<std::string> ca_bundle, http_proxy;
  fileControlPlaneConfig control_plane;
  fileLogConfig log;
  fileHealthConfig health;
  fileAdminUIConfig admin_ui;
  fileProcessConfig process;
  fileMCPConfig mcp;
  fileHarpoonConfig harpoon;
  fileProxyConfig proxy;

  // The file's scalar values under the variables they feed, in the variables' syntax. The API
  // key is resolved (env:/file:) with `lookup`, the caller's own environment. The lists and
  // maps are not among them: see mcpEntries and listItems.
  base::Result<std::map<std::string, std::string>> toEnv(const EnvLookup& lookup) const;
  // The mcp.server_urls and mcp.commands items, checked as formatMCPServerURLEntries and
  // formatMCPCommandEntries check them; absent lists stay absent.
  base::Result<FileMCPEntries> mcpEntries() const;
  // The other lists and maps; each harpoon.targets item must have a label and a url.
  base::Result<FileListItems> listItems() const;
};

// Strict decode of the first document plus the config_version check. Errors name the path:
// "parse config file %s: %w".
base::Result<fileConfig> parseFileConfig(std::string_view path, std::string_view data);

// The syntax checks made before a profile is written; nothing is resolved or read. The key
// reference must be in the form run resolves (lower-case prefix, nothing blank after the
// colon); the control-plane base URL and every MCP binding entry pass the loader's own
// checks.
base::Status validateFileConfigSyntax(const fileConfig& cfg);

// The file's values read by the loader as `run` reads them at load, with no flag and no
// variable given, so a profile is refused for what run refuses. Only what depends on the
// machine is left to run: the key reference, the CA and client certificate files, proxies
// named by variable, and a tunnel ID a flag or variable may give. Defined in load.cpp.
base::Status checkFileValuesAsRunLoadsThem(const fileConfig& cfg);

// "%s cannot be empty", the env: name and file: path checks, for a reference before writing.
base::Status validateSecretReferenceSyntax(std::string_view key, const std::string& value);

// Each item as one qualified entry ("channel=...,url=..."), the text that messages about the
// item quote; it is never parsed again. Values are trimmed as the decoder trims them.
base::Result<std::vector<std::string>> formatMCPServerURLEntries(
    const std::vector<fileMCPServerURL>& items);
base::Result<std::vector<std::string>> formatMCPCommandEntries(
    const std::vector<fileMCPCommand>& items);
// The qualified entry text of one item of FileMCPEntries, for messages.
std::string mcpServerURLEntryText(const fileMCPServerURL& item);
std::string mcpCommandEntryText(const fileMCPCommand& item);
// "label=...,url=...,desc=...": the text messages about a harpoon.targets item quote.
std::string harpoonTargetEntryText(const fileHarpoonTarget& item);

}  // namespace grellix::config::internal
