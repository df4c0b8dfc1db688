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

std::unique_ptr<command::Command> newRunCommand(EnvLookup env);

base::Status runTunnel(command::Command& cmd, const EnvLookup& env);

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
