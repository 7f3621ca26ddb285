// The int8 kernel for AVX2 without VNNI (this file is compiled with -mavx2): weights and inputs
// widened to int16 and multiplied by _mm256_madd_epi16, which adds pairs of products into int32
// lanes. Unlike _mm256_maddubs_epi16 (u8 x s8 pairs summed into a saturating int16: 2 * 255 *
// 127 overflows it) this is exact for the full [-127, 127] range of both operands.
#include <immintrin.h>

#include <cstring>

#include "gemm_int8_kernels.hpp"

namespace models::transformer::ops::avx2 {

namespace {

// 3 rows x 16 channels: four int16 weight vectors of 4 channels x 4 inputs each, an
// accumulator per row and vector (lanes 2c and 2c + 1 hold channel c's two half sums).
constexpr int kRows = 3;

template <int R>
void tile(const std::int8_t* q, int ldq, int k_groups, const std::int8_t* b, const std::int32_t* sums,
          __m256i out[R][2]) {
  (void)sums;  // inputs stay signed: nothing to correct
  __m256i acc[R][4];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = acc[r][2] = acc[r][3] = _mm256_setzero_si256();
  for (int g = 0; g < k_groups; ++g) {
    __m256i a[R];
    for (int r = 0; r < R; ++r) {
      std::int32_t four;
      std::memcpy(&four, q + static_cast<long>(r) * ldq + 4L * g, 4);
      // (a0 a1 a2 a3) as int16, repeated over the register.
      a[r] = _mm256_broadcastq_epi64(_mm_cvtepi8_epi16(_mm_cvtsi32_si128(four)));
    }
    for (int v = 0; v < 4; ++v) {
      const __m256i wv =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 64L * g + 16 * v)));
      for (int r = 0; r < R; ++r) acc[r][v] = _mm256_add_epi32(acc[r][v], _mm256_madd_epi16(a[r], wv));
    }
  }
  for (int r = 0; r < R; ++r) {
    // hadd within 128-bit lanes gives channels (0 1 4 5 | 2 3 6 7); the permute restores the order.
    out[r][0] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][0], acc[r][1]), 0xD8);
    out[r][1] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(acc[r][2], acc[r][3]), 0xD8);
  }
}

#include "gemm_int8_tile.inc"

}  // namespace

void int8_block(const Int8Weights& w, const Int8Block& b) { run_block(w, b); }

}  // namespace models::transformer::ops::avx2
