// The workers of the model passes: one pool per process, shared by every NLI backend and
// masked LM (several job threads handing in their chunks at once interleave in it, and no
// core idles while any chunk has work left; a process scoring both kinds of model at once runs
// no more workers than cores). Internal to the models library.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "host/thread_pool.hpp"

namespace models::detail {

// The process's pool, with at least `threads` workers (0: the machine's cores); made on first
// use and never destroyed (modules may still call during process exit). A model of `threads`
// passes its run() calls .most = threads: its share of the pool.
host::ThreadPool& pass_pool(int threads);

// Rows of one batched pass at most: large enough that the products run near the core's peak
// and the weights are read once for many pairs, small enough that a worker's buffers stay in
// cache.
inline constexpr int kBatchRows = 1024;
// Rows of one batched pass at least, where a call has fewer rows than kBatchRows per worker:
// below this the weights are read from memory for too few rows and the products slow down.
inline constexpr int kMinBatchRows = 192;

// The rows a call's batches are cut to when it runs `total_rows` rows (padded) on `workers`
// workers: half a worker's share when that is between kMinBatchRows and kBatchRows, so that a
// small call still gives every worker batches of its own instead of leaving most of them idle
// beside a few passes of kBatchRows rows, and two batches a worker let the largest-first
// order even out the ends (60 FRANK pairs on 15 workers: the longest worker has 2.5 times
// its share of the rows with batches of kBatchRows, 1.2 times with one batch a worker, 1.1
// with two).
int batch_rows_for(long total_rows, int workers);

// The threads each of a call's batches (of these rows, in the order they start) runs on, when
// there are fewer batches than `workers`: each batch has one, and the cores left over are
// shared out in proportion to the batches' rows (largest remainders first, ties to the
// earlier batch), so that the passes running at once keep every worker's core busy. With at
// least as many batches as workers every batch has one thread. The teams add up to at most
// `workers`.
std::vector<int> plan_teams(std::span<const long> rows, int workers);

// A pass's team, borrowed from the pool's idle workers for as long as it lives: cores whose
// workers wait with nothing queued for them (host::ThreadPool::borrow_idle). Two kinds:
// - planned: `team` threads at most, as plan_teams gave it;
// - a pass of `rows` rows starting when cores idle (the last batches of a run): as many as are
//   idle, at most `share` threads (a model's threads; 0: no bound), if the pass has at least
//   kTeamRows rows: a smaller one is not worth the hand-offs between its products.
// A task queued meanwhile still wakes a worker, and shares a core with the team until its
// pass ends.
inline constexpr int kTeamRows = 256;

class TeamLoan {
 public:
  struct Planned {
    int team = 1;
  };
  TeamLoan(host::ThreadPool& pool, int rows, int share = 0) : pool_(pool) {
    if (rows < kTeamRows) return;
    take((share > 0 ? share : pool_.size()) - 1);
  }
  TeamLoan(host::ThreadPool& pool, Planned planned) : pool_(pool) { take(planned.team - 1); }
  ~TeamLoan() { pool_.give_back(team_ - 1); }
  TeamLoan(const TeamLoan&) = delete;
  TeamLoan& operator=(const TeamLoan&) = delete;
  int team() const { return team_; }

 private:
  void take(int helpers) {
    if (helpers > 0) team_ = 1 + pool_.borrow_idle(helpers);
  }
  host::ThreadPool& pool_;
  int team_ = 1;
};

}  // namespace models::detail
