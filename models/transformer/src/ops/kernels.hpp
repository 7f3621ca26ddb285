// Element-wise and row-wise loops of the encoder, each fused so that a row is read once:
// bias + activation, bias + residual + LayerNorm, scaled softmax. All work in place on
// row-major [rows x cols] float buffers owned by the caller.
#pragma once

#include <string_view>

namespace models::transformer::ops {

enum class Activation { kGeluErf, kGeluTanh, kRelu, kTanh, kSilu, kIdentity };

// The activation named by a config.json "hidden_act" value; throws host::ValueError naming
// an unknown one.
Activation activation_from_name(std::string_view name);

// erf and exp without calls or branches, so that the loops using them vectorise; within a
// few ulp of std::erf, and of std::exp for arguments in [-87, 88].
float fast_erf(float x);
float fast_exp(float x);

// x[r][c] = act(x[r][c] + bias[c]); bias may be null. Element by element, so that a part of
// the rows or columns (rows ld apart) gets the same bits as the whole.
void bias_activation(float* x, const float* bias, int rows, int cols, Activation act);
void bias_activation(float* x, const float* bias, int rows, int cols, int ld, Activation act);

// x[r] = LayerNorm(x[r] + bias + residual[r]) * gamma + beta; bias and residual may be null.
void bias_residual_layernorm(float* x, const float* bias, const float* residual,
                             const float* gamma, const float* beta, int rows, int cols, float eps);

// y[r][o] = x[r] . w[o] for w stored [out x in]: the few rows of a head, each element summed
// in one fixed order (eight partial sums), so that a row's result never depends on which or
// how many rows come with it (a BLAS kernel rounds a row by its place in its register tile).
void dot_rows(const float* x, int rows, const float* w, int out, int in, float* y);

// x[r] = softmax(x[r] * scale), computed with the row maximum subtracted.
void softmax_rows(float* x, int rows, int cols, int ld, float scale);

// The functions above run one of two builds of the same loops: for the baseline instruction
// set, or for AVX2 with FMA when the processor has both (unless the environment sets
// LLM_METRICS_KERNELS=portable); chosen once. Both are callable directly, for the tests.
bool avx2_kernels();
namespace portable {
void bias_activation(float* x, const float* bias, int rows, int cols, Activation act);
void bias_activation(float* x, const float* bias, int rows, int cols, int ld, Activation act);
void bias_residual_layernorm(float* x, const float* bias, const float* residual, const float* gamma,
                             const float* beta, int rows, int cols, float eps);
void dot_rows(const float* x, int rows, const float* w, int out, int in, float* y);
void softmax_rows(float* x, int rows, int cols, int ld, float scale);
}  // namespace portable
namespace avx2 {  // only on a processor with AVX2 and FMA
void bias_activation(float* x, const float* bias, int rows, int cols, Activation act);
void bias_activation(float* x, const float* bias, int rows, int cols, int ld, Activation act);
void bias_residual_layernorm(float* x, const float* bias, const float* residual, const float* gamma,
                             const float* beta, int rows, int cols, float eps);
void dot_rows(const float* x, int rows, const float* w, int out, int in, float* y);
void softmax_rows(float* x, int rows, int cols, int ld, float scale);
}  // namespace avx2

}  // namespace models::transformer::ops
