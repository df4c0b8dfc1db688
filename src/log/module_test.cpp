/*
 * Runs the module inside a real container, once with options and a tunnel ID and once with nothing
 * supplied. The first test follows a log file from building to stop and reads it back; the second
 * expects the build to fail.
 */
#include "log/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "di/app.h"
#include "log/options.h"
#include "types/channel.h"

namespace grellix::log {
namespace {

TEST(LoggerModuleTest, BuildsLoggerAndClosesTheFileAtStop) {
  // The process ID keeps parallel runs apart, and leftovers under a reused ID are removed first,
  // since the log file is appended to.
  auto dir = std::filesystem::temp_directory_path() / ("h4log-module-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "app.log").string();

  auto opts = std::make_shared<LoggingOptions>();
  opts->format = "json";
  opts->file = path;
  std::shared_ptr<structlog::Logger> logger;
  std::shared_ptr<LevelController> level;
  auto app = di::App::New({
      di::Supply(opts),
      di::Supply(std::make_shared<types::TunnelID>("tunnel_0123")),
      Module(),
      di::Invoke([&](di::Resolver& r) {
        logger = *r.Get<structlog::Logger>();
        level = *r.Get<LevelController>();
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  ASSERT_TRUE(logger);
  // The one hook is the file's close.
  EXPECT_EQ(app->Lifecycle()->Size(), 1u);
  // The start level is info, so the debug line below reaches the file only if the logger follows
  // this same controller.
  ASSERT_TRUE(level->SetString("debug"));
  logger->Debug({}, "shared level");
  ASSERT_TRUE(app->Start(base::Context::Background()));
  ASSERT_TRUE(app->Stop(base::Context::Background()));
  logger->Info({}, "after stop");

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The closing brace in the pattern also pins tunnel_id as the line's last field.
  EXPECT_NE(text.str().find(R"("msg":"shared level","tunnel_id":"tunnel_0123"})"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("after stop"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(LoggerModuleTest, MissingOptionsFail) {
  auto app = di::App::New({Module(), di::Invoke([](di::Resolver& r) -> base::Status {
                             auto l = r.Get<structlog::Logger>();
                             if (!l) return base::Fail(l.error());
                             return base::Ok();
                           })});
  // The error is there without Start, because New already runs the invoked function.
  ASSERT_TRUE(app->Err());
  EXPECT_NE(app->Err()->what().find("logging config is nil"), std::string::npos)
      << app->Err()->what();
}

}  // namespace
}  // namespace grellix::log
