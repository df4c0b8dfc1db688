// The admin UI's in-memory log: a fixed ring of the newest redacted records with a live
// fan-out to subscribers. It is the logging facility's sink, so it sees every record that
// passes the level filter.
//
//   auto buffer = newConfiguredLogBuffer(&cfg.admin_ui);
//   auto events = buffer->Recent(200);               // oldest first, a copy
//   auto sub = buffer->Subscribe(request_ctx);       // closed when request_ctx ends
//   LogEvent ev;
//   while (sub->Next(15s, &ev) != LogSubscription::kClosed) { ... }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "adminui/redact.h"
#include "base/context.h"
#include "structlog/handler.h"
#include "structlog/level.h"
#include "structlog/record.h"

namespace grellix::config {
struct AdminUIConfig;
}

namespace grellix::adminui {

inline constexpr int64_t kDefaultLogBufferEvents = 2000;
inline constexpr size_t kSubscriberQueueSize = 256;

// One captured record, already redacted. Its JSON form is the wire form of every log route.
struct LogEvent {
  int64_t seq = 0;
  structlog::SystemTime time;
  structlog::Level level = structlog::Level::kInfo;
  std::string message;
  // A JSON object, keys sorted; null when the record has no attribute left. Shared between
  // the ring and the subscribers' copies.
  std::shared_ptr<const nlohmann::json> attrs;
  // About what its JSON form takes, reckoned once as it is captured (issue 77): what a view
  // will cost is known before it is built.
  size_t json_bytes = 0;
};

// {"seq","time","level","message","attrs"?}; time in local RFC 3339 with up to nine
// fractional digits.
void to_json(nlohmann::ordered_json& j, const LogEvent& e);
std::string logTimeString(structlog::SystemTime t);

// A subscriber's queue of kSubscriberQueueSize events. The buffer offers events without
// waiting (a full queue loses them) and closes the queue when the subscription's context ends.
class LogSubscription {
 public:
  enum Result { kEvent, kTimeout, kClosed };

  // Waits up to timeout for the next event. kClosed once the subscription ended; events
  // still queued then are dropped with it.
  Result Next(std::chrono::nanoseconds timeout, LogEvent* out);
  bool Closed() const;

 private:
  friend class LogBuffer;
  bool Offer(const LogEvent& e);  // false when full or closed
  void Close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogEvent> queue_;
  bool closed_ = false;
};

class LogBuffer : public structlog::Sink, public std::enable_shared_from_this<LogBuffer> {
 public:
  // capacity < 1 means kDefaultLogBufferEvents.
  static std::shared_ptr<LogBuffer> New(int64_t capacity);

  // The sink: redacts and stores one record, offers it to every subscriber. Never blocks on
  // a subscriber.
  void Handle(const base::Context& ctx, const structlog::Record& record) override;

  // The newest n events (n <= 0: 200), oldest first.
  std::vector<LogEvent> Recent(int n) const;
  // Recent(n) restricted to events whose time is set and not before since (the zero time: no
  // restriction).
  std::vector<LogEvent> Since(structlog::SystemTime since, int n) const;
  // What the JSON forms of Recent(n) take, about (their json_bytes), without copying them.
  size_t RecentBytes(int n) const;
  // A queue of every event captured from now on, removed and closed when ctx ends.
  std::shared_ptr<LogSubscription> Subscribe(const base::Context& ctx);

  structlog::SystemTime StartedAt() const { return started_at_; }
  size_t Capacity() const { return ring_.size(); }
  // Live subscribers (for tests and the status view).
  size_t Subscribers() const;

  // The event Handle would store for record, without storing it (benchmarks, tests).
  LogEvent Convert(const structlog::Record& record, int64_t seq) const;

 private:
  explicit LogBuffer(size_t capacity);
  void Unsubscribe(int64_t id);

  const structlog::SystemTime started_at_;
  std::atomic<int64_t> next_seq_{0};
  mutable std::mutex mu_;
  std::vector<LogEvent> ring_;
  size_t start_ = 0;
  size_t size_ = 0;
  std::map<int64_t, std::shared_ptr<LogSubscription>> subs_;
  int64_t next_sub_id_ = 0;
};

// A buffer sized by the admin UI setting (2000 when missing or not positive).
std::shared_ptr<LogBuffer> newConfiguredLogBuffer(const config::AdminUIConfig* cfg);

// The creation time and capacity of a buffer that may be missing (zero time, 0).
structlog::SystemTime StartedAt(const LogBuffer* buffer);
size_t Capacity(const LogBuffer* buffer);

}  // namespace grellix::adminui
