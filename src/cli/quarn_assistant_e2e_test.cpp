// The built program's `quarn assistant` against the fake app-server installed as `quarn`.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/subprocess.h"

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
    base::SpawnOptions o;
    o.argv = {GRELLIX_TEST_BINARY, "quarn", "assistant"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=" + dir_ + "/bin", "HOME=" + dir_,
                                     "FAKE_APP_SERVER_LOG=" + Log(),
                                     "FAKE_APP_SERVER_SCENARIO=" + scenario};
    o.dir = dir_;
    return o;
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

  std::string Log() const { return dir_ + "/received.log"; }
  std::string Received() const { return ReadText(Log()); }
  std::string dir_;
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

}  // namespace
}  // namespace grellix::cli
