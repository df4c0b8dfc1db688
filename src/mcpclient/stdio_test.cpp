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
       "sh -c 'exit 3' --token [REDACTED] -H 'Authorization: Bearer [REDACTED]"},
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
       "/bin/sh -c exit 3; : --token [REDACTED] -H 'Authorization: Bearer [REDACTED]"},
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
  auto cfg = Command("stubborn", Sh("trap '' TERM; while :; do sleep 0.05; done"));
  ASSERT_TRUE(rec->Transport(&cfg));
  ASSERT_TRUE(rec->start(Budget()));
  int64_t pid = rec->StdioRuntimeInfo().pid;
  std::this_thread::sleep_for(100ms);  // let the trap be set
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
                "while :; do sleep 0.05; done"));
  auto io = rec->Transport(&cfg);
  ASSERT_TRUE(io);
  ASSERT_TRUE(rec->start(Budget()));
  std::this_thread::sleep_for(100ms);
  signals_->Send(SIGINT);
  auto conn = *(*io)->Connect(Context::Background());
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
  }
}

TEST_F(StdioTest, OverLongLineFailsTheRead) {
  auto rec = Record("a");
  auto cfg = Command("long", Sh("head -c 17000000 /dev/zero | tr '\\0' a; sleep 30"));
  auto io = rec->Transport(&cfg);
  ASSERT_TRUE(io);
  ASSERT_TRUE(rec->start(Budget()));
  auto conn = *NewForwardingTransport(*io)->Connect(Context::Background());
  auto msg = conn->Read(Budget());
  ASSERT_FALSE(msg);
  EXPECT_FALSE(base::Is(msg.error(), base::ErrorKind::kDeadlineExceeded)) << msg.error().what();
  // The failed read closed the shared pipes; stop ends the child.
  ASSERT_TRUE(rec->stop(Budget()));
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
          forwarding_ = NewForwardingTransport(*t);
          if (NeedsSerializedForwarding(binding_)) {
            forwarding_ = NewSerializedForwardingTransport(forwarding_);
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

  void Initialize() {
    auto init = Call(mcp::NewCall(
        JsonRpcId::Number(1), "initialize",
        R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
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
  auto resp = Call(
      mcp::NewCall(
          JsonRpcId::Number(2), "tools/call",
          R"({"name":"trigger-long-running-operation","arguments":{"duration":0.3,"steps":3},"_meta":{"progressToken":"tok"}})"),
      &notes);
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

}  // namespace
}  // namespace grellix::mcpclient
