// Stdio channels: one child process per channel, started at application start and spoken to
// with newline-delimited JSON-RPC over its standard input and output.
//
//   auto registry = std::make_shared<StdioCommandTransportFactory>(logger, lifecycle,
//                                                                  shutdowner, signal_hub);
//   auto provider = NewStdioTransportProvider(registry);   // kind "stdio" for the factory
//
// Building a channel's transport describes the child, opens its pipes and registers one
// lifecycle hook: start spawns it (no shell; a bare name is looked up on PATH) and forwards
// SIGINT and SIGTERM to it; stop closes its standard input, sends SIGTERM and waits for it
// within the stop context (no forced kill). The child is never restarted: once it exits the
// channel's reads and writes fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "mcp/transport.h"
#include "mcpclient/factory.h"
#include "structlog/logger.h"
#include "types/channel.h"

namespace grellix::di {
class Lifecycle;
class Shutdowner;
class SignalHub;
}  // namespace grellix::di

namespace grellix::mcpclient {

// What the admin UI shows for a stdio channel: JSON {"pid": ..., "command": ...}, each member
// left out when 0 or empty.
struct StdioRuntimeInfo {
  int64_t pid = 0;
  std::string command;
  bool exited = false;  // the child is gone (not shown)
  bool operator==(const StdioRuntimeInfo&) const = default;
};
void to_json(nlohmann::json& j, const StdioRuntimeInfo& info);

class ChannelStdioRuntimeInfoProvider {
 public:
  virtual ~ChannelStdioRuntimeInfoProvider() = default;
  // The channel's runtime information, and whether the channel has a child record.
  virtual std::pair<mcpclient::StdioRuntimeInfo, bool> StdioRuntimeInfo(
      const types::Channel& channel) const = 0;
};

class StdioCommandTransport;

// The per-channel registry of children; records are made on first use and never removed.
class StdioCommandTransportFactory : public ChannelStdioRuntimeInfoProvider {
 public:
  // signals may be null (no forwarding). withheld_env: variables, beside the tunnel API key's
  // own (CONTROL_PLANE_API_KEY, VELMAR_API_KEY), that children never get (the one an env:
  // reference names for the key).
  StdioCommandTransportFactory(structlog::Logger logger, std::shared_ptr<di::Lifecycle> lifecycle,
                               std::shared_ptr<di::Shutdowner> shutdowner,
                               std::shared_ptr<di::SignalHub> signals,
                               std::vector<std::string> withheld_env = {});
  ~StdioCommandTransportFactory() override;

  // The channel's record (canonical channel), created on first use.
  std::shared_ptr<StdioCommandTransport> transportForChannel(const types::Channel& channel);

  std::pair<mcpclient::StdioRuntimeInfo, bool> StdioRuntimeInfo(
      const types::Channel& channel) const override;

  const structlog::Logger& logger() const { return logger_; }

 private:
  structlog::Logger logger_;
  std::shared_ptr<di::Lifecycle> lifecycle_;
  std::shared_ptr<di::Shutdowner> shutdowner_;
  std::shared_ptr<di::SignalHub> signals_;
  std::vector<std::string> withheld_env_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<StdioCommandTransport>> transports_;
};

class StdioCommandTransport : public std::enable_shared_from_this<StdioCommandTransport> {
 public:
  // The child gets the agent's environment without the tunnel API key's variables
  // (CONTROL_PLANE_API_KEY, VELMAR_API_KEY) and those named in withheld_env.
  StdioCommandTransport(std::string channel, structlog::Logger logger,
                        std::shared_ptr<di::Lifecycle> lifecycle,
                        std::shared_ptr<di::Shutdowner> shutdowner,
                        std::shared_ptr<di::SignalHub> signals,
                        std::vector<std::string> withheld_env = {});
  ~StdioCommandTransport();

  // The IO transport over the child's pipes, built once (a second configuration has no
  // effect); registers the start and stop hooks. cfg holds the command line and its argv.
  base::Result<std::shared_ptr<mcp::Transport>> Transport(const config::MCPConfig* cfg);

  // The lifecycle hooks.
  base::Status start(const base::Context& ctx);
  base::Status stop(const base::Context& ctx);

  mcpclient::StdioRuntimeInfo StdioRuntimeInfo() const;
  const std::string& channel() const { return channel_; }
  // The bound a message's write, once begun, finishes under (30 s); set before Transport.
  void SetWriteFinishBound(std::chrono::milliseconds bound) { finish_write_ = bound; }

 private:
  struct State;
  void startSignalForwarding();
  void stopSignalForwarding();
  void waitForExit();

  const std::string channel_;
  structlog::Logger logger_;
  std::shared_ptr<di::Lifecycle> lifecycle_;
  std::shared_ptr<di::Shutdowner> shutdowner_;
  std::shared_ptr<di::SignalHub> signals_;
  std::vector<std::string> withheld_env_;
  std::unique_ptr<State> s_;
  std::chrono::milliseconds finish_write_ = mcp::IoTransportOptions{}.finish_write;
};

// The provider of kind "stdio": a shared-connection transport over the channel's child.
std::shared_ptr<TransportProvider> NewStdioTransportProvider(
    std::shared_ptr<StdioCommandTransportFactory> registry);

}  // namespace grellix::mcpclient
