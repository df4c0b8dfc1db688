// Log levels and the shared, atomically updated level variable.
//
//   auto var = std::make_shared<structlog::LevelVar>(structlog::Level::kInfo);
//   var->Set(structlog::Level::kDebug);           // every handler reading var sees it
//   structlog::LevelString(structlog::Level::kWarn + 1)   // "WARN+1"
#pragma once

#include <atomic>
#include <string>

namespace grellix::structlog {

// Ordered numbers; a record passes a threshold when its level is at least the threshold.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

constexpr Level operator+(Level l, int n) { return static_cast<Level>(static_cast<int>(l) + n); }
constexpr Level operator-(Level l, int n) { return static_cast<Level>(static_cast<int>(l) - n); }

// "DEBUG", "INFO", "WARN", "ERROR"; other values name the nearest level below with a signed
// offset ("WARN+1", "DEBUG-2").
std::string LevelString(Level level);

class LevelVar {
 public:
  explicit LevelVar(Level level = Level::kInfo) : level_(static_cast<int>(level)) {}
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Set(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

}  // namespace grellix::structlog
