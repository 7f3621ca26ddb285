// The workers of a model backend: `threads` threads draining one queue of tasks, shared by
// every caller (several job threads handing in their chunks at once interleave in it, and no
// core idles while any chunk has work left). Internal to the models library.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace models::detail {

class ScoringScheduler {
 public:
  // Workers start on the first run(); 0 threads means the machine's cores.
  explicit ScoringScheduler(int threads);
  ~ScoringScheduler();
  ScoringScheduler(const ScoringScheduler&) = delete;
  ScoringScheduler& operator=(const ScoringScheduler&) = delete;

  int threads() const { return threads_; }

  // Calls task(i) for every i in [0, n) on the workers, in order of i as workers free up, and
  // returns when all are done. The first exception a task throws is rethrown here, after the
  // others have run.
  void run(int n, const std::function<void(int)>& task);

 private:
  struct Job;
  // Everything the workers share. A process forked from one whose workers ran (a Python
  // worker process) has copies of it but none of the threads, and copied waiters in its
  // condition variable: it leaves the copy alone and starts afresh.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::pair<std::shared_ptr<Job>, int>> queue;
    std::vector<std::thread> workers;
    bool stop = false;
  };
  void work(Shared& shared);

  int threads_;
  long owner_;  // the process that made shared_
  Shared* shared_;
};

}  // namespace models::detail
