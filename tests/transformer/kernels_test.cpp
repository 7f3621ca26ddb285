// The BLAS product against the plain loop, and the fused loops against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "encoder.hpp"
#include "layers/self_attention.hpp"
#include "engine_test_support.hpp"
#include "ops/gemm.hpp"
#include "ops/kernels.hpp"

namespace ops = models::transformer::ops;
namespace mt = models::transformer;

namespace {

using engine_test::random_matrix;

// Runs both products on the same operands and compares the whole of C, over the four transpose
// combinations and with alpha and beta away from their trivial values.
TEST(Gemm, OpenBlasMatchesTheReferenceLoop) {
  struct Case {
    bool ta, tb;
    int m, n, k;
    int pad;  // extra columns of every stored operand, to exercise the leading dimensions
    float alpha, beta;
  };
  const Case cases[] = {
      {false, false, 7, 5, 3, 0, 1.0f, 0.0f},   {false, true, 33, 17, 64, 0, 1.0f, 0.0f},
      {true, false, 16, 9, 31, 2, 0.5f, 1.0f},  {true, true, 1, 128, 40, 3, 1.0f, 0.25f},
      {false, true, 128, 128, 64, 5, 0.125f, 0.0f},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ta << c.tb << " " << c.m << "x" << c.n << "x" << c.k);
    // A is stored m x k, or k x m when transposed, and the padding widens its rows. The third case
    // (m 16, n 9, k 31, pad 2, A transposed) stores A as 31 x 18, B as 31 x 11 and C as 16 x 11.
    const int a_rows = c.ta ? c.k : c.m, a_cols = (c.ta ? c.m : c.k) + c.pad;
    const int b_rows = c.tb ? c.n : c.k, b_cols = (c.tb ? c.k : c.n) + c.pad;
    const int ldc = c.n + c.pad;
    auto a = random_matrix(rng, static_cast<std::size_t>(a_rows * a_cols));
    auto b = random_matrix(rng, static_cast<std::size_t>(b_rows * b_cols));
    auto c0 = random_matrix(rng, static_cast<std::size_t>(c.m * ldc));
    // Both products must start from the same C, since beta 1 and 0.25 add its old contents to the
    // result.
    auto c1 = c0;
    ops::sgemm_naive(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.data(), a_cols, b.data(), b_cols, c.beta, c0.data(), ldc);
    ops::sgemm_openblas(c.ta, c.tb, c.m, c.n, c.k, c.alpha, a.data(), a_cols, b.data(), b_cols, c.beta, c1.data(), ldc);
    // The tolerance is absolute near zero and relative for large values. The loop also covers the
    // padding columns of C, so a stray write there by one product shows up as a difference.
    for (std::size_t i = 0; i < c0.size(); ++i) ASSERT_NEAR(c0[i], c1[i], 1e-4f * (1.0f + std::fabs(c0[i]))) << i;
  }
}

// The dense products of a pass must round each row the same whether it runs alone, in a
// batch of other rows, or with the columns shared over a team: that is what makes a batched
// or multi-threaded pass give exactly a single pass's result.
TEST(Gemm, DenseProductRoundsEachRowTheSameWhateverTheRowsAndThreads) {
  const int tile = ops::row_tile();
  ASSERT_GT(tile, 0);
  struct Case {
    bool tb;
    int n, k;
  };
  const Case cases[] = {{false, 2304, 768}, {false, 768, 3072}, {true, 3, 768}, {true, 770, 64}};
  std::mt19937 rng(5);
  ops::ThreadTeam team(4);
  // The row ranges below start and end on multiples of the tile, and the last one, 2 to 10 tiles,
  // ends exactly at this height.
  const int tall = 10 * tile;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "x" << c.k << (c.tb ? " (B transposed)" : ""));
    const auto a = random_matrix(rng, static_cast<std::size_t>(tall) * c.k);
    const auto b = random_matrix(rng, static_cast<std::size_t>(c.n) * c.k);
    // B holds n * k values either way: n rows of k when transposed, otherwise k rows of n, so only
    // the leading dimension changes.
    const int ldb = c.tb ? c.k : c.n;
    std::vector<float> ref(static_cast<std::size_t>(tall) * c.n);
    // The reference bits: all rows in one call, without a team.
    ops::sgemm(nullptr, false, c.tb, tall, c.n, c.k, 1.0f, a.data(), c.k, b.data(), ldb, 0.0f, ref.data(), c.n);
    for (ops::ThreadTeam* t : {static_cast<ops::ThreadTeam*>(nullptr), &team}) {
      for (auto [start, m] : {std::pair{0, tile}, std::pair{tile, 3 * tile}, std::pair{2 * tile, 8 * tile}}) {
        SCOPED_TRACE(testing::Message() << "rows " << start << ".." << start + m << (t ? " on a team" : ""));
        std::vector<float> part(static_cast<std::size_t>(m) * c.n);
        ops::sgemm(t, false, c.tb, m, c.n, c.k, 1.0f, a.data() + static_cast<long>(start) * c.k, c.k, b.data(), ldb,
                   0.0f, part.data(), c.n);
        // Exact equality on purpose, as a tolerance would hide a row that rounds differently. Row
        // 0 of the part is row `start` of the reference.
        ASSERT_TRUE(std::equal(part.begin(), part.end(), ref.begin() + static_cast<long>(start) * c.n));
      }
    }
    // And all of it is the product to rounding.
    std::vector<float> plain(ref.size());
    ops::sgemm_naive(false, c.tb, tall, c.n, c.k, 1.0f, a.data(), c.k, b.data(), ldb, 0.0f, plain.data(), c.n);
    // Rounding error grows with the number of terms summed, so the bound scales with sqrt(k):
    // about 0.0016 for k = 64 and 0.011 for k = 3072.
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(ref[i], plain[i], 2e-4f * std::sqrt(static_cast<float>(c.k)));
  }
}

// The float product on weights packed at load: the layout holds the weights of either stored
// form; each kernel gives the product to rounding and rounds every element the same whatever
// the rows run with it, their place in a tile, the threads and the K blocks (k past one
// block, channels past a whole panel, rows past a whole tile); and the fused bias and
// activation give the bits of the product followed by bias_activation.
TEST(PackedGemm, EachKernelRoundsEveryRowTheSameWhateverTheRowsAndThreads) {
  struct Case {
    int n, k;
  };
  const Case cases[] = {{2304, 768}, {768, 3072}, {770, 64}, {3, 5}, {40, 300}};
  std::vector<ops::F32Kernel> kernels = {ops::F32Kernel::kPortable};
  if (ops::f32_kernel_supported(ops::F32Kernel::kAvx2)) kernels.push_back(ops::F32Kernel::kAvx2);
  std::mt19937 rng(17);
  ops::ThreadTeam team(4);
  const int tall = 61, pad = 3;  // rows; extra columns of A and C
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "x" << c.k);
    const auto a = random_matrix(rng, static_cast<std::size_t>(tall) * (c.k + pad));
    const auto w = random_matrix(rng, static_cast<std::size_t>(c.n) * c.k);
    std::vector<float> in_major(w.size());
    for (int j = 0; j < c.n; ++j)
      for (int p = 0; p < c.k; ++p) in_major[static_cast<std::size_t>(p) * c.n + j] = w[static_cast<std::size_t>(j) * c.k + p];
    const ops::PackedWeights packed(w.data(), c.n, c.k, false), packed_t(in_major.data(), c.n, c.k, true);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(packed.panel(0)) % 64, 0u);
    for (int j = 0; j < c.n; ++j)
      for (int p = 0; p < c.k; ++p) {
        ASSERT_EQ(packed.weight(j, p), w[static_cast<std::size_t>(j) * c.k + p]);
        ASSERT_EQ(packed_t.weight(j, p), w[static_cast<std::size_t>(j) * c.k + p]);
      }
    const int lda = c.k + pad, ldc = c.n + pad;
    std::vector<float> plain(static_cast<std::size_t>(tall) * c.n);
    ops::sgemm_naive(false, true, tall, c.n, c.k, 1.0f, a.data(), lda, w.data(), c.k, 0.0f, plain.data(), c.n);
    for (const ops::F32Kernel kernel : kernels) {
      SCOPED_TRACE(ops::f32_kernel_name(kernel));
      std::vector<float> ref(static_cast<std::size_t>(tall) * ldc, -1.0f);
      for (int j0 = 0; j0 < c.n; j0 += ops::kColumnBlock)
        ops::sgemm_packed_block(kernel, a.data(), tall, lda, packed, j0, j0 + ops::kColumnBlock, ref.data(), ldc);
      for (int i = 0; i < tall; ++i)
        for (int j = 0; j < c.n; ++j)
          ASSERT_NEAR(ref[static_cast<std::size_t>(i) * ldc + j], plain[static_cast<std::size_t>(i) * c.n + j],
                      2e-4f * std::sqrt(static_cast<float>(c.k)));
      for (auto [start, m] : {std::pair{0, 1}, std::pair{5, 7}, std::pair{1, 13}, std::pair{24, 37}}) {
        SCOPED_TRACE(testing::Message() << "rows " << start << ".." << start + m);
        std::vector<float> part(static_cast<std::size_t>(m) * ldc, -1.0f);
        for (int j0 = 0; j0 < c.n; j0 += ops::kColumnBlock)
          ops::sgemm_packed_block(kernel, a.data() + static_cast<long>(start) * lda, m, lda, packed_t, j0,
                                  j0 + ops::kColumnBlock, part.data(), ldc);
        for (int i = 0; i < m; ++i)
          ASSERT_TRUE(std::equal(part.begin() + static_cast<long>(i) * ldc, part.begin() + static_cast<long>(i) * ldc + c.n,
                                 ref.begin() + static_cast<long>(start + i) * ldc));
      }
      if (kernel != ops::f32_kernel()) continue;
      // The product as the layers run it: alone and over a team (which also cuts the rows);
      // with LLM_METRICS_GEMM=naive, the reference loop's.
      const bool naive = ops::gemm_backend() == ops::GemmBackend::kNaive;
      const std::vector<float> bias = random_matrix(rng, static_cast<std::size_t>(c.n));
      for (const ops::Activation act : {ops::Activation::kIdentity, ops::Activation::kGeluErf, ops::Activation::kGeluTanh}) {
        std::vector<float> want(ref);
        for (int i = 0; naive && i < tall; ++i)
          std::copy_n(plain.begin() + static_cast<long>(i) * c.n, c.n, want.begin() + static_cast<long>(i) * ldc);
        ops::bias_activation(want.data(), bias.data(), tall, c.n, ldc, act);
        const ops::Epilogue epilogue{.bias = bias.data(), .act = act};
        for (ops::ThreadTeam* t : {static_cast<ops::ThreadTeam*>(nullptr), &team}) {
          std::vector<float> got(static_cast<std::size_t>(tall) * ldc, -1.0f);
          ops::sgemm_packed(t, a.data(), tall, lda, packed, got.data(), ldc, &epilogue);
          for (int i = 0; i < tall; ++i)
            ASSERT_TRUE(std::equal(got.begin() + static_cast<long>(i) * ldc, got.begin() + static_cast<long>(i) * ldc + c.n,
                                   want.begin() + static_cast<long>(i) * ldc))
                << "row " << i << (t ? " on a team" : "");
        }
      }
    }
  }
  // No inputs: the product is zero, then the epilogue.
  const ops::PackedWeights none(nullptr, 20, 0, false);
  const float bias[20] = {1.5f};
  const ops::Epilogue epilogue{.bias = bias, .act = ops::Activation::kIdentity};
  std::vector<float> c(3 * 20, -1.0f);
  const float no_inputs[1] = {};
  ops::sgemm_packed(nullptr, no_inputs, 3, 0, none, c.data(), 20, &epilogue);
  EXPECT_EQ(c[0], 1.5f);
  EXPECT_EQ(c[59], 0.0f);
}

// Products of a pass's own activations on the same kernels: B as panels packed from either
// layout, or read in place with a row stride (a head's values), gives the bits of the product
// on packed weights, row by row whatever the rows run with it.
TEST(PackedGemm, ActivationPanelsGiveThePackedProductsBits) {
  struct Case {
    int n, k;
  };
  const Case cases[] = {{96, 64}, {61, 64}, {64, 96}, {8, 5}, {37, 16}};
  std::vector<ops::F32Kernel> kernels = {ops::F32Kernel::kPortable};
  if (ops::f32_kernel_supported(ops::F32Kernel::kAvx2)) kernels.push_back(ops::F32Kernel::kAvx2);
  std::mt19937 rng(23);
  const int tall = 31, pad = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << "x" << c.k);
    const int ld = c.k + pad, ld_t = ((c.n + 15) / 16 * 16) + pad;  // the in-major copy: whole panels a row
    const auto w = random_matrix(rng, static_cast<std::size_t>(c.n) * ld);
    std::vector<float> w_t(static_cast<std::size_t>(c.k) * ld_t, 7.0f);
    for (int j = 0; j < c.n; ++j)
      for (int p = 0; p < c.k; ++p) w_t[static_cast<std::size_t>(p) * ld_t + j] = w[static_cast<std::size_t>(j) * ld + p];
    std::vector<float> dense(static_cast<std::size_t>(c.n) * c.k);
    for (int j = 0; j < c.n; ++j) std::copy_n(w.begin() + static_cast<long>(j) * ld, c.k, dense.begin() + static_cast<long>(j) * c.k);
    const ops::PackedWeights packed(dense.data(), c.n, c.k, false);
    std::vector<float> from_rows(static_cast<std::size_t>(ops::packed_panel_floats(c.n, c.k)), -1.0f),
        from_cols(from_rows.size(), -1.0f);
    ops::pack_panels(w.data(), c.n, c.k, ld, false, from_rows.data());
    ops::pack_panels(w_t.data(), c.n, c.k, ld_t, true, from_cols.data());
    ASSERT_TRUE(std::equal(from_rows.begin(), from_rows.end(), packed.panel(0)));
    ASSERT_TRUE(std::equal(from_cols.begin(), from_cols.end(), packed.panel(0)));
    const auto a = random_matrix(rng, static_cast<std::size_t>(tall) * (c.k + pad));
    const int lda = c.k + pad, ldc = c.n + pad;
    std::vector<float> plain(static_cast<std::size_t>(tall) * c.n);
    ops::sgemm_naive(false, true, tall, c.n, c.k, 1.0f, a.data(), lda, dense.data(), c.k, 0.0f, plain.data(), c.n);
    // In place: panel t at column 16t of the in-major rows (past n, columns the product ignores).
    const ops::Panels in_place{w_t.data(), 16, ld_t};
    for (const ops::F32Kernel kernel : kernels) {
      SCOPED_TRACE(ops::f32_kernel_name(kernel));
      std::vector<float> ref(static_cast<std::size_t>(tall) * ldc, -1.0f);
      for (int j0 = 0; j0 < c.n; j0 += ops::kColumnBlock)
        ops::sgemm_packed_block(kernel, a.data(), tall, lda, packed, j0, j0 + ops::kColumnBlock, ref.data(), ldc);
      for (const ops::Panels& b : {packed.view(), ops::Panels{from_cols.data(), 16L * c.k, 16}, in_place}) {
        for (auto [start, m] : {std::pair{0, tall}, std::pair{3, 1}, std::pair{7, 13}}) {
          SCOPED_TRACE(testing::Message() << "rows " << start << ".." << start + m << ", rows of B " << b.row_stride << " apart");
          std::vector<float> got(static_cast<std::size_t>(m) * ldc, -2.0f);
          ops::sgemm_panels(kernel, a.data() + static_cast<long>(start) * lda, m, lda, c.k, b, c.n, got.data(), ldc);
          for (int i = 0; i < m; ++i) {
            ASSERT_TRUE(std::equal(got.begin() + static_cast<long>(i) * ldc, got.begin() + static_cast<long>(i) * ldc + c.n,
                                   ref.begin() + static_cast<long>(start + i) * ldc));
            ASSERT_EQ(got[static_cast<std::size_t>(i) * ldc + c.n], -2.0f) << "wrote past n";
          }
        }
      }
      for (int i = 0; i < tall; ++i)
        for (int j = 0; j < c.n; ++j)
          ASSERT_NEAR(ref[static_cast<std::size_t>(i) * ldc + j], plain[static_cast<std::size_t>(i) * c.n + j],
                      2e-4f * std::sqrt(static_cast<float>(c.k)));
    }
  }
}

// A head's attention with its scores, terms, softmax and context fused a block of rows at a
// time, against softmax((Q K^T + terms) * scale) V in double; each row of the context is the
// same when the head's other query rows change (what makes batches and threads exact).
TEST(Attention, FusedHeadMatchesItsDefinitionRowByRow) {
  std::mt19937 rng(29);
  for (int dh : {8, 16, 64}) {
    for (int n : {1, 5, 24, 25, 61}) {
      SCOPED_TRACE(testing::Message() << "dh " << dh << ", " << n << " tokens");
      const int h = 3 * dh, ld = 3 * h;  // the head in the middle of three, Q K V side by side
      auto qkv = random_matrix(rng, static_cast<std::size_t>(n) * ld);
      const auto bias = random_matrix(rng, static_cast<std::size_t>(n) * n);
      const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
      std::vector<float> scratch(static_cast<std::size_t>(mt::attend_scratch_floats(n, dh)) + 1);
      auto run = [&](const std::vector<float>& in) {
        std::vector<float> ctx(static_cast<std::size_t>(n) * h, 5.0f);
        mt::HeadTask t;
        t.n = n;
        t.dh = dh;
        t.q = in.data() + dh;
        t.k = t.q + h;
        t.v = t.q + 2 * h;
        t.ld = ld;
        t.ctx = ctx.data() + dh;
        t.ldc = h;
        // One float past the start, so that the scratch is not already aligned.
        mt::attend_head(t, scale, scratch.data() + 1, [&](int i0, int rows, float* s, int lds) {
          for (int i = i0; i < i0 + rows; ++i)
            for (int j = 0; j < n; ++j) s[static_cast<long>(i - i0) * lds + j] += bias[static_cast<std::size_t>(i) * n + j];
        });
        return ctx;
      };
      const auto ctx = run(qkv);
      for (int i = 0; i < n; ++i) {
        const float* q = qkv.data() + static_cast<long>(i) * ld + dh;
        std::vector<double> p(static_cast<std::size_t>(n));
        double mx = -1e300, sum = 0.0;
        for (int j = 0; j < n; ++j) {
          double dot = 0.0;
          for (int d = 0; d < dh; ++d) dot += double(q[d]) * qkv[static_cast<std::size_t>(j) * ld + dh + h + d];
          p[static_cast<std::size_t>(j)] = (dot + bias[static_cast<std::size_t>(i) * n + j]) * scale;
          mx = std::max(mx, p[static_cast<std::size_t>(j)]);
        }
        for (auto& v : p) sum += v = std::exp(v - mx);
        for (int d = 0; d < dh; ++d) {
          double want = 0.0;
          for (int j = 0; j < n; ++j) want += p[static_cast<std::size_t>(j)] / sum * qkv[static_cast<std::size_t>(j) * ld + dh + 2 * h + d];
          ASSERT_NEAR(ctx[static_cast<std::size_t>(i) * h + dh + d], want, 2e-5) << "row " << i << ", dimension " << d;
        }
        // Only the head's own columns are written.
        ASSERT_EQ(ctx[static_cast<std::size_t>(i) * h], 5.0f);
        ASSERT_EQ(ctx[static_cast<std::size_t>(i) * h + 2 * dh], 5.0f);
      }
      // Other queries: every row keeps its bits.
      auto other = qkv;
      for (int i = 0; i < n; i += 2)
        for (int d = 0; d < dh; ++d) other[static_cast<std::size_t>(i) * ld + dh + d] += 1.0f;
      const auto ctx2 = run(other);
      for (int i = 1; i < n; i += 2)
        ASSERT_TRUE(std::equal(ctx.begin() + static_cast<long>(i) * h, ctx.begin() + static_cast<long>(i + 1) * h,
                               ctx2.begin() + static_cast<long>(i) * h)) << "row " << i;
    }
  }
}

TEST(ThreadTeam, RunsEveryTaskOnceAndRethrowsTheFirstFailure) {
  ops::ThreadTeam team(3);
  // The same team is used again for 20 rounds, and 37 tasks do not divide evenly among 3 threads.
  for (int round = 0; round < 20; ++round) {
    std::vector<int> hits(37, 0);
    team.run(37, [&](int task, int thread) {
      // A failed ASSERT returns from the lambda only, so the task's hit stays 0 and the comparison
      // after the run fails too.
      ASSERT_GE(thread, 0);
      ASSERT_LT(thread, 3);
      // No lock is needed: every task has its own element, so two threads meet on one only if a
      // task runs twice.
      ++hits[static_cast<std::size_t>(task)];
    });
    EXPECT_EQ(hits, std::vector<int>(37, 1));
  }
  EXPECT_THROW(team.run(10, [](int task, int) {
    if (task == 7) throw std::runtime_error("task 7");
  }),
               std::runtime_error);
  int after = 0;
  team.run(1, [&](int, int) { ++after; });  // still usable after a failure
  EXPECT_EQ(after, 1);
}

// The AVX2/FMA build of the loops against the portable one, on ragged sizes (tails of every
// vector width) and values spanning the activations' ranges.
TEST(Kernels, Avx2BuildAgreesWithThePortableOne) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2 and FMA here";
  std::mt19937 rng(11);
  // The largest difference, absolute where the portable value is below 1 in size and relative
  // above: 4 against 4.000004 counts as about 1e-6.
  auto close = [](const std::vector<float>& a, const std::vector<float>& b, float tol) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]) / std::max(1.0f, std::fabs(a[i])));
    return worst <= tol;
  };
  for (int cols : {1, 7, 8, 9, 31, 64, 100, 768, 3073}) {
    SCOPED_TRACE(testing::Message() << cols << " columns");
    const int rows = 5;
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    auto x = random_matrix(rng, n);
    // A spread of 4 reaches the flat tails of the activations as well as their curved middle.
    for (auto& v : x) v *= 4.0f;
    const auto bias = random_matrix(rng, static_cast<std::size_t>(cols));
    const auto residual = random_matrix(rng, n);
    const auto gamma = random_matrix(rng, static_cast<std::size_t>(cols));
    const auto beta = random_matrix(rng, static_cast<std::size_t>(cols));
    for (auto act : {ops::Activation::kGeluErf, ops::Activation::kGeluTanh, ops::Activation::kTanh, ops::Activation::kSilu,
                     ops::Activation::kRelu, ops::Activation::kIdentity}) {
      // The loops work in place, so each build gets its own copy of x.
      auto a = x, b = x;
      ops::portable::bias_activation(a.data(), bias.data(), rows, cols, act);
      ops::avx2::bias_activation(b.data(), bias.data(), rows, cols, act);
      EXPECT_TRUE(close(a, b, 2e-6f)) << "activation " << static_cast<int>(act);
    }
    {
      auto a = x, b = x;
      // With 1 column the value equals its row's mean and the variance is 0, so only the epsilon
      // keeps the division finite.
      ops::portable::bias_residual_layernorm(a.data(), bias.data(), residual.data(), gamma.data(), beta.data(), rows, cols, 1e-12f);
      ops::avx2::bias_residual_layernorm(b.data(), bias.data(), residual.data(), gamma.data(), beta.data(), rows, cols, 1e-12f);
      EXPECT_TRUE(close(a, b, 2e-6f)) << "layer norm";
    }
    {
      auto a = x, b = x;
      ops::portable::softmax_rows(a.data(), rows, cols, cols, 0.125f);
      ops::avx2::softmax_rows(b.data(), rows, cols, cols, 0.125f);
      EXPECT_TRUE(close(a, b, 2e-6f)) << "softmax";
    }
    {
      const int out = 3;
      const auto w = random_matrix(rng, static_cast<std::size_t>(out) * cols);
      std::vector<float> a(static_cast<std::size_t>(rows) * out), b(a.size());
      ops::portable::dot_rows(x.data(), rows, w.data(), out, cols, a.data());
      ops::avx2::dot_rows(x.data(), rows, w.data(), out, cols, b.data());
      // Each output sums `cols` products, so the tolerance grows with sqrt(cols), to about 5.5e-4
      // at 3073 columns.
      EXPECT_TRUE(close(a, b, 1e-5f * std::sqrt(static_cast<float>(cols)))) << "dot rows";
    }
  }
}

// The two forms differ by about 1.5e-4 at x = 1 and 4e-4 at x = 3, far beyond the 1e-6 tolerance,
// so swapping them fails. A null bias adds nothing.
TEST(Kernels, GeluForms) {
  struct Case {
    float x, erf_form, tanh_form;
  };
  const Case cases[] = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.8413447f, 0.8411920f}, {-1.0f, -0.1586553f, -0.1588080f},
                        {3.0f, 2.9959502f, 2.9963627f}};
  for (const auto& c : cases) {
    float a = c.x, b = c.x;
    ops::bias_activation(&a, nullptr, 1, 1, ops::Activation::kGeluErf);
    ops::bias_activation(&b, nullptr, 1, 1, ops::Activation::kGeluTanh);
    EXPECT_NEAR(a, c.erf_form, 1e-6f) << c.x;
    EXPECT_NEAR(b, c.tanh_form, 1e-6f) << c.x;
  }
}

// Recomputes each row in double from the untouched x, while the kernel overwrites its copy y.
TEST(Kernels, ResidualLayerNormMatchesItsDefinition) {
  std::mt19937 rng(5);
  const int rows = 3, cols = 50;
  auto x = random_matrix(rng, rows * cols), res = random_matrix(rng, rows * cols);
  auto bias = random_matrix(rng, cols), gamma = random_matrix(rng, cols), beta = random_matrix(rng, cols);
  auto y = x;
  ops::bias_residual_layernorm(y.data(), bias.data(), res.data(), gamma.data(), beta.data(), rows, cols, 1e-5f);
  for (int r = 0; r < rows; ++r) {
    std::vector<double> v(cols);
    double mean = 0, var = 0;
    for (int c = 0; c < cols; ++c) mean += v[c] = double(x[r * cols + c]) + bias[c] + res[r * cols + c];
    mean /= cols;
    for (double t : v) var += (t - mean) * (t - mean);
    // The variance divides by the column count, not by one less, and the epsilon is added to it
    // inside the square root.
    var /= cols;
    for (int c = 0; c < cols; ++c) {
      EXPECT_NEAR(y[r * cols + c], (v[c] - mean) / std::sqrt(var + 1e-5) * gamma[c] + beta[c], 1e-5);
    }
  }
}

TEST(Kernels, SoftmaxOfScaledRowsIsStable) {
  std::vector<float> x{1000.0f, 1001.0f, 1002.0f, -5.0f, 0.0f, 5.0f};
  ops::softmax_rows(x.data(), 2, 3, 3, 0.5f);
  // Scaled by 0.5 the first row is 500, 500.5, 501, whose exponentials overflow a float. Relative
  // to the row's maximum they are exp(-1), exp(-0.5) and 1.
  const double e0 = std::exp(-1.0), e1 = std::exp(-0.5);
  EXPECT_NEAR(x[0], e0 / (e0 + e1 + 1), 1e-6);
  EXPECT_NEAR(x[2], 1 / (e0 + e1 + 1), 1e-6);
  EXPECT_NEAR(x[3] + x[4] + x[5], 1.0, 1e-6);
}

TEST(DebertaBuckets, ExactNearOddAndLogarithmicFar) {
  // Up to the mid-point every distance is its own bucket; the function is odd (so the p2c
  // gather of the reference code uses the c2p index) and never leaves the span.
  for (int d = -300; d <= 300; ++d) {
    const int b = models::transformer::deberta_bucket(d, 256, 512);
    EXPECT_EQ(models::transformer::deberta_bucket(-d, 256, 512), -b);
    // 128 is half the span of 256; beyond it several distances share a bucket.
    if (std::abs(d) <= 128) {
      EXPECT_EQ(b, d);
    }
    EXPECT_LT(std::abs(b), 256);
  }
  // Small tables, as in the test models: mid 4, positions up to 64.
  const int want[] = {0, 1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6};  // from the reference formula
  // Distances 0 to 4 keep their own bucket, 5 to 10 share bucket 5, and 11 to 16 share bucket 6.
  for (int d = 0; d <= 16; ++d) EXPECT_EQ(models::transformer::deberta_bucket(d, 8, 64), want[d]) << d;
}

}  // namespace

namespace {

TEST(Kernels, FastErfAgreesWithStdErf) {
  float worst = 0.0f;
  // Both functions get the same x, so the rounding that builds up in the loop variable does not
  // affect the comparison.
  for (float x = -7.0f; x <= 7.0f; x += 0.001f) worst = std::max(worst, std::fabs(ops::fast_erf(x) - std::erf(x)));
  EXPECT_LT(worst, 1e-6f);
}

}  // namespace

namespace {

TEST(Kernels, FastExpAgreesWithStdExp) {
  float worst = 0.0f;
  for (float x = -87.0f; x <= 10.0f; x += 0.01f) {
    // The error is relative because the results run from about 1.6e-38 at -87, just above the
    // smallest normal float, to about 22026 at 10.
    worst = std::max(worst, std::fabs(ops::fast_exp(x) - std::exp(x)) / std::exp(x));
  }
  EXPECT_LT(worst, 5e-7f);
  // Far below the range an exact zero is not required, only a result under 1e-37; infinity or NaN
  // would fail.
  EXPECT_EQ(ops::fast_exp(-1000.0f) < 1e-37f, true);
}

}  // namespace
