// The matrix product every layer of the encoder is built on, behind one small interface so
// that the BLAS library is confined to gemm_openblas.cpp and a plain loop can check it.
//
// All matrices are row-major. C[m x n] = alpha * op(A) * op(B) + beta * C, where op(A) is
// A [m x k] (lda >= k) or, with trans_a, the transpose of A stored [k x m] (lda >= m); the
// same for B. Weights of nn.Linear are stored [out x in], so y = x W^T is
// sgemm(false, true, rows, out, in, 1, x, in, W, in, 0, y, out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/kernels.hpp"
#include "ops/thread_team.hpp"

namespace models::transformer::ops {

enum class GemmBackend { kOpenBlas, kNaive };

void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

// Compact form for dense operands (lda = columns of the stored A, and so on).
inline void sgemm(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                  const float* b, float beta, float* c) {
  sgemm(trans_a, trans_b, m, n, k, alpha, a, trans_a ? m : k, b, trans_b ? k : n, beta, c, n);
}

// The two implementations, callable directly so that tests can compare them.
void sgemm_openblas(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                    int lda, const float* b, int ldb, float beta, float* c, int ldc);
void sgemm_naive(bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc);

// The backend sgemm() uses: OpenBLAS unless the environment sets LLM_METRICS_GEMM=naive.
// Read once, on first use, and logged.
GemmBackend gemm_backend();

// Threads of one forward pass when a model's load options leave it open; <= 0 means the
// machine's cores. This is a default read when a model is loaded, never a BLAS setting:
// OpenBLAS itself always runs single-threaded (set once, when it is opened, before any
// product), and a pass that has several threads shares its products out over its own
// ThreadTeam, so passes running at once cannot disturb each other.
void set_gemm_threads(int threads);
int gemm_threads();

std::string gemm_description();

// The row block in which OpenBLAS's single-threaded kernels round every row the same way
// (its M register tile; 24 on Haswell-class cores), found once by comparing products of a few
// sizes; 1 for the reference loop; 0 when no block up to 96 rows does (batches are then only
// equal to rounding).
int row_tile();  // "openblas, 8 threads per pass"

// The encoder's dense products: C computed in blocks of kColumnBlock columns (the same blocks
// whatever the team), the blocks spread over `team` (may be null). With m a multiple of
// row_tile(), every element then rounds in a way that depends only on its row of A, its
// column of B and the sizes (n, k): not on m, not on the other rows, not on the threads. So a
// sequence scored alone, in a batch with others, or by a pass with several threads gives the
// same bits, provided the caller pads its rows to the tile.
inline constexpr int kColumnBlock = 128;

// What a product does to each column block of its output as soon as the block is computed,
// while it is in cache and on the thread that computed it: C[r][c] = act(C[r][c] + bias[c])
// (bias_activation's arithmetic, element by element: the same bits as a pass of its own).
struct Epilogue {
  const float* bias = nullptr;  // [n] or null
  Activation act = Activation::kIdentity;
};

void sgemm(ThreadTeam* team, bool trans_a, bool trans_b, int m, int n, int k, float alpha, const float* a,
           int lda, const float* b, int ldb, float beta, float* c, int ldc, const Epilogue* epilogue = nullptr);

// The B operand of a float product as panels of kPanel channels: channel 16t + c's input p at
// data[t * panel_stride + p * row_stride + c]. Packed weights are one such layout (panels k
// rows of kPanel floats, back to back); a head's values inside a pass's Q, K, V rows are
// another, read in place (panel t: dimensions [16t, 16t + 16), input p: the value row p).
struct Panels {
  const float* data = nullptr;
  long panel_stride = 0;
  long row_stride = 16;
};

// ---- float products on weights packed at load ----
//
// A dense layer's float weights, packed once when the model is loaded into the layout the
// product's kernel reads: panels of kPanel output channels, each panel k rows of kPanel
// floats (input p of channels [16t, 16t + 16) side by side), 64-byte aligned, zero past n.
// No product then repacks a panel (a BLAS library packs its B operand on every call: about
// an eighth of a base-size pass). The packed panels replace the float matrix: no copy of
// the weights in another layout is kept beside them.
//
// Every element of a product is one chain of fused multiply-adds over p = 0, 1, ..., k - 1,
// started from zero (the portable build: multiplies and adds, in the same order), whatever
// the element's place in the kernel's register tile, the rows run with it, the K blocks the
// kernel walks in (a block's partial sums are stored as floats and reloaded, which rounds
// nothing) or the threads. A row's result thus depends only on that row and the weights.
class PackedWeights {
 public:
  static constexpr int kPanel = 16;
  PackedWeights() = default;
  // W stored [n x k] (nn.Linear's layout) or, with in_major, [k x n].
  PackedWeights(const float* w, int n, int k, bool in_major);
  PackedWeights(const PackedWeights&) = delete;
  PackedWeights& operator=(const PackedWeights&) = delete;
  PackedWeights(PackedWeights&&) = default;  // the buffer moves, so data_ stays inside it
  PackedWeights& operator=(PackedWeights&&) = default;

  int n() const { return n_; }
  int k() const { return k_; }
  int panels() const { return (n_ + kPanel - 1) / kPanel; }
  // Panel t: k x kPanel floats.
  const float* panel(int t) const { return data_ + static_cast<long>(t) * k_ * kPanel; }
  float weight(int j, int p) const { return panel(j / kPanel)[static_cast<long>(p) * kPanel + j % kPanel]; }
  std::size_t bytes() const { return static_cast<std::size_t>(panels()) * k_ * kPanel * sizeof(float); }
  Panels view() const { return Panels{data_, static_cast<long>(k_) * kPanel, kPanel}; }

 private:
  int n_ = 0;
  int k_ = 0;
  std::vector<float> storage_;  // data_ is its first 64-byte aligned float
  float* data_ = nullptr;
};

enum class F32Kernel {
  kPortable,  // plain loops (4 rows x 16 channels a tile)
  kAvx2,      // AVX2 with FMA: 6 rows x 16 channels in twelve registers
};
// The kernel sgemm_packed() uses: AVX2 with FMA where the processor has both, unless
// LLM_METRICS_KERNELS=portable.
F32Kernel f32_kernel();
bool f32_kernel_supported(F32Kernel kernel);
const char* f32_kernel_name(F32Kernel kernel);

// C[m x n] = A W^T (A [m x k], rows lda apart), written, not accumulated, with the epilogue
// applied to each tile of rows as it is finished (bias_activation's arithmetic, so the same
// bits as a pass of its own). The work is spread over `team` (may be null) in column blocks
// of kColumnBlock and, for tall products, in blocks of rows too: no element's rounding
// depends on how. With LLM_METRICS_GEMM=naive, the reference loop.
void sgemm_packed(ThreadTeam* team, const float* a, int m, int lda, const PackedWeights& w, float* c, int ldc,
                  const Epilogue* epilogue = nullptr);
// One kernel on rows [0, m) and channels [j0, j1) (j0 a multiple of kColumnBlock), on this
// thread, without the epilogue: for the tests and the benchmarks.
void sgemm_packed_block(F32Kernel kernel, const float* a, int m, int lda, const PackedWeights& w, int j0, int j1,
                        float* c, int ldc);

// ---- float products of a pass's own activations (attention's scores and context) ----
//
// out = X's n channels of k inputs as panels (PackedWeights' layout): ceil(n / kPanel) panels
// of k x kPanel floats, the last padded with zeros. X is [n x k] (rows ld apart) or, with
// in_major, [k x n]. Packing a head's keys this way makes Q K^T a product on panels, as X W^T
// is on packed weights.
void pack_panels(const float* x, int n, int k, int ld, bool in_major, float* out);
inline long packed_panel_floats(int n, int k) { return static_cast<long>((n + 15) / 16) * 16 * k; }

// C[m x n] = A B, A [m x k] rows lda apart, B the panels (every panel that holds one of the n
// channels readable whole, past n too). Each element is one chain of fused multiply-adds over
// p = 0, ..., k - 1 from zero, the chain sgemm_packed builds: a row's result depends only on
// that row and B, not on m, the rows run with it or where the panels live. On this thread;
// with LLM_METRICS_GEMM=naive, the reference loop.
void sgemm_panels(const float* a, int m, int lda, int k, const Panels& b, int n, float* c, int ldc);
// The same with a given kernel (tests compare the rows' bits).
void sgemm_panels(F32Kernel kernel, const float* a, int m, int lda, int k, const Panels& b, int n, float* c, int ldc);

// ---- int8 products ----
//
// A dense layer's weights quantized once, at load, per output channel and symmetrically to
// [-127, 127] (scale: the channel's largest |w| / 127, widened where a pair of same-signed
// weights would add to more than kInt8PairMax, below; on trained checkpoints by a factor of
// 1.27 at the median channel, a third of a bit), and its input quantized per row on the fly,
// asymmetrically to 8 bits: q = round(x / s) + z in [0, 255], the row's range
// [min(x, 0), max(x, 0)] over 255 steps, so that zero is exact (z an integer). Unsigned inputs
// are what the processors' int8 multiplies take (AVX2's maddubs, VNNI's vpdpbusd), so no
// kernel moves signs about; and a row whose values lean to one side (after GELU, most do) gets
// up to twice the resolution of a symmetric 8-bit range. On nli-deberta-v3-xsmall's 600
// parity pairs this moved the entailment probability's mean difference from fp32 from 0.0103
// (symmetric 8-bit inputs and weights) to 0.0070, the largest from 0.22 to 0.17.
//
// Products accumulate sum q w in int32, exactly (k * 255 * 127 stays far below 2^31 for any
// layer width), so every kernel below gives the same accumulators; the zero point comes out
// as z * (the channel's weight sum), exactly too, and the float result
// (acc - z * sum) * (row scale * channel scale) is one rounding of one product. A row's
// result therefore depends only on that row and the weights: not on the kernel, the other
// rows of a batch or the threads.
// The quantized ranges: inputs in [0, kInt8InputMax]; weights in [-127, 127], and in each
// pair of inputs (2i, 2i + 1) two weights of one sign add to at most kInt8PairMax. AVX2's
// multiply adds such a pair of products into a saturating int16, which then never saturates:
// kInt8InputMax * kInt8PairMax <= 32767.
inline constexpr int kInt8InputMax = 255;
inline constexpr int kInt8PairMax = 128;
static_assert(kInt8InputMax * kInt8PairMax <= 32767);

struct Int8Weights {
  // Channels are packed in tiles of kTile: for tile t and group g of 4 inputs, 4 * kTile bytes
  // hold channel t * kTile + c's inputs [4g, 4g + 4) at [4c, 4c + 4). Channels past n and inputs
  // past k are zero.
  static constexpr int kTile = 16;
  int n = 0;         // output channels
  int k = 0;         // inputs
  int k_groups = 0;  // k rounded up to a multiple of 4, over 4
  std::vector<std::int8_t> packed;
  std::vector<float> scales;       // [n]
  std::vector<std::int32_t> sums;  // [n]: each channel's sum of int8 weights
  // Inputs per quantization group of an input row, or 0 for one group (one scale and zero
  // point per row). With groups, each group of a row gets its own scale and zero point, and
  // each group's int32 sum its own dequantization; the groups' results are added in float, in
  // order. For a product whose inputs carry a few large channels (DeBERTa's GELU outputs), a
  // large value then coarsens its own group only, not its whole row.
  // The weights too get a scale per channel and group (scales then holds 1, or NaN for a
  // channel that is not finite).
  int input_group = 0;
  std::vector<std::int32_t> group_sums;  // [groups][scales.size()]: each channel's weight sum per group
  std::vector<float> group_scales;       // [groups][scales.size()]

  // The quantized weight of channel j, input p (for tests and the reference loop).
  int weight(int j, int p) const {
    const long g = p / 4;
    return packed[static_cast<std::size_t>(((j / kTile) * static_cast<long>(k_groups) + g) * 4 * kTile +
                                           (j % kTile) * 4 + p % 4)];
  }
  int padded_k() const { return 4 * k_groups; }
  int groups() const { return input_group > 0 ? k / input_group : 1; }
};

// Quantizes W, stored [n x k] (nn.Linear's layout) or, with in_major, [k x n]; input_group
// (above) is used where it is a multiple of 4 that divides k into at least two groups, else
// ignored.
Int8Weights quantize_weights(const float* w, int n, int k, bool in_major, int input_group = 0);

// A pass's input, quantized per row (above): q[i][0, k) in [0, 255], q[i][k, ldq) = 0,
// x[i][p] ~ (q[i][p] - zero_points[i]) * scales[i]. A row of zeros has scale 0 and q = z = 0.
// A row holding NaN or an infinity gets the scale NaN and q = z = 0, so that its products are
// NaN as in float (and, in quantize_weights, a channel likewise).
void quantize_rows(const float* x, int m, int k, int ldx, std::uint8_t* q, int ldq, float* scales,
                   std::int32_t* zero_points);

enum class Int8Kernel {
  kReference,   // portable loops
  kAvx2,        // AVX2: _mm256_maddubs_epi16, pairs into int16 then int32 (4 rows x 16 channels)
  kAvxVnni,     // AVX-VNNI: vpdpbusd, four products straight into int32 (6 x 16)
  kAvx512Vnni,  // AVX-512 VNNI: vpdpbusd on 512-bit registers (8 rows x 32 channels)
};
// The kernel qgemm() uses: the fastest the processor has, unless LLM_METRICS_KERNELS=portable.
Int8Kernel int8_kernel();
bool int8_kernel_supported(Int8Kernel kernel);
const char* int8_kernel_name(Int8Kernel kernel);

// acc[i][j - j0] = sum_p q[i][p] * W[j][p] (the zero points not taken out) for rows [0, m)
// and channels [j0, j1), q quantized by quantize_rows with ldq >= w.padded_k(); j0 a multiple
// of Int8Weights::kTile.
void igemm_s32(Int8Kernel kernel, const std::uint8_t* q, int ldq, int m, const Int8Weights& w, int j0, int j1,
               std::int32_t* acc, int ldacc);

// A product's input quantized ahead of the product, by the step that computes it (a LayerNorm
// pass, the product before it in its output step), in the layout qgemm quantizes into: row i's
// bytes at q[i * ldq], its group g's scale and zero point at [i * groups + g]. The same bytes
// as qgemm's own quantization, so a product gives the same bits from either. Quantizing where
// the values are made saves a pass over them that reads them back from memory, and is shared
// out over the team that made them.
struct Int8Input {
  int m = 0;
  int k = 0;
  int ldq = 0;
  int group = 0;  // inputs per group (Int8Weights::input_group); 0: one per row
  int groups = 1;
  std::vector<std::uint8_t> q;
  std::vector<float> scales;
  std::vector<std::int32_t> zero_points;
  // Shaped for m rows of w's input. The buffers only grow, so a warm pass allocates nothing.
  void shape(int rows, const Int8Weights& w);
};
// Rows [r0, r0 + rows) of the input, x pointing at row r0 (rows ldx apart), quantized into
// `in`, every group of each.
void quantize_input(const float* x, int r0, int rows, int ldx, Int8Input& in);

// y[m x n] = x W^T through int8: rows quantized, products over `team` in the column blocks of
// the float product (kColumnBlock), each element (acc - z * sum) * (row scale * channel scale)
// (with input groups, the sum over the groups of that, in order).
// With `next`, shaped for the product this output feeds, whose input groups are the column
// blocks (next->group == kColumnBlock): the output, after the epilogue, is also quantized
// into it, a tile of rows at a time as the tile is finished, in cache, on its thread.
void qgemm(ThreadTeam* team, const float* x, int m, int ldx, const Int8Weights& w, float* y, int ldy,
           const Epilogue* epilogue = nullptr, Int8Input* next = nullptr);
// The same from an input quantized ahead (in.m rows).
void qgemm(ThreadTeam* team, const Int8Input& in, const Int8Weights& w, float* y, int ldy,
           const Epilogue* epilogue = nullptr, Int8Input* next = nullptr);
// The same with a given kernel (tests compare them: all give the same bits).
void qgemm(Int8Kernel kernel, ThreadTeam* team, const float* x, int m, int ldx, const Int8Weights& w, float* y,
           int ldy, const Epilogue* epilogue = nullptr, Int8Input* next = nullptr);
void qgemm(Int8Kernel kernel, ThreadTeam* team, const Int8Input& in, const Int8Weights& w, float* y, int ldy,
           const Epilogue* epilogue = nullptr, Int8Input* next = nullptr);

}  // namespace models::transformer::ops
