/*
 * Runs the streamable HTTP transport against a real MCP server, a Node process started on the
 * loopback address for each test. The fixture waits for the process to print its port, then builds
 * a transport on a curl-backed client; without the npm package or a working start, the tests are
 * skipped. They cover the order of streamed messages, the content of HTTP errors and a read ended
 * by its context.
 */
#include "mcp/streamable_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mcp/client.h"
#include "net/client.h"
#include "net/curl_transport.h"

extern char** environ;

namespace grellix::mcp {
namespace {

using base::Context;
namespace fs = std::filesystem;

// The "everything" MCP server from npm, on 127.0.0.1 with a kernel-chosen port.
class EverythingServer {
 public:
  // Returns true once the port is known. It returns false if the package is absent, the process
  // cannot be started or its output ends before the port appears.
  bool Start() {
    const char* src = std::getenv("GRELLIX_SOURCE_DIR");
    fs::path dir = fs::path(src ? src : ".") / "tests/e2e";
    if (!fs::exists(dir / "node_modules/@modelcontextprotocol/server-everything")) return false;
    int err_pipe[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy that dup2 makes on
    // descriptor 2 stays open there.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string script = (dir / "everything-http.mjs").string();
    std::string cwd = dir.string();
    char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
    // The child gets just these two variables, not the test's environment; PATH lets it find
    // programs.
    std::vector<std::string> env_store = {"PORT=0", "PATH=" + std::string(getenv("PATH"))};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read below would not see end of file when the
    // child exits.
    close(err_pipe[1]);
    if (rc != 0) {
      close(err_pipe[0]);
      return false;
    }
    err_fd_ = err_pipe[0];
    std::string seen;
    char buf[512];
    while (true) {
      ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
      auto at = seen.find("LISTENING ");
      // Output can arrive in pieces, so the port is parsed after its newline has come; otherwise a
      // number cut in half could be taken for the port.
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        // The marker with its trailing space is 10 characters long, and stoi stops at the first
        // non-digit: "LISTENING 43127" followed by a newline gives 43127.
        port_ = std::stoi(seen.substr(at + 10));
        return true;
      }
    }
  }
  ~EverythingServer() {
    // pid_ is still -1 if Start returned before spawning, and then there is no process to stop.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // Reaps the child so it does not stay behind as a zombie. The pipe is closed afterwards, so
      // the server can still write to stderr while it shuts down.
      waitpid(pid_, &status, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int port_ = 0;
};

// Each test gets a new server process and thus no sessions from earlier tests.
class StreamableClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Start()) GTEST_SKIP() << "npm MCP peer not installed (run scripts/setup)";
    client_ = std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                            net::RedirectPolicy::Follow());
    transport_ = NewStreamableClientTransport(server_.Url(), client_);
  }
  EverythingServer server_;
  std::shared_ptr<net::Client> client_;
  std::shared_ptr<Transport> transport_;
};

TEST_F(StreamableClientTest, NotificationsArriveBeforeTheFinalResponse) {
  auto session = Client({"grellix", "test"}).Connect(Context::Background(), *transport_);
  ASSERT_TRUE(session) << session.error().what();
  auto& conn = (*session)->connection();
  // The handshake has already stored the id from a response header.
  EXPECT_FALSE(conn.SessionID().empty());

  ASSERT_TRUE(conn.Write(
      Context::Background(),
      NewCall(
          JsonRpcId::Number(5), "tools/call",
          R"({"name":"trigger-long-running-operation","arguments":{"duration":0.3,"steps":3},"_meta":{"progressToken":"tok"}})")));
  int progress = 0;
  // Reads until the response, so progress counts only what came ahead of it. Three steps with a
  // progress token should give three notifications.
  while (true) {
    auto msg = conn.Read(Context::Background());
    ASSERT_TRUE(msg) << msg.error().what();
    if (msg->IsNotification()) {
      if (msg->method == "notifications/progress") ++progress;
      continue;
    }
    ASSERT_TRUE(msg->IsResponse());
    EXPECT_EQ(msg->id, JsonRpcId::Number(5));
    EXPECT_NE(msg->result.find("Long running operation completed"), std::string::npos);
    break;
  }
  EXPECT_EQ(progress, 3);
  // Nothing more can arrive on this connection.
  EXPECT_TRUE(base::Is(conn.Read(Context::Background()).error(), base::ErrorKind::kEndOfStream));
  EXPECT_TRUE((*session)->Close());
  // After Close the same Read reports closed instead of end of stream, because the closed flag is
  // checked first.
  EXPECT_TRUE(base::Is(conn.Read(Context::Background()).error(), base::ErrorKind::kClosed));
}

// Writes straight to a connection without the handshake, so the request carries no session id.
TEST_F(StreamableClientTest, ErrorStatusNamesStatusButNotUrl) {
  auto conn = *transport_->Connect(Context::Background());
  // A call without a session is refused by the server.
  auto st = conn->Write(Context::Background(), NewCall(JsonRpcId::Number(1), "tools/list", "{}"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("400 Bad Request"), std::string::npos) << st.error().what();
  EXPECT_EQ(st.error().what().find("127.0.0.1"), std::string::npos);
  // The status has to be reachable as a payload too, so callers need not parse the text.
  ASSERT_NE(base::As<HttpStatusError>(st.error()), nullptr);
  EXPECT_EQ(base::As<HttpStatusError>(st.error())->status, 400);
}

TEST_F(StreamableClientTest, ContextEndsAStreamedCall) {
  auto session = Client({"grellix", "test"}).Connect(Context::Background(), *transport_);
  ASSERT_TRUE(session) << session.error().what();
  auto& conn = (*session)->connection();
  // Only the read is meant to end by its context; the write that opens the stream gets room.
  auto [write_ctx, cancel_write] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto st = conn.Write(
      write_ctx,
      NewCall(
          JsonRpcId::Number(9), "tools/call",
          R"({"name":"trigger-long-running-operation","arguments":{"duration":30,"steps":1}})"));
  ASSERT_TRUE(st) << st.error().what();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  // The 30 s operation keeps the stream active with nothing queued, so Read waits until its own
  // 300 ms run out and returns the context's error.
  auto msg = conn.Read(ctx);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::ErrorKind::kDeadlineExceeded));
  // Dropping the session without Close releases everything quietly.
}

}  // namespace
}  // namespace grellix::mcp
