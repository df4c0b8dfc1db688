// The demo MCP and OAuth-metadata stub of `dev mcp-stub` and `run --embedded-mcp-stub`.
//
//   auto stub = devstub::startDevMCPStub("", "", "");   // 127.0.0.1:0, mcp-stub, 0.1.0
//   (*stub)->MCPURL();                                   // "http://127.0.0.1:41235/mcp"
//   (*stub)->Shutdown(ctx);
#pragma once

#include <memory>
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

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::string base_url_;
  base::Status result_ = base::Ok();
  std::jthread serving_;
  bool taken_ = false;
};

std::shared_ptr<net::Handler> newDevMCPStubHandler(std::string name, std::string version);

base::Result<std::unique_ptr<devMCPStubInstance>> startDevMCPStub(std::string_view addr,
                                                                  std::string_view name,
                                                                  std::string_view version);

}  // namespace grellix::devstub
