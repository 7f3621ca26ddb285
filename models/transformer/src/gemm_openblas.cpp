// The only file that sees the BLAS header.
#include <cblas.h>

#include "gemm.hpp"

namespace models::transformer::ops {

// Matrices are row-major, so lda, ldb and ldc count the floats from one row's start to the next;
// beta scales what c already holds.
void sgemm_openblas(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                    int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
              m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// The count is OpenBLAS's own state, so it also governs later products.
void openblas_threads(int threads) { openblas_set_num_threads(threads); }
int openblas_threads_in_use() { return openblas_get_num_threads(); }

}  // namespace models::transformer::ops
