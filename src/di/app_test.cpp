/*
 * Checks hook order, roll-back, budgets and signal handling of the application, first within the
 * test process and then in real child processes. Most tests let hooks write to a Recorder and
 * compare its items with the expected order, while a CapturingLogger keeps the events. The Harness
 * swaps in fake signals and an exit function that returns, so that Run can be watched to its end.
 * The process tests use real signals and the default exit, and judge by exit status, stderr or a
 * log file.
 */
#include "di/app.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>

#include "di/internal/test_support.h"
#include "di/structured_logger.h"
#include "structlog/handler.h"
#include "structlog/logger.h"
#include "structlog/writer.h"

namespace grellix::di {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using ::testing::ElementsAre;
using testing::FakeSignals;
using ::testing::HasSubstr;
using testing::Recorder;
using testing::RecordingHook;

// Keeps events in memory, so a test can count them and nothing is printed.
Option Quiet(const std::shared_ptr<CapturingLogger>& log) {
  return WithLogger([log] { return log; });
}

// Appends hooks from a start-up action, as a constructor would.
Option Hooks(std::vector<Hook> hooks) {
  // The hooks travel inside the action and are appended while App::New runs, so their order
  // follows the order of the actions.
  return Invoke([hooks = std::move(hooks)](Resolver& r) {
    for (const auto& h : hooks) r.Lifecycle()->Append(h);
  });
}

// Records the call before failing, so a test can tell a hook that failed from one that never ran.
// The recorder is held by reference and must outlive the app.
HookFn Failing(Recorder& rec, std::string what, std::string text) {
  return [&rec, what, text](const base::Context&) -> base::Status {
    rec.Add(what);
    return base::Fail(text);
  };
}

// A hook that blocks until released (or its test ends).
class Gate {
 public:
  // Ignores its context, so the end of a budget does not free it; only Open does.
  HookFn Hang(Recorder& rec, std::string what) {
    return [this, &rec, what](const base::Context&) -> base::Status {
      rec.Add(what);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
      return base::Ok();
    };
  }
  // The gate stays open, so a hook that arrives later passes straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(AppTest, StartsInOrderAndStopsInReverse) {
  Recorder rec;
  auto log = std::make_shared<CapturingLogger>();
  // Hook b only stops and c only starts, so the expected order lacks start:b and stop:c. Hook e
  // joins the list while d is starting, which makes it the first to stop.
  auto app = App::New({
      Quiet(log),
      Hooks({RecordingHook(rec, "a"), RecordingHook(rec, "b", false, true),
             RecordingHook(rec, "c", true, false)}),
      Invoke([&rec](Resolver& r) {
        auto lc = r.Lifecycle();
        // A hook appended by a start hook still starts in the same run.
        lc->Append({"d",
                    [&rec, lc](const base::Context&) {
                      rec.Add("start:d");
                      lc->Append(RecordingHook(rec, "e"));
                      return base::Ok();
                    },
                    RecordingHook(rec, "d").on_stop});
      }),
  });
  ASSERT_FALSE(app->Err());
  ASSERT_TRUE(app->Start(base::Context::Background()));
  ASSERT_TRUE(app->Stop(base::Context::Background()));
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "start:c", "start:d", "start:e", "stop:e",
                                       "stop:d", "stop:b", "stop:a"));
  // A second stop has nothing left to stop.
  ASSERT_TRUE(app->Stop(base::Context::Background()));
  EXPECT_EQ(rec.Items().size(), 8u);
  auto started = log->OfType<OnStartExecuted>();
  // Five hooks but four events, since b has no start function to run.
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[0].hook, "a");
  // The caller names what was running when the hook was appended, here an action without a label
  // of its own.
  EXPECT_EQ(started[0].caller, "start-up action");
  EXPECT_EQ(log->OfType<Started>().size(), 1u);
}

TEST(AppTest, FailedStartRollsBackTheStartedHooks) {
  Recorder rec;
  auto log = std::make_shared<CapturingLogger>();
  auto app = App::New({
      Quiet(log),
      Hooks({RecordingHook(rec, "a"),
             RecordingHook(rec, "b", false, true),
             {"c", Failing(rec, "start:c", "listen tcp 127.0.0.1:80: address already in use"),
              RecordingHook(rec, "c").on_stop},
             RecordingHook(rec, "d")}),
  });
  auto st = app->Start(base::Context::Background());
  ASSERT_FALSE(st);
  // The roll-back had no error of its own, so the text is that of the failed hook alone.
  EXPECT_EQ(st.error().what(), "listen tcp 127.0.0.1:80: address already in use");
  // Hook c failed and does not get its stop call, b is stopped although it had nothing to start,
  // and d is never reached.
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "start:c", "stop:b", "stop:a"));
  EXPECT_EQ(log->OfType<RollingBack>().size(), 1u);
  ASSERT_EQ(log->OfType<RolledBack>().size(), 1u);
  EXPECT_FALSE(log->OfType<RolledBack>()[0].err);
  ASSERT_EQ(log->OfType<Started>().size(), 1u);
  EXPECT_TRUE(log->OfType<Started>()[0].err);
}

TEST(AppTest, FailingStopHookDoesNotKeepTheOthersFromStopping) {
  Recorder rec;
  auto log = std::make_shared<CapturingLogger>();
  auto app = App::New({
      Quiet(log),
      Hooks({RecordingHook(rec, "a"),
             {"b", nullptr, Failing(rec, "stop:b", "b: close failed")},
             {"c", nullptr, Failing(rec, "stop:c", "c: close failed")}}),
  });
  ASSERT_TRUE(app->Start(base::Context::Background()));
  auto st = app->Stop(base::Context::Background());
  ASSERT_FALSE(st);
  // Texts come in stop order, the reverse of registration, so c stands before b.
  EXPECT_EQ(st.error().what(), "c: close failed; b: close failed");
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "stop:c", "stop:b", "stop:a"));
}

// Run with everything a test needs to watch: a fake signal source and an exit that records.
struct Harness {
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  std::shared_ptr<FakeSignals> signals = std::make_shared<FakeSignals>();
  // Still -1 when the exit function was not called. Atomic because Run may be on another thread
  // than the check.
  std::atomic<int> exit_code{-1};

  std::vector<Option> Options(std::vector<Option> extra) {
    std::vector<Option> opts = {Quiet(log), WithSignalSource(signals),
                                WithExit([this](int code) { exit_code = code; }), StartTimeout(10s),
                                StopTimeout(10s)};
    // The extra options go last and the last setting wins, so a test can replace the 10 second
    // budgets with shorter ones.
    for (auto& o : extra) opts.push_back(std::move(o));
    return opts;
  }
};

TEST(AppTest, SignalStopsARunningApp) {
  for (int sig : {SIGTERM, SIGINT}) {
    Recorder rec;
    Harness h;
    auto app = App::New(h.Options({
        StartTimeout(10s),
        StopTimeout(10s),
        Hooks({RecordingHook(rec, "a"), RecordingHook(rec, "b")}),
    }));
    // Run blocks until a stop reason arrives, so it gets a thread of its own here.
    auto run = std::async(std::launch::async, [&] { return app->Run(); });
    // A signal during start is served once the start is over.
    h.signals->Send(sig);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    auto st = run.get();
    EXPECT_TRUE(st) << st.error().what();
    // A clean stop returns from Run without calling the exit function.
    EXPECT_EQ(h.exit_code, -1);
    EXPECT_THAT(rec.Items(), ElementsAre("start:a", "start:b", "stop:b", "stop:a"));
    auto stopping = h.log->OfType<Stopping>();
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_EQ(stopping[0].signal, SignalName(sig));
  }
}

TEST(AppTest, ShutdownerStopsARunningApp) {
  Recorder rec;
  Harness h;
  auto app = App::New(h.Options({
      Invoke([&rec](Resolver& r) -> base::Status {
        auto shutdowner = r.Get<Shutdowner>();
        if (!shutdowner) return base::Fail(shutdowner.error());
        r.Lifecycle()->Append({"quit", [&rec, s = *shutdowner](const base::Context&) {
                                 rec.Add("start:quit");
                                 // Asks for the stop while the start is still going on. The reason
                                 // is kept, so Run finds it as soon as it begins to wait.
                                 s->Shutdown();
                                 return base::Ok();
                               }});
        return base::Ok();
      }),
  }));
  EXPECT_TRUE(app->Run());
  EXPECT_THAT(rec.Items(), ElementsAre("start:quit"));
  EXPECT_EQ(h.log->OfType<Stopping>().at(0).signal, "shutdown");
}

TEST(AppTest, RunExitsWithStatusOneOnFailures) {
  struct Case {
    std::string label;
    std::vector<Option> options;
    std::vector<std::string> want;
  };
  // No hook writes to rec_build; it is there to show that a failed build runs none.
  Recorder rec_build, rec_start, rec_stop;
  std::vector<Case> cases;
  cases.push_back({"build", {Error(base::Error::New("grellix config is nil"))}, {}});
  cases.push_back({"start",
                   {Hooks({RecordingHook(rec_start, "a"),
                           {"b", Failing(rec_start, "start:b", "b: boom"), nullptr}})},
                   {"start:a", "start:b", "stop:a"}});
  cases.push_back(
      {"stop",
       {Hooks({RecordingHook(rec_stop, "a"), {"b", nullptr, Failing(rec_stop, "stop:b", "b")}})},
       {"start:a", "stop:b", "stop:a"}});
  Recorder* recs[] = {&rec_build, &rec_start, &rec_stop};
  for (size_t i = 0; i < cases.size(); ++i) {
    Harness h;
    // Needed by the stop case, which must get through its start and into the stop. The other two
    // fail before Run waits for a signal.
    h.signals->Send(SIGTERM);
    auto app = App::New(h.Options(std::move(cases[i].options)));
    auto st = app->Run();
    ASSERT_FALSE(st) << cases[i].label;
    // The exit function only records, so Run goes on to return the error, and both carry status 1.
    EXPECT_EQ(st.error().ExitCode(), 1) << cases[i].label;
    EXPECT_EQ(h.exit_code, 1) << cases[i].label;
    EXPECT_EQ(recs[i]->Items(), cases[i].want) << cases[i].label;
  }
}

TEST(AppTest, StartOverrunExitsWithoutWaitingAndStopsWhatStarted) {
  Recorder rec;
  Gate gate;
  Harness h;
  // The hung hook uses up the 500ms. It was never counted as started, so the roll-back stops a
  // alone.
  auto app = App::New(h.Options({
      StartTimeout(500ms),
      Hooks({RecordingHook(rec, "a"),
             {"hung", gate.Hang(rec, "start:hung"), nullptr},
             RecordingHook(rec, "never")}),
  }));
  auto st = app->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(h.exit_code, 1);
  EXPECT_EQ(st.error().ExitCode(), 1);
  EXPECT_THAT(st.error().what(), HasSubstr("hook \"hung\" did not finish in time"));
  // The context's own error is still found inside the wrapped one.
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "start:hung", "stop:a"));
  // Must come before the reset, which joins the thread stuck in the hook.
  gate.Open();
  app.reset();  // joins the hook's thread
  // Once released, the worker sees that the start was given up, so it neither starts the last hook
  // nor stops a again.
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "start:hung", "stop:a"));
}

TEST(AppTest, StopOverrunExitsWithoutWaiting) {
  Recorder rec;
  Gate gate;
  Harness h;
  // Sent ahead so that Run passes from the start directly into the stop.
  h.signals->Send(SIGTERM);
  auto app = App::New(h.Options({
      StopTimeout(500ms),
      Hooks({RecordingHook(rec, "a"), {"hung", nullptr, gate.Hang(rec, "stop:hung")}}),
  }));
  auto st = app->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(h.exit_code, 1);
  EXPECT_THAT(st.error().what(), HasSubstr("hook \"hung\" did not finish in time"));
  // The hung hook was registered last and so stops first, and a has to wait behind it.
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "stop:hung"));
  gate.Open();
  app.reset();
  // The stop was given up: nothing after the hung hook runs.
  EXPECT_THAT(rec.Items(), ElementsAre("start:a", "stop:hung"));
}

TEST(AppTest, SignalHubDeliversToEverySubscriber) {
  auto source = std::make_shared<FakeSignals>();
  SignalHub hub(source);
  Recorder rec;
  // The returned subscription is what keeps a callback registered, so both are held in variables.
  auto s1 = hub.Subscribe([&](int sig) { rec.Add("one:" + SignalName(sig)); });
  auto s2 = hub.Subscribe([&](int sig) { rec.Add("two:" + SignalName(sig)); });
  hub.Start();
  source->Send(SIGINT);
  // Delivery happens on another thread, so this polls for at most 1000 times 5ms, about five
  // seconds.
  for (int i = 0; i < 1000 && rec.Items().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  // With the second subscription gone, SIGTERM adds one item, for three in all.
  s2.Reset();
  source->Send(SIGTERM);
  for (int i = 0; i < 1000 && rec.Items().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  hub.Stop();
  EXPECT_THAT(rec.Items(), ElementsAre("one:SIGINT", "two:SIGINT", "one:SIGTERM"));
}

// The real process: stop signals blocked first, then sigwait on the container's thread.
class AppProcessTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child, where a bare fork would copy a
  // process that may already have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Body of a child process. Its exit status tells the outcomes apart: 0 for a clean stop, 2 for a
// failed run, 3 when the signals could not be blocked.
void RunUntilSignal(int sig) {
  // Comes before any thread is made, because new threads inherit the signal mask. An unblocked
  // SIGTERM would end the process by its default action.
  if (!BlockStopSignals()) std::_Exit(3);
  // Writes to stderr directly, as that is the stream a death test matches against.
  auto write = [](std::string_view s) { (void)::write(2, s.data(), s.size()); };
  auto hook = [&](std::string name) {
    return Hook{name,
                [=](const base::Context&) {
                  write("start:" + name + "\n");
                  return base::Ok();
                },
                [=](const base::Context&) {
                  write("stop:" + name + "\n");
                  return base::Ok();
                }};
  };
  // The event logger drops its text, so the hook lines follow each other on stderr without event
  // lines between them, as the expected pattern needs.
  auto app = App::New({
      WithLogger([] { return NewTextEventLogger([](std::string_view) {}); }),
      Hooks({hook("a"),
             hook("b"),
             {"raise",
              [sig](const base::Context&) {
                // The signal arrives during the start; being blocked, it stays pending until the
                // container's thread takes it.
                kill(getpid(), sig);
                return base::Ok();
              }}}),
  });
  auto st = app->Run();
  write(st ? "clean stop\n" : "failed\n");
  // Destroyed by hand because std::exit does not run the destructors of local variables.
  app.reset();
  std::exit(st ? 0 : 2);
}

TEST_F(AppProcessTest, RealSignalsStopTheApp) {
  EXPECT_EXIT(RunUntilSignal(SIGTERM), ::testing::ExitedWithCode(0),
              "start:a\nstart:b\nstop:b\nstop:a\nclean stop");
  EXPECT_EXIT(RunUntilSignal(SIGINT), ::testing::ExitedWithCode(0),
              "start:a\nstart:b\nstop:b\nstop:a\nclean stop");
}

TEST_F(AppProcessTest, OverrunEndsTheProcessWithStatusOne) {
  auto body = [] {
    if (!BlockStopSignals()) std::_Exit(3);
    // Without a logger option the events go to stderr as text, which is where the expected message
    // is looked for.
    auto app = App::New({
        StartTimeout(100ms),
        Hooks({{"hung",
                [](const base::Context&) {
                  // Never returns, so a wait for this hook would hang the test. The child can only
                  // end in time if the overrun skips the join.
                  for (;;) std::this_thread::sleep_for(1s);
                  return base::Ok();
                }}}),
    });
    (void)app->Run();
    std::_Exit(4);  // not reached: the container ends the process
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "hook \"hung\" did not finish in time");
}

// issue 73: a stop past its budget ends the process at once, and the record that says why
// reaches the log file too, behind a backlog of records its drain has still to write: every
// sink writer gets the exit's bounded flush. Twenty runs.
TEST_F(AppProcessTest, AnOverrunsRecordReachesTheLogFile) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // The same name in the child, which runs the test again from its start.
    const std::string path = ::testing::TempDir() + "overrun_record_" + std::to_string(i) + ".log";
    ::unlink(path.c_str());
    auto body = [&] {
      if (!BlockStopSignals()) std::_Exit(3);
      // Opened in the child, and emptied first so that the file holds this run's records only.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) std::_Exit(5);
      structlog::Logger log(structlog::NewJSONHandler(
          structlog::SinkWriter::New(fd, {.name = "log file", .owns_fd = true}), {}));
      // The start hook raises SIGTERM, so Run goes straight to the stop, where the 100ms budget
      // runs out in the hook that never returns.
      auto app = App::New({
          WithLogger([log] { return std::make_shared<StructuredEventLogger>(log); }),
          StopTimeout(100ms),
          Hooks({{"hung",
                  [](const base::Context&) {
                    (void)::kill(::getpid(), SIGTERM);
                    return base::Ok();
                  },
                  [log](const base::Context&) {
                    const std::string pad(300, 'p');
                    // 2000 records with 300 bytes of padding each make at least 600,000 bytes for
                    // the drain to write, with the record of the overrun queued behind them.
                    for (int r = 0; r < 2000; ++r) {
                      log.Info(base::Context(), "backlog", {structlog::String("pad", pad)});
                    }
                    for (;;) std::this_thread::sleep_for(1s);
                    return base::Ok();
                  }}}),
      });
      (void)app->Run();
      std::_Exit(4);  // not reached: the container ends the process
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "");
    // Read by the parent after the child has ended, so whatever is in the file was written before
    // the exit.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both texts must be there: the event that the stop failed, and the reason with it. On a miss,
    // the file's size shows how far the drain got.
    EXPECT_NE(text.find("\"msg\":\"stop failed\""), std::string::npos) << text.size() << " bytes";
    EXPECT_NE(text.find("did not finish in time"), std::string::npos);
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace grellix::di
