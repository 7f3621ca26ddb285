#include "pass_pool.hpp"

#include <numeric>

namespace models::detail {

host::ThreadPool& pass_pool(int threads) {
  static auto* pool = new host::ThreadPool(0);
  pool->reserve(threads);
  return *pool;
}

int batch_rows_for(long total_rows, int workers) {
  const long parts = 2L * std::max(1, workers);
  const long share = (total_rows + parts - 1) / parts;
  return static_cast<int>(std::clamp<long>(share, kMinBatchRows, kBatchRows));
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
