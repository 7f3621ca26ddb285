// The int8 kernel for AVX2 without VNNI (this file is compiled with -mavx2).
// _mm256_maddubs_epi16 multiplies unsigned by signed bytes and adds pairs of products into a
// saturating int16, so an input offset to unsigned (up to 254) would overflow it (2 * 254 * 127
// > 32767). Instead the sign moves from the input to the weight: |a| * (sign(a) b) = a b, with
// |a| <= 127 and |b| <= 127, so a pair is at most 2 * 127 * 127 = 32258 and never saturates
// (quantization never produces -128). _mm256_madd_epi16 by ones then adds the pairs into int32.
// Measured on one core (128 x 3072 x 768, bench transformer_bench BM_Int8Product): 150 GOP/s,
// against 100 for widening both operands to int16 and multiplying with _mm256_madd_epi16.
#include <immintrin.h>

#include <cstring>

#include "ops/gemm_int8_kernels.hpp"

namespace models::transformer::ops::avx2 {

namespace {

// 4 rows x 16 channels: 8 accumulators, 2 weight vectors, the input, its magnitude and the
// products in 16 registers.
constexpr int kRows = 4;

template <int R>
void tile(const std::int8_t* q, int ldq, int k_groups, const std::int8_t* b, const std::int32_t* sums,
          __m256i out[R][2]) {
  (void)sums;  // inputs stay signed: nothing to correct
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
  for (int g = 0; g < k_groups; ++g) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64L * g));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64L * g + 32));
    for (int r = 0; r < R; ++r) {
      std::int32_t four;
      std::memcpy(&four, q + static_cast<long>(r) * ldq + 4L * g, 4);
      const __m256i a = _mm256_set1_epi32(four);
      const __m256i ua = _mm256_abs_epi8(a);
      acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(ua, _mm256_sign_epi8(b0, a)), ones));
      acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(ua, _mm256_sign_epi8(b1, a)), ones));
    }
  }
  for (int r = 0; r < R; ++r) {
    out[r][0] = acc[r][0];
    out[r][1] = acc[r][1];
  }
}

#include "ops/gemm_int8_tile.inc"

}  // namespace

void int8_block(const Int8Weights& w, const Int8Block& b) { run_block(w, b); }

// The portable loop's bytes and scales: _mm256_cvtps_epi32 rounds to nearest even as
// std::nearbyint does in the default rounding mode, and the largest |x| is exact in any order.
void quantize_rows_for(const float* x, int m, int k, int ldx, std::int8_t* q, int ldq, float* scales,
                       bool offset_to_unsigned) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 inf = _mm256_set1_ps(__builtin_inff());
  const __m256i lo = _mm256_set1_epi32(-127), hi = _mm256_set1_epi32(127);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const std::uint8_t flip = offset_to_unsigned ? 0x80 : 0;
  const __m256i flips = _mm256_set1_epi8(static_cast<char>(flip));
  for (int i = 0; i < m; ++i) {
    const float* row = x + static_cast<long>(i) * ldx;
    __m256 largest8 = _mm256_setzero_ps(), bad8 = _mm256_setzero_ps();
    int p = 0;
    for (; p + 8 <= k; p += 8) {
      const __m256 v = _mm256_andnot_ps(sign, _mm256_loadu_ps(row + p));
      bad8 = _mm256_or_ps(bad8, _mm256_cmp_ps(v, inf, _CMP_NLT_UQ));  // NaN or infinite
      largest8 = _mm256_max_ps(largest8, v);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, largest8);
    float largest = 0.0f;
    for (float v : lanes) largest = v > largest ? v : largest;
    bool finite = _mm256_movemask_ps(bad8) == 0;
    for (; p < k; ++p) {
      const float v = __builtin_fabsf(row[p]);
      finite = finite && v < __builtin_inff();
      largest = v > largest ? v : largest;
    }
    const float inv = finite && largest > 0.0f ? 127.0f / largest : 0.0f;
    scales[i] = finite ? largest / 127.0f : __builtin_nanf("");
    std::int8_t* out = q + static_cast<long>(i) * ldq;
    if (!finite) {
      for (p = 0; p < ldq; ++p) out[p] = 0;
      continue;
    }
    const __m256 inv8 = _mm256_set1_ps(inv);
    auto rounded = [&](int at) {
      const __m256i r = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(row + at), inv8));
      return _mm256_min_epi32(_mm256_max_epi32(r, lo), hi);
    };
    p = 0;
    for (; p + 32 <= k; p += 32) {
      const __m256i w01 = _mm256_packs_epi32(rounded(p), rounded(p + 8));
      const __m256i w23 = _mm256_packs_epi32(rounded(p + 16), rounded(p + 24));
      // packs interleave the 128-bit lanes; the permute puts the 32 bytes back in order.
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w01, w23), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), _mm256_xor_si256(bytes, flips));
    }
    for (; p < k; ++p) {
      float r = __builtin_nearbyintf(row[p] * inv);
      r = r < -127.0f ? -127.0f : (r > 127.0f ? 127.0f : r);
      out[p] = static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::int8_t>(r)) ^ flip);
    }
    for (p = k; p < ldq; ++p) out[p] = 0;
  }
}

}  // namespace models::transformer::ops::avx2
