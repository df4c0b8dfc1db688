/*
 * Turns container events into flat records and, in the default logger, into text lines.
 * DescribeEvent first asks EventError for the error inside the event and copies it, then picks the
 * message and fields by the event's type. TextEventLogger builds its line from that record alone,
 * so wording and field order are decided in DescribeEvent and shared with loggers that call it.
 * The logger's mutex covers the write; describing and formatting work on locals.
 */
#include "di/event.h"

#include <fmt/format.h>

#include <mutex>

namespace grellix::di {
namespace {

// Joins several lambdas into one visitor: the using-declaration puts their call operators in one
// overload set, so std::visit picks the handler by the alternative's type. The deduction guide
// below lets callers write Overload{...} without naming the lambda types.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Short durations as "850ns", "12.5µs", "3.2ms", "1.5s".
std::string FormatRuntime(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (d < std::chrono::microseconds(1)) return fmt::format("{}ns", d.count());
  // 12,500ns fails the first test and passes this one, so 12500 / 1e3 prints as 12.5µs; three
  // significant digits turn 2,345,678ns into 2.35ms on the next line.
  if (d < std::chrono::milliseconds(1)) return fmt::format("{:.3g}µs", ns / 1e3);
  if (d < std::chrono::seconds(1)) return fmt::format("{:.3g}ms", ns / 1e6);
  return fmt::format("{:.3g}s", ns / 1e9);
}

const base::Error* Opt(const std::optional<base::Error>& e) { return e ? &*e : nullptr; }

}  // namespace

// The generic handler covers the types with an optional err; those without one need their own
// handler, since e.err would not compile for them. The result points into the event, so it must
// not outlive it.
const base::Error* EventError(const Event& event) {
  return std::visit(Overload{
                        [](const RollingBack& e) -> const base::Error* { return &e.start_err; },
                        [](const Invoking&) -> const base::Error* { return nullptr; },
                        [](const OnStartExecuting&) -> const base::Error* { return nullptr; },
                        [](const OnStopExecuting&) -> const base::Error* { return nullptr; },
                        [](const Stopping&) -> const base::Error* { return nullptr; },
                        [](const auto& e) -> const base::Error* { return Opt(e.err); },
                    },
                    event);
}

// There is no generic handler here, so a new Event alternative fails to compile until it gets its
// message.
EventRecord DescribeEvent(const Event& event) {
  EventRecord r;
  if (const base::Error* e = EventError(event)) r.err = *e;
  std::visit(
      Overload{
          [&](const Supplied& e) {
            r.message = e.err ? "error encountered while applying options" : "supplied";
            r.fields = {{"type", e.type_name}};
            if (!e.module.empty()) r.fields.emplace_back("module", e.module);
          },
          [&](const Provided& e) {
            r.message = e.err ? "error encountered while applying options" : "provided";
            r.fields = {{"constructor", e.constructor}};
            // A constructor with two outputs gives two fields named type, so keys may repeat and
            // readers must not treat the fields as a map.
            for (const auto& o : e.outputs) r.fields.emplace_back("type", o);
            if (!e.module.empty()) r.fields.emplace_back("module", e.module);
          },
          [&](const ConstructorRun& e) {
            r.message = e.err ? "constructor failed" : "constructor run";
            r.fields = {{"constructor", e.constructor}};
            if (!e.module.empty()) r.fields.emplace_back("module", e.module);
            // A measured zero still sets the optional and prints as runtime=0ns; an unset one
            // prints nothing.
            r.runtime = e.runtime;
          },
          [&](const Invoking& e) {
            r.message = "invoking";
            r.fields = {{"function", e.function}};
            if (!e.module.empty()) r.fields.emplace_back("module", e.module);
          },
          [&](const Invoked& e) {
            r.message = e.err ? "invoke failed" : "invoked";
            r.fields = {{"function", e.function}};
            if (!e.module.empty()) r.fields.emplace_back("module", e.module);
          },
          [&](const OnStartExecuting& e) {
            r.message = "OnStart hook executing";
            r.fields = {{"hook", e.hook}, {"caller", e.caller}};
          },
          [&](const OnStartExecuted& e) {
            r.message = e.err ? "OnStart hook failed" : "OnStart hook executed";
            r.fields = {{"hook", e.hook}, {"caller", e.caller}};
            r.runtime = e.runtime;
          },
          [&](const OnStopExecuting& e) {
            r.message = "OnStop hook executing";
            r.fields = {{"hook", e.hook}, {"caller", e.caller}};
          },
          [&](const OnStopExecuted& e) {
            r.message = e.err ? "OnStop hook failed" : "OnStop hook executed";
            r.fields = {{"hook", e.hook}, {"caller", e.caller}};
            r.runtime = e.runtime;
          },
          [&](const RollingBack&) { r.message = "start failed, rolling back"; },
          [&](const RolledBack& e) { r.message = e.err ? "rollback failed" : "rolled back"; },
          [&](const Started& e) { r.message = e.err ? "start failed" : "started"; },
          [&](const Stopping& e) {
            r.message = "received signal";
            r.fields = {{"signal", e.signal}};
          },
          [&](const Stopped& e) { r.message = e.err ? "stop failed" : "stopped"; },
          [&](const LoggerInitialized& e) {
            r.message =
                e.err ? "custom logger initialization failed" : "initialized custom event logger";
            r.fields = {{"constructor", e.constructor}};
          },
      },
      event);
  return r;
}

namespace {

class TextEventLogger final : public EventLogger {
 public:
  explicit TextEventLogger(WriteFn write) : write_(std::move(write)) {}

  void LogEvent(const Event& event) override {
    EventRecord r = DescribeEvent(event);
    std::string line = "[di] " + r.message;
    for (const auto& [k, v] : r.fields) line += fmt::format(" {}={}", k, v);
    if (r.runtime) line += " runtime=" + FormatRuntime(*r.runtime);
    if (r.err) line += " error=" + r.err->what();
    line += '\n';
    // Locked after formatting, so threads wait only for the write and lines do not mix. The writer
    // runs under this lock, so it must not log through the same logger.
    std::lock_guard lock(mu_);
    if (write_) {
      write_(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  void Flush() override {
    if (!write_) std::fflush(stderr);
  }

 private:
  std::mutex mu_;
  WriteFn write_;
};

}  // namespace

std::shared_ptr<EventLogger> NewTextEventLogger(WriteFn write) {
  return std::make_shared<TextEventLogger>(std::move(write));
}

}  // namespace grellix::di
