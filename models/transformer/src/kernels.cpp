#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/errors.hpp"

namespace models::transformer::ops {

// Matches the exact, case-sensitive name. "gelu" is the erf form, while "gelu_new",
// "gelu_pytorch_tanh" and "gelu_fast" share the tanh form.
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

// erf as a rational function of x on [-4, 4] (beyond, erf is +-1 in single precision): the
// odd polynomial of degree 13 over the even one of degree 8 used by Eigen's fast erf. Unlike
// std::erf it has no branches or calls, so the GELU loop vectorises; the error stays within a
// few units in the last place (checked against std::erf in the tests).
namespace {

inline float erf_approx(float x) {
  x = x < -4.0f ? -4.0f : (x > 4.0f ? 4.0f : x);
  const float x2 = x * x;
  float p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  p = p * x;
  float q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return p / q;
}

// exp(x) for the softmax, whose arguments are <= 0: x = n ln2 + r with |r| <= ln2/2, e^r by a
// degree-6 polynomial, 2^n through the exponent bits. Relative error below 2e-7; arguments
// under -87 give 0. Branch-free, so the loop vectorises (std::exp does not).
inline float exp_approx(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  // Round to nearest by adding and removing 1.5 * 2^23 (no SSE2 instruction rounds floats).
  const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

template <Activation A>
inline float apply(float v) {
  if constexpr (A == Activation::kGeluErf) {
    return 0.5f * v * (1.0f + erf_approx(v * 0.70710678118654752f));
  } else if constexpr (A == Activation::kGeluTanh) {
    return 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
  } else if constexpr (A == Activation::kRelu) {
    return v > 0.0f ? v : 0.0f;
  } else if constexpr (A == Activation::kTanh) {
    return std::tanh(v);
  } else if constexpr (A == Activation::kSilu) {
    return v / (1.0f + std::exp(-v));
  } else {
    return v;
  }
}

template <Activation A>
void bias_activation_impl(float* x, const float* bias, int rows, int cols) {
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<long>(r) * cols;
    if (bias != nullptr) {
      for (int c = 0; c < cols; ++c) row[c] = apply<A>(row[c] + bias[c]);
    } else {
      for (int c = 0; c < cols; ++c) row[c] = apply<A>(row[c]);
    }
  }
}

}  // namespace

float fast_erf(float x) { return erf_approx(x); }
float fast_exp(float x) { return exp_approx(x); }

void bias_activation(float* x, const float* bias, int rows, int cols, Activation act) {
  switch (act) {
    case Activation::kGeluErf: return bias_activation_impl<Activation::kGeluErf>(x, bias, rows, cols);
    case Activation::kGeluTanh: return bias_activation_impl<Activation::kGeluTanh>(x, bias, rows, cols);
    case Activation::kRelu: return bias_activation_impl<Activation::kRelu>(x, bias, rows, cols);
    case Activation::kTanh: return bias_activation_impl<Activation::kTanh>(x, bias, rows, cols);
    case Activation::kSilu: return bias_activation_impl<Activation::kSilu>(x, bias, rows, cols);
    case Activation::kIdentity: return bias_activation_impl<Activation::kIdentity>(x, bias, rows, cols);
  }
}

void bias_residual_layernorm(float* x, const float* bias, const float* residual,
                             const float* gamma, const float* beta, int rows, int cols, float eps) {
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<long>(r) * cols;
    const float* res = residual != nullptr ? residual + static_cast<long>(r) * cols : nullptr;
    // Mean and variance in double: with eps as small as 1e-12 the variance of a nearly
    // constant row must not lose its last digits.
    double sum = 0.0;
    for (int c = 0; c < cols; ++c) {
      float v = row[c];
      if (bias != nullptr) v += bias[c];
      if (res != nullptr) v += res[c];
      row[c] = v;
      sum += v;
    }
    const double mean = sum / cols;
    double var = 0.0;
    for (int c = 0; c < cols; ++c) {
      const double d = row[c] - mean;
      var += d * d;
    }
    var /= cols;
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    for (int c = 0; c < cols; ++c) row[c] = (row[c] - m) * inv * gamma[c] + beta[c];
  }
}

void dot_rows(const float* x, int rows, const float* w, int out, int in, float* y) {
  constexpr int kLanes = 8;
  for (int r = 0; r < rows; ++r) {
    const float* xr = x + static_cast<long>(r) * in;
    for (int o = 0; o < out; ++o) {
      const float* wo = w + static_cast<long>(o) * in;
      float lane[kLanes] = {};
      int c = 0;
      for (; c + kLanes <= in; c += kLanes) {
        for (int k = 0; k < kLanes; ++k) lane[k] += xr[c + k] * wo[c + k];
      }
      float sum = 0.0f;
      for (int k = 0; k < kLanes; ++k) sum += lane[k];
      for (; c < in; ++c) sum += xr[c] * wo[c];
      y[static_cast<long>(r) * out + o] = sum;
    }
  }
}

void softmax_rows(float* x, int rows, int cols, int ld, float scale) {
  // Eight partial maxima and sums: without them the reductions stay scalar (floating-point
  // addition is not associative, so the compiler may not reorder it on its own).
  constexpr int kLanes = 8;
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<long>(r) * ld;
    for (int c = 0; c < cols; ++c) row[c] *= scale;
    float lane_max[kLanes];
    for (int k = 0; k < kLanes; ++k) lane_max[k] = row[0];
    int c = 0;
    for (; c + kLanes <= cols; c += kLanes) {
      for (int k = 0; k < kLanes; ++k) lane_max[k] = row[c + k] > lane_max[k] ? row[c + k] : lane_max[k];
    }
    float mx = row[0];
    for (int k = 0; k < kLanes; ++k) mx = lane_max[k] > mx ? lane_max[k] : mx;
    for (; c < cols; ++c) mx = row[c] > mx ? row[c] : mx;
    for (c = 0; c < cols; ++c) row[c] = exp_approx(row[c] - mx);
    float lane_sum[kLanes] = {};
    for (c = 0; c + kLanes <= cols; c += kLanes) {
      for (int k = 0; k < kLanes; ++k) lane_sum[k] += row[c + k];
    }
    float sum = 0.0f;
    for (int k = 0; k < kLanes; ++k) sum += lane_sum[k];
    for (; c < cols; ++c) sum += row[c];
    const float inv = 1.0f / sum;
    for (c = 0; c < cols; ++c) row[c] *= inv;
  }
}

}  // namespace models::transformer::ops
