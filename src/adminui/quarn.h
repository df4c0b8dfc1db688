// The assistant routes under /api/quarn/: the state of the coding agent's app-server, its
// recent and live events, device-code login and its cancellation, thread start and turn
// start, all over the admin module's one bridge. Every route needs the run's token; what
// leaves through them (events, the error texts of the state, the bridge's errors) is
// redacted like the log copies.
//
//   POST /api/quarn/thread/start {"inject_context":true}   -> {"thread_id":"t1",...}
//   POST /api/quarn/turn/start {"prompt":"why is readiness pending?","inject_context":true}
//   GET  /api/quarn/events/stream?token=...                 -> event: quarn frames
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "adminui/redact.h"
#include "adminui/ui.h"
#include "adminui/views.h"
#include "base/error.h"
#include "quarnappserver/bridge.h"

namespace grellix::adminui {

inline constexpr std::string_view kQuarnBridgeUnavailable = "quarn bridge unavailable";

// The developer instructions every thread started here begins with.
inline constexpr std::string_view kQuarnPreamble =
    "You are running inside grellix's Quarn bridge MVP.\n"
    "The browser talks only to grellix; grellix supervises quarn app-server over stdio.\n"
    "Do not tell the user to connect the browser directly to quarn app-server.\n"
    "Treat any injected tunnel context as authoritative runtime state for grellix, the tunnel, "
    "and proxy routing.\n"
    "Keep streamed progress updates concise and concrete because the admin UI renders "
    "incremental deltas directly.";

// The check that `quarn app-server` exists, which the status route makes on its polls: one run
// at a time, so a slow or hanging program does not pile up children.
class quarnHelpCheck {
 public:
  // `program app-server --help` with the environment env, killed after timeout (a time-out
  // is a failure). While a run is going, callers wait for it and share its outcome.
  base::Status Run(const std::string& program, std::chrono::nanoseconds timeout,
                   const std::vector<std::string>& env);
  // How many callers so far waited for a run already going instead of starting one; for
  // tests that hold a run until a second caller shares it.
  int Joined();

 private:
  std::mutex mu_;
  std::shared_future<base::Status> running_;  // valid while a run is going
  int joined_ = 0;
};

// The assistant's state for the page, first match wins: ready (an account), logged_out,
// starting, quarn_missing (no `quarn` on the search path), app_server_unsupported, error,
// not_ready, ready.
std::string quarnState(const quarnappserver::Snapshot& snap, const adminServer& s);

// The trimmed text; "never" when empty.
std::string quarnApprovalPolicy(std::string_view text);
// On the trimmed text: readOnly -> read-only, workspaceWrite -> workspace-write,
// dangerFullAccess and the empty text -> danger-full-access; anything else as it is.
std::string quarnSandboxType(std::string_view text);
// The preamble; instructions that hold it unchanged; otherwise the preamble, a blank line and
// the instructions.
std::string buildQuarnDeveloperInstructions(std::string_view given);

// A developer message and a text input, as thread/inject_items and turn/start take them.
nlohmann::json buildDeveloperMessageItem(std::string_view text);
nlohmann::json buildTextInputItem(std::string_view text);
// The live runtime context: one line per fact of the status and system views and the bridge,
// blank values written "-". What other systems supplied (tunnel name and description, the
// app-server's account, the probe error, the warnings) is written as quoted data, after a
// line saying so.
std::string buildQuarnContextText(const statusResponse& status, const systemResponse& system,
                                  const quarnappserver::Snapshot& snap);
nlohmann::json buildQuarnContextItem(const adminServer& s);
// The context item, then the knowledge item for the prompt when there is one.
std::vector<nlohmann::json> buildQuarnTurnContextItems(const adminServer& s,
                                                       std::string_view prompt);

// A copy whose summary, delta and the texts inside the payload are redacted (the payload's
// member order kept; a payload that needs no change stays byte for byte).
quarnappserver::Event redactQuarnEvent(const quarnappserver::Event& event);

// The snapshot as it may be shown (the status route, `quarn status --json`): its command line
// through the one command-line rule, its error texts through the text rule (both with the run's
// literal secrets).
void redactQuarnSnapshot(quarnappserver::Snapshot* snap);

}  // namespace grellix::adminui
