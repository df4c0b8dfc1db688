// The demo MCP and OAuth-metadata stub of `dev mcp-stub` and `run --embedded-mcp-stub`.
//
//   auto stub = devstub::startDevMCPStub("", "", "");   // 127.0.0.1:0, mcp-stub, 0.1.0
//   (*stub)->MCPURL();                                   // "http://127.0.0.1:41235/mcp"
//   (*stub)->Shutdown(ctx);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "net/server.h"

namespace grellix::devstub {

class devMCPStubInstance {
 public:
  devMCPStubInstance(std::unique_ptr<net::HttpServer> server, std::string base_url);
  ~devMCPStubInstance();
  const std::string& BaseURL() const { return base_url_; }
  std::string MCPURL() const;
  std::string ProtectedResourceMetadataURL() const;
  std::string AuthorizationServerMetadataURL() const;
  // Shuts down gracefully within ctx, then gives the serve loop's result once.
  base::Status Shutdown(const base::Context& ctx);
  // Blocks until the serve loop ends, giving its result (taken, so a later Shutdown gives
  // none), or until ctx ends, giving nullopt and leaving the result for Shutdown.
  std::optional<base::Status> Wait(const base::Context& ctx);

 private:
  // The result once the serve loop ended and nobody took it yet.
  std::optional<base::Status> TakeLocked();

  std::unique_ptr<net::HttpServer> server_;
  std::string base_url_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool served_ = false;
  base::Status result_ = base::Ok();
  bool taken_ = false;
  std::jthread serving_;
};

// With loopback_only, /mcp also refuses a Host that is not loopback or localhost and a
// non-loopback Origin (DNS-rebinding protection); the stub turns it on when it listens on a
// loopback address.
std::shared_ptr<net::Handler> newDevMCPStubHandler(std::string name, std::string version,
                                                   bool loopback_only = false);

base::Result<std::unique_ptr<devMCPStubInstance>> startDevMCPStub(std::string_view addr,
                                                                  std::string_view name,
                                                                  std::string_view version);

}  // namespace grellix::devstub
