// Forward-pass throughput of the encoder: the shared tiny-bert, and random-weight models of
// bert-base and deberta-v3-base shape (built in memory), at sequence length 128, batch 1, with
// 1, 2 and all threads per pass (each pass's own team; OpenBLAS itself runs single-threaded). Counters: tokens/s, pairs/s (one pair = one forward pass) and the
// achieved GFLOP/s of the whole pass (2 FLOP per multiply-add, the count of the notes).
// With --base-models=DIR, also each model directory under DIR (the random-weight base-size
// DistilBERT, ELECTRA, ALBERT, ModernBERT and BART that
// tools/transformer_reference/make_base_models.py writes), loaded as a user loads a checkpoint,
// at 128 tokens, batch 1, one thread: BM_Arch/<directory name>.
//
//   transformer_bench --benchmark_filter=BertBase
//   transformer_bench --base-models=build/base-models --benchmark_filter=Arch
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "encoder.hpp"
#include "gemm.hpp"
#include "models/transformer/models.hpp"

namespace mt = models::transformer;

namespace {

// A safetensors image with every tensor the encoder asks for, filled with small random
// values (the timing does not depend on them).
std::vector<std::uint8_t> random_safetensors(const std::map<std::string, std::vector<std::int64_t>>& shapes) {
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (const auto& [name, shape] : shapes) {
    std::size_t n = 4;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  std::string h = header.dump();
  while ((8 + h.size()) % 8 != 0) h.push_back(' ');
  std::vector<std::uint8_t> out(8 + h.size() + offset);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(h.size()) >> (8 * i));
  std::memcpy(out.data() + 8, h.data(), h.size());
  float* data = reinterpret_cast<float*>(out.data() + 8 + h.size());
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < offset / 4; ++i) {
    state = state * 1664525u + 1013904223u;
    data[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
  }
  return out;
}

std::unique_ptr<mt::Encoder> synthetic(bool deberta, int threads) {
  const int h = 768, layers = 12, inter = 3072;
  const int vocab = deberta ? 128100 : 30522;
  std::map<std::string, std::vector<std::int64_t>> s;
  s["embeddings.word_embeddings.weight"] = {vocab, h};
  if (!deberta) {
    s["embeddings.position_embeddings.weight"] = {512, h};
    s["embeddings.token_type_embeddings.weight"] = {2, h};
  } else {
    s["encoder.rel_embeddings.weight"] = {512, h};
    s["encoder.LayerNorm.weight"] = {h};
    s["encoder.LayerNorm.bias"] = {h};
  }
  s["embeddings.LayerNorm.weight"] = {h};
  s["embeddings.LayerNorm.bias"] = {h};
  for (int i = 0; i < layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    for (const char* n : {"query", "key", "value"}) {
      const std::string name = p + "attention.self." + n + (deberta ? "_proj" : "");
      s[name + ".weight"] = {h, h};
      s[name + ".bias"] = {h};
    }
    s[p + "attention.output.dense.weight"] = {h, h};
    s[p + "attention.output.dense.bias"] = {h};
    s[p + "attention.output.LayerNorm.weight"] = {h};
    s[p + "attention.output.LayerNorm.bias"] = {h};
    s[p + "intermediate.dense.weight"] = {inter, h};
    s[p + "intermediate.dense.bias"] = {inter};
    s[p + "output.dense.weight"] = {h, inter};
    s[p + "output.dense.bias"] = {h};
    s[p + "output.LayerNorm.weight"] = {h};
    s[p + "output.LayerNorm.bias"] = {h};
  }
  s["pooler.dense.weight"] = {h, h};
  s["pooler.dense.bias"] = {h};
  s["classifier.weight"] = {3, h};
  s["classifier.bias"] = {3};
  nlohmann::json cfg = {{"model_type", deberta ? "deberta-v2" : "bert"}, {"hidden_size", h},
                        {"num_hidden_layers", layers}, {"num_attention_heads", 12}, {"intermediate_size", inter},
                        {"vocab_size", vocab}, {"max_position_embeddings", 512}, {"hidden_act", "gelu"}};
  if (deberta) {
    cfg.update({{"type_vocab_size", 0}, {"relative_attention", true}, {"position_buckets", 256},
                {"max_relative_positions", -1}, {"pos_att_type", "p2c|c2p"}, {"share_att_key", true},
                {"position_biased_input", false}, {"norm_rel_ebd", "layer_norm"}, {"layer_norm_eps", 1e-7}});
  } else {
    cfg["type_vocab_size"] = 2;
  }
  auto config = mt::ModelConfig::from_json_text(cfg.dump(), deberta ? "deberta-v3-base shape" : "bert-base shape");
  return mt::Encoder::create(config, mt::SafeTensors::from_bytes(random_safetensors(s)),
                             mt::HeadKind::kSequenceClassification, threads);
}

int threads_of(std::int64_t arg) {
  return arg == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(arg);
}

// One encoder per (shape, threads per pass), built on first use.
const mt::Encoder& cached(bool deberta, int threads) {
  static std::map<std::pair<bool, int>, std::unique_ptr<mt::Encoder>> encoders;
  auto& e = encoders[{deberta, threads}];
  if (!e) e = synthetic(deberta, threads);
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

// Args: {sequence length, threads (0 = all cores)}.
BENCHMARK(BM_TinyBert)->Args({16, 1})->Args({128, 1})->UseRealTime();
BENCHMARK(BM_BertBase)->Args({128, 1})->Args({128, 2})->Args({128, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebertaV3Base)->Args({128, 1})->Args({128, 2})->Args({128, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
// Args: {sequence length, sequences per pass}; one thread.
BENCHMARK(BM_BertBaseBatch)->Args({96, 1})->Args({96, 4})->Args({96, 10})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebertaV3BaseBatch)->Args({96, 1})->Args({96, 4})->Args({96, 10})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sgemm128x3072x768)->Arg(1)->Arg(2)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

}  // namespace

int main(int argc, char** argv) {
  // Our own flag is taken out before Google Benchmark reads the rest.
  std::vector<char*> args;
  std::string base_models;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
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
