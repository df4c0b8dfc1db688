/*
 * Starts, counts and joins the threads of a task group, whose list is guarded by one mutex that is
 * released before a join.
 */
#include "quarnappserver/internal/sync.h"

namespace grellix::quarnappserver::internal {

void TaskGroup::Go(std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    task->thread = std::jthread([raw, fn = std::move(fn)] {
      fn();
      // Last use of the task: raw stays valid because destroying a Task joins its thread before
      // done goes away.
      raw->done.store(true);
    });
    tasks_.push_back(std::move(task));
  }
  // Joined outside the lock; these threads have returned from their function already.
  finished.clear();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::list<std::unique_ptr<Task>> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Joins each thread without the lock, since a running task may call Go.
    all.clear();
  }
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& t : tasks_) n += t->done.load() ? 0 : 1;
  return n;
}

}  // namespace grellix::quarnappserver::internal
