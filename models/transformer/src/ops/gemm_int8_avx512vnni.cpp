// The int8 kernel for processors with AVX-512 VNNI (this file is compiled with -mavx512f
// -mavx512bw -mavx512vnni): vpdpbusd on 512-bit registers, a 16-channel weight tile per
// register and two tiles side by side, the unsigned inputs (gemm.hpp) broadcast four at
// a time. Not measured on this project's machines (none has AVX-512); the tests hold it to the
// portable loop's accumulators and floats wherever it runs.
#include <immintrin.h>

#include <cstring>

#include "ops/gemm_int8_kernels.hpp"

namespace models::transformer::ops::avx512vnni {

namespace {

// 8 rows x 2 tiles of 16 channels: 16 accumulators, 2 weight registers and the broadcast
// input in 19 of the 32 registers.
constexpr int kRows = 8;
constexpr int kTile = Int8Weights::kTile;

// No standard-library templates here: an instance compiled for AVX-512 could be the one the
// linker keeps for every caller.
template <int R, int T>
void tile(const Int8Weights& w, const Int8Block& blk, int i0, int j) {
  const long tile_bytes = static_cast<long>(w.k_groups) * 4 * kTile;
  const std::int8_t* b = w.packed.data() + (j / kTile) * tile_bytes;
  const std::uint8_t* q = blk.q + static_cast<long>(i0) * blk.ldq;
  __m512i acc[R][T];
  for (int r = 0; r < R; ++r) {
    for (int t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_si512();
  }
  for (int g = 0; g < w.k_groups; ++g) {
    __m512i bv[T];
    for (int t = 0; t < T; ++t) bv[t] = _mm512_loadu_si512(b + t * tile_bytes + 64L * g);
    for (int r = 0; r < R; ++r) {
      std::int32_t four;
      std::memcpy(&four, q + static_cast<long>(r) * blk.ldq + 4L * g, 4);
      const __m512i a = _mm512_set1_epi32(four);
      for (int t = 0; t < T; ++t) acc[r][t] = _mm512_dpbusd_epi32(acc[r][t], a, bv[t]);
    }
  }
  for (int t = 0; t < T; ++t) {
    const int jt = j + t * kTile;
    const int left = blk.j0 + blk.cols - jt;
    const __mmask16 valid = left >= kTile ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
    const __m512i sums = _mm512_loadu_si512(&w.sums[static_cast<std::size_t>(jt)]);
    const __m512 cs = _mm512_loadu_ps(&w.scales[static_cast<std::size_t>(jt)]);
    for (int r = 0; r < R; ++r) {
      if (blk.acc != nullptr) {
        _mm512_mask_storeu_epi32(blk.acc + static_cast<long>(i0 + r) * blk.ldacc + (jt - blk.j0), valid, acc[r][t]);
        continue;
      }
      // dequantize()'s order: the zero point out in int32, then (row scale * channel scale)
      // times the accumulator.
      const __m512i z = _mm512_set1_epi32(blk.zero_points[i0 + r]);
      const __m512i a = _mm512_sub_epi32(acc[r][t], _mm512_mullo_epi32(z, sums));
      // (The zero-masked conversion: GCC 12 warns of the plain one's undefined source.)
      const __m512 y = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(static_cast<__mmask16>(0xFFFF), a),
                                     _mm512_mul_ps(_mm512_set1_ps(blk.row_scales[i0 + r]), cs));
      _mm512_mask_storeu_ps(blk.y + static_cast<long>(i0 + r) * blk.ldy + jt, valid, y);
    }
  }
}

template <int R>
void rows_of_block(const Int8Weights& w, const Int8Block& blk, int i0) {
  int j = blk.j0;
  for (; j + kTile < blk.j0 + blk.cols; j += 2 * kTile) tile<R, 2>(w, blk, i0, j);
  if (j < blk.j0 + blk.cols) tile<R, 1>(w, blk, i0, j);
}

template <int R>
void remainder_rows(const Int8Weights& w, const Int8Block& blk, int i0, int left) {
  if constexpr (R > 0) {
    if (left == R) {
      rows_of_block<R>(w, blk, i0);
    } else {
      remainder_rows<R - 1>(w, blk, i0, left);
    }
  }
}

}  // namespace

void int8_block(const Int8Weights& w, const Int8Block& blk) {
  const bool finish = blk.finish != nullptr && blk.acc == nullptr;
  int i0 = 0;
  for (; i0 + kRows <= blk.m; i0 += kRows) {
    rows_of_block<kRows>(w, blk, i0);
    if (finish) blk.finish(blk, i0, kRows);
  }
  if (i0 < blk.m) {
    remainder_rows<kRows - 1>(w, blk, i0, blk.m - i0);
    if (finish) blk.finish(blk, i0, blk.m - i0);
  }
}

}  // namespace models::transformer::ops::avx512vnni
