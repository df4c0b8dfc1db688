/*
 * Drives runQuarnAssistant and the helpers around it from two sides: ScriptedBridge, which plays
 * events from memory, and the real bridge over a fake app-server process. A scripted test lines up
 * event lists, refusals and login flags, runs the command through Session over string streams,
 * then compares output, error text and the recorded calls. StartTurn moves the next script into
 * one queue, and the function Subscribe returns drains it, noting a completed turn before handing
 * it out. The tests with a real process kill it between prompts through SteppedInput, which runs a
 * step's action at the moment the loop asks for its next line. Waits are shortened in the timings,
 * so several expected texts and test durations depend on them.
 */
#include "cli/quarn_assistant_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/quarn_workspace.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using base::Context;
using quarnappserver::Event;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an event as the bridge would publish it. A turn id of "$" is a placeholder that StartTurn
// replaces with the id of the turn it starts; an empty one names no turn, as the error and process
// events here do.
Event Ev(std::string method, std::string turn, std::string delta = "", std::string summary = "",
         std::string payload = "") {
  Event e;
  e.method = std::move(method);
  e.turn_id = std::move(turn);
  e.delta = std::move(delta);
  e.summary = std::move(summary);
  e.payload = std::move(payload);
  return e;
}

// Leaves the delta empty, so the text can reach the output only by being read from
// params.item.text in the payload.
Event Completed(std::string turn, std::string text) {
  nlohmann::json p = {{"params", {{"item", {{"type", "agentMessage"}, {"text", text}}}}}};
  return Ev("item/completed", std::move(turn), "", "agentMessage completed", p.dump());
}

// The payload is serialized right here, so with "$" the id inside it stays "$" even after
// StartTurn has replaced turn_id. That is why recordTurn takes the id from the event and only the
// status and error from the payload.
Event TurnCompleted(std::string turn, std::string status = "completed", std::string error = "") {
  nlohmann::json t = {{"id", turn}, {"status", status}};
  // Left out when empty, so a failed turn without a message can be scripted: recordTurn then keeps
  // an empty error and the command has to supply its own text.
  if (!error.empty()) t["error"] = {{"message", error}};
  return Ev("turn/completed", turn, "", "turn completed",
            nlohmann::json{{"params", {{"turn", t}}}}.dump());
}

// A bridge whose turns play the events the test lined up.
class ScriptedBridge : public AssistantBridge {
 public:
  // start_error only switches failing on; its text is never reported. With good_starts at 1 the
  // first call makes start_calls 1 and succeeds, while the second makes it 2 and blocks until the
  // context ends, then returns the context's error. The caller must therefore pass a context that
  // ends, or the call never returns.
  base::Status EnsureStarted(const Context& ctx) override {
    if (start_error.empty() || ++start_calls <= good_starts) return base::Ok();
    ctx.WaitDone();
    return base::Fail(ctx.Err());
  }
  // Completes a login by counting polls: with login_after at 3 the first three calls report no
  // account and the fourth sets one, which then stays. At 0 the account is left as the test set
  // it.
  AssistantAuth Auth() override {
    std::lock_guard lock(mu);
    ++auth_calls;
    if (login_after > 0 && auth_calls > login_after) auth.has_account = true;
    return auth;
  }
  // Leaves the login pending, and nothing in this class clears that again. A scripted login can
  // therefore end only through the account that Auth sets or through the run's own timeout.
  base::Result<AssistantDeviceCode> StartDeviceCodeLogin(const Context&) override {
    calls.push_back("login");
    auth.login_known = true;
    auth.login_pending = true;
    return device_code;
  }
  // The id follows from the number of threads so far, so the first is "thread-1" and a replacement
  // is "thread-2"; the expected call lists rely on this.
  base::Result<std::string> StartThread(const Context&, const AssistantThreadParams& p) override {
    calls.push_back("thread");
    threads.push_back(p);
    return "thread-" + std::to_string(threads.size());
  }
  base::Status InjectThreadItems(const Context&, const std::string& id,
                                 const std::vector<nlohmann::json>& items) override {
    // Recorded before the outcome is decided, so a refused injection still shows up in calls
    // although it adds nothing to injected.
    calls.push_back("inject " + id);
    if (!inject_errors.empty()) {
      std::string error = inject_errors.front();
      inject_errors.pop_front();
      if (!error.empty()) return base::Fail(error);
    }
    injected.insert(injected.end(), items.begin(), items.end());
    return base::Ok();
  }
  // All subscriptions read the same queue, so a second one goes on where the first stopped instead
  // of seeing events again. The returned function captures this and must not outlive the bridge.
  AssistantEvents Subscribe(const Context&) override {
    calls.push_back("subscribe");
    return [this](const Context& ctx) -> base::Result<Event> {
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (!queue.empty()) {
            Event e = queue.front();
            queue.pop_front();
            // Done under the lock and before the event is returned, so Turn() already gives the
            // final status when the run handles the completion.
            if (e.method == "turn/completed") recordTurn(e);
            return e;
          }
          // Checked only once the queue is empty, so lined-up events are still delivered before
          // the stream reports its end.
          if (closed) return base::Fail(base::Error::New("closed", base::ErrorKind::kClosed));
        }
        // Waits outside the locked block, so StartTurn and Turn can take the mutex in the
        // meantime. A true result means the context ended, and its error is what a stalled turn's
        // reader gets.
        if (ctx.Wait(milliseconds(1))) return base::Fail(ctx.Err());
      }
    };
  }
  // A refused start returns before a turn is recorded or a script is used up, so the retry in a
  // fresh thread plays the script meant for the refused one. Once the scripts run out, a turn
  // starts but gets no events and ends as a stall.
  base::Result<std::string> StartTurn(const Context&, const AssistantTurnParams& p) override {
    calls.push_back("turn " + p.thread_id);
    if (!turn_errors.empty()) {
      std::string error = turn_errors.front();
      turn_errors.pop_front();
      if (!error.empty()) return base::Fail(error);
    }
    turns.push_back(p);
    std::string id = "turn-" + std::to_string(turns.size());
    std::lock_guard lock(mu);
    if (!scripts.empty()) {
      for (auto e : scripts.front()) {
        // Only the placeholder is replaced; ids such as "other" and the empty id stay, which lets
        // a script mix in events that do not belong to the turn.
        if (e.turn_id == "$") e.turn_id = id;
        queue.push_back(e);
      }
      scripts.pop_front();
    }
    return id;
  }
  std::optional<AssistantTurn> Turn() override {
    std::lock_guard lock(mu);
    return turn;
  }
  std::string RecentDiagnosticSummary(int) override { return summary; }
  std::string AppServerStart() override { return app_server_start; }
  base::Status Stop(const Context&) override {
    ++stops;
    return base::Ok();
  }

  // As the bridge does: the turn a turn/completed carries is the current one once published.
  void recordTurn(const Event& completed) {
    // Parses without exceptions; a payload that is not a JSON object leaves the previous turn in
    // place.
    auto j = nlohmann::json::parse(completed.payload, nullptr, false);
    if (!j.is_object()) return;
    auto& t = j["params"]["turn"];
    turn = AssistantTurn{completed.turn_id, t.value("status", ""), ""};
    if (t.contains("error")) turn->error = t["error"].value("message", "");
  }

  std::mutex mu;
  std::optional<AssistantTurn> turn;
  AssistantAuth auth;
  AssistantDeviceCode device_code{"l1", "https://login.example/device", "ABCD-1234"};
  int auth_calls = 0;
  // At 0 the login never completes by itself.
  int login_after = 0;
  std::string start_error;
  int good_starts = 0;  // starts that succeed before start_error applies
  int start_calls = 0;
  std::string summary;
  // Changing this value is all it takes to simulate a restart: the run compares it with the one
  // its thread began under.
  std::string app_server_start = "start-1";
  // The outcome of each call in turn ("" answers it); the calls after the last are answered.
  std::deque<std::string> inject_errors;
  std::deque<std::string> turn_errors;
  std::deque<std::vector<Event>> scripts;  // "$" as turn id: the turn being started
  std::deque<Event> queue;
  bool closed = false;
  std::vector<std::string> calls;
  std::vector<AssistantThreadParams> threads;
  std::vector<AssistantTurnParams> turns;
  std::vector<nlohmann::json> injected;
  int stops = 0;
};

// The limits set how long the failing tests take: a start that fails costs 200 ms and a stall 300
// ms. The stall limit is also printed in the message that StallNamesTheTurnAndLimit compares, so a
// change here has to be made there too.
QuarnAssistantTimings Fast() {
  QuarnAssistantTimings t;
  t.start_limit = milliseconds(200);
  t.stall_limit = milliseconds(300);
  t.login_poll = milliseconds(5);
  t.spinner_step = milliseconds(5);
  t.stop_budget = milliseconds(100);
  return t;
}

// One run with its three streams held in memory. By default nothing is a terminal and the input is
// empty, so a test sets the flags it needs before calling Run.
struct Session {
  std::istringstream in;
  std::ostringstream out, err;
  bool in_terminal = false;
  bool err_terminal = false;
  bool out_terminal = false;
  // Answers no variable at all, so the results do not depend on the environment of the machine
  // running the tests.
  EnvLookup env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  base::Status Run(ScriptedBridge& b, std::vector<std::string> args, QuarnAssistantOptions o = {},
                   QuarnAssistantTimings t = Fast()) {
    // Filled by position, so the order must follow the fields of AssistantIO, where out_terminal
    // comes last, after env.
    AssistantIO io{&in, in_terminal, &out, &err, err_terminal, env, out_terminal};
    // The background context has no deadline, so a run that waits for something is ended only by
    // the limits in the timings and options.
    return runQuarnAssistant(Context::Background(), b, io, args, std::move(o), t);
  }
};

// Success gives an empty string, so one comparison can cover both the error text and the absence
// of an error.
std::string ErrorText(const base::Status& st) { return st ? std::string() : st.error().what(); }

// The arguments are joined with spaces into one prompt. The two deltas of the turn itself are
// written as they arrive and a newline closes the answer, while the delta of turn "other" is
// dropped. Standard error holds the waiting line once, as it is not a terminal.
TEST(QuarnAssistant, OneShotFromArgumentsStreamsOnlyTheAnswer) {
  ScriptedBridge b;
  b.scripts.push_back({Ev("item/agentMessage/delta", "$", "Grellix "),
                       Ev("item/agentMessage/delta", "other", "NOT MINE"),
                       Ev("item/agentMessage/delta", "$", "polls."), TurnCompleted("$")});
  Session s;
  auto st = s.Run(b, {"summarise", "the", "setup"});
  ASSERT_TRUE(st) << ErrorText(st);
  EXPECT_EQ(s.out.str(), "Grellix polls.\n");
  EXPECT_EQ(s.err.str(), "assistant> waiting for response...\nassistant> ");
  // The object's keys come out in alphabetical order, as nlohmann::json sorts them by default, so
  // "text" stands before "type" here whatever order the command sets them in.
  EXPECT_EQ(b.turns.at(0).input.dump(), R"([{"text":"summarise the setup","type":"text"}])");
  EXPECT_EQ(b.turns[0].sandbox_type, "danger-full-access");
  EXPECT_EQ(b.turns[0].approval_policy, "never");
  EXPECT_EQ(b.turns[0].effort, "medium");
  EXPECT_EQ(b.threads.at(0).approval_policy, "never");
  EXPECT_THAT(b.threads[0].developer_instructions, HasSubstr("grellix"));
  // Knowledge first, then the subscription, then the turn.
  EXPECT_EQ(b.calls,
            (std::vector<std::string>{"thread", "inject thread-1", "subscribe", "turn thread-1"}));
  EXPECT_EQ(b.stops, 1);
}

// Shows that the injected knowledge depends on the prompt: each question brings exactly one item
// with the developer role, and its text holds what answers that question.
TEST(QuarnAssistant, KnowledgeItemPerPrompt) {
  struct Case {
    std::string prompt;
    std::string must_hold;
  };
  for (const Case& c :
       std::vector<Case>{{"grellix not found on my PATH", "bin/grellix"},
                         {"What is the readyz endpoint for?", "docs/troubleshooting.md"}}) {
    ScriptedBridge b;
    b.scripts.push_back({TurnCompleted("$")});
    Session s;
    ASSERT_TRUE(s.Run(b, {c.prompt}));
    ASSERT_EQ(b.injected.size(), 1u) << c.prompt;
    EXPECT_EQ(b.injected[0]["role"], "developer");
    EXPECT_THAT(b.injected[0]["content"][0]["text"].get<std::string>(), HasSubstr(c.must_hold));
  }
}

// Input of only blanks counts as empty and fails before a thread is started, yet the bridge is
// still stopped once. In the last case only the outer whitespace goes: the newline between the two
// lines stays and the one at the end is cut.
TEST(QuarnAssistant, PipedInput) {
  struct Case {
    std::string input;
    std::string error;
    std::string prompt;
  };
  for (const Case& c :
       std::vector<Case>{{"", "assistant prompt is required when stdin is empty", ""},
                         {"  \n\t\n", "assistant prompt is required when stdin is empty", ""},
                         {"line one\nline two\n", "", "line one\nline two"}}) {
    ScriptedBridge b;
    b.scripts.push_back({Completed("$", "ok"), TurnCompleted("$")});
    Session s;
    s.in.str(c.input);
    auto st = s.Run(b, {});
    EXPECT_EQ(ErrorText(st), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(b.turns.at(0).input[0]["text"], c.prompt);
      EXPECT_EQ(s.out.str(), "ok\n");
    } else {
      EXPECT_TRUE(b.threads.empty());
    }
    EXPECT_EQ(b.stops, 1);
  }
}

// Each case plays one list of events to a single prompt. The expected errors are prefixes because
// most of them are followed by the bridge's diagnostic summary, which is set to the same text for
// all cases.
TEST(QuarnAssistant, TurnOutcomes) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string out;
    std::string error;  // a prefix
  };
  // Two completed items without deltas show that the last text wins and is trimmed: "  last  " is
  // printed as "last". The error and process events carry no turn id and still end the turn. The
  // case with only another turn's completion and the last case each wait out the 300 ms stall
  // limit.
  std::vector<Case> cases = {
      {"completed text only",
       {Completed("$", "first"), Completed("$", "  last  "), TurnCompleted("$")},
       "last\n",
       ""},
      {"no text", {TurnCompleted("$")}, "", ""},
      {"failed with error",
       {TurnCompleted("$", "failed", "quota exhausted")},
       "",
       "quota exhausted"},
      {"failed without error", {TurnCompleted("$", "failed")}, "", "assistant turn failed"},
      {"error notification",
       {Ev("error", "", "", "rate limited")},
       "",
       "assistant turn failed: rate limited; recent stderr: boom"},
      {"error without text",
       {Ev("error", "")},
       "",
       "assistant turn failed: quarn app-server reported a turn error"},
      {"bridge stopped",
       {Ev("process/exited", "", "", "exit status 3")},
       "",
       "assistant bridge stopped: exit status 3"},
      {"bridge stopped without text",
       {Ev("process/error", "")},
       "",
       "assistant bridge stopped: quarn app-server stopped while the assistant turn was in "
       "progress"},
      {"other turn only", {TurnCompleted("other")}, "", "assistant turn stalled after turn/start"},
      // issue 58 decided: a partial answer's line ends before the error that follows it.
      {"partial answer, then the bridge stops",
       {Ev("item/agentMessage/delta", "$", "partial"),
        Ev("process/exited", "", "", "exit status 1")},
       "partial\n",
       "assistant bridge stopped: exit status 1"},
      {"partial answer, then an error",
       {Ev("item/agentMessage/delta", "$", "partial"), Ev("error", "", "", "rate limited")},
       "partial\n",
       "assistant turn failed: rate limited"},
      {"partial answer, then a stall",
       {Ev("item/agentMessage/delta", "$", "partial")},
       "partial\n",
       "assistant turn stalled after turn/start"},
  };
  for (const auto& c : cases) {
    ScriptedBridge b;
    b.summary = "recent stderr: boom";
    b.scripts.push_back(c.events);
    Session s;
    auto st = s.Run(b, {"hi"});
    EXPECT_EQ(s.out.str(), c.out) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << ErrorText(st);
    } else {
      EXPECT_THAT(ErrorText(st), ::testing::StartsWith(c.error)) << c.name;
    }
    // The prefix match above would also accept a summary after the error, so these two are
    // compared in full.
    if (c.name == "failed with error" || c.name == "failed without error") {
      EXPECT_EQ(ErrorText(st), c.error) << "a failed turn carries no diagnostics";
    }
    if (c.name == "completed text only") {
      EXPECT_EQ(s.err.str(), "assistant> waiting for response...\nassistant> ");
    }
    // With no text to show, the "assistant> " prompt is not written either; only the waiting line
    // is there.
    if (c.name == "no text") {
      EXPECT_EQ(s.err.str(), "assistant> waiting for response...\n");
    }
  }
}

// Neither turn/started nor output of another turn counts as an answer, so the run ends as stalled.
// The message names the id StartTurn returned, the limit of Fast() and the bridge's summary.
TEST(QuarnAssistant, StallNamesTheTurnAndLimit) {
  ScriptedBridge b;
  b.summary = "recent bridge events: process/ready quarn app-server ready";
  b.scripts.push_back({Ev("turn/started", "$"), Ev("item/agentMessage/delta", "other", "x")});
  Session s;
  auto st = s.Run(b, {"hi"});
  EXPECT_EQ(ErrorText(st),
            "assistant turn stalled after turn/start: turn turn-1 produced no completion or output "
            "for 300ms; recent bridge events: process/ready quarn app-server ready");
}

// No script is lined up, so the first read already finds the stream closed. The run reports its
// own text for that and not the "closed" of the error it received.
TEST(QuarnAssistant, ClosedStream) {
  ScriptedBridge b;
  b.closed = true;
  Session s;
  EXPECT_EQ(ErrorText(s.Run(b, {"hi"})), "assistant event stream closed unexpectedly");
}

// Each block uses a fresh bridge and follows the run up to the point where a thread may start: a
// start that never succeeds, a needed login without a terminal, and then logins that complete,
// time out or are not needed.
TEST(QuarnAssistant, StartBoundAndLogin) {
  {
    ScriptedBridge b;
    // The text is arbitrary: with good_starts at 0 every start blocks until the 200 ms limit, and
    // the error shown is the deadline's.
    b.start_error = "x";
    b.summary = "recent stderr: quarn: not logged in";
    Session s;
    EXPECT_EQ(ErrorText(s.Run(b, {"hi"})),
              "start quarn app-server bridge: context deadline exceeded; recent stderr: quarn: not "
              "logged in");
    EXPECT_EQ(b.stops, 1);
  }
  {
    ScriptedBridge b;
    // Without a terminal nobody could follow the login, so the run fails with a hint before any
    // thread is started.
    b.auth.requires_auth = true;
    Session s;
    EXPECT_EQ(ErrorText(s.Run(b, {"hi"})),
              "Quarn is logged out; rerun `grellix quarn assistant` in a terminal to complete "
              "device-code login");
    EXPECT_TRUE(b.threads.empty());
  }
  {
    ScriptedBridge b;
    b.auth.requires_auth = true;
    // The account appears at the fourth Auth call, so the run goes through the device-code login
    // and polls every 5 ms until then. The prompt is answered in the same run afterwards.
    b.login_after = 3;
    b.scripts.push_back({Completed("$", "hello"), TurnCompleted("$")});
    Session s;
    s.in_terminal = true;
    auto st = s.Run(b, {"hi"});
    ASSERT_TRUE(st) << ErrorText(st);
    EXPECT_THAT(s.err.str(), HasSubstr("Quarn login required.\nOpen: https://login.example/device\n"
                                       "Code: ABCD-1234\nWaiting for login completion (timeout "
                                       "5m0s)...\nQuarn login complete.\n"));
    EXPECT_EQ(s.out.str(), "hello\n");
  }
  {
    ScriptedBridge b;
    b.auth.requires_auth = true;
    b.auth.login_error = "device code expired";  // shown once the login is no longer pending
    Session s;
    s.in_terminal = true;
    QuarnAssistantOptions o;
    // Ten polls' worth of time. login_after stays 0 and the login remains pending, so only this
    // deadline ends the wait.
    o.login_timeout = milliseconds(50);
    EXPECT_EQ(ErrorText(s.Run(b, {"hi"}, o)), "timed out waiting for Quarn login");
  }
  {
    // --login-timeout 0: no deadline; the login that completes after a while ends the wait.
    ScriptedBridge b;
    b.auth.requires_auth = true;
    // At 5 ms a poll the login takes roughly 200 ms, so a zero timeout taken as a deadline already
    // passed would fail this case.
    b.login_after = 40;
    b.scripts.push_back({Completed("$", "hello"), TurnCompleted("$")});
    Session s;
    s.in_terminal = true;
    QuarnAssistantOptions o;
    o.login_timeout = std::chrono::nanoseconds::zero();
    auto st = s.Run(b, {"hi"}, o);
    ASSERT_TRUE(st) << ErrorText(st);
    EXPECT_THAT(s.err.str(), HasSubstr("Waiting for login completion (timeout 0s)...\n"
                                       "Quarn login complete.\n"));
    // Auth grants the account on its 41st call, so fewer calls would mean the wait was left before
    // the login completed.
    EXPECT_GT(b.auth_calls, 40);
  }
  {
    ScriptedBridge b;
    b.auth.requires_auth = false;  // known and false: no login needed
    b.scripts.push_back({TurnCompleted("$")});
    Session s;
    EXPECT_TRUE(s.Run(b, {"hi"}));
  }
}

// Three prompts reach the bridge: "hello", "/models" and "again". The blank line is skipped, and
// "/models" is sent as a prompt because it only begins like the command. "/model m2 high" sets
// both values, "/model x extreme" is refused and changes neither, and "/model - low" keeps m2 and
// lowers the reasoning. "/new" takes effect at "again", which gets thread-2, and the line after
// "/exit" is not sent.
TEST(QuarnAssistant, ReplCommands) {
  ScriptedBridge b;
  for (int i = 0; i < 3; ++i)
    b.scripts.push_back({Completed("$", "a" + std::to_string(i)), TurnCompleted("$")});
  Session s;
  s.in_terminal = true;
  s.in.str(
      "hello\n\n/model m2 high\n/model x extreme\n/model - low\n/models\n/new\nagain\n/exit\n"
      "never read\n");
  auto st = s.Run(b, {});
  ASSERT_TRUE(st) << ErrorText(st);
  EXPECT_EQ(s.out.str(), "a0\na1\na2\n");
  std::string err = s.err.str();
  EXPECT_THAT(err, ::testing::StartsWith("Starting Quarn assistant. Type /exit to quit, /new to "
                                         "start a fresh chat, and /model to inspect or change "
                                         "model/reasoning.\nyou> "));
  EXPECT_THAT(err, HasSubstr("model> model=m2 reasoning=high\n"));
  EXPECT_THAT(
      err, HasSubstr("model> unknown reasoning \"extreme\"; expected one of: low, medium, high\n"));
  EXPECT_THAT(err, HasSubstr("model> model=m2 reasoning=low\n"));
  EXPECT_THAT(err, HasSubstr("Starting a fresh chat on the next prompt.\n"));
  ASSERT_EQ(b.turns.size(), 3u);
  EXPECT_EQ(b.turns[1].input[0]["text"], "/models");
  EXPECT_EQ(b.turns[1].model, "m2");
  EXPECT_EQ(b.turns[1].effort, "low");
  EXPECT_EQ(b.turns[0].thread_id, "thread-1");
  EXPECT_EQ(b.turns[1].thread_id, "thread-1");
  EXPECT_EQ(b.turns[2].thread_id, "thread-2");
  EXPECT_EQ(b.threads.size(), 2u);
  // The model chosen with /model carries over to the thread begun after /new.
  EXPECT_EQ(b.threads[1].model, "m2");
}

// The end of the input is a normal way out of the loop, and a newline closes the open "you> "
// line. A failed turn, by contrast, ends the loop with its error, so "two" is never sent.
TEST(QuarnAssistant, ReplEndOfInputAndFailedPrompt) {
  {
    ScriptedBridge b;
    Session s;
    s.in_terminal = true;
    EXPECT_TRUE(s.Run(b, {}));
    EXPECT_THAT(s.err.str(), ::testing::EndsWith("you> \n"));
  }
  {
    ScriptedBridge b;
    b.scripts.push_back({TurnCompleted("$", "failed", "nope")});
    Session s;
    s.in_terminal = true;
    s.in.str("one\ntwo\n");
    EXPECT_EQ(ErrorText(s.Run(b, {})), "nope");
    EXPECT_EQ(b.turns.size(), 1u);
  }
}

// issue 31 decided: on a terminal the answer's control characters are made visible; a pipe
// gets the text as it came; an answer that cannot be written fails the run.
TEST(QuarnAssistant, TheAnswerOnATerminalAPipeAndNowhere) {
  // Holds ESC and BEL bytes plus a tab; only the tab stays as it is in the visible form. A hex
  // escape in a literal takes in all hex digits after it, so text added behind one must not begin
  // with a digit or a letter from a to f.
  const std::string raw = "\x1b]52;c;ZWNobw==\x07\x1b]0;PWNED\x07\x1b[2J\x1b[8mhidden\ttab";
  const std::string visible =
      "\\x1b]52;c;ZWNobw==\\x07\\x1b]0;PWNED\\x07\\x1b[2J\\x1b[8mhidden\ttab";
  struct Case {
    bool terminal;
    std::vector<Event> events;
    std::string out;
  };
  // The last two cases differ in the way the text arrives, streamed or in the completed item,
  // since both ways must make it visible.
  const Case cases[] = {
      {false, {Ev("item/agentMessage/delta", "$", raw), TurnCompleted("$")}, raw + "\n"},
      {true, {Ev("item/agentMessage/delta", "$", raw), TurnCompleted("$")}, visible + "\n"},
      {true, {Completed("$", raw), TurnCompleted("$")}, visible + "\n"},
  };
  for (const auto& c : cases) {
    ScriptedBridge b;
    b.scripts.push_back(c.events);
    Session s;
    s.out_terminal = c.terminal;
    auto st = s.Run(b, {"hi"});
    ASSERT_TRUE(st) << ErrorText(st);
    EXPECT_EQ(s.out.str(), c.out);
  }
  for (const auto& events :
       {std::vector<Event>{Ev("item/agentMessage/delta", "$", "lost"), TurnCompleted("$")},
        std::vector<Event>{Completed("$", "lost"), TurnCompleted("$")}}) {
    ScriptedBridge b;
    b.scripts.push_back(events);
    Session s;
    // Makes every write to the output fail, whether the answer is streamed or written at its end,
    // and both have to turn into the same error.
    s.out.setstate(std::ios::badbit);
    EXPECT_EQ(ErrorText(s.Run(b, {"hi"})), "write standard output: I/O error");
  }
}

// A single word sets the reasoning if it is a known level in any letter case, otherwise the model;
// of three words the last is ignored. The case {"m", "max"} shows that a bad level changes
// nothing, not even the model given with it.
TEST(QuarnAssistant, ModelCommandTable) {
  struct Case {
    std::vector<std::string> words;
    std::string model, effort, shown;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", "medium", "model> model=default reasoning=medium\n"},
           {{"HIGH"}, "", "high", "model> model=default reasoning=high\n"},
           {{"gpt-x"}, "gpt-x", "medium", "model> model=gpt-x reasoning=medium\n"},
           {{"m", "Low", "extra"}, "m", "low", "model> model=m reasoning=low\n"},
           {{"m", "max"},
            "",
            "medium",
            "model> unknown reasoning \"max\"; expected one of: low, medium, high"}}) {
    QuarnAssistantOptions o;
    std::ostringstream err;
    auto st = handleQuarnAssistantModelCommand(err, o, c.words);
    // A refusal comes back as a status without the "model> " prefix and newline, so the prefix is
    // added here to let one column hold both outcomes.
    EXPECT_EQ(st ? err.str() : "model> " + st.error().what(), c.shown);
    EXPECT_EQ(o.model, c.model);
    EXPECT_EQ(o.effort, c.effort);
  }
}

// Text is trimmed. Content parts are trimmed too, empty ones dropped and the rest joined by a
// blank line, so " a ", "" and "b" give "a\n\nb". A command item yields nothing, and a payload
// that is not JSON falls back to the delta.
TEST(QuarnAssistant, CompletedMessage) {
  struct Case {
    std::string payload, delta, want;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"params":{"item":{"type":"agentMessage","text":" hi "}}})", "", "hi"},
          {R"({"params":{"item":{"type":"agentMessage","content":[{"text":" a "},{"text":""},{"text":"b"}]}}})",
           "", "a\n\nb"},
          {R"({"params":{"item":{"type":"commandExecution","text":"ls"}}})", "", ""},
          {"not json", " fallback ", "fallback"}}) {
    Event e;
    e.payload = c.payload;
    e.delta = c.delta;
    EXPECT_EQ(quarnAssistantCompletedMessage(e), c.want) << c.payload;
  }
}

// The renderer is destroyed by the inner scope before err is read. The second ShowPrompt must not
// put another prompt behind the first, as the text has to end in the erased line followed by one
// "assistant> ".
TEST(QuarnAssistant, SpinnerOnATerminal) {
  std::ostringstream err;
  {
    QuarnAssistantWaitingRenderer r(err, true, milliseconds(2));
    // Room for two frames even on a loaded machine.
    std::this_thread::sleep_for(milliseconds(200));
    r.ShowPrompt();
    r.ShowPrompt();
  }
  std::string text = err.str();
  EXPECT_THAT(text, HasSubstr("\rassistant> waiting for response... |"));
  EXPECT_THAT(text, HasSubstr("\rassistant> waiting for response... /"));
  EXPECT_THAT(text, ::testing::EndsWith("\r\x1b[2Kassistant> "));
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X characters in place, so the template has to be a
    // writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "grellix-qaw-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Both checkouts have a CMakeLists.txt and src/cli. The first is found by going up from docs/deep;
// the second lies beside the starting directory, as api/grellix under the parent of tools. Where
// no checkout is found the directory itself comes back with its path normalized, even if part of
// it does not exist, and a blank one stays empty.
TEST(QuarnWorkspace, Inference) {
  TempDir t;
  std::string root = t.path + "/checkout";
  fs::create_directories(root + "/src/cli");
  fs::create_directories(root + "/docs/deep");
  std::ofstream(root + "/CMakeLists.txt") << "project(x)\n";
  std::string outer = t.path + "/outer";
  fs::create_directories(outer + "/api/grellix/src/cli");
  fs::create_directories(outer + "/tools");
  std::ofstream(outer + "/api/grellix/CMakeLists.txt") << "project(x)\n";
  struct Case {
    std::string dir, want;
  };
  for (const Case& c : std::vector<Case>{{root + "/docs/deep/", root},
                                         {root, root},
                                         {outer + "/tools", outer + "/api/grellix"},
                                         {t.path + "//nothing/../", t.path},
                                         {"  ", ""}}) {
    EXPECT_EQ(inferGrellixWorkspace(c.dir), c.want) << c.dir;
  }
  // Stands in for the variable that `bazel run` sets to the caller's directory. It is used only
  // when no directory was given, and the workspace is then inferred from it: root/docs leads to
  // root.
  EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "BUILD_WORKING_DIRECTORY") return root + "/docs";
    return std::nullopt;
  };
  // A directory given explicitly is trimmed and otherwise taken as it is; this one need not exist.
  EXPECT_EQ(assistantWorkingDirectory(" /given ", env), "/given");
  EXPECT_EQ(assistantWorkingDirectory("", env), root);
}

// The basic text has six lines, thus five newlines. The workspace adds one line, and the caller's
// own instructions follow trimmed after a blank line. If these already contain the whole text they
// are returned unchanged, so it does not appear twice.
TEST(QuarnWorkspace, DeveloperInstructions) {
  std::string base = buildQuarnCLIDeveloperInstructions("", "");
  EXPECT_EQ(std::count(base.begin(), base.end(), '\n'), 5);
  std::string with_ws = buildQuarnCLIDeveloperInstructions("/w", "");
  EXPECT_EQ(with_ws, base + "\nStay focused on this workspace root: /w");
  EXPECT_EQ(buildQuarnCLIDeveloperInstructions("/w", " be brief "), with_ws + "\n\nbe brief");
  EXPECT_EQ(buildQuarnCLIDeveloperInstructions("/w", "pre " + with_ws), "pre " + with_ws);
}

// Gives up after about ten seconds: 1000 tries with 10 ms between them. The predicate is called
// once more for the result, so it must be repeatable and stay true once it is.
bool untilTrue(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return pred();
}

// A file that cannot be opened reads as an empty string, so a test notices it through its counts.
std::string wholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines for the loop, each handed out once the step before it has run (the loop asks for the
// next line only when it is done with the one before).
class SteppedInput : public std::streambuf {
 public:
  struct Step {
    std::function<void()> before;
    std::string line;
  };
  explicit SteppedInput(std::vector<Step> steps) : steps_(std::move(steps)) {}

 protected:
  // The stream calls this only when its buffer is used up, and each step fills the buffer with one
  // line. A line must end in a newline, so that the reader stops there and the next step's action
  // waits for the next read. It must not be empty either, as its first character is the return
  // value. After the last step the loop sees the end of the input.
  int_type underflow() override {
    if (next_ >= steps_.size()) return traits_type::eof();
    Step& step = steps_[next_++];
    if (step.before) step.before();
    buf_ = step.line;
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    // The conversion keeps a byte above 0x7f from being taken for the end of input.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::string buf_;
};

// issue 35: every standard-error line of the assistant that carries the app-server's text
// makes its control characters visible on a terminal (the errors the command returns are
// made visible where the entry point prints them); elsewhere the text goes as it came.
TEST(QuarnAssistant, StandardErrorSinksOnATerminal) {
  // Ends in the single byte 0x9b, a control character outside ASCII, which has to be made visible
  // just like ESC and BEL.
  const std::string raw = "X\x1b]0;T\x07\x1b[2J\x9b";
  const std::string visible = "X\\x1b]0;T\\x07\\x1b[2J\\x9b";
  struct Case {
    std::string name;
    std::function<void(ScriptedBridge&, Session&)> setup;
    std::string shown;  // with @ where the app-server's text goes
  };
  // Replaces every "@" and searches from the start each time, so the inserted text must not
  // contain one or the loop never ends.
  auto fill = [](std::string text, const std::string& with) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, with);
    return text;
  };
  // In the first case the login starts before the loop and completes at the third Auth call. In
  // the second the run's own start succeeds and the one for "hi" waits out its limit; the loop
  // reports that and goes on to "/exit", so both runs succeed.
  const std::vector<Case> cases = {
      {"the login's address and code",
       [&](ScriptedBridge& b, Session& s) {
         b.auth.requires_auth = true;
         b.login_after = 2;
         b.device_code = AssistantDeviceCode{"l1", "https://x/" + raw, "AB" + raw};
         b.scripts.push_back({TurnCompleted("$")});
         s.in_terminal = true;
         s.in.str("hi\n/exit\n");
       },
       "Open: https://x/@\nCode: AB@\n"},
      {"a failed start in the loop",
       [&](ScriptedBridge& b, Session& s) {
         b.summary = "recent stderr: " + raw;
         s.in_terminal = true;
         s.in.str("hi\n/exit\n");
         b.start_error = "x";
         b.good_starts = 1;  // the run's own start, before the loop
       },
       "start quarn app-server bridge: context deadline exceeded; recent stderr: @\n"},
  };
  for (bool terminal : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (terminal ? " on a terminal" : " on a pipe"));
      ScriptedBridge b;
      Session s;
      s.err_terminal = terminal;
      c.setup(b, s);
      auto st = s.Run(b, {});
      ASSERT_TRUE(st) << ErrorText(st);
      EXPECT_THAT(s.err.str(), HasSubstr(fill(c.shown, terminal ? visible : raw)));
      if (terminal) {
        // Only the spinner's own erase-line codes stay.
        std::string shown = s.err.str();
        // Each erase code is four bytes long: ESC, "[", "2" and "K". Once they are gone, an ESC
        // left over can only have come from the app-server's text.
        for (size_t at; (at = shown.find("\x1b[2K")) != std::string::npos;) shown.erase(at, 4);
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
      }
    }
  }
}

// issue 35: a prompt whose thread the app-server no longer knows ("thread not found", or any
// refused injection or turn start once the app-server was started again) is answered in a
// fresh thread, once, after saying so; other failures still end the loop.
TEST(QuarnAssistant, AThreadTheAppServerLostIsReplacedOnce) {
  const std::string fresh =
      "The app-server no longer knows this chat; answering in a fresh chat.\n";
  // The error lists are used up one entry per call, so the empty first entry lets the first prompt
  // through and the second entry meets the second prompt.
  struct Case {
    std::string name;
    std::deque<std::string> inject_errors, turn_errors;
    bool restart;  // the app-server was started again after the first answer
    std::string error;
    std::vector<std::string> calls;  // after the first answer
  };
  // A refused injection leads straight to a new thread, while a refused turn start comes after a
  // subscription, so the whole sequence with subscribe is repeated. "Thread Not Found" shows that
  // letter case does not matter. The text "no rollout" counts as a lost thread only because the
  // app-server was restarted. In the last case the second refusal is returned, since a prompt is
  // moved to a fresh thread only once.
  const Case cases[] = {
      {"thread not found on the injection",
       {"", "thread/inject_items: thread not found: thread-1"},
       {},
       false,
       "",
       {"inject thread-1", "thread", "inject thread-2", "subscribe", "turn thread-2"}},
      {"thread not found on the turn's start",
       {},
       {"", "turn/start: Thread Not Found"},
       false,
       "",
       {"inject thread-1", "subscribe", "turn thread-1", "thread", "inject thread-2", "subscribe",
        "turn thread-2"}},
      {"another refusal after a restart",
       {"", "thread/inject_items: no rollout for thread-1"},
       {},
       true,
       "",
       {"inject thread-1", "thread", "inject thread-2", "subscribe", "turn thread-2"}},
      {"another refusal without a restart ends the loop",
       {"", "thread/inject_items: overloaded"},
       {},
       false,
       "inject assistant knowledge base context: thread/inject_items: overloaded",
       {"inject thread-1"}},
      {"the fresh thread refused too ends the loop",
       {"", "thread not found: thread-1", "thread not found: thread-2"},
       {},
       false,
       "inject assistant knowledge base context: thread not found: thread-2",
       {"inject thread-1", "thread", "inject thread-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge b;
    b.inject_errors = c.inject_errors;
    b.turn_errors = c.turn_errors;
    // More scripts than are used: a refused turn start consumes none, so the second answer is "a1"
    // in each case that succeeds.
    for (int i = 0; i < 3; ++i) {
      b.scripts.push_back({Completed("$", "a" + std::to_string(i)), TurnCompleted("$")});
    }
    size_t first_calls = 0;
    // Both prompts are ones that bring a knowledge item, so each of them makes an injection that
    // can be refused.
    SteppedInput steps({{nullptr, "grellix not found on my PATH\n"},
                        {[&] {
                           // Runs when the loop asks for its second line, thus after the first
                           // answer is finished; the calls made up to here are cut off before the
                           // comparison below.
                           first_calls = b.calls.size();
                           if (c.restart) b.app_server_start = "start-2";
                         },
                         "What is the readyz endpoint for?\n"},
                        {nullptr, "/exit\n"}});
    std::istream in(&steps);
    std::ostringstream out, err;
    AssistantIO io{&in,  true,  &out,
                   &err, false, [](std::string_view) {
                     return std::optional<std::string>(); }};
    auto st = runQuarnAssistant(Context::Background(), b, io, {}, {}, Fast());
    EXPECT_EQ(ErrorText(st), c.error);
    std::vector<std::string> later(b.calls.begin() + static_cast<long>(first_calls), b.calls.end());
    EXPECT_EQ(later, c.calls);
    // The notice must appear exactly when the expected calls contain a new thread, and must be
    // absent in the case that ends at the first refusal.
    bool replaced = std::find(c.calls.begin(), c.calls.end(), "thread") != c.calls.end();
    EXPECT_EQ(err.str().find(fresh) != std::string::npos, replaced) << err.str();
    if (c.error.empty()) {
      EXPECT_EQ(out.str(), "a0\na1\n");
      // The same prompt, in the fresh thread.
      ASSERT_EQ(b.turns.size(), 2u);
      EXPECT_EQ(b.turns[1].input[0]["text"], "What is the readyz endpoint for?");
      EXPECT_EQ(b.turns[1].thread_id, "thread-2");
    }
  }
}

// issue 31 decided: an app-server that dies between two prompts and cannot start again fails
// the next prompt (and the first of a fresh chat) within the start bound, with the start's
// text; the loop goes on and answers once the app-server starts again.
TEST(QuarnAssistantBridge, TheLoopOutlivesAnAppServerThatDiedBetweenPrompts) {
  TempDir dir;
  const std::string marker = dir.path + "/started-once";
  const std::string log = dir.path + "/received.log";
  quarnappserver::BridgeOptions o;
  // Starts the fake once; while the marker is there every later start exits 9.
  o.command = quarnappserver::CommandConfig{
      "/bin/sh",
      {"-c", "if [ -e " + marker + " ]; then exit 9; fi; : > " + marker + "; exec " +
                 GRELLIX_FAKE_APP_SERVER + " app-server"},
      dir.path};
  o.child_env = std::vector<std::string>{"FAKE_APP_SERVER_LOG=" + log};
  // Short pauses between restarts let several attempts fail with exit status 9 within the
  // two-second start limit, so the status can show up among the recent events.
  o.restart_backoff_initial = milliseconds(20);
  o.restart_backoff_max = milliseconds(80);
  o.kill_grace = milliseconds(300);
  auto real = quarnappserver::NewBridge(nullptr, {}, {}, o);
  auto bridge = newAssistantBridge(real);
  // Waits until the bridge itself has noticed the death; otherwise the next prompt could still be
  // sent to a process taken to be running. A failed ASSERT leaves only this lambda and not the
  // test.
  auto kill_app_server = [&] {
    pid_t pid = real->processStatus().pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(untilTrue([&] { return !real->processStatus().running; }));
  };
  // The starts that must succeed happen ahead of their prompts, under a generous bound: the
  // start bound is meant only for the prompts that fail.
  auto start_generously = [&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto st = real->EnsureStarted(ctx);
    cancel();
    ASSERT_TRUE(st) << ErrorText(st);
  };
  // Creates the marker before the loop begins, so the run finds the app-server serving and every
  // later start fails until the marker is removed.
  start_generously();
  // "hello" is answered, then the process is killed. "what is readyz" and "and livez" each fail at
  // the start limit because the marker is still there. Before "third" the marker is removed and
  // the restart awaited, so that prompt is answered. That makes two answers and two reported
  // failures.
  SteppedInput steps({{nullptr, "hello\n"},
                      {kill_app_server, "what is readyz\n"},
                      {nullptr, "and livez\n"},
                      {[&] {
                         fs::remove(marker);
                         start_generously();
                       },
                       "third\n"},
                      {nullptr, "/exit\n"}});
  std::istream in(&steps);
  std::ostringstream out, err;
  AssistantIO io{
      &in,  true,  &out,
      &err, false, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  QuarnAssistantOptions opts;
  opts.cwd = dir.path;
  QuarnAssistantTimings t;
  // Spent in full by each of the two failing prompts, so the test takes at least four seconds.
  t.start_limit = std::chrono::seconds(2);
  t.stall_limit = std::chrono::seconds(20);
  t.stop_budget = std::chrono::seconds(2);
  auto st = runQuarnAssistant(Context::Background(), *bridge, io, {}, opts, t);
  ASSERT_TRUE(st) << ErrorText(st);
  EXPECT_EQ(out.str(), "Hello\nHello\n");
  const std::string failed =
      "start quarn app-server bridge: context deadline exceeded; recent bridge events: ";
  size_t first = err.str().find(failed);
  ASSERT_NE(first, std::string::npos) << err.str();
  // Searching on from behind the first match shows that the second prompt failed by itself with
  // the same text and did not end the loop.
  EXPECT_NE(err.str().find(failed, first + 1), std::string::npos) << err.str();
  EXPECT_THAT(err.str(), HasSubstr("exit status 9"));
  // The second answer came on a fresh thread of the new app-server.
  std::string received = wholeFile(log);
  size_t threads = 0;
  for (size_t at = received.find("\"method\":\"thread/start\""); at != std::string::npos;
       at = received.find("\"method\":\"thread/start\"", at + 1)) {
    ++threads;
  }
  // The log holds what both processes received: one thread for "hello" and one for "third". The
  // two failed prompts never got as far as starting a thread.
  EXPECT_EQ(threads, 2u);
}

// issue 35: an app-server that died between two prompts and came back knows none of the old
// threads ("thread not found"): the same prompt is answered in a fresh thread of the new
// app-server, and the loop goes on on that thread.
TEST(QuarnAssistantBridge, TheLoopAnswersInAFreshThreadOnceTheAppServerCameBack) {
  TempDir dir;
  const std::string log = dir.path + "/received.log";
  quarnappserver::BridgeOptions o;
  o.command = quarnappserver::CommandConfig{GRELLIX_FAKE_APP_SERVER, {"app-server"}, dir.path};
  // In this scenario the fake refuses a thread it did not start itself, which is what the old
  // thread id meets after the restart.
  o.child_env = std::vector<std::string>{"FAKE_APP_SERVER_LOG=" + log,
                                         "FAKE_APP_SERVER_SCENARIO=strict-threads"};
  o.restart_backoff_initial = milliseconds(20);
  o.restart_backoff_max = milliseconds(80);
  o.kill_grace = milliseconds(300);
  auto real = quarnappserver::NewBridge(nullptr, {}, {}, o);
  auto bridge = newAssistantBridge(real);
  auto kill_app_server = [&] {
    pid_t pid = real->processStatus().pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(untilTrue([&] { return !real->processStatus().running; }));
  };
  // Nothing restarts the app-server ahead of the second prompt, so that prompt waits for the new
  // process within the 20-second start limit and only then finds its thread unknown.
  SteppedInput steps({{nullptr, "hello\n"},
                      {kill_app_server, "what is readyz\n"},
                      {nullptr, "and livez\n"},
                      {nullptr, "/exit\n"}});
  std::istream in(&steps);
  std::ostringstream out, err;
  AssistantIO io{
      &in,  true,  &out,
      &err, false, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  QuarnAssistantOptions opts;
  opts.cwd = dir.path;
  QuarnAssistantTimings t;
  t.start_limit = std::chrono::seconds(20);
  t.stall_limit = std::chrono::seconds(20);
  t.stop_budget = std::chrono::seconds(2);
  auto st = runQuarnAssistant(Context::Background(), *bridge, io, {}, opts, t);
  ASSERT_TRUE(st) << ErrorText(st) << "\n" << err.str();
  EXPECT_EQ(out.str(), "Hello\nHello\nHello\n");
  const std::string fresh = "The app-server no longer knows this chat; answering in a fresh chat.";
  size_t said = err.str().find(fresh);
  ASSERT_NE(said, std::string::npos) << err.str();
  // The notice appears once: "and livez" goes on in the thread that replaced the lost one.
  EXPECT_EQ(err.str().find(fresh, said + 1), std::string::npos) << err.str();
  // One thread on each app-server; the prompt after the restart was sent again, on the new one.
  std::string received = wholeFile(log);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = received.find(needle); at != std::string::npos;
         at = received.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("\"method\":\"thread/start\""), 2u);
  EXPECT_EQ(count("\"text\":\"what is readyz\""), 1u);  // the turn, sent once
  // One turn for each of the three prompts. Together with the count above this shows that the old
  // thread was refused before a turn was sent on it, so the repeated prompt did not run twice.
  EXPECT_EQ(count("\"method\":\"turn/start\""), 3u);
}

// The adapter over a real bridge with the fake app-server: the login's outcome and a failed
// turn are read from the bridge's snapshot.
TEST(QuarnAssistantBridge, OutcomesOverTheFake) {
  // The turn id must be the one the fake gives its first turn, since the completion of another
  // turn is ignored and the run would end as a stall.
  const std::string failed_turn =
      R"({"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"failed","error":{"message":"model overloaded"}}}})";
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> script;
    std::string error, out;
  };
  // A login that fails reports the error of its notification, or a general text if there is none.
  // The failed turn shows the same for the message inside the turn, without diagnostics behind it.
  const Case cases[] = {
      {"login, then an answer", "logged-out", {}, "", "Hello\n"},
      {"login failed with a text",
       "logged-out,login-trigger=/nonexistent/never",
       {R"(later account/login/start {"method":"account/login/completed","params":{"loginId":"login_1","success":false,"error":"denied"}})"},
       "Quarn login failed: denied",
       ""},
      {"login failed without a text",
       "logged-out,login-trigger=/nonexistent/never",
       {R"(later account/login/start {"method":"account/login/completed","params":{"loginId":"login_1","success":false}})"},
       "Quarn login failed: device-code login failed",
       ""},
      {"a failed turn", "quiet-turns", {"after turn/start " + failed_turn}, "model overloaded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    quarnappserver::BridgeOptions o;
    o.command = quarnappserver::CommandConfig{GRELLIX_FAKE_APP_SERVER, {"app-server"}, dir.path};
    o.child_env = std::vector<std::string>{"FAKE_APP_SERVER_SCENARIO=" + c.scenario};
    if (!c.script.empty()) {
      // Closed at the end of this block, so the file is complete before the bridge below can start
      // a process that reads it.
      std::ofstream script(dir.path + "/script");
      for (const auto& line : c.script) script << line << "\n";
      o.child_env->push_back("FAKE_APP_SERVER_SCRIPT=" + dir.path + "/script");
    }
    o.kill_grace = milliseconds(300);
    // Declared after dir and so destroyed before it, while the process's working directory still
    // exists.
    auto bridge = newAssistantBridge(quarnappserver::NewBridge(nullptr, {}, {}, o));
    std::istringstream in;
    std::ostringstream out, err;
    // The input is empty but marked as a terminal: the prompt comes from the arguments, and the
    // device-code login is offered only on a terminal.
    AssistantIO io{
        &in,  true,  &out,
        &err, false, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    QuarnAssistantOptions opts;
    opts.cwd = dir.path;
    opts.login_timeout = std::chrono::seconds(10);
    QuarnAssistantTimings t;
    t.start_limit = std::chrono::seconds(10);
    t.stall_limit = std::chrono::seconds(10);
    t.login_poll = milliseconds(5);
    t.stop_budget = std::chrono::seconds(2);
    auto st = runQuarnAssistant(Context::Background(), *bridge, io, {"hi"}, opts, t);
    EXPECT_EQ(ErrorText(st), c.error) << err.str();
    EXPECT_EQ(out.str(), c.out);
    // Matches a prefix, because the failing logins carry more options after "logged-out". In all
    // three cases the code must have been shown, whether the login then succeeded or not.
    if (c.scenario.rfind("logged-out", 0) == 0) {
      EXPECT_THAT(err.str(), HasSubstr("Code: ABCD-EFGH\n"));
    }
  }
}

}  // namespace
}  // namespace grellix::cli
