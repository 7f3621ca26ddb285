// Forward-pass throughput of the encoder: the shared tiny-bert, and random-weight models of
// bert-base and deberta-v3-base shape (built in memory), at sequence length 128, batch 1, with
// 1, 2 and all threads per pass (each pass's own team; OpenBLAS itself runs single-threaded). Counters: tokens/s, pairs/s (one pair = one forward pass) and the
// achieved GFLOP/s of the whole pass (2 FLOP per multiply-add, the count of the notes).
// With --base-models=DIR, also each model directory under DIR (the random-weight base-size
// DistilBERT, ELECTRA, ALBERT, ModernBERT and BART that
// tools/transformer_reference/make_base_models.py writes), loaded as a user loads a checkpoint,
// at 128 tokens, batch 1, one thread: BM_Arch/<directory name>.
//
// With --int8-error=FILE (a file of transformer_e2e_bench --dump-inputs: a model directory and
// the inputs of every FRANK pair), no benchmark: int8 against fp32 on every input, beneath the
// probability, where a random-weight model's output hardly varies: the last hidden states'
// error (root mean square relative to fp32's), and the logits' error against their spread.
//
//   transformer_bench --benchmark_filter=BertBase
//   transformer_bench --base-models=build/base-models --benchmark_filter=Arch
//   transformer_bench --int8-error=build/inputs/deberta-v3-base-record.json
#include <benchmark/benchmark.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <numeric>
#include <fstream>
#include <cmath>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include "base_shapes.hpp"
#include "encoder.hpp"
#include "layers/self_attention.hpp"
#include "ops/gemm.hpp"
#include "models/transformer/models.hpp"

namespace mt = models::transformer;

namespace {

// A safetensors image with every tensor of `shapes`, filled with small random values.
std::vector<std::uint8_t> random_safetensors(const bench::Shapes& shapes) {
  std::size_t data_bytes = 0;
  const std::string h = bench::safetensors_header(shapes, data_bytes);
  std::vector<std::uint8_t> out(8 + h.size() + data_bytes);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(h.size()) >> (8 * i));
  std::memcpy(out.data() + 8, h.data(), h.size());
  std::uint32_t state = 1;
  bench::fill_random(reinterpret_cast<float*>(out.data() + 8 + h.size()), data_bytes / 4, state);
  return out;
}

std::unique_ptr<mt::Encoder> synthetic(bool deberta, int threads, mt::Precision precision = mt::Precision::kFp32) {
  auto config = mt::ModelConfig::from_json_text(bench::base_model_config(deberta).dump(),
                                                deberta ? "deberta-v3-base shape" : "bert-base shape");
  return mt::Encoder::create(config, mt::SafeTensors::from_bytes(random_safetensors(bench::base_model_shapes(deberta))),
                             mt::HeadKind::kSequenceClassification, threads, precision);
}

int threads_of(std::int64_t arg) {
  return arg == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(arg);
}

// One encoder per (shape, threads per pass, precision), built on first use.
const mt::Encoder& cached(bool deberta, int threads, mt::Precision precision = mt::Precision::kFp32) {
  static std::map<std::tuple<bool, int, mt::Precision>, std::unique_ptr<mt::Encoder>> encoders;
  auto& e = encoders[{deberta, threads, precision}];
  if (!e) e = synthetic(deberta, threads, precision);
  return *e;
}

double forward_flops(const mt::ModelConfig& c, int n) {
  const double h = c.hidden_size, i = c.intermediate_size, L = c.num_layers;
  double per_layer = 2.0 * n * (4 * h * h + 2 * h * i) + 2.0 * 2.0 * n * n * h;
  if (c.relative_attention) per_layer += 2.0 * 2.0 * n * (2.0 * n) * h;  // c2p and p2c bands
  return per_layer * L;
}

void run(benchmark::State& state, const mt::Encoder& enc) {
  const int n = static_cast<int>(state.range(0));
  const int threads = enc.threads_per_pass();
  std::vector<int> ids(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = 5 + (i * 37) % 200;
  auto ws = enc.make_workspace();
  float logits[8];
  for (auto _ : state) {
    enc.forward(ids, {}, *ws);
    if (enc.head() == mt::HeadKind::kSequenceClassification) enc.classify(*ws, logits);
    benchmark::DoNotOptimize(ws->hidden.data());
  }
  state.counters["threads"] = threads;
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pairs/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"] = benchmark::Counter(forward_flops(enc.config(), n) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TinyBert(benchmark::State& state) {
  static auto enc = mt::Encoder::load(std::string(LLM_METRICS_TEST_DATA_DIR) + "/models/tiny-bert", mt::HeadKind::kNone);
  run(state, *enc);
}

void BM_BertBase(benchmark::State& state) {
  run(state, cached(/*deberta=*/false, threads_of(state.range(1))));
}

void BM_DebertaV3Base(benchmark::State& state) {
  run(state, cached(/*deberta=*/true, threads_of(state.range(1))));
}

// Batched passes on one thread: `batch` sequences of `length` tokens in one pass; pairs/s
// against batch 1 is what batching gains (weights read once per batch, taller products).
void run_batch(benchmark::State& state, const mt::Encoder& enc) {
  const int n = static_cast<int>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  std::vector<std::vector<int>> ids(static_cast<std::size_t>(batch), std::vector<int>(static_cast<std::size_t>(n)));
  for (int b = 0; b < batch; ++b) {
    for (int i = 0; i < n; ++i) ids[static_cast<std::size_t>(b)][static_cast<std::size_t>(i)] = 5 + (i * 37 + b) % 200;
  }
  std::vector<std::span<const int>> spans(ids.begin(), ids.end());
  auto ws = enc.make_workspace(batch * enc.max_tokens());
  std::vector<float> logits(static_cast<std::size_t>(batch) * 8);
  for (auto _ : state) {
    enc.forward_batch(spans, {}, *ws);
    enc.classify_batch(*ws, logits.data());
    benchmark::DoNotOptimize(logits.data());
  }
  state.counters["pairs/s"] = benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"] = benchmark::Counter(batch * forward_flops(enc.config(), n) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BertBaseBatch(benchmark::State& state) { run_batch(state, cached(/*deberta=*/false, 1)); }
void BM_DebertaV3BaseBatch(benchmark::State& state) { run_batch(state, cached(/*deberta=*/true, 1)); }
// The same with int8 encoder layers (GFLOP/s counts the same operations, now int8 ones).
void BM_BertBaseBatchInt8(benchmark::State& state) { run_batch(state, cached(false, 1, mt::Precision::kInt8)); }
void BM_DebertaV3BaseBatchInt8(benchmark::State& state) { run_batch(state, cached(true, 1, mt::Precision::kInt8)); }

// The int8 product of the same shape on one thread, by kernel (0 portable, 1 AVX2 maddubs,
// 2 AVX-VNNI, 3 AVX-512 VNNI): the int32 accumulators alone (igemm_s32), and with the input's
// quantization and the dequantization (qgemm, the machine's kernel, as dense() runs it).
void BM_Int8Product128x3072x768(benchmark::State& state) {
  const auto kernel = static_cast<mt::ops::Int8Kernel>(state.range(0));
  if (!mt::ops::int8_kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  const int m = 128, n = 3072, k = 768;
  std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(n) * k);
  std::uint32_t seed = 7;
  bench::fill_random(a.data(), a.size(), seed);
  bench::fill_random(b.data(), b.size(), seed);
  const auto w = mt::ops::quantize_weights(b.data(), n, k, false);
  std::vector<std::uint8_t> q(static_cast<std::size_t>(m) * w.padded_k());
  std::vector<float> scales(static_cast<std::size_t>(m));
  std::vector<std::int32_t> zero_points(static_cast<std::size_t>(m));
  mt::ops::quantize_rows(a.data(), m, k, k, q.data(), w.padded_k(), scales.data(), zero_points.data());
  std::vector<std::int32_t> acc(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    for (int j0 = 0; j0 < n; j0 += mt::ops::kColumnBlock) {
      mt::ops::igemm_s32(kernel, q.data(), w.padded_k(), m, w, j0, std::min(n, j0 + mt::ops::kColumnBlock),
                         acc.data() + j0, n);
    }
    benchmark::DoNotOptimize(acc.data());
  }
  state.SetLabel(mt::ops::int8_kernel_name(kernel));
  state.counters["GOP/s"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// qgemm of m rows on one thread, the weights quantized in groups of `group` inputs (0: one
// scale per channel).
void run_qgemm(benchmark::State& state, int m, int n, int k, int group) {
  std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(n) * k),
      c(static_cast<std::size_t>(m) * n);
  std::uint32_t seed = 7;
  bench::fill_random(a.data(), a.size(), seed);
  bench::fill_random(b.data(), b.size(), seed);
  const auto w = mt::ops::quantize_weights(b.data(), n, k, false, group);
  for (auto _ : state) {
    mt::ops::qgemm(nullptr, a.data(), m, k, w, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(mt::ops::int8_kernel_name(mt::ops::int8_kernel()));
  state.counters["GOP/s"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Qgemm128x3072x768(benchmark::State& state) { run_qgemm(state, 128, 3072, 768, 0); }

// The feed-forward output product (128 rows, 768 channels, 3072 inputs: DeBERTa's GELU
// outputs) through qgemm on one thread; arg: inputs per quantization group (0: one per row).
void BM_QgemmFeedForwardOut(benchmark::State& state) {
  run_qgemm(state, 128, 768, 3072, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_QgemmFeedForwardOut)->Arg(0)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

// The largest product of a bert-base layer alone (128 x 3072 x 768), against the peak.
void BM_Sgemm128x3072x768(benchmark::State& state) {
  const int threads = threads_of(state.range(0));
  mt::ops::ThreadTeam team(threads);
  const int m = 128, n = 3072, k = 768;
  std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(n) * k, 0.25f),
      c(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    mt::ops::sgemm(&team, false, true, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["threads"] = threads;
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// What one hand-off of a pass's team costs: run() of one empty task per thread, from the
// call to the return once every helper has woken, taken its task and reported back. A
// bart-large pass hands off about 230 times (some ten products and loops in each of its 24
// layers), so this times 230 is the pass's hand-off cost at that team size.
void BM_ThreadTeamHandOff(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  mt::ops::ThreadTeam team(threads);
  std::vector<long> seen(static_cast<std::size_t>(threads), 0);
  for (auto _ : state) {
    team.run(threads, [&](int task, int) { ++seen[static_cast<std::size_t>(task)]; });
  }
  benchmark::DoNotOptimize(seen.data());
  state.counters["threads"] = threads;
}
BENCHMARK(BM_ThreadTeamHandOff)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The ceilings of the products on this core: each product's own instructions with every
// operand in a register, 8 independent accumulators, nothing loaded or stored, one thread.
// Arg 0: the AVX2 int8 kernel's step (maddubs into int16 pairs, madd by ones into int32, add),
// the limit of an exact int32 sum of 8-bit inputs; arg 1: maddubs and a 16-bit add alone,
// the instruction's own peak, which no exact sum of 8-bit inputs reaches (two of its outputs
// can overflow int16); arg 2: fp32 FMA, the float products' limit, measured the same way so
// that the ratio of the two does not depend on the clock the core runs at. Counted as the
// products count theirs: 2 OPs per multiply-add. Each accumulator has its own input: with one
// shared input the compiler computes a single product per step and the loop claims twice the
// peak.
#if defined(__x86_64__)
constexpr int kPeakSteps = 1 << 16;

// 6 products per step from 3 inputs and 2 weights (named variables, not arrays, so that GCC
// keeps every one in a register: a spill is a load and a store the real kernel does not
// have); 6 in flight cover maddubs' latency.
template <bool kExact>
__attribute__((target("avx2"))) void int8_peak_steps(__m256i* out) {
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0;
  const __m256i a0 = _mm256_set1_epi8(1), a1 = _mm256_set1_epi8(2), a2 = _mm256_set1_epi8(3);
  __m256i b0 = _mm256_set1_epi8(-2), b1 = _mm256_set1_epi8(3);
  const __m256i ones = _mm256_set1_epi16(1);
// (a macro: a lambda would not take the function's instruction set)
#define LLM_METRICS_PEAK_STEP(c, a, b)                                                              \
  c = kExact ? _mm256_add_epi32(c, _mm256_madd_epi16(_mm256_maddubs_epi16(a, b), ones)) \
             : _mm256_add_epi16(c, _mm256_maddubs_epi16(a, b))
  for (int s = 0; s < kPeakSteps; ++s) {
    // The empty asm makes the weights look new on every step, so nothing is hoisted.
    asm volatile("" : "+x"(b0), "+x"(b1));
    LLM_METRICS_PEAK_STEP(c0, a0, b0);
    LLM_METRICS_PEAK_STEP(c1, a1, b0);
    LLM_METRICS_PEAK_STEP(c2, a2, b0);
    LLM_METRICS_PEAK_STEP(c3, a0, b1);
    LLM_METRICS_PEAK_STEP(c4, a1, b1);
    LLM_METRICS_PEAK_STEP(c5, a2, b1);
  }
  out[0] = c0, out[1] = c1, out[2] = c2, out[3] = c3, out[4] = c4, out[5] = c5;
#undef LLM_METRICS_PEAK_STEP
}

// 8 chains of FMA (latency 3 to 5, two a cycle), from 4 inputs and 2 weights.
__attribute__((target("avx2,fma"))) void fma_peak_steps(__m256* out) {
  __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  const __m256 a0 = _mm256_set1_ps(1.0f), a1 = _mm256_set1_ps(1.25f), a2 = _mm256_set1_ps(1.5f),
               a3 = _mm256_set1_ps(1.75f);
  __m256 b0 = _mm256_set1_ps(1e-7f), b1 = _mm256_set1_ps(2e-7f);
  for (int s = 0; s < kPeakSteps; ++s) {
    asm volatile("" : "+x"(b0), "+x"(b1));
    c0 = _mm256_fmadd_ps(a0, b0, c0);
    c1 = _mm256_fmadd_ps(a1, b0, c1);
    c2 = _mm256_fmadd_ps(a2, b0, c2);
    c3 = _mm256_fmadd_ps(a3, b0, c3);
    c4 = _mm256_fmadd_ps(a0, b1, c4);
    c5 = _mm256_fmadd_ps(a1, b1, c5);
    c6 = _mm256_fmadd_ps(a2, b1, c6);
    c7 = _mm256_fmadd_ps(a3, b1, c7);
  }
  out[0] = c0, out[1] = c1, out[2] = c2, out[3] = c3, out[4] = c4, out[5] = c5, out[6] = c6, out[7] = c7;
}

void BM_ProductPeakAvx2(benchmark::State& state) {
  if (!mt::ops::int8_kernel_supported(mt::ops::Int8Kernel::kAvx2) || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("no AVX2 and FMA here");
    return;
  }
  const int kind = static_cast<int>(state.range(0));
  alignas(32) float out[8 * 8];
  for (auto _ : state) {
    if (kind == 0) int8_peak_steps<true>(reinterpret_cast<__m256i*>(out));
    if (kind == 1) int8_peak_steps<false>(reinterpret_cast<__m256i*>(out));
    if (kind == 2) fma_peak_steps(reinterpret_cast<__m256*>(out));
    benchmark::DoNotOptimize(out);
  }
  static const char* const kLabels[] = {"int8 maddubs+madd+add (exact int32)", "int8 maddubs+add16 (instruction peak)",
                                        "fp32 FMA"};
  state.SetLabel(kLabels[kind]);
  const double per_step = kind == 2 ? 2.0 * 8 * 8 : 2.0 * 32 * 6;
  state.counters["GOP/s"] = benchmark::Counter(per_step * kPeakSteps * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProductPeakAvx2)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
#endif

// The dense products of a base-size layer alone, on one thread (CPU time): rows m (tokens of
// a batch) times the weights W [n x k] of the attention projections and output (768 x 768),
// the feed-forward input (3072 x 768) and output (768 x 3072). kernel 0: OpenBLAS on the
// stored weights in the in-major copy the layers kept before packing, as the layers called
// it (column blocks of kColumnBlock); 1: the packed weights' kernel (ops::sgemm_packed);
// 2: the portable build of that kernel. GFLOP/s per core against the FMA loop's 102.
void BM_DenseProduct(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1)),
            k = static_cast<int>(state.range(2)), kernel = static_cast<int>(state.range(3));
  std::vector<float> a(static_cast<std::size_t>(m) * k), w(static_cast<std::size_t>(n) * k),
      c(static_cast<std::size_t>(m) * n);
  std::uint32_t seed = 7;
  bench::fill_random(a.data(), a.size(), seed);
  bench::fill_random(w.data(), w.size(), seed);
  std::vector<float> in_major(w.size());
  for (int j = 0; j < n; ++j)
    for (int p = 0; p < k; ++p) in_major[static_cast<std::size_t>(p) * n + j] = w[static_cast<std::size_t>(j) * k + p];
  const mt::ops::PackedWeights packed(w.data(), n, k, false);
  for (auto _ : state) {
    if (kernel == 0) {
      mt::ops::sgemm(nullptr, false, false, m, n, k, 1.0f, a.data(), k, in_major.data(), n, 0.0f, c.data(), n);
    } else if (kernel == 1) {
      mt::ops::sgemm_packed(nullptr, a.data(), m, k, packed, c.data(), n);
    } else {
      for (int j0 = 0; j0 < n; j0 += mt::ops::kColumnBlock)
        mt::ops::sgemm_packed_block(mt::ops::F32Kernel::kPortable, a.data(), m, k, packed, j0,
                                    j0 + mt::ops::kColumnBlock, c.data(), n);
    }
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(kernel == 0 ? "openblas" : kernel == 1 ? mt::ops::f32_kernel_name(mt::ops::f32_kernel()) : "portable");
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DenseProduct)
    ->ArgNames({"m", "n", "k", "kernel"})
    ->ArgsProduct({{128, 384, 960}, {768}, {768}, {0, 1}})
    ->ArgsProduct({{128, 384, 960}, {3072}, {768}, {0, 1}})
    ->ArgsProduct({{128, 384, 960}, {768}, {3072}, {0, 1}})
    ->Args({128, 3072, 768, 2})
    ->Unit(benchmark::kMicrosecond);

// One head of a base-size attention alone, on one thread (CPU time): n tokens, 64 dimensions,
// Q, K and V in the rows of the fused projection (3 x 768 floats apart). kernel 0: the
// products through OpenBLAS and the softmax as a pass of its own over the n x n scores
// (head_scores, finish_head); 1: attend_head, on the packed products' kernel with the softmax
// done a block of rows at a time. GFLOP/s of the two products (4 n^2 dh).
void BM_AttentionHead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), kernel = static_cast<int>(state.range(1));
  const int h = 768, dh = 64, ld = 3 * h;
  std::vector<float> qkv(static_cast<std::size_t>(n) * ld), ctx(static_cast<std::size_t>(n) * h);
  std::uint32_t seed = 11;
  bench::fill_random(qkv.data(), qkv.size(), seed);
  std::vector<float> scratch(static_cast<std::size_t>(
      std::max(static_cast<long>(n) * n, mt::attend_scratch_floats(n, dh))));
  mt::HeadTask t;
  t.n = n;
  t.dh = dh;
  t.q = qkv.data();
  t.k = t.q + h;
  t.v = t.q + 2 * h;
  t.ld = ld;
  t.ctx = ctx.data();
  t.ldc = h;
  t.scores = scratch.data();
  const float scale = 0.125f;
  for (auto _ : state) {
    if (kernel == 0) {
      mt::head_scores(t);
      mt::finish_head(t, scale);
    } else {
      mt::attend_head(t, scale, scratch.data());
    }
    benchmark::DoNotOptimize(ctx.data());
  }
  state.SetLabel(kernel == 0 ? "openblas" : mt::ops::f32_kernel_name(mt::ops::f32_kernel()));
  state.counters["GFLOP/s"] = benchmark::Counter(4.0 * n * n * dh * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AttentionHead)->ArgNames({"n", "kernel"})->ArgsProduct({{96, 256}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Args: {sequence length, threads (0 = all cores)}.
BENCHMARK(BM_TinyBert)->Args({16, 1})->Args({128, 1})->UseRealTime();
BENCHMARK(BM_BertBase)->Args({128, 1})->Args({128, 2})->Args({128, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebertaV3Base)->Args({128, 1})->Args({128, 2})->Args({128, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
// What a small team gains on one pass, short and long: the figures behind the scheduler's
// choice of when an idle core joins a pass (models/src/pass_pool.hpp).
BENCHMARK(BM_DebertaV3Base)
    ->ArgsProduct({{64, 256, 512}, {1, 2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// And the larger teams a small call's passes get when there are fewer of them than workers.
BENCHMARK(BM_DebertaV3Base)->ArgsProduct({{256, 512}, {8, 15}})->UseRealTime()->Unit(benchmark::kMillisecond);
// Args: {sequence length, sequences per pass}; one thread.
BENCHMARK(BM_BertBaseBatch)->Args({96, 1})->Args({96, 4})->Args({96, 10})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebertaV3BaseBatch)->Args({96, 1})->Args({96, 4})->Args({96, 10})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sgemm128x3072x768)->Arg(1)->Arg(2)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BertBaseBatchInt8)->Args({96, 1})->Args({96, 4})->Args({96, 10})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebertaV3BaseBatchInt8)->Args({96, 1})->Args({96, 4})->Args({96, 10})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int8Product128x3072x768)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Qgemm128x3072x768)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One pair of 128 tokens between two special ids (BART's head reads
// the last </s>, which must be there); the same ids as bench_torch.py --base-models.
void BM_Arch(benchmark::State& state, const std::string& dir) {
  static std::map<std::string, std::unique_ptr<mt::Encoder>> encoders;
  auto& enc = encoders[dir];
  if (!enc) enc = mt::Encoder::load(dir, mt::HeadKind::kSequenceClassification, 1);
  const int n = 128;
  const bool bart = enc->config().model_type == "bart";
  std::vector<int> ids(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = 5 + (i * 37) % 200;
  ids.front() = bart ? 0 : 2;
  ids.back() = bart ? 2 : 3;
  auto ws = enc->make_workspace();
  float logits[8];
  for (auto _ : state) {
    enc->forward(ids, {}, *ws);
    enc->classify(*ws, logits);
    benchmark::DoNotOptimize(logits);
  }
  state.counters["pairs/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

int int8_error(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "transformer_bench: cannot read " << path << "\n";
    return 2;
  }
  const nlohmann::json dump = nlohmann::json::parse(in);
  const std::string dir = dump.at("model");
  const auto& inputs = dump.at("inputs");
  const auto fp32 = mt::Encoder::load(dir, mt::HeadKind::kSequenceClassification, 1, mt::Precision::kFp32);
  const auto int8 = mt::Encoder::load(dir, mt::HeadKind::kSequenceClassification, 1, mt::Precision::kInt8);
  const std::size_t n = inputs.size();
  const int labels = fp32->num_labels(), h = fp32->config().hidden_size;
  std::vector<double> hidden_error(n), logit_error(n), logits(n * static_cast<std::size_t>(labels));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    workers.emplace_back([&] {
      auto w32 = fp32->make_workspace(), w8 = int8->make_workspace();
      std::vector<float> l32(static_cast<std::size_t>(labels)), l8(l32.size());
      for (std::size_t i; (i = next++) < n;) {
        const auto ids = inputs[i].at("ids").get<std::vector<int>>();
        const auto types = inputs[i].at("type_ids").get<std::vector<int>>();
        fp32->forward(ids, types, *w32);
        int8->forward(ids, types, *w8);
        fp32->classify(*w32, l32.data());
        int8->classify(*w8, l8.data());
        double err = 0, norm = 0;
        for (std::size_t e = 0; e < ids.size() * static_cast<std::size_t>(h); ++e) {
          err += (w8->hidden[e] - w32->hidden[e]) * (w8->hidden[e] - w32->hidden[e]);
          norm += w32->hidden[e] * w32->hidden[e];
        }
        hidden_error[i] = std::sqrt(err / norm);
        for (int l = 0; l < labels; ++l) {
          logit_error[i] = std::max(logit_error[i], std::fabs(static_cast<double>(l8[l]) - l32[l]));
          logits[i * static_cast<std::size_t>(labels) + static_cast<std::size_t>(l)] = l32[l];
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The logits' spread: their standard deviation over the inputs, the largest over the labels.
  double spread = 0;
  for (int l = 0; l < labels; ++l) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < n; ++i) mean += logits[i * static_cast<std::size_t>(labels) + static_cast<std::size_t>(l)];
    mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double d = logits[i * static_cast<std::size_t>(labels) + static_cast<std::size_t>(l)] - mean;
      var += d * d;
    }
    spread = std::max(spread, std::sqrt(var / static_cast<double>(n)));
  }
  auto mean_of = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); };
  std::printf("%s: %zu inputs, %s int8 kernel\n", dir.c_str(), n, mt::ops::int8_kernel_name(mt::ops::int8_kernel()));
  std::printf("  last hidden states, relative RMS error: mean %.4g, max %.4g\n", mean_of(hidden_error),
              *std::max_element(hidden_error.begin(), hidden_error.end()));
  std::printf("  logits, largest |int8 - fp32| of an input: mean %.4g, max %.4g; fp32 logits' spread (sd) %.4g\n",
              mean_of(logit_error), *std::max_element(logit_error.begin(), logit_error.end()), spread);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flag is taken out before Google Benchmark reads the rest.
  std::vector<char*> args;
  std::string base_models;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--int8-error=", 0) == 0) return int8_error(a.substr(13));
    if (a.rfind("--base-models=", 0) == 0) {
      base_models = a.substr(14);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!base_models.empty()) {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base_models, ec)) {
      if (std::filesystem::exists(e.path() / "model.safetensors")) dirs.push_back(e.path());
    }
    if (ec || dirs.empty()) {
      std::cerr << "transformer_bench: no model directories under --base-models=" << base_models
                << " (write them with tools/transformer_reference/make_base_models.py)\n";
      return 2;
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      benchmark::RegisterBenchmark(("BM_Arch/" + d.filename().string()).c_str(), BM_Arch, d.string())
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
