// The admin UI's start hook: the web UI line, the start-up summary, the plugin hint and the
// optional browser start.
//
//   registerStartup(params);    // one start hook, run after the health listener is bound
#pragma once

#include <atomic>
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
  // Starts the browser on the launcher page's path; none: xdg-open.
  std::function<base::Status(const std::string& path)> open_browser;
  // Where the launcher page's private directory is made; empty: $XDG_RUNTIME_DIR, else
  // $TMPDIR, else /tmp, the first that takes it (launcherRoots).
  std::string launcher_root;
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

std::string startupFirstFailingDependency(const config::Config& cfg,
                                          const mcpclient::ProbeState* probe,
                                          const oauth::DiscoveryState* discovery);

// The summary attributes, in order: the sixteen of the start-up summary and, after ui_url,
// ui_launcher_url (the launcher page's file:// address; empty when it could not be written).
std::vector<structlog::Attr> buildStartupSummary(const config::Config& cfg,
                                                 const std::string& base_url,
                                                 const std::string& ui_url,
                                                 const std::string& ui_launcher_url,
                                                 const quarnDetection& quarn,
                                                 const std::string& first_failing);

// "🌐 WEB UI: " and the UI address, followed by "(open FILE-URL to sign in)" when the launcher
// page was written.
std::string webUILine(const std::string& ui_url, const std::string& ui_launcher_url);

// "file://" and the path, percent-encoded but for the unreserved characters and "/".
std::string fileURL(const std::string& path);

// The places the launcher page is tried in, in order (issue 74): root alone when given; else
// $XDG_RUNTIME_DIR and $TMPDIR (each when absolute), then /tmp, each once.
std::vector<std::string> launcherRoots(const std::string& root);

// The way into the UI with the run's token, written at every start and named (never its
// token) in the web UI line; --open-web-ui opens it. The token never goes on a command line
// (every local user can read one), into a record or into an address: a file 0600 in a private
// directory (0700) of its own, holding the token only in its content, whose form POSTs the
// token to ui_url (issue 74). Remove() (and the destructor) takes both away again.
//
//   auto launcher = uiLauncher::Write(launcherRoots(""), base_url + "/ui", token);
//   open(launcher->Path());     // the browser's command line shows only this path
class uiLauncher {
 public:
  // In the first of roots that takes it; the error names why each one did not.
  static base::Result<std::unique_ptr<uiLauncher>> Write(const std::vector<std::string>& roots,
                                                         const std::string& ui_url,
                                                         const std::string& token);
  ~uiLauncher() { Remove(); }
  uiLauncher(const uiLauncher&) = delete;
  uiLauncher& operator=(const uiLauncher&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& URL() const { return url_; }
  // Removes the page through the directory's descriptor kept from its creation (unlinkat),
  // then the directory only while its name still is that directory (issue 73). Only calls
  // that are safe in a signal handler; the first call does it, later ones nothing.
  void Remove();

 private:
  static base::Result<std::unique_ptr<uiLauncher>> writeIn(const std::string& root,
                                                           const std::string& ui_url,
                                                           const std::string& token);
  uiLauncher(int root_fd, int dir_fd, std::string name, std::string path);
  int root_fd_, dir_fd_;
  char name_[32] = {};
  std::atomic<bool> removed_{false};
  std::string path_, url_;
  int exit_files_[2] = {-1, -1};  // base/exit_cleanup.h: the page, then its directory
};

// The launcher page's HTML for the UI address and token.
std::string uiLauncherPage(const std::string& ui_url, const std::string& token);
// The http:// address a launcher page leads to (its form's action; for a page of an earlier
// version, its script's target without the fragment); "" when it has none.
std::string launcherPageTarget(std::string_view page);

// Removes this user's grellix-ui-* directories in roots whose page leads to no live listener
// (issue 73): nothing accepts connections at its address, or it leads to own_base_url
// ("http://host:port"), which this run holds before it has written its own page.
void sweepStaleLaunchers(const std::vector<std::string>& roots, const std::string& own_base_url);

// The variables no child of the run gets (the tunnel key under every name that holds it):
// config::WithheldChildVariables for cfg's key (none: the key's own names only).
std::vector<std::string> withheldVariables(const config::Config* cfg);

// Starts `xdg-open url` without waiting for it, without the variables withheld. Each child is
// reaped by a thread of the opener, which its destructor ends and joins.
class browserOpener {
 public:
  explicit browserOpener(std::vector<std::string> withheld) : withheld_(std::move(withheld)) {}
  browserOpener(const browserOpener&) = delete;
  browserOpener& operator=(const browserOpener&) = delete;
  ~browserOpener();

  base::Status Open(const std::string& url);

 private:
  std::vector<std::string> withheld_;
  std::mutex mu_;
  std::vector<std::jthread> reapers_;
  std::vector<std::function<void()>> cancels_;
};

}  // namespace grellix::adminui
