// The matrix product every layer of the encoder is built on, behind one small interface so
// that the BLAS library is confined to gemm_openblas.cpp and a plain loop can check it.
//
// All matrices are row-major. C[m x n] = alpha * op(A) * op(B) + beta * C, where op(A) is
// A [m x k] (lda >= k) or, with trans_a, the transpose of A stored [k x m] (lda >= m); the
// same for B. Weights of nn.Linear are stored [out x in], so y = x W^T is
// sgemm(false, true, rows, out, in, 1, x, in, W, in, 0, y, out).
#pragma once

#include <string>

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

// Threads the BLAS library may use for one product; <= 0 means the machine's cores. The
// setting is process-wide (OpenBLAS has one pool), so the host sets it, not each model.
void set_gemm_threads(int threads);
int gemm_threads();

std::string gemm_description();  // "openblas, 8 threads"

// Within its lifetime, products run on the calling thread only: for the many small per-head
// attention products, waking and joining the BLAS threads costs more than they save (and far
// more when the cores are shared with other work). Restores the set_gemm_threads() count.
class SerialGemmScope {
 public:
  SerialGemmScope();
  ~SerialGemmScope();
  SerialGemmScope(const SerialGemmScope&) = delete;
  SerialGemmScope& operator=(const SerialGemmScope&) = delete;

 private:
  bool active_;
};

}  // namespace models::transformer::ops
