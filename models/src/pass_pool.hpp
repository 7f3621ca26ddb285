// The workers of the model passes: one pool per process, shared by every NLI backend and
// masked LM (several job threads handing in their chunks at once interleave in it, and no
// core idles while any chunk has work left; a process scoring both kinds of model at once runs
// no more workers than cores). Internal to the models library.
#pragma once

#include <algorithm>

#include "host/thread_pool.hpp"

namespace models::detail {

// The process's pool, with at least `threads` workers (0: the machine's cores); made on first
// use and never destroyed (modules may still call during process exit). A model of `threads`
// passes its run() calls .most = threads: its share of the pool.
host::ThreadPool& pass_pool(int threads);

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

// A pass's team, borrowed from the pool's idle workers for as long as it lives; at most
// `share` threads (a model's threads, 0: no bound but kMaxTeam), so that a model asked to
// use two threads does not spread one pass over four cores.
class TeamLoan {
 public:
  TeamLoan(host::ThreadPool& pool, int rows, int share = 0) : pool_(pool) {
    if (rows < kTeamRows) return;
    const int lent = pool_.borrow_idle((share > 0 ? std::min(share, kMaxTeam) : kMaxTeam) - 1);
    // Team sizes are powers of two, so that the model's pool of workspaces holds few kinds.
    while (team_ * 2 <= 1 + lent) team_ *= 2;
    pool_.give_back(1 + lent - team_);
  }
  ~TeamLoan() { pool_.give_back(team_ - 1); }
  TeamLoan(const TeamLoan&) = delete;
  TeamLoan& operator=(const TeamLoan&) = delete;
  int team() const { return team_; }

 private:
  host::ThreadPool& pool_;
  int team_ = 1;
};

}  // namespace models::detail
