#include "kernels.hpp"

#include <cmath>
#include <string>

#include "host/errors.hpp"

namespace models::transformer::ops {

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

namespace {

template <Activation A>
inline float apply(float v) {
  if constexpr (A == Activation::kGeluErf) {
    return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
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

void softmax_rows(float* x, int rows, int cols, int ld, float scale) {
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<long>(r) * ld;
    float mx = row[0] * scale;
    for (int c = 0; c < cols; ++c) {
      row[c] *= scale;
      if (row[c] > mx) mx = row[c];
    }
    float sum = 0.0f;
    for (int c = 0; c < cols; ++c) {
      row[c] = std::exp(row[c] - mx);
      sum += row[c];
    }
    const float inv = 1.0f / sum;
    for (int c = 0; c < cols; ++c) row[c] *= inv;
  }
}

}  // namespace models::transformer::ops
