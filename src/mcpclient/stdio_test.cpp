#include "mcpclient/stdio.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "di/app.h"
#include "di/lifecycle.h"
#include "di/signals.h"
#include "mcpclient/factory.h"
#include "mcpclient/forwarding.h"
#include "mcpclient/module.h"
#include "mcpclient/test_peers.h"
#include "telemetry/telemetry.h"

namespace grellix::mcpclient {
namespace {

using base::Context;
using mcp::JsonRpcId;
using mcp::Message;
using namespace std::chrono_literals;

const char* kExited = "stdio MCP command exited; grellix remains running in degraded mode";

config::MCPConfig Command(std::string line, std::vector<std::string> argv) {
  config::MCPConfig cfg;
  cfg.command = std::move(line);
  cfg.command_args = std::move(argv);
  return cfg;
}

std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

bool Alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Signals come from the test rather than from the process.
class TestSignals : public di::SignalSource {
 public:
  int Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || interrupted_; });
    if (pending_.empty()) return 0;
    int s = pending_.front();
    pending_.erase(pending_.begin());
    return s;
  }
  void Interrupt() override {
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }
  void Send(int sig) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(sig);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> pending_;
  bool interrupted_ = false;
};

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<di::SignalHub>(signals_);
    hub_->Start();
    registry_ = std::make_shared<StdioCommandTransportFactory>(structlog::Logger(capture_),
                                                               lifecycle_, nullptr, hub_);
  }
  void TearDown() override {
    registry_.reset();
    hub_->Stop();
  }
  std::shared_ptr<StdioCommandTransport> Record(const std::string& channel) {
    return registry_->transportForChannel(types::Channel(channel));
  }
  Context Budget(std::chrono::milliseconds d = 10s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::shared_ptr<testing::CaptureHandler> capture_ = std::make_shared<testing::CaptureHandler>();
  std::shared_ptr<di::Lifecycle> lifecycle_ = std::make_shared<di::Lifecycle>();
  std::shared_ptr<TestSignals> signals_ = std::make_shared<TestSignals>();
  std::shared_ptr<di::SignalHub> hub_;
  std::shared_ptr<StdioCommandTransportFactory> registry_;
  std::vector<base::CancelFn> cancels_;
};

TEST_F(StdioTest, TransportErrorsAndLabels) {
  auto rec = Record("a");
  EXPECT_EQ(rec->Transport(nullptr).error().what(),
            "mcpclient: mcp config is required for stdio transport");
  auto empty = Command("x", {});
  EXPECT_EQ(rec->Transport(&empty).error().what(),
            "mcpclient: mcp.command is required for stdio transport");
  StdioCommandTransport no_lifecycle("b", {}, nullptr, nullptr, nullptr);
  auto cat = Command("cat", {"cat"});
  EXPECT_EQ(no_lifecycle.Transport(&cat).error().what(),
            "mcpclient: lifecycle is required for stdio transport");

  struct Case {
    config::MCPConfig cfg;
    std::string label;
  };
  const std::vector<Case> cases = {
      {Command("  cat -u \t", {"cat", "-u"}), "cat -u"},
      {Command("", {"printf", "a b", "c"}), "printf a b c"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    auto r = Record("label" + std::to_string(i++));
    ASSERT_TRUE(r->Transport(&tc.cfg));
    EXPECT_EQ(r->StdioRuntimeInfo(), (StdioRuntimeInfo{0, tc.label}));
  }
  EXPECT_EQ(registry_->StdioRuntimeInfo(types::Channel("nobody")).second, false);
  auto [info, known] = registry_->StdioRuntimeInfo(types::Channel(" LABEL0 "));
  EXPECT_TRUE(known);
  EXPECT_EQ(info.command, "cat -u");
  EXPECT_EQ(nlohmann::json(info).dump(), R"({"command":"cat -u"})");
  EXPECT_EQ(nlohmann::json(StdioRuntimeInfo{}).dump(), "{}");
}

TEST_F(StdioTest, ProviderBuildsOnceAndRegistersOneHookPerChannel) {
  auto cfg = std::make_shared<config::MCPConfig>();
  FactoryParams p;
  p.config = cfg;
  p.logging = std::make_shared<config::LoggingConfig>();
  p.logger = structlog::Logger(capture_);
  p.meter_provider = telemetry::MeterProvider::New();
  p.providers = {NewStreamableTransportProvider(), NewStdioTransportProvider(registry_)};
  auto factory = *NewChannelTransportFactory(p);
  config::MCPChannelBinding a;
  a.channel = types::Channel("one");
  a.transport_kind = "stdio";
  config::MCPChannelBinding b = a;
  b.channel = types::Channel("two");
  config::MCPChannelBinding none = a;
  none.channel = types::Channel("three");

  a.command_args = b.command_args = {"cat"};
  auto ta = factory->Build(a);
  ASSERT_TRUE(ta);
  ASSERT_TRUE(factory->Build(b));
  EXPECT_EQ(*factory->Build(a), *ta);
  EXPECT_EQ(lifecycle_->Size(), 2u);
  auto missing = factory->Build(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "mcpclient: stdio transport requires mcp.command");
  EXPECT_EQ(lifecycle_->Size(), 2u);
}

TEST_F(StdioTest, MissingProgramFailsTheStart) {
  auto rec = Record("a");
  auto cfg = Command("grellix-no-such-program", {"grellix-no-such-program"});
  ASSERT_TRUE(rec->Transport(&cfg));
  auto st = rec->start(Budget());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "mcpclient: start stdio command: exec: \"grellix-no-such-program\": executable file "
            "not found in $PATH");
  EXPECT_TRUE(rec->stop(Budget()));
}

// issue 30 decided: the agent's own log records and the status view show a stdio command with
// its credential words masked, as the summary and the bundle do.
TEST_F(StdioTest, TheCommandIsShownWithoutItsCredentials) {
  auto rec = Record("a");
  auto cfg = Command("sh -c 'exit 3' --token=PLANTED-T1 --api-key PLANTED-K2 -v", Sh("exit 3"));
  ASSERT_TRUE(rec->Transport(&cfg));
  ASSERT_TRUE(rec->start(Budget()));
  ASSERT_TRUE(WaitFor([&] { return !capture_->WithMessage(kExited).empty(); }));
  const std::string want = "sh -c 'exit 3' --token=[REDACTED] --api-key [REDACTED] -v";
  EXPECT_EQ(capture_->WithMessage("stdio MCP command started")[0].Attr("command"), want);
  EXPECT_EQ(capture_->WithMessage(kExited)[0].Attr("command"), want);
  EXPECT_EQ(rec->StdioRuntimeInfo().command, want);
  EXPECT_TRUE(rec->stop(Budget()));
}

// issue 38: the label goes through the whole command-line rule (header credentials, URL user
// information, assignments), so the terminal and the log file show what the views show.
TEST_F(StdioTest, TheCommandIsShownWithoutHeaderOrURLCredentials) {
  struct {
    std::string name;
    config::MCPConfig cfg;
    std::string want;
  } cases[] = {
      {"line",
       Command("sh -c 'exit 3' --token T1 -H 'Authorization: Bearer B2' --url "
               "https://u:P3@h.example/x",
               Sh("exit 3")),
       // issue 65: the header hides its own value, not the words after it.
       "sh -c 'exit 3' --token [REDACTED] -H 'Authorization: Bearer [REDACTED]' --url "
       "https://[REDACTED]@h.example/x"},
      {"line, URL first",
       Command("sh -c 'exit 3' --url https://u:P3@h.example/x password=PW4", Sh("exit 3")),
       "sh -c 'exit 3' --url https://[REDACTED]@h.example/x password=[REDACTED]"},
      {"argv",
       Command("", {"/bin/sh", "-c", "exit 3", "-H", "Authorization: Bearer B2", "--url",
                    "https://u:P3@h.example/x", "password=PW4"}),
       "/bin/sh -c exit 3 -H Authorization: Bearer [REDACTED] --url "
       "https://[REDACTED]@h.example/x password=[REDACTED]"},
      {"argv, a script",
       Command("", {"/bin/sh", "-c", "exit 3; : --token T1 -H 'Authorization: Bearer B2'"}),
       "/bin/sh -c exit 3; : --token [REDACTED] -H 'Authorization: Bearer [REDACTED]'"},
  };
  size_t i = 0;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = Record("c" + std::to_string(i));
    ASSERT_TRUE(rec->Transport(&tc.cfg));
    ASSERT_TRUE(rec->start(Budget()));
    ASSERT_TRUE(WaitFor([&] { return capture_->WithMessage(kExited).size() > i; }));
    EXPECT_EQ(capture_->WithMessage("stdio MCP command started")[i].Attr("command"), tc.want);
    EXPECT_EQ(capture_->WithMessage(kExited)[i].Attr("command"), tc.want);
    EXPECT_EQ(rec->StdioRuntimeInfo().command, tc.want);
    EXPECT_TRUE(rec->stop(Budget()));
    ++i;
  }
}

TEST_F(StdioTest, ChildThatExitsLeavesTheChannelFailing) {
  auto rec = Record("a");
  auto cfg = Command("exit-3", Sh("exit 3"));
  auto io = rec->Transport(&cfg);
  ASSERT_TRUE(io);
  ASSERT_TRUE(rec->start(Budget()));
  int64_t pid = rec->StdioRuntimeInfo().pid;
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] { return !capture_->WithMessage(kExited).empty(); }));
  auto rec_log = capture_->WithMessage(kExited)[0];
  EXPECT_EQ(rec_log.level, structlog::Level::kWarn);
  EXPECT_EQ(rec_log.Attr("command"), "exit-3");
  EXPECT_EQ(rec_log.Attr("error"), "exit status 3");
  EXPECT_EQ(rec_log.Attr("transport"), "stdio");
  EXPECT_EQ(capture_->WithMessage("stdio MCP command started")[0].Attr("command"), "exit-3");
  EXPECT_EQ(rec->StdioRuntimeInfo().pid, pid);

  auto conn = *NewForwardingTransport(*io)->Connect(Context::Background());
  auto out = conn->Write(Budget(), std::nullopt, mcp::NewCall(JsonRpcId::Number(1), "ping", "{}"));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(rec->stop(Budget(1s)));
}

TEST_F(StdioTest, StopGivesUpWhenTheChildIgnoresTerm) {
  auto rec = Record("a");
  // The child says when its trap is set.
  auto cfg =
      Command("stubborn", Sh("trap '' TERM; echo '{\"jsonrpc\":\"2.0\",\"method\":\"ready\"}'; "
                             "while :; do sleep 0.05; done"));
  auto io = rec->Transport(&cfg);
  ASSERT_TRUE(io);
  ASSERT_TRUE(rec->start(Budget()));
  int64_t pid = rec->StdioRuntimeInfo().pid;
  auto conn = *(*io)->Connect(Context::Background());
  auto ready = conn->Read(Budget());
  ASSERT_TRUE(ready) << ready.error().what();
  EXPECT_EQ(ready->method, "ready");
  auto st = rec->stop(Budget(300ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(Alive(pid));  // no kill was sent
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The agent was stopping it: no word of a degraded mode.
  ASSERT_TRUE(WaitFor([&] { return !capture_->WithMessage("stdio MCP command stopped").empty(); }));
  EXPECT_EQ(capture_->WithMessage("stdio MCP command stopped")[0].level, structlog::Level::kDebug);
  EXPECT_TRUE(capture_->WithMessage(kExited).empty());
}

// The child gets the agent's environment except the tunnel API key's variables: the two the
// key is read from and the one an env: reference named.
TEST_F(StdioTest, TheChildGetsNoKeyVariable) {
  const std::string dump = ::testing::TempDir() + "stdio-env-" + std::to_string(::getpid());
  const std::map<std::string, std::string> vars = {{"CONTROL_PLANE_API_KEY", "k1"},
                                                   {"VELMAR_API_KEY", "k2"},
                                                   {"GRELLIX_TEST_KEY_REF", "k3"},
                                                   {"GRELLIX_TEST_CANARY", "c"}};
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  auto registry = std::make_shared<StdioCommandTransportFactory>(
      structlog::Logger(capture_), lifecycle_, nullptr, nullptr,
      std::vector<std::string>{"GRELLIX_TEST_KEY_REF"});
  auto rec = registry->transportForChannel(types::Channel("env"));
  auto cfg = Command("env", Sh("env > '" + dump + "'; exec cat"));
  ASSERT_TRUE(rec->Transport(&cfg));
  ASSERT_TRUE(rec->start(Budget()));
  for (const auto& [k, v] : vars) ::unsetenv(k.c_str());
  std::string env;
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(dump);
    env.assign(std::istreambuf_iterator<char>(in), {});
    return env.find("GRELLIX_TEST_CANARY=c") != std::string::npos;
  })) << env;
  EXPECT_EQ(env.find("CONTROL_PLANE_API_KEY"), std::string::npos);
  EXPECT_EQ(env.find("VELMAR_API_KEY"), std::string::npos);
  EXPECT_EQ(env.find("GRELLIX_TEST_KEY_REF"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_TRUE(rec->stop(Budget()));
  std::remove(dump.c_str());
}

TEST_F(StdioTest, SigintReachesTheChildAndStopEndsIt) {
  auto rec = Record("a");
  auto cfg = Command(
      "sig", Sh("trap 'echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"method\\\":\\\"got-int\\\"}\"' INT; "
                "echo '{\"jsonrpc\":\"2.0\",\"method\":\"ready\"}'; while :; do sleep 0.05; done"));
  auto io = rec->Transport(&cfg);
  ASSERT_TRUE(io);
  ASSERT_TRUE(rec->start(Budget()));
  auto conn = *(*io)->Connect(Context::Background());
  // The child says when its trap is set.
  auto ready = conn->Read(Budget());
  ASSERT_TRUE(ready) << ready.error().what();
  EXPECT_EQ(ready->method, "ready");
  signals_->Send(SIGINT);
  auto msg = conn->Read(Budget());
  ASSERT_TRUE(msg) << msg.error().what();
  EXPECT_EQ(msg->method, "got-int");

  int64_t pid = rec->StdioRuntimeInfo().pid;
  ASSERT_TRUE(rec->stop(Budget()));
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(rec->stop(Budget()));  // twice is harmless
  ASSERT_TRUE(WaitFor([&] { return !capture_->WithMessage("stdio MCP command stopped").empty(); }));
  EXPECT_TRUE(capture_->WithMessage(kExited).empty());
}

// A child that ends on the stop signal passed on to it ends the waiting read as a cancellation
// (the agent is stopping), while a child that ends by itself is an end of stream.
TEST_F(StdioTest, TheEndOfAChildStoppedByTheAgentsSignalIsACancellation) {
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "signalled" : "exits by itself");
    const size_t exited_before = capture_->WithMessage(kExited).size();
    const size_t stopped_before = capture_->WithMessage("stdio MCP command stopped").size();
    auto rec = Record(signalled ? "sig" : "exit");
    auto cfg = Command("ends", Sh(signalled ? "while :; do sleep 0.05; done" : "sleep 0.3"));
    auto io = rec->Transport(&cfg);
    ASSERT_TRUE(io);
    ASSERT_TRUE(rec->start(Budget()));
    std::this_thread::sleep_for(100ms);
    if (signalled) signals_->Send(SIGTERM);
    auto conn = *(*io)->Connect(Context::Background());
    auto msg = conn->Read(Budget());
    ASSERT_FALSE(msg);
    EXPECT_EQ(base::Is(msg.error(), base::ErrorKind::kCanceled), signalled) << msg.error().what();
    EXPECT_EQ(base::Is(msg.error(), base::ErrorKind::kEndOfStream), !signalled)
        << msg.error().what();
    EXPECT_TRUE(rec->stop(Budget()));
    if (signalled) {
      // (issue 78) At a stop the child's exit is part of the stop: no Warn of a degraded mode,
      // even when the signal passed on ended the child before the stop hook ran.
      EXPECT_EQ(capture_->WithMessage(kExited).size(), exited_before);
      EXPECT_EQ(capture_->WithMessage("stdio MCP command stopped").size(), stopped_before + 1);
    }
  }
}

// An answer line over the cap fails the read with the size words once it has been read to its
// end (issue 66: the next line starts where it should).
TEST_F(StdioTest, OverLongLineFailsTheRead) {
  auto rec = Record("a");
  auto cfg =
      Command("long", Sh("printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"'; "
                         "head -c 17000000 /dev/zero | tr '\\0' a; printf '\"}\\n'; sleep 30"));
  auto io = rec->Transport(&cfg);
  ASSERT_TRUE(io);
  ASSERT_TRUE(rec->start(Budget()));
  auto conn = *NewForwardingTransport(*io)->Connect(Context::Background());
  auto msg = conn->Read(Budget());
  ASSERT_FALSE(msg);
  EXPECT_FALSE(base::Is(msg.error(), base::ErrorKind::kDeadlineExceeded)) << msg.error().what();
  EXPECT_NE(msg.error().what().find("message line exceeds 16777216 bytes"), std::string::npos)
      << msg.error().what();
  // The failed read closed the shared pipes; stop ends the child.
  ASSERT_TRUE(rec->stop(Budget()));
}

// ---- a shared channel serves each caller alone ----

// A stdio MCP server of the test's own: what it does with a call is named by the tool; it logs
// every line it reads (parsed, or "bad" with its length) to the file named by its argument,
// after a first record that it is ready to read.
constexpr const char* kPeerScript = R"PY(import json, sys, threading

log = open(sys.argv[1], "a", buffering=1)
out_lock = threading.Lock()
cancelled = set()
asked = {}
seen = []  # (own id, own token) of every earlier call


def send(msg):
    text = msg if isinstance(msg, str) else json.dumps(msg)
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def record(**kv):
    log.write(json.dumps(kv) + "\n")


def progress(tok, text):
    if tok is not None:
        send({"jsonrpc": "2.0", "method": "notifications/progress",
              "params": {"progressToken": tok, "progress": 1, "message": text}})


def answer(i, text):
    if i not in cancelled:
        send({"jsonrpc": "2.0", "id": i, "result": {"content": [{"type": "text", "text": text}]}})


def late(i, tok, tag):
    progress(tok, "late progress for " + tag)
    send({"jsonrpc": "2.0", "method": "notifications/message",
          "params": {"level": "info", "data": "late log for " + tag}})
    record(sent="late")


def call(msg):
    i, p = msg["id"], msg.get("params") or {}
    name, args = p.get("name"), p.get("arguments") or {}
    tag = args.get("tag", "")
    tok = (p.get("_meta") or {}).get("progressToken")
    earlier = list(seen)
    seen.append((i, tok))
    if name == "ok":
        # What an earlier call would still get: its progress and a cancellation naming it.
        for old_id, old_tok in earlier:
            progress(old_tok, "stale progress")
            send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                  "params": {"requestId": old_id}})
        progress(tok, "progress for " + tag)
        answer(i, "ok " + tag)
    elif name == "undecodable":
        send('{"jsonrpc":"2.0","id":%s,"result":{"deep":%s%s}}' % (json.dumps(i), "[" * 600, "]" * 600))
    elif name == "nullid":
        send({"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid Request"}})
    elif name == "slow":
        threading.Timer(float(args.get("secs", 5)), answer, (i, "slow " + tag)).start()
    elif name == "emit":
        # A line of the tool's choice (%ID% names the call's own ID), then the answer.
        line = args["line"].replace("%ID%", json.dumps(i))
        if args.get("big"):
            line = line.replace("%BIG%", "a" * int(args["big"]))
        for _ in range(int(args.get("times", 1))):
            send(line)
        threading.Timer(0.2, answer, (i, "emit " + tag)).start()
    elif name == "flood":
        # Server requests written without reading meanwhile, then the answer.
        for n in range(int(args["n"])):
            send({"jsonrpc": "2.0", "id": "flood-%d" % n, "method": "ping"})
        answer(i, "flood " + tag)
    elif name == "ask":
        asked["srv-%s" % i] = (i, tag)
        send({"jsonrpc": "2.0", "id": "srv-%s" % i, "method": "ping"})
    elif name == "late":
        answer(i, "late " + tag)
        threading.Timer(0.2, late, (i, tok, tag)).start()
    elif name == "pause":
        answer(i, "paused")
        threading.Event().wait(float(args.get("secs", 1)))
    elif name == "big":
        answer(i, "big " + tag)
    # "never": no answer


record(ready=True)
while True:
    line = sys.stdin.readline()
    if not line:
        record(eof=True)
        break
    try:
        msg = json.loads(line)
    except ValueError:
        record(bad=len(line), newline=line.endswith("\n"))
        continue
    brief = {k: msg[k] for k in ("id", "method") if k in msg}
    if msg.get("method") == "notifications/cancelled":
        brief["requestId"] = msg["params"].get("requestId")
        cancelled.add(brief["requestId"])
    if "error" in msg:
        brief["error"] = msg["error"]
    record(read=brief, len=len(line))
    if msg.get("method") == "tools/call":
        call(msg)
    elif "method" not in msg and msg.get("id") in asked:
        i, tag = asked.pop(msg["id"])
        answer(i, "asked %s got %s" % (tag, json.dumps(msg.get("error") or msg.get("result"))))
)PY";

struct Caller {
  std::string tag;
  JsonRpcId id;
  std::optional<std::string> token;  // raw JSON
  std::string session;
};

HeaderMap CallerHeaders(const Caller& c) {
  HeaderMap h;
  if (!c.session.empty()) h.Set("Mcp-Session-Id", c.session);
  return h;
}

Message ToolCall(const Caller& c, const std::string& tool, const std::string& more_args = "") {
  std::string params =
      R"({"name":")" + tool + R"(","arguments":{"tag":")" + c.tag + "\"" + more_args + "}";
  if (c.token) params += R"(,"_meta":{"progressToken":)" + *c.token + "}";
  return mcp::NewCall(c.id, "tools/call", params + "}");
}

// What a caller is posted, read as the relay reads it.
struct Posted {
  std::optional<base::Error> write_error;
  std::vector<Message> notes;
  std::optional<Message> answer;
  std::optional<base::Error> read_error;
};

Posted Relay(ForwardingTransport& fwd, const Caller& c, const Message& msg, const Context& ctx) {
  Posted p;
  auto conn = fwd.Connect(ctx);
  if (!conn) {
    p.write_error = conn.error();
    return p;
  }
  auto out = (*conn)->Write(ctx, CallerHeaders(c), msg);
  if (!out.error) {
    p.write_error = out.error.error();
    return p;
  }
  for (;;) {
    auto m = (*conn)->Read(ctx);
    if (!m) {
      p.read_error = m.error();
      (void)(*conn)->Close();  // what forwarding does when it gives up
      return p;
    }
    if (m->IsResponse()) {
      p.answer = *m;
      return p;
    }
    p.notes.push_back(*m);
  }
}

std::string ProgressToken(const Message& note) {
  auto p = nlohmann::json::parse(note.params, nullptr, false);
  return p.is_object() && p.contains("progressToken") ? p["progressToken"].dump() : "";
}

class SharedChannelTest : public StdioTest {
 protected:
  struct Child {
    std::shared_ptr<StdioCommandTransport> rec;
    std::shared_ptr<ForwardingTransport> fwd;
    std::string log;
  };

  Child Start(const std::string& channel, std::chrono::milliseconds finish_write = 30s) {
    const std::string base = ::testing::TempDir() + "grellix-peer-" + std::to_string(::getpid());
    const std::string script = base + ".py";
    {
      std::ofstream out(script, std::ios::trunc);
      out << kPeerScript;
    }
    Child c;
    c.log = base + "-" + channel + ".log";
    std::remove(c.log.c_str());
    logs_.push_back(c.log);
    c.rec = Record(channel);
    c.rec->SetWriteFinishBound(finish_write);
    auto cfg = Command("peer", {"python3", script, c.log});
    auto io = c.rec->Transport(&cfg);
    EXPECT_TRUE(io);
    EXPECT_TRUE(c.rec->start(Budget()));
    // The interpreter's start-up is no part of any caller's lifetime.
    EXPECT_TRUE(WaitFor(
        [&] {
          return ChildReadMatches(c.log,
                                  [](const nlohmann::json& r) { return r.value("ready", false); });
        },
        60s))
        << "the peer never said it was ready";
    // What the dispatcher builds for a stdio channel.
    c.fwd = NewSerializedForwardingTransport(
        NewForwardingTransport(
            NewSharedConnectionTransport(*io, {channel, structlog::Logger(capture_)}), true),
        {channel, structlog::Logger(capture_)});
    return c;
  }
  void TearDown() override {
    for (const auto& l : logs_) std::remove(l.c_str());
    StdioTest::TearDown();
  }

  // Every record the child wrote, in order.
  static std::vector<nlohmann::json> ChildRead(const std::string& log) {
    std::ifstream in(log);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  static bool ChildReadMatches(const std::string& log,
                               const std::function<bool(const nlohmann::json&)>& pred) {
    for (const auto& r : ChildRead(log)) {
      if (pred(r)) return true;
    }
    return false;
  }
  // The own IDs the child saw for tools/call, in order.
  static std::vector<nlohmann::json> CallIDs(const std::string& log) {
    std::vector<nlohmann::json> ids;
    for (const auto& r : ChildRead(log)) {
      if (r.contains("read") && r["read"].value("method", "") == "tools/call") {
        ids.push_back(r["read"]["id"]);
      }
    }
    return ids;
  }

  std::vector<std::string> logs_;
};

// issue 52 decided: what one call does on a shared connection costs only that call. A table
// over how the first caller's call ends × what the next caller sends, on a real child, judged
// by what each caller is posted and by what the child read.
TEST_F(SharedChannelTest, EachCallEndingCostsOnlyThatCall) {
  const Caller a{"A", JsonRpcId::Number(1), R"("tok-1")", "sess-A"};
  struct Ending {
    std::string name;
    std::string tool;
    std::chrono::milliseconds life;
    bool cancel = false;  // another command of A's session cancels the call while it runs
    // What A is posted: its answer holding these words, or an error holding them ("" for the
    // end of its lifetime), with how many notifications before it.
    std::string answer;
    std::string error;
    size_t notes = 0;
    // Judged with the own ID the child saw for A's call: a record the child must have read.
    std::function<bool(const nlohmann::json& record, const nlohmann::json& own)> child_read;
  };
  auto cancelled_own = [](const nlohmann::json& r, const nlohmann::json& own) {
    return r.contains("read") && r["read"].value("method", "") == "notifications/cancelled" &&
           r["read"]["requestId"] == own;
  };
  auto refused_request = [](const nlohmann::json& r, const nlohmann::json& own) {
    return r.contains("read") && r["read"].value("id", nlohmann::json()) == "srv-" + own.dump() &&
           r["read"].contains("error") && r["read"]["error"]["code"] == -32601;
  };
  const std::vector<Ending> endings = {
      {"answered", "ok", 10s, false, "ok A", "", 1, nullptr},
      {"never answered", "never", 300ms, false, "", "", 0, cancelled_own},
      {"undecodable answer", "undecodable", 20s, false, "",
       "decode response: invalid JSON: exceeded max depth", 0, nullptr},
      // An answer without an ID answers no call: skipped and logged, the call ends by its
      // lifetime (issue 46 decided), and the next call is written at once.
      {"id:null error", "nullid", 300ms, false, "", "", 0, cancelled_own},
      {"cancelled by its caller", "slow", 20s, true, "", "the caller cancelled the call", 0,
       cancelled_own},
      {"server request mid-call", "ask", 20s, false,
       R"(asked A got {\"code\": -32601, \"message\": \"not supported through the agent\"})", "", 0,
       refused_request},
      {"late notification", "late", 20s, false, "late A", "", 0, nullptr},
  };
  const std::vector<Caller> nexts = {
      {"B", JsonRpcId::Number(1), std::nullopt, ""},
      {"B", JsonRpcId::String("b-1"), R"("tok-1")", ""},
      {"B", JsonRpcId::Number(1), "7", "sess-B"},
  };
  int row = 0;
  for (const auto& e : endings) {
    for (const auto& b : nexts) {
      SCOPED_TRACE(e.name + " / next " + b.id.ToJson() + " token " + b.token.value_or("-") +
                   " session " + b.session);
      auto child = Start("row" + std::to_string(row++));
      Posted pa;
      {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), e.life);
        std::jthread relay([&, ctx = ctx] { pa = Relay(*child.fwd, a, ToolCall(a, e.tool), ctx); });
        if (e.cancel) {
          ASSERT_TRUE(WaitFor([&] { return !CallIDs(child.log).empty(); }));
          auto conn = *child.fwd->Connect(Context::Background());
          auto out = conn->Write(
              Budget(), CallerHeaders(a),
              mcp::NewNotification("notifications/cancelled", R"({"requestId":1,"reason":"x"})"));
          EXPECT_TRUE(out.error) << out.error.error().what();
        }
      }
      EXPECT_EQ(pa.notes.size(), e.notes);
      for (const auto& n : pa.notes) EXPECT_EQ(ProgressToken(n), *a.token);
      if (!e.answer.empty()) {
        ASSERT_TRUE(pa.answer) << (pa.read_error ? pa.read_error->what() : "");
        EXPECT_EQ(pa.answer->id.ToJson(), a.id.ToJson());
        EXPECT_NE(pa.answer->result.find(e.answer), std::string::npos) << pa.answer->result;
      } else {
        ASSERT_TRUE(pa.read_error);
        EXPECT_EQ(base::Is(*pa.read_error, base::ErrorKind::kDeadlineExceeded), e.error.empty())
            << pa.read_error->what();
        EXPECT_NE(pa.read_error->what().find(e.error), std::string::npos) << pa.read_error->what();
      }
      std::vector<nlohmann::json> ids;
      ASSERT_TRUE(WaitFor([&] { return (ids = CallIDs(child.log)).size() == 1; }));
      if (e.child_read) {
        EXPECT_TRUE(WaitFor([&] {
          return ChildReadMatches(child.log,
                                  [&](const nlohmann::json& r) { return e.child_read(r, ids[0]); });
        }));
      }
      if (e.tool == "late") {
        ASSERT_TRUE(WaitFor([&] {
          return ChildReadMatches(
              child.log, [](const nlohmann::json& r) { return r.value("sent", "") == "late"; });
        }));
      }

      // The next caller gets its own answer and its own progress only, at once.
      auto pb = Relay(*child.fwd, b, ToolCall(b, "ok"), Budget(20s));
      EXPECT_FALSE(pb.write_error) << pb.write_error->what();
      EXPECT_FALSE(pb.read_error) << pb.read_error->what();
      ASSERT_TRUE(pb.answer);
      EXPECT_EQ(pb.answer->id.ToJson(), b.id.ToJson());
      EXPECT_NE(pb.answer->result.find("ok B"), std::string::npos) << pb.answer->result;
      ASSERT_EQ(pb.notes.size(), b.token ? 1u : 0u);
      for (const auto& n : pb.notes) {
        EXPECT_EQ(n.method, "notifications/progress");
        EXPECT_EQ(ProgressToken(n), *b.token);
        EXPECT_NE(n.params.find("progress for B"), std::string::npos) << n.params;
      }

      // The child read whole JSON lines only, and each call under an own ID of its own.
      ASSERT_TRUE(WaitFor([&] { return (ids = CallIDs(child.log)).size() == 2; }));
      EXPECT_TRUE(ids[0].is_number_integer() && ids[1].is_number_integer());
      EXPECT_NE(ids[0], ids[1]);
      EXPECT_FALSE(
          ChildReadMatches(child.log, [](const nlohmann::json& r) { return r.contains("bad"); }));
      EXPECT_TRUE(child.rec->stop(Budget()));
    }
  }
  // The child's stale notifications were dropped with a record, and the undecodable lines
  // logged by the transport's skip report.
  EXPECT_FALSE(
      capture_->WithMessage("dropped an MCP server notification for a call that is not waiting")
          .empty());
  EXPECT_FALSE(
      capture_->WithMessage("skipped a line from the stdio MCP command that is not JSON-RPC")
          .empty());
  EXPECT_EQ(capture_
                ->WithMessage("refused a request from the MCP server: not supported through "
                              "the agent")
                .size(),
            nexts.size());  // once per channel
}

// issue 66 decided: only a line that can be the waiting call's answer (a JSON object carrying
// its own ID, however malformed, deep or long past that) fails the call; any other line is
// skipped and logged, and the call gets its answer. A line over the cap is read to its end, and
// a child that floods requests without reading costs nothing either. The next call is answered.
TEST_F(SharedChannelTest, ALineCostsOnlyTheCallItAnswers) {
  const std::string big = std::to_string(17 << 20);
  struct Row {
    std::string name;
    std::string tool;
    std::string args;    // more arguments, raw JSON members
    std::string failed;  // the words the call fails with; "" when it is answered
    std::string text;    // in its answer, when not the tool's own words
  };
  const std::vector<Row> rows = {
      {"log text", "emit", R"(,"line":"debug: handling the call")", ""},
      {"bare number", "emit", R"(,"line":"42")", ""},
      {"array", "emit", R"(,"line":"[1,2,3]")", ""},
      {"object without jsonrpc", "emit", R"(,"line":"{\"hello\":1}")", ""},
      {"byte-order mark", "emit",
       "," + std::string(R"("line":"\ufeff{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{}}")"), ""},
      {"two answers glued", "emit",
       R"(,"line":"{\"jsonrpc\":\"2.0\",\"id\":9001,\"result\":{}}{\"jsonrpc\":\"2.0\",\"id\":9002,\"result\":{}}")",
       ""},
      {"another call's malformed answer", "emit",
       R"(,"line":"{\"jsonrpc\":\"2.0\",\"id\":9003,\"result\":{\"x\":}}")", ""},
      {"another call's 17 MiB answer", "emit",
       R"(,"line":"{\"result\":{\"text\":\"%BIG%\"},\"jsonrpc\":\"2.0\",\"id\":9004}","big":)" +
           big,
       ""},
      {"a flood of requests while it does not read", "flood", R"(,"n":20000)", ""},
      {"its own malformed answer", "emit",
       R"(,"line":"{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"x\":}}")",
       "decode response: invalid JSON"},
      // issue 72 decided: each object of a line is a line of its own (an array's, glued ones,
      // those a lone CR ends), and a key is read as JSON reads it.
      {"its own answer in an array", "emit",
       R"(,"line":"[{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"t\":\"in-array\"}}]")", "",
       "in-array"},
      {"another call's answer and its own in an array", "emit",
       R"(,"line":"[{\"jsonrpc\":\"2.0\",\"id\":9005,\"result\":{}},{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"t\":\"second\"}}]")",
       "", "second"},
      {"another call's answer in an array", "emit",
       R"(,"line":"[{\"jsonrpc\":\"2.0\",\"id\":9006,\"result\":{}}]")", ""},
      {"its own malformed answer in an array", "emit",
       R"(,"line":"[{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"x\":}}]")",
       "decode response: invalid JSON"},
      {"its own answer glued behind a notification", "emit",
       R"(,"line":"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"t\":\"glued\"}}")",
       "", "glued"},
      {"its own answer behind a lone CR", "emit",
       R"(,"line":"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\r{\"jsonrpc\":\"2.0\",\"id\":%ID%,\"result\":{\"t\":\"after-cr\"}}")",
       "", "after-cr"},
      {"its own malformed answer under an escaped key", "emit",
       R"(,"line":"{\"jsonrpc\":\"2.0\",\"\\u0069d\":%ID%,\"result\":{\"x\":}}")",
       "decode response: invalid JSON"},
      {"its own 17 MiB answer, the ID last", "emit",
       R"(,"line":"{\"result\":{\"text\":\"%BIG%\"},\"jsonrpc\":\"2.0\",\"id\":%ID%}","big":)" +
           big,
       "message line exceeds 16777216 bytes"},
  };
  auto child = Start("lines");
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Caller a{"A", JsonRpcId::Number(++n), std::nullopt, "sess-A"};
    auto pa = Relay(*child.fwd, a, ToolCall(a, r.tool, r.args), Budget(30s));
    EXPECT_FALSE(pa.write_error) << pa.write_error->what();
    if (r.failed.empty()) {
      ASSERT_TRUE(pa.answer) << (pa.read_error ? pa.read_error->what() : "");
      EXPECT_EQ(pa.answer->id.ToJson(), a.id.ToJson());
      const std::string text = r.text.empty() ? r.tool + " A" : r.text;
      EXPECT_NE(pa.answer->result.find(text), std::string::npos) << pa.answer->result;
    } else {
      ASSERT_TRUE(pa.read_error);
      EXPECT_NE(pa.read_error->what().find(r.failed), std::string::npos) << pa.read_error->what();
    }
    const Caller b{"B", JsonRpcId::Number(++n), std::nullopt, ""};
    auto pb = Relay(*child.fwd, b, ToolCall(b, "ok"), Budget(30s));
    ASSERT_TRUE(pb.answer) << (pb.read_error ? pb.read_error->what() : "");
    EXPECT_NE(pb.answer->result.find("ok B"), std::string::npos) << pb.answer->result;
  }
  EXPECT_FALSE(
      capture_->WithMessage("skipped a line from the stdio MCP command that is not JSON-RPC")
          .empty());
  EXPECT_FALSE(capture_->WithMessage("dropped an MCP server answer that belongs to no waiting call")
                   .empty());
  EXPECT_TRUE(child.rec->stop(Budget()));
}

// issue 72 decided: a server that logs to its output on every request costs one Warn record
// every 10 s, with the count skipped, not one record per line.
TEST_F(SharedChannelTest, SkippedLinesAreLoggedWithACount) {
  auto child = Start("skips");
  const Caller a{"A", JsonRpcId::Number(1), std::nullopt, ""};
  auto pa = Relay(*child.fwd, a, ToolCall(a, "emit", R"(,"line":"debug: working","times":2000)"),
                  Budget(30s));
  ASSERT_TRUE(pa.answer) << (pa.read_error ? pa.read_error->what() : "");
  auto records =
      capture_->WithMessage("skipped a line from the stdio MCP command that is not JSON-RPC");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Attr("skipped"), "1");
  EXPECT_EQ(records[0].level, structlog::Level::kWarn);
  EXPECT_TRUE(child.rec->stop(Budget()));
}

// issue 66 decided: the stale notifications a chatty server sends for ended calls are dropped
// and logged together, with a count, not one record each.
TEST_F(SharedChannelTest, DroppedStaleNotificationsAreLoggedWithACount) {
  auto child = Start("stale");
  constexpr int kCalls = 6;  // call k gets the progress and a cancellation of each earlier one
  for (int i = 1; i <= kCalls; ++i) {
    const Caller c{"S" + std::to_string(i), JsonRpcId::Number(i), "\"t" + std::to_string(i) + "\"",
                   ""};
    auto p = Relay(*child.fwd, c, ToolCall(c, "ok"), Budget(20s));
    ASSERT_TRUE(p.answer) << (p.read_error ? p.read_error->what() : "");
    ASSERT_EQ(p.notes.size(), 1u);  // its own progress only
  }
  const int dropped = kCalls * (kCalls - 1);
  auto records =
      capture_->WithMessage("dropped an MCP server notification for a call that is not waiting");
  ASSERT_FALSE(records.empty());
  EXPECT_LT(records.size(), static_cast<size_t>(dropped));
  int counted = 0;
  for (const auto& r : records) counted += std::stoi(r.Attr("dropped"));
  EXPECT_LE(counted, dropped);
  EXPECT_TRUE(child.rec->stop(Budget()));
}

// issue 66 decided: a cancellation ends only the one call of the channel it can be tied to:
// the same hosted ID and the same caller's session (none matches only none), and never one of
// several calls under that ID. A table over (the call's session, the cancel's session) × where
// the named call is (written, waiting for the call lock) × one or two calls under the ID,
// judged by which call ends and that every other is answered.
TEST_F(SharedChannelTest, ACancellationEndsOnlyTheCallItCanBeTiedTo) {
  struct Sessions {
    std::string call, cancel;
    bool tied;  // with one call under the ID
  };
  const std::vector<Sessions> sessions = {{"sess-A", "", false},
                                          {"", "sess-B", false},
                                          {"sess-A", "sess-B", false},
                                          {"", "", true},
                                          {"sess-A", "sess-A", true}};
  auto child = Start("cancels");
  int row = 0;
  for (const auto& ss : sessions) {
    for (bool waiting : {false, true}) {
      for (bool two : {false, true}) {
        SCOPED_TRACE("call session '" + ss.call + "', cancel session '" + ss.cancel + "', " +
                     (waiting ? "waiting for the lock" : "written") + (two ? ", two calls" : ""));
        ++row;
        const JsonRpcId id = JsonRpcId::Number(1000 + row);
        const Caller a{"A", id, std::nullopt, ss.call};
        // The second call under the ID is the cancel's own caller's.
        const Caller c{"C", id, std::nullopt, ss.cancel};
        const Caller h{"H", JsonRpcId::String("holder"), std::nullopt, "sess-H"};
        const size_t before = CallIDs(child.log).size();
        const size_t waits_before =
            capture_->WithMessage("a call waits for the channel's call lock").size();
        Posted ph, pa, pc;
        // Made here: the fixture's list of budgets is this thread's alone.
        const Context budget = Budget(30s);
        {
          std::vector<std::jthread> relays;
          size_t expect_waits = waits_before;
          if (waiting) {
            relays.emplace_back(
                [&] { ph = Relay(*child.fwd, h, ToolCall(h, "slow", R"(,"secs":0.5)"), budget); });
            ++expect_waits;
            ASSERT_TRUE(WaitFor([&] { return CallIDs(child.log).size() == before + 1; }));
          }
          relays.emplace_back(
              [&] { pa = Relay(*child.fwd, a, ToolCall(a, "slow", R"(,"secs":0.5)"), budget); });
          ++expect_waits;
          if (two) {
            relays.emplace_back(
                [&] { pc = Relay(*child.fwd, c, ToolCall(c, "slow", R"(,"secs":0.2)"), budget); });
            ++expect_waits;
          }
          // Every call has joined the channel's calls (written, or waiting for the lock).
          ASSERT_TRUE(WaitFor([&] {
            return capture_->WithMessage("a call waits for the channel's call lock").size() ==
                   expect_waits;
          }));
          if (!waiting) {
            ASSERT_TRUE(WaitFor([&] { return CallIDs(child.log).size() >= before + 1; }));
          }
          auto conn = *child.fwd->Connect(Context::Background());
          auto out = conn->Write(Budget(), CallerHeaders(c),
                                 mcp::NewNotification("notifications/cancelled",
                                                      R"({"requestId":)" + id.ToJson() + "}"));
          EXPECT_TRUE(out.error) << out.error.error().what();
        }
        const bool ends = ss.tied && !two;
        if (ends) {
          ASSERT_TRUE(pa.read_error || pa.write_error);
          const auto& err = pa.read_error ? *pa.read_error : *pa.write_error;
          EXPECT_EQ(err.what(), "the caller cancelled the call");
        } else {
          ASSERT_TRUE(pa.answer) << (pa.read_error ? pa.read_error->what() : "");
          EXPECT_NE(pa.answer->result.find("slow A"), std::string::npos);
        }
        if (two && !ss.tied) {
          // The cancel's own caller's call is the one it can be tied to.
          ASSERT_TRUE(pc.read_error || pc.write_error);
          const auto& err = pc.read_error ? *pc.read_error : *pc.write_error;
          EXPECT_EQ(err.what(), "the caller cancelled the call");
        } else if (two) {
          ASSERT_TRUE(pc.answer) << (pc.read_error ? pc.read_error->what() : "");
          EXPECT_NE(pc.answer->result.find("slow C"), std::string::npos);
        }
        if (waiting) {
          ASSERT_TRUE(ph.answer) << (ph.read_error ? ph.read_error->what() : "");
          EXPECT_NE(ph.answer->result.find("slow H"), std::string::npos);
        }
      }
    }
  }
  EXPECT_TRUE(child.rec->stop(Budget()));
}

// A message on the child's input is written whole, even when the caller's lifetime ends in
// the middle of it; when the child does not take the rest within the write's own bound, the
// connection is given up, so no message ever follows half a line.
TEST_F(SharedChannelTest, ABegunWriteFinishesWholeOrTheConnectionIsGivenUp) {
  struct Case {
    std::string name;
    std::chrono::milliseconds finish_write;
    bool given_up;
  };
  const std::vector<Case> cases = {{"the child reads again in time", 30s, false},
                                   {"the child reads too late", 300ms, true}};
  const std::string big_arg = R"(,"blob":")" + std::string(1 << 20, 'x') + "\"";
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto child = Start("cut" + std::to_string(row++), tc.finish_write);
    const Caller p{"P", JsonRpcId::Number(1), std::nullopt, ""};
    auto pp = Relay(*child.fwd, p, ToolCall(p, "pause", R"(,"secs":4)"), Budget());
    ASSERT_TRUE(pp.answer);
    const Caller g{"G", JsonRpcId::Number(2), std::nullopt, ""};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1500ms);
    auto pg = Relay(*child.fwd, g, ToolCall(g, "big", big_arg), ctx);
    // On a machine too loaded to begin the write within its lifetime, nothing was written:
    // a clean end, which must leave the channel as whole as the others.
    const bool begun =
        !(pg.write_error && base::Is(*pg.write_error, base::ErrorKind::kDeadlineExceeded));
    const bool given_up = begun && tc.given_up;
    if (given_up) {
      ASSERT_TRUE(pg.write_error);
      EXPECT_NE(pg.write_error->what().find("did not read the rest of it within 300ms"),
                std::string::npos)
          << pg.write_error->what();
    } else if (begun) {
      // Written whole once the child read again; its answer may be there before the read.
      EXPECT_FALSE(pg.write_error) << pg.write_error->what();
      if (pg.answer) {
        EXPECT_NE(pg.answer->result.find("big G"), std::string::npos);
      } else {
        ASSERT_TRUE(pg.read_error);
        EXPECT_TRUE(base::Is(*pg.read_error, base::ErrorKind::kDeadlineExceeded));
      }
    }
    const Caller b{"B", JsonRpcId::Number(3), std::nullopt, ""};
    auto pb = Relay(*child.fwd, b, ToolCall(b, "ok"), Budget());
    if (given_up) {
      EXPECT_TRUE(pb.write_error);
      ASSERT_TRUE(WaitFor([&] {
        return ChildReadMatches(child.log,
                                [](const nlohmann::json& r) { return r.contains("eof"); });
      }));
      // What the child read after the pause: half a line, then the end; nothing after it.
      auto read = ChildRead(child.log);
      ASSERT_GE(read.size(), 2u);
      EXPECT_TRUE(read.back().contains("eof"));
      for (size_t i = 0; i + 2 < read.size(); ++i) EXPECT_FALSE(read[i].contains("bad")) << i;
      if (read[read.size() - 2].contains("bad")) {
        EXPECT_FALSE(read[read.size() - 2]["newline"].get<bool>());
      }
    } else {
      ASSERT_TRUE(pb.answer) << (pb.read_error ? pb.read_error->what() : "");
      EXPECT_NE(pb.answer->result.find("ok B"), std::string::npos);
      EXPECT_FALSE(
          ChildReadMatches(child.log, [](const nlohmann::json& r) { return r.contains("bad"); }));
      EXPECT_EQ(CallIDs(child.log).size(), begun ? 3u : 2u);
    }
    EXPECT_TRUE(child.rec->stop(Budget()));
  }
}

// ---- the real stdio peer, through the container ----

class EverythingStdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    argv_ = testing::EverythingStdioArgv();
    if (argv_.empty()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
    auto cfg = std::make_shared<config::MCPConfig>();
    config::MCPChannelBinding b;
    b.channel = types::Channel("local");
    b.transport_kind = "stdio";
    b.command = "node everything stdio";
    b.command_args = argv_;
    cfg->channel_bindings = {b};
    // The top-level main target is a stdio one too, so the start-up probe skips it.
    cfg->transport_kind = "stdio";
    binding_ = b;
    app_ = di::App::New({
        di::Supply(cfg),
        di::Supply(std::make_shared<config::LoggingConfig>()),
        di::Supply(std::make_shared<structlog::Logger>(capture_)),
        di::Supply(telemetry::MeterProvider::New()),
        Module(),
        di::WithExit([](int) {}),
        di::Invoke([this](di::Resolver& r) -> base::Status {
          // What the dispatcher does for each configured binding.
          auto factory = r.Get<ChannelTransportFactory>();
          if (!factory) return base::Fail(factory.error());
          auto t = (*factory)->Build(binding_);
          if (!t) return base::Fail(t.error());
          forwarding_ = NewForwardingTransport(*t, true);
          if (NeedsSerializedForwarding(binding_)) {
            forwarding_ = NewSerializedForwardingTransport(forwarding_,
                                                           {"local", structlog::Logger(capture_)});
          }
          auto info = r.Get<ChannelStdioRuntimeInfoProvider>();
          if (!info) return base::Fail(info.error());
          info_ = *info;
          return base::Ok();
        }),
    });
    ASSERT_FALSE(app_->Err()) << app_->Err()->what();
    ASSERT_TRUE(app_->Start(Context::Background()));
  }
  void TearDown() override {
    if (!app_) return;
    int64_t pid = info_ ? info_->StdioRuntimeInfo(types::Channel("local")).first.pid : 0;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(app_->Stop(ctx));
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(Alive(pid)) << "the child outlived the stop";
    app_.reset();
  }

  // Writes msg and reads until its response, collecting the notifications before it.
  Message Call(const Message& msg, std::vector<Message>* notes = nullptr) {
    auto conn = forwarding_->Connect(Context::Background());
    EXPECT_TRUE(conn);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto out = (*conn)->Write(ctx, HeaderMap{{"X-Request-Id", {"r"}}}, msg);
    EXPECT_TRUE(out.error) << out.error.error().what();
    EXPECT_EQ(out.status, 0);
    EXPECT_FALSE(out.headers.has_value());
    for (;;) {
      auto m = (*conn)->Read(ctx);
      if (!m) {
        ADD_FAILURE() << m.error().what();
        return {};
      }
      if (m->IsResponse()) return *m;
      if (notes && m->IsNotification()) notes->push_back(*m);
    }
  }

  // The everything server's long-running tool, with a progress token.
  static Message LongRunning(JsonRpcId id, const std::string& duration, int steps) {
    return mcp::NewCall(std::move(id), "tools/call",
                        R"({"name":"trigger-long-running-operation","arguments":{"duration":)" +
                            duration + R"(,"steps":)" + std::to_string(steps) +
                            R"(},"_meta":{"progressToken":"tok"}})");
  }

  void Initialize(const std::string& capabilities = "{}") {
    auto init =
        Call(mcp::NewCall(JsonRpcId::Number(1), "initialize",
                          R"({"protocolVersion":"2025-06-18","capabilities":)" + capabilities +
                              R"(,"clientInfo":{"name":"t","version":"1"}})"));
    EXPECT_EQ(init.id, JsonRpcId::Number(1));
    auto conn = *forwarding_->Connect(Context::Background());
    EXPECT_TRUE(conn->Write(Context::Background(), std::nullopt,
                            mcp::NewNotification("notifications/initialized", "{}"))
                    .error);
  }

  std::vector<std::string> argv_;
  config::MCPChannelBinding binding_;
  std::shared_ptr<testing::CaptureHandler> capture_ = std::make_shared<testing::CaptureHandler>();
  std::unique_ptr<di::App> app_;
  std::shared_ptr<ForwardingTransport> forwarding_;
  std::shared_ptr<ChannelStdioRuntimeInfoProvider> info_;
};

TEST_F(EverythingStdioTest, ProgressNotificationsBeforeTheFinalResponse) {
  Initialize();
  std::vector<Message> notes;
  auto resp = Call(LongRunning(JsonRpcId::Number(2), "0.3", 3), &notes);
  EXPECT_EQ(resp.id, JsonRpcId::Number(2));
  EXPECT_NE(resp.result.find("Long running operation completed"), std::string::npos) << resp.result;
  int progress = 0;
  for (const auto& n : notes) progress += n.method == "notifications/progress";
  EXPECT_EQ(progress, 3);
  auto [info, known] = info_->StdioRuntimeInfo(types::Channel("local"));
  EXPECT_TRUE(known);
  EXPECT_EQ(info.command, "node everything stdio");
}

TEST_F(EverythingStdioTest, TenConcurrentCallsGetTheirOwnAnswers) {
  Initialize();
  std::vector<Message> answers(10);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([this, i, &answers] {
        answers[i] = Call(mcp::NewCall(
            JsonRpcId::Number(100 + i), "tools/call",
            R"({"name":"echo","arguments":{"message":"m)" + std::to_string(i) + R"("}})"));
      });
    }
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(answers[i].id, JsonRpcId::Number(100 + i));
    EXPECT_NE(answers[i].result.find("Echo: m" + std::to_string(i) + "\""), std::string::npos)
        << answers[i].result;
  }
}

// issue 52 decided: the server's request (here roots/list, which it sends after initialize
// to a client that declares roots) is refused on the spot and the channel goes on; a caller's
// cancellation ends its call at once and the next call is answered.
TEST_F(EverythingStdioTest, AServerRequestOrACancellationCostsOnlyItsCall) {
  Initialize(R"({"roots":{"listChanged":true}})");
  // A call that runs while the server asks.
  std::vector<Message> notes;
  auto resp = Call(LongRunning(JsonRpcId::Number(2), "1", 2), &notes);
  EXPECT_NE(resp.result.find("Long running operation completed"), std::string::npos) << resp.result;
  ASSERT_TRUE(WaitFor([&] {
    return !capture_
                ->WithMessage(
                    "refused a request from the MCP server: not supported through the agent")
                .empty();
  }));
  EXPECT_EQ(
      capture_
          ->WithMessage("refused a request from the MCP server: not supported through the agent")[0]
          .Attr("method"),
      "roots/list");

  // A long call cancelled by its caller.
  auto conn = *forwarding_->Connect(Context::Background());
  const HeaderMap session{{"Mcp-Session-Id", {"sess-A"}}};
  ASSERT_TRUE(
      conn->Write(Context::Background(), session, LongRunning(JsonRpcId::String("long"), "30", 30))
          .error);
  std::optional<base::Error> ended;
  std::jthread reader([&] {
    for (;;) {
      auto m = conn->Read(Context::Background());
      if (!m) {
        ended = m.error();
        return;
      }
      if (m->IsResponse()) return;
    }
  });
  auto canceller = *forwarding_->Connect(Context::Background());
  EXPECT_TRUE(canceller
                  ->Write(Context::Background(), session,
                          mcp::NewNotification("notifications/cancelled",
                                               R"({"requestId":"long","reason":"user"})"))
                  .error);
  reader.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->what(), "the caller cancelled the call");
  (void)conn->Close();

  for (int i = 0; i < 3; ++i) {
    auto echo = Call(mcp::NewCall(JsonRpcId::Number(10 + i), "tools/call",
                                  R"({"name":"echo","arguments":{"message":"after"}})"));
    EXPECT_EQ(echo.id, JsonRpcId::Number(10 + i));
    EXPECT_NE(echo.result.find("Echo: after"), std::string::npos) << echo.result;
  }
}

}  // namespace
}  // namespace grellix::mcpclient
