/*
 * Runs bridges against a scripted fake app-server, against programs that cannot start, or with no
 * child at all, and checks what a caller can see: returned errors, status, protocol state, events
 * and the processes left behind. A scenario string tells the fake how to depart from a normal
 * session, and fake.New builds the bridge from fake.options, so the tests change options before
 * that call. A good start sends three requests and one notification, which is why later checks
 * count four received lines and expect id 4 next. State that may change after a call has returned
 * is polled with Eventually; a check made without it demands that the work is already finished.
 */
#include "quarnappserver/bridge.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "di/app.h"
#include "quarnappserver/test_helpers.h"

extern char** environ;

namespace grellix::quarnappserver {
namespace {

using base::Context;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace test;  // NOLINT

TEST(BridgeTest, StartRunsTheHandshakeAndKeepsWhatItReturns) {
  FakeSetup fake;
  auto b = fake.New();
  auto [ctx, cancel] = Timeout(milliseconds(10000));
  ASSERT_TRUE(b->EnsureStarted(ctx));
  auto st = b->processStatus();
  EXPECT_TRUE(st.ready);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.starting);
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(st.last_error, "");
  EXPECT_NE(st.started_at, base::SystemTime{});

  // The protocol state is filled from the handshake's replies, so it can be read without waiting
  // once EnsureStarted has returned ok.
  auto p = b->protocolState();
  EXPECT_EQ(p.initialize,
            (InitializeInfo{"quarn-fake/0.0.0", "/nonexistent/.quarn", "unix", "linux"}));
  EXPECT_EQ(p.auth_method, "pellora");
  EXPECT_EQ(p.requires_auth, false);
  ASSERT_TRUE(p.account);
  EXPECT_EQ(*p.account, (Account{"pellora", "op@example.test", "plus"}));

  // The lines are compared as text, so member order counts as well as line order. The
  // `initialized` notification takes no id, which is why getAuthStatus has id 2 and not 3.
  EXPECT_EQ(
      fake.Received(),
      (std::vector<std::string>{
          R"({"id":1,"method":"initialize","params":{"capabilities":null,"clientInfo":{"name":"grellix-adminui","title":"grellix admin UI","version":"0.1.0"}}})",
          R"({"method":"initialized","params":{}})",
          R"({"id":2,"method":"getAuthStatus","params":{"includeToken":false,"refreshToken":false}})",
          R"({"id":3,"method":"account/read","params":{"refreshToken":false}})",
      }));
  // Replies that match a waiting request are not published, so the whole handshake leaves one
  // event behind.
  auto events = b->RecentEvents(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "lifecycle");
  EXPECT_EQ(events[0].method, "process/ready");
  EXPECT_EQ(events[0].summary, "quarn app-server ready");
  // Started once: a second call returns at once.
  EXPECT_TRUE(b->EnsureStarted(ctx));
  // The same pid shows that the second call found the running child and did not replace it.
  EXPECT_EQ(b->processStatus().pid, st.pid);
}

// Shows which handshake steps may fail. An error from initialize or account/read fails the start,
// while one from getAuthStatus is tolerated and leaves auth_method empty. What an earlier step
// stored outlives a later failure: when account/read fails, auth_method is still "pellora".
TEST(BridgeTest, HandshakeOutcomes) {
  struct Case {
    const char* scenario;
    std::string last_error;  // empty: the start succeeds
    std::string auth_method;
    std::optional<bool> requires_auth;
    bool account;
  };
  // requires_auth can come from either of two replies. In the third case getAuthStatus fails and
  // the value true has to come from account/read; in the fourth account/read fails and false has
  // to come from getAuthStatus. When initialize fails neither is asked and the value stays unset.
  const Case cases[] = {
      {"error=initialize:boom", "initialize: boom", "", std::nullopt, false},
      {"exit-after=initialize:0", "initialize: quarn app-server exited", "", std::nullopt, false},
      {"error=getAuthStatus:no status,logged-out", "", "", true, false},
      {"error=account/read:  no account  ", "account/read: no account", "pellora", false, false},
      {"logged-out", "", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeSetup fake(c.scenario);
    auto b = fake.New();
    // A failed handshake is retried until the wait ends, so the failing cases get a short deadline
    // of 300 ms to keep the test quick; the good ones get 10 s of room for a slow machine.
    auto [ctx, cancel] = Timeout(milliseconds(c.last_error.empty() ? 10000 : 300));
    auto st = b->EnsureStarted(ctx);
    if (c.last_error.empty()) {
      ASSERT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), "context deadline exceeded");
      EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kDeadlineExceeded));
      // The wait ends by its own deadline, which can pass while the first attempt is still
      // running, so the attempt's error is polled for.
      EXPECT_TRUE(Eventually([&] { return !b->processStatus().last_error.empty(); }));
      EXPECT_EQ(b->processStatus().last_error, c.last_error);
      // The error is recorded before its event is published.
      EXPECT_TRUE(Eventually([&] { return !EventsWith(*b, "process/error").empty(); }));
      auto errors = EventsWith(*b, "process/error");
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0].summary, c.last_error);
      EXPECT_EQ(errors[0].source, "lifecycle");
    }
    auto p = b->protocolState();
    EXPECT_EQ(p.auth_method, c.auth_method);
    EXPECT_EQ(p.requires_auth, c.requires_auth);
    EXPECT_EQ(p.account.has_value(), c.account);
  }
}

TEST(BridgeTest, TwoConcurrentEnsureStartedLaunchOneChild) {
  FakeSetup fake;
  auto b = fake.New();
  base::Status results[2];
  {
    // The threads are joined at the end of this block, before results is read. Each writes its own
    // element, so no lock is needed.
    std::jthread t0([&] { results[0] = b->EnsureStarted(Context::Background()); });
    std::jthread t1([&] { results[1] = b->EnsureStarted(Context::Background()); });
  }
  ASSERT_TRUE(results[0]);
  ASSERT_TRUE(results[1]);
  int initializes = 0;
  // The closing quote belongs to the search text: without it the `initialized` notification would
  // match too and one start would count as two.
  for (auto& line : fake.Received())
    initializes += line.find("\"initialize\"") != std::string::npos;
  EXPECT_EQ(initializes, 1);
  EXPECT_EQ(EventsWith(*b, "process/ready").size(), 1u);
}

// One JSON event per line, oldest first, for the messages of failed checks about retries.
std::string Dump(const std::vector<Event>& events) {
  std::string out;
  for (auto& e : events) out += MarshalEvent(e) + "\n";
  return out;
}

TEST(BridgeTest, AnExitingCommandIsRetriedWithPausesUntilTheContextEnds) {
  FakeSetup fake("exit-at-once=0");
  // With the first pause equal to the maximum the doubling has no effect, so the attempts are
  // evenly spaced and their number can be bounded below.
  fake.options.restart_backoff_initial = milliseconds(200);
  fake.options.restart_backoff_max = milliseconds(200);
  auto b = fake.New();
  auto [ctx, cancel] = Timeout(milliseconds(3000));
  auto st = b->EnsureStarted(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "context deadline exceeded");
  // Every attempt leaves an exit and a failed start; the one in progress may still finish.
  ASSERT_TRUE(Eventually([&] {
    // Comparing the two counts is meaningful only between attempts, hence the check of starting
    // first: in the middle of one, the exit may be published and the failed start not yet.
    return !b->processStatus().starting &&
           EventsWith(*b, "process/exited").size() == EventsWith(*b, "process/error").size();
  })) << Dump(b->RecentEvents(0));
  auto errors = EventsWith(*b, "process/error");
  auto exits = EventsWith(*b, "process/exited");
  // Two failures are the least that prove a retry; a single one would also fit a bridge that gives
  // up after its first attempt.
  ASSERT_GE(errors.size(), 2u) << Dump(b->RecentEvents(0));
  for (auto& e : errors) EXPECT_THAT(e.summary, StartsWith("initialize: "));
  // A child that exits with status 0 gives no reason of its own, so the general text stands in for
  // one; a non-zero status is reported as "exit status 3", for example.
  for (auto& e : exits) EXPECT_EQ(e.summary, "quarn app-server exited");
  // 200 ms between attempts, not a tight loop: at most 3000 / 200 + 1 attempts.
  EXPECT_LE(errors.size(), 16u) << Dump(b->RecentEvents(0));
  // A later caller starts again.
  auto [ctx2, cancel2] = Timeout(milliseconds(300));
  // 300 ms outlasts the 200 ms pause, so this wait reaches a new attempt even if the last one
  // failed just now. That attempt may end after the wait, so its failure is polled for.
  EXPECT_FALSE(b->EnsureStarted(ctx2));
  EXPECT_TRUE(Eventually([&] { return EventsWith(*b, "process/error").size() > errors.size(); }));
}

// A bridge whose PATH (the empty directory) holds neither quarn nor zsh: every start fails at
// launch, and the next waits the given pauses.
std::shared_ptr<Bridge> NewBridgeWithoutProgram(const TempDir& empty, milliseconds pause,
                                                milliseconds max_pause) {
  BridgeOptions o;
  // The lookup holds nothing but PATH, so no GRELLIX_ variable of the machine running the test can
  // choose another command.
  o.env = config::MapEnv({{"PATH", empty.path}});
  o.restart_backoff_initial = pause;
  o.restart_backoff_max = max_pause;
  return NewBridge(nullptr, {}, {}, o);
}

// issue 38: a launch that fails because the program is not there ends each wait at once; a
// later wait tries again.
TEST(BridgeTest, WithoutQuarnAndZshEveryAttemptFailsAtLaunch) {
  TempDir empty;
  auto b = NewBridgeWithoutProgram(empty, milliseconds(10), milliseconds(20));
  // The zsh fallback is chosen because quarn is not on PATH, without regard to whether zsh is
  // there. The failure therefore shows at launch, and under the name of zsh.
  EXPECT_EQ(b->commandConfig().command, "zsh");
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    // The 20 s are a limit that should not be reached. A wait that retried instead of ending would
    // run into it and return "context deadline exceeded", which the text check below rejects.
    auto [ctx, cancel] = Timeout(milliseconds(20000));
    auto st = b->EnsureStarted(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(),
              "start process: exec: \"zsh\": executable file not found in $PATH");
    // Counted without polling: a lasting failure has to be published before the wait it ends
    // returns. The second round expects 2, so a new wait does make a new attempt instead of
    // repeating the stored error.
    EXPECT_EQ(EventsWith(*b, "process/error").size(), attempt);
  }
  for (auto& e : b->RecentEvents(0)) {
    EXPECT_EQ(e.method, "process/error");
    EXPECT_EQ(e.summary, "start process: exec: \"zsh\": executable file not found in $PATH");
  }
}

// issue 41: a program given with a slash is started as itself, with zsh on PATH too: what no
// retry can start ends the wait at once, with the program's own name.
TEST(BridgeTest, AProgramGivenByItsPathEndsTheWaitWithItsOwnStartError) {
  TempDir dir;
  const char* path = std::getenv("PATH");
  const std::string system_path = path ? path : "/usr/bin:/bin";
  // zsh has to be reachable here, or a bridge that wrongly fell back to it would fail for lack of
  // zsh and the cases would say less.
  ASSERT_TRUE(base::LookPath("zsh", system_path)) << "scripts/setup installs zsh";
  // Writes a file, sets its mode and returns its path. The stream is a temporary that closes at
  // the end of its statement; Linux refuses to execute a file still open for writing, which would
  // change the error the garbage case expects.
  auto write = [&](const std::string& name, const std::string& text, std::filesystem::perms p) {
    std::ofstream(dir.File(name)) << text;
    std::filesystem::permissions(dir.File(name), p);
    return dir.File(name);
  };
  std::filesystem::create_directory(dir.File("adir"));
  const auto exec = std::filesystem::perms::owner_all;
  const auto plain = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // The two forms of the text tell where a start failed. A missing file, a directory or a missing
  // execute bit is found before the launch and reads `exec: "path": reason`. The garbage file
  // passes those checks and is refused by the system at execution, so it reads `fork/exec path:
  // reason`.
  struct Case {
    std::string program, error;
  } cases[] = {
      {dir.File("nothere"),
       "start process: exec: \"" + dir.File("nothere") + "\": no such file or directory"},
      {dir.File("adir"), "start process: exec: \"" + dir.File("adir") + "\": is a directory"},
      {write("noexec", "#!/bin/sh\nexit 0\n", plain),
       "start process: exec: \"" + dir.File("noexec") + "\": permission denied"},
      {write("garbage", "\x01\x02\x03\x04garbage\n", exec),
       "start process: fork/exec " + dir.File("garbage") + ": exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    BridgeOptions o;
    o.env = config::MapEnv({{"PATH", system_path}, {"GRELLIX_QUARN_APP_SERVER_CMD", c.program}});
    o.restart_backoff_initial = milliseconds(10);
    o.restart_backoff_max = milliseconds(20);
    auto b = NewBridge(nullptr, {}, {}, o);
    EXPECT_EQ(b->commandConfig().command, c.program);
    auto [ctx, cancel] = Timeout(milliseconds(20000));
    auto st = b->EnsureStarted(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.error);
    // One attempt: the wait was not spent on retries.
    EXPECT_EQ(EventsWith(*b, "process/error").size(), 1u) << Dump(b->RecentEvents(0));
  }
}

TEST(BridgeTest, ThePauseAfterAFailedStartIsNotStarting) {
  TempDir empty;
  // Equal pauses of 1.5 s leave a wide window after the first failure in which the next start
  // exists but has not begun its attempt.
  auto b = NewBridgeWithoutProgram(empty, milliseconds(1500), milliseconds(1500));
  // The first attempt fails at launch and ends its wait; the next wait holds its start in the
  // pause.
  auto [ctx, cancel] = Timeout(milliseconds(20000));
  EXPECT_FALSE(b->EnsureStarted(ctx));
  ASSERT_EQ(EventsWith(*b, "process/error").size(), 1u);
  // The lambda holds its own copies of the bridge reference and the context. The thread needs no
  // cancelling: the second launch failure ends its wait, and the jthread joins when the test
  // returns.
  std::jthread next([b, wait = ctx] { (void)b->EnsureStarted(wait); });
  // Twenty looks 20 ms apart cover about 400 ms, well inside the 1500 ms pause, so starting has to
  // read false in both views throughout.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(b->processStatus().starting);
    EXPECT_FALSE(b->Snapshot().starting);
    std::this_thread::sleep_for(milliseconds(20));
  }
  // The pause over, the pending start makes its attempt, and one start runs at a time.
  ASSERT_TRUE(Eventually([&] { return EventsWith(*b, "process/error").size() == 2; }));
  // A second start task running beside the first would add a third failure about now; the short
  // sleep gives it time to show.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(EventsWith(*b, "process/error").size(), 2u);
}

// issue 38: a start that no retry can change (the working directory or the program is not
// there or may not be used) ends the wait at once with its reason, as one attempt; a child
// that exits at once is still retried until the wait ends.
TEST(BridgeTest, AStartNoRetryCanChangeEndsTheWaitAtOnce) {
  TempDir dir;
  const std::string plain = dir.File("plain");
  std::ofstream(plain) << "x\n";
  const std::string unrunnable = dir.File("unrunnable");
  std::ofstream(unrunnable) << "#!/bin/sh\nexit 0\n";
  ::chmod(unrunnable.c_str(), 0644);
  // The script exists and is executable, yet the system answers "no such file or directory"
  // because its interpreter is missing. The bridge adds the interpreter's name to the error, since
  // the bare text would seem to deny a file that is plainly there.
  const std::string bad_interpreter = dir.File("bad-interpreter");
  std::ofstream(bad_interpreter) << "#!/nonexistent/interpreter\n";
  ::chmod(bad_interpreter.c_str(), 0755);
  // All cases but the last fail before a child can run, which a retry cannot change. In the last
  // one a child does run and exits with status 3; that counts as a passing failure and is retried.
  struct Case {
    std::string name, program, cwd, scenario;
    std::string error;  // empty: retried until the wait ends
  } cases[] = {
      {"missing directory", kFake, dir.File("missing"), "",
       "start process: chdir " + dir.File("missing") + ": no such file or directory"},
      {"file in place of the directory", kFake, plain, "",
       "start process: chdir " + plain + ": not a directory"},
      {"missing program", dir.File("missing-quarn"), dir.path, "",
       "start process: exec: \"" + dir.File("missing-quarn") + "\": no such file or directory"},
      {"program not executable", unrunnable, dir.path, "",
       "start process: exec: \"" + unrunnable + "\": permission denied"},
      {"missing interpreter", bad_interpreter, dir.path, "",
       "start process: fork/exec " + bad_interpreter +
           ": no such file or directory (the interpreter its first line names, "
           "\"/nonexistent/interpreter\", is missing)"},
      {"child that exits", kFake, dir.path, "exit-at-once=3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake(c.scenario);
    // A command given in the options takes the place of the one computed from the environment, and
    // it is the way to set the working directory of each case.
    fake.options.command = CommandConfig{c.program, {"app-server"}, c.cwd};
    // Far longer than a failing launch takes; a retried start runs into it, after room for
    // more than one attempt on a loaded machine.
    fake.options.start_wait = c.error.empty() ? milliseconds(5000) : milliseconds(15000);
    auto b = fake.New();
    // The context has no deadline, so start_wait alone limits the wait. The "context deadline
    // exceeded" of the retried case therefore comes from the option and not from the caller.
    auto st = b->EnsureStarted(Context::Background());
    ASSERT_FALSE(st);
    // When start_wait ends the wait, an attempt may still be under way; the events are counted
    // after it has finished.
    ASSERT_TRUE(Eventually([&] { return !b->processStatus().starting; }));
    auto errors = EventsWith(*b, "process/error");
    if (c.error.empty()) {
      EXPECT_EQ(st.error().what(), "context deadline exceeded");
      EXPECT_GE(errors.size(), 2u) << Dump(b->RecentEvents(0));
      continue;
    }
    EXPECT_EQ(st.error().what(), c.error);
    EXPECT_EQ(b->processStatus().last_error, c.error);
    ASSERT_EQ(errors.size(), 1u) << Dump(b->RecentEvents(0));
    EXPECT_EQ(errors[0].summary, c.error);
    // Later waits, concurrent ones too, end the same way.
    std::vector<std::string> seen(3);
    {
      std::vector<std::jthread> waits;
      // seen has its full size before the threads start, so the references stay valid, and each
      // thread writes one element. The inner block joins them before the texts are read.
      for (auto& text : seen) {
        waits.emplace_back([&] {
          auto again = b->EnsureStarted(Context::Background());
          text = again ? "ok" : again.error().what();
        });
      }
    }
    for (const auto& text : seen) EXPECT_EQ(text, c.error);
  }
}

TEST(BridgeTest, EventRingKeepsTheNewest512) {
  // Publishing and reading events need no child, so a bridge that was not started is enough here
  // and in the other tests of the event store.
  auto b = NewBridge();
  for (int i = 0; i < 3; ++i) b->publish(Event{.source = "lifecycle", .method = "m"});
  // Before the ring is full, a request for more events than it holds returns those there are,
  // without empty slots: 3 for n = 5.
  EXPECT_EQ(b->RecentEvents(5).size(), 3u);
  for (int i = 3; i < 600; ++i) b->publish(Event{.source = "lifecycle", .method = "m"});
  struct Case {
    int n;
    size_t size;
    int64_t first;
  };
  // After 600 events the ring holds the numbers 600 - 512 + 1 = 89 to 600. Zero, a negative n and
  // one above 512 all give these 512; n = 5 gives 596 to 600.
  for (auto c : {Case{0, 512, 89}, Case{-1, 512, 89}, Case{1000, 512, 89}, Case{5, 5, 596}}) {
    SCOPED_TRACE(c.n);
    auto events = b->RecentEvents(c.n);
    ASSERT_EQ(events.size(), c.size);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].seq, c.first + static_cast<int64_t>(i));
    }
    EXPECT_EQ(events.back().seq, 600);
  }
}

TEST(BridgeTest, ASilentSubscriberGetsTheFirst128) {
  auto b = NewBridge();
  b->publish(Event{.method = "before"});
  // The event published before this line has number 1 and is not delivered: a subscription has no
  // replay, and a reader who wants the past takes it from RecentEvents.
  auto events = b->Subscribe(Context::Background());
  for (int i = 0; i < 200; ++i) b->publish(Event{.method = "e"});
  std::vector<int64_t> seqs;
  while (auto e = events->TryReceive()) seqs.push_back(e->seq);
  // The 200 events have numbers 2 to 201. The queue takes 2 to 129 and the remaining 72 are
  // dropped for this subscriber, so a slow reader loses the newest events and does not hold up
  // publish.
  ASSERT_EQ(seqs.size(), 128u);
  EXPECT_EQ(seqs.front(), 2);
  EXPECT_EQ(seqs.back(), 129);
  b->publish(Event{.method = "after reading"});
  auto next = events->Receive(Context::Background());
  ASSERT_TRUE(next);
  // Reading made room again, so the next event arrives. The jump from 129 to 202 is how a reader
  // can notice the loss.
  EXPECT_EQ(next->seq, 202);
}

TEST(BridgeTest, ASubscriptionEndsWithItsContext) {
  auto b = NewBridge();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto events = b->Subscribe(ctx);
  b->publish(Event{.method = "one"});
  cancel();
  // The close is waited for before "two" is published; otherwise that event might still be queued
  // and the end would not be the second thing received.
  ASSERT_TRUE(Eventually([&] { return events->Closed(); }));
  b->publish(Event{.method = "two"});
  auto first = events->Receive(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "one");
  auto end = events->Receive(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::ErrorKind::kClosed));
}

TEST(BridgeTest, StderrTailKeepsTheNewest32) {
  FakeSetup fake("stderr=40,stderr-text=   ");
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  // Stderr is read apart from the handshake on stdout, so a ready bridge may not have seen these
  // lines yet. 41 is the blank line plus the 40 numbered ones.
  ASSERT_TRUE(Eventually([&] { return EventsWith(*b, "stderr").size() == 41; }));
  auto tail = b->RecentStderr(0);
  // Of 40 numbered lines the newest 32 stay, so the first one kept is 40 - 32 + 1 = 9.
  ASSERT_EQ(tail.size(), 32u);
  EXPECT_EQ(tail.front(), "fake stderr line 9");
  EXPECT_EQ(tail.back(), "fake stderr line 40");
  EXPECT_EQ(
      b->RecentStderr(5),
      (std::vector<std::string>{"fake stderr line 36", "fake stderr line 37", "fake stderr line 38",
                                "fake stderr line 39", "fake stderr line 40"}));
  // The blank line is published as read but not kept in the tail.
  auto blank = EventsWith(*b, "stderr").front();
  EXPECT_EQ(blank.summary, "   ");
  EXPECT_EQ(blank.payload, "\"   \"");
  EXPECT_EQ(blank.source, "stderr");
}

TEST(BridgeTest, ReplyIdsAsTextOrWithAFractionAnswerTheRequest) {
  for (const char* scenario : {"string-id", "float-id"}) {
    SCOPED_TRACE(scenario);
    FakeSetup fake(scenario);
    auto b = fake.New();
    auto r = b->request(Context::Background(), "thread/inject_items",
                        {{"items", nlohmann::json::array()}, {"threadId", "thr_1"}});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, "{}");
    // A reply whose id matched no waiting request would be published as an event with an empty
    // method; finding none shows that the id was recognised in this form.
    EXPECT_TRUE(EventsWith(*b, "").empty());
  }
}

TEST(BridgeTest, ALateReplyBecomesANotificationEventWithoutMethod) {
  FakeSetup fake("late=thread/inject_items:300");
  auto b = fake.New();
  // Starting first keeps the start out of the 50 ms below, so that this time is spent on the
  // request alone.
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  auto [ctx, cancel] = Timeout(milliseconds(50));
  auto r = b->request(ctx, "thread/inject_items", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "context deadline exceeded");
  // The request gave up at 50 ms and its id is no longer waited for, so the reply sent after 300
  // ms finds no owner. Its line is kept as the event's payload, with id 4 because the handshake
  // used 1 to 3.
  ASSERT_TRUE(Eventually([&] { return !EventsWith(*b, "").empty(); }));
  auto late = EventsWith(*b, "").front();
  EXPECT_EQ(late.source, "notification");
  EXPECT_EQ(late.summary, "");
  EXPECT_EQ(late.payload, R"({"id":4,"result":{}})");
}

TEST(BridgeTest, ALineWithAMethodIsNeverAReply) {
  FakeSetup fake("server-request=thread/inject_items");
  auto b = fake.New();
  auto r = b->request(Context::Background(), "thread/inject_items", nlohmann::json::object());
  ASSERT_TRUE(r) << r.error().what();
  // The line with a method arrives while this request waits; taken for its reply, it would have
  // ended the wait with something other than the fake's empty result.
  EXPECT_EQ(*r, "{}");
  auto asked = EventsWith(*b, "item/commandExecution/requestApproval");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].source, "notification");
  EXPECT_EQ(asked[0].summary, "item/commandExecution/requestApproval");
}

TEST(BridgeTest, NotificationsBecomeGenericEvents) {
  FakeSetup fake("notify=custom/thing");
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return !EventsWith(*b, "custom/thing").empty(); }));
  auto e = EventsWith(*b, "custom/thing").front();
  EXPECT_EQ(e.source, "notification");
  EXPECT_EQ(e.summary, "custom/thing");
  // The three ids are copied out of the notification's params, so a reader can filter events by
  // thread, turn or item without parsing the payload.
  EXPECT_EQ(e.thread_id, "thr_1");
  EXPECT_EQ(e.turn_id, "turn_1");
  EXPECT_EQ(e.item_id, "item_1");
  EXPECT_EQ(
      e.payload,
      R"({"method":"custom/thing","params":{"itemId":"item_1","threadId":"thr_1","turnId":"turn_1"}})");
}

TEST(BridgeTest, StageRequestErrorExamples) {
  {
    FakeSetup fake("error=thread/start:bad cwd");
    auto b = fake.New();
    auto r = b->request(Context::Background(), "thread/start", nlohmann::json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "thread/start: bad cwd");
    // The request's error already begins with "thread/start: ". That prefix is removed before
    // "thread/start failed: " is put in front, so the method is not named twice.
    auto staged = b->stageRequestError("thread/start", std::chrono::seconds(120), r.error());
    EXPECT_EQ(staged.what(),
              "thread/start failed: bad cwd; recent bridge events: process/ready quarn app-server "
              "ready");
    EXPECT_FALSE(base::Is(staged, base::ErrorKind::kDeadlineExceeded));
  }
  {
    FakeSetup fake("stderr-text=warn x,missing=thread/start");
    auto b = fake.New();
    ASSERT_TRUE(b->EnsureStarted(Context::Background()));
    // The expected text below includes the stderr line, which may arrive after the bridge is
    // ready, so it is waited for before the request fails.
    ASSERT_TRUE(Eventually([&] { return !b->RecentStderr(0).empty(); }));
    // The timeout is taken before the request and is there for the message. With no deadline on
    // the context it is the full 120 s, shown as 2m0s, although the wait below ends after 100 ms.
    auto timeout = Bridge::boundedTimeout(Context::Background(), std::chrono::seconds(120));
    // The caller's 120 s, shortened here by the context: the wait ends the same way.
    auto [ctx, cancel] = Timeout(milliseconds(100));
    auto r = b->request(ctx, "thread/start", nlohmann::json::object());
    ASSERT_FALSE(r);
    auto staged = b->stageRequestError("thread/start", timeout, r.error());
    EXPECT_EQ(staged.what(),
              "thread/start timed out after 2m0s: context deadline exceeded; recent stderr: warn "
              "x; recent bridge events: process/ready quarn app-server ready");
    EXPECT_TRUE(base::Is(staged, base::ErrorKind::kDeadlineExceeded));
  }
}

TEST(BridgeTest, StageRequestErrorTable) {
  auto b = NewBridge();
  struct Case {
    const char* name;
    base::Error err;
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  // The method prefix is removed with the spaces around the rest, and other text is left whole.
  // The wording follows the error's kind: a wrapped deadline is still "timed out", a cancellation
  // is "failed". 4,997,600 microseconds are 4997.6 ms, rounded to 4998 ms and shown as 4.998s.
  const Case cases[] = {
      {"prefix removed", base::Error::New("turn/start:   no thread "), std::chrono::seconds(1),
       "turn/start failed: no thread"},
      {"other text kept", base::Error::New("write request: broken pipe"), std::chrono::seconds(1),
       "turn/start failed: write request: broken pipe"},
      {"deadline rounded to the millisecond", base::DeadlineExceededError(),
       std::chrono::microseconds(4997600),
       "turn/start timed out after 4.998s: context deadline exceeded"},
      {"zero timeout", base::Error::Wrap(base::DeadlineExceededError(), "write request"),
       std::chrono::nanoseconds(0),
       "turn/start timed out after 0s: write request: context deadline exceeded"},
      {"canceled is a failure", base::CanceledError(), std::chrono::seconds(1),
       "turn/start failed: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b->stageRequestError("turn/start", c.timeout, c.err).what(), c.want);
  }
  EXPECT_TRUE(b->stageRequestError("turn/start", std::chrono::seconds(1), base::Status()));
  // Nothing was published and no stderr was read, so the summary is empty; this is why the texts
  // above end without a diagnostics part.
  EXPECT_EQ(b->RecentDiagnosticSummary(6), "");
}

TEST(BridgeTest, RecentDiagnosticSummaryEntries) {
  auto b = NewBridge();
  b->publish(
      Event{.source = "lifecycle", .method = "process/error", .summary = "start process: x"});
  b->publish(Event{.source = "stderr", .method = "stderr", .summary = "skipped"});
  b->publish(Event{.source = "notification", .method = "turn/started", .summary = "turn/started"});
  b->publish(Event{.source = "notification", .method = " ", .summary = " only summary "});
  b->publish(Event{.source = "notification"});
  // The stderr event is left out, a method equal to its summary is written once, a blank method
  // leaves the trimmed summary, and an event with neither adds nothing. There is no "recent
  // stderr" part because publish does not fill the stderr tail.
  EXPECT_EQ(b->RecentDiagnosticSummary(0),
            "recent bridge events: process/error start process: x | turn/started | only summary");
  // The limit counts events before blank ones are dropped: the newest two are the one with a
  // summary alone and the empty one, so a single entry is left.
  EXPECT_EQ(b->RecentDiagnosticSummary(2), "recent bridge events: only summary");
}

TEST(BridgeTest, BoundedTimeout) {
  const auto max = std::chrono::seconds(120);
  EXPECT_EQ(Bridge::boundedTimeout(Context::Background(), max), max);
  // A default-constructed context has no deadline either and gives the maximum.
  EXPECT_EQ(Bridge::boundedTimeout(Context(), max), max);
  auto [soon, c1] = Timeout(milliseconds(1000));
  auto left = Bridge::boundedTimeout(soon, max);
  EXPECT_GT(left, std::chrono::nanoseconds::zero());
  EXPECT_LE(left, milliseconds(1000));
  auto [late, c2] = Context::WithTimeout(Context::Background(), std::chrono::hours(1));
  EXPECT_EQ(Bridge::boundedTimeout(late, max), max);
  auto [past, c3] = Timeout(milliseconds(0));
  // A deadline already passed gives zero and not a negative time, so the result can be used as a
  // duration as it is.
  EXPECT_EQ(Bridge::boundedTimeout(past, max), std::chrono::nanoseconds::zero());
}

TEST(BridgeTest, GarbageOnStdoutBecomesDecodeErrors) {
  FakeSetup fake("garbage");
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  // Read without polling: the three lines have to be handled by the time the start succeeds, and
  // they must not disturb the handshake.
  auto errors = EventsWith(*b, "decode/error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].source, "stdout");
  EXPECT_EQ(errors[0].summary, "this is not json");
  EXPECT_EQ(errors[0].payload, "\"this is not json\"");
  // The payload has to be valid JSON whatever the child wrote, so the control byte is escaped and
  // each of the two invalid bytes becomes the replacement character.
  EXPECT_EQ(errors[1].payload, "\"\\u0001\\ufffd\\ufffd garbage {\"");
  // This line is valid JSON but not an object, so it cannot be a message and is reported in the
  // same way as broken text.
  EXPECT_EQ(errors[2].summary, "[1,2,3]");
}

TEST(BridgeTest, AnOverLongStdoutLineIsSkippedAndReadingGoesOn) {
  // (8 << 20) + 1 is 8,388,609 bytes, one more than the default stdout_max_line. The long line
  // goes out ahead of the reply, so the request succeeds only if reading resumes at the next line.
  FakeSetup fake("long-line-before=thread/inject_items:" + std::to_string((8 << 20) + 1));
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  auto r = b->request(Context::Background(), "thread/inject_items", nlohmann::json::object());
  ASSERT_TRUE(r) << r.error().what();
  // The skipped line is recorded in last_error although the child stays ready, so a non-empty
  // last_error does not by itself mean that the app-server is down.
  EXPECT_EQ(b->processStatus().last_error, "stdout read failed: token too long");
  EXPECT_TRUE(b->processStatus().ready);
}

TEST(BridgeTest, ALineAtTheLimitIsRead) {
  FakeSetup fake("long-line-before=thread/inject_items:100000");
  // The limit is inclusive: a line of exactly 100000 bytes is handed on. It is not a message, so
  // it ends as one decode error, and last_error stays empty.
  fake.options.stdout_max_line = 100000;
  auto b = fake.New();
  ASSERT_TRUE(b->request(Context::Background(), "thread/inject_items", nlohmann::json::object()));
  EXPECT_EQ(b->processStatus().last_error, "");
  ASSERT_EQ(EventsWith(*b, "decode/error").size(), 1u);
}

TEST(BridgeTest, AChildThatExitsMidRequestFailsTheWaitingRequest) {
  FakeSetup fake("exit-after=thread/start:3");
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  auto pid = b->processStatus().pid;
  auto r = b->request(Context::Background(), "thread/start", nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "thread/start: quarn app-server exited");
  // The request can fail before the exit has been fully recorded, so the exit event is awaited
  // before the status is read.
  ASSERT_TRUE(Eventually([&] { return !EventsWith(*b, "process/exited").empty(); }));
  auto st = b->processStatus();
  EXPECT_FALSE(st.ready);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.pid, 0);
  EXPECT_EQ(st.last_error, "exit status 3");
  EXPECT_NE(st.last_exit_at, base::SystemTime{});
  EXPECT_EQ(EventsWith(*b, "process/exited").front().summary, "exit status 3");
  // Without a child, requests that skip the start check find no stdin.
  auto r2 = b->requestNoEnsure(Context::Background(), "thread/start", nullptr);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().what(), "quarn app-server stdin unavailable");
  auto n = b->notify(Context::Background(), "initialized", nlohmann::json::object());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().what(), "quarn app-server stdin unavailable");
  // The next request starts a new child.
  auto r3 = b->request(Context::Background(), "thread/inject_items", nlohmann::json::object());
  ASSERT_TRUE(r3) << r3.error().what();
  EXPECT_NE(b->processStatus().pid, pid);
  // The successful start clears the "exit status 3" left by the earlier child.
  EXPECT_EQ(b->processStatus().last_error, "");
}

TEST(BridgeTest, EndlessStderrAndAnOverLongStderrLineDoNotStallTheBridge) {
  // The count is taken before the bridge exists, so the comparison at the end shows whether its
  // destruction joined what it had started.
  int threads = BaselineThreads();
  {
    FakeSetup fake("stderr-long=" + std::to_string((2 << 20) + 10) + ",stderr-endless");
    auto b = fake.New();
    ASSERT_TRUE(b->EnsureStarted(Context::Background()));
    // A child blocks on writing once its stderr pipe is full. Twenty answered requests show that
    // stderr keeps being drained while stdout is served.
    for (int i = 0; i < 20; ++i) {
      auto r = b->request(Context::Background(), "thread/inject_items", nlohmann::json::object());
      ASSERT_TRUE(r) << r.error().what();
    }
    ASSERT_TRUE(Eventually([&] {
      // A numbered line of the endless output in the tail proves that the stderr reader went on
      // after the line that was 10 bytes over its limit.
      auto tail = b->RecentStderr(0);
      return !tail.empty() && tail.back().rfind("endless stderr line", 0) == 0;
    }));
    // The lines keep coming as events (slowly on a loaded machine).
    EXPECT_TRUE(Eventually([&] { return b->RecentEvents(0).size() > 100u; }));
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadNames();
}

// The live children of this process that run the fake (reaped ones are gone).
std::vector<pid_t> LiveFakes() {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadText(e.path().string() + "/stat");
    // The name in /proc/<pid>/stat stands in parentheses and may itself hold spaces or
    // parentheses, so the fields are read from behind the last one: state first, then the parent's
    // pid.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A process can vanish between the listing and this read. The error code turns that into a
    // skipped entry where the throwing form would end the test.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    // A child that has forked but not yet executed the fake still shows this test's own program,
    // so it does not count. The comparison is by file and not by path text, which lets a link to
    // the fake match too.
    if (ppid == ::getpid() && state != 'Z' && !ec && std::filesystem::equivalent(exe, kFake, ec)) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// issue 58 decided: every path that ends a child (a failed start, Stop, the bridge going)
// sends SIGTERM and then SIGKILL after kill_grace, so a child that ignores both is gone once
// that path returns, and a failed start leaves no child beside the next attempt's.
TEST(BridgeTest, AChildIgnoringSigtermAndEofIsKilledByEveryEnd) {
  int threads = BaselineThreads();
  struct Case {
    std::string name;
    std::string scenario;
    // Ends the bridge's child (or children); b may be reset.
    std::function<void(std::shared_ptr<Bridge>&)> end;
  };
  const Case cases[] = {
      {"Stop within the grace", "",
       [](std::shared_ptr<Bridge>& b) {
         // Ten seconds leave room for the default kill_grace of 2 s, so here it is the grace that
         // brings SIGKILL. The fake ignores SIGTERM and the end of its input, hence "signal:
         // killed" as its exit.
         auto [ctx, cancel] = Timeout(milliseconds(10000));
         EXPECT_TRUE(b->Stop(ctx));
         auto exited = EventsWith(*b, "process/exited");
         ASSERT_EQ(exited.size(), 1u);
         EXPECT_EQ(exited[0].summary, "signal: killed");
       }},
      {"Stop whose context ends first", "",
       [](std::shared_ptr<Bridge>& b) {
         // A context that ends after 50 ms cuts the grace short, and SIGKILL is sent then. Stop's
         // result is not checked because the context's end may show in it; what counts is that no
         // child is left.
         auto [ctx, cancel] = Timeout(milliseconds(50));
         (void)b->Stop(ctx);
       }},
      {"the bridge going", "", [](std::shared_ptr<Bridge>& b) { b.reset(); }},
      {"failed starts, then Stop", "error=initialize",
       [](std::shared_ptr<Bridge>& b) { EXPECT_TRUE(b->Stop(Context::Background())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake("ignore-sigterm,ignore-eof" +
                   (c.scenario.empty() ? std::string() : "," + c.scenario));
    auto b = fake.New();
    if (c.scenario.empty()) {
      ASSERT_TRUE(b->EnsureStarted(Context::Background()));
    } else {
      // Three attempts or more, each watched: never a second live child.
      std::atomic<bool> done{false};
      // Written by the watching thread and read after its join, so it needs no atomic; done does,
      // since both threads use it at the same time.
      size_t most = 0;
      std::jthread watch([&] {
        while (!done) {
          most = std::max(most, LiveFakes().size());
          std::this_thread::sleep_for(milliseconds(2));
        }
      });
      auto [ctx, cancel] = Timeout(milliseconds(10000));
      auto attempts = [&] { return static_cast<int>(EventsWith(*b, "process/error").size()); };
      std::jthread waiter([&] { (void)b->EnsureStarted(ctx); });
      EXPECT_TRUE(Eventually([&] { return attempts() >= 3; }, milliseconds(20000)));
      // Ends the wait at once; without it the join would last until the 10 s deadline, with more
      // attempts in between.
      cancel();
      waiter.join();
      done = true;
      watch.join();
      EXPECT_LE(most, 1u);
    }
    c.end(b);
    // No polling here: the child has to be gone when the ending call returns, not some time later.
    EXPECT_EQ(LiveFakes(), std::vector<pid_t>{});
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadNames();
}

// The processes of the group `pgid` still alive (zombies are not).
std::vector<pid_t> LiveMembers(pid_t pgid) {
  // Looks for members by process group, since what the app-server started is not a child of this
  // process and a search by parent would miss it. The third field after the name is the group.
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// issue 63 decided: the app-server leads a process group of its own, every signal of an end
// goes to the group, and the readers of a reaped child are closed once its exit drain has
// passed. So a descendant that holds its output (a background process, a wrapper that does
// not exec, a compound command) keeps no end waiting, and nothing of the group outlives it.
TEST(BridgeTest, WhatTheAppServerStartedEndsWithIt) {
  int threads = BaselineThreads();
  struct Case {
    std::string name;
    // The shell text; GROUPS is the file that gets each launch's group, FAKE the fake.
    std::string script;
    std::string scenario;
    bool stop;  // Stop first; else only the bridge going
    bool restarts;
  };
  // `exec` turns the shell into the fake, so the sleep stays behind holding the output pipes of a
  // child that has ended. Without `exec`, in the compound command, the shell is the direct child
  // and the fake its descendant, so a signal to the direct child alone would miss the fake.
  const Case cases[] = {
      {"a background process holding stdout, Stop", "sleep 600 & exec FAKE app-server", "", true,
       false},
      {"the same, the bridge going; the app-server ignores SIGTERM and EOF",
       "sleep 600 & exec FAKE app-server", "ignore-sigterm,ignore-eof", false, false},
      {"a compound command, the app-server ignores SIGTERM and EOF", "FAKE app-server; exit $?",
       "ignore-sigterm,ignore-eof", true, false},
      {"a restart loop, each launch leaving a holder", "sleep 600 & exec FAKE app-server",
       "exit-at-once=1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake(c.scenario);
    const std::string groups = fake.dir.File("groups");
    // `$$` is the shell's pid, which is also its group's number because the child leads a group of
    // its own. Appending gives one line per launch, so the restart case can be checked for all of
    // its launches.
    std::string script = "echo $$ >>" + base::ShellQuote(groups) + "; " + c.script;
    script.replace(script.find("FAKE"), 4, base::ShellQuote(kFake));
    fake.options.command = CommandConfig{"/bin/sh", {"-c", script}, fake.dir.path};
    auto b = fake.New();
    if (c.restarts) {
      auto [ctx, cancel] = Timeout(milliseconds(20000));
      std::jthread waiter([&] { (void)b->EnsureStarted(ctx); });
      EXPECT_TRUE(Eventually([&] { return EventsWith(*b, "process/error").size() >= 6; },
                             milliseconds(20000)));
      cancel();
      waiter.join();
      // Every launch but the newest is gone already, with what it started.
      EXPECT_LE(ThreadCount(), threads + 8) << ThreadNames();
    } else {
      ASSERT_TRUE(b->EnsureStarted(Context::Background()));
    }
    std::atomic<bool> ended{false};
    // A plain thread, joined by hand: a jthread would join at the end of the scope and turn an end
    // that hangs into a test that hangs, without the message below.
    std::thread end([&] {
      if (c.stop) {
        EXPECT_TRUE(b->Stop(Context::Background()));
      }
      b.reset();
      ended = true;
    });
    if (!Eventually([&] { return ended.load(); }, milliseconds(30000))) {
      ADD_FAILURE() << "the end still waits";
      end.detach();
      return;
    }
    end.join();
    auto launched = Lines(ReadText(groups));
    ASSERT_FALSE(launched.empty());
    for (const auto& g : launched) {
      // The bridge can wait for its own child but not for that child's descendants, so their end,
      // brought about by the signals to the group, is polled for.
      EXPECT_TRUE(Eventually([&] { return LiveMembers(std::stoi(g)).empty(); })) << g;
    }
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadNames();
}

TEST(BridgeTest, StopEndsTheChild) {
  auto fresh = NewBridge();
  auto [ctx, cancel] = Timeout(milliseconds(1));
  EXPECT_TRUE(fresh->Stop(ctx));  // never started: at once

  // Kept alive past the end of its input, so only the signal ends it (under load the child
  // could otherwise exit on the closed stdin before the signal arrives).
  FakeSetup fake("ignore-eof");
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  ASSERT_TRUE(b->Stop(Context::Background()));
  auto st = b->processStatus();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.ready);
  // An end that was asked for is no error: the exit is published as an event but last_error stays
  // empty.
  EXPECT_EQ(st.last_error, "");
  auto exited = EventsWith(*b, "process/exited");
  ASSERT_EQ(exited.size(), 1u);
  // "terminated" and not "killed": a child that obeys SIGTERM is gone before the grace ends and
  // gets no SIGKILL.
  EXPECT_EQ(exited[0].summary, "signal: terminated");
  // Stop does not prevent a new start.
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  EXPECT_TRUE(b->processStatus().ready);
}

TEST(BridgeTest, StopFailsTheWaitingRequests) {
  int threads = BaselineThreads();
  FakeSetup fake("missing=thread/start");
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  // Starts as a success, so the check below fails unless the thread has really stored an error.
  base::Result<std::string> r = std::string();
  std::jthread waiter([&] { r = b->request(Context::Background(), "thread/start", nullptr); });
  // The handshake's four lines plus this request make five. Stopping earlier could hit the start
  // instead of a request that is waiting for its reply.
  ASSERT_TRUE(Eventually([&] { return fake.Received().size() == 5; }));
  ASSERT_TRUE(b->Stop(Context::Background()));
  waiter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "thread/start: quarn app-server exited");
  b.reset();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadNames();
}

TEST(BridgeTest, WithheldVariablesDoNotReachTheChild) {
  FakeSetup fake;
  // The child's environment is fixed when the bridge is built, so the entries are added before
  // fake.New.
  fake.options.child_env->push_back("GRELLIX_TEST_SECRET=s3cret");
  fake.options.child_env->push_back("GRELLIX_TEST_KEPT=yes");
  fake.options.child_env->push_back("FAKE_APP_SERVER_ENV=" + fake.dir.File("env.txt"));
  auto b = fake.New({"GRELLIX_TEST_SECRET"});
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  auto env = Lines(ReadText(fake.dir.File("env.txt")));
  EXPECT_THAT(env, ::testing::Contains("GRELLIX_TEST_KEPT=yes"));
  // Searching for the name inside each entry catches the variable in whatever form it got through,
  // not just with this value.
  EXPECT_THAT(env, ::testing::Not(::testing::Contains(HasSubstr("GRELLIX_TEST_SECRET"))));
}

TEST(BridgeTest, CommandLinesThatReachTheFake) {
  TempDir bin;
  // The fake under the name `quarn` lets the default command find it on PATH and start it
  // directly, without zsh.
  std::filesystem::create_symlink(kFake, bin.File("quarn"));
  const char* path = std::getenv("PATH");
  std::string zsh_path = path ? path : "/usr/bin:/bin";
  bool have_zsh = static_cast<bool>(base::LookPath("zsh", zsh_path));
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::string command;
  };
  std::vector<Case> cases = {
      {"quarn on a temporary PATH", {{"PATH", bin.path}}, "quarn"},
      {"CMD and ARGS",
       {{"PATH", bin.path},
        {"GRELLIX_QUARN_APP_SERVER_CMD", kFake},
        {"GRELLIX_QUARN_APP_SERVER_ARGS", " app-server  --extra "}},
       kFake},
  };
  if (have_zsh) {
    // The command text is handed to zsh, so the fake's path is quoted to stay one word whatever
    // characters it holds. The reported command is then zsh and not the fake.
    cases.push_back({"a zsh login shell runs the command text",
                     {{"PATH", zsh_path},
                      {"GRELLIX_QUARN_APP_SERVER_COMMAND", QuoteAll(kFake) + " app-server"}},
                     "zsh"});
  } else {
    ADD_FAILURE() << "zsh is not installed (scripts/setup installs it)";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    BridgeOptions o;
    o.env = config::MapEnv(c.env);
    // Two environments are in play: o.env decides the command and where it is looked up, while
    // this one is what the child sees. The first case can thus narrow PATH for the lookup alone.
    o.child_env = ProcessEnviron();
    o.child_env->push_back("FAKE_APP_SERVER_LOG=" + work.File("log"));
    auto b = NewBridge(nullptr, {}, {}, o);
    EXPECT_EQ(b->commandConfig().command, c.command);
    auto [ctx, cancel] = Timeout(milliseconds(10000));
    ASSERT_TRUE(b->EnsureStarted(ctx)) << b->processStatus().last_error;
    // Four lines are a full handshake, which proves that the fake itself ran and was reached over
    // the pipes, through zsh in the last case.
    EXPECT_EQ(Lines(ReadText(work.File("log"))).size(), 4u);
  }
}

TEST(BridgeTest, LifecycleHooksWarmUpAndStop) {
  auto app = di::App::New({});
  ASSERT_FALSE(app->Err());
  FakeSetup fake;
  auto b = NewBridge(app->Lifecycle(), {}, {}, fake.options);
  // The start and stop hooks are registered as one pair, so they count as one.
  EXPECT_EQ(app->Lifecycle()->Size(), 1u);
  // The start hook returns at once; the start goes on in the background.
  ASSERT_TRUE(app->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return b->processStatus().ready; }));
  ASSERT_TRUE(app->Stop(Context::Background()));
  EXPECT_FALSE(b->processStatus().running);
}

TEST(BridgeTest, WarmupStartsInTheBackground) {
  FakeSetup fake;
  auto b = fake.New();
  b->Warmup();
  // The second call comes while the first may still be starting the child; it must not lead to a
  // second launch, which the count of initialize lines shows.
  b->Warmup();
  ASSERT_TRUE(Eventually([&] { return b->processStatus().ready; }));
  int initializes = 0;
  for (auto& line : fake.Received())
    initializes += line.find("\"initialize\"") != std::string::npos;
  EXPECT_EQ(initializes, 1);
}

TEST(BridgeTest, StopEndsTheStartRetriesOfABackgroundWait) {
  FakeSetup fake("exit-at-once=0");  // every start fails, and is retried
  BridgeOptions& o = fake.options;
  // Short pauses make failures pile up quickly, while the 60 s budgets lie far beyond the test's
  // waits, so retries that end early were ended by Stop and not by running out of time.
  o.restart_backoff_initial = milliseconds(5);
  o.restart_backoff_max = milliseconds(10);
  o.warmup_budget = std::chrono::seconds(60);
  o.start_budget = std::chrono::seconds(60);
  int threads = BaselineThreads();
  {
    auto app = di::App::New({});
    ASSERT_FALSE(app->Err());
    auto b = NewBridge(app->Lifecycle(), {}, {}, o);
    auto failures = [&] { return EventsWith(*b, "process/error").size(); };
    struct Case {
      const char* name;
      std::function<void()> begin;
      std::function<void()> stop;
    };
    // Both cases use the same bridge, so the second also shows that background waits work again
    // after a Stop.
    const Case cases[] = {
        {"Warmup then Stop", [&] { b->Warmup(); },
         [&] { ASSERT_TRUE(b->Stop(Context::Background())); }},
        {"the start hook then the stop hook",
         [&] { ASSERT_TRUE(app->Start(Context::Background())); },
         [&] { ASSERT_TRUE(app->Stop(Context::Background())); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      size_t before = failures();
      c.begin();
      // Two new failures prove that the wait is in its retry loop when Stop arrives, and not still
      // in its first attempt.
      ASSERT_TRUE(Eventually([&] { return failures() >= before + 2; }));
      c.stop();
      // The attempt that Stop overtook may still report its failure: its child is a real one,
      // which a loaded sanitizer build may take a while to start and reap.
      ASSERT_TRUE(Eventually([&] { return !b->processStatus().starting; }));
      std::this_thread::sleep_for(milliseconds(500));
      size_t stopped = failures();
      // With pauses of at most 10 ms, a loop that had survived Stop would have time for further
      // attempts in these 150 ms, and the count would move.
      std::this_thread::sleep_for(milliseconds(150));
      EXPECT_EQ(failures(), stopped) << Dump(b->RecentEvents(0));
    }
    // A later start still tries.
    size_t before = failures();
    auto [ctx, cancel] = Timeout(milliseconds(100));
    EXPECT_FALSE(b->EnsureStarted(ctx));
    EXPECT_TRUE(Eventually([&] { return failures() > before; }));
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadNames();
}

TEST(MarshalEventTest, Table) {
  auto t = base::ParseRFC3339("2026-03-01T09:30:00.25Z");
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    Event event;
    std::string want;
  };
  const Case cases[] = {
      {"only the number and the time", Event{.seq = 1, .time = *t},
       R"({"seq":1,"time":"2026-03-01T09:30:00.25Z"})"},
      {"every member",
       Event{.seq = 7,
             .time = *t,
             .source = "notification",
             .method = "item/agentMessage/delta",
             .thread_id = "thr_1",
             .turn_id = "turn_1",
             .item_id = "item_1",
             .summary = "assistant delta",
             .delta = "a<b",
             .payload = R"({"method": "x",  "params": {"t": "a <b"}})"},
       R"({"seq":7,"time":"2026-03-01T09:30:00.25Z","source":"notification","method":"item/agentMessage/delta","thread_id":"thr_1","turn_id":"turn_1","item_id":"item_1","summary":"assistant delta","delta":"a\u003cb","payload":{"method":"x","params":{"t":"a \u003cb"}}})"},
      {"a line as a JSON string",
       Event{.seq = 2,
             .time = *t,
             .source = "stderr",
             .method = "stderr",
             .summary = "x y",
             .payload = base::QuoteJSON("x y")},
       R"({"seq":2,"time":"2026-03-01T09:30:00.25Z","source":"stderr","method":"stderr","summary":"x y","payload":"x y"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalEvent(c.event), c.want);
  }
}

}  // namespace
}  // namespace grellix::quarnappserver
