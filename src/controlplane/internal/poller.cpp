/*
 * Runs a loop that fetches commands and feeds them to a bounded queue. Each turn of Run works out
 * how many commands to ask for, polls under its own deadline, and then either backs off after an
 * error or passes the batch to handleCommands, which queues the commands in order and counts what
 * was dropped. The queue's length steers the loop: free slots set the limit, and a queue at twice
 * its capacity stops polling until something leaves. Waits take the run context, so ending it ends
 * the loop. NewPoller checks the arguments, fills in defaults and registers the metrics before a
 * poller exists.
 */
#include "controlplane/internal/poller.h"

#include <atomic>

#include "base/backoff.h"
#include "controlplane/internal/polled_command.h"

namespace grellix::controlplane::internal {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The longest a single wait for a queue slot lasts before the queue is looked at again.
constexpr nanoseconds kQueueFullDelay = milliseconds(100);
constexpr nanoseconds kDefaultPollTimeout = std::chrono::seconds(30);
constexpr nanoseconds kDefaultBackoffMin = milliseconds(200);
constexpr nanoseconds kDefaultBackoffMax = std::chrono::seconds(10);

// Cuts off fractions for the logs: 1.9 ms is reported as 1.
int64_t wholeMillis(nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

struct pollerMetrics {
  std::shared_ptr<telemetry::Counter<int64_t>> commandsPolled;
  std::shared_ptr<telemetry::Counter<int64_t>> commandsEnqueued;
  std::shared_ptr<telemetry::Counter<int64_t>> pollCycles;
  std::shared_ptr<telemetry::Histogram<double>> pollLatency;
  std::shared_ptr<telemetry::Counter<int64_t>> pollErrors;
  std::shared_ptr<telemetry::Counter<int64_t>> queueDrops;
  std::shared_ptr<telemetry::Histogram<double>> commandAge;
  std::shared_ptr<telemetry::Int64ObservableGauge> lastSuccess;
  std::shared_ptr<telemetry::Int64ObservableGauge> queueCapacity;
  std::shared_ptr<telemetry::Int64ObservableGauge> queueLength;
  // Shared with the gauge callback, which may run after the poller is gone.
  std::shared_ptr<std::atomic<int64_t>> lastSuccessUnixSeconds =
      std::make_shared<std::atomic<int64_t>>(0);
  // Declared last and therefore destroyed first, while the instruments above still exist.
  telemetry::CallbackRegistration registration;
};

// Creates the instruments and the gauge callback, or returns the first error; a half-built set is
// then released with the unique_ptr.
Result<std::unique_ptr<pollerMetrics>> newPollerMetrics(const telemetry::Meter* meter,
                                                        const std::shared_ptr<queue>& q) {
  if (meter == nullptr) return Fail("meter cannot be nil");
  if (!q) return Fail("queue cannot be nil");
  telemetry::Meter m = *meter;
  auto out = std::make_unique<pollerMetrics>();
// The return inside the macro leaves newPollerMetrics itself, so an instrument that cannot be
// created ends the construction there. The braces keep each r in a scope of its own.
#define GRELLIX_INSTRUMENT(field, expr) \
  {                                     \
    auto r = (expr);                    \
    if (!r) return Fail(r.error());     \
    out->field = std::move(*r);         \
  }
  GRELLIX_INSTRUMENT(
      commandsPolled,
      m.Int64Counter("commands_polled", "{count}",
                     "Total number of control-plane commands fetched by the poller."))
  GRELLIX_INSTRUMENT(
      commandsEnqueued,
      m.Int64Counter("commands_enqueued", "{count}",
                     "Total number of control-plane commands successfully enqueued."))
  GRELLIX_INSTRUMENT(pollCycles,
                     m.Int64Counter("commands_poll_cycles", "{count}",
                                    "Total number of poll cycles initiated by the poller."))
  GRELLIX_INSTRUMENT(pollLatency,
                     m.Float64Histogram("commands_poll_latency", "s",
                                        "Latency in seconds for completed poll requests."))
  GRELLIX_INSTRUMENT(pollErrors,
                     m.Int64Counter("commands_poll_errors", "{count}",
                                    "Total number of control-plane poll errors encountered."))
  GRELLIX_INSTRUMENT(
      queueDrops,
      m.Int64Counter("commands_queue_drops", "{count}",
                     "Total number of commands dropped when enqueueing into the dispatcher queue."))
  GRELLIX_INSTRUMENT(commandAge,
                     m.Float64Histogram("commands_age", "s",
                                        "Age in seconds between control-plane enqueue and client "
                                        "poll."))
  GRELLIX_INSTRUMENT(lastSuccess,
                     m.Int64ObservableGauge("commands_poll_last_successful_timestamp_seconds", "s",
                                            "Unix timestamp in seconds of the last successful "
                                            "poll."))
  GRELLIX_INSTRUMENT(queueCapacity,
                     m.Int64ObservableGauge("commands_queue_capacity", "{count}",
                                            "Capacity of the dispatcher queue that receives "
                                            "commands from the poller."))
  GRELLIX_INSTRUMENT(queueLength,
                     m.Int64ObservableGauge("commands_queue_length", "{count}",
                                            "Current occupancy (length) of the dispatcher queue "
                                            "that receives commands from the poller."))
#undef GRELLIX_INSTRUMENT
  auto reg = m.RegisterCallback(
      [last = out->lastSuccessUnixSeconds, q, g1 = out->lastSuccess, g2 = out->queueCapacity,
       g3 = out->queueLength](telemetry::Observer& o) {
        // The callback reads through shared pointers it captured by value, not through the
        // pollerMetrics object, whose lifetime is that of the poller. The value is 0 until a poll
        // has succeeded.
        o.Observe(*g1, last->load());
        o.Observe(*g2, q->Capacity());
        o.Observe(*g3, q->Length());
      },
      {*out->lastSuccess, *out->queueCapacity, *out->queueLength});
  if (!reg) return Fail(reg.error());
  out->registration = std::move(*reg);
  return out;
}

// Gives the error_kind label of the error counter. It covers more than the "poll timed out" log
// line in Run: an error that is only kTimeout is counted as "timeout" here but logged as "poll
// failed".
std::string_view pollErrorKind(const Error& err) {
  if (base::Is(err, base::ErrorKind::kDeadlineExceeded) ||
      base::Is(err, base::ErrorKind::kTimeout)) {
    return "timeout";
  }
  if (base::Is(err, base::ErrorKind::kCanceled)) return "context_canceled";
  return "other";
}

class poller : public Poller {
 public:
  poller(std::shared_ptr<queue> q, std::shared_ptr<Fetcher> fetcher, structlog::Logger logger,
         base::BackoffOptions backoff, nanoseconds poll_timeout,
         std::unique_ptr<pollerMetrics> metrics, base::TimeSource* clock)
      : queue_(std::move(q)),
        fetcher_(std::move(fetcher)),
        logger_(std::move(logger)),
        backoff_(std::move(backoff)),
        pollTimeout_(poll_timeout),
        metrics_(std::move(metrics)),
        clock_(clock) {}

  void Run(const base::Context& ctx) override;

 private:
  // How many commands may be asked for without exceeding the capacity. A capacity of 0 yields 1,
  // so that such a queue is still polled. The length can exceed the capacity after EnqueueBeyond,
  // hence the clamp: capacity 2 and length 3 give 0, not -1.
  int64_t availableSlots() const {
    const int64_t cap = queue_->Capacity();
    if (cap == 0) return 1;
    const int64_t free = cap - queue_->Length();
    return free < 0 ? 0 : free;
  }
  // A full queue is asked past for one command at a time, up to twice its capacity: the calls
  // it holds may wait a lifetime, and a cancellation must reach them (issue 72).
  bool mayAskPast() const { return queue_->Length() < 2 * queue_->Capacity(); }
  // One step of waiting for a free slot: it ends after queueFullDelay_, or as soon as a command
  // leaves the queue, so a fast consumer is never left idle for the rest of the step. False
  // when ctx ended.
  bool waitForQueue(const base::Context& ctx) {
    // The step gets a child context, so that a command leaving the queue can cut the sleep short
    // by cancelling the child without touching ctx.
    auto [step_ctx, end_step] = base::Context::WithCancel(ctx);
    // The watch has to be set before the queue is looked at again below. In the opposite order, a
    // slot freed between the two would wake nobody and the full step would be slept. Without a
    // watch the step is slept whatever the queue holds.
    auto watch = queue_->WatchForSlot(end_step);
    // A slot may have freed between the caller's look and the watch.
    if (!watch || (availableSlots() <= 0 && !mayAskPast())) {
      (void)clock_->Sleep(step_ctx, queueFullDelay_);
    }
    end_step();
    // Asks ctx and not step_ctx, which has ended by now in any case.
    return !ctx.Done();
  }
  bool sleep(const base::Context& ctx, nanoseconds d) {
    // A zero delay would turn repeated failures into a busy loop, so the default lower bound of
    // 200 ms stands in.
    if (d <= nanoseconds::zero()) d = kDefaultBackoffMin;
    return clock_->Sleep(ctx, d);
  }
  // Offers the same command until it is queued or ctx ends, so false means that the command was
  // not queued. Later commands wait behind it, which keeps their order.
  bool enqueueWithBackpressure(const base::Context& ctx, const PolledCommandPtr& cmd) {
    while (!ctx.Done()) {
      if (queue_->Enqueue(ctx, cmd)) return true;
      if (!waitForQueue(ctx)) return false;
    }
    return false;
  }
  void recordCommandAge(const PolledCommand& cmd) {
    const base::SystemTime enqueued = cmd.EnqueuedAt();
    const base::SystemTime polled = cmd.PolledAt();
    // A default time means that the value was not given, and an age computed from it would distort
    // the histogram.
    if (enqueued == base::SystemTime{} || polled == base::SystemTime{}) return;
    const auto age = polled - enqueued;
    // The two times can come from different clocks; a command that seems to be queued after it was
    // polled is left out instead of being recorded as negative.
    if (age < base::SystemTime::duration::zero()) return;
    metrics_->commandAge->Record(std::chrono::duration<double>(age).count());
  }
  void handleCommands(const base::Context& ctx, const std::vector<PolledCommandPtr>& commands,
                      int64_t available, bool beyond);

  std::shared_ptr<queue> queue_;
  std::shared_ptr<Fetcher> fetcher_;
  structlog::Logger logger_;
  base::Backoff backoff_;
  const nanoseconds queueFullDelay_ = kQueueFullDelay;
  const nanoseconds pollTimeout_;
  std::unique_ptr<pollerMetrics> metrics_;
  // Carries the fact of a failure from one turn of Run to the next, so that recovery is logged
  // once per run of failures and not on each success.
  bool hadPollError_ = false;
  // A plain pointer that is not owned: the clock has to outlive the poller.
  base::TimeSource* clock_;
};

// Blocks its caller until ctx ends. The order in a turn matters: the limit is taken from the queue
// just before the poll, and the batch is fully handled before the next limit is computed.
void poller::Run(const base::Context& ctx) {
  logger_.Info(ctx, "poller started");
  // Logs the stop from its destructor, so that each return below, including those from inside the
  // waits, produces the line without repeating it.
  struct onReturn {
    const base::Context& ctx;
    const structlog::Logger& logger;
    ~onReturn() {
      if (ctx.Done()) {
        logger.Info(ctx, "poller stopped", {structlog::String("reason", ctx.Err().what())});
      } else {
        logger.Info(ctx, "poller stopped");
      }
    }
  } stopped{ctx, logger_};

  while (!ctx.Done()) {
    int64_t slots = availableSlots();
    // With capacity 2, lengths 2 and 3 lead to a poll for one command beyond the capacity, while
    // length 4 leads to a wait.
    const bool beyond = slots <= 0 && mayAskPast();
    if (slots <= 0 && !beyond) {
      if (!waitForQueue(ctx)) return;
      continue;
    }
    if (beyond) slots = 1;
    logger_.Debug(ctx, "poll cycle started", {structlog::Int64("limit", slots)});
    metrics_->pollCycles->Add(1);

    // Latency is measured on the steady clock and not on clock_, so changes to the wall clock do
    // not affect it.
    const auto started = std::chrono::steady_clock::now();
    PollOutcome polled;
    {
      // The deadline belongs to this poll alone. When it expires, ctx is still live and the loop
      // goes on to back off.
      auto [poll_ctx, cancel] = base::Context::WithTimeout(ctx, pollTimeout_);
      polled = fetcher_->Poll(poll_ctx, static_cast<int>(slots));
      cancel();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // polled.error is a result that holds a value on success, so the label is true when it has
    // none.
    metrics_->pollLatency->Record(elapsed, {{"error", !polled.error.has_value()}});

    if (!polled.error) {
      const Error& err = polled.error.error();
      // A poll cut off by the shutdown is not a failure: it returns before the error is counted or
      // logged. A cancelled poll while ctx is still live takes the normal error path.
      if (ctx.Done() && base::Is(err, base::ErrorKind::kCanceled)) return;
      hadPollError_ = true;
      metrics_->pollErrors->Add(1, {{"error_kind", pollErrorKind(err)}});
      // Taken once per failure, because each call moves the backoff on; the log line and the sleep
      // share the result.
      const nanoseconds delay = backoff_.Next();
      const std::string rid =
          polled.request_id.empty() ? "missing_request_id" : polled.request_id.String();
      if (base::Is(err, base::ErrorKind::kDeadlineExceeded)) {
        logger_.Warn(ctx, "poll timed out; backing off",
                     {structlog::Err(err), structlog::Int64("retry_in_ms", wholeMillis(delay)),
                      structlog::String("tunnel_request_id", rid),
                      structlog::Int64("poll_timeout_ms", wholeMillis(pollTimeout_))});
      } else {
        logger_.Warn(ctx, "poll failed; backing off",
                     {structlog::Err(err), structlog::Int64("retry_in_ms", wholeMillis(delay)),
                      structlog::String("tunnel_request_id", rid)});
      }
      if (!sleep(ctx, delay)) return;
      continue;
    }

    if (hadPollError_) {
      std::vector<structlog::Attr> attrs;
      if (!polled.request_id.empty()) {
        attrs.push_back(structlog::String("tunnel_request_id", polled.request_id.String()));
      }
      logger_.Info(ctx, "poller recovered; polling operational", std::move(attrs));
      hadPollError_ = false;
    }
    // The next failure starts from the lower bound again, however long the last run of failures
    // was.
    backoff_.Reset();
    metrics_->lastSuccessUnixSeconds->store(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
    // An empty answer counts as a success, and the next poll follows without a pause: the waiting
    // is left to the long poll itself.
    if (polled.commands.empty()) {
      logger_.Debug(
          ctx, "poll cycle complete",
          {structlog::Int64("commands_polled", 0), structlog::Int64("commands_enqueued", 0)});
      continue;
    }
    handleCommands(ctx, polled.commands, slots, beyond);
  }
}

// Sorts each command into exactly one of enqueued, invalid or canceled, so the three add up to
// polled. The counters are added to once, after the loop, also when it was cut short.
void poller::handleCommands(const base::Context& ctx, const std::vector<PolledCommandPtr>& commands,
                            int64_t available, bool beyond) {
  const auto polled = static_cast<int64_t>(commands.size());
  // The surplus is logged but not discarded. It goes through the same loop and waits for room like
  // the rest.
  if (polled > available) {
    logger_.Error(ctx,
                  "more commands polled than available slots. tunnel-service is not respecting "
                  "limit request and overflowing client",
                  {structlog::Int64("polled", polled), structlog::Int64("available", available)});
  }
  auto typed = [](const PolledCommandPtr& cmd) {
    // The cast goes sideways from PolledCommand to typedCommand, which are unrelated bases of the
    // concrete commands. It yields null for a command without that base and for a null pointer, so
    // both are dropped as invalid.
    auto* t = dynamic_cast<const typedCommand*>(cmd.get());
    return t != nullptr && !t->commandType().empty();
  };
  int64_t enqueued = 0, invalid = 0, canceled = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& cmd = commands[i];
    if (!typed(cmd)) {
      logger_.Warn(ctx, "dropping command with unknown type");
      ++invalid;
      continue;
    }
    recordCommandAge(*cmd);
    // When the batch was asked for beyond the capacity, the attempt that does not wait comes
    // first. If it finds no room, or for a normal batch, the command takes the waiting path.
    if ((beyond && queue_->EnqueueBeyond(cmd)) || enqueueWithBackpressure(ctx, cmd)) {
      ++enqueued;
      continue;
    }
    // Reaching this point means that ctx ended during the enqueue. The current command and those
    // after it are counted without being offered: if the second of four typed commands fails, i is
    // 1 and canceled becomes 3.
    for (size_t j = i; j < commands.size(); ++j) {
      if (typed(commands[j])) {
        ++canceled;
      } else {
        ++invalid;
      }
    }
    break;
  }
  metrics_->commandsPolled->Add(polled);
  metrics_->commandsEnqueued->Add(enqueued);
  // Nothing is added for a zero count, so a drop reason gets its series only once it has occurred.
  if (invalid > 0) metrics_->queueDrops->Add(invalid, {{"drop_reason", "invalid_command_type"}});
  if (canceled > 0) metrics_->queueDrops->Add(canceled, {{"drop_reason", "context_canceled"}});
  logger_.Debug(ctx, "poll cycle complete",
                {structlog::Int64("commands_polled", polled),
                 structlog::Int64("commands_enqueued", enqueued)});
}

}  // namespace

Result<std::shared_ptr<Poller>> NewPoller(std::shared_ptr<queue> q,
                                          std::shared_ptr<Fetcher> fetcher,
                                          const structlog::Logger* logger,
                                          const telemetry::Meter* meter, nanoseconds poll_timeout,
                                          nanoseconds backoff_min, nanoseconds backoff_max,
                                          PollerOptions options) {
  // The queue is checked first, then the fetcher; a missing meter is found later by
  // newPollerMetrics, whose message has no such prefix.
  if (!q) return Fail("controlplane internal poller: queue cannot be nil");
  if (!fetcher) return Fail("controlplane internal poller: fetcher cannot be nil");
  structlog::Logger log = logger != nullptr ? *logger : structlog::Default();
  base::BackoffOptions backoff;
  // Each bound falls back on its own, so a caller can set one and leave the other at zero.
  backoff.initial = backoff_min > nanoseconds::zero() ? backoff_min : kDefaultBackoffMin;
  backoff.max = backoff_max > nanoseconds::zero() ? backoff_max : kDefaultBackoffMax;
  backoff.multiplier = 2;
  backoff.jitter = true;
  backoff.random = std::move(options.random);
  if (poll_timeout <= nanoseconds::zero()) poll_timeout = kDefaultPollTimeout;
  // Has to come before the final move of q, because the gauge callback keeps its own share of the
  // queue.
  auto metrics = newPollerMetrics(meter, q);
  if (!metrics) return Fail(metrics.error());
  base::TimeSource* clock = options.clock != nullptr ? options.clock : &base::SystemClock();
  return std::shared_ptr<Poller>(
      std::make_shared<poller>(std::move(q), std::move(fetcher), std::move(log), std::move(backoff),
                               poll_timeout, std::move(*metrics), clock));
}

}  // namespace grellix::controlplane::internal
