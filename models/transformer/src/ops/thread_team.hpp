// A small team of threads owned by one forward pass's workspace: the caller plus `size() - 1`
// helpers that wait between jobs. Every pass that runs at once has its own team, so passes
// never share (or retune) a process-wide pool; with one thread a job runs inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace models::transformer::ops {

class ThreadTeam {
 public:
  explicit ThreadTeam(int threads);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  // Calls job(task, thread) for every task in [0, tasks), spread over the team; thread is in
  // [0, size()) and no two calls at once share one. Returns when all are done; the first
  // exception a task throws is rethrown here.
  void run(int tasks, const std::function<void(int task, int thread)>& job);

 private:
  void helper(int thread);
  void work(int thread);

  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  // Written before generation_ moves on, read after a helper sees it move.
  const std::function<void(int, int)>* job_ = nullptr;
  int tasks_ = 0;
  std::atomic<int> next_{0};
  std::atomic<int> busy_{0};
  std::atomic<unsigned long> generation_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
  long owner_;  // the process whose threads helpers_ are
};

}  // namespace models::transformer::ops
