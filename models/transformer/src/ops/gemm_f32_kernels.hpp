// The float kernels behind ops::sgemm_packed (gemm.hpp), one namespace per instruction set;
// gemm_f32.cpp picks one at run time.
#pragma once

#include "ops/gemm.hpp"

namespace models::transformer::ops {

// Rows [0, m) of A times channels [j0, j1) of the packed weights into C (c[i * ldc + j]),
// j0 a multiple of PackedWeights::kPanel; with the epilogue set, applied to each finished
// tile of rows over [j0, j1).
struct F32Block {
  const float* a = nullptr;
  long lda = 0;
  int m = 0;
  int j0 = 0;
  int j1 = 0;
  float* c = nullptr;
  long ldc = 0;
  const Epilogue* epilogue = nullptr;
};

// Inputs a K block holds: its weights for one column block (768 x 128 floats, 384 KB) stay in
// a Zen 3 core's L2 (512 KB) while every tile of rows passes over them, a tile's rows of A
// (6 x 768, 18 KB) in L1. 768 measured ahead of 256, 384 and 512 (by 3-8% on the 128-row
// products: fewer stores and reloads of partial sums) and level with 1024.
inline constexpr int kF32KBlock = 768;

// C[m x n] = A B for B given as panels (sgemm_panels): whole panels written straight into C, a
// last partial one through a buffer.
namespace portable {
void f32_block(const PackedWeights& w, const F32Block& b);
void f32_panels(const float* a, int m, long lda, int k, const Panels& b, int n, float* c, long ldc);
}
namespace avx2 {
void f32_block(const PackedWeights& w, const F32Block& b);
void f32_panels(const float* a, int m, long lda, int k, const Panels& b, int n, float* c, long ldc);
}

}  // namespace models::transformer::ops
