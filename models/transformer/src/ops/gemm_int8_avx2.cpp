// The int8 kernel for AVX2 without VNNI (this file is compiled with -mavx2).
// _mm256_maddubs_epi16 multiplies unsigned by signed bytes and adds pairs of products into a
// saturating int16; with the weights' pairs bounded (gemm.hpp) a pair of products is at most
// 255 * 128 = 32640 and never saturates. _mm256_madd_epi16 by ones then adds the pairs into
// int32.
// Measured on one Zen 3 core (128 x 3072 x 768, transformer_bench BM_Int8Product): about 190
// GOP/s, against 135 for signed inputs whose sign moves onto the weights first
// (_mm256_sign_epi8 and _mm256_abs_epi8 beside every multiply) and 100 for widening both
// operands to int16 (_mm256_madd_epi16 alone).
#include <immintrin.h>

#include <cstring>

#include "ops/gemm_int8_kernels.hpp"

namespace models::transformer::ops::avx2 {

namespace {

// 4 rows x 16 channels: 8 accumulators, 2 weight vectors, the input and the products in 13
// registers. 6 x 16 and 4 x 24 measured slower (185 and 165 GOP/s): the products need
// registers of their own.
constexpr int kRows = 4;

template <int R>
void tile(const std::uint8_t* q, int ldq, int k_groups, const std::int8_t* b, __m256i out[R][2]) {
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
      acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b0), ones));
      acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b1), ones));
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

// The portable loop's bytes, scales and zero points: _mm256_cvtps_epi32 rounds to nearest
// even as nearbyint does in the default rounding mode, the smallest and largest values are
// exact in any order, and row_quantization() is shared.
void quantize_rows(const float* x, int m, int k, int ldx, std::uint8_t* q, int ldq, float* scales,
                   std::int32_t* zero_points) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 inf = _mm256_set1_ps(__builtin_inff());
  const __m256i lo_q = _mm256_setzero_si256(), hi_q = _mm256_set1_epi32(kInt8InputMax);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < m; ++i) {
    const float* row = x + static_cast<long>(i) * ldx;
    __m256 lo8 = _mm256_setzero_ps(), hi8 = _mm256_setzero_ps(), bad8 = _mm256_setzero_ps();
    int p = 0;
    for (; p + 8 <= k; p += 8) {
      const __m256 v = _mm256_loadu_ps(row + p);
      bad8 = _mm256_or_ps(bad8, _mm256_cmp_ps(_mm256_andnot_ps(sign, v), inf, _CMP_NLT_UQ));  // NaN or infinite
      lo8 = _mm256_min_ps(lo8, v);
      hi8 = _mm256_max_ps(hi8, v);
    }
    alignas(32) float los[8], his[8];
    _mm256_store_ps(los, lo8);
    _mm256_store_ps(his, hi8);
    float lo = 0.0f, hi = 0.0f;
    for (int l = 0; l < 8; ++l) {
      lo = los[l] < lo ? los[l] : lo;
      hi = his[l] > hi ? his[l] : hi;
    }
    bool finite = _mm256_movemask_ps(bad8) == 0;
    for (; p < k; ++p) {
      finite = finite && __builtin_fabsf(row[p]) < __builtin_inff();
      lo = row[p] < lo ? row[p] : lo;
      hi = row[p] > hi ? row[p] : hi;
    }
    const RowQuantization r = row_quantization(lo, hi, finite);
    scales[i] = r.scale;
    zero_points[i] = r.zero_point;
    std::uint8_t* out = q + static_cast<long>(i) * ldq;
    if (!finite) {
      for (p = 0; p < ldq; ++p) out[p] = 0;
      continue;
    }
    const __m256 inv8 = _mm256_set1_ps(r.inv);
    const __m256i z8 = _mm256_set1_epi32(r.zero_point);
    auto rounded = [&](int at) {
      const __m256i v = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(row + at), inv8)), z8);
      return _mm256_min_epi32(_mm256_max_epi32(v, lo_q), hi_q);
    };
    p = 0;
    for (; p + 32 <= k; p += 32) {
      const __m256i w01 = _mm256_packs_epi32(rounded(p), rounded(p + 8));
      const __m256i w23 = _mm256_packs_epi32(rounded(p + 16), rounded(p + 24));
      // packs interleave the 128-bit lanes; the permute puts the 32 bytes back in order.
      const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), bytes);
    }
    for (; p < k; ++p) out[p] = quantize_one(row[p], r);
    for (p = k; p < ldq; ++p) out[p] = 0;
  }
}

}  // namespace models::transformer::ops::avx2
