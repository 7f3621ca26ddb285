// The int8 kernel for processors with AVX-VNNI (this file is compiled with -mavx2 -mavxvnni):
// vpdpbusd multiplies unsigned by signed bytes and adds each group of four products into an
// int32 lane without intermediate saturation; the unsigned inputs (gemm.hpp) go in as
// they are. Not measured on this project's machines (none has AVX-VNNI); the tests hold it to
// the portable loop's accumulators wherever it runs.
#include <immintrin.h>

#include <cstring>

#include "ops/gemm_int8_kernels.hpp"

namespace models::transformer::ops::avxvnni {

namespace {

// 6 rows x 16 channels: 12 accumulators, 2 weight vectors and a broadcast input in 15 of the
// 16 registers.
constexpr int kRows = 6;

// acc += the products of u8 a and s8 b. GCC 12 gives _mm256_dpbusd_avx_epi32 an accumulator
// register of its choosing and copies it back, and with 12 accumulators live it then keeps
// them on the stack and moves them every step (the kernel ran at 70% of its speed); the
// instruction itself, with the accumulator tied, leaves the allocation to it.
inline void dpbusd(__m256i& acc, __m256i a, __m256i b) {
  asm("%{vex%} vpdpbusd %[b], %[a], %[acc]" : [acc] "+x"(acc) : [a] "x"(a), [b] "x"(b));
}

#define LLM_METRICS_ROW(r)                                                                        \
  if constexpr (R > r) {                                                                          \
    std::int32_t four;                                                                            \
    std::memcpy(&four, q + static_cast<long>(r) * ldq + 4L * g, 4);                               \
    const __m256i a = _mm256_set1_epi32(four);                                                    \
    dpbusd(c##r##0, a, b0);                                                                       \
    dpbusd(c##r##1, a, b1);                                                                       \
  }
#define LLM_METRICS_OUT(r)   \
  if constexpr (R > r) {     \
    out[r][0] = c##r##0;     \
    out[r][1] = c##r##1;     \
  }

template <int R>
void tile(const std::uint8_t* q, int ldq, int k_groups, const std::int8_t* b, __m256i out[R][2]) {
  __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
          c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  for (int g = 0; g < k_groups; ++g) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64L * g));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64L * g + 32));
    LLM_METRICS_ROW(0)
    LLM_METRICS_ROW(1)
    LLM_METRICS_ROW(2)
    LLM_METRICS_ROW(3)
    LLM_METRICS_ROW(4)
    LLM_METRICS_ROW(5)
  }
  LLM_METRICS_OUT(0)
  LLM_METRICS_OUT(1)
  LLM_METRICS_OUT(2)
  LLM_METRICS_OUT(3)
  LLM_METRICS_OUT(4)
  LLM_METRICS_OUT(5)
}

#undef LLM_METRICS_ROW
#undef LLM_METRICS_OUT

#include "ops/gemm_int8_tile.inc"

}  // namespace

void int8_block(const Int8Weights& w, const Int8Block& b) { run_block(w, b); }

}  // namespace models::transformer::ops::avxvnni
