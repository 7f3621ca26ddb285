/*
 * Decides how the rows of a call are cut into batches and how many threads each batch gets, and
 * holds the pool they run on. plan_passes tries several cuts, orders each one's batches by size
 * and lets makespan simulate when they would finish. The winner's row counts, already in running
 * order, then go to plan_teams, so batches, rows and teams share one index.
 */
#include "pass_pool.hpp"

#include <numeric>
#include <queue>

namespace models::detail {

host::ThreadPool& pass_pool(int threads) {
  static auto* pool = new host::ThreadPool(0);
  pool->reserve(threads);
  return *pool;
}

// The heap holds the time each worker becomes free, and its top is the earliest. Costs 5, 4, 3 on
// two workers end at 5, 4 and 4 + 3 = 7, so the result is 7; no costs give 0.
long makespan(std::span<const long> costs, int workers) {
  std::priority_queue<long, std::vector<long>, std::greater<>> free_at;
  for (int w = 0; w < std::max(1, workers); ++w) free_at.push(0);
  long end = 0;
  for (long c : costs) {
    const long done = free_at.top() + c;
    free_at.pop();
    free_at.push(done);
    end = std::max(end, done);
  }
  return end;
}

PassPlan plan_passes(const std::function<std::vector<std::vector<std::size_t>>(int max_rows)>& plan,
                     const std::function<long(const std::vector<std::size_t>&)>& rows_of, long total_rows,
                     int workers) {
  workers = std::max(1, workers);
  const long share = (total_rows + workers - 1) / workers;
  PassPlan best;
  long best_end = 0;
  std::vector<int> tried;
  // With 3000 rows on 4 workers the share is 750 and the cuts are 1024, 750, 375 and 250. Clamping
  // can make cuts equal, and a repeated one is skipped.
  for (const long cut : {long{kBatchRows}, share, (share + 1) / 2, (share + 2) / 3}) {
    const int max_rows = static_cast<int>(std::clamp<long>(cut, kMinBatchRows, kBatchRows));
    if (std::find(tried.begin(), tried.end(), max_rows) != tried.end()) continue;
    tried.push_back(max_rows);
    PassPlan p;
    p.max_rows = max_rows;
    p.batches = plan(max_rows);
    std::vector<long> rows;
    for (const auto& batch : p.batches) rows.push_back(rows_of(batch));
    // Largest first (ties in plan order): stable sort of positions by rows.
    std::vector<std::size_t> order(p.batches.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] > rows[b]; });
    std::vector<std::vector<std::size_t>> sorted;
    std::vector<long> costs;
    for (std::size_t i : order) {
      sorted.push_back(std::move(p.batches[i]));
      p.rows.push_back(rows[i]);
      costs.push_back(rows[i] + kPassRows);
    }
    p.batches = std::move(sorted);
    const long end = makespan(costs, workers);
    // Cuts come in descending order, so the strict comparison leaves a tie with the larger one.
    if (best.batches.empty() || end < best_end) {
      best = std::move(p);
      best_end = end;
    }
  }
  best.teams = plan_teams(best.rows, workers);
  return best;
}

std::vector<int> plan_teams(std::span<const long> rows, int workers) {
  const auto n = rows.size();
  std::vector<int> team(n, 1);
  if (n == 0 || static_cast<long>(n) >= workers) return team;
  const long total = std::accumulate(rows.begin(), rows.end(), 0L);
  if (total <= 0) return team;
  const long spare = workers - static_cast<long>(n);
  // Batch b's fair share of the spare cores is spare * rows[b] / total: its whole part first,
  // then one more core each to the largest remainders.
  std::vector<long> remainder(n);
  long given = 0;
  for (std::size_t b = 0; b < n; ++b) {
    // Rows 600, 300, 100 on 8 workers leave 5 spare: whole parts 3, 1, 0 and remainders 0, 500,
    // 500. The core still left goes to the second batch, giving teams of 4, 3 and 1.
    const long whole = spare * rows[b] / total;
    team[b] += static_cast<int>(whole);
    given += whole;
    remainder[b] = spare * rows[b] - whole * total;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
  for (std::size_t i = 0; i < n && given < spare; ++i, ++given) ++team[order[i]];
  return team;
}

}  // namespace models::detail
