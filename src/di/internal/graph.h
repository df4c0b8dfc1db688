// The container's value graph: registered providers, lazy memoised builds, cycle detection.
// Used by App only; builds run on one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "di/container.h"
#include "di/event.h"
#include "di/lifecycle.h"

namespace grellix::di::internal {

class Graph {
 public:
  Graph(std::function<void(Event)> log, std::shared_ptr<di::Lifecycle> lifecycle)
      : log_(std::move(log)), lifecycle_(std::move(lifecycle)) {}

  // Registers a provider; an error when the registration is broken or a key is taken.
  base::Status Add(ProviderSpec spec, std::string module);

  base::Result<Erased> Resolve(const Key& key, bool optional);
  base::Result<std::vector<Erased>> ResolveGroup(const Key& key);

  // Runs fn with a Resolver, naming label as the caller of the hooks it appends.
  base::Status Call(const std::string& label, const std::function<base::Status(Resolver&)>& fn);
  base::Result<std::shared_ptr<EventLogger>> CallLogger(
      const std::string& label,
      const std::function<base::Result<std::shared_ptr<EventLogger>>(Resolver&)>& fn);

  std::string CurrentCaller() const;
  const std::shared_ptr<di::Lifecycle>& Lifecycle() const { return lifecycle_; }

 private:
  enum class State { kIdle, kBuilding, kBuilt, kFailed };
  struct Node {
    ProviderSpec spec;
    std::string module;
    State state = State::kIdle;
    std::vector<std::vector<Erased>> values;
    std::optional<base::Error> error;
  };
  struct Slot {
    size_t node;
    size_t output;
    size_t offer;
  };

  base::Status Build(size_t node);
  Erased Cast(const Slot& slot, const Erased& value) const;
  base::Error Missing(const Key& key) const;

  std::function<void(Event)> log_;
  std::shared_ptr<di::Lifecycle> lifecycle_;
  std::vector<Node> nodes_;
  std::map<Key, Slot> values_;
  std::map<Key, std::vector<Slot>> groups_;
  std::vector<size_t> building_;
  std::vector<std::string> callers_;
};

}  // namespace grellix::di::internal
