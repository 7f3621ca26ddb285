// The matrix product every layer of the encoder is built on, behind one small interface so
// that the BLAS library is confined to gemm_openblas.cpp and a plain loop can check it.
//
// All matrices are row-major. C[m x n] = alpha * op(A) * op(B) + beta * C, where op(A) is
// A [m x k] (lda >= k) or, with trans_a, the transpose of A stored [k x m] (lda >= m); the
// same for B. Weights of nn.Linear are stored [out x in], so y = x W^T is
// sgemm(false, true, rows, out, in, 1, x, in, W, in, 0, y, out).
#pragma once

#include <string>

#include "thread_team.hpp"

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

}  // namespace models::transformer::ops
