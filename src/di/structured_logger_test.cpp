/*
 * Checks the JSON text logged for container events, with default levels first and then with levels
 * changed on the same logger, capturing the output in memory.
 */
#include "di/structured_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "structlog/handler.h"
#include "structlog/writer.h"

namespace grellix::di {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Appends everything written to one string, so each group of checks clears it first to see only
// its own records.
class Lines : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

TEST(StructuredEventLoggerTest, LevelsFollowTheErrorAndTheChosenLevels) {
  auto out = std::make_shared<Lines>();
  // The handler accepts debug records; otherwise the later event logged at kDebug could be
  // filtered out before reaching the writer.
  structlog::Logger logger(structlog::NewJSONHandler(out, {.level = structlog::Level::kDebug}));
  StructuredEventLogger events(logger);

  events.LogEvent(
      OnStartExecuted{"health server", "health", std::chrono::milliseconds(2), std::nullopt});
  // The runtime is written in nanoseconds, so 2 ms appears as 2000000, after the event's own
  // fields.
  EXPECT_THAT(out->text, HasSubstr("\"level\":\"INFO\",\"msg\":\"OnStart hook executed\","
                                   "\"hook\":\"health server\",\"caller\":\"health\","
                                   "\"runtime\":2000000"));
  out->text.clear();

  events.LogEvent(Started{base::Error::New("listen: address in use")});
  EXPECT_THAT(out->text, HasSubstr("\"level\":\"ERROR\",\"msg\":\"start failed\","
                                   "\"error\":\"listen: address in use\""));
  out->text.clear();

  events.UseLogLevel(structlog::Level::kDebug);
  events.UseErrorLevel(structlog::Level::kWarn);
  events.LogEvent(Stopping{"SIGTERM"});
  events.LogEvent(Stopped{base::Error::New("remove pid file /x: busy")});
  EXPECT_THAT(out->text, HasSubstr("\"level\":\"DEBUG\",\"msg\":\"received signal\","
                                   "\"signal\":\"SIGTERM\""));
  EXPECT_THAT(out->text, HasSubstr("\"level\":\"WARN\",\"msg\":\"stop failed\""));
  // Holds only because the text was cleared after the earlier ERROR record; it shows the failed
  // stop used the new level alone.
  EXPECT_THAT(out->text, Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace grellix::di
