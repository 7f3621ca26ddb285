/*
 * Runs indexed tasks on a fixed set of worker threads that take (job, index) pairs from the front
 * of one queue. run() queues a job's indices and sleeps until the worker finishing the last one
 * signals that job, so several callers can wait at once. One mutex guards the queue, the idle and
 * lent counts and each job's progress; it is released while a task runs.
 */
#include "scoring_scheduler.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

namespace models::detail {

struct ScoringScheduler::Job {
  // Borrowed from the caller of run(), which does not return before left reaches 0.
  const std::function<void(int)>* task = nullptr;
  int left = 0;
  std::exception_ptr error;
  std::condition_variable done;
};

ScoringScheduler::ScoringScheduler(int threads)
    : threads_(threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      owner_(::getpid()),
      shared_(new Shared()) {}

ScoringScheduler::~ScoringScheduler() {
  if (owner_ != ::getpid()) return;  // a forked child: the copy's threads are not its own
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  for (auto& w : shared_->workers) w.join();
  delete shared_;
}

void ScoringScheduler::work(Shared& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    ++s.idle;
    s.wake.wait(lock, [&] { return s.stop || !s.queue.empty(); });
    --s.idle;
    if (s.queue.empty()) return;  // stopping
    auto [job, i] = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      (*job->task)(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // A failed task still counts down below, or run() would wait forever.
    if (error && !job->error) job->error = error;
    if (--job->left == 0) job->done.notify_all();
  }
}

void ScoringScheduler::run(int n, const std::function<void(int)>& task) {
  if (n <= 0) return;
  if (owner_ != ::getpid()) {
    // The copy inherited from the parent is left as it is (never locked, never freed).
    shared_ = new Shared();
    owner_ = ::getpid();
  }
  Shared& s = *shared_;
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->left = n;
  std::unique_lock lock(s.mu);
  if (s.workers.empty()) {
    for (int t = 0; t < threads_; ++t) s.workers.emplace_back([this, &s] { work(s); });
  }
  for (int i = 0; i < n; ++i) s.queue.emplace_back(job, i);
  s.wake.notify_all();
  job->done.wait(lock, [&] { return job->left == 0; });
  if (job->error) std::rethrow_exception(job->error);
}

int ScoringScheduler::borrow_idle(int most) {
  if (most <= 0 || owner_ != ::getpid()) return 0;
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (!s.queue.empty()) return 0;
  // With 5 idle, 2 lent and most 4, this grants 3. A queued task can wake a worker whose core is
  // lent, leaving idle below lent; the clamp then gives 0.
  const int n = std::clamp(s.idle - s.lent, 0, most);
  s.lent += n;
  return n;
}

void ScoringScheduler::give_back(int cores) {
  if (cores <= 0) return;
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  s.lent -= cores;
}

}  // namespace models::detail
