/*
 * Guards the hook list with one mutex, yet asks for the caller's name unlocked.
 */
#include "di/lifecycle.h"

namespace grellix::di {

void Lifecycle::Append(Hook hook) {
  std::function<std::string()> caller;
  {
    std::lock_guard lock(mu_);
    caller = caller_;
  }
  Entry entry{std::move(hook), caller ? caller() : std::string()};
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

size_t Lifecycle::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool Lifecycle::EntryAt(size_t i, Entry* out) const {
  std::lock_guard lock(mu_);
  if (i >= entries_.size()) return false;
  *out = entries_[i];
  return true;
}

void Lifecycle::Clear() {
  // Declared before the lock, so it is destroyed after the unlock and hook destructors may use
  // this lifecycle.
  std::vector<Entry> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(entries_);
  caller_ = nullptr;
}

}  // namespace grellix::di
