#include "ops/thread_team.hpp"

#include <unistd.h>

namespace models::transformer::ops {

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
    stop_ = true;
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
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    work(thread);
    {
      std::lock_guard lock(mu_);
      if (--busy_ == 0) done_.notify_one();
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
    busy_ = static_cast<int>(helpers_.size());
    error_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::exception_ptr error;
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace models::transformer::ops
