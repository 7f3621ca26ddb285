// The int8 kernels behind ops::igemm_s32 and ops::qgemm (gemm.hpp), one namespace per
// instruction set; gemm_int8.cpp picks one at run time. Each computes one column block.
#pragma once

#include <cstdint>

#include "ops/gemm.hpp"

namespace models::transformer::ops {

// Rows [0, m) of the quantized input times channels [j0, j0 + cols) of the weights, j0 a
// multiple of Int8Weights::kTile. With acc set, the raw int32 accumulators sum q w are stored
// there (acc[i * ldacc + j - j0]); otherwise
// y[i * ldy + j] = dequantize(acc, zero_points[i], sums[j], row_scales[i], scales[j]); for
// weights with input groups (w.input_group > 0, y only), row_scales and zero_points hold
// [m x w.groups()] and y is the float sum, group by group from the first, of each group's
// dequantize(acc of the group, its zero point, w.group_sums of the group, its scale, scales[j]).
struct Int8Block {
  const std::uint8_t* q = nullptr;
  int ldq = 0;
  const float* row_scales = nullptr;
  const std::int32_t* zero_points = nullptr;
  int m = 0;
  int j0 = 0;
  int cols = 0;
  float* y = nullptr;
  int ldy = 0;
  std::int32_t* acc = nullptr;
  int ldacc = 0;
  // Called (y only), when set, as soon as rows [i0, i0 + rows) of the block are stored, while
  // they are in cache: the product's epilogue and its output's quantization for the next one.
  void (*finish)(const Int8Block& b, int i0, int rows) = nullptr;
  const void* finish_data = nullptr;
};

// A row's quantization from its smallest and largest values (lo <= 0 <= hi) and whether all
// are finite; one function for every instruction set's loop, so that all give the same bytes.
// (static: a copy compiled for AVX2 must never be the one a portable caller links to.)
struct RowQuantization {
  float scale = 0.0f;  // x ~ (q - zero_point) * scale
  float inv = 0.0f;    // 1 / scale, or 0 for a row of zeros or a row that is not finite
  std::int32_t zero_point = 0;
};
static inline RowQuantization row_quantization(float lo, float hi, bool finite) {
  RowQuantization r;
  if (!finite) {
    r.scale = __builtin_nanf("");
    return r;
  }
  // In double, so that a range wider than the largest float still has a finite step.
  const double range = static_cast<double>(hi) - static_cast<double>(lo);
  if (range == 0.0) return r;
  r.scale = static_cast<float>(range / kInt8InputMax);
  r.inv = static_cast<float>(kInt8InputMax / range);
  const float z = __builtin_nearbyintf(-lo * r.inv);
  r.zero_point = static_cast<std::int32_t>(z < 0.0f ? 0.0f : (z > kInt8InputMax ? static_cast<float>(kInt8InputMax) : z));
  return r;
}

// One input's byte: round(x / scale) + zero point, in [0, kInt8InputMax].
static inline std::uint8_t quantize_one(float x, const RowQuantization& r) {
  float v = __builtin_nearbyintf(x * r.inv) + static_cast<float>(r.zero_point);
  v = v < 0.0f ? 0.0f : (v > kInt8InputMax ? static_cast<float>(kInt8InputMax) : v);
  return static_cast<std::uint8_t>(v);
}

// The one rounding every kernel does, so that all give the same float. The zero point's
// share is taken out in int32, exactly: |z * sum| <= 255 * 127 * k.
static inline float dequantize(std::int32_t acc, std::int32_t zero_point, std::int32_t channel_sum, float row_scale,
                        float channel_scale) {
  return static_cast<float>(acc - zero_point * channel_sum) * (row_scale * channel_scale);
}

namespace portable {
void int8_block(const Int8Weights& w, const Int8Block& b);
void quantize_rows(const float* x, int m, int k, int ldx, std::uint8_t* q, int ldq, float* scales,
                   std::int32_t* zero_points);
}  // namespace portable
namespace avx2 {
void int8_block(const Int8Weights& w, const Int8Block& b);
// quantize_rows with AVX2 (the same bytes, scales and zero points).
void quantize_rows(const float* x, int m, int k, int ldx, std::uint8_t* q, int ldq, float* scales,
                   std::int32_t* zero_points);
}  // namespace avx2
namespace avxvnni {
void int8_block(const Int8Weights& w, const Int8Block& b);
}
namespace avx512vnni {
void int8_block(const Int8Weights& w, const Int8Block& b);
}

}  // namespace models::transformer::ops
