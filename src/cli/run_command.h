// The `run` command: the long-lived daemon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/root_command.h"
#include "command/command.h"
#include "config/config.h"
#include "di/event.h"
#include "di/structured_logger.h"
#include "structlog/logger.h"

namespace grellix::cli {

// The values of the four --embedded-mcp-* flags.
struct runEmbeddedMCPStubOptions {
  bool enabled = false;
  std::string listen_addr = "127.0.0.1:0";
  std::string server_name = "mcp-stub";
  std::string server_version = "0.1.0";
};

// A running demo MCP stub: its three URLs and its shutdown.
class RunningStub {
 public:
  virtual ~RunningStub() = default;
  virtual std::string MCPURL() const = 0;
  virtual std::string ProtectedResourceMetadataURL() const = 0;
  virtual std::string AuthorizationServerMetadataURL() const = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};
using StubStarter = std::function<base::Result<std::unique_ptr<RunningStub>>(
    const std::string& listen_addr, const std::string& name, const std::string& version)>;

std::unique_ptr<command::Command> newRunCommand(EnvLookup env, StubStarter start_stub = {});

// Gives the running stub, or none when not enabled.
base::Result<std::unique_ptr<RunningStub>> configureRunEmbeddedMCPStub(
    command::Command& cmd, const runEmbeddedMCPStubOptions& opts, const StubStarter& start);

base::Status runTunnel(command::Command& cmd, const EnvLookup& env,
                       const runEmbeddedMCPStubOptions& stub, const StubStarter& start_stub);

// Whether any of the named flags (normalised as the flag set normalises names) was given.
bool explicitMainTargetFlagChanged(command::Command* cmd, const std::vector<std::string>& names);

bool needsFirstUseGuidance(const base::Error& err);
std::string firstUseGuidance(const base::Error& err);

// The tunnel's name and description, when the metadata fetch finished in time.
struct AnnouncedMetadata {
  std::string name;
  std::string description;
};
using MetadataWait = std::function<std::optional<AnnouncedMetadata>()>;

// The container's event logger: every event goes to the standard structured event logger,
// except a successful start, which becomes the start announcement.
class tunnelEventLogger : public di::EventLogger {
 public:
  tunnelEventLogger(structlog::Logger logger, std::shared_ptr<const config::ControlPlaneConfig> cfg,
                    MetadataWait metadata, std::shared_ptr<const config::MCPConfig> mcp);
  void LogEvent(const di::Event& event) override;
  void Flush() override { standard_->Flush(); }
  void UseContext(base::Context ctx);
  void UseLogLevel(structlog::Level level);
  void UseErrorLevel(structlog::Level level);

  // The announcement's attributes, in order.
  std::vector<structlog::Attr> AnnouncementAttrs() const;

 private:
  std::shared_ptr<di::StructuredEventLogger> standard_;
  structlog::Logger logger_;
  std::shared_ptr<const config::ControlPlaneConfig> cfg_;
  MetadataWait metadata_;
  std::shared_ptr<const config::MCPConfig> mcp_;
};

}  // namespace grellix::cli
