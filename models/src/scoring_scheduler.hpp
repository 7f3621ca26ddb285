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
  void start();
  void work();

  int threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<std::shared_ptr<Job>, int>> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

}  // namespace models::detail
