// Cost of the detector itself per scoring call: generate_score on the FRANK validation
// articles against the first sentence of their summaries, with a scoring function that only
// counts and returns a constant, so what is measured is splitting, tagging, pair texts and
// pooling. The row-scoring settings are used (SummaC style, n_gram 2, n_skip 1); the constant
// 0.9 lies outside the threshold band, as most real scores do, so no direct call is made.
//
//   bench_faithfulness --benchmark_counters_tabular=true
//
// "per_scoring_call" is the detector's time per scoring call (lower is better).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "faithfulness/corvisk.hpp"
#include "host/data_frame.hpp"
#include "text/sentences.hpp"

namespace mf = metrics::faithfulness;

namespace {

struct Record {
  std::string context;
  std::string sentence;
};

const std::vector<Record>& records() {
  static const std::vector<Record> out = [] {
    const host::DataFrame df =
        host::read_csv(std::string(LLM_METRICS_EVAL_DATA_DIR) + "/frank_valid.csv");
    const auto& contexts = df.column("context");
    const auto& responses = df.column("response");
    std::vector<Record> rs;
    for (size_t r = 0; r < df.num_rows(); ++r) {
      if (!contexts[r].is_text() || !responses[r].is_text()) continue;
      const auto sents = text::sent_tokenize(responses[r].as_text());
      if (!sents.empty()) rs.push_back({contexts[r].as_text(), sents.front()});
    }
    return rs;
  }();
  return out;
}

void run(benchmark::State& state, const mf::GenerateOptions& options) {
  const auto& rs = records();
  int64_t calls = 0;
  mf::Corvisk detector([&calls](std::string_view) {
    ++calls;
    return 0.9;
  });
  size_t k = 0;
  for (auto _ : state) {
    const Record& r = rs[k++ % rs.size()];
    std::vector<std::string> responses{r.sentence};
    benchmark::DoNotOptimize(detector.generate_score({r.context}, responses, options));
  }
  state.counters["scoring_calls"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
  state.counters["per_scoring_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GenerateScoreRowSettings(benchmark::State& state) {
  run(state, {.summac_style = true, .n_gram = 2, .n_skip = 1});
}
BENCHMARK(BM_GenerateScoreRowSettings)->Unit(benchmark::kMicrosecond);

void BM_GenerateScoreDefaults(benchmark::State& state) {
  run(state, {.summac_style = true});
}
BENCHMARK(BM_GenerateScoreDefaults)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
