// The admin UI's start hook: the web UI line, the start-up summary, the plugin hint and the
// optional browser start.
//
//   registerStartup(params);    // one start hook, run after the health listener is bound
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adminui/token.h"
#include "base/error.h"
#include "config/config.h"
#include "structlog/logger.h"

namespace grellix::di {
class Lifecycle;
}
namespace grellix::health {
class Service;
}
namespace grellix::mcpclient {
class ProbeState;
}
namespace grellix::oauth {
class DiscoveryState;
}

namespace grellix::adminui {

// What the summary shows of Quarn and the Lumbra plugin on this machine.
struct quarnDetection {
  bool detected = false;
  std::string home;
  bool plugin_installed = false;
  std::string plugin_dir;
  std::string install_hint;
};

struct startupParams {
  std::shared_ptr<di::Lifecycle> lifecycle;
  structlog::Logger logger;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const config::HealthConfig> health_config;
  std::shared_ptr<const config::AdminUIConfig> admin_ui_config;
  std::shared_ptr<health::Service> health_service;
  std::shared_ptr<mcpclient::ProbeState> probe_state;
  std::shared_ptr<oauth::DiscoveryState> oauth_state;
  std::shared_ptr<const UIToken> token;
  // Quarn detection against the process environment; none: nothing detected.
  std::function<quarnDetection()> detect;
  // Starts the browser with the URL; none: xdg-open.
  std::function<base::Status(const std::string& url)> open_browser;
  // Test seam: how long to wait for the listener's address.
  std::chrono::nanoseconds addr_wait = std::chrono::seconds(2);
};

// Checks the inputs ("adminui: lifecycle is required", "adminui: health config is required",
// "adminui: admin UI config is required", "adminui: health service is required") and appends
// the start hook.
base::Status registerStartup(startupParams params);

// "http://host:port" from the configured listen address and the bound one; "" when the bound
// address has no port.
std::string buildAdminBaseURL(std::string_view configured, std::string_view bound);

struct mcpTarget {
  std::string kind;
  std::string value;
};
// The main MCP target as the summary shows it: a URL without user information, a command
// with credential-like arguments replaced, both through redactString.
mcpTarget startupMCPTarget(const config::Config& cfg);
// Credential-like arguments of a command line replaced by "[REDACTED]": the word after a flag
// and the value of a name=value word whose name holds key, token, secret, passw, pwd, auth or
// credential.
std::string redactCommandLine(std::string_view command);

std::string startupFirstFailingDependency(const config::Config& cfg,
                                          const mcpclient::ProbeState* probe,
                                          const oauth::DiscoveryState* discovery);

// The sixteen summary attributes, in order.
std::vector<structlog::Attr> buildStartupSummary(const config::Config& cfg,
                                                 const std::string& base_url,
                                                 const std::string& ui_url,
                                                 const quarnDetection& quarn,
                                                 const std::string& first_failing);

// Starts `xdg-open url` without waiting for it. Each child is reaped by a thread of the
// opener, which its destructor ends and joins.
class browserOpener {
 public:
  browserOpener() = default;
  browserOpener(const browserOpener&) = delete;
  browserOpener& operator=(const browserOpener&) = delete;
  ~browserOpener();

  base::Status Open(const std::string& url);

 private:
  std::mutex mu_;
  std::vector<std::jthread> reapers_;
  std::vector<std::function<void()>> cancels_;
};

}  // namespace grellix::adminui
