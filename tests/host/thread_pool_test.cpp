// The one pool type: a call's tasks share the workers with other calls' as their bound says,
// failures come back to their own caller, and a pool's workers are started once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/thread_pool.hpp"

namespace {

// Tasks running at once, and the most seen.
struct Running {
  std::atomic<int> now{0}, most{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void leave() { --now; }
};

}  // namespace

TEST(ThreadPool, EveryTaskRunsOnceAndAFailureReachesItsCallerAfterTheOthers) {
  host::ThreadPool pool(4);
  std::vector<std::atomic<int>> ran(100);
  EXPECT_THROW(pool.run(100,
                        [&](int i) {
                          ++ran[static_cast<size_t>(i)];
                          if (i == 7) throw std::runtime_error("task 7");
                        }),
               std::runtime_error);
  for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
  // The pool is still usable, and its workers were started once.
  const long started = host::ThreadPool::workers_started();
  std::atomic<int> sum{0};
  pool.run(10, [&](int i) { sum += i; });
  EXPECT_EQ(sum.load(), 45);
  EXPECT_EQ(host::ThreadPool::workers_started(), started);
}

TEST(ThreadPool, TwoCallersAtOnceShareTheWorkersWithinTheirBounds) {
  host::ThreadPool pool(4);
  Running all, capped;
  std::thread other([&] {
    pool.run(40, [&](int) {
      all.enter();
      all.leave();
    });
  });
  pool.run(40,
           [&](int) {
             all.enter();
             capped.enter();
             capped.leave();
             all.leave();
           },
           {.most = 2});
  other.join();
  EXPECT_LE(all.most.load(), 4);     // never more than the pool's workers
  EXPECT_LE(capped.most.load(), 2);  // nor more of one call's than its bound
  EXPECT_GE(capped.most.load(), 1);
}

TEST(ThreadPool, ZeroThreadsIsTheMachinesCoresAndReserveOnlyGrows) {
  host::ThreadPool pool(0);
  EXPECT_EQ(pool.size(), host::machine_cores());
  pool.reserve(1);
  EXPECT_EQ(pool.size(), host::machine_cores());
  pool.reserve(host::machine_cores() + 3);
  EXPECT_EQ(pool.size(), host::machine_cores() + 3);
}
