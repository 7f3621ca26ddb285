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

// Rows of one batched pass: large enough that the products run near the core's peak and the
// weights are read once for many pairs, small enough that a worker's buffers stay in cache.
inline constexpr int kBatchRows = 1024;

// A batch's pass takes the cores of idle workers (when nothing else is queued: a small run,
// the last batches of a run) in a team of up to kMaxTeam threads: those cores would idle
// otherwise. A team scales poorly (bench/transformer/transformer_bench.cpp,
// BM_DebertaV3Base/<tokens>/<threads>, on a machine at load 7-14: 4 threads run a 512-token
// pass 1.4-1.6x as fast as one, a 256-token pass 1.2-1.4x, a 64-token pass 1.3x, 2 threads
// 1.0-1.15x), so it is only worth its hand-offs on a pass of at least kTeamRows rows, and
// is kept small: a task queued meanwhile shares a core with the team until the pass ends.
inline constexpr int kTeamRows = 256;
inline constexpr int kMaxTeam = 4;

// A pass's team, borrowed from the scheduler's idle workers for as long as it lives.
class TeamLoan {
 public:
  TeamLoan(ScoringScheduler& scheduler, int rows) : scheduler_(scheduler) {
    if (rows < kTeamRows) return;
    const int lent = scheduler_.borrow_idle(kMaxTeam - 1);
    // Team sizes are powers of two, so that the model's pool of workspaces holds few kinds.
    while (team_ * 2 <= 1 + lent) team_ *= 2;
    scheduler_.give_back(1 + lent - team_);
  }
  ~TeamLoan() { scheduler_.give_back(team_ - 1); }
  TeamLoan(const TeamLoan&) = delete;
  TeamLoan& operator=(const TeamLoan&) = delete;
  int team() const { return team_; }

 private:
  ScoringScheduler& scheduler_;
  int team_ = 1;
};

}  // namespace models::detail
