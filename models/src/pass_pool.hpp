// The workers of the model passes: one pool per process, shared by every NLI backend and
// masked LM (several job threads handing in their chunks at once interleave in it, and no
// core idles while any chunk has work left; a process scoring both kinds of model at once runs
// no more workers than cores). Internal to the models library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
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
// What a pass costs beyond its rows, in rows: reading every weight once, the hand-offs (one
// thread, bert-base shape: 96-row passes cost about 17% more a row than 960-row ones).
inline constexpr int kPassRows = 16;

// The batches of a call, largest first, and the threads each runs on (plan_teams).
struct PassPlan {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<long> rows;  // of each batch, padded
  std::vector<int> teams;
  int max_rows = kBatchRows;  // the cut the batches were planned with
};

// The batches a call of `total_rows` rows (padded) runs on `workers` workers: `plan(max_rows)`
// (transformer::plan_batches) tried at kBatchRows and at one, a half and a third of a
// worker's share of the rows (within kMinBatchRows and kBatchRows), and the cut whose batches,
// handed out largest first to the worker free first, end soonest (each costing its rows plus
// kPassRows; a tie to the larger cut). A large call keeps batches of kBatchRows; a small one
// gets enough batches that every worker has some, instead of most of them idling beside a few
// passes of kBatchRows rows (60 FRANK pairs of bart-large-mnli on 15 workers: 15 batches keep
// 6 workers busy on average, 42 keep 13.7).
PassPlan plan_passes(const std::function<std::vector<std::vector<std::size_t>>(int max_rows)>& plan,
                     const std::function<long(const std::vector<std::size_t>&)>& rows_of, long total_rows,
                     int workers);

// When batches of these costs, handed out in this order, each to the worker free first, end.
long makespan(std::span<const long> costs, int workers);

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
