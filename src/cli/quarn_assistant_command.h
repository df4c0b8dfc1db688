// `grellix quarn assistant [prompt...]`: asks Quarn about grellix from the terminal. One answer
// for a prompt given as arguments or piped on standard input, or an interactive loop on a
// terminal. Standard output carries only the answer; everything else goes to standard error.
//
// The run talks to the app-server through AssistantBridge, the few operations it needs of the
// bridge, so the turn wait, the login wait and the loop can be driven by scripted events.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/root_command.h"
#include "command/command.h"
#include "quarnappserver/bridge.h"

namespace grellix::cli {

struct QuarnAssistantOptions {
  std::string cwd;
  std::string model;
  std::string model_provider;
  std::string approval_policy = "never";
  std::string sandbox_type = "danger-full-access";
  std::string developer_instructions;
  std::string effort = "medium";
  std::string summary;
  std::chrono::nanoseconds login_timeout = std::chrono::minutes(5);
  std::string prompt;  // the prompt of one turn
};

// Fixed waits of a run; tests shorten them.
struct QuarnAssistantTimings {
  std::chrono::nanoseconds start_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(120);
  std::chrono::nanoseconds login_poll = std::chrono::milliseconds(500);
  std::chrono::nanoseconds spinner_step = std::chrono::milliseconds(120);
  std::chrono::nanoseconds stop_budget = std::chrono::seconds(5);
};

// What the login check needs to know.
struct AssistantAuth {
  bool has_account = false;  // an account with a non-blank type
  std::optional<bool> requires_auth;
  bool login_known = false;  // a device-code login was started
  bool login_pending = false;
  std::string login_error;
};

struct AssistantDeviceCode {
  std::string login_id;
  std::string verification_url;
  std::string user_code;
};

struct AssistantThreadParams {
  std::string cwd, model, model_provider, approval_policy, sandbox_type, developer_instructions;
};

struct AssistantTurnParams {
  std::string thread_id;
  nlohmann::json input;
  std::string cwd, approval_policy, sandbox_type, model, effort, summary;
};

// A turn as the bridge last saw it.
struct AssistantTurn {
  std::string id;
  std::string status;
  std::string error;
};

// The next event of a subscription; kClosed once it ended, else the context's error.
using AssistantEvents = std::function<base::Result<quarnappserver::Event>(const base::Context&)>;

class AssistantBridge {
 public:
  virtual ~AssistantBridge() = default;
  virtual base::Status EnsureStarted(const base::Context& ctx) = 0;
  virtual AssistantAuth Auth() = 0;
  virtual base::Result<AssistantDeviceCode> StartDeviceCodeLogin(const base::Context& ctx) = 0;
  virtual base::Result<std::string> StartThread(const base::Context& ctx,
                                                const AssistantThreadParams& params) = 0;
  virtual base::Status InjectThreadItems(const base::Context& ctx, const std::string& thread_id,
                                         const std::vector<nlohmann::json>& items) = 0;
  virtual AssistantEvents Subscribe(const base::Context& ctx) = 0;
  virtual base::Result<std::string> StartTurn(const base::Context& ctx,
                                              const AssistantTurnParams& params) = 0;
  // The current turn (the bridge records a turn/completed before publishing it).
  virtual std::optional<AssistantTurn> Turn() = 0;
  virtual std::string RecentDiagnosticSummary(int n) = 0;
  // Which start of the app-server serves now; it changes whenever the app-server is started
  // again (a restarted app-server knows none of the threads of the one before).
  virtual std::string AppServerStart() = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
};

// The app-server bridge of this process behind AssistantBridge.
std::unique_ptr<AssistantBridge> newAssistantBridge(std::shared_ptr<quarnappserver::Bridge> bridge);

struct AssistantIO {
  std::istream* in = nullptr;
  bool in_terminal = false;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Standard error is a terminal: what the app-server said (login lines, errors, recent
  // stderr lines) has its control characters made visible there.
  bool err_terminal = false;
  EnvLookup env;
  // Standard output is a terminal: the answer's control characters are made visible.
  bool out_terminal = false;
};

// The whole run; the bridge is stopped on every way out. Every start of the app-server the
// run waits for (the first, and the one before a thread or a prompt when the app-server went
// away) is bounded by timings.start_limit; in the loop a failed start is reported and the
// next prompt read, and a prompt whose thread the app-server no longer knows (it answers
// "thread not found", or was started again since the thread began) is answered once more in
// a fresh thread.
base::Status runQuarnAssistant(const base::Context& ctx, AssistantBridge& bridge,
                               const AssistantIO& io, const std::vector<std::string>& args,
                               QuarnAssistantOptions options,
                               const QuarnAssistantTimings& timings = {});

// The final agent text of an item/completed event; empty for other items.
std::string quarnAssistantCompletedMessage(const quarnappserver::Event& event);

// The waiting indicator on standard error: a spinner on a terminal, one line elsewhere.
class QuarnAssistantWaitingRenderer {
 public:
  QuarnAssistantWaitingRenderer(std::ostream& err, bool is_terminal, std::chrono::nanoseconds step);
  ~QuarnAssistantWaitingRenderer();
  QuarnAssistantWaitingRenderer(const QuarnAssistantWaitingRenderer&) = delete;
  QuarnAssistantWaitingRenderer& operator=(const QuarnAssistantWaitingRenderer&) = delete;
  // Ends the waiting and writes "assistant> " the first time.
  void ShowPrompt();
  void Finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "/model" handling: true when the line was a slash command of the loop.
base::Status handleQuarnAssistantModelCommand(std::ostream& err, QuarnAssistantOptions& options,
                                              const std::vector<std::string>& words);
bool isQuarnAssistantReasoning(std::string_view text);

std::unique_ptr<command::Command> newQuarnAssistantCommand(EnvLookup env, std::ostream& out,
                                                           std::ostream& err);

}  // namespace grellix::cli
