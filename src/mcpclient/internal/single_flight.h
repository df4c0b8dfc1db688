// Single flight: concurrent first calls for one key wait for one build and share its result;
// the entry goes once the build ends, so a failure is not kept and a later call tries again.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace grellix::mcpclient::internal {

template <class V>
class SingleFlight {
 public:
  base::Result<V> Do(const std::string& key, const std::function<base::Result<V>()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        leader = true;
      } else {
        call = it->second;
      }
    }
    if (!leader) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->result.has_value(); });
      return *call->result;
    }
    base::Result<V> result = fn();
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call->mu);
      call->result = result;
    }
    call->cv.notify_all();
    return result;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<V>> result;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace grellix::mcpclient::internal
