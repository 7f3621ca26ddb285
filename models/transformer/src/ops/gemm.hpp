// The matrix product every layer of the encoder is built on, behind one small interface so
// that the BLAS library is confined to gemm_openblas.cpp and a plain loop can check it.
//
// All matrices are row-major. C[m x n] = alpha * op(A) * op(B) + beta * C, where op(A) is
// A [m x k] (lda >= k) or, with trans_a, the transpose of A stored [k x m] (lda >= m); the
// same for B. Weights of nn.Linear are stored [out x in], so y = x W^T is
// sgemm(false, true, rows, out, in, 1, x, in, W, in, 0, y, out).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/thread_team.hpp"

namespace models::transformer::ops {

enum class GemmBackend { kOpenBlas, kNaive };

void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

// Compact form for dense operands (lda = columns of the stored A, and so on).
inline void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                  const float* b, float beta, float* c) {
  sgemm(trans_a, trans_b, m, n, k, alpha, a, trans_a ? m : k, b, trans_b ? k : n, beta, c, n);
}

// The two implementations, callable directly so that tests can compare them.
void sgemm_openblas(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                    int lda, const float* b, int ldb, float beta, float* c, int ldc);
void sgemm_naive(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc);

// The backend sgemm() uses: OpenBLAS unless the environment sets LLM_METRICS_GEMM=naive.
// Read once, on first use, and logged.
GemmBackend gemm_backend();

// Threads of one forward pass when a model's load options leave it open; <= 0 means the
// machine's cores. This is a default read when a model is loaded, never a BLAS setting:
// OpenBLAS itself always runs single-threaded (set once, when it is opened, before any
// product), and a pass that has several threads shares its products out over its own
// ThreadTeam, so passes running at once cannot disturb each other.
void set_gemm_threads(int threads);
int gemm_threads();

std::string gemm_description();

// The row block in which OpenBLAS's single-threaded kernels round every row the same way
// (its M register tile; 24 on Haswell-class cores), found once by comparing products of a few
// sizes; 1 for the reference loop; 0 when no block up to 96 rows does (batches are then only
// equal to rounding).
int row_tile();  // "openblas, 8 threads per pass"

// The encoder's dense products: C computed in blocks of kColumnBlock columns (the same blocks
// whatever the team), the blocks spread over `team` (may be null). With m a multiple of
// row_tile(), every element then rounds in a way that depends only on its row of A, its
// column of B and the sizes (n, k): not on m, not on the other rows, not on the threads. So a
// sequence scored alone, in a batch with others, or by a pass with several threads gives the
// same bits, provided the caller pads its rows to the tile.
inline constexpr int kColumnBlock = 128;
void sgemm(ThreadTeam* team, bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc);

// ---- int8 products ----
//
// A dense layer's weights quantized once, at load, per output channel and symmetrically to
// [-127, 127] (scale = the channel's largest |w| / 127), and its input quantized per row on
// the fly the same way. Products accumulate in int32, which is exact (k * 127 * 127 stays far
// below 2^31 for any layer width), so every kernel below gives the same accumulators; the
// float result acc * (row scale * channel scale) is then one rounding of one product. A
// row's result therefore depends only on that row and the weights: not on the kernel, the
// other rows of a batch or the threads.
struct Int8Weights {
  // Channels are packed in tiles of kTile: for tile t and group g of 4 inputs, 4 * kTile bytes
  // hold channel t * kTile + c's inputs [4g, 4g + 4) at [4c, 4c + 4). Channels past n and inputs
  // past k are zero.
  static constexpr int kTile = 16;
  int n = 0;         // output channels
  int k = 0;         // inputs
  int k_groups = 0;  // k rounded up to a multiple of 4, over 4
  std::vector<std::int8_t> packed;
  std::vector<float> scales;       // [n]
  std::vector<std::int32_t> sums;  // [n]: each channel's sum of int8 weights

  // The quantized weight of channel j, input p (for tests and the reference loop).
  int weight(int j, int p) const {
    const long g = p / 4;
    return packed[static_cast<std::size_t>(((j / kTile) * static_cast<long>(k_groups) + g) * 4 * kTile +
                                           (j % kTile) * 4 + p % 4)];
  }
  int padded_k() const { return 4 * k_groups; }
};

// Quantizes W, stored [n x k] (nn.Linear's layout) or, with in_major, [k x n].
Int8Weights quantize_weights(const float* w, int n, int k, bool in_major);

// q[i][0, k) = round(x[i][p] / scales[i]) with scales[i] = max_p |x[i][p]| / 127 (0 for a
// row of zeros, whose q is all 0); q[i][k, ldq) = 0. A row (or, in quantize_weights, a
// channel) holding NaN or an infinity gets the scale NaN and q = 0, so that its products are
// NaN as in float.
void quantize_rows(const float* x, int m, int k, int ldx, std::int8_t* q, int ldq, float* scales);

enum class Int8Kernel {
  kReference,  // portable loops
  kAvx2,       // AVX2: _mm256_maddubs_epi16 on |input| x sign-moved weights (never saturates)
  kAvxVnni,    // AVX-VNNI: vpdpbusd on u8 (input + 128) x s8, corrected by 128 * channel sums
};
// The kernel qgemm() uses: the fastest the processor has, unless LLM_METRICS_KERNELS=portable.
Int8Kernel int8_kernel();
bool int8_kernel_supported(Int8Kernel kernel);
const char* int8_kernel_name(Int8Kernel kernel);

// acc[i][j - j0] = sum_p q[i][p] * W[j][p] for rows [0, m) and channels [j0, j1), q quantized
// by quantize_rows with ldq >= w.padded_k(); j0 a multiple of Int8Weights::kTile.
void igemm_s32(Int8Kernel kernel, const std::int8_t* q, int ldq, int m, const Int8Weights& w, int j0, int j1,
               std::int32_t* acc, int ldacc);

// y[m x n] = x W^T through int8: rows quantized, products over `team` in the column blocks of
// the float product (kColumnBlock), each element acc * (row scale * channel scale).
void qgemm(ThreadTeam* team, const float* x, int m, int ldx, const Int8Weights& w, float* y, int ldy);

}  // namespace models::transformer::ops
