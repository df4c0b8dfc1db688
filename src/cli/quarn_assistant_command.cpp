/*
 * Runs an assistant session against the app-server: the command turns flags and process streams
 * into options, then the run starts the bridge, settles the login and answers either one prompt or
 * line after line from a terminal. Both ways end in runPrompt, which adds knowledge to the thread,
 * subscribes, starts the turn and hands the event stream to waitForTurn. Answers go to standard
 * output, while prompts, notices and the spinner go to standard error. Errors carry payload marks,
 * by which the loop tells a lost thread or a failed start, which it can survive, from failures
 * that end the session. A guard in runQuarnAssistant stops the bridge however the run ends.
 */
#include "cli/quarn_assistant_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/quarn_workspace.h"
#include "plugins/assistantkb.h"

namespace grellix::cli {

namespace {

using base::Context;
using base::Status;
using command::Command;
using quarnappserver::Event;
using std::chrono::nanoseconds;

constexpr int kDiagnosticItems = 6;
// 1048576 bytes. readLine checks it before adding a byte, so a line of exactly this length still
// passes when a newline or the end of input follows.
constexpr size_t kMaxLine = 1 << 20;

base::Clock::duration clockDuration(nanoseconds d) {
  return std::chrono::duration_cast<base::Clock::duration>(d);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// msg[: detail][; recent diagnostics]
base::Error waitError(std::string_view msg, AssistantBridge& bridge, std::string_view detail) {
  std::string text = trimmed(msg);
  // A blank part is dropped together with its separator: "assistant turn failed" with detail
  // "boom" and no diagnostics gives "assistant turn failed: boom".
  if (auto d = trimmed(detail); !d.empty()) text += ": " + d;
  if (auto summary = trimmed(bridge.RecentDiagnosticSummary(kDiagnosticItems)); !summary.empty()) {
    text += "; " + summary;
  }
  return base::Error::New(text);
}

// Reports success whatever the state of the stream, so trouble on standard error does not fail a
// run. Answers go through writeAnswer instead, whose status is checked.
Status writeErr(std::ostream& err, std::string_view text) {
  err << text;
  err.flush();
  return base::Ok();
}

// Text that came from the app-server (or holds some) as it goes to standard error: on a
// terminal its control characters are made visible, as on standard output.
std::string errText(const AssistantIO& io, std::string_view text) {
  return io.err_terminal ? base::VisibleControls(text) : std::string(text);
}

// Marks the error of a start that did not finish in time, which the loop survives.
struct bridgeStartFailure {};

// EnsureStarted within the start limit: "start quarn app-server bridge: <error>; <recent
// diagnostics>" when the app-server is not ready by then.
Status startBridge(const Context& ctx, AssistantBridge& bridge, nanoseconds limit) {
  // Derived from ctx, so the start ends at the limit or when the caller cancels, whichever comes
  // first.
  auto [start_ctx, cancel] = Context::WithTimeout(ctx, clockDuration(limit));
  Status started = bridge.EnsureStarted(start_ctx);
  cancel();
  if (started) return started;
  std::string text = "start quarn app-server bridge: " + started.error().what();
  if (auto summary = trimmed(bridge.RecentDiagnosticSummary(kDiagnosticItems)); !summary.empty()) {
    text += "; " + summary;
  }
  // The mark goes on every failure of EnsureStarted, not just a timeout. isStartFailure looks for
  // it when the loop decides whether to go on.
  return base::Fail(base::Error::WrapText(started.error(), text).WithPayload(bridgeStartFailure{}));
}

bool isStartFailure(const base::Error& err) { return base::As<bridgeStartFailure>(err) != nullptr; }

// Marks the failure of a call on the thread (the knowledge injection, the turn's start).
struct threadCallFailure {};

// The thread the loop holds is gone: a call on it was refused as "thread not found", or failed
// on an app-server started after the one that made the thread (a restarted app-server knows
// none of the threads of the one before).
bool threadLost(const base::Error& err, AssistantBridge& bridge, const std::string& thread_start) {
  // Only a refused injection or turn start can count as a lost thread. A turn that broke off later
  // is not sent again, since part of its answer may already be on the screen.
  if (base::As<threadCallFailure>(err) == nullptr) return false;
  if (base::ToLower(err.what()).find("thread not found") != std::string::npos) return true;
  return bridge.AppServerStart() != thread_start;
}

// The answer as it goes to standard output, checked: a lost answer is a failed run.
Status writeAnswer(std::ostream& out, bool terminal, std::string_view text) {
  // Piped output gets the bytes unchanged; only a terminal gets the visible form of control
  // characters.
  if (terminal) return writeStdout(out, base::VisibleControls(text));
  return writeStdout(out, text);
}

// ---- Login ----

Status ensureLogin(const Context& ctx, AssistantBridge& bridge, const AssistantIO& io,
                   nanoseconds timeout, nanoseconds poll) {
  std::ostream& err = *io.err;
  AssistantAuth auth = bridge.Auth();
  // When the snapshot does not say whether login is needed, it is taken as not needed and the run
  // goes on.
  if (auth.has_account || !auth.requires_auth.value_or(false)) return base::Ok();
  // Device-code login needs a person to open the page, so without a terminal the run fails at once
  // instead of waiting out the timeout.
  if (!io.in_terminal) {
    return base::Fail(
        "Quarn is logged out; rerun `grellix quarn assistant` in a terminal to complete "
        "device-code login");
  }
  auto code = bridge.StartDeviceCodeLogin(ctx);
  if (!code) return base::Fail(base::Error::Wrap(code.error(), "start Quarn device-code login"));
  err << "Quarn login required.\n"
      << "Open: " << errText(io, code->verification_url) << "\n"
      << "Code: " << errText(io, code->user_code) << "\n"
      << "Waiting for login completion (timeout " << base::FormatDuration(timeout) << ")...\n";
  err.flush();
  Context wait = ctx;
  // Does nothing unless a timeout is set below, so the cancel after the loop can be called in both
  // cases.
  base::CancelFn cancel = [] {};
  // With a zero or negative timeout the wait is bounded by ctx alone.
  if (timeout > nanoseconds::zero()) {
    std::tie(wait, cancel) = Context::WithTimeout(ctx, clockDuration(timeout));
  }
  Status result = base::Ok();
  for (;;) {
    auth = bridge.Auth();
    // Checked before the error, so an account that has appeared wins over an error left in the
    // login state.
    if (auth.has_account) {
      (void)writeErr(err, "Quarn login complete.\n");
      break;
    }
    // An error counts only once the login is no longer pending; while it is, polling goes on.
    if (auth.login_known && !auth.login_pending && !trimmed(auth.login_error).empty()) {
      result = base::Fail("Quarn login failed: " + auth.login_error);
      break;
    }
    // Pauses for one poll interval between looks at the login state; a true result means the wait
    // is over and ends the loop.
    if (wait.Wait(clockDuration(poll))) {
      result = base::Fail("timed out waiting for Quarn login");
      break;
    }
  }
  cancel();
  return result;
}

// ---- Thread and turn ----

base::Result<std::string> startThread(const Context& ctx, AssistantBridge& bridge,
                                      const AssistantIO& io, const QuarnAssistantOptions& o,
                                      const QuarnAssistantTimings& timings) {
  // Needed although the run has already started the bridge: in the loop a thread may be made long
  // after that, when the app-server may have gone.
  if (auto st = startBridge(ctx, bridge, timings.start_limit); !st) return base::Fail(st.error());
  AssistantThreadParams p;
  p.cwd = assistantWorkingDirectory(o.cwd, io.env);
  p.model = trimmed(o.model);
  p.model_provider = trimmed(o.model_provider);
  p.approval_policy = trimmed(o.approval_policy);
  p.sandbox_type = trimmed(o.sandbox_type);
  // Uses the resolved p.cwd, not o.cwd, so the instructions name the same directory the thread is
  // given.
  p.developer_instructions =
      buildQuarnCLIDeveloperInstructions(p.cwd, trimmed(o.developer_instructions));
  auto id = bridge.StartThread(ctx, p);
  if (!id) return base::Fail(base::Error::Wrap(id.error(), "start assistant thread"));
  return id;
}

// Reads events until the turn completes, fails or stays silent for the stall limit. Deltas are
// printed as they come; the text of a completed item is only held, and printed at the end if
// nothing was streamed, so an answer does not appear twice.
Status waitForTurn(const Context& ctx, AssistantBridge& bridge, const AssistantIO& io,
                   const std::string& turn_id, const AssistantEvents& events,
                   QuarnAssistantWaitingRenderer& renderer, nanoseconds stall) {
  std::ostream& out = *io.out;
  // Stops the spinner on every way out, so its line is erased before the caller prints an error.
  struct FinishOnExit {
    QuarnAssistantWaitingRenderer& r;
    ~FinishOnExit() { r.Finish(); }
  } finish{renderer};
  auto deadline = base::Clock::now() + clockDuration(stall);
  bool streamed = false;
  std::string completed;
  // The line of a partial answer ends before the error is shown after it.
  auto fail = [&](base::Error e) -> Status {
    if (streamed) (void)writeAnswer(out, io.out_terminal, "\n");
    return base::Fail(std::move(e));
  };
  for (;;) {
    // Each read waits until the shared deadline rather than for a new full limit, so events that
    // do not belong to this turn cannot keep a stalled turn alive.
    auto [wait, cancel] = Context::WithDeadline(ctx, deadline);
    auto ev = events(wait);
    cancel();
    if (!ev) {
      // The order of these checks names the cause. A canceled ctx also ends the read, so it is
      // tested first; an error before the deadline can only be a broken stream; what remains is a
      // stall. With a 60 s limit and no events, an error at 20 s reads as closed and one at 60 s
      // as stalled.
      if (ctx.Done()) return fail(waitError("assistant turn canceled", bridge, ctx.Err().what()));
      if (base::Is(ev.error(), base::ErrorKind::kClosed) || base::Clock::now() < deadline) {
        return fail(waitError("assistant event stream closed unexpectedly", bridge, ""));
      }
      return fail(waitError("assistant turn stalled after turn/start", bridge,
                            fmt::format("turn {} produced no completion or output for {}", turn_id,
                                        base::FormatDuration(stall))));
    }
    // Events of other turns are skipped, but those without a turn id go on to the checks below, so
    // an app-server exit reported without one still ends the wait.
    if (!ev->turn_id.empty() && ev->turn_id != turn_id) continue;
    // Only events of this turn move the deadline: with a 60 s limit, one at 40 s moves it to 100
    // s.
    if (ev->turn_id == turn_id) deadline = base::Clock::now() + clockDuration(stall);
    const std::string& m = ev->method;
    if (m == "item/agentMessage/delta") {
      // An empty delta leaves the spinner running and streamed false, so the completed text can
      // still be printed.
      if (ev->delta.empty()) continue;
      renderer.ShowPrompt();
      // Returned directly rather than through fail, which would write a newline to the output that
      // has just failed.
      if (auto st = writeAnswer(out, io.out_terminal, ev->delta); !st) return st;
      streamed = true;
    } else if (m == "item/completed") {
      // The last agent message with text wins; other items yield an empty string and leave the
      // held text alone.
      if (auto text = quarnAssistantCompletedMessage(*ev); !text.empty()) completed = text;
    } else if (m == "turn/completed") {
      // The answer's line is finished before the turn's outcome is looked at, so the error of a
      // failed turn starts on a line of its own.
      Status written = base::Ok();
      if (streamed) {
        written = writeAnswer(out, io.out_terminal, "\n");
      } else if (!completed.empty()) {
        renderer.ShowPrompt();
        written = writeAnswer(out, io.out_terminal, completed + "\n");
      }
      if (!written) return written;
      // The completion event is not taken as success: the status comes from the bridge's snapshot.
      // A snapshot that holds no turn, or a different one, does not fail the run.
      auto turn = bridge.Turn();
      if (turn && turn->id == turn_id && base::TrimSpace(turn->status) == "failed") {
        std::string why = trimmed(turn->error);
        return base::Fail(why.empty() ? std::string("assistant turn failed") : why);
      }
      return base::Ok();
    } else if (m == "error") {
      std::string detail = trimmed(ev->summary);
      return fail(waitError("assistant turn failed", bridge,
                            detail.empty() ? "quarn app-server reported a turn error" : detail));
    } else if (m == "process/error" || m == "process/exited") {
      std::string detail = trimmed(ev->summary);
      return fail(waitError(
          "assistant bridge stopped", bridge,
          detail.empty() ? "quarn app-server stopped while the assistant turn was in progress"
                         : detail));
    }
  }
}

// Sends o.prompt to an existing thread and waits for the answer. Failures of the two calls that
// name the thread get the threadCallFailure mark, which lets the loop retry in a fresh chat;
// failures while waiting do not.
Status runPrompt(const Context& ctx, AssistantBridge& bridge, const AssistantIO& io,
                 const std::string& thread_id, const QuarnAssistantOptions& o,
                 const QuarnAssistantTimings& timings) {
  std::string prompt = trimmed(o.prompt);
  if (prompt.empty()) return base::Fail("assistant prompt is required");
  // The app-server may have gone since the thread was made. If this brings up a new one, the calls
  // below fail on the old thread id and threadLost sees the changed start.
  if (auto st = startBridge(ctx, bridge, timings.start_limit); !st) return st;
  if (auto item = plugins::BuildQuarnKnowledgeItem(prompt)) {
    if (auto st = bridge.InjectThreadItems(ctx, thread_id, {*item}); !st) {
      return base::Fail(base::Error::Wrap(st.error(), "inject assistant knowledge base context")
                            .WithPayload(threadCallFailure{}));
    }
  }
  auto [prompt_ctx, cancel] = Context::WithCancel(ctx);
  // Cancels the subscription's context on every return, including a failed turn start.
  struct CancelOnExit {
    base::CancelFn& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  // Subscribed before the turn starts, so that events sent right after the start are not missed.
  AssistantEvents events = bridge.Subscribe(prompt_ctx);
  AssistantTurnParams p;
  p.thread_id = thread_id;
  // The innermost pairs form an object and the outer braces a list of one: the prompt "hi" gives
  // [{"type":"text","text":"hi"}].
  p.input = nlohmann::json::array({{{"type", "text"}, {"text", prompt}}});
  p.cwd = assistantWorkingDirectory(o.cwd, io.env);
  p.approval_policy = trimmed(o.approval_policy);
  p.sandbox_type = trimmed(o.sandbox_type);
  p.model = trimmed(o.model);
  p.effort = trimmed(o.effort);
  p.summary = trimmed(o.summary);
  auto turn = bridge.StartTurn(prompt_ctx, p);
  if (!turn) {
    return base::Fail(
        base::Error::Wrap(turn.error(), "start assistant turn").WithPayload(threadCallFailure{}));
  }
  // Created only once the turn is accepted, so a refused start shows no waiting line.
  QuarnAssistantWaitingRenderer renderer(*io.err, io.err_terminal, timings.spinner_step);
  return waitForTurn(prompt_ctx, bridge, io, *turn, events, renderer, timings.stall_limit);
}

// Makes a thread for this one prompt. There is no retry for a lost thread here, as the thread has
// only just been made.
Status oneShot(const Context& ctx, AssistantBridge& bridge, const AssistantIO& io,
               QuarnAssistantOptions o, std::string prompt, const QuarnAssistantTimings& t) {
  auto thread = startThread(ctx, bridge, io, o, t);
  if (!thread) return base::Fail(thread.error());
  o.prompt = std::move(prompt);
  return runPrompt(ctx, bridge, io, *thread, o, t);
}

// One line of at most kMaxLine bytes; nullopt at the end of input.
base::Result<std::optional<std::string>> readLine(std::istream& in) {
  std::string line;
  for (;;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) {
      // Tested before the partial line is returned, so a read error is not mistaken for the end of
      // input.
      if (in.bad()) return base::Fail("read assistant input: I/O error");
      // A last line without a newline is still delivered: "hi" followed by the end of input gives
      // "hi", and the next call gives nullopt. An empty line comes back as an empty string, which
      // is different from nullopt.
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (c == '\n') return std::optional<std::string>(std::move(line));
    if (line.size() >= kMaxLine) return base::Fail("read assistant input: line too long");
    line.push_back(static_cast<char>(c));
  }
}

// Reads and answers prompts until /exit, /quit, the end of input or an error it cannot survive.
// Its copy of the options is the session's state: /model changes it for the prompts that follow.
// An empty thread_id means the next prompt starts a fresh chat.
Status repl(const Context& ctx, AssistantBridge& bridge, const AssistantIO& io,
            QuarnAssistantOptions o, const QuarnAssistantTimings& t) {
  std::ostream& err = *io.err;
  (void)writeErr(err,
                 "Starting Quarn assistant. Type /exit to quit, /new to start a fresh chat, and "
                 "/model to inspect or change model/reasoning.\n");
  std::string thread_id;
  std::string thread_start;  // the app-server start that made the thread
  // Answers on the thread, starting one first when there is none.
  auto answer = [&](const std::string& text) -> Status {
    if (thread_id.empty()) {
      auto thread = startThread(ctx, bridge, io, o, t);
      if (!thread) return base::Fail(thread.error());
      thread_id = *thread;
      // Recorded with the thread id, so that threadLost can later tell whether the app-server has
      // been restarted since.
      thread_start = bridge.AppServerStart();
    }
    // The prompt is set on a copy, so the session's options hold settings only.
    QuarnAssistantOptions turn = o;
    turn.prompt = text;
    return runPrompt(ctx, bridge, io, thread_id, turn, t);
  };
  for (;;) {
    (void)writeErr(err, "you> ");
    auto line = readLine(*io.in);
    if (!line) return base::Fail(line.error());
    // The end of input, such as Ctrl-D at the prompt, is a normal exit; the newline ends the "you>
    // " line.
    if (!*line) {
      (void)writeErr(err, "\n");
      return base::Ok();
    }
    std::string text = trimmed(**line);
    if (text.empty()) continue;
    if (text == "/exit" || text == "/quit") return base::Ok();
    if (text == "/new") {
      (void)writeErr(err, "Starting a fresh chat on the next prompt.\n");
      // Forgetting the id is all that happens here; the new thread is made by the next prompt.
      thread_id.clear();
      continue;
    }
    auto words = base::Fields(text);
    if (!words.empty() && words[0] == "/model") {
      words.erase(words.begin());
      // A rejected /model is shown and the loop goes on. An accepted one also applies to the
      // current chat, because runPrompt sends model and effort with each turn.
      if (auto st = handleQuarnAssistantModelCommand(err, o, words); !st) {
        (void)writeErr(err, errText(io, "model> " + st.error().what() + "\n"));
      }
      continue;
    }
    Status answered = answer(text);
    if (!answered && !ctx.Done() && threadLost(answered.error(), bridge, thread_start)) {
      // The app-server came back without the chat: the same prompt goes to a fresh one, once.
      (void)writeErr(err, "The app-server no longer knows this chat; answering in a fresh chat.\n");
      thread_id.clear();
      // Not repeated: if the fresh chat fails too, its error goes through the checks below like
      // any other.
      answered = answer(text);
    }
    if (answered) continue;
    // A failed or stalled turn, a failed write of the answer or a canceled session ends the loop
    // with that error; only a failed start lets it go on.
    if (!isStartFailure(answered.error()) || ctx.Done()) return answered;
    // The app-server went and did not come back in time: say so and read the next prompt,
    // which starts a fresh chat, since the thread went with the app-server.
    (void)writeErr(err, errText(io, answered.error().what() + "\n"));
    thread_id.clear();
  }
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace

// ---- Renderer ----

struct QuarnAssistantWaitingRenderer::State {
  std::ostream* err = nullptr;
  bool terminal = false;
  std::mutex mu;  // guards writes to err and prompt_shown
  bool prompt_shown = false;
  // Guards stop and done once the spinner runs. The spinner locks mu while holding this, so code
  // that holds mu must not wait for signal_mu.
  std::mutex signal_mu;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;
  std::thread spinner;
};

QuarnAssistantWaitingRenderer::QuarnAssistantWaitingRenderer(std::ostream& err, bool is_terminal,
                                                             nanoseconds step)
    : state_(std::make_shared<State>()) {
  state_->err = &err;
  state_->terminal = is_terminal;
  if (!is_terminal) {
    std::lock_guard lock(state_->mu);
    err << "assistant> waiting for response...\n";
    err.flush();
    // No thread is started in this case, so Finish has nothing to stop or join.
    state_->done = true;
    return;
  }
  // The thread holds its own reference to the state and does not use the renderer object.
  state_->spinner = std::thread([s = state_, step] {
    static constexpr const char* kFrames[] = {"|", "/", "-", "\\"};
    size_t frame = 0;
    std::unique_lock signal(s->signal_mu);
    for (;;) {
      {
        // Held for one frame only and released before the wait below.
        std::lock_guard lock(s->mu);
        *s->err << "\rassistant> waiting for response... " << kFrames[frame++ % 4];
        s->err->flush();
      }
      // Gives up signal_mu while it sleeps and wakes as soon as stop is set rather than after a
      // full step. The predicate also catches a stop set before the wait began.
      if (s->cv.wait_for(signal, step, [&] { return s->stop; })) break;
    }
    {
      // Returns to the start of the line and erases it before the thread ends, so whoever joined
      // it can write on an empty line.
      std::lock_guard lock(s->mu);
      *s->err << "\r\x1b[2K";
      s->err->flush();
    }
    s->done = true;
    s->cv.notify_all();
  });
}

QuarnAssistantWaitingRenderer::~QuarnAssistantWaitingRenderer() { Finish(); }

// May be called repeatedly, as ShowPrompt, waitForTurn's guard and the destructor do: after the
// first join the thread is no longer joinable. Calls must not overlap, since two threads may not
// join the same one.
void QuarnAssistantWaitingRenderer::Finish() {
  {
    // The spinner releases this mutex only while waiting or at its end, so the flag cannot slip in
    // between its check and its sleep and miss the wake-up.
    std::lock_guard signal(state_->signal_mu);
    if (!state_->done) state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->spinner.joinable()) state_->spinner.join();
}

void QuarnAssistantWaitingRenderer::ShowPrompt() {
  // Comes first, so the spinner's final erase cannot wipe out the prompt written below.
  Finish();
  std::lock_guard lock(state_->mu);
  // waitForTurn calls this for every delta, but the prompt belongs only before the first.
  if (state_->prompt_shown) return;
  state_->prompt_shown = true;
  *state_->err << "assistant> ";
  state_->err->flush();
}

// ---- Pieces ----

std::string quarnAssistantCompletedMessage(const Event& event) {
  // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
  // the function falls back to the event's delta.
  auto j = nlohmann::json::parse(event.payload, nullptr, false);
  const nlohmann::json* item = nullptr;
  if (j.is_object() && j.contains("params") && j["params"].is_object() &&
      j["params"].contains("item") && j["params"]["item"].is_object()) {
    item = &j["params"]["item"];
  }
  if (item == nullptr) return trimmed(event.delta);
  auto text_of = [](const nlohmann::json& v, const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text_of(*item, "type") != "agentMessage") return "";
  // The item's own text is preferred; the content parts are read only when it is blank.
  if (auto text = trimmed(text_of(*item, "text")); !text.empty()) return text;
  std::vector<std::string> parts;
  if (auto it = item->find("content"); it != item->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      if (auto t = trimmed(text_of(c, "text")); !t.empty()) parts.push_back(t);
    }
  }
  // Parts are trimmed and blank ones left out: "A", " " and " B" give "A", an empty line and "B".
  return base::Join(parts, "\n\n");
}

bool isQuarnAssistantReasoning(std::string_view text) {
  std::string level = base::ToLower(base::TrimSpace(text));
  return level == "low" || level == "medium" || level == "high";
}

Status handleQuarnAssistantModelCommand(std::ostream& err, QuarnAssistantOptions& o,
                                        const std::vector<std::string>& words) {
  // A single word is a reasoning level if it matches one and a model name otherwise: "high" sets
  // the effort, any other word the model. With no words nothing changes and the current settings
  // are shown.
  if (words.size() == 1) {
    if (isQuarnAssistantReasoning(words[0])) {
      o.effort = base::ToLower(base::TrimSpace(words[0]));
    } else {
      o.model = trimmed(words[0]);
    }
  } else if (words.size() >= 2) {
    // Checked before anything is assigned, so an unknown level leaves the model unchanged too.
    if (!isQuarnAssistantReasoning(words[1])) {
      return base::Fail(fmt::format("unknown reasoning {}; expected one of: low, medium, high",
                                    base::Quote(words[1])));
    }
    // A dash keeps the current model: "- low" changes the effort alone. Words after the second are
    // ignored.
    if (words[0] != "-") o.model = trimmed(words[0]);
    o.effort = base::ToLower(base::TrimSpace(words[1]));
  }
  std::string model = trimmed(o.model);
  std::string effort = trimmed(o.effort);
  // "default" and "medium" are only shown in place of blank settings; the options themselves stay
  // blank.
  return writeErr(err,
                  fmt::format("model> model={} reasoning={}\n", model.empty() ? "default" : model,
                              effort.empty() ? "medium" : effort));
}

Status runQuarnAssistant(const Context& parent, AssistantBridge& bridge, const AssistantIO& io,
                         const std::vector<std::string>& args, QuarnAssistantOptions options,
                         const QuarnAssistantTimings& timings) {
  Context ctx = parent ? parent : Context::Background();
  // Set up before the first start, so a start that fails is followed by a stop as well. It uses a
  // fresh background context because ctx may already be canceled, and the budget bounds how long
  // the exit can take.
  struct StopOnExit {
    AssistantBridge& b;
    nanoseconds budget;
    ~StopOnExit() {
      auto [stop_ctx, cancel] = Context::WithTimeout(Context::Background(), clockDuration(budget));
      (void)b.Stop(stop_ctx);
      cancel();
    }
  } stop_on_exit{bridge, timings.stop_budget};

  if (auto st = startBridge(ctx, bridge, timings.start_limit); !st) return st;
  // Comes after the start and before any thread, so a logged-out user is asked to log in before a
  // prompt is sent.
  if (auto st = ensureLogin(ctx, bridge, io, options.login_timeout, timings.login_poll); !st) {
    return st;
  }
  std::string prompt = trimmed(base::Join(args, " "));
  // Arguments win over standard input, which is then not read even when it is piped.
  if (!prompt.empty()) return oneShot(ctx, bridge, io, options, prompt, timings);
  if (io.in_terminal) return repl(ctx, bridge, io, options, timings);
  // Piped input is read to its end before anything is sent, so line breaks inside it stay part of
  // the one prompt.
  std::string input((std::istreambuf_iterator<char>(*io.in)), std::istreambuf_iterator<char>());
  if (io.in->bad()) return base::Fail("read assistant prompt: I/O error");
  prompt = trimmed(input);
  if (prompt.empty()) return base::Fail("assistant prompt is required when stdin is empty");
  return oneShot(ctx, bridge, io, options, prompt, timings);
}

std::unique_ptr<Command> newQuarnAssistantCommand(EnvLookup env, std::ostream& out,
                                                  std::ostream& err) {
  auto cmd =
      Command::New("assistant [prompt...]", "Run a CLI assistant session through quarn app-server");
  cmd->long_desc =
      "Start a grellix-backed assistant session in the terminal.\n"
      "\n"
      "Pass a prompt as arguments for a one-shot response. Run without a prompt in a\n"
      "TTY to enter REPL mode. When stdin is piped, the command reads the full stdin\n"
      "payload as a single prompt.";
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  // Any number of words is accepted and later joined with spaces, so a prompt needs no quotes.
  cmd->args = command::ArbitraryArgs();
  auto& f = cmd->Flags();
  f.String("cwd", "",
           "Working directory to attach to the assistant thread (defaults to the current "
           "directory)");
  f.String("model", "", "Optional Quarn model override");
  f.String("model-provider", "", "Optional model provider override");
  f.String("approval-policy", "never",
           "Approval policy to send to quarn app-server (approvals are not offered here: a turn "
           "that asks for one waits until it stalls)");
  f.String("sandbox-type", "danger-full-access", "Sandbox type to send to quarn app-server");
  f.String("developer-instructions", "",
           "Extra developer instructions appended to the assistant thread");
  f.String("effort", "medium", "Quarn effort override for turns");
  f.String("summary", "", "Optional Quarn summary mode override for turns");
  f.Duration("login-timeout", std::chrono::minutes(5),
             "How long to wait for device-code login when Quarn is logged out");
  // Copies env into the io and bridge options rather than moving it, so the captured lookup stays
  // usable if the command runs again.
  cmd->run = [env = std::move(env)](Command& c, const command::Args& args) -> Status {
    auto& fl = c.Flags();
    auto str = [&](std::string_view name) {
      auto v = fl.GetString(name);
      return v ? *v : std::string();
    };
    QuarnAssistantOptions o;
    o.cwd = str("cwd");
    o.model = str("model");
    o.model_provider = str("model-provider");
    o.approval_policy = str("approval-policy");
    o.sandbox_type = str("sandbox-type");
    o.developer_instructions = str("developer-instructions");
    o.effort = str("effort");
    o.summary = str("summary");
    // If the lookup fails, the default in QuarnAssistantOptions stays.
    if (auto d = fl.GetDuration("login-timeout")) o.login_timeout = *d;

    std::ostream& out_stream = c.OutOrStdout();
    std::ostream& err_stream = c.ErrOrStderr();
    AssistantIO io;
    io.in = &std::cin;
    io.in_terminal = isTerminal(STDIN_FILENO);
    io.out = &out_stream;
    io.err = &err_stream;
    // The descriptor is asked only when the stream is the process's own; a stream set by the
    // caller gets no spinner, even if descriptor 2 is a terminal.
    io.err_terminal = &err_stream == &std::cerr && isTerminal(STDERR_FILENO);
    io.out_terminal = &out_stream == &std::cout && isTerminal(STDOUT_FILENO);
    io.env = env;
    QuarnAssistantTimings timings;
    quarnappserver::BridgeOptions bopts;
    bopts.env = env;
    // A start an operation needs on its own (the app-server went between two calls) is
    // bounded as the run's own starts are.
    bopts.start_wait = timings.start_limit;
    auto bridge = newAssistantBridge(
        quarnappserver::NewBridge(nullptr, {}, quarnChildWithheldVariables(env), bopts));
    // The bridge outlives this call, so the stop guard inside it still has a live object to work
    // on.
    return runQuarnAssistant(c.Context(), *bridge, io, args, std::move(o), timings);
  };
  return cmd;
}

}  // namespace grellix::cli
