// The one kind of worker threads in llm-metrics: `size()` threads that take the tasks of every
// run() call handed to them, in the order the calls came. The jobs of a run, the read-back of
// a records file and the model passes (one pool per process for the NLI and the masked-LM
// passes, models/src/pass_pool.hpp) each hand their work to one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// The machine's cores (at least 1).
int machine_cores();

class ThreadPool {
 public:
  // Workers start on the first run(); 0 threads means the machine's cores.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return threads_.load(std::memory_order_relaxed); }
  // At least `threads` workers from now on (a pool never shrinks).
  void reserve(int threads);

  struct RunOptions {
    // At most this many of the call's tasks run at once (0: as many as the pool has
    // workers): a caller's share of a pool that others use too.
    int most = 0;
  };
  // Calls task(i) for every i in [0, n) on the workers, in order of i as workers free up, and
  // returns when all are done. The first exception a task throws is rethrown here, after the
  // others have run. A task must not wait for another run() of the same pool.
  void run(int n, const std::function<void(int)>& task, RunOptions options);
  void run(int n, const std::function<void(int)>& task) { run(n, task, RunOptions{}); }

  // Cores of workers that are waiting and will stay so, lent to the calling task for one
  // pass: at most `most`, of the idle workers not yet lent and not about to take a queued task
  // (one per task that can start within its call's share). The task gives them back with
  // give_back() when its pass ends; a task queued meanwhile still wakes a worker (its core is
  // then shared for the rest of that pass).
  int borrow_idle(int most);
  void give_back(int cores);

  // Workers every pool of the process has started so far: what a test reads to see how many
  // threads a piece of work took.
  static long workers_started();

 private:
  struct Job;
  // Everything the workers share. A process forked from one whose workers ran (a Python
  // worker process) has copies of it but none of the threads, and copied waiters in its
  // condition variable: it leaves the copy alone and starts afresh.
  struct Shared {
    std::mutex mu;
    std::condition_variable wake;
    std::list<std::shared_ptr<Job>> jobs;  // those with tasks not yet taken, oldest first
    std::vector<std::thread> workers;
    int idle = 0;  // workers waiting for a task
    int lent = 0;  // of those, cores lent to running tasks
    bool stop = false;
  };
  void work(Shared& shared);
  static Job* ready(Shared& shared);

  std::atomic<int> threads_;
  long owner_;  // the process that made shared_
  Shared* shared_;
};

}  // namespace host
