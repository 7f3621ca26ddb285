#include "host/thread_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

namespace host {

namespace {
std::atomic<long> started{0};
}  // namespace

int machine_cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

struct ThreadPool::Job {
  const std::function<void(int)>* task = nullptr;
  int n = 0;
  int next = 0;     // the next task to hand out
  int running = 0;  // tasks being run
  int most = 0;
  int left = 0;     // tasks not finished
  std::exception_ptr error;
  std::condition_variable done;
};

ThreadPool::ThreadPool(int threads)
    : threads_(threads > 0 ? threads : machine_cores()), owner_(::getpid()), shared_(new Shared()) {}

ThreadPool::~ThreadPool() {
  if (owner_ != ::getpid()) return;  // a forked child: the copy's threads are not its own
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  for (auto& w : shared_->workers) w.join();
  delete shared_;
}

long ThreadPool::workers_started() { return started.load(); }

void ThreadPool::reserve(int threads) {
  int now = threads_.load();
  while (now < threads && !threads_.compare_exchange_weak(now, threads)) {
  }
}

ThreadPool::Job* ThreadPool::ready(Shared& s) {
  for (const auto& job : s.jobs)
    if (job->running < job->most) return job.get();
  return nullptr;
}

void ThreadPool::work(Shared& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    Job* job = nullptr;
    ++s.idle;
    s.wake.wait(lock, [&] { return s.stop || (job = ready(s)) != nullptr; });
    --s.idle;
    if (job == nullptr) return;  // stopping
    // The job stays alive until its last task is finished: its caller waits for that.
    const int i = job->next++;
    ++job->running;
    if (job->next == job->n)
      s.jobs.remove_if([job](const std::shared_ptr<Job>& j) { return j.get() == job; });
    lock.unlock();
    std::exception_ptr error;
    try {
      (*job->task)(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    --job->running;
    if (error && !job->error) job->error = error;
    if (--job->left == 0) job->done.notify_all();
  }
}

void ThreadPool::run(int n, const std::function<void(int)>& task, RunOptions options) {
  if (n <= 0) return;
  if (owner_ != ::getpid()) {
    // The copy inherited from the parent is left as it is (never locked, never freed).
    shared_ = new Shared();
    owner_ = ::getpid();
  }
  Shared& s = *shared_;
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->n = n;
  job->left = n;
  const int threads = size();
  job->most = options.most > 0 ? std::min(options.most, threads) : threads;
  std::unique_lock lock(s.mu);
  while (static_cast<int>(s.workers.size()) < threads) {
    s.workers.emplace_back([this, &s] { work(s); });
    ++started;
  }
  s.jobs.push_back(job);
  if (std::min(n, job->most) == 1)
    s.wake.notify_one();
  else
    s.wake.notify_all();
  job->done.wait(lock, [&] { return job->left == 0; });
  if (job->error) std::rethrow_exception(job->error);
}

int ThreadPool::borrow_idle(int most) {
  if (most <= 0 || owner_ != ::getpid()) return 0;
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  // Idle workers about to take a queued task are not idle for long: each task that can start
  // now (within its call's share) keeps one of them.
  int wanted = 0;
  for (const auto& job : s.jobs) wanted += std::max(0, std::min(job->n - job->next, job->most - job->running));
  const int n = std::clamp(s.idle - s.lent - wanted, 0, most);
  s.lent += n;
  return n;
}

void ThreadPool::give_back(int cores) {
  if (cores <= 0) return;
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  s.lent -= cores;
}

}  // namespace host
