// The int8 products: every kernel against the plain loop over the unpacked weights (the int32
// accumulators exactly, the float results bit for bit), and against the float product within
// what quantization allows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gemm.hpp"

namespace ops = models::transformer::ops;

namespace {

std::vector<float> random_matrix(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<ops::Int8Kernel> supported_kernels() {
  std::vector<ops::Int8Kernel> out;
  for (auto k : {ops::Int8Kernel::kReference, ops::Int8Kernel::kAvx2, ops::Int8Kernel::kAvxVnni}) {
    if (ops::int8_kernel_supported(k)) out.push_back(k);
  }
  return out;
}

struct Shape {
  int m, n, k;
  bool in_major;
};

// Rows, channels and inputs off every block: the kernels' 3- and 6-row tiles, the 16-channel
// tiles and 128-channel column blocks, and groups of 4 inputs.
const Shape kShapes[] = {{1, 1, 1, false},    {5, 17, 3, true},    {7, 33, 13, false}, {13, 130, 65, true},
                         {6, 16, 4, false},   {19, 257, 771, false}, {40, 2304, 768, true}, {3, 5, 3072, false}};

TEST(Int8Gemm, EveryKernelGivesTheReferenceLoopsAccumulatorsExactly) {
  std::mt19937 rng(11);
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    const auto x = random_matrix(rng, static_cast<std::size_t>(s.m) * s.k);
    const auto wf = random_matrix(rng, static_cast<std::size_t>(s.n) * s.k);
    const auto w = ops::quantize_weights(wf.data(), s.n, s.k, s.in_major);
    const int ldq = w.padded_k();
    std::vector<std::int8_t> q(static_cast<std::size_t>(s.m) * ldq);
    std::vector<float> rs(static_cast<std::size_t>(s.m));
    ops::quantize_rows(x.data(), s.m, s.k, s.k, q.data(), ldq, rs.data());
    // The naive loop on the unpacked weights.
    std::vector<std::int32_t> ref(static_cast<std::size_t>(s.m) * s.n);
    for (int i = 0; i < s.m; ++i) {
      for (int j = 0; j < s.n; ++j) {
        std::int32_t sum = 0;
        for (int p = 0; p < s.k; ++p) sum += q[static_cast<std::size_t>(i) * ldq + p] * w.weight(j, p);
        ref[static_cast<std::size_t>(i) * s.n + j] = sum;
      }
    }
    for (auto kernel : supported_kernels()) {
      SCOPED_TRACE(ops::int8_kernel_name(kernel));
      std::vector<std::int32_t> acc(ref.size(), -1);
      // In column blocks as qgemm runs them, the last one partial.
      for (int j0 = 0; j0 < s.n; j0 += ops::kColumnBlock) {
        ops::igemm_s32(kernel, q.data(), ldq, s.m, w, j0, std::min(s.n, j0 + ops::kColumnBlock), acc.data() + j0, s.n);
      }
      ASSERT_EQ(acc, ref);
    }
    // The float result: each accumulator dequantized once, on a team or not.
    ops::ThreadTeam team(3);
    for (ops::ThreadTeam* t : {static_cast<ops::ThreadTeam*>(nullptr), &team}) {
      std::vector<float> y(static_cast<std::size_t>(s.m) * s.n);
      ops::qgemm(t, x.data(), s.m, s.k, w, y.data(), s.n);
      for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < s.n; ++j) {
          const float want = static_cast<float>(ref[static_cast<std::size_t>(i) * s.n + j]) *
                             (rs[static_cast<std::size_t>(i)] * w.scales[static_cast<std::size_t>(j)]);
          ASSERT_EQ(y[static_cast<std::size_t>(i) * s.n + j], want) << i << "," << j;
        }
      }
    }
  }
}

TEST(Int8Gemm, QuantizesPerChannelAndPerRowSymmetrically) {
  // Channel 0 spans [-2, 1], channel 1 is all zero; a row of zeros stays zero.
  const float w[] = {-2.0f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f};
  const auto q = ops::quantize_weights(w, 2, 3, /*in_major=*/false);
  EXPECT_FLOAT_EQ(q.scales[0], 2.0f / 127.0f);
  EXPECT_EQ(q.weight(0, 0), -127);
  EXPECT_EQ(q.weight(0, 1), 64);  // 63.5 rounds to even
  EXPECT_EQ(q.weight(0, 2), 32);  // 31.75
  EXPECT_EQ(q.sums[0], -127 + 64 + 32);
  EXPECT_EQ(q.scales[1], 0.0f);
  EXPECT_EQ(q.weight(1, 0), 0);
  const float x[] = {0.0f, 0.0f, 0.0f, 3.0f, -3.0f, 1.5f};
  std::int8_t qx[8];
  float rs[2];
  ops::quantize_rows(x, 2, 3, 3, qx, 4, rs);
  EXPECT_EQ(rs[0], 0.0f);
  EXPECT_EQ(qx[0], 0);
  EXPECT_EQ(qx[4], 127);
  EXPECT_EQ(qx[5], -127);
  EXPECT_EQ(qx[6], 64);  // 63.5
  EXPECT_EQ(qx[7], 0);   // padding
}

TEST(Int8Gemm, ProductIsWithinQuantizationErrorOfTheFloatProduct) {
  // Per-row and per-channel scales bound each product's error by about (|x|max |w| + |w|max |x|)
  // / 254 per term; over 768 normal terms that is a few percent of the product's spread.
  std::mt19937 rng(13);
  const int m = 32, n = 96, k = 768;
  const auto x = random_matrix(rng, static_cast<std::size_t>(m) * k);
  const auto wf = random_matrix(rng, static_cast<std::size_t>(n) * k);
  const auto w = ops::quantize_weights(wf.data(), n, k, false);
  std::vector<float> y(static_cast<std::size_t>(m) * n), ref(y.size());
  ops::qgemm(nullptr, x.data(), m, k, w, y.data(), n);
  ops::sgemm_naive(false, true, m, n, k, 1.0f, x.data(), k, wf.data(), k, 0.0f, ref.data(), n);
  double err = 0, norm = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    err += (y[i] - ref[i]) * (y[i] - ref[i]);
    norm += ref[i] * ref[i];
  }
  EXPECT_LT(std::sqrt(err / norm), 0.02);  // sqrt(768) ~ 28 is the products' spread
}

}  // namespace
