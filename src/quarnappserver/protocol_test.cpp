/*
 * Checks the lines the bridge writes to the app-server, how it reads replies and notifications,
 * and what its snapshot and events show afterwards. Where a server is needed, a FakeSetup takes
 * its scenario, script lines and options first, New builds a bridge from them, and an operation or
 * EnsureStarted starts the fake as a child process. Results are then read on three paths: the
 * operation's return value, the bridge's Snapshot and events, and the fake's log of received
 * lines, which Sent filters by method. Notifications arrive apart from the calls, so the tests
 * wait on a subscription or with Eventually before they look at what one changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "log/secrets.h"
#include "quarnappserver/bridge.h"
#include "quarnappserver/internal/envelope.h"
#include "quarnappserver/test_helpers.h"

namespace grellix::quarnappserver {
namespace {

using namespace test;  // NOLINT
using nlohmann::json;
using ::testing::HasSubstr;

// Goes through ordered_json, which keeps members in the order they were added, where plain json
// would sort them by name. The expected texts therefore pin the order of the members as well as
// their values.
std::string SnapshotJSON(const Bridge& b) {
  return base::MarshalJSON(nlohmann::ordered_json(b.Snapshot()));
}

// The lines the fake received with the given method.
std::vector<std::string> Sent(const FakeSetup& fake, std::string_view method) {
  // Reads the fake's whole log again on each call, so a later call also sees lines received since.
  // The result keeps the order of the log, which lets a caller pick the second request of a method
  // with [1].
  std::vector<std::string> out;
  for (auto& line : fake.Received()) {
    // With exceptions turned off, a line that is not JSON parses to a discarded value, which is no
    // object, and is skipped. A line without a method compares as the empty string.
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method) out.push_back(line);
  }
  return out;
}

// The line without its id, for comparing request lines.
std::string WithoutID(const std::string& line) {
  // Parsing and dumping again sorts the members by name, so the expected texts are written in
  // alphabetical order whatever order the bridge used. A line that is not JSON throws here and
  // fails the test.
  auto j = json::parse(line);
  j.erase("id");
  return j.dump();
}

// issue 65: every line to the app-server passes the run's literal secrets: the injected
// context and a prompt that quotes one are sent masked, the line staying one JSON object.
TEST(EncodeLineTest, NoRunSecretGoesToTheAppServer) {
  // The secret holds a quote, which JSON text writes as \". A plain search of the finished line
  // for the secret would not find it, so this value checks that masking copes with escaping.
  log::RegisterSecrets({"app-65 \"sec"});
  const std::string line = internal::EncodeLine(
      7, "thread/inject_items",
      nlohmann::json{{"items", {{{"text", "mcp.main_probe_error=\"refused app-65 \"sec\""}}}}});
  EXPECT_EQ(line.find("app-65"), std::string::npos) << line;
  EXPECT_NE(line.find("[REDACTED]"), std::string::npos) << line;
  // Masking that swallowed a backslash or a closing quote would still pass the two searches above,
  // but would leave text that does not parse as JSON.
  EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// Building a bridge starts no process: all four state flags are false. Both times are unset and
// print as year 1 and are not left out, while pid, account, login, thread and turn are absent.
TEST(SnapshotTest, FreshBridge) {
  BridgeOptions o;
  o.command = CommandConfig{"quarn", {"app-server"}, "/w"};
  auto b = NewBridge(nullptr, {}, {}, o);
  EXPECT_EQ(
      SnapshotJSON(*b),
      R"({"command":"quarn","command_args":["app-server"],"command_cwd":"/w","running":false,"starting":false,"ready":false,"initialized":false,"started_at":"0001-01-01T00:00:00Z","last_exit_at":"0001-01-01T00:00:00Z","initialize_info":{}})");
  // Empty arguments and an empty directory drop command_args and command_cwd altogether; they do
  // not appear as [] or "".
  o.command = CommandConfig{"zsh", {}, ""};
  EXPECT_EQ(
      SnapshotJSON(*NewBridge(nullptr, {}, {}, o)),
      R"({"command":"zsh","running":false,"starting":false,"ready":false,"initialized":false,"started_at":"0001-01-01T00:00:00Z","last_exit_at":"0001-01-01T00:00:00Z","initialize_info":{}})");
}

// Fills a Snapshot by hand, so the text depends on the conversion to JSON and on no running
// bridge.
TEST(SnapshotTest, RecordsInDeclaredOrderWithOptionalMembersLeftOut) {
  auto t = base::ParseRFC3339("2026-03-01T09:30:00.25Z");
  ASSERT_TRUE(t);
  Snapshot s;
  s.command = "quarn";
  s.pid = 42;
  s.ready = s.initialized = s.running = true;
  s.last_error = "x";
  s.started_at = *t;
  s.initialize_info = {.user_agent = "ua", .platform_os = "linux"};
  s.auth_method = "pellora";
  // An explicit false must still be written. In the fresh bridge's text the member is absent, so
  // readers can tell "not needed" from "not known yet".
  s.requires_velmar_auth = false;
  s.account = Account{.type = "pellora", .plan_type = "plus"};
  // The login's type and last_error stay empty and are left out, while pending is written even
  // when false.
  s.login = LoginState{.pending = false, .login_id = "l1", .started_at = *t};
  s.thread =
      ThreadState{.id = "thr_1", .sandbox = "read-only", .created_at = UnixSeconds(1767225600)};
  // The turn has no status, so that member is missing from the text, but its unset updated_at is
  // still written as year 1.
  s.turn = TurnState{.id = "turn_1", .thread_id = "thr_1", .error = "e"};
  EXPECT_EQ(
      base::MarshalJSON(nlohmann::ordered_json(s)),
      R"({"command":"quarn","pid":42,"running":true,"starting":false,"ready":true,"initialized":true,"last_error":"x","started_at":"2026-03-01T09:30:00.25Z","last_exit_at":"0001-01-01T00:00:00Z","initialize_info":{"user_agent":"ua","platform_os":"linux"},"auth_method":"pellora","requires_velmar_auth":false,"account":{"type":"pellora","plan_type":"plus"},"login":{"pending":false,"login_id":"l1","started_at":"2026-03-01T09:30:00.25Z"},"thread":{"id":"thr_1","sandbox":"read-only","created_at":"2026-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},"turn":{"id":"turn_1","thread_id":"thr_1","error":"e","updated_at":"0001-01-01T00:00:00Z"}})");
  // The result types differ in what they write when empty: a device-code login keeps its three
  // members, a thread start drops all but thread_id, and a turn start keeps turn_id and thread_id
  // but drops status.
  EXPECT_EQ(base::MarshalJSON(nlohmann::ordered_json(DeviceCodeLoginResult{})),
            R"({"login_id":"","verification_url":"","user_code":""})");
  EXPECT_EQ(base::MarshalJSON(nlohmann::ordered_json(ThreadStartResult{.thread_id = "t"})),
            R"({"thread_id":"t"})");
  EXPECT_EQ(base::MarshalJSON(nlohmann::ordered_json(TurnStartResult{})),
            R"({"turn_id":"","thread_id":""})");
}

// Starts the fake and compares the end of the snapshot text. The account is the last member
// because no login, thread or turn exists yet, so a suffix match also shows that nothing follows
// it.
TEST(SnapshotTest, AfterAStart) {
  struct Case {
    const char* scenario;
    std::string auth;  // the members from auth_method to the account
  };
  // In the second case getAuthStatus answers with an error and the user is logged out. The start
  // still has to succeed, and the text ends right after requires_velmar_auth, with no account.
  const Case cases[] = {
      {"",
       R"("auth_method":"pellora","requires_velmar_auth":false,"account":{"type":"pellora","email":"op@example.test","plan_type":"plus"}})"},
      {"error=getAuthStatus:down,logged-out", R"("requires_velmar_auth":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    FakeSetup fake(c.scenario);
    auto b = fake.New();
    ASSERT_TRUE(b->EnsureStarted(Context::Background()));
    auto s = b->Snapshot();
    EXPECT_GT(s.pid, 0);
    EXPECT_TRUE(s.ready && s.initialized && s.running);
    auto j = nlohmann::ordered_json(s);
    EXPECT_EQ(
        j["initialize_info"].dump(),
        R"({"user_agent":"quarn-fake/0.0.0","quarn_home":"/nonexistent/.quarn","platform_family":"unix","platform_os":"linux"})");
    std::string text = base::MarshalJSON(j);
    EXPECT_THAT(text, ::testing::EndsWith(c.auth));
    // started_at comes directly before last_exit_at, so this text would appear only if the start
    // had left started_at unset. An unset last_exit_at does not match it.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("0001-01-01T00:00:00Z\",\"last_exit")));
  }
}

TEST(HelpersTest, SpellingsAndTimes) {
  struct Case {
    std::string in, thread, turn;
  };
  // Each input is put through both spellings: threads take the dashed form and turns the
  // camel-case one. Either spelling is accepted as input, spaces around it are trimmed, and an
  // unknown word passes through, so " other " gives "other" twice.
  const Case cases[] = {
      {" readOnly ", "read-only", "readOnly"},
      {"workspaceWrite", "workspace-write", "workspaceWrite"},
      {"dangerFullAccess", "danger-full-access", "dangerFullAccess"},
      {"read-only", "read-only", "readOnly"},
      {"workspace-write", "workspace-write", "workspaceWrite"},
      {" danger-full-access", "danger-full-access", "dangerFullAccess"},
      {" other ", "other", "other"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeSandboxType(c.in), c.thread) << c.in;
    EXPECT_EQ(NormalizeTurnSandboxPolicyType(c.in), c.turn) << c.in;
  }
  // Decoding takes a plain string or an object's type member and leaves the spelling alone, so
  // "readOnly" stays as it is; normalizing is a separate step. A value of another kind gives an
  // empty string and no error.
  EXPECT_EQ(DecodeSandboxType(json("read-only")), "read-only");
  EXPECT_EQ(DecodeSandboxType(json{{"type", "readOnly"}}), "readOnly");
  EXPECT_EQ(DecodeSandboxType(json(3)), "");
  EXPECT_EQ(DecodeSandboxType(json{{"type", 3}}), "");
  // Zero and negative seconds both count as "no time" and print as year 1, not as 1970. The
  // positive value 1767225600 is the first second of 2026.
  EXPECT_EQ(FormatTime(UnixSeconds(0)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(UnixSeconds(-5)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(UnixSeconds(1767225600)), "2026-01-01T00:00:00Z");
}

TEST(ThreadStartTest, WhatIsSentAndRead) {
  struct Case {
    const char* name;
    ThreadStartParams params;
    std::string sent;    // without the id
    std::string result;  // a scripted thread/start result; empty: the fake's own
    ThreadStartResult want;
  };
  // Deliberately ends after "sandbox":, so that each case adds its own sandbox value and the
  // closing brace. Adding "3}" gives a result whose sandbox is the number 3.
  const std::string base_result =
      R"({"thread":{"id":"thr_9","preview":"p","cwd":"/w","createdAt":1767225600,"updatedAt":0},"model":"m","modelProvider":"mp","approvalPolicy":"never","sandbox":)";
  // With empty parameters the request still carries its three booleans, while the empty texts are
  // left out. In the second case workspaceWrite goes out as workspace-write, and the reply's
  // {"type":"readOnly"} comes back as read-only: the caller gets what the server granted, not what
  // was asked for.
  const Case cases[] = {
      {"all empty",
       {},
       R"({"method":"thread/start","params":{"ephemeral":true,"experimentalRawEvents":false,"persistExtendedHistory":false}})",
       "",
       {"thr_1", "/srv/work", "fake-model", "fake", "never", "danger-full-access", ""}},
      {"every member, camel-case sandbox",
       {.cwd = "/w",
        .model = "m",
        .model_provider = "mp",
        .approval_policy = "never",
        .sandbox_type = "workspaceWrite",
        .developer_instructions = "be brief"},
       R"({"method":"thread/start","params":{"approvalPolicy":"never","cwd":"/w","developerInstructions":"be brief","ephemeral":true,"experimentalRawEvents":false,"model":"m","modelProvider":"mp","persistExtendedHistory":false,"sandbox":"workspace-write"}})",
       base_result + R"({"type":"readOnly"}})",
       {"thr_9", "/w", "m", "mp", "never", "read-only", "p"}},
      {"other sandbox trimmed, numeric sandbox read as empty",
       {.sandbox_type = " custom "},
       R"({"method":"thread/start","params":{"ephemeral":true,"experimentalRawEvents":false,"persistExtendedHistory":false,"sandbox":"custom"}})",
       base_result + "3}",
       {"thr_9", "/w", "m", "mp", "never", "", "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake;
    // Script has to run before New, because it adds the script's path to the child environment in
    // the options that New hands to the bridge.
    if (!c.result.empty()) fake.Script({"result thread/start " + c.result});
    auto b = fake.New();
    auto r = b->StartThread(Context::Background(), c.params);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, c.want);
    auto sent = Sent(fake, "thread/start");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(WithoutID(sent[0]), c.sent);
    // The snapshot must agree with the returned result, including the sandbox spelling, and a new
    // thread begins without a turn.
    auto s = b->Snapshot();
    ASSERT_TRUE(s.thread);
    EXPECT_EQ(s.thread->id, c.want.thread_id);
    EXPECT_EQ(s.thread->sandbox, c.want.sandbox);
    EXPECT_FALSE(s.turn);
  }
}

TEST(ThreadStartTest, Failures) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> script;
    std::string want;
  };
  // Only the server's own error reply gets "failed" and the recent events added to its text;
  // replies that cannot be used name what was wrong with them. createdAt 1.5 is refused because
  // the field is an int64, and the last case has no result to decode, which differs from a result
  // without thread.id.
  const Case cases[] = {
      {"error reply, staged",
       "error=thread/start:bad cwd",
       {},
       "thread/start failed: bad cwd; recent bridge events: process/ready quarn app-server ready"},
      {"no thread id",
       "",
       {R"(result thread/start {"thread":{"preview":"p"}})"},
       "thread/start response did not include thread.id"},
      {"fractional seconds",
       "",
       {R"(result thread/start {"thread":{"id":"t","createdAt":1.5}})"},
       "decode thread/start response: json: cannot unmarshal number into field createdAt of "
       "type int64"},
      {"empty result",
       "",
       {R"(reply thread/start {})"},
       "decode thread/start response: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake(c.scenario);
    if (!c.script.empty()) fake.Script(c.script);
    auto b = fake.New();
    auto r = b->StartThread(Context::Background(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.want);
    // A reply that was refused must not leave a half-read thread behind, since a later StartTurn
    // without a thread id would use it.
    EXPECT_FALSE(b->Snapshot().thread);
  }
}

TEST(TurnStartTest, UsesTheCurrentThreadAndSendsTheTurnSpelling) {
  FakeSetup fake("quiet-turns");
  auto b = fake.New();
  // No thread exists yet and none is named, so there is nothing to run the turn on. The thread id
  // is checked after the start, which is why the bridge is ready although the call failed.
  auto none = b->StartTurn(Context::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "thread id is required");
  EXPECT_TRUE(b->Snapshot().ready);  // the start came first

  ASSERT_TRUE(b->StartThread(Context::Background(), {}));
  // The dashed sandbox spelling is given on purpose: a turn sends it as an object with the
  // camel-case type, {"type":"dangerFullAccess"}, unlike thread/start, which sends a plain dashed
  // string. The thread id is left empty and is filled with the current thread, thr_1.
  TurnStartParams p{.input = {json{{"text", "hi"}, {"type", "text"}}},
                    .sandbox_type = "danger-full-access",
                    .effort = "medium"};
  auto r = b->StartTurn(Context::Background(), p);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*r, (TurnStartResult{"turn_1", "thr_1", "inProgress"}));
  auto sent = Sent(fake, "turn/start");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      WithoutID(sent[0]),
      R"({"method":"turn/start","params":{"effort":"medium","input":[{"text":"hi","type":"text"}],"sandboxPolicy":{"type":"dangerFullAccess"},"threadId":"thr_1"}})");
  // No input is sent as null, an empty sandbox as no policy.
  ASSERT_TRUE(b->StartTurn(Context::Background(), {.thread_id = " thr_7 ", .sandbox_type = "x "}));
  EXPECT_EQ(
      WithoutID(Sent(fake, "turn/start")[1]),
      R"({"method":"turn/start","params":{"input":null,"sandboxPolicy":{"type":"x"},"threadId":"thr_7"}})");
  // Leaving out the sandbox drops sandboxPolicy from the request, while the missing input still
  // goes out as null.
  ASSERT_TRUE(b->StartTurn(Context::Background(), {.thread_id = "thr_7"}));
  EXPECT_EQ(WithoutID(Sent(fake, "turn/start")[2]),
            R"({"method":"turn/start","params":{"input":null,"threadId":"thr_7"}})");
}

TEST(TurnStartTest, ACompletionBeforeTheReplyIsKept) {
  struct Case {
    const char* name;
    std::string before;
    std::string status, error;
  };
  // A turn/completed for turn_1 read ahead of the reply wins over the reply's inProgress, since
  // otherwise the turn would look unfinished for good. A turn/started gives way to the reply, and
  // so does the completion of turn_0, because its id is not the one the reply names.
  const Case cases[] = {
      {"completed",
       R"({"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}})",
       "completed", ""},
      {"failed with its error",
       R"({"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"failed","error":{"message":"model overloaded"}}}})",
       "failed", "model overloaded"},
      {"started is not terminal",
       R"({"method":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"running"}}})",
       "inProgress", ""},
      {"another turn is replaced",
       R"({"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_0","status":"completed"}}})",
       "inProgress", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake("quiet-turns");
    fake.Script({"before turn/start " + c.before});
    auto b = fake.New();
    ASSERT_TRUE(b->StartThread(Context::Background(), {}));
    // The returned status and the one in the snapshot are both checked, as the early completion
    // has to reach the caller and the stored turn alike.
    auto r = b->StartTurn(Context::Background(), {});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->status, c.status);
    auto turn = b->Snapshot().turn;
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->id, "turn_1");
    EXPECT_EQ(turn->status, c.status);
    EXPECT_EQ(turn->error, c.error);
  }
}

TEST(TurnStartTest, Failures) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> script;
    std::string want;
  };
  const Case cases[] = {
      {"error reply",
       "error=turn/start:no model",
       {},
       "turn/start failed: no model; recent bridge events: process/ready quarn app-server ready"},
      {"no turn id",
       "",
       {R"(result turn/start {"turn":{"status":"inProgress"}})"},
       "turn/start response did not include turn.id"},
      {"turn not an object",
       "",
       {R"(result turn/start {"turn":"t"})"},
       "decode turn/start response: json: cannot unmarshal string into field turn of type "
       "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake(c.scenario);
    if (!c.script.empty()) fake.Script(c.script);
    auto b = fake.New();
    // Naming the thread makes a StartThread call unnecessary, so turn/start is the request that
    // fails.
    auto r = b->StartTurn(Context::Background(), {.thread_id = "thr_1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.want);
  }
}

TEST(InjectTest, EmptyListsAndBlankThreads) {
  FakeSetup fake;
  auto b = fake.New();
  // A blank id is refused even though the list holds an item; unlike StartTurn with an empty id,
  // the text asks for one.
  auto blank = b->InjectThreadItems(Context::Background(), " ", {json::object()});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().what(), "thread id is required");
  // An empty list succeeds without a request, so the log holds no thread/inject_items line at this
  // point.
  ASSERT_TRUE(b->InjectThreadItems(Context::Background(), "thr_1", {}));
  EXPECT_TRUE(Sent(fake, "thread/inject_items").empty());
  json item = {{"content", {{{"text", "ctx"}, {"type", "input_text"}}}},
               {"role", "developer"},
               {"type", "message"}};
  ASSERT_TRUE(b->InjectThreadItems(Context::Background(), "thr_1", {item}));
  auto sent = Sent(fake, "thread/inject_items");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      WithoutID(sent[0]),
      R"({"method":"thread/inject_items","params":{"items":[{"content":[{"text":"ctx","type":"input_text"}],"role":"developer","type":"message"}],"threadId":"thr_1"}})");
  // This error text is the method and the message alone, without the "failed" and the recent
  // events that thread/start and turn/start add.
  FakeSetup failing("error=thread/inject_items:nope");
  auto f = failing.New();
  auto st = f->InjectThreadItems(Context::Background(), "thr_1", {item});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "thread/inject_items: nope");
}

// issue 31 decided: bytes that are not UTF-8 go as U+FFFD, in requests and in replies alike,
// and never cost a request its answer.
TEST(InvalidUTF8Test, RequestsCarryReplacementsAndTheFakeAnswersThem) {
  // 0xE9 opens a three-byte sequence in UTF-8, so on its own, or before a plain letter, it is
  // invalid. The bytes EF BF BD below are U+FFFD itself.
  const std::string bad = "\xe9";
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    ThreadStartParams thread;
    std::string prompt;
    std::string method, sent;  // what the fake must have received
  };
  // The cut sequence ends after two bytes of a three-byte character. The closing quote in the
  // expected text comes right after one U+FFFD, so the two bytes must give one replacement and not
  // two.
  const Case cases[] = {
      {"cwd",
       {.cwd = "/srv/d" + bad + "p"},
       "hi",
       "thread/start",
       "\"cwd\":\"/srv/d" + fffd + "p\""},
      {"instructions",
       {.developer_instructions = "caf" + bad},
       "hi",
       "thread/start",
       "\"developerInstructions\":\"caf" + fffd + "\""},
      {"prompt",
       {},
       "Qu" + bad + " es grellix?",
       "turn/start",
       "\"text\":\"Qu" + fffd + " es grellix?\""},
      {"cut sequence", {}, "a\xe2\x82", "turn/start", "\"text\":\"a" + fffd + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake;
    auto b = fake.New();
    auto thread = b->StartThread(Context::Background(), c.thread);
    ASSERT_TRUE(thread) << thread.error().what();
    TurnStartParams turn{.input = {{{"type", "text"}, {"text", c.prompt}}}};
    auto started = b->StartTurn(Context::Background(), turn);
    ASSERT_TRUE(started) << started.error().what();
    auto sent = Sent(fake, c.method);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], HasSubstr(c.sent));
  }
}

TEST(InvalidUTF8Test, AReplyWithAStrayByteStillAnswersItsRequest) {
  FakeSetup fake("raw-byte=thread/start");
  // The timeout is raised well above the 20 seconds allowed below, so a pass shows that the reply
  // itself ended the request. Options have to be changed before New reads them.
  fake.options.request_timeout = std::chrono::seconds(30);
  auto b = fake.New();
  auto start = std::chrono::steady_clock::now();
  auto thread = b->StartThread(Context::Background(), {});
  ASSERT_TRUE(thread) << thread.error().what();
  EXPECT_EQ(thread->thread_id, "thr_1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The stray byte is replaced while reading; a decode/error event would mean that the line had
  // been rejected.
  EXPECT_TRUE(EventsWith(*b, "decode/error").empty());
}

// An operation's own start is bounded by start_wait, like a caller's EnsureStarted.
TEST(StartWaitTest, AnOperationOfABridgeThatCannotStartFailsInTime) {
  FakeSetup fake("exit-at-once=4");
  // The child exits with status 4 each time it is started, so no attempt can succeed. The 300 ms
  // bound the wait of each operation, far below the setup's start budget of 10 seconds.
  fake.options.start_wait = milliseconds(300);
  auto b = fake.New();
  auto thread = b->StartThread(Context::Background(), {});
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().what(), "context deadline exceeded");
  // The kind is checked as well as the text, so that the error can be told apart in code without
  // comparing strings.
  EXPECT_TRUE(base::Is(thread.error(), base::ErrorKind::kDeadlineExceeded));
  auto login = b->StartDeviceCodeLogin(Context::Background());
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().what(), "context deadline exceeded");
  EXPECT_FALSE(b->EnsureStarted(Context::Background()));
  // The start's own error (the handshake's, or the exit's when the child went first), once
  // the attempt the waits gave up on has failed.
  ASSERT_TRUE(Eventually([&] { return !b->processStatus().last_error.empty(); }));
  EXPECT_THAT(b->processStatus().last_error,
              ::testing::AnyOf(HasSubstr("initialize"), HasSubstr("exit status 4")));
}

TEST(LoginTest, DeviceCodeLoginCompletesAndRefreshesTheAccount) {
  // The login completes once the test lets it, after it saw the login pending.
  TempDir gate;
  const std::string go = gate.File("go");
  FakeSetup fake("logged-out,login-trigger=" + go);
  auto b = fake.New();
  // Subscribing before the login starts makes sure that the completion event cannot slip by before
  // anyone listens.
  auto events = b->Subscribe(Context::Background());
  auto r = b->StartDeviceCodeLogin(Context::Background());
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*r,
            (DeviceCodeLoginResult{"login_1", "https://auth.example.test/device", "ABCD-EFGH"}));
  EXPECT_EQ(WithoutID(Sent(fake, "account/login/start")[0]),
            R"({"method":"account/login/start","params":{"type":"pelloraDeviceCode"}})");
  auto login = b->Snapshot().login;
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->pending);
  EXPECT_EQ(login->type, "pelloraDeviceCode");
  EXPECT_NE(login->started_at, base::SystemTime{});
  // Opening the stream creates the empty file that the fake waits for, and the temporary closes it
  // at the end of the statement. The pending state has to be checked before this line.
  std::ofstream(go) << "";
  // The event comes after the state changed.
  for (;;) {
    auto e = events->Receive(Context::Background());
    ASSERT_TRUE(e);
    if (e->method != "account/login/completed") continue;
    EXPECT_EQ(e->summary, "device-code login completed");
    EXPECT_FALSE(b->Snapshot().login->pending);
    EXPECT_EQ(b->Snapshot().login->last_error, "");
    break;
  }
  // The account is read again in the background after the completion, so it may not be there yet
  // when the event is seen.
  ASSERT_TRUE(Eventually([&] { return b->Snapshot().account.has_value(); }));
  EXPECT_EQ(b->Snapshot().requires_velmar_auth, false);
  // One read belongs to the start and the second to the refresh after the login.
  EXPECT_EQ(Sent(fake, "account/read").size(), 2u);
}

TEST(LoginTest, CompletionOutcomes) {
  struct Case {
    const char* name;
    // "later": after the caller recorded the login; "before": read ahead of the reply.
    const char* when;
    std::string completion;
    bool pending;
    std::string last_error, summary;
    size_t account_reads;  // 2: a refresh followed
  };
  const std::string failed_text =
      R"({"method":"account/login/completed","params":{"loginId":"login_1","success":false,"error":"denied"}})";
  const std::string other_login =
      R"({"method":"account/login/completed","params":{"loginId":"login_0","success":true}})";
  const std::string succeeded =
      R"({"method":"account/login/completed","params":{"loginId":"login_1","success":true}})";
  // A completion applies if it names login_1 or no login at all. One for login_0 still gives an
  // event with its summary, but leaves the login pending. A failure without a text takes
  // "device-code login failed" as last_error, and only a success that applies brings a second
  // account read.
  const Case cases[] = {
      {"failed with a text", "later", failed_text, false, "denied", "device-code login failed", 1},
      {"failed without a text", "later",
       R"({"method":"account/login/completed","params":{"loginId":"login_1","success":false}})",
       false, "device-code login failed", "device-code login failed", 1},
      {"no login id applies to the current login", "later",
       R"({"method":"account/login/completed","params":{"success":false,"error":"x"}})", false, "x",
       "device-code login failed", 1},
      {"another login changes nothing", "later", other_login, true, "",
       "device-code login completed", 1},
      {"success ahead of the reply is kept for its login", "before", succeeded, false, "",
       "device-code login completed", 2},
      {"failure ahead of the reply", "before", failed_text, false, "denied",
       "device-code login failed", 1},
      {"no login id ahead of the reply", "before",
       R"({"method":"account/login/completed","params":{"success":true}})", false, "",
       "device-code login completed", 2},
      {"another login ahead of the reply changes nothing", "before", other_login, true, "",
       "device-code login completed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger file is never created, so the completion scripted below is the one that decides
    // the outcome.
    TempDir never;
    FakeSetup fake("logged-out,login-trigger=" + never.File("never"));
    fake.Script({std::string(c.when) + " account/login/start " + c.completion});
    auto b = fake.New();
    ASSERT_TRUE(b->StartDeviceCodeLogin(Context::Background()));
    // The event is the signal that the completion was handled, so the snapshot is read after it.
    ASSERT_TRUE(Eventually([&] { return !EventsWith(*b, "account/login/completed").empty(); }));
    auto e = EventsWith(*b, "account/login/completed")[0];
    EXPECT_EQ(e.summary, c.summary);
    auto login = b->Snapshot().login;
    ASSERT_TRUE(login);
    EXPECT_EQ(login->login_id, "login_1");
    EXPECT_EQ(login->pending, c.pending);
    EXPECT_EQ(login->last_error, c.last_error);
    if (c.account_reads > 1) {
      EXPECT_TRUE(Eventually([&] { return Sent(fake, "account/read").size() >= c.account_reads; }));
    }
    // Gives a read that should not happen time to reach the log; the count is then compared
    // exactly, so a surplus refresh fails the test too.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(Sent(fake, "account/read").size(), c.account_reads);
  }
}

TEST(LoginTest, UnexpectedResultsAndCancel) {
  {
    FakeSetup fake;
    fake.Script({R"(result account/login/start {"type":"apiKey","loginId":"l"})"});
    auto b = fake.New();
    auto r = b->StartDeviceCodeLogin(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "unexpected login response type \"apiKey\"");
  }
  {
    FakeSetup fake;
    fake.Script({R"(result account/login/start {"type":1})"});
    // The bridge is a temporary that is gone after this statement; the result is a value of its
    // own and can still be examined.
    auto r = fake.New()->StartDeviceCodeLogin(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(),
              "decode device-code login response: json: cannot unmarshal number into field type "
              "of type string");
  }
  TempDir never;
  FakeSetup fake("login-trigger=" + never.File("never"));
  auto b = fake.New();
  auto none = b->CancelLogin(Context::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "login id is required");
  EXPECT_FALSE(b->Snapshot().running);  // no start without a login id
  ASSERT_TRUE(b->StartDeviceCodeLogin(Context::Background()));
  // Cancelling an unknown id is sent and succeeds, but must not touch the pending login_1.
  ASSERT_TRUE(b->CancelLogin(Context::Background(), "other"));
  EXPECT_TRUE(b->Snapshot().login->pending);
  // A blank id now means the current login, so login_1 is sent and is no longer pending. Before
  // there was a login, the empty id above was an error and sent nothing, hence two requests in the
  // log and not three.
  ASSERT_TRUE(b->CancelLogin(Context::Background(), " "));
  EXPECT_FALSE(b->Snapshot().login->pending);
  auto sent = Sent(fake, "account/login/cancel");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(WithoutID(sent[1]),
            R"({"method":"account/login/cancel","params":{"loginId":"login_1"}})");
}

TEST(NotificationTest, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::string method;  // empty: no event at all
    std::string summary, delta, thread_id, turn_id, item_id;
  };
  // Members a case leaves out are empty and are compared as such. Ids come from the params first
  // of all: turn {} with turnId turn_5 gives turn_5, and a turn whose id is the number 5 still
  // yields "t" but no summary. An agent message's text becomes the delta, a command's does not,
  // and item.id does not fill item_id. Two methods give no event at all.
  const Case cases[] = {
      {"error with a message",
       R"({"method":"error","params":{"error":{"message":"boom"},"threadId":"thr_1","turnId":"turn_1"}})",
       "error", "boom", "", "thr_1", "turn_1", ""},
      {"error without one", R"({"method":"error","params":{"error":{"message":3}}})", "error",
       "turn error"},
      {"turn started, fallbacks",
       R"({"method":"turn/started","params":{"threadId":"thr_1","turnId":"turn_5","status":"inProgress","turn":{}}})",
       "turn/started", "turn started", "", "thr_1", "turn_5"},
      {"turn without an id",
       R"({"method":"turn/started","params":{"threadId":"thr_1","turn":{"status":"x"}}})",
       "turn/started", "", "", "thr_1"},
      {"turn of the wrong shape",
       R"({"method":"turn/completed","params":{"turnId":"t","turn":{"id":5}}})", "turn/completed",
       "", "", "", "t"},
      {"thread started",
       R"({"method":"thread/started","params":{"thread":{"id":"thr_2","preview":"p","cwd":"/w","createdAt":1767225600,"updatedAt":1767225600}}})",
       "thread/started", "thread started", "", "thr_2"},
      {"thread without id", R"({"method":"thread/started","params":{"thread":{"preview":"p"}}})",
       "thread/started", ""},
      {"agent message completed",
       R"({"method":"item/completed","params":{"threadId":"thr_1","turnId":"turn_1","item":{"id":"item_1","type":"agentMessage","text":"Hello"}}})",
       "item/completed", "agentMessage completed", "Hello", "thr_1", "turn_1"},
      {"other item completed",
       R"({"method":"item/completed","params":{"item":{"type":"commandExecution","text":"ls"}}})",
       "item/completed", "commandExecution completed"},
      {"item of the wrong shape", R"({"method":"item/completed","params":{"item":{"type":1}}})",
       "item/completed", ""},
      {"assistant delta",
       R"({"method":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":"item_1","delta":"Hel"}})",
       "item/agentMessage/delta", "assistant delta", "Hel", "thr_1", "turn_1", "item_1"},
      {"command output",
       R"({"method":"item/commandExecution/outputDelta","params":{"delta":"out"}})",
       "item/commandExecution/outputDelta", "command output delta", "out"},
      {"auth mode", R"({"method":"account/updated","params":{"authMode":"apikey"}})",
       "account/updated", "account auth mode updated"},
      {"no auth mode", R"({"method":"account/updated","params":{"authMode":""}})",
       "account/updated", ""},
      {"rate limits", R"({"method":"account/rateLimits/updated","params":{}})", ""},
      {"server status", R"({"method":"mcpServer/startupStatus/updated","params":{}})", ""},
      {"unknown", R"({"method":"custom/x","params":[1]})", "custom/x", "custom/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup fake;
    // The custom/last line is a marker sent after the line under test. Once its event is there,
    // the earlier line has been dealt with, so a missing event can be checked without sleeping.
    fake.Script({"after initialized " + c.line, R"(after initialized {"method":"custom/last"})"});
    auto b = fake.New();
    ASSERT_TRUE(b->EnsureStarted(Context::Background()));
    ASSERT_TRUE(Eventually([&] { return !EventsWith(*b, "custom/last").empty(); }));
    auto all = b->RecentEvents(0);
    std::vector<Event> notes;
    for (auto& e : all) {
      // The source keeps out events of the bridge itself, such as process/ready, and the method
      // keeps out the marker.
      if (e.source == "notification" && e.method != "custom/last") notes.push_back(e);
    }
    if (c.method.empty()) {
      // The message is evaluated only when the expectation fails, so notes[0] is not touched while
      // the list is empty.
      EXPECT_TRUE(notes.empty()) << MarshalEvent(notes[0]);
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    const auto& e = notes[0];
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(e.summary, c.summary);
    EXPECT_EQ(e.delta, c.delta);
    EXPECT_EQ(e.thread_id, c.thread_id);
    EXPECT_EQ(e.turn_id, c.turn_id);
    EXPECT_EQ(e.item_id, c.item_id);
    // The payload has to be the received line unchanged, not a version written again from parsed
    // JSON.
    EXPECT_EQ(e.payload, c.line);
  }
}

TEST(NotificationTest, StateChanges) {
  FakeSetup fake("quiet-turns");
  fake.Script({
      R"(after turn/start {"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"failed","error":{"message":"model overloaded"}}}})",
      R"(after thread/inject_items {"method":"thread/started","params":{"thread":{"id":"thr_2","preview":"p","cwd":"/w","createdAt":1767225600,"updatedAt":0}}})",
      R"(after getAuthStatus {"method":"custom/auth"})",
  });
  auto b = fake.New();
  auto events = b->Subscribe(Context::Background());
  ASSERT_TRUE(b->StartThread(Context::Background(), {.model = "m"}));
  ASSERT_TRUE(b->StartTurn(Context::Background(), {}));
  // Consumes events up to and including the wanted one, so the calls have to follow the order in
  // which the events arrive. If the subscription ends it just returns, and the checks on the
  // snapshot then decide.
  auto next = [&](std::string_view method) {
    for (;;) {
      auto e = events->Receive(Context::Background());
      if (!e) return;
      if (e->method == method) return;
    }
  };
  next("turn/completed");
  auto turn = b->Snapshot().turn;
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->status, "failed");
  EXPECT_EQ(turn->error, "model overloaded");
  EXPECT_EQ(turn->thread_id, "thr_1");

  // The injection serves as the trigger: the fake sends the scripted thread/started for thr_2
  // after it.
  ASSERT_TRUE(b->InjectThreadItems(Context::Background(), "thr_1", {json::object()}));
  next("thread/started");
  auto s = b->Snapshot();
  ASSERT_TRUE(s.thread);
  EXPECT_EQ(s.thread->id, "thr_2");
  EXPECT_EQ(s.thread->model, "");  // a notification's thread has no model
  EXPECT_EQ(FormatTime(s.thread->created_at), "2026-01-01T00:00:00Z");
  // The notification's updatedAt is 0, which is stored as the unset time and not as 1970.
  EXPECT_EQ(s.thread->updated_at, base::SystemTime{});
  // The failed turn_1 belonged to thr_1, so it goes away when thr_2 becomes the current thread.
  EXPECT_FALSE(s.turn);
}

TEST(NotificationTest, AccountUpdatesRefreshInTheBackground) {
  FakeSetup fake;
  fake.Script({R"(after initialized {"method":"account/updated","params":{"authMode":"apikey"}})"});
  auto b = fake.New();
  ASSERT_TRUE(b->EnsureStarted(Context::Background()));
  // The refresh reads the status again, which sets the method back.
  ASSERT_TRUE(Eventually([&] { return Sent(fake, "account/read").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return b->Snapshot().auth_method == "pellora"; }));
  EXPECT_EQ(EventsWith(*b, "account/updated")[0].summary, "account auth mode updated");
}

}  // namespace
}  // namespace grellix::quarnappserver
