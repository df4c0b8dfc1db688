// Test peers for the mcpclient tests: the npm "everything" MCP server (HTTP and stdio), a
// scriptable fake MCP server on 127.0.0.1 for faults the real one cannot show, and a log
// handler that records what it gets.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "structlog/handler.h"
#include "structlog/logger.h"

namespace grellix::mcpclient::testing {

// tests/e2e, or empty when the npm peers are not installed.
std::string E2eDir();
// argv of the everything server in stdio mode; empty when not installed.
std::vector<std::string> EverythingStdioArgv();

// The everything server's streamable HTTP mode, on 127.0.0.1 with a kernel-chosen port.
class EverythingHttpServer {
 public:
  bool Start();
  ~EverythingHttpServer();
  std::string Url() const;

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int port_ = 0;
};

// A net::HttpServer on 127.0.0.1:0 serving one handler function.
class FakeServer {
 public:
  explicit FakeServer(net::HandlerFunc::Fn fn);
  ~FakeServer();
  std::string Url(const std::string& path = "/mcp") const;

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::jthread serving_;
  int port_ = 0;
};

struct CapturedRecord {
  structlog::Level level;
  std::string message;
  // Accumulated attributes first, then the record's, as "key=value" texts.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string Attr(const std::string& key) const;
};

class CaptureHandler : public structlog::Handler {
 public:
  CaptureHandler() : shared_(std::make_shared<Shared>()) {}
  bool Enabled(const base::Context&, structlog::Level level) const override {
    return level >= structlog::Level::kDebug;
  }
  base::Status Handle(const base::Context& ctx, const structlog::Record& record) const override;
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override;
  std::shared_ptr<structlog::Handler> WithGroup(std::string_view) const override;

  std::vector<CapturedRecord> Records() const;
  std::vector<CapturedRecord> WithMessage(const std::string& msg) const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<std::pair<std::string, std::string>> attrs_;
};

}  // namespace grellix::mcpclient::testing
