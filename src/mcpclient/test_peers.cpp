/*
 * Runs the peers the client tests talk to: a Node child process that reports its port on stderr,
 * and an in-process HTTP server on its own thread. It also implements a log handler that stores
 * records as text. Both servers take a port chosen by the kernel, so a URL is usable only after
 * Start returned true or the constructor's Listen succeeded; until then the port is 0. The
 * destructors end the child or the serving thread. Handlers derived from one CaptureHandler share
 * a locked record list, so a test can read from the handler it kept.
 */
#include "mcpclient/test_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace grellix::mcpclient::testing {

namespace fs = std::filesystem;

std::string E2eDir() {
  const char* src = std::getenv("GRELLIX_SOURCE_DIR");
  fs::path dir = fs::path(src ? src : ".") / "tests/e2e";
  // Looks for the package's entry file, not just the directory, because that is the path
  // EverythingStdioArgv passes to node.
  if (!fs::exists(dir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")) {
    return "";
  }
  return dir.string();
}

std::vector<std::string> EverythingStdioArgv() {
  std::string dir = E2eDir();
  if (dir.empty()) return {};
  return {"node", dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
          "stdio"};
}

bool EverythingHttpServer::Start() {
  std::string dir = E2eDir();
  if (dir.empty()) return false;
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 2 drops that
  // flag, so only stderr remains connected.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string script = dir + "/everything-http.mjs";
  char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
  const char* path = std::getenv("PATH");
  // This is the child's whole environment; nothing else is inherited. The envp pointers refer to
  // these strings, so env_store must not change after they are taken.
  std::vector<std::string> env_store = {"PORT=0", "PATH=" + std::string(path ? path : "")};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, read returns 0 once the child exits; left open, the loop
  // below would block forever.
  close(err_pipe[1]);
  if (rc != 0) {
    pid_ = -1;
    close(err_pipe[0]);
    return false;
  }
  err_fd_ = err_pipe[0];
  std::string seen;
  char buf[512];
  for (;;) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    // The child and the pipe stay recorded in the members on this path, and the destructor cleans
    // them up.
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    auto at = seen.find("LISTENING ");
    // A read can end inside the number: "LISTENING 41" may come before "234\n", so the newline
    // must be there before parsing.
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::stoi(seen.substr(at + 10));
      return true;
    }
  }
}

EverythingHttpServer::~EverythingHttpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (err_fd_ >= 0) close(err_fd_);
}

std::string EverythingHttpServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
}

FakeServer::FakeServer(net::HandlerFunc::Fn fn)
    : server_(std::make_unique<net::HttpServer>(net::MakeHandler(std::move(fn)))) {
  // Listening before the thread starts means the port is known by the time the constructor
  // returns.
  auto bound = server_->Listen("127.0.0.1:0");
  if (bound) port_ = bound->port;
  serving_ = std::jthread([this] { (void)server_->Serve(); });
}

FakeServer::~FakeServer() {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server_->Shutdown(ctx);
  if (serving_.joinable()) serving_.join();
}

std::string FakeServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string CapturedRecord::Attr(const std::string& key) const {
  // The first match wins, so an attribute added through WithAttrs hides a record attribute with
  // the same key.
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return "";
}

base::Status CaptureHandler::Handle(const base::Context&, const structlog::Record& record) const {
  CapturedRecord r{record.level, record.message, attrs_};
  for (const auto& a : record.attrs) r.attrs.emplace_back(a.key, a.value.Resolve().ToText());
  std::lock_guard lock(shared_->mu);
  shared_->records.push_back(std::move(r));
  return base::Ok();
}

std::shared_ptr<structlog::Handler> CaptureHandler::WithAttrs(
    std::vector<structlog::Attr> attrs) const {
  // The copy shares the record list through shared_ but has its own attrs_, so this handler's
  // attributes stay unchanged.
  auto h = std::make_shared<CaptureHandler>(*this);
  for (const auto& a : attrs) h->attrs_.emplace_back(a.key, a.value.Resolve().ToText());
  return h;
}

std::shared_ptr<structlog::Handler> CaptureHandler::WithGroup(std::string_view) const {
  // The group name is dropped: keys are recorded without a prefix.
  return std::make_shared<CaptureHandler>(*this);
}

std::vector<CapturedRecord> CaptureHandler::Records() const {
  std::lock_guard lock(shared_->mu);
  return shared_->records;
}

std::vector<CapturedRecord> CaptureHandler::WithMessage(const std::string& msg) const {
  std::vector<CapturedRecord> out;
  for (auto& r : Records()) {
    if (r.message == msg) out.push_back(r);
  }
  return out;
}

}  // namespace grellix::mcpclient::testing
