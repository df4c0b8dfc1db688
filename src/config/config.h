// The agent's configuration: one Config per load, read-only afterwards.
//
// Loaded from flags, the environment, a YAML file or profile and defaults, in that order of
// precedence (see load.h). Every component reads its section once, at construction.
//
//   command::FlagSet fs("run");
//   config::RegisterFlags(fs);
//   if (auto st = fs.Parse(args); !st) return st;
//   auto cfg = config::LoadFromFlagSet(fs, env);   // Result<Config>
//   const config::MCPChannelBinding* main = cfg->mcp.MainChannelBinding();
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "types/channel.h"

namespace grellix::tlsconfig {
struct Bundle;
struct ClientCertificate;
}  // namespace grellix::tlsconfig

namespace grellix::config {

using Url = boost::urls::url;

// Where a proxy came from: "none", a flag name ("http-proxy"), a variable name
// ("GRELLIX_HTTP_PROXY"), "env:" and the variable that held the URL, "mcp.server-url" or
// "ignored" (stdio bindings).
class ProxySource {
 public:
  ProxySource() : text_("none") {}
  explicit ProxySource(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  bool operator==(const ProxySource&) const = default;

 private:
  std::string text_;
};

// 0: no format (the platform's default logger), 1: "struct-text", 2: "json".
enum class LogFormat : int { kNone = 0, kStructText = 1, kJSON = 2 };
// "struct-text", "json", or the empty text for any other value.
std::string_view String(LogFormat format);
// The empty text gives kNone; otherwise "struct-text" or "json" in any letter case, else
// `unsupported log format %q: supported formats are "struct-text" or "json"`.
base::Result<LogFormat> ParseLogFormat(std::string_view text);

struct ControlPlaneConfig {
  Url base_url;
  types::TunnelID tunnel_id;
  std::string api_key;  // secret: never logged, shown or written
  // The variable an "env:" reference of the key names ("" otherwise); withheld from children.
  std::string api_key_env;
  int64_t max_in_flight_requests = 0;
  std::chrono::nanoseconds poll_timeout{0};
  // Never set by a load; the poller then uses its own bounds.
  std::chrono::nanoseconds poll_backoff_min{0};
  std::chrono::nanoseconds poll_backoff_max{0};
  std::optional<std::map<std::string, std::string>> extra_headers;
  std::optional<Url> http_proxy;
  ProxySource http_proxy_source;
};

struct LoggingConfig {
  int level = 0;  // debug -4, info 0, warn 4, error 8
  LogFormat format = LogFormat::kNone;
  std::string file;  // empty: standard output
  bool http_raw_unsafe = false;
};

struct HealthConfig {
  std::string listen_addr;
  std::string url_file;
};

struct ProcessConfig {
  std::string pid_file;
};

struct AdminUIConfig {
  bool allow_remote = false;
  bool open_browser = false;
  int64_t log_buffer_events = 0;
};

struct ProxyHealthConfig {
  std::chrono::nanoseconds check_interval{0};
};

// "http-streamable", "stdio"; "in-memory" exists only for injected transports. An empty kind
// means http-streamable.
using MCPTransportKind = std::string;
inline constexpr std::string_view kMCPTransportHTTPStreamable = "http-streamable";
inline constexpr std::string_view kMCPTransportStdio = "stdio";
inline constexpr std::string_view kMCPTransportInMemory = "in-memory";

struct MCPChannelBinding {
  types::Channel channel;
  MCPTransportKind transport_kind;
  std::optional<Url> server_url;          // http-streamable only
  std::string command;                    // stdio only: the command line, also the process label
  std::vector<std::string> command_args;  // stdio only: program first
  std::shared_ptr<const tlsconfig::ClientCertificate> client_certificate;  // http only
  std::optional<Url> http_proxy;                                           // http only
  ProxySource http_proxy_source;
};

struct MCPConfig {
  // Copies of the main binding's fields.
  std::optional<Url> server_url;
  std::string command;
  std::vector<std::string> command_args;
  MCPTransportKind transport_kind;
  std::shared_ptr<const tlsconfig::ClientCertificate> client_certificate;

  std::vector<MCPChannelBinding> channel_bindings;  // server URLs first, then commands
  std::chrono::nanoseconds connection_max_ttl{0};
  int64_t max_concurrent_requests = 0;
  std::optional<Url> http_proxy;
  ProxySource http_proxy_source;

  // The first binding whose canonical channel equals the argument's canonical form.
  const MCPChannelBinding* ChannelBindingFor(const types::Channel& channel) const;
  const MCPChannelBinding* ChannelBindingFor(std::string_view channel) const;
  const MCPChannelBinding* MainChannelBinding() const;
};

// ChannelBindingFor that also accepts a missing section.
const MCPChannelBinding* ChannelBindingFor(const MCPConfig* cfg, const types::Channel& channel);

using HarpoonTransportKind = std::string;
inline constexpr std::string_view kHarpoonTransportHTTPStreamable = "http-streamable";

struct HarpoonTarget {
  std::string label;
  std::string description;
  Url base_url;
};

struct HarpoonHostClassifierConfig {
  std::vector<std::string> include_suffix;
  std::vector<std::string> include_regex;  // RE2 syntax, matched case-insensitively
  bool include_loopback = true;
  bool include_private = true;
};

struct HarpoonConfig {
  bool allow_plaintext_http = false;
  int64_t max_response_bytes = 0;
  int64_t max_redirects = 0;
  std::vector<HarpoonTransportKind> additional_transports;
  std::vector<HarpoonTarget> targets;
  bool capture_payloads = false;
  HarpoonHostClassifierConfig host_classifier;
  std::optional<Url> http_proxy;
  ProxySource http_proxy_source;

  bool AdditionalTransportEnabled(std::string_view kind) const;
};

// Where the configuration file came from; all empty when no file was read.
struct RuntimeConfig {
  std::string config_file;
  // The file's bytes as read. They may hold the literal API key: show or export only
  // RedactedConfigFileContents().
  std::string config_file_contents;
  std::string profile_name;
  std::string profile_path;
  std::string profile_dir;

  // The contents with the literal API key and URL credentials replaced by "***". When the
  // key cannot be located safely, the whole text is withheld.
  std::string RedactedConfigFileContents() const;
};

struct Config {
  ControlPlaneConfig control_plane;
  LoggingConfig logging;
  HealthConfig health;
  ProcessConfig process;
  MCPConfig mcp;
  AdminUIConfig admin_ui;
  HarpoonConfig harpoon;
  ProxyHealthConfig proxy_health;
  std::shared_ptr<const tlsconfig::Bundle> tls;  // none without --ca-bundle
  RuntimeConfig runtime;
};

// The settings of the tunnel administration commands (no file, no profile).
struct AdminConfig {
  Url base_url;
  std::string admin_key;  // secret
  std::vector<std::string> organization_ids;
  std::vector<std::string> workspace_ids;
  std::shared_ptr<const tlsconfig::Bundle> tls;
};

// The hosted tunnel service's API base URL, the default of --control-plane.base-url.
inline constexpr std::string_view kDefaultControlPlaneBaseURL = "https://api.velmar.com";

// No error, or "tunnel ID is required; ...", the URL-path message or the pattern message.
base::Status ValidateTunnelID(std::string_view text);

}  // namespace grellix::config
