/*
 * Hands one result from a setter to any number of waiting threads: the first Set stores it under
 * the mutex and wakes them, and Wait returns a copy, or an unknown outcome if time runs out.
 */
#include "controlplane/controlplane.h"

#include <nlohmann/json.hpp>

namespace grellix::controlplane {

void to_json(nlohmann::ordered_json& j, const TunnelMetadata& m) {
  j = nlohmann::ordered_json{{"ID", m.id}, {"Name", m.name}, {"Description", m.description}};
}

void MetadataState::Set(std::optional<TunnelMetadata> metadata, std::optional<base::Error> error) {
  std::lock_guard lock(mu_);
  if (done_) return;
  metadata_ = std::move(metadata);
  err_ = std::move(error);
  done_ = true;
  cv_.notify_all();
}

MetadataOutcome MetadataState::Wait(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!done_ && timeout > std::chrono::nanoseconds::zero()) {
    // The predicate is tested under the lock, so a spurious wake-up resumes waiting for the
    // remaining time, and a Set made just before the wait is not missed.
    cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  if (!done_) return {};
  return MetadataOutcome{metadata_, err_, true};
}

void SetMetadata(MetadataState* state, std::optional<TunnelMetadata> metadata,
                 std::optional<base::Error> error) {
  if (state != nullptr) state->Set(std::move(metadata), std::move(error));
}

MetadataOutcome WaitMetadata(const MetadataState* state, std::chrono::nanoseconds timeout) {
  if (state == nullptr) return {};
  return state->Wait(timeout);
}

}  // namespace grellix::controlplane
