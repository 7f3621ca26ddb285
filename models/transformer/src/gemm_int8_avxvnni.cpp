// The int8 kernel for processors with AVX-VNNI (this file is compiled with -mavx2 -mavxvnni):
// vpdpbusd multiplies unsigned by signed bytes and adds each group of four products into an
// int32 lane without intermediate saturation. The signed input q becomes q + 128 (a flip of its
// top bit), so the accumulator holds sum (q + 128) w = sum q w + 128 * sum w, and the channel
// sums stored with the weights take the excess back out, exactly.
#include <immintrin.h>

#include <cstring>

#include "gemm_int8_kernels.hpp"

namespace models::transformer::ops::avxvnni {

namespace {

// 6 rows x 16 channels: 12 accumulators, 2 weight vectors and a broadcast input in 16 registers.
constexpr int kRows = 6;

template <int R>
void tile(const std::int8_t* q, int ldq, int k_groups, const std::int8_t* b, const std::int32_t* sums,
          __m256i out[R][2]) {
  __m256i acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  for (int g = 0; g < k_groups; ++g) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64L * g));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64L * g + 32));
    for (int r = 0; r < R; ++r) {
      std::int32_t four;
      std::memcpy(&four, q + static_cast<long>(r) * ldq + 4L * g, 4);
      const __m256i a = _mm256_xor_si256(_mm256_set1_epi32(four), flip);
      acc[r][0] = _mm256_dpbusd_avx_epi32(acc[r][0], a, b0);
      acc[r][1] = _mm256_dpbusd_avx_epi32(acc[r][1], a, b1);
    }
  }
  const __m256i s0 = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)), 7);
  const __m256i s1 = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 8)), 7);
  for (int r = 0; r < R; ++r) {
    out[r][0] = _mm256_sub_epi32(acc[r][0], s0);
    out[r][1] = _mm256_sub_epi32(acc[r][1], s1);
  }
}

#include "gemm_int8_tile.inc"

}  // namespace

void int8_block(const Int8Weights& w, const Int8Block& b) { run_block(w, b); }

}  // namespace models::transformer::ops::avxvnni
