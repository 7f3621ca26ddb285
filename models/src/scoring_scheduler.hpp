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

  // Cores of workers that are waiting with nothing queued, lent to the calling task for one
  // pass: at most `most`, none while any task is queued. The task gives them back with
  // give_back() when its pass ends; a task queued meanwhile still wakes a worker (its core is
  // then shared for the rest of that pass).
  int borrow_idle(int most);
  void give_back(int cores);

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
    int idle = 0;  // workers waiting for a task
    int lent = 0;  // of those, cores lent to running tasks
    bool stop = false;
  };
  void work(Shared& shared);

  int threads_;
  long owner_;  // the process that made shared_
  Shared* shared_;
};

}  // namespace models::detail
