#include "cli/dev_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/subprocess.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "net/server.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using base::Context;
using namespace std::chrono_literals;
using nlohmann::json;

// Output that a test reads while the command is still writing. The base's xsputn calls
// overflow, hence the recursive lock.
class LockedBuf : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard lock(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mu_;
};

// Stop signals the test sends itself.
class FakeSignals : public di::SignalSource {
 public:
  int Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sig_ != 0 || interrupted_; });
    if (interrupted_) return 0;
    return std::exchange(sig_, 0);
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void Send(int sig) {
    std::lock_guard lock(mu_);
    sig_ = sig;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sig_ = 0;
  bool interrupted_ = false;
};

std::vector<std::string> ExpectedLines(const std::string& base) {
  const std::string mcp = base + "/mcp";
  return {
      "MCP stub listening on " + base,
      "MCP URL: " + mcp,
      "Protected resource metadata: " + base + "/.well-known/oauth-protected-resource/mcp",
      "Authorization server metadata: " + base + "/.well-known/oauth-authorization-server",
      "These are the demo MCP/OAuth endpoints only. grellix health/ui URLs come from the daemon "
      "health listener after `run` starts.",
      "Next:",
      "  grellix init --sample sample_mcp_with_dcr --profile sample_mcp_with_dcr --tunnel-id "
      "tunnel_... --mcp-server-url " +
          mcp,
      "  grellix doctor --profile sample_mcp_with_dcr --explain",
      "  grellix run --profile sample_mcp_with_dcr",
      "Try in Pellora after the tunnel is connected:",
      "  - Use the server_info tool and summarize the demo MCP server.",
      "  - Use the echo tool with input \"hello from grellix\".",
      "  - Use the uppercase tool on \"velmar tunnel\".",
  };
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The base URL from the first printed line, once all lines are out.
std::string WaitForBase(const std::function<std::string()>& text) {
  // Up to 30 s: a sanitizer build's start on a loaded machine takes seconds.
  for (int i = 0; i < 3000; ++i) {
    auto t = text();
    if (t.find("velmar tunnel") != std::string::npos) {
      auto first = Lines(t).at(0);
      return first.substr(std::string("MCP stub listening on ").size());
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

json Initialize(const std::string& mcp_url) {
  net::Client client(net::NewCurlTransport({}), net::RedirectPolicy::Follow());
  auto req = net::NewRequest(
      Context::Background(), "POST", mcp_url,
      net::Body(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "application/json, text/event-stream");
  auto resp = client.Do(std::move(*req));
  if (!resp) return json();
  auto body = resp->body->ReadAll();
  if (!body) return json();
  // The answer is one JSON document or one event-stream message.
  std::string text = *body;
  auto data = text.find("data: ");
  if (data != std::string::npos) {
    text = text.substr(data + 6);
    text = text.substr(0, text.find('\n'));
  }
  return json::parse(text, nullptr, false);
}

std::unique_ptr<command::Command> TestRoot(std::ostream& out,
                                           std::shared_ptr<di::SignalSource> signals) {
  auto root = command::Command::New("grellix");
  root->SetOut(&out);
  root->SetErr(&out);
  root->AddCommand(newDevCommand(out, std::move(signals)));
  return root;
}

TEST(DevCommandTest, ServesPrintsItsLinesAndStopsOnContextOrSignal) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "signal" : "context");
    LockedBuf buf;
    std::ostream out(&buf);
    auto signals = std::make_shared<FakeSignals>();
    auto root = TestRoot(out, signals);
    // Blank name and version fall back to the defaults.
    root->SetArgs({"dev", "mcp-stub", "--server-name", " ", "--server-version", ""});
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    base::Status result = base::Ok();
    std::jthread running([&, ctx = ctx] { result = root->ExecuteContext(ctx); });

    std::string base = WaitForBase([&] { return buf.Text(); });
    ASSERT_THAT(base, ::testing::StartsWith("http://127.0.0.1:")) << buf.Text();
    EXPECT_NE(base, "http://127.0.0.1:0");
    EXPECT_EQ(Lines(buf.Text()), ExpectedLines(base));
    json init = Initialize(base + "/mcp");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "mcp-stub") << init.dump();
    EXPECT_EQ(init["result"]["serverInfo"]["version"], "0.1.0") << init.dump();

    if (by_signal) {
      signals->Send(SIGTERM);
    } else {
      cancel();
    }
    running.join();
    EXPECT_TRUE(result) << result.error().what();
    // The stub is gone once the command returned.
    net::Client client(net::NewCurlTransport({}), net::RedirectPolicy::Follow());
    EXPECT_FALSE(client.Do(*net::NewRequest(Context::Background(), "GET", base + "/jwks")));
  }
}

TEST(DevCommandTest, ListenFailurePrintsNothingAndFails) {
  net::HttpServer occupant(
      std::make_shared<net::HandlerFunc>([](net::ResponseWriter&, const net::ServerRequest&) {}));
  auto bound = occupant.Listen("127.0.0.1:0");
  ASSERT_TRUE(bound);
  std::ostringstream out;
  auto root = TestRoot(out, std::make_shared<FakeSignals>());
  root->SetArgs({"dev", "mcp-stub", "--listen-addr", bound->String()});
  auto st = root->ExecuteContext(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().what(), ::testing::HasSubstr(bound->String()));
  EXPECT_EQ(out.str(), "");
}

TEST(DevCommandTest, HelpTexts) {
  std::ostringstream out;
  auto root = TestRoot(out, std::make_shared<FakeSignals>());
  root->SetArgs({"dev", "mcp-stub", "--help"});
  ASSERT_TRUE(root->ExecuteContext(Context::Background()));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Run a local Streamable HTTP MCP stub with the OAuth "
                                              "Protected Resource Metadata\nand OAuth"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Listen address for the local MCP stub (default "
                                              "\"127.0.0.1:0\")"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Server name advertised during MCP initialize"));
}

// The built program: SIGINT and SIGTERM end the stub cleanly with status 0.
TEST(DevCommandBinaryTest, StopsCleanlyOnSignals) {
  const fs::path dir = fs::temp_directory_path() / ("grellix-dev-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string log = (dir / "stub.log").string();
    base::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.Get(), 0);
    base::SpawnOptions o(base::ChildEnv::Entries({"HOME=/nonexistent"}));
    o.argv = {std::string(GRELLIX_TEST_BINARY_DIR) + "/grellix", "dev", "mcp-stub", "--server-name",
              "demo"};
    o.stdout_mode = base::StdioMode::kFd;
    o.stdout_fd = fd.Get();
    o.stderr_mode = base::StdioMode::kFd;
    o.stderr_fd = fd.Get();
    auto p = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(p) << p.error().what();
    auto slurp = [&] {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    std::string base = WaitForBase(slurp);
    ASSERT_FALSE(base.empty()) << slurp();
    EXPECT_EQ(Initialize(base + "/mcp")["result"]["serverInfo"]["name"], "demo");
    ASSERT_TRUE((*p)->Signal(sig));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto st = (*p)->Wait(ctx);
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(st->exit_code, 0) << st->String() << "\n" << slurp();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace grellix::cli
