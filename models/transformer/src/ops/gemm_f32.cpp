/*
 * Multiplies a row-major float matrix A by weights packed into panels of 16 channels, with a
 * portable or an AVX2 kernel. Packing comes first, through the PackedWeights constructor or, into
 * a caller's buffer, pack_panels. sgemm_packed then cuts C into blocks of columns, and of rows too
 * when a large product has few column blocks for its team, and hands each to the kernel as an
 * F32Block. The entry points without a kernel argument use the choice f32_kernel() makes once per
 * process, or sum in double when the backend is kNaive; those given a kernel run it as told.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ops/gemm.hpp"
#include "ops/gemm_f32_kernels.hpp"

namespace models::transformer::ops {

PackedWeights::PackedWeights(const float* w, int n, int k, bool in_major) : n_(n), k_(k) {
  constexpr int kAlign = 64 / sizeof(float);
  // One extra cache line of floats leaves room to move the start up to a 64-byte boundary. The
  // zero fill also pads the last panel: with n = 20 its lanes 4 to 15 are never written below, yet
  // kernels load them.
  storage_.assign(static_cast<std::size_t>(panels()) * k * kPanel + kAlign, 0.0f);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
  // Bytes to the next boundary, then floats: an address 16 past one gives 48 bytes, so 12 floats;
  // an aligned address gives 0 through the outer remainder.
  data_ = storage_.data() + (64 - address % 64) % 64 / sizeof(float);
  for (int t = 0; t < panels(); ++t) {
    float* out = data_ + static_cast<long>(t) * k * kPanel;
    const int channels = std::min(kPanel, n - t * kPanel);
    for (int p = 0; p < k; ++p) {
      for (int c = 0; c < channels; ++c) {
        const long j = static_cast<long>(t) * kPanel + c;
        out[static_cast<long>(p) * kPanel + c] = in_major ? w[static_cast<long>(p) * n + j] : w[j * k + p];
      }
    }
  }
}

// The portable kernel: a tile of up to kTileRows rows x 16 channels in GCC's generic vectors
// of 4 floats (SSE2 on x86-64, NEON on Arm), each element's sum built in input order (this
// file is compiled with -ffp-contract=off, so that no variant of the tile fuses a
// multiply-add another variant does not). 4 rows measured ahead of 3 and 2 on SSE2 (31, 30
// and 29 GFLOP/s on a Zen 3 core; the plain-array loop it replaced, 5), and Arm's 32
// registers hold them all.
namespace portable {

namespace {

constexpr int kTileRows = 4;
typedef float Vec4 __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) {
  Vec4 v;
  // memcpy lets p have any float alignment, which a cast to Vec4* would not, and breaks no
  // aliasing rule.
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof v); }

template <int R>
void tile(const float* a, long lda, const float* b, long ldb, int kc, float* c, long ldc, bool first) {
  constexpr int kPanel = PackedWeights::kPanel;
  constexpr int kVecs = kPanel / 4;
  Vec4 acc[R][kVecs];
  // With first set, C is not read, so it may hold anything; otherwise the sums continue from the
  // partial ones an earlier call stored there.
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < kVecs; ++v) acc[r][v] = first ? Vec4{} : load4(c + r * ldc + 4 * v);
  for (int p = 0; p < kc; ++p) {
    const float* bp = b + p * ldb;
    Vec4 w[kVecs];
    for (int v = 0; v < kVecs; ++v) w[v] = load4(bp + 4 * v);
    for (int r = 0; r < R; ++r) {
      const float x = a[r * lda + p];
      const Vec4 xv = {x, x, x, x};
      for (int v = 0; v < kVecs; ++v) acc[r][v] += xv * w[v];
    }
  }
  // All 16 columns of each row are written whatever the number of real channels, so c must have
  // room for a full panel.
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < kVecs; ++v) store4(c + r * ldc + 4 * v, acc[r][v]);
}

}  // namespace

#include "ops/gemm_f32_loops.inc"

}  // namespace portable

bool f32_kernel_supported(F32Kernel kernel) {
  switch (kernel) {
    case F32Kernel::kPortable:
      return true;
    case F32Kernel::kAvx2:
      // Both are needed, since the kernel is compiled with AVX2 and FMA enabled and would fault on
      // a CPU lacking either.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }
  return false;
}

const char* f32_kernel_name(F32Kernel kernel) {
  return kernel == F32Kernel::kAvx2 ? "avx2-fma" : "portable";
}

F32Kernel f32_kernel() {
  // The static initializer runs once, even with several threads calling, so later changes to the
  // variable have no effect. Only the exact value "portable" counts; with any other the CPU
  // decides.
  static const F32Kernel kernel = [] {
    const char* env = std::getenv("LLM_METRICS_KERNELS");
    const bool portable = env != nullptr && std::string_view(env) == "portable";
    const F32Kernel k = !portable && f32_kernel_supported(F32Kernel::kAvx2) ? F32Kernel::kAvx2 : F32Kernel::kPortable;
    spdlog::debug(std::string("float products on packed weights: ") + f32_kernel_name(k) + " kernel");
    return k;
  }();
  return kernel;
}

namespace {

// Support is not checked here: a caller naming kAvx2 must have asked f32_kernel_supported first.
void run_block(F32Kernel kernel, const PackedWeights& w, const F32Block& b) {
  if (kernel == F32Kernel::kAvx2) return avx2::f32_block(w, b);
  portable::f32_block(w, b);
}

// The reference: each element summed in double, as sgemm_naive.
void packed_naive(const float* a, int m, int lda, const PackedWeights& w, float* c, int ldc, const Epilogue* epilogue) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < w.n(); ++j) {
      double sum = 0.0;
      for (int p = 0; p < w.k(); ++p) sum += static_cast<double>(a[static_cast<long>(i) * lda + p]) * w.weight(j, p);
      c[static_cast<long>(i) * ldc + j] = static_cast<float>(sum);
    }
  }
  // Applied once over the whole of C after all sums are done, where the kernels apply it tile by
  // tile.
  if (epilogue != nullptr) bias_activation(c, epilogue->bias, m, w.n(), ldc, epilogue->act);
}

}  // namespace

// Gives the constructor's layout for a source with its own stride ld. out must hold n rounded up
// to a multiple of 16, times k floats; the padding lanes are written explicitly, because the
// buffer may hold old values.
void pack_panels(const float* x, int n, int k, int ld, bool in_major, float* out) {
  constexpr int kPanel = PackedWeights::kPanel;
  for (int t = 0; t * kPanel < n; ++t) {
    float* panel = out + static_cast<long>(t) * k * kPanel;
    const int channels = std::min(kPanel, n - t * kPanel);
    if (in_major) {
      for (int p = 0; p < k; ++p) {
        float* to = panel + static_cast<long>(p) * kPanel;
        std::copy_n(x + static_cast<long>(p) * ld + t * kPanel, channels, to);
        std::fill(to + channels, to + kPanel, 0.0f);
      }
      continue;
    }
    for (int c = 0; c < channels; ++c) {
      const float* row = x + static_cast<long>(t * kPanel + c) * ld;
      for (int p = 0; p < k; ++p) panel[static_cast<long>(p) * kPanel + c] = row[p];
    }
    for (int c = channels; c < kPanel; ++c)
      for (int p = 0; p < k; ++p) panel[static_cast<long>(p) * kPanel + c] = 0.0f;
  }
}

void sgemm_panels(F32Kernel kernel, const float* a, int m, int lda, int k, const Panels& b, int n, float* c,
                  int ldc) {
  if (kernel == F32Kernel::kAvx2) return avx2::f32_panels(a, m, lda, k, b, n, c, ldc);
  portable::f32_panels(a, m, lda, k, b, n, c, ldc);
}

void sgemm_panels(const float* a, int m, int lda, int k, const Panels& b, int n, float* c, int ldc) {
  if (gemm_backend() != GemmBackend::kNaive) return sgemm_panels(f32_kernel(), a, m, lda, k, b, n, c, ldc);
  constexpr int kPanel = PackedWeights::kPanel;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      // Channel 18 is lane 2 of panel 1; its successive inputs then lie row_stride apart.
      const float* bj = b.data + (j / kPanel) * b.panel_stride + j % kPanel;
      double sum = 0.0;
      for (int p = 0; p < k; ++p) sum += static_cast<double>(a[static_cast<long>(i) * lda + p]) * bj[p * b.row_stride];
      c[static_cast<long>(i) * ldc + j] = static_cast<float>(sum);
    }
  }
}

void sgemm_packed_block(F32Kernel kernel, const float* a, int m, int lda, const PackedWeights& w, int j0, int j1,
                        float* c, int ldc) {
  F32Block b;
  b.a = a;
  b.lda = lda;
  b.m = m;
  b.j0 = j0;
  // j1 may run past the last channel, so a caller can step by a fixed width. The epilogue stays
  // null, leaving C with the plain products.
  b.j1 = std::min(j1, w.n());
  b.c = c;
  b.ldc = ldc;
  run_block(kernel, w, b);
}

void sgemm_packed(ThreadTeam* team, const float* a, int m, int lda, const PackedWeights& w, float* c, int ldc,
                  const Epilogue* epilogue) {
  if (m <= 0 || w.n() <= 0) return;
  if (gemm_backend() == GemmBackend::kNaive) return packed_naive(a, m, lda, w, c, ldc, epilogue);
  const F32Kernel kernel = f32_kernel();
  const int n = w.n(), k = w.k();
  const int col_blocks = (n + kColumnBlock - 1) / kColumnBlock;
  // Below about a million multiply-adds per block, waking the team costs more than it saves.
  constexpr long kMinWork = 1L << 20;
  const int threads = team == nullptr ? 1 : team->size();
  // With 128-column blocks and k = 768 a row costs 98304 multiply-adds per block, so sharing
  // starts at 11 rows.
  const bool share = threads > 1 && static_cast<long>(m) * kColumnBlock * k >= kMinWork;
  // A team gets at least two tasks a thread, the rows cut into blocks of whole tiles when the
  // column blocks alone are too few; every task still carries a million multiply-adds or so.
  int row_blocks = 1;
  if (share && col_blocks < 2 * threads) {
    const int tile_rows = 24;  // whole tiles of both kernels (6 and 4 rows)
    const long min_rows = std::max<long>(tile_rows, kMinWork / (static_cast<long>(kColumnBlock) * std::max(k, 1)));
    // Rounded up: 8 threads and 4 column blocks want 4 row blocks, making 16 tasks. The clamp
    // below lowers that when m has too few rows, but not under 1.
    const int want = (2 * threads + col_blocks - 1) / col_blocks;
    row_blocks = static_cast<int>(std::clamp<long>(m / min_rows, 1, want));
  }
  const int tiles = (m + 23) / 24;
  const int rows_per_block = (tiles + row_blocks - 1) / row_blocks * 24;
  // Rounding to whole tiles can leave fewer blocks than planned, so they are counted again. For m
  // = 100 and 4 blocks, 5 tiles give 48 rows a block and 3 blocks (48, 48, 4); a fourth would
  // start at row 144 with a negative row count.
  row_blocks = (m + rows_per_block - 1) / rows_per_block;
  auto task = [&](int t, int) {
    // Tasks run through the column blocks of one row block before the next: with 4 column blocks,
    // task 6 is column block 2 of row block 1.
    const int cb = t % col_blocks, rb = t / col_blocks;
    F32Block b;
    const int i0 = rb * rows_per_block;
    b.a = a + static_cast<long>(i0) * lda;
    b.lda = lda;
    b.m = std::min(rows_per_block, m - i0);
    b.j0 = cb * kColumnBlock;
    b.j1 = std::min(n, b.j0 + kColumnBlock);
    // Only the rows are offset, as the kernel indexes columns from j0 itself. The tasks'
    // rectangles of C do not overlap, so they need no locking and each element gets the epilogue
    // once.
    b.c = c + static_cast<long>(i0) * ldc;
    b.ldc = ldc;
    b.epilogue = epilogue;
    run_block(kernel, w, b);
  };
  const int tasks = col_blocks * row_blocks;
  if (!share || tasks == 1) {
    for (int t = 0; t < tasks; ++t) task(t, 0);
  } else {
    team->run(tasks, task);
  }
}

}  // namespace models::transformer::ops
