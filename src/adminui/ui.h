// The admin HTTP surface: the route table on the health listener's router, the shared answer
// helpers of every admin route, and the page routes.
//
//   registerRoutes(params);                      // every route, behind the admin guard
//   writeJSON(w, 200, response, logger);         // compact JSON and a newline
//   net::HttpError(w, "method not allowed", 405);   // the plain error answer
//   int limit = parseLimit(r, 200, 5000);
//
// Every admin route passes the loopback guard (peer address; with remote access off also the
// Host header, against DNS rebinding) and refuses a foreign Origin. Requests that change state
// need the run's token (header X-Grellix-Token) and a JSON body (requireStateChange); so do
// all the assistant's routes, which drive an agent on this host. The page route also takes the
// launcher page's form POST of the token (issue 74); its opaque Origin "null" passes there only.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminui/log_buffer.h"
#include "adminui/runtime_snapshot.h"
#include "adminui/token.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "net/server.h"
#include "structlog/logger.h"

namespace grellix::controlplane {
class MetadataState;
}
namespace grellix::di {
class Lifecycle;
}
namespace grellix::harpoon {
class CallBuffer;
class Registry;
}  // namespace grellix::harpoon
namespace grellix::health {
class Service;
}
namespace grellix::log {
class LevelController;
}
namespace grellix::mcpclient {
class ChannelStdioRuntimeInfoProvider;
class ProbeState;
}  // namespace grellix::mcpclient
namespace grellix::metrics {
class MetricsExporter;
}
namespace grellix::net {
class ServeMux;
}
namespace grellix::oauth {
class DiscoveryState;
}
namespace grellix::proxyhealth {
class Snapshotter;
}
namespace grellix::quarnappserver {
class Bridge;
}
namespace grellix::tlsconfig {
struct Bundle;
}

namespace grellix::adminui {

inline constexpr std::string_view kLoopbackMessage =
    "admin UI is restricted to loopback; set --allow-remote-ui to override";
// With --allow-remote-ui: a Host that is not one of this machine's names or addresses.
inline constexpr std::string_view kForeignHostMessage =
    "admin UI answers only to this machine's names and addresses";
inline constexpr std::string_view kCrossOriginMessage = "cross-origin request refused";
// The way in is the launcher page the web UI line names (the token itself is in no record);
// where it lies is said too, for a run whose level shows no info line (issue 74).
inline constexpr std::string_view kTokenMessage =
    "admin UI token required: open the launcher page named in the start-up line "
    "\"🌐 WEB UI: ... (open file://.../open-web-ui.html to sign in)\", a "
    "grellix-ui-*/open-web-ui.html in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; from another "
    "machine, read the token from that file";
inline constexpr std::string_view kContentTypeMessage = "Content-Type must be application/json";
inline constexpr std::string_view kTokenHeader = "X-Grellix-Token";
// Limit of a JSON request body.
inline constexpr size_t kMaxJSONBodyBytes = 1 << 20;

// The inputs of the route handlers, fixed after start-up. The optional ones may be null.
struct routeParams {
  std::shared_ptr<net::ServeMux> admin_mux;
  std::shared_ptr<di::Lifecycle> lifecycle;
  structlog::Logger logger;
  std::shared_ptr<LogBuffer> buffer;
  std::shared_ptr<log::LevelController> level_control;
  std::shared_ptr<const RuntimeSnapshotProvider> runtime_snapshot;
  std::shared_ptr<metrics::MetricsExporter> metric_exporter;
  std::shared_ptr<health::Service> health_service;
  std::shared_ptr<const config::LoggingConfig> logging_config;
  std::shared_ptr<const config::ControlPlaneConfig> control_plane;
  std::shared_ptr<const config::MCPConfig> mcp_config;
  std::shared_ptr<const config::HarpoonConfig> harpoon_config;
  std::shared_ptr<const config::AdminUIConfig> admin_ui_config;
  // Its listen host passes the Host check when remote access is on.
  std::shared_ptr<const config::HealthConfig> health_config;
  std::shared_ptr<controlplane::MetadataState> metadata_state;
  std::shared_ptr<oauth::DiscoveryState> oauth_state;
  std::shared_ptr<harpoon::CallBuffer> harpoon_buffer;
  std::shared_ptr<harpoon::Registry> harpoon_reg;
  std::shared_ptr<quarnappserver::Bridge> quarn_bridge;
  // Optional.
  std::shared_ptr<mcpclient::ChannelStdioRuntimeInfoProvider> stdio_info;
  std::shared_ptr<mcpclient::ProbeState> mcp_probe_state;
  std::shared_ptr<const proxyhealth::Snapshotter> proxy_health;
  std::shared_ptr<const tlsconfig::Bundle> tls_bundle;
  // The run's token for requests that change state.
  std::shared_ptr<const UIToken> token;
  // Test seam: the interval of the event streams' ": ping" frames.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
  // Test seams of the assistant's state: the PATH that `quarn` is looked up on (nullopt: the
  // process's), and how long `quarn app-server --help` may run before it is killed.
  std::optional<std::string> quarn_path_env;
  std::chrono::nanoseconds quarn_help_timeout = std::chrono::seconds(5);
  // Test seam: the export's clock (the system clock when null).
  base::TimeSource* clock = nullptr;
};

// Shared by the status requests of the assistant (quarn.cpp).
class quarnHelpCheck;
std::shared_ptr<quarnHelpCheck> newQuarnHelpCheck();

// What every admin handler reads: the inputs, the stop context that ends open streams and
// the assistant's one check of `quarn app-server --help` at a time.
struct adminServer {
  routeParams params;
  base::Context stop_ctx;
  std::shared_ptr<quarnHelpCheck> quarn_help = newQuarnHelpCheck();
};

using AdminHandler = void (*)(const adminServer& s, net::ResponseWriter& w,
                              const net::ServerRequest& r);

// Checks the inputs ("adminui: admin mux is required", "adminui: log buffer is required",
// "adminui: lifecycle is required"), appends the stop hook that cancels the stop context and
// registers every route in the table's order.
base::Status registerRoutes(routeParams params);

// The admin guard alone (Host and Origin), for tests: true when the request may go on;
// otherwise the 403 has been written. The Host must be loopback or, with allow_remote, one of
// this machine's names and addresses or the host of listen_addr.
// allow_null_origin: the opaque Origin "null" passes too (the launcher page's form, a file).
bool checkHostAndOrigin(net::ResponseWriter& w, const net::ServerRequest& r, bool allow_remote,
                        std::string_view listen_addr = {}, bool allow_null_origin = false);
// After a route's method check: the token, then the JSON content type. True when the request
// may go on; otherwise the 403 or 415 has been written.
bool requireStateChange(net::ResponseWriter& w, const net::ServerRequest& r, const UIToken* token);
// The token alone, from the X-Grellix-Token header or, with from_query (event streams, which
// a browser opens without headers of its own), from the query parameter `token`. True when
// it matches; otherwise the 403 has been written.
bool requireToken(net::ResponseWriter& w, const net::ServerRequest& r, const UIToken* token,
                  bool from_query = false);
// Content-Type application/json (any parameters); otherwise the 415 is written.
bool requireJSONContentType(net::ResponseWriter& w, const net::ServerRequest& r);

// Cache-Control "no-store, max-age=0", Pragma "no-cache", Expires "0".
void setNoCacheHeaders(net::ResponseWriter& w);

// The first `limit` query value when it is a decimal integer above 0, lowered to max when max
// is positive; def otherwise.
int parseLimit(const net::ServerRequest& r, int def, int max);

// Content-Type "application/json; charset=utf-8", then status and the value as compact JSON
// with a newline (<, > and & escaped). The value is encoded before anything is written: when
// that fails, the answer is 500 "encode response" and one Warn goes to the logger.
void writeJSONWith(net::ResponseWriter& w, int status,
                   const std::function<void(nlohmann::ordered_json&)>& build,
                   const structlog::Logger& logger);
template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& value,
               const structlog::Logger& logger = {}) {
  writeJSONWith(
      w, status, [&](nlohmann::ordered_json& j) { j = value; }, logger);
}

// What a large view holds at its peak, in times its text: the records it copies and the text
// built from them, then the text and the exit filter's masked copies of it (issue 77).
inline constexpr size_t kLargeViewCost = 3;

// A large view's answer (issue 77), as writeJSONWith writes it: kLargeViewCost × estimate (about
// what its text will take, reckoned without building anything) is reserved on the listener
// before build runs, so a client past the listener's bound gets a whole 503 and nothing is
// built; build returns the text (compact JSON without the newline) and frees its working set as
// it returns, and only what the text and the filter's copies hold stays counted while the
// client reads. An exception from build is the 500 "encode response".
void writeLargeJSON(net::ResponseWriter& w, size_t estimate,
                    const std::function<std::string()>& build, const structlog::Logger& logger);

// Reads one JSON value from the body (at most kMaxJSONBodyBytes): a request without a body
// gives "EOF", members of an object not named in `members` give `json: unknown field "x"`, and
// a second value after the first gives "request body must contain exactly one JSON object".
base::Result<nlohmann::json> decodeJSONBody(const net::ServerRequest& r,
                                            const std::vector<std::string_view>& members);
// The same, with every member of an object accepted.
base::Result<nlohmann::json> decodeJSONBody(const net::ServerRequest& r);

// One step of an event stream's source: the next event, the wait ended with nothing, the end
// of the stream, or an event to pass over (it could not be encoded).
enum class streamStep { kEvent, kTimeout, kClosed, kSkip };
struct streamEvent {
  std::string id;
  std::string data;  // one JSON document
};
// Waits at most `wait` for the next event.
using streamSource = std::function<streamStep(std::chrono::nanoseconds wait, streamEvent* out)>;

// An event stream: 500 "streaming unsupported" when the answer cannot be flushed; else the
// stream's headers, sent at once, then the source that subscribe gives, each event as an
// `event: <name>` frame and a ": ping" comment every ping interval, until the source ends or
// the client leaves. Nothing earlier is replayed. At most 32 streams of each route run at
// once; more get 503 "too many open event streams".
void serveEventStream(net::ResponseWriter& w, std::string_view name,
                      std::chrono::nanoseconds ping_interval,
                      const std::function<streamSource()>& subscribe);

// The page routes.
void handleIndex(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleAssets(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleFavicon(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);

// The log routes.
void handleLogs(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleLogsStream(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleLogLevel(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
// The support bundle (log_export.h).
void handleLogsExport(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);

// The assistant routes (quarn.h).
void handleQuarnStatus(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleQuarnEvents(const adminServer& s, net::ResponseWriter& w, const net::ServerRequest& r);
void handleQuarnEventsStream(const adminServer& s, net::ResponseWriter& w,
                             const net::ServerRequest& r);
void handleQuarnLoginDevice(const adminServer& s, net::ResponseWriter& w,
                            const net::ServerRequest& r);
void handleQuarnLoginCancel(const adminServer& s, net::ResponseWriter& w,
                            const net::ServerRequest& r);
void handleQuarnThreadStart(const adminServer& s, net::ResponseWriter& w,
                            const net::ServerRequest& r);
void handleQuarnTurnStart(const adminServer& s, net::ResponseWriter& w,
                          const net::ServerRequest& r);

}  // namespace grellix::adminui
