/*
 * Checks that text input moves the level only for the three accepted names, and that levels set
 * directly can also be error or carry an offset. The last part builds controllers from options and
 * reads a change back through the shared variable.
 */
#include "log/level_controller.h"

#include <gtest/gtest.h>

namespace grellix::log {
namespace {

using structlog::Level;

TEST(LevelControllerTest, SetStringAcceptsOnlyRuntimeLevels) {
  struct Case {
    const char* in;
    bool ok;
    Level want;
    const char* err;
  };
  // In the failing rows, want is the level the controller starts with, so the final check in the
  // loop proves that a refused text changed nothing.
  const Case cases[] = {
      {" DEBUG ", true, Level::kDebug, ""},
      {"info", true, Level::kInfo, ""},
      {"Warn", true, Level::kWarn, ""},
      {"error", false, Level::kInfo,
       "unsupported log level \"error\" (expected one of: debug, info, warn)"},
      {"warning", false, Level::kInfo,
       "unsupported log level \"warning\" (expected one of: debug, info, warn)"},
      {" x\t", false, Level::kInfo,
       "unsupported log level \" x\\t\" (expected one of: debug, info, warn)"},
  };
  for (const auto& c : cases) {
    // A new controller for each row keeps an accepted level from leaking into the next one.
    LevelController ctl(Level::kInfo);
    auto got = ctl.SetString(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().what(), c.err);
    }
    EXPECT_EQ(ctl.Level(), c.want) << c.in;
  }
}

TEST(LevelControllerTest, NamesAndConstruction) {
  LevelController ctl(Level::kInfo);
  // Below debug there is no lower name to count from, so two under it reads "debug-2".
  const std::pair<Level, const char*> names[] = {
      {Level::kDebug, "debug"},       {Level::kInfo, "info"},       {Level::kWarn, "warn"},
      {Level::kError, "error"},       {Level::kWarn + 1, "warn+1"}, {Level::kDebug - 2, "debug-2"},
      {Level::kError + 5, "error+5"}, {Level::kInfo + 3, "info+3"},
  };
  for (const auto& [level, want] : names) {
    ctl.Set(level);
    EXPECT_EQ(ctl.LevelString(), want);
  }
  EXPECT_EQ(LevelString(nullptr), "info");

  auto missing = NewLevelController(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "logging config is nil");
  LoggingOptions opts;
  // Error is a level SetString refuses, yet it is valid as a configured start.
  opts.level = Level::kError;
  auto made = NewLevelController(&opts);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Level(), Level::kError);
  // The variable is the one handlers read.
  (*made)->Set(Level::kDebug);
  EXPECT_EQ((*made)->LevelVar()->Get(), Level::kDebug);
}

}  // namespace
}  // namespace grellix::log
