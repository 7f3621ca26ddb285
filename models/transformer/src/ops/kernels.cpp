/*
 * Sends the encoder's row loops to one of two builds of the same source: the one compiled here
 * inside namespace portable, or the one in namespace avx2. avx2_kernels() makes the choice at its
 * first call and the dispatchers ask it on each call, so a process does not switch builds midway.
 * Activation names from a model's configuration are also turned into enum values here.
 */
#include "ops/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <string>

#include "host/errors.hpp"

namespace models::transformer::ops {

// Matching is exact and case-sensitive. Several spellings share one value, so "gelu_fast" runs the
// same tanh form as "gelu_new".
Activation activation_from_name(std::string_view name) {
  if (name == "gelu") return Activation::kGeluErf;
  if (name == "gelu_new" || name == "gelu_pytorch_tanh" || name == "gelu_fast") {
    return Activation::kGeluTanh;
  }
  if (name == "relu") return Activation::kRelu;
  if (name == "tanh") return Activation::kTanh;
  if (name == "silu" || name == "swish") return Activation::kSilu;
  if (name == "linear" || name == "identity") return Activation::kIdentity;
  throw host::ValueError("unsupported activation function '" + std::string(name) + "'");
}

namespace portable {
#include "ops/kernels_loops.inc"
}  // namespace portable

// The static is initialised once, even with threads racing to it, so changing the variable later
// has no effect. Both features are tested because the avx2 build is compiled with -mavx2 and
// -mfma.
bool avx2_kernels() {
  static const bool use = [] {
    const char* env = std::getenv("LLM_METRICS_KERNELS");
    if (env != nullptr && std::string_view(env) == "portable") return false;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return use;
}

// These two skip the dispatch and use the portable build on any processor.
float fast_erf(float x) { return portable::erf_approx(x); }
float fast_exp(float x) { return portable::exp_approx(x); }

void bias_activation(float* x, const float* bias, int rows, int cols, Activation act) {
  if (avx2_kernels()) return avx2::bias_activation(x, bias, rows, cols, act);
  portable::bias_activation(x, bias, rows, cols, act);
}

void bias_activation(float* x, const float* bias, int rows, int cols, int ld, Activation act) {
  if (avx2_kernels()) return avx2::bias_activation(x, bias, rows, cols, ld, act);
  portable::bias_activation(x, bias, rows, cols, ld, act);
}

void bias_residual_layernorm(float* x, const float* bias, const float* residual, const float* gamma,
                             const float* beta, int rows, int cols, float eps) {
  if (avx2_kernels()) return avx2::bias_residual_layernorm(x, bias, residual, gamma, beta, rows, cols, eps);
  portable::bias_residual_layernorm(x, bias, residual, gamma, beta, rows, cols, eps);
}

void dot_rows(const float* x, int rows, const float* w, int out, int in, float* y) {
  if (avx2_kernels()) return avx2::dot_rows(x, rows, w, out, in, y);
  portable::dot_rows(x, rows, w, out, in, y);
}

void softmax_rows(float* x, int rows, int cols, int ld, float scale) {
  if (avx2_kernels()) return avx2::softmax_rows(x, rows, cols, ld, scale);
  portable::softmax_rows(x, rows, cols, ld, scale);
}

}  // namespace models::transformer::ops
