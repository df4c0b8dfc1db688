/*
 * Turns structured log records into redacted events, keeps the newest in a ring and hands each one
 * to the live subscribers. Handle numbers a record, converts it outside the lock, then offers and
 * stores it under the buffer's mutex; Recent, RecentBytes and Since read the ring under that same
 * mutex. Each subscription has a queue with its own mutex, taken while the buffer's is held, so
 * code holding a queue's mutex must not call into the buffer. Redaction happens once, at capture,
 * so readers get masked text.
 */
#include "adminui/log_buffer.h"

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "config/config.h"
#include "log/redact.h"
#include "structlog/internal/format.h"

namespace grellix::adminui {

namespace {

nlohmann::json valueToAny(const structlog::Value& v) {
  using structlog::Kind;
  switch (v.kind()) {
    case Kind::kBool:
      return v.AsBool();
    case Kind::kFloat64:
      return v.AsFloat64();
    case Kind::kInt64:
      return v.AsInt64();
    case Kind::kUint64:
      return v.AsUint64();
    case Kind::kDuration:
      return base::FormatDuration(v.AsDuration());
    case Kind::kTime:
      return logTimeString(v.AsTime());
    case Kind::kString:
      return v.AsString();
    case Kind::kAny: {
      // A null pointer becomes JSON null and does not drop the attribute.
      const nlohmann::json* any = v.AsAny();
      return any ? *any : nlohmann::json();
    }
    default:
      // Groups and valuers never get here; their text is the best description left.
      return v.ToText();
  }
}

// Adds one attribute to target, recursing into groups. A repeated key overwrites the earlier
// value, so dup=1 then dup=2 leaves 2. An attribute with an empty key is dropped, even if it is a
// group with members.
void addAttr(nlohmann::json& target, const std::string& key, const structlog::Value& raw) {
  structlog::Value v = raw.Resolve();
  if (key.empty()) return;
  // Checked before the group case, so a group under a sensitive name is masked as a whole and none
  // of its members is looked at.
  if (isSensitiveAttrKey(key)) {
    target[key] = kRedacted;
    return;
  }
  if (v.kind() == structlog::Kind::kGroup) {
    nlohmann::json group = nlohmann::json::object();
    for (const auto& a : v.AsGroup()) addAttr(group, a.key, a.value);
    // A group whose members were all dropped leaves no key behind.
    if (!group.empty()) target[key] = std::move(group);
    return;
  }
  nlohmann::json value = valueToAny(v);
  // A command attribute shows a command line: its credential-like words go first.
  if (key == "command" && value.is_string()) {
    value = log::RedactCommandLine(value.get_ref<const std::string&>());
  }
  target[key] = redactAny(value);
}

}  // namespace

std::string logTimeString(structlog::SystemTime t) {
  std::string out;
  structlog::internal::AppendRFC3339Nano(out, t);
  return out;
}

void to_json(nlohmann::ordered_json& j, const LogEvent& e) {
  j = nlohmann::ordered_json::object();
  j["seq"] = e.seq;
  j["time"] = logTimeString(e.time);
  j["level"] = structlog::LevelString(e.level);
  j["message"] = e.message;
  if (e.attrs && !e.attrs->empty()) j["attrs"] = nlohmann::ordered_json(*e.attrs);
}

LogSubscription::Result LogSubscription::Next(std::chrono::nanoseconds timeout, LogEvent* out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  // Closing wins over queued events, so this test must come before the queue is read. out is
  // written only when kEvent is returned. A timeout of zero makes the call a poll.
  if (closed_) return kClosed;
  if (queue_.empty()) return kTimeout;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return kEvent;
}

bool LogSubscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool LogSubscription::Offer(const LogEvent& e) {
  {
    std::lock_guard lock(mu_);
    // The newest event is the one lost when the queue is full; what is already queued stays in
    // order. The logging thread never waits for a slow reader here.
    if (closed_ || queue_.size() >= kSubscriberQueueSize) return false;
    queue_.push_back(e);
  }
  // Signalled after the lock is released, so the woken reader does not run straight into a held
  // mutex.
  cv_.notify_one();
  return true;
}

void LogSubscription::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

LogBuffer::LogBuffer(size_t capacity)
    : started_at_(std::chrono::system_clock::now()), ring_(capacity) {}

std::shared_ptr<LogBuffer> LogBuffer::New(int64_t capacity) {
  // Keeps the ring at one slot or more, which the "% ring_.size()" arithmetic in Handle and Recent
  // depends on.
  if (capacity < 1) capacity = kDefaultLogBufferEvents;
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr because Subscribe uses weak_from_this.
  return std::shared_ptr<LogBuffer>(new LogBuffer(static_cast<size_t>(capacity)));
}

namespace {

// About what value takes as JSON text: its strings and names with their quotes, 24 for any
// other scalar.
size_t approxJSONBytes(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::object: {
      size_t n = 2;
      // The 4 stands for two quotes, a colon and a comma. {"ok":1} counts 2 + 2 + 4 + 24 = 32:
      // deliberately rough, and escapes inside strings are not counted.
      for (const auto& [k, v] : value.items()) n += k.size() + 4 + approxJSONBytes(v);
      return n;
    }
    case nlohmann::json::value_t::array: {
      size_t n = 2;
      for (const auto& v : value) n += 1 + approxJSONBytes(v);
      return n;
    }
    default:
      return 24;
  }
}

// seq, time, level and their names.
constexpr size_t kEventFrameBytes = 96;

}  // namespace

LogEvent LogBuffer::Convert(const structlog::Record& record, int64_t seq) const {
  LogEvent e;
  e.seq = seq;
  e.time = record.time;
  e.level = record.level;
  e.message = redactString(record.message);
  if (!record.attrs.empty()) {
    nlohmann::json attrs = nlohmann::json::object();
    for (const auto& a : record.attrs) addAttr(attrs, a.key, a.value);
    // Stored as const behind a shared pointer: copying an event into a queue or out of the ring
    // copies the pointer, not the tree.
    if (!attrs.empty()) e.attrs = std::make_shared<const nlohmann::json>(std::move(attrs));
  }
  // A redacted message of 5 bytes without attributes counts 96 + 5 = 101.
  e.json_bytes = kEventFrameBytes + e.message.size() + (e.attrs ? approxJSONBytes(*e.attrs) : 0);
  return e;
}

void LogBuffer::Handle(const base::Context&, const structlog::Record& record) {
  // The number is taken before the lock: two threads may store in the opposite order.
  int64_t seq = next_seq_.fetch_add(1) + 1;
  LogEvent e = Convert(record, seq);
  std::lock_guard lock(mu_);
  // Offered before the event is moved into the ring; after the move e would be empty.
  for (const auto& [id, sub] : subs_) sub->Offer(e);
  if (size_ < ring_.size()) {
    ring_[(start_ + size_) % ring_.size()] = std::move(e);
    ++size_;
  } else {
    // Full ring: overwrite the oldest slot and advance start_. With capacity 3, the fourth event
    // lands in slot 0 and start_ becomes 1; the fifth lands in slot 1 and start_ becomes 2, so
    // reading from there gives 3, 4, 5.
    ring_[start_] = std::move(e);
    start_ = (start_ + 1) % ring_.size();
  }
}

std::vector<LogEvent> LogBuffer::Recent(int n) const {
  size_t want = n <= 0 ? 200 : static_cast<size_t>(n);
  std::lock_guard lock(mu_);
  size_t count = std::min({want, ring_.size(), size_});
  std::vector<LogEvent> out;
  out.reserve(count);
  // Skips the oldest size_ - count events. In a full ring of 3 with start_ at 2, count 2 reads
  // slots (2+1)%3 = 0 and (2+2)%3 = 1, the two newest.
  for (size_t i = size_ - count; i < size_; ++i) out.push_back(ring_[(start_ + i) % ring_.size()]);
  return out;
}

size_t LogBuffer::RecentBytes(int n) const {
  size_t want = n <= 0 ? 200 : static_cast<size_t>(n);
  std::lock_guard lock(mu_);
  // Must select the same events as Recent, or the estimate no longer describes what a view will
  // hold.
  size_t count = std::min({want, ring_.size(), size_});
  size_t bytes = 0;
  for (size_t i = size_ - count; i < size_; ++i)
    bytes += ring_[(start_ + i) % ring_.size()].json_bytes;
  return bytes;
}

std::vector<LogEvent> LogBuffer::Since(structlog::SystemTime since, int n) const {
  // n limits the events before the time filter, so fewer than n may come back although older ones
  // in the ring would match.
  auto events = Recent(n);
  if (since == structlog::SystemTime{}) return events;
  std::vector<LogEvent> out;
  for (auto& e : events) {
    if (e.time != structlog::SystemTime{} && e.time >= since) out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<LogSubscription> LogBuffer::Subscribe(const base::Context& ctx) {
  auto sub = std::make_shared<LogSubscription>();
  int64_t id;
  {
    // The entry is stored before the callback is registered, so the callback finds its id. The
    // lock ends with this block because Unsubscribe takes the same mutex, and with an already
    // ended context the callback runs right away.
    std::lock_guard lock(mu_);
    id = next_sub_id_++;
    subs_[id] = sub;
  }
  // Weak references, so the registered callback does not keep the buffer or the queue alive. If
  // the buffer is gone first, the callback closes the queue itself and a waiting reader still
  // wakes up.
  std::weak_ptr<LogBuffer> weak_buffer = weak_from_this();
  std::weak_ptr<LogSubscription> weak_sub = sub;
  // No thread per subscription: the context's end removes and closes the queue.
  auto reg = ctx.OnDone([weak_buffer, weak_sub, id] {
    if (auto b = weak_buffer.lock()) {
      b->Unsubscribe(id);
    } else if (auto s = weak_sub.lock()) {
      s->Close();
    }
  });
  reg.Release();
  return sub;
}

void LogBuffer::Unsubscribe(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

size_t LogBuffer::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::shared_ptr<LogBuffer> newConfiguredLogBuffer(const config::AdminUIConfig* cfg) {
  int64_t capacity = cfg ? cfg->log_buffer_events : 0;
  return LogBuffer::New(capacity);
}

structlog::SystemTime StartedAt(const LogBuffer* buffer) {
  return buffer ? buffer->StartedAt() : structlog::SystemTime{};
}

size_t Capacity(const LogBuffer* buffer) { return buffer ? buffer->Capacity() : 0; }

}  // namespace grellix::adminui
