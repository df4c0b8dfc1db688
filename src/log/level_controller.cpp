/*
 * Parses and names run-time log levels; a text goes through ParseRuntimeLogLevel before Set, so a
 * rejected one never touches the shared variable.
 */
#include "log/level_controller.h"

#include <fmt/format.h>

#include "base/text.h"

namespace grellix::log {

std::string LevelController::LevelString() const {
  return base::ToLower(structlog::LevelString(Level()));
}

base::Result<structlog::Level> LevelController::SetString(std::string_view text) {
  auto level = ParseRuntimeLogLevel(text);
  if (level) Set(*level);
  return level;
}

base::Result<std::shared_ptr<LevelController>> NewLevelController(const LoggingOptions* config) {
  if (config == nullptr) return base::Fail("logging config is nil");
  // The configured level skips the parser, so a controller can start at error, which SetString
  // would refuse.
  return std::make_shared<LevelController>(config->level);
}

std::string LevelString(const LevelController* controller) {
  return controller == nullptr ? "info" : controller->LevelString();
}

base::Result<structlog::Level> ParseRuntimeLogLevel(std::string_view text) {
  std::string level = base::ToLower(base::TrimSpace(text));
  if (level == "debug") return structlog::Level::kDebug;
  if (level == "info") return structlog::Level::kInfo;
  if (level == "warn") return structlog::Level::kWarn;
  // Quotes the text as given, not the trimmed copy, so blanks and tabs stay visible in the
  // message.
  return base::Fail(fmt::format("unsupported log level {} (expected one of: {})", base::Quote(text),
                                "debug, info, warn"));
}

}  // namespace grellix::log
