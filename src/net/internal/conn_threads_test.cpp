#include "net/internal/conn_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace grellix::net::internal {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F ok, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void NoThread(const std::string& error) { ADD_FAILURE() << "no thread: " << error; }

// Tasks that run at once each hold a thread of their own; once they end, the next ones reuse
// those threads instead of making more, and threads idle past the keep go.
TEST(ConnThreadsTest, TasksRunAtOnceOnThreadsThatAreReusedAndThenGo) {
  constexpr int kTasks = 24;
  ConnThreads pool(2s);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::latch all_running(kTasks);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
      pool.Post(
          [&] {
            {
              std::lock_guard lock(mu);
              ids.insert(std::this_thread::get_id());
            }
            all_running.arrive_and_wait();  // every task runs at the same time
            ++done;
          },
          NoThread, i % 5 == 0);
    }
    ASSERT_TRUE(WaitFor([&] { return done == kTasks; }));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));
    // No more threads than tasks at once, whichever round.
    EXPECT_EQ(pool.Threads(), static_cast<size_t>(kTasks));
    ASSERT_TRUE(WaitFor([&] { return pool.Idle() == kTasks; }));
  }
  EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 0; }));
  EXPECT_EQ(pool.Idle(), 0u);
}

// Stop runs every task posted before it, urgent or not, then every thread is gone.
TEST(ConnThreadsTest, StopRunsWhatWasPosted) {
  std::atomic<int> ran{0};
  {
    ConnThreads pool;
    for (int i = 0; i < 200; ++i) {
      pool.Post(
          [&] {
            std::this_thread::sleep_for(1ms);
            ++ran;
          },
          NoThread, i % 3 == 0);
    }
    pool.Stop();
    EXPECT_EQ(ran, 200);
    EXPECT_EQ(pool.Threads(), 0u);
  }
  EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace grellix::net::internal
