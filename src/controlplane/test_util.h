// Test helpers: a log handler that keeps every record with its accumulated attributes.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "structlog/handler.h"
#include "structlog/logger.h"

namespace grellix::controlplane::testing {

struct Captured {
  structlog::Level level;
  std::string message;
  std::vector<structlog::Attr> attrs;  // the logger's, then the record's

  // Gives the first match, and the logger's attributes come first. With k=1 on the logger and k=2
  // on the record, Attr("k") gives "1", and only Count shows that the key is there twice.
  std::optional<std::string> Attr(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.key == key) return a.value.Resolve().ToText();
    }
    return std::nullopt;
  }
  int Count(std::string_view key) const {
    int n = 0;
    for (const auto& a : attrs) n += a.key == key ? 1 : 0;
    return n;
  }
};

class CaptureHandler : public structlog::Handler {
 public:
  // Held by shared_ptr so that handlers made by WithAttrs and WithGroup write to the same list; a
  // test sees their records through the handler it started with.
  struct Store {
    std::mutex mu;
    std::vector<Captured> records;
  };
  CaptureHandler() : store_(std::make_shared<Store>()) {}
  CaptureHandler(std::shared_ptr<Store> store, std::vector<structlog::Attr> attrs)
      : store_(std::move(store)), attrs_(std::move(attrs)) {}

  bool Enabled(const base::Context&, structlog::Level) const override { return true; }
  base::Status Handle(const base::Context&, const structlog::Record& r) const override {
    // The record is assembled before the lock is taken, so mu covers only the append.
    Captured c{r.level, r.message, attrs_};
    for (const auto& a : r.attrs) c.attrs.push_back(a);
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(c));
    return base::Ok();
  }
  // Leaves this handler's own attributes alone: the new handler gets a copy with attrs added at
  // the end.
  std::shared_ptr<structlog::Handler> WithAttrs(std::vector<structlog::Attr> attrs) const override {
    auto all = attrs_;
    for (auto& a : attrs) all.push_back(std::move(a));
    return std::make_shared<CaptureHandler>(store_, std::move(all));
  }
  // The group name is dropped, so keys are looked up without a prefix.
  std::shared_ptr<structlog::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<CaptureHandler>(store_, attrs_);
  }

  // Returns a copy, which later logging or Clear does not change.
  std::vector<Captured> Records() const {
    std::lock_guard lock(store_->mu);
    return store_->records;
  }
  std::vector<Captured> WithMessage(std::string_view msg) const {
    std::vector<Captured> out;
    // Records takes the lock itself; holding mu here as well would deadlock.
    for (auto& r : Records()) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(store_->mu);
    store_->records.clear();
  }

 private:
  std::shared_ptr<Store> store_;
  std::vector<structlog::Attr> attrs_;
};

// A logger over a fresh capture handler.
inline std::pair<structlog::Logger, std::shared_ptr<CaptureHandler>> CaptureLogger() {
  auto h = std::make_shared<CaptureHandler>();
  return {structlog::Logger(h), h};
}

}  // namespace grellix::controlplane::testing
