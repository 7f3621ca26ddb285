// The seq2seq detector (NliModel on a T5ForConditionalGeneration checkpoint, MiniCheck-FT5's
// format) on real weights: FRANK validation articles and summaries (data/eval/frank_valid.csv),
// each pair cut into its model inputs (premise windows behind "predict:", the hypothesis after
// </s>), scored as the tool's backend scores them (batched passes of NliModel::input_probabilities,
// longest first, drained by 2 workers or one per core, each pass on one thread), fp32 and int8.
// Counter: inputs/s (model inputs of up to 512 tokens).
//
//   t5_detector_bench                                    (google/flan-t5-base from the cache)
//   LLM_METRICS_T5_BENCH_MODEL=DIR_OR_ID t5_detector_bench
//   t5_detector_bench --dump-inputs FILE   the same inputs' ids as JSON, for
//                                          tools/transformer_reference/bench_t5_detector_torch.py
// bench/transformer/t5_detector_vs_torch.sh runs both side by side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/data_frame.hpp"
#include "host/errors.hpp"
#include "models/transformer/models.hpp"

namespace mt = models::transformer;

namespace {

constexpr int kRecords = 8;

std::string model_choice() {
  const char* env = std::getenv("LLM_METRICS_T5_BENCH_MODEL");
  return env != nullptr && *env != '\0' ? env : "google/flan-t5-base";
}

std::shared_ptr<const mt::NliModel> load(mt::Precision precision) {
  return mt::NliModel::load(mt::resolve_model_dir(model_choice()), {.threads = 1, .precision = precision});
}

// Every pair's inputs, the same for either precision (the tokenizer decides them).
const std::vector<mt::NliInput>& inputs() {
  static const std::vector<mt::NliInput> all = [] {
    const auto model = load(mt::Precision::kFp32);
    host::DataFrame frank = host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv").slice(0, kRecords);
    const std::vector<host::Value>& context = frank.column("context");
    const std::vector<host::Value>& response = frank.column("response");
    std::vector<mt::NliInput> out;
    for (std::size_t i = 0; i < context.size(); ++i) {
      for (auto& in : model->pair_inputs(context[i].as_text(), response[i].as_text())) out.push_back(std::move(in));
    }
    return out;
  }();
  return all;
}

void BM_Detector(benchmark::State& state) {
  const auto precision = state.range(0) == 8 ? mt::Precision::kInt8 : mt::Precision::kFp32;
  const int threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(state.range(1));
  std::shared_ptr<const mt::NliModel> model;
  try {
    model = load(precision);
  } catch (const host::Error& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<const mt::NliInput*> view;
  std::vector<int> tokens;
  for (const auto& in : inputs()) {
    view.push_back(&in);
    tokens.push_back(static_cast<int>(in.ids.size()));
  }
  // As the tool's backend runs them: batches (longest first) drained by `threads` workers,
  // each pass on one thread.
  const auto batches = mt::plan_batches(tokens, {});
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<const mt::NliInput*> batch;
        for (std::size_t b = next++; b < batches.size(); b = next++) {
          batch.clear();
          for (std::size_t i : batches[b]) batch.push_back(view[i]);
          auto p = model->input_probabilities(batch, {.threads = 1});
          benchmark::DoNotOptimize(p.data());
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  state.counters["inputs/s"] =
      benchmark::Counter(static_cast<double>(view.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(model->name() + ", " + std::to_string(view.size()) + " inputs, " + std::to_string(threads) + " threads");
}

}  // namespace

BENCHMARK(BM_Detector)->ArgNames({"bits", "threads"})->Args({32, 2})->Args({8, 2})->Args({32, 0})->Args({8, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dump-inputs") == 0) {
      nlohmann::json out = {{"model", mt::resolve_model_dir(model_choice())}, {"inputs", nlohmann::json::array()}};
      for (const auto& in : inputs()) out["inputs"].push_back(in.ids);
      std::ofstream(argv[i + 1]) << out.dump();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
