// The float product's kernel for AVX2 with FMA (compiled with -mavx2 -mfma): a tile of up to
// 6 rows x 16 channels in twelve accumulators, two loads of the panel and one broadcast of A
// per row and input. Zen 3 and Haswell-class cores issue two FMAs a cycle with a latency of
// four or five, so twelve independent chains keep both units busy.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ops/gemm_f32_kernels.hpp"

namespace models::transformer::ops::avx2 {

namespace {

constexpr int kTileRows = 6;

template <int R>
void tile(const float* a, long lda, const float* b, long ldb, int kc, float* c, long ldc, bool first) {
  __m256 lo[R], hi[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    lo[r] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(c + r * ldc);
    hi[r] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(c + r * ldc + 8);
  }
  for (int p = 0; p < kc; ++p, b += ldb) {
    const __m256 b0 = _mm256_loadu_ps(b);
    const __m256 b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + r * lda + p);
      lo[r] = _mm256_fmadd_ps(x, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(x, b1, hi[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, lo[r]);
    _mm256_storeu_ps(c + r * ldc + 8, hi[r]);
  }
}

}  // namespace

#include "ops/gemm_f32_loops.inc"

}  // namespace models::transformer::ops::avx2
