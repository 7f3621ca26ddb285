// The only file that sees the BLAS header.
//
// OpenBLAS is opened on the first matrix product rather than linked: loading it starts a pool
// of threads (one per core) that spin for a while, which costs every process of the tool
// about half a CPU-second of system time even when no transformer model runs, as with the
// builtin scorers or a shard of a batch job.
#include <cblas.h>
#include <dlfcn.h>

#include <string>

#include "ops/gemm.hpp"
#include "host/errors.hpp"

namespace models::transformer::ops {

namespace {

struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
  decltype(&openblas_set_num_threads) set_num_threads = nullptr;
  decltype(&openblas_get_num_threads) get_num_threads = nullptr;
};

const Blas& blas() {
  static const Blas b = [] {
    std::string why;
    for (const char* name : {"libopenblas.so.0", "libopenblas.so"}) {
      void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) {
        const char* e = ::dlerror();
        why = e != nullptr ? e : name;
        continue;
      }
      Blas found;
      found.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(h, "cblas_sgemm"));
      found.set_num_threads =
          reinterpret_cast<decltype(&openblas_set_num_threads)>(::dlsym(h, "openblas_set_num_threads"));
      found.get_num_threads =
          reinterpret_cast<decltype(&openblas_get_num_threads)>(::dlsym(h, "openblas_get_num_threads"));
      if (found.sgemm != nullptr && found.set_num_threads != nullptr &&
          found.get_num_threads != nullptr) {
        // Once, before the first product: every product runs on the calling thread, and the
        // engine shares a pass's products out over that pass's own threads.
        found.set_num_threads(1);
        return found;
      }
      why = std::string(name) + " lacks cblas_sgemm or the OpenBLAS thread calls";
    }
    throw host::ImportError("OpenBLAS could not be loaded (" + why +
                            "); install Debian's libopenblas0, or set LLM_METRICS_GEMM=naive "
                            "for the slow reference product");
  }();
  return b;
}

}  // namespace

void sgemm_openblas(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                    int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  blas().sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans,
               trans_b ? CblasTrans : CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}


}  // namespace models::transformer::ops
