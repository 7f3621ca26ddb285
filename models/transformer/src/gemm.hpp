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

std::string gemm_description();  // "openblas, 8 threads per pass"

// The product with the columns of C shared out over `team` (may be null): each thread runs
// the single-threaded product on its own block of columns. The blocks depend only on the
// sizes and the team's size, so a pass repeats itself exactly whatever runs beside it; the
// result equals the one-thread product to rounding (OpenBLAS blocks a narrower product
// differently). Small products run on the calling thread.
void sgemm(ThreadTeam* team, bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc);

}  // namespace models::transformer::ops
