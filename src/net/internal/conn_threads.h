// The threads a listener serves its connections on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace grellix::net::internal {

// Runs each posted task on a thread of its own: an idle thread when one waits, else one the
// pool's maker thread starts for it. Posting never waits for the kernel to make a thread (under
// a burst of handlers faulting in memory that can take tens of milliseconds), so neither the
// listener's I/O thread nor its lock does. A thread whose task ended waits `idle_keep` for the
// next one before it goes, so a burst reuses its threads. Urgent tasks are taken first.
class ConnThreads {
 public:
  using Task = std::function<void()>;
  // Runs on the maker thread when no thread could be made for a task, instead of the task.
  using NoThread = std::function<void(const std::string& error)>;

  explicit ConnThreads(std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  // Stop().
  ~ConnThreads();
  ConnThreads(const ConnThreads&) = delete;
  ConnThreads& operator=(const ConnThreads&) = delete;

  // A task that throws is the poster's fault: tasks catch what they raise.
  void Post(Task task, NoThread no_thread, bool urgent);
  // Runs every task posted so far, then joins every thread. Posting after it is not allowed.
  void Stop();

  // For tests: threads that exist, and of them those waiting for a task.
  size_t Threads() const;
  size_t Idle() const;

 private:
  struct Job {
    Task task;
    NoThread no_thread;
  };
  using Worker = std::list<std::jthread>::iterator;

  void Make();
  void Work(Worker self);
  // A job for an idle or new thread, urgent ones first; false when none waits.
  bool TakeLocked(Job& job);
  size_t QueuedLocked() const { return urgent_.size() + normal_.size(); }

  const std::chrono::milliseconds idle_keep_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // idle threads: a job, or stop
  std::condition_variable maker_cv_;  // the maker: a thread to make or to join, or stop
  std::deque<Job> urgent_;
  std::deque<Job> normal_;
  std::list<std::jthread> threads_;
  std::list<std::jthread> ended_;  // threads whose loop returned, for the maker to join
  size_t idle_ = 0;
  bool stopping_ = false;
  std::jthread maker_;
};

}  // namespace grellix::net::internal
