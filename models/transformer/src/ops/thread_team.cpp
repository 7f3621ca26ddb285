#include "ops/thread_team.hpp"

#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace models::transformer::ops {

namespace {

// A pass hands its team one product or loop after another, a few microseconds of the
// caller's own work apart: a helper (and the caller waiting for the last helper) first polls
// for a while before sleeping, as waking a sleeping thread costs tens of microseconds each
// time (bench/transformer: BM_ThreadTeamHandOff). Between polls it yields its core, so that
// on a machine with more runnable threads than cores the thread it waits for can run.
constexpr int kSpins = 64;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; ++i) _mm_pause();
#endif
  std::this_thread::yield();
}

// Polls until done() holds or the spins run out; whether it holds.
template <typename Done>
bool spin_until(Done done) {
  for (int i = 0; i < kSpins; ++i) {
    if (done()) return true;
    relax();
  }
  return done();
}

}  // namespace

ThreadTeam::ThreadTeam(int threads) : owner_(::getpid()) {
  for (int t = 1; t < threads; ++t) helpers_.emplace_back([this, t] { helper(t); });
}

ThreadTeam::~ThreadTeam() {
  if (owner_ != ::getpid()) {  // a forked child: the helpers are not its threads
    for (auto& h : helpers_) h.detach();
    return;
  }
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  wake_.notify_all();
  for (auto& h : helpers_) h.join();
}

void ThreadTeam::work(int thread) {
  for (int task = next_.fetch_add(1); task < tasks_; task = next_.fetch_add(1)) {
    try {
      (*job_)(task, thread);
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::current_exception();
    }
  }
}

void ThreadTeam::helper(int thread) {
  unsigned long seen = 0;
  for (;;) {
    const auto moved = [&] { return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen; };
    if (!spin_until(moved)) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, moved);
    }
    if (stop_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    work(thread);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Under the lock, so that a caller about to sleep has either seen busy_ at zero or is
      // waiting when the notification comes.
      std::lock_guard lock(mu_);
      done_.notify_one();
    }
  }
}

void ThreadTeam::run(int tasks, const std::function<void(int, int)>& job) {
  if (tasks <= 0) return;
  // In a forked child the helpers do not exist: everything runs here.
  if (helpers_.empty() || tasks == 1 || owner_ != ::getpid()) {
    for (int t = 0; t < tasks; ++t) job(t, 0);
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    tasks_ = tasks;
    next_.store(0);
    busy_.store(static_cast<int>(helpers_.size()));
    error_ = nullptr;
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  work(0);
  const auto finished = [&] { return busy_.load(std::memory_order_acquire) == 0; };
  std::exception_ptr error;
  {
    if (!spin_until(finished)) {
      std::unique_lock lock(mu_);
      done_.wait(lock, finished);
    }
    std::lock_guard lock(mu_);
    job_ = nullptr;
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace models::transformer::ops
