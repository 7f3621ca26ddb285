/*
 * Computes dense float matrix products through one of two backends, picked once per process from
 * the environment. The team overload cuts the output into column blocks and sends each through the
 * plain overload, which dispatches to the backend. The row tile is found by experiment: trial
 * products go through that same plain overload and are compared for equality. The thread count
 * kept here is only a default that callers read; it is not passed to a product.
 */
#include "ops/gemm.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>
#include <cstdint>

namespace models::transformer::ops {

namespace {

int machine_cores() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, so the result is raised to 1; 0
  // stays free to mean "not set" in configured_threads().
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<int>& configured_threads() {
  static std::atomic<int> threads{0};
  return threads;
}

}  // namespace

GemmBackend gemm_backend() {
  // The initializer runs once, so later changes to the environment have no effect. Nothing it
  // calls may call gemm_backend() again, since re-entering a static's initializer is undefined.
  static const GemmBackend backend = [] {
    const char* env = std::getenv("LLM_METRICS_GEMM");
    GemmBackend b = (env != nullptr && std::string_view(env) == "naive") ? GemmBackend::kNaive
                                                                           : GemmBackend::kOpenBlas;
    // A count set before the first product is kept; only the unset value 0 is replaced by the core
    // count.
    if (configured_threads().load() == 0) set_gemm_threads(0);
    spdlog::debug("sgemm: {}, {} threads", b == GemmBackend::kNaive ? "naive" : "openblas", gemm_threads());
    return b;
  }();
  return backend;
}

void set_gemm_threads(int threads) {
  int n = threads <= 0 ? machine_cores() : threads;
  configured_threads().store(n);
}

int gemm_threads() {
  int n = configured_threads().load();
  return n == 0 ? machine_cores() : n;
}

std::string gemm_description() {
  std::string name = gemm_backend() == GemmBackend::kNaive ? "naive" : "openblas";
  return name + ", " + std::to_string(gemm_threads()) + " threads per pass";
}

void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
  // Only an empty output returns early: with k = 0, C must still be scaled by beta.
  if (m <= 0 || n <= 0) return;
  if (gemm_backend() == GemmBackend::kNaive) {
    sgemm_naive(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  } else {
    sgemm_openblas(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
}

namespace {

// Whether rows [0, m) of the product with m rows round exactly as the same rows of a taller
// product, and as rows of one that starts elsewhere, for blocks of `tile` rows.
bool tile_is_canonical(int tile) {
  const int n = kColumnBlock;
  const int k = 800;  // more than one of OpenBLAS's K blocks
  // Eight tiles hold the largest case below, five tiles starting at the third: 3 + 5 = 8.
  const int tall = 8 * tile;
  std::vector<float> a(static_cast<std::size_t>(tall + 5) * k), b(static_cast<std::size_t>(n) * k);
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of the state fit a float exactly, so values lie in [-0.5, 0.5) and repeat
    // from run to run.
    return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  };
  for (auto& v : a) v = next();
  for (auto& v : b) v = next();
  std::vector<float> ref(static_cast<std::size_t>(tall) * n), c(ref.size());
  sgemm(false, false, tall, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, ref.data(), n);
  for (int m : {tile, 2 * tile, 3 * tile, 5 * tile}) {
    for (int start : {0, tile, 3 * tile}) {
      if (start + m > tall) continue;
      sgemm(false, false, m, n, k, 1.0f, a.data() + static_cast<long>(start) * k, k, b.data(), n, 0.0f, c.data(), n);
      if (!std::equal(c.begin(), c.begin() + static_cast<long>(m) * n, ref.begin() + static_cast<long>(start) * n)) {
        return false;
      }
    }
  }
  // The first whole tiles of a product with a partial last tile.
  sgemm(false, false, 4 * tile + 5, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
  return std::equal(c.begin(), c.begin() + 4L * tile * n, ref.begin());
}

}  // namespace

int row_tile() {
  static const int tile = [] {
    // The reference loop computes each element on its own, so a single row is already a tile.
    if (gemm_backend() == GemmBackend::kNaive) return 1;
    // Sizes go up, so the smallest one that passes is kept; the first call pays for the trial
    // products.
    for (int t : {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96}) {
      if (tile_is_canonical(t)) {
        spdlog::debug("sgemm: rows round the same in blocks of {}", t);
        return t;
      }
    }
    spdlog::debug("sgemm: no row block rounds the same; batched passes are not exact");
    return 0;
  }();
  return tile;
}

void sgemm(ThreadTeam* team, bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc, const Epilogue* epilogue) {
  // Rounds up: n = 300 gives 3 blocks, of 128, 128 and 44 columns.
  const int blocks = (n + kColumnBlock - 1) / kColumnBlock;
  auto block = [&](int j, int) {
    const int j0 = j * kColumnBlock;
    const int cols = std::min(kColumnBlock, n - j0);
    // Output column j0 is row j0 of B when B is stored transposed, otherwise its column j0.
    const float* bj = trans_b ? b + static_cast<long>(j0) * ldb : b + j0;
    sgemm(trans_a, trans_b, m, cols, k, alpha, a, lda, bj, ldb, beta, c + j0, ldc);
    if (epilogue != nullptr) {
      // The bias moves along with the block's columns, and a null bias stays null rather than
      // being offset.
      bias_activation(c + j0, epilogue->bias != nullptr ? epilogue->bias + j0 : nullptr, m, cols, ldc, epilogue->act);
    }
  };
  // Below about a million multiply-adds per block, waking the team costs more than it saves.
  constexpr long kMinWork = 1L << 20;
  // With k = 768, 10 rows give 983040 and stay on this thread, while 11 give 1081344 and can go to
  // the team. Either way the blocks are the same, so the choice does not change the rounding.
  if (team == nullptr || team->size() == 1 || blocks == 1 || static_cast<long>(m) * kColumnBlock * k < kMinWork) {
    for (int j = 0; j < blocks; ++j) block(j, 0);
  } else {
    team->run(blocks, block);
  }
}

// The reference: accumulates in double so that it is the more exact of the two.
void sgemm_naive(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int p = 0; p < k; ++p) {
        float av = trans_a ? a[static_cast<long>(p) * lda + i] : a[static_cast<long>(i) * lda + p];
        float bv = trans_b ? b[static_cast<long>(j) * ldb + p] : b[static_cast<long>(p) * ldb + j];
        // Widening before multiplying keeps the product of two floats exact; only the additions
        // round.
        sum += static_cast<double>(av) * bv;
      }
      float& out = c[static_cast<long>(i) * ldc + j];
      // With beta zero the old C is left out, not multiplied, so a NaN in an uninitialized buffer
      // cannot reach the result.
      out = static_cast<float>(alpha * sum + (beta == 0.0f ? 0.0 : static_cast<double>(beta) * out));
    }
  }
}

}  // namespace models::transformer::ops
