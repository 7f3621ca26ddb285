// The int8 products: every kernel against the plain loop over the unpacked weights (the int32
// accumulators exactly, the float results bit for bit), and against the float product within
// what quantization allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine_test_support.hpp"
#include "ops/gemm.hpp"
#include "ops/gemm_int8_kernels.hpp"
#include "ops/kernels.hpp"

namespace ops = models::transformer::ops;

namespace {

using engine_test::random_matrix;

std::vector<ops::Int8Kernel> supported_kernels() {
  std::vector<ops::Int8Kernel> out;
  for (auto k : {ops::Int8Kernel::kReference, ops::Int8Kernel::kAvx2, ops::Int8Kernel::kAvxVnni,
                 ops::Int8Kernel::kAvx512Vnni}) {
    if (ops::int8_kernel_supported(k)) out.push_back(k);
  }
  return out;
}

struct Shape {
  int m, n, k;
  bool in_major;
};

struct QuantizedRows {
  std::vector<std::uint8_t> q;
  std::vector<float> scales;
  std::vector<std::int32_t> zero_points;
};

QuantizedRows quantize(const std::vector<float>& x, int m, int k, int ldq) {
  QuantizedRows r{std::vector<std::uint8_t>(static_cast<std::size_t>(m) * ldq), std::vector<float>(static_cast<std::size_t>(m)),
                  std::vector<std::int32_t>(static_cast<std::size_t>(m))};
  ops::quantize_rows(x.data(), m, k, k, r.q.data(), ldq, r.scales.data(), r.zero_points.data());
  return r;
}

// Rows, channels and inputs off every block: the kernels' 4-, 6- and 8-row tiles, the 16- and
// 32-channel tiles and 128-channel column blocks, and groups of 4 inputs.
const Shape kShapes[] = {{1, 1, 1, false},    {5, 17, 3, true},      {7, 33, 13, false},     {13, 130, 65, true},
                         {6, 16, 4, false},   {19, 257, 771, false}, {40, 2304, 768, true}, {3, 5, 3072, false},
                         {17, 48, 40, false}, {9, 112, 36, true}};

TEST(Int8Gemm, EveryKernelGivesTheReferenceLoopsAccumulatorsExactly) {
  std::mt19937 rng(11);
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k);
    auto x = random_matrix(rng, static_cast<std::size_t>(s.m) * s.k);
    // One-signed rows too (zero points 0 and 255), as after GELU and ReLU.
    if (s.m > 2) {
      for (int p = 0; p < s.k; ++p) {
        x[static_cast<std::size_t>(1) * s.k + p] = std::fabs(x[static_cast<std::size_t>(1) * s.k + p]);
        x[static_cast<std::size_t>(2) * s.k + p] = -std::fabs(x[static_cast<std::size_t>(2) * s.k + p]);
      }
    }
    const auto wf = random_matrix(rng, static_cast<std::size_t>(s.n) * s.k);
    const auto w = ops::quantize_weights(wf.data(), s.n, s.k, s.in_major);
    const int ldq = w.padded_k();
    const auto qx = quantize(x, s.m, s.k, ldq);
    // The naive loop on the unpacked weights.
    std::vector<std::int32_t> ref(static_cast<std::size_t>(s.m) * s.n);
    for (int i = 0; i < s.m; ++i) {
      for (int j = 0; j < s.n; ++j) {
        std::int32_t sum = 0;
        for (int p = 0; p < s.k; ++p) sum += qx.q[static_cast<std::size_t>(i) * ldq + p] * w.weight(j, p);
        ref[static_cast<std::size_t>(i) * s.n + j] = sum;
      }
    }
    for (auto kernel : supported_kernels()) {
      SCOPED_TRACE(ops::int8_kernel_name(kernel));
      std::vector<std::int32_t> acc(ref.size(), -1);
      // In column blocks as qgemm runs them, the last one partial.
      for (int j0 = 0; j0 < s.n; j0 += ops::kColumnBlock) {
        ops::igemm_s32(kernel, qx.q.data(), ldq, s.m, w, j0, std::min(s.n, j0 + ops::kColumnBlock), acc.data() + j0, s.n);
      }
      ASSERT_EQ(acc, ref);
    }
    // The float result: each accumulator, less its zero point's share, dequantized once, on a
    // team or not.
    ops::ThreadTeam team(3);
    for (ops::ThreadTeam* t : {static_cast<ops::ThreadTeam*>(nullptr), &team}) {
      std::vector<float> y(static_cast<std::size_t>(s.m) * s.n);
      ops::qgemm(t, x.data(), s.m, s.k, w, y.data(), s.n);
      for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < s.n; ++j) {
          const std::int32_t centred = ref[static_cast<std::size_t>(i) * s.n + j] -
                                       qx.zero_points[static_cast<std::size_t>(i)] * w.sums[static_cast<std::size_t>(j)];
          const float want = static_cast<float>(centred) *
                             (qx.scales[static_cast<std::size_t>(i)] * w.scales[static_cast<std::size_t>(j)]);
          ASSERT_EQ(y[static_cast<std::size_t>(i) * s.n + j], want) << i << "," << j;
        }
      }
    }
  }
}

// The products' worst case: every input at 255 and the weights of each pair of inputs at
// 127 and 1 (or -127 and -1), the most a pair may hold (kInt8PairMax), where a pair of
// products is 255 * 128, the most a kernel adding pairs into int16 (AVX2) may see without
// saturating; and pairs of 127 and -127, which need no bound.
TEST(Int8Gemm, FullScaleOperandsDoNotSaturate) {
  const int m = 7, n = 20, k = 515;
  std::vector<float> x(static_cast<std::size_t>(m) * k, 1.0f), w(static_cast<std::size_t>(n) * k);
  for (int j = 0; j < n; ++j) {
    for (int p = 0; p < k; ++p) {
      float v = p % 2 == 0 ? 2.0f : 2.0f / 127.0f;
      if (j % 3 == 1) v = -v;
      if (j % 3 == 2) v = p % 2 == 0 ? 2.0f : -2.0f;
      w[static_cast<std::size_t>(j) * k + p] = v;
    }
  }
  const auto q = ops::quantize_weights(w.data(), n, k, false);
  for (int j = 0; j < n; ++j) {
    ASSERT_EQ(std::abs(q.weight(j, 0)), 127) << j;
    ASSERT_EQ(std::abs(q.weight(j, 1)), j % 3 == 2 ? 127 : 1) << j;
  }
  const auto qx = quantize(x, m, k, q.padded_k());
  for (int i = 0; i < m; ++i) {
    ASSERT_EQ(qx.zero_points[static_cast<std::size_t>(i)], 0);
    ASSERT_EQ(qx.q[static_cast<std::size_t>(i) * q.padded_k()], 255);
  }
  for (auto kernel : supported_kernels()) {
    SCOPED_TRACE(ops::int8_kernel_name(kernel));
    std::vector<std::int32_t> acc(static_cast<std::size_t>(m) * n);
    ops::igemm_s32(kernel, qx.q.data(), q.padded_k(), m, q, 0, n, acc.data(), n);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        long want = 0;
        for (int p = 0; p < k; ++p) want += 255L * q.weight(j, p);
        ASSERT_EQ(acc[static_cast<std::size_t>(i) * n + j], want) << i << "," << j;
      }
    }
  }
}

// Weights whose pairs of one sign would add past kInt8PairMax get a wider scale, just wide
// enough; trained checkpoints' channels lose about a third of a bit so.
TEST(Int8Gemm, WeightPairsOfOneSignStayWithinThePairBound) {
  std::mt19937 rng(5);
  const int n = 64, k = 768;
  auto wf = random_matrix(rng, static_cast<std::size_t>(n) * k);
  const auto q = ops::quantize_weights(wf.data(), n, k, false);
  for (int j = 0; j < n; ++j) {
    int worst = 0, largest = 0;
    for (int p = 0; p < k; p += 2) {
      const int a = q.weight(j, p), b = q.weight(j, p + 1);
      largest = std::max({largest, std::abs(a), std::abs(b)});
      if ((a >= 0) == (b >= 0)) worst = std::max(worst, std::abs(a + b));
    }
    ASSERT_LE(worst, ops::kInt8PairMax) << j;
    EXPECT_GE(largest, 64) << j;  // never as coarse as 7 bits
  }
}

// The AVX2 quantization of a pass's input must give the portable loop's bytes, scales and zero
// points, or a model's int8 results would depend on the processor.
TEST(Int8Gemm, Avx2QuantizationGivesThePortableBytes) {
  if (!ops::avx2_kernels()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(17);
  for (int k : {1, 7, 8, 31, 32, 33, 100, 768}) {
    SCOPED_TRACE(testing::Message() << "k " << k);
    const int m = 7, ldq = (k + 3) / 4 * 4;
    auto x = random_matrix(rng, static_cast<std::size_t>(m) * k);
    for (int p = 0; p < k; ++p) x[static_cast<std::size_t>(1) * k + p] = 0.0f;  // a row of zeros
    x[static_cast<std::size_t>(2) * k + k / 2] = std::numeric_limits<float>::quiet_NaN();
    x[static_cast<std::size_t>(3) * k] = -std::numeric_limits<float>::infinity();
    x[static_cast<std::size_t>(4) * k + k - 1] = 1e30f;  // dominates its row
    for (int p = 0; p < k; ++p) {
      x[static_cast<std::size_t>(5) * k + p] = std::fabs(x[static_cast<std::size_t>(5) * k + p]) + 0.25f;
      x[static_cast<std::size_t>(6) * k + p] = (p % 2 == 0 ? 3e38f : -3e38f);  // a range wider than FLT_MAX
    }
    std::vector<std::uint8_t> a(static_cast<std::size_t>(m) * ldq, 1), b(a.size(), 2);
    std::vector<float> sa(static_cast<std::size_t>(m)), sb(sa.size());
    std::vector<std::int32_t> za(sa.size(), -1), zb(sa.size(), -2);
    ops::portable::quantize_rows(x.data(), m, k, k, a.data(), ldq, sa.data(), za.data());
    ops::avx2::quantize_rows(x.data(), m, k, k, b.data(), ldq, sb.data(), zb.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(za, zb);
    for (int i = 0; i < m; ++i) {
      if (std::isnan(sa[static_cast<std::size_t>(i)])) {
        EXPECT_TRUE(std::isnan(sb[static_cast<std::size_t>(i)]));
      } else {
        EXPECT_EQ(sa[static_cast<std::size_t>(i)], sb[static_cast<std::size_t>(i)]);
      }
    }
    EXPECT_TRUE(std::isnan(sa[2]) && std::isnan(sa[3]));
    EXPECT_EQ(sa[1], 0.0f);
    EXPECT_EQ(za[5], 0);
    EXPECT_TRUE(std::isfinite(sa[6]) && sa[6] > 0.0f);
  }
}

TEST(Int8Gemm, QuantizesWeightsPerChannelSymmetricallyAndRowsWithAZeroPoint) {
  // Channel 0 spans [-2, 1]; channel 1 is all zero; channel 2's first pair (1, 1) would be
  // 127 + 127, so its scale widens to put the pair at 64 + 64.
  const float w[] = {-2.0f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.5f};
  const auto q = ops::quantize_weights(w, 3, 3, /*in_major=*/false);
  EXPECT_FLOAT_EQ(q.scales[0], 2.0f / 127.0f);
  EXPECT_EQ(q.weight(0, 0), -127);
  EXPECT_EQ(q.weight(0, 1), 64);  // 63.5 rounds to even
  EXPECT_EQ(q.weight(0, 2), 32);  // 31.75
  EXPECT_EQ(q.sums[0], -127 + 64 + 32);
  EXPECT_EQ(q.scales[1], 0.0f);
  EXPECT_EQ(q.weight(1, 0), 0);
  EXPECT_FLOAT_EQ(q.scales[2], 1.0f / 64.0f);
  EXPECT_EQ(q.weight(2, 0), 64);
  EXPECT_EQ(q.weight(2, 1), 64);
  EXPECT_EQ(q.weight(2, 2), 32);
  // Rows: zeros; one-signed (zero point 0, the largest at 255); both signs, the range [-3, 3]
  // over 255 steps with zero at 127.5, rounded to even (128).
  const std::vector<float> x = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 1.0f, 3.0f, -3.0f, 1.5f};
  const auto r = quantize(x, 3, 3, 4);
  EXPECT_EQ(r.scales[0], 0.0f);
  EXPECT_EQ(r.zero_points[0], 0);
  EXPECT_EQ(r.q[0], 0);
  EXPECT_FLOAT_EQ(r.scales[1], 2.0f / 255.0f);
  EXPECT_EQ(r.zero_points[1], 0);
  EXPECT_EQ(r.q[4], 0);
  EXPECT_EQ(r.q[5], 255);
  EXPECT_EQ(r.q[6], 128);  // 127.5
  EXPECT_EQ(r.q[7], 0);    // padding
  EXPECT_FLOAT_EQ(r.scales[2], 6.0f / 255.0f);
  EXPECT_EQ(r.zero_points[2], 128);
  EXPECT_EQ(r.q[8], 255);  // 128 + 128, clamped
  EXPECT_EQ(r.q[9], 0);
  EXPECT_EQ(r.q[10], 192);  // 63.75 -> 64, + 128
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


// Input groups: every kernel gives the portable loop's bits, on tiles of every height and a
// part-filled last column tile, with rows of zeros, one-signed rows and a NaN in one group;
// a row's result does not depend on the rows beside it; and one large input channel coarsens
// its own group only, where one scale per row coarsens every input.
TEST(Int8Gemm, InputGroupsGiveOneResultOnEveryKernelAndConfineALargeChannel) {
  std::mt19937 rng(17);
  const int m = 23, n = 150, k = 512, group = 128;
  auto x = random_matrix(rng, static_cast<std::size_t>(m) * k);
  for (int p = 0; p < k; ++p) x[static_cast<std::size_t>(2 * k + p)] = 0.0f;                 // a row of zeros
  for (int p = 0; p < k; ++p) x[static_cast<std::size_t>(3 * k + p)] = std::fabs(x[static_cast<std::size_t>(3 * k + p)]);
  x[static_cast<std::size_t>(4 * k + 300)] = std::nanf("");                                   // group 2 of row 4
  for (int i = 5; i < m; ++i) x[static_cast<std::size_t>(i) * k + 7] = 60.0f;               // a large channel
  const auto wf = random_matrix(rng, static_cast<std::size_t>(n) * k);
  const auto grouped = ops::quantize_weights(wf.data(), n, k, false, group);
  ASSERT_EQ(grouped.input_group, group);
  ASSERT_EQ(grouped.groups(), 4);
  EXPECT_EQ(ops::quantize_weights(wf.data(), n, k, false, 96).input_group, 0);  // does not divide k
  std::vector<float> want(static_cast<std::size_t>(m) * n);
  ops::qgemm(ops::Int8Kernel::kReference, nullptr, x.data(), m, k, grouped, want.data(), n);
  for (auto kernel : supported_kernels()) {
    SCOPED_TRACE(ops::int8_kernel_name(kernel));
    std::vector<float> y(want.size(), -1.0f);
    ops::qgemm(kernel, nullptr, x.data(), m, k, grouped, y.data(), n);
    EXPECT_EQ(0, std::memcmp(y.data(), want.data(), y.size() * sizeof(float)));  // NaN too
    // Row 9 alone.
    std::vector<float> alone(static_cast<std::size_t>(n));
    ops::qgemm(kernel, nullptr, x.data() + 9L * k, 1, k, grouped, alone.data(), n);
    EXPECT_EQ(0, std::memcmp(alone.data(), want.data() + 9L * n, alone.size() * sizeof(float)));
  }
  for (int j = 0; j < n; ++j) {
    EXPECT_EQ(want[static_cast<std::size_t>(2 * n + j)], 0.0f);
    EXPECT_TRUE(std::isnan(want[static_cast<std::size_t>(4 * n + j)]));
  }
  // The rows with the large channel, against the float product: grouped, only its group is
  // coarse (0.016 here, the weights' own rounding about 0.011 of it); with one scale per row,
  // every input is (0.028).
  const auto plain = ops::quantize_weights(wf.data(), n, k, false);
  std::vector<float> per_row(want.size()), ref(want.size());
  ops::qgemm(nullptr, x.data(), m, k, plain, per_row.data(), n);
  ops::sgemm_naive(false, true, m, n, k, 1.0f, x.data(), k, wf.data(), k, 0.0f, ref.data(), n);
  auto error = [&](const std::vector<float>& y) {
    double err = 0, norm = 0;
    for (std::size_t e = 5L * n; e < y.size(); ++e) {
      err += (y[e] - ref[e]) * (y[e] - ref[e]);
      norm += ref[e] * ref[e];
    }
    return std::sqrt(err / norm);
  };
  EXPECT_LT(error(want), 0.02);
  EXPECT_GT(error(per_row), 1.5 * error(want));
}

// The feed-forward unit as an int8 model runs it: the first product's input quantized ahead
// (Int8Input, as a LayerNorm pass does it, in blocks of rows), its output quantized for the
// second in its output step after bias and GELU, the second from that input. Every kernel,
// alone or on a team, gives the bits of the unfused products: quantizing inside qgemm from
// the float input, bias_activation in a pass of its own. A NaN and a row of zeros included.
TEST(Int8Gemm, InputsQuantizedAheadGiveTheBitsOfTheUnfusedProducts) {
  std::mt19937 rng(23);
  const int m = 29, h = 96, inner = 384, group = ops::kColumnBlock;
  auto x = random_matrix(rng, static_cast<std::size_t>(m) * h);
  for (int p = 0; p < h; ++p) x[static_cast<std::size_t>(3 * h + p)] = 0.0f;
  x[static_cast<std::size_t>(5 * h + 7)] = std::nanf("");
  const auto w1f = random_matrix(rng, static_cast<std::size_t>(inner) * h);
  const auto w2f = random_matrix(rng, static_cast<std::size_t>(h) * inner);
  // A large bias in one channel: its group's scale grows, the others' stay.
  auto b = random_matrix(rng, static_cast<std::size_t>(inner));
  b[200] = 40.0f;
  const auto w1 = ops::quantize_weights(w1f.data(), inner, h, false);
  const auto w2 = ops::quantize_weights(w2f.data(), h, inner, false, group);
  ASSERT_EQ(w2.input_group, group);
  const ops::Epilogue gelu{.bias = b.data(), .act = ops::Activation::kGeluErf};
  std::vector<float> mid(static_cast<std::size_t>(m) * inner), want(static_cast<std::size_t>(m) * h);
  ops::qgemm(ops::Int8Kernel::kReference, nullptr, x.data(), m, h, w1, mid.data(), inner);
  ops::bias_activation(mid.data(), b.data(), m, inner, ops::Activation::kGeluErf);
  ops::qgemm(ops::Int8Kernel::kReference, nullptr, mid.data(), m, inner, w2, want.data(), h);
  ops::ThreadTeam team(3);
  for (auto kernel : supported_kernels()) {
    for (ops::ThreadTeam* t : {static_cast<ops::ThreadTeam*>(nullptr), &team}) {
      SCOPED_TRACE(testing::Message() << ops::int8_kernel_name(kernel) << (t ? " team" : ""));
      ops::Int8Input in, next;
      in.shape(m, w1);
      for (int r0 = 0; r0 < m; r0 += 8) ops::quantize_input(x.data() + r0 * h, r0, std::min(8, m - r0), h, in);
      next.shape(m, w2);
      std::vector<float> fused_mid(mid.size(), -1.0f), y(want.size(), -1.0f);
      ops::qgemm(kernel, t, in, w1, fused_mid.data(), inner, &gelu, &next);
      EXPECT_EQ(0, std::memcmp(fused_mid.data(), mid.data(), mid.size() * sizeof(float)));
      ops::qgemm(kernel, t, next, w2, y.data(), h);
      EXPECT_EQ(0, std::memcmp(y.data(), want.data(), y.size() * sizeof(float)));
    }
  }
  for (int j = 0; j < h; ++j) EXPECT_TRUE(std::isnan(want[static_cast<std::size_t>(5 * h + j)]));
  // An input quantized for other weights, or a next product whose groups are not the blocks.
  ops::Int8Input wrong;
  wrong.shape(m, w2);
  EXPECT_THROW(ops::qgemm(nullptr, wrong, w1, mid.data(), inner), std::exception);
  ops::Int8Input per_row;
  per_row.shape(m, w1);
  EXPECT_THROW(ops::qgemm(nullptr, x.data(), m, h, w1, mid.data(), inner, &gelu, &per_row), std::exception);
}

}  // namespace

// ---- int8 models against fp32 ----

#include <fstream>
#include <nlohmann/json.hpp>

#include "encoder.hpp"

namespace {

namespace mt = models::transformer;
using nlohmann::json;


using engine_test::golden;
using engine_test::kGoldenDir;

std::vector<double> softmax(const std::vector<float>& logits) {
  double top = *std::max_element(logits.begin(), logits.end()), sum = 0;
  std::vector<double> p(logits.size());
  for (std::size_t i = 0; i < p.size(); ++i) sum += p[i] = std::exp(logits[i] - top);
  for (auto& v : p) v /= sum;
  return p;
}

std::unique_ptr<mt::Encoder> load(const json& entry, mt::Precision precision, int threads = 1) {
  const bool cls = entry.at("head") == "cls";
  return mt::Encoder::load(kGoldenDir + "/" + entry.at("dir").get<std::string>(),
                           cls ? mt::HeadKind::kSequenceClassification : mt::HeadKind::kNone, threads, precision);
}

class Int8Model : public testing::TestWithParam<std::string> {};

// What int8 changes in a model's output. The tiny models' hidden states are of order 1 after
// each LayerNorm, and each int8 product carries about 1% relative error, so:
//   classifiers: every label probability within kProbabilityTolerance of fp32's;
//   encoders without a classifier (tiny-bert, the masked LMs' encoders): the last hidden states
//   within kHiddenTolerance (root mean square over the sequence, relative to fp32's).
// Measured with the kernels of this machine (all give the same bits): at most 0.014
// (bart-nli-shared) and 0.022 (a masked LM's encoder).
constexpr double kProbabilityTolerance = 0.02;
constexpr double kHiddenTolerance = 0.05;

TEST_P(Int8Model, OutputsStayWithinTheStatedToleranceOfFp32) {
  const json& entry = golden(GetParam());
  auto fp32 = load(entry, mt::Precision::kFp32);
  auto int8 = load(entry, mt::Precision::kInt8);
  ASSERT_EQ(int8->precision(), mt::Precision::kInt8);
  auto ws32 = fp32->make_workspace();
  auto ws8 = int8->make_workspace();
  const int h = fp32->config().hidden_size;
  const bool types = fp32->config().type_vocab_size > 1;
  for (const auto& c : entry.at("cases")) {
    const auto ids = c.at("ids").get<std::vector<int>>();
    const auto type_ids = c.at("type_ids").get<std::vector<int>>();
    SCOPED_TRACE(testing::Message() << ids.size() << " tokens");
    const std::span<const int> t = types ? std::span<const int>(type_ids) : std::span<const int>();
    fp32->forward(ids, t, *ws32);
    int8->forward(ids, t, *ws8);
    if (fp32->head() == mt::HeadKind::kSequenceClassification) {
      std::vector<float> l32(static_cast<std::size_t>(fp32->num_labels())), l8(l32.size());
      fp32->classify(*ws32, l32.data());
      int8->classify(*ws8, l8.data());
      const auto p32 = softmax(l32), p8 = softmax(l8);
      for (std::size_t i = 0; i < p32.size(); ++i) EXPECT_NEAR(p8[i], p32[i], kProbabilityTolerance) << "label " << i;
      EXPECT_NE(l8, l32);  // the int8 path did run
    } else {
      double err = 0, norm = 0;
      for (std::size_t i = 0; i < ids.size() * static_cast<std::size_t>(h); ++i) {
        err += (ws8->hidden[i] - ws32->hidden[i]) * (ws8->hidden[i] - ws32->hidden[i]);
        norm += ws32->hidden[i] * ws32->hidden[i];
      }
      EXPECT_LT(std::sqrt(err / norm), kHiddenTolerance);
      EXPECT_GT(err, 0.0);
    }
  }
}

// int8 results depend on a row and the weights alone: a batch, a team of threads and the
// single pass give the same bits.
TEST_P(Int8Model, BatchedAndThreadedPassesGiveTheSinglePassBits) {
  const json& entry = golden(GetParam());
  auto enc = load(entry, mt::Precision::kInt8, /*threads=*/3);
  const bool types = enc->config().type_vocab_size > 1;
  std::vector<std::vector<int>> ids, type_ids;
  for (int len : {7, 19, 3, 30, 12, 25, 1, 16, 9, 2, 28, 5, 21, 13, 30, 4}) {
    std::vector<int> seq, seg;
    for (int i = 0; i < len; ++i) {
      seq.push_back(2 + (i * 31 + len * 7) % 60);
      seg.push_back(i < len / 2 ? 0 : 1);
    }
    seq.back() = 2;  // BART's classifier reads the state of the end of sequence, id 2
    ids.push_back(seq);
    type_ids.push_back(seg);
  }
  std::vector<std::span<const int>> id_spans(ids.begin(), ids.end()), type_spans;
  if (types) type_spans.assign(type_ids.begin(), type_ids.end());
  auto batch = enc->make_workspace(static_cast<int>(ids.size()) * 48, /*threads=*/3);
  enc->forward_batch(id_spans, type_spans, *batch, 32);
  auto alone = enc->make_workspace(0, /*threads=*/1);
  engine_test::expect_batch_matches_single_passes(*enc, ids, type_ids, *batch, *alone);
}

INSTANTIATE_TEST_SUITE_P(Models, Int8Model,
                         testing::Values("tiny-bert", "bert-mlm", "bert-nli", "roberta-nli", "roberta-mlm",
                                         "deberta-v3-nli", "deberta-v2-nli", "distilbert-nli", "electra-nli",
                                         "albert-nli", "distilbert-mlm", "modernbert-nli", "modernbert-mlm",
                                         "xlm-roberta-nli", "bart-nli-shared", "bart-nli-encoder",
                                         "bart-nli-decoder"),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& ch : n) if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
