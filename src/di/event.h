// Container events and the replaceable event logger.
//
// Every step of building, starting and stopping an App is reported as one Event. An App logs
// them through its EventLogger (WithLogger), or through the default text logger on stderr.
//
//   class MyLogger : public di::EventLogger {
//     void LogEvent(const di::Event& e) override {
//       di::EventRecord r = di::DescribeEvent(e);   // message, fields, error
//       ...
//     }
//   };
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace grellix::di {

// A value was supplied ready-made.
struct Supplied {
  std::string type_name;
  std::string module;
  std::optional<base::Error> err;
};
// A constructor was registered.
struct Provided {
  std::string constructor;
  std::vector<std::string> outputs;
  std::string module;
  std::optional<base::Error> err;
};
// A constructor ran (it runs at most once).
struct ConstructorRun {
  std::string constructor;
  std::string module;
  std::chrono::nanoseconds runtime{};
  std::optional<base::Error> err;
};
struct Invoking {
  std::string function;
  std::string module;
};
struct Invoked {
  std::string function;
  std::string module;
  std::optional<base::Error> err;
};
struct OnStartExecuting {
  std::string hook;
  std::string caller;
};
struct OnStartExecuted {
  std::string hook;
  std::string caller;
  std::chrono::nanoseconds runtime{};
  std::optional<base::Error> err;
};
struct OnStopExecuting {
  std::string hook;
  std::string caller;
};
struct OnStopExecuted {
  std::string hook;
  std::string caller;
  std::chrono::nanoseconds runtime{};
  std::optional<base::Error> err;
};
// A start failed; the started hooks are being stopped again.
struct RollingBack {
  base::Error start_err;
};
struct RolledBack {
  std::optional<base::Error> err;
};
struct Started {
  std::optional<base::Error> err;
};
// A stop was requested; signal is "SIGINT", "SIGTERM" or "shutdown".
struct Stopping {
  std::string signal;
};
struct Stopped {
  std::optional<base::Error> err;
};
struct LoggerInitialized {
  std::string constructor;
  std::optional<base::Error> err;
};

using Event = std::variant<Supplied, Provided, ConstructorRun, Invoking, Invoked, OnStartExecuting,
                           OnStartExecuted, OnStopExecuting, OnStopExecuted, RollingBack,
                           RolledBack, Started, Stopping, Stopped, LoggerInitialized>;

// The error an event carries, if any.
const base::Error* EventError(const Event& event);

// A flat description of an event for loggers: a message, ordered text fields, the runtime of
// a constructor or hook, and the error (which asks for the failure level).
struct EventRecord {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::chrono::nanoseconds> runtime;
  std::optional<base::Error> err;
};
EventRecord DescribeEvent(const Event& event);

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  // Called from the container's threads, one call at a time.
  virtual void LogEvent(const Event& event) = 0;
  // Called before the process exits from inside the container.
  virtual void Flush() {}
};

using WriteFn = std::function<void(std::string_view)>;

// One line per event: "[di] <message> key=value ... runtime=1.5ms error=<text>". Without a writer,
// lines go to stderr.
std::shared_ptr<EventLogger> NewTextEventLogger(WriteFn write = nullptr);

}  // namespace grellix::di
