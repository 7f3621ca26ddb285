#include "scoring_scheduler.hpp"

#include <exception>

namespace models::detail {

struct ScoringScheduler::Job {
  const std::function<void(int)>* task = nullptr;
  int left = 0;
  std::exception_ptr error;
  std::condition_variable done;
};

ScoringScheduler::ScoringScheduler(int threads)
    : threads_(threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

ScoringScheduler::~ScoringScheduler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void ScoringScheduler::start() {
  if (!workers_.empty()) return;
  for (int t = 0; t < threads_; ++t) workers_.emplace_back([this] { work(); });
}

void ScoringScheduler::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    auto [job, i] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      (*job->task)(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !job->error) job->error = error;
    if (--job->left == 0) job->done.notify_all();
  }
}

void ScoringScheduler::run(int n, const std::function<void(int)>& task) {
  if (n <= 0) return;
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->left = n;
  std::unique_lock lock(mu_);
  start();
  for (int i = 0; i < n; ++i) queue_.emplace_back(job, i);
  wake_.notify_all();
  job->done.wait(lock, [&] { return job->left == 0; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace models::detail
