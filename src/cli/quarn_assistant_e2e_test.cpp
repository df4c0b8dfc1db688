// The built program's `quarn assistant` against the fake app-server installed as `quarn`.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/subprocess.h"
#include "base/text.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class AssistantE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "grellix-qae-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/bin");
    fs::create_symlink(GRELLIX_FAKE_APP_SERVER, dir_ + "/bin/quarn");
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::SpawnOptions Options(const std::vector<std::string>& args, const std::string& scenario) {
    std::vector<std::string> env = {"PATH=" + dir_ + "/bin", "HOME=" + dir_,
                                    "FAKE_APP_SERVER_LOG=" + Log(),
                                    "FAKE_APP_SERVER_SCENARIO=" + scenario};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    base::SpawnOptions o(base::ChildEnv::Entries(std::move(env)));
    // A command of one word is one of `quarn`'s.
    auto words = base::Fields(command_);
    if (words.size() == 1) words.insert(words.begin(), "quarn");
    o.argv = {GRELLIX_TEST_BINARY};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir_;
    return o;
  }

  // Lines for the fake's FAKE_APP_SERVER_SCRIPT.
  void Script(const std::vector<std::string>& lines) {
    std::ofstream out(dir_ + "/script");
    for (const auto& l : lines) out << l << "\n";
    extra_env_.push_back("FAKE_APP_SERVER_SCRIPT=" + dir_ + "/script");
  }

  // Standard output on a pseudo-terminal (read from its other side), stdin /dev/null,
  // standard error a pipe.
  Outcome RunWithTerminalOutput(const std::vector<std::string>& args, const std::string& scenario) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    auto o = Options(args, scenario);
    o.stdin_mode = base::StdioMode::kNull;
    o.stdout_mode = base::StdioMode::kFd;
    o.stdout_fd = slave;
    o.stderr_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(std::move(o));
    ::close(slave);
    if (!p) {
      ::close(master);
      return {};
    }
    Outcome out;
    std::jthread shown([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;) out.out.append(buf, n);
    });
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    if (auto e = (*p)->Stderr()->ReadAll(ctx)) out.err = *e;
    auto st = (*p)->Wait(ctx);
    cancel();
    shown.join();  // the terminal's other side ends once the program has gone
    ::close(master);
    if (st) out.code = st->exit_code;
    return out;
  }

  // Standard output on /dev/full.
  Outcome RunIntoAFullDevice(const std::vector<std::string>& args) {
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) return {};
    auto o = Options(args, "");
    o.stdin_mode = base::StdioMode::kNull;
    o.stdout_mode = base::StdioMode::kFd;
    o.stdout_fd = full;
    o.stderr_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(std::move(o));
    ::close(full);
    if (!p) return {};
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    Outcome out;
    if (auto e = (*p)->Stderr()->ReadAll(ctx)) out.err = *e;
    auto st = (*p)->Wait(ctx);
    cancel();
    if (st) out.code = st->exit_code;
    return out;
  }

  Outcome Run(const std::vector<std::string>& args, std::optional<std::string> input,
              const std::string& scenario = "") {
    auto o = Options(args, scenario);
    if (!input) o.stdin_mode = base::StdioMode::kNull;
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto r = base::RunProcess(ctx, std::move(o), input);
    cancel();
    if (!r) return {};
    return {r->status.exit_code, r->stdout_text, r->stderr_text};
  }

  // Standard input on a pseudo-terminal (the input written at once), the outputs on pipes.
  Outcome RunOnTerminal(const std::vector<std::string>& args, const std::string& input,
                        const std::string& scenario = "") {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    auto o = Options(args, scenario);
    o.stdin_mode = base::StdioMode::kFd;
    o.stdin_fd = slave;
    o.stdout_mode = base::StdioMode::kPipe;
    o.stderr_mode = base::StdioMode::kPipe;
    auto p = base::Process::Spawn(std::move(o));
    ::close(slave);
    if (!p) {
      ::close(master);
      return {};
    }
    // Echo and the terminal's output go to the master side; keep it drained.
    std::jthread drain([master] {
      char buf[4096];
      while (::read(master, buf, sizeof(buf)) > 0) {
      }
    });
    (void)!::write(master, input.data(), input.size());
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    Outcome out;
    std::jthread err_reader([&] {
      if (auto e = (*p)->Stderr()->ReadAll(ctx)) out.err = *e;
    });
    if (auto s = (*p)->Stdout()->ReadAll(ctx)) out.out = *s;
    err_reader.join();
    auto st = (*p)->Wait(ctx);
    cancel();
    ::close(master);
    if (st) out.code = st->exit_code;
    return out;
  }

  // Standard input, output and error on one pseudo-terminal, as in a terminal window (the
  // input written at once); what the terminal showed comes back as out.
  Outcome RunOnOneTerminal(const std::vector<std::string>& args, const std::string& input,
                           const std::string& scenario) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    auto o = Options(args, scenario);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::StdioMode::kFd;
    o.stdin_fd = o.stdout_fd = o.stderr_fd = slave;
    auto p = base::Process::Spawn(std::move(o));
    ::close(slave);
    if (!p) {
      ::close(master);
      return {};
    }
    Outcome out;
    std::jthread shown([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;) out.out.append(buf, n);
    });
    (void)!::write(master, input.data(), input.size());
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto st = (*p)->Wait(ctx);
    cancel();
    shown.join();  // the terminal's other side ends once the program has gone
    ::close(master);
    if (st) out.code = st->exit_code;
    return out;
  }

  std::string Log() const { return dir_ + "/received.log"; }
  std::string Received() const { return ReadText(Log()); }
  std::string dir_;
  std::string command_ = "assistant";
  std::vector<std::string> extra_env_;
};

TEST_F(AssistantE2E, OneShotFromArguments) {
  auto r = Run({"summarise", "the", "setup"}, std::nullopt);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_EQ(r.err, "assistant> waiting for response...\nassistant> ");
  std::string log = Received();
  auto thread = LinesWith(log, "\"method\":\"thread/start\"");
  ASSERT_EQ(thread.size(), 1u) << log;
  EXPECT_THAT(thread[0], HasSubstr("\"ephemeral\":true"));
  EXPECT_THAT(thread[0], HasSubstr("\"sandbox\":\"danger-full-access\""));
  EXPECT_THAT(thread[0], HasSubstr("\"developerInstructions\":\"You are running inside grellix"));
  auto inject = LinesWith(log, "\"method\":\"thread/inject_items\"");
  ASSERT_EQ(inject.size(), 1u);
  EXPECT_THAT(inject[0], HasSubstr("\"role\":\"developer\""));
  EXPECT_EQ(LinesWith(inject[0], "\"type\":\"message\"").size(), 1u);
  auto turn = LinesWith(log, "\"method\":\"turn/start\"");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_THAT(turn[0], HasSubstr("\"sandboxPolicy\":{\"type\":\"dangerFullAccess\"}"));
  EXPECT_THAT(turn[0], HasSubstr("\"effort\":\"medium\""));
  EXPECT_THAT(turn[0],
              HasSubstr("\"input\":[{\"text\":\"summarise the setup\",\"type\":\"text\"}]"));
}

TEST_F(AssistantE2E, PipedInput) {
  auto empty = Run({}, std::nullopt);  // /dev/null is not a terminal
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "assistant prompt is required when stdin is empty\n");
  EXPECT_THAT(Received(), Not(HasSubstr("thread/start")));

  auto piped = Run({}, std::string("what does\nreadyz report?\n"));
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "Hello\n");
  EXPECT_THAT(Received(), HasSubstr("\"text\":\"what does\\nreadyz report?\""));
}

TEST_F(AssistantE2E, LoggedOutOffATerminal) {
  auto r = Run({"hi"}, std::string(), "logged-out");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Quarn is logged out; rerun `grellix quarn assistant` in a terminal to complete "
            "device-code login\n");
  EXPECT_THAT(Received(), Not(HasSubstr("thread/start")));
  EXPECT_THAT(Received(), Not(HasSubstr("account/login/start")));
}

// issue 38: a start that no retry can change ends both commands' start wait at once (not after
// their 60 s and 15 s limits) with its reason, after one attempt.
TEST_F(AssistantE2E, AStartNoRetryCanChangeEndsTheWaitAtOnce) {
  std::ofstream(dir_ + "/plain") << "x\n";
  std::ofstream(dir_ + "/garbage") << "\x01\x02\x03\x04garbage\n";
  fs::permissions(dir_ + "/garbage", fs::perms::owner_all);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string reason;
  } cases[] = {
      {"missing directory",
       {"GRELLIX_QUARN_APP_SERVER_CWD=" + dir_ + "/missing"},
       "start process: chdir " + dir_ + "/missing: no such file or directory"},
      {"file in place of the directory",
       {"GRELLIX_QUARN_APP_SERVER_CWD=" + dir_ + "/plain"},
       "start process: chdir " + dir_ + "/plain: not a directory"},
      // issue 41: a program given by its path is started as itself, never by a login shell,
      // so the error names it.
      {"missing program",
       {"GRELLIX_QUARN_APP_SERVER_CMD=" + dir_ + "/missing-quarn"},
       "start process: exec: \"" + dir_ + "/missing-quarn\": no such file or directory"},
      {"a directory for the program",
       {"GRELLIX_QUARN_APP_SERVER_CMD=" + dir_ + "/bin"},
       "start process: exec: \"" + dir_ + "/bin\": is a directory"},
      {"a program the system cannot run",
       {"GRELLIX_QUARN_APP_SERVER_CMD=" + dir_ + "/garbage"},
       "start process: fork/exec " + dir_ + "/garbage: exec format error"},
  };
  for (std::string command : {"assistant", "status"}) {
    command_ = command;
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      extra_env_ = c.env;
      auto started = std::chrono::steady_clock::now();
      auto r =
          Run(command == "assistant" ? std::vector<std::string>{"hi"} : std::vector<std::string>{},
              std::nullopt);
      // Generous, yet below the 60 s a retried start of `quarn assistant` would wait.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
      if (command == "assistant") {
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr("start quarn app-server bridge: " + c.reason +
                                     "; recent bridge events: process/error " + c.reason + "\n"));
        EXPECT_EQ(LinesWith(r.err, "process/error").size(), 1u) << r.err;
      } else {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("  State: error\n"));
        EXPECT_THAT(
            r.out, HasSubstr("  Bridge error: " + c.reason + "\n  Bridge last error: " + c.reason));
      }
      EXPECT_THAT(r.err + r.out, Not(HasSubstr("context deadline exceeded")));
    }
  }
}

// issue 67: Quarn not installed, or not executable: the login shell the app-server is started
// through exits 127 or 126, which every retry would repeat, so the start ends at once in words.
TEST_F(AssistantE2E, AShellThatCannotRunQuarnEndsTheStartAtOnce) {
  auto zsh = base::LookPath("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  fs::remove(dir_ + "/bin/quarn");
  fs::create_symlink(*zsh, dir_ + "/bin/zsh");
  command_ = "assistant";
  for (const int code : {127, 126}) {
    SCOPED_TRACE(code);
    if (code == 126) {
      std::ofstream(dir_ + "/bin/quarn") << "#!/bin/sh\n";
      fs::permissions(dir_ + "/bin/quarn", fs::perms::owner_read | fs::perms::owner_write);
    }
    auto r = Run({"hi"}, std::nullopt);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("start quarn app-server bridge: Quarn is not installed (zsh -lc "));
    EXPECT_THAT(r.err, HasSubstr(code == 127 ? " exited 127: command not found); `grellix quarn "
                                               "install` shows how to install it"
                                             : " exited 126: found but not executable)"));
    // One start, not retried to the limit: a retried start logs one process/error per attempt
    // and ends in "context deadline exceeded".
    EXPECT_EQ(LinesWith(r.err, "process/error").size(), 1u) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("context deadline exceeded")));
  }
}

TEST_F(AssistantE2E, DeviceCodeLoginOnATerminal) {
  auto r = RunOnTerminal({"hi"}, "", "logged-out");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Quarn login required.\n"
                               "Open: https://auth.example.test/device\n"
                               "Code: ABCD-EFGH\n"
                               "Waiting for login completion (timeout 5m0s)...\n"
                               "Quarn login complete.\n"));
  EXPECT_EQ(r.out, "Hello\n");
}

TEST_F(AssistantE2E, ReplOnATerminal) {
  auto r =
      RunOnTerminal({}, "hello\n/model m2 high\n/model x extreme\nagain\n/new\nthird\n/exit\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\nHello\nHello\n");
  EXPECT_THAT(r.err, ::testing::StartsWith("Starting Quarn assistant."));
  EXPECT_THAT(r.err, HasSubstr("model> model=m2 reasoning=high\n"));
  EXPECT_THAT(r.err, HasSubstr("model> unknown reasoning \"extreme\"; expected one of: low, "
                               "medium, high\n"));
  EXPECT_THAT(r.err, HasSubstr("Starting a fresh chat on the next prompt.\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("\r")));
  std::string log = Received();
  EXPECT_EQ(LinesWith(log, "\"method\":\"thread/start\"").size(), 2u);
  auto turns = LinesWith(log, "\"method\":\"turn/start\"");
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_THAT(turns[1], HasSubstr("\"model\":\"m2\""));
  EXPECT_THAT(turns[1], HasSubstr("\"effort\":\"high\""));
}

// issue 31 decided: what the model writes cannot drive the terminal; a pipe gets it as it came.
TEST_F(AssistantE2E, AnAnswerOnATerminalHasNoRawEscape) {
  Script(
      {R"(after turn/start {"method":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":"item_1","delta":"\u001b]52;c;ZWNobyBwd25lZA==\u0007\u001b]0;PWNED\u0007\u001b[2J\u001b[8mhidden"}})",
       R"(after turn/start {"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"completed"}}})"});
  auto shown = RunWithTerminalOutput({"hi"}, "quiet-turns");
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("\\x1b]52;c;ZWNobyBwd25lZA==\\x07\\x1b]0;PWNED\\x07\\x1b[2J"
                                   "\\x1b[8mhidden"));
  auto piped = Run({"hi"}, std::nullopt, "quiet-turns");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "\x1b]52;c;ZWNobyBwd25lZA==\x07\x1b]0;PWNED\x07\x1b[2J\x1b[8mhidden\n");
}

// issue 31 decided: an answer that cannot be written fails the command.
TEST_F(AssistantE2E, AnAnswerThatCannotBeWrittenExitsOne) {
  auto r = RunIntoAFullDevice({"hello"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "assistant> waiting for response...\nassistant> write standard output: I/O "
            "error\n");
}

// issue 31 decided: bytes that are not UTF-8 in a prompt, an argument or the working directory
// reach the app-server as U+FFFD, and the command answers.
TEST_F(AssistantE2E, BytesThatAreNotUTF8AreCarried) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string cwd;  // below the test's directory; empty: the directory itself
    std::string sent;
  };
  const Case cases[] = {
      {"argument", {"caf\xe9 proxy"}, std::nullopt, "", "\"text\":\"caf" + fffd + " proxy\""},
      {"piped",
       {},
       std::string("Qu\xe9 es grellix?\n"),
       "",
       "\"text\":\"Qu" + fffd + " es grellix?\""},
      {"cwd", {"hi"}, std::nullopt, "d\xe9p", "/d" + fffd + "p\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Log());
    std::string cwd = dir_;
    if (!c.cwd.empty()) {
      cwd = dir_ + "/" + c.cwd;
      fs::create_directories(cwd);
    }
    auto o = Options(c.args, "");
    o.dir = cwd;
    if (!c.input) o.stdin_mode = base::StdioMode::kNull;
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto r = base::RunProcess(ctx, std::move(o), c.input);
    cancel();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.exit_code, 0) << r->stderr_text;
    EXPECT_EQ(r->stdout_text, "Hello\n");
    EXPECT_THAT(Received(), HasSubstr(c.sent));
  }
}

// issue 31 decided: the app-server child of both commands gets no tunnel key, under its own
// names or any other that holds one.
TEST_F(AssistantE2E, TheAppServerChildGetsNoTunnelKey) {
  for (std::string command : {"assistant", "status"}) {
    SCOPED_TRACE(command);
    command_ = command;
    std::string env_file = dir_ + "/env-" + command + ".txt";
    extra_env_ = {"CONTROL_PLANE_API_KEY=secret-cp", "VELMAR_API_KEY=secret-v",
                  "OTHER_HOLDS_KEY=secret-cp",       "COPY_OF_V=secret-v",
                  "VELMAR_ADMIN_KEY=admin-kept",     "FAKE_APP_SERVER_ENV=" + env_file};
    auto r =
        Run(command == "assistant" ? std::vector<std::string>{"hi"} : std::vector<std::string>{},
            std::nullopt);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string env = ReadText(env_file);
    EXPECT_THAT(env, HasSubstr("VELMAR_ADMIN_KEY=admin-kept\n"));
    EXPECT_THAT(env, Not(HasSubstr("secret-cp")));
    EXPECT_THAT(env, Not(HasSubstr("secret-v")));
  }
}

// What the terminal showed with the program's own spinner codes taken out.
std::string WithoutSpinnerCodes(std::string shown) {
  for (size_t at; (at = shown.find("\x1b[2K")) != std::string::npos;) shown.erase(at, 4);
  return shown;
}

// issue 35: what the app-server says reaches a terminal's standard error with its control
// characters made visible (the spinner's own codes stay); a pipe gets it as it came.
TEST_F(AssistantE2E, StandardErrorOnATerminalHasNoRawEscape) {
  struct Case {
    std::string name;
    std::string scenario;
    std::vector<std::string> script;
    int code;
    std::vector<std::string> shown;  // visible forms on the terminal
  };
  const Case cases[] = {
      {"a turn's error event and the recent stderr lines",
       "quiet-turns,stderr-text=warn\x1b]0;T-STDERR\x07\x1b[2J",
       {R"(after turn/start {"method":"error","params":{"threadId":"thr_1","turnId":"turn_1","error":{"message":"ERR\u001b]0;T-ERR\u0007\u001b[2J"}}})"},
       1,
       {"assistant turn failed: ERR\\x1b]0;T-ERR\\x07\\x1b[2J",
        "warn\\x1b]0;T-STDERR\\x07\\x1b[2J"}},
      {"a failed turn's error",
       "quiet-turns",
       {R"(after turn/start {"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"failed","error":{"message":"BAD\u001b]0;T-FAIL\u0007"}}}})"},
       1,
       {"BAD\\x1b]0;T-FAIL\\x07"}},
      {"a refused turn start",
       "error=turn/start:NO\x1b]0;T-START\x07",
       {},
       1,
       {"start assistant turn: ", "NO\\x1b]0;T-START\\x07"}},
      {"the login's lines",
       "logged-out",
       {R"(result account/login/start {"type":"pelloraDeviceCode","loginId":"login_1","verificationUrl":"https://x\u001b]0;T-URL\u0007","userCode":"AB\u001b[2JCD"})"},
       0,
       {"Open: https://x\\x1b]0;T-URL\\x07", "Code: AB\\x1b[2JCD", "Hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extra_env_.clear();
    if (!c.script.empty()) Script(c.script);
    auto r = RunOnOneTerminal({"hi"}, "", c.scenario);
    EXPECT_EQ(r.code, c.code) << r.out;
    std::string shown = WithoutSpinnerCodes(r.out);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    for (const auto& text : c.shown) EXPECT_THAT(shown, HasSubstr(text));
  }
  // Standard error on a pipe: the text as it came.
  extra_env_.clear();
  Script(cases[0].script);
  auto piped = Run({"hi"}, std::nullopt, cases[0].scenario);
  EXPECT_EQ(piped.code, 1);
  EXPECT_THAT(piped.err, HasSubstr("assistant turn failed: ERR\x1b]0;T-ERR\x07\x1b[2J"));
  EXPECT_THAT(piped.err, HasSubstr("warn\x1b]0;T-STDERR\x07\x1b[2J"));
}

// issue 35: a key that run's configuration source references (GRELLIX_CONFIG, or the profile
// GRELLIX_PROFILE selects; an env: or a file: reference) reaches neither command's app-server
// child, also when the rest of that file would not load; a source that cannot be read still
// withholds the key's own variables.
TEST_F(AssistantE2E, AKeyReferencedByRunsConfigurationReachesNoChild) {
  const std::string mcp =
      "mcp:\n  server_urls:\n    - channel: main\n      url: http://127.0.0.1:9/mcp\n";
  const std::string head = "control_plane:\n  tunnel_id: tunnel_0123456789abcdef0123456789abcdef\n";
  fs::create_directories(dir_ + "/profiles");
  std::ofstream(dir_ + "/env-ref.yaml") << head << "  api_key: env:TUNNEL_KEY\n" << mcp;
  std::ofstream(dir_ + "/profiles/p1.yaml") << head << "  api_key: env:PROFILE_KEY\n" << mcp;
  // Files that name only the key: run would take the tunnel id and the MCP target from its
  // flags, or fail on another field, yet the key is the one it would use.
  std::ofstream(dir_ + "/key-only.yaml") << "control_plane: {api_key: env:ONLY_KEY}\n";
  std::ofstream(dir_ + "/profiles/p2.yaml")
      << "control_plane:\n  api_key: env:PROFILE_ONLY_KEY\n  poll_timeout: never\n"
      << "log:\n  level: loud\n";
  std::ofstream(dir_ + "/key.txt") << "tk-PLANTED-FILE\n";
  std::ofstream(dir_ + "/file-ref.yaml") << head << "  api_key: file:" << dir_ << "/key.txt\n"
                                         << mcp;
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string planted;
  };
  const Case cases[] = {
      {"GRELLIX_CONFIG with env:",
       {"GRELLIX_CONFIG=" + dir_ + "/env-ref.yaml", "TUNNEL_KEY=tk-PLANTED-REF",
        "COPY_OF_REF=tk-PLANTED-REF"},
       "tk-PLANTED-REF"},
      {"GRELLIX_PROFILE with env:",
       {"GRELLIX_PROFILE=p1", "GRELLIX_PROFILE_DIR=" + dir_ + "/profiles",
        "PROFILE_KEY=tk-PLANTED-PROFILE"},
       "tk-PLANTED-PROFILE"},
      {"GRELLIX_CONFIG with file:",
       {"GRELLIX_CONFIG=" + dir_ + "/file-ref.yaml", "HOLDS_FILE_KEY=tk-PLANTED-FILE"},
       "tk-PLANTED-FILE"},
      {"GRELLIX_CONFIG with only the key",
       {"GRELLIX_CONFIG=" + dir_ + "/key-only.yaml", "ONLY_KEY=tk-PLANTED-ONLY",
        "COPY_OF_ONLY=tk-PLANTED-ONLY"},
       "tk-PLANTED-ONLY"},
      {"GRELLIX_PROFILE with the key and fields run refuses",
       {"GRELLIX_PROFILE=p2", "GRELLIX_PROFILE_DIR=" + dir_ + "/profiles",
        "PROFILE_ONLY_KEY=tk-PLANTED-P2"},
       "tk-PLANTED-P2"},
      {"a source that does not load",
       {"GRELLIX_CONFIG=" + dir_ + "/missing.yaml", "CONTROL_PLANE_API_KEY=tk-PLANTED-CP",
        "COPY_OF_CP=tk-PLANTED-CP"},
       "tk-PLANTED-CP"},
  };
  for (std::string command : {"assistant", "status"}) {
    command_ = command;
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      std::string env_file = dir_ + "/child-env.txt";
      fs::remove(env_file);
      extra_env_ = c.env;
      extra_env_.push_back("VELMAR_ADMIN_KEY=admin-kept");
      extra_env_.push_back("FAKE_APP_SERVER_ENV=" + env_file);
      auto r =
          Run(command == "assistant" ? std::vector<std::string>{"hi"} : std::vector<std::string>{},
              std::nullopt);
      EXPECT_EQ(r.code, 0) << r.err;
      std::string env = ReadText(env_file);
      EXPECT_THAT(env, HasSubstr("VELMAR_ADMIN_KEY=admin-kept\n"));
      EXPECT_THAT(env, HasSubstr("FAKE_APP_SERVER_ENV="));
      EXPECT_THAT(env, Not(HasSubstr(c.planted)));
    }
  }
}

// A `quarn` on PATH that writes its environment to env-<its arguments> in dir (every byte
// that is not a letter or digit made '_') and then is the fake app-server. The tools it uses
// are named by their paths: the commands run it with a PATH of the test's own.
void WriteEnvDumpingQuarn(const std::string& dir) {
  fs::remove(dir + "/bin/quarn");
  std::ofstream(dir + "/bin/quarn")
      << "#!/bin/sh\n'" << base::LookPath("env").value_or("env") << "' > \"" << dir
      << "/env-$(printf '%s' \"$*\" | '" << base::LookPath("tr").value_or("tr")
      << "' -c 'A-Za-z0-9' _)\"\nexec '" << GRELLIX_FAKE_APP_SERVER << "' \"$@\"\n";
  fs::permissions(dir + "/bin/quarn", fs::perms::owner_all);
}

// issue 38: every child either command starts for the coding agent (the --version and
// app-server --help probes, the app-server itself, also through a device-code login) gets the
// one withheld set, whichever source holds the key. issue 41: so does the editor of
// `profiles edit`.
TEST_F(AssistantE2E, EveryChildForTheCodingAgentGetsTheWithheldSet) {
  WriteEnvDumpingQuarn(dir_);
  std::ofstream(dir_ + "/editor") << "#!/bin/sh\n'" << base::LookPath("env").value_or("env")
                                  << "' > \"" << dir_ << "/env-editor\"\n";
  fs::permissions(dir_ + "/editor", fs::perms::owner_all);
  std::ofstream(dir_ + "/env-ref.yaml") << "control_plane:\n  api_key: env:TUNNEL_KEY\n";
  std::ofstream(dir_ + "/key.txt") << "tk-PLANTED-FILE\n";
  std::ofstream(dir_ + "/file-ref.yaml")
      << "control_plane:\n  api_key: file:" << dir_ << "/key.txt\n";
  struct Source {
    std::string name;
    std::vector<std::string> env;
    std::string planted;
  };
  const Source sources[] = {
      {"CONTROL_PLANE_API_KEY and a copy",
       {"CONTROL_PLANE_API_KEY=tk-PLANTED-CP", "COPY_OF_CP=tk-PLANTED-CP"},
       "tk-PLANTED-CP"},
      {"VELMAR_API_KEY and a copy",
       {"VELMAR_API_KEY=tk-PLANTED-V", "COPY_OF_V=tk-PLANTED-V"},
       "tk-PLANTED-V"},
      {"GRELLIX_CONFIG with env: and a copy",
       {"GRELLIX_CONFIG=" + dir_ + "/env-ref.yaml", "TUNNEL_KEY=tk-PLANTED-REF",
        "COPY_OF_REF=tk-PLANTED-REF"},
       "tk-PLANTED-REF"},
      {"GRELLIX_CONFIG with file: and a copy",
       {"GRELLIX_CONFIG=" + dir_ + "/file-ref.yaml", "HOLDS_FILE_KEY=tk-PLANTED-FILE"},
       "tk-PLANTED-FILE"},
  };
  struct Spawn {
    std::string command;
    std::string scenario;
    bool terminal;                   // stdin on a terminal (the device-code login)
    std::vector<std::string> files;  // env-<arguments> of the children it starts
    std::vector<std::string> args;
  };
  const Spawn spawns[] = {
      {"status", "", false, {"env-__version", "env-app_server___help", "env-app_server"}, {}},
      {"assistant", "", false, {"env-app_server"}, {"hi"}},
      {"assistant", "logged-out", true, {"env-app_server"}, {"hi"}},
      {"profiles edit", "", false, {"env-editor"}, {"dev"}},
  };
  for (const auto& spawn : spawns) {
    command_ = spawn.command;
    for (const auto& source : sources) {
      SCOPED_TRACE(spawn.command + " " + spawn.scenario + ": " + source.name);
      for (const auto& f : spawn.files) fs::remove(dir_ + "/" + f);
      extra_env_ = source.env;
      extra_env_.push_back("VELMAR_ADMIN_KEY=admin-kept");
      extra_env_.push_back("VISUAL=" + dir_ + "/editor");
      const auto& args = spawn.args;
      auto r = spawn.terminal ? RunOnTerminal(args, "", spawn.scenario)
                              : Run(args, std::nullopt, spawn.scenario);
      EXPECT_EQ(r.code, 0) << r.err;
      for (const auto& f : spawn.files) {
        SCOPED_TRACE(f);
        std::string env = ReadText(dir_ + "/" + f);
        EXPECT_THAT(env, HasSubstr("VELMAR_ADMIN_KEY=admin-kept\n"));
        EXPECT_THAT(env, Not(HasSubstr(source.planted)));
      }
    }
  }
  // issue 47: the key named only by the profile being edited (an env: reference, a file: key)
  // and every copy of its value stay out of the editor, as the agent withholds them.
  command_ = "profiles edit";
  fs::create_directories(dir_ + "/profiles");
  const Source edited[] = {
      {"the edited profile's env: key and a copy",
       {"PTK=tk-PLANTED-PROF", "COPY_EXACT=tk-PLANTED-PROF", "lower_copy=tk-PLANTED-PROF"},
       "tk-PLANTED-PROF"},
      {"the edited profile's file: key and a copy",
       {"HOLDS_FILE_KEY=tk-PLANTED-FILE", "lower_copy=tk-PLANTED-FILE"},
       "tk-PLANTED-FILE"},
  };
  for (const auto& source : edited) {
    SCOPED_TRACE("profiles edit: " + source.name);
    const bool by_file = source.planted == "tk-PLANTED-FILE";
    std::ofstream(dir_ + "/profiles/p1.yaml")
        << "control_plane:\n  api_key: " << (by_file ? "file:" + dir_ + "/key.txt" : "env:PTK")
        << "\n";
    fs::remove(dir_ + "/env-editor");
    extra_env_ = source.env;
    extra_env_.push_back("VELMAR_ADMIN_KEY=admin-kept");
    extra_env_.push_back("VISUAL=" + dir_ + "/editor");
    auto r = Run({"p1", "--profile-dir", dir_ + "/profiles"}, std::nullopt);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string env = ReadText(dir_ + "/env-editor");
    EXPECT_THAT(env, HasSubstr("VELMAR_ADMIN_KEY=admin-kept\n"));
    EXPECT_THAT(env, Not(HasSubstr(source.planted)));
    if (!by_file) {
      EXPECT_THAT(env, Not(HasSubstr("PTK=")));
    }
  }
  // issue 53 decided: a profile that does not parse (the usual reason to edit it) still names
  // its references: every env: reference its text holds, and every copy of the value, stays
  // out of the editor, found without the full reading.
  for (const std::string broken :
       {"\tbroken: [\n", "mcp: [\n", "  extra_headers: {X: 'env: HDRV"}) {
    SCOPED_TRACE("profiles edit of a profile that does not parse: " + broken);
    std::ofstream(dir_ + "/profiles/p1.yaml") << "control_plane:\n  api_key: ' env:PTK '\n"
                                              << broken;
    fs::remove(dir_ + "/env-editor");
    extra_env_ = {"PTK=tk-PLANTED-PROF",         "COPY_EXACT=tk-PLANTED-PROF",
                  "HDRV=tk-PLANTED-HDR",         "hdr_copy=tk-PLANTED-HDR",
                  "VELMAR_ADMIN_KEY=admin-kept", "VISUAL=" + dir_ + "/editor"};
    auto r = Run({"p1", "--profile-dir", dir_ + "/profiles"}, std::nullopt);
    EXPECT_NE(r.code, 0) << r.err;  // still does not parse: not saved
    std::string env = ReadText(dir_ + "/env-editor");
    EXPECT_THAT(env, HasSubstr("VELMAR_ADMIN_KEY=admin-kept\n"));
    for (std::string_view withheld : {"tk-PLANTED-PROF", "PTK=", "COPY_EXACT="}) {
      EXPECT_THAT(env, Not(HasSubstr(std::string(withheld))));
    }
    if (broken.find("HDRV") != std::string::npos) {
      EXPECT_THAT(env, Not(HasSubstr("tk-PLANTED-HDR")));
    }
  }
}

// issue 38: a key source of run's that is a pipe is not opened by these commands (what it holds
// stays for run); the key's own variables and their copies are withheld all the same.
TEST_F(AssistantE2E, APipeInRunsConfigurationIsLeftForRun) {
  WriteEnvDumpingQuarn(dir_);
  const std::string key_fifo = dir_ + "/key.fifo";
  const std::string config_fifo = dir_ + "/config.fifo";
  ASSERT_EQ(::mkfifo(key_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(config_fifo.c_str(), 0600), 0);
  std::ofstream(dir_ + "/fifo-ref.yaml") << "control_plane:\n  api_key: file:" << key_fifo << "\n";
  struct Case {
    std::string name;
    std::string config;
    std::string fifo;
    std::string held;  // what a secrets tool put in the pipe for run
  };
  const Case cases[] = {
      {"a file: key that is a pipe", dir_ + "/fifo-ref.yaml", key_fifo, "tk-ONE-SHOT\n"},
      {"a configuration that is a pipe", config_fifo, config_fifo,
       "control_plane:\n  api_key: tk-ONE-SHOT\n"},
  };
  for (std::string command : {"assistant", "status"}) {
    command_ = command;
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      // Held open for reading and writing: a writer that stays, as a secrets tool does.
      int fd = ::open(c.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.held.data(), c.held.size()), static_cast<ssize_t>(c.held.size()));
      fs::remove(dir_ + "/env-app_server");
      extra_env_ = {"GRELLIX_CONFIG=" + c.config, "CONTROL_PLANE_API_KEY=tk-PLANTED-CP",
                    "COPY_OF_CP=tk-PLANTED-CP", "VELMAR_ADMIN_KEY=admin-kept"};
      auto r =
          Run(command == "assistant" ? std::vector<std::string>{"hi"} : std::vector<std::string>{},
              std::nullopt);
      EXPECT_EQ(r.code, 0) << r.err;
      std::string left(256, '\0');
      ssize_t n = ::read(fd, left.data(), left.size());
      ::close(fd);
      EXPECT_EQ(left.substr(0, n > 0 ? static_cast<size_t>(n) : 0), c.held);
      std::string env = ReadText(dir_ + "/env-app_server");
      EXPECT_THAT(env, HasSubstr("VELMAR_ADMIN_KEY=admin-kept\n"));
      EXPECT_THAT(env, Not(HasSubstr("tk-PLANTED-CP")));
    }
  }
}

// issue 35: the fake's stray byte in an empty result (thread/inject_items answers {}) keeps
// the reply JSON, so the request is answered and the prompt goes on.
TEST_F(AssistantE2E, AStrayByteInAnEmptyResultIsStillAnAnswer) {
  auto r = Run({"hi"}, std::nullopt, "raw-byte=thread/inject_items");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_THAT(r.err, Not(HasSubstr("decode")));
}

}  // namespace
}  // namespace grellix::cli
