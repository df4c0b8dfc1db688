#include "cli/run_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "structlog/handler.h"
#include "support/child_process.h"

extern char** environ;

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BufferWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

config::Url Parse(const char* s) { return config::Url(s); }

TEST(RunCommandTest, FirstUseGuidanceByErrorText) {
  struct Case {
    const char* error;
    bool needs;
    const char* guidance_start;
  };
  const Case cases[] = {
      {"tunnel ID is required; set --control-plane.tunnel-id", true,
       "run `grellix admin tunnels create --help`"},
      {"main channel is required", true, "for the shortest demo path run `grellix run"},
      {"control plane API key is required", true, "for first-time setup run"},
      {"invalid tunnel ID \"x\"", false, "for first-time setup run"},
  };
  for (const auto& c : cases) {
    auto err = base::Error::New(c.error);
    EXPECT_EQ(needsFirstUseGuidance(err), c.needs) << c.error;
    EXPECT_THAT(firstUseGuidance(err), ::testing::StartsWith(c.guidance_start)) << c.error;
  }
}

TEST(RunCommandTest, AnnouncementAttributes) {
  auto out = std::make_shared<BufferWriter>();
  structlog::Logger logger(structlog::NewJSONHandler(out));
  auto cp = std::make_shared<config::ControlPlaneConfig>();
  cp->base_url = Parse("https://ops:s3cret@tunnel.example/base/");  // user-info never shown
  cp->tunnel_id = types::TunnelID("tunnel_0123456789abcdef0123456789abcdef");
  auto mcp = std::make_shared<config::MCPConfig>();
  mcp->server_url = Parse("https://mcp.internal/api/mcp");

  tunnelEventLogger with_meta(
      logger.With({structlog::String("tunnel_id", "t")}), cp,
      [] {
        return std::optional<AnnouncedMetadata>({"n", ""});
      },
      mcp);
  with_meta.LogEvent(di::Started{});
  auto rec = nlohmann::json::parse(out->text);
  EXPECT_EQ(rec["msg"], "\xF0\x9F\x9F\xA2 grellix started");
  EXPECT_EQ(rec["tunnel_url"],
            "https://tunnel.example/base/v1/tunnel/tunnel_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(rec["name"], "n");
  EXPECT_EQ(rec["description"], "");
  EXPECT_EQ(rec["oauth_discovery_urls"],
            nlohmann::json({"1:https://mcp.internal/.well-known/oauth-protected-resource/api/mcp",
                            "2:https://mcp.internal/.well-known/oauth-protected-resource"}));
  // The logger's tunnel_id and the announcement's own both stay.
  EXPECT_NE(out->text.find(R"("tunnel_id":"t","tunnel_id":"tunnel_)"), std::string::npos);

  out->text.clear();
  auto stdio = std::make_shared<config::MCPConfig>();
  tunnelEventLogger without(logger, cp, {}, stdio);
  without.LogEvent(di::Started{});
  rec = nlohmann::json::parse(out->text);
  EXPECT_EQ(rec["name"], "tunnel meta hasn't fetched");
  EXPECT_EQ(rec["description"], "tunnel meta hasn't fetched");
  EXPECT_EQ(rec["oauth_discovery_urls"], nlohmann::json::array());

  // A failed start is an ordinary error event.
  out->text.clear();
  without.LogEvent(di::Started{base::Error::New("boom")});
  EXPECT_EQ(out->text.find("grellix started"), std::string::npos);
  EXPECT_NE(out->text.find("\"level\":\"ERROR\""), std::string::npos);
}

// Runs the built binary; gives its exit status and output.
struct Run {
  int status = -1;
  std::string output;
};

class RunBinaryTest : public ::testing::Test {
 protected:
  std::string Binary() { return std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix"; }
  pid_t Start(const std::vector<std::string>& args, const std::string& out_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> all = {Binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"GX_TEST_KEY=k-123", "HOME=/nonexistent"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, Binary().c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks up to `looks` times, 20 ms apart, whether pid has exited, running `step` before each
  // look; past that the test fails with what the run printed and the process is killed. Its wait
  // status.
  static int WaitOrKill(pid_t pid, const std::string& out_path, int looks = 3000,
                        const std::function<void()>& step = {}) {
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < looks && done == 0; ++i) {
      if (step) step();
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(20ms);
    }
    if (done == 0) {
      ADD_FAILURE() << "still running after 60s: " << Slurp(out_path);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return status;
  }
  fs::path dir_ = fs::temp_directory_path() / ("grellix-run-" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
};

TEST_F(RunBinaryTest, ConfigurationErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"run"}, "configure grellix: tunnel ID is required"},
      {{"run", "--control-plane.tunnel-id", "nope"}, "configure grellix: invalid tunnel ID"},
      {{"run", "--control-plane.tunnel-id", "tunnel_0123456789abcdef0123456789abcdef",
        "--control-plane.api-key", "literal-key", "--control-plane.base-url", "http://127.0.0.1:1",
        "--mcp.server-url", "http://127.0.0.1:1/mcp"},
       "configure grellix: "},
  };
  for (const auto& c : cases) {
    std::string out = (dir_ / "out.txt").string();
    pid_t pid = Start(c.args, out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text = Slurp(out);
    EXPECT_THAT(text, ::testing::HasSubstr(c.want));
    EXPECT_EQ(text.find("literal-key"), std::string::npos) << "the literal key was echoed";
  }
}

// issue 41: a link, FIFO or directory at the PID file or the health URL file stops the start at
// once, in words that say what is there, and nothing is written through it.
TEST_F(RunBinaryTest, OwnFilesThatAreNotRegularFilesStopTheStart) {
  const std::string target = (dir_ / "target").string();
  std::vector<int> held;
  struct Kind {
    std::string name, words;
    std::function<void(const std::string&)> plant;
  };
  const Kind kinds[] = {
      {"fifo with a reader", "is a FIFO, not a regular file",
       [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         held.push_back(open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       }},
      {"fifo without a reader", "is a FIFO, not a regular file",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", "is a directory", [](const std::string& p) { fs::create_directories(p); }},
      {"link to a regular file", "is a symbolic link (not followed)",
       [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"dangling link", "is a symbolic link (not followed)",
       [&](const std::string& p) { fs::create_symlink((dir_ / "nowhere").string(), p); }},
  };
  const std::pair<std::string, std::string> files[] = {
      {"--pid.file", "write pid file "}, {"--health.url-file", "write health URL file "}};
  for (const auto& [flag, prefix] : files) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(flag + " " + k.name);
      { std::ofstream(target) << "keep"; }
      const std::string path = (dir_ / "own").string();
      k.plant(path);
      std::string out = (dir_ / "run.log").string();
      pid_t pid =
          Start({"run", "--control-plane.tunnel-id", "tunnel_0123456789abcdef0123456789abcdef",
                 "--control-plane.api-key", "env:GX_TEST_KEY", "--control-plane.base-url",
                 "http://127.0.0.1:1", "--mcp.server-url", "http://127.0.0.1:1/mcp",
                 "--health.listen-addr", "127.0.0.1:0", flag, path},
                out);
      // A generous bound: a start refused at once ends well within it, a blocked open never.
      const int status = WaitOrKill(pid, out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Slurp(out);
      EXPECT_THAT(Slurp(out),
                  ::testing::HasSubstr(prefix + path + ": write " + path + ": " + k.words));
      EXPECT_EQ(Slurp(target), "keep");
      EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
      for (int fd : held) {
        char buf[16];
        EXPECT_EQ(read(fd, buf, sizeof(buf)), 0) << "something was written into the FIFO";
        close(fd);
      }
      held.clear();
      fs::remove_all(path);
    }
  }
}

TEST_F(RunBinaryTest, RunsAnnouncesAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string out = (dir_ / "run.log").string();
    std::string pid_file = (dir_ / "grellix.pid").string();
    pid_t pid =
        Start({"run", "--control-plane.tunnel-id", "tunnel_0123456789abcdef0123456789abcdef",
               "--control-plane.api-key", "env:GX_TEST_KEY", "--control-plane.base-url",
               "http://127.0.0.1:1", "--mcp.server-url", "http://127.0.0.1:1/mcp", "--log.format",
               "json", "--pid.file", pid_file},
              out);
    // A generous bound: a sanitizer build's start on two loaded cores can take a minute.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Slurp(out).find("grellix started") != std::string::npos; }, 120s))
        << Slurp(out);
    EXPECT_TRUE(fs::exists(pid_file));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << Slurp(out);
    EXPECT_EQ(WEXITSTATUS(status), 0) << Slurp(out);
    EXPECT_FALSE(fs::exists(pid_file));
    // Every line is a JSON record with time, level and msg; the key never shows.
    std::istringstream lines(Slurp(out));
    std::string line;
    while (std::getline(lines, line)) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(rec.is_discarded()) << line;
      EXPECT_TRUE(rec.contains("time") && rec.contains("level") && rec.contains("msg")) << line;
    }
    EXPECT_EQ(Slurp(out).find("k-123"), std::string::npos);
  }
}

// issue 48: the log sink is the user's (a link is followed, a FIFO someone reads is as good as
// a file), but no open of it can hold the start: a FIFO with no reader, a socket or a directory
// at --log.file ends the start at once in words, and every sink that is taken gets the
// records and lets the stop signal end the run.
TEST_F(RunBinaryTest, TheLogSinkIsOpenedWithoutWaiting) {
  const std::string target = (dir_ / "target.log").string();
  int reader = -1;
  int listener = -1;
  struct Kind {
    std::string name;
    std::string refusal;  // empty: the run starts and logs there
    std::function<void(const std::string&)> plant;
    std::string read_from;  // where the records land, when not the path itself
  };
  const Kind kinds[] = {
      {"FIFO without a reader", "is a FIFO with no reader",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ""},
      {"socket", "is a socket, not a file",
       [&](const std::string& p) {
         listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(listener, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       },
       ""},
      {"directory", "is a directory", [](const std::string& p) { fs::create_directories(p); }, ""},
      {"FIFO with a reader", "",
       [&](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         reader = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       ""},
      {"regular file", "", [](const std::string& p) { std::ofstream(p) << ""; }, ""},
      {"link to a regular file", "",
       [&](const std::string& p) {
         std::ofstream(target) << "";
         fs::create_symlink(target, p);
       },
       target},
      {"dangling link", "", [&](const std::string& p) { fs::create_symlink(target, p); }, target},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir_ / "sink").string();
    k.plant(path);
    std::string out = (dir_ / "run.out").string();
    pid_t pid =
        Start({"run", "--control-plane.tunnel-id", "tunnel_0123456789abcdef0123456789abcdef",
               "--control-plane.api-key", "env:GX_TEST_KEY", "--control-plane.base-url",
               "http://127.0.0.1:1", "--mcp.server-url", "http://127.0.0.1:1/mcp",
               "--health.listen-addr", "127.0.0.1:0", "--log.format", "json", "--log.file", path},
              out);
    std::string records;
    auto drain = [&] {
      if (reader < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = read(reader, buf, sizeof(buf))) > 0) records.append(buf, static_cast<size_t>(n));
    };
    auto logged = [&] {
      drain();
      if (reader < 0) records = Slurp(k.read_from.empty() ? path : k.read_from);
      return records.find("grellix started") != std::string::npos;
    };
    int status = 0;
    pid_t done = 0;
    // Generous bounds: a sanitizer build's start on a loaded machine takes seconds; a start
    // that waits on its sink never ends within them.
    for (int i = 0; i < 3000 && done == 0; ++i) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0 && !k.refusal.empty()) std::this_thread::sleep_for(20ms);
      if (done == 0 && k.refusal.empty()) {
        if (logged()) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    if (done == 0) {
      // Still running: a refusal has failed to end it; a start is stopped as a user would.
      if (k.refusal.empty()) {
        EXPECT_TRUE(logged()) << Slurp(out);
        kill(pid, SIGTERM);
      }
      status = WaitOrKill(pid, out, k.refusal.empty() ? 3000 : 0, drain);
    }
    if (k.refusal.empty()) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(out);
      EXPECT_THAT(records, ::testing::HasSubstr("grellix started"));
      EXPECT_EQ(records.find("k-123"), std::string::npos);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Slurp(out);
      EXPECT_THAT(Slurp(out),
                  ::testing::HasSubstr("open log file: open " + path + ": " + k.refusal));
    }
    if (reader >= 0) close(reader);
    if (listener >= 0) close(listener);
    reader = listener = -1;
    fs::remove_all(path);
    fs::remove_all(target);
  }
}

}  // namespace
}  // namespace grellix::cli
