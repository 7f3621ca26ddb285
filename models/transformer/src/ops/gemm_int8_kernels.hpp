// The int8 kernels behind ops::igemm_s32 and ops::qgemm (gemm.hpp), one namespace per
// instruction set; gemm_int8.cpp picks one at run time. Each computes one column block.
#pragma once

#include <cstdint>

#include "ops/gemm.hpp"

namespace models::transformer::ops {

// Rows [0, m) of the quantized input times channels [j0, j0 + cols) of the weights, j0 a
// multiple of Int8Weights::kTile. With acc set, the int32 accumulators are stored there
// (acc[i * ldacc + j - j0]); otherwise y[i * ldy + j] = acc * (row_scales[i] * scales[j]).
struct Int8Block {
  const std::int8_t* q = nullptr;
  int ldq = 0;
  const float* row_scales = nullptr;
  int m = 0;
  int j0 = 0;
  int cols = 0;
  float* y = nullptr;
  int ldy = 0;
  std::int32_t* acc = nullptr;
  int ldacc = 0;
};

// quantize_rows (gemm.hpp), in the form a kernel reads: signed, or offset by 128 to unsigned
// (AVX-VNNI multiplies unsigned inputs by signed weights).
void quantize_rows_for(const float* x, int m, int k, int ldx, std::int8_t* q, int ldq, float* scales,
                       bool offset_to_unsigned);
// Whether `kernel` reads its input offset to unsigned.
inline bool reads_unsigned(Int8Kernel kernel) { return kernel == Int8Kernel::kAvxVnni; }

// The one rounding every kernel does, so that all give the same float.
inline float dequantize(std::int32_t acc, float row_scale, float channel_scale) {
  return static_cast<float>(acc) * (row_scale * channel_scale);
}

namespace portable {
void int8_block(const Int8Weights& w, const Int8Block& b);
void quantize_rows_for(const float* x, int m, int k, int ldx, std::int8_t* q, int ldq, float* scales,
                       bool offset_to_unsigned);
}
namespace avx2 {
void int8_block(const Int8Weights& w, const Int8Block& b);
// quantize_rows_for with AVX2 (the same bytes and scales).
void quantize_rows_for(const float* x, int m, int k, int ldx, std::int8_t* q, int ldq, float* scales,
                       bool offset_to_unsigned);
}
namespace avxvnni {
void int8_block(const Int8Weights& w, const Int8Block& b);
}

}  // namespace models::transformer::ops
