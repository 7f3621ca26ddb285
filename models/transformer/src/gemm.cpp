/*
 * Computes general matrix products, handing each to OpenBLAS or to a plain reference loop. The
 * backend is chosen once per process, while the default thread count sits in an atomic that can be
 * changed at any time. The overload taking a team cuts the output into column ranges and runs the
 * single-threaded product on each, so both paths end in the same backend call.
 */
#include "gemm.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace models::transformer::ops {

namespace {

int machine_cores() {
  // The standard lets hardware_concurrency() return 0 when the count is unknown; that becomes 1.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<int>& configured_threads() {
  // 0 means not configured yet, in which case gemm_threads() reports the machine's cores.
  static std::atomic<int> threads{0};
  return threads;
}

}  // namespace

GemmBackend gemm_backend() {
  static const GemmBackend backend = [] {
    const char* env = std::getenv("LLM_METRICS_GEMM");
    // Only the exact value "naive" selects the loop; anything else, or no variable, gives
    // OpenBLAS.
    GemmBackend b = (env != nullptr && std::string_view(env) == "naive") ? GemmBackend::kNaive
                                                                           : GemmBackend::kOpenBlas;
    // Fills in the default without replacing a count set earlier. Nothing called in this
    // initialiser may call gemm_backend(), since re-entering a static's initialisation is
    // undefined.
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
  // k is not checked: with k = 0 the reference loop still scales C by beta.
  if (m <= 0 || n <= 0) return;
  if (gemm_backend() == GemmBackend::kNaive) {
    sgemm_naive(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  } else {
    sgemm_openblas(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
}

void sgemm(ThreadTeam* team, bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  // Below about a million multiply-adds per thread, waking the team costs more than it saves.
  constexpr long kMinWork = 1L << 20;
  constexpr int kAlign = 16;  // columns: whole vector registers of the BLAS kernel
  const int threads = team == nullptr ? 1 : team->size();
  // Widened before multiplying, as m * n * k can exceed an int: 2048 * 1024 * 1024 is already
  // 2^31.
  const long work = static_cast<long>(m) * n * k;
  // For m = 64 and n = k = 768 the work is 37,748,736, which allows 36 parts, so a team of 8 is
  // used in full. Work under kMinWork gives 0 and takes the single call below.
  int parts = static_cast<int>(std::min<long>(threads, work / kMinWork));
  parts = std::min(parts, (n + kAlign - 1) / kAlign);
  if (parts <= 1) {
    sgemm(trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  // The even share is rounded up to whole blocks of 16. For n = 100 and 5 parts, 20 becomes 32:
  // the parts take 32, 32, 32 and 4 columns, and the fifth starts at 128 and returns with nothing
  // to do.
  const int width = ((n + parts - 1) / parts + kAlign - 1) / kAlign * kAlign;
  team->run(parts, [&](int part, int) {
    const int j0 = part * width;
    const int cols = std::min(width, n - j0);
    if (cols <= 0) return;
    // Column j0 of op(B) is row j0 of the stored B when transposed, hence the step of ldb. The
    // parts write disjoint columns of C, so they need no locking.
    const float* bj = trans_b ? b + static_cast<long>(j0) * ldb : b + j0;
    sgemm(trans_a, trans_b, m, cols, k, alpha, a, lda, bj, ldb, beta, c + j0, ldc);
  });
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
        sum += static_cast<double>(av) * bv;
      }
      float& out = c[static_cast<long>(i) * ldc + j];
      // With beta 0 the old value is never read, so C may start uninitialised; multiplying by 0
      // would let a NaN through.
      out = static_cast<float>(alpha * sum + (beta == 0.0f ? 0.0 : static_cast<double>(beta) * out));
    }
  }
}

}  // namespace models::transformer::ops
